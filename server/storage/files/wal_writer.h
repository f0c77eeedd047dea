// Write-ahead log: the writer. One writer slot per log file (scope), the
// space it lays down ahead of a log's end, the writes of encoded records,
// the cut-back of refused ones, the cut of a log's prefix a checkpoint
// covers, and the sequence numbers. The protocol of a write (the states of a
// group's records, who moves them, what each lock and set protects) is
// written at the top of wal_writer.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "storage/files/wal_format.h"
#include "thread_annotations.h"

constexpr int WAL_MAX_WRITERS = 65;  // bootstrap scope + 64 databases

struct WalWriterSlot {
    uint32_t in_use;
    char scope[64];
    int32_t fd;
    int32_t pending;  // records answered and not yet covered by a sync
    uint64_t bytes;  // where the log ends: the next write goes here (set at open)
    // The file's length as this writer made it: past `bytes` it holds space
    // laid down ahead (wal_writer.cpp), so that a sync after a write into it
    // has no file size to commit.
    uint64_t allocated;
    // 1 after a failed record could not be cut off again: bytes past `bytes`
    // may still hold it. Nothing is appended until a cut succeeds (retried
    // before each write) or a checkpoint empties the log.
    // kWalClosedUntilRestart after a failed sync whose refused records lie
    // before answered ones (they are voided in place, not cut off): nothing
    // is appended until the server restarts.
    uint32_t closed;
    // Writes made to this log so far (wal_write_deferred numbers each one),
    // so the sync stage can tell which writes a cut took with it.
    uint64_t written;
};

constexpr uint32_t kWalClosedUntilRestart = 2;

// The open logs, one writer per scope.
struct WalWriters {
    KyMutex lock;  // guards every slot and every log write; lock order: storage/table/lock_order.h
    WalWriterSlot writers[WAL_MAX_WRITERS] GUARDED_BY(lock);
};
extern WalWriters g_wal;

// The next sequence number to hand out.
struct SeqCounter {
    KyMutex lock;                        // a leaf lock
    uint64_t next GUARDED_BY(lock) = 1;  // starts at 1
};
extern SeqCounter g_seq;
extern std::atomic<uint64_t> g_checkpoint_seq;  // last global checkpoint sequence

// One group's records written to one log by wal_write_deferred.
struct WalGroupWrite {
    int slot = -1;               // writer slot, -1: nothing written
    int fd = -1;                 // the descriptor written through
    uint64_t start = 0;          // file offset of the first record
    uint64_t number = 0;         // the slot's write number (WalWriterSlot::written)
    int records = 0;
    size_t len = 0;
    bool sync = false;      // the records wait for a sync begun after them (the bound)
    char error[256] = "";   // set when the records are refused (write or sync)
};

// How a write is synced: by the rule (the caller's thread syncs when the
// bound asks for it), at once, or by the sync stage (the rule's verdict
// goes into the WalGroupWrite, wal_write_deferred).
enum class WalSyncMode { kRule, kNow, kDeferred };
// One write of encoded records (nrecords of them) to a scope's log in one
// write, under g_wal.lock (taken here), with the sync the mode asks for. A
// failed write or sync cuts the file back to its last acknowledged record;
// when that cut fails the log is closed for writing (WalWriterSlot::closed)
// and every later write to it is refused until a cut succeeds or a
// checkpoint empties it. 0, or -1 with the message ("cannot write WAL" when
// the failure gave none). Counts no statistics.
int wal_write_records(const char* scope, const void* data, size_t len, int nrecords,
                      WalSyncMode mode, WalGroupWrite* out, char* err, size_t errlen);

// Writes the encoded records like wal_write_encoded (wal_direct.h), but the
// sync the rule asks for is left to the stage (out->sync). The statistics
// are counted when the stage completes the write. 0, or -1 with the message
// (then also in out->error) after the same cut-back as wal_write_encoded.
int wal_write_deferred(const char* scope, const void* data, size_t len, int nrecords,
                       WalGroupWrite* out, char* err, size_t errlen);

// Opens the bootstrap log's writer (start-up).
int wal_writer_open(char* err, size_t errlen);
uint64_t wal_total_file_bytes(void);

// The caller holds g_wal.lock for all of these.
int wal_writer_find_slot_locked(const char* scope, int create) REQUIRES(g_wal.lock);
int wal_writer_open_locked(const char* scope, char* err, size_t errlen) REQUIRES(g_wal.lock);
int wal_writer_sync_locked(const char* scope, char* err, size_t errlen) REQUIRES(g_wal.lock);
int wal_writer_close_locked(const char* scope, char* err, size_t errlen) REQUIRES(g_wal.lock);
int wal_writer_close_all_locked(char* err, size_t errlen) REQUIRES(g_wal.lock);

// Torn or damaged tails: replay notes where each log's last good record ends;
// when the writer first opens that file it cuts it there and fsyncs before
// any append, so new records never land behind bytes replay would stop at.
// wal_note_valid_end takes g_wal.lock; the _locked form expects it held (the
// checkpoint truncates every log to 0 and forgets the notes, below).
void wal_note_valid_end(const char* path, uint64_t end);
// Every log was just emptied by a checkpoint: the notes go, and a log closed
// for writing after a failed cut is open again.
void wal_logs_emptied_locked(void) REQUIRES(g_wal.lock);

// ---- for the sync stage (wal_sync.cpp), the caller holding g_wal.lock ----
// A sync that began when the log ended at `end` returned: the answered
// writes it covers are synced.
void wal_answered_synced_locked(WalWriterSlot& s, uint64_t end) REQUIRES(g_wal.lock);
// Whether an answered write ends past `offset`.
bool wal_answered_past_locked(const WalWriterSlot& s, uint64_t offset) REQUIRES(g_wal.lock);
// Cuts the log back to the length of its last acknowledged record. 0 when
// nothing lies past it (any more); -1 when the cut failed.
int wal_cut_back_locked(WalWriterSlot& s) REQUIRES(g_wal.lock);
// Marks a refused record that could not be cut off, so replay stops there.
void wal_spoil_refused_tail_locked(const WalWriterSlot& s) REQUIRES(g_wal.lock);
// A clean close, once every writer is closed: takes the space a crashed run
// laid down ahead off the logs no writer opened since replay read them.
void wal_trim_noted_space_locked() REQUIRES(g_wal.lock);

// --- cutting a log's covered prefix (checkpoints) ---
// A checkpoint at sequence C covers the first bytes of every log: all the
// records written before C was chosen. Its cut keeps the rest: the records
// written since are copied to <log>.cut, which is synced and renamed over the
// log, so a crash leaves either the whole old log or the new one. Most of the
// copy runs without any lock while writers go on appending; the last part,
// the rename and the writer's reopening run under g_wal.lock.
struct WalCut {
    char scope[64] = "";
    char path[512] = "";
    char temp[520] = "";
    uint64_t covered = 0;  // bytes of the log the checkpoint covers
    uint64_t copied = 0;   // the log is copied up to this offset
    int fd = -1;           // the temp file
};
// The log's acknowledged length now: what a checkpoint chosen now covers (a
// torn tail noted by replay and refused bytes are not counted). Caller holds
// g_wal.lock.
uint64_t wal_covered_end_locked(const char* scope) REQUIRES(g_wal.lock);
// Starts the cut of scope's log at `covered` bytes: creates the temp file and
// copies what lies past `covered` so far. 0, or -1 with the message.
int wal_cut_prepare(WalCut* cut, const char* scope, uint64_t covered, char* err, size_t errlen);
// Copies the rest, syncs, renames the temp file over the log and reopens the
// scope's writer on it. The caller holds g_checkpoint_lock and has called
// wal_sync_drain; takes g_wal.lock. 0, or -1 with the log left as it was.
int wal_cut_finish(WalCut* cut, char* err, size_t errlen);
// Drops an unfinished cut (its temp file goes).
void wal_cut_abandon(WalCut* cut);
// Start-up: removes the temp file of a cut a crash interrupted.
void wal_cut_remove_leftover(const char* log_path);

uint64_t next_seq(void);
int next_seq_batch(uint64_t n, uint64_t* out_first);
void bump_seq(uint64_t seq);
