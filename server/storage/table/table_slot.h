// The table slot: a table's schema, version chain, maps and lock, apart from
// the table array (storage/table/table.h) so that the operations on a slot's
// maps (storage/table/table_maps.cpp) read it without the table array.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/locks.h"
#include "storage/maps/pk_map_entry.h"
#include "storage/maps/schema.h"
#include "storage/maps/sec_index.h"

struct VersionedRow;

constexpr int KYREL_MAX_TABLES = 128;
constexpr int KYREL_MAX_INDEXES = 32;

// Every field is read with `lock` held (shared or exclusive) and written with
// it held exclusively. The reaches without it each say why at one named
// place: a look-up under g_tables.lock reads the name and the dropped flag
// (table_live_name_listed, table.h); a holder of g_checkpoint_lock reads the
// schema and the index definitions (storage/files/checkpoint_lock.h); a slot
// no other thread can reach (table_unshared, below); a lambda run inside its
// caller's hold names it (KyRwLock::assert_held, base/locks.h).
struct Table {
    TableSchema schema GUARDED_BY(lock);
    uint32_t dropped GUARDED_BY(lock);
    VersionedRow* rows GUARDED_BY(lock);  // newest first, all keys in one chain
    PkLatestMap pk_map GUARDED_BY(lock);
    uint64_t row_memory_bytes GUARDED_BY(lock);
    uint64_t active_segment GUARDED_BY(lock);  // 0 = none yet
    uint64_t next_segment GUARDED_BY(lock);    // 1 for a new table
    int32_t index_count GUARDED_BY(lock);
    IndexDef indexes[KYREL_MAX_INDEXES] GUARDED_BY(lock);
    SecIndexMap sec_maps[KYREL_MAX_INDEXES] GUARDED_BY(lock);  // map i belongs to indexes[i]
    KyRwLock lock;                                             // guards every field of the slot
    // 1 after a failed index-map addition: the maps may be partial and must not
    // answer lookups until a full rebuild (sec_index_maps_mark_valid).
    uint32_t sec_maps_invalid GUARDED_BY(lock);
    // 1 after a failed write to an index file: the .idx files may miss events,
    // so lookups do not read them until a rebuild has rewritten them all.
    // Nothing is appended to them meanwhile.
    uint32_t index_files_stale GUARDED_BY(lock);
    // The lists on disk that name the table and its indexes, and whether
    // they are behind: no file in a table's directory is written before the
    // list that names it (storage/files/index_file.cpp), so start-up never
    // takes a file the server wrote for one whose list was lost.
    // 1 while the catalog on disk may not list the table (created since its
    // database's last catalog save that succeeded). Set when the slot is
    // handed out, cleared by the catalog loader and by a catalog save.
    // Atomic: a catalog save clears it holding g_tables.lock alone.
    std::atomic<uint8_t> catalog_unlisted{0};
    // 1 while indexes.meta on disk may not hold the table's definitions (its
    // last write failed, or waited for the catalog). Atomic: a checkpoint
    // writes indexes.meta under a read hold of the lock.
    std::atomic<uint8_t> indexes_meta_unsaved{0};
};

// Called before the fields of a slot that no other thread can reach are used
// without its lock: at start-up while the stored tables are loaded, before
// any other thread exists; a slot just handed out, while g_tables.lock is
// still held for writing (nobody has found it yet); a Table of the caller's
// own that is never published. It tells the lock analysis so; nothing
// happens at run time.
inline void table_unshared(const Table* t) ASSERT_CAPABILITY(t->lock) { (void)t; }
