// Read path: runs every read Job inline on the connection worker that
// received it, through its kind's handler in the command table
// (runtime/commands.h; the handlers are runtime/read_handlers.cpp), after
// dropping the cursor pins and session cursors that expired.
#include "runtime/read_path.h"

#include <atomic>
#include <cstdint>
#include <ctime>

#include "base/config.h"
#include "base/err.h"
#include "base/request_bounds.h"
#include "base/json_text.h"
#include "base/stats.h"
#include "query/scan_slots.h"
#include "query/session_cursor.h"
#include "runtime/commands.h"
#include "runtime/job_queue.h"
#include "runtime/server_state.h"
#include "storage/table/cursor_pins.h"

namespace {

void done_error(Job* job, const char* msg) { job_mark_done(job, make_error_json(msg)); }

// Expired cursor pins are dropped at most once per second: pins expire with
// one-second resolution, and the scan covers every slot under the registry
// lock, which every read request would otherwise contend on.
void expire_cursor_pins() {
    static std::atomic<int64_t> last_second{0};
    int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t prev = last_second.load(std::memory_order_relaxed);
    if (prev == now) return;
    if (!last_second.compare_exchange_strong(prev, now, std::memory_order_relaxed)) return;
    cursor_registry_expire_timed_out();
}

// Answers the job by its kind's read handler; every path ends in one
// job_mark_done.
void run_read_kind(Job* job) {
    const Command* cmd = command_of(job->kind);
    if (!cmd || !cmd->read) {
        done_error(job, "unsupported action");
        return;
    }
    cmd->read(job);
}

}  // namespace

void execute_read_job(Job* job) {
    if (!job) return;
    stats_add(&g_stats.counters.total_requests, 1);
    stats_add(&g_stats.counters.read_requests, 1);
    // A builder's containers running out of memory end the request with
    // "oom": a throw comes before the job is marked done, which is always
    // the last step of a read.
    // A statement that runs past its time limit is stopped (base/request_bounds.h).
    StatementClock clock(g_cfg.statement_timeout_seconds);
    const bool ran = run_unless_oom([job] {
        // A walk of a whole table here takes a scan slot (query/scan_slots.h).
        ScanSlotsApply connection_read;
        expire_cursor_pins();
        // Fetch, close and kill report an expired cursor themselves.
        if (job->kind != JOB_CURSOR_FETCH && job->kind != JOB_CURSOR_CLOSE &&
            job->kind != JOB_CURSOR_KILL)
            session_cursors_expire_timed_out(job->session);
        run_read_kind(job);
    });
    if (!ran) done_error(job, "oom");
}

void* read_worker_thread(void*) {
    Job* batch[128];
    while (g_running.load()) {
        const int n = queue_pop_batch(&g_read_queue, batch, 128, -1);
        for (int i = 0; i < n; ++i) execute_read_job(batch[i]);
    }
    return nullptr;
}
