// Dispatch: runs one classified Job to its reply.
//
// The connection loop calls dispatch_job for every Job it parsed; on return
// the Job is done and job->response holds the reply (or is nullptr). This
// is the single place where authorisation, the read path (inline on the
// connection worker) and the write road (write queue -> the connection
// worker leading the group commit -> job_mark_done) are chosen.
#pragma once

#include <cstdint>

struct Job;

// 0 once the Job is done; else a login that must wait that many
// milliseconds for its turn (runtime/login_throttle.h): nothing has run, and
// dispatch_resume is to be called for it when the time has come.
int64_t dispatch_job(Job* job);
// Goes on with a Job that was set waiting: 0 once it is done, else it must
// wait again.
int64_t dispatch_resume(Job* job);

// The write road: try-push onto g_write_queue for 200 ms, then commit it as
// the leader or wait until the leader marks the Job done. When the Job cannot be queued it is marked
// done with "server busy: write queue full (depth=%d)" and -1 is returned.
int run_write_job(Job* job);
