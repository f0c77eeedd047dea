// Checkpoints and compaction. The checkpoint numbers and their files are
// storage/files/checkpoint_seq.cpp.
//
// A checkpoint at sequence C, in this order, chosen so that a crash at any
// point leaves every acknowledged change either in the named segment or in a
// log, and nothing refused or deleted comes back:
//   0. under g_checkpoint_lock (after wal_sync_drain): C := the last sequence
//      number handed out; every change at or below C is applied and logged,
//      none above. The catalogs (and databases.meta when its last save
//      failed) are written when a schema changed since the last checkpoint:
//      a schema change answered with a warning because its catalog could not
//      be written is settled here, before its record leaves the log; then the
//      directory of every dropped table whose files a DROP TABLE could not
//      remove (once the log no longer holds the DROP, nothing but the catalog
//      would tell such a directory from a table the catalog lost). The head
//      of each table's chain is noted (the versions at or below C are the
//      ones reachable from it), and so is each log's length (its records up
//      to there are the ones at or below C);
//   1. per table changed since its last checkpoint (a version above its
//      database's checkpoint, rows rewritten by ALTER TABLE, or a compaction
//      left undone): segment N written from the noted head and fsynced, the
//      manifest renamed to name N, the previous segment removed,
//      indexes.meta rewritten, then the chain compacted. Writers go on
//      meanwhile: the segment is read a few thousand versions per hold of
//      the table's lock, and what they link lies above the noted head;
//   2. bootstrap checkpoint file, then every database's checkpoint file;
//   3. every log cut down to its records above C (storage/files/wal.h, WalCut: the
//      rest copied to a temp file, synced, renamed over the log).
// A crash before 3 replays records that the segments already hold; replaying
// them again gives the same newest versions (segment rows carry C, above
// them). A replayed ALTER TABLE whose change the catalog or some segment rows
// already have rewrites the rows again (table_ddl.h), so rows rewritten in place
// by an ALTER above C while their segment was written are brought to one
// shape by replay, whose record stays in the log.
//
// A table that did not change keeps its segment; the checkpoint files still
// name C. Start-up expects some stored row to bear the newest checkpoint
// number, so when no table written by a checkpoint holds a row, the smallest
// table that does is written too.
//
// Compaction keeps, of every key, the newest version (restamped C) and the
// versions that the snapshot of an open cursor on the table still reads
// (KeepRule below), and drops the other ones reachable from the noted head;
// versions linked since are left alone (their records are above C). The
// newest versions are not restamped while a snapshot below C is open (it
// would no longer see them). Small tables also lose their tombstones (the
// primary-key map and the index files are rebuilt); large ones are
// compacted a chunk per hold of the table's lock, and lose the tombstones
// that no cursor reads below once they are a sixteenth of the table's keys
// (drop_large_tombstones: one more hold, which rebuilds the map). Versions
// are unlinked and freed only under the table's write lock, and every
// reader of a chain or of the primary-key map (scans, look-ups, cursor
// fetches, index builds) holds its read lock for as long as it touches a
// version, so no reader meets a freed one. A table that kept versions for
// cursors is compacted again, without a new segment, at the first
// checkpoint after its pins changed, so those versions go once the
// cursors have closed even if the table is not written again.
#include "storage/ddl/checkpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/config.h"
#include "base/err.h"
#include "base/stats.h"
#include "storage/ddl/table_dirs.h"
#include "storage/files/catalog.h"
#include "storage/files/db_registry.h"
#include "storage/files/file_check.h"
#include "storage/files/index_file.h"
#include "storage/files/paths.h"
#include "storage/files/segment.h"
#include "storage/files/wal.h"
#include "storage/maps/ident.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/table/cursor_pins.h"
#include "storage/table/slot_holds.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

void remove_segment_file(const Table* t, uint64_t segno) REQUIRES_SHARED(t->lock) {
    char path[512];
    table_segment_path(t->schema.name, segno, path, sizeof path);
    unlink(path);
}

// Moves the manifest to segment n and removes the old segment once the
// manifest names the new one. -1 leaves the table's numbers as they were.
int switch_to_segment(Table* t, uint64_t n, const SegmentCheck& check, char* err, size_t errlen)
    REQUIRES(t->lock) {
    const uint64_t old_active = t->active_segment, old_next = t->next_segment;
    t->active_segment = n;
    t->next_segment = n + 1;
    if (manifest_save(t, err, errlen, &check) != 0) {
        t->active_segment = old_active;
        t->next_segment = old_next;
        return -1;
    }
    if (old_active != 0 && old_active != n) remove_segment_file(t, old_active);
    return 0;
}

}  // namespace

void free_versioned_rows_chain(VersionedRow* first) {
    while (first) {
        VersionedRow* next = first->next;
        versioned_row_free(first);
        first = next;
    }
}

namespace {

// Which versions compaction keeps, judged walking a chain from the newest:
// each key's newest version, and for every snapshot an open cursor pins on
// the table the version that snapshot reads (the newest at or below it).
// Walking from the newest, a version v of a key is read by snapshot S when
// v.seq <= S < the seq of the key's next newer version, the one met before
// it; so the walk notes, per key, the seq of the last version it met.
//
// A snapshot pinned while the walk is under way (between two holds of the
// table's lock) lies at or above every version in the chain then: it reads
// only newest versions, so the pins are taken again at every hold and a
// pin that appeared meanwhile needs nothing kept. Where a key's last met
// version is not known (the walk began below newer versions, or the note
// could not be made), the key's newest seq bounds the window from above:
// more is kept, never less, and the next compaction judges it exactly.
class KeepRule {
  public:
    enum Verdict {
        kNewest,     // the key's newest version
        kUnknown,    // no entry in the primary-key map (incomplete): kept as it is
        kForCursor,  // an older version a pinned snapshot reads
        kDrop,
    };

    // The table's pins for this hold of its lock; -1 when they cannot be
    // read (out of memory), and nothing may be judged.
    int refresh(const char* table) { return cursor_table_pin_snapshots(table, &pins_); }
    bool pinned() const { return !pins_.empty(); }
    // Every pinned snapshot reads the newest version at seq and nothing older.
    bool read_by_all_pins(uint64_t seq) const { return pins_.empty() || seq <= pins_.front(); }
    // Restamping the newest versions C hides them from a snapshot below C.
    bool may_restamp(uint64_t c) const { return pins_.empty() || pins_.front() >= c; }
    // The pins as one number, to tell whether they changed since.
    uint64_t pins_mark() const {
        uint64_t h = 0xcbf29ce484222325ull ^ pins_.size();
        for (uint64_t s : pins_) h = (h ^ s) * 0x100000001b3ull;
        return pins_.empty() ? 0 : (h ? h : 1);
    }

    Verdict judge(Table* t, const VersionedRow* v) REQUIRES_SHARED(t->lock) {
        const VersionedRow* newest = pk_latest_map_get(t, versioned_row_key(v));
        if (!newest) {
            note(versioned_row_key(v), v->seq, false);
            return kUnknown;
        }
        // A key not written since the oldest pinned snapshot: every pin
        // reads its newest version, no older one is needed (nor noted).
        const bool settled = read_by_all_pins(newest->seq);
        if (newest == v) {
            if (!settled) note(versioned_row_key(newest), v->seq, false);
            return kNewest;
        }
        if (settled) return kDrop;
        uint64_t upper = newest->seq;
        bool older_kept = false;
        if (auto it = keys_.find(versioned_row_key(v)); it != keys_.end()) {
            upper = it->second.newer_seq;
            older_kept = it->second.older_kept;
        }
        const bool keep = read_by_a_pin(v->seq, upper);
        note(versioned_row_key(newest), v->seq, older_kept || keep);
        return keep ? kForCursor : kDrop;
    }

    // Whether a version older than the key's newest was kept for a cursor.
    bool older_kept(const char* key) const {
        auto it = keys_.find(key);
        return it == keys_.end() || it->second.older_kept;
    }

  private:
    struct KeyState {
        uint64_t newer_seq;
        bool older_kept;
    };

    // Some pin S with lo <= S < hi.
    bool read_by_a_pin(uint64_t lo, uint64_t hi) const {
        auto it = std::lower_bound(pins_.begin(), pins_.end(), lo);
        return it != pins_.end() && *it < hi;
    }

    // The key text noted is the newest version's (or, without one, the
    // kept version's own): compaction never frees either while it walks.
    void note(const char* key, uint64_t seq, bool older_kept) {
        if (!pinned() || !key) return;
        try {
            KeyState& k = keys_[std::string_view(key)];
            k.newer_seq = seq;
            k.older_kept = k.older_kept || older_kept;
        } catch (...) {
            keys_.erase(std::string_view(key));  // unknown again: judged on the safe side
        }
    }

    std::vector<uint64_t> pins_;
    std::unordered_map<std::string_view, KeyState> keys_;
};

// A newest tombstone of a large table that no pinned snapshot reads below,
// and the link that points at it (in the version kept before it).
struct TombstoneLink {
    VersionedRow** link;
    VersionedRow* v;
};

// What one stretch of a compaction walk did.
struct CompactStep {
    uint64_t freed = 0;  // bytes of the versions unlinked
    uint64_t held = 0;   // bytes of the versions kept only for cursors
    bool finished = false;
    VersionedRow* gone = nullptr;  // unlinked newest tombstones, to free after the map's rebuild
    std::vector<VersionedRow*> pinned_tombstones;  // newest tombstones a cursor may need
    // Without drop_tombstones: the newest tombstones met that no pin reads
    // below, left in place (drop_large_tombstones may take them later).
    std::vector<TombstoneLink>* found_tombstones = nullptr;
};

// Under t's write lock: judges up to limit versions (all with limit 0) from
// *link on, unlinks and frees those no one reads, restamps the kept newest
// ones C when the pins allow it, and leaves *link at the next version to
// judge. With drop_tombstones, a newest tombstone is unlinked too (onto
// step->gone: the map still points at it) unless a cursor reads an older
// version of its key, which the walk learns only later: such a tombstone
// goes to step->pinned_tombstones for compact_drop_tombstones.
void compact_walk(Table* t, VersionedRow**& link, KeepRule& rule, uint64_t c, bool drop_tombstones,
                  int limit, CompactStep* step) REQUIRES(t->lock) {
    const bool restamp = rule.may_restamp(c);
    for (int k = 0; limit == 0 || k < limit; k++) {
        VersionedRow* v = *link;
        if (!v) {
            step->finished = true;
            return;
        }
        const KeepRule::Verdict verdict = rule.judge(t, v);
        bool gone = false;
        if (verdict == KeepRule::kNewest && drop_tombstones && versioned_row_deleted(v)) {
            gone = rule.read_by_all_pins(v->seq);
            if (!gone) {
                try {
                    step->pinned_tombstones.push_back(v);
                } catch (...) {
                    step->held += versioned_row_charge(v);  // kept: the safe side
                }
            }
        }
        if (verdict == KeepRule::kDrop || gone) {
            *link = v->next;
            step->freed += versioned_row_charge(v);
            if (gone) {
                v->next = step->gone;
                step->gone = v;
            } else {
                versioned_row_free(v);
            }
            continue;
        }
        if (verdict == KeepRule::kForCursor) step->held += versioned_row_charge(v);
        if (verdict == KeepRule::kNewest && !drop_tombstones && step->found_tombstones &&
            versioned_row_deleted(v) && rule.read_by_all_pins(v->seq)) {
            try {
                step->found_tombstones->push_back({link, v});
            } catch (...) {
                // not noted: it stays until a later compaction
            }
        }
        if (verdict == KeepRule::kNewest && restamp) v->seq = c;
        link = &v->next;
    }
}

// After a whole walk with drop_tombstones: unlinks the noted tombstones of
// keys whose older versions all went (no cursor reads the key at all then).
void compact_drop_tombstones(Table* t, const KeepRule& rule, CompactStep* step) REQUIRES(t->lock) {
    if (step->pinned_tombstones.empty()) return;
    std::unordered_set<const VersionedRow*> drop;
    try {
        for (const VersionedRow* v : step->pinned_tombstones)
            if (rule.older_kept(versioned_row_key(v))) {
                step->held += versioned_row_charge(v);
            } else {
                drop.insert(v);
            }
    } catch (...) {
        drop.clear();
    }
    for (VersionedRow** l = &t->rows; *l && !drop.empty();) {
        VersionedRow* v = *l;
        if (!drop.erase(v)) {
            l = &v->next;
            continue;
        }
        *l = v->next;
        step->freed += versioned_row_charge(v);
        v->next = step->gone;
        step->gone = v;
    }
    step->pinned_tombstones.clear();
}

// Ends a walk that unlinked newest tombstones: the map (which still points at
// them and at their key texts) is rebuilt from the chain, then they are freed.
void compact_free_tombstones(Table* t, CompactStep* step) REQUIRES(t->lock) {
    if (!step->gone) return;
    pk_latest_map_rebuild(t);
    free_versioned_rows_chain(step->gone);
    step->gone = nullptr;
}

// The tombstones of a large table go, with a rebuild of its key map, once
// they are at least this share of its keys (1/N): a queue-like table that
// deletes what it inserted keeps at most that much for them, and the
// rebuild's cost, a few passes over the keys, is spread over as many
// deletes.
constexpr uint64_t kTombstoneShare = 16;

// For a large table whose chunked walk is done: when the newest tombstones
// it noted (found, in walk order) are worth it, unlinks under one hold of
// the write lock those that are still their key's newest version and that
// no pinned snapshot reads below, rebuilds the key map without them and
// frees them. Each link lies in the version kept before its tombstone, or
// in a tombstone noted before it: taken from the last noted to the first,
// every link is still in the chain when it is used. Returns the bytes freed.
// A tombstone leaves the map with its version: the key then has no version
// at all, which is what a tombstone of a key no cursor reads below says.
uint64_t drop_large_tombstones(Table* t, KeepRule& rule, std::vector<TombstoneLink>* found)
    REQUIRES(t->lock) {
    const uint64_t keys = t->pk_map.entry_count;
    if (found->empty() || found->size() * kTombstoneShare < keys) return 0;
    VersionedRow* gone = nullptr;
    uint64_t freed = 0;
    std::unordered_set<const VersionedRow*> dropped;
    std::vector<VersionedRow*> rows;
    try {
        dropped.reserve(found->size());
        rows.reserve((size_t)keys);
        for (auto it = found->rbegin(); it != found->rend(); ++it) {
            VersionedRow* v = it->v;
            if (*it->link != v || !versioned_row_deleted(v) || !rule.read_by_all_pins(v->seq) ||
                pk_latest_map_get(t, versioned_row_key(v)) != v)
                continue;
            dropped.insert(v);
            *it->link = v->next;
            v->next = gone;
            gone = v;
            freed += versioned_row_charge(v);
        }
    } catch (...) {
        dropped.clear();  // nothing is freed: the ones unlinked go back below
    }
    found->clear();
    if (!gone) return 0;
    if (dropped.empty()) {
        // Out of memory above. Each is its key's only version (every older
        // one went in the walk, a newer one would be the newest): linked
        // again at the chain's end, they are in no key's order.
        VersionedRow** end = &t->rows;
        while (*end) end = &(*end)->next;
        *end = gone;
        return 0;
    }
    // The map's other entries, as they are, loaded into a new map on
    // several threads; a map that misses keys is rebuilt from the chain.
    if (pk_latest_map_complete(t)) {
        const PkLatestMap* map = &t->pk_map;
        for (uint64_t b = 0; b < map->bucket_count; ++b)
            for (PkLatestEntry* e = pk_bucket_first(map, b); e; e = pk_bucket_next(map, e))
                if (!dropped.count(e->row)) rows.push_back(e->row);  // reserved: cannot throw
        pk_latest_map_clear(t);
        pk_latest_map_load(t, rows.data(), rows.size());
    } else {
        pk_latest_map_rebuild(t);
    }
    free_versioned_rows_chain(gone);
    return freed;
}

}  // namespace

int table_checkpoint_compact(Table* t, uint64_t checkpoint_seq, char* err, size_t errlen) {
    uint64_t n = t->next_segment ? t->next_segment : 1;
    // Never overwrite the segment the manifest names.
    if (n == t->active_segment) ++n;
    SegmentCheck check;
    if (segment_write_latest(t, checkpoint_seq, n, err, errlen, &check) != 0) return -1;

    KeepRule rule;
    if (rule.refresh(t->schema.name) != 0) {
        set_err(err, errlen, "oom");
        return -1;
    }
    CompactStep step;
    VersionedRow** link = &t->rows;
    compact_walk(t, link, rule, checkpoint_seq, true, 0, &step);
    compact_drop_tombstones(t, rule, &step);
    compact_free_tombstones(t, &step);
    t->row_memory_bytes = t->row_memory_bytes > step.freed ? t->row_memory_bytes - step.freed : 0;
    mem_add(-(int64_t)step.freed);

    if (switch_to_segment(t, n, check, err, errlen) != 0) return -1;
    if (indexes_meta_save(t, err, errlen) != 0) return -1;
    return rebuild_table_indexes(t, err, errlen);
}

namespace {

// Removes every directory under the databases' tables directories that no
// live table owns: what DROP TABLE could not remove after its record. -1
// with the message when one cannot be removed (the logs then keep the DROP).
// Under g_checkpoint_lock, so no table is created or dropped meanwhile.
int remove_dropped_table_dirs(const std::vector<std::string>& dbs, char* err, size_t errlen) {
    try {
        const std::set<std::string> live = live_table_dirs();
        for (const std::string& db : dbs) {
            char tables[512];
            db_tables_dir_path(db.c_str(), tables, sizeof tables);
            DIR* d = opendir(tables);
            if (!d) continue;
            std::vector<std::string> leftovers;
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::string dir = std::string(tables) + "/" + e->d_name;
                if (!live.count(dir)) leftovers.push_back(dir);
            }
            closedir(d);
            for (const std::string& dir : leftovers) {
                char rmerr[256] = "";
                if (remove_path_recursive(dir.c_str(), rmerr, sizeof rmerr) != 0) {
                    set_errf(err, errlen, "cannot remove the files of a dropped table: %s", rmerr);
                    return -1;
                }
            }
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

}  // namespace

namespace {

constexpr int kChunk = 4096;             // versions per hold of a table's lock
constexpr uint64_t kSmallTable = 65536;  // keys: compacted whole, tombstones too

// The checkpoint thread and the hand-over between it and a holder of
// g_checkpoint_lock that runs a checkpoint itself.
struct Control {
    KyMutex mu;  // a leaf lock (storage/table/lock_order.h)
    KyCondVar cv;
    uint64_t asked GUARDED_BY(mu) = 0;     // requests made
    uint64_t started GUARDED_BY(mu) = 0;   // requests the pass in hand serves
    uint64_t finished GUARDED_BY(mu) = 0;  // requests answered
    int last_rc GUARDED_BY(mu) = 0;
    char last_err[256] GUARDED_BY(mu) = "";
    // The thread is in a pass and touches chains or files without holding
    // g_checkpoint_lock. A holder of it that runs a checkpoint sets abort and
    // waits until working is false; the thread stops at its next step.
    bool working GUARDED_BY(mu) = false;
    bool stop GUARDED_BY(mu) = false;
    bool thread_started GUARDED_BY(mu) = false;
    std::thread thread;
};
Control g_ctl;
std::atomic<bool> g_abort{false};
// Checkpoints completed (either path): a pass of the thread that sees it move
// while it waited for g_checkpoint_lock gives up, another one covered it.
std::atomic<uint64_t> g_epoch{0};
std::atomic<uint64_t> g_schema_changes{0};
std::atomic<uint8_t> g_rows_rewritten[KYREL_MAX_TABLES];
std::atomic<uint8_t> g_compact_pending[KYREL_MAX_TABLES];
// Per table, as its last compaction left it: the bytes of versions kept only
// for open cursors, and the pins it judged by (KeepRule::pins_mark; 0 none).
// A table holding versions for cursors is compacted again once its pins
// changed, written or not.
std::atomic<uint64_t> g_cursor_held[KYREL_MAX_TABLES];
std::atomic<uint64_t> g_held_pins[KYREL_MAX_TABLES];
// Fingerprint of the schemas the catalogs were last written with by a
// checkpoint; read and written with g_checkpoint_lock held.
uint64_t g_catalog_mark GUARDED_BY(g_checkpoint_lock) = 0;
bool g_catalog_mark_set GUARDED_BY(g_checkpoint_lock) = false;

// The table directory the checkpoint thread writes in ("" when none).
KyMutex g_files_mu;  // a leaf lock
KyCondVar g_files_cv;
std::string g_files_dir GUARDED_BY(g_files_mu);

struct FilesBusy {
    explicit FilesBusy(const std::string& dir) {
        KyMutexLock g(g_files_mu);
        g_files_dir = dir;
    }
    ~FilesBusy() {
        {
            KyMutexLock g(g_files_mu);
            g_files_dir.clear();
        }
        g_files_cv.notify_all();
    }
};

struct TablePlan {
    int slot = 0;
    Table* t = nullptr;
    std::string name;  // as stored when the plan was made
    std::string dir;
    VersionedRow* head = nullptr;  // every version at or below C is reachable from it
    uint64_t segno = 0, old_active = 0;
    bool rewritten = false;     // the rows-rewritten note taken for this plan
    bool fallback = false;      // written only for the checkpoint number's sake
    bool compact_only = false;  // unchanged, but holds versions for cursors whose pins changed
    bool done = false;
    bool nonempty = false;  // its segment holds a row
    SegmentCheck check;     // what its segment holds, for the manifest
};

struct LogPlan {
    std::string scope;
    uint64_t covered = 0;
    WalCut cut;
};

struct Pass {
    bool async = false;  // the checkpoint thread's, without g_checkpoint_lock between steps
    uint64_t c = 0;
    uint64_t epoch = 0;
    std::vector<std::string> dbs;
    std::vector<TablePlan> tables;
    std::vector<LogPlan> logs;
    ~Pass() {
        for (LogPlan& l : logs) wal_cut_abandon(&l.cut);
        // A table not written keeps its note for the next checkpoint.
        for (TablePlan& tp : tables)
            if (!tp.done && tp.rewritten) g_rows_rewritten[tp.slot] = 1;
    }
};

bool stopped(const Pass& p) { return p.async && g_abort.load(); }

uint64_t mix(uint64_t h, const void* data, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Every live table's schema and the count of schema changes. g_tables.lock
// held, and g_checkpoint_lock (schemas change only under it).
uint64_t schema_mark_unlocked() REQUIRES_SHARED(g_tables.lock) REQUIRES(g_checkpoint_lock) {
    uint64_t h = 0xcbf29ce484222325ull;
    const uint64_t changes = g_schema_changes.load();
    h = mix(h, &changes, sizeof changes);
    for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i) {
        const Table& t = g_tables.slots[i];
        if (!table_live_name_listed(t)) continue;
        const TableSchema& schema = table_schema_settled(t);
        h = mix(h, &i, sizeof i);
        h = mix(h, schema.name, strlen(schema.name));
        h = mix(h, schema.primary_key, strlen(schema.primary_key));
        for (int c = 0; c < schema.column_count && c < KYREL_MAX_COLUMNS; ++c) {
            const ColumnDef& col = schema.columns[c];
            h = mix(h, col.name, strlen(col.name) + 1);
            h = mix(h, &col.type, sizeof col.type);
            h = mix(h, &col.max_length, sizeof col.max_length);
            h = mix(h, &col.is_primary_key, sizeof col.is_primary_key);
        }
    }
    return h;
}

std::string db_of(const char* internal) {
    char db[64], tname[KYREL_INTERNAL_NAME_SIZE];
    split_internal_for_path(internal, db, sizeof db, tname, sizeof tname);
    return db;
}

// Adds t (slot's table) to the plan: its rows as they stand (the head), and the
// number of the segment it will be written to, taken now so that no later
// pass picks the same one. Holds: g_tables.lock (read) and the table's lock.
// May throw std::bad_alloc (the caller answers "oom").
void plan_table_locked(Pass* p, Table* t, int slot, bool rewritten, bool fallback,
                       bool compact_only = false) REQUIRES_SHARED(g_tables.lock) REQUIRES(t->lock) {
    p->tables.emplace_back();
    TablePlan& tp = p->tables.back();
    tp.slot = slot;
    tp.t = t;
    tp.rewritten = rewritten;
    tp.fallback = fallback;
    tp.compact_only = compact_only;
    tp.name = t->schema.name;
    char dir[512];
    table_dir_path(t->schema.name, dir, sizeof dir);
    tp.dir = dir;
    tp.head = t->rows;
    tp.old_active = t->active_segment;
    if (compact_only) return;
    uint64_t n = t->next_segment ? t->next_segment : 1;
    if (n == t->active_segment) ++n;  // never overwrite the named segment
    tp.segno = n;
    t->next_segment = n + 1;
}

// Step 0, with g_checkpoint_lock held and the sync stage drained: 0, or -1
// with the message.
int pass_snapshot(Pass* p, char* err, size_t errlen) REQUIRES(g_checkpoint_lock) {
    try {
        RwReadGuard g(&g_databases.lock);
        for (int i = 0; i < g_databases.count && i < KYREL_MAX_DATABASES; ++i)
            p->dbs.emplace_back(g_databases.names[i]);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    {
        KyMutexLock g(g_seq.lock);
        p->c = g_seq.next ? g_seq.next - 1 : 0;
    }
    uint64_t mark;
    {
        RwReadGuard g(&g_tables.lock);
        mark = schema_mark_unlocked();
    }
    if (!g_catalog_mark_set || mark != g_catalog_mark) {
        if (catalog_save(err, errlen) != 0) return -1;
        if (databases_save_if_stale(err, errlen) != 0) return -1;
        if (remove_dropped_table_dirs(p->dbs, err, errlen) != 0) return -1;
        g_catalog_mark = mark;
        g_catalog_mark_set = true;
    } else if (databases_save_if_stale(err, errlen) != 0) {
        return -1;
    }
    try {
        RwReadGuard g(&g_tables.lock);
        int fallback = -1;
        uint64_t fallback_mem = 0;
        for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i) {
            Table* t = &g_tables.slots[i];
            RwWriteGuard tg(&t->lock);
            if (t->dropped || !t->schema.name[0]) continue;
            const uint64_t cdb = db_checkpoint_get(db_of(t->schema.name).c_str());
            const bool rewritten = g_rows_rewritten[i].exchange(0) != 0;
            const bool changed = rewritten || g_compact_pending[i].load() ||
                                 (t->rows && t->rows->seq > cdb);
            if (!changed && g_cursor_held[i].load() > 0) {
                // Versions kept for cursors go once the cursors that read
                // them have closed.
                KeepRule now;
                if (now.refresh(t->schema.name) == 0 && now.pins_mark() != g_held_pins[i].load()) {
                    plan_table_locked(p, t, i, false, false, true);
                    continue;
                }
            }
            if (!changed) {
                if (t->rows && !versioned_row_deleted(t->rows) && t->row_memory_bytes > 0 &&
                    (fallback < 0 || t->row_memory_bytes < fallback_mem)) {
                    fallback = i;
                    fallback_mem = t->row_memory_bytes;
                }
                continue;
            }
            plan_table_locked(p, t, i, rewritten, false);
        }
        if (fallback >= 0) {
            Table* t = &g_tables.slots[fallback];
            RwWriteGuard tg(&t->lock);
            plan_table_locked(p, t, fallback, false, true);
        }
        KyMutexLock wg(g_wal.lock);
        p->logs.emplace_back();
        p->logs.back().scope = WAL_BOOTSTRAP_SCOPE;
        for (const std::string& db : p->dbs) {
            p->logs.emplace_back();
            p->logs.back().scope = db;
        }
        for (LogPlan& l : p->logs) l.covered = wal_covered_end_locked(l.scope.c_str());
        p->epoch = g_epoch.load();
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

void ensure_dirs_for(const TablePlan& tp) {
    ensure_database_storage_dirs(db_of(tp.name.c_str()).c_str());
    ensure_dir(tp.dir.c_str());
    char segdir[512];
    table_segments_dir_path(tp.name.c_str(), segdir, sizeof segdir);
    ensure_dir(segdir);
}

// Writes segment tp.segno from the versions reachable from tp.head, the
// newest of each key, stamped C. 0, 1 when it stopped (table dropped, pass
// stopped; no file left), -1 with the message (no file left).
int write_segment(const Pass& p, TablePlan& tp, char* err, size_t errlen) {
    Table* t = tp.t;
    ensure_dirs_for(tp);
    char path[512], segdir[512];
    table_segment_path(tp.name.c_str(), tp.segno, path, sizeof path);
    table_segments_dir_path(tp.name.c_str(), segdir, sizeof segdir);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, KYREL_FILE_MODE);
    if (fd < 0) {
        set_err(err, errlen, "cannot write segment");
        return -1;
    }
    auto fail = [&](int rc, const char* msg) {
        if (msg) set_err(err, errlen, msg);
        close(fd);
        unlink(path);
        return rc;
    };
    FileCheck sum;
    file_check_init(&sum);
    try {
        SeenKeyList seen;
        {
            // Room for every key at once: growing the set would stall the
            // table's writers while a chunk holds the lock.
            RwReadGuard g(&t->lock);
            seen.keys.reserve((size_t)t->pk_map.entry_count + 1024);
        }
        std::string buf;
        std::string room;  // one row's text at a time, reused for every row
        uint64_t written = 0, flushed = 0;
        VersionedRow* v = tp.head;
        while (v) {
            if (stopped(p)) return fail(1, nullptr);
            buf.clear();
            {
                RwReadGuard g(&t->lock);
                if (t->dropped) return fail(1, nullptr);
                for (int k = 0; v && k < kChunk; k++, v = v->next) {
                    const int r = seen_key_list_add(&seen, versioned_row_key(v));
                    if (r < 0) return fail(-1, "oom");
                    if (r == 0 || versioned_row_deleted(v)) continue;
                    const size_t klen = strlen(versioned_row_key(v));
                    const char* json = versioned_row_text(v, &room);
                    if (!json) return fail(-1, "oom");
                    const size_t jlen = strlen(json);
                    if (klen > 0xFFFFFFFFull || jlen > 0xFFFFFFFFull)
                        return fail(-1, "segment record too large");
                    segment_record_append(&buf, p.c, versioned_row_key(v), klen, json, jlen);
                    tp.nonempty = true;
                }
            }
            file_check_add(&sum, buf.data(), buf.size());
            if (!buf.empty() && wal_write_full_fd(fd, buf.data(), buf.size()) != 0)
                return fail(-1, "cannot write segment record");
            written += buf.size();
            // Written back as it goes, so that the sync at the end does not
            // queue a whole table's bytes in front of the logs' syncs.
            if (written - flushed >= (4u << 20)) {
                sync_file_range(fd, (off_t)flushed, (off_t)(written - flushed),
                                SYNC_FILE_RANGE_WRITE);
                flushed = written;
            }
        }
    } catch (...) {
        return fail(-1, "oom");
    }
    if (fsync(fd) != 0) return fail(-1, "cannot write segment record");
    if (close(fd) != 0) {
        unlink(path);
        set_err(err, errlen, "cannot write segment record");
        return -1;
    }
    fsync_dir(segdir);
    tp.check.known = true;
    tp.check.sum = file_check_value(sum);
    tp.check.bytes = sum.bytes;
    return 0;
}

// Names segment tp.segno in the manifest and removes the previous one. The
// manifest is written from a copy of the numbers, so the table's writers do
// not wait for its sync (nobody else writes a live table's manifest).
int switch_manifest(TablePlan& tp, char* err, size_t errlen) {
    std::unique_ptr<Table> copy(new (std::nothrow) Table());
    if (!copy) {
        set_err(err, errlen, "oom");
        return -1;
    }
    table_unshared(copy.get());  // this function's own
    snprintf(copy->schema.name, sizeof copy->schema.name, "%s", tp.name.c_str());
    copy->active_segment = tp.segno;
    {
        RwReadGuard g(&tp.t->lock);
        copy->next_segment = tp.t->next_segment > tp.segno ? tp.t->next_segment : tp.segno + 1;
    }
    if (manifest_save(copy.get(), err, errlen, &tp.check) != 0) return -1;
    {
        RwWriteGuard g(&tp.t->lock);
        tp.t->active_segment = tp.segno;
    }
    if (tp.old_active != 0 && tp.old_active != tp.segno) {
        char path[512];
        table_segment_path(tp.name.c_str(), tp.old_active, path, sizeof path);
        unlink(path);
    }
    return 0;
}

// Drops the versions reachable from tp.head that no one reads any more
// (KeepRule: the newest of each key and what open cursors' snapshots read
// stay; small tables also lose their tombstones), restamping the kept newest
// ones C. A dropped table or a stopped pass leaves the rest for the next
// checkpoint (compact pending).
void compact_table(const Pass& p, TablePlan& tp) {
    Table* t = tp.t;
    if (!tp.head) {
        g_compact_pending[tp.slot] = 0;
        g_cursor_held[tp.slot] = 0;
        return;
    }
    bool small;
    {
        RwReadGuard g(&t->lock);
        small = t->pk_map.entry_count <= kSmallTable;
    }
    KeepRule rule;
    uint64_t held = 0;
    // The link to the next version to look at: in the kept version before
    // it, so that it stays valid while the lock is let go between chunks
    // (writers only link above the head).
    VersionedRow** link = nullptr;
    bool finished = false;
    std::vector<TombstoneLink> tombstones;  // large tables: noted by the walk
    while (!finished) {
        CompactStep step;
        if (!small) step.found_tombstones = &tombstones;
        bool left = false;
        {
            RwWriteGuard g(&t->lock);
            if (t->dropped || stopped(p) || rule.refresh(tp.name.c_str()) != 0) {
                left = true;
            } else {
                if (!link) {
                    // Small, the whole walk is one hold: the head may go too.
                    link = &t->rows;
                    while (small && *link && *link != tp.head) link = &(*link)->next;
                    if (!small || !*link) {
                        if (rule.judge(t, tp.head) == KeepRule::kNewest && rule.may_restamp(p.c))
                            tp.head->seq = p.c;
                        link = &tp.head->next;
                    }
                }
                compact_walk(t, link, rule, p.c, small, small ? 0 : kChunk, &step);
                finished = step.finished;
                if (!small && finished) step.freed += drop_large_tombstones(t, rule, &tombstones);
                if (small && finished) {
                    compact_drop_tombstones(t, rule, &step);
                    // A dropped tombstone was its key's newest version: the
                    // map is rebuilt from the chain; the index files are
                    // rewritten from the rows (a failure marks them stale).
                    compact_free_tombstones(t, &step);
                    char ignored[256];
                    if (t->index_count > 0) rebuild_table_indexes(t, ignored, sizeof ignored);
                }
                t->row_memory_bytes =
                    t->row_memory_bytes > step.freed ? t->row_memory_bytes - step.freed : 0;
                held += step.held;
                if (finished) g_held_pins[tp.slot] = rule.pins_mark();
            }
        }
        if (step.freed) mem_add(-(int64_t)step.freed);
        if (left) {
            g_compact_pending[tp.slot] = 1;
            return;
        }
    }
    g_cursor_held[tp.slot] = held;
    g_compact_pending[tp.slot] = 0;
}

// Makes the scope's log file, empty, when it has none (its directory synced,
// so the file outlives a crash). 0, or -1 with the message.
int ensure_log_file(const std::string& scope, char* err, size_t errlen) {
    char path[512];
    wal_path_for_scope(scope.c_str(), path, sizeof path);
    if (access(path, F_OK) == 0) return 0;
    if (scope != WAL_BOOTSTRAP_SCOPE) ensure_database_storage_dirs(scope.c_str());
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, KYREL_FILE_MODE);
    if (fd < 0 || close(fd) != 0) {
        set_err(err, errlen,
                scope == WAL_BOOTSTRAP_SCOPE ? "cannot create bootstrap WAL"
                                             : "cannot create database WAL");
        return -1;
    }
    fsync_dir_of(path);
    return 0;
}

// Step 1 for one table. 0, 1 when it was skipped (dropped, or the pass
// stopped), -1 with the message.
int pass_table(const Pass& p, TablePlan& tp, char* err, size_t errlen) {
    FilesBusy busy(tp.dir);
    if (tp.compact_only) {  // no new segment: compaction may rewrite the index files
        compact_table(p, tp);
        tp.done = true;
        return 0;
    }
    {
        RwReadGuard g(&tp.t->lock);
        if (tp.t->dropped) return 1;
    }
    int rc = write_segment(p, tp, err, errlen);
    if (rc != 0) return rc;
    {
        RwReadGuard g(&tp.t->lock);
        rc = tp.t->dropped ? 1 : 0;
    }
    if (rc == 0) rc = switch_manifest(tp, err, errlen);
    if (rc != 0) {
        char path[512];
        table_segment_path(tp.name.c_str(), tp.segno, path, sizeof path);
        unlink(path);
        return rc;
    }
    {
        RwReadGuard g(&tp.t->lock);
        if (!tp.t->dropped && indexes_meta_save(tp.t, err, errlen) != 0) return -1;
    }
    compact_table(p, tp);
    tp.done = true;
    return 0;
}

// The checkpoint thread's hold of g_checkpoint_lock is a std::unique_lock
// handed from thread_pass through pass_run, taken and let go of between the
// pass's steps, which the lock analysis cannot follow: past park_and_lock the
// two name the hold with g_checkpoint_lock.assert_held().
//
// Takes g_checkpoint_lock for the thread's pass: not working meanwhile, so a
// holder that runs a checkpoint itself does not wait for this one.
void park_and_lock(std::unique_lock<KyMutex>* cp) {
    {
        KyMutexLock g(g_ctl.mu);
        g_ctl.working = false;
    }
    g_ctl.cv.notify_all();
    cp->lock();
    KyMutexLock g(g_ctl.mu);
    g_ctl.working = true;
}

// Steps 1 to 3. For the thread's pass, *cp is g_checkpoint_lock, not held
// on entry; otherwise nullptr (the caller holds it). 0, 1 when the thread's
// pass gave up (stopped, or another checkpoint covered it), -1.
int pass_run(Pass& p, std::unique_lock<KyMutex>* cp, char* err, size_t errlen) {
    for (TablePlan& tp : p.tables) {
        if (tp.fallback) continue;
        const int rc = pass_table(p, tp, err, errlen);
        if (rc < 0) return -1;
        if (stopped(p)) return 1;
    }
    bool evidence = false;
    for (const TablePlan& tp : p.tables) evidence = evidence || (tp.done && tp.nonempty);
    for (TablePlan& tp : p.tables) {
        if (!tp.fallback || evidence) continue;
        if (pass_table(p, tp, err, errlen) < 0) return -1;
        if (stopped(p)) return 1;
    }
    // Every log has its file before a checkpoint file names C: start-up
    // takes a missing log beside a checkpoint file for a deleted one.
    for (const LogPlan& l : p.logs)
        if (ensure_log_file(l.scope, err, errlen) != 0) return -1;
    // Every version at or below C is in a segment now.
    g_checkpoint_seq = p.c;
    if (checkpoint_meta_save(err, errlen) != 0) return -1;
    for (const std::string& n : p.dbs)
        if (db_checkpoint_save_one(n.c_str(), p.c, err, errlen) != 0) return -1;
    for (LogPlan& l : p.logs) {
        if (stopped(p)) return 1;
        if (l.covered == 0) continue;
        if (wal_cut_prepare(&l.cut, l.scope.c_str(), l.covered, err, errlen) != 0) {
            set_err(err, errlen, l.scope == WAL_BOOTSTRAP_SCOPE ? "cannot truncate bootstrap WAL"
                                                                : "cannot truncate database WAL");
            return -1;
        }
    }
    if (cp) {
        park_and_lock(cp);
        if (g_epoch.load() != p.epoch) return 1;
    }
    g_checkpoint_lock.assert_held();  // by *cp since park_and_lock, else by the caller
    wal_sync_drain();
    for (const std::string& n : p.dbs) db_checkpoint_set(n.c_str(), p.c);
    for (LogPlan& l : p.logs) {
        if (l.covered == 0) continue;
        if (wal_cut_finish(&l.cut, err, errlen) != 0) {
            set_err(err, errlen, l.scope == WAL_BOOTSTRAP_SCOPE ? "cannot truncate bootstrap WAL"
                                                                : "cannot truncate database WAL");
            return -1;
        }
    }
    // What start-up cut off torn tails is no longer in any log.
    wal_discarded_clear();
    g_epoch++;
    return 0;
}

// One pass of the checkpoint thread: 0, 1 (gave up: run again), -1.
int thread_pass(char* err, size_t errlen) {
    // The pass keeps slots between its steps (it looks at the dropped flag
    // at each before reading rows): none of them is handed out meanwhile.
    TableSlotHold hold(false);
    Pass p;
    p.async = true;
    std::unique_lock<KyMutex> cp(g_checkpoint_lock, std::defer_lock);
    park_and_lock(&cp);
    wal_sync_drain();
    int rc = -1;
    if (!run_unless_oom([&] {
            g_checkpoint_lock.assert_held();  // by cp
            rc = pass_snapshot(&p, err, errlen);
        })) {
        set_err(err, errlen, "oom");
        rc = -1;
    }
    cp.unlock();
    if (rc != 0) return -1;
    if (!run_unless_oom([&] { rc = pass_run(p, &cp, err, errlen); })) {
        set_err(err, errlen, "oom");
        rc = -1;
    }
    return rc;
}

void checkpoint_thread_main() {
    for (;;) {
        {
            KyMutexLock lk(g_ctl.mu);
            g_ctl.working = false;
            g_ctl.cv.notify_all();
            while (!(g_ctl.stop || g_ctl.asked > g_ctl.started)) g_ctl.cv.wait(g_ctl.mu);
            if (g_ctl.stop) return;
            g_ctl.started = g_ctl.asked;
            g_ctl.working = true;
        }
        char err[256] = "";
        int rc;
        do {
            err[0] = '\0';
            rc = thread_pass(err, sizeof err);
            {
                KyMutexLock lk(g_ctl.mu);
                // Let a holder of g_checkpoint_lock that asked us to stop
                // run its own checkpoint before this pass is tried again.
                g_ctl.working = false;
                g_ctl.cv.notify_all();
                while (!(g_ctl.stop || !g_abort.load())) g_ctl.cv.wait(g_ctl.mu);
                if (g_ctl.stop) return;
                g_ctl.working = true;
            }
        } while (rc == 1);
        if (rc != 0) fprintf(stderr, "checkpoint failed: %s\n", err[0] ? err : "unknown error");
        {
            KyMutexLock g(g_ctl.mu);
            g_ctl.finished = g_ctl.started;
            g_ctl.last_rc = rc;
            snprintf(g_ctl.last_err, sizeof g_ctl.last_err, "%s", err);
        }
        g_ctl.cv.notify_all();
    }
}

}  // namespace

void checkpoint_thread_stop(void) {
    {
        KyMutexLock g(g_ctl.mu);
        g_ctl.stop = true;
    }
    g_abort = true;
    g_ctl.cv.notify_all();
    if (g_ctl.thread.joinable()) g_ctl.thread.join();
}

namespace {

// g_ctl.mu held.
void ensure_thread_locked() REQUIRES(g_ctl.mu) {
    if (g_ctl.thread_started || g_ctl.stop) return;
    try {
        g_ctl.thread = std::thread(checkpoint_thread_main);
        g_ctl.thread_started = true;
        atexit(checkpoint_thread_stop);
    } catch (...) {
    }
}

}  // namespace

int checkpoint_all_tables(char* err, size_t errlen) {
    // A pass of the thread in progress stops first; it can give up at any of
    // its steps, and what it did not finish this checkpoint does.
    {
        KyMutexLock lk(g_ctl.mu);
        g_abort = true;
        while (g_ctl.working) g_ctl.cv.wait(g_ctl.mu);
    }
    int rc = -1;
    {
        Pass p;
        wal_sync_drain();
        if (!run_unless_oom([&] {
                g_checkpoint_lock.assert_held();  // by the caller
                rc = pass_snapshot(&p, err, errlen);
                if (rc == 0) rc = pass_run(p, nullptr, err, errlen);
            })) {
            set_err(err, errlen, "oom");
            rc = -1;
        }
        if (rc == 1) rc = 0;  // the pass gave up: the next checkpoint does its work
    }
    {
        KyMutexLock g(g_ctl.mu);
        g_abort = false;
    }
    g_ctl.cv.notify_all();
    return rc;
}

int checkpoint_try_all_tables(char* err, size_t errlen) {
    std::unique_lock<KyMutex> g(g_checkpoint_lock, std::try_to_lock);
    if (!g.owns_lock()) return 1;
    g_checkpoint_lock.assert_held();  // by g
    return checkpoint_all_tables(err, errlen);
}

void checkpoint_request(void) {
    {
        KyMutexLock g(g_ctl.mu);
        ensure_thread_locked();
        g_ctl.asked++;
    }
    g_ctl.cv.notify_all();
}

uint64_t checkpoint_request_ticket(void) {
    uint64_t ticket;
    {
        KyMutexLock g(g_ctl.mu);
        ensure_thread_locked();
        ticket = ++g_ctl.asked;
    }
    g_ctl.cv.notify_all();
    return ticket;
}

int checkpoint_wait_ticket(uint64_t ticket, char* err, size_t errlen) {
    KyMutexLock lk(g_ctl.mu);
    if (!g_ctl.thread_started) {
        set_err(err, errlen, "checkpoint thread not running");
        return -1;
    }
    while (!(g_ctl.finished >= ticket || g_ctl.stop)) g_ctl.cv.wait(g_ctl.mu);
    if (g_ctl.finished < ticket) {
        set_err(err, errlen, "server stopping");
        return -1;
    }
    if (g_ctl.last_rc != 0)
        set_err(err, errlen, g_ctl.last_err[0] ? g_ctl.last_err : "checkpoint failed");
    return g_ctl.last_rc == 0 ? 0 : -1;
}

int checkpoint_request_wait(char* err, size_t errlen) {
    return checkpoint_wait_ticket(checkpoint_request_ticket(), err, errlen);
}

int checkpoint_busy(void) {
    KyMutexLock g(g_ctl.mu);
    return g_ctl.asked > g_ctl.finished ? 1 : 0;
}

void checkpoint_note_rows_rewritten(const Table* t) {
    const long slot = t - g_tables.slots;
    if (slot >= 0 && slot < KYREL_MAX_TABLES) g_rows_rewritten[slot] = 1;
}

void checkpoint_note_schema_change(void) { g_schema_changes++; }

void checkpoint_table_files_wait(const char* internal_name) {
    char dir[512];
    table_dir_path(internal_name, dir, sizeof dir);
    KyMutexLock lk(g_files_mu);
    while (g_files_dir == dir) g_files_cv.wait(g_files_mu);
}

namespace {
uint64_t g_segment_stamps[KYREL_MAX_TABLES];  // start-up only (single thread)
}  // namespace

void checkpoint_forget_slot(int slot) {
    if (slot < 0 || slot >= KYREL_MAX_TABLES) return;
    g_rows_rewritten[slot] = 0;
    g_compact_pending[slot] = 0;
    g_cursor_held[slot] = 0;
    g_held_pins[slot] = 0;
    // Written only while one thread runs (start-up), as every reuse of a slot.
    g_segment_stamps[slot] = 0;
}

void checkpoint_note_segment_stamps(void) {
    RwReadGuard g(&g_tables.lock);
    for (int i = 0; i < KYREL_MAX_TABLES; ++i) {
        g_segment_stamps[i] = 0;
        g_cursor_held[i] = 0;  // no cursor outlives a restart
        g_held_pins[i] = 0;
        if (i >= g_tables.count) continue;
        const Table& t = g_tables.slots[i];
        table_unshared(&t);
        if (t.dropped || !t.schema.name[0]) continue;
        for (const VersionedRow* v = t.rows; v; v = v->next)
            if (v->seq > g_segment_stamps[i]) g_segment_stamps[i] = v->seq;
    }
}

namespace {

// The noted stamp of the table's slot; false when the name has no slot.
bool segment_stamp_of(const char* table, uint64_t* stamp) {
    *stamp = 0;
    if (!table || !*table) return false;
    const int slot = table_find_index(table);
    if (slot < 0) return false;
    *stamp = g_segment_stamps[slot];
    return true;
}

}  // namespace

int checkpoint_covered_by_segment(const char* table, uint64_t seq) {
    uint64_t stamp;
    return segment_stamp_of(table, &stamp) && seq <= stamp ? 1 : 0;
}

uint64_t checkpoint_segment_stamp(const char* table) {
    uint64_t stamp;
    segment_stamp_of(table, &stamp);
    return stamp;
}

uint64_t checkpoint_cursor_held_bytes(void) {
    uint64_t total = 0;
    RwReadGuard g(&g_tables.lock);
    for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i)
        if (table_live_name_listed(g_tables.slots[i])) total += g_cursor_held[i].load();
    return total;
}
