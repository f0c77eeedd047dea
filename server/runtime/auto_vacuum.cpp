// Auto-vacuum thread: checkpoints when row memory or the write-ahead logs
// reached their thresholds, whether requests keep arriving or not (a
// checkpoint runs on the checkpoint thread and does not stop writes). It
// wakes every AUTO_VACUUM_INTERVAL_SECONDS to look at both, and every tenth of a
// second in between at the logs alone, so that under any load the logs stay within
// the threshold plus what a tenth of a second and one checkpoint add. Every pass
// raises exactly one of auto_vacuum_runs, _skips or _errors; the seconds at
// which the logs are below their threshold are no passes.
#include "runtime/auto_vacuum.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "base/config.h"
#include "base/stats.h"
#include "runtime/job_queue.h"
#include "runtime/server_state.h"
#include "storage/ddl/checkpoint.h"
#include "storage/files/wal.h"

namespace {

int decide(char* reason, size_t reason_len, const char* text, int result) {
    if (reason && reason_len) snprintf(reason, reason_len, "%s", text);
    return result;
}

bool wal_threshold_reached() {
    return g_cfg.auto_vacuum_wal_bytes != 0 &&
           wal_total_file_bytes() >= g_cfg.auto_vacuum_wal_bytes;
}

// Sleeps in steps of a tenth of a second until the interval has passed, or,
// with early, until the logs reached their threshold while no checkpoint
// runs: a writer that never pauses fills a log fast, and the sooner its
// checkpoint starts the smaller the log stays. False when the server stopped
// meanwhile.
bool sleep_interval(int seconds, bool early) {
    constexpr int kStepsPerSecond = 10;
    for (int i = 0; i < seconds * kStepsPerSecond && g_running; i++) {
        usleep(1000000 / kStepsPerSecond);
        if (early && g_running && wal_threshold_reached() && !checkpoint_busy()) break;
    }
    return g_running;
}

}  // namespace

int auto_vacuum_should_run(char* reason, size_t reason_len) {
    if (!g_cfg.auto_vacuum) return decide(reason, reason_len, "disabled", 0);
    const uint64_t mem_threshold =
        (uint64_t)g_cfg.auto_vacuum_memory_percent * g_cfg.memory_limit_bytes / 100u;
    if (mem_threshold != 0 && mem_current() >= mem_threshold)
        return decide(reason, reason_len, "memory threshold", 1);
    if (wal_threshold_reached()) return decide(reason, reason_len, "wal threshold", 1);
    if (queue_depth(&g_read_queue) > 0 || queue_depth(&g_write_queue) > 0 ||
        wal_sync_in_flight() > 0)
        return decide(reason, reason_len, "queues not idle", 0);
    if (seconds_since_activity() < g_cfg.auto_vacuum_idle_seconds)
        return decide(reason, reason_len, "recent activity", 0);
    return decide(reason, reason_len, "below thresholds", 0);
}

void* auto_vacuum_thread(void*) {
    bool failed = false;  // the last checkpoint failed: the next waits the whole interval
    while (g_running) {
        const int interval =
            g_cfg.auto_vacuum_interval_seconds < 1 ? 60 : g_cfg.auto_vacuum_interval_seconds;
        if (!sleep_interval(interval, !failed)) break;
        char reason[128];
        if (!auto_vacuum_should_run(reason, sizeof reason)) {
            stats_add(&g_stats.counters.auto_vacuum_skips, 1);
            continue;
        }
        // A checkpoint already running or asked for makes this pass skip:
        // it empties the logs as well.
        if (checkpoint_busy() || !auto_vacuum_should_run(reason, sizeof reason)) {
            stats_add(&g_stats.counters.auto_vacuum_skips, 1);
            continue;
        }
        char msg[256] = {0};
        failed = checkpoint_request_wait(msg, sizeof msg) != 0;
        if (failed) {
            fprintf(stderr, "auto vacuum failed: %s\n", msg);
            stats_add(&g_stats.counters.auto_vacuum_errors, 1);
        } else {
            mark_auto_vacuum_run();
            stats_add(&g_stats.counters.auto_vacuum_runs, 1);
        }
    }
    return nullptr;
}
