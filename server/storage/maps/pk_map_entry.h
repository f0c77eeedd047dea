// The primary-key map's entry and map structures (storage/maps/pk_map.h has
// the operations), apart so that the map's ordered tree
// (storage/maps/pk_order.cpp) reads them without the map's operations.
#pragma once

#include <cstdint>

#include "storage/maps/row_version.h"

// An entry keeps no key of its own: its key is its newest version's
// (pk_entry_key), which the entry follows whenever a newer version of the
// key is recorded.
struct PkLatestEntry {
    VersionedRow* row;         // borrowed: owned by the table's version chain; never NULL
    PkLatestEntry* next;       // next entry in the bucket (walk order)
    PkLatestEntry* slot_next;  // next entry in the same lookup slot
    // Low 32 bits of pk_hash_string(key): the bucket (hash % 4096) and the
    // lookup slot are read from them, and a chain walk compares texts only
    // on a match.
    uint32_t hash;
    // Order of linking (1 for the first entry): within a bucket, the entry
    // linked later comes first.
    uint32_t birth;
};

// The primary-key text of an entry: its newest version's key.
inline const char* pk_entry_key(const PkLatestEntry* e) { return versioned_row_key(e->row); }

struct PkOrder;
struct PkEntryBlock;

struct PkLatestMap {
    PkLatestEntry** buckets;  // walk order; NULL before first use
    uint64_t bucket_count;    // 4096 once initialised, else 0
    uint64_t entry_count;
    // Set when an allocation failure left a key out; until the next full
    // rebuild a miss in the map does not prove the key absent.
    int incomplete;
    PkLatestEntry** slots;  // lookup table; allocated and freed with buckets
    uint64_t slot_count;    // a power of two, at least entry_count once grown
    uint64_t births;        // entries ever linked since the map was initialised
    PkOrder* order;         // ordered tree of the entries; NULL when there is none
    // The lookup table's old array while it is being emptied into slots
    // (storage/maps/hash_slots.h); NULL when no growth is under way.
    PkLatestEntry** old_slots;
    uint64_t old_slot_count;
    uint64_t old_moved;  // old slots already emptied
    // The blocks the entries are carved from, newest first: entries leave the
    // map only all at once, so they are freed block by block.
    PkEntryBlock* entry_blocks;
};

// 1 when the map holds every key of the chain, so a miss means "no version".
inline int pk_map_complete(const PkLatestMap* map) {
    return map && map->buckets && map->bucket_count && !map->incomplete;
}
