// Job hand-back and the bounded rings (see job_queue.h for the roles of the
// four queues and the wake-up rule). Every ring operation runs under the
// ring's own mutex; a timed wait computes its CLOCK_REALTIME deadline afresh
// before each wait. A connection worker waiting for its Job sleeps on a futex
// word of its own thread, which outlives every Job, so the commit side never
// touches a Job after marking it done.
#include "runtime/job_queue.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

#include "base/config.h"
#include "base/json_text.h"
#include "exec/row_statements.h"
#include "runtime/server_state.h"
#include "runtime/spin_budget.h"

JobQueue g_read_queue = {
    {}, 0, 0, 0, {PTHREAD_MUTEX_INITIALIZER}, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    0,  0, 0, 0};
JobQueue g_write_queue = {
    {}, 0, 0, 0, {PTHREAD_MUTEX_INITIALIZER}, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    0,  0, 0, 0};
ConnQueue g_conn_queue = {{},
                          0,
                          0,
                          0,
                          {PTHREAD_MUTEX_INITIALIZER},
                          PTHREAD_COND_INITIALIZER,
                          PTHREAD_COND_INITIALIZER,
                          0,
                          0,
                          0,
                          0,
                          PTHREAD_COND_INITIALIZER,
                          0,
                          0};

namespace {

class SCOPED_CAPABILITY MutexGuard {
  public:
    explicit MutexGuard(KyPthreadMutex* m) ACQUIRE(m) : m_(m) { m_->lock(); }
    ~MutexGuard() RELEASE() { m_->unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    KyPthreadMutex* m_;
};

timespec deadline_after_ms(int ms) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec > 999999999L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// How long a consumer or a waiting connection worker polls before it sleeps,
// when the spin budget lets it poll at all.
constexpr int64_t kPollNs = 50000;

// Invariant (both ring types): 0 <= count <= kQueueSlots and the entries are
// slots[head], slots[head+1], ... modulo kQueueSlots.
// count is stored atomically (always under the lock) so that a poller may
// look at it without the lock.
template <typename Q, typename T>
void ring_store(Q* q, T item) REQUIRES(q->lock) {
    q->slots[q->tail] = item;
    q->tail = (q->tail + 1) % kQueueSlots;
    __atomic_store_n(&q->count, q->count + 1, __ATOMIC_RELEASE);
}

template <typename Q>
auto ring_take(Q* q) REQUIRES(q->lock) {
    auto item = q->slots[q->head];
    q->head = (q->head + 1) % kQueueSlots;
    __atomic_store_n(&q->count, q->count - 1, __ATOMIC_RELEASE);
    pthread_cond_signal(&q->not_full);
    return item;
}

// After a push, under the lock: whether a sleeping consumer must be woken.
// Only when nobody is woken already: the woken consumer takes every entry
// there is by then (see job_queue.h).
template <typename Q>
bool ring_claim_wake(Q* q) REQUIRES(q->lock) {
    if (q->sleepers == 0 || q->wake_pending) return false;
    q->wake_pending = 1;
    return true;
}

// The consumer's wait for an entry, under the lock: false on time-out.
// timeout_ms < 0 waits without limit.
template <typename Q>
bool ring_wait_not_empty(Q* q, int timeout_ms) REQUIRES(q->lock) {
    q->sleepers++;
    bool timed_out = false;
    if (timeout_ms < 0) {
        pthread_cond_wait(&q->not_empty, q->lock.native());
    } else {
        timespec dl = deadline_after_ms(timeout_ms);
        timed_out = pthread_cond_timedwait(&q->not_empty, q->lock.native(), &dl) == ETIMEDOUT;
    }
    q->sleepers--;
    q->wake_pending = 0;  // a consumer is up and will look at the ring
    return !timed_out;
}

// Before sleeping on an empty ring, one consumer at a time may poll it.
template <typename Q>
void ring_poll_briefly(Q* q) {
    int32_t idle = 0;
    if (!__atomic_compare_exchange_n(&q->polling, &idle, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return;
    // The polling flag makes this thread the only one to touch poll_skip.
    PollHistory history{q->poll_skip};
    spin_until([q] { return __atomic_load_n(&q->count, __ATOMIC_ACQUIRE) > 0 || !g_running; },
               kPollNs, &history);
    q->poll_skip = history.skip;
    __atomic_store_n(&q->polling, 0, __ATOMIC_RELEASE);
}

// ---- job hand-back ----------------------------------------------------------

// One per thread that has waited for a Job, never freed (a late wake-up
// may still reach it). state is a futex word: 0 empty, 1 notified, -1 the
// thread sleeps (or is about to).
struct JobWaiter {
    int32_t state;
};

// Stands in Job::waiter once job_mark_done has run.
JobWaiter g_marked_sentinel;
void* const kMarked = &g_marked_sentinel;

KyMutex g_waiters_lock;
std::deque<JobWaiter> g_waiters GUARDED_BY(g_waiters_lock);  // elements never move

JobWaiter* this_thread_waiter() {
    static thread_local JobWaiter* mine = nullptr;
    if (!mine) {
        KyMutexLock g(g_waiters_lock);
        g_waiters.emplace_back();
        mine = &g_waiters.back();
    }
    return mine;
}

long futex(int32_t* word, int op, int32_t value) {
    return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

void waiter_unpark(JobWaiter* w) {
    if (__atomic_exchange_n(&w->state, 1, __ATOMIC_RELEASE) == -1)
        futex(&w->state, FUTEX_WAKE_PRIVATE, 1);
}

// Returns once notified (possibly by a notification left over from a Job
// whose mark the caller saw without sleeping: the caller re-tests its Job).
void waiter_park(JobWaiter* w) {
    if (__atomic_fetch_sub(&w->state, 1, __ATOMIC_ACQUIRE) == 1) return;  // was notified
    for (;;) {
        futex(&w->state, FUTEX_WAIT_PRIVATE, -1);
        int32_t notified = 1;
        if (__atomic_compare_exchange_n(&w->state, &notified, 0, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
    }
}

// ---- stand-in workers (job_queue.h) -----------------------------------------

std::atomic<void* (*)(void*)> g_stand_in_body{nullptr};
std::atomic<int> g_stand_ins{0};       // running now
std::atomic<int> g_write_sleepers{0};  // workers asleep on their write, or away, now

// Starts a stand-in when a connection waits in the ring with nobody asleep
// on it and fewer stand-ins run than workers sleep on writes (and than the
// setting allows).
void stand_in_if_needed() {
    void* (*body)(void*) = g_stand_in_body.load(std::memory_order_acquire);
    if (!body || !g_running) return;
    {
        MutexGuard g(&g_conn_queue.lock);
        if (g_conn_queue.count == 0 || g_conn_queue.sleepers > 0 ||
            g_conn_queue.stand_in_sleepers > 0)
            return;
    }
    int n = g_stand_ins.load(std::memory_order_acquire);
    do {
        if (n >= g_cfg.stand_in_workers || n >= g_write_sleepers.load(std::memory_order_acquire))
            return;
    } while (!g_stand_ins.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&th, &attr, body, nullptr) != 0)
        g_stand_ins.fetch_sub(1, std::memory_order_acq_rel);  // the workers there serve on
    pthread_attr_destroy(&attr);
}

// Who is to be woken for an entry of the connection ring, under its lock: a
// sleeping worker first (ring_claim_wake), a stand-in only when no worker
// sleeps, so that stand-ins are left idle once the workers keep up.
enum class ConnWake { kNone, kWorker, kStandIn };

ConnWake conn_claim_wake() REQUIRES(g_conn_queue.lock) {
    if (ring_claim_wake(&g_conn_queue)) return ConnWake::kWorker;
    if (g_conn_queue.sleepers > 0) return ConnWake::kNone;  // one is on its way
    if (g_conn_queue.stand_in_sleepers == 0 || g_conn_queue.stand_in_wake_pending)
        return ConnWake::kNone;
    g_conn_queue.stand_in_wake_pending = 1;
    return ConnWake::kStandIn;
}

void conn_wake(ConnWake w) {
    if (w == ConnWake::kWorker)
        pthread_cond_signal(&g_conn_queue.not_empty);
    else if (w == ConnWake::kStandIn)
        pthread_cond_signal(&g_conn_queue.stand_in_wake);
}

bool job_promoted(const Job* job) {
    return __atomic_load_n(&job->promoted, __ATOMIC_SEQ_CST) != 0;
}

}  // namespace

bool job_is_done(const Job* job) { return __atomic_load_n(&job->done, __ATOMIC_ACQUIRE) != 0; }

void queue_push(JobQueue* q, Job* job) {
    bool wake = false;
    {
        MutexGuard g(&q->lock);
        while (q->count >= kQueueSlots && g_running)
            pthread_cond_wait(&q->not_full, q->lock.native());
        if (!g_running) return;
        ring_store(q, job);
        wake = ring_claim_wake(q);
    }
    // Signalled once the lock is free, so the woken consumer does not block
    // again on the ring's mutex (the rings live as long as the process).
    if (wake) pthread_cond_signal(&q->not_empty);
}

int queue_try_push(JobQueue* q, Job* job, int timeout_ms) {
    bool wake = false;
    {
        MutexGuard g(&q->lock);
        while (q->count >= kQueueSlots && g_running) {
            timespec dl = deadline_after_ms(timeout_ms < 0 ? 0 : timeout_ms);
            if (pthread_cond_timedwait(&q->not_full, q->lock.native(), &dl) == ETIMEDOUT) {
                // A slot may have freed just as the wait timed out.
                if (q->count >= kQueueSlots) return -1;
            }
        }
        if (!g_running) return -1;
        ring_store(q, job);
        wake = ring_claim_wake(q);
    }
    if (wake) pthread_cond_signal(&q->not_empty);
    return 0;
}

int queue_depth(JobQueue* q) {
    MutexGuard g(&q->lock);
    return q->count;
}

Job* queue_pop(JobQueue* q, int timeout_ms) {
    Job* job = nullptr;
    return queue_pop_batch(q, &job, 1, timeout_ms) == 1 ? job : nullptr;
}

int queue_pop_batch(JobQueue* q, Job** out, int max, int timeout_ms) {
    if (max < 1) return 0;
    if (timeout_ms == 0) {
        // A poll: its deadline is already past, so an empty ring answers
        // at once, without the lock or a trip through the wait.
        if (__atomic_load_n(&q->count, __ATOMIC_ACQUIRE) == 0) return 0;
    } else {
        ring_poll_briefly(q);
    }
    bool wake = false;
    int n = 0;
    {
        MutexGuard g(&q->lock);
        while (timeout_ms != 0 && q->count == 0 && g_running) {
            if (!ring_wait_not_empty(q, timeout_ms)) break;
        }
        while (n < max && q->count > 0) out[n++] = ring_take(q);
        // Entries left beyond what this consumer takes: the next consumer
        // is woken for them (the rule of job_queue.h).
        wake = q->count > 0 && ring_claim_wake(q);
    }
    if (wake) pthread_cond_signal(&q->not_empty);
    return n;
}

void queue_push_batch(JobQueue* q, Job* const* jobs, int n) {
    if (n < 1) return;
    bool wake = false;
    {
        MutexGuard g(&q->lock);
        for (int i = 0; i < n; i++) {
            if (q->count >= kQueueSlots) {
                // Wake the consumer for what is already in before waiting.
                if (wake || ring_claim_wake(q)) pthread_cond_signal(&q->not_empty);
                wake = false;
                while (q->count >= kQueueSlots && g_running)
                    pthread_cond_wait(&q->not_full, q->lock.native());
            }
            if (!g_running) break;
            ring_store(q, jobs[i]);
            wake = wake || ring_claim_wake(q);
        }
    }
    if (wake) pthread_cond_signal(&q->not_empty);
}

int conn_queue_try_push(int fd) {
    ConnWake wake = ConnWake::kNone;
    {
        MutexGuard g(&g_conn_queue.lock);
        if (g_conn_queue.count >= kQueueSlots) return -1;
        ring_store(&g_conn_queue, fd);
        wake = conn_claim_wake();
    }
    if (wake != ConnWake::kNone)
        conn_wake(wake);
    else if (g_write_sleepers.load(std::memory_order_acquire) > 0)
        stand_in_if_needed();
    return 0;
}

int conn_queue_depth() {
    // Asked by workers between requests: a look without the ring's lock
    // (count is stored atomically).
    return __atomic_load_n(&g_conn_queue.count, __ATOMIC_ACQUIRE);
}

namespace {

// Takes the head socket (the ring is not empty), and wakes another consumer
// when sockets are left: each ready socket is one request's work for one
// worker.
int conn_take_head() REQUIRES(g_conn_queue.lock) {
    int fd = ring_take(&g_conn_queue);
    if (g_conn_queue.count > 0) conn_wake(conn_claim_wake());
    return fd;
}

}  // namespace

int conn_queue_pop() {
    MutexGuard g(&g_conn_queue.lock);
    while (g_conn_queue.count == 0 && g_running) ring_wait_not_empty(&g_conn_queue, -1);
    return g_conn_queue.count >= 1 ? conn_take_head() : -1;
}

int conn_queue_pop_stand_in() {
    MutexGuard g(&g_conn_queue.lock);
    // Idle from here: the time is not counted afresh at a wake-up that
    // finds the ring empty again.
    const timespec idle_until = deadline_after_ms(kStandInIdleMs);
    while (g_conn_queue.count == 0 && g_running) {
        g_conn_queue.stand_in_sleepers++;
        const int rc = pthread_cond_timedwait(&g_conn_queue.stand_in_wake,
                                              g_conn_queue.lock.native(), &idle_until);
        g_conn_queue.stand_in_sleepers--;
        g_conn_queue.stand_in_wake_pending = 0;
        if (rc == ETIMEDOUT && g_conn_queue.count == 0) return kConnStandInEnds;
    }
    return g_conn_queue.count >= 1 ? conn_take_head() : -1;
}

void conn_queue_stand_in_ended() { g_stand_ins.fetch_sub(1, std::memory_order_acq_rel); }

int conn_queue_stand_ins() { return g_stand_ins.load(std::memory_order_acquire); }

void* job_mark_done_later(Job* job, char* response) {
    if (!job) {
        free(response);
        return nullptr;
    }
    if (!response) response = make_error_json("out of memory");
    free(job->response);  // set once; guards against a double mark leaking
    job->response = response;
    // The waiter is read before done is set: from that store on, the waiting
    // thread may free the Job. The waiter itself lives as long as its thread.
    void* w = __atomic_exchange_n(&job->waiter, kMarked, __ATOMIC_ACQ_REL);
    __atomic_store_n(&job->done, 1, __ATOMIC_RELEASE);
    return w && w != kMarked ? w : nullptr;
}

void job_wake(void* waiter) {
    if (waiter) waiter_unpark(static_cast<JobWaiter*>(waiter));
}

void job_mark_done(Job* job, char* response) { job_wake(job_mark_done_later(job, response)); }

namespace {

// Waits until the Job is done or, with `promotable`, promoted.
void wait_for_job(Job* job, bool promotable) {
    auto woken = [job, promotable] {
        return job_is_done(job) || (promotable && job_promoted(job));
    };
    if (!job || woken()) return;
    JobWaiter* me = this_thread_waiter();
    void* expected = nullptr;
    // Sequentially consistent, against queue_promote_head's flag and load.
    if (!__atomic_compare_exchange_n(&job->waiter, &expected, me, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST) &&
        expected != me) {
        // Marked already: done follows in the marker's next store.
        while (!job_is_done(job)) sched_yield();
        return;
    }
    static thread_local PollHistory history;
    if (spin_until(woken, kPollNs, &history)) return;
    if (!promotable) {
        while (!woken()) waiter_park(me);
        return;
    }
    // A worker asleep on its write: the connections arriving meanwhile may
    // need a stand-in (job_queue.h).
    g_write_sleepers.fetch_add(1, std::memory_order_acq_rel);
    stand_in_if_needed();
    while (!woken()) waiter_park(me);
    g_write_sleepers.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

void job_wait_done(Job* job) { wait_for_job(job, false); }

bool job_wait_done_or_promoted(Job* job) {
    wait_for_job(job, true);
    if (job_is_done(job)) return true;
    __atomic_store_n(&job->promoted, 0, __ATOMIC_SEQ_CST);
    return false;
}

void conn_worker_away(int delta) {
    g_write_sleepers.fetch_add(delta, std::memory_order_acq_rel);
    if (delta > 0) stand_in_if_needed();
}

void conn_queue_set_stand_in(void* (*body)(void*)) {
    g_stand_in_body.store(body, std::memory_order_release);
}

void queue_promote_head(JobQueue* q) {
    // Always under the lock, never by a look at count alone: a push that
    // came before this call in the ring's lock order is seen here, and one
    // after it came after the caller let go of the lead, so its worker finds
    // the lead free.
    MutexGuard g(&q->lock);
    if (q->count == 0) return;
    Job* head = q->slots[q->head];
    __atomic_store_n(&head->promoted, 1, __ATOMIC_SEQ_CST);
    void* w = __atomic_load_n(&head->waiter, __ATOMIC_SEQ_CST);
    if (w && w != kMarked) waiter_unpark(static_cast<JobWaiter*>(w));
}

Job* job_new(uint32_t kind) {
    Job* job = static_cast<Job*>(calloc(1, sizeof(Job)));
    if (!job) return nullptr;
    job->kind = kind;
    job->client_fd = -1;
    return job;
}

void job_free(Job* job) {
    if (!job) return;
    free(job->payload);
    row_statement_free(job->request.row);  // may point into sql_norm
    free(job->request.sql);
    free(job->request.sql_norm);
    free(job->response);
    free(job);
}
