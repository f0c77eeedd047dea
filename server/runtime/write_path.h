// Write path: leader-style group commit on the connection workers, and the
// road of every write kind (the change road for row changes; the other kinds'
// handlers are runtime/write_handlers.h). The committer, named in comments
// across the server, is the connection worker that holds the commit lead:
// it applies every write, one group at a time, so writes have one order.
#pragma once

#include <cstddef>

#include "storage/files/checkpoint_lock.h"

struct ChangeGroup;
struct Job;

constexpr int COMMIT_GROUP_MAX = 128;

// Start-up, before the first write: how the sync stage waits.
void write_path_start(void);
// For a Job already pushed onto g_write_queue: returns once it is done,
// having applied it (and the jobs queued with it) when this worker took the
// lead, or slept until the leader or the sync stage answered it.
void commit_write_job(Job* job);

// For the memory upkeep once writes have stopped: the committer's buffers,
// kept between groups at the size of the largest, are given back
// (change_group_release_room). Skipped, without a wait, while a worker
// leads: then writes are going on after all.
void write_path_release_idle_room(void);

// On the connection worker, before the Job is queued: reads the statement of
// a row change ahead (JobRequest::row), so that the committer does not.
void write_read_ahead(Job* job);

// Applies one write Job on the calling thread and marks it done (exactly one
// job_mark_done). The leader calls it with g_checkpoint_lock held.
// With a group, a row change may wait in it: the sync stage then marks the
// Job done, once the group's records are synced as the rule asks.
void apply_write_job(Job* job, ChangeGroup* group) REQUIRES(g_checkpoint_lock);
