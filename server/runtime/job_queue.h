// Job and the bounded rings that move work between the server's threads.
//
//   g_conn_queue   ready connections (bytes arrived): the event set on the
//                  main thread -> connection workers (runtime/conn_events.h)
//   g_write_queue  write jobs: connection workers -> the connection worker
//                  that leads the commit (runtime/write_path.h)
//   g_read_queue   started with its workers; no request path fills it
//
// Each ring holds 1024 entries under one mutex with two condition variables
// (not_empty, not_full). The rings are plain statics whose zero state is a
// valid empty ring; they are never destroyed, so threads still blocked in a
// wait when the process exits are harmless.
//
// Wake-ups: a push wakes a sleeping consumer only when no wake-up is already
// on its way, and a consumer that leaves entries behind when it takes its
// share wakes the next one; so a burst of pushes that one consumer takes
// whole (queue_pop_batch) costs one wake-up.
// A consumer about to sleep first polls for a little while when a core is
// free for it and polling has been paying off (runtime/spin_budget.h), at
// most one per ring.
//
// Stand-in workers: a connection worker whose write waits for its answer
// (or that walks a whole table: conn_worker_away)
// (the group commit, its sync) sleeps holding its connection, and the
// connections whose bytes arrive meanwhile wait in g_conn_queue for one of
// the others. So that the writes in flight do not cut down the workers
// serving connections (and with them the writes one sync can take), a
// connection waiting in the ring with no worker asleep on it, while some
// worker sleeps on its write, makes a stand-in worker start, as long as
// fewer stand-ins run than workers sleep on writes and fewer than
// g_cfg.stand_in_workers. A stand-in sleeps on a wake-up of its own: a
// connection in the ring wakes a sleeping worker first and a stand-in only
// when no worker sleeps, so once the writes no longer wait the stand-ins
// stand idle, and one that finds nothing to do for kStandInIdleMs ends.
//
// Ownership: the connection worker creates a Job, and frees it after sending
// its reply. The rings only hold pointers. job_mark_done hands the reply text
// to the Job; after that call the marking thread must not touch the Job.
#pragma once

#include <pthread.h>
#include <cstdint>

#include "base/json_members.h"
#include "base/locks.h"
#include "exec/row_statements.h"

struct Session;

inline constexpr int kQueueSlots = 1024;
inline constexpr int kStandInIdleMs = 5000;
// What conn_queue_pop_stand_in gives a stand-in that is to end.
inline constexpr int kConnStandInEnds = -2;

// The request as classification read it (runtime/classify.h), so that no
// handler scans the request text for "sql" or normalises it again, nor walks
// it again to find another member.
struct JobRequest {
    char* sql;       // the "sql" member decoded (owned); nullptr when absent or not a string
    char* sql_norm;  // sql after normalize_sql_ws and trim_ws (owned); nullptr with sql
    // Where the payload's members are (offsets into it); all zero, as job_new
    // leaves it, finds them by walking the payload.
    JsonMembers members;
    // For a SELECT: whether sql holds " JOIN " at the top level, when
    // classification's search over sql_norm holds for sql too (the two texts
    // are the same); else unknown, and the statement looks for itself.
    SelectJoin sql_join;
    // A row change read ahead by the connection worker (owned; see
    // exec/row_statements.h), or nullptr: the commit side then reads it.
    RowStatement* row;
};

struct Job {
    uint32_t kind;       // JobKind (classify.h)
    uint32_t is_write;   // 1: write queue and committer; 0: runs inline
    int32_t client_fd;   // socket of the requesting connection
    char table[64];      // "table" member for the actions that carry it, else ""
    Session* session;    // borrowed from the connection loop
    char* payload;       // owned copy of the whole request text, or nullptr
    JobRequest request;  // what classification read of the payload
    char* response;      // owned reply text, set once by job_mark_done
    int32_t done;        // 0 until the reply is set; stored with release order
    // The thread sleeping in job_wait_done for this Job (opaque), or the mark
    // that job_mark_done has run; nullptr before either. Atomic.
    void* waiter;
    // 1 when the Job's worker is to try for the commit lead (set by
    // queue_promote_head, cleared by job_wait_done_or_promoted). Atomic.
    int32_t promoted;
    // 1 for a write that a request running on its connection worker hands
    // to the committer (a procedure's statement, a login's record): not a
    // request of its own, so not counted as one.
    uint32_t inner;
    // A login: when it first asked the throttle for its turn
    // (login_throttle_now_ms), 0 before.
    int64_t login_asked_ms;
};

struct JobQueue {
    Job* slots[kQueueSlots] GUARDED_BY(lock);
    int32_t head GUARDED_BY(lock);   // next slot to take
    int32_t tail GUARDED_BY(lock);   // next slot to fill
    int32_t count GUARDED_BY(lock);  // 0..kQueueSlots; also read by atomic loads without lock
    KyPthreadMutex lock;
    pthread_cond_t not_empty;
    pthread_cond_t not_full;
    int32_t sleepers GUARDED_BY(lock);      // consumers waiting on not_empty
    int32_t wake_pending GUARDED_BY(lock);  // 1 from a not_empty signal until a woken consumer runs
    int32_t polling;       // 1 while a consumer polls count instead of sleeping
    int32_t poll_skip;     // waits left to sleep at once (the poller's PollHistory)
};

struct ConnQueue {
    int32_t slots[kQueueSlots] GUARDED_BY(lock);
    int32_t head GUARDED_BY(lock);
    int32_t tail GUARDED_BY(lock);
    int32_t count GUARDED_BY(lock);
    KyPthreadMutex lock;
    pthread_cond_t not_empty;
    pthread_cond_t not_full;
    int32_t sleepers GUARDED_BY(lock);
    int32_t wake_pending GUARDED_BY(lock);
    int32_t polling;
    int32_t poll_skip;
    // The stand-ins' own wake-up (see above), as sleepers and wake_pending.
    pthread_cond_t stand_in_wake;
    int32_t stand_in_sleepers GUARDED_BY(lock);
    int32_t stand_in_wake_pending GUARDED_BY(lock);
};

extern JobQueue g_read_queue;
extern JobQueue g_write_queue;
extern ConnQueue g_conn_queue;

// Blocks while the ring is full and the server runs; after shutdown the Job
// is silently not queued.
void queue_push(JobQueue* q, Job* job);
// queue_push for n Jobs in order under one hold of the ring's lock, with one
// wake-up for all of them.
void queue_push_batch(JobQueue* q, Job* const* jobs, int n);
// 0 queued; -1 when no slot freed within timeout_ms or the server stopped.
int queue_try_push(JobQueue* q, Job* job, int timeout_ms);
int queue_depth(JobQueue* q);
// The head Job, or nullptr on time-out or when empty at shutdown.
// timeout_ms < 0 waits without limit; 0 only polls.
Job* queue_pop(JobQueue* q, int timeout_ms);
// Waits like queue_pop for one Job, then takes up to max in all, in order,
// under one hold of the lock. The number taken (0 on time-out or when empty
// at shutdown).
int queue_pop_batch(JobQueue* q, Job** out, int max, int timeout_ms);

// 0 queued, -1 when kQueueSlots sockets already wait (the event set keeps
// the rest for later). Never blocks.
int conn_queue_try_push(int fd);
int conn_queue_depth();
// The head socket; waits while empty and the server runs; -1 when empty at
// shutdown.
int conn_queue_pop();
// conn_queue_pop for a stand-in worker: kConnStandInEnds when nothing came
// for kStandInIdleMs (the caller ends, and calls conn_queue_stand_in_ended).
int conn_queue_pop_stand_in();
// A stand-in worker's thread is ending.
void conn_queue_stand_in_ended();
// Stand-in workers running now.
int conn_queue_stand_ins();

// Hands the reply (owned, may be nullptr = "out of memory") to the waiter and
// wakes it if it sleeps.
void job_mark_done(Job* job, char* response);
// job_mark_done without the wake-up: returns the sleeping waiter to pass to
// job_wake once the caller has let go of its locks (nullptr: none sleeps).
void* job_mark_done_later(Job* job, char* response);
void job_wake(void* waiter);
// Blocks until job_mark_done has run for this Job. One thread waits for a Job.
void job_wait_done(Job* job);
// Whether job_mark_done has run for the Job (its reply may then be read).
bool job_is_done(const Job* job);
// job_wait_done that also returns when the Job was promoted (the flag is
// cleared again): true when done.
bool job_wait_done_or_promoted(Job* job);
// The thread body of a stand-in worker (above); none start before it is
// set. Set once at start-up.
void conn_queue_set_stand_in(void* (*body)(void*));
// A connection worker away for a while on something other than a write
// (+1 when it goes, -1 when it is back: a walk of a whole table, which may
// wait for a scan slot, query/scan_slots.h): counted with the workers
// asleep on their writes, so that a connection waiting meanwhile starts a
// stand-in worker the same way.
void conn_worker_away(int delta);
// Promotes the Job at the ring's head, if any, and wakes its waiter: its
// worker is to try for the commit lead. Under the ring's lock, so the Job is
// alive (nobody answers a queued Job).
void queue_promote_head(JobQueue* q);
// A zeroed Job of that kind (client_fd -1); nullptr on failure. No request
// copy, is_write 0.
Job* job_new(uint32_t kind);
// Frees the payload, the request record, the response and the Job itself;
// nullptr is ignored.
void job_free(Job* job);
