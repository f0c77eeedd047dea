// A READ user's JOIN or GROUP BY holds no more memory than the limits allow:
// with a lowered reply limit and memory limit, a grouping into more groups
// than the memory left is refused with its message, a join whose hash or kept
// pairs would pass the reply limit gets the reply-limit message, while the
// one-row join through the key, a small grouping and the other clients are
// answered the whole time.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

const std::string kPing = R"({"action":"ping"})";

TEST(StatementMemory, JoinsAndGroupingsStayWithinTheLimits) {
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nCONNECTION_WORKERS=8\nMAX_REPLY_MB=1\nMEMORY_LIMIT_MB=24\n");
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client admin;
    ASSERT_TRUE(admin.connect(srv.port()));
    admin.login_ready("admin", "lumen406");
    ASSERT_TRUE(ok(admin.sql("CREATE TABLE t (id int PRIMARY KEY, g int, k int)")));
    // 80,000 rows: g distinct, k one of four.
    constexpr int kRows = 80000;
    for (int base = 0; base < kRows; base += 1000) {
        std::string sql = "INSERT INTO t VALUES ";
        for (int i = base; i < base + 1000; ++i)
            sql += (i > base ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i) + ", " +
                   std::to_string(i % 4) + ")";
        std::string r = admin.sql(sql);
        ASSERT_TRUE(ok(r)) << r.substr(0, 200);
    }
    ASSERT_TRUE(ok(admin.sql("CREATE USER bob IDENTIFIED BY 'bobpass1'")));
    ASSERT_TRUE(ok(admin.sql("GRANT READ ON default TO bob")));
    {
        Client bob;  // the first login's forced password change, once
        ASSERT_TRUE(bob.connect(srv.port()));
        bob.login_ready("bob", "bobpass1");
    }

    const std::string reply_limit =
        "reply too large (limit 1 MiB): narrow the query or use a cursor";
    const std::string memory_limit =
        "grouping would exceed the memory limit (24 MiB): narrow the query";
    const struct {
        const char* sql;
        std::string answer;  // the reply, or the error message
        bool error;
    } cases[] = {
        {"SELECT g, COUNT(*) FROM t GROUP BY g", memory_limit, true},
        {"SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY g LIMIT 1", memory_limit, true},
        {"SELECT k, COUNT(*) FROM t GROUP BY k ORDER BY k",
         R"x({"ok":true,"table":"t","rows":[{"k":0,"COUNT(*)":20000},{"k":1,"COUNT(*)":20000},)x"
         R"x({"k":2,"COUNT(*)":20000},{"k":3,"COUNT(*)":20000}]})x",
         false},
        // The hash of the right rows counts against the reply limit ...
        {"SELECT a.id FROM t a JOIN t b ON a.g = b.g LIMIT 1", reply_limit, true},
        // ... and the pairs an ORDER BY keeps.
        {"SELECT a.id FROM t a JOIN t b ON a.id = b.id ORDER BY a.k", reply_limit, true},
        // The right row through its key, the left one through the WHERE:
        // nothing of either table is held.
        {"SELECT a.id, b.g FROM t a JOIN t b ON a.id = b.id WHERE a.id = 5",
         R"({"ok":true,"rows":[{"a.id":5,"b.g":5}]})", false},
        {"SELECT a.id FROM t a JOIN t b ON a.g = b.id ORDER BY a.g DESC LIMIT 2",
         R"({"ok":true,"rows":[{"a.id":79999},{"a.id":79998}]})", false},
    };
    // Each statement from four clients at once, while another client's
    // requests are answered.
    for (const auto& c : cases) {
        std::vector<std::string> replies(4);
        std::vector<std::thread> threads;
        for (std::string& reply : replies)
            threads.emplace_back([&srv, &c, &reply] {
                Client bob;
                if (!bob.connect(srv.port())) return;
                if (ok(bob.login("bob", "bobpass1"))) reply = bob.sql(c.sql);
            });
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(ok(admin.ask(kPing)));
        EXPECT_TRUE(ok(admin.sql("SELECT * FROM t WHERE id = 7"))) << c.sql;
        for (std::thread& t : threads) t.join();
        for (const std::string& r : replies) {
            if (c.error)
                EXPECT_EQ(error_of(r), c.answer) << c.sql << " -> " << r.substr(0, 200);
            else
                EXPECT_EQ(r, c.answer) << c.sql;
        }
    }
    // Nothing stays reserved: the small grouping and the writes still pass.
    EXPECT_TRUE(ok(admin.sql("INSERT INTO t VALUES (90000, 1, 1)")));
    EXPECT_TRUE(ok(admin.sql("SELECT k, COUNT(*) FROM t GROUP BY k")));
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
