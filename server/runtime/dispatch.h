// Dispatch: runs one classified Job to its reply.
//
// The connection loop calls dispatch_job for every Job it parsed; on return
// the Job is done and job->response holds the reply (or is nullptr). This
// is the single place where authorisation and the road are chosen: the read
// path (inline on the connection worker), the write road (write queue -> the
// connection worker leading the group commit -> job_mark_done), or a
// request that runs on its worker beside the writes (a login, a CALL:
// Road::Worker), handing the writes it makes to the write road.
#pragma once

#include <cstdint>

#include "runtime/write_submit.h"

struct Job;

// 0 once the Job is done; else a login that must wait that many
// milliseconds for its turn (runtime/login_throttle.h): nothing has run, and
// dispatch_resume is to be called for it when the time has come.
int64_t dispatch_job(Job* job);
// Goes on with a Job that was set waiting: 0 once it is done, else it must
// wait again.
int64_t dispatch_resume(Job* job);
