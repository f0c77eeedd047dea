// Index definitions and in-memory secondary-index maps.
//
// A SecIndexMap is a two-way hash map (pk_hash_string) between index values
// and the primary keys of the live rows carrying them. It is a cache of the
// index file: when it is not enabled, or the table's sec_maps_invalid flag is
// set, lookups read the index file instead.
//
// Value side: every value entry sits in one of 4096 buckets (hash % 4096, new
// values at the head), the order in which index scans walk the values, and in
// a lookup table (storage/maps/hash_slots.h) that grows with the number of values
// (a few slots per addition, so no addition re-links the whole table).
// Each value lists its keys newest first. Key side: a growable lookup table
// (two keys a slot) from key to its node in its value's list, so a key is
// taken out of its list in one step however many keys share its value. The
// key's value itself is found by going back to the first node of the list
// (sec_index_map_get_value, and sec_index_map_set for a key already held),
// which the table's writes do not need: they take a key out before adding
// it again.
// No locks of their own: guarded by the owning table's rwlock. The maps know
// no table; what concerns all the maps of a table is storage/table/table_maps.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/maps/sec_index_entry.h"

constexpr int KYREL_MAX_INDEX_COLUMNS = 8;
constexpr uint64_t SEC_INDEX_BUCKETS = 4096;

struct IndexColumn {
    char name[64];
    int32_t ascending;    // 1 ASC, 0 DESC
    int32_t nulls_first;  // 1 NULLS FIRST, 0 NULLS LAST
};

struct IndexDef {
    char name[64];
    char column[64];  // leading column, kept equal to columns[0].name
    char method[16];  // "btree" by default
    int32_t column_count;
    IndexColumn columns[KYREL_MAX_INDEX_COLUMNS];
    int32_t fillfactor;         // 1..100, 100 by default
    int32_t deduplicate_items;  // 1 by default
    int32_t unique;             // 1 unique, else 0
};

void indexdef_init(IndexDef* def);
void indexdef_ensure_defaults(IndexDef* def);
const char* index_direction_name(int flag);  // "ASC" / "DESC"
const char* index_nulls_name(int flag);      // "FIRST" / "LAST"

int sec_index_map_init(SecIndexMap* map);
void sec_index_map_clear(SecIndexMap* map);
SecIndexValueEntry* sec_index_find_value_entry(SecIndexMap* map, const char* value);
// Value side only: adds key at the head of value's list unless it is there.
// For a key whose entry has no node under value the list is searched.
int sec_index_value_add_key(SecIndexMap* map, const char* value, const char* key);
// Value side only: takes key out of value's list, and the value out of the
// map when that was its last key. The key side keeps the key's value (a copy
// of its own from then on; when that copy cannot be made, the key side
// forgets the key too).
void sec_index_value_remove_key(SecIndexMap* map, const char* value, const char* key);
// key -> value on both sides, moving the key when its value changed; -1 on
// allocation failure, with the map as it was. Searches no value's list for
// the key: it relies on keys reaching them through itself.
int sec_index_map_set(SecIndexMap* map, const char* key, const char* value);
void sec_index_map_remove(SecIndexMap* map, const char* key);
// Fills a map that holds no value yet (made by sec_index_map_init) with n
// pairs keys[i] -> values[i] (a NULL value leaves the key out), the keys all
// distinct. Every walk and look-up then finds what sec_index_map_set called
// for i = 0, 1, ... would have left: each bucket's values newest first, each
// value's keys newest first, the ordered tree (when the map has one) holding
// every value. The pairs are shared among several threads by value bucket,
// and their entries carved from blocks the map keeps until it is cleared (an
// entry taken out earlier stays in its block), not allocated one by one.
// -1 when memory ran out: the map holds a part of the pairs and is to be
// cleared. key_hashes, when given, holds the low 32 bits of
// pk_hash_string(keys[i]) (all the key side's slots are read from), so that
// the keys are not hashed again.
int sec_index_map_fill(SecIndexMap* map, const char* const* keys, const char* const* values,
                       size_t n, const uint32_t* key_hashes = nullptr);
// The key's current value on the key side, or NULL.
const char* sec_index_map_get_value(SecIndexMap* map, const char* key);

// 1 when the map has been created (sec_index_map_init) and is enabled.
int sec_index_map_ready(const SecIndexMap* map);
