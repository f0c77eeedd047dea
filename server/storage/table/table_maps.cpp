// A table's maps and rows through the table: each operation hands the map
// layer the table's own map, schema and version chain. See table_maps.h.
#include "storage/table/table_maps.h"

#include "base/locks.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/pk_order.h"
#include "storage/maps/row_version.h"
#include "storage/maps/sec_index.h"
#include "storage/table/table_slot.h"

namespace {

// The primary-key map of the table as it is now: the chain head is read at
// each call, so a rebuild walks the chain the table holds at that moment.
PkMapRef pk_ref(Table* table) REQUIRES_SHARED(table->lock) {
    return {&table->pk_map, &table->schema, table->rows};
}

}  // namespace

// ---- primary-key map --------------------------------------------------------

int pk_latest_map_init(Table* table) { return table ? pk_map_init(&table->pk_map) : -1; }

// Every wrapper here treats a null table the same way: those returning nothing do nothing, and the
// rest return -1, nullptr or 0, so a null table reads like an empty or unusable map.
void pk_latest_map_clear(Table* table) {
    if (table) pk_map_clear(&table->pk_map);
}

// The update goes through pk_ref rather than the bare map because a map not yet allocated is first
// filled from the whole chain, which needs the chain head and schema.
void pk_latest_map_update(Table* table, VersionedRow* row) {
    if (table) pk_map_update(pk_ref(table), row);
}

// key_hash must be pk_hash_string of row's key; the map layer uses it instead of hashing again, so
// a mismatched hash would place the entry in another bucket.
void pk_latest_map_update_hashed(Table* table, VersionedRow* row, uint64_t key_hash) {
    if (table) pk_map_update_hashed(pk_ref(table), row, key_hash);
}

// This also takes pk_ref, since an uninitialised map falls back to the full update, which walks
// the chain.
void pk_latest_map_insert_absent(Table* table, VersionedRow* row) {
    if (table) pk_map_insert_absent(pk_ref(table), row);
}

void pk_latest_map_insert_absent_hashed(Table* table, VersionedRow* row, uint64_t key_hash) {
    if (table) pk_map_insert_absent_hashed(pk_ref(table), row, key_hash);
}

// Look-ups only read the map and never build it, so they get the bare map without schema or chain.
PkLatestEntry* pk_latest_map_entry(Table* table, const char* key) {
    return table ? pk_map_entry(&table->pk_map, key) : nullptr;
}

VersionedRow* pk_latest_map_get(Table* table, const char* key) {
    return table ? pk_map_get(&table->pk_map, key) : nullptr;
}

VersionedRow* pk_latest_map_get_hashed(Table* table, const char* key, uint64_t key_hash) {
    return table ? pk_map_get_hashed(&table->pk_map, key, key_hash) : nullptr;
}

void pk_latest_map_prefetch(const Table* table, const uint64_t* key_hashes, size_t n) {
    if (table) pk_map_prefetch_hashed(&table->pk_map, key_hashes, n);
}

void pk_latest_map_ready_for(Table* table, size_t n) {
    if (table) pk_map_ready_for(&table->pk_map, n);
}

// A null table answers 0, "not complete", so a miss is never taken to mean the key has no version.
int pk_latest_map_complete(const Table* table) {
    return table ? pk_map_complete(&table->pk_map) : 0;
}

void pk_latest_map_load(Table* table, VersionedRow* const* rows, size_t n) {
    if (table) pk_map_load(pk_ref(table), rows, n);
}

// The rebuild walks the chain head as read at this call, newest first.
int pk_latest_map_rebuild(Table* table) { return table ? pk_map_rebuild(pk_ref(table)) : -1; }

// ---- ordered tree of the primary-key map ------------------------------------

int pk_order_usable(const Table* table) {
    // A null table answers 0, so a caller that checks this first never reaches pk_order_visit with
    // one.
    return table ? pk_order_map_usable(&table->pk_map, &table->schema) : 0;
}

int pk_order_visit(const Table* table, const OrderBound* bounds, int bound_count, bool desc,
                   const std::function<int(PkLatestEntry*)>& fn) {
    // There is no null check here: the table must be non-null, which the required earlier
    // pk_order_usable check ensures.
    return pk_order_map_visit(&table->pk_map, bounds, bound_count, desc, fn);
}

// ---- secondary-index maps ---------------------------------------------------

void sec_index_maps_clear_all(Table* table) {
    if (!table) return;
    // All KYREL_MAX_INDEXES maps are cleared, not just the first index_count.
    for (int i = 0; i < KYREL_MAX_INDEXES; ++i) sec_index_map_clear(&table->sec_maps[i]);
}

void sec_index_remove_key_all(Table* table, const char* key) {
    if (!table || !key) return;
    // Removal touches only maps of existing indexes, capped at the array size; with index_count 3
    // only maps 0, 1 and 2 are visited.
    int n = table->index_count < KYREL_MAX_INDEXES ? table->index_count : KYREL_MAX_INDEXES;
    for (int i = 0; i < n; ++i) sec_index_map_remove(&table->sec_maps[i], key);
}

void sec_index_maps_mark_invalid(Table* table) {
    if (!table) return;
    // Clearing drops the partial entries; the flag then keeps sec_index_map_usable at 0 even for
    // maps that later report ready.
    sec_index_maps_clear_all(table);
    table->sec_maps_invalid = 1;
}

void sec_index_maps_mark_valid(Table* table) {
    if (table) table->sec_maps_invalid = 0;
}

int sec_index_map_usable(const Table* table, int index) {
    // With index_count 5, index 5 is refused here although it is below KYREL_MAX_INDEXES.
    if (!table || index < 0 || index >= KYREL_MAX_INDEXES || index >= table->index_count) return 0;
    if (table->sec_maps_invalid) return 0;
    return sec_index_map_ready(&table->sec_maps[index]);
}

// ---- rows -------------------------------------------------------------------

int versioned_get_latest_json(Table* table, const char* key, char** out_json, uint64_t* out_seq,
                              int* out_deleted) {
    // A null table hands a null map and null chain to the row layer, which decides the answer.
    return versioned_latest_json(table ? &table->pk_map : nullptr, table ? table->rows : nullptr,
                                 key, out_json, out_seq, out_deleted);
}

int versioned_get_visible_json(Table* table, const char* key, uint64_t snapshot_seq,
                               char** out_json, uint64_t* out_seq, int* out_deleted) {
    // Which version counts as visible at snapshot_seq is decided entirely by
    // versioned_visible_json.
    return versioned_visible_json(table ? &table->pk_map : nullptr, table ? table->rows : nullptr,
                                  key, snapshot_seq, out_json, out_seq, out_deleted);
}

int schema_validate_row_object(const Table* table, const char* row_json, char* err, size_t errlen) {
    // A null table hands a null schema on to the schema layer.
    return schema_validate_row_with_schema(table ? &table->schema : nullptr, row_json, err, errlen);
}

int schema_canonicalize_row_object(const Table* table, const char* row_json, char** out_row,
                                   char* err, size_t errlen) {
    return schema_canonicalize_row_with_schema(table ? &table->schema : nullptr, row_json, out_row,
                                               err, errlen);
}

int schema_get_pk_value(const Table* table, const char* row_json, char* out, size_t capacity,
                        char* err, size_t errlen) {
    return schema_pk_value_text(table ? &table->schema : nullptr, row_json, out, capacity, err,
                                errlen);
}
