// Write-ahead log: record bytes, scopes and files, size limits, batches, the
// sync counter and sequence numbers. Every test runs in its own temporary data
// directory; records are decoded here by hand, independent of the writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "wal_log_bytes.h"
#include "base/config.h"
#include "base/stats.h"
#include "storage/ddl/table_ddl.h"
#include "storage/files/db_registry.h"
#include "storage/files/paths.h"
#include "storage/files/wal.h"
#include "storage/table/table.h"

namespace {

// Holds one record as decode_file reads it by hand from the log's bytes: the fixed header fields,
// then the table, key and row text whose lengths the header gives.
struct Rec {
    uint32_t magic;
    uint16_t version, op;
    uint64_t seq;
    uint32_t checksum;
    std::string table, key, json;
};

// Reads an n-byte little-endian number at `at`, starting from the highest byte and shifting each
// lower one in. For example, the bytes 07 00 give 7. There is no bounds check, so callers must
// make sure at + n is within b.
uint64_t le(const std::string& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | (unsigned char)b[at + i];
    return v;
}

// Applies the FNV-1a step to each byte: XOR the byte in, then multiply by the 32-bit FNV prime,
// wrapping mod 2^32. The caller supplies the starting value.
uint32_t fnv(uint32_t h, const std::string& bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

// Checksum computed from the decoded fields, as the format defines it.
uint32_t expected_checksum(const Rec& r) {
    // The covered bytes are op (2), seq (8) and the three text lengths (4 each), all
    // little-endian, followed by the texts themselves. Magic, version and the checksum field are
    // not covered, so damage to them must be caught some other way.
    std::string cov;
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++) cov.push_back((char)(v >> (8 * i)));
    };
    put(r.op, 2);
    put(r.seq, 8);
    put(r.table.size(), 4);
    put(r.key.size(), 4);
    put(r.json.size(), 4);
    // 0x811C9DC5 is the standard FNV-1a 32-bit offset basis.
    return fnv(0x811C9DC5u, cov + r.table + r.key + r.json);
}

// A log's bytes, without the zeros its writer keeps written ahead.
std::string slurp(const std::string& path) { return kyrel_test::log_bytes(path); }

// This is the length up to the end of the last record as log_bytes reports it, not the file's size
// on disk.
uint64_t log_size(const std::string& path) { return slurp(path).size(); }

// Header layout: magic at bytes 0-3, version 4-5, op 6-7, seq 8-15, then the table, key and
// row-text lengths at 16, 20 and 24, and the checksum at 28-31; the texts follow from byte 32.
// Neither the magic nor the checksum is checked here; tests compare them themselves.
std::vector<Rec> decode_file(const std::string& path) {
    std::string b = slurp(path);
    std::vector<Rec> out;
    size_t at = 0;
    while (at < b.size()) {
        // The EXPECT reports a torn header, and the break that follows stops before le reads past
        // the buffer.
        EXPECT_GE(b.size() - at, 32u) << "torn header in " << path;
        if (b.size() - at < 32) break;
        Rec r;
        r.magic = (uint32_t)le(b, at, 4);
        r.version = (uint16_t)le(b, at + 4, 2);
        r.op = (uint16_t)le(b, at + 6, 2);
        r.seq = le(b, at + 8, 8);
        size_t tl = le(b, at + 16, 4), kl = le(b, at + 20, 4), jl = le(b, at + 24, 4);
        r.checksum = (uint32_t)le(b, at + 28, 4);
        // The same two-step pattern guards the texts: report the problem, then stop, so substr is
        // never asked for bytes that are not there.
        EXPECT_LE(at + 32 + tl + kl + jl, b.size());
        if (at + 32 + tl + kl + jl > b.size()) break;
        r.table = b.substr(at + 32, tl);
        r.key = b.substr(at + 32 + tl, kl);
        r.json = b.substr(at + 32 + tl + kl, jl);
        at += 32 + tl + kl + jl;
        out.push_back(r);
    }
    return out;
}

// Each test runs in a fresh temporary directory made current, so the relative kyreldb_data paths
// the writer uses land there. The sales database exists, so tables named "sales__..." have a log
// of their own.
class WalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kyrel_wal_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // g_cfg is global and some tests change wal_sync_every, so it is reset before each test.
        config_reset_defaults();
        ensure_parent_dirs();
        char e[256];
        ASSERT_EQ(databases_load(e, sizeof e), 0) << e;
        ASSERT_EQ(database_create_if_missing("sales", e, sizeof e), 0) << e;
    }
    // Writers are closed first, so that no descriptor stays open into this directory when the next
    // test's appends come.
    void TearDown() override {
        wal_writer_close();
        ASSERT_EQ(chdir(old_cwd_), 0);
        char err[256];
        remove_path_recursive(dir_.c_str(), err, sizeof err);
    }
    static std::string db_wal(const char* db) {
        return std::string("kyreldb_data/databases/") + db + "/main.wal";
    }
    std::string dir_;
    char old_cwd_[1024];
    // A shared error buffer for the appends made by each test.
    char err_[256] = "";
};

// table "t" (1 byte), key "1" (1) and row text {"id":1} (8) make 32 + 1 + 1 + 8 = 42 bytes.
TEST_F(WalTest, InsertRecordBytesMatchTheFormat) {
    ASSERT_EQ(wal_append_record(WAL_OP_INSERT, 7, "t", "1", "{\"id\":1}", err_, sizeof err_), 0)
        << err_;
    std::string b = slurp(db_wal("default"));
    ASSERT_EQ(b.size(), 42u);
    // Magic bytes, then version 1 and op 2 as 16-bit little-endian values, then seq 7 as a 64-bit
    // little-endian value.
    const unsigned char head[16] = {'T', 'A', 'W', '3', 1, 0, 2, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(b.data(), head, 16), 0);
    std::vector<Rec> recs = decode_file(db_wal("default"));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].table, "t");
    EXPECT_EQ(recs[0].key, "1");
    EXPECT_EQ(recs[0].json, "{\"id\":1}");
    EXPECT_EQ(recs[0].checksum, expected_checksum(recs[0]));
    // Nothing went to the bootstrap log.
    EXPECT_EQ(file_size_bytes("kyreldb_data/main.wal"), 0u);
}

// Each record goes to one log, chosen by its table name: "sales__" names and the sales
// CREATE_DATABASE go to their logs as checked below, a plain name goes to the default database,
// and an empty name goes to the bootstrap main.wal.
TEST_F(WalTest, SequenceOfChangesDecodesToExactRecordsPerScope) {
    struct Step {
        uint16_t op;
        uint64_t seq;
        const char *table, *key, *json;
    };
    const Step steps[] = {
        {WAL_OP_CREATE_DATABASE, 1, "sales", "", ""},
        {WAL_OP_CREATE_TABLE, 2, "sales__orders", "", "CREATE TABLE orders (id int primary key)"},
        {WAL_OP_INSERT, 3, "sales__orders", "10", "{\"id\":10}"},
        {WAL_OP_UPDATE, 4, "sales__orders", "10", "{\"id\":10,\"n\":\"x\"}"},
        {WAL_OP_DELETE, 5, "sales__orders", "10", nullptr},
        {WAL_OP_CREATE_TABLE, 6, "t", "", "CREATE TABLE t (id int primary key)"},
        {WAL_OP_INSERT, 7, "t", "1", "{\"id\":1}"},
        {WAL_OP_ALTER_TABLE, 8, "sales__orders", "", "ALTER TABLE orders ADD COLUMN c int"},
        {WAL_OP_DROP_TABLE, 9, "t", "", ""},
        {WAL_OP_INSERT, 10, "", "k", "{}"},  // no table: bootstrap scope
    };
    ServerStats before;
    stats_snapshot(&before);
    for (const Step& s : steps)
        ASSERT_EQ(wal_append_record(s.op, s.seq, s.table, s.key, s.json, err_, sizeof err_), 0)
            << err_;
    ServerStats after;
    stats_snapshot(&after);
    // Every successful append adds one to the counter: 10 steps make 10.
    EXPECT_EQ(after.wal_appends - before.wal_appends, 10);

    auto check = [&](const std::string& path, std::vector<uint64_t> seqs) {
        std::vector<Rec> recs = decode_file(path);
        ASSERT_EQ(recs.size(), seqs.size()) << path;
        for (size_t i = 0; i < recs.size(); i++) {
            // Seqs run from 1, so seq i is steps[i - 1].
            const Step& s = steps[seqs[i] - 1];
            const Rec& r = recs[i];
            // This is 'T','A','W','3' read as a little-endian 32-bit number.
            EXPECT_EQ(r.magic, 0x33574154u);
            EXPECT_EQ(r.version, 1);
            EXPECT_EQ(r.op, s.op);
            EXPECT_EQ(r.seq, s.seq);
            EXPECT_EQ(r.table, s.table);
            EXPECT_EQ(r.key, s.key);
            // The DELETE step passes a null row text, which the record stores as empty text.
            EXPECT_EQ(r.json, s.json ? s.json : "");
            EXPECT_EQ(r.checksum, expected_checksum(r)) << "record seq " << r.seq;
        }
    };
    check("kyreldb_data/main.wal", {1, 10});
    check(db_wal("sales"), {2, 3, 4, 5, 8});
    check(db_wal("default"), {6, 7, 9});
    // The total counts only the bytes up to each log's last record, not any space the writer laid
    // down ahead of it.
    EXPECT_EQ(wal_total_file_bytes(), log_size("kyreldb_data/main.wal") +
                                          log_size(db_wal("sales")) + log_size(db_wal("default")));
}

// WAL_FIELD_MAX is inclusive: a field of exactly that length is written, and one byte more is
// refused.
TEST_F(WalTest, FieldLimitAndBadBatches) {
    std::string json(WAL_FIELD_MAX, 'x');
    EXPECT_EQ(wal_append_record(WAL_OP_INSERT, 1, "t", "k", json.c_str(), err_, sizeof err_), 0)
        << err_;
    json.push_back('x');
    ServerStats before, after;
    stats_snapshot(&before);
    EXPECT_EQ(wal_append_record(WAL_OP_INSERT, 2, "t", "k", json.c_str(), err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "WAL field too large");
    const char* jsons[] = {"{}", json.c_str()};
    const uint64_t seqs[] = {3, 4};
    // One oversized row refuses the whole batch, including the "{}" ahead of it.
    EXPECT_EQ(
        wal_append_records_batch(WAL_OP_INSERT, "t", nullptr, jsons, seqs, 2, err_, sizeof err_),
        -1);
    EXPECT_STREQ(err_, "WAL field too large");
    // Null row texts with a count of 2 make an invalid batch.
    EXPECT_EQ(
        wal_append_records_batch(WAL_OP_INSERT, "t", nullptr, nullptr, seqs, 2, err_, sizeof err_),
        -1);
    EXPECT_STREQ(err_, "invalid WAL batch");
    // A count of 0 is accepted, even with null arrays, and writes nothing.
    EXPECT_EQ(wal_append_records_batch(WAL_OP_INSERT, "t", nullptr, nullptr, nullptr, 0, err_,
                                       sizeof err_),
              0);
    stats_snapshot(&after);
    // `before` was taken after the first append, so the unchanged counter shows that none of the
    // refused calls, nor the empty batch, counted as an append.
    EXPECT_EQ(after.wal_appends, before.wal_appends);
    // Only the seq 1 record is in the log, so the refused batch left none of its rows behind.
    EXPECT_EQ(decode_file(db_wal("default")).size(), 1u);
}

// A null key or null row text is written as an empty text, and each record keeps its own seq from
// the array.
TEST_F(WalTest, BatchIsOneRunOfRecordsWithMissingKeysEmpty) {
    const char* keys[] = {"a", nullptr, "c"};
    const char* jsons[] = {"{\"id\":\"a\"}", "{\"id\":\"b\"}", nullptr};
    const uint64_t seqs[] = {20, 21, 22};
    ASSERT_EQ(wal_append_records_batch(WAL_OP_INSERT, "sales__orders", keys, jsons, seqs, 3, err_,
                                       sizeof err_),
              0)
        << err_;
    std::vector<Rec> recs = decode_file(db_wal("sales"));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].key, "");
    EXPECT_EQ(recs[2].json, "");
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(recs[i].seq, seqs[i]);
        EXPECT_EQ(recs[i].table, "sales__orders");
        EXPECT_EQ(recs[i].checksum, expected_checksum(recs[i]));
    }
}

// Reads the pending count of the writer slot for a scope while holding g_wal.lock, or returns -1
// when the scope has no slot. The test below watches it rise with each record and drop to 0 on a
// sync.
int pending_of(const char* scope) {
    KyMutexLock g(g_wal.lock);
    int i = wal_writer_find_slot_locked(scope, 0);
    return i < 0 ? -1 : g_wal.writers[i].pending;
}

// With sync every 16 records, the 16th single-record batch is the one that brings the count to 0.
TEST_F(WalTest, SyncEveryNthRecordAndOncePerBatch) {
    g_cfg.wal_sync_every = 16;
    const char* key[] = {"k"};
    const char* json[] = {"{}"};
    auto one = [&](uint64_t seq) {
        return wal_append_records_batch(WAL_OP_INSERT, "sales__o", key, json, &seq, 1, err_,
                                        sizeof err_);
    };
    for (int i = 1; i <= 15; i++) ASSERT_EQ(one((uint64_t)i), 0);
    EXPECT_EQ(pending_of("sales"), 15);
    ASSERT_EQ(one(16), 0);
    // The upper-case name finds the same slot as "sales".
    EXPECT_EQ(pending_of("SALES"), 0);  // scopes compare case-insensitively

    std::vector<const char*> jsons(40, "{}");
    // The writer accepts the same seq, 99, for all 40 records; only the sync count is watched
    // here. Forty records are more than 16, and the count is 0 once the batch is done.
    std::vector<uint64_t> seqs(40, 99);
    ASSERT_EQ(wal_append_records_batch(WAL_OP_INSERT, "sales__o", nullptr, jsons.data(),
                                       seqs.data(), 40, err_, sizeof err_),
              0);
    EXPECT_EQ(pending_of("sales"), 0);

    // A schema record is synced at once, whatever the rule.
    ASSERT_EQ(one(200), 0);
    // One plain row record leaves 1 pending; the ALTER that follows drops it to 0.
    EXPECT_EQ(pending_of("sales"), 1);
    ASSERT_EQ(wal_append_record(WAL_OP_ALTER_TABLE, 201, "sales__o", "", "ALTER TABLE o ADD x int",
                                err_, sizeof err_),
              0);
    EXPECT_EQ(pending_of("sales"), 0);

    // A rule of 1 syncs after each record.
    g_cfg.wal_sync_every = 1;
    ASSERT_EQ(one(100), 0);
    EXPECT_EQ(pending_of("sales"), 0);
}

// Closing keeps the writer slot but marks its descriptor -1. The next append opens the file again
// and adds after the existing record instead of starting it over.
TEST_F(WalTest, CloseThenAppendReopensAndKeepsRecords) {
    ASSERT_EQ(wal_writer_open(err_, sizeof err_), 0) << err_;
    ASSERT_EQ(wal_append_record(WAL_OP_CREATE_DATABASE, 1, "sales", "", "", err_, sizeof err_), 0);
    wal_writer_close();
    {
        KyMutexLock g(g_wal.lock);
        int i = wal_writer_find_slot_locked("@bootstrap", 0);
        ASSERT_GE(i, 0);
        EXPECT_EQ(g_wal.writers[i].fd, -1);
    }
    // The second record is read back after the first, so the reopen appended rather than
    // truncated.
    ASSERT_EQ(wal_append_record(WAL_OP_CREATE_DATABASE, 2, "other", "", "", err_, sizeof err_), 0);
    std::vector<Rec> recs = decode_file("kyreldb_data/main.wal");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].table, "other");
}

// The size limit sits 20 bytes past the last good record. The next record is 32 + 1 + 1 + 200 =
// 234 bytes, so only part of it can be written.
TEST_F(WalTest, FailedWriteLeavesNoTornRecord) {
    ASSERT_EQ(wal_append_record(WAL_OP_INSERT, 1, "t", "1", "{\"id\":1}", err_, sizeof err_), 0);
    const uint64_t good = log_size(db_wal("default"));
    // A file-size limit makes the next record stop part way through.
    struct rlimit old_lim;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_lim), 0);
    // By default, SIGXFSZ ends the process when a write passes RLIMIT_FSIZE. Ignoring it makes the
    // write fail with an error instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_lim;
    lim.rlim_cur = good + 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    ServerStats before, after;
    stats_snapshot(&before);
    std::string big(200, 'x');
    int rc = wal_append_record(WAL_OP_INSERT, 2, "t", "2", big.c_str(), err_, sizeof err_);
    // The limit and the handler are restored straight after the call, so the appends below are not
    // limited.
    setrlimit(RLIMIT_FSIZE, &old_lim);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(err_, "cannot write WAL");
    stats_snapshot(&after);
    EXPECT_EQ(after.wal_appends, before.wal_appends);
    // The log's end is back where it was, and the record with seq 3 follows the first record
    // directly.
    EXPECT_EQ(log_size(db_wal("default")), good);
    // The next record follows the last good one directly.
    ASSERT_EQ(wal_append_record(WAL_OP_INSERT, 3, "t", "3", "{\"id\":3}", err_, sizeof err_), 0);
    std::vector<Rec> recs = decode_file(db_wal("default"));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].seq, 3u);
}

// What a walk of a log hands out and how it ends.
struct Walk {
    // Each record's seq, table, key and row text, joined by record_text, so two walks can be
    // compared as plain strings.
    std::vector<std::string> records;  // seq, table, key and json of each
    // `end` is the reader's last return value; `tail` is the reader's tail kind, such as
    // WAL_TAIL_TORN or WAL_TAIL_SPACE.
    int end = 0, tail = 0;
    // valid_end is where the last good record ends. tail_end and tail_records give the extent of
    // the tail and the number of records in it. intact_at is where intact records resume after
    // damage.
    uint64_t valid_end = 0, tail_end = 0, tail_records = 0, intact_at = 0;
    std::string why, err, damage;
};

std::string record_text(uint64_t seq, const char* table, const char* key, const char* json) {
    return std::to_string(seq) + "|" + table + "|" + key + "|" + json;
}

Walk finish_walk(WalReader& r, int end, const char* err, const std::string& path) {
    Walk w;
    w.end = end;
    w.tail = r.tail;
    w.valid_end = r.valid_end;
    w.tail_end = r.tail_end;
    w.tail_records = r.tail_records;
    w.intact_at = r.intact_at;
    w.why = r.why;
    w.err = err;
    char text[512] = "";
    // Damage text is asked for only on WAL_READ_BAD; on any other end it stays empty.
    if (end == WAL_READ_BAD) wal_reader_damage_text(&r, path.c_str(), text, sizeof text);
    w.damage = text;
    return w;
}

// The reference walk: one record at a time, until wal_reader_next returns anything other than
// WAL_READ_RECORD.
Walk walk_one_by_one(const std::string& path) {
    WalReader r;
    EXPECT_EQ(wal_reader_open(&r, path.c_str()), 0);
    std::vector<std::string> got;
    WalRecord rec;
    char err[128] = "";
    int end;
    while ((end = wal_reader_next(&r, &rec, err, sizeof err)) == WAL_READ_RECORD)
        got.push_back(record_text(rec.h.seq, rec.table.c_str(), rec.key.c_str(), rec.json.c_str()));
    Walk w = finish_walk(r, end, err, path);
    w.records = std::move(got);
    return w;
}

// In windows of `bytes`; with `mixed`, every other step is one record read
// one by one; with `one_thread`, each window is checked on this thread.
Walk walk_in_windows(const std::string& path, size_t bytes, bool mixed, bool one_thread) {
    WalReader r;
    EXPECT_EQ(wal_reader_open(&r, path.c_str()), 0);
    std::vector<std::string> got;
    WalBatch batch;
    batch.on_one_thread = one_thread;
    WalRecord rec;
    char err[128] = "";
    int end;
    // The loop starts with a window. With `mixed` it switches between window and single-record
    // steps; without it, every step is a window.
    for (bool one = false;; one = mixed && !one) {
        if (one) {
            end = wal_reader_next(&r, &rec, err, sizeof err);
            if (end != WAL_READ_RECORD) break;
            got.push_back(
                record_text(rec.h.seq, rec.table.c_str(), rec.key.c_str(), rec.json.c_str()));
            continue;
        }
        end = wal_reader_next_batch(&r, &batch, bytes, err, sizeof err);
        if (end != WAL_READ_RECORD) break;
        // A step that reports WAL_READ_RECORD hands out at least one record.
        EXPECT_FALSE(batch.records.empty());
        for (const WalRecordView& v : batch.records) {
            // A view's table must end at its header length, because record_text reads it as a C
            // string.
            EXPECT_EQ(strlen(v.table), v.h.table_len);
            got.push_back(record_text(v.h.seq, v.table, v.key, v.json));
        }
    }
    // Once ended, the walk keeps its answer.
    EXPECT_EQ(wal_reader_next_batch(&r, &batch, bytes, err, sizeof err), end);
    EXPECT_TRUE(batch.records.empty());
    Walk w = finish_walk(r, end, err, path);
    w.records = std::move(got);
    return w;
}

// Reading in windows (checksums checked on several threads) hands out the
// same records and ends the same way, at the same offset and with the same
// message, as reading one record at a time, wherever the damage lies: in the
// first record, inside a window among thousands of records, across a
// window's end, in the last record, or in a record longer than a window.
TEST(WalBatchRead, SameRecordsAndSameEndAsOneByOne) {
    // The log is built in memory with wal_encode_record rather than through the writer. starts
    // holds each record's offset, plus one final entry for the end of the log.
    char tmpl[] = "/tmp/kyrel_walbatch_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/main.wal";
    std::string good;
    std::vector<size_t> starts;
    char err[256];
    // There are 6000 records across two tables; i % 50 == 7 makes a delete with an empty row text.
    const size_t n = 6000;
    for (size_t i = 0; i < n; i++) {
        starts.push_back(good.size());
        const std::string key = std::to_string(i);
        // Record 4000 is longer than the small windows below.
        const std::string json =
            i == 4000 ? std::string(70000, 'x')
                      : "{\"id\":" + key + ",\"pad\":\"" + std::string(i % 37, 'p') + "\"}";
        const uint16_t op = i % 50 == 7 ? WAL_OP_DELETE : WAL_OP_INSERT;
        ASSERT_EQ(wal_encode_record(good, op, 100 + i, i % 3 ? "db__t" : "db__u", key.c_str(),
                                    op == WAL_OP_DELETE ? "" : json.c_str(), err, sizeof err),
                  0)
            << err;
    }
    starts.push_back(good.size());
    // Each case damages one record of `good` by XOR, or cuts the file at that byte; a mask of 0xff
    // stands for the refused mark.
    struct Damage {
        const char* name;
        size_t record;  // n: none
        size_t offset;  // within the record
        unsigned char mask;
        bool cut;                // the file ends at that byte instead
        size_t also = SIZE_MAX;  // a record whose row text is damaged as well
    } damages[] = {
        {"intact", n, 0, 0, false},
        {"checksum of the first record", 0, 40, 0x01, false},
        {"two records, the first counts", 1000, 40, 0x01, false, 5500},
        {"magic in the middle", 2500, 0, 0x01, false},
        {"row text in the middle", 2501, 36, 0x08, false},
        {"row text of the long record", 4000, 5000, 0x08, false},
        {"length shorter", 3001, 24, 0x01, false},
        {"length past the end", 3002, 26, 0x40, false},
        {"refused mark", 5000, 0, 0xff, false},
        {"checksum of the last record", n - 1, 40, 0x01, false},
        {"cut inside the last header", n - 1, 20, 0, true},
        {"cut inside the long record", 4000, 600, 0, true},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::string bytes = good;
        if (d.record < n) {
            // Offset 40 is past the 32-byte header and the 5-byte table name, so it falls in bytes
            // the checksum covers. Mask 0x40 at offset 26 adds 0x40 << 16 = 4,194,304 to the
            // row-text length.
            const size_t at = starts[d.record] + d.offset;
            if (d.cut) {
                bytes.resize(at);
            } else if (d.mask == 0xff) {  // the writer's mark on a refused record
                WalRecordHeader h;
                wal_header_decode(reinterpret_cast<const unsigned char*>(&bytes[at]), &h);
                wal_refused_mark_encode(h, at, reinterpret_cast<unsigned char*>(&bytes[at]));
            } else {
                bytes[at] ^= (char)d.mask;
            }
            // A second record damaged later in the log; the walk must report the first damage.
            if (d.also != SIZE_MAX) bytes[starts[d.also] + 40] ^= 0x02;
        }
        {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f.write(bytes.data(), (std::streamsize)bytes.size());
        }
        // The one-by-one walk is the answer each window size and mode must match.
        const Walk want = walk_one_by_one(path);
        if (d.record == n) {
            EXPECT_EQ(want.records.size(), n);
            EXPECT_EQ(want.end, WAL_READ_END);
        } else {
            EXPECT_LT(want.records.size(), n);
        }
        // Window sizes run from 64 bytes, smaller than one record, up to 16 MiB, which holds the
        // whole log.
        for (size_t bytes_per_window :
             {size_t(64), size_t(4096), size_t(300000), size_t(1) << 24}) {
            // how is 0 for windows only, 1 for mixed steps, and 2 for windows checked on this
            // thread.
            for (int how = 0; how < 3; how++) {
                const bool mixed = how == 1, one_thread = how == 2;
                SCOPED_TRACE(std::to_string(bytes_per_window) + (mixed ? " mixed" : "") +
                             (one_thread ? " on one thread" : ""));
                const Walk got = walk_in_windows(path, bytes_per_window, mixed, one_thread);
                EXPECT_EQ(got.records.size(), want.records.size());
                EXPECT_TRUE(got.records == want.records);
                EXPECT_EQ(got.end, want.end);
                EXPECT_EQ(got.tail, want.tail);
                EXPECT_EQ(got.valid_end, want.valid_end);
                EXPECT_EQ(got.tail_end, want.tail_end);
                EXPECT_EQ(got.why, want.why);
                EXPECT_EQ(got.err, want.err);
                EXPECT_EQ(got.tail_records, want.tail_records);
                EXPECT_EQ(got.intact_at, want.intact_at);
                EXPECT_EQ(got.damage, want.damage);
            }
        }
    }
    char e[256];
    remove_path_recursive(tmpl, e, sizeof e);
}

// What follows a log's last valid record, and how the walk ends there: space
// never written (filler, and zeros after it) is the log's end; the writer's
// refused mark cuts what follows whatever it is; a zeroed magic or a mark
// that does not check out is damage when intact records follow; zeros where
// records were (before any filler) are records lost to zeros; anything else
// is torn. The tail's bytes end where space follows to the file's end.
TEST(WalRead, TailsAreToldApart) {
    // Keys "1" to "3" have one character each, so every record is 32 + 5 + 1 + 8 = 46 bytes. That
    // gives rec = 46, last = 92 and g = 138.
    char tmpl[] = "/tmp/kyrel_waltail_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/main.wal";
    std::string good;
    char err[256];
    for (uint64_t i = 1; i <= 3; i++)
        ASSERT_EQ(wal_encode_record(good, WAL_OP_INSERT, i, "db__t", std::to_string(i).c_str(),
                                    "{\"id\":1}", err, sizeof err),
                  0);
    const size_t rec = good.size() / 3, last = good.size() - rec;
    // The filler byte depends on its absolute offset in the file, so the filler is built one
    // position at a time starting at `from`.
    auto filler = [](size_t from, size_t to) {
        std::string s;
        for (size_t at = from; at < to; at++) s += kyrel_test::log_filler_at(at);
        return s;
    };
    // This overwrites the header at `at` with the writer's refused mark claiming `offset`. With
    // `forged`, one bit of the checksum field at byte 29 is flipped so the mark does not check
    // out.
    auto mark = [&](const std::string& bytes, size_t at, uint64_t offset, bool forged) {
        std::string out = bytes;
        WalRecordHeader h;
        wal_header_decode(reinterpret_cast<const unsigned char*>(&out[at]), &h);
        wal_refused_mark_encode(h, offset, reinterpret_cast<unsigned char*>(&out[at]));
        if (forged) out[at + 29] ^= 0x04;
        return out;
    };
    const std::string zeros(4096, '\0');
    const std::string two = good.substr(0, last);  // the first two records
    const size_t g = good.size();
    struct Case {
        const char* name;
        std::string bytes;
        int end;
        int tail;
        uint64_t valid_end, tail_end, tail_records;
    } cases[] = {
        {"space", good + filler(g, 8192), WAL_READ_END, WAL_TAIL_SPACE, g, g, 0},
        {"space whose last stretch is zeros", good + filler(g, 4096) + zeros, WAL_READ_END,
         WAL_TAIL_SPACE, g, g, 0},
        {"a torn record before the space", good + good.substr(0, 20) + filler(g + 20, 4096),
         WAL_READ_END, WAL_TAIL_TORN, g, g + 20, 1},
        {"a record cut short", good.substr(0, g - 3), WAL_READ_END, WAL_TAIL_TORN, last, g - 3, 1},
        {"the last record zeroed, then space", two + zeros + filler(last + 4096, 8192),
         WAL_READ_END, WAL_TAIL_ZEROS, last, last + 4096, 1},
        // Its header's first 20 bytes, then zeros: read as a record of no
        // texts, and a remnant.
        {"most of the last record zeroed", good.substr(0, last + 20) + zeros, WAL_READ_END,
         WAL_TAIL_ZEROS, last, last + 20 + 4096, 2},
        {"the whole log zeroed", std::string(g + 4096, '\0'), WAL_READ_END, WAL_TAIL_ZEROS, 0,
         g + 4096, 1},
        {"a refused mark, records after it", mark(good, rec, rec, false) + filler(g, 4096),
         WAL_READ_END, WAL_TAIL_REFUSED, rec, g, 2},
        {"a mark that fails its checksum", mark(good, rec, rec, true), WAL_READ_BAD,
         WAL_TAIL_NONE, rec, g, 0},
        {"a mark moved from elsewhere", mark(good, rec, 0, false), WAL_READ_BAD, WAL_TAIL_NONE,
         rec, g, 0},
    };
    // Only the second record's magic is zeroed, so the third record stays intact after it and this
    // is damage, not a tail.
    std::string zeroed_magic = good;
    memset(&zeroed_magic[rec], 0, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f.write(c.bytes.data(), (std::streamsize)c.bytes.size());
        }
        const Walk w = walk_one_by_one(path);
        EXPECT_EQ(w.end, c.end) << w.err;
        EXPECT_EQ(w.tail, c.tail);
        EXPECT_EQ(w.valid_end, c.valid_end);
        EXPECT_EQ(w.tail_end, c.tail_end);
        EXPECT_EQ(w.tail_records, c.tail_records);
        if (c.end == WAL_READ_BAD) {
            // In each damaged case, the intact record found is the third, at offset 92.
            EXPECT_EQ(w.intact_at, last);
        }
        // wal_walk_to_end gives valid_end for a walk that ends normally, and UINT64_MAX for a
        // damaged one.
        EXPECT_EQ(wal_walk_to_end(path.c_str()), c.end == WAL_READ_END ? c.valid_end : UINT64_MAX);
    }
    {
        SCOPED_TRACE("a zeroed magic");
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(zeroed_magic.data(), (std::streamsize)zeroed_magic.size());
    }
    const Walk w = walk_one_by_one(path);
    EXPECT_EQ(w.end, WAL_READ_BAD);
    EXPECT_EQ(w.intact_at, last);
    EXPECT_EQ(w.why, "invalid WAL magic");
    char e[256];
    remove_path_recursive(tmpl, e, sizeof e);
}

// g_seq is global, so its value is saved here and put back at the end for the other tests.
TEST(WalSeq, BatchesBumpsAndWrapLimit) {
    uint64_t saved;
    {
        KyMutexLock g(g_seq.lock);
        saved = g_seq.next;
    }
    auto set = [](uint64_t v) {
        KyMutexLock g(g_seq.lock);
        g_seq.next = v;
    };
    uint64_t first = 123;
    // A count of 0 is refused and sets first to 0; a null output pointer is refused too.
    EXPECT_EQ(next_seq_batch(0, &first), -1);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(next_seq_batch(1, nullptr), -1);

    set(UINT64_MAX - 2);  // 2^64 - 3
    // Handing out 3 from 2^64 - 3 would need the next value to be 2^64, past UINT64_MAX, so it is
    // refused. Handing out 2 leaves the next value at 2^64 - 1.
    EXPECT_EQ(next_seq_batch(3, &first), -1);
    EXPECT_EQ(next_seq_batch(2, &first), 0);
    EXPECT_EQ(first, UINT64_MAX - 2);

    set(3);
    // Bumping to 5 from a next value of 3 makes the next value 6. Bumping to 2 below the current
    // value lowers nothing, so the next value stays 7.
    bump_seq(5);
    EXPECT_EQ(next_seq(), 6u);
    bump_seq(2);
    EXPECT_EQ(next_seq(), 7u);
    // The batch takes 8 to 11, so next_seq then gives 12.
    ASSERT_EQ(next_seq_batch(4, &first), 0);
    EXPECT_EQ(first, 8u);
    EXPECT_EQ(next_seq(), 12u);
    set(saved);
}

}  // namespace
