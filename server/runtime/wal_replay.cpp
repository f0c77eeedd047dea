// Start-up replay of the write-ahead logs. The record format and the rule for
// a valid record, a torn one and a damaged one are the log's own
// (storage/files/wal.cpp); the log's reader walks a file and hands over its valid
// records, and this unit applies them.
//
// A record is applied when its seq is above its log's checkpoint sequence;
// every valid record raises the sequence counter. A torn last record ends the
// file with one line on standard error; a damaged record also stops only its
// own file (one line on standard error, the other logs are still replayed).
// In both cases the end of the last good record is noted with the WAL writer,
// which cuts the file there before its first append, so new records are
// never written behind bytes that would stop the next replay.
// Apply errors of single records are ignored. Row records take the change
// road in replay mode (exec/row_change.h). An ALTER TABLE record is applied
// even when the catalog already has its change: the catalog can be saved
// before the rows rewritten in its shape are durable, and the replayed
// rewrite brings every row to the schema (storage/ddl/table_ddl.h).
#include "runtime/wal_replay.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/stats.h"
#include "base/work_split.h"
#include "exec/row_change.h"
#include "query/ddl_parse.h"
#include "query/simple_parse.h"
#include "storage/ddl/checkpoint.h"
#include "storage/ddl/table_ddl.h"
#include "storage/files/catalog.h"
#include "storage/files/db_registry.h"
#include "storage/files/paths.h"
#include "storage/files/row_changes.h"
#include "storage/files/segment.h"
#include "storage/files/wal.h"
#include "storage/maps/ident.h"
#include "storage/table/table.h"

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

// Row records waiting to be applied, in log order. A run of them holds no
// schema change (any other record is applied alone, after the run before
// it), so each row can be brought to its stored form and its version built
// on several threads; the versions are then linked one by one in log order,
// as applying the records one by one would link them.
struct RowRun {
    static constexpr size_t kMax = 16384;
    std::vector<WalRecord> records;
    size_t used = 0;
};

struct PreparedRow {
    Table* table = nullptr;
    RowChange change;
    bool ready = false;
};

void prepare_row(const WalRecord& rec, Table* t, PreparedRow* out) {
    out->table = t;
    if (!t) return;
    char e[256] = {0};
    if (rec.h.op == WAL_OP_DELETE) {
        out->ready = row_change_prepare_delete(t, rec.key.c_str(), &out->change, e, sizeof e) == 0;
        return;
    }
    // INSERT and UPDATE: the logged full row becomes the key's newest version.
    std::string canon, key;
    if (row_canonical_with_key(&t->schema, rec.json.c_str(), &canon, &key, e, sizeof e) != 0)
        return;
    const char* rows[1] = {canon.c_str()};
    const char* keys[1] = {key.c_str()};
    out->ready =
        row_change_prepare_rows(t, rows, keys, 1, ROW_CHECK_NONE, &out->change, e, sizeof e) == 0;
}

void apply_row_run(RowRun* run) {
    const size_t n = run->used;
    if (n == 0) return;
    std::vector<PreparedRow> prepared;
    std::vector<Table*> tables;
    bool fits = run_unless_oom([&] {
        prepared.resize(n);
        tables.resize(n);
    });
    // The tables, looked up once per name in the run.
    const std::string* last_name = nullptr;
    Table* last = nullptr;
    for (size_t i = 0; fits && i < n; i++) {
        const std::string& name = run->records[i].table;
        if (!last_name || *last_name != name) {
            last = table_find_live(name.c_str(), nullptr, 0);
            last_name = &name;
        }
        tables[i] = last;
    }
    if (fits) {
        work_split_ranges(n, 512, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; i++)
                if (!run_unless_oom([&] { prepare_row(run->records[i], tables[i], &prepared[i]); }))
                    prepared[i].ready = false;
        });
    }
    if (!fits) {
        // No room for the run's state: the records one by one, each change
        // taking g_checkpoint_lock itself.
        for (size_t i = 0; i < n; i++) {
            const WalRecord& rec = run->records[i];
            apply_record(rec.h.op, rec.h.seq, rec.table.c_str(), rec.key.c_str(), rec.json.c_str());
        }
        run->used = 0;
        return;
    }
    KyMutexLock cp(g_checkpoint_lock);
    for (size_t i = 0; i < n; i++) {
        const WalRecord& rec = run->records[i];
        if (prepared[i].ready) row_change_apply(&prepared[i].change, rec.h.seq, false, false);
    }
    run->used = 0;
}

}  // namespace

int replay_wal_file(const char* path, uint64_t checkpoint_seq, char* err, size_t errlen) {
    WalReader r;
    if (wal_reader_open(&r, path) != 0) return 0;
    RowRun run;
    WalRecord rec;
    char bad[64] = "";
    int got;
    while ((got = wal_reader_next(&r, &rec, bad, sizeof bad)) == WAL_READ_RECORD) {
        const WalRecordHeader& h = rec.h;
        bump_seq(h.seq);
        if (h.seq <= checkpoint_seq) continue;
        // A table's newer segment already holds what a checkpoint after
        // this record took from it.
        if (h.op != WAL_OP_CREATE_DATABASE && checkpoint_covered_by_segment(rec.table.c_str(), h.seq))
            continue;
        stats_add(&g_stats.counters.recovery_records, 1);
        if (!is_row_op(h.op)) {
            apply_row_run(&run);
            apply_record(h.op, h.seq, rec.table.c_str(), rec.key.c_str(), rec.json.c_str());
            continue;
        }
        if (run.used == run.records.size()) {
            if (!run_unless_oom([&] { run.records.emplace_back(); })) {
                // No room to keep it: what is kept goes first, then this one.
                apply_row_run(&run);
                apply_record(h.op, h.seq, rec.table.c_str(), rec.key.c_str(), rec.json.c_str());
                continue;
            }
        }
        std::swap(run.records[run.used++], rec);
        if (run.used == RowRun::kMax) apply_row_run(&run);
    }
    apply_row_run(&run);
    if (got == WAL_READ_BAD) {
        fprintf(stderr, "replay: %s in %s at offset %llu; the rest of this log is ignored\n", bad,
                path, (unsigned long long)r.valid_end);
        set_err(err, errlen, bad);
    } else if (r.valid_end < r.size) {
        fprintf(stderr, "replay: torn record at the end of %s (offset %llu) ignored\n", path,
                (unsigned long long)r.valid_end);
    }
    if (r.valid_end < r.size) wal_note_valid_end(path, r.valid_end);
    return got == WAL_READ_BAD ? -1 : 0;
}

int replay_wal(char* err, size_t errlen) {
    int rc = 0;
    g_replay_schema_changed = false;
    checkpoint_note_segment_stamps();
    char e[256] = {0};
    if (replay_wal_file(KYREL_DATA_ROOT "/main.wal", g_checkpoint_seq.load(), e, sizeof e) != 0) {
        set_err(err, errlen, e);
        rc = -1;
    }
    // Databases created by the bootstrap log are in the registry by now.
    for (const std::string& db : registered_databases()) {
        char path[512];
        db_wal_path(db.c_str(), path, sizeof path);
        e[0] = '\0';
        if (replay_wal_file(path, db_checkpoint_get(db.c_str()), e, sizeof e) != 0 && rc == 0) {
            set_err(err, errlen, e);
            rc = -1;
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
    return rc;
}
