// Whole-table reads split over threads against the walk on one thread:
// every generated statement (aggregates over doubles spelt many ways and
// over integers whose running sum leaves the exact range, GROUP BY on one and
// two columns, top-N with ties, windows, filtered projections with LIMIT,
// ranges an ordered tree serves or declines, errors raised in the middle of
// the walk; JOIN and LEFT JOIN with WHERE on either side and ORDER BY) must
// give the same reply or error, byte for byte, with the walk split into
// parts and on one thread, and as the paths that copy the rows out first,
// after inserts, after updates and deletes, after a checkpoint and after a
// restart. The shared pool the parts run on is checked on its own: every
// task of every pass runs once, passes from several threads at a time.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/work_split.h"
#include "query/join.h"
#include "query/ddl_parse.h"
#include "query/join_parse.h"
#include "query/parallel_scan.h"
#include "query/select_exec.h"
#include "query/select_parse.h"
#include "storage_fixture.h"

namespace {

// The split settings for one run, put back afterwards.
// Splits happen whatever else the machine runs.
struct SplitSettings {
    int32_t threads = g_cfg.scan_threads;
    uint64_t min_rows = g_scan_split_min_rows;
    bool use_idle = g_scan_split_use_idle;
    SplitSettings(int32_t t, uint64_t rows) {
        g_cfg.scan_threads = t;
        g_scan_split_min_rows = rows;
        g_scan_split_use_idle = false;
    }
    ~SplitSettings() {
        g_cfg.scan_threads = threads;
        g_scan_split_min_rows = min_rows;
        g_scan_split_use_idle = use_idle;
    }
};

class ParallelScan : public kt::StorageTest {
  protected:
    enum Way { ONE_THREAD, SPLIT, COPIED };

    // The reply of one way, or "ERR:<message>".
    static std::string run(Way way, const std::string& sql) {
        SplitSettings s(way == SPLIT ? 7 : 1, way == SPLIT ? 8 : 1);
        char err[256] = "";
        char* out = nullptr;
        int rc;
        if (sql.find(" JOIN ") != std::string::npos) {
            JoinQuery q;
            if (parse_select_join_sql(sql.c_str(), &q, err, sizeof err) != 0)
                return std::string("PARSE:") + err;
            rc = way == COPIED ? select_join_rows_json_copied(&q, &out, err, sizeof err)
                               : select_join_rows_json(&q, &out, err, sizeof err);
        } else {
            std::unique_ptr<SelectQuery> q(new SelectQuery());
            char name[64];
            if (parse_select_sql(sql.c_str(), name, sizeof name, q.get(), err, sizeof err) != 0)
                return std::string("PARSE:") + err;
            rc = way == COPIED ? select_rows_json_copied(name, name, q.get(), &out, err, sizeof err)
                               : select_rows_json(name, name, q.get(), &out, err, sizeof err);
        }
        return kt::reply_or_error(rc, out, err, sql);
    }

    static std::vector<std::string> statements() {
        std::vector<std::string> out;
        // Aggregates: doubles of every spelling, integers past 2^64 in sum,
        // every kind, names in any case.
        const std::vector<const char*> items = {
            "SUM(d), AVG(d), MEAN(d), COUNT(d)",
            "sum(D), Avg(d), MIN(d), MAX(d)",
            "MEDIAN(d), VAR(d), STDDEV(d), MED(i)",
            "SUM(i), AVG(i), SUM(big), AVG(big), MEAN(big)",
            "COUNT(*), MIN(s), MAX(s), MIN(b), MAX(t), SUM(t)",
            "SUM(s)",
        };
        const std::vector<const char*> wheres = {"",
                                                 " WHERE i > 0",
                                                 " WHERE d >= 0.1",
                                                 " WHERE s != 'a'",
                                                 " WHERE g = 2",
                                                 " WHERE nope = 1",
                                                 " WHERE id >= 900",
                                                 " WHERE big < 0",
                                                 " WHERE h >= 2"};
        const std::vector<const char*> groups = {"",
                                                 " GROUP BY g",
                                                 " GROUP BY g, h",
                                                 " GROUP BY s ORDER BY s DESC",
                                                 " GROUP BY h ORDER BY h LIMIT 2",
                                                 " GROUP BY d",
                                                 " GROUP BY b, g ORDER BY g"};
        size_t n = 0;
        for (const char* item : items)
            for (const char* where : wheres)
                for (const char* group : groups) {
                    // Every grouping comes round over the items and WHEREs.
                    if (n++ % 3 != 0) continue;
                    std::string g = group;
                    std::string lead;
                    if (g.find("GROUP BY g, h") != std::string::npos)
                        lead = "g, h, ";
                    else if (g.find("GROUP BY b, g") != std::string::npos)
                        lead = "b, g, ";
                    else if (g.find("GROUP BY ") != std::string::npos)
                        lead = g.substr(g.find("GROUP BY ") + 9, 1) + ", ";
                    out.push_back("SELECT " + lead + item + " FROM ts" + where + group);
                }
        // Top-N with ties (g and h have a few values each), every type,
        // windows, and the projections of a filtered scan.
        const std::vector<const char*> orders = {
            " ORDER BY g", " ORDER BY h DESC", " ORDER BY d",    " ORDER BY d DESC",
            " ORDER BY s", " ORDER BY b DESC", " ORDER BY nope", ""};
        const std::vector<const char*> limits = {"",         " LIMIT 0",   " LIMIT 1",
                                                 " LIMIT 7", " LIMIT 150", " LIMIT 100000"};
        n = 0;
        for (const char* where : wheres)
            for (const char* order : orders)
                for (const char* limit : limits) {
                    if (n++ % 2 != 0) continue;
                    // Windows need an ORDER BY; a row without d or s
                    // cannot show it.
                    const char* items2 = n % 5 == 0             ? "*"
                                         : n % 5 == 1 && *order ? "id, SMA(g, 3), EMA(t, 2)"
                                         : n % 7 == 3           ? "id, d, s"
                                                                : "id, g, h, t, b";
                    out.push_back(std::string("SELECT ") + items2 + " FROM ts" + where + order +
                                  limit);
                }
        // Joins: ON through the right key, an indexed column or a plain one;
        // WHERE on either side; ORDER BY with ties.
        const std::vector<const char*> joins = {
            "SELECT a.id, a.g, b.id, b.w FROM ts a JOIN tj b ON a.g = b.id",
            "SELECT a.id, b.id FROM ts a LEFT JOIN tj b ON a.h = b.k",
            "SELECT a.id, a.d, b.w FROM ts a JOIN tj b ON a.i = b.w",
            "SELECT * FROM tj a LEFT JOIN ts b ON a.id = b.g"};
        const std::vector<const char*> join_wheres = {"", " WHERE a.d > 0.1", " WHERE b.w = 1",
                                                      " WHERE a.id < 300", " WHERE b.id = 2"};
        const std::vector<const char*> join_orders = {"", " ORDER BY a.g", " ORDER BY b.w DESC",
                                                      " ORDER BY a.d"};
        n = 0;
        for (const char* j : joins)
            for (const char* w : join_wheres) {
                const char* order = join_orders[n % join_orders.size()];
                const char* limit = limits[(n / join_orders.size()) % limits.size()];
                ++n;
                out.push_back(std::string(j) + w + order + limit);
            }
        return out;
    }

    // Split against one thread, and (copied) against the paths that copy
    // the rows out first.
    void expect_same(const std::vector<std::string>& sqls, const std::string& label,
                     bool copied = true) {
        {
            Table* t = table("ts");
            ASSERT_NE(t, nullptr);
            SplitSettings s(7, 8);
            RwReadGuard g(&t->lock);
            ASSERT_GT(scan_split_parts(t), 1u) << label;  // the walk does split
        }
        size_t errors = 0, nonempty = 0;
        for (const std::string& sql : sqls) {
            const std::string want = run(ONE_THREAD, sql);
            EXPECT_EQ(run(SPLIT, sql), want) << label << ": " << sql;
            if (copied) {
                EXPECT_EQ(run(COPIED, sql), want) << label << ": " << sql;
            }
            EXPECT_EQ(want.rfind("PARSE:", 0), std::string::npos) << sql << " " << want;
            if (want.rfind("ERR:", 0) == 0) ++errors;
            if (want.find("\"rows\":[{") != std::string::npos) ++nonempty;
        }
        // Errors come from a few shapes only; most statements find rows.
        if (!copied) return;
        EXPECT_LT(errors, sqls.size() / 2) << label;
        EXPECT_GT(nonempty, sqls.size() / 2) << label;
    }

    // Row i of ts: doubles in many spellings (some only the general reader
    // takes), integers near the 64-bit ends, members missing or null.
    static std::string ts_row(int id, int i) {
        static const char* ds[] = {"0.1",
                                   "0.10",
                                   "1e-1",
                                   "1E-1",
                                   "0.2",
                                   "0.30000000000000004",
                                   "-0",
                                   "0.0",
                                   "1.5",
                                   "1.50",
                                   "3",
                                   "-7.25",
                                   "123456789.123456789",
                                   "2.5e-8",
                                   "12345678901234567890.5",
                                   " 2.25 ",
                                   "1e300",
                                   "-1e300",
                                   "0.1000000000000000000000001",
                                   "4.9e-324"};
        static const char* ss[] = {"\"a\"",   "\"B\"", "\"é\"",  "\"\\u00e9\"",
                                   "\"x|y\"", "\"\"",  "\"10\"", "\"9\""};
        static const char* bigs[] = {
            "9223372036854775807", "-9223372036854775807", "4611686018427387904", "1", "-3",
            "9000000000000000000"};
        const std::string key = std::to_string(id);
        std::string row = "{\"id\":" + key;
        if (i % 23 != 5) row += std::string(",\"d\":") + ds[(i * 7 + i / 13) % 20];
        if (i % 17 != 3) row += ",\"i\":" + std::to_string((i * 13) % 21 - 6);
        if (i % 11 != 7) row += std::string(",\"s\":") + ss[(i * 5) % 8];
        row += std::string(",\"b\":") + (i % 3 == 0 ? "true" : "false");
        row += ",\"t\":" + std::to_string(1700000000 + (i % 9) * 86400);
        row += ",\"g\":" + std::to_string(i % 5);
        row += ",\"h\":" + std::to_string((i / 7) % 4);
        row += std::string(",\"big\":") + bigs[(i * 3 + i / 5) % 6];
        return row + "}";
    }

    void fill() {
        for (int i = 0; i < 1200; ++i) {
            const int id = (i * 389) % 1200;
            put("ts", std::to_string(id).c_str(), ts_row(id, i).c_str());
        }
        for (int i = 0; i < 30; ++i) {
            const std::string key = std::to_string(i - 3);
            put("tj", key.c_str(),
                ("{\"id\":" + key + ",\"k\":" + std::to_string(i % 4) +
                 ",\"w\":" + std::to_string(i % 3) + "}")
                    .c_str());
        }
    }
};

TEST_F(ParallelScan, SplitWalkAnswersAsOneThreadThroughWritesCheckpointAndRestart) {
    g_cfg.wal_sync_every = 1024;  // the test logs thousands of rows
    create_table("ts",
                 "CREATE TABLE ts (id int PRIMARY KEY, d double, i int, s string, b bool, "
                 "t timestamp, g int, h int, big int)");
    create_table("tj", "CREATE TABLE tj (id int PRIMARY KEY, k int, w int)");
    kt::add_index(table("tj"), "ix_k", "k", false);
    // Ranges on the key and on h may be served in order by a tree.
    kt::add_index(table("ts"), "ix_h", "h", false);
    fill();
    const std::vector<std::string> sqls = statements();
    ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "after inserts"));

    // Updates that move rows between groups and values, deletes, re-inserts.
    for (int id = 0; id < 1200; id += 7) {
        const std::string key = std::to_string(id);
        if (id % 3 == 0)
            remove("ts", key.c_str());
        else
            put("ts", key.c_str(), ts_row(id, id * 5 + 1).c_str());
    }
    put("ts", "21", ts_row(21, 4).c_str());
    ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "after updates and deletes"));

    checkpoint();
    ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "after a checkpoint"));
    put("ts", "5000", ts_row(5000, 77).c_str());
    kt::restart();
    ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "after a restart"));

    // ALTER TABLE rewrites every row (held whole from then on), and rows
    // written after it take the new shape: the scans that read values where
    // a compact row holds them answer as those that read the texts.
    {
        char e[256] = "";
        ASSERT_EQ(ddl_alter_table_from_sql("ts", "ALTER TABLE ts ADD COLUMN x int DEFAULT 3", 0, e,
                                           sizeof e),
                  0)
            << e;
    }
    for (int id = 1; id < 1200; id += 11) put("ts", std::to_string(id).c_str(), ts_row(id, id + 3).c_str());
    ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "after ALTER TABLE"));
    kt::restart();
    ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "after ALTER TABLE and a restart"));

    // A reply limit that the parts' texts together pass before the reply
    // does (a LIMIT cuts them), and that larger replies pass: refused as
    // one walk refuses them, and answered otherwise. (The copying paths
    // hold other texts against the limit.)
    {
        const uint64_t limit = g_cfg.max_reply_bytes;
        g_cfg.max_reply_bytes = 24 * 1024;
        ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "with a 24 KiB reply limit", false));
        const std::string sql = "SELECT id, g, h, t, b FROM ts WHERE g >= 0 LIMIT 300";
        EXPECT_NE(run(SPLIT, sql).find("\"rows\":[{"), std::string::npos);
        EXPECT_EQ(run(SPLIT, "SELECT id, g, h, t, b FROM ts WHERE g >= 0"),
                  "ERR:reply too large (limit 0 MiB): narrow the query or use a cursor");
        // Limits a few bytes either side of the reply: refused or answered
        // at the same byte as one walk (a reply of one row too). Replies
        // start with room for 8 KiB and the limit is at least 1 MiB, so
        // these replies are larger than that.
        const std::string note(9000, 'n');
        put("ts", "7777", (R"({"id":7777,"g":99,"h":1,"b":true,"s":")" + note + "\"}").c_str());
        for (const char* sql :
             {"SELECT * FROM ts WHERE g >= 1 LIMIT 90", "SELECT id, g, h, t FROM ts WHERE g <= 1 LIMIT 400",
              "SELECT * FROM ts", "SELECT * FROM ts WHERE g = 99", "SELECT s FROM ts WHERE g = 99"}) {
            g_cfg.max_reply_bytes = 256u << 20;
            const size_t size = run(ONE_THREAD, sql).size();
            ASSERT_GT(size, 8192u + 6) << sql;
            for (uint64_t at = size - 6; at <= size + 1; ++at) {
                g_cfg.max_reply_bytes = at;
                EXPECT_EQ(run(SPLIT, sql), run(ONE_THREAD, sql)) << sql << " limit " << at;
            }
        }
        remove("ts", "7777");
        g_cfg.max_reply_bytes = limit;
    }

    // Two answers spelt out: a sum whose running value leaves the exact
    // integers on the way (one walk answers it) and a top-N of ties.
    EXPECT_EQ(run(SPLIT, "SELECT SUM(big) FROM ts WHERE big > 4000000000000000000"),
              run(ONE_THREAD, "SELECT SUM(big) FROM ts WHERE big > 4000000000000000000"));
    EXPECT_EQ(run(SPLIT, "SELECT COUNT(*) FROM ts WHERE id = 5000"),
              R"x({"ok":true,"table":"ts","rows":[{"COUNT(*)":1}]})x");
}

// Split scans from several threads while a writer moves rows between
// groups: each reply is one state of the table (the group counts add up to
// every row, a top-N has its LIMIT rows), as the parts all run inside the
// reader's one hold of the table's lock.
TEST_F(ParallelScan, ScansFromSeveralThreadsSeeOneStateWhileRowsChange) {
    g_cfg.wal_sync_every = 1024;
    create_table("tw", "CREATE TABLE tw (id int PRIMARY KEY, g int, d double)");
    constexpr int kRows = 2000;
    auto row = [](int id, int round) {
        return "{\"id\":" + std::to_string(id) + ",\"g\":" + std::to_string((id + round) % 7) +
               ",\"d\":" + std::to_string(id % 13) + ".25}";
    };
    for (int id = 0; id < kRows; ++id) put("tw", std::to_string(id).c_str(), row(id, 0).c_str());
    SplitSettings s(6, 64);
    std::atomic<int> bad{0}, running{3}, writes{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            for (int n = 0, seen = 0; n < 30; ++n) {
                // Rows change between any two reads.
                while (writes.load() < seen + 40) std::this_thread::yield();
                seen = writes.load();
                std::unique_ptr<SelectQuery> q(new SelectQuery());
                char name[64], err[256] = "";
                const char* sql = r == 0 ? "SELECT g, COUNT(*), SUM(d) FROM tw GROUP BY g"
                                  : r == 1 ? "SELECT id, g FROM tw ORDER BY g DESC LIMIT 25"
                                           : "SELECT id FROM tw WHERE g >= 0";
                char* out = nullptr;
                if (parse_select_sql(sql, name, sizeof name, q.get(), err, sizeof err) != 0 ||
                    select_rows_json(name, name, q.get(), &out, err, sizeof err) != 0) {
                    bad++;
                    continue;
                }
                const std::string reply(out);
                free(out);
                size_t rows = 0, count = 0;
                for (size_t at = 0; (at = reply.find("{\"", at + 1)) != std::string::npos;) ++rows;
                for (size_t at = 0; (at = reply.find("\"COUNT(*)\":", at)) != std::string::npos;)
                    count += std::stoul(reply.substr(at += 11));
                const bool ok = r == 0 ? count == kRows : rows == (r == 1 ? 25u : kRows);
                if (!ok) bad++;
            }
            running--;
        });
    // Rounds of updates until the readers are done.
    for (int round = 1; running.load() > 0; ++round)
        for (int id = round % 5; id < kRows && running.load() > 0; id += 5) {
            put("tw", std::to_string(id).c_str(), row(id, round).c_str());
            writes++;
        }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(WorkSplitPooled, EveryTaskRunsOnceWithPassesFromSeveralThreads) {
    constexpr size_t kTasks = 257;
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (unsigned c = 0; c < 6; ++c)
        callers.emplace_back([&, c] {
            for (int pass = 0; pass < 40; ++pass) {
                std::vector<std::atomic<int>> seen(kTasks);
                work_split_pooled(kTasks, 1 + (c + pass) % 8, [&](size_t i) { seen[i]++; });
                for (auto& s : seen)
                    if (s.load() != 1) wrong++;
            }
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // None, one and fewer tasks than threads.
    for (size_t n : {0, 1, 3}) {
        std::vector<int> seen(n, 0);
        work_split_pooled(n, 8, [&](size_t i) { seen[i]++; });
        EXPECT_EQ(seen, std::vector<int>(n, 1)) << n;
    }
}

}  // namespace
