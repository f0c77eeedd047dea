// Memory that comes back and requests that stay within bounds, over the
// wire: a dropped table gives its rows back at once and SHOW MEMORY names
// the tables that hold memory; at the hard stop DELETE and DROP TABLE are
// served while INSERT is refused; replies count against the memory limit;
// a statement past STATEMENT_TIMEOUT_SECONDS is stopped, a JOIN's and a
// procedure's alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

// Polls cond every 20 ms until it holds or the deadline passes.
template <typename Cond>
bool wait_for(Cond cond, std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

class MemoryBounds : public ::testing::Test {
  protected:
    void start(const std::string& config) {
        srv_.set_config("AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=8\n" + config);
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_TRUE(admin_.connect(srv_.port()));
        admin_.login_ready("admin", "lumen406");
    }
    void must(const std::string& sql) {
        const std::string r = admin_.sql(sql);
        ASSERT_TRUE(ok(r)) << sql.substr(0, 80) << " -> " << r.substr(0, 300);
    }
    // Rows first..last of table, `text` in each, a thousand per INSERT;
    // the error of the first INSERT refused ("" when none was).
    std::string load(const std::string& table, int first, int last, const std::string& text) {
        for (int base = first; base <= last; base += 1000) {
            std::string sql = "INSERT INTO " + table + " VALUES ";
            for (int i = base; i <= last && i < base + 1000; ++i)
                sql += (i > base ? ",(" : "(") + std::to_string(i) + ",'" + text + "')";
            const std::string r = admin_.sql(sql);
            if (!ok(r)) return error_of(r);
        }
        return "";
    }
    std::string memory() { return json_get(admin_.sql("SHOW MEMORY"), "memory"); }
    uint64_t used() { return std::stoull(json_get(memory(), "used_bytes")); }

    TestServer srv_;
    Client admin_;
};

// Three rounds of create, load and drop: row memory is back where it was
// after each drop (it grew by a table's rows per round before), and SHOW
// MEMORY names the table that holds it while it stands.
TEST_F(MemoryBounds, DroppedTablesGiveTheirRowsBack) {
    start("");
    // The checkpoint a DROP asks for compacts the system tables' rows once;
    // row memory is steady from then on.
    must("CREATE TABLE settle (id int PRIMARY KEY)");
    must("DROP TABLE settle");
    wait_log_emptied(srv_);
    const uint64_t base = used();
    for (int round = 0; round < 3; ++round) {
        must("CREATE TABLE staging (id int PRIMARY KEY, v string)");
        ASSERT_EQ(load("staging", 1, 5000, "some staging text"), "");
        const std::string m = memory();
        EXPECT_GT(std::stoull(json_get(m, "used_bytes")), base + 5000 * 20);
        const std::string tables = json_get(m, "tables");
        EXPECT_EQ(tables.rfind("[{\"database\":\"default\",\"table\":\"staging\",\"row_bytes\":", 0),
                  0u)
            << tables;
        EXPECT_NE(tables.find(",\"keys\":5000}"), std::string::npos) << tables;
        must("DROP TABLE staging");
        // Freed once no reader that found the table is left: at once here.
        EXPECT_TRUE(wait_for([&] { return used() == base; })) << "round " << round;
        wait_log_emptied(srv_);
    }
    const std::string m = memory();
    EXPECT_EQ(json_get(m, "tables").find("staging"), std::string::npos);
    EXPECT_EQ(json_get(m, "row_shapes_full"), "false");
    EXPECT_EQ(json_get(m, "row_shapes_max"), "65535");
    EXPECT_EQ(json_get(m, "reply_bytes"), "0") << m;
    EXPECT_EQ(json_get(m, "dropped_table_bytes"), "0") << m;
}

// A table dropped and made again more often than there are table slots: the
// slots of dropped tables go to the new ones (about 125 rounds took them all).
TEST_F(MemoryBounds, DropAndCreateAgainNeverRunsOutOfSlots) {
    start("");
    for (int round = 0; round < 140; ++round) {
        must("CREATE TABLE again (id int PRIMARY KEY)");
        must("INSERT INTO again VALUES (" + std::to_string(round) + ")");
        must("DROP TABLE again");
    }
    must("CREATE TABLE again (id int PRIMARY KEY)");
}

// At the hard stop a change that adds rows is refused, while DELETE and
// DROP TABLE are served and free memory: the next INSERT then passes
// (every write was refused there before).
TEST_F(MemoryBounds, HardStopServesDeletesAndDrops) {
    start("MEMORY_LIMIT_MB=8\nMEMORY_FLUSH_PERCENT=40\nMEMORY_HARD_STOP_PERCENT=50\n");
    must("CREATE TABLE side (id int PRIMARY KEY, v string)");
    ASSERT_EQ(load("side", 1, 2000, std::string(100, 's')), "");
    must("CREATE TABLE main (id int PRIMARY KEY, v string)");
    const std::string text(100, 'm');
    ASSERT_EQ(load("main", 1, 200000, text), "memory limit reached");
    EXPECT_EQ(error_of(admin_.sql("INSERT INTO main VALUES (0, 'x')")), "memory limit reached");
    EXPECT_EQ(error_of(admin_.sql("UPDATE side SET v = 'y' WHERE id = 1")), "memory limit reached");

    for (int i = 1; i <= 2000; ++i) {
        const std::string r = admin_.sql("DELETE FROM main WHERE id = " + std::to_string(i));
        ASSERT_TRUE(ok(r)) << i << ": " << r;
    }
    must("INSERT INTO main VALUES (0, 'x')");

    ASSERT_EQ(load("main", 300000, 500000, text), "memory limit reached");
    const uint64_t before_drop = used();
    must("DROP TABLE side");
    EXPECT_TRUE(wait_for([&] { return used() < before_drop - 2000 * 100; }));
    must("INSERT INTO main VALUES (-1, 'x')");
    EXPECT_EQ(json_get(admin_.sql("SELECT * FROM main WHERE id = 0"), "rows"),
              R"([{"id":0,"v":"x"}])");
}

// Sixteen clients read a reply of several MiB at once with a memory limit
// that holds a few of them: those that would pass the limit are refused
// with its message, the others answered whole, and every charge comes back
// (replies were charged to nothing before: all sixteen passed).
TEST_F(MemoryBounds, RepliesCountAgainstTheMemoryLimit) {
    start("MEMORY_LIMIT_MB=48\n");
    must("CREATE TABLE wide (id int PRIMARY KEY, v string)");
    ASSERT_EQ(load("wide", 1, 20000, std::string(400, 'w')), "");  // an 8 MiB reply
    must("CREATE USER reader IDENTIFIED BY 'readerpass1'");
    must("GRANT READ ON default TO reader");
    {
        Client first;
        ASSERT_TRUE(first.connect(srv_.port()));
        first.login_ready("reader", "readerpass1");
    }
    std::vector<std::string> replies(16);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (std::string& reply : replies)
        threads.emplace_back([&] {
            Client c;
            if (!c.connect(srv_.port()) || !ok(c.login("reader", "readerpass1"))) return;
            ++ready;
            while (ready.load() < 16) std::this_thread::yield();
            reply = c.sql("SELECT * FROM wide");
        });
    for (std::thread& t : threads) t.join();
    int whole = 0, refused = 0;
    for (const std::string& r : replies) {
        if (ok(r) && r.size() > 8000000) {
            ++whole;
        } else {
            EXPECT_EQ(error_of(r),
                      "reply would exceed the memory limit (48 MiB): narrow the query or use a "
                      "cursor")
                << r.substr(0, 200);
            ++refused;
        }
    }
    EXPECT_GE(whole, 1);
    EXPECT_GE(refused, 1);
    EXPECT_TRUE(wait_for([&] { return json_get(memory(), "reply_bytes") == "0"; }));
    EXPECT_TRUE(ok(admin_.sql("SELECT * FROM wide WHERE id = 7")));
}

// The peak resident memory of a process, in KiB (its VmHWM), or -1.
long peak_kib(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Checking a request's JSON takes about 14 bytes per byte of text; large
// requests arriving at once are checked within one budget, so eight 7 MiB
// requests together cost about one check's memory, not eight.
TEST_F(MemoryBounds, LargeRequestsAreCheckedWithinOneBudget) {
    start("MEMORY_LIMIT_MB=256\n");
    const long before = peak_kib(srv_.pid());
    ASSERT_GT(before, 0);
    // An array of small numbers: the parser's memory is touched throughout.
    std::string pad;
    for (int i = 0; i < (7 << 20) / 2 - 1; i++) pad += "0,";
    const std::string request = R"({"action":"ping","pad":[)" + pad + R"(0]})";
    std::vector<std::string> replies(8);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (std::string& reply : replies)
        threads.emplace_back([&] {
            FrameClient c;
            if (!c.connect(srv_.port(), "127.0.0.1", std::chrono::seconds(60))) return;
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            c.request(request, &reply);
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& r : replies) EXPECT_TRUE(ok(r)) << r.substr(0, 200);
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer keeps freed memory aside: no figure to read";
#endif
    const long grew_mib = (peak_kib(srv_.pid()) - before) / 1024;
    // One check of such a text touches about 60 MiB of its parser and the
    // eight texts are 56 MiB; eight checks at once took about 500 MiB.
    EXPECT_LT(grew_mib, 300) << "checks of large requests ran side by side";
}

// A JOIN that pairs every row with every other and a procedure whose loop
// reads a table again and again are stopped at the time limit with its
// message, and the server answers at once meanwhile.
TEST_F(MemoryBounds, StatementsStopAtTheTimeLimit) {
    start("STATEMENT_TIMEOUT_SECONDS=1\n");
    must("CREATE TABLE t (id int PRIMARY KEY, v string)");
    ASSERT_EQ(load("t", 1, 20000, "same"), "");
    const std::string limit =
        "statement took longer than the time limit (STATEMENT_TIMEOUT_SECONDS=1): narrow the query";
    const auto t0 = std::chrono::steady_clock::now();
    std::string r = admin_.sql("SELECT a.id, b.id FROM t a JOIN t b ON a.v = b.v ORDER BY b.id "
                               "DESC LIMIT 10");
    EXPECT_EQ(error_of(r), limit) << r.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));

    must("CREATE PROCEDURE spin ON t AS $$\n"
         "DECLARE i INT DEFAULT 0;\n"
         "WHILE :i < 5000 DO\n"
         "SET i = :i + 1;\n"
         "SELECT COUNT(*) FROM t WHERE v = 'other';\n"
         "ENDWHILE\n"
         "$$");
    r = admin_.sql("CALL spin()");
    EXPECT_NE(error_of(r).find(" failed: " + limit), std::string::npos) << r.substr(0, 300);
    EXPECT_EQ(error_of(r).rfind("procedure statement ", 0), 0u) << r.substr(0, 300);
    // Other statements run within their own time.
    EXPECT_EQ(json_get(admin_.sql("SELECT COUNT(*) FROM t"), "rows"), R"x([{"COUNT(*)":20000}])x");
    must("INSERT INTO t VALUES (20001, 'x')");
}

}  // namespace
