// The table slot: a table's schema, version chain, maps and lock, apart from
// the table array (storage/table/table.h) so that the operations on a slot's
// maps (storage/table/table_maps.cpp) read it without the table array.
#pragma once

#include <cstdint>

#include "base/locks.h"
#include "storage/maps/pk_map_entry.h"
#include "storage/maps/schema.h"
#include "storage/maps/sec_index.h"

struct VersionedRow;

constexpr int KYREL_MAX_TABLES = 128;
constexpr int KYREL_MAX_INDEXES = 32;

struct Table {
    TableSchema schema;
    uint32_t dropped;
    VersionedRow* rows;  // newest first, all keys in one chain
    PkLatestMap pk_map;
    uint64_t row_memory_bytes;
    uint64_t active_segment;  // 0 = none yet
    uint64_t next_segment;    // 1 for a new table
    int32_t index_count;
    IndexDef indexes[KYREL_MAX_INDEXES];
    SecIndexMap sec_maps[KYREL_MAX_INDEXES];  // map i belongs to indexes[i]
    KyRwLock lock;                            // guards every field of the slot
    // 1 after a failed index-map addition: the maps may be partial and must not
    // answer lookups until a full rebuild (sec_index_maps_mark_valid).
    uint32_t sec_maps_invalid;
    // 1 after a failed write to an index file: the .idx files may miss events,
    // so lookups do not read them until a rebuild has rewritten them all.
    uint32_t index_files_stale;
};
