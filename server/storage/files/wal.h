// Write-ahead log: record format, per-scope writers, the record reader,
// sequence numbers and the little-endian byte helpers shared with segment
// files and replay. The record layout and the rule for a valid record are
// described at the top of wal.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/owned.h"
#include "thread_annotations.h"

enum WalOp : uint16_t {
    WAL_OP_CREATE_TABLE = 1,
    WAL_OP_INSERT = 2,
    WAL_OP_UPDATE = 3,
    WAL_OP_DELETE = 4,
    WAL_OP_CREATE_DATABASE = 5,
    WAL_OP_ALTER_TABLE = 6,
    WAL_OP_DROP_TABLE = 7,
    WAL_OP_INDEX = 8,  // CREATE INDEX (json: the statement) or DROP INDEX (json empty)
};

constexpr uint32_t WAL_MAGIC = 0x33574154u;  // bytes 'T' 'A' 'W' '3'
constexpr uint16_t WAL_VERSION = 1;
constexpr size_t WAL_HEADER_SIZE = 32;
constexpr size_t WAL_FIELD_MAX = 4194304;  // largest table, key or json text
constexpr int WAL_MAX_WRITERS = 65;        // bootstrap scope + 64 databases
constexpr const char* WAL_BOOTSTRAP_SCOPE = "@bootstrap";

struct WalRecordHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t op;
    uint64_t seq;
    uint32_t table_len;
    uint32_t key_len;
    uint32_t json_len;
    uint32_t checksum;
};

struct WalWriterSlot {
    uint32_t in_use;
    char scope[64];
    int32_t fd;
    int32_t pending;  // records answered and not yet covered by a sync
    uint64_t bytes;  // where the log ends: the next write goes here (set at open)
    // The file's length as this writer made it: past `bytes` it holds zeros
    // written ahead (wal.cpp), so that a sync after a write into them has no
    // file size to commit.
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

// --- byte helpers (little-endian) ---
void le16_store(unsigned char* p, uint16_t v);
void le32_store(unsigned char* p, uint32_t v);
void le64_store(unsigned char* p, uint64_t v);
uint16_t le16_load(const unsigned char* p);
uint32_t le32_load(const unsigned char* p);
uint64_t le64_load(const unsigned char* p);
int write_u8(FILE* f, uint8_t v);
int write_u16le(FILE* f, uint16_t v);
int write_u32le(FILE* f, uint32_t v);
int write_u64le(FILE* f, uint64_t v);
int read_u8(FILE* f, uint8_t* out);
int read_u16le(FILE* f, uint16_t* out);
int read_u32le(FILE* f, uint32_t* out);
int read_u64le(FILE* f, uint64_t* out);
int read_exact_file(FILE* f, void* buf, size_t n);
int wal_write_full_fd(int fd, const void* buf, size_t n);

uint32_t fnv1a32_update(uint32_t h, const void* data, size_t n);
constexpr uint32_t FNV1A32_BASIS = 0x811C9DC5u;
uint32_t wal_checksum_calc(uint16_t op, uint64_t seq, const char* table, size_t table_len,
                           const char* key, size_t key_len, const char* json, size_t json_len);

// Header encode/decode of the 32 fixed bytes (decode checks nothing).
void wal_header_encode(const WalRecordHeader& h, unsigned char out[WAL_HEADER_SIZE]);
void wal_header_decode(const unsigned char in[WAL_HEADER_SIZE], WalRecordHeader* h);

// Appends one whole encoded record to out. 0, or -1 "WAL field too large" /
// "oom". Lets a caller assemble many records for one write.
int wal_encode_record(std::string& out, uint16_t op, uint64_t seq, const char* table,
                      const char* key, const char* json, char* err, size_t errlen);

// Scope of a record: "@bootstrap" for op 5 or an empty table, else the
// database part of the internal table name, canonicalised.
void wal_record_scope(uint16_t op, const char* table, char* out, size_t cap);
void wal_scope_name(const char* scope, char* out, size_t cap);
void wal_path_for_scope(const char* scope, char* out, size_t cap);

// Writes already encoded records (nrecords of them) to one scope's file in one
// write, applies the sync rule and the statistics. Takes g_wal.lock. A failed
// write or sync cuts the file back to its last acknowledged record; when that
// cut fails the log is closed for writing (WalWriterSlot::closed) and every
// later write to it is refused until a cut succeeds or a checkpoint empties
// it.
// sync_now syncs whatever the rule says. Every group handed to the sync stage
// completes first (wal_sync_drain): a record synced here must not sit behind
// records whose failed sync could still cut it off.
int wal_write_encoded(const char* scope, const void* data, size_t len, int nrecords, char* err,
                      size_t errlen, bool sync_now = false);

// ---- the sync stage ---------------------------------------------------------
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

// Writes the encoded records like wal_write_encoded, but the sync the rule
// asks for is left to the stage (out->sync). The statistics are counted when
// the stage completes the write. 0, or -1 with the message (then also in
// out->error) after the same cut-back as wal_write_encoded.
int wal_write_deferred(const char* scope, const void* data, size_t len, int nrecords,
                       WalGroupWrite* out, char* err, size_t errlen);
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

// One record, written and synced (the schema changes use it).
int wal_append_record(uint16_t op, uint64_t seq, const char* table, const char* key,
                      const char* json, char* err, size_t errlen);
int wal_append_records_batch(uint16_t op, const char* table, const char* const* keys,
                             const char* const* jsons, const uint64_t* seqs, int n, char* err,
                             size_t errlen);

int wal_writer_open(char* err, size_t errlen);
// The clean close of every log (the stop): each writer syncs, takes its
// zeros written ahead off and closes; the zeros a crashed run left past the
// end of a log that replay read and no writer opened since go as well.
void wal_writer_close(void);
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

// --- reading ---
// A reader walks one log file from its start, record by record, and hands
// out every valid record in file order. It stops at the end of the file, at
// a torn tail (the log ends there) or at a damaged record that intact records
// follow (the rule is at the top of wal.cpp); valid_end is always the end of
// the last valid record handed out, so bytes after it (valid_end < size) are
// a torn tail or the damage.
struct WalRecord {
    WalRecordHeader h;
    std::string table, key, json;  // the three texts, exactly as logged
};
struct WalReader {
    FilePtr f;
    uint64_t size = 0;       // file length when it was opened
    uint64_t valid_end = 0;  // end of the last valid record read
    int stop = 1;            // WAL_READ_RECORD while walking, then how it ended
    // Once the walk ended before the file's end: what is wrong at valid_end,
    // and, for a torn tail (WAL_READ_END), how many records it held as far as
    // they can be told apart; for damage (WAL_READ_BAD), where the first
    // intact record after it starts (0 when the damage is "oom").
    const char* why = "";
    uint64_t tail_records = 0;
    uint64_t intact_at = 0;
    // The walk ended at zeros the writer laid down ahead, up to the file's
    // end: the log's end, with nothing torn (tail_records 0, why "").
    bool zero_tail = false;
};
enum WalReadResult {
    WAL_READ_RECORD = 1,  // *rec holds the next valid record
    WAL_READ_END = 0,     // end of the log (the file's end or a torn tail)
    WAL_READ_BAD = -1,    // damage with intact records after it, or no memory: message in err
};
// 0 with the file open for reading; -1 when it cannot be opened (a missing
// log reads as an empty one).
int wal_reader_open(WalReader* r, const char* path);
// The next record: one of WalReadResult. Once the walk has ended (END or
// BAD) every further call gives the same answer without reading.
int wal_reader_next(WalReader* r, WalRecord* rec, char* err, size_t errlen);
// Records read a window at a time (wal_reader_next_batch): each valid
// record's header and its three texts, each text followed by a NUL.
struct WalRecordView {
    WalRecordHeader h;
    const char* table;
    const char* key;
    const char* json;
};
struct WalBatch {
    // Checks the window's records on the calling thread alone (for a caller
    // that keeps the other threads busy meanwhile).
    bool on_one_thread = false;
    std::vector<WalRecordView> records;
    std::string raw;    // the window as read from the file
    std::string texts;  // where the views' texts lie
};
// The next valid records, as many whole ones as about `bytes` bytes of the
// file hold (at least one, however long): the records, and the end of the
// walk, that wal_reader_next gives one call at a time, the checksums of a
// large window checked on several threads. WAL_READ_RECORD with
// batch->records not empty, or, when no valid record is left, how the walk
// ended, exactly as wal_reader_next says it. The views stay valid until the
// batch is used again. A reader may be walked by both calls in turn.
int wal_reader_next_batch(WalReader* r, WalBatch* batch, size_t bytes, char* err, size_t errlen);
// After WAL_READ_BAD: "<path>: damaged record at offset N (<why>); intact
// records follow at offset M". Start-up refuses with it.
void wal_reader_damage_text(const WalReader* r, const char* path, char* out, size_t cap);

// What start-up cut off the logs' torn tails (records, bytes), shown by
// SHOW WAL until the next checkpoint. Replay adds to it; a finished
// checkpoint clears it.
void wal_discarded_add(uint64_t records, uint64_t bytes);
void wal_discarded_get(uint64_t* records, uint64_t* bytes);
void wal_discarded_clear(void);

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
