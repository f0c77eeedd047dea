// Primary-key map: the newest version of each key of a table.
#include "storage/pk_map.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/err.h"
#include "storage/hash_slots.h"
#include "storage/pk_order.h"
#include "storage/row_version.h"
#include "storage/table.h"

// Mixes each byte in by xor, then multiply, so NULL gives the seed unchanged. Callers keep only
// the low 32 bits, both for the bucket and for the lookup slot.
uint64_t pk_hash_string(const char* text) {
    uint64_t h = 0x14650fb0739d0383ULL;
    if (!text) return h;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        h ^= *p;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// A block of entries carved in order; blocks grow from 16 entries to 4096,
// so a small table holds little and a large one few blocks.
struct PkEntryBlock {
    // Blocks form a chain newest first through prev, which clearing walks to free them all.
    PkEntryBlock* prev;
    uint32_t used;
    uint32_t capacity;
    // capacity entries follow the header
    PkLatestEntry* entries() { return reinterpret_cast<PkLatestEntry*>(this + 1); }
};

namespace {

uint64_t entry_hash(const PkLatestEntry* e) { return e->hash; }

HashSlotsRef<PkLatestEntry> lookup_table(PkLatestMap& m) {
    return {m.slots, m.slot_count, m.old_slots, m.old_slot_count, m.old_moved};
}

// Entries are never freed one by one, only with their block. Capacities go 16, 32, 64 and so on,
// so the fifth block holds 256 and every block from the ninth on holds 4096. A failed malloc
// leaves the current block as it was and returns NULL.
PkLatestEntry* alloc_entry(PkLatestMap& m) {
    PkEntryBlock* b = m.entry_blocks;
    if (!b || b->used == b->capacity) {
        const uint32_t cap = !b ? 16 : (b->capacity < 4096 ? b->capacity * 2 : 4096);
        PkEntryBlock* nb =
            static_cast<PkEntryBlock*>(malloc(sizeof(PkEntryBlock) + sizeof(PkLatestEntry) * cap));
        if (!nb) return nullptr;
        nb->prev = b;
        nb->used = 0;
        nb->capacity = cap;
        m.entry_blocks = b = nb;
    }
    return &b->entries()[b->used++];
}

}  // namespace

// Does nothing when the map is already built. When one allocation fails, both arrays are freed and
// the counts zeroed, so a half-made map is never left for the lookups to read.
int pk_latest_map_init(Table* table) {
    if (!table) return -1;
    PkLatestMap& m = table->pk_map;
    if (m.buckets && m.bucket_count) return 0;
    m.buckets = hash_slots_alloc<PkLatestEntry>(PK_MAP_BUCKETS);
    m.slots = hash_slots_alloc<PkLatestEntry>(HASH_SLOTS_INITIAL);
    if (!m.buckets || !m.slots) {
        free(m.buckets);
        free(m.slots);
        m.buckets = nullptr;
        m.slots = nullptr;
        m.bucket_count = 0;
        m.slot_count = 0;
        m.entry_count = 0;
        return -1;
    }
    m.bucket_count = PK_MAP_BUCKETS;
    m.slot_count = HASH_SLOTS_INITIAL;
    m.entry_count = 0;
    m.incomplete = 0;
    return 0;
}

void pk_latest_map_clear(Table* table) {
    if (!table) return;
    PkLatestMap& m = table->pk_map;
    // Entries point at rows that may be gone already (compaction frees the
    // old chain first): nothing here reads them.
    for (PkEntryBlock* b = m.entry_blocks; b;) {
        PkEntryBlock* prev = b->prev;
        free(b);
        b = prev;
    }
    m.entry_blocks = nullptr;
    free(m.buckets);
    hash_slots_free(lookup_table(m));
    pk_order_free(m.order);
    m.order = nullptr;
    m.buckets = nullptr;
    m.bucket_count = 0;
    m.entry_count = 0;
    m.births = 0;
    m.incomplete = 0;
}

namespace {

// Looks in the old slot array as well while the lookup table is growing, so an entry not yet moved
// is still found.
PkLatestEntry* find_entry(const PkLatestMap& m, const char* key, uint32_t h) {
    return hash_slots_find<PkLatestEntry, &PkLatestEntry::slot_next, entry_hash>(
        m.slots, m.slot_count, m.old_slots, m.old_slot_count, h,
        [key](const PkLatestEntry* e) { return strcmp(e->key, key) == 0; });
}

// New entry for a key not in the map, linked at the head of its bucket and
// into the lookup table; its key is the row's.
void insert_new(Table* table, uint32_t h, VersionedRow* row) {
    PkLatestMap& m = table->pk_map;
    // Births are capped so birth fits in 32 bits. Past the cap, or when memory runs out, the key
    // is simply not indexed and the map is marked incomplete until the next clear or rebuild.
    PkLatestEntry* e = m.births < UINT32_MAX ? alloc_entry(m) : nullptr;
    if (!e) {
        m.incomplete = 1;
        return;
    }
    e->key = row->key;
    e->hash = h;
    e->row = row;
    e->birth = (uint32_t)++m.births;
    PkLatestEntry** head = &m.buckets[h % m.bucket_count];
    e->next = *head;
    *head = e;
    // Counts the entry before linking, so the lookup table sizes its growth by the new count.
    m.entry_count++;
    hash_slots_link<PkLatestEntry, &PkLatestEntry::slot_next, entry_hash>(lookup_table(m), e,
                                                                          m.entry_count);
    pk_order_add(table, e);
}

}  // namespace

void pk_latest_map_update(Table* table, VersionedRow* row) {
    if (!table || !row || !row->key) return;
    pk_latest_map_update_hashed(table, row, pk_hash_string(row->key));
}

// Rebuilding walks table->rows and comes back here for each row. A row already in the chain is
// therefore recorded by the rebuild, and the find below then keeps it.
void pk_latest_map_update_hashed(Table* table, VersionedRow* row, uint64_t key_hash) {
    if (!table || !row || !row->key) return;
    if (!table->pk_map.buckets) {
        // Older versions may already be in the chain: index all of them,
        // then record this row (a no-op when it was linked already).
        if (pk_latest_map_rebuild(table) != 0) return;
    }
    PkLatestMap& m = table->pk_map;
    const uint32_t h = (uint32_t)key_hash;
    if (PkLatestEntry* e = find_entry(m, row->key, h)) {
        // Keeps the newest version. For example, an entry at seq 7 is left alone by a row with seq
        // 5 but replaced by one with seq 7 or 8. key moves with row because it points into the
        // row's text.
        if (!e->row || row->seq >= e->row->seq) {
            e->row = row;
            e->key = row->key;
        }
    } else {
        insert_new(table, h, row);
    }
    pk_order_note_version(table, row);
}

void pk_latest_map_insert_absent(Table* table, VersionedRow* row) {
    if (!table || !row || !row->key) return;
    pk_latest_map_insert_absent_hashed(table, row, pk_hash_string(row->key));
}

// The caller vouches that the key is absent, so no find is made; a duplicate would add a second
// entry. An unbuilt map goes through the update path, which builds it first.
void pk_latest_map_insert_absent_hashed(Table* table, VersionedRow* row, uint64_t key_hash) {
    if (!table || !row || !row->key) return;
    PkLatestMap& m = table->pk_map;
    if (!m.buckets || !m.bucket_count) {
        pk_latest_map_update_hashed(table, row, key_hash);
        return;
    }
    insert_new(table, (uint32_t)key_hash, row);
    pk_order_note_version(table, row);
}

// An unbuilt map gives NULL here and is not built by a lookup.
PkLatestEntry* pk_latest_map_entry(Table* table, const char* key) {
    if (!table || !key || !table->pk_map.buckets || !table->pk_map.bucket_count) return nullptr;
    return find_entry(table->pk_map, key, (uint32_t)pk_hash_string(key));
}

VersionedRow* pk_latest_map_get(Table* table, const char* key) {
    PkLatestEntry* e = pk_latest_map_entry(table, key);
    return e ? e->row : nullptr;
}

VersionedRow* pk_latest_map_get_hashed(Table* table, const char* key, uint64_t key_hash) {
    if (!table || !key || !table->pk_map.buckets || !table->pk_map.bucket_count) return nullptr;
    PkLatestEntry* e = find_entry(table->pk_map, key, (uint32_t)key_hash);
    return e ? e->row : nullptr;
}

int pk_latest_map_complete(const Table* table) {
    return table && table->pk_map.buckets && table->pk_map.bucket_count &&
           !table->pk_map.incomplete;
}

// When init fails, -1 is returned with the map left empty. Rows may come in any order, since
// update keeps the highest seq per key.
int pk_latest_map_rebuild(Table* table) {
    if (!table) return -1;
    pk_latest_map_clear(table);
    if (pk_latest_map_init(table) != 0) return -1;
    for (VersionedRow* r = table->rows; r; r = r->next) pk_latest_map_update(table, r);
    return 0;
}

// Up to 16 keys are compared pairwise, at most 120 strcmp calls for 16. Above that, a copy of the
// pointer array is sorted so that equal keys sit side by side, and keys itself keeps its order.
int batch_check_duplicate_keys(const char* const* keys, int n, char* err, size_t errlen) {
    if (n < 2 || !keys) return 0;
    auto dup = [&]() {
        set_err(err, errlen, "duplicate primary key in batch");
        return -1;
    };
    if (n <= 16) {  // pairwise below, sorted above: n log n strcmp against n*n/2
        for (int i = 1; i < n; ++i)
            for (int j = 0; j < i; ++j)
                if (strcmp(keys[i], keys[j]) == 0) return dup();
        return 0;
    }
    const char** sorted = (const char**)malloc(sizeof(const char*) * (size_t)n);
    // Running out of memory also returns -1, so only err tells it apart from a duplicate.
    if (!sorted) {
        set_err(err, errlen, "oom");
        return -1;
    }
    memcpy(sorted, keys, sizeof(const char*) * (size_t)n);
    std::sort(sorted, sorted + n, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    int rc = 0;
    for (int i = 1; i < n && rc == 0; ++i)
        if (strcmp(sorted[i - 1], sorted[i]) == 0) rc = dup();
    free(sorted);
    return rc;
}
