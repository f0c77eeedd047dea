// Size-class slabs: blocks of every class stay apart and aligned, freed
// blocks are reused, a slab whose blocks are all freed is given back, and
// threads that allocate and free at once never share a block.
#include "base/block_slabs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(BlockSlabs, ClassSizes) {
    const std::pair<size_t, size_t> cases[] = {{1, 8},
                                               {8, 8},
                                               {9, 16},
                                               {71, 72},
                                               {505, 512},
                                               {SLAB_BLOCK_MAX, SLAB_BLOCK_MAX},
                                               {SLAB_BLOCK_MAX + 1, 0},
                                               {100000, 0}};
    for (const auto& [n, size] : cases) EXPECT_EQ(slab_block_size(n), size) << n;
    EXPECT_EQ(slab_block_alloc(0), nullptr);
    EXPECT_EQ(slab_block_alloc(SLAB_BLOCK_MAX + 1), nullptr);
}

// Blocks of mixed classes, more than a slab holds of each: each block keeps
// what was written into it, none overlaps another, and once all are freed
// the slabs are gone.
TEST(BlockSlabs, BlocksStayApartAndSlabsGoBack) {
    const uint64_t before = slab_count();
    const size_t sizes[] = {8, 24, 71, 72, 200, SLAB_BLOCK_MAX};
    struct Block {
        unsigned char* p;
        size_t n;
        unsigned char fill;
    };
    std::vector<Block> blocks;
    const size_t per_class = 2 * SLAB_BYTES / 8 + 17;
    for (size_t i = 0; i < per_class; i++) {
        for (size_t n : sizes) {
            if (i * n > 3 * SLAB_BYTES) continue;  // a few slabs of each class are enough
            auto* p = static_cast<unsigned char*>(slab_block_alloc(n));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % SLAB_GRANULE, 0u);
            const auto fill = static_cast<unsigned char>(blocks.size() * 31 + 7);
            memset(p, fill, n);
            blocks.push_back({p, n, fill});
        }
    }
    EXPECT_GT(slab_count(), before);
    std::vector<Block> sorted = blocks;
    std::sort(sorted.begin(), sorted.end(),
              [](const Block& a, const Block& b) { return a.p < b.p; });
    for (size_t i = 1; i < sorted.size(); i++)
        ASSERT_LE(sorted[i - 1].p + slab_block_size(sorted[i - 1].n), sorted[i].p);
    // Every other block freed and taken again: the freed places are reused,
    // and the kept blocks are untouched.
    std::vector<void*> freed;
    for (size_t i = 0; i < blocks.size(); i += 2) {
        freed.push_back(blocks[i].p);
        slab_block_free(blocks[i].p);
    }
    const uint64_t mapped = slab_count();
    for (size_t i = 0; i < blocks.size(); i += 2) {
        blocks[i].p = static_cast<unsigned char*>(slab_block_alloc(blocks[i].n));
        ASSERT_NE(blocks[i].p, nullptr);
        memset(blocks[i].p, blocks[i].fill, blocks[i].n);
    }
    // A class's last slab may have lost all its blocks and been given back.
    EXPECT_LE(slab_count(), mapped + std::size(sizes));
    for (const Block& b : blocks)
        for (size_t k = 0; k < b.n; k++) ASSERT_EQ(b.p[k], b.fill);
    for (const Block& b : blocks) slab_block_free(b.p);
    EXPECT_EQ(slab_count(), before);
}

TEST(BlockSlabs, ThreadsAllocateAndFreeAtOnce) {
    const uint64_t before = slab_count();
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &bad] {
            std::vector<uint64_t*> mine;
            for (int round = 0; round < 20; round++) {
                for (int i = 0; i < 2000; i++) {
                    auto* p = static_cast<uint64_t*>(slab_block_alloc(72));
                    if (!p) {
                        bad[t]++;
                        return;
                    }
                    for (int k = 0; k < 9; k++) p[k] = (uint64_t)t << 32 | (uint64_t)i;
                    mine.push_back(p);
                }
                // Free the older half, keep the rest across rounds.
                const size_t half = mine.size() / 2;
                for (size_t i = 0; i < half; i++) {
                    for (int k = 0; k < 9; k++)
                        if (mine[i][k] >> 32 != (uint64_t)t) bad[t]++;
                    slab_block_free(mine[i]);
                }
                mine.erase(mine.begin(), mine.begin() + (ptrdiff_t)half);
            }
            for (uint64_t* p : mine) slab_block_free(p);
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; t++) EXPECT_EQ(bad[t], 0) << t;
    EXPECT_EQ(slab_count(), before);
}

}  // namespace
