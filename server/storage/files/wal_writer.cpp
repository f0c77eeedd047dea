// Write-ahead log: the writer. One slot per log file (scope) holds its
// descriptor and where the log ends; the writes, the space laid down ahead,
// the cut-back of refused records, replay's notes of where a log's good part
// ends, the cut of the prefix a checkpoint covers and the sequence numbers
// are here.
//
// The protocol of a write. A commit group's records pass these states; each
// says who moves them on, and under which lock.
//   1. Encoded. The committer (the connection worker holding the commit
//      lead, runtime/write_path.cpp) checks a job's changes, takes their
//      sequence numbers (next_seq_batch, under g_seq.lock) and encodes their
//      records into the group's buffer for each log. It holds
//      g_checkpoint_lock from the group's first change to its hand-over
//      (state 3).
//   2. Written. wal_write_deferred writes the group's records for one log
//      with one pwrite where the log ends (WalWriterSlot::bytes), over the
//      space laid down ahead, under g_wal.lock; `bytes` moves past them and
//      the write takes the slot's next write number (`written`). The bound
//      is applied there: while the slot's answered unsynced records
//      (`pending`) stay below wal_sync_every with these, the write is noted
//      in the slot's answered set and may be answered before a sync; else it
//      waits for a sync begun after it (WalGroupWrite::sync). A failed write
//      is cut off again at once (wal_cut_back_locked) and its changes are
//      refused.
//   3. Answered at once, or handed over. When none of the group's writes
//      waits for a sync, the committer links the group's changes and answers
//      its jobs itself (wal_sync_run_here). Else it hands the group to the
//      sync stage as a WalSyncTicket (wal_sync_hand_over, under
//      g_checkpoint_lock still, so tickets queue in the order of their
//      sequence numbers) and goes on with the next group.
//   4. Synced, or refused. The stage (its own thread, or a committer that
//      let go of the lead and found no batch being run, wal_sync_help; one
//      batch at a time) takes the tickets in order. For each write that
//      waits it syncs the log, or takes the sync the syncer thread began
//      ahead for it. A sync begun when the log ended at E covers every write
//      made before it: the slot's synced-through number moves, and the
//      answered writes ending at or before E leave the answered set (under
//      g_wal.lock). A failed sync refuses its write and every later write to
//      that log that waits for a sync (the cut-through number); the log is
//      cut back to the write's start, unless an answered write lies past it
//      (the answered set tells): then the refused records are voided in
//      place and the log takes nothing until a restart.
//   5. Linked and answered. The ticket's complete function links the
//      group's changes (readers see them from then on) and answers its jobs;
//      the stage then raises the floor (wal_sync_floor) to the first
//      sequence number of the next ticket outstanding and, once its batch
//      is done, the count of completed tickets that wal_sync_drain waits
//      for.
// Writes made outside the stage (wal_direct.h: the schema changes' records)
// drain it first and are written, and synced when the rule asks, on the
// caller's thread under g_wal.lock.
//
// What each lock and set protects:
//   - g_checkpoint_lock: held by the committer for a group (states 1 to 3),
//     and by whoever truncates, replaces or closes a log's descriptor (a
//     checkpoint's cut), after wal_sync_drain: nothing is handed over
//     meanwhile, and the stage never syncs a descriptor that is gone.
//   - g_wal.lock: every writer slot (descriptor, where the log ends, the
//     space laid ahead, pending, closed, the write numbers), the answered
//     sets, replay's notes of valid ends, and every write to a log file:
//     records, space ahead, cut-backs, voided records and the refused-tail
//     mark. The stage's and the syncer's syncs run outside it.
//   - g_seq.lock: the next sequence number (a leaf).
//   - A slot's answered set: the writes noted as answered before a sync
//     covered them (where each ends, and its records), oldest first. Its
//     records are `pending`, which the bound keeps below wal_sync_every; a
//     failed sync reads it to know whether a cut-back would take answered
//     records with it.
//   - The stage's queue lock (wal_sync.cpp): the tickets queued, whether a
//     batch is being run, and who sleeps. The stage's per-slot numbers
//     (synced through, cut through, voided through) belong to whoever runs
//     the batch.
//   - The syncer's lock (wal_sync.cpp): the one sync begun ahead, always for
//     the first write in ticket order that waits for a sync.
//
// Space laid down ahead: the writer keeps space laid down past the log's
// end, a stretch of kWalAheadBytes at a time, and writes its records over
// it, so that the fdatasync after a write has the written data to flush but
// no file size to commit (a sync after an append waits for the file system's
// journal as well). The space holds the filler (wal_format.cpp), never
// zeros, so that zeros past a log's last record read as records lost to
// them. A record is never written past the space: each write goes where the
// log ends, and the space beyond it always reaches the file's end. A write
// that finds no room lays down the next stretch first; when that fails (no
// space left) the record is written at the log's end as an append. The
// space is taken off the end again when the writer closes the log cleanly;
// a log left with it by a crash reads as ending where it begins, and its
// writer writes over it from there (a clean stop takes it off a log that no
// writer opened since, wal_writer_close). Anything else past a log's end
// when its writer opens it (a torn or refused tail, zeros) is cut off
// first. A log's size as reported (wal_total_file_bytes) is where it ends,
// the space not counted.
//
// Sync policy: each scope counts the records answered since its last
// fdatasync; with wal_sync_every N > 1 a write is answered without a sync
// while that count stays below N with it, else it is synced first; with
// N <= 1 every write is. A batch, or everything a commit group has for one
// file (wal_write_encoded), is one write and at most one sync. A single
// record (wal_append_record: the schema changes) is synced at once. A commit
// group's sync runs on the sync stage (wal_sync.h), after its write and before its
// changes are linked and answered; a sync the stage began after a write
// covers that write too.
#include "storage/files/wal_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/err.h"
#include "storage/files/db_registry.h"
#include "storage/files/paths.h"
#include "storage/files/wal_reader.h"

WalWriters g_wal;
SeqCounter g_seq;
std::atomic<uint64_t> g_checkpoint_seq{0};

namespace {

bool err_empty(const char* err, size_t errlen) { return !err || errlen == 0 || err[0] == '\0'; }

// The stretch of space a writer lays down ahead of its log's end at a time.
constexpr uint64_t kWalAheadBytes = 1u << 20;

}  // namespace

// ---------------------------------------------------------------- writer slots

namespace {

// Per writer slot, the writes answered before a sync covered them (where
// each ends in the file, and its records), oldest first. Their records are
// the slot's pending count: the sync rule keeps it below wal_sync_every.
struct AnsweredWrite {
    uint64_t end;
    int32_t records;
};
std::deque<AnsweredWrite> g_answered[WAL_MAX_WRITERS] GUARDED_BY(g_wal.lock);

int slot_index(const WalWriterSlot& s) { return (int)(&s - g_wal.writers); }

// Every answered record of the slot is synced (or its file is gone).
void answered_clear_locked(WalWriterSlot& s) REQUIRES(g_wal.lock) {
    g_answered[slot_index(s)].clear();
    s.pending = 0;
}

}  // namespace

void wal_answered_synced_locked(WalWriterSlot& s, uint64_t end) {
    std::deque<AnsweredWrite>& a = g_answered[slot_index(s)];
    while (!a.empty() && a.front().end <= end) {
        s.pending -= a.front().records;
        a.pop_front();
    }
    if (a.empty()) s.pending = 0;
}

bool wal_answered_past_locked(const WalWriterSlot& s, uint64_t offset) {
    const std::deque<AnsweredWrite>& a = g_answered[slot_index(s)];
    return !a.empty() && a.back().end > offset;
}

int wal_writer_find_slot_locked(const char* scope, int create) {
    char name[64];
    wal_scope_name(scope, name, sizeof name);
    for (int i = 0; i < WAL_MAX_WRITERS; i++)
        if (g_wal.writers[i].in_use && strcasecmp(g_wal.writers[i].scope, name) == 0) return i;
    if (!create) return -1;
    for (int i = 0; i < WAL_MAX_WRITERS; i++) {
        WalWriterSlot& s = g_wal.writers[i];
        if (s.in_use) continue;
        s.in_use = 1;
        snprintf(s.scope, sizeof s.scope, "%s", name);
        s.fd = -1;
        answered_clear_locked(s);
        s.bytes = 0;
        s.allocated = 0;
        s.closed = 0;
        return i;
    }
    return -1;
}

namespace {

// Valid ends noted by replay, matched by device and inode so that any
// spelling of a log's path finds it. Guarded by g_wal.lock.
struct WalValidEnd {
    dev_t dev;
    ino_t ino;
    uint64_t end;
    std::string path;  // as replay named the file (the clean close opens it)
};
std::vector<WalValidEnd> g_wal_valid_ends GUARDED_BY(g_wal.lock);

// The note about the file st describes: its index, or -1.
long wal_note_at_locked(const struct stat& st) REQUIRES(g_wal.lock) {
    for (size_t i = 0; i < g_wal_valid_ends.size(); ++i)
        if (g_wal_valid_ends[i].dev == st.st_dev && g_wal_valid_ends[i].ino == st.st_ino)
            return (long)i;
    return -1;
}

// The valid end noted for the file st describes, or UINT64_MAX.
uint64_t wal_noted_end_locked(const struct stat& st) REQUIRES(g_wal.lock) {
    const long i = wal_note_at_locked(st);
    return i < 0 ? UINT64_MAX : g_wal_valid_ends[(size_t)i].end;
}

// Forgets the note about the file st describes; its valid end, or UINT64_MAX.
uint64_t wal_take_note_locked(const struct stat& st) REQUIRES(g_wal.lock) {
    const long i = wal_note_at_locked(st);
    if (i < 0) return UINT64_MAX;
    const uint64_t end = g_wal_valid_ends[(size_t)i].end;
    g_wal_valid_ends.erase(g_wal_valid_ends.begin() + i);
    return end;
}

}  // namespace

// A clean close, once every writer is closed: the logs that no writer opened
// since replay noted them still hold the space a crashed run laid down ahead
// past their end (the writers take theirs off as they close). It goes too,
// so that a clean stop leaves every log ending at its last record whichever
// logs it wrote to. Only filler and zeros are cut (zeros replay reported
// already): a torn tail stays for the writer that opens the log next to cut
// (its note is kept for that).
void wal_trim_noted_space_locked() {
    for (size_t i = 0; i < g_wal_valid_ends.size();) {
        const WalValidEnd& e = g_wal_valid_ends[i];
        const int fd = open(e.path.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        bool trimmed = false;
        WalTailBytes tail;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino &&
            (uint64_t)st.st_size > e.end) {
            wal_scan_tail(fd, e.end, (uint64_t)st.st_size, &tail);
            trimmed = tail.unwritten && ftruncate(fd, (off_t)e.end) == 0;
        }
        if (fd >= 0) close(fd);
        if (trimmed)
            g_wal_valid_ends.erase(g_wal_valid_ends.begin() + (long)i);
        else
            ++i;
    }
}

namespace {

// Where the log in fd (at path) ends, into *log_end: where replay noted that
// its last good record ends, else the file's end. What a crash left there is
// cut off before the first write after opening, unless it is all filler,
// kept as the space laid down ahead (zeros go: the writer leaves none past
// its records). 0, or -1 when the cut failed.
int wal_open_end_locked(int fd, const char* path, uint64_t* log_end) REQUIRES(g_wal.lock) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    const uint64_t size = (uint64_t)st.st_size;
    *log_end = size;
    uint64_t end = wal_take_note_locked(st);
    // A log replay did not read that ends in filler or a zero byte may end
    // in space laid down ahead: its records are walked to find where it
    // ends, as nothing may be written behind them.
    unsigned char last = 1;
    if (end == UINT64_MAX && size > 0 && wal_pread_exact(fd, &last, 1, size - 1) == 0 &&
        (last == 0 || last == WAL_FILLER[(size - 1) % WAL_FILLER_PERIOD]))
        end = wal_walk_to_end(path);
    if (end == UINT64_MAX || size <= end) return 0;
    *log_end = end;
    WalTailBytes tail;
    wal_scan_tail(fd, end, size, &tail);
    if (tail.filler_only) return 0;
    if (ftruncate(fd, (off_t)end) != 0 || fsync(fd) != 0) return -1;
    return 0;
}

}  // namespace

void wal_note_valid_end(const char* path, uint64_t end) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return;
    KyMutexLock g(g_wal.lock);
    try {
        const long i = wal_note_at_locked(st);
        if (i < 0)
            g_wal_valid_ends.push_back({st.st_dev, st.st_ino, end, path});
        else
            g_wal_valid_ends[(size_t)i] = {st.st_dev, st.st_ino, end, path};
    } catch (...) {}
}

void wal_logs_emptied_locked(void) {
    g_wal_valid_ends.clear();
    for (WalWriterSlot& s : g_wal.writers) {
        if (s.closed != kWalClosedUntilRestart) s.closed = 0;
        s.bytes = 0;
        s.allocated = 0;
        answered_clear_locked(s);
    }
}

int wal_writer_open_locked(const char* scope, char* err, size_t errlen) {
    int i = wal_writer_find_slot_locked(scope, 1);
    if (i < 0) {
        set_err(err, errlen, "too many WAL writers");
        return -1;
    }
    WalWriterSlot& s = g_wal.writers[i];
    if (s.fd >= 0) return 0;
    char path[512];
    wal_path_for_scope(s.scope, path, sizeof path);
    // Writes go where the log ends (pwrite), not where the file does: the
    // space a crash left past it is written over (wal_open_end_locked).
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, KYREL_FILE_MODE);
    if (fd < 0) {
        set_err(err, errlen, "cannot open WAL");
        return -1;
    }
    uint64_t log_end = 0;
    if (wal_open_end_locked(fd, path, &log_end) != 0) {
        close(fd);
        set_err(err, errlen, "cannot truncate damaged WAL tail");
        return -1;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    s.fd = fd;
    answered_clear_locked(s);
    // A closed log keeps the length of its last acknowledged record: the
    // bytes past it are the refused ones.
    s.allocated = end > 0 ? (uint64_t)end : 0;
    if (!s.closed) s.bytes = std::min(log_end, s.allocated);
    return 0;
}

int wal_writer_sync_locked(const char* scope, char* err, size_t errlen) {
    int i = wal_writer_find_slot_locked(scope, 0);
    if (i < 0) return 0;
    WalWriterSlot& s = g_wal.writers[i];
    if (s.fd < 0 || s.pending < 1) return 0;
    if (fdatasync(s.fd) != 0) {
        set_err(err, errlen, "cannot sync WAL");
        return -1;
    }
    answered_clear_locked(s);
    return 0;
}

int wal_writer_close_locked(const char* scope, char* err, size_t errlen) {
    int i = wal_writer_find_slot_locked(scope, 0);
    if (i < 0) return 0;
    WalWriterSlot& s = g_wal.writers[i];
    if (s.fd < 0) return 0;
    if (wal_writer_sync_locked(s.scope, err, errlen) != 0) return -1;
    // The space laid down ahead goes (a crash before this reaches the disk
    // leaves it, which reads the same), from a file as this writer left it
    // only.
    struct stat st;
    if (!s.closed && s.allocated > s.bytes && fstat(s.fd, &st) == 0 &&
        (uint64_t)st.st_size == s.allocated && ftruncate(s.fd, (off_t)s.bytes) == 0)
        s.allocated = s.bytes;
    int rc = close(s.fd);
    s.fd = -1;  // even a failed close releases the descriptor on Linux
    if (rc != 0) {
        set_err(err, errlen, "cannot close WAL");
        return -1;
    }
    return 0;
}

int wal_writer_close_all_locked(char* err, size_t errlen) {
    for (int i = 0; i < WAL_MAX_WRITERS; i++) {
        WalWriterSlot& s = g_wal.writers[i];
        if (!s.in_use || s.fd < 0) continue;
        if (wal_writer_close_locked(s.scope, err, errlen) != 0) return -1;
    }
    return 0;
}

int wal_writer_open(char* err, size_t errlen) {
    KyMutexLock g(g_wal.lock);
    return wal_writer_open_locked(WAL_BOOTSTRAP_SCOPE, err, errlen);
}

// ---------------------------------------------------------------- appends

// A file shorter than known was emptied by a checkpoint: its length is taken.
int wal_cut_back_locked(WalWriterSlot& s) {
    struct stat st;
    if (fstat(s.fd, &st) != 0) return -1;
    if ((uint64_t)st.st_size <= s.bytes) {
        s.bytes = (uint64_t)st.st_size;
        s.allocated = s.bytes;
        return 0;
    }
    // The space laid down ahead goes with the refused bytes.
    if (ftruncate(s.fd, (off_t)s.bytes) != 0) return -1;
    s.allocated = s.bytes;
    return 0;
}

namespace {

// 64 KiB of filler, and one period more, from a file offset that is a
// multiple of the period: &bytes[o % WAL_FILLER_PERIOD] is the filler of
// the 64 KiB from file offset o.
struct FillerBlock {
    static constexpr size_t kSize = 64 * 1024;
    unsigned char bytes[kSize + WAL_FILLER_PERIOD];
    FillerBlock() { wal_filler_fill(bytes, sizeof bytes, 0); }
};

// Before a write of len bytes at the log's end: lays down the next stretch
// of space when the space laid down ahead does not hold it. Never fails the
// write: without the space it is an append.
void wal_make_room_locked(WalWriterSlot& s, size_t len) REQUIRES(g_wal.lock) {
    if (s.bytes + len <= s.allocated) return;
    static const FillerBlock filler;
    const uint64_t from = std::max(s.allocated, s.bytes);
    const uint64_t to = (s.bytes + len) / kWalAheadBytes * kWalAheadBytes + kWalAheadBytes;
    uint64_t at = from;
    while (at < to) {
        const size_t n = (size_t)std::min<uint64_t>(FillerBlock::kSize, to - at);
        if (wal_pwrite_exact(s.fd, &filler.bytes[at % WAL_FILLER_PERIOD], n, at) != 0) break;
        at += n;
    }
    // What reached the file is filler either way: the file is that long.
    struct stat st;
    s.allocated = fstat(s.fd, &st) == 0 ? (uint64_t)st.st_size : at;
}

}  // namespace

// Last resort when a refused record could not be cut off: its header is
// overwritten by the refused mark (wal_format.cpp; through a descriptor of
// its own, as the writer's appends), so replay stops there and cuts it and
// everything after it off instead of applying it. Nothing is appended
// behind it while the log is closed, so no acknowledged record lies beyond
// that point.
void wal_spoil_refused_tail_locked(const WalWriterSlot& s) {
    char path[512];
    wal_path_for_scope(s.scope, path, sizeof path);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    // The mark keeps the refused record's lengths when they can be read.
    unsigned char raw[WAL_HEADER_SIZE];
    WalRecordHeader refused{};
    if (wal_pread_exact(fd, raw, sizeof raw, s.bytes) == 0) {
        wal_header_decode(raw, &refused);
        if (wal_header_problem(refused)) refused = WalRecordHeader{};
    }
    unsigned char mark[WAL_HEADER_SIZE];
    wal_refused_mark_encode(refused, s.bytes, mark);
    (void)!wal_pwrite_exact(fd, mark, sizeof mark, s.bytes);
    (void)!fdatasync(fd);
    close(fd);
}

namespace {

// One write of encoded records to a scope's log under g_wal.lock, with the
// sync the mode asks for (kDeferred: the rule's verdict goes into *out and the
// sync is left to the stage). 0, or -1 with the message after cutting back.
int wal_write_locked(const char* scope, const void* data, size_t len, int nrecords,
                     WalSyncMode mode, WalGroupWrite* out, char* err, size_t errlen)
    REQUIRES(g_wal.lock) {
    if (wal_writer_open_locked(scope, err, errlen) != 0) return -1;
    int i = wal_writer_find_slot_locked(scope, 0);
    if (i < 0) {
        set_err(err, errlen, "WAL writer missing");
        return -1;
    }
    WalWriterSlot& s = g_wal.writers[i];
    // A log whose sync failed with answered records behind the refused ones
    // takes nothing until a restart; any other closed log nothing until the
    // refused bytes are gone.
    if (s.closed == kWalClosedUntilRestart) {
        set_err(err, errlen,
                "WAL closed for writing after a failed sync (a restart reopens it)");
        return -1;
    }
    if (s.closed) {
        if (wal_cut_back_locked(s) != 0) {
            set_err(err, errlen,
                    "WAL closed for writing: a refused record could not be cut off "
                    "(a checkpoint or a restart reopens it)");
            return -1;
        }
        s.closed = 0;
        fprintf(stderr, "wal: %s reopened for writing: the refused record is cut off\n", s.scope);
    }
    const int32_t pending_before = s.pending;
    const uint64_t start = s.bytes;
    int rc = 0;
    wal_make_room_locked(s, len);
    if (wal_pwrite_exact(s.fd, data, len, start) != 0) {
        rc = -1;
    } else {
        // The bound: these records may be answered before a sync covers
        // them only while the slot's answered unsynced records stay below
        // wal_sync_every with them; otherwise they wait for a sync begun
        // after this write.
        const int every = g_cfg.wal_sync_every;
        bool sync = mode == WalSyncMode::kNow || every <= 1 ||
                    (int64_t)s.pending + nrecords > (int64_t)every - 1;
        if (!sync) {
            try {
                g_answered[i].push_back({start + len, nrecords});
                s.pending += nrecords;
            } catch (...) {
                sync = true;  // not noted: the records wait for their sync
            }
        }
        if (mode == WalSyncMode::kDeferred) {
            out->slot = i;
            out->fd = s.fd;
            out->start = start;
            out->number = ++s.written;
            out->records = nrecords;
            out->len = len;
            out->sync = sync;
        } else if (sync) {
            // Nothing waits on the stage (the caller drained it): this sync
            // covers every record of the file.
            if (fdatasync(s.fd) != 0) {
                set_err(err, errlen, "cannot sync WAL");
                rc = -1;
            } else {
                answered_clear_locked(s);
            }
        }
    }
    if (rc == 0) {
        s.bytes += len;
        return 0;
    }
    // The caller is told the records were not logged: cut off what reached
    // the file so that a torn record cannot hide later ones from replay, and
    // a refused change is not replayed. When the cut fails the log is closed
    // for writing: a record appended behind the refused bytes could not be
    // reached by replay.
    s.pending = pending_before;
    if (wal_cut_back_locked(s) != 0) {
        wal_spoil_refused_tail_locked(s);
        s.closed = 1;
        fprintf(stderr, "wal: %s closed for writing: a refused record could not be cut off\n",
                s.scope);
    }
    return -1;
}

}  // namespace

int wal_write_records(const char* scope, const void* data, size_t len, int nrecords,
                      WalSyncMode mode, WalGroupWrite* out, char* err, size_t errlen) {
    if (err && errlen) err[0] = '\0';
    int rc;
    {
        KyMutexLock g(g_wal.lock);
        rc = wal_write_locked(scope, data, len, nrecords, mode, out, err, errlen);
    }
    if (rc != 0 && err_empty(err, errlen)) set_err(err, errlen, "cannot write WAL");
    return rc;
}

int wal_write_deferred(const char* scope, const void* data, size_t len, int nrecords,
                       WalGroupWrite* out, char* err, size_t errlen) {
    *out = WalGroupWrite();
    if (wal_write_records(scope, data, len, nrecords, WalSyncMode::kDeferred, out, err, errlen) !=
        0) {
        *out = WalGroupWrite();
        set_err(out->error, sizeof out->error, err && errlen ? err : "cannot write WAL");
        return -1;
    }
    return 0;
}

uint64_t wal_total_file_bytes(void) {
    std::vector<std::string> names;
    {
        g_databases.lock.lock_shared();
        for (int i = 0; i < g_databases.count; i++) names.emplace_back(g_databases.names[i]);
        g_databases.lock.unlock_shared();
    }
    // Where each log ends: the space laid down ahead is no part of it.
    KyMutexLock g(g_wal.lock);
    uint64_t total = wal_covered_end_locked(WAL_BOOTSTRAP_SCOPE);
    for (const auto& n : names) total += wal_covered_end_locked(n.c_str());
    return total;
}

// ---------------------------------------------------------------- cutting a covered prefix

namespace {

// Copies bytes [from, to) of the file src to the end of dst.
int wal_copy_range(int src, int dst, uint64_t from, uint64_t to) {
    std::vector<char> buf(1 << 20);
    while (from < to) {
        size_t want = (size_t)std::min<uint64_t>(buf.size(), to - from);
        ssize_t got = pread(src, buf.data(), want, (off_t)from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        if (wal_write_full_fd(dst, buf.data(), (size_t)got) != 0) return -1;
        from += (uint64_t)got;
    }
    return 0;
}

}  // namespace

uint64_t wal_covered_end_locked(const char* scope) {
    int i = wal_writer_find_slot_locked(scope, 0);
    if (i >= 0 && g_wal.writers[i].fd >= 0) return g_wal.writers[i].bytes;
    char path[512];
    wal_path_for_scope(scope, path, sizeof path);
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    const uint64_t noted = wal_noted_end_locked(st);
    return std::min<uint64_t>((uint64_t)st.st_size, noted);
}

int wal_cut_prepare(WalCut* cut, const char* scope, uint64_t covered, char* err, size_t errlen) {
    wal_scope_name(scope, cut->scope, sizeof cut->scope);
    wal_path_for_scope(cut->scope, cut->path, sizeof cut->path);
    snprintf(cut->temp, sizeof cut->temp, "%s.cut", cut->path);
    cut->covered = covered;
    cut->copied = covered;
    cut->fd = open(cut->temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, KYREL_FILE_MODE);
    if (cut->fd < 0) {
        set_err(err, errlen, "cannot write WAL cut");
        return -1;
    }
    uint64_t end;
    {
        KyMutexLock g(g_wal.lock);
        end = wal_covered_end_locked(cut->scope);
    }
    if (end <= covered) return 0;
    int src = open(cut->path, O_RDONLY | O_CLOEXEC);
    int rc = src >= 0 ? wal_copy_range(src, cut->fd, covered, end) : -1;
    if (src >= 0) close(src);
    // Synced here, so that the part synced under the lock is only what was
    // written since.
    if (rc == 0) rc = fdatasync(cut->fd);
    if (rc != 0) {
        set_err(err, errlen, "cannot copy WAL tail");
        wal_cut_abandon(cut);
        return -1;
    }
    cut->copied = end;
    return 0;
}

int wal_cut_finish(WalCut* cut, char* err, size_t errlen) {
    if (cut->fd < 0) {
        set_err(err, errlen, "cannot write WAL cut");
        return -1;
    }
    KyMutexLock g(g_wal.lock);
    const uint64_t end = wal_covered_end_locked(cut->scope);
    struct stat old_st;
    const bool had_old = stat(cut->path, &old_st) == 0;
    int rc = end >= cut->copied ? 0 : -1;  // a log never shrinks under a cut
    if (rc == 0 && end > cut->copied) {
        int src = open(cut->path, O_RDONLY | O_CLOEXEC);
        rc = src >= 0 ? wal_copy_range(src, cut->fd, cut->copied, end) : -1;
        if (src >= 0) close(src);
    }
    if (rc == 0 && fdatasync(cut->fd) != 0) rc = -1;
    if (rc == 0) {
        rc = close(cut->fd);
        cut->fd = -1;
    }
    if (rc == 0) rc = rename(cut->temp, cut->path);
    if (rc != 0) {
        set_err(err, errlen, "cannot replace WAL with its tail");
        wal_cut_abandon(cut);
        return -1;
    }
    fsync_dir_of(cut->path);
    cut->temp[0] = '\0';
    // Notes about the old file no longer apply: the new one holds whole
    // records only.
    if (had_old) wal_take_note_locked(old_st);
    int i = wal_writer_find_slot_locked(cut->scope, 0);
    if (i < 0) return 0;
    WalWriterSlot& s = g_wal.writers[i];
    if (s.closed != kWalClosedUntilRestart) s.closed = 0;
    answered_clear_locked(s);  // the new file is synced whole
    s.bytes = end - cut->covered;
    if (s.fd < 0) return 0;
    // The writer let go of the old file: a database's log is opened again by
    // its next append, the bootstrap log at once (as at start-up).
    close(s.fd);
    s.fd = -1;
    if (strcmp(s.scope, WAL_BOOTSTRAP_SCOPE) != 0) return 0;
    return wal_writer_open_locked(s.scope, err, errlen);
}

void wal_cut_abandon(WalCut* cut) {
    if (cut->fd >= 0) close(cut->fd);
    cut->fd = -1;
    if (cut->temp[0]) unlink(cut->temp);
    cut->temp[0] = '\0';
}

void wal_cut_remove_leftover(const char* log_path) {
    char temp[520];
    snprintf(temp, sizeof temp, "%s.cut", log_path);
    unlink(temp);
}

// ---------------------------------------------------------------- sequence numbers

uint64_t next_seq(void) {
    KyMutexLock g(g_seq.lock);
    return g_seq.next++;
}

int next_seq_batch(uint64_t n, uint64_t* out_first) {
    if (out_first) *out_first = 0;
    if (n < 1 || !out_first) return -1;
    KyMutexLock g(g_seq.lock);
    if (g_seq.next > UINT64_MAX - n) return -1;
    *out_first = g_seq.next;
    g_seq.next += n;
    return 0;
}

void bump_seq(uint64_t seq) {
    KyMutexLock g(g_seq.lock);
    if (seq >= g_seq.next && seq != UINT64_MAX) g_seq.next = seq + 1;
}
