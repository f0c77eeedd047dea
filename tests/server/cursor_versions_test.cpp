// Cursors over checkpoints: every open cursor keeps reading exactly its
// snapshot while compaction frees the versions no snapshot reads, on a table
// compacted whole and on one compacted a chunk at a time; and row memory
// stays bounded while some cursor is always open.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "exec/row_statements.h"
#include "query/session.h"
#include "query/session_cursor.h"
#include "storage_fixture.h"

namespace {

using Rows = std::map<int, std::string>;

std::string row_text(int id, const std::string& v) {
    return "{\"id\":" + std::to_string(id) + ",\"v\":\"" + v + "\"}";
}

class CursorVersions : public kt::StorageTest {
  protected:
    void SetUp() override {
        kt::StorageTest::SetUp();
        g_cfg.wal_sync_every = 4096;  // thousands of changes; no crash is tested
        memset(&s_, 0, sizeof s_);
        snprintf(s_.current_database, sizeof s_.current_database, "default");
    }
    void TearDown() override {
        session_cursors_free_all(&s_);
        kt::StorageTest::TearDown();
    }

    void make(const char* name) {
        create_table(
            name,
            (std::string("CREATE TABLE ") + name + " (id int PRIMARY KEY, v string)").c_str());
    }
    // Inserts ids [from, to) with value v, a thousand rows per logged batch.
    void insert_range(const char* table, int from, int to, const std::string& v, Rows* model) {
        for (int base = from; base < to; base += 1000) {
            std::vector<std::string> rows, keys;
            std::vector<uint64_t> seqs;
            for (int id = base; id < to && id < base + 1000; ++id) {
                rows.push_back(row_text(id, v));
                keys.push_back(std::to_string(id));
                seqs.push_back(next_seq());
                (*model)[id] = v;
            }
            std::vector<const char*> r, k;
            for (size_t i = 0; i < rows.size(); ++i) {
                r.push_back(rows[i].c_str());
                k.push_back(keys[i].c_str());
            }
            char err[256] = "";
            ASSERT_EQ(table_apply_insert_batch_with_wal(table, r.data(), k.data(), seqs.data(),
                                                        (int)r.size(), err, sizeof err),
                      0)
                << err;
        }
    }
    void set(const char* table, int id, const std::string& v, Rows* model) {
        put(table, std::to_string(id).c_str(), row_text(id, v).c_str());
        (*model)[id] = v;
    }
    void erase(const char* table, int id, Rows* model) {
        remove(table, std::to_string(id).c_str());
        model->erase(id);
    }

    // A cursor, the snapshot it must show, and the rows it showed so far.
    struct Cursor {
        uint64_t id = 0;
        Rows expect, seen;
        bool done = false;
    };
    Cursor open(const char* table, const Rows& model, int batch) {
        Cursor c;
        c.expect = model;
        char* out = nullptr;
        char err[256] = "";
        const std::string sql = std::string("SELECT * FROM ") + table;
        EXPECT_EQ(session_cursor_open_select(&s_, sql.c_str(), batch, &out, err, sizeof err), 0)
            << err;
        take(&c, out);
        return c;
    }
    void fetch(Cursor* c, int batch) {
        if (c->done) return;
        char* out = nullptr;
        char err[256] = "";
        ASSERT_EQ(session_cursor_fetch(&s_, c->id, batch, &out, err, sizeof err), 0) << err;
        take(c, out);
    }
    void close(const Cursor& c) {
        char* out = nullptr;
        char err[256] = "";
        ASSERT_EQ(session_cursor_close(&s_, c.id, &out, err, sizeof err), 0) << err;
        free(out);
    }
    // Records the rows of one reply; a row shown twice is a failure.
    void take(Cursor* c, char* out) {
        ASSERT_NE(out, nullptr);
        const std::string r = out;
        free(out);
        const size_t id_at = r.find("\"cursor_id\":");
        ASSERT_NE(id_at, std::string::npos) << r.substr(0, 200);
        c->id = std::stoull(r.substr(id_at + 12));
        c->done = r.find("\"done\":true}") != std::string::npos;
        const size_t rows_at = r.find("\"rows\":[");
        ASSERT_NE(rows_at, std::string::npos);
        for (size_t p = r.find("{\"id\":", rows_at); p != std::string::npos;
             p = r.find("{\"id\":", p + 1)) {
            const size_t v = r.find(",\"v\":\"", p);
            const size_t end = r.find("\"}", v + 6);
            ASSERT_TRUE(v != std::string::npos && end != std::string::npos) << r.substr(p, 80);
            const int id = std::stoi(r.substr(p + 6, v - p - 6));
            EXPECT_TRUE(c->seen.emplace(id, r.substr(v + 6, end - v - 6)).second)
                << "row " << id << " shown twice";
        }
    }
    void finish(Cursor* c, const char* what) {
        while (!c->done) {
            fetch(c, 10000);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_TRUE(c->seen == c->expect) << what << ": " << c->seen.size() << " rows shown, "
                                          << c->expect.size() << " in its snapshot";
    }

    Session s_;
};

// Several cursors at different snapshots, read in parts while rows are
// updated, deleted and inserted around them and checkpoints compact the
// chain; each shows exactly its snapshot. After a restart the cursors are
// gone and the rows are the newest ones. 300 keys are compacted in one hold
// of the table's lock; 70,000 a chunk at a time.
TEST_F(CursorVersions, EachCursorShowsItsSnapshotThroughCompaction) {
    for (const int keys : {300, 70000}) {
        SCOPED_TRACE(keys);
        const char* name = keys < 1000 ? "small_t" : "large_t";
        make(name);
        Rows model;
        insert_range(name, 1, keys + 1, "a", &model);
        Cursor c1 = open(name, model, 50);
        auto churn = [&](int round) {
            const std::string v = "r" + std::to_string(round);
            for (int id = 1; id <= 600; id += 2) set(name, id, v, &model);
            for (int id = round; id <= 600; id += 5) set(name, id, v + "x", &model);
            for (int id = 10 + round; id <= 600; id += 97) erase(name, id, &model);
            set(name, keys + round, v, &model);  // a new key
        };
        churn(1);
        checkpoint();
        fetch(&c1, 40);
        Cursor c2 = open(name, model, 30);
        churn(2);
        set(name, 11, "back", &model);  // deleted in round 1, inserted again
        checkpoint();
        Cursor c3 = open(name, model, 20);
        fetch(&c2, 25);
        churn(3);
        checkpoint();
        fetch(&c1, 60);
        // Unwritten since, the table is compacted again for the closed
        // cursor: what only its snapshot read goes.
        const uint64_t held = checkpoint_cursor_held_bytes();
        close(c2);
        checkpoint();
        EXPECT_LT(checkpoint_cursor_held_bytes(), held);
        Cursor c4 = open(name, model, 10);
        churn(4);
        checkpoint();
        EXPECT_GT(checkpoint_cursor_held_bytes(), 0u);
        finish(&c1, "c1");
        finish(&c3, "c3");
        finish(&c4, "c4");
        for (const auto& [id, v] : c2.seen) EXPECT_EQ(c2.expect.at(id), v) << "c2 row " << id;

        // Nothing open: the next checkpoint leaves one version per live key.
        checkpoint();
        EXPECT_EQ(checkpoint_cursor_held_bytes(), 0u);
        if (keys < 1000) {
            EXPECT_EQ(chain_length(table(name)), (int)model.size());
        }
        kt::restart();
        Table* t = table(name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->pk_map.entry_count, model.size());
        for (const auto& [id, v] : model)
            ASSERT_EQ(latest(name, std::to_string(id).c_str()), row_text(id, v)) << id;
    }
}

// A new cursor is opened and the previous one closed after every round of
// updates, so one is always open when a checkpoint runs: its table's row
// memory stays within twice that of the same table without cursors (the
// newest versions, and the ones the open snapshot reads), round after round.
TEST_F(CursorVersions, RowMemoryStaysBoundedWithACursorAlwaysOpen) {
    make("plain");
    make("read");
    Rows plain, read;
    insert_range("plain", 1, 201, "v000", &plain);
    insert_range("read", 1, 201, "v000", &read);
    Cursor open_now = open("read", read, 1);
    uint64_t most_plain = 0, most_read = 0;
    for (int round = 1; round <= 25; ++round) {
        char v[8];
        snprintf(v, sizeof v, "v%03d", round);
        for (int id = 1; id <= 200; ++id) {
            set("plain", id, v, &plain);
            set("read", id, v, &read);
        }
        checkpoint();
        most_plain = std::max(most_plain, table("plain")->row_memory_bytes);
        most_read = std::max(most_read, table("read")->row_memory_bytes);
        Cursor next = open("read", read, 1);
        close(open_now);
        open_now = next;
    }
    EXPECT_LE(most_read, 2 * most_plain);
    EXPECT_EQ(checkpoint_cursor_held_bytes(), table("read")->row_memory_bytes - most_plain);
    finish(&open_now, "last cursor");
}

// Cursors at several snapshots of a table whose keys are updated, deleted
// and inserted again many times after each snapshot, read in batches of 1, 7
// and 1000 with checkpoints between batches: every reply is, byte for byte,
// the one the model gives: the rows as they stood at the cursor's snapshot,
// in the order of its keys (taken from a twin cursor read whole at once).
TEST_F(CursorVersions, BatchesMatchTheSnapshotWhileKeysChurn) {
    const char* name = "churn";
    const int keys = 240;
    make(name);
    Rows model;
    insert_range(name, 1, keys + 1, "a", &model);

    struct Reader {
        int batch = 0;
        uint64_t id = 0;
        std::string prefix;  // up to the snapshot_seq member, ",\"offset\":" excluded
        std::vector<int> order;
        Rows rows;
        size_t pos = 0;
        bool done = false;
    };
    std::vector<Reader> readers;
    // The reply the reader's next batch must give.
    auto expected = [&](const Reader& r) {
        std::string e = r.prefix + ",\"offset\":" + std::to_string(r.pos) + ",\"rows\":[";
        const size_t end = std::min(r.order.size(), r.pos + (size_t)r.batch);
        for (size_t i = r.pos; i < end; ++i) {
            if (i > r.pos) e += ",";
            e += row_text(r.order[i], r.rows.at(r.order[i]));
        }
        e += "],\"fetched\":" + std::to_string(end - r.pos) +
             ",\"next_offset\":" + std::to_string(end) +
             ",\"total\":" + std::to_string(r.order.size()) +
             ",\"done\":" + (end == r.order.size() ? "true" : "false") + "}";
        return e;
    };
    auto check = [&](Reader* r, char* out) {
        ASSERT_NE(out, nullptr);
        const std::string got = out;
        free(out);
        ASSERT_EQ(got, expected(*r)) << "batch " << r->batch;
        r->pos = std::min(r->order.size(), r->pos + (size_t)r->batch);
        r->done = r->pos == r->order.size();
    };
    // The key order of a snapshot, from a cursor read whole before anything
    // changes; its rows must be the model's.
    auto snapshot_order = [&](std::string* prefix) {
        char* out = nullptr;
        char err[256] = "";
        const std::string sql = std::string("SELECT * FROM ") + name;
        EXPECT_EQ(session_cursor_open_select(&s_, sql.c_str(), 10000, &out, err, sizeof err), 0)
            << err;
        std::vector<int> order;
        if (!out) return order;
        const std::string r = out;
        free(out);
        const size_t rows_at = r.find(",\"offset\":0,\"rows\":[");
        EXPECT_NE(rows_at, std::string::npos);
        *prefix = r.substr(0, rows_at);
        Rows shown;
        for (size_t p = r.find("{\"id\":", rows_at); p != std::string::npos;
             p = r.find("{\"id\":", p + 1)) {
            const size_t v = r.find(",\"v\":\"", p);
            const size_t end = r.find("\"}", v + 6);
            const int id = std::stoi(r.substr(p + 6, v - p - 6));
            order.push_back(id);
            shown[id] = r.substr(v + 6, end - v - 6);
        }
        EXPECT_TRUE(shown == model) << "twin cursor differs from the model";
        return order;
    };
    auto open_readers = [&] {
        std::string twin_prefix;
        const std::vector<int> order = snapshot_order(&twin_prefix);
        // The twin's prefix without its cursor id, to rebuild each reader's.
        const size_t table_at = twin_prefix.find(",\"table\":");
        ASSERT_NE(table_at, std::string::npos);
        for (const int batch : {1, 7, 1000}) {
            // The first row comes with the open; the rest, read once keys
            // have changed, in batches of the reader's size.
            Reader r;
            r.batch = 1;
            r.order = order;
            r.rows = model;
            char* out = nullptr;
            char err[256] = "";
            const std::string sql = std::string("SELECT * FROM ") + name;
            ASSERT_EQ(session_cursor_open_select(&s_, sql.c_str(), 1, &out, err, sizeof err), 0)
                << err;
            ASSERT_NE(out, nullptr);
            const std::string head = out;
            const size_t id_at = head.find("\"cursor_id\":");
            ASSERT_NE(id_at, std::string::npos);
            r.id = std::stoull(head.substr(id_at + 12));
            r.prefix =
                "{\"ok\":true,\"cursor_id\":" + std::to_string(r.id) + twin_prefix.substr(table_at);
            check(&r, out);
            r.batch = batch;
            readers.push_back(std::move(r));
        }
    };
    // A round changes most keys, some several times: updates, deletes, keys
    // deleted earlier inserted again, and new keys.
    uint32_t rnd = 12345;
    auto next = [&rnd](uint32_t n) {
        rnd = rnd * 1103515245u + 12345u;
        return (rnd >> 8) % n;
    };
    // Applied without a log record each (no restart is tested): thousands
    // of changes at no cost of a sync each.
    auto upsert = [&](int id, const std::string& v) {
        char err[256] = "";
        ASSERT_EQ(table_apply_insert(name, next_seq(), row_text(id, v).c_str(), err, sizeof err), 0)
            << err;
        model[id] = v;
    };
    auto drop = [&](int id) {
        char err[256] = "";
        ASSERT_EQ(table_apply_delete(name, next_seq(), std::to_string(id).c_str(), err, sizeof err),
                  0)
            << err;
        model.erase(id);
    };
    int new_key = keys + 1;
    auto churn = [&](int round) {
        for (int step = 0; step < 3 * keys; ++step) {
            const int id = 1 + (int)next((uint32_t)keys);
            if (next(10) == 0) {
                if (model.count(id)) drop(id);
            } else {
                upsert(id, "r" + std::to_string(round) + "s" + std::to_string(step));
            }
        }
        upsert(new_key++, "new" + std::to_string(round));
    };

    // One batch of every reader not done; how many are left, 0 after a
    // failure.
    auto fetch_round = [&] {
        int left = 0;
        for (Reader& r : readers) {
            if (r.done) continue;
            char* out = nullptr;
            char err[256] = "";
            EXPECT_EQ(session_cursor_fetch(&s_, r.id, r.batch, &out, err, sizeof err), 0) << err;
            check(&r, out);
            if (::testing::Test::HasFailure()) return 0;
            left += r.done ? 0 : 1;
        }
        return left;
    };

    for (int round = 1; round <= 12 && !::testing::Test::HasFailure(); ++round) {
        if (round % 4 == 1) open_readers();
        churn(round);
        fetch_round();
        if (round % 2 == 0) checkpoint();
    }
    for (int pass = 0; fetch_round() > 0; ++pass) {
        if (pass % 8 == 0) {
            churn(100 + pass);
            checkpoint();
        }
    }
}

}  // namespace
