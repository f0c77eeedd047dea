// Growable lookup tables of the in-memory maps (the primary-key map and both
// sides of the secondary-index maps).
//
// A table is an array of slot_count chains, slot_count a power of two; an
// entry carries its pk_hash_string value (at least its low 32 bits) and a
// link to the next entry of its slot, and sits in slot hash & (slot_count -
// 1). What a slot and that link hold is the map's choice, told by a Links
// type (HashSlotsPointers below, or a map's own): a pointer to the entry, or
// a smaller reference the map turns into one.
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

// How a table reaches its entries. A Links type has
//   Entry, the entry type, and Link, what a slot and an entry's link hold,
//   whose zero value is the end of a chain;
//   Entry* at(Link l) const: the entry a link other than zero names;
//   Link next(const Entry*) const, void set_next(Entry*, Link) const: the
//   entry's link to the next of its slot;
//   uint64_t hash(const Entry*) const: the entry's hash.
// These are links that are pointers to the entries, Next the member holding
// the next entry of the slot and Hash the entry's hash.
template <typename E, E* E::*Next, uint64_t (*Hash)(const E*)>
struct HashSlotsPointers {
    using Entry = E;
    using Link = E*;
    E* at(Link l) const { return l; }
    Link next(const E* e) const { return e->*Next; }
    void set_next(E* e, Link l) const { e->*Next = l; }
    uint64_t hash(const E* e) const { return Hash(e); }
};

// A zeroed array of n slots holding links of type Link, or NULL when memory
// runs out.
template <typename Link>
Link* hash_slots_alloc(uint64_t n) {
    return static_cast<Link*>(calloc(n, sizeof(Link)));
}

// The fields of one map that make up a lookup table: the current array, and
// the old array still being emptied into it (NULL when no migration runs)
// with the first old slot not yet moved.
template <typename Link>
struct HashSlotsRef {
    Link*& slots;
    uint64_t& slot_count;
    Link*& old_slots;
    uint64_t& old_slot_count;
    uint64_t& old_moved;
};

// Slots ahead of the one being moved whose first entry, and then that
// entry's new slot, a migration asks the cache for: the moves of a long run
// then wait for memory a few at a time rather than one after another.
constexpr uint64_t HASH_SLOTS_MOVE_AHEAD = 8;

// Moves the entries of up to `steps` old slots to the current array; frees
// the old array once it is empty.
template <typename L>
void hash_slots_migrate(HashSlotsRef<typename L::Link> t, const L& links, uint64_t steps) {
    using Link = typename L::Link;
    if (!t.old_slots) return;
    const uint64_t end =
        t.old_slot_count - t.old_moved < steps ? t.old_slot_count : t.old_moved + steps;
    for (; t.old_moved < end; ++t.old_moved) {
        const uint64_t far = t.old_moved + 2 * HASH_SLOTS_MOVE_AHEAD;
        const uint64_t near = t.old_moved + HASH_SLOTS_MOVE_AHEAD;
        if (far < end && t.old_slots[far]) __builtin_prefetch(links.at(t.old_slots[far]));
        if (near < end && t.old_slots[near])
            __builtin_prefetch(
                &t.slots[hash_slot(links.hash(links.at(t.old_slots[near])), t.slot_count)], 1);
        Link l = t.old_slots[t.old_moved];
        t.old_slots[t.old_moved] = Link{};
        while (l) {
            auto* e = links.at(l);
            const Link following = links.next(e);
            Link* head = &t.slots[hash_slot(links.hash(e), t.slot_count)];
            links.set_next(e, *head);
            *head = l;
            l = following;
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
template <typename L>
void hash_slots_grow(HashSlotsRef<typename L::Link> t, const L& links) {
    using Link = typename L::Link;
    if (t.slot_count >= HASH_SLOTS_MAX) return;
    const uint64_t n = t.slot_count * 2;
    Link* grown = hash_slots_alloc<Link>(n);
    if (!grown) return;
    if (t.old_slots) hash_slots_migrate(t, links, t.old_slot_count);
    t.old_slots = t.slots;
    t.old_slot_count = t.slot_count;
    t.old_moved = 0;
    t.slots = grown;
    t.slot_count = n;
}

// Moves on now the old slots that `additions` additions about to be made
// would move (they then find less or nothing left to move), in one run.
template <typename L>
void hash_slots_migrate_for(HashSlotsRef<typename L::Link> t, const L& links, uint64_t additions) {
    hash_slots_migrate(t, links, additions * HASH_SLOTS_MOVES_PER_ADD);
}

// Links the entry l names at the head of its slot in the current array;
// entries is the number of entries with it counted. Moves a few old slots
// on, and starts a doubling when the table holds more entries than slots.
template <typename L>
void hash_slots_link(HashSlotsRef<typename L::Link> t, const L& links, typename L::Link l,
                     uint64_t entries) {
    auto* e = links.at(l);
    typename L::Link* head = &t.slots[hash_slot(links.hash(e), t.slot_count)];
    links.set_next(e, *head);
    *head = l;
    hash_slots_migrate(t, links, HASH_SLOTS_MOVES_PER_ADD);
    if (entries > t.slot_count && !t.old_slots) hash_slots_grow(t, links);
}

namespace hash_slots_detail {

template <typename L>
bool unlink_from(typename L::Link* slots, uint64_t slot_count, const L& links, uint64_t h,
                 const typename L::Entry* e) {
    typename L::Link* head = &slots[hash_slot(h, slot_count)];
    if (!*head) return false;
    auto* prev = links.at(*head);
    if (prev == e) {
        *head = links.next(prev);
        return true;
    }
    for (typename L::Link l = links.next(prev); l; l = links.next(prev)) {
        auto* cur = links.at(l);
        if (cur == e) {
            links.set_next(prev, links.next(cur));
            return true;
        }
        prev = cur;
    }
    return false;
}

}  // namespace hash_slots_detail

// Takes e out of its slot (current or old array); nothing when it is not there.
template <typename L>
void hash_slots_unlink(HashSlotsRef<typename L::Link> t, const L& links,
                       const typename L::Entry* e) {
    const uint64_t h = links.hash(e);
    if (hash_slots_detail::unlink_from(t.slots, t.slot_count, links, h, e)) return;
    if (t.old_slots) hash_slots_detail::unlink_from(t.old_slots, t.old_slot_count, links, h, e);
}

// The entry of hash h (in the form links.hash gives) for which same(entry)
// holds, or NULL. Looks in the current array, then in the old one while a
// migration runs; changes nothing.
template <typename L, typename Same>
typename L::Entry* hash_slots_find(const typename L::Link* slots, uint64_t slot_count,
                                   const typename L::Link* old_slots, uint64_t old_slot_count,
                                   const L& links, uint64_t h, Same&& same) {
    auto in = [&](const typename L::Link* arr, uint64_t count) -> typename L::Entry* {
        for (typename L::Link l = arr[hash_slot(h, count)]; l;) {
            auto* e = links.at(l);
            if (links.hash(e) == h && same(e)) return e;
            l = links.next(e);
        }
        return nullptr;
    };
    if (auto* e = in(slots, slot_count)) return e;
    return old_slots ? in(old_slots, old_slot_count) : nullptr;
}

// Frees both arrays (not the entries) and zeroes the fields.
template <typename Link>
void hash_slots_free(HashSlotsRef<Link> t) {
    free(t.slots);
    free(t.old_slots);
    t.slots = nullptr;
    t.old_slots = nullptr;
    t.slot_count = 0;
    t.old_slot_count = 0;
    t.old_moved = 0;
}
