// The hand-over of the writes that a request running on its connection
// worker (Road::Worker, runtime/commands.h: a login, a CALL) makes on its
// behalf: each is a Job of its own (Job::inner) that the handler makes and
// hands to an InnerWrite, which dispatch gives it (run_inner_write,
// runtime/write_submit.h). It takes the Job to the committer, waits for its
// answer and frees it: 0 with the reply (owned), or -1 with the error
// message in msg.
#pragma once

#include <cstddef>

struct Job;

using InnerWrite = int (*)(Job* job, char** reply, char* msg, size_t msglen);
