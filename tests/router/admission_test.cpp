// Which connections the router keeps: connections that never log in do not
// take the places of logged-in clients, hold no more memory than they sent,
// and are closed at their login deadline; a login beyond MAX_CLIENTS, or
// beyond its user's share of them, is refused at once, and places stay for
// router administrators.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "router_harness.h"

using namespace router_test;

namespace {

std::string login_json(const std::string& user, const std::string& pw) {
    return R"({"action":"login","username":")" + user + R"(","password":")" + pw + R"("})";
}

class AdmissionTest : public ::testing::Test {
  protected:
    void start(const std::string& settings) {
        write_file(dir_.file("kyreldb_router.config"),
                   "LISTEN_HOST=127.0.0.1\n" + settings + "BACKEND main 127.0.0.1 " +
                       std::to_string(backend_.port()) +
                       "\nDATABASE default main\nUSER reader rpw\nGRANT reader default READ\n"
                       "USER other opw\nGRANT other default READ\nADMIN root apw\n");
        router_.reset(new RouterProcess(dir_, free_port()));
        ASSERT_TRUE(router_->start()) << router_->stderr_text();
    }
    void TearDown() override {
        if (router_) {
            EXPECT_EQ(router_->stop(), 0) << router_->stderr_text();
        }
    }
    std::unique_ptr<FrameClient> connect() {
        std::unique_ptr<FrameClient> c(new FrameClient);
        EXPECT_TRUE(c->connect(router_->port()));
        return c;
    }

    TempDir dir_;
    FakeBackend backend_{"main"};
    std::unique_ptr<RouterProcess> router_;
};

TEST_F(AdmissionTest, IdleConnectionsLeaveTheLoginPlacesFree) {
    start("MAX_CLIENTS=4\nCLIENT_USER_SHARE_PERCENT=100\nADMIN_RESERVED_CLIENTS=0\n");
    // Far more idle connections than places, and more than the bound of
    // connections waiting to log in (64 here): the oldest give way.
    std::vector<std::unique_ptr<FrameClient>> idle;
    for (int i = 0; i < 100; i++) idle.push_back(connect());
    std::string r;
    ASSERT_TRUE(idle[0]->read_reply(&r)) << "the oldest idle connection is told why it goes";
    EXPECT_EQ(json_get(r, "error"), "router is at max client capacity");
    EXPECT_FALSE(idle[0]->read_reply(&r)) << "and then closed";

    // Every place is still free for clients that log in.
    std::vector<std::unique_ptr<FrameClient>> users;
    for (int i = 0; i < 4; i++) {
        users.push_back(connect());
        std::string login = users.back()->req(login_json("reader", "rpw"));
        ASSERT_EQ(json_get(login, "ok"), "true") << "login " << i << ": " << login;
    }
    EXPECT_EQ(json_get(users[0]->req(R"({"action":"sql","sql":"SELECT 1"})"), "backend"), "main");

    // The fifth login finds the places taken: answered at once, then closed.
    auto fifth = connect();
    EXPECT_EQ(json_get(fifth->req(R"({"action":"ping"})"), "pong"), "true");
    EXPECT_EQ(json_get(fifth->req(login_json("reader", "rpw")), "error"),
              "router is at max client capacity");
    EXPECT_FALSE(fifth->read_reply(&r));
    // A place given back is taken by the next login.
    users[3]->close();
    EXPECT_TRUE(wait_for([&] {
        auto c = connect();
        return json_get(c->req(login_json("reader", "rpw")), "ok") == "true";
    }));
}

TEST_F(AdmissionTest, ConnectionsThatDoNotLogInCloseAtTheDeadline) {
    start("LOGIN_TIMEOUT_SECONDS=1\n");
    auto user = connect();
    ASSERT_EQ(json_get(user->req(login_json("reader", "rpw")), "ok"), "true");
    auto idle = connect();
    // Requests that need no login do not stop the clock.
    EXPECT_EQ(json_get(idle->req(R"({"action":"ping"})"), "pong"), "true");
    std::string r;
    ASSERT_TRUE(idle->read_reply(&r)) << "closed with a last reply";
    EXPECT_EQ(json_get(r, "error"), "login timed out");
    EXPECT_FALSE(idle->read_reply(&r));
    // The logged-in client, older than the deadline, stays.
    EXPECT_EQ(json_get(user->req(R"({"action":"sql","sql":"SELECT 1"})"), "backend"), "main");
}

// A figure of the router's /proc status ("VmRSS:" in KiB, "Threads:"), -1
// when unreadable.
long status_figure(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

// The router's established connections on its port (its end of each) and
// how many of them have bytes it has not read yet, from /proc/net/tcp.
struct RouterSockets {
    int established = 0;
    int unread = 0;
    int unaccepted = -1;  // connections waiting in its listen queue; -1: no listener seen
};

RouterSockets router_sockets(int port) {
    RouterSockets out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        unsigned local_port = 0, state = 0, rx = 0, tx = 0;
        char local[64], remote[64];
        if (sscanf(line.c_str(), " %*d: %63s %63s %x %x:%x", local, remote, &state, &tx, &rx) != 5)
            continue;
        const char* colon = strchr(local, ':');
        if (!colon || sscanf(colon + 1, "%x", &local_port) != 1) continue;
        if (static_cast<int>(local_port) != port) continue;
        if (state == 0x0A) out.unaccepted = static_cast<int>(rx);  // listening: its queue
        if (state != 1) continue;                                  // 1: established
        out.established++;
        if (rx != 0) out.unread++;
    }
    return out;
}

}  // namespace

// A connection that announces a frame of 8 MiB and sends a byte of it holds
// that byte, not 8 MiB: the buffer grows with what arrives.
TEST_F(AdmissionTest, AnnouncedFramesCostOnlyWhatArrives) {
    start("");
    const long before = status_figure(router_->pid(), "VmRSS:");
    ASSERT_GT(before, 0);
    constexpr int kConnections = 32;
    std::vector<std::unique_ptr<FrameClient>> flood;
    const std::string announce = std::string("\x00\x80\x00\x00", 4) + "{";
    for (int i = 0; i < kConnections; i++) {
        flood.push_back(connect());
        ASSERT_TRUE(flood.back()->send_raw(announce));
    }
    // Each connection's thread has read its header and the byte after it.
    ASSERT_TRUE(wait_for([&] {
        RouterSockets s = router_sockets(router_->port());
        return s.established >= kConnections && s.unread == 0;
    }));
    const long after = status_figure(router_->pid(), "VmRSS:");
    EXPECT_LT(after - before, kConnections * 1024L)
        << "resident " << before << " KiB before, " << after << " KiB with " << kConnections
        << " connections announcing 8 MiB each";
    // The rest of a frame still arrives whole.
    auto whole = connect();
    std::string ping = R"({"action":"ping"})";
    std::string body = ping + std::string(3 * 1024 * 1024 - ping.size(), ' ');
    std::string reply;
    ASSERT_TRUE(whole->request(body, &reply));
    EXPECT_EQ(json_get(reply, "pong"), "true");
}

// Connections that have not sent anything cost the router no thread: a
// flood of them is accepted as fast as the listener hands them over, and
// each is served once it speaks.
TEST_F(AdmissionTest, SilentConnectionsCostNoThread) {
    start("");
    const long threads = status_figure(router_->pid(), "Threads:");
    ASSERT_GT(threads, 0);
    constexpr int kSilent = 100;
    std::vector<std::unique_ptr<FrameClient>> silent;
    for (int i = 0; i < kSilent; i++) silent.push_back(connect());
    // Every one accepted: none left in the listen queue.
    ASSERT_TRUE(wait_for([&] {
        RouterSockets s = router_sockets(router_->port());
        return s.established >= kSilent && s.unaccepted == 0;
    }));
    EXPECT_LT(status_figure(router_->pid(), "Threads:"), threads + 8)
        << "threads before: " << threads;
    for (int i : {0, kSilent / 2, kSilent - 1})
        EXPECT_EQ(json_get(silent[i]->req(R"({"action":"ping"})"), "pong"), "true") << i;
}

// One user takes at most its share of the places, users other than router
// administrators none of the places kept for administrators, and a router
// administrator any free place.
TEST_F(AdmissionTest, PlacesAreSharedOutAndKeptForAdministrators) {
    start("MAX_CLIENTS=6\nCLIENT_USER_SHARE_PERCENT=50\nADMIN_RESERVED_CLIENTS=2\n");
    std::vector<std::unique_ptr<FrameClient>> in;
    auto login = [&](const char* user, const char* pw) {
        in.push_back(connect());
        return in.back()->req(login_json(user, pw));
    };
    std::string r;
    for (int i = 0; i < 3; i++) ASSERT_EQ(json_get(login("reader", "rpw"), "ok"), "true") << i;
    EXPECT_EQ(json_get(login("READER", "rpw"), "error"),
              "router is at max client capacity for this user (3 places, 50% of MAX_CLIENTS)");
    EXPECT_FALSE(in.back()->read_reply(&r)) << "refused, then closed";
    ASSERT_EQ(json_get(login("other", "opw"), "ok"), "true");
    // Four places taken: the last two are the administrators'.
    EXPECT_EQ(json_get(login("other", "opw"), "error"), "router is at max client capacity");
    EXPECT_FALSE(in.back()->read_reply(&r));
    ASSERT_EQ(json_get(login("root", "apw"), "ok"), "true");
    ASSERT_EQ(json_get(login("root", "apw"), "ok"), "true");
    EXPECT_EQ(json_get(login("root", "apw"), "error"), "router is at max client capacity");

    // A connection logged in as other that logs in again as reader would
    // hold a fourth place for reader: refused, and its place given back.
    in[4]->close();  // other's place
    ASSERT_TRUE(wait_for([&] { return json_get(login("other", "opw"), "ok") == "true"; }));
    EXPECT_EQ(json_get(in.back()->req(login_json("reader", "rpw")), "error"),
              "router is at max client capacity for this user (3 places, 50% of MAX_CLIENTS)");
    EXPECT_FALSE(in.back()->read_reply(&r));
    // A place reader gives back is reader's to take again.
    in[0]->close();
    EXPECT_TRUE(wait_for([&] { return json_get(login("reader", "rpw"), "ok") == "true"; }));
}
