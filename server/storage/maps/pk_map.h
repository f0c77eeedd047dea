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
#include <utility>
#include <vector>

#include "storage/maps/pk_map_entry.h"

struct TableSchema;
struct VersionedRow;

constexpr uint64_t PK_MAP_BUCKETS = 4096;

// Chunks of entry references (pk_map_entry.h) a map hands out at most:
// PK_ENTRY_CHUNKS_MAX, all a reference can name. A map that has used them
// up takes no more keys and is marked incomplete, as when memory runs out.
// Tests lower it to reach that bound with few keys.
extern uint64_t g_pk_map_chunks_max;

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
// Records row as newest version of its key unless its seq is lower than the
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
// Update, get, entry and insert_absent for a caller that already has
// pk_hash_string of the key (worked out away from the thread that changes
// the table): the same answers and the same map.
void pk_map_update_hashed(PkMapRef ref, VersionedRow* row, uint64_t key_hash);
VersionedRow* pk_map_get_hashed(const PkLatestMap* map, const char* key, uint64_t key_hash);
PkLatestEntry* pk_map_entry_hashed(const PkLatestMap* map, const char* key, uint64_t key_hash);
void pk_map_insert_absent_hashed(PkMapRef ref, VersionedRow* row, uint64_t key_hash);
// Asks for the lookup slots and bucket heads of n keys (their
// pk_hash_string values), and the first entries of the slots, to be brought
// into the cache, so that the look-ups or additions of a batch that follow
// one another wait for memory once rather than once per key. Changes nothing.
void pk_map_prefetch_hashed(const PkLatestMap* map, const uint64_t* key_hashes, size_t n);
// Before n additions in a row: the lookup table's growth under way moves
// on as far as they would move it, at once (see hash_slots.h).
void pk_map_ready_for(PkLatestMap* map, size_t n);
// The stretches of memory the map's entries lie in (start, count), each
// entry of the map in exactly one; empty when the map is not initialised.
// Throws std::bad_alloc.
void pk_map_entry_spans(const PkLatestMap* map,
                        std::vector<std::pair<const PkLatestEntry*, size_t>>* out);
// clear + init + update for every version of the chain, newest first.
int pk_map_rebuild(PkMapRef ref);
// pk_map_update for rows[0], rows[1], ... rows[n - 1] in that order, where
// the rows were just put at the head of ref.rows, which held nothing else,
// and the map holds no entry: the same entries, walk order, births, lookups
// and ordered tree. A large load of distinct keys is linked on several
// threads (each owning a share of the buckets and lookup slots), with its
// entries carved from one block; anything else (a repeated key, a small
// load, memory running out) takes the one-by-one path.
void pk_map_load(PkMapRef ref, VersionedRow* const* rows, size_t n);
// Loads below this many rows are linked one by one.
constexpr size_t PK_MAP_LOAD_SPLIT_MIN = 4096;

// The newest version of key (the newest at or below snapshot_seq) found
// through the map, or by walking the chain rows when the map is not complete
// (or, for a snapshot, when the newest version is newer than it). The chain
// holds each key's versions newest first: the walk takes the first match.
// Caller holds the owning table's lock.  Out parameters may be NULL.
// versioned_get_latest_json and versioned_get_visible_json
// (storage/table/table_maps.h) ask them of a table.
int versioned_latest_json(const PkLatestMap* map, const VersionedRow* rows, const char* key,
                          char** out_json, uint64_t* out_seq, int* out_deleted);
int versioned_visible_json(const PkLatestMap* map, const VersionedRow* rows, const char* key,
                           uint64_t snapshot_seq, char** out_json, uint64_t* out_seq,
                           int* out_deleted);

// 0 when the n keys are pairwise distinct, else -1 "duplicate primary key in
// batch" ("oom" when the sort array cannot be allocated).
int batch_check_duplicate_keys(const char* const* keys, int n, char* err, size_t errlen);
