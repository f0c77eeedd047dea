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

uint64_t g_pk_map_chunks_max = PK_ENTRY_CHUNKS_MAX;

// A block of entries carved in order; blocks grow from 16 entries to
// PK_ENTRY_BLOCK_MAX, so a small table holds little and a large one few
// blocks. A load's block holds all its entries at once.
struct PkEntryBlock {
    PkEntryBlock* prev;
    uint32_t used;
    uint32_t capacity;
    PkEntryRef first;  // the reference of entries()[0]; entry i's is first + i
    // capacity entries follow the header
    PkLatestEntry* entries() { return reinterpret_cast<PkLatestEntry*>(this + 1); }
};

namespace {

// The largest block is mapped on its own (it is above MEM_MAP_ALONE_BYTES),
// so freeing it gives its pages straight back; 8190 entries and the block's
// header, with the allocator's words, fill 48 pages (8191 would take a
// 49th), and take one chunk of references.
constexpr uint32_t PK_ENTRY_BLOCK_MAX = 8190;
static_assert(sizeof(PkEntryBlock) + sizeof(PkLatestEntry) * PK_ENTRY_BLOCK_MAX >=
                  (size_t)MEM_MAP_ALONE_BYTES,
              "the largest entry block is mapped on its own");
static_assert(sizeof(PkEntryBlock) + sizeof(PkLatestEntry) * PK_ENTRY_BLOCK_MAX + 16 <= 48 * 4096,
              "the largest entry block fills 48 pages");
static_assert(PK_ENTRY_BLOCK_MAX <= PK_ENTRY_CHUNK, "a grown block takes one chunk");

// The lookup table's links are the entries' references.
struct PkSlotLinks {
    using Entry = PkLatestEntry;
    using Link = PkEntryRef;
    const PkLatestMap* m;
    PkLatestEntry* at(Link l) const { return pk_map_at(m, l); }
    Link next(const PkLatestEntry* e) const { return e->slot_next; }
    void set_next(PkLatestEntry* e, Link l) const { e->slot_next = l; }
    uint64_t hash(const PkLatestEntry* e) const { return e->hash; }
};

HashSlotsRef<PkEntryRef> lookup_table(PkLatestMap& m) {
    return {m.slots, m.slot_count, m.old_slots, m.old_slot_count, m.old_moved};
}

// A new block of cap entries (none used yet) at the head of the map's
// blocks, its references the next free chunks of the directory; NULL when
// memory runs out or the directory has not chunks enough left: the map then
// takes no more entries, rather than hand out a reference twice.
PkEntryBlock* add_block(PkLatestMap& m, uint64_t cap) {
    const uint64_t chunks = (cap + PK_ENTRY_CHUNK - 1) / PK_ENTRY_CHUNK;
    const uint64_t first = m.dir_used ? m.dir_used : 1;  // chunk 0 is never handed out
    const uint64_t limit = std::min(g_pk_map_chunks_max, PK_ENTRY_CHUNKS_MAX);
    if (cap == 0 || first > limit || chunks > limit - first) return nullptr;
    if (first + chunks > m.dir_capacity) {
        uint64_t want = m.dir_capacity ? m.dir_capacity : 64;
        while (want < first + chunks) want *= 2;
        want = std::min(want, PK_ENTRY_CHUNKS_MAX);
        void* grown = realloc(m.entry_dir, want * sizeof(PkLatestEntry*));
        if (!grown) return nullptr;
        m.entry_dir = static_cast<PkLatestEntry**>(grown);
        m.dir_capacity = want;
    }
    PkEntryBlock* b =
        static_cast<PkEntryBlock*>(malloc(sizeof(PkEntryBlock) + sizeof(PkLatestEntry) * cap));
    if (!b) return nullptr;
    b->prev = m.entry_blocks;
    b->used = 0;
    b->capacity = (uint32_t)cap;
    b->first = (PkEntryRef)(first << PK_ENTRY_CHUNK_BITS);
    for (uint64_t c = 0; c < chunks; c++)
        m.entry_dir[first + c] = b->entries() + c * PK_ENTRY_CHUNK;
    m.dir_used = first + chunks;
    m.entry_blocks = b;
    return b;
}

// A new entry, its reference in *ref; NULL when no block can be had.
PkLatestEntry* alloc_entry(PkLatestMap& m, PkEntryRef* ref) {
    PkEntryBlock* b = m.entry_blocks;
    if (!b || b->used == b->capacity) {
        b = add_block(m,
                      !b ? 16 : std::min<uint64_t>(uint64_t(b->capacity) * 2, PK_ENTRY_BLOCK_MAX));
        if (!b) return nullptr;
    }
    *ref = b->first + b->used;
    return &b->entries()[b->used++];
}

}  // namespace

int pk_map_init(PkLatestMap* map) {
    if (!map) return -1;
    PkLatestMap& m = *map;
    if (m.buckets && m.bucket_count) return 0;
    m.buckets = hash_slots_alloc<PkEntryRef>(PK_MAP_BUCKETS);
    m.slots = hash_slots_alloc<PkEntryRef>(HASH_SLOTS_INITIAL);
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
    free(m.entry_dir);
    m.entry_dir = nullptr;
    m.dir_used = 0;
    m.dir_capacity = 0;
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
    return hash_slots_find(
        m.slots, m.slot_count, m.old_slots, m.old_slot_count, PkSlotLinks{&m}, h,
        [key](const PkLatestEntry* e) { return strcmp(pk_entry_key(e), key) == 0; });
}

// New entry for a key not in the map, linked at the head of its bucket and
// into the lookup table; its key is the row's.
void insert_new(PkMapRef ref, uint32_t h, VersionedRow* row) {
    PkLatestMap& m = *ref.map;
    PkEntryRef ref_of_e = PK_ENTRY_NONE;
    PkLatestEntry* e = m.births < UINT32_MAX ? alloc_entry(m, &ref_of_e) : nullptr;
    if (!e) {
        m.incomplete = 1;
        return;
    }
    e->hash = h;
    e->row = row;
    e->birth = (uint32_t)++m.births;
    PkEntryRef* head = &m.buckets[h % m.bucket_count];
    e->next = *head;
    *head = ref_of_e;
    m.entry_count++;
    hash_slots_link(lookup_table(m), PkSlotLinks{&m}, ref_of_e, m.entry_count);
    pk_order_add(ref.map, ref.schema, ref_of_e);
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
        if (const PkLatestEntry* e =
                pk_map_at(&m, m.slots[hash_slot((uint32_t)key_hashes[i], m.slot_count)]))
            __builtin_prefetch(e);
}

void pk_map_ready_for(PkLatestMap* map, size_t n) {
    if (!map || !map->buckets || !map->bucket_count) return;
    hash_slots_migrate_for(lookup_table(*map), PkSlotLinks{map}, n);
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
    PkEntryRef* slots = hash_slots_alloc<PkEntryRef>(slot_count);
    std::vector<uint8_t> part;
    std::vector<uint32_t> hashes, order;
    std::vector<PkEntryRef> all;
    if (!slots || !run_unless_oom([&] {
            part.resize(n);
            hashes.resize(n);
            order.resize(n);
            all.resize(n);
        })) {
        free(slots);
        return one_by_one();
    }
    PkEntryBlock* block = add_block(m, n);
    if (!block) {
        free(slots);
        return one_by_one();
    }
    block->used = (uint32_t)n;
    PkLatestEntry* es = block->entries();
    const PkSlotLinks links{&m};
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
            const PkEntryRef r = block->first + (PkEntryRef)k;
            e->row = rows[i];
            e->hash = hashes[i];
            e->birth = (uint32_t)(i + 1);
            PkEntryRef* slot = &slots[hash_slot(e->hash, slot_count)];
            for (PkEntryRef o = *slot; o; o = links.at(o)->slot_next)
                if (links.at(o)->hash == e->hash &&
                    strcmp(pk_entry_key(links.at(o)), pk_entry_key(e)) == 0)
                    repeated = true;
            e->slot_next = *slot;
            *slot = r;
            PkEntryRef* head = &m.buckets[e->hash % PK_MAP_BUCKETS];
            e->next = *head;
            *head = r;
        }
    });
    if (repeated) {
        // A key met twice: the later version replaces the earlier in place,
        // which the one-by-one path does.
        free(slots);
        pk_map_clear(&m);
        pk_map_init(&m);
        return one_by_one();
    }
    hash_slots_free(lookup_table(m));
    m.slots = slots;
    m.slot_count = slot_count;
    m.entry_count = n;
    m.births = n;
    for (size_t i = 0; i < n; i++) all[i] = block->first + (PkEntryRef)i;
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
