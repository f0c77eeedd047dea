// The write handlers of the request kinds that are not row changes, named by
// the command table (runtime/commands.cpp) and run by the write road
// (runtime/write_path.h) on the committer; and the gate a login passes on
// the connection worker first.
#pragma once

#include <cstddef>

#include "storage/files/checkpoint_lock.h"

struct Job;

// On the connection worker, before the Job is queued: a login of a throttled
// (address, user) pair is refused here (-1 with the message), so that it
// costs the committer nothing; 0 for every other Job.
int write_login_gate(Job* job, char* msg, size_t msglen);

// Each gives the reply, or nullptr with the message in msg.
char* write_login(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_change_password(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_create_user(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_grant_role(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_create_database(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_create_table(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
