// Write-ahead log: the sync stage, its tickets and its syncer thread.
#pragma once

#include <cstdint>

#include "storage/files/wal_writer.h"

// The sync stage.
//
// The sync rule is a bound: at no moment are more than wal_sync_every - 1
// answered records of a log not covered by a sync. A write whose records
// keep the log's answered unsynced records within it is answered at once
// (WalGroupWrite::sync false: the committer completes the group itself,
// wal_sync_run_here), whatever sync is in progress; any other write waits for
// a sync begun after it. With wal_sync_every 1 every write waits for its sync,
// and its changes are linked (seen by readers) only once that returned.
//
// A group that waits is handed to the sync stage, a thread of its own, as a
// WalSyncTicket, while the committer goes on with the next group; the stage
// takes tickets in the order handed over and, for each, syncs the logs the
// rule asks for, then calls its complete function (which links the group's
// changes and answers its requests). A sync covers every record written
// before it began, so one sync serves every group that waited for it.
//
// While the stage links one group and answers it, the next write handed over
// that waits for a sync is synced beside it by a thread of the stage's own
// (the syncer); the stage takes that sync's outcome when it comes to the
// write, just where it would have synced it itself, so nothing is answered
// or linked earlier for it, and its failure is that write's.
//
// On a failed sync of log L at write w: w and every later write to L made
// before the failure that waits for a sync are refused ("cannot sync WAL");
// writes to other logs are not affected, and no answered record is cut away:
// when an answered write lies past w's start, the refused records are voided
// in place (rewritten with sequence number 0, which replay never applies) and
// L takes nothing until a restart; otherwise L is cut back to w's start.
//
// Whoever truncates, replaces or closes a log's descriptor calls
// wal_sync_drain first (the stage syncs the descriptor a write was made
// through), holding g_checkpoint_lock so that nothing new is handed over
// meanwhile. The committer hands over under that lock too.

struct WalSyncTicket {
    WalGroupWrite* writes = nullptr;  // the group's writes, one per log
    int count = 0;
    // Called on the stage once every write is synced or refused (each
    // write's error says which). It may free the ticket: the stage does not
    // touch it afterwards. It must not wait for the stage (no
    // wal_sync_drain, no checkpoint).
    void (*complete)(WalSyncTicket* ticket) = nullptr;
    void* context = nullptr;        // the hander's own
    // The lowest sequence number of the changes the ticket links: nothing
    // at or above it is linked by the ticket before it completes.
    uint64_t first_seq = 0;
    WalSyncTicket* next = nullptr;  // the stage's queue
};

// Queues the ticket for the stage (started at the first call). The number of
// the ticket: tickets are numbered 1, 2, ... in the order handed over.
uint64_t wal_sync_hand_over(WalSyncTicket* ticket);
// Completes the ticket on the calling thread instead (statistics, complete)
// when none of its writes waits for a sync; true when it ran (the ticket may
// be freed then), false when it is to be handed over.
bool wal_sync_run_here(WalSyncTicket* ticket);
// The thread that hands a ticket over may run the stage's work itself once
// it let go of its locks, sparing the stage thread's wake-up and its own
// sleep until the sync returned (a lone writer's). With hold set, this
// thread's hand-overs leave a sleeping stage asleep; the thread then owes
// it: wal_sync_help runs the queued tickets on this thread when no batch is
// being run, else leaves them to the one running; wal_sync_settle_wake wakes
// the stage for them (the committer calls it before it takes on more work).
// A wait for the stage (wal_sync_drain, wal_sync_wait_floor_above) wakes it
// first, so a held wake-up never leaves a waiter waiting.
void wal_sync_hold_wake(bool hold);
void wal_sync_settle_wake(void);
// True when it ran a batch. The caller holds no lock the stage takes and
// is not the stage.
bool wal_sync_help(void);
// Tickets handed over and not yet completed.
uint64_t wal_sync_in_flight(void);
// The first_seq of the oldest ticket handed over and not yet completed, or
// WAL_SYNC_NO_FLOOR when none is. Tickets are handed over in the order of
// their sequence numbers (under g_checkpoint_lock), and every change logged
// outside a ticket is linked before the next one is handed over, so every
// change below the floor is linked. It is set before wal_sync_hand_over
// returns, so before any later group is linked, and raised only once the
// stage completed (linked) the ticket. Read under a table's lock, a floor
// above the table's newest sequence number means every change up to that
// number is in the table; at or below it, a group with lower numbers than
// changes already seen may still be linked.
constexpr uint64_t WAL_SYNC_NO_FLOOR = UINT64_MAX;
uint64_t wal_sync_floor(void);
// Returns once the floor lies above seq: every ticket with changes at or
// below seq has completed. Tickets handed over from now on hold only higher
// numbers when seq belongs to a change already linked, so a stream of new
// tickets does not keep the caller waiting. The caller holds no lock the
// stage takes (g_wal.lock, table locks) and is not the stage.
void wal_sync_wait_floor_above(uint64_t seq);
// The number of tickets completed so far: ticket k is complete once this is
// at least k.
uint64_t wal_sync_completed(void);
// Returns once every ticket handed to the sync stage so far has been synced
// and completed (linked and answered). The caller holds g_checkpoint_lock
// and no lock the stage takes (g_wal.lock, table locks); never called on the
// stage itself.
void wal_sync_drain(void);
// How the stage, and a drain, wait before they sleep: the server installs a
// poller that spins on ready(arg) while a core is free (true when it held);
// without one they sleep at once.
using WalIdlePoll = bool (*)(bool (*ready)(void* arg), void* arg);
void wal_sync_set_idle_poll(WalIdlePoll poll);
