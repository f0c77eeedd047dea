// Write path: the write-ingress workers, the single commit thread with group
// commit, and the road of every write kind (the change road for row changes;
// the other kinds' handlers are runtime/write_handlers.h).
#pragma once

#include <cstddef>

#include "storage/files/checkpoint_lock.h"

struct ChangeGroup;
struct Job;

constexpr int COMMIT_GROUP_MAX = 128;
constexpr int COMMIT_POP_WAIT_MS = 200;

void* write_ingress_worker(void* arg);
void* commit_thread(void* arg);

// On the connection worker, before the Job is queued: reads the statement of
// a row change ahead (JobRequest::row), so that the commit thread does not.
void write_read_ahead(Job* job);

// Applies one write Job on the calling thread and marks it done (exactly one
// job_mark_done). The commit thread calls it with g_checkpoint_lock held.
// With a group, a row change may wait in it: the sync stage then marks the
// Job done, once the group's records are synced as the rule asks.
void apply_write_job(Job* job, ChangeGroup* group) REQUIRES(g_checkpoint_lock);
