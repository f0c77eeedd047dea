// Lookup tables that grow a few slots per addition: every entry is found,
// and can be removed, whether it still sits in the old array or has moved;
// no addition moves more than a bounded number of old slots; a doubling that
// cannot get its array leaves the table whole and is tried again. Each with
// links that are pointers and with links that are references.
#include "storage/maps/hash_slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

namespace {

// A reference to an item: its place in the table's items plus one (0 is none).
struct ItemRef {
    uint32_t at;
    explicit operator bool() const { return at != 0; }
};

struct Item {
    uint64_t hash;
    Item* next;        // the next of its slot, with pointer links
    ItemRef ref_next;  // the same, with reference links
    int id;
};

uint64_t item_hash(const Item* e) { return e->hash; }

using PointerLinks = HashSlotsPointers<Item, &Item::next, item_hash>;

// Links that are references into the items a table owns.
struct RefLinks {
    using Entry = Item;
    using Link = ItemRef;
    const std::vector<std::unique_ptr<Item>>* items;
    Item* at(Link l) const { return (*items)[l.at - 1].get(); }
    Link next(const Item* e) const { return e->ref_next; }
    void set_next(Item* e, Link l) const { e->ref_next = l; }
    uint64_t hash(const Item* e) const { return e->hash; }
};

bool g_fail_slot_allocs = false;  // the next arrays of slots cannot be had

}  // namespace

// The tables of this file get their arrays here, so a test can refuse them.
template <>
Item** hash_slots_alloc<Item*>(uint64_t n) {
    return g_fail_slot_allocs ? nullptr : static_cast<Item**>(calloc(n, sizeof(Item*)));
}
template <>
ItemRef* hash_slots_alloc<ItemRef>(uint64_t n) {
    return g_fail_slot_allocs ? nullptr : static_cast<ItemRef*>(calloc(n, sizeof(ItemRef)));
}

namespace {

// A table of items, linked by pointers or by references (Links).
template <typename Links>
struct SlotTable {
    using Link = typename Links::Link;
    Link* slots = nullptr;
    uint64_t slot_count = 0;
    Link* old_slots = nullptr;
    uint64_t old_slot_count = 0;
    uint64_t old_moved = 0;
    uint64_t entries = 0;
    std::vector<std::unique_ptr<Item>> items;
    std::vector<bool> linked;

    SlotTable() {
        slots = hash_slots_alloc<Link>(HASH_SLOTS_INITIAL);
        slot_count = HASH_SLOTS_INITIAL;
    }
    ~SlotTable() { hash_slots_free(ref()); }
    HashSlotsRef<Link> ref() { return {slots, slot_count, old_slots, old_slot_count, old_moved}; }
    Links links() const {
        if constexpr (std::is_same_v<Links, RefLinks>)
            return RefLinks{&items};
        else
            return Links{};
    }
    Link link_of(int id) const {
        if constexpr (std::is_same_v<Links, RefLinks>)
            return ItemRef{(uint32_t)id + 1};
        else
            return items[(size_t)id].get();
    }

    // Item i's hash: a mix of i, so neighbouring ids land in any slot.
    static uint64_t hash_of(int i) {
        uint64_t x = (uint64_t)i * 0x9e3779b97f4a7c15ULL;
        return x ^ (x >> 29);
    }
    void add() {
        const int id = (int)items.size();
        items.emplace_back(new Item{hash_of(id), nullptr, ItemRef{0}, id});
        linked.push_back(true);
        ++entries;
        hash_slots_link(ref(), links(), link_of(id), entries);
    }
    void remove(int id) {
        hash_slots_unlink(ref(), links(), items[(size_t)id].get());
        linked[(size_t)id] = false;
        --entries;
    }
    Item* find(int id) const {
        return hash_slots_find(slots, slot_count, old_slots, old_slot_count, links(), hash_of(id),
                               [id](const Item* e) { return e->id == id; });
    }
    uint64_t chain_length(Link l) const {
        uint64_t n = 0;
        for (; l; l = links().next(links().at(l))) ++n;
        return n;
    }
    // Every linked item is found, no other; both arrays hold exactly the
    // linked items, the old array only in slots not yet moved.
    void check_all() const {
        for (size_t i = 0; i < items.size(); ++i)
            ASSERT_EQ(find((int)i), linked[i] ? items[i].get() : nullptr) << i;
        uint64_t held = 0;
        for (uint64_t s = 0; s < slot_count; ++s) held += chain_length(slots[s]);
        for (uint64_t s = 0; s < old_slot_count; ++s) {
            if (s < old_moved) {
                ASSERT_FALSE(old_slots[s]) << s;
            }
            held += chain_length(old_slots[s]);
        }
        ASSERT_EQ(held, entries);
    }
};

template <typename Links>
struct HashSlots : ::testing::Test {};
using LinkKinds = ::testing::Types<PointerLinks, RefLinks>;
TYPED_TEST_SUITE(HashSlots, LinkKinds);

TYPED_TEST(HashSlots, FindsAndRemovesThroughEveryStageOfGrowth) {
    SlotTable<TypeParam> t;
    std::mt19937 rng(7);
    int checked_mid_migration = 0;
    uint64_t last_moved = 0;
    while (t.items.size() < 150000) {
        const bool migrating = t.old_slots != nullptr;
        // The doubling this addition may start never finds a migration
        // still running (which it would have to finish at once).
        if (t.entries + 1 > t.slot_count) {
            ASSERT_FALSE(t.old_slots);
        }
        t.add();
        // An addition moves a bounded number of old slots, and a migration
        // is over long before the next doubling is due.
        if (migrating && t.old_slots) {
            ASSERT_LE(t.old_moved - last_moved, HASH_SLOTS_MOVES_PER_ADD);
        }
        last_moved = t.old_slots ? t.old_moved : 0;
        if (rng() % 4 == 0) {
            const int victim = (int)(rng() % t.items.size());
            if (t.linked[(size_t)victim]) t.remove(victim);
        }
        // Check everything halfway through each migration (the big ones:
        // where old and current arrays both hold many entries).
        if (t.old_slots && t.old_moved == t.old_slot_count / 2 && t.old_slot_count >= 1024) {
            t.check_all();
            if (::testing::Test::HasFatalFailure()) return;
            ++checked_mid_migration;
        }
    }
    EXPECT_GE(checked_mid_migration, 5);
    EXPECT_GE(t.slot_count, t.entries);
    t.check_all();
    // Removing everything empties both arrays.
    for (size_t i = 0; i < t.items.size(); ++i)
        if (t.linked[i]) t.remove((int)i);
    t.check_all();
}

// A batch of additions moves the migration on ahead, all at once, as far as
// its additions would: every entry is still found, in whichever array.
TYPED_TEST(HashSlots, MovingOnAheadOfABatchKeepsEveryEntryFound) {
    SlotTable<TypeParam> t;
    std::mt19937 rng(3);
    int checked_mid_migration = 0;
    while (t.items.size() < 60000) {
        const uint64_t batch = 1 + rng() % 200;
        const uint64_t moved = t.old_moved;
        const bool migrating = t.old_slots != nullptr;
        hash_slots_migrate_for(t.ref(), t.links(), batch);
        if (migrating && t.old_slots) {
            ASSERT_EQ(t.old_moved - moved, batch * HASH_SLOTS_MOVES_PER_ADD);
        }
        for (uint64_t i = 0; i < batch; ++i) t.add();
        if (t.old_slots && t.old_moved > 0 && t.old_slot_count >= 1024 &&
            checked_mid_migration < 20) {
            t.check_all();
            if (::testing::Test::HasFatalFailure()) return;
            ++checked_mid_migration;
        }
    }
    EXPECT_GE(checked_mid_migration, 3);
    t.check_all();
}

TYPED_TEST(HashSlots, DoublingWithoutMemoryKeepsEveryEntryAndIsTriedAgain) {
    SlotTable<TypeParam> t;
    while (t.entries < HASH_SLOTS_INITIAL) t.add();
    g_fail_slot_allocs = true;
    for (int i = 0; i < 300; ++i) t.add();  // past the point of doubling
    g_fail_slot_allocs = false;
    EXPECT_EQ(t.slot_count, HASH_SLOTS_INITIAL);
    EXPECT_FALSE(t.old_slots);
    t.check_all();  // longer chains, nothing lost
    t.remove(3);
    t.remove(HASH_SLOTS_INITIAL + 5);
    t.add();  // the next addition doubles
    EXPECT_EQ(t.slot_count, 2 * HASH_SLOTS_INITIAL);
    EXPECT_TRUE(t.old_slots);
    t.check_all();
    // A failure while a migration runs does not stop the moves.
    g_fail_slot_allocs = true;
    while (t.old_slots) t.add();
    g_fail_slot_allocs = false;
    t.check_all();
}

}  // namespace
