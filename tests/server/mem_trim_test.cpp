// Handing freed memory back: a trim only after enough was freed, and never
// twice within its interval however much more is freed meanwhile; after a
// burst of requests, a trim only once the burst has ended, once per burst.
#include "base/mem_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(MemTrim, OnlyAfterEnoughFreedAndNotTwiceWithinTheInterval) {
    EXPECT_EQ(mem_trim_if_due(), 0);  // nothing freed yet
    mem_trim_note_freed(MEM_TRIM_AFTER_BYTES - 1);
    EXPECT_EQ(mem_trim_if_due(), 0);
    mem_trim_note_freed(1);
    EXPECT_EQ(mem_trim_if_due(), 1);
    EXPECT_EQ(mem_trim_if_due(), 0);  // the notes start again from nothing
    mem_trim_note_freed(4 * MEM_TRIM_AFTER_BYTES);
    EXPECT_EQ(mem_trim_if_due(), 0);  // within the interval of the last trim
}

int g_given_back = 0;
void count_give_back() { g_given_back++; }

// Passes at served until one trims (the interval of an earlier trim may hold
// it back for a while); whether one did.
bool quiet_pass_trims(int64_t served) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (mem_trim_if_quiet(served, count_give_back) == 1) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(MemTrim, AfterABurstOnlyOnceItHasEndedAndOncePerBurst) {
    // Passes while the count moves are inside a burst: the trim walks every
    // heap and would hold up the requests, so neither it nor the give-back
    // may run there. Before any request there is nothing to give back.
    for (int64_t served : {0, 0, 5, 9, 14}) {
        EXPECT_EQ(mem_trim_if_quiet(served, count_give_back), 0) << served;
        EXPECT_EQ(g_given_back, 0) << served;
    }
    for (int64_t end : {14, 15}) {
        if (end != 14) {
            EXPECT_EQ(mem_trim_if_quiet(end, count_give_back), 0);  // a new burst
        }
        ASSERT_TRUE(quiet_pass_trims(end)) << end;
        EXPECT_EQ(g_given_back, end == 14 ? 1 : 2) << end;
        // Still quiet: the burst was handed back already.
        EXPECT_EQ(mem_trim_if_quiet(end, count_give_back), 0) << end;
        EXPECT_EQ(g_given_back, end == 14 ? 1 : 2) << end;
    }
}

}  // namespace
