// Cursor memory over the wire, with a lowered memory limit: one user's flood
// of cursors stops at that user's share while another user is served, users
// at their share leave room for another and for the administrator, every
// way a cursor ends gives its charge back (close, an administrator's kill,
// the end of the connection, the idle time-out while the owner sits idle),
// and the fetch size is refused outside 1 to 10000.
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

// 16 MiB of memory: a quarter of it (4 MiB) is one user's cursor share,
// about 38 cursors over the 20,000 keys of "big".
constexpr const char* kConfig =
    "AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=4\nMEMORY_LIMIT_MB=16\n"
    "CURSOR_USER_SHARE_PERCENT=25\n";
constexpr int kRows = 20000;
const std::string kOpen = R"({"action":"cursor_open","sql":"SELECT * FROM big","fetch":1})";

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

class CursorShare : public ::testing::Test {
  protected:
    void start(const std::string& extra = "") {
        srv_.set_config(std::string(kConfig) + extra);
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_TRUE(admin_.connect(srv_.port()));
        admin_.login_ready("admin", "lumen406");
        must("CREATE TABLE big (id int PRIMARY KEY, v string)");
        for (int base = 0; base < kRows; base += 1000) {
            std::string sql = "INSERT INTO big VALUES ";
            for (int i = base + 1; i <= base + 1000; ++i)
                sql += (i > base + 1 ? ",(" : "(") + std::to_string(i) + ",'v')";
            must(sql);
        }
        for (const char* name : {"flood", "other"}) {
            must(std::string("CREATE USER ") + name + " IDENTIFIED BY '" + name + "pass1'");
            must(std::string("GRANT READ ON default TO ") + name);
        }
    }
    void must(const std::string& sql) {
        std::string r = admin_.sql(sql);
        ASSERT_TRUE(ok(r)) << sql.substr(0, 80) << " -> " << r.substr(0, 300);
    }
    std::unique_ptr<Client> login(const std::string& user) {
        auto c = std::make_unique<Client>();
        EXPECT_TRUE(c->connect(srv_.port()));
        c->login_ready(user, user + "pass1");
        return c;
    }
    // SHOW MEMORY's member (row memory with every open cursor's charge, or
    // the cursor figures).
    std::string memory(const std::string& key) {
        return json_get(json_get(admin_.sql("SHOW MEMORY"), "memory"), key);
    }
    bool memory_back_to(const std::string& used) {
        return memory("used_bytes") == used && memory("cursor_count") == "0";
    }

    TestServer srv_;
    Client admin_;
};

TEST_F(CursorShare, OneUsersFloodLeavesRoomForOthers) {
    start();
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 4; ++i) flood.push_back(login("flood"));
    auto other = login("other");
    const std::string used = memory("used_bytes");

    // The flood fills its share...
    int opened = 0;
    std::string refused;
    for (auto& c : flood)
        for (int i = 0; i < 16; ++i) {
            const std::string r = c->ask(kOpen);
            if (ok(r))
                ++opened;
            else
                refused = error_of(r);
        }
    EXPECT_GT(opened, 20);
    EXPECT_LT(opened, 64);
    EXPECT_EQ(refused.rfind("cursor would exceed the per-user cursor share (", 0), 0u) << refused;
    EXPECT_NE(refused.find(" MiB, 25% of the memory the rows and the other users' cursors "
                           "leave): close cursors or narrow the query"),
              std::string::npos)
        << refused;

    // ...and goes on trying on one connection while the other user opens a
    // cursor and reads it to the end.
    std::atomic<bool> stop{false};
    std::atomic<int> flood_opened{0};
    Client& again = *flood[3];
    std::thread t([&] {
        while (!stop) {
            const std::string r = again.ask(kOpen);
            if (ok(r)) ++flood_opened;
        }
    });
    std::string r = other->ask(R"({"action":"cursor_open","sql":"SELECT * FROM big","fetch":10000})");
    EXPECT_TRUE(ok(r)) << r.substr(0, 300);
    const std::string id = json_get(r, "cursor_id");
    r = other->ask(R"({"action":"cursor_fetch","cursor_id":)" + id + R"(,"fetch":10000})");
    EXPECT_EQ(json_get(r, "done"), "true") << r.substr(0, 300);
    stop = true;
    t.join();
    EXPECT_EQ(flood_opened.load(), 0);

    // Once the flood's connections end, every charge is given back.
    flood.clear();
    EXPECT_TRUE(wait_for([&] { return memory_back_to(used); }))
        << memory("used_bytes") << " vs " << used;
}

// Four users who open cursors until each is refused leave room: a fifth
// user under the share opens one, and so does the administrator (today four
// users at 25% of the limit took it all, and then nobody could).
TEST_F(CursorShare, UsersAtTheirShareLeaveRoomForAnotherAndTheAdministrator) {
    start();
    std::vector<std::unique_ptr<Client>> conns;
    for (const char* name : {"u1", "u2", "u3", "u4", "u5"}) {
        must(std::string("CREATE USER ") + name + " IDENTIFIED BY '" + name + "pass1'");
        must(std::string("GRANT READ ON default TO ") + name);
    }
    int refused = 0;
    for (const char* name : {"u1", "u2", "u3", "u4"})
        for (int c = 0; c < 4; ++c) {
            conns.push_back(login(name));
            for (int i = 0; i < 16; ++i)
                if (!ok(conns.back()->ask(kOpen))) ++refused;
        }
    EXPECT_GT(refused, 0);
    const std::string r = admin_.ask(kOpen);
    EXPECT_TRUE(ok(r)) << r.substr(0, 300);
    auto fifth = login("u5");
    const std::string f = fifth->ask(kOpen);
    EXPECT_TRUE(ok(f)) << f.substr(0, 300);
}

TEST_F(CursorShare, CloseKillAndDisconnectGiveTheChargeBack) {
    start();
    auto user = login("other");
    const std::string used = memory("used_bytes");

    std::string r = user->ask(kOpen);
    ASSERT_EQ(json_get(r, "cursor_id"), "1") << r.substr(0, 300);
    EXPECT_GT(std::stoull(memory("used_bytes")), std::stoull(used) + kRows * 5);
    EXPECT_EQ(user->ask(R"({"action":"cursor_close","cursor_id":1})"),
              R"({"ok":true,"cursor_id":1,"closed":true})");
    EXPECT_TRUE(memory_back_to(used)) << memory("used_bytes") << " vs " << used;

    // An administrator's kill frees the cursor while its owner sits idle.
    ASSERT_TRUE(ok(user->ask(kOpen)));
    const std::string list = admin_.sql("SHOW CURSORS");
    const std::string at = "\"registry_items\":[{\"pin_token\":";
    const size_t from = list.find(at);
    ASSERT_NE(from, std::string::npos) << list;
    const std::string token =
        list.substr(from + at.size(), list.find(',', from + at.size()) - from - at.size());
    EXPECT_TRUE(ok(admin_.sql("KILL CURSOR PIN " + token)));
    EXPECT_TRUE(memory_back_to(used)) << memory("used_bytes") << " vs " << used;
    EXPECT_EQ(error_of(user->ask(R"({"action":"cursor_fetch","cursor_id":2})")),
              "cursor 2 was killed or expired");

    ASSERT_TRUE(ok(user->ask(kOpen)));
    user.reset();
    EXPECT_TRUE(wait_for([&] { return memory_back_to(used); }))
        << memory("used_bytes") << " vs " << used;
}

TEST_F(CursorShare, IdleCursorIsClosedAndItsChargeGivenBack) {
    start("CURSOR_IDLE_TIMEOUT_SECONDS=1\n");
    auto user = login("other");
    const std::string used = memory("used_bytes");
    ASSERT_EQ(json_get(user->ask(kOpen), "cursor_id"), "1");
    EXPECT_TRUE(wait_for([&] { return memory_back_to(used); }))
        << memory("used_bytes") << " vs " << used;
    EXPECT_EQ(error_of(user->ask(R"({"action":"cursor_fetch","cursor_id":1})")),
              "cursor 1 expired: idle_timeout");
}

TEST_F(CursorShare, FetchSizeOutsideOneToTenThousandIsBroughtIntoIt) {
    start();
    auto user = login("other");
    const std::string open = R"({"action":"cursor_open","sql":"SELECT * FROM big",)";
    ASSERT_EQ(json_get(user->ask(open + R"("fetch":1})"), "cursor_id"), "1");
    const std::string fetch = R"({"action":"cursor_fetch","cursor_id":1,)";
    // A fetch below 1 reads the default 1,000 rows, one above 10,000 reads
    // 10,000; what is not a whole number is refused.
    struct Case {
        std::string request;
        std::string fetched;  // "" when refused
        std::string refused;
    } cases[] = {
        {fetch + R"("fetch":0})", "1000", ""},
        {fetch + R"("fetch_size":-1})", "1000", ""},
        {fetch + R"("fetch":50000})", "10000", ""},
        {fetch + R"("batch_size":1.5})", "", "batch_size must be a whole number"},
        {fetch + R"("fetch":"2"})", "", "fetch must be a whole number"},
        {fetch + R"("fetch":1})", "1", ""},
        {open + R"("fetch":"x"})", "", "fetch must be a whole number"},
    };
    for (const Case& c : cases) {
        const std::string r = user->ask(c.request);
        if (c.refused.empty()) {
            ASSERT_TRUE(ok(r)) << c.request << " -> " << r.substr(0, 200);
            EXPECT_EQ(json_get(r, "fetched"), c.fetched) << c.request;
        } else {
            EXPECT_EQ(error_of(r), c.refused) << c.request;
        }
    }
    EXPECT_EQ(memory("cursor_count"), "1");  // the refused opens left nothing
}

}  // namespace
