// Primary-key map: primary-key text -> newest VersionedRow (tombstones
// included), allocated on first use.
//
// Every entry is linked twice:
// - into one of 4096 buckets (bucket = hash % 4096, new keys at the head),
//   which fix the order in which the map is walked: scans, unique checks and
//   cursor snapshots visit buckets from 0, each chain in order, so the order
//   of rows in replies never depends on the map's size;
// - into a lookup table (storage/maps/hash_slots.h) that grows with the number of
//   keys, a few slots per addition, so finding a key costs the same at any
//   table size and no addition pays for re-linking the whole table;
// - into an ordered tree (storage/maps/pk_order.h) for ranges and key order.
// No lock of its own: callers hold the owning table's lock (write for changes).
// The map knows no table: it is handed the map, the schema its keys follow
// and the version chain it indexes (PkMapRef); storage/table/table_maps.h has
// the same operations on a Table.
#pragma once

#include <cstddef>
#include <cstdint>

struct TableSchema;
struct VersionedRow;

constexpr uint64_t PK_MAP_BUCKETS = 4096;

struct PkLatestEntry {
    // The primary-key text: the key of row, in row's own block (the entry
    // follows row whenever a newer version of the key is recorded).
    char* key;
    VersionedRow* row;         // borrowed: owned by the table's version chain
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

// 1 when a walk of the map (buckets from 0, each chain in order) meets a
// before b.
inline bool pk_walk_before(const PkLatestEntry* a, const PkLatestEntry* b) {
    const uint64_t ba = a->hash % PK_MAP_BUCKETS, bb = b->hash % PK_MAP_BUCKETS;
    return ba != bb ? ba < bb : a->birth > b->birth;
}

// FNV-1a style 64-bit hash, offset basis 0x14650fb0739d0383, prime
// 0x100000001b3; NULL hashes like "".  Bucket = hash % 4096.
uint64_t pk_hash_string(const char* text);

// What the operations that add entries work on: the map, the schema of the
// keys (its primary key's name and type feed the ordered tree) and the
// newest version of the chain the map indexes (walked by a rebuild).
struct PkMapRef {
    PkLatestMap* map;
    const TableSchema* schema;
    VersionedRow* rows;
};

int pk_map_init(PkLatestMap* map);
void pk_map_clear(PkLatestMap* map);
// Records row as newest version of row->key unless its seq is lower than the
// stored one (equal seq replaces).  Allocation failure leaves the key out and
// marks the map incomplete.  A map not yet allocated is first built from the
// whole chain, so older versions already linked are not lost.
void pk_map_update(PkMapRef ref, VersionedRow* row);
VersionedRow* pk_map_get(const PkLatestMap* map, const char* key);
// The map's entry of key, or NULL.
PkLatestEntry* pk_map_entry(const PkLatestMap* map, const char* key);
// pk_map_update for a key the caller has just found absent from the
// initialised map (no change to the map since): puts the entry at the head of
// its bucket without looking the key up, exactly where the update would.
// Falls back to pk_map_update when the map is not initialised.
void pk_map_insert_absent(PkMapRef ref, VersionedRow* row);
// The three above for a caller that already has pk_hash_string of the key
// (worked out away from the thread that changes the table): the same
// answers and the same map.
void pk_map_update_hashed(PkMapRef ref, VersionedRow* row, uint64_t key_hash);
VersionedRow* pk_map_get_hashed(const PkLatestMap* map, const char* key, uint64_t key_hash);
void pk_map_insert_absent_hashed(PkMapRef ref, VersionedRow* row, uint64_t key_hash);
// 1 when the map holds every key of the chain, so a miss means "no version".
int pk_map_complete(const PkLatestMap* map);
// clear + init + update for every version of the chain, newest first.
int pk_map_rebuild(PkMapRef ref);

// 0 when the n keys are pairwise distinct, else -1 "duplicate primary key in
// batch" ("oom" when the sort array cannot be allocated).
int batch_check_duplicate_keys(const char* const* keys, int n, char* err, size_t errlen);
