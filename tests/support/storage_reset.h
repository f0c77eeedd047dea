// Forgetting the server's in-memory storage state as a process exit would,
// for code that loads the same data directory again in one process (unit
// tests of the storage files, the fuzz targets of their readers). Header
// only, no test framework: link kyrel_server_core.
#pragma once

#include <pthread.h>

#include <cstring>

#include "base/stats.h"
#include "runtime/wal_replay.h"
#include "storage/ddl/checkpoint.h"
#include "storage/files/catalog.h"
#include "storage/files/db_registry.h"
#include "storage/files/index_file.h"
#include "storage/files/segment.h"
#include "storage/files/wal.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/sec_index.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace kyrel_storage {

// Every table, sequence and checkpoint figure back to the state before the
// first loader ran; the WAL writers are closed.
inline void drop_memory_state() {
    wal_writer_close();
    for (int i = 0; i < g_tables.count; ++i) {
        Table& t = g_tables.slots[i];
        free_versioned_rows_chain(t.rows);
        pk_latest_map_clear(&t);
        sec_index_maps_clear_all(&t);
        t.lock.destroy();
        memset(static_cast<void*>(&t), 0, sizeof t);  // its atomics as well: all zero
    }
    g_tables.count = 0;
    memset(g_tables.dropped_as, 0, sizeof g_tables.dropped_as);
    memset(g_tables.rows_freed, 0, sizeof g_tables.rows_freed);
    g_tables.awaiting_free = 0;
    g_tables.awaiting_bytes = 0;
    table_shapes_changed();  // no table resolved before stands for a slot now
    g_seq.next = 1;
    g_checkpoint_seq = 0;
    memset(g_db_checkpoints.items, 0, sizeof g_db_checkpoints.items);
    g_db_checkpoints.count = 0;
    g_mem.bytes = 0;
}

// The storage part of start-up in the server's order: loaders, log replay,
// index rebuild. -1 with the message when a loader refuses the directory
// (as the server then refuses to start); replay and rebuild report on
// standard error.
inline int load_storage(char* err, size_t errlen) {
    if (databases_load(err, errlen) != 0 || checkpoint_meta_load(err, errlen) != 0 ||
        db_checkpoint_load_all(err, errlen) != 0 || catalog_load(err, errlen) != 0 ||
        manifests_load(err, errlen) != 0 || load_indexes_meta(err, errlen) != 0 ||
        load_segments(err, errlen) != 0)
        return -1;
    char ignored[256];
    replay_wal(ignored, sizeof ignored);
    rebuild_all_indexes(ignored, sizeof ignored);
    return 0;
}

}  // namespace kyrel_storage
