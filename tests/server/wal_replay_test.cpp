// Start-up replay: restarts after writes, torn tails and damage, sequence
// numbers above everything stored, rows that predate a unique index, and
// index records.
#include <sys/stat.h>

#include "wal_log_bytes.h"
#include "storage_fixture.h"

namespace {

using kt::read_file;
using kt::write_file;

const char* kDefaultWal = "kyreldb_data/databases/default/main.wal";

class Replay : public kt::StorageTest {
  protected:
    void SetUp() override {
        kt::StorageTest::SetUp();
        char err[256];
        ASSERT_EQ(database_create("sales", err, sizeof err), 0) << err;
        ASSERT_EQ(
            wal_append_record(WAL_OP_CREATE_DATABASE, next_seq(), "sales", "", "", err, sizeof err),
            0);
        create_table("t", "CREATE TABLE t (id string PRIMARY KEY, v int)");
        create_table("sales__s", "CREATE TABLE s (id string PRIMARY KEY, v int)");
    }
};

TEST_F(Replay, InsertsUpdatesDeletesSurviveRestart) {
    insert("t", "a", R"({"id":"a","v":1})");
    insert("t", "b", R"({"id":"b","v":1})");
    put("t", "a", R"({"id":"a","v":2})");
    remove("t", "b");
    insert("sales__s", "x", R"({"id":"x","v":7})");
    const uint64_t last = g_seq.next - 1;
    kt::restart();
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":2})");
    EXPECT_EQ(latest("t", "b"), "");
    EXPECT_EQ(latest("sales__s", "x"), R"({"id":"x","v":7})");
    EXPECT_GT(g_seq.next, last);
}

TEST_F(Replay, TornTailIsCutBeforeTheNextAppend) {
    insert("t", "a", R"({"id":"a","v":1})");
    insert("t", "b", R"({"id":"b","v":1})");
    std::string log = kyrel_test::log_bytes(kDefaultWal);
    write_file(kDefaultWal, log.substr(0, log.size() - 3));
    kt::restart();
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":1})");
    EXPECT_EQ(latest("t", "b"), "");  // never completely written
    uint64_t records = 0, bytes = 0;
    wal_discarded_get(&records, &bytes);
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(bytes, 32 + 1 + 1 + strlen(R"({"id":"b","v":1})") - 3);
    insert("t", "c", R"({"id":"c","v":1})");
    kt::restart();  // without the cut, replay would stop at the torn bytes
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":1})");
    EXPECT_EQ(latest("t", "c"), R"({"id":"c","v":1})");
}

// A crash leaves the space the writer laid down ahead of the log's end, its
// filler: replay reads it as the end with nothing lost, the log's size is
// where it ends, and the next write goes there, so the restart after the
// next crash replays it too.
TEST_F(Replay, SpaceLaidDownAheadReadsAsTheLogsEnd) {
    insert("t", "a", R"({"id":"a","v":1})");
    insert("t", "b", R"({"id":"b","v":1})");
    auto crash = [] {
        const std::string file = read_file(kDefaultWal);
        const size_t end = kyrel_test::log_bytes(kDefaultWal).size();
        ASSERT_GT(file.size(), end) << "no space laid down ahead";
        ASSERT_EQ(file[end], kyrel_test::log_filler_at(end)) << "the space is not filler";
        kt::drop_memory_state();
        write_file(kDefaultWal, file);  // as the crash left it
        kt::start_storage();
    };
    ASSERT_NO_FATAL_FAILURE(crash());
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":1})");
    EXPECT_EQ(latest("t", "b"), R"({"id":"b","v":1})");
    uint64_t records = 1, bytes = 1;
    wal_discarded_get(&records, &bytes);
    EXPECT_EQ(records, 0u);
    EXPECT_EQ(bytes, 0u);
    insert("t", "c", R"({"id":"c","v":1})");
    uint64_t logs = 0;
    for (const char* log : {"kyreldb_data/main.wal", kDefaultWal,
                            "kyreldb_data/databases/sales/main.wal"})
        logs += kyrel_test::log_bytes(log).size();
    EXPECT_EQ(wal_total_file_bytes(), logs);
    ASSERT_NO_FATAL_FAILURE(crash());
    for (const char* key : {"a", "b", "c"})
        EXPECT_EQ(latest("t", key), std::string(R"({"id":")") + key + R"(","v":1})") << key;
}

// A clean stop after a crash leaves every log ending at its last record,
// those it never wrote to as well: the space a crashed run laid down ahead
// goes, while a torn tail (with space after it) stays as it is, for replay
// to report and the next writer to cut.
TEST_F(Replay, CleanStopAfterACrashTakesOffSpaceButNotATornTail) {
    const char* kSalesWal = "kyreldb_data/databases/sales/main.wal";
    insert("t", "a", R"({"id":"a","v":1})");
    insert("sales__s", "x", R"({"id":"x","v":7})");
    const std::string space_left = read_file(kDefaultWal);
    const std::string default_log = kyrel_test::log_bytes(kDefaultWal);
    ASSERT_GT(space_left.size(), default_log.size()) << "no space laid down ahead";
    const std::string sales_log = kyrel_test::log_bytes(kSalesWal);
    std::string torn = sales_log + sales_log.substr(0, 20);
    for (size_t at = torn.size(); at < sales_log.size() + 4096; at++)
        torn += kyrel_test::log_filler_at(at);
    kt::drop_memory_state();
    write_file(kDefaultWal, space_left);  // as the crash left it
    write_file(kSalesWal, torn);
    kt::start_storage();
    kt::restart();  // a clean stop without a write to either log, and a start
    // Sizes and a bool: a failure would print a mebibyte of filler.
    const std::string default_now = read_file(kDefaultWal), sales_now = read_file(kSalesWal);
    EXPECT_EQ(default_now.size(), default_log.size()) << "the crash's space is left";
    EXPECT_TRUE(default_now.compare(0, default_log.size(), default_log) == 0);
    EXPECT_TRUE(sales_now == torn) << sales_now.size() << " bytes, torn log " << torn.size();
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":1})");
    EXPECT_EQ(latest("sales__s", "x"), R"({"id":"x","v":7})");
    uint64_t records = 0, bytes = 0;
    wal_discarded_get(&records, &bytes);
    EXPECT_EQ(bytes, 20u) << "the torn tail is reported again (the space after it not counted)";
}

// Damage that intact records follow stops replay naming the file and the
// offset, and nothing is cut; the same damage in the last record is a torn
// tail: cut off and counted.
TEST_F(Replay, DamageBeforeIntactRecordsRefusesATornTailIsCut) {
    insert("t", "a", R"({"id":"a","v":1})");
    const size_t b_at = kyrel_test::log_bytes(kDefaultWal).size();
    insert("t", "b", R"({"id":"b","v":1})");
    const size_t c_at = kyrel_test::log_bytes(kDefaultWal).size();
    insert("t", "c", R"({"id":"c","v":1})");
    const std::string good = kyrel_test::log_bytes(kDefaultWal);
    const size_t rec = c_at - b_at;  // b and c are the same length
    ASSERT_EQ(good.size() - c_at, rec);
    struct Case {
        const char* name;
        size_t offset;  // within the record
        unsigned char mask;
        const char* why;
    } cases[] = {
        {"magic", 0, 0x01, "invalid WAL magic"},
        {"version", 4, 0x02, "unsupported WAL version"},
        {"length beyond the limit", 27, 0x40, "corrupt WAL lengths"},
        {"length past the end", 26, 0x01, "WAL record cut short"},
        {"length a little longer", 24, 0x08, "WAL checksum mismatch"},
        {"length shorter", 24, 0x01, "WAL checksum mismatch"},
        {"checksum", 29, 0x10, "WAL checksum mismatch"},
        {"row text", rec - 3, 0x04, "WAL checksum mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        bad[b_at + c.offset] ^= (char)c.mask;
        write_file(kDefaultWal, bad);
        char err[512] = {0};
        EXPECT_EQ(replay_wal_file(kDefaultWal, UINT64_MAX, err, sizeof err), -1);
        const std::string want = std::string(kDefaultWal) + ": damaged record at offset " +
                                 std::to_string(b_at) + " (" + c.why +
                                 "); intact records follow at offset " + std::to_string(c_at);
        EXPECT_EQ(std::string(err), want);
        EXPECT_EQ(read_file(kDefaultWal), bad) << "the log was changed";

        // In the last record the same damage is a torn tail.
        std::string torn = good;
        torn[c_at + c.offset] ^= (char)c.mask;
        write_file(kDefaultWal, torn);
        err[0] = '\0';
        EXPECT_EQ(replay_wal_file(kDefaultWal, UINT64_MAX, err, sizeof err), 0) << err;
    }
    // A header whose magic alone reads as zeros is damage like any other,
    // not the writer's mark on a refused write.
    std::string zeroed = good;
    memset(&zeroed[b_at], 0, 4);
    write_file(kDefaultWal, zeroed);
    char err[512] = {0};
    EXPECT_EQ(replay_wal_file(kDefaultWal, UINT64_MAX, err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("damaged record at offset " + std::to_string(b_at) +
                                    " (invalid WAL magic); intact records follow at offset " +
                                    std::to_string(c_at)),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file(kDefaultWal), zeroed) << "the log was changed";

    // A refused write the writer could not cut off bears its mark: it and
    // the records after it were never answered, and are cut off.
    std::string refused = good;
    WalRecordHeader h;
    wal_header_decode(reinterpret_cast<const unsigned char*>(&good[b_at]), &h);
    wal_refused_mark_encode(h, b_at, reinterpret_cast<unsigned char*>(&refused[b_at]));
    write_file(kDefaultWal, refused);
    kt::restart();
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":1})");
    EXPECT_EQ(latest("t", "b"), "");
    EXPECT_EQ(latest("t", "c"), "");
    uint64_t records = 0, bytes = 0;
    wal_discarded_get(&records, &bytes);
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(bytes, 2 * rec);
}

// A log an earlier version wrote, with the zeros it laid down ahead of its
// end and a crash: every record is replayed, the zeros are reported (they
// cannot be told from records lost to zeros) and cut off, and the next write
// goes where the log ends.
TEST_F(Replay, LogWithZerosAheadFromAnEarlierVersionLoadsWhole) {
    insert("t", "a", R"({"id":"a","v":1})");
    insert("t", "b", R"({"id":"b","v":1})");
    const std::string log = kyrel_test::log_bytes(kDefaultWal);
    kt::drop_memory_state();
    write_file(kDefaultWal, log + std::string((1u << 20) - log.size(), '\0'));
    kt::start_storage();
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":1})");
    EXPECT_EQ(latest("t", "b"), R"({"id":"b","v":1})");
    uint64_t records = 0, bytes = 0;
    wal_discarded_get(&records, &bytes);
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(bytes, (1u << 20) - log.size());
    insert("t", "c", R"({"id":"c","v":1})");
    EXPECT_EQ(kyrel_test::log_bytes(kDefaultWal).substr(0, log.size()), log);
    const std::string file = read_file(kDefaultWal);
    kt::drop_memory_state();
    write_file(kDefaultWal, file);  // a crash
    kt::start_storage();
    for (const char* key : {"a", "b", "c"})
        EXPECT_EQ(latest("t", key), std::string(R"({"id":")") + key + R"(","v":1})") << key;
    wal_discarded_get(&records, &bytes);
    EXPECT_EQ(records, 0u) << "the old zeros were not cut off";
}

// replay_wal stops at the first damaged log: the logs after it are not
// replayed and its message names the file.
TEST_F(Replay, DamagedLogStopsReplay) {
    insert("t", "a", R"({"id":"a","v":1})");
    insert("t", "b", R"({"id":"b","v":1})");
    insert("sales__s", "x", R"({"id":"x","v":1})");
    std::string log = kyrel_test::log_bytes(kDefaultWal);
    log[log.find("TAW3") + 1] = 'X';  // the first record's magic
    write_file(kDefaultWal, log);
    kt::drop_memory_state();
    char err[512] = {0};
    ASSERT_EQ(databases_load(err, sizeof err), 0);
    ASSERT_EQ(checkpoint_meta_load(err, sizeof err), 0) << err;
    ASSERT_EQ(db_checkpoint_load_all(err, sizeof err), 0) << err;
    ASSERT_EQ(catalog_load(err, sizeof err), 0) << err;
    ASSERT_EQ(manifests_load(err, sizeof err), 0) << err;
    ASSERT_EQ(load_indexes_meta(err, sizeof err), 0) << err;
    ASSERT_EQ(load_segments(err, sizeof err), 0) << err;
    EXPECT_EQ(replay_wal(err, sizeof err), -1);
    EXPECT_NE(std::string(err).find(std::string(kDefaultWal) + ": damaged record at offset 0"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file(kDefaultWal), log);
}

TEST_F(Replay, CounterStartsAboveCheckpointAfterLogsWereTruncated) {
    insert("t", "a", R"({"id":"a","v":1})");
    checkpoint();
    const uint64_t c = g_checkpoint_seq.load();
    kt::restart();
    EXPECT_GT(g_seq.next, c);
    put("t", "a", R"({"id":"a","v":2})");  // must win over the segment row
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":2})");
    kt::restart();  // and must not be skipped as already checkpointed
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":2})");
}

TEST_F(Replay, RowsWrittenBeforeAUniqueIndexAreNotDropped) {
    insert("t", "a", R"({"id":"a","v":5})");
    insert("t", "b", R"({"id":"b","v":5})");
    put("t", "a", R"({"id":"a","v":6})");
    // CREATE UNIQUE INDEX as the committer does it: no WAL record.
    Table* t = table("t");
    kt::add_index(t, "u_v", "v", true);
    kt::restart();
    EXPECT_EQ(latest("t", "a"), R"({"id":"a","v":6})");
    EXPECT_EQ(latest("t", "b"), R"({"id":"b","v":5})");
    t = table("t");
    char** keys = nullptr;
    int n = 0;
    char err[256];
    ASSERT_EQ(lookup_keys_from_index_exact(t, 0, "5", &keys, &n, err, sizeof err), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(keys[0], "b");
    free_string_array(keys, n);
}

// Index records replay in order, each index ending as its last record says,
// with nothing of them in indexes.meta (a kill right after each record).
TEST_F(Replay, IndexRecordsReplayInOrder) {
    insert("t", "a", R"({"id":"a","v":5})");
    struct Step {
        const char* index;
        const char* sql;  // empty: dropped
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        const char* want;  // "name:first column:unique" of each index, in order
    } cases[] = {
        {"created", {{"u", "CREATE UNIQUE INDEX u ON t (v)"}}, "u:v:1 "},
        {"created and dropped", {{"u", "CREATE INDEX u ON t (v)"}, {"U", ""}}, ""},
        {"made again on another column",
         {{"u", "CREATE INDEX u ON t (v)"}, {"u", ""}, {"u", "CREATE UNIQUE INDEX u ON x (id)"}},
         "u:id:1 "},
        {"two, the first dropped",
         {{"a1", "CREATE INDEX a1 ON t (v)"}, {"a2", "CREATE INDEX a2 ON t (id DESC)"}, {"a1", ""}},
         "a2:id:0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char err[256] = {0};
        for (const Step& st : c.steps)
            ASSERT_EQ(
                wal_append_record(WAL_OP_INDEX, next_seq(), "t", st.index, st.sql, err, sizeof err),
                0)
                << err;
        kt::restart();
        Table* t = table("t");
        ASSERT_NE(t, nullptr);
        std::string got;
        {
            RwReadGuard g(&t->lock);
            for (int i = 0; i < t->index_count; i++)
                got += std::string(t->indexes[i].name) + ":" + t->indexes[i].columns[0].name + ":" +
                       std::to_string(t->indexes[i].unique) + " ";
        }
        EXPECT_EQ(got, c.want);
        // The next case starts from no index.
        for (const char* name : {"u", "a2"})
            ASSERT_EQ(wal_append_record(WAL_OP_INDEX, next_seq(), "t", name, "", err, sizeof err),
                      0);
    }
}

// Everything of a table's rows that replay must bring back as the writes
// left it: the version chain, the key map in the order scans walk it (with
// each entry's birth), the keys in order, and the memory charged.
std::string rows_state(Table* t) {
    RwReadGuard g(&t->lock);
    std::string out = "chain:";
    std::string room;
    for (const VersionedRow* v = t->rows; v; v = v->next) {
        const char* text = versioned_row_text(v, &room);
        out += std::to_string(v->seq) + (versioned_row_deleted(v) ? " D " : " ") +
               versioned_row_key(v) + " " + (text ? std::string(text).substr(0, 40) : "") + ";";
    }
    out += "\nmap:";
    const PkLatestMap& m = t->pk_map;
    for (uint64_t b = 0; m.buckets && b < m.bucket_count; b++)
        for (const PkLatestEntry* e = pk_bucket_first(&m, b); e; e = pk_bucket_next(&m, e))
            out += std::string(pk_entry_key(e)) + "@" + std::to_string(e->row->seq) + "#" +
                   std::to_string(e->birth) + ";";
    out += "\norder:";
    if (pk_order_usable(t))
        pk_order_visit(t, nullptr, 0, false, [&](PkLatestEntry* e) {
            out += std::string(pk_entry_key(e)) + ";";
            return 0;
        });
    out += "\nmemory:" + std::to_string(t->row_memory_bytes);
    return out;
}

// Many row records, several tables' interleaved, come back exactly as their
// writes left the tables: into empty tables (loaded into the key map at
// once, with a key written twice among them, or without), then past a
// record that is not a row's into tables holding rows, and rows long enough
// that their records span several windows of the log.
TEST_F(Replay, ManyRowsComeBackAsTheirWritesLeftThem) {
    g_cfg.wal_sync_every = 1 << 30;  // no sync per record: only the bytes matter here
    create_table("big", "CREATE TABLE big (id int PRIMARY KEY, pad string)");
    auto row = [](const std::string& id, int v) {
        return R"({"id":")" + id + R"(","v":)" + std::to_string(v) + "}";
    };
    for (int i = 0; i < 6000; i++) {
        const std::string k = "k" + std::to_string(i * 7919 % 6000);
        insert("t", k.c_str(), row(k, i).c_str());
        if (i % 3 == 0) {
            const std::string s = "s" + std::to_string(i % 2700);
            if (i < 2700)
                insert("sales__s", s.c_str(), row(s, i).c_str());
            else if (i % 2 || i >= 5400)
                put("sales__s", s.c_str(), row(s, -i).c_str());
            else
                remove("sales__s", s.c_str());
        }
    }
    // A record that is not a row's ends the stretch of row records in the
    // log of t (the DROP INDEX of an index t does not have changes nothing).
    char err[256];
    ASSERT_EQ(wal_append_record(WAL_OP_INDEX, next_seq(), "t", "none", "", err, sizeof err), 0);
    for (int i = 0; i < 3000; i++) {
        const std::string k = "k" + std::to_string(i * 3);
        if (i < 2000 && i % 5 == 4)
            remove("t", k.c_str());
        else if (i < 2000)
            put("t", k.c_str(), row(k, i).c_str());
        else
            insert("t", ("n" + std::to_string(i)).c_str(), row("n" + std::to_string(i), i).c_str());
    }
    // About 40 MiB of rows: several windows, with a key written twice
    // across them.
    const std::string pad(150000, 'p');
    for (int i = 0; i < 280; i++) {
        const int id = i == 279 ? 3 : i;
        const std::string json = R"({"id":)" + std::to_string(id) + R"(,"pad":")" + pad + "\"}";
        if (i == 279)
            put("big", "3", json.c_str());
        else
            insert("big", std::to_string(id).c_str(), json.c_str());
    }
    const char* names[] = {"t", "sales__s", "big"};
    std::vector<std::string> want;
    for (const char* name : names) want.push_back(rows_state(table(name)));
    kt::restart();
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(names[i]);
        Table* t = table(names[i]);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(rows_state(t) == want[i]) << rows_state(t).substr(0, 2000) << "\n---\n"
                                              << want[i].substr(0, 2000);
    }
}

// A table dropped and made again between row records: the rows of the
// table dropped stay gone, whichever table the rows were written to.
TEST_F(Replay, RowsOfADroppedTableStayGoneWhenItsNameIsMadeAgain) {
    g_cfg.wal_sync_every = 1 << 30;
    for (int i = 0; i < 3000; i++) {
        const std::string k = "o" + std::to_string(i);
        insert("sales__s", k.c_str(), (R"({"id":")" + k + R"(","v":1})").c_str());
        insert("t", k.c_str(), (R"({"id":")" + k + R"(","v":1})").c_str());
    }
    char err[256] = {0}, stored[KYREL_INTERNAL_NAME_SIZE];
    ASSERT_EQ(table_drop_internal("sales__s", 0, err, sizeof err, stored, sizeof stored), 0) << err;
    ASSERT_EQ(catalog_save_db("sales", err, sizeof err), 0) << err;
    ASSERT_EQ(wal_append_record(WAL_OP_DROP_TABLE, next_seq(), stored, "", "", err, sizeof err), 0);
    ASSERT_EQ(table_remove_files(stored, err, sizeof err), 0) << err;
    create_table("sales__s", "CREATE TABLE s (id string PRIMARY KEY, v int)");
    for (int i = 0; i < 3000; i += 2) {
        const std::string k = "n" + std::to_string(i);
        insert("sales__s", k.c_str(), (R"({"id":")" + k + R"(","v":2})").c_str());
    }
    kt::restart();
    EXPECT_EQ(latest("sales__s", "o1"), "");
    EXPECT_EQ(latest("sales__s", "n2"), R"({"id":"n2","v":2})");
    EXPECT_EQ(chain_length(table("sales__s")), 1500);
    EXPECT_EQ(latest("t", "o2999"), R"({"id":"o2999","v":1})");
    EXPECT_EQ(chain_length(table("t")), 3000);
}

TEST_F(Replay, CreateTableRecordForExistingTableIsSkipped) {
    kt::restart();
    int count = 0;
    for (int i = 0; i < g_tables.count; ++i)
        if (!g_tables.slots[i].dropped && strcasecmp(g_tables.slots[i].schema.name, "t") == 0)
            ++count;
    EXPECT_EQ(count, 1);
}

}  // namespace
