// g_checkpoint_lock: no change is applied or logged while a checkpoint
// chooses its number or ends a log's cut. The rule, and who holds it, is
// storage/ddl/checkpoint.h; the lock order is storage/table/lock_order.h.
// It is declared here, below the checkpoint, because the files it guards
// (the logs, the checkpoint numbers, the databases registry) name it in
// their lock annotations.
#pragma once

#include "base/locks.h"
#include "storage/table/table_slot.h"

extern KyMutex g_checkpoint_lock;

// A table's schema for a holder of g_checkpoint_lock that does not hold the
// table's lock (the catalog writer, the checkpoint's look at the schemas):
// a schema is written only with g_checkpoint_lock held as well as the
// table's lock (CREATE and DROP TABLE, ALTER TABLE), or at start-up (the
// loaders and replay) before any other thread exists.
inline const TableSchema& table_schema_settled(const Table& t)
    REQUIRES(g_checkpoint_lock) NO_THREAD_SAFETY_ANALYSIS {
    return t.schema;
}

// A table's index definitions (and their count) for a holder of
// g_checkpoint_lock that does not hold the table's lock: they are added and
// taken away (CREATE and DROP INDEX, DROP TABLE) only with
// g_checkpoint_lock held as well as the table's lock, or at start-up; an
// index rebuild, under the table's lock alone, reads them.
inline const IndexDef* table_indexes_settled(const Table& t, int* count)
    REQUIRES(g_checkpoint_lock) NO_THREAD_SAFETY_ANALYSIS {
    *count = t.index_count;
    return t.indexes;
}
