// Memory upkeep: a background thread that, once a second, ends the cursor
// pins past their time-outs (which frees their key snapshots even while the
// cursors' connections sit idle, with no request to notice them) and hands
// memory freed since the last pass back to the system when enough was freed.
// Every kQuietPassMs it frees the rows of dropped tables that no reader can
// reach any more (storage/table/table.h), and looks whether a burst of
// requests has just ended (no request answered since its last look): then the committer's
// buffers are given back and the heaps trimmed (mem_trim_if_quiet), so a
// server left idle after a load does not keep what the load's requests used.
#pragma once

constexpr int kQuietPassMs = 100;

// One pass; also what the thread runs once a second.
void memory_upkeep_pass();
// The look for the end of a burst; what the thread runs every kQuietPassMs.
void memory_upkeep_quiet_pass();

// Thread body; runs while g_running and returns within kQuietPassMs of it
// dropping.
void* memory_upkeep_thread(void* arg);
