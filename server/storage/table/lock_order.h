// The server's lock order, the one place it is written; every header that
// declares a lock points here.
//
// A thread that holds several of these locks took them in this order:
//
//   0. the commit lead (runtime/write_path.cpp): held by the connection
//      worker that commits the queued writes (the committer) while it takes
//      and applies groups; it takes g_checkpoint_lock per group. Nothing
//      that holds another lock of this list takes it.
//   1. g_checkpoint_lock (storage/files/checkpoint_lock.h; its rule is
//      storage/ddl/checkpoint.h): the committer around each group it
//      applies and hands to the sync stage (released between groups, with
//      syncs still in flight: whoever takes it to checkpoint drains the
//      stage first); the checkpoint thread only while
//      it chooses a checkpoint's number and while it ends each log's cut.
//      Nobody takes it twice: the change functions of exec/row_change.cpp
//      have a _locked form for a holder (the committer's SQL and JSON
//      writes, procedures and system-table changes, and the security set-up
//      at start-up), and the plain form, which takes it per change, serves
//      replay. ALTER TABLE lets go of it while it waits for the checkpoint
//      the previous schema change asked for (runtime/ddl_apply.cpp), holding
//      nothing else.
//   1b. g_sp_files_lock (procedures/sp_catalog.cpp): a procedure's catalog
//      row and file together; held by CREATE and DROP PROCEDURE on the
//      committer (under g_checkpoint_lock) around their changes, and by
//      the load of a body for CALL on the caller's connection worker,
//      which holds no other lock then; both take the table locks under it.
//   2. g_tables.lock (table.h): the table list.
//   3. Table::lock (table.h): one table's slot. Two tables' locks are held
//      together only for reading, by a JOIN (TablePairReadGuard, table.h):
//      the lower slot's first, and a table joined with itself once. Nobody
//      holds a table's write lock together with another table's lock.
//   4. g_cursor_registry.lock (cursor_pins.h): the cursor pins.
//
//   g_wal.lock (wal_writer.h) before g_databases.lock (db_registry.h); a checkpoint
//   takes g_databases.lock on its own after it has let go of the table locks.
//   ALTER TABLE writes its log record (g_wal.lock) while it holds its
//   table's lock, between the checks and the change; no holder of g_wal.lock
//   takes a table lock.
//
// The sync stage (wal_sync.h) takes g_wal.lock (after a failed sync) and, while
// it links a group, the tables' locks and the leaf locks. So waiting for it
// (wal_sync_drain) is as taking those locks: a drainer holds at most
// g_checkpoint_lock. (A schema change writes its record, which drains, under
// its table's lock only because the committer drained before the job:
// nothing is in flight then.) The stage never takes g_checkpoint_lock and
// never waits for a drain.
//
// The checkpoint thread writes segments with no lock but one table's, taken
// a chunk at a time (read to write a segment, write to compact), and the
// table list's around its look-ups. A holder of g_checkpoint_lock that runs a
// checkpoint itself (checkpoint_all_tables) first waits until that thread is
// not between two such steps; the thread never waits for g_checkpoint_lock
// while it is, so neither waits for the other.
//
// Leaf locks, held only around their own fields and never while taking
// another: g_ctl.mu and g_files_mu (checkpoint.cpp: the checkpoint thread's
// requests, and the table directory it writes in; both waited on through a
// condition variable by a thread holding at most g_checkpoint_lock),
// g_seq.lock (wal_writer.h), g_stats.lock, g_mem.lock and g_activity.lock
// (base/stats.h), the sync stage's own queue lock and the lock of its
// sync begun ahead (wal_sync.cpp), the lock of each slab class shard
// (base/block_slabs.cpp), held to carve or give back one block, under any
// other lock or none, the list of reply charges (base/request_bounds.cpp)
// and the free places of slot_holds.cpp, taken once per thread. A read
// whose reply meets the memory limit may wait, at most ten seconds, for
// other requests' replies to be sent or refused while it holds its tables'
// read locks; those requests hold their locks already and wait for nobody,
// and a CALL, which holds g_checkpoint_lock, never waits so
// (query/work_memory.cpp).
//
// Unlocked by design: g_cfg, g_cfg_set and g_runtime (base/config.h) are
// written by the start-up thread before any worker exists and read-only
// afterwards.
#pragma once
