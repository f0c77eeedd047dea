// parse_request: every action name and every SQL prefix, with road and carry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/sql_scan.h"
#include "base/stats.h"
#include "runtime/classify.h"
#include "runtime/job_queue.h"

namespace {

// Lets unique_ptr hand a Job back through job_free, so each parsed Job is released when its JobPtr
// leaves scope, also when an ASSERT returns from the test early.
struct JobDeleter {
    void operator()(Job* j) const { job_free(j); }
};
using JobPtr = std::unique_ptr<Job, JobDeleter>;

// Calls parse_request without the refusal out-parameter; a null result becomes an empty JobPtr,
// which the tests check with ASSERT_TRUE or EXPECT_FALSE.
JobPtr parse(const std::string& json) { return JobPtr(parse_request(json.c_str())); }

// Builds the request by plain concatenation with no escaping, so the SQL lands in the JSON string
// as written: sql_request("SELECT 1") gives {"action":"sql","sql":"SELECT 1"}, and a "\\n" in a
// case reaches the parser as a JSON escape.
std::string sql_request(const std::string& sql, const char* action = "sql") {
    return std::string("{\"action\":\"") + action + "\",\"sql\":\"" + sql + "\"}";
}

// One expected outcome per action name: the Job's kind and is_write, and whether payload must hold
// the whole request text or stay null.
struct ActionCase {
    const char* action;
    uint32_t kind;
    uint32_t is_write;
    bool carries_payload;
};

TEST(ParseRequest, EveryActionName) {
    const ActionCase cases[] = {
        {"ping", JOB_PING, 0, false},
        {"show_stats", JOB_SHOW_STATS, 0, false},
        {"show_performance", JOB_SHOW_PERFORMANCE, 0, false},
        {"show_memory", JOB_SHOW_MEMORY, 0, false},
        {"show_cursors", JOB_SHOW_CURSORS, 0, false},
        {"show_wal", JOB_SHOW_WAL, 0, false},
        {"show_workers", JOB_SHOW_WORKERS, 0, false},
        {"show_databases", JOB_SHOW_DATABASES, 0, false},
        {"show_tables", JOB_SHOW_TABLES, 0, false},
        {"show_table", JOB_SHOW_TABLE, 0, true},
        {"show_indexes", JOB_SHOW_INDEXES, 0, true},
        {"show_procedures", JOB_SHOW_PROCEDURES, 0, true},
        {"create_procedure", JOB_CREATE_PROCEDURE, 1, true},
        {"drop_procedure", JOB_DROP_PROCEDURE, 1, true},
        {"call_procedure", JOB_CALL_PROCEDURE, 1, true},
        {"login", JOB_LOGIN, 1, true},
        {"auth", JOB_LOGIN, 1, true},
        {"change_password", JOB_CHANGE_PASSWORD, 1, true},
        {"create_user", JOB_CREATE_USER, 1, true},
        {"grant_role", JOB_GRANT_ROLE, 1, true},
        {"create_database", JOB_CREATE_DATABASE, 1, true},
        {"create_table", JOB_CREATE_TABLE, 1, true},
        {"alter_table", JOB_ALTER_TABLE, 1, true},
        {"drop_table", JOB_DROP_TABLE, 1, true},
        {"drop_index", JOB_DROP_INDEX, 1, true},
        {"insert", JOB_INSERT, 1, true},
        {"batch_insert", JOB_BATCH_INSERT, 1, true},
        {"cursor_open", JOB_CURSOR_OPEN, 0, true},
        {"select_cursor", JOB_CURSOR_OPEN, 0, true},
        {"cursor_fetch", JOB_CURSOR_FETCH, 0, true},
        {"cursor_close", JOB_CURSOR_CLOSE, 0, true},
        {"cursor_kill", JOB_CURSOR_KILL, 0, true},
        {"kill_cursor", JOB_CURSOR_KILL, 0, true},
    };
    // Every request also names table t1, so the loop can check which kinds copy a table name into
    // the Job and which leave it empty although one was sent.
    for (const ActionCase& c : cases) {
        std::string req = std::string("{\"action\":\"") + c.action + "\",\"table\":\"t1\"}";
        JobPtr job = parse(req);
        ASSERT_TRUE(job) << c.action;
        EXPECT_EQ(job->kind, c.kind) << c.action;
        EXPECT_EQ(job->is_write, c.is_write) << c.action;
        // A freshly parsed Job is expected to start with done at 0.
        EXPECT_EQ(job->done, 0) << c.action;
        if (c.carries_payload) {
            ASSERT_NE(job->payload, nullptr) << c.action;
            EXPECT_EQ(std::string(job->payload), req) << c.action;
        } else {
            EXPECT_EQ(job->payload, nullptr) << c.action;
        }
        // Only the three per-table SHOW kinds are expected to take the table member; every other
        // kind leaves job->table as an empty string.
        bool carries_table =
            c.kind == JOB_SHOW_TABLE || c.kind == JOB_SHOW_INDEXES || c.kind == JOB_SHOW_PROCEDURES;
        EXPECT_EQ(std::string(job->table), carries_table ? "t1" : "") << c.action;
    }
}

TEST(ParseRequest, RejectedRequests) {
    const char* cases[] = {
        "{\"action\":\"PING\"}",  // action names are case-sensitive
        "{\"action\":\"nope\"}",
        "{\"action\":1}",                 // not a string
        "{\"sql\":\"SELECT * FROM t\"}",  // no action
        "{\"action\":\"sql\"}",           // sql action without sql
        "{\"action\":\"sql\",\"sql\":5}",
        "not json at all",
        "",
    };
    // Each malformed request must yield no Job, and a null request pointer is expected to give
    // null rather than fail.
    for (const char* c : cases) EXPECT_FALSE(parse(c)) << c;
    EXPECT_EQ(parse_request(nullptr), nullptr);
}

// The refusal out-parameter is preset to "unset" so the test can see that parse_request writes it:
// the refusal text when it rejects, nullptr when it accepts.
TEST(ParseRequest, OneStatementPerRequest) {
    const char* refusal = "unset";
    EXPECT_EQ(
        parse_request(
            R"J({"action":"sql","sql":"INSERT INTO t VALUES (1,'a'); INSERT INTO t VALUES (2,'b');"})J",
            &refusal),
        nullptr);
    EXPECT_STREQ(refusal, "only one statement per request");
    refusal = "unset";
    EXPECT_EQ(parse_request(R"J({"action":"sql","sql":"SHOW TABLES; nonsense"})J", &refusal),
              nullptr);
    EXPECT_STREQ(refusal, "only one statement per request");
    // A semicolon inside a quoted string or inside a $$ procedure body does not split the
    // statement, and one trailing semicolon is allowed, so both of these must be accepted.
    for (
        const char* one : {
            R"J({"action":"sql","sql":"INSERT INTO t VALUES (1,'a;b');"})J",
            R"J({"action":"sql","sql":"CREATE PROCEDURE p() ON t AS $$ SELECT * FROM t; SELECT * FROM t; $$;"})J",
        }) {
        refusal = "unset";
        Job* job = parse_request(one, &refusal);
        EXPECT_NE(job, nullptr) << one;
        EXPECT_EQ(refusal, nullptr) << one;
        job_free(job);
    }
}

// One statement with the Job kind and is_write it should give.
struct SqlCase {
    const char* sql;
    uint32_t kind;  // 0: invalid request
    uint32_t is_write;
};

// The comments on the cases mark the matching rules: prefixes are case-insensitive, a single blank
// must separate CREATE from TABLE, DROP and TABLE need a word boundary, and SHOW TABLES is matched
// before SHOW TABLE.
TEST(ParseRequest, EverySqlPrefix) {
    const SqlCase cases[] = {
        {"LOGIN admin 'pw'", JOB_LOGIN, 1},
        {"change password 'x'", JOB_CHANGE_PASSWORD, 1},
        {"CREATE USER bob 'pw'", JOB_CREATE_USER, 1},
        {"GRANT READ ON db TO bob", JOB_GRANT_ROLE, 1},
        {"CREATE DATABASE shop", JOB_CREATE_DATABASE, 1},
        {"SHOW STATS", JOB_SHOW_STATS, 0},
        {"SHOW PERFORMANCE", JOB_SHOW_PERFORMANCE, 0},
        {"show memory", JOB_SHOW_MEMORY, 0},
        {"SHOW CURSORS", JOB_SHOW_CURSORS, 0},
        {"SHOW WAL", JOB_SHOW_WAL, 0},
        {"SHOW WALRUS", JOB_SHOW_WAL, 0},  // plain prefix, no word boundary
        {"SHOW WORKERS", JOB_SHOW_WORKERS, 0},
        {"SHOW DATABASES", JOB_SHOW_DATABASES, 0},
        {"USE shop", JOB_USE_DATABASE, 0},
        {"CREATE TABLE t (id INT PRIMARY KEY)", JOB_CREATE_TABLE, 1},
        {"CREATE  TABLE t (id INT)", 0, 0},  // two blanks: no prefix matches
        {"ALTER TABLE t ADD COLUMN x INT", JOB_ALTER_TABLE, 1},
        {"alter   table t DROP COLUMN x", JOB_ALTER_TABLE, 1},
        {"DROP TABLE t", JOB_DROP_TABLE, 1},
        {"DROP    TABLE t", JOB_DROP_TABLE, 1},
        {"DROP TABLES t", 0, 0},  // keyword pair needs a word boundary
        {"CREATE INDEX i ON t (a)", JOB_CREATE_INDEX, 1},
        {"CREATE UNIQUE INDEX i ON t (a)", JOB_CREATE_INDEX, 1},
        {"DROP INDEX i", JOB_DROP_INDEX, 1},
        {"CREATE PROCEDURE p() AS $$ $$", JOB_CREATE_PROCEDURE, 1},
        {"DROP PROCEDURE p", JOB_DROP_PROCEDURE, 1},
        {"CALL p(1)", JOB_CALL_PROCEDURE, 1},
        {"INSERT INTO t (id) VALUES (1)", JOB_INSERT, 1},
        {"select * from t", JOB_SELECT, 0},
        {"SELECT", 0, 0},  // no blank after SELECT
        {"SELECT * FROM a JOIN b ON a.id = b.id", JOB_SELECT_JOIN, 0},
        {"SELECT * FROM a WHERE n = ' JOIN '", JOB_SELECT, 0},
        {"SELECT * FROM a WHERE id IN (SELECT x FROM b JOIN c ON 1)", JOB_SELECT, 0},
        {"KILL CURSOR 3", JOB_CURSOR_KILL, 0},
        {"SHOW TABLES", JOB_SHOW_TABLES, 0},
        {"SHOW TABLESxyz", JOB_SHOW_TABLES, 0},  // tested before SHOW TABLE
        {"SHOW TABLE t", JOB_SHOW_TABLE, 0},
        {"SHOW INDEXES ON t", JOB_SHOW_INDEXES, 0},
        {"SHOW PROCEDURES", JOB_SHOW_PROCEDURES, 0},
        {"UPDATE t SET a = 1", JOB_UPDATE, 1},
        {"DELETE FROM t WHERE id = 1", JOB_DELETE, 1},
        {"   SELECT 1 ;  ; ", JOB_SELECT, 0},  // trimmed
        {"SELECT\\n* FROM t", JOB_SELECT, 0},  // escaped newline becomes a blank
        {"SELECT\\t* FROM t", JOB_SELECT, 0},
        {"EXPLAIN SELECT 1", 0, 0},
        {"", 0, 0},
    };
    // Every statement is tried under all three SQL action names, each expected to classify it the
    // same way.
    for (const char* action : {"sql", "execute", "query"}) {
        for (const SqlCase& c : cases) {
            std::string req = sql_request(c.sql, action);
            JobPtr job = parse(req);
            if (c.kind == 0) {
                EXPECT_FALSE(job) << action << ": " << c.sql;
                continue;
            }
            ASSERT_TRUE(job) << action << ": " << c.sql;
            EXPECT_EQ(job->kind, c.kind) << c.sql;
            EXPECT_EQ(job->is_write, c.is_write) << c.sql;
            ASSERT_NE(job->payload, nullptr);
            // The payload is the full JSON request, not the SQL text alone, so handlers can read
            // other members from it.
            EXPECT_EQ(std::string(job->payload), req) << "payload is the whole request";
        }
    }
}

// The sql_requests counter grows for every request that has a sql member, valid or not: here the
// SELECT and BOGUS requests count, the sql action without sql and the ping do not, giving 2.
TEST(ParseRequest, SqlRequestsCountedEvenWhenInvalid) {
    ServerStats before{}, after{};
    stats_snapshot(&before);
    parse(sql_request("SELECT * FROM t"));
    parse(sql_request("BOGUS"));
    parse("{\"action\":\"sql\"}");  // no sql member: not counted
    parse("{\"action\":\"ping\"}");
    stats_snapshot(&after);
    EXPECT_EQ(after.sql_requests - before.sql_requests, 2);
}

// The note value holds the escaped text "action":"ping", which must stay part of the string,
// leaving the request with no action member and so rejected.
TEST(ParseRequest, ActionInsideStringValueIsNotAMember) {
    // A value that spells "action" must not be taken for the member.
    EXPECT_FALSE(parse("{\"note\":\"\\\"action\\\":\\\"ping\\\"\"}"));
    // Here "action" appears first as a value of user; only the real member that follows decides
    // the kind.
    JobPtr job = parse("{\"user\":\"action\",\"action\":\"ping\"}");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->kind, JOB_PING);
}

// Each row of the table of request kinds is found by its kind, carries the
// handler its road calls (and only that one, but for the committer's part
// of a request that runs on its worker), and is reached by an action
// name or a statement, but for JOIN, which classification tells from SELECT.
TEST(CommandTable, RowsAreFoundAndHaveTheirRoadsHandler) {
    // command_table gives the table of request kinds as an array and sets count to its length.
    size_t count = 0;
    const Command* rows = command_table(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; i++) {
        const Command& c = rows[i];
        // command_of must return the address of this very row, so no two rows share a kind.
        EXPECT_EQ(command_of(c.kind), &c) << "kind " << c.kind;
        // A read handler is present exactly when the row's road is Read, and a worker handler
        // exactly when it is Worker.
        EXPECT_EQ(c.read != nullptr, c.road == Road::Read) << "kind " << c.kind;
        EXPECT_EQ(c.worker != nullptr, c.road == Road::Worker) << "kind " << c.kind;
        // A request on its worker may hand the committer writes of its own kind.
        if (c.road != Road::Worker) {
            EXPECT_EQ(c.write != nullptr, c.road == Road::Write) << "kind " << c.kind;
        }
        // A row is reached by an action name or a SQL statement kind; only JOIN selects have
        // neither, being told from SELECT during classification.
        const bool reached = c.actions[0] != nullptr || c.sql != SQL_STMT_NONE;
        EXPECT_EQ(reached, c.kind != JOB_SELECT_JOIN) << "kind " << c.kind;
        // The SQL actions are told apart before the table is searched: a row
        // named like one of them could never be reached.
        for (const char* name : c.actions)
            for (const char* sql_action : {"sql", "execute", "query"})
                EXPECT_FALSE(name && std::string(name) == sql_action) << "kind " << c.kind;
    }
    // None of these kind numbers has a row, so command_of is expected to return null for each,
    // including 0 and values far past the table.
    for (uint32_t kind : {0u, 2u, 38u, 63u, 64u, 1000u}) EXPECT_EQ(command_of(kind), nullptr);
}

// A SELECT's JOIN finding goes with the Job only when it holds for the text
// the statement runs on: the normalised text classification searched must
// then be the statement itself.
TEST(ParseRequest, SelectCarriesItsJoinFindingOnlyWhenItHolds) {
    // The SQL text, the kind it should give, and the JOIN finding the Job should carry.
    struct JoinCase {
        const char* sql;  // as written inside the JSON string
        uint32_t kind;
        SelectJoin join;
    };
    const JoinCase cases[] = {
        {"SELECT * FROM a JOIN b ON a.id = b.id", JOB_SELECT_JOIN, SELECT_JOIN_TOP},
        {"select * from a left join b on a.id = b.id", JOB_SELECT_JOIN, SELECT_JOIN_TOP},
        {"SELECT * FROM a", JOB_SELECT, SELECT_JOIN_NONE},
        {"SELECT * FROM a WHERE n = ' JOIN '", JOB_SELECT, SELECT_JOIN_NONE},
        // normalising changes the text: the statement searches for itself
        {"SELECT * FROM a\nJOIN b ON a.id = b.id", JOB_SELECT_JOIN, SELECT_JOIN_UNKNOWN},
        {"SELECT * FROM a\tJOIN b ON a.id = b.id", JOB_SELECT_JOIN, SELECT_JOIN_UNKNOWN},
        {"SELECT * FROM a JOIN b ON a.id = b.id;", JOB_SELECT_JOIN, SELECT_JOIN_UNKNOWN},
        {"  SELECT * FROM a", JOB_SELECT, SELECT_JOIN_UNKNOWN},
        {"SELECT * FROM a JOIN ", JOB_SELECT, SELECT_JOIN_UNKNOWN},
        // not a SELECT
        {"DELETE FROM a WHERE id = 1", JOB_DELETE, SELECT_JOIN_UNKNOWN},
    };
    // A finding other than unknown must agree with a fresh top-level search for " JOIN " in the
    // Job's own sql text; an unknown one leaves that search to whoever runs the statement.
    for (const JoinCase& c : cases) {
        JobPtr job = parse(sql_request(c.sql));
        ASSERT_TRUE(job) << c.sql;
        EXPECT_EQ(job->kind, c.kind) << c.sql;
        EXPECT_EQ(job->request.sql_join, c.join) << c.sql;
        if (job->request.sql_join != SELECT_JOIN_UNKNOWN) {
            EXPECT_EQ(job->request.sql_join == SELECT_JOIN_TOP,
                      sql_find_top_level_ci(job->request.sql, " JOIN ") != nullptr)
                << c.sql;
        }
    }
    // A Job built directly with job_new_payload went through no classification, so even a JOIN
    // kind is expected to carry the unknown finding.
    JobPtr by_hand(job_new_payload(JOB_SELECT_JOIN, sql_request("SELECT * FROM a").c_str(), 0));
    ASSERT_TRUE(by_hand);
    EXPECT_EQ(by_hand->request.sql_join, SELECT_JOIN_UNKNOWN);
}

// The match skips leading blanks, ignores case, needs a word boundary after the keyword, and on
// success moves the cursor past the keyword and the blanks after it: "  drop\t  index_x" leaves p
// at "index_x".
TEST(SqlKeywords, MatchStartRules) {
    const char* text = "  drop\t  index_x";
    const char* p = text;
    EXPECT_EQ(sql_keyword_match_start(&p, "DROP"), 1);
    EXPECT_STREQ(p, "index_x");
    // INDEX matches the letters of index_x, but the underscore after them is no boundary, so the
    // match fails and p is not moved.
    EXPECT_EQ(sql_keyword_match_start(&p, "INDEX"), 0);  // '_' follows: no boundary
    EXPECT_STREQ(p, "index_x");                          // cursor unchanged

    const char* end = "TABLE";
    EXPECT_EQ(sql_keyword_match_start(&end, "table"), 1);  // end of text is a boundary
    EXPECT_STREQ(end, "");

    // A null cursor, a null text or a null keyword all give 0.
    const char* null_text = nullptr;
    EXPECT_EQ(sql_keyword_match_start(&null_text, "X"), 0);
    EXPECT_EQ(sql_keyword_match_start(nullptr, "X"), 0);
    const char* q = "X";
    EXPECT_EQ(sql_keyword_match_start(&q, nullptr), 0);

    // sql_starts_keywords2 needs both keywords in order, each ending at a boundary: "droptable"
    // fails because no boundary follows DROP.
    EXPECT_EQ(sql_starts_keywords2("drop table t", "DROP", "TABLE"), 1);
    EXPECT_EQ(sql_starts_keywords2("droptable t", "DROP", "TABLE"), 0);
    EXPECT_EQ(sql_starts_keywords2("DROP INDEX", "DROP", "TABLE"), 0);
}

}  // namespace
