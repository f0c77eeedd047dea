// Memory pressure of row changes: the checkpoint that relieves memory once it
// reached the flush level, and the hard stop above which changes are refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/files/checkpoint_lock.h"

// The pressure rule (see memory_pressure.cpp): below the hard stop asks the
// checkpoint thread for a checkpoint when one is due and returns 0; at the
// hard stop runs one when due (0 when it worked, -1 with its message) and
// is -1 without a message when none could free anything. The caller holds
// g_checkpoint_lock (the change road runs under it).
int maybe_checkpoint_under_pressure(char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
// After a DELETE was applied (g_checkpoint_lock held, as by the change
// road): the next checkpoint can free what it deleted, so at the hard stop
// one is due once more, and is asked of the checkpoint thread.
void memory_pressure_note_delete(void) REQUIRES(g_checkpoint_lock);
// 1 when row memory is at or above the hard-stop share of the limit.
int memory_hard_exceeded(void);
// The lower of the two levels, in bytes: below it neither the checkpoint nor
// the hard stop can act.
uint64_t memory_pressure_floor(void);
