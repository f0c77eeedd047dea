// Checkpoints: compaction, pins holding chains back, segment turnover, files.
#include "wal_log_bytes.h"
#include "storage_fixture.h"

namespace {

using kt::file_exists;
using kt::read_file;

const char* kSegDir = "kyreldb_data/databases/default/tables/t/segments/";

class Checkpoint : public kt::StorageTest {
  protected:
    void SetUp() override {
        kt::StorageTest::SetUp();
        create_table("t", "CREATE TABLE t (id string PRIMARY KEY, v int)");
        first_seq_ = g_seq.next;
        put("t", "a", R"({"id":"a","v":1})");
        put("t", "b", R"({"id":"b","v":1})");
        put("t", "a", R"({"id":"a","v":2})");
        put("t", "a", R"({"id":"a","v":3})");
        remove("t", "b");
        t_ = table("t");
    }
    Table* t_ = nullptr;
    uint64_t first_seq_ = 0;
};

TEST_F(Checkpoint, UnpinnedCompactsChainsWritesFilesAndTruncatesLogs) {
    const uint64_t c = g_seq.next - 1;
    checkpoint();
    ASSERT_EQ(chain_length(t_), 1);
    EXPECT_EQ(t_->rows->seq, c);
    EXPECT_STREQ(versioned_row_key(t_->rows), "a");
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":3})");
    EXPECT_EQ(latest("t", "b"), "");
    EXPECT_EQ(t_->row_memory_bytes, versioned_row_charge(t_->rows));
    EXPECT_EQ(read_file("kyreldb_data/bootstrap.checkpoint.meta"),
              meta_text_sealed(std::to_string(c) + "\n"));
    EXPECT_EQ(read_file("kyreldb_data/databases/default/checkpoint.meta"),
              meta_text_sealed(std::to_string(c) + "\n"));
    EXPECT_EQ(read_file("kyreldb_data/databases/default/main.wal"), "");
    EXPECT_EQ(read_file("kyreldb_data/main.wal"), "");
    EXPECT_TRUE(file_exists(std::string(kSegDir) + "seg_000001.dat"));

    // Two checkpoints in a row: only the newer segment remains.
    put("t", "c", R"({"id":"c","v":1})");
    checkpoint();
    EXPECT_FALSE(file_exists(std::string(kSegDir) + "seg_000001.dat"));
    EXPECT_TRUE(file_exists(std::string(kSegDir) + "seg_000002.dat"));
    EXPECT_EQ(t_->active_segment, 2u);
    EXPECT_EQ(t_->next_segment, 3u);

    // After a restart the rows come from the segment, and new writes are
    // numbered above the checkpoint so that they win over segment rows.
    const uint64_t c2 = g_checkpoint_seq.load();
    kt::restart();
    EXPECT_GT(g_seq.next, c2);
    put("t", "a", R"({"id":"a","v":4})");
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":4})");
    kt::restart();
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":4})");
    EXPECT_EQ(latest("t", "c"), R"({"id":"c","v":1})");
    EXPECT_EQ(latest("t", "b"), "");
}

// A drop is committed by the catalog: cut short before the catalog is
// saved, the table comes back whole at the next start, its checkpointed rows
// included; once the catalog is saved and the files removed, it is gone.
TEST_F(Checkpoint, DropCutShortBeforeTheCatalogKeepsTheTableWhole) {
    checkpoint();
    put("t", "c", R"({"id":"c","v":4})");
    char err[256] = {0};
    ASSERT_EQ(table_drop_internal("t", 0, err, sizeof err), 0) << err;
    kt::restart();  // the crash: neither catalog nor log heard of the drop
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":3})");
    EXPECT_EQ(latest("t", "c"), R"({"id":"c","v":4})");

    ASSERT_EQ(table_drop_internal("t", 0, err, sizeof err), 0) << err;
    ASSERT_EQ(catalog_save_db("default", err, sizeof err), 0) << err;
    ASSERT_EQ(table_remove_files("t", err, sizeof err), 0) << err;
    kt::restart();
    EXPECT_EQ(table("t"), nullptr);
    EXPECT_FALSE(file_exists("kyreldb_data/databases/default/tables/t"));
}

// A snapshot at the first put reads a's first version and no b: compaction
// keeps exactly that beside the newest versions (not restamped, the
// snapshot being below the checkpoint), and drops it at the first
// checkpoint after the pin is gone, although the table was not written.
TEST_F(Checkpoint, PinKeepsOnlyTheVersionsItsSnapshotReads) {
    char err[128];
    uint64_t token = 0;
    ASSERT_EQ(cursor_registry_register("t", first_seq_, 0, &token, err, sizeof err), 0);
    const uint64_t mem_before = mem_current(), rows_before = t_->row_memory_bytes;
    checkpoint();
    ASSERT_EQ(chain_length(t_), 2);  // a: v3 (newest) and v1 (the snapshot's)
    EXPECT_EQ(t_->rows->seq, first_seq_ + 3);
    EXPECT_EQ(t_->active_segment, 1u);
    EXPECT_TRUE(file_exists(std::string(kSegDir) + "seg_000001.dat"));
    EXPECT_EQ(read_file("kyreldb_data/databases/default/main.wal"), "");
    EXPECT_EQ(checkpoint_cursor_held_bytes(), versioned_row_charge(t_->rows->next));
    EXPECT_EQ(t_->row_memory_bytes,
              versioned_row_charge(t_->rows) + versioned_row_charge(t_->rows->next));
    EXPECT_EQ(mem_before - mem_current(), rows_before - t_->row_memory_bytes);
    auto visible = [&](const char* key, uint64_t snap) {
        RwReadGuard g(&t_->lock);
        char* json = nullptr;
        int deleted = 0;
        std::string out = "-";
        if (versioned_get_visible_json(t_, key, snap, &json, nullptr, &deleted) == 0)
            out = deleted ? "deleted" : json;
        free(json);
        return out;
    };
    EXPECT_EQ(visible("a", first_seq_), R"({"id":"a","v":1})");
    EXPECT_EQ(visible("b", first_seq_), "-");
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":3})");
    EXPECT_EQ(latest("t", "b"), "");

    cursor_registry_unregister(token);
    checkpoint();
    EXPECT_EQ(chain_length(t_), 1);
    EXPECT_EQ(checkpoint_cursor_held_bytes(), 0u);
    EXPECT_EQ(t_->row_memory_bytes, versioned_row_charge(t_->rows));
    EXPECT_EQ(t_->active_segment, 1u);  // not written again
    kt::restart();
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":3})");
    EXPECT_EQ(latest("t", "b"), "");
}

// A table of more than 65,536 keys is compacted a chunk at a time. Once its
// tombstones are a sixteenth of its keys they go too, with a rebuild of its
// key map, but for one whose older version a cursor still reads: a
// queue-like table that deletes what it inserts keeps its memory.
TEST_F(Checkpoint, LargeTableLosesItsTombstones) {
    create_table("q", "CREATE TABLE q (id int PRIMARY KEY, v string)");
    constexpr int kRows = 70000, kPairs = 5000;
    char err[256] = "";
    auto row = [](int id) { return "{\"id\":" + std::to_string(id) + ",\"v\":\"x\"}"; };
    for (int i = 0; i < kRows; ++i)
        ASSERT_EQ(table_apply_insert("q", next_seq(), row(i).c_str(), err, sizeof err), 0) << err;
    checkpoint();
    Table* q = table("q");
    uint64_t snap = 0, token = 0;
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_EQ(table_apply_insert("q", next_seq(), row(kRows + i).c_str(), err, sizeof err), 0);
        if (i == kPairs - 1) {
            snap = g_seq.next - 1;  // reads key i as it was
            ASSERT_EQ(cursor_registry_register("q", snap, 0, &token, err, sizeof err), 0) << err;
        }
        ASSERT_EQ(table_apply_delete("q", next_seq(), std::to_string(i).c_str(), err, sizeof err),
                  0);
    }
    const uint64_t mem_before = mem_current(), rows_before = q->row_memory_bytes;
    checkpoint();
    auto visible = [&](int key) {
        RwReadGuard g(&q->lock);
        char* json = nullptr;
        int deleted = 0;
        std::string out = "-";
        if (versioned_get_visible_json(q, std::to_string(key).c_str(), snap, &json, nullptr,
                                       &deleted) == 0)
            out = deleted ? "deleted" : json;
        free(json);
        return out;
    };
    {
        RwReadGuard g(&q->lock);
        // The live rows, and the pinned key's tombstone and older version.
        EXPECT_EQ(chain_length(q), kRows + 2);
        EXPECT_EQ(q->pk_map.entry_count, uint64_t(kRows + 1));
        EXPECT_TRUE(pk_latest_map_complete(q));
        EXPECT_TRUE(pk_order_usable(q));
        uint64_t charged = 0;
        for (const VersionedRow* v = q->rows; v; v = v->next) charged += versioned_row_charge(v);
        EXPECT_EQ(q->row_memory_bytes, charged);
    }
    EXPECT_EQ(mem_before - mem_current(), rows_before - q->row_memory_bytes);
    EXPECT_EQ(visible(kPairs - 1), row(kPairs - 1));
    EXPECT_NE(visible(0).substr(0, 1), "{");
    EXPECT_EQ(latest("q", std::to_string(kPairs - 1).c_str()), "");
    EXPECT_EQ(latest("q", "0"), "");
    EXPECT_EQ(latest("q", std::to_string(kPairs).c_str()), row(kPairs));
    EXPECT_EQ(latest("q", std::to_string(kRows + kPairs - 1).c_str()), row(kRows + kPairs - 1));

    // Once the cursor is gone its version goes; one tombstone alone is not
    // worth a rebuild.
    cursor_registry_unregister(token);
    checkpoint();
    RwReadGuard g(&q->lock);
    EXPECT_EQ(chain_length(q), kRows + 1);
}

TEST_F(Checkpoint, SequenceFilesGiveZeroWhenAbsentAndRefuseJunk) {
    EXPECT_EQ(db_checkpoint_get("nosuch"), 0u);
    char err[512] = "";
    // Old files (a bare number) and sealed ones: each damaged form says what
    // is wrong.
    const std::string sealed = meta_text_sealed("12\n");
    std::string flipped = sealed;
    flipped[flipped.size() - 2] = '3';
    const struct {
        std::string text;
        const char* said;
    } junk_cases[] = {
        {"12 13\n", "does not hold a checkpoint number"},
        {"", "is empty"},
        {"x\n", "does not hold a checkpoint number"},
        {"12x\n", "does not hold a checkpoint number"},
        {flipped, "checksum mismatch"},
        {sealed.substr(0, sealed.size() - 2), "is cut short"},
        {sealed.substr(0, 5), "is cut short"},
        {meta_text_sealed("12x\n"), "does not hold a checkpoint number"},
    };
    for (const auto& jc : junk_cases) {
        const std::string& junk = jc.text;
        kt::write_file("kyreldb_data/bootstrap.checkpoint.meta", junk);
        g_checkpoint_seq = 5;
        EXPECT_EQ(checkpoint_meta_load(err, sizeof err), -1) << junk;
        EXPECT_NE(strstr(err, (std::string("bootstrap.checkpoint.meta: ") + jc.said).c_str()),
                  nullptr)
            << err;
        EXPECT_EQ(g_checkpoint_seq.load(), 5u);
    }
    kt::write_file("kyreldb_data/bootstrap.checkpoint.meta", "900\n");
    ASSERT_EQ(checkpoint_meta_load(err, sizeof err), 0) << err;
    EXPECT_EQ(g_checkpoint_seq.load(), 900u);
    EXPECT_GT(next_seq(), 900u);
}

TEST_F(Checkpoint, TryEntryPointSkipsWhileAnotherThreadHoldsTheLock) {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
        KyMutexLock g(g_checkpoint_lock);
        std::unique_lock<std::mutex> lk(m);
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return held; });
    }
    char err[256];
    EXPECT_EQ(checkpoint_try_all_tables(err, sizeof err), 1);
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_EQ(checkpoint_try_all_tables(err, sizeof err), 0) << err;
    EXPECT_EQ(chain_length(t_), 1);
}

// A log's cut keeps what was written after the covered length was taken,
// also while the cut's copy was under way, and the writer appends behind it.
TEST_F(Checkpoint, LogCutKeepsRecordsWrittenDuringTheCopy) {
    const char* log = "kyreldb_data/databases/default/main.wal";
    uint64_t covered;
    {
        KyMutexLock g(g_wal.lock);
        covered = wal_covered_end_locked("default");
    }
    ASSERT_GT(covered, 0u);
    put("t", "d", R"({"id":"d","v":1})");  // before the copy
    WalCut cut;
    char err[256] = "";
    ASSERT_EQ(wal_cut_prepare(&cut, "default", covered, err, sizeof err), 0) << err;
    put("t", "e", R"({"id":"e","v":1})");  // after the copy, before the finish
    {
        KyMutexLock g(g_checkpoint_lock);
        ASSERT_EQ(wal_cut_finish(&cut, err, sizeof err), 0) << err;
    }
    put("t", "f", R"({"id":"f","v":1})");  // behind the cut
    std::vector<std::string> keys;
    WalReader r;
    ASSERT_EQ(wal_reader_open(&r, log), 0);
    WalRecord rec;
    while (wal_reader_next(&r, &rec, err, sizeof err) == WAL_READ_RECORD) keys.push_back(rec.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"d", "e", "f"}));
    EXPECT_EQ(r.valid_end, kyrel_test::log_bytes(log).size());
    EXPECT_EQ(r.tail_records, 0u);
    EXPECT_FALSE(file_exists(std::string(log) + ".cut"));
}

// Only the tables that changed are written again; the others keep their
// segment, and every row survives a restart.
TEST_F(Checkpoint, OnlyChangedTablesGetANewSegment) {
    create_table("u", "CREATE TABLE u (id string PRIMARY KEY, v int)");
    put("u", "x", R"({"id":"x","v":1})");
    checkpoint();
    Table* u = table("u");
    const uint64_t u_seg = u->active_segment, t_seg = t_->active_segment;
    ASSERT_GT(u_seg, 0u);
    put("t", "c", R"({"id":"c","v":9})");
    checkpoint();
    EXPECT_EQ(u->active_segment, u_seg);
    EXPECT_EQ(t_->active_segment, t_seg + 1);
    EXPECT_EQ(read_file("kyreldb_data/databases/default/main.wal"), "");
    kt::restart();
    EXPECT_EQ(latest("u", "x"), R"({"id":"x","v":1})");
    EXPECT_EQ(latest("t", "c"), R"({"id":"c","v":9})");
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":3})");
}

}  // namespace
