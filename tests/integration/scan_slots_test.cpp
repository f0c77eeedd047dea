// Long statements never starve short ones: while whole-table statements
// occupy more connections than the server has connection workers, another
// connection's primary-key SELECT is answered before most of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

constexpr int kWorkers = 2;
constexpr int kScanners = 12;
constexpr int kRows = 300000;

TEST(ScanSlots, PkSelectAnsweredWhileWholeTableStatementsOutnumberTheWorkers) {
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=" +
                   std::to_string(kWorkers) + "\nSCAN_THREADS=1\nCOMMIT_GROUP_WAIT_MS=0\n");
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client c;
    ASSERT_TRUE(c.connect(srv.port()));
    c.login_ready("admin", "lumen406");
    ASSERT_TRUE(ok(c.sql("CREATE TABLE big (id int PRIMARY KEY, g int, v double)")));
    for (int at = 0; at < kRows; at += 1000) {
        std::string rows;
        for (int id = at + 1; id <= at + 1000; ++id)
            rows += (rows.empty() ? "" : ",") + std::string("{\"id\":") + std::to_string(id) +
                    ",\"g\":" + std::to_string(id % 97) + ",\"v\":" + std::to_string(id) + ".25}";
        ASSERT_TRUE(ok(c.ask(R"({"action":"batch_insert","table":"big","rows":[)" + rows + "]}")));
    }
    // The scanners' statements (a third of them joins that read the whole
    // table) are sent, all of them, before the key look-up.
    const std::string scan = R"({"action":"sql","sql":"SELECT g, COUNT(*), STDDEV(v) FROM big GROUP BY g"})";
    const std::string join =
        R"({"action":"sql","sql":"SELECT a.id, b.v FROM big a JOIN big b ON a.id = b.id WHERE a.g = 5"})";
    std::vector<std::unique_ptr<FrameClient>> scanners;
    for (int i = 0; i < kScanners; ++i) {
        scanners.emplace_back(new FrameClient());
        FrameClient& s = *scanners.back();
        std::string r;
        ASSERT_TRUE(s.connect(srv.port(), "127.0.0.1", std::chrono::seconds(60)));
        ASSERT_TRUE(s.request(R"({"action":"login","username":"admin","password":"lumen406"})", &r));
        ASSERT_TRUE(ok(r)) << r;
    }
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (size_t i = 0; i < scanners.size(); ++i)
        ASSERT_TRUE(scanners[i]->send_frame(i % 3 == 2 ? join : scan));
    for (auto& s : scanners)
        readers.emplace_back([&answered, fc = s.get()] {
            std::string r;
            EXPECT_TRUE(fc->read_frame(&r));
            EXPECT_TRUE(ok(r)) << r.substr(0, 200);
            answered.fetch_add(1);
        });
    const std::string pk = c.sql("SELECT * FROM big WHERE id = 777");
    const int done_before = answered.load();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(pk, R"({"ok":true,"table":"big","rows":[{"id":777,"g":1,"v":777.25}]})");
    // More whole-table statements than workers were still in the server.
    EXPECT_GT(kScanners - done_before, kWorkers) << done_before << " scans answered first";
}

}  // namespace
