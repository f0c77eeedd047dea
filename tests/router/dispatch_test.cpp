// Request classes, permission test, CALL policy, row changes of the system
// tables, statement values and the JSON text helpers of the router.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "access/router_access.h"
#include "backend/router_system_rows.h"
#include "base/router_config.h"
#include "base/router_guards.h"
#include "base/router_json.h"
#include "base/router_wire.h"
#include "request/router_request.h"
#include "router_harness.h"

using namespace router_test;

namespace {

// Loads a configuration into g_config.cfg and returns a logged-in session for user.
class RouterConfigFixture : public ::testing::Test {
  protected:
    // Writes text to r.config and loads it into the shared g_config. A load error fails the test
    // at once and shows the loader's message.
    void load(const std::string& text) {
        std::string path = dir_.file("r.config");
        write_file(path, text);
        char err[256];
        ASSERT_EQ(router_load_config(path.c_str(), err, sizeof err), 0) << err;
    }
    // Builds a session with no socket (-1) and marks it logged in as user without any password
    // check. router_session_refresh_user then fills in what the loaded configuration says of that
    // user. A name the configuration lacks, such as ghost, gets a session the permission checks
    // refuse.
    RouterSession session_for(const char* user) {
        RouterSession s;
        router_session_init(&s, -1);
        s.authenticated = 1;
        router_copy_str(s.username, sizeof s.username, user);
        router_session_refresh_user(&s);
        return s;
    }
    TempDir dir_;
};

// Resets g_config.cfg to its defaults under the lock. Classification then does not depend on a
// configuration an earlier test loaded, such as SP_CALL_ROLE=READ in the CALL policy test.
void use_default_settings() {
    KyMutexLock g(g_config.lock);
    router_config_set_defaults(&g_config.cfg);
}

}  // namespace

// The role each statement needs. SELECT and SHOW need READ in any case, SHOW even with leading
// blanks and a trailing semicolon. INSERT, UPDATE and DELETE need WRITE, USE needs 0, and
// everything else needs FULL. That includes SELECT followed by a newline, SELECT alone, CALLX and
// the empty statement.
TEST(RouterClasses, SqlStatements) {
    use_default_settings();
    struct Case {
        const char* sql;
        int role;
    };
    const Case cases[] = {
        {"SELECT * FROM t", ROUTER_ROLE_READ},
        {"select * from t", ROUTER_ROLE_READ},
        {"SELECT\n* FROM t", ROUTER_ROLE_FULL},
        {"SELECT", ROUTER_ROLE_FULL},
        {"SHOW TABLES", ROUTER_ROLE_READ},
        {"  show procedures;", ROUTER_ROLE_READ},
        {"SHOW PROCEDURE(x)", ROUTER_ROLE_READ},
        {"INSERT INTO t VALUES (1)", ROUTER_ROLE_WRITE},
        {"UPDATE t SET a=1", ROUTER_ROLE_WRITE},
        {"DELETE FROM t", ROUTER_ROLE_WRITE},
        {"CREATE PROCEDURE p()", ROUTER_ROLE_FULL},
        {"create or replace procedure p", ROUTER_ROLE_FULL},
        {"DROP PROCEDURE p", ROUTER_ROLE_FULL},
        {"CALL p(1)", ROUTER_ROLE_FULL},  // sp_call_role default FULL
        {"CALLX p", ROUTER_ROLE_FULL},
        {"USE sales", 0},
        {"DROP TABLE t", ROUTER_ROLE_FULL},
        {"CREATE TABLE t (id INT)", ROUTER_ROLE_FULL},
        {"", ROUTER_ROLE_FULL},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_sql_required_role(c.sql), c.role) << c.sql;
}

// Action names match in any case. Reads need READ and row changes need WRITE. Any other name, the
// empty one included, needs FULL. call_procedure follows sp_call_role, which is FULL by default.
TEST(RouterClasses, JsonActions) {
    use_default_settings();
    struct Case {
        const char* action;
        int role;
    };
    const Case cases[] = {
        {"select", ROUTER_ROLE_READ},          {"SHOW_TABLES", ROUTER_ROLE_READ},
        {"show_index", ROUTER_ROLE_READ},      {"insert", ROUTER_ROLE_WRITE},
        {"batch_insert", ROUTER_ROLE_WRITE},   {"delete", ROUTER_ROLE_WRITE},
        {"create_database", ROUTER_ROLE_FULL}, {"vacuum", ROUTER_ROLE_FULL},
        {"anything", ROUTER_ROLE_FULL},        {"", ROUTER_ROLE_FULL},
        {"call_procedure", ROUTER_ROLE_FULL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_json_action_required_role(c.action), c.role) << c.action;
}

// Which requests change rows of the server's system tables, read as the
// backend reads them: in config_db every row change (a CALL included),
// elsewhere a row change naming a table called like a system table.
TEST(RouterSystemRows, RowChangesOfSystemTablesAreFound) {
    struct Case {
        const char* database;
        const char* request;  // a request with "action":"sql" is passed with its statement
        int changes;
    };
    const Case cases[] = {
        // config_db: every table is a system table, reading is not a change.
        {"config_db", R"J({"action":"sql","sql":"INSERT INTO kyreldb_users VALUES ('m')"})J", 1},
        {"CONFIG_DB", R"J({"action":"sql","sql":"update t SET a = 1 WHERE id = 1"})J", 1},
        {"config_db", R"J({"action":"sql","sql":"DELETE FROM kyreldb_user_roles WHERE k = 'x'"})J",
         1},
        {"config_db", R"J({"action":"sql","sql":"CALL fix()"})J", 1},
        {"config_db", R"J({"action":"sql","sql":"call(fix)"})J", 1},
        {"config_db", R"J({"action":"call_procedure","procedure":"fix"})J", 1},
        {"config_db", R"J({"action":"insert","table":"t","data":{"id":1}})J", 1},
        {"config_db", R"J({"action":"BATCH_INSERT","table":"t","rows":[{"id":1}]})J", 1},
        {"config_db", R"J({"action":"sql","sql":"SELECT * FROM kyreldb_users"})J", 0},
        {"config_db", R"J({"action":"select","table":"kyreldb_users"})J", 0},
        {"config_db", R"J({"action":"sql","sql":"SHOW TABLE kyreldb_users"})J", 0},
        {"config_db", R"J({"action":"sql","sql":"CREATE PROCEDURE p() ON t AS $$ SELECT 1 $$"})J",
         0},
        {"config_db", R"J({"action":"sql","sql":"INSERTS"})J", 0},
        // Elsewhere: the statement's table, in any spelling the backend reads
        // as that name.
        {"default", R"J({"action":"sql","sql":"INSERT INTO kyreldb_users VALUES ('m')"})J", 1},
        {"default", R"J({"action":"sql","sql":"insert into \"KYRELDB_USERS\"(a) values (1)"})J", 1},
        {"default", R"J({"action":"sql","sql":"INSERT INTO kyreldb_users(a) VALUES (1)"})J", 1},
        {"default",
         R"J({"action":"sql","sql":"UPDATE ' kyreldb_user_roles ' SET a = 1 WHERE k = 1"})J", 1},
        {"default",
         R"J({"action":"sql","sql":"DELETE FROM kyreldb_stored_procedures; WHERE k = 1"})J", 1},
        {"default", R"J({"action":"sql","sql":"INSERT INTO t VALUES ('kyreldb_users')"})J", 0},
        {"default", R"J({"action":"sql","sql":"UPDATE t SET a = 'kyreldb_users' WHERE id = 1"})J",
         0},
        {"default", R"J({"action":"sql","sql":"INSERT INTO kyreldb_users_old VALUES (1)"})J", 0},
        {"default", R"J({"action":"sql","sql":"CALL kyreldb_users()"})J", 0},
        {"default", R"J({"action":"call_procedure","procedure":"p"})J", 0},
        // The "table" member, which the backend's inserts take first, and
        // an insert's statement when it has none.
        {"default", R"J({"action":"insert","table":"kyreldb_users","data":{"id":1}})J", 1},
        {"default", R"J({"action":"insert","table":" 'Kyreldb_Users' ","data":{"id":1}})J", 1},
        {"default", R"J({"action":"insert","data":{"table":"kyreldb_users"},"table":"t"})J", 1},
        {"default",
         R"J({"action":"sql","sql":"INSERT INTO t VALUES (1)","table":"kyreldb_user_roles","data":{}})J",
         1},
        {"default", R"J({"action":"insert","sql":"INSERT INTO kyreldb_users VALUES (1)"})J", 1},
        {"default", R"J({"action":"insert","table":"t","data":{"id":1}})J", 0},
        {"default", R"J({"action":"select","table":"kyreldb_users"})J", 0},
    };
    // A sql request is passed with its statement pulled out, with whitespace normalized and
    // trimmed. Other actions pass nullptr, so the function has only the JSON text to go on.
    for (const Case& c : cases) {
        char action[64];
        ASSERT_EQ(json_extract_string(c.request, "action", action, sizeof action), 0) << c.request;
        std::string sql;
        const bool statement = strcmp(action, "sql") == 0;
        if (statement) {
            ASSERT_EQ(json_extract_string_alloc(c.request, "sql", 0, sql), 0) << c.request;
            sql = router_trim(router_normalize_sql_ws(sql));
        }
        // Checks whether the request changes system rows. In config_db any row change counts
        // (INSERT, UPDATE, DELETE, CALL, insert, batch_insert), while reads and CREATE PROCEDURE
        // do not. Elsewhere only a row change whose target is a system table name counts; a value
        // that merely mentions one, or a longer name, does not.
        EXPECT_EQ(router_changes_system_rows(c.database, action, c.request,
                                             statement ? sql.c_str() : nullptr),
                  c.changes)
            << c.database << ": " << c.request;
    }
    // Gives the table a row change names, with quotes and surrounding blanks removed. It gives the
    // empty string for DELETE without FROM and for a statement that changes no rows.
    EXPECT_EQ(router_row_change_target("INSERT INTO \" kyreldb_users\" (a) VALUES (1)"),
              "kyreldb_users");
    EXPECT_EQ(router_row_change_target("DELETE FROM `t`;"), "t");
    EXPECT_EQ(router_row_change_target("DELETE t WHERE a = 1"), "");
    EXPECT_EQ(router_row_change_target("SELECT * FROM t"), "");
}

// In config_db, an insert into a system table is refused to root (an ADMIN) and to cfg (FULL on
// config_db) alike. A session built here has no socket, so it has no local peer. A select gets an
// empty refusal. A session that is not logged in gets none either, and is answered on forwarding.
TEST_F(RouterConfigFixture, SystemRowChangesNeedALocalRouterAdministrator) {
    load(
        "BACKEND main 127.0.0.1 9191\nDATABASE default main\nDATABASE config_db main\n"
        "ADMIN root pw admin apw\nUSER cfg pw admin apw\nGRANT cfg config_db FULL\n");
    const char* insert = R"({"action":"insert","table":"kyreldb_users","data":{"username":"m"}})";
    // A session that is not on a socket has no local peer.
    for (const char* user : {"root", "cfg"}) {
        RouterSession s = session_for(user);
        router_copy_str(s.current_database, sizeof s.current_database, "config_db");
        EXPECT_EQ(json_get(router_system_rows_refusal(&s, "insert", insert, nullptr), "error"),
                  "system table rows can be changed through router only by a router "
                  "administrator from localhost")
            << user;
        EXPECT_EQ(router_system_rows_refusal(&s, "select", R"({"action":"select"})", nullptr), "")
            << user;
    }
    RouterSession anon;
    router_session_init(&anon, -1);
    router_copy_str(anon.current_database, sizeof anon.current_database, "config_db");
    EXPECT_EQ(router_system_rows_refusal(&anon, "insert", insert, nullptr), "")
        << "forwarding answers a session that is not logged in";
}

// The router answers its own reports and commands by action name and by
// ROUTER statement alike, and only to a router administrator; a name that
// fell out of its table would be forwarded instead (to a port nothing serves).
// The same holds for ending a cursor by its pin token, which the backend
// allows its administrator for any session's cursor: in every spelling the
// backend reads so, it is refused to anyone but a router administrator,
// even one with FULL on the database, while ending one's own cursor by its
// id is forwarded.
TEST_F(RouterConfigFixture, RouterAdminRequestsNeedARouterAdministrator) {
    // The backend listens on port 1, which nothing serves, so any of these requests that was
    // forwarded would fail with a different error than the admin refusal.
    load(
        "BACKEND main 127.0.0.1 1\nDATABASE default main\nADMIN root pw\nUSER reader pw\n"
        "GRANT reader default FULL\n");
    // Router action names, router_health in two cases. Each must be refused to both the anonymous
    // session and reader.
    const char* const actions[] = {
        "router_stats",  "show_stats",     "router_status",         "router_backends",
        "router_health", "ROUTER_HEALTH",  "router_backend_status", "router_databases",
        "router_pools",  "router_clients", "router_sessions",       "router_health_check",
        "router_reload", "reload_config"};
    // ROUTER statements in mixed case, some with a trailing semicolon. They too must be refused to
    // both sessions.
    const char* const statements[] = {"ROUTER STATUS",        "router status;",   "ROUTER BACKENDS",
                                      "ROUTER HEALTH STATUS", "ROUTER DATABASES", "ROUTER POOLS",
                                      "ROUTER CLIENTS",       "Router Sessions",  "ROUTER HEALTH",
                                      "ROUTER HEALTH;",       "ROUTER RELOAD"};
    RouterSession anon;
    router_session_init(&anon, -1);
    RouterSession reader = session_for("reader");
    // reader has FULL on default, so reader's refusals can come only from not being a router
    // administrator.
    for (RouterSession* s : {&anon, &reader}) {
        for (const char* a : actions) {
            std::string req = std::string(R"({"action":")") + a + "\"}";
            EXPECT_EQ(json_get(router_handle_request(s, req.c_str()), "error"),
                      "router admin permission required")
                << a;
        }
        for (const char* st : statements) {
            std::string req = std::string(R"({"action":"sql","sql":")") + st + "\"}";
            EXPECT_EQ(json_get(router_handle_request(s, req.c_str()), "error"),
                      "router admin permission required")
                << st;
        }
    }
    // Pin kills in every request form: statements with extra blanks, a tab or an escaped newline,
    // the words PIN or TOKEN, and kill actions with pin_token or token members, with or without a
    // cursor_id.
    const char* const pin_requests[] = {
        R"({"action":"sql","sql":"KILL CURSOR PIN 1"})",
        R"({"action":"sql","sql":"kill cursor pin 2;"})",
        R"({"action":"execute","sql":"KILL CURSOR   Pin   3"})",
        R"({"action":"query","sql":"KILL CURSOR\tTOKEN 4"})",
        R"({"action":"sql","sql":"KILL CURSOR\\nPIN 5"})",
        R"({"action":"cursor_kill","pin_token":6})",
        R"({"action":"KILL_CURSOR","token":7})",
        R"({"action":"cursor_kill","cursor_id":8,"pin_token":8})",
    };
    // Starts from the fixed pin requests, then adds generated ones. Every request in the list must
    // be refused to reader and answered otherwise for root.
    std::vector<std::string> pin_by_member(std::begin(pin_requests), std::end(pin_requests));
    // The backend runs the statement a kill action carries in a statement
    // member before its cursor and pin members: every action name, escaped
    // or not, with every spelling of a pin statement, a cursor id beside it
    // or not.
    for (const char* action : {"cursor_kill", "kill_cursor", "cursor\\u005fkill", "KILL_Cursor"})
        for (const char* member : kRouterStatementMembers)
            for (const char* st :
                 {"KILL CURSOR PIN 6", "kill cursor token 6;", "  KILL  CURSOR\\tPin   6",
                  "\\u004bILL CURSOR PIN 6", "KILL CURSOR\\nTOKEN 6", "Kill Cursor\\r\\nPIN\\t6"})
                for (const char* extra : {"", ",\"cursor_id\":3"})
                    pin_by_member.push_back(std::string(R"({"action":")") + action + "\",\"" +
                                            member + "\":\"" + st + "\"" + extra + "}");
    // The server's reports named by the statement member of any other action.
    for (const char* st : kRouterAdminStatements)
        pin_by_member.push_back(std::string(R"({"action":"cursor_open","sql":")") + st + "1\"}");
    // Kills by cursor id, and PINNED (which is not the word PIN), are not pin kills. reader must
    // get some answer other than the admin refusal.
    const char* const not_by_pin[] = {R"({"action":"sql","sql":"KILL CURSOR 9"})",
                                      R"({"action":"cursor_kill","cursor_id":9})",
                                      R"({"action":"cursor_kill","sql":"KILL CURSOR 9"})",
                                      R"({"action":"kill_cursor","sql":"KILL CURSOR PINNED 9"})"};
    RouterSession root = session_for("root");
    // root must not get the admin refusal; any other error is allowed, since no backend answers.
    for (const std::string& req : pin_by_member) {
        EXPECT_EQ(json_get(router_handle_request(&reader, req.c_str()), "error"),
                  "router admin permission required")
            << req;
        EXPECT_NE(json_get(router_handle_request(&root, req.c_str()), "error"),
                  "router admin permission required")
            << req;
    }
    for (const char* req : not_by_pin)
        EXPECT_NE(json_get(router_handle_request(&reader, req), "error"),
                  "router admin permission required")
            << req;
}

// Surrounding blanks and a trailing semicolon are removed, then one pair of matching quotes.
// Mismatched quotes or a lone quote stay as written, and '' gives the empty value.
TEST(RouterStatementValues, CanonicalFormAndWhitespace) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"sales;", "sales"}, {"'sales' ; ", "sales"},
        {"\"pw\";", "pw"},   {"'pw\"", "'pw\""},
        {"''", ""},          {"'", "'"},
    };
    for (const Case& c : cases) EXPECT_EQ(router_canonical_value(c.in), c.out) << c.in;
    // Tab, CR and LF each become one blank, so the length is kept: "USE\tx\r\n" gives "USE x  ".
    // The two characters \n, as written in JSON text, become a single blank.
    EXPECT_EQ(router_normalize_sql_ws("USE\tx\r\n"), "USE x  ");
    EXPECT_EQ(router_normalize_sql_ws("USE\\nx"), "USE x");
}

// Class 0 needs any grant on the database: reader has none on sales, nobody's bogus grant counts
// as none, and writer's WRITE on sales is enough. The empty database name is accepted for reader.
// GRANT writer SALES matches sales, the * grant covers any name, and root, an ADMIN, passes FULL
// on sales.
TEST_F(RouterConfigFixture, PermissionTestUsesHighestGrant) {
    load(
        "BACKEND main 127.0.0.1 9191\nDATABASE default main\nDATABASE sales main\n"
        "ADMIN root pw\nUSER reader pw\nUSER writer pw\nUSER full pw\nUSER nobody pw\n"
        "GRANT reader default READ\nGRANT writer SALES WRITE\nGRANT full * FULL\nGRANT nobody "
        "default bogus\n");
    struct Case {
        const char *user, *db;
        int cls, allowed;
    };
    const Case cases[] = {
        {"reader", "default", ROUTER_ROLE_READ, 1},
        {"reader", "", ROUTER_ROLE_READ, 1},
        {"reader", "default", ROUTER_ROLE_WRITE, 0},
        {"reader", "sales", 0, 0},
        {"writer", "sales", ROUTER_ROLE_WRITE, 1},
        {"writer", "sales", ROUTER_ROLE_READ, 0},
        {"writer", "sales", 0, 1},
        {"full", "anything", ROUTER_ROLE_FULL, 1},
        {"root", "sales", ROUTER_ROLE_FULL, 1},
        {"nobody", "default", 0, 0},
    };
    for (const Case& c : cases) {
        RouterSession s = session_for(c.user);
        EXPECT_EQ(session_can_use_db(&s, c.db, c.cls), c.allowed)
            << c.user << " " << c.db << " " << c.cls;
    }
    // ghost is in no USER line, so even class 0 on default is refused.
    RouterSession ghost = session_for("ghost");
    EXPECT_EQ(session_can_use_db(&ghost, "default", 0), 0);
    RouterSession full = session_for("full"), reader = session_for("reader"),
                  root = session_for("root");
    // full holds FULL on * and counts as a router administrator, like root, which is declared by
    // ADMIN. reader does not.
    EXPECT_EQ(session_is_router_admin(&full), 1);
    EXPECT_EQ(session_is_router_admin(&root), 1);
    EXPECT_EQ(session_is_router_admin(&reader), 0);
    // A session that never logged in is refused every database.
    RouterSession anon;
    router_session_init(&anon, -1);
    EXPECT_EQ(session_can_use_db(&anon, "default", 0), 0);
}

// With SP_CALL_ROLE=READ, a CALL needs only READ, but a user below FULL must map to a backend user
// of its own name. same passes, boss passes as FULL despite its mapping, and mapped fails. Turning
// SP_CALL_REQUIRE_SAME_BACKEND_USER off lets mapped pass.
TEST_F(RouterConfigFixture, CallPolicyNeedsOneToOneMappingBelowFull) {
    const std::string users =
        "BACKEND main 127.0.0.1 9191\nDATABASE default main\n"
        "USER same pw\nUSER mapped pw shared spw\nUSER boss pw other opw\n"
        "GRANT same default READ\nGRANT mapped default READ\nGRANT boss default FULL\n";
    char err[256];
    load(users + "SP_CALL_ROLE=READ\n");
    EXPECT_EQ(classify_sql_required_role("CALL p()"), ROUTER_ROLE_READ);
    RouterSession same = session_for("same"), mapped = session_for("mapped"),
                  boss = session_for("boss");
    EXPECT_EQ(router_check_stored_procedure_call_policy(&same, "default", err, sizeof err), 0);
    EXPECT_EQ(router_check_stored_procedure_call_policy(&boss, "default", err, sizeof err), 0);
    EXPECT_EQ(router_check_stored_procedure_call_policy(&mapped, "default", err, sizeof err), -1);
    EXPECT_STREQ(
        err,
        "stored procedure CALL denied by Router policy: non-FULL users require one-to-one backend "
        "username mapping");
    load(users + "SP_CALL_ROLE=READ\nSP_CALL_REQUIRE_SAME_BACKEND_USER=OFF\n");
    // Rebuilt after the second load, so the session reflects the configuration it is checked
    // against.
    mapped = session_for("mapped");
    EXPECT_EQ(router_check_stored_procedure_call_policy(&mapped, "default", err, sizeof err), 0);
}

TEST(RouterJson, ExtractAndEscape) {
    char buf[8];
    EXPECT_EQ(json_extract_string(R"({"a" : "x\"y\\z\n"})", "a", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "x\"y\\z\n");
    EXPECT_EQ(json_extract_string(R"({"a":"0123456789"})", "a", buf, sizeof buf), -2);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(json_extract_string(R"({"a":12})", "a", buf, sizeof buf), -1);
    EXPECT_EQ(json_extract_string(R"({"a":"open)", "a", buf, sizeof buf), -1);
    EXPECT_EQ(json_extract_string(R"({"a":"x\)", "a", buf, sizeof buf), -1);
    EXPECT_EQ(json_extract_string(R"({"b":"x"})", "a", buf, sizeof buf), -1);
    std::string big;
    EXPECT_EQ(json_extract_string_alloc(R"({"sql":"abcdef"})", "sql", 3, big), -2);
    EXPECT_EQ(json_extract_string_alloc(R"({"sql":"ab\tc"})", "sql", 0, big), 0);
    EXPECT_EQ(big, "ab\tc");
    EXPECT_EQ(json_escape("q\"b\\\n\x01\xc3\xa9"), "q\\\"b\\\\\\n\\u0001\xc3\xa9");
    EXPECT_EQ(make_error_json("bad \"x\""), R"({"ok":false,"error":"bad \"x\""})");
    EXPECT_EQ(make_error_json(nullptr), R"({"ok":false,"error":"error"})");
}

TEST(RouterJson, MembersAreFoundByNameAndDecodedLikeTheBackend) {
    struct Case {
        const char *json, *key;
        int rc;
        const char* value;
    };
    const Case cases[] = {
        // Text inside a string value never counts as a member name.
        {R"({"action":"sql","a":"SELECT 1","sql":"DELETE"})", "sql", 0, "DELETE"},
        {R"({"note":"action","action":"x"})", "action", 0, "x"},
        {R"({"a":"\"action\":\"y\"","action":"x"})", "action", 0, "x"},
        {R"({"note":"action"})", "action", -1, ""},
        // The first name at any depth, as the backend reads it.
        {R"({"o":{"action":"in"},"action":"out"})", "action", 0, "in"},
        {R"({"k"  :  "v"})", "k", 0, "v"},
        {R"({"k" "v"})", "k", -1, ""},
        {R"({"k":"v})", "k", -1, ""},
        // Escapes, \u forms included; undecodable values are absent.
        {R"({"k":"\u0041\u00e9\ud83d\ude00"})", "k", 0, "A\xc3\xa9\xf0\x9f\x98\x80"},
        {R"({"k":"a\bb\fc\/d\qe"})", "k", 0, "a\bb\fc/dqe"},
        {R"({"k":"x\u0000"})", "k", -1, ""},
        {R"({"k":"\u12g4"})", "k", -1, ""},
        {R"({"k":"\udc00"})", "k", -1, ""},
        {R"({"k":"\ud800x"})", "k", -1, ""},
    };
    // Both extractors must return the same code for each case, and a -1 lookup must leave buf
    // empty. buf is 64 bytes, so no value here is cut short.
    for (const Case& c : cases) {
        char buf[64];
        EXPECT_EQ(json_extract_string(c.json, c.key, buf, sizeof buf), c.rc) << c.json;
        EXPECT_STREQ(buf, c.value) << c.json;
        std::string big;
        EXPECT_EQ(json_extract_string_alloc(c.json, c.key, 0, big), c.rc) << c.json;
        if (c.rc == 0) {
            EXPECT_EQ(big, c.value) << c.json;
        }
    }
}

// Returns 1 when the name is absent, or when its first appearance at any depth is a top-level
// member that no later top-level member repeats. A nested copy before the top-level one, a second
// top-level copy, a second object after the first, or a top-level array each give 0.
TEST(RouterJson, AmbiguousMembersAreDetected) {
    struct Case {
        const char* json;
        int unambiguous;
    };
    const Case cases[] = {
        {R"({"action":"a"})", 1},
        {R"({"sql":"a"})", 1},  // no action at all
        {R"({"note":"action","a":"\"action\":1"})", 1},
        {R"({"action":"a","o":{"action":"x"},"l":[{"action":"y"}]})", 1},
        {R"({"action":"a","action":"b"})", 0},
        {R"({"action" : "a", "x":1, "action":"b"})", 0},
        {R"({"o":{"action":"x"},"action":"a"})", 0},
        {R"({"l":[{"action":"x"}],"action":"a"})", 0},
        {R"({"o":{"action":"x"}})", 0},
        {R"({"a":1} {"action":"x"})", 0},
        {R"(["action",{"action":"x"}])", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json_member_is_unambiguous(c.json, "action"), c.unambiguous) << c.json;
}

// The router's own requests open to every user are answered by the router in
// either request form, the same way, and never reach a backend (none runs
// here: a forwarded request would fail with a routing error instead).
TEST_F(RouterConfigFixture, OwnRequestsAnswerAlikeInEveryForm) {
    // The first show_databases reply is the report that every logged-in form must equal byte for
    // byte. The other cases are the exact error each form gives.
    load("BACKEND main 127.0.0.1 1\nDATABASE default main\nUSER reader pw\n"
         "GRANT reader default READ\n");
    struct Case {
        const char* request;
        bool logged_in;
        const char* error;  // nullptr: the database report
    };
    const Case cases[] = {
        {R"({"action":"show_databases"})", false, "not authenticated"},
        {R"({"action":"sql","sql":"SHOW DATABASES"})", false, "not authenticated"},
        {R"({"action":"query","sql":"show databases;"})", false, "not authenticated"},
        {R"({"action":"SHOW_DATABASES"})", true, nullptr},
        {R"({"action":"execute","sql":"Show\tDatabases"})", true, nullptr},
        {R"({"action":"auth","username":"reader"})", false, "username and password required"},
        {R"({"action":"LOGIN","password":"pw"})", false, "username and password required"},
        {R"({"action":"sql","sql":"LOGIN reader"})", false, "invalid LOGIN syntax"},
        {R"({"action":"sql","sql":"login reader identified by ''"})", false,
         "invalid LOGIN syntax"},
        {R"({"action":"sql","sql":"USE default"})", false, "not authenticated"},
        {R"({"action":"execute","sql":"use ;"})", true,
         "invalid USE syntax or database name too long"},
        {R"({"action":"change_password"})", true, "new_password required"},
        {R"({"action":"change_password","new_password":"x"})", false, "not authenticated"},
        {R"({"action":"sql","sql":"CHANGE PASSWORD x"})", false, "not authenticated"},
        {R"({"action":"change_password","password":"a=b"})", true,
         "passwords changed through Router cannot contain quotes or '='"},
        {R"({"action":"sql","sql":"change password\\nto a=b;"})", true,
         "passwords changed through Router cannot contain quotes or '='"},
        {R"({"action":"sql","sql":"CHANGE PASSWORD ;"})", true,
         "invalid CHANGE PASSWORD syntax or password too long"},
    };
    RouterSession reader = session_for("reader");
    std::string report = router_handle_request(&reader, R"({"action":"show_databases"})");
    ASSERT_NE(report.find(R"("name":"default")"), std::string::npos) << report;
    for (const Case& c : cases) {
        // A fresh anonymous session for each case, so no case sees state an earlier case left
        // behind.
        RouterSession anon;
        router_session_init(&anon, -1);
        RouterSession* s = c.logged_in ? &reader : &anon;
        std::string reply = router_handle_request(s, c.request);
        if (c.error)
            EXPECT_EQ(json_get(reply, "error"), c.error) << c.request;
        else
            EXPECT_EQ(reply, report) << c.request;
    }
}
