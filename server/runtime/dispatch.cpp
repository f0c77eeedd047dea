// Dispatch of one classified Job: authorisation, then by its road: the read
// path on this connection worker, the write road through the group commit,
// or, for the requests that run beside the writes (a login, a CALL), their
// handler on this worker, which hands the writes it makes to the committer.
// Each request kind is answered here until its handler exists; a kind
// without a handler gets "unsupported action".
#include "runtime/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/err.h"
#include "base/json_text.h"
#include "base/stats.h"
#include "query/session.h"
#include "runtime/authorize.h"
#include "runtime/classify.h"
#include "runtime/job_queue.h"
#include "runtime/login.h"
#include "runtime/read_path.h"
#include "runtime/write_path.h"
#include "runtime/write_submit.h"
#include "storage/files/db_registry.h"
#include "storage/table/table.h"

namespace {

// Read kinds run inline on this connection worker (read_path.cpp).
void run_read_job(Job* job) { execute_read_job(job); }

// A request of the write road that runs on this worker: counted as a write
// request, as the committer counts the ones it takes; its handler answers.
void run_worker_job(Job* job, const Command* cmd) {
    stats_add(&g_stats.counters.total_requests, 1);
    stats_add(&g_stats.counters.write_requests, 1);
    // A handler's containers running out of memory end the request with
    // "oom": marking the Job done is always a handler's last step.
    if (!run_unless_oom([job, cmd] { cmd->worker(job, run_inner_write); }) && !job_is_done(job))
        job_mark_done(job, make_error_json("oom"));
}

}  // namespace

int64_t dispatch_job(Job* job) {
    if (!job) return 0;
    char msg[256] = {0};
    if (authorize_job(job->session, job, msg, sizeof msg) != 0) {
        job_mark_done(job, make_error_json(msg));
        return 0;
    }
    if (job->is_write) return dispatch_resume(job);
    run_read_job(job);
    return 0;
}

int64_t dispatch_resume(Job* job) {
    const int64_t wait_ms = login_turn(job);
    if (wait_ms > 0) return wait_ms;
    const Command* cmd = command_of(job->kind);
    if (cmd && cmd->road == Road::Worker && cmd->worker) {
        run_worker_job(job, cmd);
        return 0;
    }
    // What depends on the statement alone is read here, in parallel with
    // the other connections, rather than on the committer.
    write_read_ahead(job);
    run_write_job(job);
    return 0;
}
