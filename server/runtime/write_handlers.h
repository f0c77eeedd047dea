// The write handlers of the request kinds that are not row changes, named by
// the command table (runtime/commands.cpp) and run by the write road
// (runtime/write_path.h) on the committer. (A login runs on its connection
// worker: runtime/login.h.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/files/checkpoint_lock.h"

struct Job;

// Each gives the reply, or nullptr with the message in msg.
char* write_change_password(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_create_user(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_grant_role(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_create_database(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
char* write_create_table(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
