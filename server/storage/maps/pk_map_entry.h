// The primary-key map's entry and map structures (storage/maps/pk_map.h has
// the operations), apart so that the map's ordered tree
// (storage/maps/pk_order.cpp) reads them without the map's operations.
//
// Entries name one another by a 32-bit reference rather than a pointer: the
// map carves its entries from blocks and keeps a directory of them, in
// chunks of PK_ENTRY_CHUNK places, a reference being the chunk's number
// (its high bits) and the place in the chunk (its low PK_ENTRY_CHUNK_BITS).
// A block takes whole chunks of its own, so a reference reads one word of
// the directory and adds the place. Entries leave a map only all at once,
// when it is cleared, so a reference stays good for the map's life.
#pragma once

#include <cstdint>

#include "storage/maps/row_version.h"

// A reference to an entry of one map; PK_ENTRY_NONE refers to none.
using PkEntryRef = uint32_t;
constexpr PkEntryRef PK_ENTRY_NONE = 0;
constexpr unsigned PK_ENTRY_CHUNK_BITS = 13;
constexpr uint32_t PK_ENTRY_CHUNK = uint32_t(1) << PK_ENTRY_CHUNK_BITS;
// Chunks a reference can name. Chunk 0 is never handed out, so no entry's
// reference is PK_ENTRY_NONE; a map whose directory is full takes no more
// keys (see pk_map.cpp), so a reference never wraps.
constexpr uint64_t PK_ENTRY_CHUNKS_MAX = (uint64_t(1) << 32) >> PK_ENTRY_CHUNK_BITS;

// An entry keeps no key of its own: its key is its newest version's
// (pk_entry_key), which the entry follows whenever a newer version of the
// key is recorded.
struct PkLatestEntry {
    VersionedRow* row;     // borrowed: owned by the table's version chain; never NULL
    PkEntryRef next;       // next entry in the bucket (walk order)
    PkEntryRef slot_next;  // next entry in the same lookup slot
    // Low 32 bits of pk_hash_string(key): the bucket (hash % 4096) and the
    // lookup slot are read from them, and a chain walk compares texts only
    // on a match.
    uint32_t hash;
    // Order of linking (1 for the first entry): within a bucket, the entry
    // linked later comes first.
    uint32_t birth;
};
static_assert(sizeof(PkLatestEntry) == 24, "an entry is three words");

// The primary-key text of an entry: its newest version's key.
inline const char* pk_entry_key(const PkLatestEntry* e) { return versioned_row_key(e->row); }

struct PkOrder;
struct PkEntryBlock;

struct PkLatestMap {
    PkEntryRef* buckets;    // walk order; NULL before first use
    uint64_t bucket_count;  // 4096 once initialised, else 0
    uint64_t entry_count;
    // Set when an allocation failure (or a full directory) left a key out;
    // until the next full rebuild a miss in the map does not prove the key
    // absent.
    int incomplete;
    PkEntryRef* slots;    // lookup table; allocated and freed with buckets
    uint64_t slot_count;  // a power of two, at least entry_count once grown
    uint64_t births;      // entries ever linked since the map was initialised
    PkOrder* order;       // ordered tree of the entries; NULL when there is none
    // The lookup table's old array while it is being emptied into slots
    // (storage/maps/hash_slots.h); NULL when no growth is under way.
    PkEntryRef* old_slots;
    uint64_t old_slot_count;
    uint64_t old_moved;  // old slots already emptied
    // The blocks the entries are carved from, newest first: entries leave the
    // map only all at once, so they are freed block by block.
    PkEntryBlock* entry_blocks;
    // The directory: entry_dir[c] is the entry of reference c *
    // PK_ENTRY_CHUNK (chunks dir_used and above, and chunk 0, are unused).
    PkLatestEntry** entry_dir;
    uint64_t dir_used;      // chunks handed out, chunk 0 counted
    uint64_t dir_capacity;  // chunks entry_dir has room for
};

// The entry r refers to in map m; NULL for PK_ENTRY_NONE.
inline PkLatestEntry* pk_map_at(const PkLatestMap* m, PkEntryRef r) {
    return r ? m->entry_dir[r >> PK_ENTRY_CHUNK_BITS] + (r & (PK_ENTRY_CHUNK - 1)) : nullptr;
}
// The first entry of bucket b (the walk's order), or NULL.
inline PkLatestEntry* pk_bucket_first(const PkLatestMap* m, uint64_t b) {
    return pk_map_at(m, m->buckets[b]);
}
// The entry after e in its bucket, or NULL.
inline PkLatestEntry* pk_bucket_next(const PkLatestMap* m, const PkLatestEntry* e) {
    return pk_map_at(m, e->next);
}

// 1 when the map holds every key of the chain, so a miss means "no version".
inline int pk_map_complete(const PkLatestMap* map) {
    return map && map->buckets && map->bucket_count && !map->incomplete;
}
