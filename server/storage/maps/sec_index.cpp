// Index definitions and the in-memory secondary-index maps.
//
// Invariant: each primary key occurs at most once on the key side and, under
// its current value, in exactly one value entry's key list; a value entry
// with an empty key list does not exist.
#include "storage/maps/sec_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/err.h"
#include "base/mem_trim.h"
#include "base/text_util.h"
#include "base/work_split.h"
#include "storage/maps/hash_slots.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/sec_order.h"

void indexdef_init(IndexDef* def) {
    if (!def) return;
    memset(def, 0, sizeof *def);
    snprintf(def->method, sizeof def->method, "btree");
    def->fillfactor = 100;
    def->deduplicate_items = 1;
}

void indexdef_ensure_defaults(IndexDef* def) {
    if (!def) return;
    def->name[sizeof def->name - 1] = '\0';
    def->column[sizeof def->column - 1] = '\0';
    def->method[sizeof def->method - 1] = '\0';
    if (!def->method[0]) snprintf(def->method, sizeof def->method, "btree");
    if (def->fillfactor < 1) def->fillfactor = 100;
    def->unique = def->unique ? 1 : 0;
    if (def->column_count < 1 && def->column[0]) {
        def->column_count = 1;
        memcpy(def->columns[0].name, def->column, sizeof def->column);
        def->columns[0].ascending = 1;
        def->columns[0].nulls_first = 0;
    }
    // Stored counts above 8 are kept as read; only 8 columns exist.
    int n =
        def->column_count < KYREL_MAX_INDEX_COLUMNS ? def->column_count : KYREL_MAX_INDEX_COLUMNS;
    for (int i = 0; i < n; ++i) {
        IndexColumn& c = def->columns[i];
        c.name[sizeof c.name - 1] = '\0';
        if (i == 0 && !c.name[0] && def->column[0]) memcpy(c.name, def->column, sizeof c.name);
        if (c.ascending) c.ascending = 1;
        if (c.nulls_first) c.nulls_first = 1;
    }
    if (!def->column[0] && def->column_count > 0)
        memcpy(def->column, def->columns[0].name, sizeof def->column);
}

const char* index_direction_name(int flag) { return flag ? "ASC" : "DESC"; }
const char* index_nulls_name(int flag) { return flag ? "FIRST" : "LAST"; }

namespace {

bool map_ready(const SecIndexMap* map) {
    return map && map->enabled && map->value_buckets && map->key_buckets && map->value_slots &&
           map->value_bucket_count && map->key_bucket_count && map->value_slot_count;
}

// The text that ends each kind of block.
char* text_field(SecIndexValueEntry* v) { return v->value; }
char* text_field(SecIndexKeyNode* k) { return k->key; }

// A block holding a T ending in a copy of text.
template <typename T>
T* alloc_with_text(const char* text) {
    const size_t n = strlen(text);
    T* p = static_cast<T*>(malloc(sizeof(T) + n + 1));
    if (!p) return nullptr;
    memcpy(text_field(p), text, n + 1);
    return p;
}

// The slot_next of a node made by sec_index_value_add_key alone, which is in
// no lookup slot of the key side: an address no entry has.
alignas(SecIndexKeyNode) char g_lone_mark[sizeof(SecIndexKeyNode)];
SecIndexKeyNode* const kLone = reinterpret_cast<SecIndexKeyNode*>(g_lone_mark);

}  // namespace

// The blocks of a fill, sorted by address. Each is mapped from the system
// directly, so clearing the map gives its pages straight back, whichever
// thread carved it.
struct SecEntryBlocks {
    struct Span {
        char* at;
        size_t bytes;
    };
    std::vector<Span> spans;
};

namespace {

constexpr size_t kEntryBlockBytes = size_t(4) << 20;
// A block's pages are made present this many bytes at a time, just ahead of
// the entries carved into them: one call per stretch instead of a fault per
// page, which several threads filling at once make contend in the kernel.
constexpr size_t kPopulateBytes = size_t(256) << 10;

void* map_block(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Makes the pages of [at, at + bytes) present and writable; where the system
// cannot, they are faulted in when first written, as without it.
void populate(char* at, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    madvise(at, bytes, MADV_POPULATE_WRITE);
#else
    (void)at;
    (void)bytes;
#endif
}

// A lookup table of n empty slots whose pages are already written: a table
// filled from several threads at once would otherwise first read each page
// as the shared zero page and then fault again, with a flush on every
// processor running the server, when it writes it.
template <typename E>
E** touched_slots(uint64_t n) {
    E** slots = static_cast<E**>(malloc(n * sizeof(E*)));
    if (!slots) return nullptr;
    work_split_ranges(n, 65536, [slots](size_t begin, size_t end) {
        memset(slots + begin, 0, (end - begin) * sizeof(E*));
    });
    return slots;
}

// 1 when p was carved from one of the map's blocks.
bool carved(const SecIndexMap* map, const void* p) {
    if (!map->blocks) return false;
    const auto& spans = map->blocks->spans;
    const char* c = static_cast<const char*>(p);
    auto it = std::upper_bound(spans.begin(), spans.end(), c,
                               [](const char* x, const SecEntryBlocks::Span& s) { return x < s.at; });
    if (it == spans.begin()) return false;
    --it;
    return c < it->at + it->bytes;
}

// Frees an entry unless a block holds it.
void release(SecIndexMap* map, void* p) {
    if (carved(map, p)) return;
    free(p);
    map->loose--;
}

// Frees a block allocated one by one (a lone node, a kept value copy).
void release_loose(SecIndexMap* map, void* p) {
    free(p);
    map->loose--;
}

void blocks_free(SecEntryBlocks* blocks) {
    if (!blocks) return;
    for (const SecEntryBlocks::Span& s : blocks->spans) munmap(s.at, s.bytes);
    delete blocks;
}

// Entries of one share of a fill carved one after another from blocks of
// its own; the blocks pass to the map when the fill is done.
struct Carver {
    std::vector<SecEntryBlocks::Span> spans;
    char* next = nullptr;
    size_t left = 0;
    char* populated = nullptr;  // the current block's pages are present up to here
    ~Carver() {
        for (const SecEntryBlocks::Span& s : spans) munmap(s.at, s.bytes);
    }
    // Once nothing more is carved: the pages made present ahead of the
    // last entry go back to the system.
    void trim() {
        char* from = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(next) + 4095) &
                                             ~uintptr_t(4095));
        if (next && populated > from) madvise(from, (size_t)(populated - from), MADV_DONTNEED);
    }
    // A T ending in a copy of text, as alloc_with_text makes it; NULL when
    // memory runs out. Throws std::bad_alloc.
    template <typename T>
    T* take(const char* text) {
        const size_t n = strlen(text);
        const size_t need = (sizeof(T) + n + 1 + 7) & ~size_t(7);
        if (need > left) {
            const size_t bytes = std::max(kEntryBlockBytes, (need + 4095) & ~size_t(4095));
            spans.reserve(spans.size() + 1);
            void* b = map_block(bytes);
            if (!b) return nullptr;
            spans.push_back({static_cast<char*>(b), bytes});
            next = static_cast<char*>(b);
            populated = next;
            left = bytes;
        }
        if (next + need > populated) {
            const size_t ahead = std::min(std::max(kPopulateBytes, (need + 4095) & ~size_t(4095)),
                                          static_cast<size_t>(next + left - populated));
            populate(populated, ahead);
            populated += ahead;
        }
        T* p = reinterpret_cast<T*>(next);
        next += need;
        left -= need;
        memcpy(text_field(p), text, n + 1);
        return p;
    }
};

// The key side's lookup table grows when it holds more than two keys per
// slot, not one: keys are looked up only to move or drop them, and a chain of
// two costs a text compare in the block already read, where a slot per key
// would cost 8 bytes a key.
uint64_t key_load(uint64_t keys) { return (keys + 1) / 2; }

uint64_t key_hash(const SecIndexKeyEntry* e) { return pk_hash_string(e->key); }
uint64_t value_hash(const SecIndexValueEntry* e) { return e->hash; }

using KeyLinks = HashSlotsPointers<SecIndexKeyEntry, &SecIndexKeyEntry::slot_next, key_hash>;
using ValueLinks =
    HashSlotsPointers<SecIndexValueEntry, &SecIndexValueEntry::slot_next, value_hash>;

HashSlotsRef<SecIndexKeyEntry*> key_table(SecIndexMap* m) {
    return {m->key_buckets, m->key_bucket_count, m->key_old_buckets, m->key_old_bucket_count,
            m->key_old_moved};
}
HashSlotsRef<SecIndexValueEntry*> value_table(SecIndexMap* m) {
    return {m->value_slots, m->value_slot_count, m->value_old_slots, m->value_old_slot_count,
            m->value_old_moved};
}

SecIndexKeyEntry* find_key_entry(const SecIndexMap* map, const char* key, uint64_t h) {
    return hash_slots_find(map->key_buckets, map->key_bucket_count, map->key_old_buckets,
                           map->key_old_bucket_count, KeyLinks{}, h,
                           [key](const SecIndexKeyEntry* e) { return strcmp(e->key, key) == 0; });
}

SecIndexKeyEntry* find_key_entry(const SecIndexMap* map, const char* key) {
    return find_key_entry(map, key, pk_hash_string(key));
}

SecIndexValueEntry* find_value_entry(const SecIndexMap* map, const char* value, uint64_t h) {
    return hash_slots_find(
        map->value_slots, map->value_slot_count, map->value_old_slots, map->value_old_slot_count,
        ValueLinks{}, (uint32_t)h,
        [value](const SecIndexValueEntry* e) { return strcmp(e->value, value) == 0; });
}

// A new value entry with no keys yet, at the head of its bucket and in the
// lookup table; NULL when memory runs out.
SecIndexValueEntry* new_value_entry(SecIndexMap* map, const char* value, uint64_t h) {
    SecIndexValueEntry* v = alloc_with_text<SecIndexValueEntry>(value);
    if (!v) return nullptr;
    map->loose++;
    v->keys = nullptr;
    v->hash = (uint32_t)h;
    SecIndexValueEntry** head = &map->value_buckets[h % map->value_bucket_count];
    v->next = *head;
    if (v->next) v->next->link = &v->next;
    v->link = head;
    *head = v;
    map->value_count++;
    if (strchr(value, '\\')) map->escaped_values++;
    sec_order_add(map, v);
    hash_slots_link(value_table(map), ValueLinks{}, v, map->value_count);
    return v;
}

// Unlinks and frees v when its key list is empty: no value entry is left
// without keys.
void drop_value_if_empty(SecIndexMap* map, SecIndexValueEntry* v) {
    if (v->keys) return;
    *v->link = v->next;
    if (v->next) v->next->link = v->link;
    hash_slots_unlink(value_table(map), ValueLinks{}, v);
    if (strchr(v->value, '\\') && map->escaped_values) map->escaped_values--;
    sec_order_remove(map, v);
    release(map, v);
    if (map->value_count) map->value_count--;
}

// A node made by sec_index_value_add_key alone, no key entry of the key side.
bool node_alone(const SecIndexKeyNode* k) { return k->slot_next == kLone; }

// 1 when k is in a value's list.
bool in_list(const SecIndexKeyNode* k) { return k->back && !(k->back & SEC_INDEX_BACK_APART); }

// The copy of its value a key entry in no list keeps.
char* apart_value(const SecIndexKeyNode* k) {
    return reinterpret_cast<char*>(k->back & ~SEC_INDEX_BACK_TAGS);
}

// Links k at the head of v's list.
void link_node(SecIndexValueEntry* v, SecIndexKeyNode* k) {
    k->next = v->keys;
    if (k->next) k->next->back = reinterpret_cast<uintptr_t>(k);
    k->back = reinterpret_cast<uintptr_t>(v) | SEC_INDEX_BACK_VALUE;
    v->keys = k;
}

// Takes k out of its value's list, and the value out of the map when that
// was its last key; frees k when it is a block of its own. Only a list's
// first node can be its last, and that node knows the value.
void remove_node(SecIndexMap* map, SecIndexKeyNode* k) {
    SecIndexValueEntry* v = nullptr;
    if (k->back & SEC_INDEX_BACK_VALUE) {
        v = reinterpret_cast<SecIndexValueEntry*>(k->back & ~SEC_INDEX_BACK_TAGS);
        v->keys = k->next;
    } else {
        reinterpret_cast<SecIndexKeyNode*>(k->back)->next = k->next;
    }
    if (k->next) k->next->back = k->back;
    k->next = nullptr;
    k->back = 0;
    if (node_alone(k)) release_loose(map, k);  // never carved: fills make key entries only
    if (v) drop_value_if_empty(map, v);
}

// The value entry of value, made when there is none; NULL when memory runs out.
SecIndexValueEntry* value_entry_for(SecIndexMap* map, const char* value) {
    const uint64_t h = pk_hash_string(value);
    SecIndexValueEntry* v = find_value_entry(map, value, h);
    return v ? v : new_value_entry(map, value, h);
}

// A node of its own for key at the head of value's list; NULL when memory
// runs out, with the map as it was.
SecIndexKeyNode* add_lone_node(SecIndexMap* map, const char* value, const char* key) {
    SecIndexValueEntry* v = value_entry_for(map, value);
    if (!v) return nullptr;
    SecIndexKeyNode* k = alloc_with_text<SecIndexKeyNode>(key);
    if (!k) {
        drop_value_if_empty(map, v);
        return nullptr;
    }
    map->loose++;
    k->slot_next = kLone;
    link_node(v, k);
    return k;
}

// Puts the node of ke at the head of value's list, out of the list it was in
// (if any), which callers have found is not value's. -1 when memory runs
// out, with the map as it was: the target value entry is found or made
// before anything moves.
int move_key(SecIndexMap* map, SecIndexKeyEntry* ke, const char* value) {
    SecIndexValueEntry* v = value_entry_for(map, value);
    if (!v) return -1;
    if (in_list(ke))
        remove_node(map, ke);  // v keeps a key (it gets this one), so only the old value may go
    else
        release_loose(map, apart_value(ke));  // the copy kept while the key was in no list
    link_node(v, ke);
    return 0;
}

// Takes ke out of the key side and frees it (its node out of any list first).
void drop_key_entry(SecIndexMap* map, SecIndexKeyEntry* ke) {
    if (in_list(ke))
        remove_node(map, ke);
    else
        release_loose(map, apart_value(ke));
    hash_slots_unlink(key_table(map), KeyLinks{}, ke);
    release(map, ke);
    if (map->key_count) map->key_count--;
}

}  // namespace

int sec_index_map_init(SecIndexMap* map) {
    if (!map) return -1;
    if (map_ready(map)) return 0;
    SecIndexValueEntry** vb = hash_slots_alloc<SecIndexValueEntry*>(SEC_INDEX_BUCKETS);
    SecIndexValueEntry** vs = hash_slots_alloc<SecIndexValueEntry*>(HASH_SLOTS_INITIAL);
    SecIndexKeyEntry** kb = hash_slots_alloc<SecIndexKeyEntry*>(HASH_SLOTS_INITIAL);
    if (!vb || !vs || !kb) {
        free(vb);
        free(vs);
        free(kb);
        memset(map, 0, sizeof *map);
        return -1;
    }
    sec_index_map_clear(map);  // drops any half-made state
    map->value_buckets = vb;
    map->value_slots = vs;
    map->key_buckets = kb;
    map->value_bucket_count = SEC_INDEX_BUCKETS;
    map->value_slot_count = HASH_SLOTS_INITIAL;
    map->key_bucket_count = HASH_SLOTS_INITIAL;
    map->value_count = 0;
    map->key_count = 0;
    map->enabled = 1;
    return 0;
}

void sec_index_map_clear(SecIndexMap* map) {
    if (!map) return;
    // What goes back to the allocator, for the memory upkeep's trim (the
    // blocks go straight back to the system).
    const uint64_t freed = map->loose * sizeof(SecIndexKeyEntry) +
                           (map->key_bucket_count + map->value_slot_count) * sizeof(void*);
    // Only what was allocated one by one is looked for among the entries.
    if (map->loose && map->value_buckets) {
        for (uint64_t b = 0; b < map->value_bucket_count; ++b) {
            SecIndexValueEntry* v = map->value_buckets[b];
            while (v) {
                SecIndexValueEntry* vn = v->next;
                SecIndexKeyNode* k = v->keys;
                while (k) {
                    SecIndexKeyNode* kn = k->next;
                    if (node_alone(k)) free(k);  // key entries are freed from the key side
                    k = kn;
                }
                if (!carved(map, v)) free(v);
                v = vn;
            }
        }
    }
    free(map->value_buckets);
    // The key side's entries hang only off its lookup table: both arrays.
    for (SecIndexKeyEntry** arr : {map->key_buckets, map->key_old_buckets}) {
        if (!arr || !map->loose) continue;
        const uint64_t n =
            arr == map->key_buckets ? map->key_bucket_count : map->key_old_bucket_count;
        for (uint64_t b = 0; b < n; ++b) {
            SecIndexKeyEntry* k = arr[b];
            while (k) {
                SecIndexKeyEntry* kn = k->slot_next;
                if (!in_list(k)) free(apart_value(k));  // else the value entry's text
                if (!carved(map, k)) free(k);
                k = kn;
            }
        }
    }
    hash_slots_free(key_table(map));
    hash_slots_free(value_table(map));
    sec_order_free(map->order);
    blocks_free(map->blocks);
    memset(map, 0, sizeof *map);
    mem_trim_note_freed(freed);
}

SecIndexValueEntry* sec_index_find_value_entry(SecIndexMap* map, const char* value) {
    if (!map_ready(map) || !value) return nullptr;
    return find_value_entry(map, value, pk_hash_string(value));
}

int sec_index_value_add_key(SecIndexMap* map, const char* value, const char* key) {
    if (!map_ready(map) || !value || !key) return -1;
    SecIndexKeyEntry* ke = find_key_entry(map, key);
    if (ke && in_list(ke) && strcmp(sec_index_node_owner(ke)->value, value) == 0) return 0;
    if (SecIndexValueEntry* v = sec_index_find_value_entry(map, value))
        for (SecIndexKeyNode* k = v->keys; k; k = k->next)
            if (strcmp(k->key, key) == 0) return 0;
    // A key taken out of its value's list by sec_index_value_remove_key gets
    // its node back.
    if (ke && !in_list(ke) && strcmp(apart_value(ke), value) == 0)
        return move_key(map, ke, value);
    return add_lone_node(map, value, key) ? 0 : -1;
}

void sec_index_value_remove_key(SecIndexMap* map, const char* value, const char* key) {
    if (!map_ready(map) || !value || !key) return;
    SecIndexKeyEntry* ke = find_key_entry(map, key);
    if (ke && in_list(ke) && strcmp(sec_index_node_owner(ke)->value, value) == 0) {
        // The key side keeps the value: a copy of its own from now on. When
        // that cannot be made the key side lets the key go as well.
        char* copy = xstrdup(value);
        if (!copy) {
            drop_key_entry(map, ke);
            return;
        }
        map->loose++;
        remove_node(map, ke);
        ke->back = reinterpret_cast<uintptr_t>(copy) | SEC_INDEX_BACK_APART;
        return;
    }
    // A node no key entry refers to (put there by sec_index_value_add_key).
    SecIndexValueEntry* v = sec_index_find_value_entry(map, value);
    for (SecIndexKeyNode* k = v ? v->keys : nullptr; k; k = k->next) {
        if (strcmp(k->key, key) == 0) {
            remove_node(map, k);
            return;
        }
    }
}

int sec_index_map_set(SecIndexMap* map, const char* key, const char* value) {
    if (!map || !key || !value) return -1;
    if (!map_ready(map) && sec_index_map_init(map) != 0) return -1;
    const uint64_t h = pk_hash_string(key);
    SecIndexKeyEntry* ke = find_key_entry(map, key, h);
    if (ke) {
        if (in_list(ke) && strcmp(sec_index_node_owner(ke)->value, value) == 0) return 0;
        return move_key(map, ke, value);
    }
    ke = alloc_with_text<SecIndexKeyEntry>(key);
    if (!ke) return -1;
    ke->next = nullptr;
    ke->back = 0;
    SecIndexValueEntry* v = value_entry_for(map, value);
    if (!v) {
        free(ke);
        return -1;
    }
    map->loose++;
    link_node(v, ke);
    map->key_count++;
    hash_slots_link(key_table(map), KeyLinks{}, ke, key_load(map->key_count));
    return 0;
}

namespace {

// Slots for a lookup table that is to hold n entries without growing.
uint64_t slots_for(uint64_t n) {
    uint64_t s = HASH_SLOTS_INITIAL;
    while (s < n && s < HASH_SLOTS_MAX) s <<= 1;
    return s;
}

// One share of a fill: the pairs whose value falls in its buckets.
struct FillShare {
    Carver carver;                          // its entries' blocks
    std::vector<SecIndexValueEntry*> made;  // its value entries, in the order made
    uint64_t keys = 0;
    uint64_t escaped = 0;
    bool failed = false;
};

// The value entries of one share by text, for the share's own use while it
// is filled: open addressing on the value hash, at most half full. The low
// bits of a share's hashes are much alike (they pick the share's buckets), so
// the probe starts from the hash's low 32 bits turned by 12: every bit
// varies, and the entries' kept 32 bits give the same start.
struct ShareValues {
    std::vector<SecIndexValueEntry*> slots = std::vector<SecIndexValueEntry*>(1024);

    static size_t start(uint64_t h) {
        const uint32_t low = (uint32_t)h;
        return (size_t)((low >> 12) | (low << 20));
    }
    SecIndexValueEntry** place(uint64_t h, const char* value) {
        const size_t mask = slots.size() - 1;
        for (size_t i = start(h) & mask;; i = (i + 1) & mask) {
            SecIndexValueEntry* e = slots[i];
            if (!e || (e->hash == (uint32_t)h && strcmp(e->value, value) == 0)) return &slots[i];
        }
    }
    // Throws std::bad_alloc.
    void grow() {
        std::vector<SecIndexValueEntry*> old(slots.size() * 2);
        old.swap(slots);
        for (SecIndexValueEntry* e : old)
            if (e) *place(e->hash, e->value) = e;
    }
};

// Pushes ke, whose key hashes to h, at the head of its slot of the key side;
// shares do so at once.
void link_key_shared(SecIndexMap* map, SecIndexKeyEntry* ke, uint64_t h) {
    std::atomic_ref<SecIndexKeyEntry*> head(map->key_buckets[hash_slot(h, map->key_bucket_count)]);
    ke->slot_next = head.load(std::memory_order_relaxed);
    while (!head.compare_exchange_weak(ke->slot_next, ke, std::memory_order_relaxed)) {}
}

// Adds the pairs of share `share` (share_of[i], from the value's bucket), in
// the pairs' order. The value buckets of a share are its own; the key side
// is shared.
void fill_share(SecIndexMap* map, const char* const* keys, const char* const* values,
                const uint64_t* hashes, const uint64_t* key_hashes, const uint8_t* share_of,
                size_t n, size_t share, FillShare* out) {
    // The share's own pairs a little further on have their key texts (each
    // in a row of its own), key slots and places among the share's values
    // fetched while the current one is added, and, nearer, the value entries
    // found there.
    constexpr size_t kFar = 16;
    constexpr size_t kNear = 8;
    if (!run_unless_oom([&] {
            std::vector<size_t> mine((size_t)std::count(share_of, share_of + n, (uint8_t)share));
            for (size_t i = 0, m = 0; m < mine.size(); i++)
                if (share_of[i] == share) mine[m++] = i;
            ShareValues found;
            for (size_t j = 0; j < mine.size() && !out->failed; j++) {
                const size_t mask = found.slots.size() - 1;
                if (j + kFar < mine.size()) {
                    const size_t far = mine[j + kFar];
                    __builtin_prefetch(keys[far]);
                    __builtin_prefetch(
                        &map->key_buckets[hash_slot(key_hashes[far], map->key_bucket_count)], 1);
                    __builtin_prefetch(&found.slots[ShareValues::start(hashes[far]) & mask]);
                }
                if (j + kNear < mine.size())
                    __builtin_prefetch(
                        found.slots[ShareValues::start(hashes[mine[j + kNear]]) & mask]);
                const size_t i = mine[j];
                const uint64_t h = hashes[i];
                const uint64_t bucket = h % map->value_bucket_count;
                SecIndexValueEntry** head = &map->value_buckets[bucket];
                SecIndexValueEntry** at = found.place(h, values[i]);
                SecIndexValueEntry* v = *at;
                if (!v) {
                    v = out->carver.take<SecIndexValueEntry>(values[i]);
                    if (!v) {
                        out->failed = true;
                        return;
                    }
                    v->keys = nullptr;
                    v->hash = (uint32_t)h;
                    v->slot_next = nullptr;
                    v->next = *head;
                    if (v->next) v->next->link = &v->next;
                    v->link = head;
                    *head = v;
                    *at = v;
                    out->made.push_back(v);
                    if (strchr(v->value, '\\')) out->escaped++;
                    if (out->made.size() * 2 > found.slots.size()) found.grow();
                }
                SecIndexKeyEntry* ke = out->carver.take<SecIndexKeyEntry>(keys[i]);
                if (!ke) {
                    out->failed = true;
                    return;
                }
                link_node(v, ke);
                link_key_shared(map, ke, key_hashes[i]);
                out->keys++;
            }
        }))
        out->failed = true;
}

// Gives the value side a lookup table for every value made by the shares.
// With at least as many slots as buckets a slot holds values of one bucket
// only, so each share links its own values.
int link_values(SecIndexMap* map, std::vector<FillShare>& shares) {
    const uint64_t count = slots_for(map->value_count);
    SecIndexValueEntry** slots = touched_slots<SecIndexValueEntry>(count);
    if (!slots) return -1;
    free(map->value_slots);
    map->value_slots = slots;
    map->value_slot_count = count;
    auto link = [map](const FillShare& s) {
        for (SecIndexValueEntry* v : s.made) {
            SecIndexValueEntry** head =
                &map->value_slots[hash_slot(v->hash, map->value_slot_count)];
            v->slot_next = *head;
            *head = v;
        }
    };
    if (count >= map->value_bucket_count && map->value_bucket_count % shares.size() == 0)
        work_split_run(shares.size(), work_split_threads(), [&](size_t i) { link(shares[i]); });
    else
        for (const FillShare& s : shares) link(s);
    return 0;
}

}  // namespace

int sec_index_map_fill(SecIndexMap* map, const char* const* keys, const char* const* values,
                       size_t n, const uint32_t* given_key_hashes) {
    if (!map_ready(map) || map->value_count || map->key_count) return -1;
    // A power of two of shares divides the 4096 buckets evenly.
    size_t count = 1;
    while (count * 2 <= work_split_threads()) count *= 2;
    // Per pair: the hashes of its value and key, and the share its value's
    // bucket falls in (kNoShare without a value), worked out once here so
    // that each share picks its pairs out at a glance.
    constexpr uint8_t kNoShare = UINT8_MAX;
    // Left unset when made (no pass of one thread over them first): the
    // pass below writes every share_of, and the hashes of every pair with a
    // value, the only ones read.
    std::unique_ptr<uint64_t[]> hashes(new (std::nothrow) uint64_t[n]);
    std::unique_ptr<uint64_t[]> key_hashes(new (std::nothrow) uint64_t[n]);
    std::unique_ptr<uint8_t[]> share_of(new (std::nothrow) uint8_t[n]);
    if (!hashes || !key_hashes || !share_of) return -1;
    std::atomic<uint64_t> pairs{0};
    work_split_ranges(n, 65536, [&](size_t begin, size_t end) {
        uint64_t here = 0;
        for (size_t i = begin; i < end; i++) {
            share_of[i] = kNoShare;
            if (!values[i]) continue;
            hashes[i] = pk_hash_string(values[i]);
            key_hashes[i] = given_key_hashes ? given_key_hashes[i] : pk_hash_string(keys[i]);
            share_of[i] = (uint8_t)((hashes[i] % map->value_bucket_count) % count);
            here++;
        }
        pairs += here;
    });
    const uint64_t key_slots = slots_for(key_load(pairs));
    SecIndexKeyEntry** kb = touched_slots<SecIndexKeyEntry>(key_slots);
    if (!kb) return -1;
    free(map->key_buckets);
    map->key_buckets = kb;
    map->key_bucket_count = key_slots;
    std::vector<FillShare> shares;
    if (!run_unless_oom([&] { shares.resize(count); })) return -1;
    work_split_run(count, (unsigned)count, [&](size_t s) {
        fill_share(map, keys, values, hashes.get(), key_hashes.get(), share_of.get(), n, s,
                   &shares[s]);
        shares[s].carver.trim();
    });
    // The map owns the blocks from here, whatever happens next.
    SecEntryBlocks* blocks = new (std::nothrow) SecEntryBlocks;
    if (!blocks || !run_unless_oom([&] {
            for (FillShare& s : shares)
                blocks->spans.insert(blocks->spans.end(), s.carver.spans.begin(),
                                     s.carver.spans.end());
        })) {
        // The entries cannot be told apart from others: forget every one of
        // them (the blocks go with the shares) and leave the map empty.
        delete blocks;
        std::fill(map->value_buckets, map->value_buckets + map->value_bucket_count, nullptr);
        std::fill(map->key_buckets, map->key_buckets + map->key_bucket_count, nullptr);
        return -1;
    }
    for (FillShare& s : shares) s.carver.spans.clear();
    std::sort(blocks->spans.begin(), blocks->spans.end(),
              [](const SecEntryBlocks::Span& a, const SecEntryBlocks::Span& b) { return a.at < b.at; });
    map->blocks = blocks;
    bool failed = false;
    for (const FillShare& s : shares) {
        map->value_count += s.made.size();
        map->key_count += s.keys;
        map->escaped_values += s.escaped;
        failed = failed || s.failed;
    }
    if (failed || link_values(map, shares) != 0) return -1;
    if (map->order) {
        std::vector<SecIndexValueEntry*> all;
        if (!run_unless_oom([&] {
                all.reserve(map->value_count);
                for (const FillShare& s : shares)
                    all.insert(all.end(), s.made.begin(), s.made.end());
            }))
            return -1;
        sec_order_add_many(map, &all);
    }
    return 0;
}

const char* sec_index_map_get_value(SecIndexMap* map, const char* key) {
    if (!map_ready(map) || !key) return nullptr;
    SecIndexKeyEntry* ke = find_key_entry(map, key);
    return ke ? sec_index_key_entry_value(ke) : nullptr;
}

void sec_index_map_remove(SecIndexMap* map, const char* key) {
    if (!map_ready(map) || !key) return;
    if (SecIndexKeyEntry* ke = find_key_entry(map, key)) drop_key_entry(map, ke);
}

int sec_index_map_ready(const SecIndexMap* map) { return map_ready(map) ? 1 : 0; }
