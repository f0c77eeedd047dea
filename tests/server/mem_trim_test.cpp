// Handing freed memory back: a trim only after enough was freed, and never
// twice within its interval however much more is freed meanwhile.
#include "base/mem_trim.h"

#include <gtest/gtest.h>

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

}  // namespace
