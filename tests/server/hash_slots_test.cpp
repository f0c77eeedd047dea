// Lookup tables that grow a few slots per addition: every entry is found,
// and can be removed, whether it still sits in the old array or has moved;
// no addition moves more than a bounded number of old slots; a doubling that
// cannot get its array leaves the table whole and is tried again.
#include "storage/maps/hash_slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Item {
    uint64_t hash;
    Item* next;
    int id;
};

uint64_t item_hash(const Item* e) { return e->hash; }

bool g_fail_slot_allocs = false;  // the next arrays of Item slots cannot be had

}  // namespace

// The tables of this file get their arrays here, so a test can refuse them.
template <>
Item** hash_slots_alloc<Item>(uint64_t n) {
    return g_fail_slot_allocs ? nullptr : static_cast<Item**>(calloc(n, sizeof(Item*)));
}

namespace {

struct SlotTable {
    Item** slots = nullptr;
    uint64_t slot_count = 0;
    Item** old_slots = nullptr;
    uint64_t old_slot_count = 0;
    uint64_t old_moved = 0;
    uint64_t entries = 0;
    std::vector<std::unique_ptr<Item>> items;
    std::vector<bool> linked;

    SlotTable() {
        slots = hash_slots_alloc<Item>(HASH_SLOTS_INITIAL);
        slot_count = HASH_SLOTS_INITIAL;
    }
    ~SlotTable() { hash_slots_free(ref()); }
    HashSlotsRef<Item> ref() { return {slots, slot_count, old_slots, old_slot_count, old_moved}; }

    // Item i's hash: a mix of i, so neighbouring ids land in any slot.
    static uint64_t hash_of(int i) {
        uint64_t x = (uint64_t)i * 0x9e3779b97f4a7c15ULL;
        return x ^ (x >> 29);
    }
    void add() {
        const int id = (int)items.size();
        items.emplace_back(new Item{hash_of(id), nullptr, id});
        linked.push_back(true);
        ++entries;
        hash_slots_link<Item, &Item::next, item_hash>(ref(), items.back().get(), entries);
    }
    void remove(int id) {
        hash_slots_unlink<Item, &Item::next, item_hash>(ref(), items[(size_t)id].get());
        linked[(size_t)id] = false;
        --entries;
    }
    Item* find(int id) const {
        return hash_slots_find<Item, &Item::next, item_hash>(
            slots, slot_count, old_slots, old_slot_count, hash_of(id),
            [id](const Item* e) { return e->id == id; });
    }
    // Every linked item is found, no other; both arrays hold exactly the
    // linked items, the old array only in slots not yet moved.
    void check_all() const {
        for (size_t i = 0; i < items.size(); ++i)
            ASSERT_EQ(find((int)i), linked[i] ? items[i].get() : nullptr) << i;
        uint64_t held = 0;
        for (uint64_t s = 0; s < slot_count; ++s)
            for (Item* e = slots[s]; e; e = e->next) ++held;
        for (uint64_t s = 0; s < old_slot_count; ++s) {
            if (s < old_moved) {
                ASSERT_EQ(old_slots[s], nullptr) << s;
            }
            for (Item* e = old_slots[s]; e; e = e->next) ++held;
        }
        ASSERT_EQ(held, entries);
    }
};

TEST(HashSlots, FindsAndRemovesThroughEveryStageOfGrowth) {
    SlotTable t;
    std::mt19937 rng(7);
    int checked_mid_migration = 0;
    uint64_t last_moved = 0;
    while (t.items.size() < 150000) {
        const bool migrating = t.old_slots != nullptr;
        // The doubling this addition may start never finds a migration
        // still running (which it would have to finish at once).
        if (t.entries + 1 > t.slot_count) {
            ASSERT_EQ(t.old_slots, nullptr);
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
TEST(HashSlots, MovingOnAheadOfABatchKeepsEveryEntryFound) {
    SlotTable t;
    std::mt19937 rng(3);
    int checked_mid_migration = 0;
    while (t.items.size() < 60000) {
        const uint64_t batch = 1 + rng() % 200;
        const uint64_t moved = t.old_moved;
        const bool migrating = t.old_slots != nullptr;
        hash_slots_migrate_for<Item, &Item::next, item_hash>(t.ref(), batch);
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

TEST(HashSlots, DoublingWithoutMemoryKeepsEveryEntryAndIsTriedAgain) {
    SlotTable t;
    while (t.entries < HASH_SLOTS_INITIAL) t.add();
    g_fail_slot_allocs = true;
    for (int i = 0; i < 300; ++i) t.add();  // past the point of doubling
    g_fail_slot_allocs = false;
    EXPECT_EQ(t.slot_count, HASH_SLOTS_INITIAL);
    EXPECT_EQ(t.old_slots, nullptr);
    t.check_all();  // longer chains, nothing lost
    t.remove(3);
    t.remove(HASH_SLOTS_INITIAL + 5);
    t.add();  // the next addition doubles
    EXPECT_EQ(t.slot_count, 2 * HASH_SLOTS_INITIAL);
    EXPECT_NE(t.old_slots, nullptr);
    t.check_all();
    // A failure while a migration runs does not stop the moves.
    g_fail_slot_allocs = true;
    while (t.old_slots) t.add();
    g_fail_slot_allocs = false;
    t.check_all();
}

}  // namespace
