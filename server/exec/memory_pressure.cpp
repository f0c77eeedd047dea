// Memory pressure: thresholds are shares of memory_limit_bytes, computed in
// unsigned 64-bit integers.
//
// A pressure checkpoint is asked for once when row memory crosses the flush
// level, and again only when it could free something: memory has grown by a
// margin (a sixteenth of the limit) since the last one, so versions older
// than the newest ones may have piled up. It runs on the checkpoint thread;
// the change that asked goes on. At the hard stop the change road refuses
// changes that add rows or versions ("memory limit reached") unless a
// checkpoint run there and then brings memory below it; that one runs only
// under the same rule, or when rows were deleted since the last one, so a
// server whose rows are all live does not checkpoint for every refused
// change. A DELETE is not refused there: it frees its rows at the next
// checkpoint, which it asks the checkpoint thread for (DROP TABLE frees its
// rows at once).
#include "exec/memory_pressure.h"

#include <cstdint>

#include "base/config.h"
#include "base/err.h"
#include "base/stats.h"
#include "storage/ddl/checkpoint.h"

namespace {

uint64_t flush_level() {
    return (uint64_t)g_cfg.memory_flush_percent * g_cfg.memory_limit_bytes / 100u;
}

uint64_t hard_level() {
    return (uint64_t)g_cfg.memory_hard_stop_percent * g_cfg.memory_limit_bytes / 100u;
}

uint64_t margin() {
    const uint64_t m = g_cfg.memory_limit_bytes / 16u;
    return m ? m : 1;
}

// Guarded by g_checkpoint_lock, which every caller holds.
struct PressureState {
    bool armed = true;      // memory was below the flush level since the last one
    uint64_t at_last = 0;   // row memory when the last one was asked for
    bool deleted = false;   // rows were deleted since the last one
};
PressureState g_pressure GUARDED_BY(g_checkpoint_lock);

}  // namespace

int maybe_checkpoint_under_pressure(char* msg, size_t msglen) {
    const uint64_t mem = mem_current();
    if (mem < flush_level()) {
        g_pressure.armed = true;
        return 0;
    }
    const bool due = g_pressure.armed || mem >= g_pressure.at_last + margin();
    if (mem < hard_level()) {
        if (due) {
            g_pressure.armed = false;
            g_pressure.deleted = false;
            g_pressure.at_last = mem;
            checkpoint_request();
        }
        return 0;
    }
    // At the hard stop: nothing a checkpoint could free (no growth, no
    // DELETE since the last one), nothing to run.
    if (!due && !g_pressure.deleted) return -1;
    g_pressure.armed = false;
    g_pressure.deleted = false;
    g_pressure.at_last = mem;
    // Runs after a change's log record: it must not throw.
    int rc = -1;
    if (!run_unless_oom([&] {
            g_checkpoint_lock.assert_held();  // by the caller
            rc = checkpoint_all_tables(msg, msglen);
        }))
        set_err(msg, msglen, "oom");
    if (rc == 0) g_pressure.at_last = mem_current();
    return rc == 0 ? 0 : -1;
}

void memory_pressure_note_delete(void) {
    g_pressure.deleted = true;
    // At the hard stop the checkpoint thread frees what was deleted, rather
    // than this change, so that a run of DELETEs there does not checkpoint
    // once per statement (requests made while one is under way are served
    // by one pass). A change refused there meanwhile runs it itself.
    if (mem_current() >= hard_level()) checkpoint_request();
}

int memory_hard_exceeded(void) { return mem_current() >= hard_level() ? 1 : 0; }

uint64_t memory_pressure_floor(void) {
    const uint64_t f = flush_level(), h = hard_level();
    return f < h ? f : h;
}
