// Growable lookup tables of the in-memory maps (the primary-key map and both
// sides of the secondary-index maps).
//
// A table is an array of slot_count chains, slot_count a power of two; an
// entry carries its pk_hash_string value (at least its low 32 bits, read
// through the map's Hash function) and a link to the next entry of its slot
// (the member given as Next), and sits in slot hash & (slot_count - 1).
//
// The table doubles whenever it holds more entries than slots, so chains stay
// about one entry long at any size. Growth is spread over the additions that
// follow it: the bigger array becomes the current one, the smaller one stays
// beside it as the old array, and every addition moves the entries of a few
// old slots over (HASH_SLOTS_MOVES_PER_ADD), in slot order, until the old
// array is empty and is freed. Meanwhile a lookup or removal looks in the
// current array and then in the old one, so no single request pays for
// re-linking the whole table. The moves are far ahead of the next doubling:
// an old array of n slots is empty after n / HASH_SLOTS_MOVES_PER_ADD
// additions, while the next doubling comes n additions later.
//
// The table only finds entries: the order in which a map is walked is kept
// apart from it (see pk_map.h, sec_index.h), so no walk depends on the slot
// count or on where a migration stands. Lookups never change the table (they
// run under a read lock, several at once). No lock of its own.
#pragma once

#include <cstdint>
#include <cstdlib>

// Slots of a new table; the table grows from here as entries arrive.
constexpr uint64_t HASH_SLOTS_INITIAL = 256;
// Old slots whose entries move to the current array per addition.
constexpr uint64_t HASH_SLOTS_MOVES_PER_ADD = 8;
// No table grows past this many slots (the entries' hashes may keep only
// their low 32 bits).
constexpr uint64_t HASH_SLOTS_MAX = uint64_t(1) << 32;

inline uint64_t hash_slot(uint64_t hash, uint64_t slot_count) { return hash & (slot_count - 1); }

// A zeroed array of n slots, or NULL when memory runs out.
template <typename E>
E** hash_slots_alloc(uint64_t n) {
    return static_cast<E**>(calloc(n, sizeof(E*)));
}

// The fields of one map that make up a lookup table: the current array, and
// the old array still being emptied into it (NULL when no migration runs)
// with the first old slot not yet moved.
template <typename E>
struct HashSlotsRef {
    E**& slots;
    uint64_t& slot_count;
    E**& old_slots;
    uint64_t& old_slot_count;
    uint64_t& old_moved;
};

// Slots ahead of the one being moved whose first entry, and then that
// entry's new slot, a migration asks the cache for: the moves of a long run
// then wait for memory a few at a time rather than one after another.
constexpr uint64_t HASH_SLOTS_MOVE_AHEAD = 8;

// Moves the entries of up to `steps` old slots to the current array; frees
// the old array once it is empty. Hash(e) gives e's hash.
template <typename E, E* E::*Next, uint64_t (*Hash)(const E*)>
void hash_slots_migrate(HashSlotsRef<E> t, uint64_t steps) {
    if (!t.old_slots) return;
    const uint64_t end =
        t.old_slot_count - t.old_moved < steps ? t.old_slot_count : t.old_moved + steps;
    for (; t.old_moved < end; ++t.old_moved) {
        const uint64_t far = t.old_moved + 2 * HASH_SLOTS_MOVE_AHEAD;
        const uint64_t near = t.old_moved + HASH_SLOTS_MOVE_AHEAD;
        if (far < end && t.old_slots[far]) __builtin_prefetch(t.old_slots[far]);
        if (near < end && t.old_slots[near])
            __builtin_prefetch(&t.slots[hash_slot(Hash(t.old_slots[near]), t.slot_count)], 1);
        E* e = t.old_slots[t.old_moved];
        t.old_slots[t.old_moved] = nullptr;
        while (e) {
            E* following = e->*Next;
            E** head = &t.slots[hash_slot(Hash(e), t.slot_count)];
            e->*Next = *head;
            *head = e;
            e = following;
        }
    }
    if (t.old_moved >= t.old_slot_count) {
        free(t.old_slots);
        t.old_slots = nullptr;
        t.old_slot_count = 0;
        t.old_moved = 0;
    }
}

// Starts a doubling: an array of twice the size becomes the current one and
// the present one the old array, emptied by the additions that follow. When
// the array cannot be allocated the table stays as it is: every entry is
// still found, through longer chains, and the next addition tries again.
// A migration still running is finished first (only reached when additions
// outpace the moves, which HASH_SLOTS_MOVES_PER_ADD rules out).
template <typename E, E* E::*Next, uint64_t (*Hash)(const E*)>
void hash_slots_grow(HashSlotsRef<E> t) {
    if (t.slot_count >= HASH_SLOTS_MAX) return;
    const uint64_t n = t.slot_count * 2;
    E** grown = hash_slots_alloc<E>(n);
    if (!grown) return;
    if (t.old_slots) hash_slots_migrate<E, Next, Hash>(t, t.old_slot_count);
    t.old_slots = t.slots;
    t.old_slot_count = t.slot_count;
    t.old_moved = 0;
    t.slots = grown;
    t.slot_count = n;
}

// Moves on now the old slots that `additions` additions about to be made
// would move (they then find less or nothing left to move), in one run.
template <typename E, E* E::*Next, uint64_t (*Hash)(const E*)>
void hash_slots_migrate_for(HashSlotsRef<E> t, uint64_t additions) {
    hash_slots_migrate<E, Next, Hash>(t, additions * HASH_SLOTS_MOVES_PER_ADD);
}

// Links e at the head of its slot in the current array; entries is the
// number of entries with e counted. Moves a few old slots on, and starts a
// doubling when the table holds more entries than slots.
template <typename E, E* E::*Next, uint64_t (*Hash)(const E*)>
void hash_slots_link(HashSlotsRef<E> t, E* e, uint64_t entries) {
    E** head = &t.slots[hash_slot(Hash(e), t.slot_count)];
    e->*Next = *head;
    *head = e;
    hash_slots_migrate<E, Next, Hash>(t, HASH_SLOTS_MOVES_PER_ADD);
    if (entries > t.slot_count && !t.old_slots) hash_slots_grow<E, Next, Hash>(t);
}

namespace hash_slots_detail {

template <typename E, E* E::*Next>
bool unlink_from(E** slots, uint64_t slot_count, uint64_t h, E* e) {
    for (E** p = &slots[hash_slot(h, slot_count)]; *p; p = &((*p)->*Next)) {
        if (*p == e) {
            *p = e->*Next;
            return true;
        }
    }
    return false;
}

}  // namespace hash_slots_detail

// Takes e out of its slot (current or old array); nothing when it is not there.
template <typename E, E* E::*Next, uint64_t (*Hash)(const E*)>
void hash_slots_unlink(HashSlotsRef<E> t, E* e) {
    const uint64_t h = Hash(e);
    if (hash_slots_detail::unlink_from<E, Next>(t.slots, t.slot_count, h, e)) return;
    if (t.old_slots) hash_slots_detail::unlink_from<E, Next>(t.old_slots, t.old_slot_count, h, e);
}

// The entry of hash h (in the form Hash gives) for which same(entry) holds,
// or NULL. Looks in the
// current array, then in the old one while a migration runs; changes
// nothing.
template <typename E, E* E::*Next, uint64_t (*Hash)(const E*), typename Same>
E* hash_slots_find(E* const* slots, uint64_t slot_count, E* const* old_slots,
                   uint64_t old_slot_count, uint64_t h, Same&& same) {
    for (E* e = slots[hash_slot(h, slot_count)]; e; e = e->*Next)
        if (Hash(e) == h && same(e)) return e;
    if (old_slots)
        for (E* e = old_slots[hash_slot(h, old_slot_count)]; e; e = e->*Next)
            if (Hash(e) == h && same(e)) return e;
    return nullptr;
}

// Frees both arrays (not the entries) and zeroes the fields.
template <typename E>
void hash_slots_free(HashSlotsRef<E> t) {
    free(t.slots);
    free(t.old_slots);
    t.slots = nullptr;
    t.old_slots = nullptr;
    t.slot_count = 0;
    t.old_slot_count = 0;
    t.old_moved = 0;
}
