// Readers of stored rows when a row's text cannot be written out for them:
// every SELECT path (key look-up, streaming, projection, ORDER BY,
// aggregates, the copying path, split scans) and a cursor's key snapshot and
// batches answer "oom", never a reply that silently lacks the row.
//
// This executable replaces the global operator new so that, while armed,
// every allocation of at least kFailFrom bytes fails. Only the large row's
// text needs that much, so the failure lands where the text is written out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "exec/row_statements.h"
#include "query/parallel_scan.h"
#include "query/select_exec.h"
#include "query/select_parse.h"
#include "query/session.h"
#include "query/session_cursor.h"
#include "storage/files/row_changes.h"
#include "table_fixture.h"

namespace {

constexpr size_t kFailFrom = size_t(768) << 10;
constexpr size_t kLargePad = size_t(1) << 20;
std::atomic<bool> g_fail_large{false};

// Kept out of line, so that the compiler does not pair a free() it sees
// inlined into a delete with the new of the caller.
__attribute__((noinline)) void* allocate(size_t n) {
    if (g_fail_large.load(std::memory_order_relaxed) && n >= kFailFrom) return nullptr;
    return std::malloc(n ? n : 1);
}
__attribute__((noinline)) void release(void* p) { std::free(p); }

}  // namespace

void* operator new(size_t n) {
    void* p = allocate(n);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) {
    void* p = allocate(n);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t) noexcept { ::operator delete[](p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete[](p); }

namespace {

// Large allocations fail while one lives.
struct FailLarge {
    FailLarge() { g_fail_large = true; }
    ~FailLarge() { g_fail_large = false; }
};

class RowTextOom : public TableFixture {
  protected:
    // A table of three rows, the one with id 2 too large to be written out
    // while large allocations fail.
    void SetUp() override {
        TableFixture::SetUp();
        make_table({{"id", COL_TYPE_INT, true}, {"pad", COL_TYPE_STRING, false}}, &table_);
        const std::string pads[] = {"a", std::string(kLargePad, 'x'), "c"};
        for (int id = 1; id <= 3; ++id) {
            std::string row =
                "{\"id\":" + std::to_string(id) + ",\"pad\":\"" + pads[id - 1] + "\"}";
            char e[256] = "";
            ASSERT_EQ(table_apply_insert(table_.c_str(), static_cast<uint64_t>(id), row.c_str(), e,
                                         sizeof e),
                      0)
                << e;
        }
    }
    // The reply, or "ERR:<message>"; through the copying path when copied,
    // with large allocations failing when failing.
    std::string select(const std::string& sql, bool copied, bool failing = true) {
        SelectQuery q;
        char name[64], e[256] = "";
        if (parse_select_sql(sql.c_str(), name, sizeof name, &q, e, sizeof e) != 0)
            return std::string("PARSE:") + e;
        char* out = nullptr;
        g_fail_large = failing;
        const int rc = copied ? select_rows_json_copied(table_.c_str(), name, &q, &out, e, sizeof e)
                              : select_rows_json(table_.c_str(), name, &q, &out, e, sizeof e);
        g_fail_large = false;
        std::string r = rc == 0 ? std::string(out ? out : "") : std::string("ERR:") + e;
        free(out);
        return r;
    }
    std::string table_;
};

TEST_F(RowTextOom, EverySelectPathAnswersOom) {
    const char* const statements[] = {
        "SELECT * FROM $T",
        "SELECT * FROM $T WHERE id = 2",
        "SELECT * FROM $T WHERE id >= 2",
        "SELECT id FROM $T",
        "SELECT id FROM $T LIMIT 5",
        "SELECT id FROM $T ORDER BY id",
        "SELECT id FROM $T ORDER BY id DESC LIMIT 2",
        "SELECT COUNT(pad) FROM $T",
        "SELECT pad, COUNT(*) FROM $T GROUP BY pad",
    };
    struct Way {
        const char* name;
        uint64_t split_min_rows;  // 1: every scan of the map splits
        bool copied;
    } ways[] = {
        {"one thread", UINT64_MAX, false}, {"split", 1, false}, {"copied", UINT64_MAX, true}};
    const int32_t threads = g_cfg.scan_threads;
    const uint64_t min_rows = g_scan_split_min_rows;
    g_cfg.scan_threads = 4;
    g_scan_split_use_idle = false;  // split whatever else the machine runs
    for (const Way& way : ways) {
        g_scan_split_min_rows = way.split_min_rows;
        for (const char* s : statements) {
            std::string sql = s;
            sql.replace(sql.find("$T"), 2, table_);
            EXPECT_EQ(select(sql, way.copied), "ERR:oom") << way.name << ": " << sql;
        }
        // A scan that reads no text counts the large row with the others.
        if (!way.copied) {
            EXPECT_EQ(select("SELECT COUNT(*), MAX(id) FROM " + table_, false),
                      "{\"ok\":true,\"table\":\"" + table_ +
                          "\",\"rows\":[{\"COUNT(*)\":3,\"MAX(id)\":3}]}")
                << way.name;
        }
    }
    g_cfg.scan_threads = threads;
    g_scan_split_min_rows = min_rows;
    g_scan_split_use_idle = true;
    // The same statements answer once memory is there again.
    std::string sql = "SELECT id FROM " + table_ + " ORDER BY id DESC LIMIT 2";
    EXPECT_EQ(select(sql, false, false),
              "{\"ok\":true,\"table\":\"" + table_ + "\",\"rows\":[{\"id\":3},{\"id\":2}]}");
}

TEST_F(RowTextOom, CursorSnapshotAndBatchesAnswerOom) {
    Session s{};
    snprintf(s.current_database, sizeof s.current_database, "default");
    // Without a WHERE the snapshot reads keys only, and the first batch
    // meets the large row; with one, the snapshot does.
    const std::string statements[] = {"SELECT * FROM " + table_,
                                      "SELECT * FROM " + table_ + " WHERE id >= 1"};
    for (const std::string& sql : statements) {
        char* out = nullptr;
        char err[256] = "";
        int rc;
        {
            FailLarge fail;
            rc = session_cursor_open_select(&s, sql.c_str(), 100, &out, err, sizeof err);
        }
        EXPECT_EQ(rc, -1) << sql << ": " << (out ? out : "");
        EXPECT_STREQ(err, "oom") << sql;
        free(out);
    }
    session_cursors_free_all(&s);
}

}  // namespace
