// The secondary-index map's entry and map structures (storage/maps/sec_index.h
// has the operations), apart so that the map's ordered tree
// (storage/maps/sec_order.cpp) reads them without the map's operations.
#pragma once

#include <cstdint>

struct SecIndexValueEntry;

// A primary key held by an index: one block, the node followed by the key's
// text. Most nodes are also the key's entry on the key side (a lookup table
// from key to its node, found through slot_next); a node made by
// sec_index_value_add_key alone is in no lookup slot (its slot_next is a
// mark of that, storage/maps/sec_index.cpp).
struct SecIndexKeyNode {
    SecIndexKeyNode* next;  // next (older) key of the same value
    // What comes before the node (the tag in the low bits says which):
    // - the previous node of its value's list (no tag);
    // - for the first node of a list, its value entry (SEC_INDEX_BACK_VALUE);
    // - for a key entry's node in no list, a heap copy of the key's value,
    //   the key side's own (SEC_INDEX_BACK_APART; sec_index_key_entry_value).
    // A node is taken out of its list in one step from it; its value is found
    // by going back to the first node of the list.
    uintptr_t back;
    SecIndexKeyNode* slot_next;  // next entry in the same lookup slot of the key side
    // The primary-key text, as long as the block makes it. Its lookup slot is
    // found from pk_hash_string(key), worked out when needed: the text lies in
    // the node's own block, so a slot's chain compares texts at little cost.
    char key[];
};

// The key side's entries are nodes: a key held by an index costs one block,
// and the key's value is read from the list its node is in
// (sec_index_key_entry_value), or from its own copy when the key was taken
// out of its value's list by sec_index_value_remove_key.
using SecIndexKeyEntry = SecIndexKeyNode;

constexpr uintptr_t SEC_INDEX_BACK_VALUE = 1;
constexpr uintptr_t SEC_INDEX_BACK_APART = 2;
constexpr uintptr_t SEC_INDEX_BACK_TAGS = 3;

struct SecIndexValueEntry {
    SecIndexKeyNode* keys;          // newest first
    SecIndexValueEntry* next;       // next entry in the bucket (walk order)
    SecIndexValueEntry** link;      // the pointer that points at this entry
    SecIndexValueEntry* slot_next;  // next entry in the same lookup slot
    // Low 32 bits of pk_hash_string(value): the bucket (hash % 4096) and the
    // lookup slot are read from them (no table has more than 2^32 slots).
    uint32_t hash;
    char value[];  // the value's text, as long as the block makes it
};

// The value entry whose list holds k, found from the list's first node;
// NULL when k is in no list.
inline SecIndexValueEntry* sec_index_node_owner(const SecIndexKeyNode* k) {
    uintptr_t b = k->back;
    while (b && !(b & SEC_INDEX_BACK_TAGS)) b = reinterpret_cast<const SecIndexKeyNode*>(b)->back;
    if (!(b & SEC_INDEX_BACK_VALUE)) return nullptr;
    return reinterpret_cast<SecIndexValueEntry*>(b & ~SEC_INDEX_BACK_TAGS);
}

// The key's current index value: the text of the value whose list holds the
// node, else the entry's own copy.
inline const char* sec_index_key_entry_value(const SecIndexKeyEntry* ke) {
    if (ke->back & SEC_INDEX_BACK_APART)
        return reinterpret_cast<const char*>(ke->back & ~SEC_INDEX_BACK_TAGS);
    const SecIndexValueEntry* v = sec_index_node_owner(ke);
    return v ? v->value : nullptr;
}

struct SecIndexMap {
    uint32_t enabled;
    SecIndexValueEntry** value_buckets;  // walk order of the values
    uint64_t value_bucket_count;         // 4096 once created
    uint64_t value_count;
    SecIndexKeyEntry** key_buckets;  // lookup table of the key side
    uint64_t key_bucket_count;       // a power of two; grows with key_count
    uint64_t key_count;
    SecIndexValueEntry** value_slots;  // lookup table of the value side
    uint64_t value_slot_count;         // a power of two; grows with value_count
    // Values holding a backslash: their text may differ from what they
    // compare as, so an equality is not looked up by text while any exists.
    uint64_t escaped_values;
    // Ordered tree of the values (storage/maps/sec_order.h); NULL when there is none.
    struct SecOrder* order;
    // The old arrays of both lookup tables while they are being emptied into
    // the current ones (storage/maps/hash_slots.h); NULL when no growth is under way.
    SecIndexKeyEntry** key_old_buckets;
    uint64_t key_old_bucket_count;
    uint64_t key_old_moved;
    SecIndexValueEntry** value_old_slots;
    uint64_t value_old_slot_count;
    uint64_t value_old_moved;
    // The blocks a fill carved its entries from (storage/maps/sec_index.cpp);
    // NULL when there are none. An entry inside one is not freed on its own:
    // the blocks go back to the system when the map is cleared.
    struct SecEntryBlocks* blocks;
    // Entries, lone nodes and kept value copies allocated one by one, which
    // clearing the map frees one by one; with none, clearing frees the
    // blocks alone and walks no entry.
    uint64_t loose;
};
