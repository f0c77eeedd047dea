// Tables: the global table array of table slots (storage/table/table_slot.h;
// their schema is storage/maps/schema.h) and look-up by internal name. The
// operations that change a table as a whole (create, ALTER TABLE, DROP TABLE,
// DROP INDEX) are storage/ddl/table_ddl.h.
//
// Lock order: storage/table/lock_order.h.
// Slots are handed out in order; a slot is live while dropped == 0 and
// schema.name is not empty. A dropped table's rows are freed, and its slot
// handed to a new table, once no thread that found it can still reach it
// (storage/table/slot_holds.h).
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "base/locks.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/schema.h"
#include "storage/maps/sec_index.h"
#include "storage/table/table_slot.h"

// The table slots: slots[0 .. count) have been handed out.
struct TableList {
    KyRwLock lock = {PTHREAD_RWLOCK_INITIALIZER};    // lock order: storage/table/lock_order.h
    Table slots[KYREL_MAX_TABLES] GUARDED_BY(lock);  // a slot's fields by its own lock
    int32_t count GUARDED_BY(lock) = 0;
    // Of a dropped slot: its drop's number (table_drops_next; 0 for a slot
    // never dropped, or handed out again), and whether its rows, which the
    // slot keeps until nobody can reach them, are freed already.
    uint64_t dropped_as[KYREL_MAX_TABLES] GUARDED_BY(lock) = {};
    bool rows_freed[KYREL_MAX_TABLES] GUARDED_BY(lock) = {};
    // The rows of dropped slots not freed yet: slots (changed under lock,
    // read without it to skip the walk) and their row bytes.
    std::atomic<int32_t> awaiting_free{0};
    uint64_t awaiting_bytes GUARDED_BY(lock) = 0;
};
extern TableList g_tables;

// The name of a live slot, or nullptr for a slot dropped or not in use, for a
// look-up that holds g_tables.lock but not the slot's own lock. dropped and
// schema.name are written only with g_tables.lock held for writing as well as
// the slot's lock (or before the slot is handed out): by the slot's hand-out
// and by DROP TABLE. ALTER TABLE, which holds only the slot's lock, stores the
// rest of the schema and leaves the name alone.
inline const char* table_live_name_listed(const Table& t)
    REQUIRES_SHARED(g_tables.lock) NO_THREAD_SAFETY_ANALYSIS {
    return t.dropped || !t.schema.name[0] ? nullptr : t.schema.name;
}

// The shapes generation: raised after every change of what a table is (a
// slot handed out or dropped, its columns altered, an index added or taken
// away), by the thread that made the change, after making it. A reader that
// notes the generation while it holds a table's lock, and then reads the
// table's schema and index definitions, knows they are unchanged as long as
// the generation is the same; a slot it found live is then still live.
uint64_t table_shapes_generation();
void table_shapes_changed();

// Slot of the live table whose internal name equals the canonicalised argument
// case-insensitively, or -1.  The _unlocked form expects g_tables.lock held.
int table_find_index_unlocked(const char* internal_name) REQUIRES_SHARED(g_tables.lock);
int table_find_index(const char* internal_name);
// The live table of that internal name, or nullptr with "table not found"
// (err may be NULL).
Table* table_find_live(const char* internal_name, char* err, size_t errlen);

// 1 when the table holds a live (not deleted) version of key.
// Takes g_tables.lock and the table's read lock itself.
int table_key_exists_live(const char* internal_name, const char* key);
// Under the table's read lock (after the look-up, never both locks at once):
// a heap copy of the newest version's JSON of key and its deleted flag. -1
// with "table not found" or "row not found".
int table_get_latest_row_by_key(const char* table_name, const char* key, char** out_json,
                                int* out_deleted, char* err, size_t errlen);

// Hands out slot g_tables.count for a new live table (schema copied, name set
// to the canonicalised internal name, empty chain, maps zeroed, pk map and lock
// initialised); once all 128 are out, a dropped slot that no thread can
// reach any more (its rows freed) instead, the calling thread left out.
// Returns the slot or -1 "too many tables".  Caller holds
// g_tables.lock for writing.  Used by table_create (storage/ddl/table_ddl.h) and
// the catalog loader.
int table_alloc_slot_unlocked(const char* internal_name, const TableSchema* schema, char* err,
                              size_t errlen) REQUIRES(g_tables.lock);

// DROP TABLE of slot, with g_tables.lock held for writing and the slot's
// own lock: takes the drop's number; the slot keeps its rows until
// table_free_dropped frees them.
void table_slot_dropped_unlocked(int slot) REQUIRES(g_tables.lock);
// Frees the rows (versions, key map) of every dropped table that no reader
// can reach any more (slot_holds.h), giving their memory back; except_self
// leaves the calling thread's own announcement out (a thread that dropped a
// table holds no pointer of it). Returns the bytes freed. Any thread; takes
// g_tables.lock and the slots' locks.
uint64_t table_free_dropped(bool except_self);
// The row bytes of dropped tables waiting to be freed.
uint64_t table_dropped_bytes();
// Whether table_alloc_slot_unlocked would find a slot.
bool table_slot_free_unlocked() REQUIRES_SHARED(g_tables.lock);

// Caller holds the table's lock.
int table_index_uses_column(const Table* table, const char* column) REQUIRES_SHARED(table->lock);

// The read locks of the two tables of one statement (a JOIN), held together
// from construction to the end of the scope. They are taken in slot order,
// the lower slot first, the order every holder of two table locks keeps
// (storage/table/lock_order.h); a table joined with itself is locked once,
// since a second read hold of one lock would wait behind a waiting writer.
class SCOPED_CAPABILITY TablePairReadGuard {
  public:
    TablePairReadGuard(Table* a, Table* b)
        ACQUIRE_SHARED(a->lock, b->lock) NO_THREAD_SAFETY_ANALYSIS
        : first_(a < b ? a : b),
          second_(a == b ? nullptr : (a < b ? b : a)) {
        first_->lock.lock_shared();
        if (second_) second_->lock.lock_shared();
    }
    ~TablePairReadGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (second_) second_->lock.unlock_shared();
        first_->lock.unlock_shared();
    }
    TablePairReadGuard(const TablePairReadGuard&) = delete;
    TablePairReadGuard& operator=(const TablePairReadGuard&) = delete;

  private:
    Table* first_;
    Table* second_;
};
