// Load generator for a running kyreldb_server over loopback (bench/run_bench.sh
// drives it; bench/pg_compare.sh runs the same workloads against PostgreSQL).
// R below is --rows (default 1,000,000), B is --big-rows (default 5,000,000).
//
// --mode main (the default), workloads in the order they run:
//   pk-select-100k  SELECT * FROM items WHERE id = <random 1..100,000>
//   insert          single-row INSERT into items_one, one statement per request,
//                   at each of the --insert-clients counts (default: --clients)
//   insert-100      one INSERT of 100 rows per request into items_batch
//   grow-1..grow-10 100-row INSERTs filling table grow with ids 1..R,
//                   R / 100 requests in all; one figure per tenth of the run
//   pk-select-1m    SELECT * FROM grow WHERE id = <random 1..R>
//   join            SELECT * FROM jl a JOIN jr b ON a.k = b.k (2,000 x 2,000
//                   rows, every left row meets one right row)
//   group-order     SELECT qty, COUNT(*), SUM(price) FROM grp GROUP BY qty
//                   ORDER BY qty (20,000 rows in 10,000 groups)
//   group           the same without ORDER BY
//   topn-100k       SELECT id, price FROM items ORDER BY price DESC LIMIT 10
//                   (price has no index)
//   group-100k      SELECT qty, COUNT(*), SUM(price) FROM items GROUP BY qty
//                   (100 groups)
//   topn-1m, group-1m  the same two over big (R rows, 100 groups), loaded
//                   only when one of them runs
//   sec-eq-1m       SELECT * FROM grow WHERE qty = <random 0..R/10-1> over an
//                   index on grow (qty), made after the growth run (10 rows
//                   per value)
//   range-1m        SELECT * FROM grow WHERE id >= <random> ORDER BY id LIMIT 10
//   join-1row-1m    SELECT * FROM big a JOIN big b ON a.id = b.id WHERE
//                   a.id = 5 (one pair of R x R rows); only with --server-pid,
//                   which also gives join-1row-peak: the server's peak resident
//                   memory over the runs above its resident memory before them
//                   (the peak is reset first through /proc/<pid>/clear_refs)
//   map-grow        single-row INSERTs into mapgrow from 2^19 - 20,000 rows
//                   (loaded first) to 2^19 + 20,000, so that the primary-key
//                   map passes 2^19 entries; its max latency counts
// --mode memory (needs --server-pid): the server's resident memory before
//   mem3 (id int PRIMARY KEY, name string, qty int; R rows of about 38 bytes
//   of row text) exists, after loading it, and after CREATE INDEX on qty:
//   mem-row and mem-row-index, bytes per row above the empty server.
// --mode stall: loads st with R rows, then 8 writers run single-row INSERTs
//   into stall_w while another connection runs ALTER TABLE on stall_alter,
//   which checkpoints every table; the checkpoint counts as running from the
//   ALTER's sending until the ALTER is answered and SHOW STATS reports a new
//   checkpoint_seq, whichever is later. ckpt-stall: the longest write that
//   overlaps it, the writes answered during it.
// --mode huge: loads huge (id, name, qty = id mod B/10, price, grp = id mod
//   100) with B rows. --mode huge-reads: create-index-5m (CREATE INDEX on
//   huge (qty)), then sec-eq-5m, range-5m, group-5m and topn-5m as above
//   over huge.
// --mode proc-usage --server-pid P: one line for a script, "<real-time
//   seconds> <CPU ns> <context switches>" of P's threads and its child
//   processes' (as below).
// --mode startup --name N --since NS --server-out FILE --server-pid P: waits
//   for the server started at NS (nanoseconds of the real-time clock, as
//   `date +%s%N` gives) to print "listening" into FILE and to answer a login;
//   prints both times.
//
// Rate workloads run for --seconds at every client count (pk-select-1m and
// the growth run at the first one); the queries run one after another on one
// connection, one warm-up, then timed runs until --queries x 100 runs or
// --seconds have passed, whichever comes first (at least one timed run).
// Tables are bulk-loaded with batch_insert requests of 1,000 rows from 16
// connections.
//
// Each client is one thread with its own connection, logged in and switched to
// the bench database before the clock starts. A request counts only when its
// reply says "ok":true (and, for a key look-up, holds the row); failures are
// counted and reported, and make the exit status 1. Every request's latency
// is kept, for the percentiles.
//
// With --server-pid, a timed rate workload also reads the server's CPU time
// and context switches (every thread's, from /proc) a quarter and three
// quarters into the run and adds them per request answered in between.
// --skip leaves out workloads; --suffix is appended to every workload name.
// --setup no leaves the database and its tables as an earlier run made them
// (through a router, which creates no database), and --first-id sets the
// first id the insert workloads write (default 1,000,000,000), so that a
// second run beside the first writes new keys.
//
// Result lines on standard output, the form bench/run_bench.sh reads:
//   kyreldb <workload> <clients> clients: <n> requests/s, <n> rows/s, p50 <ms> ms, p99 <ms> ms, max <ms> ms
//     [, server cpu <us> us/request, switches <n> per request]
//   kyreldb <workload> 1 clients: <ms> ms per query, p50 <ms> ms, p99 <ms> ms, max <ms> ms, <n> runs
//   kyreldb mem-row[-index] 1 clients: <n> bytes per row, ...
//   kyreldb ckpt-stall 8 clients: <ms> ms longest write, <n> writes during the checkpoint, ...
//   kyreldb startup-<name> 1 clients: <s> s to listening, <s> s to first reply
// Progress lines go to standard error.
//
// Usage: kyrel_load --port P --password PW [--user U] [--seconds S]
//                   [--clients 8] [--insert-clients 1,8,32,128] [--queries N]
//                   [--rows R] [--big-rows B] [--database NAME] [--only W1,W2]
//                   [--skip W1,W2] [--suffix S]
//                   [--mode M] [--server-pid P] [--name N] [--since NS]
//                   [--server-out FILE] [--setup yes|no] [--first-id N]
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"

namespace {

using bench::Conn;
using bench::jstr;
using Clock = std::chrono::steady_clock;

const Clock::time_point g_epoch = Clock::now();

double since_epoch(Clock::time_point t) {
    return std::chrono::duration<double>(t - g_epoch).count();
}

bool is_ok(const std::string& r) { return r.find("\"ok\":true") != std::string::npos; }

struct Options {
    int port = 0;
    std::string user = "admin";
    std::string password;
    std::string database = "bench";
    int seconds = 10;
    int queries = 3;
    std::vector<int> clients{8};
    std::vector<int> insert_clients;  // empty: clients
    int64_t rows = 1000000;
    int64_t big_rows = 5000000;
    std::string mode = "main";
    int server_pid = 0;
    std::string name;
    int64_t since_ns = 0;
    std::string server_out;
    std::vector<std::string> only;  // run just these workloads when set
    std::vector<std::string> skip;  // and never these
    std::string suffix;             // appended to every workload name printed
    bool setup = true;              // create the database and tables (and load them)
    int64_t first_id = 1000000000;  // the first id the insert workloads write
};

bool wanted(const Options& o, const char* name) {
    if (std::find(o.skip.begin(), o.skip.end(), name) != o.skip.end()) return false;
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), name) != o.only.end();
}

// The server's use of the machine: CPU time (ns, from each thread's
// schedstat) and context switches (voluntary and not, from each thread's
// status), summed over every thread of pid and of its child processes (a
// PostgreSQL backend is a child of the postmaster).
struct ProcUsage {
    double at = 0;  // seconds since g_epoch when it was read
    int64_t cpu_ns = 0;
    int64_t switches = 0;
};

void add_threads_of(const std::string& pid, ProcUsage* u) {
    const std::string tasks = "/proc/" + pid + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string t = tasks + "/" + e->d_name;
        std::ifstream sched(t + "/schedstat");
        long long run = 0;
        if (sched >> run) u->cpu_ns += run;
        std::ifstream st(t + "/status");
        std::string line;
        while (std::getline(st, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                u->switches += atoll(line.c_str() + line.find(':') + 1);
        }
    }
    closedir(d);
}

// The parent pid in /proc/<pid>/stat (the field after the closing
// parenthesis of the name and the state), or -1.
int parent_of(const char* pid) {
    std::ifstream f(std::string("/proc/") + pid + "/stat");
    std::string all;
    std::getline(f, all);
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int ppid = -1;
    return sscanf(all.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : -1;
}

ProcUsage proc_usage(int pid) {
    ProcUsage u;
    add_threads_of(std::to_string(pid), &u);
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            if (parent_of(e->d_name) == pid) add_threads_of(e->d_name, &u);
        }
        closedir(d);
    }
    u.at = since_epoch(Clock::now());
    return u;
}

void progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void progress(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("kyrel_load: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

bool login(const Options& o, Conn& c, bool use_db, std::string* why) {
    std::string r;
    if (!c.open(o.port)) {
        *why = "cannot connect";
        return false;
    }
    if (!c.login(o.user, o.password, &r) || !is_ok(r)) {
        *why = "login failed: " + r;
        return false;
    }
    if (use_db && (!c.sql("USE " + o.database, &r) || !is_ok(r))) {
        *why = "USE failed: " + r;
        return false;
    }
    return true;
}

// qty of the tables the inserts fill: id mod R/10, so that in grow (ids
// 1..R) each qty has 10 rows.
int64_t g_qty_mod = 100000;

// Options::suffix, for the result lines.
std::string g_suffix;

// The row shape every insert workload writes, on both sides of the comparison.
// Appends the value list of row id to out.
void append_row_values(std::string* out, int64_t id) {
    char a[24], b[24];
    const size_t an = static_cast<size_t>(std::to_chars(a, a + sizeof a, id).ptr - a);
    const size_t bn = static_cast<size_t>(std::to_chars(b, b + sizeof b, id % g_qty_mod).ptr - b);
    out->append("(").append(a, an).append(", 'name', ").append(b, bn).append(", 1.5)");
}


std::string insert_100(const char* table, int64_t first_id) {
    std::string s = "INSERT INTO " + std::string(table) + " VALUES ";
    for (int i = 0; i < 100; ++i) {
        if (i) s += ", ";
        append_row_values(&s, first_id + i);
    }
    return s;
}

// One request: when it was sent (seconds since g_epoch) and how long its
// reply took.
struct Sample {
    double start;
    float ms;
};

struct Result {
    int64_t ok = 0;
    int64_t failed = 0;
    std::string first_error;
    double seconds = 0;
    std::vector<Sample> samples;  // answered requests, ok or not
    // The server's use over the middle half of a timed run (with
    // --server-pid), and the requests answered within it.
    bool sampled = false;
    ProcUsage mid_from, mid_to;
    int64_t mid_requests = 0;
};

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

// The p-th fraction of ms (reordered), nearest rank.
double rank_of(std::vector<float>& ms, double p) {
    if (ms.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
    std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(k), ms.end());
    return ms[k];
}

Percentiles percentiles(std::vector<float> ms) {
    Percentiles p;
    if (ms.empty()) return p;
    p.max = *std::max_element(ms.begin(), ms.end());
    p.p99 = rank_of(ms, 0.99);
    p.p50 = rank_of(ms, 0.50);
    return p;
}

Percentiles percentiles_of(const std::vector<Sample>& s) {
    std::vector<float> ms;
    ms.reserve(s.size());
    for (const Sample& x : s) ms.push_back(x.ms);
    return percentiles(std::move(ms));
}

// How a workload builds request number n (n counts from 0 over all clients)
// for a client; false when there is no request n (a fixed-count run is over).
using MakeRequest = std::function<bool(int64_t n, std::mt19937_64& rng, std::string* req)>;

// Runs clients threads, each sending requests until the deadline (seconds > 0)
// or until make says the run is over. The clock starts when every client is
// connected and stops when the last one has finished. A request is a SQL
// statement, or with raw a whole request object.
Result run_clients(const Options& o, int clients, int seconds, const MakeRequest& make,
                   bool need_row, bool raw = false) {
    std::vector<std::thread> threads;
    std::vector<Result> per(static_cast<size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> setup_failed{false};
    std::atomic<int64_t> next{0};
    Clock::time_point deadline;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            Conn c;
            std::string why, reply, req;
            Result& mine = per[static_cast<size_t>(t)];
            if (!login(o, c, true, &why)) {
                mine.first_error = why;
                setup_failed = true;
                ready++;
                return;
            }
            std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 17);
            mine.samples.reserve(seconds > 0 ? 65536 : 1024);
            ready++;
            while (!go.load()) std::this_thread::yield();
            while (seconds <= 0 || Clock::now() < deadline) {
                if (!make(next++, rng, &req)) break;
                const Clock::time_point t0 = Clock::now();
                if (!(raw ? c.ask(req, &reply) : c.sql(req, &reply))) {
                    mine.failed++;
                    if (mine.first_error.empty()) mine.first_error = "connection lost";
                    break;
                }
                const Clock::time_point t1 = Clock::now();
                mine.samples.push_back(
                    {since_epoch(t0),
                     std::chrono::duration<float, std::milli>(t1 - t0).count()});
                if (is_ok(reply) && (!need_row || reply.find("\"rows\":[{") != std::string::npos)) {
                    mine.ok++;
                } else {
                    mine.failed++;
                    if (mine.first_error.empty()) mine.first_error = reply;
                }
            }
        });
    }
    while (ready.load() < clients) std::this_thread::yield();
    auto start = Clock::now();
    deadline = start + std::chrono::seconds(seconds > 0 ? seconds : 0);
    go = true;
    // The server's use is read a quarter and three quarters into the run,
    // away from the clients' start and end.
    Result total;
    if (seconds > 0 && o.server_pid > 0) {
        const auto quarter = std::chrono::milliseconds(seconds * 250);
        std::this_thread::sleep_until(start + quarter);
        total.mid_from = proc_usage(o.server_pid);
        std::this_thread::sleep_until(start + 3 * quarter);
        total.mid_to = proc_usage(o.server_pid);
        total.sampled = true;
    }
    for (auto& th : threads) th.join();
    total.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    size_t n = 0;
    for (auto& r : per) n += r.samples.size();
    total.samples.reserve(n);
    for (auto& r : per) {
        total.ok += r.ok;
        total.failed += r.failed;
        if (total.first_error.empty()) total.first_error = r.first_error;
        total.samples.insert(total.samples.end(), r.samples.begin(), r.samples.end());
        std::vector<Sample>().swap(r.samples);
    }
    if (setup_failed && total.first_error.empty()) total.first_error = "client setup failed";
    if (total.sampled) {
        for (const Sample& x : total.samples) {
            const double end = x.start + x.ms / 1000.0;
            if (end >= total.mid_from.at && end < total.mid_to.at) total.mid_requests++;
        }
    }
    return total;
}

// Prints one throughput line; 1 when requests failed.
int report_rate(const char* name, int clients, const Result& r, int rows_per_request) {
    double rps = r.seconds > 0 ? static_cast<double>(r.ok) / r.seconds : 0;
    Percentiles p = percentiles_of(r.samples);
    printf("kyreldb %s%s %d clients: %.0f requests/s, %.0f rows/s, p50 %.3f ms, p99 %.3f ms, "
           "max %.3f ms",
           name, g_suffix.c_str(), clients, rps, rps * rows_per_request, p.p50, p.p99, p.max);
    if (r.sampled && r.mid_requests > 0) {
        const double n = static_cast<double>(r.mid_requests);
        printf(", server cpu %.1f us/request, switches %.2f per request",
               static_cast<double>(r.mid_to.cpu_ns - r.mid_from.cpu_ns) / 1000.0 / n,
               static_cast<double>(r.mid_to.switches - r.mid_from.switches) / n);
    }
    if (r.failed)
        printf(" (%lld failed: %.120s)", static_cast<long long>(r.failed), r.first_error.c_str());
    printf("\n");
    fflush(stdout);
    return r.failed ? 1 : 0;
}

bool run_statements(Conn& c, const std::vector<std::string>& stmts, std::string* why) {
    std::string r;
    for (const std::string& s : stmts) {
        if (!c.sql(s, &r) || !is_ok(r)) {
            *why = s.substr(0, 80) + ": " + r.substr(0, 200);
            return false;
        }
    }
    return true;
}

// Loads ids first..first+rows-1 into table with batch_insert requests of
// 1,000 rows from 16 connections; row(id) is one row object. Prints the
// loading rate as a result line of its own (load-<table>). False on failure.
bool bulk_load(const Options& o, const char* table, int64_t first, int64_t rows,
               const std::function<std::string(int64_t)>& row, std::string* why) {
    const int64_t per = 1000;
    const std::string head =
        std::string("{\"action\":\"batch_insert\",\"table\":") + jstr(table) + ",\"rows\":[";
    progress("loading %s (%lld rows)", table, static_cast<long long>(rows));
    Result r = run_clients(
        o, 16, 0,
        [&](int64_t n, std::mt19937_64&, std::string* req) {
            const int64_t lo = first + n * per;
            const int64_t hi = std::min(first + rows, lo + per);
            if (lo >= first + rows) return false;
            *req = head;
            for (int64_t id = lo; id < hi; ++id) {
                if (id > lo) *req += ',';
                *req += row(id);
            }
            *req += "]}";
            return true;
        },
        false, true);
    const std::string name = std::string("load-") + table;
    if (report_rate(name.c_str(), 16, r, static_cast<int>(per)) != 0) {
        *why = "loading " + std::string(table) + ": " + r.first_error.substr(0, 200);
        return false;
    }
    return true;
}

// The row object of the four-column shape of the SQL inserts (append_row_values).
std::string plain_row(int64_t id) {
    return "{\"id\":" + std::to_string(id) + ",\"name\":\"name\",\"qty\":" +
           std::to_string(id % g_qty_mod) + ",\"price\":1.5}";
}

const char* kShape = " (id int PRIMARY KEY, name string, qty int, price double)";

// The tables, and the rows the reads need: items with 100,000 rows, grp with
// 20,000 rows whose qty takes 10,000 values, jl and jr with 2,000 rows each.
// A figure in kB of the process's status (VmRSS:, VmHWM:) in bytes, or -1.
int64_t server_status_bytes(int pid, const char* label) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(label, 0) == 0) return atoll(line.c_str() + strlen(label)) * 1024;
    }
    return -1;
}

bool setup(const Options& o, std::string* why) {
    Conn c;
    if (!login(o, c, false, why)) return false;
    std::vector<std::string> ddl = {"CREATE DATABASE " + o.database,
                                    "USE " + o.database,
                                    std::string("CREATE TABLE items") + kShape,
                                    std::string("CREATE TABLE items_one") + kShape,
                                    std::string("CREATE TABLE items_batch") + kShape,
                                    std::string("CREATE TABLE grow") + kShape,
                                    std::string("CREATE TABLE grp") + kShape,
                                    std::string("CREATE TABLE big") + kShape,
                                    std::string("CREATE TABLE mapgrow") + kShape,
                                    "CREATE TABLE jl (id int PRIMARY KEY, k int, v int)",
                                    "CREATE TABLE jr (id int PRIMARY KEY, k int, v int)"};
    if (!run_statements(c, ddl, why)) return false;
    bool reads = false;
    for (const char* w : {"pk-select-100k", "topn-100k", "group-100k", "group", "group-order",
                          "join", "topn-1m", "group-1m"})
        reads = reads || wanted(o, w);
    if (!reads) return true;  // only writes: the tables stay empty
    progress("loading items (100,000 rows), grp (20,000 rows), jl and jr (2,000 rows each)");
    std::vector<std::string> load;
    auto fill = [&load](const char* table, int rows, int groups) {
        for (int b = 0; b < rows / 100; ++b) {
            std::string s = std::string("INSERT INTO ") + table + " VALUES ";
            for (int i = 0; i < 100; ++i) {
                int64_t id = static_cast<int64_t>(b) * 100 + i + 1;
                if (i) s += ", ";
                s += "(" + std::to_string(id) + ", 'name" + std::to_string(id) + "', " +
                     std::to_string(id % groups) + ", " + std::to_string(id / 2) + ".5)";
            }
            load.push_back(std::move(s));
        }
    };
    fill("items", 100000, 100);
    fill("grp", 20000, 10000);
    // jl.k = id, jr.k = a permutation of 1..2000 (7 is prime to 2000).
    for (int side = 0; side < 2; ++side) {
        for (int b = 0; b < 20; ++b) {
            std::string s = std::string("INSERT INTO ") + (side ? "jr" : "jl") + " VALUES ";
            for (int i = 0; i < 100; ++i) {
                int id = b * 100 + i + 1;
                int k = side ? (id * 7) % 2000 + 1 : id;
                if (i) s += ", ";
                s += "(" + std::to_string(id) + ", " + std::to_string(k) + ", " +
                     std::to_string(id % 10) + ")";
            }
            load.push_back(std::move(s));
        }
    }
    if (!run_statements(c, load, why)) return false;
    if (!wanted(o, "topn-1m") && !wanted(o, "group-1m") &&
        !(wanted(o, "join-1row-1m") && o.server_pid > 0))
        return true;
    // big: the rows of items' shape, 'name<id>', qty id mod 100, price id/2 + 0.5.
    return bulk_load(
        o, "big", 1, o.rows,
        [](int64_t id) {
            return "{\"id\":" + std::to_string(id) + ",\"name\":\"name" + std::to_string(id) +
                   "\",\"qty\":" + std::to_string(id % 100) +
                   ",\"price\":" + std::to_string(id / 2) + ".5}";
        },
        why);
}

// One warm-up run, then timed runs one after another on one connection, run i
// sending make(i), until `runs` runs or --seconds have passed (at least one);
// prints the mean time and the percentiles. 1 on failure.
int run_query_runs(const Options& o, const char* name, const std::string& shown, int runs,
                   const std::function<std::string(int)>& make) {
    Conn c;
    std::string why, reply;
    if (!login(o, c, true, &why)) {
        printf("kyreldb %s 1 clients: failed: %.120s\n", name, why.c_str());
        return 1;
    }
    progress("%s: %s (1 warm-up, up to %d timed or %d s)", name, shown.c_str(), runs, o.seconds);
    std::vector<float> ms;
    double total = 0;
    Clock::time_point timed_start;
    for (int i = 0; i <= runs; ++i) {
        if (i == 1) timed_start = Clock::now();
        if (i > 1 && Clock::now() - timed_start > std::chrono::seconds(o.seconds)) break;
        const std::string sql = make(i);
        auto t0 = Clock::now();
        if (!c.sql(sql, &reply) || !is_ok(reply)) {
            printf("kyreldb %s 1 clients: failed: %.120s\n", name, reply.c_str());
            fflush(stdout);
            return 1;
        }
        const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (i > 0) {
            total += t;
            ms.push_back(static_cast<float>(t));
        }
    }
    const size_t n = ms.size();
    Percentiles p = percentiles(std::move(ms));
    printf("kyreldb %s 1 clients: %.3f ms per query, p50 %.3f ms, p99 %.3f ms, max %.3f ms, %zu "
           "runs\n",
           name, total / static_cast<double>(n), p.p50, p.p99, p.max, n);
    fflush(stdout);
    return 0;
}

int run_query(const Options& o, const char* name, const std::string& sql) {
    return run_query_runs(o, name, sql, o.queries * 100, [&sql](int) { return sql; });
}

// One statement on its own connection, timed as a query of one run.
int run_timed_statement(const Options& o, const char* name, const std::string& sql) {
    Conn c;
    std::string why, reply;
    if (!login(o, c, true, &why)) {
        printf("kyreldb %s 1 clients: failed: %.120s\n", name, why.c_str());
        return 1;
    }
    progress("%s: %s", name, sql.c_str());
    auto t0 = Clock::now();
    if (!c.sql(sql, &reply) || !is_ok(reply)) {
        printf("kyreldb %s 1 clients: failed: %.120s\n", name, reply.c_str());
        fflush(stdout);
        return 1;
    }
    const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    printf("kyreldb %s 1 clients: %.3f ms per query, p50 %.3f ms, p99 %.3f ms, max %.3f ms, 1 "
           "runs\n",
           name, t, t, t, t);
    fflush(stdout);
    return 0;
}

void usage() {
    fprintf(stderr,
            "usage: kyrel_load --port P --password PW [--user U] [--seconds S] [--clients 8] "
            "[--insert-clients 1,8,32,128] [--queries N] [--rows R] [--big-rows B] "
            "[--database NAME] [--only W1,W2] [--skip W1,W2] [--suffix S] "
            "[--mode main|memory|stall|huge|huge-reads|startup|proc-usage] "
            "[--server-pid P] [--name N] [--since NS] [--server-out FILE] [--setup yes|no] "
            "[--first-id N]\n");
}

std::vector<std::string> split_commas(const std::string& v) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p <= v.size()) {
        size_t q = v.find(',', p);
        if (q == std::string::npos) q = v.size();
        if (q > p) out.push_back(v.substr(p, q - p));
        p = q + 1;
    }
    return out;
}

std::vector<int> split_counts(const std::string& v) {
    std::vector<int> out;
    for (const std::string& n : split_commas(v))
        if (atoi(n.c_str()) > 0) out.push_back(atoi(n.c_str()));
    return out;
}

// The command line into o; false (after the usage text) when it is wrong.
bool parse_options(int argc, char** argv, Options* out) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            usage();
            return false;
        }
        std::string v = argv[++i];
        if (a == "--port")
            o.port = atoi(v.c_str());
        else if (a == "--user")
            o.user = v;
        else if (a == "--password")
            o.password = v;
        else if (a == "--database")
            o.database = v;
        else if (a == "--seconds")
            o.seconds = atoi(v.c_str());
        else if (a == "--queries")
            o.queries = atoi(v.c_str());
        else if (a == "--only")
            o.only = split_commas(v);
        else if (a == "--skip")
            o.skip = split_commas(v);
        else if (a == "--suffix")
            o.suffix = v;
        else if (a == "--clients")
            o.clients = split_counts(v);
        else if (a == "--insert-clients")
            o.insert_clients = split_counts(v);
        else if (a == "--rows")
            o.rows = atoll(v.c_str());
        else if (a == "--big-rows")
            o.big_rows = atoll(v.c_str());
        else if (a == "--mode")
            o.mode = v;
        else if (a == "--server-pid")
            o.server_pid = atoi(v.c_str());
        else if (a == "--name")
            o.name = v;
        else if (a == "--since")
            o.since_ns = atoll(v.c_str());
        else if (a == "--server-out")
            o.server_out = v;
        else if (a == "--setup")
            o.setup = v != "no";
        else if (a == "--first-id")
            o.first_id = atoll(v.c_str());
        else {
            usage();
            return false;
        }
    }
    if ((o.port <= 0 && o.mode != "proc-usage") || o.seconds <= 0 || o.queries <= 0 || o.clients.empty() || o.rows < 1000 ||
        o.big_rows < 1000) {
        usage();
        return false;
    }
    if (o.insert_clients.empty()) o.insert_clients = o.clients;
    *out = o;
    return true;
}

// Growth: ten runs of R / 1,000 requests, so that the figures of the first
// and the last tenth can be set side by side. Non-zero when a run failed.
int run_growth(const Options& o) {
    int status = 0;
    const int n = o.clients.front();
    const int64_t per_tenth = o.rows / 1000;
    progress("grow: 100-row INSERTs into grow from 0 to %lld rows, %d clients",
             static_cast<long long>(o.rows), n);
    for (int tenth = 0; tenth < 10; ++tenth) {
        const int64_t first = static_cast<int64_t>(tenth) * per_tenth;
        Result r = run_clients(
            o, n, 0,
            [first, per_tenth](int64_t k, std::mt19937_64&, std::string* req) {
                if (k >= per_tenth) return false;
                *req = insert_100("grow", (first + k) * 100 + 1);
                return true;
            },
            false);
        std::string name = "grow-" + std::to_string(tenth + 1);
        status |= report_rate(name.c_str(), n, r, 100);
        progress("grow: tenth %d of 10 done", tenth + 1);
    }
    return status;
}

// Map growth: mapgrow is loaded up to 2^19 - 20,000 rows, then single-row
// INSERTs at the first client count take it to 2^19 + 20,000.
int run_map_growth(const Options& o) {
    const int64_t edge = int64_t{1} << 19, below = 20000;
    std::string why;
    if (!bulk_load(o, "mapgrow", 1, edge - below, plain_row, &why)) {
        printf("kyreldb map-grow %d clients: failed: %.120s\n", o.clients.front(), why.c_str());
        return 1;
    }
    progress("map-grow: single-row INSERTs into mapgrow from %lld to %lld rows, %d clients",
             static_cast<long long>(edge - below), static_cast<long long>(edge + below),
             o.clients.front());
    Result r = run_clients(
        o, o.clients.front(), 0,
        [edge, below](int64_t k, std::mt19937_64&, std::string* req) {
            if (k >= 2 * below) return false;
            req->assign("INSERT INTO mapgrow VALUES ");
            append_row_values(req, edge - below + 1 + k);
            return true;
        },
        false);
    return report_rate("map-grow", o.clients.front(), r, 1);
}

// The one-row JOIN of big with itself, timed, and the server's peak resident
// memory while it runs, above its resident memory before.
int run_join_one_row(const Options& o) {
    const std::string pid = std::to_string(o.server_pid);
    // "5" resets the peak (VmHWM) to the present resident memory.
    bool reset = false;
    {
        std::ofstream f("/proc/" + pid + "/clear_refs");
        f << "5";
        f.flush();
        reset = static_cast<bool>(f);
    }
    const int64_t before = server_status_bytes(o.server_pid, "VmRSS:");
    int status = run_query(o, "join-1row-1m",
                           "SELECT * FROM big a JOIN big b ON a.id = b.id WHERE a.id = 5");
    const int64_t peak = server_status_bytes(o.server_pid, "VmHWM:");
    if (before < 0 || peak < 0) {
        printf("kyreldb join-1row-peak 1 clients: failed: no /proc/%s/status\n", pid.c_str());
        return 1;
    }
    // The resident memory may shrink after the reset: no growth is 0.
    printf(
        "kyreldb join-1row-peak 1 clients: %.1f MB peak resident growth (resident %.1f MB "
        "before, peak %.1f MB%s)\n",
        static_cast<double>(peak > before ? peak - before : 0) / 1048576.0,
        static_cast<double>(before) / 1048576.0, static_cast<double>(peak) / 1048576.0,
        reset ? "" : "; the peak could not be reset");
    fflush(stdout);
    return status;
}

int run_main(const Options& o) {
    std::string why;
    if (o.setup && !setup(o, &why)) {
        fprintf(stderr, "kyrel_load: setup failed: %s\n", why.c_str());
        return 1;
    }
    int status = 0;
    std::atomic<int64_t> next_id{o.first_id};

    auto timed = [&](const char* name, const char* what, int rows, bool need_row,
                     const std::vector<int>& counts, const MakeRequest& make) {
        if (!wanted(o, name)) return;
        for (int n : counts) {
            progress("%s: %s, %d clients, %d s", name, what, n, o.seconds);
            status |= report_rate(name, n, run_clients(o, n, o.seconds, make, need_row), rows);
        }
    };
    auto pk_select = [](const char* table, uint64_t rows) -> MakeRequest {
        return [table, rows](int64_t, std::mt19937_64& rng, std::string* req) {
            // Built in place: the statement's buffer is reused request after request.
            char id[24];
            const size_t n = static_cast<size_t>(std::to_chars(id, id + sizeof id, 1 + rng() % rows).ptr - id);
            req->assign("SELECT * FROM ").append(table).append(" WHERE id = ").append(id, n);
            return true;
        };
    };

    timed("pk-select-100k", "primary-key SELECT over items (100,000 rows)", 1, true, o.clients,
          pk_select("items", 100000));
    timed("insert", "single-row INSERT into items_one", 1, false, o.insert_clients,
          [&](int64_t, std::mt19937_64&, std::string* req) {
              req->assign("INSERT INTO items_one VALUES ");
              append_row_values(req, next_id++);
              return true;
          });
    timed("insert-100", "100-row INSERT into items_batch", 100, false, o.clients,
          [&](int64_t, std::mt19937_64&, std::string* req) {
              *req = insert_100("items_batch", next_id.fetch_add(100));
              return true;
          });

    // The R-row SELECT reads the table the growth runs fill.
    if (wanted(o, "grow") || wanted(o, "pk-select-1m") || wanted(o, "sec-eq-1m") ||
        wanted(o, "range-1m"))
        status |= run_growth(o);
    timed("pk-select-1m", "primary-key SELECT over grow", 1, true, {o.clients.front()},
          pk_select("grow", static_cast<uint64_t>(o.rows)));

    if (wanted(o, "join"))
        status |= run_query(o, "join", "SELECT * FROM jl a JOIN jr b ON a.k = b.k");
    if (wanted(o, "group-order"))
        status |= run_query(o, "group-order",
                            "SELECT qty, COUNT(*), SUM(price) FROM grp GROUP BY qty ORDER BY qty");
    if (wanted(o, "group"))
        status |= run_query(o, "group", "SELECT qty, COUNT(*), SUM(price) FROM grp GROUP BY qty");
    for (const char* table : {"items", "big"}) {
        const std::string size = std::string(table) == "items" ? "100k" : "1m";
        const std::string topn = "topn-" + size, group = "group-" + size;
        if (wanted(o, topn.c_str()))
            status |= run_query(
                o, topn.c_str(),
                std::string("SELECT id, price FROM ") + table + " ORDER BY price DESC LIMIT 10");
        if (wanted(o, group.c_str()))
            status |= run_query(
                o, group.c_str(),
                std::string("SELECT qty, COUNT(*), SUM(price) FROM ") + table + " GROUP BY qty");
    }

    if (wanted(o, "join-1row-1m") && o.server_pid > 0) status |= run_join_one_row(o);

    // Reads of the R rows of grow through an index and the key order.
    if (wanted(o, "sec-eq-1m") || wanted(o, "range-1m")) {
        Conn c;
        progress("creating the index grow_qty on grow (qty)");
        if (!login(o, c, true, &why) ||
            !run_statements(c, {"CREATE INDEX grow_qty ON grow (qty)"}, &why)) {
            printf("kyreldb sec-eq-1m 1 clients: failed: %.120s\n", why.c_str());
            status = 1;
        }
    }
    std::mt19937_64 rng(4242);
    const int runs = o.queries * 100;
    const uint64_t values = static_cast<uint64_t>(g_qty_mod);
    const uint64_t starts = static_cast<uint64_t>(o.rows - 10);
    if (wanted(o, "sec-eq-1m"))
        status |= run_query_runs(
            o, "sec-eq-1m", "SELECT * FROM grow WHERE qty = <random>", runs, [&](int) {
                return "SELECT * FROM grow WHERE qty = " + std::to_string(rng() % values);
            });
    if (wanted(o, "range-1m"))
        status |= run_query_runs(
            o, "range-1m", "SELECT * FROM grow WHERE id >= <random> ORDER BY id LIMIT 10", runs,
            [&](int) {
                return "SELECT * FROM grow WHERE id >= " + std::to_string(1 + rng() % starts) +
                       " ORDER BY id LIMIT 10";
            });
    if (wanted(o, "map-grow")) status |= run_map_growth(o);
    return status;
}

// The bench database, made unless it is there, and the statements after it;
// false on failure.
bool prepare(const Options& o, const std::vector<std::string>& ddl, std::string* why) {
    Conn c;
    std::string r;
    if (!login(o, c, false, why)) return false;
    c.sql("CREATE DATABASE " + o.database, &r);  // there already after a restart
    std::vector<std::string> all = {"USE " + o.database};
    all.insert(all.end(), ddl.begin(), ddl.end());
    return run_statements(c, all, why);
}

// The server's resident memory in bytes (VmRSS), or -1.
int64_t server_rss(int pid) { return server_status_bytes(pid, "VmRSS:"); }

int run_memory(const Options& o) {
    std::string why;
    if (o.server_pid <= 0) {
        fprintf(stderr, "kyrel_load: --mode memory needs --server-pid\n");
        return 2;
    }
    if (!prepare(o, {}, &why)) {
        fprintf(stderr, "kyrel_load: %s\n", why.c_str());
        return 1;
    }
    const int64_t empty = server_rss(o.server_pid);
    if (!prepare(o, {"CREATE TABLE mem3 (id int PRIMARY KEY, name string, qty int)"}, &why) ||
        !bulk_load(
            o, "mem3", 1, o.rows,
            [](int64_t id) {
                return "{\"id\":" + std::to_string(id) + ",\"name\":\"name\",\"qty\":" +
                       std::to_string(id % g_qty_mod) + "}";
            },
            &why)) {
        printf("kyreldb mem-row 1 clients: failed: %.120s\n", why.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t loaded = server_rss(o.server_pid);
    const double rows = static_cast<double>(o.rows);
    printf("kyreldb mem-row 1 clients: %.1f bytes per row (resident %.1f MB empty, %.1f MB "
           "loaded)\n",
           static_cast<double>(loaded - empty) / rows, static_cast<double>(empty) / 1048576.0,
           static_cast<double>(loaded) / 1048576.0);
    fflush(stdout);
    if (!prepare(o, {"CREATE INDEX mem3_qty ON mem3 (qty)"}, &why)) {
        printf("kyreldb mem-row-index 1 clients: failed: %.120s\n", why.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t indexed = server_rss(o.server_pid);
    printf("kyreldb mem-row-index 1 clients: %.1f bytes per row (resident %.1f MB)\n",
           static_cast<double>(indexed - empty) / rows, static_cast<double>(indexed) / 1048576.0);
    fflush(stdout);
    return 0;
}

// checkpoint_seq from SHOW STATS, or "" when it cannot be read.
std::string checkpoint_seq(Conn& c) {
    std::string r;
    if (!c.sql("SHOW STATS", &r)) return "";
    size_t p = r.find("\"checkpoint_seq\":");
    if (p == std::string::npos) return "";
    p += strlen("\"checkpoint_seq\":");
    size_t q = r.find_first_not_of("0123456789", p);
    return r.substr(p, q == std::string::npos ? std::string::npos : q - p);
}

int run_stall(const Options& o) {
    std::string why;
    if (!prepare(o,
                 {std::string("CREATE TABLE st") + kShape,
                  std::string("CREATE TABLE stall_w") + kShape,
                  "CREATE TABLE stall_alter (id int PRIMARY KEY, v int)",
                  "INSERT INTO stall_alter VALUES (1, 1)"},
                 &why) ||
        !bulk_load(o, "st", 1, o.rows, plain_row, &why)) {
        printf("kyreldb ckpt-stall 8 clients: failed: %.120s\n", why.c_str());
        return 1;
    }
    Conn c;
    if (!login(o, c, true, &why)) {
        printf("kyreldb ckpt-stall 8 clients: failed: %.120s\n", why.c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> next_id{1};
    Result writes;
    progress("ckpt-stall: 8 writers into stall_w; ALTER TABLE stall_alter checkpoints st (%lld "
             "rows)",
             static_cast<long long>(o.rows));
    std::thread writers([&] {
        writes = run_clients(
            o, 8, 0,
            [&](int64_t, std::mt19937_64&, std::string* req) {
                if (stop.load()) return false;
                req->assign("INSERT INTO stall_w VALUES ");
                append_row_values(req, next_id++);
                return true;
            },
            false);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string seq0 = checkpoint_seq(c);
    std::string reply;
    const Clock::time_point a0 = Clock::now();
    const bool altered = c.sql("ALTER TABLE stall_alter ADD COLUMN extra int", &reply) &&
                         is_ok(reply);
    const Clock::time_point a1 = Clock::now();
    Clock::time_point end = a1;
    // A checkpoint that goes on after the ALTER's answer ends when SHOW
    // STATS reports its checkpoint_seq (polled every 5 ms, for 120 s at most).
    for (int i = 0; altered && i < 24000; ++i) {
        const std::string seq = checkpoint_seq(c);
        end = Clock::now();
        if (seq.empty() || seq != seq0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stop = true;
    writers.join();
    if (!altered) {
        printf("kyreldb ckpt-stall 8 clients: failed: ALTER: %.120s\n", reply.c_str());
        return 1;
    }
    const double w0 = since_epoch(a0), w1 = since_epoch(end);
    double longest = 0;
    int64_t during = 0;
    for (const Sample& s : writes.samples) {
        const double done = s.start + s.ms / 1000.0;
        if (s.start < w1 && done > w0) longest = std::max(longest, static_cast<double>(s.ms));
        if (done >= w0 && done <= w1) during++;
    }
    Percentiles all = percentiles_of(writes.samples);
    printf("kyreldb ckpt-stall 8 clients: %.1f ms longest write, %lld writes during the "
           "checkpoint, %.3f s checkpoint, %.3f s ALTER, p99 %.3f ms over the run",
           longest, static_cast<long long>(during), w1 - w0,
           std::chrono::duration<double>(a1 - a0).count(), all.p99);
    if (writes.failed)
        printf(" (%lld failed: %.120s)", static_cast<long long>(writes.failed),
               writes.first_error.c_str());
    printf("\n");
    fflush(stdout);
    return writes.failed ? 1 : 0;
}

int run_huge(const Options& o) {
    std::string why;
    const int64_t qmod = o.big_rows / 10;
    if (!prepare(o, {"CREATE TABLE huge (id int PRIMARY KEY, name string, qty int, price double, "
                     "grp int)"},
                 &why) ||
        !bulk_load(
            o, "huge", 1, o.big_rows,
            [qmod](int64_t id) {
                return "{\"id\":" + std::to_string(id) + ",\"name\":\"name\",\"qty\":" +
                       std::to_string(id % qmod) + ",\"price\":1.5,\"grp\":" +
                       std::to_string(id % 100) + "}";
            },
            &why)) {
        fprintf(stderr, "kyrel_load: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

int run_huge_reads(const Options& o) {
    int status = 0;
    if (run_timed_statement(o, "create-index-5m", "CREATE INDEX huge_qty ON huge (qty)") != 0)
        return 1;
    std::mt19937_64 rng(4243);
    const int runs = o.queries * 100;
    const uint64_t values = static_cast<uint64_t>(o.big_rows / 10);
    const uint64_t starts = static_cast<uint64_t>(o.big_rows - 10);
    status |= run_query_runs(o, "sec-eq-5m", "SELECT * FROM huge WHERE qty = <random>", runs,
                             [&](int) {
                                 return "SELECT * FROM huge WHERE qty = " +
                                        std::to_string(rng() % values);
                             });
    status |= run_query_runs(
        o, "range-5m", "SELECT * FROM huge WHERE id >= <random> ORDER BY id LIMIT 10", runs,
        [&](int) {
            return "SELECT * FROM huge WHERE id >= " + std::to_string(1 + rng() % starts) +
                   " ORDER BY id LIMIT 10";
        });
    status |= run_query(o, "group-5m", "SELECT grp, COUNT(*), SUM(price) FROM huge GROUP BY grp");
    status |= run_query(o, "topn-5m", "SELECT id, price FROM huge ORDER BY price DESC LIMIT 10");
    return status;
}

int64_t realtime_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool file_has(const std::string& path, const char* text) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str().find(text) != std::string::npos;
}

// Polls every millisecond for "listening" in the server's output, then for
// an answered login; 10 minutes at most, and not past the server's exit.
int run_startup(const Options& o) {
    const std::string name = "startup-" + o.name;
    // Gone: no such process, or one that has exited and waits to be reaped.
    auto gone = [&] {
        if (o.server_pid <= 0) return false;
        std::ifstream f("/proc/" + std::to_string(o.server_pid) + "/stat");
        std::string stat;
        if (!std::getline(f, stat)) return true;
        size_t p = stat.rfind(')');
        return p == std::string::npos || p + 2 >= stat.size() || stat[p + 2] == 'Z';
    };
    double listening = -1, answered = -1;
    const int64_t limit = o.since_ns + int64_t{600} * 1000000000;
    while (realtime_ns() < limit && !gone()) {
        if (file_has(o.server_out, "listening")) {
            listening = static_cast<double>(realtime_ns() - o.since_ns) / 1e9;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (listening >= 0 && realtime_ns() < limit && !gone()) {
        Conn c;
        std::string why;
        if (login(o, c, false, &why)) {
            answered = static_cast<double>(realtime_ns() - o.since_ns) / 1e9;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (answered < 0) {
        printf("kyreldb %s 1 clients: failed: the server %s\n", name.c_str(),
               gone() ? "exited" : "did not answer in 10 minutes");
        fflush(stdout);
        return 1;
    }
    printf("kyreldb %s 1 clients: %.3f s to listening, %.3f s to first reply\n", name.c_str(),
           listening, answered);
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, &o)) return 2;
    g_qty_mod = o.rows / 10;
    g_suffix = o.suffix;
    if (o.mode == "main") return run_main(o);
    if (o.mode == "proc-usage") {
        // One reading for a script: real-time seconds, CPU ns, switches.
        if (o.server_pid <= 0) {
            usage();
            return 2;
        }
        const ProcUsage u = proc_usage(o.server_pid);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        printf("%lld.%06ld %lld %lld\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
               static_cast<long long>(u.cpu_ns), static_cast<long long>(u.switches));
        return 0;
    }
    if (o.mode == "memory") return run_memory(o);
    if (o.mode == "stall") return run_stall(o);
    if (o.mode == "huge") return run_huge(o);
    if (o.mode == "huge-reads") return run_huge_reads(o);
    if (o.mode == "startup") return run_startup(o);
    usage();
    return 2;
}
