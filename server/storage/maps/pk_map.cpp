// Primary-key map: the newest version of each key of a version chain.
#include "storage/maps/pk_map.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/err.h"
#include "base/mem_trim.h"
#include "base/work_split.h"
#include "storage/maps/hash_slots.h"
#include "storage/maps/pk_order.h"
#include "storage/maps/row_version.h"

uint64_t pk_hash_string(const char* text) {
    uint64_t h = 0x14650fb0739d0383ULL;
    if (!text) return h;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        h ^= *p;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// A block of entries carved in order; blocks grow from 16 entries to
// PK_ENTRY_BLOCK_MAX, so a small table holds little and a large one few
// blocks.
struct PkEntryBlock {
    PkEntryBlock* prev;
    uint32_t used;
    uint32_t capacity;
    // capacity entries follow the header
    PkLatestEntry* entries() { return reinterpret_cast<PkLatestEntry*>(this + 1); }
};

namespace {

// The largest block is mapped on its own (it is above MEM_MAP_ALONE_BYTES),
// so freeing it gives its pages straight back; 8190 entries and the block's
// header, with the allocator's words, fill 64 pages exactly, where 4096
// entries took a 33rd page almost empty.
constexpr uint32_t PK_ENTRY_BLOCK_MAX = 8190;
static_assert(sizeof(PkEntryBlock) + sizeof(PkLatestEntry) * PK_ENTRY_BLOCK_MAX >=
                  (size_t)MEM_MAP_ALONE_BYTES,
              "the largest entry block is mapped on its own");

uint64_t entry_hash(const PkLatestEntry* e) { return e->hash; }

HashSlotsRef<PkLatestEntry> lookup_table(PkLatestMap& m) {
    return {m.slots, m.slot_count, m.old_slots, m.old_slot_count, m.old_moved};
}

PkLatestEntry* alloc_entry(PkLatestMap& m) {
    PkEntryBlock* b = m.entry_blocks;
    if (!b || b->used == b->capacity) {
        const uint32_t cap = !b ? 16 : std::min<uint32_t>(b->capacity * 2, PK_ENTRY_BLOCK_MAX);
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

int pk_map_init(PkLatestMap* map) {
    if (!map) return -1;
    PkLatestMap& m = *map;
    if (m.buckets && m.bucket_count) return 0;
    m.buckets = hash_slots_alloc<PkLatestEntry>(PK_MAP_BUCKETS);
    m.slots = hash_slots_alloc<PkLatestEntry>(HASH_SLOTS_INITIAL);
    if (!m.buckets || !m.slots) {
        pk_map_clear(map);  // frees whichever array was made
        return -1;
    }
    m.bucket_count = PK_MAP_BUCKETS;
    m.slot_count = HASH_SLOTS_INITIAL;
    m.entry_count = 0;
    m.incomplete = 0;
    return 0;
}

void pk_map_clear(PkLatestMap* map) {
    if (!map) return;
    PkLatestMap& m = *map;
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

PkLatestEntry* find_entry(const PkLatestMap& m, const char* key, uint32_t h) {
    return hash_slots_find<PkLatestEntry, &PkLatestEntry::slot_next, entry_hash>(
        m.slots, m.slot_count, m.old_slots, m.old_slot_count, h,
        [key](const PkLatestEntry* e) { return strcmp(pk_entry_key(e), key) == 0; });
}

// New entry for a key not in the map, linked at the head of its bucket and
// into the lookup table; its key is the row's.
void insert_new(PkMapRef ref, uint32_t h, VersionedRow* row) {
    PkLatestMap& m = *ref.map;
    PkLatestEntry* e = m.births < UINT32_MAX ? alloc_entry(m) : nullptr;
    if (!e) {
        m.incomplete = 1;
        return;
    }
    e->hash = h;
    e->row = row;
    e->birth = (uint32_t)++m.births;
    PkLatestEntry** head = &m.buckets[h % m.bucket_count];
    e->next = *head;
    *head = e;
    m.entry_count++;
    hash_slots_link<PkLatestEntry, &PkLatestEntry::slot_next, entry_hash>(lookup_table(m), e,
                                                                          m.entry_count);
    pk_order_add(ref.map, ref.schema, e);
}

}  // namespace

void pk_map_update(PkMapRef ref, VersionedRow* row) {
    if (!ref.map || !row) return;
    pk_map_update_hashed(ref, row, pk_hash_string(versioned_row_key(row)));
}

void pk_map_update_hashed(PkMapRef ref, VersionedRow* row, uint64_t key_hash) {
    if (!ref.map || !row) return;
    if (!ref.map->buckets) {
        // Older versions may already be in the chain: index all of them,
        // then record this row (a no-op when it was linked already).
        if (pk_map_rebuild(ref) != 0) return;
    }
    PkLatestMap& m = *ref.map;
    const uint32_t h = (uint32_t)key_hash;
    if (PkLatestEntry* e = find_entry(m, versioned_row_key(row), h)) {
        if (!e->row || row->seq >= e->row->seq) {
            e->row = row;
        }
    } else {
        insert_new(ref, h, row);
    }
    pk_order_note_version(ref.map, ref.schema, row);
}

void pk_map_insert_absent(PkMapRef ref, VersionedRow* row) {
    if (!ref.map || !row) return;
    pk_map_insert_absent_hashed(ref, row, pk_hash_string(versioned_row_key(row)));
}

void pk_map_insert_absent_hashed(PkMapRef ref, VersionedRow* row, uint64_t key_hash) {
    if (!ref.map || !row) return;
    PkLatestMap& m = *ref.map;
    if (!m.buckets || !m.bucket_count) {
        pk_map_update_hashed(ref, row, key_hash);
        return;
    }
    insert_new(ref, (uint32_t)key_hash, row);
    pk_order_note_version(ref.map, ref.schema, row);
}

PkLatestEntry* pk_map_entry(const PkLatestMap* map, const char* key) {
    if (!map || !key || !map->buckets || !map->bucket_count) return nullptr;
    return find_entry(*map, key, (uint32_t)pk_hash_string(key));
}

VersionedRow* pk_map_get(const PkLatestMap* map, const char* key) {
    PkLatestEntry* e = pk_map_entry(map, key);
    return e ? e->row : nullptr;
}

PkLatestEntry* pk_map_entry_hashed(const PkLatestMap* map, const char* key, uint64_t key_hash) {
    if (!map || !key || !map->buckets || !map->bucket_count) return nullptr;
    return find_entry(*map, key, (uint32_t)key_hash);
}

VersionedRow* pk_map_get_hashed(const PkLatestMap* map, const char* key, uint64_t key_hash) {
    PkLatestEntry* e = pk_map_entry_hashed(map, key, key_hash);
    return e ? e->row : nullptr;
}

void pk_map_prefetch_hashed(const PkLatestMap* map, const uint64_t* key_hashes, size_t n) {
    if (!map || !key_hashes || !map->buckets || !map->bucket_count || !map->slots) return;
    const PkLatestMap& m = *map;
    for (size_t i = 0; i < n; i++) {
        const uint32_t h = (uint32_t)key_hashes[i];
        __builtin_prefetch(&m.slots[hash_slot(h, m.slot_count)]);
        __builtin_prefetch(&m.buckets[h % m.bucket_count]);
    }
    // The slots asked for first have arrived by now: their entries next.
    for (size_t i = 0; i < n; i++)
        if (const PkLatestEntry* e = m.slots[hash_slot((uint32_t)key_hashes[i], m.slot_count)])
            __builtin_prefetch(e);
}

void pk_map_ready_for(PkLatestMap* map, size_t n) {
    if (!map || !map->buckets || !map->bucket_count) return;
    hash_slots_migrate_for<PkLatestEntry, &PkLatestEntry::slot_next, entry_hash>(
        lookup_table(*map), n);
}

int pk_map_rebuild(PkMapRef ref) {
    if (!ref.map) return -1;
    pk_map_clear(ref.map);
    if (pk_map_init(ref.map) != 0) return -1;
    for (VersionedRow* r = ref.rows; r; r = r->next) pk_map_update(ref, r);
    return 0;
}

void pk_map_load(PkMapRef ref, VersionedRow* const* rows, size_t n) {
    if (!ref.map || !rows) return;
    PkLatestMap& m = *ref.map;
    auto one_by_one = [&] {
        for (size_t i = 0; i < n; i++) pk_map_update(ref, rows[i]);
    };
    // The map is made first, so that no update below rebuilds it from the
    // chain, which holds these rows already.
    if (pk_map_init(&m) != 0 || n < PK_MAP_LOAD_SPLIT_MIN || n >= UINT32_MAX || m.entry_count ||
        m.births || m.order || m.incomplete)
        return one_by_one();
    for (size_t i = 0; i < n; i++)
        if (!rows[i]) return one_by_one();
    // The lookup table at the size the additions would have grown it to,
    // and every entry in one block.
    uint64_t slot_count = HASH_SLOTS_INITIAL;
    while (slot_count < n) slot_count *= 2;
    PkLatestEntry** slots = hash_slots_alloc<PkLatestEntry>(slot_count);
    PkEntryBlock* block =
        static_cast<PkEntryBlock*>(malloc(sizeof(PkEntryBlock) + sizeof(PkLatestEntry) * n));
    std::vector<uint8_t> part;
    std::vector<uint32_t> hashes, order;
    std::vector<PkLatestEntry*> all;
    if (!slots || !block || !run_unless_oom([&] {
            part.resize(n);
            hashes.resize(n);
            order.resize(n);
            all.resize(n);
        })) {
        free(slots);
        free(block);
        return one_by_one();
    }
    block->prev = nullptr;
    block->used = block->capacity = (uint32_t)n;
    PkLatestEntry* es = block->entries();
    // Each part owns the buckets and slots of a range of the hash's low
    // bits (a bucket is the low 12 bits, a slot at least the low 8), so the
    // parts link side by side; each links its rows in order, at the heads,
    // as the one-by-one path does, and carves their entries from a stretch
    // of the block of its own.
    const uint64_t low = std::min<uint64_t>(slot_count, PK_MAP_BUCKETS);
    const size_t parts = std::min<size_t>(64, low);
    work_split_ranges(n, 4096, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; i++) {
            hashes[i] = (uint32_t)pk_hash_string(versioned_row_key(rows[i]));
            part[i] = (uint8_t)((hashes[i] & (low - 1)) * parts / low);
        }
    });
    std::array<size_t, 65> start{};  // parts <= 64
    for (size_t i = 0; i < n; i++) start[part[i] + 1]++;
    for (size_t p = 1; p <= parts; p++) start[p] += start[p - 1];
    // The rows of each part, in order: entry k of the block is row order[k].
    {
        std::array<size_t, 65> at = start;
        for (size_t i = 0; i < n; i++) order[at[part[i]]++] = (uint32_t)i;
    }
    std::atomic<bool> repeated{false};
    work_split_run(parts, work_split_threads(), [&](size_t p) {
        for (size_t k = start[p]; k < start[p + 1] && !repeated.load(std::memory_order_relaxed); k++) {
            const size_t i = order[k];
            PkLatestEntry* e = es + k;
            e->row = rows[i];
            e->hash = hashes[i];
            e->birth = (uint32_t)(i + 1);
            PkLatestEntry** slot = &slots[hash_slot(e->hash, slot_count)];
            for (PkLatestEntry* o = *slot; o; o = o->slot_next)
                if (o->hash == e->hash && strcmp(pk_entry_key(o), pk_entry_key(e)) == 0)
                    repeated = true;
            e->slot_next = *slot;
            *slot = e;
            PkLatestEntry** head = &m.buckets[e->hash % PK_MAP_BUCKETS];
            e->next = *head;
            *head = e;
        }
    });
    if (repeated) {
        // A key met twice: the later version replaces the earlier in place,
        // which the one-by-one path does.
        free(slots);
        free(block);
        pk_map_clear(&m);
        pk_map_init(&m);
        return one_by_one();
    }
    hash_slots_free(lookup_table(m));
    m.slots = slots;
    m.slot_count = slot_count;
    m.entry_blocks = block;
    m.entry_count = n;
    m.births = n;
    for (size_t i = 0; i < n; i++) all[i] = es + i;
    pk_order_add_many(ref.map, ref.schema, &all);
    pk_order_note_versions(ref.map, ref.schema, rows, n);
    // The working arrays, freed on return, for the memory upkeep's trim.
    mem_trim_note_freed(part.capacity() + (hashes.capacity() + order.capacity()) * sizeof(uint32_t) +
                        all.capacity() * sizeof(all[0]));
}

void pk_map_entry_spans(const PkLatestMap* map,
                        std::vector<std::pair<const PkLatestEntry*, size_t>>* out) {
    out->clear();
    if (!map || !map->buckets) return;
    // Entries are carved from the blocks one after another and never taken
    // out one by one: every used place of a block is an entry of the map.
    for (const PkEntryBlock* b = map->entry_blocks; b; b = b->prev)
        if (b->used)
            out->emplace_back(const_cast<PkEntryBlock*>(b)->entries(), (size_t)b->used);
}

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

// ---- newest version of a key ----------------------------------------------

namespace {

void clear_outs(char** out_json, uint64_t* out_seq, int* out_deleted) {
    if (out_json) *out_json = nullptr;
    if (out_seq) *out_seq = 0;
    if (out_deleted) *out_deleted = 0;
}

int copy_out(const VersionedRow* v, char** out_json, uint64_t* out_seq, int* out_deleted) {
    if (out_json && versioned_row_live(v)) {
        *out_json = versioned_row_text_dup(v);
        if (!*out_json) return -1;
    }
    if (out_seq) *out_seq = v->seq;
    if (out_deleted) *out_deleted = versioned_row_deleted(v) ? 1 : 0;
    return 0;
}

}  // namespace

int versioned_latest_json(const PkLatestMap* map, const VersionedRow* rows, const char* key,
                          char** out_json, uint64_t* out_seq, int* out_deleted) {
    clear_outs(out_json, out_seq, out_deleted);
    if (!map || !key) return -1;
    const VersionedRow* best = pk_map_get(map, key);
    if (!best && !pk_map_complete(map)) {
        for (const VersionedRow* r = rows; r; r = r->next)
            if (strcmp(versioned_row_key(r), key) == 0 && (!best || r->seq >= best->seq)) best = r;
    }
    if (!best) return -1;
    return copy_out(best, out_json, out_seq, out_deleted);
}

int versioned_visible_json(const PkLatestMap* map, const VersionedRow* rows, const char* key,
                           uint64_t snapshot_seq, char** out_json, uint64_t* out_seq,
                           int* out_deleted) {
    clear_outs(out_json, out_seq, out_deleted);
    if (!map || !key || snapshot_seq == 0) return -1;
    const VersionedRow* best = pk_map_get(map, key);
    bool in_map = best != nullptr;
    if (best && best->seq > snapshot_seq) best = nullptr;
    // A key the complete map does not know has no version at all. The
    // versions of one key stand in the chain newest first (a change is linked
    // after every earlier change of its keys, and the checkpoint keeps that
    // order), so the first one the snapshot sees is the one it reads: the
    // walk ends there rather than at the chain's end, which matters when the
    // chain holds many versions (a cursor open across many writes).
    if (!best && (in_map || !pk_map_complete(map))) {
        for (const VersionedRow* r = rows; r; r = r->next) {
            if (r->seq > snapshot_seq || strcmp(versioned_row_key(r), key) != 0) continue;
            best = r;
            break;
        }
    }
    if (!best) return -1;
    return copy_out(best, out_json, out_seq, out_deleted);
}
