// Start-up replay of the write-ahead logs. The record format and the rule for
// a valid record, a torn tail and damage are the log's own
// (storage/files/wal_format.cpp, wal_reader.cpp); the log's reader walks a
// file and hands over its valid records, and this unit applies them.
//
// A record is applied when its seq is above its log's checkpoint sequence;
// every valid record raises the sequence counter. A record of a table below
// the log's last CREATE TABLE of that name is not applied: it belongs to a
// table of the name that was dropped before (its DROP TABLE included, which
// would otherwise drop the table made since, files and indexes with it).
// A tail that is not space never written (a torn tail, a refused one, zeros:
// storage/files/wal_reader.cpp) ends the file with one line on standard error
// naming the log and saying what is known of the records cut; the end of the
// last good record is noted with the WAL writer, which cuts the file there
// before its first append, so new records are never written behind bytes that
// would stop the next replay, and what was cut is counted for SHOW WAL.
// Damage that intact records follow stops replay with the file and the
// offset named: nothing is cut, and start-up refuses.
// Apply errors of single records are ignored. Row records are applied as
// the change road applies them in replay mode (exec/row_change.h): a version
// with the record's seq, linked without checks. The log is read a window at
// a time, its checksums checked and its rows brought to their stored form on
// several threads (RowRun below); a small log stays on one. An ALTER TABLE
// record is applied even when the catalog already has its change: the
// catalog can be saved before the rows rewritten in its shape are durable,
// and the replayed rewrite brings every row to the schema
// (storage/ddl/table_ddl.h). An index record is applied in order whatever
// the catalog holds, so each index ends as its last record says.
#include "runtime/wal_replay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/config.h"
#include "base/err.h"
#include "base/mem_trim.h"
#include "base/stats.h"
#include "base/work_split.h"
#include "exec/row_change.h"
#include "query/create_index_parse.h"
#include "query/ddl_parse.h"
#include "query/simple_parse.h"
#include "storage/ddl/checkpoint.h"
#include "storage/ddl/table_ddl.h"
#include "storage/files/catalog.h"
#include "storage/files/db_registry.h"
#include "storage/files/index_file.h"
#include "storage/files/paths.h"
#include "storage/files/row_changes.h"
#include "storage/files/segment.h"
#include "storage/files/wal.h"
#include "storage/maps/ident.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

bool g_replay_schema_changed = false;  // start-up only (single thread)

// Logged rows and deletions take the change road in replay mode: the
// record's seq, no new record, no unique checks (a row was valid when
// written, and indexes may have been created later: the index rebuild after
// replay validates the final rows).
ChangeRules replay_rules(uint64_t seq) {
    ChangeRules rules;
    rules.replay = true;
    rules.replay_seq = seq;
    rules.new_keys = false;
    rules.memory_stop = false;
    return rules;
}

// Replay runs at start-up, before any other thread exists, and applies a
// schema record without g_checkpoint_lock (a row record's change takes it):
// nobody else can take it yet, so the catalog is written without it here,
// the one place replay writes one.
void save_catalog_of(const char* internal) NO_THREAD_SAFETY_ANALYSIS {
    char db[64], tname[130], err[256];
    split_internal_table_name(internal, db, sizeof db, tname, sizeof tname);
    if (catalog_save_db(db, err, sizeof err) != 0)
        fprintf(stderr, "replay: cannot save catalog of %s: %s\n", db, err);
}

// An index record: the index as its statement defines it (replacing one of
// that name), or gone (an empty statement). Its map and file are built by
// the index rebuild after replay, which also checks a unique one against the
// final rows.
void apply_index_record(const char* table, const char* index, const char* sql) {
    char e[256] = {0};
    if (!*sql) {
        int skipped = 0;
        char warning[256] = "";
        table_drop_index_internal(table, index, 1, &skipped, e, sizeof e, warning, sizeof warning);
        if (warning[0]) fprintf(stderr, "replay: DROP INDEX %s on %s: %s\n", index, table, warning);
        return;
    }
    auto def = std::make_unique<IndexDef>();
    char named[64];
    int if_not_exists = 0;
    if (parse_create_index_def(sql, named, sizeof named, def.get(), &if_not_exists, e, sizeof e) !=
        0) {
        fprintf(stderr, "replay: index record of %s: %s\n", table, e);
        return;
    }
    Table* t = table_find_live(table, nullptr, 0);
    if (!t) return;
    RwWriteGuard g(&t->lock);
    if (t->dropped || !t->schema.name[0]) return;
    if (table_index_put(t, def.get(), e, sizeof e) < 0) {
        fprintf(stderr, "replay: CREATE INDEX %s on %s: %s\n", def->name, table, e);
        return;
    }
    sec_index_maps_mark_invalid(t);
    if (indexes_meta_save(t, e, sizeof e) != 0) {
        fprintf(stderr, "replay: CREATE INDEX %s on %s: %s\n", def->name, table, e);
        checkpoint_note_rows_rewritten(t);
    }
}

void apply_record(uint16_t op, uint64_t seq, const char* table, const char* key, const char* json)
    EXCLUDES(g_checkpoint_lock) {
    char e[256] = {0};
    switch (op) {
    case WAL_OP_CREATE_DATABASE:
        if (*table) database_create_if_missing(table, e, sizeof e);
        break;
    case WAL_OP_CREATE_TABLE: {
        auto schema = std::make_unique<TableSchema>();
        memset(schema.get(), 0, sizeof *schema);
        if (parse_create_table_sql(json, schema.get(), e, sizeof e) != 0) break;
        const char* name = *table ? table : schema->name;
        if (table_find_index(name) >= 0) break;
        // The catalog is saved before this record is written; saving it again
        // covers a catalog write that failed.
        if (table_create(name, schema.get(), e, sizeof e) == 0) save_catalog_of(name);
        break;
    }
    case WAL_OP_ALTER_TABLE:
        if (ddl_alter_table_from_sql(table, json, 1, e, sizeof e) == 0) {
            save_catalog_of(table);
            g_replay_schema_changed = true;
        }
        break;
    case WAL_OP_DROP_TABLE: {
        // The files go by the name as stored (the record's own when the
        // catalog no longer has the table), never by another spelling.
        char stored[KYREL_INTERNAL_NAME_SIZE];
        if (table_drop_internal(table, 1, e, sizeof e, stored, sizeof stored) >= 0) {
            save_catalog_of(stored);
            table_remove_files(stored, e, sizeof e);
            g_replay_schema_changed = true;
        }
        break;
    }
    case WAL_OP_INDEX: apply_index_record(table, key, json); break;
    case WAL_OP_INSERT:
    case WAL_OP_UPDATE:
        if (Table* t = table_find_live(table, nullptr, 0)) {
            const char* rows[1] = {json};
            change_insert_rows(t, rows, 1, replay_rules(seq), e, sizeof e);
        }
        break;
    case WAL_OP_DELETE:
        if (Table* t = table_find_live(table, nullptr, 0))
            change_delete_row(t, key, replay_rules(seq), nullptr, e, sizeof e);
        break;
    default: break;
    }
}

std::vector<std::string> registered_databases() {
    std::vector<std::string> names;
    RwReadGuard g(&g_databases.lock);
    for (int i = 0; i < g_databases.count && i < KYREL_MAX_DATABASES; ++i)
        names.emplace_back(g_databases.names[i]);
    return names;
}

}  // namespace

namespace {

bool is_row_op(uint16_t op) {
    return op == WAL_OP_INSERT || op == WAL_OP_UPDATE || op == WAL_OP_DELETE;
}

// Bytes of log read and checked at a time.
constexpr size_t kReplayWindow = 16u << 20;

// Row records waiting to be applied, in log order. A run of them holds no
// schema change (any other record is applied alone, after the run before
// it), so each row is brought to its stored form and its version built on
// several threads, window by window, while the records' texts are at hand;
// once the run ends, each table's versions are linked in log order, as
// applying the records one by one would link them (the order between tables
// changes nothing), and into a table that held no rows they are loaded into
// its key map at once, as a segment's rows are.
struct RowRun {
    struct Item {
        const WalRecordView* rec;  // until prepared: the window's record
        Table* table;
        VersionedRow* version = nullptr;  // nullptr: not applied
        uint64_t key_hash = 0;
    };
    std::vector<Item> items;
    size_t prepared = 0;  // items[0..prepared) are prepared
};

// The version a row record puts in front of its key, with the record's seq;
// nullptr when the record cannot be applied (as its change would fail).
VersionedRow* replayed_version(const WalRecordView& rec, Table* t) {
    if (!t) return nullptr;
    if (rec.h.op == WAL_OP_DELETE) return versioned_row_new(rec.h.seq, rec.key, nullptr, 1);
    // INSERT and UPDATE: the logged full row becomes the key's newest version.
    std::string canon, key;
    char e[256] = {0};
    if (row_canonical_with_key(&t->schema, rec.json, &canon, &key, e, sizeof e) != 0)
        return nullptr;
    return versioned_row_new(rec.h.seq, key.c_str(), canon.c_str(), 0);
}

// Prepares items[begin, end): their records' texts are not needed afterwards.
void prepare_items(RowRun::Item* items, size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
        RowRun::Item& it = items[i];
        if (!run_unless_oom([&] { it.version = replayed_version(*it.rec, it.table); }))
            it.version = nullptr;
        if (it.version) it.key_hash = pk_hash_string(versioned_row_key(it.version));
        it.rec = nullptr;
    }
}

// Items prepared by one task of a pass.
constexpr size_t kPreparePiece = 512;

// Prepares the items not prepared yet, on several threads when there are
// many.
void prepare_row_run(RowRun* run) {
    RowRun::Item* items = run->items.data() + run->prepared;
    work_split_ranges(run->items.size() - run->prepared, kPreparePiece,
                      [&](size_t begin, size_t end) { prepare_items(items, begin, end); });
    run->prepared = run->items.size();
}

// prepare_row_run while the log's next window is read into *next, side by
// side on the same threads (the window's records checked on the one that
// reads it): what wal_reader_next_batch returns.
int prepare_row_run_reading(RowRun* run, WalReader* r, WalBatch* next, char* bad, size_t badlen) {
    RowRun::Item* items = run->items.data() + run->prepared;
    const size_t n = run->items.size() - run->prepared;
    const size_t pieces = (n + kPreparePiece - 1) / kPreparePiece;
    int got = WAL_READ_END;
    next->on_one_thread = pieces > 0;
    work_split_run(pieces + 1, work_split_threads(), [&](size_t p) {
        if (p == 0) {
            got = wal_reader_next_batch(r, next, kReplayWindow, bad, badlen);
            return;
        }
        const size_t begin = (p - 1) * kPreparePiece;
        prepare_items(items, begin, std::min(n, begin + kPreparePiece));
    });
    run->prepared = run->items.size();
    return got;
}

// Links the run's versions, table by table, each table's in log order.
void apply_row_run(RowRun* run) {
    prepare_row_run(run);
    struct Group {
        Table* table;
        std::vector<VersionedRow*> versions;
        std::vector<uint64_t> hashes;
    };
    std::vector<Group> groups;
    std::unordered_map<Table*, size_t> group_of;
    const bool gathered = run_unless_oom([&] {
        size_t last = SIZE_MAX;
        for (const RowRun::Item& it : run->items) {
            if (!it.version) continue;
            if (last == SIZE_MAX || groups[last].table != it.table) {
                auto found = group_of.find(it.table);
                if (found == group_of.end()) {
                    groups.push_back(Group{it.table, {}, {}});
                    found = group_of.emplace(it.table, groups.size() - 1).first;
                }
                last = found->second;
            }
            groups[last].versions.push_back(it.version);
            groups[last].hashes.push_back(it.key_hash);
        }
    });
    KyMutexLock cp(g_checkpoint_lock);
    if (gathered) {
        for (Group& g : groups)
            row_change_link_replayed(g.table, g.versions.data(), g.hashes.data(),
                                     g.versions.size());
    } else {
        // No room to gather them: linked one by one.
        for (RowRun::Item& it : run->items)
            if (it.version) row_change_link_replayed(it.table, &it.version, &it.key_hash, 1);
    }
    // The lists are freed now, not kept for the next run, and counted for
    // the memory upkeep's trim.
    uint64_t freed = run->items.capacity() * sizeof(RowRun::Item);
    for (const Group& g : groups)
        freed +=
            g.versions.capacity() * sizeof(VersionedRow*) + g.hashes.capacity() * sizeof(uint64_t);
    std::vector<RowRun::Item>().swap(run->items);
    run->prepared = 0;
    mem_trim_note_freed(freed);
}

}  // namespace

namespace {

std::string lower(const char* s, size_t n) {
    std::string out(s, n);
    for (char& c : out) c = (char)tolower((unsigned char)c);
    return out;
}

// Per table name (lower case), the seq of the log's last CREATE TABLE
// record. A record of that table below it belongs to a table of the name that
// was dropped before this one was created: it must not touch this one. Only
// the headers are read, and the texts of CREATE TABLE records (checked whole:
// one in a torn tail does not count); the walk stops at the first header
// that cannot be a record's.
std::unordered_map<std::string, uint64_t> creations_in_log(const char* path) {
    std::unordered_map<std::string, uint64_t> born;
    FilePtr f(fopen(path, "rb"));
    if (!f) return born;
    const int fd = fileno(f.get());
    // The file is read a window at a time (no larger than the file); a
    // record is skipped inside it.
    struct stat st;
    const off_t size = fstat(fd, &st) == 0 ? st.st_size : (4 << 20);
    if (size <= 0) return born;
    std::string window;
    if (!run_unless_oom([&] { window.resize((size_t)std::min<off_t>(size, 4 << 20)); }))
        return born;
    uint64_t base = 0;  // file offset of window[0]
    size_t len = 0, at = 0;
    // Makes [at, at + need) of the window hold file bytes; false at the
    // file's end (or when they cannot be read).
    auto have = [&](size_t need) {
        if (len - at >= need) return true;
        base += at;
        memmove(&window[0], &window[at], len - at);
        len -= at;
        at = 0;
        if (need > window.size() && !run_unless_oom([&] { window.resize(need); })) return false;
        while (len < need) {
            const ssize_t got = pread(fd, &window[len], window.size() - len, (off_t)(base + len));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            len += (size_t)got;
        }
        return true;
    };
    for (;;) {
        if (!have(WAL_HEADER_SIZE)) break;
        WalRecordHeader h;
        wal_header_decode(reinterpret_cast<const unsigned char*>(&window[at]), &h);
        if (h.magic != WAL_MAGIC || h.version != WAL_VERSION || h.table_len > WAL_FIELD_MAX ||
            h.key_len > WAL_FIELD_MAX || h.json_len > WAL_FIELD_MAX)
            break;
        const size_t body = (size_t)h.table_len + h.key_len + h.json_len;
        if (h.op != WAL_OP_CREATE_TABLE) {
            // A skip past the window reads on from there.
            const uint64_t next = base + at + WAL_HEADER_SIZE + body;
            if (next <= base + len) {
                at = (size_t)(next - base);
            } else {
                base = next;
                len = at = 0;
            }
            continue;
        }
        if (!have(WAL_HEADER_SIZE + body)) break;
        const char* table = &window[at + WAL_HEADER_SIZE];
        const char* key = table + h.table_len;
        const char* json = key + h.key_len;
        if (wal_checksum_calc(h.op, h.seq, table, h.table_len, key, h.key_len, json, h.json_len) !=
            h.checksum)
            break;
        at += WAL_HEADER_SIZE + body;
        if (h.table_len == 0) continue;
        if (!run_unless_oom([&] {
                uint64_t& seq = born[lower(table, h.table_len)];
                if (h.seq > seq) seq = h.seq;
            }))
            break;
    }
    return born;
}

// What replay cut off the logs' tails, published once start-up replay is
// done.
uint64_t g_torn_records = 0, g_torn_bytes = 0;  // start-up only (single thread)

// The line that says what is cut off the end of a log, and what is known of
// it: a torn tail was not synced at the crash (and, while the sync rule lets
// answers go before their sync, may hold answered records); a refused tail
// was never answered; zeros where records were written lost them, answered
// or not.
void report_cut_tail(const WalReader& r, const char* path) {
    const unsigned long long at = r.valid_end, bytes = r.tail_end - r.valid_end,
                             records = r.tail_records;
    switch (r.tail) {
    case WAL_TAIL_REFUSED:
        fprintf(stderr,
                "replay: refused tail at the end of %s cut off at offset %llu: %llu bytes in "
                "%llu record(s) of a write that was refused, never answered\n",
                path, at, bytes, records);
        break;
    case WAL_TAIL_ZEROS:
        fprintf(stderr,
                "replay: records lost to zeros at the end of %s, cut off at offset %llu: %llu "
                "bytes in %llu record(s) as far as they can be told apart, where records were "
                "written and read back as zeros, answered ones maybe among them (a log last "
                "written by an earlier version holds zeros there after a crash, and then "
                "nothing was lost)\n",
                path, at, bytes, records);
        break;
    default:
        if (g_cfg.wal_sync_every > 1)
            fprintf(stderr,
                    "replay: torn tail at the end of %s cut off at offset %llu (%s): %llu bytes "
                    "in %llu record(s), not synced at the crash; with WAL_SYNC_EVERY %d "
                    "answered records may be among them\n",
                    path, at, r.why, bytes, records, g_cfg.wal_sync_every);
        else
            fprintf(stderr,
                    "replay: torn tail at the end of %s cut off at offset %llu (%s): %llu bytes "
                    "in %llu record(s), not synced at the crash\n",
                    path, at, r.why, bytes, records);
        break;
    }
}

// What the records of one table name need to know before they are applied,
// worked out once per name while no record other than row records is
// applied (those change no table).
struct TableOfRecords {
    bool known = false;
    std::string name;    // exactly as logged
    uint64_t born = 0;   // the log's last CREATE TABLE of the name (0: none)
    uint64_t stamp = 0;  // checkpoint_segment_stamp
    Table* table = nullptr;
};

const TableOfRecords& table_of(TableOfRecords* cache, const WalRecordView& rec,
                               const std::unordered_map<std::string, uint64_t>& born) {
    if (cache->known && cache->name.size() == rec.h.table_len &&
        memcmp(cache->name.data(), rec.table, rec.h.table_len) == 0)
        return *cache;
    cache->known = false;
    cache->name.assign(rec.table, rec.h.table_len);
    auto it = born.empty() ? born.end() : born.find(lower(rec.table, rec.h.table_len));
    cache->born = it != born.end() ? it->second : 0;
    cache->stamp = checkpoint_segment_stamp(rec.table);
    cache->table = table_find_live(rec.table, nullptr, 0);
    cache->known = true;
    return *cache;
}

}  // namespace

int replay_wal_file(const char* path, uint64_t checkpoint_seq, char* err, size_t errlen) {
    WalReader r;
    if (wal_reader_open(&r, path) != 0) return 0;
    const std::unordered_map<std::string, uint64_t> born = creations_in_log(path);
    RowRun run;
    // Two windows: one being applied while the next is read.
    WalBatch batches[2];
    int cur = 0;
    TableOfRecords cache;
    char bad[64] = "";
    int got = wal_reader_next_batch(&r, &batches[cur], kReplayWindow, bad, sizeof bad);
    while (got == WAL_READ_RECORD) {
        uint64_t max_seq = 0, applied = 0;
        for (const WalRecordView& rec : batches[cur].records) {
            const WalRecordHeader& h = rec.h;
            if (h.seq > max_seq) max_seq = h.seq;
            if (h.seq <= checkpoint_seq) continue;
            if (h.op != WAL_OP_CREATE_DATABASE) {
                const TableOfRecords& of = table_of(&cache, rec, born);
                if (of.born && h.seq < of.born) continue;
                // A table's newer segment already holds what a checkpoint
                // after this record took from it. Index records are applied
                // whatever the segment: a checkpoint writes indexes.meta after
                // the segment.
                if (h.op != WAL_OP_INDEX && of.stamp && h.seq <= of.stamp) continue;
            }
            applied++;
            const auto keep = [&] { run.items.push_back({&rec, cache.table}); };
            if (is_row_op(h.op) && run_unless_oom(keep)) continue;
            // Every record read so far raises the sequence counter before
            // this one is applied.
            bump_seq(max_seq);
            apply_row_run(&run);
            apply_record(h.op, h.seq, rec.table, rec.key, rec.json);
            cache.known = false;  // the tables may have changed
        }
        bump_seq(max_seq);
        stats_add(&g_stats.counters.recovery_records, applied);
        // The window's rows are prepared while the next window is read
        // into the other batch; this one's texts go with the read after.
        cur ^= 1;
        got = prepare_row_run_reading(&run, &r, &batches[cur], bad, sizeof bad);
    }
    apply_row_run(&run);
    if (got == WAL_READ_BAD) {
        // Records were acknowledged behind the damage: nothing is cut, and
        // start-up refuses.
        wal_reader_damage_text(&r, path, err, errlen);
        fprintf(stderr, "replay: %s\n", err);
        return -1;
    }
    if (r.tail == WAL_TAIL_SPACE) {
        // Space the writer laid down ahead: the log ends there, nothing was
        // lost; its writer goes on writing over it from there.
        wal_note_valid_end(path, r.valid_end);
    } else if (r.valid_end < r.size) {
        report_cut_tail(r, path);
        g_torn_records += r.tail_records;
        g_torn_bytes += r.tail_end - r.valid_end;
        wal_note_valid_end(path, r.valid_end);
    }
    return 0;
}

int replay_wal(char* err, size_t errlen) {
    g_replay_schema_changed = false;
    g_torn_records = g_torn_bytes = 0;
    checkpoint_note_segment_stamps();
    char e[512] = {0};
    if (replay_wal_file(KYREL_DATA_ROOT "/main.wal", g_checkpoint_seq.load(), e, sizeof e) != 0) {
        set_err(err, errlen, e);
        return -1;
    }
    // Databases created by the bootstrap log are in the registry by now.
    for (const std::string& db : registered_databases()) {
        char path[512];
        db_wal_path(db.c_str(), path, sizeof path);
        e[0] = '\0';
        if (replay_wal_file(path, db_checkpoint_get(db.c_str()), e, sizeof e) != 0) {
            set_err(err, errlen, e);
            return -1;
        }
        if (uint64_t c = db_checkpoint_get(db.c_str())) bump_seq(c);
    }
    // New writes are numbered above everything already stored: checkpoints,
    // segment rows and replayed records (the latter bumped as they were read).
    if (g_checkpoint_seq.load() > 0) bump_seq(g_checkpoint_seq.load());
    if (segment_max_loaded_seq() > 0) bump_seq(segment_max_loaded_seq());

    // After a replayed ALTER or DROP TABLE the catalog is newer than the
    // records before it: checkpoint so that no log holds them any more.
    if (g_replay_schema_changed) {
        KyMutexLock g(g_checkpoint_lock);
        e[0] = '\0';
        if (checkpoint_all_tables(e, sizeof e) != 0)
            fprintf(stderr, "replay: checkpoint after schema change failed: %s\n", e);
    }
    wal_discarded_clear();
    wal_discarded_add(g_torn_records, g_torn_bytes);
    return 0;
}
