// The write road from a connection worker (see write_submit.h).
#include "runtime/write_submit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/err.h"
#include "base/json_text.h"
#include "runtime/job_queue.h"
#include "runtime/write_path.h"

int run_write_job(Job* job) {
    if (queue_try_push(&g_write_queue, job, 200) != 0) {
        char msg[96];
        snprintf(msg, sizeof msg, "server busy: write queue full (depth=%d)",
                 queue_depth(&g_write_queue));
        job_mark_done(job, make_error_json(msg));
        return -1;
    }
    // No time-out: the leader marks every job it takes done, with a reply or
    // an error, and never touches it afterwards.
    commit_write_job(job);
    return 0;
}

namespace {

constexpr char kErrorPrefix[] = "{\"ok\":false,";

}  // namespace

int run_inner_write(Job* job, char** reply, char* msg, size_t msglen) {
    *reply = nullptr;
    if (!job) {
        set_err(msg, msglen, "oom");
        return -1;
    }
    job->is_write = 1;
    job->inner = 1;
    write_read_ahead(job);
    run_write_job(job);
    char* out = job->response;
    job->response = nullptr;
    job_free(job);
    // Every refusal on the write road is an error object (make_error_json):
    // its message is what the caller reports.
    if (!out || strncmp(out, kErrorPrefix, sizeof kErrorPrefix - 1) == 0) {
        char* text = nullptr;
        if (out && json_extract_string_alloc(out, "error", &text) == 0 && text)
            set_err(msg, msglen, text);
        else
            set_err(msg, msglen, "out of memory");
        free(text);
        free(out);
        return -1;
    }
    *reply = out;
    return 0;
}
