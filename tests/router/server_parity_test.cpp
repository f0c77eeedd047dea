// The router's lists of administrator-only requests held against the
// server's own table of request kinds, its administrator-only forms,
// classification, authorisation and handlers, so the two cannot drift:
// every request the router keeps for its administrators is one the server
// keeps for its administrators, and every kind of request the server keeps
// for them, and every form of a request its handler keeps for them, is
// reached by one of the router's entries.
#include <gtest/gtest.h>

#include <strings.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "query/session.h"
#include "base/router_guards.h"
#include "runtime/admin_forms.h"
#include "runtime/authorize.h"
#include "runtime/classify.h"
#include "runtime/commands.h"
#include "runtime/job_queue.h"

namespace {

// The server's answer to a Job of that kind from a logged-in user. The user
// name is one no grant can be looked up for, so for a user that is not an
// administrator a kind decided by the user's role fails at the lookup ("role
// lookup failed"), while a kind kept for administrators is refused before it
// ("permission denied").
std::string server_answer(uint32_t kind, bool admin, bool local) {
    std::unique_ptr<Session> s(new Session());
    s->authenticated = 1;
    s->is_admin = admin ? 1 : 0;
    s->from_localhost = local ? 1 : 0;
    strcpy(s->username, "no@grant");
    Job* job = job_new(kind);
    char msg[256] = "";
    int rc = authorize_job(s.get(), job, msg, sizeof msg);
    job_free(job);
    return rc == 0 ? "allowed" : msg;
}

// Kind the server gives the request, 0 when it knows no such request.
uint32_t server_kind(const std::string& json) {
    const char* refusal = nullptr;
    Job* job = parse_request(json.c_str(), &refusal);
    if (job == nullptr) return 0;
    uint32_t kind = job->kind;
    job_free(job);
    return kind;
}

// The reply the kind's handler gives to the request from a logged-in user
// that holds no cursor, past authorisation: an administrator or not.
std::string handler_answer(const std::string& json, bool admin) {
    Job* job = parse_request(json.c_str(), nullptr);
    if (job == nullptr) return "unknown request";
    std::unique_ptr<Session> s(new Session());
    s->authenticated = 1;
    s->is_admin = admin ? 1 : 0;
    strcpy(s->username, "reader");
    job->session = s.get();
    const Command* c = command_of(job->kind);
    if (c && c->read) c->read(job);
    std::string reply = job->response ? job->response : "no reply";
    job_free(job);
    return reply;
}

// The "error" of a reply object, or the whole reply when it has none.
std::string error_of(const std::string& reply) {
    const std::string key = "\"error\":\"";
    size_t at = reply.find(key);
    if (at == std::string::npos) return reply;
    at += key.size();
    return reply.substr(at, reply.find('"', at) - at);
}

bool is_admin_form_prefix(const char* entry) {
    for (const AdminForm& f : kAdminForms)
        if (f.sql && strcmp(f.sql, entry) == 0) return true;
    return false;
}

// The statement recognizer's forms of a statement kind (none for
// SQL_STMT_NONE).
std::vector<const SqlStatementForm*> forms_of(SqlStatement kind) {
    size_t count = 0;
    const SqlStatementForm* forms = sql_statement_forms(&count);
    std::vector<const SqlStatementForm*> out;
    for (size_t i = 0; i < count; i++)
        if (kind != SQL_STMT_NONE && forms[i].kind == kind) out.push_back(&forms[i]);
    return out;
}

template <size_t N>
bool listed(const char* const (&list)[N], const char* name) {
    for (const char* entry : list)
        if (strcmp(entry, name) == 0) return true;
    return false;
}

}  // namespace

// The server's table of request kinds read directly: every action name and
// statement form (the recognizer's, of the row's statement kind) of a kind the table keeps for administrators is in the
// router's lists, user management (administrators on a local connection) in
// its management lists; and every router entry names a row kept for
// administrators, its report entries one that needs no local connection.
TEST(RouterServerParity, CommandTableRowsAreInTheRouterLists) {
    size_t count = 0;
    const Command* rows = command_table(&count);
    std::map<std::string, Access> action_access, sql_access;
    for (size_t i = 0; i < count; i++) {
        const Command& c = rows[i];
        for (const char* a : c.actions)
            if (a) action_access[a] = c.access;
        for (const SqlStatementForm* f : forms_of(c.sql))
            if (!f->second) sql_access[f->first] = c.access;
        if (c.access != Access::Admin && c.access != Access::LocalAdmin) continue;
        const bool local = c.access == Access::LocalAdmin;
        for (const char* a : c.actions) {
            if (!a) continue;
            EXPECT_TRUE(listed(kRouterManagementActions, a) ||
                        (!local && listed(kRouterAdminActions, a)))
                << "action " << a;
        }
        for (const SqlStatementForm* f : forms_of(c.sql)) {
            EXPECT_EQ(f->second, nullptr) << "a keyword pair the router lists cannot hold";
            EXPECT_TRUE(listed(kRouterManagementStatements, f->first) ||
                        (!local && listed(kRouterAdminStatements, f->first)))
                << "statement " << f->first;
        }
    }
    auto expect_admin = [](const std::map<std::string, Access>& known, const char* entry,
                           bool report) {
        auto it = known.find(entry);
        if (it == known.end()) {
            EXPECT_FALSE(report) << entry << ": no row of the server has it";
            return;
        }
        if (report)
            EXPECT_EQ(it->second, Access::Admin) << entry;
        else
            EXPECT_TRUE(it->second == Access::Admin || it->second == Access::LocalAdmin) << entry;
    };
    for (const char* a : kRouterAdminActions) expect_admin(action_access, a, true);
    for (const char* a : kRouterManagementActions) expect_admin(action_access, a, false);
    for (const char* p : kRouterAdminStatements)
        if (!is_admin_form_prefix(p)) expect_admin(sql_access, p, true);
    for (const char* p : kRouterManagementStatements) {
        EXPECT_TRUE(sql_access.count(p)) << p << ": no row of the server has it";
        expect_admin(sql_access, p, false);
    }
}

TEST(RouterServerParity, AdministratorRequestsMatchTheServer) {
    std::set<uint32_t> admin_only, local_only;
    for (uint32_t kind = 1; kind < 256; kind++) {
        if (server_answer(kind, false, true) == "permission denied") admin_only.insert(kind);
        if (server_answer(kind, true, true) == "allowed" &&
            server_answer(kind, true, false) != "allowed")
            local_only.insert(kind);
    }
    ASSERT_FALSE(admin_only.empty());
    for (uint32_t k : local_only) EXPECT_TRUE(admin_only.count(k)) << "kind " << k;

    // Every router entry the server knows is kept for administrators there;
    // the router's management entries are at least as strict.
    std::set<uint32_t> reached;
    auto check = [&](const std::string& json, bool management, bool must_exist) {
        uint32_t kind = server_kind(json);
        if (kind == 0) {
            EXPECT_FALSE(must_exist) << json << ": unknown to the server";
            return;
        }
        reached.insert(kind);
        EXPECT_TRUE(admin_only.count(kind)) << json << ": the server lets other users run it";
        if (!management) {
            EXPECT_FALSE(local_only.count(kind)) << json << ": the server needs a local client";
        }
    };
    for (const char* a : kRouterAdminActions)
        check(std::string(R"({"action":")") + a + "\"}", false, true);
    for (const char* a : kRouterManagementActions)
        check(std::string(R"({"action":")") + a + "\"}", true, false);
    for (const char* p : kRouterAdminStatements)
        if (!is_admin_form_prefix(p))
            check(std::string(R"({"action":"sql","sql":")") + p + "\"}", false, true);
    for (const char* p : kRouterManagementStatements)
        check(std::string(R"({"action":"sql","sql":")") + p + "x\"}", true, true);

    // And every kind the server keeps for administrators is reached.
    for (uint32_t k : admin_only) EXPECT_TRUE(reached.count(k)) << "server kind " << k;
}

// The forms a handler keeps for administrators although their kind is open
// to a role (a cursor ended by its pin token) are in the router's
// administrator lists, and the router's entries for such forms are all
// forms of the server's. Each form is one the server's handler does keep
// for administrators, in every spelling it reads as the form (any case, any
// run of blanks where the prefix has one, which the router's statement
// entries stand for too), while the same request naming the caller's own
// cursor by its id is not kept for them.
TEST(RouterServerParity, AdministratorFormsOfRoleKindsMatchTheServer) {
    std::set<std::string> member_actions;
    for (const AdminForm& f : kAdminForms) {
        const Command* c = command_of(f.kind);
        ASSERT_NE(c, nullptr) << f.kind;
        ASSERT_EQ(c->access, Access::Role) << "kind " << f.kind << " is kept whole";
        if (f.sql) {
            EXPECT_TRUE(listed(kRouterAdminStatements, f.sql)) << f.sql;
            const std::vector<const SqlStatementForm*> own = forms_of(c->sql);
            ASSERT_EQ(own.size(), 1u) << f.sql;
            std::string lower(f.sql), spaced;
            for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            for (size_t i = 0; f.sql[i]; i++) {
                spaced += f.sql[i];
                // The kind's own prefix keeps its single blanks.
                if (f.sql[i] == ' ' && i >= strlen(own[0]->first) - 1) spaced += "  ";
            }
            for (const std::string& spelling : {std::string(f.sql), lower, spaced}) {
                const std::string req = R"({"action":"sql","sql":")" + spelling + "7\"}";
                EXPECT_EQ(server_kind(req), f.kind) << spelling;
                EXPECT_EQ(error_of(handler_answer(req, false)), "permission denied") << spelling;
                EXPECT_EQ(error_of(handler_answer(req, true)), "cursor pin not found") << spelling;
            }
        }
        if (f.member) {
            EXPECT_TRUE(listed(kRouterAdminMembers, f.member)) << f.member;
            for (const char* a : c->actions) {
                if (!a) continue;
                member_actions.insert(a);
                EXPECT_TRUE(listed(kRouterAdminMemberActions, a)) << a;
                const std::string req =
                    std::string(R"({"action":")") + a + "\",\"" + f.member + "\":7}";
                EXPECT_EQ(server_kind(req), f.kind) << req;
                EXPECT_EQ(error_of(handler_answer(req, false)), "permission denied") << req;
            }
        }
    }
    for (const char* m : kRouterAdminMembers) {
        bool known = false;
        for (const AdminForm& f : kAdminForms) known = known || (f.member && !strcmp(f.member, m));
        EXPECT_TRUE(known) << m << ": no form of the server has it";
    }
    for (const char* a : kRouterAdminMemberActions)
        EXPECT_TRUE(member_actions.count(a)) << a << ": no form of the server has it";
    // The caller's own cursor, named by its id: the role decides.
    EXPECT_EQ(error_of(handler_answer(R"({"action":"sql","sql":"KILL CURSOR 7"})", false)),
              "cursor not found");
    EXPECT_EQ(error_of(handler_answer(R"({"action":"cursor_kill","cursor_id":7})", false)),
              "cursor not found");
}

// The router's row-change entries reach every kind by which the server
// changes rows (a CALL's procedure changes them as its caller), and each
// entry the server knows is one of those kinds.
TEST(RouterServerParity, RowChangesMatchTheServer) {
    const std::set<uint32_t> row_changes = {JOB_INSERT, JOB_BATCH_INSERT, JOB_UPDATE, JOB_DELETE,
                                            JOB_CALL_PROCEDURE};
    std::set<uint32_t> reached;
    auto check = [&](const std::string& json) {
        uint32_t kind = server_kind(json);
        if (kind == 0) return;
        reached.insert(kind);
        EXPECT_TRUE(row_changes.count(kind)) << json << ": kind " << kind;
    };
    for (const char* a : kRouterRowChangeActions) check(std::string(R"({"action":")") + a + "\"}");
    // The statements, by their forms the server reads.
    for (const char* kw : kRouterRowChangeKeywords)
        for (const char* rest :
             {" INTO t VALUES (1)", " FROM t WHERE id = 1", " t SET a = 1 WHERE id = 1", " p()"})
            check(std::string(R"({"action":"sql","sql":")") + kw + rest + "\"}");
    for (uint32_t k : row_changes) EXPECT_TRUE(reached.count(k)) << "server kind " << k;
}

namespace {

// Whether the router's lists keep the request {"action":action, member:value}
// for its administrators (value as written in the request): by its action,
// by a pin member of a kill action, or by a statement member whose
// statement, read as the backend reads it, begins with an administrator's
// statement.
bool router_lists_keep(const std::string& action, const std::string& member,
                       const std::string& value) {
    auto ci = [](const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; };
    for (const char* a : kRouterAdminActions)
        if (ci(action, a)) return true;
    for (const char* a : kRouterManagementActions)
        if (ci(action, a)) return true;
    for (const char* a : kRouterAdminMemberActions)
        for (const char* m : kRouterAdminMembers)
            if (ci(action, a) && member == m) return true;
    if (value.empty() || value[0] != '"') return false;
    bool statement_member = false;
    for (const char* m : kRouterStatementMembers) statement_member |= member == m;
    if (!statement_member) return false;
    // The statement as the backend's handler reads it: blanks for line
    // breaks, runs of blanks as one, trimmed, in upper case.
    std::string sql;
    bool blank = false;
    for (size_t i = 1; i + 1 < value.size(); i++) {
        char c = value[i];
        if (c == '\\' && i + 2 < value.size() && strchr("ntr", value[i + 1])) c = ' ', i++;
        if (isspace(static_cast<unsigned char>(c))) {
            blank = !sql.empty();
            continue;
        }
        if (blank) sql += ' ';
        blank = false;
        sql += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    for (const char* p : kRouterAdminStatements)
        if (sql.rfind(p, 0) == 0) return true;
    for (const char* p : kRouterManagementStatements)
        if (sql.rfind(p, 0) == 0) return true;
    return false;
}

}  // namespace

// The forms a handler keeps for administrators, looked for in every member
// a request may carry and under every action that reaches the kind, not in
// the statement actions alone: a kill action runs the KILL CURSOR of its
// "sql" member before its cursor and pin members. Every pair of action and
// member by which the server keeps a request for its administrators is one
// the router's lists keep for its own.
TEST(RouterServerParity, AdministratorFormsInEveryActionAndMember) {
    // The members of the server's requests: those its handlers and its
    // classification read, and a few a client might try.
    const char* const members[] = {
        "sql",       "query",    "statement",    "execute",   "pin_token", "token",
        "cursor_id", "id",       "pin",          "table",     "database",  "name",
        "username",  "password", "new_password", "procedure", "params",    "args",
        "arguments", "rows",     "data",         "body",      "columns",   "fetch"};
    std::set<uint32_t> kinds;
    for (const AdminForm& f : kAdminForms) kinds.insert(f.kind);
    std::set<std::string> pairs;  // "action member" kept for administrators
    for (uint32_t kind : kinds) {
        const Command* c = command_of(kind);
        ASSERT_NE(c, nullptr);
        std::vector<std::string> actions;
        for (const char* a : c->actions)
            if (a) actions.push_back(a);
        if (!forms_of(c->sql).empty())
            for (const char* a : {"sql", "execute", "query"}) actions.push_back(a);
        // Every value that makes a request of the kind one of these forms:
        // each form's statement in the spellings the handler reads, and a
        // token as a number and as a text.
        std::vector<std::string> values = {"7", "\"7\""};
        for (const AdminForm& g : kAdminForms) {
            if (g.kind != kind || !g.sql) continue;
            std::string lower(g.sql), spaced;
            for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            for (const char* p = g.sql; *p; p++)
                spaced += *p == ' ' ? std::string(" \\t ") : std::string(1, *p);
            for (const std::string& st : {std::string(g.sql), lower, spaced})
                values.push_back("\"" + st + "7\"");
        }
        for (const std::string& a : actions)
            for (const char* m : members)
                for (const std::string& v : values) {
                    const std::string req = R"({"action":")" + a + "\",\"" + m + "\":" + v + "}";
                    if (server_kind(req) != kind) continue;
                    if (error_of(handler_answer(req, false)) != "permission denied") continue;
                    EXPECT_NE(error_of(handler_answer(req, true)), "permission denied") << req;
                    EXPECT_TRUE(router_lists_keep(a, m, v)) << req;
                    pairs.insert(a + " " + m);
                }
    }
    // The pairs the server is known to keep, so that the search above cannot
    // pass by finding none.
    for (const char* p : {"sql sql", "execute sql", "query sql", "cursor_kill sql",
                          "kill_cursor sql", "cursor_kill pin_token", "kill_cursor token"})
        EXPECT_TRUE(pairs.count(p)) << p;
}
