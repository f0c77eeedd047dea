// Fault matrix: every data file x the calls that write it (write, sync,
// rename, open, truncate) x the errors (EIO, ENOSPC, a short write), each
// switched on while row writers and a schema-change client run, then off,
// and the server killed and started again. After every restart:
//   - no refused change is there (row, table, column, index use, procedure,
//     database), and no answered one is missing;
//   - every table's schema and rows agree (each row has exactly the columns
//     its table's schema gives it, with the values the model expects).
// A change answered ok with a "warning" counts as answered.
//
// The CI run takes one error per cell and a short burst of traffic; the full
// matrix, several rounds and longer bursts by hand:
//   KYREL_FAULT_MATRIX_ROUNDS=3 KYREL_FAULT_MATRIX_MS=400 fault_matrix_test
// KYREL_FAULT_MATRIX_SEED repeats a run (the seed is printed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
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

constexpr const char* kPassword = "fault matrix pw";
constexpr int kWriters = 2;
constexpr int kKeys = 40;

// The end of a server's output, where the reason it stopped stands.
std::string last_lines(const std::string& text, size_t most) {
    if (text.size() <= most) return text;
    const size_t nl = text.find('\n', text.size() - most);
    return text.substr(nl == std::string::npos ? text.size() - most : nl + 1);
}

int env_int(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && atoi(v) > 0 ? atoi(v) : fallback;
}

// A flat row object of a reply ({"k":v,...}, values without braces) as
// member -> raw value.
using RowMap = std::map<std::string, std::string>;

std::map<long long, RowMap> parse_rows(const std::string& reply) {
    std::map<long long, RowMap> out;
    const std::string rows = json_get(reply, "rows");
    size_t p = 0;
    while ((p = rows.find('{', p)) != std::string::npos) {
        size_t e = rows.find('}', p);
        if (e == std::string::npos) break;
        RowMap m;
        size_t q = p + 1;
        while (q < e) {
            size_t k1 = rows.find('"', q), k2 = rows.find('"', k1 + 1);
            if (k1 == std::string::npos || k2 == std::string::npos || k2 > e) break;
            size_t colon = rows.find(':', k2), next = colon + 1;
            if (rows[next] == '"')
                next = rows.find('"', next + 1) + 1;
            else
                while (next < e && rows[next] != ',') next++;
            m[rows.substr(k1 + 1, k2 - k1 - 1)] = rows.substr(colon + 1, next - colon - 1);
            q = next + 1;
        }
        out[atoll(m["id"].c_str())] = m;
        p = e + 1;
    }
    return out;
}

struct Counts {
    std::atomic<long> answered{0}, refused{0}, refused_applied{0}, answered_lost{0}, disagreeing{0};
};

// One row writer on its own keys of table `rows`: the model holds what the
// server answered ok; a refused change must leave the key as it was.
class RowWriter {
  public:
    RowWriter(int id, uint32_t seed) : id_(id), rng_(seed) {}
    void run(int port, std::atomic<bool>* stop, Counts* n) {
        Client c;
        if (!c.connect(port)) return;
        if (!ok(c.login("admin", kPassword))) return;
        while (!*stop) {
            const long long key = 1000LL * (id_ + 1) + long(rng_() % kKeys);
            const long long v = ++gen_;
            auto it = model_.find(key);
            std::string sql;
            std::optional<long long> after;
            if (it == model_.end()) {
                sql = "INSERT INTO rows VALUES (" + std::to_string(key) + ", " + std::to_string(v) +
                      ")";
                after = v;
            } else if (rng_() % 4) {
                sql = "UPDATE rows SET v = " + std::to_string(v) +
                      " WHERE id = " + std::to_string(key);
                after = v;
            } else {
                sql = "DELETE FROM rows WHERE id = " + std::to_string(key);
            }
            std::string r = c.sql(sql);
            if (r.empty()) return;
            if (!ok(r)) {
                n->refused++;
                continue;
            }
            n->answered++;
            if (after)
                model_[key] = *after;
            else
                model_.erase(key);
        }
    }
    const std::map<long long, long long>& model() const { return model_; }

  private:
    int id_;
    std::mt19937 rng_;
    long long gen_ = 0;
    std::map<long long, long long> model_;
};

// What the schema client knows of one of its tables.
struct TableModel {
    bool exists = false;
    std::vector<std::string> columns;  // in order, "id" first
    std::map<long long, RowMap> rows;
};

// The schema client: creates, fills, alters and drops its tables, creates
// and drops an index, procedures and databases; keeps what was answered ok.
class DdlClient {
  public:
    explicit DdlClient(uint32_t seed) : rng_(seed) {}

    void run(int port, std::atomic<bool>* stop, Counts* n, int cell) {
        Client c;
        if (!c.connect(port)) return;
        if (!ok(c.login("admin", kPassword))) return;
        while (!*stop) {
            const std::string t = "d" + std::to_string(rng_() % 3);
            TableModel& m = tables_[t];
            std::string sql;
            std::function<void()> apply;
            if (!m.exists) {
                sql = "CREATE TABLE " + t + " (id int PRIMARY KEY, a int, b string)";
                apply = [&m] {
                    m.exists = true;
                    m.columns = {"id", "a", "b"};
                    m.rows.clear();
                };
            } else {
                const int dice = int(rng_() % 100);
                auto has = [&m](const char* col) {
                    for (auto& c : m.columns)
                        if (c == col) return true;
                    return false;
                };
                if (dice < 25) {
                    const long long id = long(rng_() % 20);
                    std::string cols = "id", vals = std::to_string(id);
                    RowMap row{{"id", std::to_string(id)}};
                    for (const std::string& col : m.columns) {
                        if (col == "id") continue;
                        const bool text = col == "b" || col == "bb";
                        std::string v =
                            text ? "'s" + std::to_string(gen_) + "'" : std::to_string(gen_);
                        cols += ", " + col;
                        vals += ", " + v;
                        row[col] = text ? "\"s" + std::to_string(gen_) + "\"" : v;
                    }
                    gen_++;
                    if (m.rows.count(id)) {
                        sql = "DELETE FROM " + t + " WHERE id = " + std::to_string(id);
                        apply = [&m, id] { m.rows.erase(id); };
                    } else {
                        sql = "INSERT INTO " + t + " (" + cols + ") VALUES (" + vals + ")";
                        apply = [&m, id, row] { m.rows[id] = row; };
                    }
                } else if (dice < 37 && !has("c")) {
                    sql = "ALTER TABLE " + t + " ADD COLUMN c int DEFAULT 3";
                    apply = [&m] {
                        m.columns.push_back("c");
                        for (auto& [id, row] : m.rows) row["c"] = "3";
                    };
                } else if (dice < 49 && has("b")) {
                    sql = "ALTER TABLE " + t + " RENAME COLUMN b TO bb";
                    apply = [&m] {
                        for (auto& c : m.columns)
                            if (c == "b") c = "bb";
                        for (auto& [id, row] : m.rows) {
                            if (row.count("b")) row["bb"] = row["b"];
                            row.erase("b");
                        }
                    };
                } else if (dice < 59 && has("a")) {
                    sql = "ALTER TABLE " + t + " DROP COLUMN a";
                    apply = [&m] {
                        m.columns.erase(std::find(m.columns.begin(), m.columns.end(), "a"));
                        for (auto& [id, row] : m.rows) row.erase("a");
                    };
                } else if (dice < 67) {
                    // An index on id: never blocks a later ALTER of a column.
                    const bool make = rng_() % 2;
                    sql = make ? "CREATE INDEX IF NOT EXISTS " + t + "_ix ON " + t + " (id)"
                               : "DROP INDEX IF EXISTS " + t + "_ix ON " + t;
                    apply = [] {};
                } else if (dice < 80) {
                    const std::string p = "p" + t;
                    if (procs_.count(p)) {
                        sql = "DROP PROCEDURE " + p;
                        apply = [this, p] { procs_.erase(p); };
                    } else {
                        sql = "CREATE PROCEDURE " + p + " ON " + t + " AS $$ SELECT * FROM " + t +
                              " $$";
                        apply = [this, p] { procs_.insert(p); };
                    }
                } else if (dice < 88 && dbs_.size() < 24) {
                    const std::string d =
                        "db" + std::to_string(cell) + "_" + std::to_string(gen_++);
                    sql = "CREATE DATABASE " + d;
                    apply = [this, d] { dbs_.insert(d); };
                } else {
                    sql = "DROP TABLE " + t;
                    // Its procedure stays (and a new one of the name is refused),
                    // but it is no longer checked.
                    apply = [this, &m, t] {
                        m = TableModel();
                        procs_.erase("p" + t);
                    };
                }
            }
            std::string r = c.sql(sql);
            if (r.empty()) return;
            if (!ok(r)) {
                n->refused++;
                last_refused_ = sql + " -> " + r;
                continue;
            }
            n->answered++;
            apply();
        }
    }

    std::map<std::string, TableModel> tables_;
    std::set<std::string> procs_, dbs_;
    std::string last_refused_;

  private:
    std::mt19937 rng_;
    long long gen_ = 0;
};

struct Cell {
    std::string file, call, error;
};

class FaultMatrix : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every row record synced, so a failing sync refuses the change it
        // belongs to; a small memory limit adds checkpoints under pressure.
        srv_.set_config("AUTO_VACUUM=OFF\nWAL_SYNC_EVERY=1\nCOMMIT_GROUP_WAIT_MS=1\n");
        faults_ = std::make_unique<FaultInjection>(srv_);
        if (!faults_->available()) GTEST_SKIP() << faults_->why_unavailable();
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        Client c;
        ASSERT_TRUE(c.connect(srv_.port()));
        ASSERT_NO_FATAL_FAILURE(login_admin_as(c, kPassword));
        for (const char* s :
             {"CREATE TABLE rows (id int PRIMARY KEY, v int)", "CREATE INDEX rows_v ON rows (v)"}) {
            std::string r = c.sql(s);
            ASSERT_TRUE(ok(r)) << s << " -> " << r;
        }
    }

    // Compares the restarted server with every model.
    void verify(const std::vector<std::unique_ptr<RowWriter>>& writers, const DdlClient& ddl,
                const std::string& what) {
        SCOPED_TRACE(what);
        Client c;
        ASSERT_TRUE(c.connect(srv_.port()));
        ASSERT_TRUE(ok(c.login("admin", kPassword)));
        std::map<long long, RowMap> rows = parse_rows(c.sql("SELECT * FROM rows"));
        std::map<long long, long long> want;
        for (auto& w : writers) want.insert(w->model().begin(), w->model().end());
        for (const auto& [key, v] : want) {
            auto it = rows.find(key);
            if (it == rows.end()) {
                n_.answered_lost++;
                ADD_FAILURE() << "row " << key << " lost";
            } else if (it->second["v"] != std::to_string(v)) {
                n_.refused_applied++;
                ADD_FAILURE() << "row " << key << " v=" << it->second["v"] << ", answered " << v;
            }
        }
        for (const auto& [key, row] : rows)
            if (!want.count(key)) {
                n_.refused_applied++;
                ADD_FAILURE() << "row " << key << " was refused or deleted";
            }
        for (const auto& [t, m] : ddl.tables_) {
            std::string r = c.sql("SELECT * FROM " + t);
            if (!m.exists) {
                if (ok(r)) {
                    n_.refused_applied++;
                    ADD_FAILURE() << t << " exists: " << r.substr(0, 200);
                }
                continue;
            }
            if (!ok(r)) {
                n_.answered_lost++;
                ADD_FAILURE() << t << " lost: " << r;
                continue;
            }
            std::map<long long, RowMap> got = parse_rows(r);
            if (got != m.rows) {
                n_.disagreeing++;
                std::string cols;
                for (auto& col : m.columns) cols += col + " ";
                ADD_FAILURE() << t << " (schema " << cols << ") holds " << json_get(r, "rows")
                              << ", " << m.rows.size() << " rows expected";
            }
        }
        const std::string procs = c.sql("SHOW PROCEDURES");
        for (const std::string& p : ddl.procs_)
            if (procs.find("\"" + p + "\"") == std::string::npos) {
                n_.answered_lost++;
                ADD_FAILURE() << "procedure " << p << " lost";
            }
        for (const std::string& d : ddl.dbs_)
            if (!ok(c.sql("USE " + d))) {
                n_.answered_lost++;
                ADD_FAILURE() << "database " << d << " lost";
            }
    }

    TestServer srv_;
    std::unique_ptr<FaultInjection> faults_;
    Counts n_;
};

TEST_F(FaultMatrix, RefusedChangesStayRefusedAnsweredOnesStay) {
    const int rounds = env_int("KYREL_FAULT_MATRIX_ROUNDS", 1);
    const int burst_ms = env_int("KYREL_FAULT_MATRIX_MS", 150);
    const bool full = getenv("KYREL_FAULT_MATRIX_ROUNDS") != nullptr;
    const uint32_t seed =
        uint32_t(env_int("KYREL_FAULT_MATRIX_SEED", int(time(nullptr) & 0x7fffffff)));
    std::mt19937 rng(seed);
    const char* files[] = {"main.wal",        "catalog.meta",   "manifest.meta",
                           "segments/",       "indexes.meta",   ".idx",
                           "checkpoint.meta", "databases.meta", "procedures/"};
    const char* calls[] = {"write", "sync", "rename", "open", "truncate"};
    std::vector<Cell> cells;
    for (const char* f : files)
        for (const char* call : calls) {
            std::vector<std::string> errors = {"EIO", "ENOSPC"};
            if (std::string(call) == "write") errors.push_back("short");
            if (full) {
                for (auto& e : errors) cells.push_back({f, call, e});
            } else {
                cells.push_back({f, call, errors[rng() % errors.size()]});
            }
        }
    printf("fault matrix: %zu cells x %d rounds, %d ms bursts, seed %u\n", cells.size(), rounds,
           burst_ms, seed);
    fflush(stdout);

    std::vector<std::unique_ptr<RowWriter>> writers;
    for (int w = 0; w < kWriters; w++)
        writers.push_back(std::make_unique<RowWriter>(w, seed + uint32_t(w)));
    DdlClient ddl(seed + 101u);
    int cell_no = 0;
    long faults_met = 0;
    for (int round = 0; round < rounds; round++) {
        for (const Cell& cell : cells) {
            const std::string what = cell.call + " " + cell.file + " " + cell.error;
            std::atomic<bool> stop{false};
            // The fault goes on after a quiet start, so each burst begins
            // with a working server and meets the fault in the middle.
            faults_->set(cell.call + " " + cell.file + " " + cell.error + " " +
                         std::to_string(rng() % 2) + "\n");
            std::vector<std::thread> threads;
            for (auto& w : writers)
                threads.emplace_back([&, p = w.get()] { p->run(srv_.port(), &stop, &n_); });
            threads.emplace_back([&] { ddl.run(srv_.port(), &stop, &n_, cell_no); });
            std::this_thread::sleep_for(std::chrono::milliseconds(burst_ms));
            faults_->clear();
            // Traffic goes on a little without the fault: a log closed by
            // a failed cut must be open again.
            std::this_thread::sleep_for(std::chrono::milliseconds(burst_ms / 2));
            stop = true;
            for (auto& t : threads) t.join();
            if (!faults_->log().empty()) faults_met++;
            if (getenv("KYREL_FAULT_MATRIX_VERBOSE"))
                printf("  %-28s %s\n", what.c_str(), faults_->log().empty() ? "not met" : "met");
            faults_->set("");
            srv_.kill9();
            ASSERT_TRUE(srv_.start()) << what << ": " << srv_.last_error() << "\n"
                                      << last_lines(srv_.stderr_text(), 2000);
            ASSERT_NO_FATAL_FAILURE(verify(writers, ddl, what));
            if (HasFailure()) {
                printf("fault matrix: failed at %s (last refusal: %s)\n", what.c_str(),
                       ddl.last_refused_.c_str());
                break;
            }
            cell_no++;
            // A fresh log of failures for the next cell.
            std::remove((srv_.dir() + "/faults.log").c_str());
        }
        if (HasFailure()) break;
    }
    printf(
        "fault matrix: %d cells run (%ld met their fault), %ld changes answered, %ld refused; "
        "%ld refused applied, %ld answered lost, %ld tables disagreeing\n",
        cell_no, faults_met, n_.answered.load(), n_.refused.load(), n_.refused_applied.load(),
        n_.answered_lost.load(), n_.disagreeing.load());
    EXPECT_EQ(n_.refused_applied, 0);
    EXPECT_EQ(n_.answered_lost, 0);
    EXPECT_EQ(n_.disagreeing, 0);
    EXPECT_GT(faults_met, long(cells.size()) / 5) << "most faults were never reached";
}

}  // namespace
