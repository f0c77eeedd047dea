// Connections that cost little: idle sockets hold no worker, a connection
// that never logs in is closed after LOGIN_TIMEOUT_SECONDS, failed logins are
// paced per (address, user), and a reply stops at MAX_REPLY_MB.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_injection.h"
#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;
using namespace std::chrono_literals;

namespace {

const std::string kPing = R"({"action":"ping"})";
const std::string kPong = R"({"ok":true,"pong":true})";

// Far more idle sockets than workers, some of them with half a frame sent:
// a new client's ping is still answered, and so is each idle one later.
TEST(IdleConnections, HoldNoWorker) {
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nCONNECTION_WORKERS=2\n");
    ASSERT_TRUE(srv.start()) << srv.last_error();
    std::vector<std::unique_ptr<FrameClient>> idle;
    for (int i = 0; i < 24; i++) {
        idle.push_back(std::make_unique<FrameClient>());
        ASSERT_TRUE(idle.back()->connect(srv.port()));
        if (i % 3 == 0) {
            ASSERT_TRUE(idle.back()->send_raw(std::string("\0\0\0\x11{\"act", 9)));
        }
    }
    FrameClient c;
    ASSERT_TRUE(c.connect(srv.port(), "127.0.0.1", 3s));
    std::string reply;
    ASSERT_TRUE(c.request(kPing, &reply)) << "ping not answered beside idle sockets";
    EXPECT_EQ(reply, kPong);
    for (size_t i = 0; i < idle.size(); i++) {
        if (i % 3 == 0) {
            // The rest of the started frame: {"action":"ping"} is 17 bytes.
            ASSERT_TRUE(idle[i]->send_raw(std::string("ion\":\"ping\"}")));
            ASSERT_TRUE(idle[i]->read_frame(&reply)) << i;
        } else {
            ASSERT_TRUE(idle[i]->request(kPing, &reply)) << i;
        }
        EXPECT_EQ(reply, kPong) << i;
    }
    EXPECT_EQ(srv.stop(), 0);
}

// A connection that has not logged in within the time-out is told so and
// closed, also while it keeps sending requests that need no login; one that
// logged in stays however long it idles.
TEST(LoginTimeout, ClosesConnectionsThatNeverLogIn) {
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nLOGIN_TIMEOUT_SECONDS=1\n");
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client in;
    ASSERT_TRUE(in.connect(srv.port()));
    ASSERT_TRUE(ok(in.login("admin", "lumen406")));

    FrameClient silent, chatty;
    ASSERT_TRUE(silent.connect(srv.port()));
    ASSERT_TRUE(chatty.connect(srv.port()));
    std::string reply;
    auto until = std::chrono::steady_clock::now() + 5s;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < until) {
        if (!chatty.request(kPing, &reply)) break;
        closed = reply != kPong;
        if (!closed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(reply, R"({"ok":false,"error":"login not completed in time"})");
    EXPECT_TRUE(chatty.wait_closed());
    ASSERT_TRUE(silent.read_frame(&reply));
    EXPECT_EQ(reply, R"({"ok":false,"error":"login not completed in time"})");
    EXPECT_TRUE(silent.wait_closed());

    EXPECT_EQ(in.ask(kPing), kPong) << "a logged-in connection was closed";
    EXPECT_EQ(srv.stop(), 0);
}

const std::string kGaveWay =
    R"({"ok":false,"error":"server busy: too many connections not logged in"})";

// Opens connections to port that never send anything, one every
// `every_us` or so, keeping the newest `keep` open, until stopped.
class SilentFlood {
  public:
    SilentFlood(int port, size_t keep, long every_us)
        : thread_([this, port, keep, every_us] { run(port, keep, every_us); }) {}
    ~SilentFlood() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int opened() const { return opened_; }

  private:
    void run(int port, size_t keep, long every_us) {
        std::deque<int> open;
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        while (!stop_) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            timeval tv{0, 200000};  // a full backlog must not hold the loop
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
                ::close(fd);
                continue;
            }
            opened_++;
            std::this_thread::sleep_for(std::chrono::microseconds(every_us));
            open.push_back(fd);
            if (open.size() > keep) {
                ::close(open.front());
                open.pop_front();
            }
        }
        for (int fd : open) ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

// n clients logged in as the administrator; a failure fails the test.
std::vector<std::unique_ptr<Client>> logged_in_clients(int port, int n) {
    std::vector<std::unique_ptr<Client>> users;
    for (int i = 0; i < n; i++) {
        users.push_back(std::make_unique<Client>());
        EXPECT_TRUE(users.back()->connect(port)) << i;
        EXPECT_TRUE(ok(users.back()->login("admin", "lumen406"))) << i;
    }
    return users;
}

// Each logged-in client is still there and answered.
void expect_all_served(const std::vector<std::unique_ptr<Client>>& users) {
    for (size_t i = 0; i < users.size(); i++)
        EXPECT_EQ(users[i]->ask(kPing), kPong) << "logged-in client " << i << " was closed";
}

// With few descriptors, one address opening connections that never log in
// (a thousand a second), far more than the server can hold, takes only its
// share: its oldest silent connection is told why and closed to make room
// for the next. Meanwhile new clients from the same address (the local
// administrator's) still connect, log in and are served, and the logged-in
// clients are never closed.
TEST(NotLoggedIn, FloodFromOneAddressLeavesOthersServed) {
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nCONNECTION_WORKERS=2\nPENDING_LOGIN_SHARE_PERCENT=50\n");
    srv.set_fd_limit(128);  // room for 96 connections; 48 not logged in per address
    ASSERT_TRUE(srv.start()) << srv.last_error();
    std::vector<std::unique_ptr<Client>> users = logged_in_clients(srv.port(), 8);
    FrameClient oldest;
    ASSERT_TRUE(oldest.connect(srv.port()));

    SilentFlood flood(srv.port(), 400, 1000);
    std::string reply;
    ASSERT_TRUE(oldest.read_frame(&reply)) << "the oldest silent connection was not told";
    EXPECT_EQ(reply, kGaveWay);
    EXPECT_TRUE(oldest.wait_closed());
    auto until = std::chrono::steady_clock::now() + 10s;
    while (flood.opened() < 300 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(flood.opened(), 300) << "the flood stalled";
    for (int i = 0; i < 5; i++) {
        Client c;
        ASSERT_TRUE(c.connect(srv.port()));
        std::string r = c.login("admin", "lumen406");
        ASSERT_TRUE(ok(r)) << "client " << i << " shut out: " << r;
        EXPECT_EQ(c.ask(kPing), kPong);
    }
    Client remote;
    if (remote.connect_from(srv.port(), "127.0.0.2")) {
        EXPECT_TRUE(ok(remote.login("admin", "lumen406"))) << "another address shut out";
    }
    flood.stop();
    expect_all_served(users);
    EXPECT_EQ(srv.stop(), 0);
}

// When the connections not logged in fill what the logged-in clients leave
// of the cap, a newcomer closes the oldest of them (told why), never a
// logged-in client; once only logged-in clients are left, it is refused.
TEST(NotLoggedIn, FullCapGivesWayOnlyWithConnectionsNotLoggedIn) {
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nCONNECTION_WORKERS=2\nPENDING_LOGIN_SHARE_PERCENT=100\n");
    srv.set_fd_limit(96);  // room for 72 connections
    ASSERT_TRUE(srv.start()) << srv.last_error();
    std::vector<std::unique_ptr<Client>> users = logged_in_clients(srv.port(), 66);
    // Six silent connections fill the cap; each further one closes the
    // oldest silent one.
    std::vector<std::unique_ptr<FrameClient>> silent;
    std::string reply;
    for (int i = 0; i < 12; i++) {
        silent.push_back(std::make_unique<FrameClient>());
        ASSERT_TRUE(silent.back()->connect(srv.port()));
        // Seen by the server before the next one comes.
        ASSERT_TRUE(silent.back()->request(kPing, &reply)) << i;
        ASSERT_EQ(reply, kPong) << i;
    }
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(silent[i]->read_frame(&reply)) << i;
        EXPECT_EQ(reply, kGaveWay) << i;
        EXPECT_TRUE(silent[i]->wait_closed()) << i;
    }
    // Clients that log in take the other six places, each closing a silent
    // connection; then a newcomer finds only logged-in clients and is refused.
    for (int i = 0; i < 6; i++) {
        users.push_back(std::make_unique<Client>());
        ASSERT_TRUE(users.back()->connect(srv.port()));
        ASSERT_TRUE(ok(users.back()->login("admin", "lumen406"))) << "late client " << i;
        ASSERT_TRUE(silent[6 + i]->read_frame(&reply)) << i;
        EXPECT_EQ(reply, kGaveWay) << i;
    }
    FrameClient refused;
    ASSERT_TRUE(refused.connect(srv.port()));
    ASSERT_TRUE(refused.read_frame(&reply));
    EXPECT_EQ(reply, R"({"ok":false,"error":"server busy: too many connections"})");
    expect_all_served(users);
    EXPECT_EQ(srv.stop(), 0);
}

// After five failures of one (address, user) pair its attempts go one at a
// time, each a growing delay after the one before failed, and are never
// refused: the right password logs in at its turn. The waits hold no worker
// (the server has one here): other clients are answered meanwhile. Another
// local address is the same client to the throttle: paced too, it still
// logs in at its turn.
TEST(LoginThrottle, PacesTheFailingPairWithoutLockingItOut) {
    using Clock = std::chrono::steady_clock;
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nCONNECTION_WORKERS=1\n");
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client admin;
    ASSERT_TRUE(admin.connect(srv.port()));
    ASSERT_TRUE(ok(admin.login("admin", "lumen406")));
    ASSERT_TRUE(ok(admin.sql("CHANGE PASSWORD 'adm-pw'")));
    ASSERT_TRUE(ok(admin.sql("CREATE USER bob IDENTIFIED BY 'bob-pw'")));

    Client attacker;
    ASSERT_TRUE(attacker.connect(srv.port()));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(json_get(attacker.login("bob", "guess"), "error"), "invalid username or password")
            << i;
    }
    // Two guesses at once: each reply's time of arrival, read on its own
    // thread, while a ping on a third connection is answered at once.
    const std::string guess = R"({"action":"login","username":"bob","password":"guess"})";
    FrameClient first, second, bystander;
    ASSERT_TRUE(first.connect(srv.port()));
    ASSERT_TRUE(second.connect(srv.port()));
    ASSERT_TRUE(bystander.connect(srv.port()));
    auto read_at = [](FrameClient* c, std::string* reply) {
        bool got = c->read_frame(reply);
        return std::make_pair(got, Clock::now());
    };
    auto sent = Clock::now();
    ASSERT_TRUE(first.send_frame(guess));
    ASSERT_TRUE(second.send_frame(guess));
    std::string r1, r2, reply;
    auto later = std::async(std::launch::async, read_at, &second, &r2);
    ASSERT_TRUE(bystander.request(kPing, &reply));
    EXPECT_EQ(reply, kPong);
    EXPECT_LT(Clock::now() - sent, 400ms) << "the ping waited for the logins";
    auto [got1, t1] = read_at(&first, &r1);
    auto [got2, t2] = later.get();
    ASSERT_TRUE(got1 && got2);
    EXPECT_EQ(json_get(r1, "error"), "invalid username or password");
    EXPECT_EQ(json_get(r2, "error"), "invalid username or password");
    EXPECT_GE(std::min(t1, t2) - sent, 400ms) << "a paced guess was answered at once";
    EXPECT_GE(std::max(t1, t2) - std::min(t1, t2), 800ms)
        << "the two guesses were not answered one at a time";

    // The right password waits for its turn too, and logs in.
    Client right;
    ASSERT_TRUE(right.connect(srv.port()));
    std::string r = right.login("bob", "bob-pw");
    EXPECT_TRUE(ok(r)) << "the right password was refused: " << r;

    // The pair is clear again.
    Client again;
    ASSERT_TRUE(again.connect(srv.port()));
    EXPECT_TRUE(ok(again.login("bob", "bob-pw")));

    for (int i = 0; i < 6; i++) attacker.login("bob", "guess");
    Client other;
    if (!other.connect_from(srv.port(), "127.0.0.2")) {
        EXPECT_EQ(srv.stop(), 0);
        GTEST_SKIP() << "127.0.0.2 not usable as a source address here";
    }
    EXPECT_TRUE(ok(other.login("bob", "bob-pw"))) << "same user from another address refused";
    EXPECT_EQ(srv.stop(), 0);
}

// Waits for cond, checking every few milliseconds; false when it did not
// hold within the deadline (a fault in the server, not a slow machine).
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Local processes looping wrong administrator logins share the
// administrator's (address, user) pair and keep its turns taken; the
// administrator's right password is still answered within the throttle's
// longest wait (4 s), not after every guess queued before it.
TEST(LoginThrottle, AdministratorGetsInWhileLocalProcessesGuess) {
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nCONNECTION_WORKERS=2\n");
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client admin;
    ASSERT_TRUE(admin.connect(srv.port()));
    ASSERT_NO_FATAL_FAILURE(login_admin_as(admin, "adm-pw"));

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> guessers;
    for (int g = 0; g < 8; g++) {
        guessers.emplace_back([&] {
            FrameClient c;
            if (!c.connect(srv.port())) return;
            const std::string guess = R"({"action":"login","username":"admin","password":"x"})";
            std::string reply;
            while (!stop && c.send_frame(guess)) {
                // A paced guess waits up to seconds: the loop must notice stop.
                pollfd p{c.fd(), POLLIN, 0};
                while (!stop && poll(&p, 1, 50) == 0) {}
                if (stop || !c.read_frame(&reply)) return;
                if (json_get(reply, "error") == "invalid username or password") failures++;
            }
        });
    }
    // The pair is paced and its guessers are queued for their turns.
    EXPECT_TRUE(wait_for([&] { return failures >= 12; })) << "the guessers stalled";
    const auto asked = std::chrono::steady_clock::now();
    Client right;
    ASSERT_TRUE(right.connect(srv.port()));
    const std::string r = right.login("admin", "adm-pw");
    const auto took = std::chrono::steady_clock::now() - asked;
    stop = true;
    for (auto& t : guessers) t.join();
    EXPECT_TRUE(ok(r)) << r;
    EXPECT_LT(took, 6s) << "the right password waited behind the guesses";
    EXPECT_EQ(srv.stop(), 0);
}

// The number of threads of a process, from /proc; -1 when unreadable.
int thread_count(pid_t pid) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : atoi(status.c_str() + at + 9);
}

size_t held_syncs(const FaultInjection& faults) {
    const std::string log = faults.log();
    size_t n = 0;
    for (size_t p = 0; (p = log.find("hold ", p)) != std::string::npos; p++) n++;
    return n;
}

constexpr const char* kDefaultLog = "databases/default/main.wal";

// A connection logged in as the administrator (password pw), for raw frames.
void frame_login(FrameClient& c, int port, const std::string& pw) {
    ASSERT_TRUE(c.connect(port));
    std::string r;
    ASSERT_TRUE(
        c.request(R"({"action":"login","username":"admin","password":)" + jstr(pw) + "}", &r));
    ASSERT_TRUE(ok(r)) << r;
}

std::string insert_frame(int id) {
    return R"j({"action":"sql","sql":"INSERT INTO t VALUES ()j" + std::to_string(id) +
           R"j(, 1)"})j";
}

// The connections not logged in that workers hold (each waiting for the one
// worker, which a write waiting for its sync keeps) are passed over, however
// many of the oldest they are: a newcomer finding the cap reached closes the
// oldest silent connection behind them and is taken, never refused.
TEST(NotLoggedIn, NewcomerClosesASilentConnectionBehindBusyOnes) {
    TestServer srv;
    srv.set_config(
        "AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=1\nSTAND_IN_WORKERS=0\n"
        "WAL_SYNC_EVERY=1\nCOMMIT_GROUP_WAIT_MS=0\nPENDING_LOGIN_SHARE_PERCENT=100\n");
    srv.set_fd_limit(256);  // room for 192 connections, and 64 descriptors for the files
    FaultInjection faults(srv);
    if (!faults.available()) GTEST_SKIP() << faults.why_unavailable();
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client admin;
    ASSERT_TRUE(admin.connect(srv.port()));
    ASSERT_NO_FATAL_FAILURE(login_admin_as(admin, "adm-pw"));
    ASSERT_TRUE(ok(admin.sql("CREATE TABLE t (id int PRIMARY KEY, v int)")));
    // The 20 oldest connections not logged in, taken in by the server.
    std::vector<std::unique_ptr<FrameClient>> talkers;
    std::string reply;
    for (int i = 0; i < 20; i++) {
        talkers.push_back(std::make_unique<FrameClient>());
        ASSERT_TRUE(talkers.back()->connect(srv.port()));
        ASSERT_TRUE(talkers.back()->request(kPing, &reply));
    }

    FrameClient writer;
    ASSERT_NO_FATAL_FAILURE(frame_login(writer, srv.port(), "adm-pw"));
    faults.set(std::string("sync ") + kDefaultLog + " hold\n");
    ASSERT_TRUE(writer.send_frame(insert_frame(1)));
    ASSERT_TRUE(wait_for([&] { return held_syncs(faults) > 0; })) << faults.log();

    // Each of them now waits for the worker with a request. The server marks
    // them held as their requests arrive, before it takes anyone who came
    // after.
    for (auto& t : talkers) ASSERT_TRUE(t->send_frame(kPing));
    // Silent ones fill the rest of the cap.
    std::vector<std::unique_ptr<FrameClient>> silent;
    for (int i = 0; i < 192 - 2 - 20; i++) {
        silent.push_back(std::make_unique<FrameClient>());
        ASSERT_TRUE(silent.back()->connect(srv.port()));
    }
    FrameClient newcomer;
    ASSERT_TRUE(newcomer.connect(srv.port()));
    ASSERT_TRUE(silent[0]->read_frame(&reply)) << "no connection made room for the newcomer";
    EXPECT_EQ(reply, kGaveWay);
    EXPECT_TRUE(silent[0]->wait_closed());
    pollfd p{newcomer.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the newcomer was refused";

    faults.clear();
    ASSERT_TRUE(writer.read_frame(&reply));
    EXPECT_TRUE(ok(reply)) << reply;
    for (auto& t : talkers) {
        ASSERT_TRUE(t->read_frame(&reply));
        EXPECT_EQ(reply, kPong);
    }
    ASSERT_TRUE(
        newcomer.request(R"({"action":"login","username":"admin","password":"adm-pw"})", &reply));
    EXPECT_TRUE(ok(reply)) << reply;
    EXPECT_EQ(srv.stop(), 0);
}

// Writers waiting for a held sync make stand-in workers start, no more than
// STAND_IN_WORKERS; once the writes are answered and nothing needs them the
// stand-ins end, and SHOW WORKERS reports them. The first round also starts
// whatever threads of its own the log starts at its first busy moment, so
// the second is counted against a settled server.
TEST(StandIns, StayWithinTheirCapAndEndOnceIdle) {
    TestServer srv;
    srv.set_config(
        "AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=2\nSTAND_IN_WORKERS=3\n"
        "WAL_SYNC_EVERY=1\nCOMMIT_GROUP_WAIT_MS=0\n");
    FaultInjection faults(srv);
    if (!faults.available()) GTEST_SKIP() << faults.why_unavailable();
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client admin;
    ASSERT_TRUE(admin.connect(srv.port()));
    ASSERT_NO_FATAL_FAILURE(login_admin_as(admin, "adm-pw"));
    ASSERT_TRUE(ok(admin.sql("CREATE TABLE t (id int PRIMARY KEY, v int)")));
    std::vector<std::unique_ptr<FrameClient>> writers;
    for (int i = 0; i < 12; i++) {
        writers.push_back(std::make_unique<FrameClient>());
        ASSERT_NO_FATAL_FAILURE(frame_login(*writers.back(), srv.port(), "adm-pw"));
    }
    auto stand_ins = [&](const char* member) {
        return json_get(json_get(admin.ask(R"({"action":"show_workers"})"), "workers"), member);
    };
    int next_id = 1;
    // Every writer sends an INSERT while the log's sync is held; once the
    // stand-ins have started, the sync is let go and every write answered.
    // The most threads seen meanwhile.
    auto held_round = [&](int base) {
        faults.set(std::string("sync ") + kDefaultLog + " hold\n");
        for (auto& w : writers) EXPECT_TRUE(w->send_frame(insert_frame(next_id++)));
        int most = 0;
        auto seen = [&] {
            const int n = thread_count(srv.pid());
            most = std::max(most, n);
            return n;
        };
        EXPECT_TRUE(wait_for([&] { return seen() >= base + 3; })) << "no stand-in started";
        // The writes taken wait for the sync; stand-ins that could start for
        // the others have started by now.
        for (int i = 0; i < 100; i++) {
            seen();
            std::this_thread::sleep_for(2ms);
        }
        faults.clear();
        std::string reply;
        for (auto& w : writers) {
            EXPECT_TRUE(w->read_frame(&reply));
            EXPECT_TRUE(ok(reply)) << reply;
            seen();
        }
        return most;
    };

    held_round(thread_count(srv.pid()));
    EXPECT_EQ(stand_ins("stand_in_workers_max"), "3");
    EXPECT_TRUE(wait_for([&] { return stand_ins("stand_in_workers") == "0"; }, 30s))
        << "the stand-ins did not end: " << stand_ins("stand_in_workers");

    const int base = thread_count(srv.pid());
    ASSERT_GT(base, 0);
    EXPECT_LE(held_round(base), base + 3) << "more stand-ins than STAND_IN_WORKERS";
    EXPECT_TRUE(wait_for([&] { return thread_count(srv.pid()) <= base; }, 30s))
        << "threads did not come back: " << thread_count(srv.pid()) << ", " << base << " before";
    EXPECT_EQ(srv.stop(), 0);
}

// With MAX_REPLY_MB=1 a SELECT or a join whose reply would pass 1 MiB gets
// the limit message; a smaller one and a cursor over the same rows answer.
TEST(ReplyLimit, LargeRepliesAnswerTheLimitMessage) {
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nMAX_REPLY_MB=1\n");
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client c;
    ASSERT_TRUE(c.connect(srv.port()));
    ASSERT_TRUE(ok(c.login("admin", "lumen406")));
    ASSERT_TRUE(ok(c.sql("CHANGE PASSWORD 'adm-pw'")));
    ASSERT_TRUE(ok(c.sql("CREATE TABLE t (id int PRIMARY KEY, k int, pad string)")));
    const std::string pad(500, 'p');
    for (int batch = 0; batch < 6; batch++) {  // 3,000 rows of about 530 bytes
        std::string sql = "INSERT INTO t VALUES ";
        for (int i = 0; i < 500; i++) {
            int id = batch * 500 + i;
            sql += (i ? ", (" : "(") + std::to_string(id) + ", 1, '" + pad + "')";
        }
        std::string r = c.sql(sql);
        ASSERT_TRUE(ok(r)) << r.substr(0, 200);
    }
    const std::string limit_msg = "reply too large (limit 1 MiB): narrow the query or use a cursor";
    const struct {
        const char* sql;
        const char* error;  // "" = answered
    } cases[] = {
        {"SELECT * FROM t", limit_msg.c_str()},
        {"SELECT * FROM t ORDER BY id", limit_msg.c_str()},
        {"SELECT * FROM t a JOIN t b ON a.k = b.k", limit_msg.c_str()},
        {"SELECT * FROM t WHERE id < 1000", ""},
        {"SELECT k, COUNT(*) FROM t GROUP BY k", ""},
    };
    for (const auto& k : cases) {
        std::string r = c.sql(k.sql);
        EXPECT_EQ(json_get(r, "error"), k.error) << k.sql << " -> " << r.substr(0, 200);
    }
    std::string r = c.ask(R"({"action":"cursor_open","sql":"SELECT * FROM t","fetch":100})");
    EXPECT_EQ(json_get(r, "ok"), "true") << r.substr(0, 200);
    EXPECT_EQ(c.ask(kPing), kPong);
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
