// Schema changes under failing file calls (the fault library, fault_shim.c):
// a refused statement changes nothing, live or after a restart; an answered
// one is whole, its later failures a "warning"; a log whose refused record
// cannot be cut off takes no more records; a table's files go by the name
// as stored, and a new table never adopts what an old one left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "kyrel_test.h"
#include "writes_helpers.h"

using kyrel_test::FaultInjection;
using kyrel_test::json_get;
using kyrel_test::TestServer;
using writes_test::Client;
using writes_test::error_of;
using writes_test::login_admin_as;
using writes_test::ok;
using writes_test::wait_log_emptied;

namespace {

constexpr const char* kPassword = "ddl faults pw";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A server with the fault library, a logged-in client and table `keep`
// holding two rows.
class DdlFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_.set_config("WAL_SYNC_EVERY=1\n");  // every row record synced, so "sync" is met
        faults_ = std::make_unique<FaultInjection>(srv_);
        if (!faults_->available()) GTEST_SKIP() << faults_->why_unavailable();
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_NO_FATAL_FAILURE(connect());
        for (const char* s :
             {"CREATE TABLE keep (id int PRIMARY KEY, email string, c int)",
              "INSERT INTO keep VALUES (1, 'a@x', 10)", "INSERT INTO keep VALUES (2, 'b@x', 20)"}) {
            std::string r = c_->sql(s);
            ASSERT_TRUE(ok(r)) << s << " -> " << r;
        }
    }

    void connect() {
        c_ = std::make_unique<Client>();
        ASSERT_TRUE(c_->connect(srv_.port()));
        ASSERT_NO_FATAL_FAILURE(login_admin_as(*c_, kPassword));
    }
    // Kill (nothing is written at a stop either, but a kill is the harder
    // case), start again without faults, log in again.
    void crash_and_start() {
        faults_->clear();
        srv_.kill9();
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_NO_FATAL_FAILURE(connect());
    }
    size_t failed_checkpoints() const {
        const std::string err = srv_.stderr_text();
        size_t n = 0;
        for (size_t p = err.find("checkpoint failed:"); p != std::string::npos;
             p = err.find("checkpoint failed:", p + 1))
            n++;
        return n;
    }
    void wait_failed_checkpoints(size_t n) {
        for (int i = 0; i < 3000 && failed_checkpoints() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(failed_checkpoints(), n) << "no checkpoint failed";
    }
    std::string rows(const std::string& table) {
        return c_->sql("SELECT * FROM " + table + " ORDER BY id");
    }
    std::string tables_dir() const {
        return srv_.dir() + "/kyreldb_data/databases/default/tables/";
    }

    TestServer srv_;
    std::unique_ptr<FaultInjection> faults_;
    std::unique_ptr<Client> c_;
};

// A schema change whose WAL record cannot be written and synced is refused
// and leaves nothing behind: not live, not after a restart.
TEST_F(DdlFaults, RefusedRecordLeavesNoSchemaChange) {
    // The database's log is opened anew after a checkpoint, so "open" is met.
    const char* rules[] = {"write main.wal EIO", "write main.wal ENOSPC", "write main.wal short",
                           "sync main.wal EIO", "open main.wal EIO"};
    const char* keep_rows = R"([{"id":1,"email":"a@x","c":10},{"id":2,"email":"b@x","c":20}])";
    for (const char* rule : rules) {
        SCOPED_TRACE(rule);
        // A checkpoint closes the database's log writer.
        ASSERT_TRUE(ok(c_->sql("CREATE TABLE cp (id int PRIMARY KEY)")));
        ASSERT_TRUE(ok(c_->sql("DROP TABLE cp")));
        ASSERT_NO_FATAL_FAILURE(wait_log_emptied(srv_));
        faults_->set(std::string(rule) + "\n");
        std::vector<std::string> refused = {
            "CREATE TABLE x (id int PRIMARY KEY)", "DROP TABLE keep",
            "ALTER TABLE keep ADD COLUMN z int DEFAULT 5", "ALTER TABLE keep DROP COLUMN c"};
        // The bootstrap log stays open across a checkpoint.
        if (std::string(rule).rfind("open", 0) != 0) refused.push_back("CREATE DATABASE other");
        for (const std::string& s : refused) {
            std::string r = c_->sql(s);
            EXPECT_FALSE(ok(r)) << s << " -> " << r;
        }
        faults_->clear();
        for (int pass = 0; pass < 2; pass++) {
            SCOPED_TRACE(pass ? "after a restart" : "live");
            EXPECT_FALSE(ok(c_->sql("SELECT * FROM x")));
            EXPECT_EQ(json_get(rows("keep"), "rows"), keep_rows);
            EXPECT_FALSE(ok(c_->sql("USE other")));
            if (pass == 0) {
                ASSERT_NO_FATAL_FAILURE(crash_and_start());
            }
        }
        EXPECT_NE(faults_->log().find("main.wal"), std::string::npos) << faults_->log();
        EXPECT_FALSE(exists(tables_dir() + "x"));
    }
}

// Once its record is written a DROP TABLE is applied and answered ok; the
// catalog failing after it is a warning, the checkpoint it asks for failing
// is told on standard error, and the table stays dropped after a restart.
TEST_F(DdlFaults, DropAppliedDespiteLaterFailuresStaysDropped) {
    const char* rules[] = {"rename catalog.meta EIO", "write segments/ EIO",
                           "rename checkpoint.meta EIO"};
    int round = 0;
    for (const char* rule : rules) {
        SCOPED_TRACE(rule);
        const std::string t = "gone" + std::to_string(round++);
        ASSERT_TRUE(ok(c_->sql("CREATE TABLE " + t + " (id int PRIMARY KEY, v int)")));
        ASSERT_TRUE(ok(c_->sql("INSERT INTO " + t + " VALUES (1, 1)")));
        const size_t failed = failed_checkpoints();
        faults_->set(std::string(rule) + "\n");
        std::string r = c_->sql("DROP TABLE " + t);
        EXPECT_TRUE(ok(r)) << r;
        if (std::string(rule).find("catalog") != std::string::npos) {
            EXPECT_FALSE(json_get(r, "warning").empty()) << r;
        }
        wait_failed_checkpoints(failed + 1);
        EXPECT_FALSE(ok(rows(t)));
        ASSERT_NO_FATAL_FAILURE(crash_and_start());
        EXPECT_FALSE(ok(rows(t))) << "came back after the restart";
        EXPECT_EQ(json_get(rows("keep"), "rows").find("\"id\":2") != std::string::npos, true);
    }
}

// ALTER TABLE that rewrites rows, answered ok while the checkpoint it asked
// for failed,
// is whole after a crash: the schema and every row agree, also when another
// statement saved the catalog with the change before the rows were durable.
TEST_F(DdlFaults, AlterWithFailedCheckpointKeepsSchemaAndRowsAgreeing) {
    struct Case {
        const char* alter;
        const char* gone;  // member no row may carry
        const char* want;  // the rows after
    } cases[] = {
        {"ALTER TABLE keep DROP COLUMN c", "\"c\"",
         R"([{"id":1,"email":"a@x"},{"id":2,"email":"b@x"}])"},
        {"ALTER TABLE keep RENAME COLUMN email TO mail", "\"email\"",
         R"([{"id":1,"mail":"a@x"},{"id":2,"mail":"b@x"}])"},
        {"ALTER TABLE keep ADD COLUMN n int DEFAULT 7", "\"q\"",
         R"([{"id":1,"mail":"a@x","n":7},{"id":2,"mail":"b@x","n":7}])"},
    };
    int round = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.alter);
        const size_t failed = failed_checkpoints();
        faults_->set("write segments/ EIO\n");
        std::string r = c_->sql(k.alter);
        EXPECT_TRUE(ok(r)) << r;
        wait_failed_checkpoints(failed + 1);
        // A statement that writes the catalog of the database (with the
        // altered schema) while the rows on disk still have the old shape.
        r = c_->sql("CREATE TABLE side" + std::to_string(round++) + " (id int PRIMARY KEY)");
        EXPECT_TRUE(ok(r)) << r;
        ASSERT_NO_FATAL_FAILURE(crash_and_start());
        r = rows("keep");
        EXPECT_EQ(r.find(k.gone), std::string::npos) << r;
        EXPECT_EQ(json_get(r, "rows"), k.want);
        // The schema agrees with the rows: new rows take the new shape.
        EXPECT_TRUE(ok(c_->sql("SELECT * FROM keep WHERE id = 1")));
    }
    std::string r = c_->sql("INSERT INTO keep (id, email) VALUES (3, 'c@x')");
    EXPECT_FALSE(ok(r)) << "the renamed column is still known: " << r;
}

// A failed record whose cut also fails closes the log: no later record is
// appended behind the refused bytes, and the refused change is not replayed.
TEST_F(DdlFaults, LogThatCannotBeCutTakesNoMoreRecords) {
    struct Case {
        const char* fail;   // makes the record fail
        bool kill_at_once;  // crash while the cut still fails
    } cases[] = {{"write main.wal short", false},
                 {"sync main.wal EIO", false},
                 {"sync main.wal EIO", true},
                 {"write main.wal short", true}};
    int id = 100;
    std::vector<int> acked, refused;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.fail) + (k.kill_at_once ? ", killed" : ""));
        faults_->set(std::string(k.fail) + "\ntruncate main.wal EIO\n");
        std::string r = c_->sql("INSERT INTO keep VALUES (" + std::to_string(++id) + ", 'r', 0)");
        EXPECT_FALSE(ok(r)) << r;
        refused.push_back(id);
        if (k.kill_at_once) {
            ASSERT_NO_FATAL_FAILURE(crash_and_start());
        } else {
            // The write itself works again, the cut still does not.
            faults_->set("truncate main.wal EIO\n");
            r = c_->sql("INSERT INTO keep VALUES (" + std::to_string(++id) + ", 'k', 0)");
            (ok(r) ? acked : refused).push_back(id);
            if (!ok(r)) {
                EXPECT_NE(error_of(r).find("closed"), std::string::npos) << r;
            }
            faults_->clear();
        }
        r = c_->sql("INSERT INTO keep VALUES (" + std::to_string(++id) + ", 'k', 0)");
        EXPECT_TRUE(ok(r)) << "the log is open again once it can be cut: " << r;
        acked.push_back(id);
        ASSERT_NO_FATAL_FAILURE(crash_and_start());
        r = rows("keep");
        for (int a : acked)
            EXPECT_NE(r.find("\"id\":" + std::to_string(a) + ","), std::string::npos)
                << "acknowledged " << a << " lost: " << r;
        for (int f : refused)
            EXPECT_EQ(r.find("\"id\":" + std::to_string(f) + ","), std::string::npos)
                << "refused " << f << " applied: " << r;
    }
}

// DROP TABLE by another spelling removes the files of the table as stored,
// and CREATE TABLE never adopts files an earlier table left.
TEST_F(DdlFaults, TableFilesGoByTheStoredNameAndAreNeverAdopted) {
    ASSERT_TRUE(ok(c_->sql("CREATE TABLE Orders (id int PRIMARY KEY, email string)")));
    ASSERT_TRUE(ok(c_->sql("CREATE UNIQUE INDEX uo ON Orders (email)")));
    ASSERT_TRUE(exists(tables_dir() + "Orders/uo.idx"));
    std::string r = c_->sql("DROP TABLE orders");
    ASSERT_TRUE(ok(r)) << r;
    EXPECT_TRUE(json_get(r, "warning").empty()) << r;
    EXPECT_FALSE(exists(tables_dir() + "Orders")) << "left behind by DROP TABLE orders";

    // Files an earlier table left (a cleanup that failed, a crash): the
    // directory is cleared before the new table is created.
    const std::string left = tables_dir() + "Lefty";
    ASSERT_EQ(mkdir(left.c_str(), 0755), 0);
    std::ofstream(left + "/indexes.meta") << "INDEX3 ul btree 1 90 1 1 email 1 0\n";
    std::ofstream(left + "/ul.idx") << "";
    for (const char* t : {"Orders", "Lefty"}) {
        SCOPED_TRACE(t);
        r = c_->sql(std::string("CREATE TABLE ") + t + " (id int PRIMARY KEY, email string)");
        ASSERT_TRUE(ok(r)) << r;
        for (const char* v : {"(1, 'same')", "(2, 'same')"}) {
            r = c_->sql(std::string("INSERT INTO ") + t + " VALUES " + v);
            EXPECT_TRUE(ok(r)) << r;
        }
    }
    EXPECT_FALSE(exists(left + "/ul.idx"));
    ASSERT_NO_FATAL_FAILURE(crash_and_start());
    for (const char* t : {"Orders", "Lefty"}) {
        r = rows(t);
        EXPECT_EQ(json_get(r, "rows"), R"([{"id":1,"email":"same"},{"id":2,"email":"same"}])") << t;
    }
    // A checkpoint (DROP TABLE of another table) meets no old unique index.
    ASSERT_TRUE(ok(c_->sql("CREATE TABLE other (id int PRIMARY KEY)")));
    r = c_->sql("DROP TABLE other");
    EXPECT_TRUE(ok(r)) << r;
    EXPECT_TRUE(json_get(r, "warning").empty()) << r;
}

// A full disk that fails every write of a table's files and of the catalogs
// (the logs write into the room laid down for them), a kill, a start on the
// still full disk, a kill, and starts once it has room again: every start is
// accepted and brings back everything the logs hold. Nothing the server
// writes on the full disk (an index's file of a table or an index no list
// names yet) is taken for the file of a table or an index whose list was
// lost.
TEST_F(DdlFaults, AFullDiskLeavesNothingThatReadsAsLostMetadata) {
    ASSERT_TRUE(ok(c_->sql("CREATE DATABASE dd")));
    const char* full =
        "write catalog.meta ENOSPC\nwrite /tables/ ENOSPC\nwrite checkpoint.meta ENOSPC\n";
    faults_->set(full);
    // A new table of a new database, its rows and a unique index; a unique
    // index on a table the catalog already lists.
    for (const char* s :
         {"USE dd", "CREATE TABLE d (id int PRIMARY KEY, v string)",
          "INSERT INTO d VALUES (1, 'v1')", "INSERT INTO d VALUES (2, 'v2')",
          "CREATE UNIQUE INDEX ud ON d (v)", "USE default",
          "CREATE UNIQUE INDEX uk ON keep (email)", "INSERT INTO keep VALUES (3, 'c@x', 30)"}) {
        const std::string r = c_->sql(s);
        ASSERT_TRUE(ok(r)) << s << " -> " << r;
    }
    const std::string keep_rows = R"([{"id":1,"email":"a@x","c":10},{"id":2,"email":"b@x","c":20},)"
                                  R"({"id":3,"email":"c@x","c":30}])";
    auto expect_whole = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(json_get(rows("keep"), "rows"), keep_rows);
        EXPECT_FALSE(ok(c_->sql("INSERT INTO keep VALUES (9, 'a@x', 1)")));
        ASSERT_TRUE(ok(c_->sql("USE dd")));
        EXPECT_EQ(json_get(rows("d"), "rows"), R"([{"id":1,"v":"v1"},{"id":2,"v":"v2"}])");
        EXPECT_FALSE(ok(c_->sql("INSERT INTO d VALUES (9, 'v1')")));
        EXPECT_NE(c_->sql("SHOW INDEXES ON d").find("ud"), std::string::npos);
        ASSERT_TRUE(ok(c_->sql("USE default")));
    };
    expect_whole("live");
    // Started on the full disk: replay writes what it can.
    srv_.kill9();
    ASSERT_TRUE(srv_.start()) << srv_.last_error() << srv_.stderr_text();
    ASSERT_NO_FATAL_FAILURE(connect());
    expect_whole("started on the full disk");
    // Room again.
    faults_->clear();
    srv_.kill9();
    for (const char* when : {"room again", "room again, once more"}) {
        ASSERT_TRUE(srv_.start()) << srv_.last_error() << srv_.stderr_text();
        ASSERT_NO_FATAL_FAILURE(connect());
        expect_whole(when);
        srv_.kill9();
    }
    for (const char* met : {"catalog.meta", "indexes.meta"})
        EXPECT_NE(faults_->log().find(met), std::string::npos) << met << "\n" << faults_->log();
}

// ALTER TABLE rewrites the rows held whole (written with blanks, in another
// member order, with a member the schema does not name) into the table's
// shape; that rewrite is as durable as the ALTER: with the checkpoint after
// it failing, the rows after a crash read byte for byte as they read before.
TEST_F(DdlFaults, AlterRewriteOfRowsHeldWholeOutlivesACrash) {
    ASSERT_TRUE(ok(c_->sql("CREATE TABLE w (id int PRIMARY KEY, a int, b string)")));
    auto insert = [&](const std::string& data) {
        const std::string r = c_->ask(R"({"action":"insert","table":"w","data":)" + data + "}");
        ASSERT_TRUE(ok(r)) << data << " -> " << r;
    };
    insert(R"({ "b" : "one",  "id":1 ,"a": 10 })");
    insert(R"({"id":2,"extra":true,"b":"two"})");
    // In a segment as well as in the log.
    ASSERT_TRUE(ok(c_->sql("CREATE TABLE cp (id int PRIMARY KEY)")));
    ASSERT_TRUE(ok(c_->sql("DROP TABLE cp")));
    ASSERT_NO_FATAL_FAILURE(wait_log_emptied(srv_));
    insert(R"({"a":30, "id":3,"b":"three"})");
    const char* alters[] = {"ALTER TABLE w ADD COLUMN c int", "ALTER TABLE w RENAME COLUMN b TO bb",
                            "ALTER TABLE w DROP COLUMN a"};
    for (const char* alter : alters) {
        SCOPED_TRACE(alter);
        const size_t failed = failed_checkpoints();
        faults_->set("write segments/ EIO\n");
        const std::string r = c_->sql(alter);
        ASSERT_TRUE(ok(r)) << r;
        wait_failed_checkpoints(failed + 1);
        const std::string before = rows("w");
        ASSERT_TRUE(ok(before)) << before;
        EXPECT_EQ(before.find("extra"), std::string::npos) << before;
        ASSERT_NO_FATAL_FAILURE(crash_and_start());
        EXPECT_EQ(rows("w"), before);
    }
}

// Rows logged before schema changes come back in the newest shape when the
// log is replayed over a catalog that already has every change: each
// replayed ALTER carries its own column over (here no checkpoint can finish,
// so the log keeps every record and the catalog is the newest).
TEST_F(DdlFaults, ReplayedSchemaChangesCarryEveryColumnOver) {
    faults_->set("open manifest.meta ENOSPC\n");
    for (const char* s : {
             "CREATE TABLE w (id int PRIMARY KEY, a int, b string)",
             "INSERT INTO w VALUES (1, 10, 'one')",
             "INSERT INTO w VALUES (2, 20, 'two')",
             "UPDATE w SET b = 'TWO' WHERE id = 2",
             "ALTER TABLE w ADD COLUMN c int DEFAULT 3",
             "ALTER TABLE w DROP COLUMN a",
             "INSERT INTO w (id, b, c) VALUES (3, 'three', 30)",
             "ALTER TABLE w RENAME COLUMN b TO bb",
             "UPDATE w SET bb = 'ONE' WHERE id = 1",
             "INSERT INTO w (id, bb) VALUES (4, 'four')",
             "ALTER TABLE w ADD COLUMN d string",
             "ALTER TABLE w RENAME COLUMN c TO cc",
             "ALTER TABLE w ADD COLUMN f int DEFAULT 7",
             "ALTER TABLE w RENAME COLUMN f TO ff",
             "ALTER TABLE w DROP COLUMN ff",
         }) {
        std::string r = c_->sql(s);
        ASSERT_TRUE(ok(r)) << s << " -> " << r;
    }
    const std::string before = rows("w");
    ASSERT_EQ(json_get(before, "rows"),
              R"([{"id":1,"bb":"ONE","cc":3},{"id":2,"bb":"TWO","cc":3},)"
              R"({"id":3,"bb":"three","cc":30},{"id":4,"bb":"four"}])");
    wait_failed_checkpoints(1);
    ASSERT_NO_FATAL_FAILURE(crash_and_start());
    EXPECT_EQ(rows("w"), before);
    // And once more after a checkpoint wrote them.
    std::string r = c_->sql("ALTER TABLE w ADD COLUMN e int");
    ASSERT_TRUE(ok(r)) << r;
    wait_log_emptied(srv_);
    ASSERT_NO_FATAL_FAILURE(crash_and_start());
    EXPECT_EQ(json_get(rows("w"), "rows"), json_get(before, "rows"));
}

}  // namespace
