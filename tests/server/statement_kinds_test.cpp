// The statement recognizer held against the table of request kinds and the
// procedures: every form of every statement kind reaches its kind's row
// through classification and is taken by no form before it, and a procedure
// runs exactly the statements the server runs as a SELECT or a row change,
// with the roles the server asks for them.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "exec/system_tables.h"
#include "procedures/sp_body.h"
#include "procedures/sp_invoker.h"
#include "query/session.h"
#include "query/sql_statement.h"
#include "runtime/classify.h"
#include "runtime/commands.h"
#include "runtime/job_queue.h"
#include "storage_fixture.h"

namespace {

// A statement written in the form: the form's words, then a word after them
// where the form ends with a blank or is a keyword pair.
std::string sample(const SqlStatementForm& f, bool lower) {
    std::string s = f.first;
    if (f.second)
        s = s + "   " + f.second + " x";
    else if (s.back() == ' ')
        s += "x";
    if (lower)
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Kind and write flag the server gives the statement; kind 0 when it
// refuses it.
std::pair<uint32_t, uint32_t> classified(const std::string& sql) {
    std::string json = "{\"action\":\"sql\",\"sql\":\"" + sql + "\"}";
    Job* job = parse_request(json.c_str());
    if (!job) return {0, 0};
    std::pair<uint32_t, uint32_t> got{job->kind, job->is_write};
    job_free(job);
    return got;
}

bool procedure_runs(const Command* c) {
    return c && (c->kind == JOB_SELECT || c->road == Road::RowChange);
}

}  // namespace

TEST(StatementKinds, EveryFormReachesItsRow) {
    size_t count = 0;
    const SqlStatementForm* forms = sql_statement_forms(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; i++) {
        const SqlStatementForm& f = forms[i];
        const Command* row = command_of_statement(f.kind);
        ASSERT_NE(row, nullptr) << f.first;
        EXPECT_EQ(row->sql, f.kind) << f.first;
        for (bool lower : {false, true}) {
            const std::string s = sample(f, lower);
            EXPECT_EQ(sql_statement_of(s.c_str()), f.kind) << s << ": taken by an earlier form";
            auto [kind, is_write] = classified(s);
            EXPECT_EQ(kind, row->kind) << s;
            EXPECT_EQ(is_write, row->road != Road::Read ? 1u : 0u) << s;
        }
    }
    EXPECT_EQ(command_of_statement(SQL_STMT_NONE), nullptr);
    EXPECT_EQ(sql_statement_of(nullptr), SQL_STMT_NONE);
}

// A procedure statement is SQL exactly when the server runs the same
// statement as a SELECT or a row change; and both read a text the same way.
TEST(StatementKinds, ProceduresRunTheServersReadsAndRowChanges) {
    size_t count = 0;
    const SqlStatementForm* forms = sql_statement_forms(&count);
    for (size_t i = 0; i < count; i++) {
        const std::string s = sample(forms[i], false);
        const bool runs = procedure_runs(command_of_statement(forms[i].kind));
        EXPECT_EQ(sp_statement_is_executable_sql(s.c_str()) != 0, runs) << s;
        EXPECT_EQ(sp_sql_statement(s.c_str()), runs ? forms[i].kind : SQL_STMT_NONE) << s;
        EXPECT_EQ(sp_statement_kind(s.c_str()) == SP_STMT_SQL, runs) << s;
    }
    struct Case {
        const char* sql;  // as a procedure holds it; inside JSON for classification
        uint32_t job;     // the server's kind, 0: refused
        bool procedure;   // SQL in a procedure body
    };
    const Case cases[] = {
        {"  select\\t*  from t ;", JOB_SELECT, true},
        {"DELETE FROM t WHERE id = 1", JOB_DELETE, true},
        {"update t SET a = 1", JOB_UPDATE, true},
        {"INSERT INTO", 0, false},  // no blank after the form
        {"INSERTINTO t", 0, false},
        {"UPDATEt SET a = 1", 0, false},
        {"SHOW TABLES", JOB_SHOW_TABLES, false},
        {"CALL p()", JOB_CALL_PROCEDURE, false},
        // The keyword alone: the server knows no such statement, a procedure
        // hands it to the SELECT parser, which refuses it.
        {"SELECT", 0, true},
        {"select ;", 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classified(c.sql).first, c.job) << c.sql;
        std::string raw = c.sql;
        for (size_t at; (at = raw.find("\\t")) != std::string::npos;) raw.replace(at, 2, "\t");
        EXPECT_EQ(sp_statement_is_executable_sql(raw.c_str()) != 0, c.procedure) << c.sql;
    }
}

namespace {

class ProcedureRights : public kt::StorageTest {
  protected:
    void SetUp() override {
        kt::StorageTest::SetUp();
        char err[256] = "";
        ASSERT_EQ(system_bootstrap_security(err, sizeof err), 0) << err;
        for (const auto& [user, role] : kUsers) {
            ASSERT_EQ(system_create_user_record(user, "pw", 0, 1, err, sizeof err), 0) << err;
            ASSERT_EQ(system_grant_role_record(user, "default", role, err, sizeof err), 0) << err;
        }
    }
    static constexpr std::pair<const char*, const char*> kUsers[] = {
        {"reader", "READ"}, {"writer", "WRITE"}, {"owner", "FULL"}};
};

}  // namespace

// A statement in a procedure needs, from its caller, the roles the server's
// row of that statement needs of a direct request.
TEST_F(ProcedureRights, AStatementNeedsTheRolesOfItsRequestRow) {
    size_t count = 0;
    const SqlStatementForm* forms = sql_statement_forms(&count);
    int checked = 0;
    for (size_t i = 0; i < count; i++) {
        const Command* row = command_of_statement(forms[i].kind);
        if (!procedure_runs(row)) continue;
        const std::string sql = sample(forms[i], false);
        for (const auto& [user, role_name] : kUsers) {
            Session s{};
            s.authenticated = 1;
            snprintf(s.username, sizeof s.username, "%s", user);
            const UserRole role = parse_user_role_name(role_name);
            char err[256] = "";
            const int rc = sp_authorize_invoker_sql(&s, sql.c_str(), err, sizeof err);
            EXPECT_EQ(rc == 0, roles_include(row->roles, role))
                << sql << " as " << user << ": " << err;
            checked++;
        }
    }
    EXPECT_EQ(checked, 4 * 3) << "SELECT, INSERT, UPDATE and DELETE, each for three roles";
}
