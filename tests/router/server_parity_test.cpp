// The router's lists of administrator-only requests held against the
// server's own table of request kinds, classification and authorisation, so
// the two cannot drift:
// every request the router keeps for its administrators is one the server
// keeps for its administrators, and every kind of request the server keeps
// for them is reached by one of the router's entries.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "query/session.h"
#include "base/router_guards.h"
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

template <size_t N>
bool listed(const char* const (&list)[N], const char* name) {
    for (const char* entry : list)
        if (strcmp(entry, name) == 0) return true;
    return false;
}

}  // namespace

// The server's table of request kinds read directly: every action name and
// statement prefix of a kind the table keeps for administrators is in the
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
        for (const SqlPrefix& p : c.sql)
            if (p.first && !p.second) sql_access[p.first] = c.access;
        if (c.access != Access::Admin && c.access != Access::LocalAdmin) continue;
        const bool local = c.access == Access::LocalAdmin;
        for (const char* a : c.actions) {
            if (!a) continue;
            EXPECT_TRUE(listed(kRouterManagementActions, a) ||
                        (!local && listed(kRouterReportActions, a)))
                << "action " << a;
        }
        for (const SqlPrefix& p : c.sql) {
            if (!p.first) continue;
            EXPECT_EQ(p.second, nullptr) << "a keyword pair the router lists cannot hold";
            EXPECT_TRUE(listed(kRouterManagementStatements, p.first) ||
                        (!local && listed(kRouterReportStatements, p.first)))
                << "statement " << p.first;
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
    for (const char* a : kRouterReportActions) expect_admin(action_access, a, true);
    for (const char* a : kRouterManagementActions) expect_admin(action_access, a, false);
    for (const char* p : kRouterReportStatements) expect_admin(sql_access, p, true);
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
    for (const char* a : kRouterReportActions)
        check(std::string(R"({"action":")") + a + "\"}", false, true);
    for (const char* a : kRouterManagementActions)
        check(std::string(R"({"action":")") + a + "\"}", true, false);
    for (const char* p : kRouterReportStatements)
        check(std::string(R"({"action":"sql","sql":")") + p + "\"}", false, true);
    for (const char* p : kRouterManagementStatements)
        check(std::string(R"({"action":"sql","sql":")") + p + "x\"}", true, true);

    // And every kind the server keeps for administrators is reached.
    for (uint32_t k : admin_only) EXPECT_TRUE(reached.count(k)) << "server kind " << k;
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
