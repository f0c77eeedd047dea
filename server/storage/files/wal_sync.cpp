// Write-ahead log: the sync stage (the thread that syncs the logs a handed
// over group waits for, then links and answers it), its queue of tickets,
// the helpers that run it on a committer's thread, and the syncer thread
// that syncs the next group's log while the stage links the one before. The
// rule it keeps is written in wal_sync.h; the protocol of a write, at the
// top of wal_writer.cpp.
#include "storage/files/wal_sync.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "base/err.h"
#include "base/locks.h"
#include "base/stats.h"

namespace {

// The stage's queue and counters. Plain pthread statics: never destroyed, so
// the stage thread may still wait on them when the process exits.
struct SyncStage {
    KyPthreadMutex lock = {PTHREAD_MUTEX_INITIALIZER};  // a leaf lock: the queue and the waits
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;     // the stage sleeps on it
    pthread_cond_t done = PTHREAD_COND_INITIALIZER;     // drains sleep on it
    WalSyncTicket* head GUARDED_BY(lock) = nullptr;
    WalSyncTicket* tail GUARDED_BY(lock) = nullptr;
    int stage_sleeps GUARDED_BY(lock) = 0;
    // A batch is being run (by the stage thread or a helper): one at a time,
    // so the tickets complete in order and the stage's own state below has
    // one user at a time (handed from one to the next under lock).
    bool running GUARDED_BY(lock) = false;
    int drains_sleep GUARDED_BY(lock) = 0;
    std::atomic<uint64_t> handed{0};                   // written under lock
    std::atomic<uint64_t> completed{0};                // written by the stage only
    // wal_sync_floor: written under lock, by the hand-over that finds no
    // ticket outstanding and by the stage after each ticket it completed.
    std::atomic<uint64_t> floor{WAL_SYNC_NO_FLOOR};
    std::atomic<WalIdlePoll> poll{nullptr};
    // Per writer slot, the last write number a failed sync refused (cut
    // off with it, or voided), the last one voided, and the last one a
    // successful sync covered (a write made before a sync began is on disk
    // once it returned). The stage's own.
    uint64_t cut_through[WAL_MAX_WRITERS] = {};
    uint64_t void_through[WAL_MAX_WRITERS] = {};
    uint64_t synced_through[WAL_MAX_WRITERS] = {};
};
SyncStage g_sync;
pthread_once_t g_sync_started = PTHREAD_ONCE_INIT;
thread_local bool t_on_stage = false;
// wal_sync_hold_wake: this thread's hand-overs leave the stage asleep, and
// one did (the stage is owed a wake-up unless this thread runs the batch).
thread_local bool t_hold_wake = false;
thread_local bool t_wake_owed = false;

// The sync begun ahead: while the stage links a group and answers its
// requests, the syncer thread syncs the log of the next write handed over
// that waits for a sync, so that sync runs beside the linking instead of
// after it. At most one is outstanding, always for the first write in ticket
// order that waits for a sync, and the stage takes its result when it comes
// to that write (stage_run_ticket), exactly where it would have synced
// itself: no sync runs meanwhile, so no failure of another sync lies between
// the two, and a failed sync ahead is handled as a failed sync of that write.
// Plain pthread statics, never destroyed, like the stage's.
struct SyncAhead {
    KyPthreadMutex lock = {PTHREAD_MUTEX_INITIALIZER};  // a leaf lock
    pthread_cond_t asked = PTHREAD_COND_INITIALIZER;    // the syncer sleeps on it
    pthread_cond_t answered = PTHREAD_COND_INITIALIZER;  // the stage waits on it
    // The write the sync serves (nullptr: none outstanding), the descriptor
    // and what the sync covers (the slot's writes and bytes when it began).
    // Set and cleared by the stage; `done` and `rc` set by the syncer.
    const WalGroupWrite* write GUARDED_BY(lock) = nullptr;
    int fd GUARDED_BY(lock) = -1;
    uint64_t covered GUARDED_BY(lock) = 0;
    uint64_t covered_end GUARDED_BY(lock) = 0;
    bool begun GUARDED_BY(lock) = false;  // the syncer has taken it
    int rc GUARDED_BY(lock) = 0;
    std::atomic<bool> done{false};
};
SyncAhead g_ahead;

// The outcome of a sync of one write: 0 or -1, and what it covered.
struct SyncOutcome {
    int rc = 0;
    uint64_t covered = 0;
    uint64_t covered_end = 0;
};

bool stage_has_work(void*) {
    return g_sync.handed.load(std::memory_order_acquire) >
           g_sync.completed.load(std::memory_order_relaxed);
}

// Rewrites the records of [start, start + len) of the slot's log with
// sequence number 0 and their checksums made again: whole, valid records,
// so replay walks on past them to the answered ones behind, and never
// applies them (no change has sequence number 0, and replay skips every
// record at or below its checkpoint). Through a descriptor of its own: the
// writer's appends. 0, or -1 when the records could not be rewritten.
int wal_void_records_locked(const WalWriterSlot& s, uint64_t start, size_t len)
    REQUIRES(g_wal.lock) {
    char path[512];
    wal_path_for_scope(s.scope, path, sizeof path);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    std::vector<unsigned char> buf;
    int rc = 0;
    try {
        buf.resize(len);
    } catch (...) {
        rc = -1;
    }
    if (rc == 0) rc = wal_pread_exact(fd, buf.data(), len, start);
    for (size_t at = 0; rc == 0 && at < len;) {
        WalRecordHeader h;
        if (len - at < WAL_HEADER_SIZE) {
            rc = -1;
            break;
        }
        wal_header_decode(&buf[at], &h);
        const size_t body = (size_t)h.table_len + h.key_len + h.json_len;
        if (h.magic != WAL_MAGIC || body > len - at - WAL_HEADER_SIZE) {
            rc = -1;
            break;
        }
        const char* table = reinterpret_cast<const char*>(&buf[at + WAL_HEADER_SIZE]);
        h.seq = 0;
        h.checksum = wal_checksum_calc(h.op, 0, table, h.table_len, table + h.table_len,
                                       h.key_len, table + h.table_len + h.key_len, h.json_len);
        wal_header_encode(h, &buf[at]);
        at += WAL_HEADER_SIZE + body;
    }
    if (rc == 0) rc = wal_pwrite_exact(fd, buf.data(), len, start);
    if (rc == 0) (void)!fdatasync(fd);  // the disk refused a sync already: a try
    close(fd);
    return rc;
}

// A failed sync of w: w and every later write to the log so far that waits
// for a sync are refused. When no answered write lies past w's start, the log
// is cut back there; else the refused records are voided in place (so no
// answered record is cut away) and the log takes nothing until a restart.
void stage_sync_failed(WalGroupWrite& w) {
    KyMutexLock g(g_wal.lock);
    WalWriterSlot& s = g_wal.writers[w.slot];
    g_sync.cut_through[w.slot] = s.written;
    if (s.fd != w.fd) return;  // cannot happen: a descriptor is replaced only after a drain
    if (!wal_answered_past_locked(s, w.start)) {
        s.bytes = w.start;
        if (wal_cut_back_locked(s) != 0) {
            wal_spoil_refused_tail_locked(s);
            s.closed = 1;
            fprintf(stderr,
                    "wal: %s closed for writing: a refused record could not be cut off\n",
                    s.scope);
        }
        return;
    }
    g_sync.void_through[w.slot] = s.written;
    s.closed = kWalClosedUntilRestart;
    if (wal_void_records_locked(s, w.start, w.len) != 0)
        fprintf(stderr, "wal: %s: refused records could not be voided\n", s.scope);
    fprintf(stderr,
            "wal: %s closed for writing until a restart: a sync failed with answered "
            "records behind the refused ones\n",
            s.scope);
}

// A later write that a failed sync refused: voided in place like the first
// when the log was closed rather than cut.
void stage_void_refused(const WalGroupWrite& w) {
    if (w.number > g_sync.void_through[w.slot]) return;
    KyMutexLock g(g_wal.lock);
    const WalWriterSlot& s = g_wal.writers[w.slot];
    if (s.fd == w.fd && wal_void_records_locked(s, w.start, w.len) != 0)
        fprintf(stderr, "wal: %s: refused records could not be voided\n", s.scope);
}

// Whether w waits for a sync the stage has not made yet.
bool stage_needs_sync(const WalGroupWrite& w) {
    return w.slot >= 0 && !w.error[0] && w.sync && w.number > g_sync.cut_through[w.slot] &&
           w.number > g_sync.synced_through[w.slot];
}

// What a sync of w's log begun now covers: every write made to it so far.
void sync_cover_now(const WalGroupWrite& w, SyncOutcome* out) {
    KyMutexLock g(g_wal.lock);
    out->covered = g_wal.writers[w.slot].written;
    out->covered_end = g_wal.writers[w.slot].bytes;
}

void* syncer_main(void*) {
    for (;;) {
        int fd;
        {
            KyPthreadMutexLock g(&g_ahead.lock);
            while (!g_ahead.write || g_ahead.begun)
                pthread_cond_wait(&g_ahead.asked, g_ahead.lock.native());
            g_ahead.begun = true;
            fd = g_ahead.fd;
        }
        const int rc = fdatasync(fd) != 0 ? -1 : 0;
        KyPthreadMutexLock g(&g_ahead.lock);
        g_ahead.rc = rc;
        g_ahead.done.store(true, std::memory_order_release);
        pthread_cond_signal(&g_ahead.answered);
    }
    return nullptr;
}

// Whether the syncer thread runs: started with the first sync ahead; when it
// cannot be, the stage makes every sync itself, as it did before it.
bool syncer_running() {
    static const bool running = [] {
        pthread_t th;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        const int rc = pthread_create(&th, &attr, syncer_main, nullptr);
        pthread_attr_destroy(&attr);
        if (rc != 0)
            fprintf(stderr, "wal: cannot start the syncer (%s): the sync stage syncs alone\n",
                    strerror(rc));
        return rc == 0;
    }();
    return running;
}

// Before the stage links ticket t: begins the sync of the first write handed
// over after t that waits for one, unless a sync ahead is outstanding. The
// tickets after t are the rest of the stage's batch, then the queue's.
void sync_ahead_begin(const WalSyncTicket* t) {
    {
        KyPthreadMutexLock g(&g_ahead.lock);
        if (g_ahead.write) return;
    }
    const WalGroupWrite* next = nullptr;
    auto first_waiting = [&next](const WalSyncTicket* from) {
        for (const WalSyncTicket* x = from; x && !next; x = x->next)
            for (int i = 0; i < x->count && !next; i++)
                if (stage_needs_sync(x->writes[i])) next = &x->writes[i];
    };
    first_waiting(t->next);
    if (!next) {
        KyPthreadMutexLock g(&g_sync.lock);
        first_waiting(g_sync.head);
    }
    if (!next || !syncer_running()) return;
    SyncOutcome cover;
    sync_cover_now(*next, &cover);
    KyPthreadMutexLock g(&g_ahead.lock);
    g_ahead.write = next;
    g_ahead.fd = next->fd;
    g_ahead.covered = cover.covered;
    g_ahead.covered_end = cover.covered_end;
    g_ahead.begun = false;
    g_ahead.done.store(false, std::memory_order_relaxed);
    pthread_cond_signal(&g_ahead.asked);
}

bool ahead_done(void*) { return g_ahead.done.load(std::memory_order_acquire); }

// When the sync ahead serves w: waits for it and gives its outcome (true).
bool sync_ahead_take(const WalGroupWrite& w, SyncOutcome* out) {
    {
        KyPthreadMutexLock g(&g_ahead.lock);
        if (g_ahead.write != &w) return false;
    }
    if (!ahead_done(nullptr))
        if (WalIdlePoll poll = g_sync.poll.load(std::memory_order_acquire)) poll(ahead_done, nullptr);
    KyPthreadMutexLock g(&g_ahead.lock);
    while (!g_ahead.done.load(std::memory_order_acquire))
        pthread_cond_wait(&g_ahead.answered, g_ahead.lock.native());
    out->rc = g_ahead.rc;
    out->covered = g_ahead.covered;
    out->covered_end = g_ahead.covered_end;
    g_ahead.write = nullptr;
    g_ahead.fd = -1;
    g_ahead.done.store(false, std::memory_order_relaxed);
    return true;
}

void stage_run_ticket(WalSyncTicket* t) {
    for (int i = 0; i < t->count; i++) {
        WalGroupWrite& w = t->writes[i];
        // A sync begun ahead for this write is taken as the one the stage
        // would make here (it was begun for it only when it waited for one).
        SyncOutcome sync;
        const bool ahead = sync_ahead_take(w, &sync);
        if (w.slot < 0 || w.error[0]) continue;
        if (!ahead && w.number <= g_sync.cut_through[w.slot]) {
            stage_void_refused(w);
            set_err(w.error, sizeof w.error, "cannot sync WAL");
            continue;
        }
        // A sync already made after this write covers it: while the stage
        // syncs one group, the groups written meanwhile need no sync of their
        // own, so one sync serves every group that waited for it.
        if (ahead || (w.sync && w.number > g_sync.synced_through[w.slot])) {
            if (!ahead) {
                sync_cover_now(w, &sync);
                sync.rc = fdatasync(w.fd) != 0 ? -1 : 0;
            }
            if (sync.rc != 0) {
                stage_sync_failed(w);
                set_err(w.error, sizeof w.error, "cannot sync WAL");
                continue;
            }
            g_sync.synced_through[w.slot] = sync.covered;
            KyMutexLock g(g_wal.lock);
            WalWriterSlot& s = g_wal.writers[w.slot];
            if (s.fd == w.fd) wal_answered_synced_locked(s, sync.covered_end);
        }
        stats_add(&g_stats.counters.wal_appends, w.records);
        stats_add(&g_stats.counters.wal_bytes, (int64_t)w.len);
    }
    // The ticket's writes are synced: the next sync begins while its
    // changes are linked and its requests answered.
    sync_ahead_begin(t);
    t->complete(t);  // may free t
}

// Runs the batch taken from the queue (running set by the caller): every
// ticket in order, the floor moved after each; then the batch is counted
// complete and running cleared. Whether tickets wait in the queue again.
bool stage_run_batch(WalSyncTicket* batch) {
    // After each ticket the floor moves to the next one outstanding (the
    // rest of the batch, else the queue's head), once its changes are
    // linked.
    int ran = 0;
    while (batch) {
        WalSyncTicket* next = batch->next;
        stage_run_ticket(batch);
        batch = next;
        ran++;
        g_sync.lock.lock();
        const WalSyncTicket* oldest = next ? next : g_sync.head;
        g_sync.floor.store(oldest ? oldest->first_seq : WAL_SYNC_NO_FLOOR,
                           std::memory_order_release);
        g_sync.lock.unlock();
    }
    g_sync.lock.lock();
    g_sync.completed.fetch_add((uint64_t)ran, std::memory_order_release);
    g_sync.running = false;
    if (g_sync.drains_sleep) pthread_cond_broadcast(&g_sync.done);
    const bool more = g_sync.head != nullptr;
    g_sync.lock.unlock();
    return more;
}

// Takes the queue's tickets as one batch when no batch is being run:
// nullptr when there are none or one is being run. Caller holds the lock.
WalSyncTicket* stage_take_batch_locked() REQUIRES(g_sync.lock) {
    if (!g_sync.head || g_sync.running) return nullptr;
    WalSyncTicket* batch = g_sync.head;
    g_sync.head = g_sync.tail = nullptr;
    g_sync.running = true;
    return batch;
}

// Wakes the stage thread when tickets wait that nobody runs.
void stage_wake_if_idle() {
    bool wake;
    {
        g_sync.lock.lock();
        wake = g_sync.head && !g_sync.running && g_sync.stage_sleeps;
        g_sync.lock.unlock();
    }
    if (wake) pthread_cond_signal(&g_sync.work);
}

void* stage_main(void*) {
    t_on_stage = true;
    for (;;) {
        if (!stage_has_work(nullptr)) {
            if (WalIdlePoll poll = g_sync.poll.load(std::memory_order_acquire))
                poll(stage_has_work, nullptr);
        }
        WalSyncTicket* batch;
        {
            g_sync.lock.lock();
            while (!(batch = stage_take_batch_locked())) {
                g_sync.stage_sleeps = 1;
                pthread_cond_wait(&g_sync.work, g_sync.lock.native());
                g_sync.stage_sleeps = 0;
            }
            g_sync.lock.unlock();
        }
        // Everything handed over by now, in order: one wake-up per batch.
        stage_run_batch(batch);
    }
    return nullptr;
}

void stage_start() {
    pthread_t th;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&th, &attr, stage_main, nullptr) != 0) {
        perror("wal: cannot start the sync stage");
        abort();
    }
    pthread_attr_destroy(&attr);
}

struct DrainTarget {
    uint64_t target;
};

bool drain_reached(void* arg) {
    return g_sync.completed.load(std::memory_order_acquire) >=
           static_cast<DrainTarget*>(arg)->target;
}

bool floor_above(void* arg) {
    return g_sync.floor.load(std::memory_order_acquire) > *static_cast<uint64_t*>(arg);
}

// Waits until ready(arg) holds: the poller first, then asleep until the stage
// ends a batch (it broadcasts done then, under lock, after every change of
// the batch's state).
void stage_wait(bool (*ready)(void*), void* arg) {
    if (ready(arg) || t_on_stage) return;
    // Tickets handed over without a wake-up are run before anyone waits
    // for them.
    t_wake_owed = false;
    stage_wake_if_idle();
    if (WalIdlePoll poll = g_sync.poll.load(std::memory_order_acquire))
        if (poll(ready, arg)) return;
    g_sync.lock.lock();
    g_sync.drains_sleep++;
    while (!ready(arg)) pthread_cond_wait(&g_sync.done, g_sync.lock.native());
    g_sync.drains_sleep--;
    g_sync.lock.unlock();
}

}  // namespace

uint64_t wal_sync_hand_over(WalSyncTicket* ticket) {
    pthread_once(&g_sync_started, stage_start);
    ticket->next = nullptr;
    bool wake;
    uint64_t number;
    g_sync.lock.lock();
    if (g_sync.tail)
        g_sync.tail->next = ticket;
    else
        g_sync.head = ticket;
    g_sync.tail = ticket;
    // Only the first of the outstanding tickets sets the floor: the others
    // lie above it. The store precedes every later group's linking.
    if (g_sync.floor.load(std::memory_order_relaxed) == WAL_SYNC_NO_FLOOR)
        g_sync.floor.store(ticket->first_seq, std::memory_order_release);
    number = g_sync.handed.load(std::memory_order_relaxed) + 1;
    g_sync.handed.store(number, std::memory_order_release);
    wake = g_sync.stage_sleeps != 0;
    g_sync.lock.unlock();
    if (wake && t_hold_wake) {
        t_wake_owed = true;  // this thread runs it, or wakes the stage
        wake = false;
    }
    if (wake) pthread_cond_signal(&g_sync.work);
    return number;
}

void wal_sync_hold_wake(bool hold) { t_hold_wake = hold; }

void wal_sync_settle_wake(void) {
    if (!t_wake_owed) return;
    t_wake_owed = false;
    stage_wake_if_idle();
}

bool wal_sync_help(void) {
    if (t_on_stage) return false;
    WalSyncTicket* batch;
    {
        g_sync.lock.lock();
        batch = stage_take_batch_locked();
        g_sync.lock.unlock();
    }
    if (!batch) {
        wal_sync_settle_wake();  // the batch being run takes the queue after it
        return false;
    }
    t_wake_owed = false;
    t_on_stage = true;
    const bool more = stage_run_batch(batch);
    t_on_stage = false;
    if (more) stage_wake_if_idle();
    return true;
}

bool wal_sync_run_here(WalSyncTicket* ticket) {
    for (int i = 0; i < ticket->count; i++) {
        const WalGroupWrite& w = ticket->writes[i];
        if (w.slot >= 0 && !w.error[0] && w.sync) return false;
    }
    // Within the bound, answered at once: their writes are noted as
    // answered, so a sync failing meanwhile voids what it refuses instead
    // of cutting these records away.
    for (int i = 0; i < ticket->count; i++) {
        const WalGroupWrite& w = ticket->writes[i];
        if (w.slot < 0 || w.error[0]) continue;
        stats_add(&g_stats.counters.wal_appends, w.records);
        stats_add(&g_stats.counters.wal_bytes, (int64_t)w.len);
    }
    ticket->complete(ticket);  // may free the ticket
    return true;
}

uint64_t wal_sync_in_flight(void) {
    const uint64_t completed = g_sync.completed.load(std::memory_order_acquire);
    return g_sync.handed.load(std::memory_order_acquire) - completed;
}

uint64_t wal_sync_floor(void) { return g_sync.floor.load(std::memory_order_acquire); }

uint64_t wal_sync_completed(void) { return g_sync.completed.load(std::memory_order_acquire); }

void wal_sync_drain(void) {
    DrainTarget t{g_sync.handed.load(std::memory_order_acquire)};
    stage_wait(drain_reached, &t);
}

void wal_sync_wait_floor_above(uint64_t seq) { stage_wait(floor_above, &seq); }

void wal_sync_set_idle_poll(WalIdlePoll poll) {
    g_sync.poll.store(poll, std::memory_order_release);
}
