// Stored procedures as requests: CREATE PROCEDURE and DROP PROCEDURE on the
// committer, CALL on its connection worker beside the writes, SHOW
// PROCEDURES on the read path, from SQL or from their JSON actions. The
// write handlers return the owned reply text, or nullptr with the error
// message in msg (256 bytes).
#pragma once

#include <cstddef>

#include "runtime/inner_write.h"
#include "storage/files/checkpoint_lock.h"

struct Job;

char* proc_handle_create(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* proc_handle_drop(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
// CALL, the command table's worker handler: answers the Job.
void proc_run_call(Job* job, InnerWrite inner_write);

// SHOW PROCEDURES: 0 with the owned reply, -1 with the message.
int proc_show_json(const Job* job, char** out, char* err, size_t errlen);
