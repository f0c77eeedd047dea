// The write road as a connection worker takes it: a write Job pushed onto
// the write queue and committed (runtime/write_path.h), for a request of the
// write road and for the writes that a request running on its worker
// (Road::Worker: a login, a CALL) makes on its behalf.
#pragma once

#include <cstddef>

struct Job;

// The write road: try-push onto g_write_queue for 200 ms, then commit it as
// the leader or wait until the leader marks the Job done. When the Job
// cannot be queued it is marked done with "server busy: write queue full
// (depth=%d)" and -1 is returned.
int run_write_job(Job* job);

// One write of a request running on this worker, made into a Job of its own
// by the caller (kind, session and request; a row change's statement read
// ahead in request.row, whatever its length), run by the write road and
// freed: 0 with its reply in *reply (owned), or -1 with its error message
// in msg (the reply the Job got, "server busy" included).
int run_inner_write(Job* job, char** reply, char* msg, size_t msglen);
