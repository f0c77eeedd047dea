// The secondary-index map's entry and map structures (storage/maps/sec_index.h
// has the operations), apart so that the map's ordered tree
// (storage/maps/sec_order.cpp) reads them without the map's operations.
#pragma once

#include <cstdint>

struct SecIndexValueEntry;

struct SecIndexKeyNode {
    // The primary-key text: in the node's own block, right after the node,
    // for a node made by sec_index_value_add_key alone; else the text that
    // follows the key entry holding the node.
    char* key;
    SecIndexKeyNode* next;  // next (older) key of the same value
    union {
        SecIndexKeyNode** link;  // while in a list: the pointer that points at this node
        // While a key entry's node is in no list (owner NULL): a heap copy of
        // the key's value, the key side's own (sec_index_key_entry_value).
        char* apart_value;
    };
    SecIndexValueEntry* owner;  // the value whose list holds the node; NULL when in none
};

struct SecIndexValueEntry {
    char* value;                    // stored in the entry's own block
    SecIndexKeyNode* keys;          // newest first
    SecIndexValueEntry* next;       // next entry in the bucket (walk order)
    SecIndexValueEntry** link;      // the pointer that points at this entry
    uint64_t hash;                  // pk_hash_string(value)
    SecIndexValueEntry* slot_next;  // next entry in the same lookup slot
};

// A key of the key side, one block with its text (node.key points at it,
// right after the entry): the key's node in the list of its current value
// lives inside the entry, so a key held by an index costs one allocation,
// and the key's value is read from that list (sec_index_key_entry_value).
struct SecIndexKeyEntry {
    // The key's node; node.owner is NULL when the key was taken out of its
    // value's list by sec_index_value_remove_key.
    SecIndexKeyNode node;
    // Next entry in the same lookup slot. The slot is found from
    // pk_hash_string(key), worked out when needed: the key's text lies right
    // after the entry, so a slot's chain compares texts at little cost.
    SecIndexKeyEntry* next;
};

// The key's current index value: the text of node.owner while the node is in
// its list, else the entry's own copy.
inline const char* sec_index_key_entry_value(const SecIndexKeyEntry* ke) {
    return ke->node.owner ? ke->node.owner->value : ke->node.apart_value;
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
};
