// Checkpoints: the newest rows of every table changed since its last
// checkpoint into a new segment, chain compaction (keeping what open
// cursors' snapshots read), checkpoint sequence files, and the cut of every
// write-ahead log down to what the checkpoint does not cover.
//
// Rule (g_checkpoint_lock): a change is logged with the lock held and
// applied with it held too, or, for a group that waits for its sync, by the
// sync stage, which a checkpoint drains (wal_sync_drain) under the lock
// before it chooses its sequence number C; so every change is either wholly
// at or below C (applied and logged before C was chosen) or wholly above it.
//  - The committer holds g_checkpoint_lock (a KyMutex, declared in
//    storage/files/checkpoint_lock.h) around every group it applies; the
//    changes inside use the change road's _locked forms, which require it
//    held, so it is never taken twice.
//  - A checkpoint at C writes each changed table's versions at or below C
//    (the chain as it stood when C was chosen), then the checkpoint files,
//    then cuts every log down to its records above C. Only choosing C and
//    the last part of each cut hold g_checkpoint_lock: writes go on while
//    segments are written.
//  - The checkpoint thread runs the checkpoints that others ask for
//    (checkpoint_request: schema changes, memory pressure, auto-vacuum). A
//    caller that already holds g_checkpoint_lock (start-up replay, the clean
//    stop, the hard memory stop) runs one itself with checkpoint_all_tables:
//    a pass of the thread in progress is stopped first and its work left for
//    the next one.
// Lock order: storage/table/lock_order.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/files/checkpoint_lock.h"
#include "storage/files/checkpoint_seq.h"

struct Table;
struct VersionedRow;

void free_versioned_rows_chain(VersionedRow* first);
// Caller holds the table's write lock; nothing else may change the table
// meanwhile (start-up, tests). The whole per-table step at checkpoint_seq.
int table_checkpoint_compact(Table* t, uint64_t checkpoint_seq, char* err, size_t errlen)
    REQUIRES(t->lock);
// Caller holds g_checkpoint_lock. Every change so far is checkpointed when
// it returns 0; -1 with the message.
int checkpoint_all_tables(char* err, size_t errlen) REQUIRES(g_checkpoint_lock);
// Tries g_checkpoint_lock: 1 when it is busy (nothing done), else the result
// of checkpoint_all_tables.
int checkpoint_try_all_tables(char* err, size_t errlen);

// Asks the checkpoint thread for a checkpoint soon (started on first use);
// returns at once. Any thread, any locks held.
void checkpoint_request(void);
// Asks for one and waits until a checkpoint that started after the request
// has ended: its result (0 / -1 with the message). The caller must not hold
// g_checkpoint_lock.
int checkpoint_request_wait(char* err, size_t errlen) EXCLUDES(g_checkpoint_lock);
// checkpoint_request that returns its ticket, and the wait for a ticket: 0
// once a checkpoint that started after the request ended well, -1 with the
// message otherwise. The caller of the wait must not hold g_checkpoint_lock.
uint64_t checkpoint_request_ticket(void);
int checkpoint_wait_ticket(uint64_t ticket, char* err, size_t errlen) EXCLUDES(g_checkpoint_lock);
// 1 while the checkpoint thread runs or has a request waiting.
int checkpoint_busy(void);
// Ends the checkpoint thread: a pass in progress stops at its next step, and
// every waiter for a request is answered "server stopping". Later requests
// are not served. Called at a clean stop before g_checkpoint_lock is taken
// for good (the thread may be waiting for it), and at exit.
void checkpoint_thread_stop(void);

// Bytes of row versions that each live table's last compaction kept only
// because the snapshot of an open cursor still reads them (the rest of a
// chain being the newest version of each key). They go at the first
// checkpoint after those cursors have closed.
uint64_t checkpoint_cursor_held_bytes(void);

// Told by the schema changes: the table's rows were rewritten in place (so a
// checkpoint must write it even though no new version was linked), and the
// schemas changed (so a checkpoint writes the catalogs).
void checkpoint_note_rows_rewritten(const Table* t);
void checkpoint_note_schema_change(void);
// What the checkpoint notes per slot (rows rewritten, compaction pending,
// versions held for cursors, the segment stamp of start-up) forgotten for a
// slot handed to a new table.
void checkpoint_forget_slot(int slot);
// Before DROP TABLE removes a table's directory, or CREATE TABLE clears one
// left by an earlier table: waits while the checkpoint thread writes files in
// that directory (it stops at once for a dropped table).
void checkpoint_table_files_wait(const char* internal_name);

// Start-up, before replay: notes the sequence number the rows loaded from
// each table's segment carry. A checkpoint that was cut short after it moved
// some table's manifest to a new segment but before the checkpoint files
// named its number leaves that segment newer than the database's
// checkpoint: replay then skips the records of that table that the segment
// already holds (applied again, they would stand in the chain in front of
// the segment's newer rows).
void checkpoint_note_segment_stamps(void);
// 1 when the record (seq, internal table name) is held by the table's
// segment as noted above.
int checkpoint_covered_by_segment(const char* table, uint64_t seq);
// The highest seq the table's segment holds as noted above (0: none): a
// record with a seq above 0 is covered when its seq is at most that.
uint64_t checkpoint_segment_stamp(const char* table);
