// Hostile-load benchmark for a running kyreldb_server over loopback
// (bench/hostile_bench.sh starts the server and drives it). Each scenario
// measures one cost that idle or hostile clients must not put on the others:
//
//   idle    8 clients run primary-key SELECTs for --seconds; then --idle
//           sockets are opened (never logged in, never sending) and the 8
//           clients run again; the idle sockets are closed, and the pair of
//           runs is repeated once. Reports both p99 latencies and their ratio.
//           The idle sockets come from --idle-sources loopback addresses
//           (127.0.0.2 and on), as from many hosts: the server keeps only a
//           share of its connections for each address that does not log in.
//   logins  one client runs single-row INSERTs for --seconds; then 16
//           connections send failed logins of user "victim" (paced to
//           --login-rate in all) while the client runs again; the pair of
//           runs is repeated once. Reports both INSERT p95 figures,
//           their ratio and the failed-login rate reached (the server
//           answers a guessing pair's attempts one at a time).
//   join    a self-join of --join-rows rows on one constant column (a reply
//           of about 2 GB); reports the answer and the server's peak resident
//           memory during the query (--server-pid, /proc/PID/status VmHWM
//           after resetting it through /proc/PID/clear_refs).
//   pending 8 clients run primary-key SELECTs while a ninth connects, logs
//           in, runs one SELECT and closes, over and over, for --seconds;
//           then the same while one thread opens connections that never log
//           in as fast as it can, keeping the newest --pending of them open
//           (those the server closes included); the pair of runs is
//           repeated once. Reports the SELECT p99 and the new clients'
//           p99 (connect to answer) alone and under the flood, and how many
//           new clients got in.
//   cursors 8 clients run primary-key SELECTs while a ninth (the
//           administrator) opens, reads and closes a cursor over and over;
//           then --cursor-conns connections of one READ user each open
//           --cursor-each cursors over a table of --cursor-rows rows and
//           hold them while the same runs again. Reports both SELECT p99
//           figures, the cursors opened and refused, how many of the other
//           user's cursors opened in each run, and the server's resident
//           memory before, with and after the cursors (--server-pid).
//   scanners one client runs primary-key SELECTs while a second logs in
//           afresh (connect to answer) every 100 ms, for --seconds; then
//           the same while --scanners connections of one READ user loop
//           `SELECT grp, COUNT(*) FROM flood GROUP BY grp` over a table of
//           --flood-rows rows. Reports the SELECT p50 and p99 and the
//           logins' median and maximum, alone and beside the scanners, and
//           the scans answered.
//   churn   a newcomer connects and logs in, closes, and does so again, for
//           --seconds; then the same while one thread opens connections that
//           never log in from --churn-sources local addresses (127.0.0.2 and
//           on), as fast as it can, keeping the newest --pending open and
//           closing the oldest. Reports the newcomers refused and their p99
//           login (connect to answer) alone and under the flood.
//   slowsync  against a second server (--slow-port, --slow-pid) whose log
//           syncs are made --slow-ms slower through the fault library
//           (--fault-file; WAL_SYNC_EVERY=1): --slow-writers clients insert
//           for --seconds, then stop. Reports the server's threads before,
//           at most meanwhile and how long after the writers stopped they
//           were back, and a client's primary-key SELECT p99 alone and beside
//           the writers.
//   call    a READ user's CALL of a procedure that loops a GROUP BY over a
//           table of --call-rows rows (--call-loops passes): an INSERT into
//           another database and a fresh login, one after another, alone
//           and while the CALL runs. Reports their median and longest times.
//   guessers  the administrator logs in on a fresh connection, a few times;
//           then the same while --guessers local connections loop wrong
//           administrator logins (the administrator's own address and
//           name). Reports the login's time alone and under the guessers.
//           Run it last: the administrator's logins stay slowed for a
//           minute after the guesses end.
//
// The router scenarios need a router in front of the server (--router-port,
// --router-pid, --router-password: its administrator "admin"; the router
// routes database hostile to the server and has the READ user "flooder"
// with password "flooder-pw" and the READ user "other", password
// "other-pw", on it):
//   router-frames  8 clients run primary-key SELECTs through the router; then
//           --frame-conns connections each announce a frame of 8 MiB, send
//           one byte of it and nothing more, and stay open while the 8 run
//           again. Reports the router's resident memory before and at its
//           peak (reset first through /proc/PID/clear_refs) and both p99s.
//   router-places  the router administrator logs in, over and over, alone;
//           then "flooder" logs in on new connections until the router
//           refuses one, and holds them; then 50 logins of "other" are tried
//           and the administrator logs in over and over again. Reports how
//           many places the flooder took and why it was refused, the other
//           user's logins that got in, and the administrator's logins in and
//           their p99, alone and beside the flood. Run once with the
//           router's configuration as it is, then (with --router-config, the
//           file, and a reload) once more with CLIENT_USER_SHARE_PERCENT=100,
//           so that one user holds every place but those kept for
//           administrators.
//   router-accepts  one thread opens connections that never log in as fast
//           as it can for --seconds, keeping the newest --pending open, first
//           against the server, then against the router. Reports both
//           numbers of connections opened.
//   reload  8 clients run primary-key SELECTs alone for --seconds; then
//           --reload-rounds rounds of CREATE TABLE, --reload-rows rows loaded
//           and DROP TABLE run while the 8 clients run again. Reports both
//           p99 figures, the server's row memory before and after the
//           rounds, and the writes refused.
//   queue   a table of --queue-rows rows; 8 clients run primary-key SELECTs
//           alone, then again while 8 writers make --queue-pairs
//           insert-and-delete pairs on it at a constant row count (a table
//           is dropped every 50,000 pairs, whose checkpoint stands for the
//           ones a busy server runs). Reports both p99 figures, the table's
//           row memory after a checkpoint before and after the pairs, and
//           the writes refused.
//   replies 8 clients run primary-key SELECTs alone, then again while
//           --reply-clients connections of one READ user each read a table
//           of --reply-rows rows (a reply of about 44 MiB) at once, over and
//           over. Reports both p99 figures, the replies answered and
//           refused, and the server's peak resident memory against its
//           memory limit.
//
// Result lines on standard output:
//   hostile idle: p99 <us> us alone, <us> us with <n> idle sockets (ratio <r>)
//   hostile logins: p95 <us> us alone, <us> us under <n> failed logins/s (ratio <r>)
//   hostile join: <answer>; peak resident <MiB> MiB (before <MiB> MiB)
//   hostile pending: p99 <us> us alone, <us> us under a flood of <n> sockets not
//     logged in (ratio <r>); new clients <n>/<n> in, p99 <us> us alone, <n>/<n>
//     in, p99 <us> us under the flood (ratio <r>)
//   hostile cursors: p99 <us> us alone, <us> us with <n> cursors of one READ
//     user open (ratio <r>); ...
//   hostile churn: new clients <n>/<n> in, p99 login <ms> ms alone; <n>/<n> in
//     (<n> refused), p99 login <ms> ms under a churning flood of <n> sockets
//     from <n> addresses (ratio <r>)
//   hostile slowsync: threads <n> before, at most <n> beside <n> writers on
//     <ms> ms syncs, back to <n> <s> s after they stopped; PK SELECT p99 <us>
//     us alone, <us> us beside them (ratio <r>)
//   hostile call: INSERT <ms> ms (max <ms>) and login <ms> ms (max <ms>)
//     alone; <ms> ms (max <ms>) and <ms> ms (max <ms>) beside a CALL of <s> s
//   hostile guessers: the administrator's login <ms> ms alone (max <ms>),
//     <ms> ms under <n> local guessers (max <ms>; ...)
//   hostile router-frames: router resident <MiB> MiB before, peak <MiB> MiB with
//     <n> connections announcing 8 MiB; p99 <us> us alone, <us> us beside them
//     (ratio <r>)
//   hostile router-places (<settings>): ...; administrator logins <n>/<n> in,
//     p99 <us> us alone, <n>/<n> in, p99 <us> us beside the flood
//   hostile router-accepts: <n> connections opened in <s> s against the server,
//     <n> against the router (ratio <r>)
//   hostile scanners: p50 <us> us / p99 <us> us alone, p50 <us> us / p99 <us> us
//     beside <n> scanners over <n> rows (p99 ratio <r>); a fresh login p50
//     <ms> ms / max <ms> ms alone, p50 <ms> ms / max <ms> ms beside them; <n> scans answered
//   hostile reload: p99 <us> us alone, <us> us under <n> drop-and-reload rounds
//     (ratio <r>); row memory <MiB> MiB before, <MiB> MiB after (ratio <r>);
//     <n> writes refused
//   hostile queue: p99 <us> us alone, <us> us under <n> insert-and-delete
//     pairs (ratio <r>); queue row memory <MiB> MiB before, <MiB> MiB after
//     (ratio <r>), all rows <MiB> MiB before, <MiB> MiB after; <n> writes
//     refused
//   hostile replies: p99 <us> us alone, <us> us under <n> parallel replies of
//     <MiB> MiB (ratio <r>); <n> answered, <n> refused; peak resident <MiB> MiB
//     (memory limit <MiB> MiB, ratio <r>)
// Exit status 1 when a scenario could not run.
//
// Usage: kyrel_hostile --port P --password PW
//          [--scenario idle,logins,join,pending,cursors,reload,queue,replies,churn,
//                      slowsync,call,guessers,router-frames,router-places,
//                      router-accepts,scanners]
//          [--seconds 10] [--idle 10000] [--idle-sources 10] [--login-rate 4000]
//          [--join-rows 3200] [--pending 19000] [--cursor-conns 32] [--cursor-each 16]
//          [--cursor-rows 200000] [--server-pid PID] [--churn-sources 20]
//          [--slow-port P --slow-pid PID --fault-file F] [--slow-writers 300]
//          [--slow-ms 20] [--guessers 16] [--call-rows 100000] [--call-loops 300]
//          [--router-port P] [--router-pid PID] [--router-password PW]
//          [--router-config FILE] [--frame-conns 2000] [--scanners 16]
//          [--flood-rows 5000000] [--reload-rounds 1000] [--reload-rows 50000]
//          [--queue-rows 70000] [--queue-pairs 1000000] [--reply-rows 160000]
//          [--reply-clients 16]
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Conn;
using bench::jstr;

int connect_to(int port) { return bench::connect_loopback(port); }

bool is_ok(const std::string& r) { return r.find("\"ok\":true") != std::string::npos; }

struct Options {
    int port = 0;
    std::string password;
    std::vector<std::string> scenarios{"idle",  "logins",   "join", "pending", "cursors",
                                       "churn", "slowsync", "call", "guessers"};
    int seconds = 10;
    int idle = 10000;
    int idle_sources = 10;
    int login_rate = 4000;
    int join_rows = 3200;
    int pending = 19000;
    int cursor_conns = 32;
    int cursor_each = 16;
    int cursor_rows = 200000;
    int scanners = 16;
    int flood_rows = 5000000;
    int reload_rounds = 1000;
    int reload_rows = 50000;
    int queue_rows = 70000;
    int queue_pairs = 1000000;
    int reply_rows = 160000;
    int reply_clients = 16;
    int server_pid = 0;
    int churn_sources = 20;
    int slow_port = 0;
    int slow_pid = 0;
    std::string fault_file;
    int slow_writers = 300;
    int slow_ms = 20;
    int guessers = 16;
    int call_rows = 100000;
    int call_loops = 300;
    int router_port = 0;
    int router_pid = 0;
    std::string router_password;
    std::string router_config;
    int frame_conns = 2000;
};

// A logged-in connection using the bench database.
bool open_session(const Options& o, Conn* c, std::string* why) {
    std::string r;
    if (!c->open(o.port)) return *why = "cannot connect", false;
    if (!c->login("admin", o.password, &r) || !is_ok(r)) return *why = "login: " + r, false;
    if (!c->sql("USE hostile", &r) || !is_ok(r)) return *why = "USE: " + r, false;
    return true;
}

double percentile(std::vector<int64_t>* us, double p) {
    if (us->empty()) return 0;
    std::sort(us->begin(), us->end());
    size_t i = static_cast<size_t>(p * static_cast<double>(us->size() - 1));
    return static_cast<double>((*us)[i]);
}

// Runs clients threads of body(conn, rng) for the given seconds; each call's
// latency in microseconds goes into the result. false when a request failed.
template <typename Body>
bool timed_clients(const Options& o, int clients, Body body, std::vector<int64_t>* out) {
    std::vector<std::vector<int64_t>> lat(clients);
    std::atomic<bool> failed{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < clients; t++) {
        ts.emplace_back([&, t] {
            Conn c;
            std::string why;
            if (!open_session(o, &c, &why)) {
                fprintf(stderr, "kyrel_hostile: %s\n", why.c_str());
                failed = true;
                return;
            }
            std::mt19937 rng(static_cast<unsigned>(t + 1));
            const auto end = Clock::now() + std::chrono::seconds(o.seconds);
            while (Clock::now() < end && !failed) {
                auto t0 = Clock::now();
                if (!body(c, rng)) {
                    failed = true;
                    return;
                }
                lat[t].push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0)
                        .count());
            }
        });
    }
    for (auto& t : ts) t.join();
    for (auto& l : lat) out->insert(out->end(), l.begin(), l.end());
    return !failed;
}

bool setup(const Options& o) {
    Conn c;
    std::string r;
    if (!c.open(o.port) || !c.login("admin", o.password, &r) || !is_ok(r)) {
        fprintf(stderr, "kyrel_hostile: admin login failed: %s\n", r.c_str());
        return false;
    }
    c.sql("CREATE USER victim IDENTIFIED BY 'victim-pw'", &r);
    c.sql("CREATE DATABASE hostile", &r);
    if (!c.sql("USE hostile", &r) || !is_ok(r)) return false;
    c.sql("CREATE TABLE items (id int PRIMARY KEY, v int)", &r);
    c.sql("CREATE TABLE ins (id int PRIMARY KEY, v int)", &r);
    for (int b = 0; b < 10; b++) {
        std::string s = "INSERT INTO items VALUES ";
        for (int i = 0; i < 1000; i++) {
            int id = b * 1000 + i + 1;
            s += (i ? ",(" : "(") + std::to_string(id) + "," + std::to_string(id % 97) + ")";
        }
        c.sql(s, &r);
    }
    return true;
}

// The primary-key SELECT the measured clients run.
bool pk_select(Conn& c, std::mt19937& rng) {
    std::string r;
    return c.sql("SELECT * FROM items WHERE id = " + std::to_string(rng() % 10000 + 1), &r) &&
           is_ok(r);
}

int run_idle(const Options& o) {
    auto select = pk_select;
    // Two rounds of (alone, crowded), so that a change in the machine's
    // other load during the run weighs on both figures alike.
    std::vector<int64_t> alone, crowded;
    size_t still_open = 0;
    bool ran = true;
    for (int round = 0; round < 2 && ran; round++) {
        if (!timed_clients(o, 8, select, &alone)) return 1;
        std::vector<int> idle;
        idle.reserve(static_cast<size_t>(o.idle));
        for (int i = 0; i < o.idle; i++) {
            const std::string source = "127.0.0." + std::to_string(2 + i % o.idle_sources);
            int fd = bench::connect_loopback(o.port, source.c_str());
            if (fd < 0) {
                fprintf(stderr, "kyrel_hostile: idle socket %d: %s\n", i, strerror(errno));
                break;
            }
            idle.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the accepts settle
        ran = timed_clients(o, 8, select, &crowded);
        // Still open (not refused or closed) at the end: a read finds nothing.
        still_open = 0;
        for (int fd : idle) {
            char b;
            if (recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) still_open++;
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the closes settle
    }
    if (!ran) return 1;
    double a = percentile(&alone, 0.99), b = percentile(&crowded, 0.99);
    printf(
        "hostile idle: p99 %.0f us alone, %.0f us with %zu idle sockets (ratio %.2f); "
        "%zu + %zu requests\n",
        a, b, still_open, a > 0 ? b / a : 0, alone.size(), crowded.size());
    return 0;
}

int run_logins(const Options& o) {
    std::atomic<int> next_id{1};
    auto insert = [&](Conn& c, std::mt19937&) {
        std::string r;
        return c.sql("INSERT INTO ins VALUES (" + std::to_string(next_id++) + ", 1)", &r) &&
               is_ok(r);
    };
    // Two rounds of (alone, attacked), as in run_idle.
    std::vector<int64_t> alone, attacked;
    long n = 0;
    double secs = 0;
    bool ran = true;
    for (int round = 0; round < 2 && ran; round++) {
        if (!timed_clients(o, 1, insert, &alone)) return 1;
        std::atomic<bool> stop{false};
        std::atomic<long> attempts{0};
        std::vector<std::thread> attackers;
        const int per_conn = std::max(1, o.login_rate / 16);
        for (int t = 0; t < 16; t++) {
            attackers.emplace_back([&] {
                // Its own socket: a paced guess may wait seconds for its
                // answer, and the run must not wait for it at the end.
                int fd = connect_to(o.port);
                if (fd < 0) return;
                const std::string guess =
                    R"({"action":"login","username":"victim","password":"wrong-guess"})";
                const auto gap = std::chrono::microseconds(1000000 / per_conn);
                auto due = Clock::now();
                std::string r;
                while (!stop) {
                    if (kyrel_frame_send(fd, guess.data(), guess.size(), MSG_NOSIGNAL) != 0) break;
                    pollfd p{fd, POLLIN, 0};
                    while (!stop && poll(&p, 1, 50) == 0) {}
                    uint32_t n = 0;
                    if (stop || kyrel_frame_recv_header(fd, &n) != KYREL_FRAME_OK) break;
                    r.resize(n);
                    if (kyrel_recv_all(fd, r.data(), r.size()) != 0) break;
                    attempts++;
                    due += gap;
                    std::this_thread::sleep_until(due);
                }
                ::close(fd);
            });
        }
        auto t0 = Clock::now();
        ran = timed_clients(o, 1, insert, &attacked);
        n += attempts.load();
        secs += std::chrono::duration<double>(Clock::now() - t0).count();
        stop = true;
        for (auto& t : attackers) t.join();
    }
    if (!ran) return 1;
    double a = percentile(&alone, 0.95), b = percentile(&attacked, 0.95);
    printf("hostile logins: p95 %.0f us alone, %.0f us under %.0f failed logins/s (ratio %.2f)\n",
           a, b, n / secs, a > 0 ? b / a : 0);
    return 0;
}

// Resident memory figures of the server in KiB: VmHWM (peak) or VmRSS.
long proc_kib(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field) + 1);
    return -1;
}

int run_join(const Options& o) {
    Conn c;
    std::string why, r;
    if (!open_session(o, &c, &why)) return fprintf(stderr, "kyrel_hostile: %s\n", why.c_str()), 1;
    c.sql("CREATE TABLE jn (id int PRIMARY KEY, k int, pad string)", &r);
    const std::string pad(60, 'p');
    for (int b = 0; b * 400 < o.join_rows; b++) {
        std::string s = "INSERT INTO jn VALUES ";
        for (int i = 0; i < 400 && b * 400 + i < o.join_rows; i++)
            s += (i ? ",(" : "(") + std::to_string(b * 400 + i) + ",1,'" + pad + "')";
        if (!c.sql(s, &r) || !is_ok(r)) return fprintf(stderr, "insert: %s\n", r.c_str()), 1;
    }
    long before = -1;
    if (o.server_pid > 0) {
        std::ofstream("/proc/" + std::to_string(o.server_pid) + "/clear_refs") << "5";
        before = proc_kib(o.server_pid, "VmRSS:");
    }
    auto t0 = Clock::now();
    if (!c.sql("SELECT * FROM jn a JOIN jn b ON a.k = b.k", &r)) return 1;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    long peak = o.server_pid > 0 ? proc_kib(o.server_pid, "VmHWM:") : -1;
    std::string answer = r.size() > 160 ? r.substr(0, 160) + "..." : r;
    printf("hostile join: %s (%zu bytes, %.0f ms); peak resident %ld MiB (before %ld MiB)\n",
           answer.c_str(), r.size(), ms, peak / 1024, before / 1024);
    return 0;
}

// One run of 8 SELECT clients for --seconds beside a ninth client that calls
// side() over and over: the SELECT latencies, and those of the side calls
// that succeeded with how many were tried.
struct Run {
    std::vector<int64_t> selects;
    std::vector<int64_t> side;  // microseconds of each side call that succeeded
    long side_tries = 0;
};

template <typename Side>
bool run_beside(const Options& o, Side side, Run* out) {
    std::atomic<bool> done{false};
    std::thread other([&] {
        std::mt19937 rng(99);
        while (!done) {
            auto t0 = Clock::now();
            out->side_tries++;
            if (side(rng))
                out->side.push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0)
                        .count());
        }
    });
    bool ran = timed_clients(o, 8, pk_select, &out->selects);
    done = true;
    other.join();
    return ran;
}

// Connections to port that never log in, opened as fast as one thread can
// while keep of them stay open (the oldest closed first), until stopped;
// from the given local source addresses in turn (none: 127.0.0.1).
class SilentFlood {
  public:
    SilentFlood(int port, int keep, std::vector<std::string> sources = {})
        : sources_(std::move(sources)), thread_([this, port, keep] { run(port, keep); }) {}
    ~SilentFlood() {
        stop_ = true;
        thread_.join();
    }
    long opened() const { return opened_; }

  private:
    void run(int port, int keep) {
        std::vector<int> ring(static_cast<size_t>(std::max(1, keep)), -1);
        size_t next = 0;
        size_t source = 0;
        while (!stop_) {
            int fd = sources_.empty() ? connect_to(port)
                                      : bench::connect_loopback(
                                            port, sources_[source++ % sources_.size()].c_str());
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            opened_++;
            if (ring[next] >= 0) ::close(ring[next]);
            ring[next] = fd;
            next = (next + 1) % ring.size();
        }
        for (int fd : ring)
            if (fd >= 0) ::close(fd);
    }

    std::vector<std::string> sources_;
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

int run_pending(const Options& o) {
    // A new client: connect, log in, one SELECT, close.
    auto newcomer = [&](std::mt19937& rng) {
        Conn c;
        std::string r;
        return c.open(o.port) && c.login("admin", o.password, &r) && is_ok(r) &&
               c.sql("USE hostile", &r) && is_ok(r) && pk_select(c, rng);
    };
    Run alone, flooded;
    long flood_opened = 0;
    for (int round = 0; round < 2; round++) {
        if (!run_beside(o, newcomer, &alone)) return 1;
        {
            SilentFlood flood(o.port, o.pending);
            const auto until = Clock::now() + std::chrono::seconds(o.seconds);
            while (flood.opened() < o.pending && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            bool ran = run_beside(o, newcomer, &flooded);
            flood_opened += flood.opened();
            if (!ran) return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the closes settle
    }
    double a = percentile(&alone.selects, 0.99), b = percentile(&flooded.selects, 0.99);
    double na = percentile(&alone.side, 0.99), nb = percentile(&flooded.side, 0.99);
    printf(
        "hostile pending: p99 %.0f us alone, %.0f us under a flood of %d sockets not logged in "
        "(ratio %.2f); new clients %zu/%ld in, p99 %.0f us alone, %zu/%ld in, p99 %.0f us under "
        "the flood (ratio %.2f); %ld flood connections opened\n",
        a, b, o.pending, a > 0 ? b / a : 0, alone.side.size(), alone.side_tries, na,
        flooded.side.size(), flooded.side_tries, nb, na > 0 ? nb / na : 0, flood_opened);
    return 0;
}

// The number after "key": in a reply, or -1.
long long reply_number(const std::string& r, const char* key) {
    size_t at = r.find(std::string("\"") + key + "\":");
    return at == std::string::npos ? -1 : atoll(r.c_str() + at + strlen(key) + 3);
}

// The READ user "reader" of the bench database, with its own password set,
// and the table the cursors read.
bool setup_cursors(const Options& o) {
    Conn c;
    std::string r;
    if (!open_session(o, &c, &r)) return fprintf(stderr, "kyrel_hostile: %s\n", r.c_str()), false;
    c.sql("CREATE USER reader IDENTIFIED BY 'reader-first'", &r);
    c.sql("GRANT READ ON hostile TO reader", &r);
    c.sql("CREATE TABLE big (id int PRIMARY KEY, v int, pad string)", &r);
    if (!c.sql("SELECT COUNT(*) FROM big", &r) || reply_number(r, "COUNT(*)") < o.cursor_rows) {
        const std::string pad(32, 'c');
        for (int b = 0; b * 1000 < o.cursor_rows; b++) {
            std::string s = "INSERT INTO big VALUES ";
            for (int i = 0; i < 1000 && b * 1000 + i < o.cursor_rows; i++) {
                int id = b * 1000 + i;
                s += (i ? ",(" : "(") + std::to_string(id) + "," + std::to_string(id % 101) +
                     ",'" + pad + "')";
            }
            if (!c.sql(s, &r) || !is_ok(r))
                return fprintf(stderr, "kyrel_hostile: insert: %s\n", r.c_str()), false;
        }
    }
    Conn u;
    if (!u.open(o.port) || !u.login("reader", "reader-first", &r)) return false;
    if (is_ok(r))
        u.ask(R"({"action":"change_password","new_password":"reader-pw"})", &r);
    return true;
}

int run_cursors(const Options& o) {
    if (!setup_cursors(o)) return 1;
    // The administrator opens a cursor, reads a page and closes it.
    auto other_cursor = [&](Conn& c, std::mt19937&) {
        std::string r;
        if (!c.ask(R"({"action":"cursor_open","sql":"SELECT * FROM big","fetch":10})", &r) ||
            !is_ok(r))
            return false;
        long long id = reply_number(r, "cursor_id");
        return c.ask(R"({"action":"cursor_close","cursor_id":)" + std::to_string(id) + "}", &r) &&
               is_ok(r);
    };
    Conn admin;
    std::string why;
    if (!open_session(o, &admin, &why)) return fprintf(stderr, "kyrel_hostile: %s\n", why.c_str()), 1;
    auto side = [&](std::mt19937& rng) { return other_cursor(admin, rng); };
    const long rss_before = o.server_pid > 0 ? proc_kib(o.server_pid, "VmRSS:") : -1;
    Run alone, flooded;
    if (!run_beside(o, side, &alone)) return 1;

    std::vector<std::unique_ptr<Conn>> holders;
    long opened = 0, refused = 0;
    std::string first_refusal;
    for (int i = 0; i < o.cursor_conns; i++) {
        auto c = std::make_unique<Conn>();
        std::string r;
        if (!c->open(o.port) || !c->login("reader", "reader-pw", &r) || !is_ok(r) ||
            !c->sql("USE hostile", &r) || !is_ok(r)) {
            fprintf(stderr, "kyrel_hostile: reader session: %s\n", r.c_str());
            return 1;
        }
        for (int k = 0; k < o.cursor_each; k++) {
            if (!c->ask(R"({"action":"cursor_open","sql":"SELECT * FROM big","fetch":1})", &r))
                return fprintf(stderr, "kyrel_hostile: cursor connection lost\n"), 1;
            if (is_ok(r)) {
                opened++;
            } else {
                refused++;
                if (first_refusal.empty()) first_refusal = r;
            }
        }
        holders.push_back(std::move(c));
    }
    const long rss_held = o.server_pid > 0 ? proc_kib(o.server_pid, "VmRSS:") : -1;
    bool ran = run_beside(o, side, &flooded);
    holders.clear();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the closes settle
    const long rss_after = o.server_pid > 0 ? proc_kib(o.server_pid, "VmRSS:") : -1;
    if (!ran) return 1;
    double a = percentile(&alone.selects, 0.99), b = percentile(&flooded.selects, 0.99);
    printf(
        "hostile cursors: p99 %.0f us alone, %.0f us with %ld cursors of one READ user open over "
        "%d rows (ratio %.2f); %ld refused%s%s; the administrator's cursors %zu/%ld opened alone, "
        "%zu/%ld with them; server resident %ld MiB before, %ld MiB with them, %ld MiB after\n",
        a, b, opened, o.cursor_rows, a > 0 ? b / a : 0, refused,
        first_refusal.empty() ? "" : " ", first_refusal.c_str(), alone.side.size(),
        alone.side_tries, flooded.side.size(), flooded.side_tries, rss_before / 1024,
        rss_held / 1024, rss_after / 1024);
    return 0;
}

// ---- a churning flood of connections not logged in --------------------------

// Newcomers that connect, log in and close, one after another, for the
// given seconds: the login times (connect to answer) of those let in, and
// how many were tried; the first refusal's text in *refusal.
struct Newcomers {
    std::vector<int64_t> login_us;
    long tried = 0;
    std::string refusal;
};

void run_newcomers(const Options& o, Newcomers* out) {
    const auto end = Clock::now() + std::chrono::seconds(o.seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        out->tried++;
        Conn c;
        std::string r;
        if (c.open(o.port)) {
            c.set_timeout_ms(10000);
            if (c.login("admin", o.password, &r) && is_ok(r)) {
                out->login_us.push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0)
                        .count());
                continue;
            }
        }
        if (out->refusal.empty()) out->refusal = r.empty() ? "connection lost" : r;
    }
}

int run_churn(const Options& o) {
    std::vector<std::string> sources;
    for (int i = 0; i < o.churn_sources; i++) sources.push_back("127.0.0." + std::to_string(2 + i));
    Newcomers alone, flooded;
    run_newcomers(o, &alone);
    long opened = 0;
    {
        SilentFlood flood(o.port, o.pending, sources);
        const auto until = Clock::now() + std::chrono::seconds(o.seconds);
        while (flood.opened() < o.pending && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        run_newcomers(o, &flooded);
        opened = flood.opened();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the closes settle
    const double a = percentile(&alone.login_us, 0.99) / 1000.0;
    const double b = percentile(&flooded.login_us, 0.99) / 1000.0;
    printf(
        "hostile churn: new clients %zu/%ld in, p99 login %.1f ms alone; %zu/%ld in "
        "(%ld refused%s%s), p99 login %.1f ms under a churning flood of %d sockets from %d "
        "addresses (ratio %.2f); %ld flood connections opened\n",
        alone.login_us.size(), alone.tried, a, flooded.login_us.size(), flooded.tried,
        flooded.tried - static_cast<long>(flooded.login_us.size()),
        flooded.refusal.empty() ? "" : ", first: ", flooded.refusal.c_str(), b, o.pending,
        o.churn_sources, a > 0 ? b / a : 0, opened);
    return 0;
}

// ---- writers on slow syncs ----------------------------------------------------

int threads_of(int pid) { return static_cast<int>(proc_kib(pid, "Threads:")); }

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

int run_slowsync(const Options& o) {
    if (o.slow_port <= 0 || o.slow_pid <= 0 || o.fault_file.empty()) {
        fprintf(stderr,
                "kyrel_hostile: slowsync needs --slow-port, --slow-pid and --fault-file (a "
                "server with the fault library; hostile_bench.sh starts one)\n");
        return 1;
    }
    Options so = o;
    so.port = o.slow_port;
    if (!setup(so)) return 1;
    std::vector<int64_t> alone, beside;
    if (!timed_clients(so, 1, pk_select, &alone)) return 1;
    // The writers log in before the syncs slow down.
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < o.slow_writers; i++) {
        auto c = std::make_unique<Conn>();
        std::string why;
        if (!open_session(so, c.get(), &why))
            return fprintf(stderr, "kyrel_hostile: writer %d: %s\n", i, why.c_str()), 1;
        conns.push_back(std::move(c));
    }
    // One write from each at once, before the syncs slow down, so that the
    // threads the log starts at its first busy moment are counted before.
    std::atomic<long> next_id{1000000}, inserted{0};
    {
        std::vector<std::thread> warm;
        for (auto& c : conns)
            warm.emplace_back([&, conn = c.get()] {
                std::string r;
                conn->sql("INSERT INTO ins VALUES (" + std::to_string(next_id++) + ", 1)", &r);
            });
        for (auto& t : warm) t.join();
    }
    Conn admin;
    std::string why;
    if (!open_session(so, &admin, &why))
        return fprintf(stderr, "kyrel_hostile: %s\n", why.c_str()), 1;
    // Stand-ins running now (SHOW WORKERS), -1 when it cannot be read.
    auto stand_ins = [&admin] {
        std::string r;
        if (!admin.sql("SHOW WORKERS", &r)) return -1LL;
        return reply_number(r, "stand_in_workers");
    };
    // Waits (up to two minutes) until no stand-in runs and the threads are
    // down to at most `to`: true when they are.
    auto settle = [&](int to) {
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < until) {
            if (stand_ins() == 0 && (to < 0 || threads_of(o.slow_pid) <= to)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    settle(-1);  // the stand-ins those writes started have ended
    const int before = threads_of(o.slow_pid);
    if (!write_file(o.fault_file, "sync main.wal slow" + std::to_string(o.slow_ms) + "\n"))
        return fprintf(stderr, "kyrel_hostile: cannot write %s\n", o.fault_file.c_str()), 1;
    std::atomic<bool> stop{false};
    std::atomic<int> most{before};
    std::vector<std::thread> writers;
    for (auto& c : conns) {
        writers.emplace_back([&, conn = c.get()] {
            std::string r;
            while (!stop) {
                if (!conn->sql("INSERT INTO ins VALUES (" + std::to_string(next_id++) + ", 1)", &r))
                    return;
                if (is_ok(r)) inserted++;
            }
        });
    }
    std::thread sampler([&] {
        while (!stop) {
            int n = threads_of(o.slow_pid);
            if (n > most) most = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto t0 = Clock::now();
    const bool ran = timed_clients(so, 1, pk_select, &beside);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : writers) t.join();
    sampler.join();
    write_file(o.fault_file, "");
    const auto stopped = Clock::now();
    const bool settled = settle(before);
    const int now = threads_of(o.slow_pid);
    const double back = std::chrono::duration<double>(Clock::now() - stopped).count();
    conns.clear();
    if (!ran) return 1;
    const double a = percentile(&alone, 0.99), b = percentile(&beside, 0.99);
    printf(
        "hostile slowsync: threads %d before, at most %d beside %d writers on %d ms syncs "
        "(%.0f inserts/s), %s %d %.1f s after they stopped; PK SELECT p99 %.0f us alone, %.0f us "
        "beside them (ratio %.2f)\n",
        before, most.load(), o.slow_writers, o.slow_ms, inserted / secs,
        settled ? "back to" : "still", now, back, a, b, a > 0 ? b / a : 0);
    return 0;
}

// ---- a READ user's long CALL beside writes and logins ----------------------------

// Runs an INSERT into another database and a fresh login, one after the
// other, until done() (at least once): their times in microseconds.
template <typename Done>
bool insert_and_login(const Options& o, Conn* writer, int* next_id, Done done,
                      std::vector<int64_t>* inserts, std::vector<int64_t>* logins) {
    do {
        std::string r;
        auto t0 = Clock::now();
        if (!writer->sql("INSERT INTO w VALUES (" + std::to_string((*next_id)++) + ")", &r) ||
            !is_ok(r))
            return fprintf(stderr, "kyrel_hostile: insert: %s\n", r.c_str()), false;
        inserts->push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
        t0 = Clock::now();
        Conn c;
        if (!c.open(o.port) || !c.login("caller", "caller-pw", &r) || !is_ok(r))
            return fprintf(stderr, "kyrel_hostile: login: %s\n", r.c_str()), false;
        logins->push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    } while (!done());
    return true;
}

int run_call(const Options& o) {
    Conn admin;
    std::string why, r;
    if (!open_session(o, &admin, &why))
        return fprintf(stderr, "kyrel_hostile: %s\n", why.c_str()), 1;
    admin.sql("CREATE TABLE callbig (id int PRIMARY KEY, g int)", &r);
    if (!admin.sql("SELECT COUNT(*) FROM callbig", &r) ||
        reply_number(r, "COUNT(*)") < o.call_rows) {
        for (int b = 0; b * 1000 < o.call_rows; b++) {
            std::string s = "INSERT INTO callbig VALUES ";
            for (int i = 0; i < 1000 && b * 1000 + i < o.call_rows; i++) {
                const int id = b * 1000 + i;
                s += (i ? ",(" : "(") + std::to_string(id) + "," + std::to_string(id % 100) + ")";
            }
            if (!admin.sql(s, &r) || !is_ok(r))
                return fprintf(stderr, "kyrel_hostile: insert: %s\n", r.c_str()), 1;
        }
    }
    admin.sql(
        "CREATE PROCEDURE churn(IN n INT) ON callbig AS $$\nDECLARE i INT DEFAULT 0;\n"
        "WHILE :i < :n DO\nSET i = :i + 1;\nSELECT g, COUNT(*) FROM callbig GROUP BY g;\n"
        "ENDWHILE\n$$",
        &r);
    admin.sql("CREATE USER caller IDENTIFIED BY 'caller-first'", &r);
    admin.sql("GRANT READ ON hostile TO caller", &r);
    {
        Conn u;
        if (u.open(o.port) && u.login("caller", "caller-first", &r) && is_ok(r))
            u.ask(R"({"action":"change_password","new_password":"caller-pw"})", &r);
    }
    Conn writer;
    if (!open_session(o, &writer, &why))
        return fprintf(stderr, "kyrel_hostile: %s\n", why.c_str()), 1;
    writer.sql("CREATE DATABASE hostile_other", &r);
    if (!writer.sql("USE hostile_other", &r) || !is_ok(r)) return 1;
    writer.sql("CREATE TABLE w (id int PRIMARY KEY)", &r);
    int next_id = 1 + static_cast<int>(time(nullptr) % 100000) * 1000;
    std::vector<int64_t> ins_alone, login_alone, ins_beside, login_beside;
    int rounds = 0;
    if (!insert_and_login(
            o, &writer, &next_id, [&] { return ++rounds >= 20; }, &ins_alone, &login_alone))
        return 1;
    Conn caller;
    if (!caller.open(o.port) || !caller.login("caller", "caller-pw", &r) || !is_ok(r) ||
        !caller.sql("USE hostile", &r) || !is_ok(r))
        return fprintf(stderr, "kyrel_hostile: caller: %s\n", r.c_str()), 1;
    caller.set_timeout_ms(600000);
    std::atomic<bool> ended{false};
    std::string call_reply;
    const auto t0 = Clock::now();
    std::thread call([&] {
        caller.sql("CALL churn(" + std::to_string(o.call_loops) + ")", &call_reply);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the CALL is under way
    const bool ran = insert_and_login(
        o, &writer, &next_id, [&] { return ended.load(); }, &ins_beside, &login_beside);
    call.join();
    const double call_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ran) return 1;
    if (!is_ok(call_reply))
        return fprintf(stderr, "kyrel_hostile: CALL: %.300s\n", call_reply.c_str()), 1;
    auto ms = [](std::vector<int64_t>* v, double p) { return percentile(v, p) / 1000.0; };
    printf(
        "hostile call: INSERT into another database %.2f ms (max %.2f) and a fresh login %.2f ms "
        "(max %.2f) alone; %.2f ms (max %.2f) and %.2f ms (max %.2f) beside a READ user's CALL "
        "of %.1f s (%d GROUP BYs over %d rows; %zu of each beside it)\n",
        ms(&ins_alone, 0.5), ms(&ins_alone, 1.0), ms(&login_alone, 0.5), ms(&login_alone, 1.0),
        ms(&ins_beside, 0.5), ms(&ins_beside, 1.0), ms(&login_beside, 0.5), ms(&login_beside, 1.0),
        call_s, o.call_loops, o.call_rows, ins_beside.size());
    return 0;
}

// ---- guessers against the administrator ---------------------------------------

// The administrator's login on a fresh connection: microseconds from connect
// to its answer, or -1 when it was refused or lost.
int64_t admin_login_us(const Options& o, std::string* reply) {
    const auto t0 = Clock::now();
    Conn c;
    if (!c.open(o.port)) return -1;
    c.set_timeout_ms(300000);
    if (!c.login("admin", o.password, reply) || !is_ok(*reply)) return -1;
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

int run_guessers(const Options& o) {
    constexpr int kSamples = 5;
    std::vector<int64_t> alone, attacked;
    std::string r, refusal;
    int refused = 0;
    for (int i = 0; i < kSamples; i++) {
        int64_t us = admin_login_us(o, &r);
        if (us >= 0) alone.push_back(us);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> guesses{0};
    std::vector<std::thread> guessers;
    for (int g = 0; g < o.guessers; g++) {
        guessers.emplace_back([&] {
            // Its own socket: a paced guess may wait seconds for its answer,
            // and the run must not wait for it at the end.
            int fd = connect_to(o.port);
            if (fd < 0) return;
            const std::string guess =
                R"({"action":"login","username":"admin","password":"wrong-guess"})";
            std::string reply;
            while (!stop) {
                if (kyrel_frame_send(fd, guess.data(), guess.size(), MSG_NOSIGNAL) != 0) break;
                pollfd p{fd, POLLIN, 0};
                while (!stop && poll(&p, 1, 50) == 0) {}
                uint32_t n = 0;
                if (stop || kyrel_frame_recv_header(fd, &n) != KYREL_FRAME_OK) break;
                reply.resize(n);
                if (kyrel_recv_all(fd, reply.data(), reply.size()) != 0) break;
                guesses++;
            }
            ::close(fd);
        });
    }
    // The pair is paced once its guesses pass the threshold.
    const auto start = Clock::now();
    while (guesses < 20 && Clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < kSamples; i++) {
        int64_t us = admin_login_us(o, &r);
        if (us >= 0) {
            attacked.push_back(us);
        } else {
            refused++;
            if (refusal.empty()) refusal = r;
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : guessers) t.join();
    const double a = percentile(&alone, 0.5) / 1000.0, amax = percentile(&alone, 1.0) / 1000.0;
    const double b = percentile(&attacked, 0.5) / 1000.0,
                 bmax = percentile(&attacked, 1.0) / 1000.0;
    printf(
        "hostile guessers: the administrator's login %.1f ms alone (max %.1f), %.0f ms under %d "
        "local guessers (max %.0f ms; %d of %d refused%s%s; %.1f failed logins/s)\n",
        a, amax, b, o.guessers, bmax, refused, kSamples, refusal.empty() ? "" : ": ",
        refusal.c_str(), guesses / secs);
    return 0;
}

// The same options aimed at the router: its port, and its administrator's
// password for the clients' logins.
bool through_router(const Options& o, Options* r) {
    if (o.router_port <= 0) {
        fprintf(stderr, "kyrel_hostile: the router scenarios need --router-port\n");
        return false;
    }
    *r = o;
    r->port = o.router_port;
    r->password = o.router_password;
    return true;
}

int run_router_frames(const Options& o) {
    Options r;
    if (!through_router(o, &r)) return 1;
    const long before = o.router_pid > 0 ? proc_kib(o.router_pid, "VmRSS:") : -1;
    if (o.router_pid > 0)
        std::ofstream("/proc/" + std::to_string(o.router_pid) + "/clear_refs") << "5";
    std::vector<int64_t> alone, flooded;
    if (!timed_clients(r, 8, pk_select, &alone)) return 1;
    // Each announces 8 MiB and sends the first byte of it.
    const char announce[5] = {0x00, static_cast<char>(0x80), 0x00, 0x00, '{'};
    std::vector<int> flood;
    for (int i = 0; i < o.frame_conns; i++) {
        int fd = connect_to(o.router_port);
        if (fd < 0) {
            fprintf(stderr, "kyrel_hostile: frame connection %d: %s\n", i, strerror(errno));
            break;
        }
        if (send(fd, announce, sizeof announce, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof announce)) {
            ::close(fd);
            break;
        }
        flood.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the accepts settle
    bool ran = timed_clients(r, 8, pk_select, &flooded);
    const long peak = o.router_pid > 0 ? proc_kib(o.router_pid, "VmHWM:") : -1;
    for (int fd : flood) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the closes settle
    if (!ran) return 1;
    double a = percentile(&alone, 0.99), b = percentile(&flooded, 0.99);
    printf(
        "hostile router-frames: router resident %ld MiB before, peak %ld MiB with %zu "
        "connections announcing 8 MiB (goal < 100 MB); p99 %.0f us alone, %.0f us beside them "
        "(ratio %.2f)\n",
        before / 1024, peak / 1024, flood.size(), a, b, a > 0 ? b / a : 0);
    return 0;
}

// A login of user on a new connection: the reply, or "" when the
// connection failed; the connection is kept in *keep when the login worked.
std::string router_login(int port, const std::string& user, const std::string& pw,
                         std::vector<std::unique_ptr<Conn>>* keep) {
    auto c = std::make_unique<Conn>();
    std::string r;
    if (!c->open(port)) return "";
    c->set_timeout_ms(10000);
    if (!c->login(user, pw, &r)) return "";
    if (is_ok(r) && keep) keep->push_back(std::move(c));
    return r;
}

// The error text of a reply.
std::string error_of(const std::string& r) {
    size_t at = r.find("\"error\":\"");
    if (at == std::string::npos) return r.empty() ? "connection failed" : r;
    at += 9;
    return r.substr(at, r.find('"', at) - at);
}

// One round of the place flood under the router's present settings.
void place_round(const Options& o, const char* settings) {
    const int port = o.router_port;
    // The administrator's logins, each on a new connection (connect to
    // answer) closed at once, a moment apart so that each finds the place
    // of the one before given back.
    auto admin_logins = [&](std::vector<int64_t>* us, long* tries) {
        for (int i = 0; i < 20; i++) {
            auto t0 = Clock::now();
            (*tries)++;
            if (is_ok(router_login(port, "admin", o.router_password, nullptr)))
                us->push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0)
                        .count());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    std::vector<int64_t> alone, flooded;
    long alone_tries = 0, flooded_tries = 0;
    admin_logins(&alone, &alone_tries);
    std::vector<std::unique_ptr<Conn>> held;
    std::string refusal;
    for (int i = 0; i < 100000; i++) {
        std::string r = router_login(port, "flooder", "flooder-pw", &held);
        if (!is_ok(r)) {
            refusal = error_of(r);
            break;
        }
    }
    std::vector<std::unique_ptr<Conn>> others;
    int other_in = 0;
    std::string other_refusal;
    for (int i = 0; i < 50; i++) {
        std::string r = router_login(port, "other", "other-pw", &others);
        if (is_ok(r))
            other_in++;
        else if (other_refusal.empty())
            other_refusal = error_of(r);
    }
    admin_logins(&flooded, &flooded_tries);
    printf(
        "hostile router-places (%s): the flooder held %zu places, then \"%s\"; the other user "
        "%d/50 in%s%s%s; administrator logins %zu/%ld in, p99 %.0f us alone, %zu/%ld in, p99 "
        "%.0f us beside the flood\n",
        settings, held.size(), refusal.c_str(), other_in, other_refusal.empty() ? "" : " (\"",
        other_refusal.c_str(), other_refusal.empty() ? "" : "\")", alone.size(), alone_tries,
        percentile(&alone, 0.99), flooded.size(), flooded_tries, percentile(&flooded, 0.99));
    fflush(stdout);
}

int run_router_places(const Options& o) {
    Options r;
    if (!through_router(o, &r)) return 1;
    place_round(o, "as configured");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the closes settle
    if (o.router_config.empty()) return 0;
    {
        std::ofstream f(o.router_config, std::ios::app);
        f << "CLIENT_USER_SHARE_PERCENT=100\n";
    }
    Conn admin;
    std::string why, reply;
    if (!open_session(r, &admin, &why) || !admin.sql("ROUTER RELOAD", &reply) || !is_ok(reply)) {
        fprintf(stderr, "kyrel_hostile: router reload: %s%s\n", why.c_str(), reply.c_str());
        return 1;
    }
    place_round(o, "CLIENT_USER_SHARE_PERCENT=100");
    return 0;
}

int run_router_accepts(const Options& o) {
    if (o.router_port <= 0) {
        fprintf(stderr, "kyrel_hostile: the router scenarios need --router-port\n");
        return 1;
    }
    long opened[2] = {0, 0};
    const int ports[2] = {o.port, o.router_port};
    for (int i = 0; i < 2; i++) {
        {
            SilentFlood flood(ports[i], o.pending);
            std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
            opened[i] = flood.opened();
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the closes settle
    }
    printf(
        "hostile router-accepts: %ld connections opened in %d s against the server, %ld "
        "against the router (ratio %.2f)\n",
        opened[0], o.seconds, opened[1],
        opened[0] > 0 ? static_cast<double>(opened[1]) / static_cast<double>(opened[0]) : 0);
    return 0;
}

// One client's primary-key SELECTs and a fresh login every 100 ms, for
// --seconds: the SELECT latencies and the logins' (microseconds). false
// when a request failed.
bool selects_and_logins(const Options& o, std::vector<int64_t>* selects,
                        std::vector<int64_t>* logins) {
    std::atomic<bool> done{false}, failed{false};
    std::thread login_thread([&] {
        while (!done) {
            auto t0 = Clock::now();
            Conn c;
            std::string r;
            if (!c.open(o.port) || !c.login("admin", o.password, &r) || !is_ok(r)) {
                failed = true;
                return;
            }
            logins->push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100));
        }
    });
    bool ran = timed_clients(o, 1, pk_select, selects);
    done = true;
    login_thread.join();
    return ran && !failed;
}

// The table the scanners read: flood (id, grp = id mod 100, v), filled to
// --flood-rows rows unless it holds them.
bool setup_flood(const Options& o) {
    Conn c;
    std::string r;
    if (!open_session(o, &c, &r)) return fprintf(stderr, "kyrel_hostile: %s\n", r.c_str()), false;
    c.sql("CREATE USER reader IDENTIFIED BY 'reader-first'", &r);
    c.sql("GRANT READ ON hostile TO reader", &r);
    c.sql("CREATE TABLE flood (id int PRIMARY KEY, grp int, v double)", &r);
    if (!c.sql("SELECT COUNT(*) FROM flood", &r) || reply_number(r, "COUNT(*)") < o.flood_rows) {
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> loaders;
        for (int t = 0; t < 8; t++)
            loaders.emplace_back([&] {
                Conn l;
                std::string why, rr;
                if (!open_session(o, &l, &why)) return void(failed = true);
                for (int b; !failed && (b = next++) * 1000 < o.flood_rows;) {
                    std::string s = "INSERT INTO flood VALUES ";
                    for (int i = 0; i < 1000 && b * 1000 + i < o.flood_rows; i++) {
                        int id = b * 1000 + i;
                        s += (i ? ",(" : "(") + std::to_string(id) + "," +
                             std::to_string(id % 100) + "," + std::to_string(id) + ".5)";
                    }
                    if (!l.sql(s, &rr) || !is_ok(rr)) failed = true;
                }
            });
        for (auto& t : loaders) t.join();
        if (failed) return fprintf(stderr, "kyrel_hostile: loading flood failed\n"), false;
    }
    Conn u;
    if (!u.open(o.port) || !u.login("reader", "reader-first", &r)) return false;
    if (is_ok(r))
        u.ask(R"({"action":"change_password","new_password":"reader-pw"})", &r);
    return true;
}

int run_scanners(const Options& o) {
    if (!setup_flood(o)) return 1;
    std::vector<int64_t> alone, beside, login_alone, login_beside;
    if (!selects_and_logins(o, &alone, &login_alone)) return 1;
    std::atomic<bool> stop{false};
    std::atomic<long> scans{0};
    std::vector<std::thread> scanners;
    for (int t = 0; t < o.scanners; t++)
        scanners.emplace_back([&] {
            Conn c;
            std::string r;
            if (!c.open(o.port) || !c.login("reader", "reader-pw", &r) || !is_ok(r) ||
                !c.sql("USE hostile", &r))
                return;
            while (!stop && c.sql("SELECT grp, COUNT(*) FROM flood GROUP BY grp", &r) && is_ok(r))
                scans++;
        });
    // The scanners are at work once each has sent its first statement.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool ran = selects_and_logins(o, &beside, &login_beside);
    stop = true;
    for (auto& t : scanners) t.join();
    if (!ran) return 1;
    auto ms = [](std::vector<int64_t>* v, double p) { return percentile(v, p) / 1000.0; };
    const double a = percentile(&alone, 0.99), b = percentile(&beside, 0.99);
    printf("hostile scanners: p50 %.0f us / p99 %.0f us alone, p50 %.0f us / p99 %.0f us beside "
           "%d scanners over %d rows (p99 ratio %.2f); a fresh login p50 %.1f ms / max %.1f ms "
           "alone, p50 %.1f ms / max %.1f ms beside them; %ld scans answered\n",
           percentile(&alone, 0.5), a, percentile(&beside, 0.5), b, o.scanners, o.flood_rows,
           a > 0 ? b / a : 0, ms(&login_alone, 0.5), ms(&login_alone, 1.0),
           ms(&login_beside, 0.5), ms(&login_beside, 1.0), scans.load());
    return 0;
}

// ------------------------------------------------- memory that comes back

// A number member of one of the server's reports (SHOW MEMORY, SHOW STATS).
long long report_number(Conn& c, const char* report, const char* key) {
    std::string r;
    if (!c.sql(report, &r)) return -1;
    return reply_number(r, key);
}

// The row memory of a table of the bench database in SHOW MEMORY, or -1.
long long table_row_bytes(Conn& c, const std::string& table) {
    std::string r;
    if (!c.sql("SHOW MEMORY", &r)) return -1;
    const std::string at =
        "{\"database\":\"hostile\",\"table\":\"" + table + "\",\"row_bytes\":";
    const size_t p = r.find(at);
    return p == std::string::npos ? -1 : atoll(r.c_str() + p + at.size());
}

// Drops a scratch table, which asks for a checkpoint, and waits until one
// has run (checkpoint_seq moved).
void checkpoint_by_drop(Conn& c) {
    std::string r;
    const long long seq = report_number(c, "SHOW STATS", "checkpoint_seq");
    c.sql("CREATE TABLE scratch (id int PRIMARY KEY)", &r);
    c.sql("DROP TABLE scratch", &r);
    for (int i = 0; i < 600 && report_number(c, "SHOW STATS", "checkpoint_seq") <= seq; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Rows first..last of table, `text` in each, a thousand per INSERT; the
// INSERTs refused are counted. false when the connection is lost.
bool load_rows(Conn& c, const std::string& table, long first, long last, const std::string& text,
               std::atomic<long>* refused) {
    for (long base = first; base <= last; base += 1000) {
        std::string q = "INSERT INTO " + table + " VALUES ";
        for (long i = base; i <= last && i < base + 1000; i++)
            q += (i > base ? ",(" : "(") + std::to_string(i) + ",'" + text + "')";
        std::string r;
        if (!c.sql(q, &r)) return false;
        if (!is_ok(r) && (*refused)++ == 0) fprintf(stderr, "kyrel_hostile: %.200s\n", r.c_str());
    }
    return true;
}

// Runs abuse() on a thread of its own while the 8 SELECT clients run for
// --seconds (and on until it is done); their latencies go to *out.
template <typename Abuse>
bool beside_abuse(const Options& o, Abuse abuse, std::vector<int64_t>* out) {
    std::atomic<bool> ok{true};
    std::thread t([&] { ok = abuse(); });
    const bool ran = timed_clients(o, 8, pk_select, out);
    t.join();
    return ran && ok;
}

int run_reload(const Options& o) {
    Conn c;
    std::string why, r;
    if (!open_session(o, &c, &why)) return fprintf(stderr, "kyrel_hostile: %s\n", why.c_str()), 1;
    checkpoint_by_drop(c);
    std::vector<int64_t> alone, abused;
    if (!timed_clients(o, 8, pk_select, &alone)) return 1;
    const long long before = report_number(c, "SHOW MEMORY", "used_bytes");
    std::atomic<long> refused{0};
    int rounds = 0;
    const std::string text(40, 'r');
    bool ran = beside_abuse(o, [&] {
        Conn w;
        std::string e, q;
        if (!open_session(o, &w, &e)) return false;
        for (; rounds < o.reload_rounds; rounds++) {
            if (!w.sql("CREATE TABLE staging (id int PRIMARY KEY, v string)", &q)) return false;
            if (!is_ok(q) && refused++ == 0) fprintf(stderr, "kyrel_hostile: %.200s\n", q.c_str());
            if (!load_rows(w, "staging", 1, o.reload_rows, text, &refused)) return false;
            if (!w.sql("DROP TABLE staging", &q)) return false;
            if (!is_ok(q) && refused++ == 0) fprintf(stderr, "kyrel_hostile: %.200s\n", q.c_str());
        }
        return true;
    }, &abused);
    if (!ran) return 1;
    checkpoint_by_drop(c);
    const long long after = report_number(c, "SHOW MEMORY", "used_bytes");
    const double a = percentile(&alone, 0.99), b = percentile(&abused, 0.99);
    printf(
        "hostile reload: p99 %.0f us alone, %.0f us under %d drop-and-reload rounds of %d rows "
        "(ratio %.2f); row memory %.1f MiB before, %.1f MiB after (ratio %.2f); %ld writes "
        "refused\n",
        a, b, rounds, o.reload_rows, a > 0 ? b / a : 0, before / 1048576.0, after / 1048576.0,
        before > 0 ? static_cast<double>(after) / static_cast<double>(before) : 0, refused.load());
    return 0;
}

int run_queue(const Options& o) {
    Conn c;
    std::string why, r;
    if (!open_session(o, &c, &why)) return fprintf(stderr, "kyrel_hostile: %s\n", why.c_str()), 1;
    c.sql("DROP TABLE IF EXISTS queue", &r);
    c.sql("CREATE TABLE queue (id int PRIMARY KEY, v string)", &r);
    std::atomic<long> refused{0};
    const std::string text(40, 'q');
    if (!load_rows(c, "queue", 0, o.queue_rows - 1, text, &refused)) return 1;
    checkpoint_by_drop(c);
    const long long before = table_row_bytes(c, "queue");
    const long long used_before = report_number(c, "SHOW MEMORY", "used_bytes");
    std::vector<int64_t> alone, abused;
    if (!timed_clients(o, 8, pk_select, &alone)) return 1;
    // Writer t keeps the keys k with k % 8 == t: it inserts its next one and
    // deletes its oldest, so the table holds queue_rows rows throughout.
    constexpr int kWriters = 8;
    std::atomic<long> pairs{0};
    bool ran = beside_abuse(o, [&] {
        std::vector<std::thread> ws;
        std::atomic<bool> lost{false};
        ws.emplace_back([&] {
            Conn w;
            std::string e;
            if (!open_session(o, &w, &e)) return void(lost = true);
            for (long at = 50000; at < o.queue_pairs && !lost; at += 50000) {
                while (pairs.load() < at && !lost)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                checkpoint_by_drop(w);
            }
        });
        for (int t = 0; t < kWriters; t++)
            ws.emplace_back([&, t] {
                Conn w;
                std::string e, q;
                if (!open_session(o, &w, &e)) return void(lost = true);
                long oldest = t, next = o.queue_rows + t;
                while (!lost) {
                    const long n = pairs++;
                    if (n >= o.queue_pairs) break;
                    if (!w.sql("INSERT INTO queue VALUES (" + std::to_string(next) + ",'" + text +
                                   "')",
                               &q))
                        return void(lost = true);
                    if (!is_ok(q) && refused++ == 0)
                        fprintf(stderr, "kyrel_hostile: %.200s\n", q.c_str());
                    next += kWriters;
                    if (!w.sql("DELETE FROM queue WHERE id = " + std::to_string(oldest), &q))
                        return void(lost = true);
                    if (!is_ok(q) && refused++ == 0)
                        fprintf(stderr, "kyrel_hostile: %.200s\n", q.c_str());
                    oldest += kWriters;
                }
            });
        for (auto& w : ws) w.join();
        return !lost.load();
    }, &abused);
    if (!ran) return 1;
    checkpoint_by_drop(c);
    const long long after = table_row_bytes(c, "queue");
    const long long used_after = report_number(c, "SHOW MEMORY", "used_bytes");
    const double a = percentile(&alone, 0.99), b = percentile(&abused, 0.99);
    printf(
        "hostile queue: p99 %.0f us alone, %.0f us under %ld insert-and-delete pairs on %d rows "
        "(ratio %.2f); queue row memory %.1f MiB before, %.1f MiB after (ratio %.2f), all rows "
        "%.1f MiB before, %.1f MiB after; %ld writes refused\n",
        a, b, std::min<long>(pairs.load(), o.queue_pairs), o.queue_rows, a > 0 ? b / a : 0,
        before / 1048576.0, after / 1048576.0,
        before > 0 ? static_cast<double>(after) / static_cast<double>(before) : 0,
        used_before / 1048576.0, used_after / 1048576.0, refused.load());
    return 0;
}

int run_replies(const Options& o) {
    Conn c;
    std::string why, r;
    if (!open_session(o, &c, &why)) return fprintf(stderr, "kyrel_hostile: %s\n", why.c_str()), 1;
    c.sql("CREATE USER replyer IDENTIFIED BY 'replyer-first'", &r);
    c.sql("GRANT READ ON hostile TO replyer", &r);
    {
        Conn u;
        if (u.open(o.port) && u.login("replyer", "replyer-first", &r) && is_ok(r))
            u.ask(R"({"action":"change_password","new_password":"replyer-pw"})", &r);
    }
    c.sql("CREATE TABLE wide (id int PRIMARY KEY, v string)", &r);
    std::atomic<long> refused_writes{0};
    if (report_number(c, "SELECT COUNT(*) FROM wide", "COUNT(*)") < o.reply_rows &&
        !load_rows(c, "wide", 0, o.reply_rows - 1, std::string(260, 'w'), &refused_writes))
        return 1;
    const long long limit = report_number(c, "SHOW MEMORY", "limit_bytes");
    std::vector<int64_t> alone, abused;
    if (!timed_clients(o, 8, pk_select, &alone)) return 1;
    if (o.server_pid > 0) std::ofstream("/proc/" + std::to_string(o.server_pid) + "/clear_refs") << "5";
    const long rss_before = o.server_pid > 0 ? proc_kib(o.server_pid, "VmRSS:") : -1;
    std::atomic<long> answered{0}, refused{0};
    std::atomic<size_t> reply_bytes{0};
    std::atomic<bool> done{false};
    std::string first_refusal;
    std::mutex mu;
    bool ran = beside_abuse(o, [&] {
        std::vector<std::thread> readers;
        std::atomic<bool> lost{false};
        for (int t = 0; t < o.reply_clients; t++)
            readers.emplace_back([&] {
                Conn u;
                std::string q;
                if (!u.open(o.port) || !u.login("replyer", "replyer-pw", &q) || !is_ok(q) ||
                    !u.sql("USE hostile", &q))
                    return void(lost = true);
                while (!done) {
                    if (!u.sql("SELECT * FROM wide", &q)) return void(lost = true);
                    if (is_ok(q)) {
                        answered++;
                        reply_bytes = q.size();
                    } else {
                        refused++;
                        std::lock_guard<std::mutex> g(mu);
                        if (first_refusal.empty()) first_refusal = q.substr(0, 200);
                    }
                }
            });
        // The readers go on for as long as the SELECT clients run.
        std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
        done = true;
        for (auto& t : readers) t.join();
        return !lost.load();
    }, &abused);
    if (!ran) return 1;
    const long peak = o.server_pid > 0 ? proc_kib(o.server_pid, "VmHWM:") : -1;
    const double a = percentile(&alone, 0.99), b = percentile(&abused, 0.99);
    printf(
        "hostile replies: p99 %.0f us alone, %.0f us under %d parallel replies of %.1f MiB "
        "(ratio %.2f); %ld answered, %ld refused%s%s; peak resident %ld MiB (before %ld MiB; "
        "memory limit %lld MiB, ratio %.2f)\n",
        a, b, o.reply_clients, reply_bytes.load() / 1048576.0, a > 0 ? b / a : 0, answered.load(),
        refused.load(), first_refusal.empty() ? "" : " ", first_refusal.c_str(), peak / 1024,
        rss_before / 1024, limit / 1048576,
        limit > 0 ? peak * 1024.0 / static_cast<double>(limit) : 0);
    return 0;
}

void raise_fd_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            o.port = atoi(v.c_str());
        else if (k == "--password")
            o.password = v;
        else if (k == "--seconds")
            o.seconds = atoi(v.c_str());
        else if (k == "--idle")
            o.idle = atoi(v.c_str());
        else if (k == "--idle-sources")
            o.idle_sources = std::max(1, std::min(200, atoi(v.c_str())));
        else if (k == "--login-rate")
            o.login_rate = atoi(v.c_str());
        else if (k == "--join-rows")
            o.join_rows = atoi(v.c_str());
        else if (k == "--pending")
            o.pending = atoi(v.c_str());
        else if (k == "--cursor-conns")
            o.cursor_conns = atoi(v.c_str());
        else if (k == "--cursor-each")
            o.cursor_each = atoi(v.c_str());
        else if (k == "--cursor-rows")
            o.cursor_rows = atoi(v.c_str());
        else if (k == "--server-pid")
            o.server_pid = atoi(v.c_str());
        else if (k == "--churn-sources")
            o.churn_sources = std::max(1, std::min(200, atoi(v.c_str())));
        else if (k == "--slow-port")
            o.slow_port = atoi(v.c_str());
        else if (k == "--slow-pid")
            o.slow_pid = atoi(v.c_str());
        else if (k == "--fault-file")
            o.fault_file = v;
        else if (k == "--slow-writers")
            o.slow_writers = std::max(1, atoi(v.c_str()));
        else if (k == "--slow-ms")
            o.slow_ms = std::max(0, atoi(v.c_str()));
        else if (k == "--guessers")
            o.guessers = std::max(1, atoi(v.c_str()));
        else if (k == "--call-rows")
            o.call_rows = std::max(1, atoi(v.c_str()));
        else if (k == "--call-loops")
            o.call_loops = std::max(1, std::min(6000, atoi(v.c_str())));
        else if (k == "--router-port")
            o.router_port = atoi(v.c_str());
        else if (k == "--router-pid")
            o.router_pid = atoi(v.c_str());
        else if (k == "--router-password")
            o.router_password = v;
        else if (k == "--router-config")
            o.router_config = v;
        else if (k == "--frame-conns")
            o.frame_conns = atoi(v.c_str());
        else if (k == "--scanners")
            o.scanners = atoi(v.c_str());
        else if (k == "--flood-rows")
            o.flood_rows = atoi(v.c_str());
        else if (k == "--reload-rounds")
            o.reload_rounds = atoi(v.c_str());
        else if (k == "--reload-rows")
            o.reload_rows = atoi(v.c_str());
        else if (k == "--queue-rows")
            o.queue_rows = atoi(v.c_str());
        else if (k == "--queue-pairs")
            o.queue_pairs = atoi(v.c_str());
        else if (k == "--reply-rows")
            o.reply_rows = atoi(v.c_str());
        else if (k == "--reply-clients")
            o.reply_clients = atoi(v.c_str());
        else if (k == "--scenario") {
            o.scenarios.clear();
            for (size_t p = 0; p <= v.size();) {
                size_t q = v.find(',', p);
                if (q == std::string::npos) q = v.size();
                o.scenarios.push_back(v.substr(p, q - p));
                p = q + 1;
            }
        } else {
            fprintf(stderr, "kyrel_hostile: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (o.port <= 0 || o.seconds <= 0) {
        fprintf(stderr, "usage: kyrel_hostile --port P --password PW [options]\n");
        return 2;
    }
    raise_fd_limit();
    if (!setup(o)) return 1;
    int rc = 0;
    for (const std::string& s : o.scenarios) {
        if (s == "idle")
            rc |= run_idle(o);
        else if (s == "logins")
            rc |= run_logins(o);
        else if (s == "join")
            rc |= run_join(o);
        else if (s == "pending")
            rc |= run_pending(o);
        else if (s == "cursors")
            rc |= run_cursors(o);
        else if (s == "churn")
            rc |= run_churn(o);
        else if (s == "slowsync")
            rc |= run_slowsync(o);
        else if (s == "call")
            rc |= run_call(o);
        else if (s == "guessers")
            rc |= run_guessers(o);
        else if (s == "router-frames")
            rc |= run_router_frames(o);
        else if (s == "router-places")
            rc |= run_router_places(o);
        else if (s == "router-accepts")
            rc |= run_router_accepts(o);
        else if (s == "scanners")
            rc |= run_scanners(o);
        else if (s == "reload")
            rc |= run_reload(o);
        else if (s == "queue")
            rc |= run_queue(o);
        else if (s == "replies")
            rc |= run_replies(o);
        else {
            fprintf(stderr, "kyrel_hostile: unknown scenario %s\n", s.c_str());
            rc = 1;
        }
        fflush(stdout);
    }
    return rc;
}
