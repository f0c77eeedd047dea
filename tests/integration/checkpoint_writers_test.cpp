// Checkpoints beside writers: a table nothing changed keeps its segment, and
// memory pressure asks for a few checkpoints, not one per write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kyrel_test.h"
#include "writes_helpers.h"

using kyrel_test::TestServer;
using writes_test::Client;
using writes_test::error_of;
using writes_test::login_admin_as;
using writes_test::ok;
using writes_test::wait_log_emptied;

namespace {

constexpr const char* kPassword = "checkpoint writers pw";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CheckpointWriters : public ::testing::Test {
  protected:
    void start(const std::string& config) {
        srv_.set_config(config);
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_TRUE(c_.connect(srv_.port()));
        ASSERT_NO_FATAL_FAILURE(login_admin_as(c_, kPassword));
    }
    void must(const std::string& sql) {
        const std::string r = c_.sql(sql);
        ASSERT_TRUE(ok(r)) << sql << " -> " << r;
    }
    std::string table_dir(const std::string& t) const {
        return srv_.dir() + "/kyreldb_data/databases/default/tables/" + t;
    }
    // A number from the table's manifest ("ACTIVE_SEGMENT", "NEXT_SEGMENT").
    long long manifest(const std::string& t, const std::string& line) const {
        const std::string m = slurp(table_dir(t) + "/manifest.meta");
        const size_t at = m.find(line + "=");
        return at == std::string::npos ? -1 : atoll(m.c_str() + at + line.size() + 1);
    }

    TestServer srv_;
    Client c_;
};

TEST_F(CheckpointWriters, UnchangedTableKeepsItsSegmentFile) {
    ASSERT_NO_FATAL_FAILURE(start("AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\n"));
    must("CREATE TABLE big (id int PRIMARY KEY, v string)");
    must("CREATE TABLE small (id int PRIMARY KEY, v int)");
    must("CREATE TABLE scratch (id int PRIMARY KEY)");
    for (int at = 0; at < 2000; at += 200) {
        std::string sql = "INSERT INTO big VALUES ";
        for (int i = at; i < at + 200; i++)
            sql += (i > at ? ", (" : "(") + std::to_string(i) + ", 'row " + std::to_string(i) + "')";
        must(sql);
    }
    must("INSERT INTO small VALUES (1, 1)");
    must("ALTER TABLE scratch ADD COLUMN x int");
    ASSERT_NO_FATAL_FAILURE(wait_log_emptied(srv_));
    const long long big_seg = manifest("big", "ACTIVE_SEGMENT");
    const long long small_seg = manifest("small", "ACTIVE_SEGMENT");
    ASSERT_GT(big_seg, 0);
    ASSERT_GT(small_seg, 0);
    struct stat before;
    char name[64];
    snprintf(name, sizeof name, "/segments/seg_%06lld.dat", big_seg);
    ASSERT_EQ(stat((table_dir("big") + name).c_str(), &before), 0);

    // Only small changes: the next checkpoint writes small and leaves big's
    // segment file as it was, named by its manifest.
    for (int round = 0; round < 3; round++) {
        must("INSERT INTO small VALUES (" + std::to_string(10 + round) + ", 2)");
        must("DELETE FROM small WHERE id = 1");
        must(round % 2 ? "ALTER TABLE scratch ADD COLUMN x int" : "ALTER TABLE scratch DROP COLUMN x");
        ASSERT_NO_FATAL_FAILURE(wait_log_emptied(srv_));
        EXPECT_EQ(manifest("big", "ACTIVE_SEGMENT"), big_seg);
        EXPECT_EQ(manifest("small", "ACTIVE_SEGMENT"), small_seg + round + 1);
        struct stat after;
        ASSERT_EQ(stat((table_dir("big") + name).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "big's segment was written again";
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }

    // Both tables come back whole from their segments.
    ASSERT_TRUE(srv_.restart()) << srv_.stderr_text();
    ASSERT_TRUE(c_.connect(srv_.port()));
    ASSERT_NO_FATAL_FAILURE(login_admin_as(c_, kPassword));
    std::string r = c_.sql("SELECT COUNT(*) FROM big");
    EXPECT_NE(r.find("2000"), std::string::npos) << r;
    r = c_.sql("SELECT * FROM small ORDER BY id");
    EXPECT_EQ(kyrel_test::json_get(r, "rows"),
              R"([{"id":10,"v":2},{"id":11,"v":2},{"id":12,"v":2}])");
}

// With a memory limit of 1 MiB, inserts past the flush level go on being
// answered; every answer is a success until the hard stop refuses with
// "memory limit reached"; and the table was checkpointed a few times, not
// once per insert.
TEST_F(CheckpointWriters, PressureCheckpointsStayFewWhileWritesGoOn) {
    ASSERT_NO_FATAL_FAILURE(start("AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nMEMORY_LIMIT_MB=1\n"));
    must("CREATE TABLE items (id int PRIMARY KEY, v string)");
    int answered = 0, refused = 0;
    for (int i = 0; i < 2000 && refused < 20; i++) {
        std::string sql = "INSERT INTO items VALUES ";
        for (int k = 0; k < 10; k++) {
            const std::string id = std::to_string(i * 10 + k);
            sql += (k ? ", (" : "(") + id + ", 'a row of some length to fill memory " + id + "')";
        }
        const std::string r = c_.sql(sql);
        if (ok(r)) {
            answered++;
            EXPECT_EQ(refused, 0) << "an insert was taken after a refusal";
        } else {
            EXPECT_EQ(error_of(r), "memory limit reached") << r;
            refused++;
        }
    }
    EXPECT_GT(answered, 200);
    EXPECT_EQ(refused, 20) << "the hard stop never refused";
    // Every checkpoint of the table writes one segment number more.
    for (int i = 0; i < 3000 && manifest("items", "NEXT_SEGMENT") < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long long checkpoints = manifest("items", "NEXT_SEGMENT") - 1;
    EXPECT_GE(checkpoints, 1);
    EXPECT_LE(checkpoints, 10);
}

}  // namespace
