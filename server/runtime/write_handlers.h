// The write handlers of the request kinds that are not row changes, named by
// the command table (runtime/commands.cpp) and run by the write road
// (runtime/write_path.h) on the committer; and the gate a login passes on
// the connection worker first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/files/checkpoint_lock.h"

struct Job;

// On the connection worker, before the Job is queued: a login asks the
// throttle of its (address, user) pair for its turn (runtime/login_throttle.h).
// The milliseconds the Job must wait before asking again (parked, so that it
// holds neither a worker nor the commit lead); 0 to run it now, as for
// every other Job.
int64_t write_login_turn(Job* job);
// A login that write_login_turn let go could not be queued: the throttle
// stops counting it as under way.
void write_login_not_run(Job* job);

// Each gives the reply, or nullptr with the message in msg.
char* write_login(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_change_password(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_create_user(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_grant_role(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_create_database(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_create_table(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
