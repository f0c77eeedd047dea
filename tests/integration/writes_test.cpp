// The write road over the wire: first login and the forced password change,
// databases, tables and row changes by SQL and JSON actions with their
// replies and log records, user management rules, and many concurrent
// writers whose acknowledged rows all survive a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

// Every server in this file, the shared one and the one in FirstLogin, is started with these
// settings, so both run under the same configuration.
constexpr const char* kConfig =
    "AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=20\nWRITE_WORKERS=2\n"
    "COMMIT_GROUP_WAIT_MS=0\nWAL_SYNC_EVERY=16\n";
// Set once by SetUpTestSuite in place of the default password, then used for every later login in
// the Writes suite. It contains a space, which jstr and the server take as part of the password.
constexpr const char* kAdminPassword = "s3cret pw";

// Uses a server of its own, because it needs one whose administrator still has the default
// password. The shared Writes server has already had that password changed.
TEST(FirstLogin, DefaultAdministratorMustChangePasswordFirst) {
    TestServer srv;
    srv.set_config(kConfig);
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client c;
    ASSERT_TRUE(c.connect(srv.port()));

    EXPECT_TRUE(ok(c.ask(R"J({"action":"ping"})J")));
    EXPECT_EQ(error_of(c.sql("SHOW DATABASES")), "authentication required");
    // The wrong password and the wrong spelling of the name get the same reply. For logins, the
    // name is matched by its exact spelling: "ADMIN" fails even with the right password.
    EXPECT_EQ(error_of(c.login("admin", "wrong")), "invalid username or password");
    EXPECT_EQ(error_of(c.login("ADMIN", "lumen406")), "invalid username or password");

    // Logging in by SQL statement gives the same reply members as the JSON login action.
    std::string r = c.sql("LOGIN admin IDENTIFIED BY 'lumen406'");
    ASSERT_TRUE(ok(r)) << r;
    EXPECT_EQ(json_get(r, "message"), "login successful");
    EXPECT_EQ(json_get(r, "username"), "admin");
    EXPECT_EQ(json_get(r, "must_change_password"), "true");
    EXPECT_EQ(json_get(r, "warning"),
              "Default or temporary password in use. Change it immediately.");

    // Each of these is refused until the forced change: SQL statements, stats, database creation,
    // USE, table creation and user creation alike.
    for (const char* req :
         {R"J({"action":"sql","sql":"SHOW DATABASES"})J", R"J({"action":"show_stats"})J",
          R"J({"action":"create_database","database":"x"})J",
          R"J({"action":"sql","sql":"USE default"})J",
          R"J({"action":"sql","sql":"CREATE TABLE t (id int PRIMARY KEY)"})J",
          R"J({"action":"create_user","username":"u","password":"p"})J"}) {
        EXPECT_EQ(error_of(c.ask(req)), "password must be changed before using KyrelDB") << req;
    }
    EXPECT_TRUE(ok(c.ask(R"J({"action":"ping"})J")));

    // Changing the password by SQL is enough to lift the restriction. The create_database request
    // that was refused above now succeeds.
    r = c.sql("CHANGE PASSWORD TO 'n3w pass'");
    ASSERT_TRUE(ok(r)) << r;
    EXPECT_EQ(json_get(r, "message"), "password changed");
    EXPECT_TRUE(ok(c.ask(R"J({"action":"create_database","database":"x"})J")));

    // A second connection checks that the change holds server-wide: the old password is refused,
    // and the new one logs in without the forced-change flag or the warning.
    Client d;
    ASSERT_TRUE(d.connect(srv.port()));
    EXPECT_EQ(error_of(d.login("admin", "lumen406")), "invalid username or password");
    r = d.login("admin", "n3w pass");
    ASSERT_TRUE(ok(r)) << r;
    EXPECT_EQ(json_get(r, "must_change_password"), "false");
    EXPECT_FALSE(json_has(r, "warning"));

    // The new password and the database outlive a restart.
    ASSERT_TRUE(srv.restart());
    // The clients opened before the restart are not used after it. Their connections belong to the
    // old process, so new ones are opened.
    Client e;
    ASSERT_TRUE(e.connect(srv.port()));
    ASSERT_TRUE(ok(e.login("admin", "n3w pass")));
    // USE succeeds only because database "x", created before the restart, was reloaded.
    EXPECT_TRUE(ok(e.sql("USE x")));
}

// One server is shared by all tests of this suite and lives across them. Each test therefore works
// in a database name no other test uses. Any test that restarts the server must open fresh clients
// afterwards, because c_ then holds a connection to the stopped process.
class Writes : public ::testing::Test {
  protected:
    // An ASSERT failure here only returns from this function. SetUp then catches a missing server
    // through the srv_ check, but not a server whose password change failed.
    static void SetUpTestSuite() {
        srv_ = new TestServer();
        srv_->set_config(kConfig);
        ASSERT_TRUE(srv_->start()) << srv_->last_error();
        Client c;
        ASSERT_TRUE(c.connect(srv_->port()));
        ASSERT_TRUE(ok(c.login("admin", "lumen406")));
        ASSERT_TRUE(ok(c.ask(std::string(R"J({"action":"change_password","new_password":)J") +
                             jstr(kAdminPassword) + "}")));
    }
    // Runs after every test of the suite, so a server restarted inside a test is the one deleted
    // here.
    static void TearDownTestSuite() {
        delete srv_;
        srv_ = nullptr;
    }
    // Each test gets a new c_, connected and logged in. login_ready makes no change here, because
    // the forced change was already made in SetUpTestSuite.
    void SetUp() override {
        ASSERT_NE(srv_, nullptr);
        ASSERT_TRUE(c_.connect(srv_->port()));
        c_.login_ready("admin", kAdminPassword);
    }
    // A fresh database (named per test) that the client then uses.
    void use_new_db(const std::string& db) {
        // Fails if the name exists, so a repeated name across tests, or a rerun against the same
        // data directory, stops the test here.
        std::string r = c_.sql("CREATE DATABASE " + db);
        ASSERT_TRUE(ok(r)) << r;
        EXPECT_EQ(json_get(r, "message"), "database created");
        ASSERT_TRUE(ok(c_.sql("USE " + db)));
    }
    // Another connection, logged in and using db.
    static bool ready_client(Client& c, const std::string& db) {
        // Uses login rather than login_ready, because the shared administrator has no pending
        // change. It is static and uses no member state, so worker threads can call it with their
        // own Client.
        return c.connect(srv_->port()) && ok(c.login("admin", kAdminPassword)) &&
               ok(c.sql("USE " + db));
    }
    // The database directory name is taken as given: the tests pass the same spelling they
    // created.
    std::vector<WalRecord> wal_of(const std::string& db) {
        return read_wal(srv_->dir() + "/kyreldb_data/databases/" + db + "/main.wal");
    }

    // Raw pointer, created in SetUpTestSuite and deleted in TearDownTestSuite. Every test reads it
    // after SetUp has checked it is set.
    static TestServer* srv_;
    Client c_;
};

TestServer* Writes::srv_ = nullptr;

// Besides each reply, the test checks the log the changes leave behind: one record per row
// changed, and nothing for refused or no-op requests.
TEST_F(Writes, RowChangesBySqlAndActionsWithOneLogRecordEach) {
    use_new_db("shop");
    std::string r = c_.sql("CREATE TABLE items (id int PRIMARY KEY, name string, qty int)");
    ASSERT_TRUE(ok(r)) << r;
    EXPECT_EQ(json_get(r, "message"), "table created");
    EXPECT_EQ(json_get(r, "database"), "shop");
    // Creating an existing table is refused, and the later op count shows it leaves no second
    // create record.
    EXPECT_EQ(error_of(c_.sql("CREATE TABLE items (id int PRIMARY KEY)")), "table already exists");

    struct Case {
        std::string request, member, expected;
    };
    // Each case names the reply member to read and its expected count. In the second request, the
    // four backslashes in the raw string become two after JSON decoding, which the SQL literal
    // then reads as one escaped backslash.
    const std::vector<Case> cases = {
        {R"J({"action":"sql","sql":"INSERT INTO items VALUES (1, 'one', 10)"})J", "inserted", "1"},
        {R"J({"action":"sql","sql":"INSERT INTO items (id, name, qty) VALUES (2, 'two', 20), (3, 'a\\\\', 30)"})J",
         "inserted", "2"},
        {R"J({"action":"insert","table":"items","data":{"id":4,"name":"four","qty":40}})J",
         "inserted", "1"},
        {R"J({"action":"batch_insert","table":"items","rows":[{"id":5,"name":"x","qty":1},{"id":6,"name":"y","qty":2}]})J",
         "inserted", "2"},
        {R"J({"action":"sql","sql":"UPDATE items SET qty = 11, name = 'uno' WHERE id = 1"})J",
         "updated", "1"},
        {R"J({"action":"sql","sql":"DELETE FROM items WHERE id = 2"})J", "deleted", "1"},
        // A key without a live row is left alone: nothing deleted, nothing logged.
        {R"J({"action":"sql","sql":"DELETE FROM items WHERE id = 999"})J", "deleted", "0"},
        {R"J({"action":"sql","sql":"DELETE FROM items WHERE id = 2"})J", "deleted", "0"},
    };
    // The cases run in order, and the later deletes depend on the earlier inserts. Row 2 exists
    // for the first delete of id 2 and is gone for the second, which answers deleted 0.
    for (const Case& k : cases) {
        r = c_.ask(k.request);
        EXPECT_TRUE(ok(r)) << k.request << " -> " << r;
        EXPECT_EQ(json_get(r, k.member), k.expected) << k.request << " -> " << r;
    }

    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"J({"action":"sql","sql":"INSERT INTO items VALUES (1, 'again', 1)"})J",
         "duplicate primary key"},
        {R"J({"action":"sql","sql":"INSERT INTO nope VALUES (1)"})J", "table not found"},
        {R"J({"action":"insert","table":"items"})J", "missing data"},
        {R"J({"action":"batch_insert","table":"items","rows":[]})J", "missing rows"},
        {R"J({"action":"sql","sql":"UPDATE items SET qty = 1 WHERE name = 'x'"})J",
         "UPDATE WHERE must be key equality"},
        {R"J({"action":"sql","sql":"UPDATE items SET qty = 1 WHERE id = 2"})J", "row not found"},
        {R"J({"action":"sql","sql":"DELETE FROM items WHERE name = 'x'"})J",
         "DELETE supports primary-key equality only"},
        {R"J({"action":"sql","sql":"ALTER TABLE items ADD COLUMN qty int"})J",
         "column already exists"},
        {R"J({"action":"drop_table","table":"nope"})J", "table not found"},
    };
    // Row 2 was deleted above, which is why the UPDATE of id 2 expects "row not found".
    for (const auto& [req, msg] : refusals) EXPECT_EQ(error_of(c_.ask(req)), msg) << req;

    // A batch whose second row lacks the key inserts nothing: 7 and 8 are free.
    r = c_.ask(
        R"J({"action":"batch_insert","table":"items","rows":[{"id":7,"name":"a","qty":1},{"name":"b","qty":2},{"id":8,"name":"c","qty":3}]})J");
    // The batch is refused as a whole even though rows 7 and 8 are valid on their own.
    EXPECT_FALSE(ok(r)) << r;
    // The insert succeeds only if the refused batch left neither 7 nor 8 behind. These two rows
    // are the last 2 of the 8 insert records counted below.
    EXPECT_TRUE(ok(c_.sql("INSERT INTO items VALUES (7, 'a', 1), (8, 'c', 3)")));

    // Log: create table, 1+2+1+2 inserts, update, 1 delete, 2 inserts.
    std::map<int, int> per_op;
    std::string updated_row;
    // The test reads the op numbers as 1 for create table, 2 for insert, 3 for update and 4 for
    // delete. That is what the expected counts below require.
    for (const WalRecord& w : wal_of("shop")) {
        // Log records name tables with the database name and two underscores in front, here
        // "shop__items".
        EXPECT_EQ(w.table.rfind("shop__", 0), 0u) << w.table;
        per_op[w.op]++;
        // The update record carries the row as it stands after the change, so both updated members
        // must appear in its JSON.
        if (w.op == 3) updated_row = w.json;
    }
    EXPECT_EQ(per_op[1], 1);
    EXPECT_EQ(per_op[2], 8);
    EXPECT_EQ(per_op[3], 1);
    // Only the first delete of id 2 removed a row. The deletes of 999 and of the already deleted 2
    // wrote nothing.
    EXPECT_EQ(per_op[4], 1);
    EXPECT_NE(updated_row.find("\"qty\":11"), std::string::npos) << updated_row;
    EXPECT_NE(updated_row.find("\"name\":\"uno\""), std::string::npos) << updated_row;
}

// SQL's doubled quote inside a literal must form the same key in INSERT, UPDATE and DELETE.
TEST_F(Writes, StringKeysWithQuotesCanBeUpdatedAndDeleted) {
    use_new_db("keys");
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE k (code string PRIMARY KEY, v int)")));
    std::string r = c_.sql("INSERT INTO k VALUES ('it''s', 1)");
    ASSERT_TRUE(ok(r)) << r;
    r = c_.sql("UPDATE k SET v = 2 WHERE code = 'it''s'");
    EXPECT_TRUE(ok(r)) << r;
    EXPECT_TRUE(ok(c_.sql("DELETE FROM k WHERE code = 'it''s'")));
    EXPECT_EQ(error_of(c_.sql("UPDATE k SET v = 3 WHERE code = 'it''s'")), "row not found");
}

// An index file that cannot be appended to (here a directory stands in its
// place) neither refuses a change nor loses it: answers and data agree now,
// after a restart with the obstacle still there, and after the restart that
// can rewrite the file.
TEST_F(Writes, UnwritableIndexFileNeitherRefusesNorLosesChanges) {
    use_new_db("idxdir");
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE t (id int PRIMARY KEY, c int)")));
    ASSERT_TRUE(ok(c_.sql("CREATE INDEX by_c ON t (c)")));
    ASSERT_TRUE(ok(c_.sql("INSERT INTO t VALUES (1, 10), (3, 30)")));
    // The path of the one index file of table t, inside the database's tables directory.
    const std::string idx = srv_->dir() + "/kyreldb_data/databases/idxdir/tables/t/by_c.idx";
    // The file must exist after the inserts above, or the test stops here.
    ASSERT_EQ(::remove(idx.c_str()), 0);
    // A directory at the file's path cannot be opened as a file, so every index write after this
    // fails.
    ASSERT_EQ(mkdir(idx.c_str(), 0755), 0);

    const std::vector<std::pair<std::string, std::string>> changes = {
        {"INSERT INTO t VALUES (2, 20)", "inserted"},
        {"UPDATE t SET c = 11 WHERE id = 1", "updated"},
        {"DELETE FROM t WHERE id = 3", "deleted"},
    };
    // Each change must still be acknowledged with a count of 1 while its index write fails.
    for (const auto& [sql, member] : changes) {
        std::string r = c_.sql(sql);
        EXPECT_TRUE(ok(r)) << sql << " -> " << r;
        EXPECT_EQ(json_get(r, member), "1") << sql << " -> " << r;
    }
    // Each lookup by the indexed column, by the key, and the whole table.
    const std::vector<std::pair<std::string, std::string>> reads = {
        {"SELECT id FROM t WHERE c = 11", "[{\"id\":1}]"},
        {"SELECT id FROM t WHERE c = 20", "[{\"id\":2}]"},
        {"SELECT id FROM t WHERE c = 10", "[]"},
        {"SELECT id FROM t WHERE c = 30", "[]"},
        {"SELECT * FROM t WHERE id = 3", "[]"},
        {"SELECT c FROM t ORDER BY id", "[{\"c\":11},{\"c\":20}]"},
    };
    // Uses a fresh connection each time, so it also works after the restarts, when c_ is no longer
    // connected.
    auto check_reads = [&](const char* when) {
        Client c;
        ASSERT_TRUE(c.connect(srv_->port()));
        c.login_ready("admin", kAdminPassword);
        ASSERT_TRUE(ok(c.sql("USE idxdir")));
        for (const auto& [sql, rows] : reads)
            EXPECT_EQ(json_get(c.sql(sql), "rows"), rows) << when << ": " << sql;
    };
    // The reads by c must agree with the changes, though the index file never received them.
    check_reads("at once");
    // The server reports on standard error that it will rebuild the table's index files. The check
    // looks for that line anywhere in the output so far.
    EXPECT_NE(srv_->stderr_text().find("index files of table idxdir__t marked for rebuild"),
              std::string::npos);
    // With the directory still in place, the restart must still give correct answers, so the index
    // cannot simply be loaded from the failed file.
    ASSERT_TRUE(srv_->restart());
    check_reads("after a restart");
    // With the obstacle gone, the next restart can write the index file again.
    ASSERT_EQ(rmdir(idx.c_str()), 0);
    ASSERT_TRUE(srv_->restart());
    check_reads("after the file was rewritten");
    struct stat st {};
    ASSERT_EQ(stat(idx.c_str(), &st), 0);
    // The rewritten index is a regular file again, not the directory left at its path.
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// SQL literal of text: single quotes, with backslash and quote escaped.
std::string sql_lit(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// In table sk (k string key, v int) of c's database: each key's row read by
// its literal (literals[i] for keys[i]) holds the expected v, or is absent,
// and the table holds as many rows as expected.
void expect_keyed_rows(Client& c, const std::vector<std::string>& keys,
                       const std::vector<std::string>& literals,
                       const std::map<std::string, int>& expected, const std::string& when) {
    // For each key, the expected reply is one row with that key's v, or an empty list once the key
    // is deleted.
    for (size_t i = 0; i < keys.size(); i++) {
        auto it = expected.find(keys[i]);
        std::string want =
            it != expected.end() ? "[{\"v\":" + std::to_string(it->second) + "}]" : "[]";
        EXPECT_EQ(json_get(c.sql("SELECT v FROM sk WHERE k = " + literals[i]), "rows"), want)
            << when << ": [" << keys[i] << "]";
    }
    // The row count comes from counting occurrences of {"k": in the reply. A key's own quotes are
    // escaped in JSON output, so key text cannot produce a false match.
    const std::string all = json_get(c.sql("SELECT k FROM sk"), "rows");
    size_t rows = 0;
    for (size_t p = all.find("{\"k\":"); p != std::string::npos; p = all.find("{\"k\":", p + 1))
        rows++;
    // The count catches rows that no key lookup would reach, such as an extra row a change created
    // under some other key.
    EXPECT_EQ(rows, expected.size()) << when << ": " << all;
}

// Keys that hold quotes, backslashes and a multi-byte character, that are
// prefixes or escaped spellings of each other, and integer and double keys
// written in several ways: every change reaches exactly the row it names, by
// SQL and by JSON, and so it stays after a restart.
TEST_F(Writes, EveryKeyAddressesExactlyItsRow) {
    // Key pairs like "a\\b" and "a\\\\b", or "a" and "ab", differ only in escaping or length. A
    // key comparison that unescapes twice, or matches prefixes, would make a change reach the
    // wrong row.
    use_new_db("keyform");
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE sk (k string PRIMARY KEY, v int)")));
    const std::vector<std::string> keys = {
        "a\"b",        "a\\\"b",     "a\\b", "a\\\\b", "\\",  "\\\\", "it's",
        "caf\xc3\xa9", "caf\\u00e9", "a",    "ab",     "a\\", "'",    "\"",
    };
    std::map<std::string, int> expected;
    // Odd indexes are inserted by SQL and even ones by JSON, so each kind of key text goes through
    // both encoders.
    for (size_t i = 0; i < keys.size(); i++) {
        const std::string& k = keys[i];
        std::string r =
            i % 2 ? c_.sql("INSERT INTO sk VALUES (" + sql_lit(k) + ", " + std::to_string(i) + ")")
                  : c_.ask(R"J({"action":"insert","table":"sk","data":{"k":)J" + jstr(k) +
                           ",\"v\":" + std::to_string(i) + "}}");
        ASSERT_TRUE(ok(r)) << k << " -> " << r;
        expected[k] = static_cast<int>(i);
    }
    std::vector<std::string> literals;
    for (const std::string& k : keys) literals.push_back(sql_lit(k));
    auto check = [&](Client& c, const std::string& when) {
        expect_keyed_rows(c, keys, literals, expected, when);
    };
    check(c_, "inserted");
    // The same keys again, by the other form, are duplicates.
    EXPECT_EQ(
        error_of(c_.ask(R"J({"action":"insert","table":"sk","data":{"k":"caf\u00e9","v":0}})J")),
        "duplicate primary key");
    // "a\"b" was inserted by JSON at index 0. Its SQL spelling must reach the same key.
    EXPECT_EQ(error_of(c_.sql("INSERT INTO sk VALUES (" + sql_lit("a\"b") + ", 0)")),
              "duplicate primary key");

    // The full check after each update proves that only the named key's v changed.
    for (size_t i = 0; i < keys.size(); i++) {
        std::string r = c_.sql("UPDATE sk SET v = " + std::to_string(100 + i) +
                               " WHERE k = " + sql_lit(keys[i]));
        ASSERT_TRUE(ok(r)) << keys[i] << " -> " << r;
        expected[keys[i]] = static_cast<int>(100 + i);
        check(c_, "updated " + keys[i]);
    }
    // Deletes the even indexes, 7 of the 14 keys, leaving the odd ones for the restart check.
    for (size_t i = 0; i < keys.size(); i += 2) {
        std::string r = c_.sql("DELETE FROM sk WHERE k = " + sql_lit(keys[i]));
        ASSERT_TRUE(ok(r)) << keys[i] << " -> " << r;
        expected.erase(keys[i]);
        check(c_, "deleted " + keys[i]);
    }

    // Numbers: the key is the value, however it is written.
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE nk (id int PRIMARY KEY, v int)")));
    ASSERT_TRUE(ok(c_.sql("INSERT INTO nk VALUES (007, 1)")));
    // A JSON request writes its numbers as JSON does: +8 is none.
    EXPECT_EQ(error_of(c_.ask(R"J({"action":"insert","table":"nk","data":{"id":+8,"v":2}})J")),
              "invalid request");
    // The same row written with plain JSON number syntax is accepted.
    ASSERT_TRUE(ok(c_.ask(R"J({"action":"insert","table":"nk","data":{"id":8,"v":2}})J")));
    EXPECT_EQ(error_of(c_.sql("INSERT INTO nk VALUES (7, 9)")), "duplicate primary key");
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE dk (x double PRIMARY KEY, v int)")));
    // 1.50 and 1.5 form the same key, so the JSON insert below is a duplicate.
    ASSERT_TRUE(ok(c_.sql("INSERT INTO dk VALUES (1.50, 1)")));
    EXPECT_EQ(error_of(c_.ask(R"J({"action":"insert","table":"dk","data":{"x":1.5,"v":9}})J")),
              "duplicate primary key");
    // SQL accepts leading zeros, a plus sign and trailing zeros in keys, and each spelling still
    // names the one existing row.
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"UPDATE nk SET v = 3 WHERE id = 007", "updated"},
        {"UPDATE nk SET v = 4 WHERE id = +8", "updated"},
        {"UPDATE dk SET v = 5 WHERE x = 1.500", "updated"},
    };
    for (const auto& [sql, member] : changes) {
        std::string r = c_.sql(sql);
        EXPECT_EQ(json_get(r, member), "1") << sql << " -> " << r;
    }
    // The string '007' compared against the int key also finds row 7, and 15e-1 finds the double
    // key 1.5.
    const std::vector<std::pair<std::string, std::string>> reads = {
        {"SELECT v FROM nk WHERE id = 7", "[{\"v\":3}]"},
        {"SELECT * FROM nk WHERE id = '007'", "[{\"id\":7,\"v\":3}]"},
        {"SELECT v FROM nk WHERE id = 08", "[{\"v\":4}]"},
        {"SELECT v FROM dk WHERE x = 1.5", "[{\"v\":5}]"},
        {"SELECT v FROM dk WHERE x = 15e-1", "[{\"v\":5}]"},
    };
    for (const auto& [sql, rows] : reads) EXPECT_EQ(json_get(c_.sql(sql), "rows"), rows) << sql;
    // Deletes row 8 by yet another spelling, leaving only row 7 in nk.
    EXPECT_EQ(json_get(c_.sql("DELETE FROM nk WHERE id = +0008"), "deleted"), "1");

    // The restart checks that all string, int and double keys come back from disk under the same
    // identities.
    ASSERT_TRUE(srv_->restart());
    Client c;
    ASSERT_TRUE(c.connect(srv_->port()));
    c.login_ready("admin", kAdminPassword);
    ASSERT_TRUE(ok(c.sql("USE keyform")));
    check(c, "after a restart");
    EXPECT_EQ(json_get(c.sql("SELECT * FROM nk"), "rows"), "[{\"id\":7,\"v\":3}]");
    for (const auto& [sql, rows] : reads) {
        if (sql.find(" nk ") != std::string::npos && sql.find("08") != std::string::npos) continue;
        EXPECT_EQ(json_get(c.sql(sql), "rows"), rows) << "after a restart: " << sql;
    }
}

// Keys with blanks at either end, empty and blank-only: blanks inside the
// quotes of a literal belong to the key, in SELECT, UPDATE and DELETE alike,
// with single and double quotes, and so it stays after a restart. The word
// null is no key, so it never reaches the row keyed 'null'.
TEST_F(Writes, BlanksInsideQuotesBelongToTheKey) {
    // Blank keys differ from each other only by spaces, so a parser that trims inside quotes would
    // merge rows. "b" and "b  " are kept as distinct keys.
    use_new_db("blankkeys");
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE sk (k string PRIMARY KEY, v int)")));
    // Eleven keys: index 4 is the empty key, 5 and 6 are blank-only, and 9 is the text null.
    const std::vector<std::string> keys = {"b",  "b ",    " b",   " b ",  "",   " ",
                                           "  ", " lead", "x  y", "null", "b  "};
    // The double-quoted form of sql_lit: only backslash and the double quote are escaped.
    auto dq_lit = [](const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    // The literal of key i, in single or double quotes, with blanks around it.
    auto lit = [&](size_t i) { return i % 2 ? " " + dq_lit(keys[i]) + "  " : sql_lit(keys[i]); };
    // Odd keys go in through SQL with double quotes and blanks outside them, even keys through
    // JSON. Blanks outside the quotes must not join the key.
    std::map<std::string, int> expected;
    for (size_t i = 0; i < keys.size(); i++) {
        const std::string v = std::to_string(i);
        std::string r = i % 2 ? c_.sql("INSERT INTO sk VALUES (" + lit(i) + ", " + v + ")")
                              : c_.ask(R"J({"action":"insert","table":"sk","data":{"k":)J" +
                                       jstr(keys[i]) + ",\"v\":" + v + "}}");
        ASSERT_TRUE(ok(r)) << "[" << keys[i] << "] -> " << r;
        expected[keys[i]] = static_cast<int>(i);
    }
    std::vector<std::string> literals;
    for (size_t i = 0; i < keys.size(); i++) literals.push_back(lit(i));
    auto check = [&](Client& c, const std::string& when) {
        expect_keyed_rows(c, keys, literals, expected, when);
    };
    check(c_, "inserted");
    // A bare null is a value of the wrong type for a string key, so neither statement reaches the
    // row keyed "null".
    for (const char* s : {"UPDATE sk SET v = 0 WHERE k = null", "DELETE FROM sk WHERE k = null"})
        EXPECT_EQ(error_of(c_.sql(s)), "bad value type for column 'k'") << s;
    for (size_t i = 0; i < keys.size(); i++) {
        std::string r =
            c_.sql("UPDATE sk SET v = " + std::to_string(100 + i) + " WHERE k = " + lit(i));
        // Compares the whole reply, so anything beyond the single updated row fails the test.
        ASSERT_EQ(r, R"({"ok":true,"updated":1})") << "[" << keys[i] << "]";
        expected[keys[i]] = static_cast<int>(100 + i);
        check(c_, "updated [" + keys[i] + "]");
    }
    // Deletes indexes 0, 3, 6 and 9, the keys "b", " b ", " lead" and "null".
    for (size_t i = 0; i < keys.size(); i += 3) {
        std::string r = c_.sql("DELETE FROM sk WHERE k = " + lit(i));
        ASSERT_EQ(r, R"({"ok":true,"deleted":1})") << "[" << keys[i] << "]";
        expected.erase(keys[i]);
        check(c_, "deleted [" + keys[i] + "]");
    }
    // A key that is gone: nothing else is reached.
    EXPECT_EQ(error_of(c_.sql("UPDATE sk SET v = 1 WHERE k = " + lit(3))), "row not found");
    EXPECT_EQ(c_.sql("DELETE FROM sk WHERE k = " + lit(3)), R"({"ok":true,"deleted":0})");
    check(c_, "after changes to a missing key");

    // After the restart, all remaining blank-padded keys must still be told apart.
    ASSERT_TRUE(srv_->restart());
    Client c;
    ASSERT_TRUE(c.connect(srv_->port()));
    c.login_ready("admin", kAdminPassword);
    ASSERT_TRUE(ok(c.sql("USE blankkeys")));
    check(c, "after a restart");
}

// A request carries one statement: a second one after the first ';' is
// refused with the whole request, never dropped in silence.
TEST_F(Writes, RequestsWithTwoStatementsAreRefusedWhole) {
    use_new_db("onestmt");
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE t (id int PRIMARY KEY, v string)")));
    // Covers a trailing semicolon after the second statement, no space between the statements, and
    // a schema change or read placed first.
    for (const char* sql : {
             "INSERT INTO t VALUES (1,'a'); INSERT INTO t VALUES (2,'b');",
             "INSERT INTO t VALUES (1,'a');INSERT INTO t VALUES (2,'b')",
             "CREATE TABLE u (id int PRIMARY KEY); DROP TABLE t",
             "SELECT * FROM t; DELETE FROM t WHERE id = 1",
         }) {
        EXPECT_EQ(error_of(c_.sql(sql)), "only one statement per request") << sql;
    }
    // The table is empty, so none of the refused INSERTs and DELETEs ran.
    EXPECT_EQ(json_get(c_.sql("SELECT * FROM t"), "rows"), "[]");
    // The CREATE TABLE from the third request did not run either.
    EXPECT_EQ(error_of(c_.sql("SHOW TABLE u")), "table not found");
    // One statement with ';' inside quotes, or in a procedure body, is one.
    EXPECT_EQ(json_get(c_.sql("INSERT INTO t VALUES (1, 'a;b');"), "inserted"), "1");
    EXPECT_TRUE(
        ok(c_.sql("CREATE PROCEDURE two() ON t AS $$ SELECT * FROM t; SELECT * FROM t; $$;")));
    EXPECT_EQ(json_get(c_.sql("SELECT v FROM t WHERE id = 1"), "rows"), "[{\"v\":\"a;b\"}]");
}

// A value that does not fit its typed column answers the validation message,
// by SQL and by action alike, and changes nothing.
TEST_F(Writes, ValuesOfTheWrongTypeAnswerTheValidationMessage) {
    use_new_db("typed");
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE ie (id int PRIMARY KEY, name string, score double)")));
    ASSERT_TRUE(ok(c_.sql("INSERT INTO ie VALUES (1, 'a', 2.5)")));
    struct Case {
        std::string request, column;
    };
    // A quoted '5' for an int column, a bare word, and stray text after a value are all refused.
    // The error names the column whose value failed.
    const std::vector<Case> cases = {
        {"INSERT INTO ie VALUES ('5', 'a', 1)", "id"},
        {"INSERT INTO ie VALUES (5, 'a', abc)", "score"},
        {"INSERT INTO ie VALUES (5, 'a', 2 \"x\":3)", "score"},
        {"UPDATE ie SET score = 'abc' WHERE id = 1", "score"},
        {"UPDATE ie SET score = 1} WHERE id = 1", "score"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c_.sql(c.request)), "bad value type for column '" + c.column + "'")
            << c.request;
    // The JSON action gives the same message for a string where the int key goes.
    EXPECT_EQ(
        error_of(c_.ask(R"J({"action":"insert","table":"ie","data":{"id":"5","name":"a"}})J")),
        "bad value type for column 'id'");
    EXPECT_EQ(json_get(c_.sql("SELECT * FROM ie"), "rows"), R"([{"id":1,"name":"a","score":2.5}])");
}

// The checks read the log for the create record, so this database must receive no other create
// table record; the refused creates below leave none.
TEST_F(Writes, JsonCreateTableReadsEachColumnFromItsOwnObject) {
    use_new_db("jdb");
    // A column called "name" and a later key column must not be confused.
    std::string r = c_.ask(
        R"J({"action":"create_table","table":"people","columns":[{"name":"name","type":"string"},{"name":"id","type":"int","primary_key":"true"},{"name":"age","type":"int"}]})J");
    ASSERT_TRUE(ok(r)) << r;
    EXPECT_EQ(json_get(r, "message"), "table created");
    r = c_.ask(R"J({"action":"insert","table":"people","data":{"id":1,"name":"Ann","age":3}})J");
    EXPECT_TRUE(ok(r)) << r;
    EXPECT_EQ(error_of(c_.ask(
                  R"J({"action":"insert","table":"people","data":{"id":1,"name":"B","age":4}})J")),
              "duplicate primary key");
    bool found = false;
    // The create record holds the table as SQL text, with the columns in the order the request
    // gave them.
    for (const WalRecord& w : wal_of("jdb"))
        if (w.op == 1) {
            EXPECT_EQ(w.json, "CREATE TABLE people (name string, id int PRIMARY KEY, age int)");
            found = true;
        }
    EXPECT_TRUE(found);

    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"J({"action":"create_table","table":"t1","columns":[{"name":"id","type":"int","primary_key":true}]})J",
         "primary key required"},
        {R"J({"action":"create_table","table":"t2"})J", "missing columns"},
        {R"J({"action":"create_table","table":"t3","columns":[{"name":"id","type":"blob","primary_key":"1"}]})J",
         "unsupported type"},
        {R"J({"action":"create_table","table":"t4","columns":[{"name":"id","type":"int","primary_key":"1"},{"name":"id","type":"int"}]})J",
         "duplicate column name 'id'"},
        {R"J({"action":"create_table","table":"t5","columns":[{"name":"id","type":"int","primary_key":"1"},{"name":"a","type":"int"},{"name":"A","type":"string"}]})J",
         "duplicate column name 'A'"},
        {R"J({"action":"create_table","table":"a__b","columns":[{"name":"id","type":"int","primary_key":"1"}]})J",
         "invalid table name"},
    };
    // The duplicate-column checks compare names without regard to case and report the later
    // spelling, here "A".
    for (const auto& [req, msg] : refusals) EXPECT_EQ(error_of(c_.ask(req)), msg) << req;
}

// Works on the administrator's c_, with no current database. "Sales" is named in mixed case on
// purpose, so that lower- and upper-case spellings can be tested against it.
TEST_F(Writes, UserManagementRules) {
    ASSERT_TRUE(ok(c_.sql("CREATE DATABASE Sales")));
    std::string r = c_.sql("CREATE USER carol IDENTIFIED BY 'pw'");
    ASSERT_TRUE(ok(r)) << r;
    EXPECT_EQ(json_get(r, "message"), "user created");
    EXPECT_EQ(json_get(r, "username"), "carol");

    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"J({"action":"create_user","username":"carol","password":"x"})J", "user already exists"},
        {R"J({"action":"create_user","username":"Admin","password":"x"})J", "user already exists"},
        {R"J({"action":"create_user","username":"","password":"x"})J", "invalid username"},
        {R"J({"action":"create_user","username":"a@b","password":"x"})J", "invalid username"},
        {R"J({"action":"create_user","username":"dave","password":""})J", "missing password"},
        {R"J({"action":"grant_role","username":"carol","database":"sales","role":"ADMIN"})J",
         "unknown role"},
        {R"J({"action":"grant_role","username":"carol","database":"sales","role":"NONE"})J",
         "unknown role"},
        {R"J({"action":"grant_role","username":"carol","database":"nowhere","role":"READ"})J",
         "database not found"},
        {R"J({"action":"grant_role","username":"nobody","database":"sales","role":"READ"})J",
         "user not found"},
        {R"J({"action":"sql","sql":"GRANT ADMIN ON sales TO carol"})J", "unknown role"},
    };
    for (const auto& [req, msg] : refusals) EXPECT_EQ(error_of(c_.ask(req)), msg) << req;

    // A grant typed with another spelling of the database acts on it.
    r = c_.sql("GRANT write ON sales TO carol");
    ASSERT_TRUE(ok(r)) << r;
    // The reply gives the database's stored spelling, "Sales", and the role as it was typed.
    EXPECT_EQ(json_get(r, "database"), "Sales");
    EXPECT_EQ(json_get(r, "role"), "write");
    // The table is created in Sales, so carol's inserts below need only her write grant.
    ASSERT_TRUE(ok(c_.sql("USE Sales")));
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE t (id int PRIMARY KEY)")));

    Client carol;
    ASSERT_TRUE(carol.connect(srv_->port()));
    r = carol.login("carol", "pw");
    // A newly created user must change the password at first login, like the default
    // administrator.
    EXPECT_EQ(json_get(r, "must_change_password"), "true") << r;
    // Logs in again and makes the change through an interim password, so carol ends with "pw" and
    // full access.
    carol.login_ready("carol", "pw");
    // carol's grant on "sales" covers her USE of "SALES".
    ASSERT_TRUE(ok(carol.sql("USE SALES")));
    EXPECT_TRUE(ok(carol.sql("INSERT INTO t VALUES (1)")));
    // Downgrade through yet another spelling: the same grant row changes.
    ASSERT_TRUE(ok(c_.ask(
        R"J({"action":"grant_role","username":"carol","database":"SaLeS","role":"READ"})J")));
    // The READ grant under the spelling "SaLeS" replaced the earlier write grant rather than
    // adding a second one, and it applies to carol's open session.
    EXPECT_EQ(error_of(carol.sql("INSERT INTO t VALUES (2)")), "permission denied");
}

// 16 connections x 200 inserts: half of each client's keys are its own, half
// are contested by every client. Every acknowledged key must be present
// (re-inserting it is a duplicate, also after a restart) and each contested
// key must have been accepted exactly once.
TEST_F(Writes, ConcurrentWritersLoseNothingAndAcceptEachKeyOnce) {
    // The string key mixes shared keys with each client's own. A race in the duplicate check shows
    // up as a contested key acknowledged twice.
    use_new_db("conc");
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE ev (id string PRIMARY KEY, who int)")));
    // Keys "c0" to "c99" are shared by all clients. The other 100 inserts per client use keys that
    // only that client writes.
    constexpr int kClients = 16, kPerClient = 200, kContested = 100;
    // Each thread writes only its own element, so no lock is needed. The vectors are read only
    // after every join.
    std::vector<std::vector<std::string>> acked(kClients);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kClients; w++) {
        threads.emplace_back([&, w] {
            Client c;
            if (!ready_client(c, "conc")) {
                failures++;
                return;
            }
            for (int i = 0; i < kPerClient; i++) {
                std::string key = i < kContested
                                      ? "c" + std::to_string(i)
                                      : "w" + std::to_string(w) + "_" + std::to_string(i);
                std::string r =
                    c.sql("INSERT INTO ev VALUES ('" + key + "', " + std::to_string(w) + ")");
                // A duplicate counts as a failure only on a client's own key, since no other
                // client can have written that key.
                if (ok(r))
                    acked[w].push_back(key);
                else if (error_of(r) != "duplicate primary key" || i >= kContested)
                    failures++;
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);

    std::map<std::string, int> accepted;
    for (const auto& keys : acked)
        for (const auto& k : keys) accepted[k]++;
    // 16 × (200 − 100) own keys plus the 100 contested keys = 1700 distinct acknowledged keys.
    EXPECT_EQ(accepted.size(), size_t(kClients * (kPerClient - kContested) + kContested));
    for (const auto& [k, n] : accepted) EXPECT_EQ(n, 1) << k;

    // One insert record per acknowledged key, no more.
    std::map<std::string, int> logged;
    // Only the record's key is compared, and it must equal the acknowledged key text exactly, with
    // no quoting.
    for (const WalRecord& w : wal_of("conc"))
        if (w.op == 2) logged[w.key]++;
    // Equal maps mean each acknowledged key has exactly one insert record, and no refused insert
    // left one.
    EXPECT_EQ(logged, accepted);

    ASSERT_TRUE(srv_->restart());
    Client c;
    ASSERT_TRUE(c.connect(srv_->port()));
    c.login_ready("admin", kAdminPassword);
    ASSERT_TRUE(ok(c.sql("USE conc")));
    // Probes every acknowledged key by re-inserting it. Only a duplicate-key refusal proves the
    // row survived, and the value 99 is never stored.
    int missing = 0;
    for (const auto& kv : accepted)
        if (error_of(c.sql("INSERT INTO ev VALUES ('" + kv.first + "', 99)")) !=
            "duplicate primary key")
            missing++;
    EXPECT_EQ(missing, 0);
}

// 8 connections compete for 40 values of a unique column (each client tries
// every value twice, under keys of its own): each value is accepted exactly
// once, the log holds one record per accepted row, and a restart keeps
// exactly those rows.
TEST_F(Writes, ConcurrentWritersAcceptEachUniqueValueOnce) {
    // Primary keys never collide here, so the unique index on slot is the only thing that can
    // refuse an insert.
    use_new_db("uniq");
    ASSERT_TRUE(ok(c_.sql("CREATE TABLE ev (id int PRIMARY KEY, slot int)")));
    // Two rows with the same slot are refused with this index's name in the error.
    ASSERT_TRUE(ok(c_.sql("CREATE UNIQUE INDEX u_slot ON ev (slot)")));
    constexpr int kClients = 8, kValues = 40;
    std::vector<std::vector<int>> acked(kClients);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kClients; w++) {
        threads.emplace_back([&, w] {
            Client c;
            if (!ready_client(c, "uniq")) {
                failures++;
                return;
            }
            // Each client tries 80 inserts, covering each of the 40 slots twice.
            for (int i = 0; i < 2 * kValues; i++) {
                // id = w × 1000 + i, with i below 80, so ids never repeat across clients: for
                // example, client 3's tenth insert is id 3009 with slot 9.
                const int id = w * 1000 + i, slot = i % kValues;
                std::string r = c.sql("INSERT INTO ev VALUES (" + std::to_string(id) + ", " +
                                      std::to_string(slot) + ")");
                // Any refusal other than the unique violation counts as a failure, including a
                // duplicate primary key.
                if (ok(r))
                    acked[w].push_back(slot);
                else if (error_of(r) != "unique index 'u_slot' violation")
                    failures++;
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);

    std::map<int, int> accepted;
    for (const auto& slots : acked)
        for (int v : slots) accepted[v]++;
    EXPECT_EQ(accepted.size(), size_t(kValues));
    for (const auto& [v, n] : accepted) EXPECT_EQ(n, 1) << v;
    int logged = 0;
    // Refused inserts must leave no record, so the insert count equals the 40 accepted rows.
    for (const WalRecord& w : wal_of("uniq"))
        if (w.op == 2) logged++;
    EXPECT_EQ(logged, kValues);

    ASSERT_TRUE(srv_->restart());
    Client c;
    ASSERT_TRUE(c.connect(srv_->port()));
    c.login_ready("admin", kAdminPassword);
    ASSERT_TRUE(ok(c.sql("USE uniq")));
    // Ids from 90000 exceed every id used above, whose largest is 7079. A refusal therefore shows
    // that the reloaded unique index still holds slot v.
    for (int v = 0; v < kValues; v++)
        EXPECT_EQ(error_of(c.sql("INSERT INTO ev VALUES (" + std::to_string(90000 + v) + ", " +
                                 std::to_string(v) + ")")),
                  "unique index 'u_slot' violation")
            << v;
}

}  // namespace
