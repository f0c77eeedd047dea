// Memory upkeep: a background thread that, once a second, ends the cursor
// pins past their time-outs (which frees their key snapshots even while the
// cursors' connections sit idle, with no request to notice them) and hands
// memory freed since the last pass back to the system when enough was freed.
#pragma once

// One pass; also what the thread runs.
void memory_upkeep_pass();

// Thread body; runs while g_running and returns within a quarter second of
// it dropping.
void* memory_upkeep_thread(void* arg);
