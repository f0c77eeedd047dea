// A table's maps and rows through the table: the primary-key map, its
// ordered tree, the secondary-index maps as a set, and the row reads and
// checks, each handed the table's own map, schema and version chain. The
// maps themselves (storage/maps/) know no table.
//
// Caller holds the table's lock (write for changes) unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "storage/table/table_slot.h"

struct OrderBound;
struct PkLatestEntry;
struct VersionedRow;

// ---- primary-key map (storage/maps/pk_map.h) --------------------------------
int pk_latest_map_init(Table* table) REQUIRES(table->lock);
void pk_latest_map_clear(Table* table) REQUIRES(table->lock);
// Records row as newest version of row->key unless its seq is lower than the
// stored one (equal seq replaces).  Allocation failure leaves the key out and
// marks the map incomplete.  A map not yet allocated is first built from the
// whole chain, so older versions already linked are not lost.
void pk_latest_map_update(Table* table, VersionedRow* row) REQUIRES(table->lock);
VersionedRow* pk_latest_map_get(Table* table, const char* key) REQUIRES_SHARED(table->lock);
// The map's entry of key, or NULL.
PkLatestEntry* pk_latest_map_entry(Table* table, const char* key) REQUIRES_SHARED(table->lock);
// pk_latest_map_update for a key the caller has just found absent from the
// initialised map (no change to the map since): puts the entry at the head of
// its bucket without looking the key up, exactly where the update would.
// Falls back to pk_latest_map_update when the map is not initialised.
void pk_latest_map_insert_absent(Table* table, VersionedRow* row) REQUIRES(table->lock);
// The three above for a caller that already has pk_hash_string of the key
// (worked out away from the thread that changes the table): the same
// answers and the same map.
void pk_latest_map_update_hashed(Table* table, VersionedRow* row, uint64_t key_hash)
    REQUIRES(table->lock);
VersionedRow* pk_latest_map_get_hashed(Table* table, const char* key, uint64_t key_hash)
    REQUIRES_SHARED(table->lock);
void pk_latest_map_insert_absent_hashed(Table* table, VersionedRow* row, uint64_t key_hash)
    REQUIRES(table->lock);
// pk_map_prefetch_hashed on the table's map: before n look-ups or additions.
void pk_latest_map_prefetch(const Table* table, const uint64_t* key_hashes, size_t n)
    REQUIRES_SHARED(table->lock);
// pk_map_ready_for on the table's map: before n additions in a row.
void pk_latest_map_ready_for(Table* table, size_t n) REQUIRES(table->lock);
// 1 when the map holds every key of the chain, so a miss means "no version".
int pk_latest_map_complete(const Table* table) REQUIRES_SHARED(table->lock);
// clear + init + update for every version of the chain, newest first.
int pk_latest_map_rebuild(Table* table) REQUIRES(table->lock);
// pk_latest_map_update for rows[0..n) in order, the rows just put at the
// head of a chain that held nothing else (pk_map_load: on several threads
// when there are many).
void pk_latest_map_load(Table* table, VersionedRow* const* rows, size_t n) REQUIRES(table->lock);

// ---- ordered tree of the primary-key map (storage/maps/pk_order.h) ---------
// 1 when the tree holds every key of the map in the order the comparison of
// the stored key members gives under the key column's current type.
int pk_order_usable(const Table* table) REQUIRES_SHARED(table->lock);
// Calls fn for every map entry whose key satisfies all bounds, in key order
// (descending when desc is set). fn returns 0 to go on, 1 to stop, -1 for an
// error. The result is fn's last non-zero answer, else 0. The caller has
// checked pk_order_usable under the same hold of the table's lock.
int pk_order_visit(const Table* table, const OrderBound* bounds, int bound_count, bool desc,
                   const std::function<int(PkLatestEntry*)>& fn) REQUIRES_SHARED(table->lock);

// ---- secondary-index maps (storage/maps/sec_index.h) ------------------------
void sec_index_maps_clear_all(Table* table) REQUIRES(table->lock);
void sec_index_remove_key_all(Table* table, const char* key) REQUIRES(table->lock);
// The table's maps after a failed addition: clears all maps and sets
// table->sec_maps_invalid; only a full index rebuild clears the flag
// (sec_index_maps_mark_valid, after refilling every map from the live rows).
void sec_index_maps_mark_invalid(Table* table) REQUIRES(table->lock);
void sec_index_maps_mark_valid(Table* table) REQUIRES(table->lock);
// 1 when map i of the table may answer lookups: enabled and not invalid.
int sec_index_map_usable(const Table* table, int index) REQUIRES_SHARED(table->lock);

// ---- rows (storage/maps/row_version.h, storage/maps/pk_map.h) ---------------
// Out parameters may be NULL.
int versioned_get_latest_json(Table* table, const char* key, char** out_json, uint64_t* out_seq,
                              int* out_deleted) REQUIRES_SHARED(table->lock);
int versioned_get_visible_json(Table* table, const char* key, uint64_t snapshot_seq,
                               char** out_json, uint64_t* out_seq, int* out_deleted)
    REQUIRES_SHARED(table->lock);

// 0, or -1 "bad value type for column '%s'" / "missing primary key".
int schema_validate_row_object(const Table* table, const char* row_json, char* err, size_t errlen)
    REQUIRES_SHARED(table->lock);
// Validates like schema_validate_row_object and returns in *out_row a heap copy
// of the row whose typed values are canonical JSON: bool true/false, int and
// timestamp plain decimal integers, double JSON numbers.  Non-finite and hex
// doubles and out-of-range integers are refused.
int schema_canonicalize_row_object(const Table* table, const char* row_json, char** out_row,
                                   char* err, size_t errlen) REQUIRES_SHARED(table->lock);
// 0 and the key text (pk_key_form of the row's key member), or -1 "table has
// no primary key" / "missing primary key value" / "bad value type for column
// '%s'".
int schema_get_pk_value(const Table* table, const char* row_json, char* out, size_t capacity,
                        char* err, size_t errlen) REQUIRES_SHARED(table->lock);
