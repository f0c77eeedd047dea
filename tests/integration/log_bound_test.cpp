// The write-ahead logs stay bounded while writes never pause: auto-vacuum
// checkpoints once the logs reach AUTO_VACUUM_WAL_MB although the server is
// never idle, every write is answered, and every row survives a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

// The idle time is never reached: requests arrive all the time.
constexpr const char* kConfig =
    "AUTO_TUNE=OFF\nCONNECTION_WORKERS=4\nAUTO_VACUUM=ON\nAUTO_VACUUM_INTERVAL_SECONDS=5\n"
    "AUTO_VACUUM_IDLE_SECONDS=3600\nAUTO_VACUUM_WAL_MB=1\n";
constexpr long long kMiB = 1024 * 1024;
constexpr long long kBound = 4 * kMiB;  // a few times the threshold

// A member of a SHOW STATS reply; -1 when absent.
long long stat(const std::string& reply, const char* key) {
    const std::string v = json_get(json_get(reply, "stats"), key);
    return v.empty() ? -1 : std::stoll(v);
}

TEST(LogBound, LogsStayNearTheirThresholdWhileWritesNeverPause) {
    TestServer srv;
    srv.set_config(kConfig);
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client admin;
    ASSERT_TRUE(admin.connect(srv.port()));
    admin.login_ready("admin", "lumen406");
    ASSERT_TRUE(ok(admin.sql("CREATE TABLE w (id int PRIMARY KEY, n int, pad string)")));

    // One writer that never waits between its writes: 200 rows, each
    // rewritten over and over with a 1 KB value.
    std::atomic<bool> stop{false}, broke{false};
    std::string failure;             // read once the writer has ended
    std::map<int, long long> model;  // id -> n of its last answered write
    std::thread writer([&] {
        Client c;
        if (!c.connect(srv.port())) {
            failure = "writer cannot connect";
            broke = true;
            return;
        }
        c.login_ready("admin", "lumen406");
        const std::string pad(1000, 'p');
        for (long long n = 0; !stop; ++n) {
            const int id = (int)(n % 200) + 1;
            const std::string sql = n < 200 ? "INSERT INTO w VALUES (" + std::to_string(id) + ", " +
                                                  std::to_string(n) + ", '" + pad + "')"
                                            : "UPDATE w SET n = " + std::to_string(n) +
                                                  " WHERE id = " + std::to_string(id);
            const std::string r = c.sql(sql);
            if (!ok(r)) {
                failure = sql.substr(0, 60) + " -> " + r;
                broke = true;
                return;
            }
            model[id] = n;
        }
    });

    // Until the writer has logged twice the bound and auto-vacuum has run a
    // few times (or the bound is passed), the logs' size is sampled.
    long long most = 0, runs = 0, logged = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline && !broke && most <= kBound) {
        const std::string s = admin.ask(R"({"action":"show_stats"})");
        most = std::max(most, stat(s, "wal_file_bytes"));
        runs = stat(s, "auto_vacuum_runs");
        logged = stat(s, "wal_bytes");
        if (logged >= 2 * kBound && runs >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    writer.join();
    ASSERT_EQ(failure, "");
    EXPECT_LE(most, kBound) << "largest log size seen, with " << logged << " bytes logged";
    EXPECT_GE(logged, 2 * kBound);
    EXPECT_GE(runs, 3);
    EXPECT_EQ(stat(admin.ask(R"({"action":"show_stats"})"), "auto_vacuum_errors"), 0);

    // Every answered write is there, before and after a restart.
    auto check_rows = [&](Client& c) {
        for (const auto& [id, n] : model) {
            const std::string r = c.sql("SELECT n FROM w WHERE id = " + std::to_string(id));
            ASSERT_NE(r.find("{\"n\":" + std::to_string(n) + "}"), std::string::npos)
                << id << ": " << r;
        }
    };
    check_rows(admin);
    ASSERT_TRUE(srv.restart()) << srv.last_error();
    Client again;
    ASSERT_TRUE(again.connect(srv.port()));
    again.login_ready("admin", "lumen406");
    check_rows(again);
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
