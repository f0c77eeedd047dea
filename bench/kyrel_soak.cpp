// Soak driver (`make soak`): starts a fresh kyreldb_server in a temporary
// directory on a free loopback port, drives it with a mixed load for
// --seconds, and checks every answer against a model of the changes the
// server acknowledged; then compares every row with the model after a clean
// stop and restart, and again after a SIGKILL in the middle of writes.
//
// The load (each client one thread and its own connections, admin login):
//   writers  each owns the rows of kv with g = its number and keeps them in
//            its model: INSERTs of new keys, UPDATEs by SQL and by the stored
//            procedure put_v, DELETEs; every write's reply count is checked,
//            and half the writes are read back at once on a second connection
//            (read-your-writes). Their reads: a key by primary key, by the
//            procedure get_row, a deleted key, and all their rows through the
//            index on g (SELECT ... WHERE g = w ORDER BY id), each compared
//            exactly with the model.
//   readers  read other writers' keys and the fixed table; a read counts as
//            checked when its writer changed nothing while it ran.
//   Writers and readers wait --pause-ms between requests, which keeps the
//   soak to about two processors (driver and server together).
//   cursors  open a cursor on one writer's rows with that writer held still,
//            fetch 1 to --cursor-fetch rows every few hundred ms, and either
//            read to the end (the rows must be the model at the opening) or
//            close early.
//   ddl      every --ddl-every seconds one step of ADD COLUMN, CREATE INDEX,
//            DROP INDEX, DROP COLUMN on the side table, with a row written
//            and read back on it.
//   idle     --idle connections that log in, ping, stay idle 2-20 s, close
//            and come back.
//   queue    keeps --queue-rows rows in the table queue (more than the
//            65,536 keys below which a checkpoint drops deleted keys at
//            once): each step inserts a new key and deletes the oldest.
//   reload   every --reload-every seconds creates the table staging, loads
//            --reload-rows rows into it and drops it; its row memory must be
//            the same every round and given back after the drop (within 5 s,
//            as its readers end: dropped_table_bytes 0). The checkpoint
//            the drop asks for is waited for, and then the queue's row
//            memory noted: at a constant row count it must not grow (the
//            last such figure at most a quarter above the first).
//   monitor  a ping every second, and every --interval seconds one line of
//            the table below from SHOW STATS, SHOW MEMORY, /proc and the
//            data directory.
//
// A request that has waited --stall-ms (default 1000) starts a stall
// capture: every server thread's state, kernel wait channel and time spent
// waiting for a processor from /proc, then (up to --stall-dumps times, when
// gdb is installed) every thread's stack from `gdb -batch`, written to
// --stall-dir (default: the standard error, /proc part only). When the
// stall ends, one line says how much CPU the server used during it and how
// long its threads were runnable but not running: a stall with the server's
// threads waiting for a processor came from the machine's load, one with
// them asleep from a wait inside the server.
//
// Output: progress on standard error; on standard output one Markdown table
// row per interval (requests/s, errors, latency p50/p99/max of every request
// answered in it, server CPU ms per request and processors used, how many
// of its threads waited for a processor on average, the machine's load
// average, resident memory, row memory, memory held by cursors, log bytes
// on disk, open cursors, checkpoints),
// then the requests, errors, checks and latency (mean, max) by kind and the
// result.
// Exit status 1 on any error reply, wrong answer, lost or changed row, or a
// server that would not start or stop; never on a speed figure.
//
// Usage: kyrel_soak --server PATH [--seconds 120] [--interval 60]
//          [--writers 6] [--readers 3] [--cursors 2] [--idle 8] [--keys 200]
//          [--ddl-every 15] [--pause-ms 2] [--cursor-fetch 24]
//          [--queue-rows 70000] [--reload-rows 20000] [--reload-every 10]
//          [--stall-ms 1000] [--stall-dumps 3] [--stall-dir DIR] [--keep]
//          [--config KEY=VALUE]...
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"

namespace {

using bench::Conn;
using bench::reply_int;
using bench::reply_ok;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* kFirstPassword = "lumen406";  // the administrator's first password
const char* kPassword = "soak-pw";
const char* kDatabase = "soak";
const int kFixedRows = 500;
const int kRequestTimeoutMs = 60000;  // a reply later than this is a lost connection

struct Options {
    std::string server;
    int seconds = 120;
    int interval = 60;
    int writers = 6;
    int readers = 3;
    int cursors = 2;
    int idle = 8;
    int keys = 200;
    int ddl_every = 15;
    int pause_ms = 2;
    int cursor_fetch = 24;
    int queue_rows = 70000;
    int reload_rows = 20000;
    int reload_every = 10;
    int stall_ms = 1000;
    int stall_dumps = 3;
    std::string stall_dir;
    bool keep = false;
    std::vector<std::string> config;
};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("kyrel_soak: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

double now_s() {
    static const Clock::time_point epoch = Clock::now();
    return std::chrono::duration<double>(Clock::now() - epoch).count();
}

// ---------------------------------------------------------------- counters

enum Kind {
    K_INSERT,
    K_UPDATE,
    K_PROC_UPDATE,
    K_DELETE,
    K_READ_BACK,
    K_READ_KEY,
    K_READ_DELETED,
    K_READ_GROUP,
    K_CALL_READ,
    K_READ_OTHER,
    K_READ_FIXED,
    K_CURSOR_OPEN,
    K_CURSOR_FETCH,
    K_CURSOR_CLOSE,
    K_DDL,
    K_SIDE,
    K_QUEUE,
    K_RELOAD,
    K_LOGIN,
    K_PING,
    K_REPORT,
    K_COMPARE,
    K_KINDS
};
const char* const kKindNames[K_KINDS] = {
    "insert",     "update",       "proc-update",  "delete",       "read-back",
    "read-key",   "read-deleted", "read-group",   "call-read",    "read-other",
    "read-fixed", "cursor-open",  "cursor-fetch", "cursor-close", "ddl",
    "side-write", "queue",        "reload",       "login",        "ping",
    "report",     "compare"};

struct KindCount {
    std::atomic<int64_t> requests{0}, errors{0}, wrong{0}, checked{0};
    double ms_total = 0;  // answered requests' latency, under g_lat_mu
    float ms_max = 0;
};
KindCount g_count[K_KINDS];
std::atomic<int64_t> g_failures{0};  // errors, wrong answers, lost rows
std::atomic<int> g_messages{0};

// Counts a failure and prints the first 30 of them.
void fail(const char* what, const std::string& detail) {
    g_failures++;
    if (g_messages++ < 30) say("FAIL %s: %.300s", what, detail.c_str());
}

// Latencies of the current interval, all kinds together.
std::mutex g_lat_mu;
std::vector<float> g_lat;
float g_ping_max = 0;

// Per client thread: when its request in flight was sent (ns of the steady
// clock, 0 when none) and its kind, for the stall watcher.
struct InFlight {
    std::atomic<int64_t> since{0};
    std::atomic<int> kind{0};
};
std::vector<std::unique_ptr<InFlight>> g_inflight;
std::mutex g_inflight_mu;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

InFlight* new_inflight() {
    std::lock_guard<std::mutex> g(g_inflight_mu);
    g_inflight.push_back(std::make_unique<InFlight>());
    return g_inflight.back().get();
}

// A connection of one client thread: every request is timed, counted by
// kind and shown to the stall watcher.
class Client {
  public:
    explicit Client(int port) : port_(port), slot_(new_inflight()) {}
    bool connect(std::string* why) {
        c_ = std::make_unique<Conn>();
        begin(K_LOGIN);
        const bool ok = c_->session(port_, "admin", kPassword, kDatabase, why);
        end(K_LOGIN, ok);
        if (ok) c_->set_timeout_ms(kRequestTimeoutMs);
        return ok;
    }
    void drop() { c_.reset(); }
    bool connected() const { return c_ != nullptr; }
    // false: the connection is lost (no reply); the request is counted.
    bool sql(Kind k, const std::string& s, std::string* reply) {
        begin(k);
        const bool ok = c_->sql(s, reply);
        end(k, ok);
        return ok;
    }
    bool ask(Kind k, const std::string& json, std::string* reply) {
        begin(k);
        const bool ok = c_->ask(json, reply);
        end(k, ok);
        return ok;
    }

  private:
    void begin(Kind k) {
        slot_->kind = k;
        t0_ = steady_ns();
        slot_->since = t0_;
    }
    void end(Kind k, bool answered) {
        const float ms = static_cast<float>(steady_ns() - t0_) / 1e6f;
        slot_->since = 0;
        g_count[k].requests++;
        if (!answered) return;
        std::lock_guard<std::mutex> g(g_lat_mu);
        g_lat.push_back(ms);
        if (k == K_PING && ms > g_ping_max) g_ping_max = ms;
        g_count[k].ms_total += ms;
        if (ms > g_count[k].ms_max) g_count[k].ms_max = ms;
    }
    int port_;
    InFlight* slot_;
    int64_t t0_ = 0;
    std::unique_ptr<Conn> c_;
};

// An error reply counts as an error of its kind; false when r is one.
bool check_ok(Kind k, const std::string& r, const std::string& request) {
    if (reply_ok(r)) return true;
    g_count[k].errors++;
    fail(kKindNames[k], request.substr(0, 120) + " -> " + r.substr(0, 160));
    return false;
}

// Counts a wrong answer; the message shows both texts from a little before
// their first difference.
void wrong(Kind k, const std::string& request, const std::string& got, const std::string& want) {
    g_count[k].wrong++;
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const size_t from = at > 60 ? at - 60 : 0;
    fail(kKindNames[k], "wrong answer to " + request.substr(0, 100) + " (from byte " +
                            std::to_string(from) + "): got " + got.substr(from, 200) + " want " +
                            want.substr(from, 200));
}

// The rows of a reply ("rows":[...]) as their texts; the soak's strings are
// letters and digits, so "},{" only stands between rows.
bool reply_rows(const std::string& r, std::vector<std::string>* rows) {
    rows->clear();
    size_t p = r.find("\"rows\":[");
    if (p == std::string::npos) return false;
    p += 8;
    size_t q = r.find(']', p);
    if (q == std::string::npos) return false;
    const std::string body = r.substr(p, q - p);
    if (body.empty()) return true;
    size_t s = 0;
    while (true) {
        size_t e = body.find("},{", s);
        if (e == std::string::npos) {
            rows->push_back(body.substr(s));
            return true;
        }
        rows->push_back(body.substr(s, e + 1 - s));
        s = e + 2;
    }
}

std::string joined(const std::vector<std::string>& rows) {
    std::string s = "[";
    for (size_t i = 0; i < rows.size(); ++i) s += (i ? "," : "") + rows[i];
    return s + "]";
}

// ------------------------------------------------------------------- model

std::string kv_row(int64_t id, int g, int64_t v, const std::string& s) {
    return "{\"id\":" + std::to_string(id) + ",\"g\":" + std::to_string(g) +
           ",\"v\":" + std::to_string(v) + ",\"s\":\"" + s + "\"}";
}

std::string fixed_row(int id) {
    return "{\"id\":" + std::to_string(id) + ",\"v\":" + std::to_string(id * 7 % 1000) + "}";
}

// One writer's rows as acknowledged. A key whose write got no answer (the
// server was killed under it) may hold either text: `alt` is the other.
struct Entry {
    std::optional<std::string> row;  // nullopt: deleted
    bool uncertain = false;
    std::optional<std::string> alt;
};

struct Model {
    std::mutex mu;                  // rows, live, dead, writes_*
    std::map<int64_t, Entry> rows;  // the live keys, and those in doubt after a kill
    std::vector<int64_t> live;
    std::vector<int64_t> dead;  // recently deleted keys, for reads that must find nothing
    int64_t writes_started = 0, writes_done = 0;
    std::mutex gate;  // held by the writer around each write; cursors hold it to open
    int64_t next_key = 0;
};
std::vector<std::unique_ptr<Model>> g_models;

int64_t key_of(int w, int64_t n) { return int64_t{w + 1} * 100000000 + n; }

// --------------------------------------------------------------- the server

struct Server {
    std::string bin, dir;
    int port = 0;
    pid_t pid = -1;
};
Server g_server;

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool server_exited() {
    int st = 0;
    if (g_server.pid <= 0) return true;
    if (waitpid(g_server.pid, &st, WNOHANG) == g_server.pid) {
        g_server.pid = -1;
        return true;
    }
    return false;
}

// Starts the server in its directory on a new port and waits (at most 5
// minutes, for a long replay) until the administrator can log in with
// password.
bool start_server(const std::string& password, std::string* why) {
    g_server.port = free_port();
    if (g_server.port <= 0) {
        *why = "no free port";
        return false;
    }
    const std::string out = g_server.dir + "/server.out";
    pid_t pid = fork();
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 || chdir(g_server.dir.c_str()) != 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        const std::string port = std::to_string(g_server.port);
        execl(g_server.bin.c_str(), g_server.bin.c_str(), "--port", port.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    g_server.pid = pid;
    const double t0 = now_s();
    while (now_s() - t0 < 300) {
        if (server_exited()) {
            *why = "the server exited at start (see " + out + ")";
            return false;
        }
        Conn c;
        std::string r;
        if (c.open(g_server.port) && c.login("admin", password, &r) && reply_ok(r)) {
            say("server %d on port %d answered after %.2f s", pid, g_server.port, now_s() - t0);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *why = "the server did not answer in 5 minutes";
    return false;
}

// SIGTERM (or SIGKILL with hard) and the wait for the exit; a clean stop has
// two minutes, then it is killed and counted as a failure.
bool stop_server(bool hard) {
    if (g_server.pid <= 0) return true;
    kill(g_server.pid, hard ? SIGKILL : SIGTERM);
    const double t0 = now_s();
    while (!server_exited()) {
        if (now_s() - t0 > 120) {
            fail("stop", "the server did not exit in 2 minutes after SIGTERM");
            kill(g_server.pid, SIGKILL);
            waitpid(g_server.pid, nullptr, 0);
            g_server.pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    say("server %s after %.2f s", hard ? "killed" : "stopped", now_s() - t0);
    return true;
}

// ------------------------------------------------------------ /proc figures

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int64_t server_rss_bytes() {
    const std::string s = read_file("/proc/" + std::to_string(g_server.pid) + "/status");
    size_t p = s.find("VmRSS:");
    return p == std::string::npos ? 0 : std::atoll(s.c_str() + p + 6) * 1024;
}

// Fields after the command of a /proc stat line (field 3 is the first).
std::vector<std::string> stat_fields(const std::string& stat) {
    std::vector<std::string> f;
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return f;
    std::istringstream in(stat.substr(p + 2));
    std::string x;
    while (in >> x) f.push_back(x);
    return f;
}

// The server's user and system CPU time in seconds.
double server_cpu_s() {
    auto f = stat_fields(read_file("/proc/" + std::to_string(g_server.pid) + "/stat"));
    if (f.size() < 13) return 0;
    return static_cast<double>(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes of the log files (*.wal) under the data directory.
int64_t log_bytes() {
    int64_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(g_server.dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && it->path().extension() == ".wal") n += it->file_size(ec);
    }
    return n;
}

// Every server thread: name, state, kernel wait channel, CPU ticks, and the
// time it has spent runnable but waiting for a processor (schedstat).
std::string thread_states() {
    std::string out;
    const std::string base = "/proc/" + std::to_string(g_server.pid) + "/task";
    std::error_code ec;
    for (auto& e : fs::directory_iterator(base, ec)) {
        const std::string t = e.path().string();
        std::string comm = read_file(t + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        auto f = stat_fields(read_file(t + "/stat"));
        const std::string wchan = read_file(t + "/wchan");
        std::istringstream sched(read_file(t + "/schedstat"));
        int64_t on_cpu = 0, waited = 0;
        sched >> on_cpu >> waited;
        out += e.path().filename().string() + " " + comm + " state=" + (f.empty() ? "?" : f[0]) +
               " wchan=" + (wchan.empty() ? "-" : wchan) +
               " utime=" + (f.size() > 11 ? f[11] : "?") +
               " stime=" + (f.size() > 12 ? f[12] : "?") +
               " runqueue_wait_ms=" + std::to_string(waited / 1000000) + "\n";
    }
    return out;
}

// The seconds all server threads together have spent runnable but waiting
// for a processor: when it grows by about the interval's length or more,
// the machine, not the server, held requests back.
double server_runqueue_wait_s() {
    double total = 0;
    const std::string base = "/proc/" + std::to_string(g_server.pid) + "/task";
    std::error_code ec;
    for (auto& e : fs::directory_iterator(base, ec)) {
        std::istringstream sched(read_file(e.path().string() + "/schedstat"));
        int64_t on_cpu = 0, waited = 0;
        sched >> on_cpu >> waited;
        total += static_cast<double>(waited) / 1e9;
    }
    return total;
}

// The machine's load average over the last minute.
double load_average() { return std::atof(read_file("/proc/loadavg").c_str()); }

// ------------------------------------------------------------ stall capture

std::atomic<bool> g_stop_watch{false};
std::atomic<int> g_stalls{0};

// Watches every request in flight; when one has waited stall_ms, writes the
// server's threads (and with gdb their stacks) once per stall.
void stall_watcher(const Options& o) {
    bool in_stall = false;
    int dumps = 0;
    double stall_t = 0, stall_cpu = 0, stall_runq = 0;
    const bool have_gdb = system("command -v gdb >/dev/null 2>&1") == 0;
    while (!g_stop_watch.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t now = steady_ns();
        int over = 0, waiting = 0;
        std::string kinds;
        {
            std::lock_guard<std::mutex> g(g_inflight_mu);
            for (auto& s : g_inflight) {
                const int64_t since = s->since.load();
                if (since == 0) continue;
                waiting++;
                if (now - since > int64_t{o.stall_ms} * 1000000) {
                    over++;
                    kinds += std::string(kinds.empty() ? "" : ",") + kKindNames[s->kind.load()];
                }
            }
        }
        if (over == 0) {
            if (in_stall)
                say("stall %d over after %.2f s: server CPU %.2f s, runnable but waiting for a "
                    "processor %.2f s (all threads)",
                    g_stalls.load(), now_s() - stall_t, server_cpu_s() - stall_cpu,
                    server_runqueue_wait_s() - stall_runq);
            in_stall = false;
            continue;
        }
        if (in_stall || g_server.pid <= 0) continue;
        in_stall = true;
        stall_t = now_s();
        stall_cpu = server_cpu_s();
        stall_runq = server_runqueue_wait_s();
        const int n = ++g_stalls;
        const std::string threads = thread_states();
        say("stall %d at %.1f s: %d of %d requests in flight over %d ms (%s), load average %.1f", n,
            now_s(), over, waiting, o.stall_ms, kinds.c_str(), load_average());
        if (o.stall_dir.empty()) {
            fprintf(stderr, "%s", threads.c_str());
            continue;
        }
        const std::string file = o.stall_dir + "/stall-" + std::to_string(n) + ".txt";
        {
            std::ofstream f(file);
            f << "requests over " << o.stall_ms << " ms: " << over << " of " << waiting << " ("
              << kinds << "), load average " << load_average() << "\n"
              << threads;
        }
        if (have_gdb && dumps < o.stall_dumps) {
            dumps++;
            const std::string cmd = "gdb -p " + std::to_string(g_server.pid) +
                                    " -batch -ex 'thread apply all bt' >> " + file + " 2>/dev/null";
            if (system(cmd.c_str()) != 0) say("gdb failed on stall %d", n);
        }
        say("stall %d written to %s", n, file.c_str());
    }
}

// ------------------------------------------------------------------ clients

std::atomic<bool> g_stop{false};

bool stopping() { return g_stop.load(); }

void nap_ms(int ms) {
    for (int i = 0; i < ms / 20 && !stopping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string random_text(std::mt19937_64& rng) {
    static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s(4 + rng() % 20, 'a');
    for (char& c : s) c = kAlnum[rng() % 62];
    return s;
}

// The model's text of key id, or "" for none.
std::string expected_of(const Model& m, int64_t id) {
    auto it = m.rows.find(id);
    return it == m.rows.end() || !it->second.row ? "" : *it->second.row;
}

// Reads key id and compares it with want ("" for no row); count the check.
void check_key(Client& c, Kind k, int64_t id, const std::string& want, bool* lost) {
    const std::string q = "SELECT * FROM kv WHERE id = " + std::to_string(id);
    std::string r;
    if (!c.sql(k, q, &r)) {
        *lost = true;
        return;
    }
    if (!check_ok(k, r, q)) return;
    std::vector<std::string> rows;
    const std::string w = want.empty() ? "[]" : "[" + want + "]";
    if (!reply_rows(r, &rows)) return wrong(k, q, r, w);
    if (joined(rows) != w) return wrong(k, q, joined(rows), w);
    g_count[k].checked++;
}

// The s of a kv row text.
std::string s_of(const std::string& row) {
    const size_t p = row.find(",\"s\":\"");
    return p == std::string::npos ? "" : row.substr(p + 6, row.size() - p - 8);
}

// One write of writer w's key id of kind k; its reply is checked and, when
// answered ok, the model takes the change. With kill_phase a lost connection
// is expected: the key is marked uncertain. false when the connection is lost.
bool write_one(Client& wc, Model& m, int w, Kind k, int64_t id, std::mt19937_64& rng,
               bool kill_phase) {
    const int64_t v = static_cast<int64_t>(rng() % 1000000);
    std::string s = random_text(rng);
    const std::string ids = std::to_string(id);
    std::string q;
    std::lock_guard<std::mutex> gate(m.gate);
    {
        std::lock_guard<std::mutex> g(m.mu);
        m.writes_started++;
        // put_v changes v only: the row keeps its s.
        if (k == K_PROC_UPDATE) s = s_of(expected_of(m, id));
    }
    const std::string want = kv_row(id, w, v, s);
    if (k == K_INSERT)
        q = "INSERT INTO kv VALUES (" + ids + ", " + std::to_string(w) + ", " + std::to_string(v) +
            ", '" + s + "')";
    else if (k == K_UPDATE)
        q = "UPDATE kv SET v = " + std::to_string(v) + ", s = '" + s + "' WHERE id = " + ids;
    else if (k == K_PROC_UPDATE)
        q = "CALL put_v(" + ids + ", " + std::to_string(v) + ")";
    else
        q = "DELETE FROM kv WHERE id = " + ids;
    std::string r;
    const bool answered = wc.sql(k, q, &r);
    std::lock_guard<std::mutex> g(m.mu);
    m.writes_done++;
    Entry& e = m.rows[id];
    if (!answered) {
        // No answer: the change may or may not have been made.
        e.uncertain = true;
        e.alt = e.row;
        if (k == K_DELETE)
            e.row.reset();
        else
            e.row = want;
        if (!kill_phase) fail(kKindNames[k], "connection lost: " + q);
        return false;
    }
    if (!check_ok(k, r, q)) return true;
    // put_v answers with its UPDATE's own reply.
    const char* member = k == K_INSERT ? "inserted" : k == K_DELETE ? "deleted" : "updated";
    int64_t n = -1;
    if (!reply_int(r, member, &n) || n != 1) {
        wrong(k, q, r, std::string("\"") + member + "\":1");
        return true;
    }
    g_count[k].checked++;
    if (k == K_DELETE) {
        // A deleted key leaves the model (a row of it found later is a row
        // the model does not hold); the last few are kept for reads.
        m.rows.erase(id);
        m.live.erase(std::find(m.live.begin(), m.live.end(), id));
        m.dead.push_back(id);
        if (m.dead.size() > 64) m.dead.erase(m.dead.begin());
    } else {
        e.row = want;
        if (k == K_INSERT) m.live.push_back(id);
    }
    return true;
}

// The soak's writer number w: writes of its keys (about --keys of them
// live), half of them read back at once on its second connection, and reads
// of its own rows, which the model knows exactly. With kill_phase the server
// is killed under it and the thread ends at the lost connection.
void writer(const Options& o, int w, bool kill_phase) {
    Model& m = *g_models[static_cast<size_t>(w)];
    Client wc(g_server.port), rc(g_server.port);
    std::string why;
    if (!wc.connect(&why) || !rc.connect(&why)) {
        if (!kill_phase) fail("login", why);
        return;
    }
    std::mt19937_64 rng(static_cast<uint64_t>(w) * 7919 + (kill_phase ? 3 : 1));
    bool lost = false;
    while (!stopping() && !lost) {
        if (o.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
        const int dice = static_cast<int>(rng() % 100);
        Kind k = K_READ_KEY;
        int64_t id = -1;
        std::string want;
        std::vector<std::string> group;
        {
            std::lock_guard<std::mutex> g(m.mu);
            const int64_t live_n = static_cast<int64_t>(m.live.size());
            const bool few = live_n < o.keys / 2, many = live_n >= o.keys;
            if (few || (!many && dice < 18)) {
                k = K_INSERT;
                id = key_of(w, m.next_key++);
            } else if (dice < 55 || (many && dice < 70)) {
                k = (many || dice < 26) ? K_DELETE : dice < 45 ? K_UPDATE : K_PROC_UPDATE;
                id = m.live[rng() % m.live.size()];
            } else if (dice < 75) {
                id = m.live[rng() % m.live.size()];
            } else if (dice < 85) {
                k = K_CALL_READ;
                id = m.live[rng() % m.live.size()];
            } else if (dice < 90 && !m.dead.empty()) {
                k = K_READ_DELETED;
                id = m.dead[rng() % m.dead.size()];
            } else {
                k = K_READ_GROUP;
                for (auto& [key, e] : m.rows)
                    if (e.row) group.push_back(*e.row);
            }
            if (id >= 0) want = expected_of(m, id);
        }
        if (k == K_INSERT || k == K_UPDATE || k == K_PROC_UPDATE || k == K_DELETE) {
            if (!write_one(wc, m, w, k, id, rng, kill_phase)) break;
            if (rng() % 2 == 0) {
                // Read-your-writes: the answered change, on the other connection.
                {
                    std::lock_guard<std::mutex> g(m.mu);
                    want = expected_of(m, id);
                }
                check_key(rc, K_READ_BACK, id, want, &lost);
            }
            continue;
        }
        if (k == K_READ_KEY || k == K_READ_DELETED) {
            check_key(rc, k, id, want, &lost);
            continue;
        }
        std::string q, r;
        if (k == K_CALL_READ) {
            q = "CALL get_row(" + std::to_string(id) + ")";
            want = "[" + want + "]";
        } else {
            q = "SELECT * FROM kv WHERE g = " + std::to_string(w) + " ORDER BY id";
            want = joined(group);
        }
        if (!rc.sql(k, q, &r)) break;
        if (!check_ok(k, r, q)) continue;
        std::vector<std::string> rows;
        if (!reply_rows(r, &rows) || joined(rows) != want) {
            wrong(k, q, rows.empty() ? r : joined(rows), want);
            continue;
        }
        g_count[k].checked++;
    }
    if (!kill_phase && !stopping()) fail("writer", "connection lost");
}

// Reads other writers' keys (checked when that writer changed nothing while
// the read ran) and rows of the fixed table.
void reader(const Options& o, int n) {
    Client c(g_server.port);
    std::string why;
    if (!c.connect(&why)) return fail("login", why);
    std::mt19937_64 rng(static_cast<uint64_t>(n) * 104729 + 5);
    while (!stopping()) {
        if (o.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
        std::string q, r;
        if (rng() % 4 == 0) {
            const int id = 1 + static_cast<int>(rng() % kFixedRows);
            q = "SELECT * FROM fixed WHERE id = " + std::to_string(id);
            if (!c.sql(K_READ_FIXED, q, &r)) return fail("reader", "connection lost");
            std::vector<std::string> rows;
            if (!check_ok(K_READ_FIXED, r, q)) continue;
            if (!reply_rows(r, &rows) || rows.size() != 1 || rows[0] != fixed_row(id))
                wrong(K_READ_FIXED, q, r, "[" + fixed_row(id) + "]");
            else
                g_count[K_READ_FIXED].checked++;
            continue;
        }
        Model& m = *g_models[rng() % g_models.size()];
        int64_t id, started;
        std::string want;
        bool still;
        {
            std::lock_guard<std::mutex> g(m.mu);
            if (m.live.empty()) continue;
            id = m.live[rng() % m.live.size()];
            want = expected_of(m, id);
            started = m.writes_started;
            still = m.writes_started == m.writes_done;
        }
        q = "SELECT * FROM kv WHERE id = " + std::to_string(id);
        if (!c.sql(K_READ_OTHER, q, &r)) return fail("reader", "connection lost");
        if (!check_ok(K_READ_OTHER, r, q)) continue;
        {
            std::lock_guard<std::mutex> g(m.mu);
            still = still && m.writes_started == started;
        }
        if (!still) continue;  // a write of that key may have crossed the read
        std::vector<std::string> rows;
        if (!reply_rows(r, &rows) || joined(rows) != "[" + want + "]")
            wrong(K_READ_OTHER, q, rows.empty() ? r : joined(rows), "[" + want + "]");
        else
            g_count[K_READ_OTHER].checked++;
    }
}

// Opens a cursor on one writer's rows with the writer held still, fetches 1
// to --cursor-fetch rows every 150-450 ms, and reads to the end (rows must
// equal the model at the opening) or closes after a few batches.
void cursor_client(const Options& o, int n) {
    Client c(g_server.port);
    std::string why;
    if (!c.connect(&why)) return fail("login", why);
    std::mt19937_64 rng(static_cast<uint64_t>(n) * 31337 + 11);
    while (!stopping()) {
        nap_ms(100 + static_cast<int>(rng() % 200));
        const int w = static_cast<int>(rng() % g_models.size());
        Model& m = *g_models[static_cast<size_t>(w)];
        const int batch = 1 + static_cast<int>(rng() % static_cast<uint64_t>(o.cursor_fetch));
        const bool to_end = rng() % 3 != 0;
        const std::string open =
            "{\"action\":\"cursor_open\",\"sql\":\"SELECT * FROM kv WHERE g = " +
            std::to_string(w) + "\",\"fetch\":" + std::to_string(batch) + "}";
        std::string r;
        std::set<std::string> want;
        {
            std::lock_guard<std::mutex> gate(m.gate);
            {
                std::lock_guard<std::mutex> g(m.mu);
                for (auto& [key, e] : m.rows)
                    if (e.row) want.insert(*e.row);
            }
            if (!c.ask(K_CURSOR_OPEN, open, &r)) return fail("cursor", "connection lost");
        }
        if (!check_ok(K_CURSOR_OPEN, r, open)) {
            nap_ms(500);
            continue;
        }
        int64_t cursor = 0;
        reply_int(r, "cursor_id", &cursor);
        std::vector<std::string> got, rows;
        reply_rows(r, &rows);
        got.insert(got.end(), rows.begin(), rows.end());
        bool done = r.find("\"done\":true") != std::string::npos;
        int fetches = 0;
        while (!done && !stopping() && (to_end || fetches < 3)) {
            nap_ms(150 + static_cast<int>(rng() % 300));
            const std::string f =
                "{\"action\":\"cursor_fetch\",\"cursor_id\":" + std::to_string(cursor) +
                ",\"fetch\":" + std::to_string(batch) + "}";
            if (!c.ask(K_CURSOR_FETCH, f, &r)) return fail("cursor", "connection lost");
            if (!check_ok(K_CURSOR_FETCH, r, f)) break;
            fetches++;
            reply_rows(r, &rows);
            got.insert(got.end(), rows.begin(), rows.end());
            done = r.find("\"done\":true") != std::string::npos;
        }
        if (done) {
            std::set<std::string> seen(got.begin(), got.end());
            if (seen != want || got.size() != want.size()) {
                std::vector<std::string> w2(want.begin(), want.end());
                wrong(K_CURSOR_FETCH, open, joined(got), joined(w2));
            } else {
                g_count[K_CURSOR_FETCH].checked++;
            }
            continue;
        }
        const std::string cl =
            "{\"action\":\"cursor_close\",\"cursor_id\":" + std::to_string(cursor) + "}";
        if (!c.ask(K_CURSOR_CLOSE, cl, &r)) return fail("cursor", "connection lost");
        check_ok(K_CURSOR_CLOSE, r, cl);
    }
}

// One schema step on the side table every ddl_every seconds, in a cycle of
// ADD COLUMN, CREATE INDEX, DROP INDEX, DROP COLUMN; each step also writes
// a side row and reads it back.
void ddl_client(const Options& o) {
    Client c(g_server.port);
    std::string why;
    if (!c.connect(&why)) return fail("login", why);
    int step = 0, column = 0;
    int64_t id = 0;
    while (!stopping()) {
        nap_ms(o.ddl_every * 1000);
        if (stopping()) break;
        std::string q, r;
        const std::string col = "c" + std::to_string(column);
        switch (step++ % 4) {
        case 0: q = "ALTER TABLE side ADD COLUMN " + col + " int"; break;
        case 1: q = "CREATE INDEX side_a ON side (a)"; break;
        case 2: q = "DROP INDEX side_a"; break;
        default:
            q = "ALTER TABLE side DROP COLUMN " + col;
            column++;
            break;
        }
        if (!c.sql(K_DDL, q, &r)) return fail("ddl", "connection lost");
        if (check_ok(K_DDL, r, q)) g_count[K_DDL].checked++;
        ++id;
        q = "INSERT INTO side (id, a) VALUES (" + std::to_string(id) + ", " +
            std::to_string(id % 10) + ")";
        if (!c.sql(K_SIDE, q, &r)) return fail("ddl", "connection lost");
        if (!check_ok(K_SIDE, r, q)) continue;
        q = "SELECT id, a FROM side WHERE id = " + std::to_string(id);
        if (!c.sql(K_SIDE, q, &r)) return fail("ddl", "connection lost");
        if (!check_ok(K_SIDE, r, q)) continue;
        const std::string want =
            "[{\"id\":" + std::to_string(id) + ",\"a\":" + std::to_string(id % 10) + "}]";
        std::vector<std::string> rows;
        if (!reply_rows(r, &rows) || joined(rows) != want)
            wrong(K_SIDE, q, r, want);
        else
            g_count[K_SIDE].checked++;
    }
}

// Keeps `idle` connections coming and going: each logs in, pings, stays idle
// 2-20 s and closes.
void idle_client(const Options& o) {
    struct Slot {
        explicit Slot(int port) : c(port) {}
        Client c;
        double until = 0;
    };
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < o.idle; ++i) slots.push_back(std::make_unique<Slot>(g_server.port));
    std::mt19937_64 rng(99);
    while (!stopping()) {
        for (auto& s : slots) {
            if (stopping()) break;
            if (s->c.connected() && now_s() < s->until) continue;
            s->c.drop();
            std::string why, r;
            if (!s->c.connect(&why)) {
                fail("login", why);
                s->c.drop();
                continue;
            }
            if (!s->c.ask(K_PING, "{\"action\":\"ping\"}", &r))
                fail("ping", "connection lost");
            else
                check_ok(K_PING, r, "ping");
            s->until = now_s() + 2 + static_cast<double>(rng() % 18000) / 1000.0;
        }
        nap_ms(100);
    }
}

// ------------------------------------------------- memory that comes back

// The row memory and keys of table `name` of the soak database in a SHOW
// MEMORY reply (its entry in "tables"); false when it is not listed.
bool table_memory(const std::string& r, const std::string& name, int64_t* bytes,
                  int64_t* keys) {
    const std::string at = std::string("{\"database\":\"") + kDatabase + "\",\"table\":\"" +
                           name + "\",\"row_bytes\":";
    const size_t p = r.find(at);
    if (p == std::string::npos) return false;
    *bytes = std::atoll(r.c_str() + p + at.size());
    const size_t k = r.find("\"keys\":", p);
    *keys = k == std::string::npos ? -1 : std::atoll(r.c_str() + k + 7);
    return true;
}

// Rows first..last of queue or staging, `text` in each, a thousand per
// INSERT. false when one is not answered ok.
bool load_rows(Client& c, Kind k, const std::string& table, int64_t first, int64_t last,
               const std::string& text) {
    for (int64_t base = first; base <= last; base += 1000) {
        std::string q = "INSERT INTO " + table + " VALUES ";
        for (int64_t i = base; i <= last && i < base + 1000; ++i)
            q += (i > base ? ",(" : "(") + std::to_string(i) + ",'" + text + "')";
        std::string r;
        if (!c.sql(k, q, &r)) return fail(kKindNames[k], "connection lost"), false;
        if (!check_ok(k, r, q)) return false;
    }
    return true;
}

// The queue's row memory after each checkpoint a reload's drop asked for.
std::mutex g_churn_mu;
std::vector<int64_t> g_queue_bytes;

// Keeps --queue-rows rows in queue: insert the next key, delete the oldest.
void queue_client(const Options& o) {
    Client c(g_server.port);
    std::string why, r;
    if (!c.connect(&why)) return fail("login", why);
    int64_t oldest = 1, next = o.queue_rows + 1;
    while (!stopping()) {
        std::string q = "INSERT INTO queue VALUES (" + std::to_string(next) + ",'queued item')";
        if (!c.sql(K_QUEUE, q, &r)) return fail("queue", "connection lost");
        if (!check_ok(K_QUEUE, r, q)) break;
        ++next;
        q = "DELETE FROM queue WHERE id = " + std::to_string(oldest);
        if (!c.sql(K_QUEUE, q, &r)) return fail("queue", "connection lost");
        if (!check_ok(K_QUEUE, r, q)) break;
        int64_t n = -1;
        if (!reply_int(r, "deleted", &n) || n != 1)
            wrong(K_QUEUE, q, r, "\"deleted\":1");
        else
            g_count[K_QUEUE].checked++;
        ++oldest;
        nap_ms(o.pause_ms);
    }
}

// Creates, loads and drops staging every --reload-every seconds (see the
// opening comment).
void reload_client(const Options& o) {
    Client c(g_server.port);
    std::string why, r;
    if (!c.connect(&why)) return fail("login", why);
    int64_t first_bytes = -1;
    while (!stopping()) {
        nap_ms(o.reload_every * 1000);
        if (stopping()) break;
        std::string q = "CREATE TABLE staging (id int PRIMARY KEY, v string)";
        if (!c.sql(K_RELOAD, q, &r)) return fail("reload", "connection lost");
        if (!check_ok(K_RELOAD, r, q)) break;
        if (!load_rows(c, K_RELOAD, "staging", 1, o.reload_rows, "staged row text")) break;
        int64_t bytes = 0, keys = 0;
        if (!c.sql(K_REPORT, "SHOW MEMORY", &r)) return fail("reload", "connection lost");
        if (!table_memory(r, "staging", &bytes, &keys) || keys != o.reload_rows) {
            wrong(K_RELOAD, "SHOW MEMORY", r, "staging with its rows");
        } else if (first_bytes >= 0 && bytes != first_bytes) {
            wrong(K_RELOAD, "SHOW MEMORY", std::to_string(bytes) + " bytes of staging",
                  std::to_string(first_bytes) + " bytes, as in the first round");
        } else {
            first_bytes = bytes;
            g_count[K_RELOAD].checked++;
        }
        int64_t seq = 0;
        if (!c.sql(K_REPORT, "SHOW STATS", &r)) return fail("reload", "connection lost");
        reply_int(r, "checkpoint_seq", &seq);
        q = "DROP TABLE staging";
        if (!c.sql(K_RELOAD, q, &r)) return fail("reload", "connection lost");
        if (!check_ok(K_RELOAD, r, q)) break;
        if (!c.sql(K_REPORT, "SHOW MEMORY", &r)) return fail("reload", "connection lost");
        if (table_memory(r, "staging", &bytes, &keys))
            wrong(K_RELOAD, "SHOW MEMORY after DROP TABLE staging", r, "no staging");
        // The checkpoint the drop asked for: then the queue's memory.
        for (int i = 0; i < 600 && !stopping(); ++i) {
            int64_t now = 0;
            if (!c.sql(K_REPORT, "SHOW STATS", &r)) return fail("reload", "connection lost");
            reply_int(r, "checkpoint_seq", &now);
            if (now > seq) break;
            nap_ms(100);
        }
        // The dropped table's rows are freed once its readers have ended.
        int64_t waiting = -1;
        for (int i = 0; i < 100 && !stopping(); ++i) {
            if (!c.sql(K_REPORT, "SHOW MEMORY", &r)) return fail("reload", "connection lost");
            if (reply_int(r, "dropped_table_bytes", &waiting) && waiting == 0) break;
            nap_ms(50);
        }
        if (waiting != 0 && !stopping())
            wrong(K_RELOAD, "SHOW MEMORY after DROP TABLE staging", r, "dropped_table_bytes 0");
        if (o.queue_rows > 0 && c.sql(K_REPORT, "SHOW MEMORY", &r) &&
            table_memory(r, "queue", &bytes, &keys)) {
            std::lock_guard<std::mutex> g(g_churn_mu);
            g_queue_bytes.push_back(bytes);
        }
    }
}

// At a constant row count the queue's memory after a checkpoint must not
// grow: the last figure at most a quarter above the first.
void check_queue_memory() {
    std::lock_guard<std::mutex> g(g_churn_mu);
    if (g_queue_bytes.size() < 3) return;
    const int64_t first = g_queue_bytes.front(), last = g_queue_bytes.back();
    say("queue row memory after checkpoints: %.1f MB first, %.1f MB last (%zu figures)",
        static_cast<double>(first) / 1048576.0, static_cast<double>(last) / 1048576.0,
        g_queue_bytes.size());
    if (last > first + first / 4)
        fail("queue", "row memory grew at a constant row count: " + std::to_string(first) +
                          " -> " + std::to_string(last) + " bytes");
}

// ----------------------------------------------------------------- monitor

struct Report {
    int64_t requests = 0;
    int64_t memory = 0, cursor_memory = 0, cursors = 0, wal_file = 0, checkpoint = 0;
    int64_t auto_vacuum_runs = 0;
};

bool read_reports(Client& c, Report* out) {
    std::string r;
    if (!c.sql(K_REPORT, "SHOW STATS", &r) || !check_ok(K_REPORT, r, "SHOW STATS")) return false;
    reply_int(r, "total_requests", &out->requests);
    reply_int(r, "memory_bytes", &out->memory);
    reply_int(r, "wal_file_bytes", &out->wal_file);
    reply_int(r, "checkpoint_seq", &out->checkpoint);
    reply_int(r, "auto_vacuum_runs", &out->auto_vacuum_runs);
    if (!c.sql(K_REPORT, "SHOW MEMORY", &r) || !check_ok(K_REPORT, r, "SHOW MEMORY")) return false;
    reply_int(r, "cursor_count", &out->cursors);
    reply_int(r, "cursor_memory_bytes", &out->cursor_memory);
    return true;
}

int64_t total_requests() {
    int64_t n = 0;
    for (auto& k : g_count) n += k.requests.load();
    return n;
}
int64_t total_errors() {
    int64_t n = 0;
    for (auto& k : g_count) n += k.errors.load() + k.wrong.load();
    return n;
}

double mb(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Pings every second and prints one table row every interval until the
// load phase ends.
void monitor(const Options& o, double end_at) {
    Client c(g_server.port);
    std::string why;
    if (!c.connect(&why)) return fail("login", why);
    printf(
        "| t (s) | requests/s | errors | p50 ms | p99 ms | max ms | ping max ms "
        "| server CPU ms/request | server cores | server threads waiting for a processor "
        "| load average | resident MB | row MB | cursor MB | log MB | cursors "
        "| checkpoint seq | auto-vacuum runs |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    double t_last = now_s(), cpu_last = server_cpu_s(), runq_last = server_runqueue_wait_s();
    int64_t req_last = total_requests(), err_last = total_errors(), server_req_last = 0;
    Report first;
    if (read_reports(c, &first)) server_req_last = first.requests;
    double next = t_last + o.interval;
    while (true) {
        const double t = now_s();
        if (t >= end_at || t >= next) {
            std::vector<float> lat;
            float ping_max;
            {
                std::lock_guard<std::mutex> g(g_lat_mu);
                lat.swap(g_lat);
                ping_max = g_ping_max;
                g_ping_max = 0;
            }
            std::sort(lat.begin(), lat.end());
            auto at = [&](double p) {
                return lat.empty() ? 0.0
                                   : static_cast<double>(
                                         lat[static_cast<size_t>(p * (lat.size() - 1) + 0.5)]);
            };
            Report rep;
            read_reports(c, &rep);
            const double cpu = server_cpu_s(), runq = server_runqueue_wait_s();
            const int64_t req = total_requests(), err = total_errors();
            const int64_t served = rep.requests - server_req_last;
            const double span = t - t_last;
            printf(
                "| %.0f | %.0f | %lld | %.2f | %.2f | %.1f | %.1f | %.3f | %.2f | %.2f | %.1f "
                "| %.1f | %.1f | %.1f | %.1f | %lld | %lld | %lld |\n",
                t, static_cast<double>(req - req_last) / span,
                static_cast<long long>(err - err_last), at(0.5), at(0.99),
                lat.empty() ? 0.0 : static_cast<double>(lat.back()), static_cast<double>(ping_max),
                served > 0 ? (cpu - cpu_last) * 1000.0 / static_cast<double>(served) : 0.0,
                (cpu - cpu_last) / span, (runq - runq_last) / span, load_average(),
                mb(server_rss_bytes()), mb(rep.memory), mb(rep.cursor_memory), mb(log_bytes()),
                static_cast<long long>(rep.cursors), static_cast<long long>(rep.checkpoint),
                static_cast<long long>(rep.auto_vacuum_runs));
            runq_last = runq;
            fflush(stdout);
            t_last = t;
            cpu_last = cpu;
            req_last = req;
            err_last = err;
            server_req_last = rep.requests;
            next += o.interval;
            if (t >= end_at) break;
        }
        std::string r;
        if (!c.ask(K_PING, "{\"action\":\"ping\"}", &r)) return fail("ping", "connection lost");
        check_ok(K_PING, r, "ping");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
}

// --------------------------------------------------------------- the phases

int g_queue_rows = 0;  // rows of the queue table made by setup

bool setup(std::string* why) {
    Conn c;
    std::string r;
    if (!c.open(g_server.port) || !c.login("admin", kFirstPassword, &r) || !reply_ok(r)) {
        *why = "first login failed: " + r;
        return false;
    }
    if (!c.ask(std::string("{\"action\":\"change_password\",\"new_password\":") +
                   bench::jstr(kPassword) + "}",
               &r) ||
        !reply_ok(r)) {
        *why = "password change failed: " + r;
        return false;
    }
    std::vector<std::string> stmts = {
        std::string("CREATE DATABASE ") + kDatabase,
        std::string("USE ") + kDatabase,
        "CREATE TABLE kv (id int PRIMARY KEY, g int, v int, s string)",
        "CREATE INDEX kv_g ON kv (g)",
        "CREATE TABLE fixed (id int PRIMARY KEY, v int)",
        "CREATE TABLE side (id int PRIMARY KEY, a int)",
        "CREATE PROCEDURE get_row(IN k INT) ON kv AS $$ SELECT * FROM kv WHERE id = :k; $$",
        "CREATE PROCEDURE put_v(IN k INT, IN n INT) ON kv AS $$ UPDATE kv SET v = :n WHERE id = "
        ":k; $$"};
    std::string ins = "INSERT INTO fixed VALUES ";
    for (int id = 1; id <= kFixedRows; ++id)
        ins += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id * 7 % 1000) +
               ")";
    stmts.push_back(ins);
    stmts.push_back("CREATE TABLE queue (id int PRIMARY KEY, v string)");
    for (int base = 1; base <= g_queue_rows; base += 1000) {
        std::string q = "INSERT INTO queue VALUES ";
        for (int i = base; i <= g_queue_rows && i < base + 1000; ++i)
            q += (i > base ? ",(" : "(") + std::to_string(i) + ",'queued item')";
        stmts.push_back(q);
    }
    for (const std::string& s : stmts) {
        if (!c.sql(s, &r) || !reply_ok(r)) {
            *why = s.substr(0, 80) + ": " + r.substr(0, 200);
            return false;
        }
    }
    return true;
}

// Runs the full load for seconds, with the monitor's table.
void load_phase(const Options& o) {
    g_stop = false;
    std::vector<std::thread> th;
    const double end_at = now_s() + o.seconds;
    for (int w = 0; w < o.writers; ++w) th.emplace_back(writer, std::cref(o), w, false);
    for (int i = 0; i < o.readers; ++i) th.emplace_back(reader, std::cref(o), i);
    for (int i = 0; i < o.cursors; ++i) th.emplace_back(cursor_client, std::cref(o), i);
    if (o.ddl_every > 0) th.emplace_back(ddl_client, std::cref(o));
    if (o.idle > 0) th.emplace_back(idle_client, std::cref(o));
    if (o.queue_rows > 0) th.emplace_back(queue_client, std::cref(o));
    if (o.reload_rows > 0) th.emplace_back(reload_client, std::cref(o));
    monitor(o, end_at);
    g_stop = true;
    for (auto& t : th) t.join();
    check_queue_memory();
}

// Compares every row of kv, and the fixed table, with the model.
bool compare_all(const char* when) {
    Client c(g_server.port);
    std::string why, r;
    if (!c.connect(&why)) {
        fail("compare", std::string(when) + ": " + why);
        return false;
    }
    const std::string q = "SELECT * FROM kv ORDER BY id";
    if (!c.sql(K_COMPARE, q, &r) || !check_ok(K_COMPARE, r, q)) {
        fail("compare", std::string(when) + ": no answer to " + q);
        return false;
    }
    std::vector<std::string> rows;
    reply_rows(r, &rows);
    std::map<int64_t, std::string> got;
    for (const std::string& row : rows) got[std::atoll(row.c_str() + 6)] = row;
    int64_t bad = 0, keys = 0, uncertain = 0;
    for (auto& mp : g_models) {
        for (auto& [id, e] : mp->rows) {
            keys++;
            auto it = got.find(id);
            const std::string have = it == got.end() ? "" : it->second;
            if (it != got.end()) got.erase(it);
            const std::string want = e.row ? *e.row : "";
            const std::string alt = e.alt ? *e.alt : "";
            if (e.uncertain) uncertain++;
            if (have == want || (e.uncertain && have == alt)) continue;
            bad++;
            fail("compare", std::string(when) + ": key " + std::to_string(id) + " holds " +
                                (have.empty() ? "no row" : have) + ", want " +
                                (want.empty() ? "no row" : want));
        }
    }
    for (auto& [id, row] : got) {
        bad++;
        fail("compare", std::string(when) + ": row the model does not hold: " + row);
    }
    const std::string fq = "SELECT * FROM fixed ORDER BY id";
    if (!c.sql(K_COMPARE, fq, &r) || !check_ok(K_COMPARE, r, fq) || !reply_rows(r, &rows) ||
        rows.size() != static_cast<size_t>(kFixedRows)) {
        bad++;
        fail("compare", std::string(when) + ": fixed table: " + r.substr(0, 200));
    } else {
        for (int i = 0; i < kFixedRows; ++i)
            if (rows[static_cast<size_t>(i)] != fixed_row(i + 1)) {
                bad++;
                fail("compare", std::string(when) + ": fixed row " + rows[static_cast<size_t>(i)]);
            }
    }
    say("compare %s: %lld keys (%lld in doubt after the kill), %zu rows, %lld wrong", when,
        static_cast<long long>(keys), static_cast<long long>(uncertain), rows.size(),
        static_cast<long long>(bad));
    return bad == 0;
}

// Writers only for a few seconds, then SIGKILL under them.
void kill_phase(const Options& o) {
    g_stop = false;
    std::vector<std::thread> th;
    for (int w = 0; w < o.writers; ++w) th.emplace_back(writer, std::cref(o), w, true);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop_server(true);
    for (auto& t : th) t.join();
    g_stop = true;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep") {
            o->keep = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        auto num = [&](int* x, int lo) {
            *x = std::atoi(v);
            return *x >= lo;
        };
        bool ok = true;
        if (a == "--server")
            o->server = v;
        else if (a == "--seconds")
            ok = num(&o->seconds, 1);
        else if (a == "--interval")
            ok = num(&o->interval, 1);
        else if (a == "--writers")
            ok = num(&o->writers, 1);
        else if (a == "--readers")
            ok = num(&o->readers, 0);
        else if (a == "--cursors")
            ok = num(&o->cursors, 0);
        else if (a == "--idle")
            ok = num(&o->idle, 0);
        else if (a == "--keys")
            ok = num(&o->keys, 2);
        else if (a == "--ddl-every")
            ok = num(&o->ddl_every, 0);
        else if (a == "--pause-ms")
            ok = num(&o->pause_ms, 0);
        else if (a == "--cursor-fetch")
            ok = num(&o->cursor_fetch, 1);
        else if (a == "--queue-rows")
            ok = num(&o->queue_rows, 0);
        else if (a == "--reload-rows")
            ok = num(&o->reload_rows, 0);
        else if (a == "--reload-every")
            ok = num(&o->reload_every, 1);
        else if (a == "--stall-ms")
            ok = num(&o->stall_ms, 1);
        else if (a == "--stall-dumps")
            ok = num(&o->stall_dumps, 0);
        else if (a == "--stall-dir")
            o->stall_dir = v;
        else if (a == "--config")
            o->config.push_back(v);
        else
            return false;
        if (!ok) return false;
    }
    return !o->server.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: kyrel_soak --server PATH [--seconds 120] [--interval 60] [--writers 6] "
                "[--readers 3] [--cursors 2] [--idle 8] [--keys 200] [--ddl-every 15] [--pause-ms "
                "2] [--cursor-fetch 24] [--queue-rows 70000] [--reload-rows 20000] "
                "[--reload-every 10] "
                "[--stall-ms 1000] [--stall-dumps 3] [--stall-dir DIR] [--keep] "
                "[--config KEY=VALUE]...\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/kyrel_soak.XXXXXX";
    if (!mkdtemp(tmpl)) {
        say("cannot make a temporary directory");
        return 1;
    }
    g_server.bin = fs::absolute(o.server).string();
    g_server.dir = tmpl;
    if (!o.stall_dir.empty()) fs::create_directories(o.stall_dir);
    {
        std::ofstream cfg(g_server.dir + "/kyreldb.config");
        for (const std::string& line : o.config) cfg << line << "\n";
    }
    for (int w = 0; w < o.writers; ++w) g_models.push_back(std::make_unique<Model>());
    g_queue_rows = o.queue_rows;
    say("%d writers, %d readers, %d cursors, %d idle connections, DDL every %d s, %d s of load "
        "in %s",
        o.writers, o.readers, o.cursors, o.idle, o.ddl_every, o.seconds, tmpl);
    std::string why;
    int status = 0;
    std::thread watcher;
    if (!start_server(kFirstPassword, &why) || !setup(&why)) {
        say("%s", why.c_str());
        status = 1;
    } else {
        say("server pid %d (for a profile: perf record -g -p %d)", g_server.pid, g_server.pid);
        watcher = std::thread(stall_watcher, std::cref(o));
        load_phase(o);
        g_stop_watch = true;
        watcher.join();
        bool same = compare_all("after the load");
        if (stop_server(false) && start_server(kPassword, &why)) {
            same = compare_all("after a clean stop and restart") && same;
            kill_phase(o);
            if (start_server(kPassword, &why))
                same = compare_all("after SIGKILL and restart") && same;
            else
                fail("restart", why);
        } else {
            fail("restart", why);
        }
        if (!same) say("rows differ from the model");
        stop_server(false);
    }
    stop_server(true);
    printf(
        "\n| kind | requests | errors | wrong answers | checked | mean ms | max ms "
        "|\n|---|---|---|---|---|---|---|\n");
    for (int k = 0; k < K_KINDS; ++k) {
        const int64_t n = g_count[k].requests.load();
        printf("| %s | %lld | %lld | %lld | %lld | %.2f | %.1f |\n", kKindNames[k],
               static_cast<long long>(n), static_cast<long long>(g_count[k].errors.load()),
               static_cast<long long>(g_count[k].wrong.load()),
               static_cast<long long>(g_count[k].checked.load()),
               n ? g_count[k].ms_total / static_cast<double>(n) : 0.0,
               static_cast<double>(g_count[k].ms_max));
    }
    printf("\nstalls over %d ms: %d\n", o.stall_ms, g_stalls.load());
    const int64_t failures = g_failures.load();
    if (failures) status = 1;
    printf("soak: %s (%lld failures)\n", status ? "FAILED" : "passed",
           static_cast<long long>(failures));
    fflush(stdout);
    if (o.keep || status)
        say("data directory kept: %s", tmpl);
    else
        fs::remove_all(tmpl);
    return status;
}
