// Write-ahead log writers, record encoding and global sequence numbers.
//
// Record format (all integers little-endian, no padding, no separator between
// records; a file is just records back to back):
//
//   offset size field
//   0      4    magic      0x33574154, the bytes 'T' 'A' 'W' '3'
//   4      2    version    1
//   6      2    op         WalOp: 1 create table, 2 insert, 3 update (whole
//                          new row, replayed as a put), 4 delete, 5 create
//                          database, 6 alter table, 7 drop table, 8 index
//                          change (below)
//   8      8    seq        global sequence number
//   16     4    table_len  bytes of the table text (internal table name; the
//                          database name for op 5)
//   20     4    key_len    bytes of the key text (primary key, or empty)
//   24     4    json_len   bytes of the json text (row JSON, statement text,
//                          or empty)
//   28     4    checksum   FNV-1a 32 (basis 0x811C9DC5, prime 16777619) over
//                          op(2) seq(8) table_len(4) key_len(4) json_len(4),
//                          then the table, key and json bytes. Magic, version
//                          and the checksum field itself are not covered.
//   32     ...  table, key, json bytes, no terminators
//
// Each text is at most 4,194,304 bytes.
//
// Op 8 records one index change of the table named by the table text: the
// key text is the index name; the json text is the CREATE [UNIQUE] INDEX
// statement as given (its own table name is not read: the table text names
// the table) for a creation, and empty for a DROP INDEX. Logs written before
// op 8 existed hold none and replay as they always did.
//
// Reading (wal_reader_next, or wal_reader_next_batch a window of records at
// a time) walks the records from offset 0, each starting where the previous
// one ends. A record is valid when its magic and version
// match, no length exceeds the limit, all three texts lie within the file and
// the checksum agrees. The walk stops at the end of the file, or at the first
// record that is not valid: fewer than 32 bytes left for a header, texts
// reaching past the end of the file ("WAL record cut short"), "invalid WAL
// magic", "unsupported WAL version", "corrupt WAL lengths" (checked in that
// order on the header) or "WAL checksum mismatch". What lies from there to
// the end of the file is then one of:
//   - damage: a valid record starts at some later offset. Every offset is
//     tried (a damaged length leaves no boundary to trust); a valid record
//     cannot begin inside a text, as its header holds a zero byte (the
//     version's high byte) and no text does. Records were acknowledged
//     behind the damage, so the walk ends with WAL_READ_BAD and start-up
//     refuses; nothing is cut;
//   - a torn tail: no valid record follows. A crash during an append (a
//     record or a group of them written in part) leaves such a tail; the log
//     ends there;
//   - a refused tail: a header whose magic is four zero bytes (version and
//     lengths sound) is the mark the writer leaves on a refused write it
//     could not cut off (wal_spoil_refused_tail_locked); it and everything
//     after it were refused, whatever follows, so this is a torn tail too.
//   - zeros written ahead: every byte from there to the end of the file is
//     zero (below). The log ends there and nothing is torn
//     (WalReader::zero_tail).
// The end of the last valid record is where a torn log's good part ends;
// replay notes it with the writer (wal_note_valid_end), which cuts the file
// there before its first append.
//
// Space written ahead: the writer keeps zeros laid down past the log's end,
// a stretch of kWalAheadBytes at a time, and writes its records over them,
// so that the fdatasync after a write has the written data to flush but no
// file size to commit (a sync after an append waits for the file system's
// journal as well). A record is never written past a zero stretch: each
// write goes where the log ends, and the zeros beyond it always reach the
// file's end. A write that finds no room lays down the next stretch first;
// when that fails (no space left) the record is written at the log's end as
// an append. The zeros are taken off the end again when the writer closes
// the log cleanly; a log left with them by a crash reads as ending where
// they begin, and its writer writes over them from there (a clean stop
// takes them off a log that no writer opened since, wal_writer_close). A
// log's size as reported (wal_total_file_bytes) is where it ends, zeros not
// counted.
//
// Files: scope "@bootstrap" (op 5 records and records without a table) logs
// to ./kyreldb_data/main.wal; every other record logs to the file of the
// database part of its table name, ./kyreldb_data/databases/<db>/main.wal
// (tables of "default" included). A checkpoint truncates every log.
//
// Sync policy: each scope counts the records answered since its last
// fdatasync; with wal_sync_every N > 1 a write is answered without a sync
// while that count stays below N with it, else it is synced first; with
// N <= 1 every write is. A batch, or everything a commit group has for one
// file (wal_write_encoded), is one write and at most one sync. A single
// record (wal_append_record: the schema changes) is synced at once. A commit
// group's sync runs on the sync stage (wal.h), after its write and before its
// changes are linked and answered; a sync the stage began after a write
// covers that write too.
#include "storage/files/wal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <memory>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <deque>
#include <vector>

#include "base/config.h"
#include "base/err.h"
#include "base/stats.h"
#include "base/work_split.h"
#include "storage/files/db_registry.h"
#include "storage/files/paths.h"
#include "storage/maps/ident.h"

WalWriters g_wal;
SeqCounter g_seq;
std::atomic<uint64_t> g_checkpoint_seq{0};

namespace {

bool err_empty(const char* err, size_t errlen) { return !err || errlen == 0 || err[0] == '\0'; }

// The stretch of zeros a writer lays down ahead of its log's end at a time.
constexpr uint64_t kWalAheadBytes = 1u << 20;

size_t text_len(const char* s) { return s ? strlen(s) : 0; }

}  // namespace

// ---------------------------------------------------------------- bytes

void le16_store(unsigned char* p, uint16_t v) {
    p[0] = (unsigned char)(v & 0xff);
    p[1] = (unsigned char)(v >> 8);
}

void le32_store(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

void le64_store(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

uint16_t le16_load(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t le32_load(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

uint64_t le64_load(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

int write_u8(FILE* f, uint8_t v) { return fwrite(&v, 1, 1, f) == 1 ? 0 : -1; }

int write_u16le(FILE* f, uint16_t v) {
    unsigned char b[2];
    le16_store(b, v);
    return fwrite(b, 1, 2, f) == 2 ? 0 : -1;
}

int write_u32le(FILE* f, uint32_t v) {
    unsigned char b[4];
    le32_store(b, v);
    return fwrite(b, 1, 4, f) == 4 ? 0 : -1;
}

int write_u64le(FILE* f, uint64_t v) {
    unsigned char b[8];
    le64_store(b, v);
    return fwrite(b, 1, 8, f) == 8 ? 0 : -1;
}

int read_exact_file(FILE* f, void* buf, size_t n) {
    if (n == 0) return 0;
    if (!f || !buf) return -1;
    return fread(buf, 1, n, f) == n ? 0 : -1;
}

int read_u8(FILE* f, uint8_t* out) { return read_exact_file(f, out, 1); }

int read_u16le(FILE* f, uint16_t* out) {
    unsigned char b[2];
    if (read_exact_file(f, b, 2) != 0) return -1;
    *out = le16_load(b);
    return 0;
}

int read_u32le(FILE* f, uint32_t* out) {
    unsigned char b[4];
    if (read_exact_file(f, b, 4) != 0) return -1;
    *out = le32_load(b);
    return 0;
}

int read_u64le(FILE* f, uint64_t* out) {
    unsigned char b[8];
    if (read_exact_file(f, b, 8) != 0) return -1;
    *out = le64_load(b);
    return 0;
}

int wal_write_full_fd(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (w == 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

namespace {

// Reads exactly n bytes at offset at. 0, or -1 on an error or the file's end.
int pread_exact(int fd, void* buf, size_t n, uint64_t at) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t got = pread(fd, p, n, (off_t)at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        p += got;
        n -= (size_t)got;
        at += (uint64_t)got;
    }
    return 0;
}

// Writes all n bytes at offset at. 0, or -1 on an error or a write of 0.
int pwrite_exact(int fd, const void* buf, size_t n, uint64_t at) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, (off_t)at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
        at += (uint64_t)w;
    }
    return 0;
}

// Whether bytes [from, to) of the file are all zero (a read error: false).
bool all_zero(int fd, uint64_t from, uint64_t to) {
    unsigned char buf[64 * 1024];
    while (from < to) {
        const size_t want = (size_t)std::min<uint64_t>(sizeof buf, to - from);
        if (pread_exact(fd, buf, want, from) != 0) return false;
        for (size_t i = 0; i < want; i++)
            if (buf[i]) return false;
        from += want;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- checksum

uint32_t fnv1a32_update(uint32_t h, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

uint32_t wal_checksum_calc(uint16_t op, uint64_t seq, const char* table, size_t table_len,
                           const char* key, size_t key_len, const char* json, size_t json_len) {
    unsigned char fixed[22];
    le16_store(fixed, op);
    le64_store(fixed + 2, seq);
    le32_store(fixed + 10, (uint32_t)table_len);
    le32_store(fixed + 14, (uint32_t)key_len);
    le32_store(fixed + 18, (uint32_t)json_len);
    uint32_t h = fnv1a32_update(FNV1A32_BASIS, fixed, sizeof fixed);
    if (table_len) h = fnv1a32_update(h, table, table_len);
    if (key_len) h = fnv1a32_update(h, key, key_len);
    if (json_len) h = fnv1a32_update(h, json, json_len);
    return h;
}

void wal_header_encode(const WalRecordHeader& h, unsigned char out[WAL_HEADER_SIZE]) {
    le32_store(out, h.magic);
    le16_store(out + 4, h.version);
    le16_store(out + 6, h.op);
    le64_store(out + 8, h.seq);
    le32_store(out + 16, h.table_len);
    le32_store(out + 20, h.key_len);
    le32_store(out + 24, h.json_len);
    le32_store(out + 28, h.checksum);
}

void wal_header_decode(const unsigned char in[WAL_HEADER_SIZE], WalRecordHeader* h) {
    h->magic = le32_load(in);
    h->version = le16_load(in + 4);
    h->op = le16_load(in + 6);
    h->seq = le64_load(in + 8);
    h->table_len = le32_load(in + 16);
    h->key_len = le32_load(in + 20);
    h->json_len = le32_load(in + 24);
    h->checksum = le32_load(in + 28);
}

namespace {

// Writes the record into dst, which has room for 32 + the three lengths.
void encode_into(unsigned char* dst, uint16_t op, uint64_t seq, const char* table, size_t tl,
                 const char* key, size_t kl, const char* json, size_t jl) {
    WalRecordHeader h{WAL_MAGIC,    WAL_VERSION,
                      op,           seq,
                      (uint32_t)tl, (uint32_t)kl,
                      (uint32_t)jl, wal_checksum_calc(op, seq, table, tl, key, kl, json, jl)};
    wal_header_encode(h, dst);
    unsigned char* p = dst + WAL_HEADER_SIZE;
    if (tl) memcpy(p, table, tl);
    p += tl;
    if (kl) memcpy(p, key, kl);
    p += kl;
    if (jl) memcpy(p, json, jl);
}

}  // namespace

int wal_encode_record(std::string& out, uint16_t op, uint64_t seq, const char* table,
                      const char* key, const char* json, char* err, size_t errlen) {
    size_t tl = text_len(table), kl = text_len(key), jl = text_len(json);
    if (tl > WAL_FIELD_MAX || kl > WAL_FIELD_MAX || jl > WAL_FIELD_MAX) {
        set_err(err, errlen, "WAL field too large");
        return -1;
    }
    size_t total = WAL_HEADER_SIZE + tl + kl + jl;
    try {
        size_t at = out.size();
        out.resize(at + total);
        encode_into(reinterpret_cast<unsigned char*>(&out[at]), op, seq, table, tl, key, kl, json,
                    jl);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- scopes

void wal_scope_name(const char* scope, char* out, size_t cap) {
    if (!out || cap == 0) return;
    char buf[512];
    snprintf(buf, sizeof buf, "%s", scope ? scope : "");
    canonicalize_ident(buf);
    const char* name = buf[0] ? buf : WAL_BOOTSTRAP_SCOPE;
    size_t n = strnlen(name, cap - 1);
    memcpy(out, name, n);
    out[n] = '\0';
}

void wal_record_scope(uint16_t op, const char* table, char* out, size_t cap) {
    if (op == WAL_OP_CREATE_DATABASE || !table || !table[0]) {
        snprintf(out, cap, "%s", WAL_BOOTSTRAP_SCOPE);
        return;
    }
    char db[64], tname[64];
    split_internal_for_path(table, db, sizeof db, tname, sizeof tname);
    wal_scope_name(db, out, cap);
}

void wal_path_for_scope(const char* scope, char* out, size_t cap) {
    char name[64];
    wal_scope_name(scope, name, sizeof name);
    if (strcmp(name, WAL_BOOTSTRAP_SCOPE) == 0)
        snprintf(out, cap, "%s/main.wal", KYREL_DATA_ROOT);
    else
        db_wal_path(name, out, cap);
}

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

// A sync that began when the file ended at `end` returned.
void answered_synced_locked(WalWriterSlot& s, uint64_t end) REQUIRES(g_wal.lock) {
    std::deque<AnsweredWrite>& a = g_answered[slot_index(s)];
    while (!a.empty() && a.front().end <= end) {
        s.pending -= a.front().records;
        a.pop_front();
    }
    if (a.empty()) s.pending = 0;
}

// Whether an answered write ends past `offset`.
bool answered_past_locked(const WalWriterSlot& s, uint64_t offset) REQUIRES(g_wal.lock) {
    const std::deque<AnsweredWrite>& a = g_answered[slot_index(s)];
    return !a.empty() && a.back().end > offset;
}

}  // namespace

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

// A clean close, once every writer is closed: the logs that no writer opened
// since replay noted them still hold the zeros a crashed run laid down ahead
// past their end (the writers take theirs off as they close). They go too,
// so that a clean stop leaves every log ending at its last record whichever
// logs it wrote to. Only zeros are cut: a torn tail stays for the writer that
// opens the log next to cut (its note is kept for that).
void wal_trim_noted_zeros_locked() REQUIRES(g_wal.lock) {
    for (size_t i = 0; i < g_wal_valid_ends.size();) {
        const WalValidEnd& e = g_wal_valid_ends[i];
        const int fd = open(e.path.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        bool trimmed = false;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino &&
            (uint64_t)st.st_size > e.end && all_zero(fd, e.end, (uint64_t)st.st_size))
            trimmed = ftruncate(fd, (off_t)e.end) == 0;
        if (fd >= 0) close(fd);
        if (trimmed)
            g_wal_valid_ends.erase(g_wal_valid_ends.begin() + (long)i);
        else
            ++i;
    }
}

uint64_t wal_walk_to_end(const char* path);

// Where the log in fd (at path) ends, into *log_end: where replay noted that
// its last good record ends, else the file's end. A torn tail left by a
// crash is cut off there, before the first write after opening; zeros left
// there stay, as the space written ahead. 0, or -1 when the cut failed.
int wal_open_end_locked(int fd, const char* path, uint64_t* log_end) REQUIRES(g_wal.lock) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    *log_end = (uint64_t)st.st_size;
    uint64_t end = wal_take_note_locked(st);
    // A log replay did not read that ends in a zero byte may end in zeros
    // written ahead: its records are walked to find where it ends, as
    // nothing may be written behind them.
    unsigned char last = 1;
    if (end == UINT64_MAX && st.st_size > 0 &&
        pread_exact(fd, &last, 1, (uint64_t)st.st_size - 1) == 0 && last == 0)
        end = wal_walk_to_end(path);
    if (end == UINT64_MAX || (uint64_t)st.st_size <= end) return 0;
    *log_end = end;
    if (all_zero(fd, end, (uint64_t)st.st_size)) return 0;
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
    // Writes go where the log ends (pwrite), not where the file does: zeros
    // a crash left past it are written over (wal_open_end_locked).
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
    // The zeros written ahead go (a crash before this reaches the disk
    // leaves them, which reads the same), from a file as this writer left
    // it only.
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

void wal_writer_close(void) {
    wal_sync_drain();  // no descriptor closes under a sync in flight
    KyMutexLock g(g_wal.lock);
    for (int i = 0; i < WAL_MAX_WRITERS; i++) {
        WalWriterSlot& s = g_wal.writers[i];
        if (!s.in_use || s.fd < 0) continue;
        char e[64] = "";
        wal_writer_close_locked(s.scope, e, sizeof e);  // errors ignored at shutdown
    }
    wal_trim_noted_zeros_locked();
}

// ---------------------------------------------------------------- appends

namespace {

// Cuts the log back to the length of its last acknowledged record. 0 when
// nothing lies past it (any more); -1 when the cut failed. A file shorter
// than known was emptied by a checkpoint: its length is taken.
int wal_cut_back_locked(WalWriterSlot& s) REQUIRES(g_wal.lock) {
    struct stat st;
    if (fstat(s.fd, &st) != 0) return -1;
    if ((uint64_t)st.st_size <= s.bytes) {
        s.bytes = (uint64_t)st.st_size;
        s.allocated = s.bytes;
        return 0;
    }
    // The zeros written ahead go with the refused bytes.
    if (ftruncate(s.fd, (off_t)s.bytes) != 0) return -1;
    s.allocated = s.bytes;
    return 0;
}

// Before a write of len bytes at the log's end: lays down the next stretch
// of zeros when the ones written ahead do not hold it. Never fails the
// write: without the zeros it is an append.
void wal_make_room_locked(WalWriterSlot& s, size_t len) REQUIRES(g_wal.lock) {
    if (s.bytes + len <= s.allocated) return;
    static const unsigned char zeros[64 * 1024] = {};
    const uint64_t from = std::max(s.allocated, s.bytes);
    const uint64_t to = (s.bytes + len) / kWalAheadBytes * kWalAheadBytes + kWalAheadBytes;
    uint64_t at = from;
    while (at < to) {
        const size_t n = (size_t)std::min<uint64_t>(sizeof zeros, to - at);
        if (pwrite_exact(s.fd, zeros, n, at) != 0) break;
        at += n;
    }
    // What reached the file is zeros either way: the file is that long.
    struct stat st;
    s.allocated = fstat(s.fd, &st) == 0 ? (uint64_t)st.st_size : at;
}

// Last resort when a refused record could not be cut off: its magic is
// overwritten (through a descriptor of its own, as the writer's appends), so
// replay stops there ("invalid WAL magic") instead of applying it. Nothing
// is appended behind it while the log is closed, so no acknowledged record
// lies beyond that point.
void wal_spoil_refused_tail_locked(const WalWriterSlot& s) REQUIRES(g_wal.lock) {
    char path[512];
    wal_path_for_scope(s.scope, path, sizeof path);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    (void)!pwrite(fd, zeros, sizeof zeros, (off_t)s.bytes);
    (void)!fdatasync(fd);
    close(fd);
}

}  // namespace

namespace {

enum class WalSyncMode { kRule, kNow, kDeferred };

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
    if (pwrite_exact(s.fd, data, len, start) != 0) {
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

int wal_write_encoded(const char* scope, const void* data, size_t len, int nrecords, char* err,
                      size_t errlen, bool sync_now) {
    if (err && errlen) err[0] = '\0';
    wal_sync_drain();
    int rc;
    {
        KyMutexLock g(g_wal.lock);
        rc = wal_write_locked(scope, data, len, nrecords,
                              sync_now ? WalSyncMode::kNow : WalSyncMode::kRule, nullptr, err,
                              errlen);
    }
    if (rc != 0) {
        if (err_empty(err, errlen)) set_err(err, errlen, "cannot write WAL");
        return -1;
    }
    stats_add(&g_stats.counters.wal_appends, nrecords);
    stats_add(&g_stats.counters.wal_bytes, (int64_t)len);
    return 0;
}

int wal_write_deferred(const char* scope, const void* data, size_t len, int nrecords,
                       WalGroupWrite* out, char* err, size_t errlen) {
    if (err && errlen) err[0] = '\0';
    *out = WalGroupWrite();
    int rc;
    {
        KyMutexLock g(g_wal.lock);
        rc = wal_write_locked(scope, data, len, nrecords, WalSyncMode::kDeferred, out, err,
                              errlen);
    }
    if (rc != 0) {
        if (err_empty(err, errlen)) set_err(err, errlen, "cannot write WAL");
        *out = WalGroupWrite();
        set_err(out->error, sizeof out->error, err && errlen ? err : "cannot write WAL");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- the sync stage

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
    if (rc == 0) rc = pread_exact(fd, buf.data(), len, start);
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
    if (rc == 0) rc = pwrite_exact(fd, buf.data(), len, start);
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
    if (!answered_past_locked(s, w.start)) {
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
            if (s.fd == w.fd) answered_synced_locked(s, sync.covered_end);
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

int wal_append_record(uint16_t op, uint64_t seq, const char* table, const char* key,
                      const char* json, char* err, size_t errlen) {
    size_t tl = text_len(table), kl = text_len(key), jl = text_len(json);
    if (tl > WAL_FIELD_MAX || kl > WAL_FIELD_MAX || jl > WAL_FIELD_MAX) {
        set_err(err, errlen, "WAL field too large");
        return -1;
    }
    char scope[64];
    wal_record_scope(op, table, scope, sizeof scope);

    // Small records are built on the stack; larger ones on the heap.
    size_t total = WAL_HEADER_SIZE + tl + kl + jl;
    unsigned char local[4096];
    std::unique_ptr<unsigned char[]> heap;
    unsigned char* buf = local;
    if (total > sizeof local) {
        heap.reset(new (std::nothrow) unsigned char[total]);
        if (!heap) {
            set_err(err, errlen, "oom");
            return -1;
        }
        buf = heap.get();
    }
    encode_into(buf, op, seq, table, tl, key, kl, json, jl);
    // A schema change is answered only once its record is durable.
    return wal_write_encoded(scope, buf, total, 1, err, errlen, true);
}

int wal_append_records_batch(uint16_t op, const char* table, const char* const* keys,
                             const char* const* jsons, const uint64_t* seqs, int n, char* err,
                             size_t errlen) {
    if (n < 1) return 0;
    if (!jsons || !seqs) {
        set_err(err, errlen, "invalid WAL batch");
        return -1;
    }
    char scope[64];
    wal_record_scope(op, table, scope, sizeof scope);
    size_t tl = text_len(table);
    if (tl > WAL_FIELD_MAX) {
        set_err(err, errlen, "WAL field too large");
        return -1;
    }
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        size_t kl = text_len(keys ? keys[i] : nullptr), jl = text_len(jsons[i]);
        if (kl > WAL_FIELD_MAX || jl > WAL_FIELD_MAX) {
            set_err(err, errlen, "WAL field too large");
            return -1;
        }
        size_t rec = WAL_HEADER_SIZE + tl + kl + jl;
        if (total > SIZE_MAX - rec) {
            set_err(err, errlen, "WAL batch too large");
            return -1;
        }
        total += rec;
    }
    std::string buf;
    try {
        buf.reserve(total);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const char* key = (keys && keys[i]) ? keys[i] : "";
        const char* json = jsons[i] ? jsons[i] : "";
        if (wal_encode_record(buf, op, seqs[i], table, key, json, err, errlen) != 0) return -1;
    }
    return wal_write_encoded(scope, buf.data(), buf.size(), n, err, errlen);
}

uint64_t wal_total_file_bytes(void) {
    std::vector<std::string> names;
    {
        g_databases.lock.lock_shared();
        for (int i = 0; i < g_databases.count; i++) names.emplace_back(g_databases.names[i]);
        g_databases.lock.unlock_shared();
    }
    // Where each log ends: the zeros written ahead are no part of it.
    KyMutexLock g(g_wal.lock);
    uint64_t total = wal_covered_end_locked(WAL_BOOTSTRAP_SCOPE);
    for (const auto& n : names) total += wal_covered_end_locked(n.c_str());
    return total;
}

// ---------------------------------------------------------------- reading

int wal_reader_open(WalReader* r, const char* path) {
    r->f.reset(path ? fopen(path, "rb") : nullptr);
    r->size = 0;
    r->valid_end = 0;
    r->stop = WAL_READ_RECORD;
    r->why = "";
    r->tail_records = 0;
    r->intact_at = 0;
    r->zero_tail = false;
    if (!r->f) return -1;
    struct stat st;
    if (fstat(fileno(r->f.get()), &st) != 0) {
        r->f.reset();
        return -1;
    }
    r->size = (uint64_t)st.st_size;
    return 0;
}

namespace {

// The header's own checks, in their order; NULL when it may be a valid record.
const char* wal_header_problem(const WalRecordHeader& h) {
    if (h.magic != WAL_MAGIC) return "invalid WAL magic";
    if (h.version != WAL_VERSION) return "unsupported WAL version";
    if (h.table_len > WAL_FIELD_MAX || h.key_len > WAL_FIELD_MAX || h.json_len > WAL_FIELD_MAX)
        return "corrupt WAL lengths";
    return nullptr;
}

uint64_t wal_body_len(const WalRecordHeader& h) {
    return (uint64_t)h.table_len + h.key_len + h.json_len;
}

// 1 when a whole valid record starts at offset `at` of the file (size bytes
// long), 0 when none does, -1 when there was no memory to tell.
int wal_intact_record_at(int fd, uint64_t size, uint64_t at, std::string* body) {
    unsigned char raw[WAL_HEADER_SIZE];
    if (size - at < WAL_HEADER_SIZE || pread_exact(fd, raw, sizeof raw, at) != 0) return 0;
    WalRecordHeader h;
    wal_header_decode(raw, &h);
    if (wal_header_problem(h)) return 0;
    const uint64_t len = wal_body_len(h);
    if (len > size - at - WAL_HEADER_SIZE) return 0;
    try {
        body->assign((size_t)len, '\0');
    } catch (...) {
        return -1;
    }
    if (len && pread_exact(fd, body->data(), (size_t)len, at + WAL_HEADER_SIZE) != 0) return 0;
    const char* b = body->data();
    return wal_checksum_calc(h.op, h.seq, b, h.table_len, b + h.table_len, h.key_len,
                             b + h.table_len + h.key_len, h.json_len) == h.checksum
               ? 1
               : 0;
}

// The offset of the first whole valid record that starts after `from`, 0
// when none does, UINT64_MAX when there was no memory to tell. Every offset
// is tried: a damaged length leaves no boundary to trust.
uint64_t wal_next_intact_record(int fd, uint64_t size, uint64_t from) {
    static const unsigned char magic[4] = {'T', 'A', 'W', '3'};
    std::vector<unsigned char> buf;
    std::string body;
    try {
        buf.resize(1 << 20);
    } catch (...) {
        return UINT64_MAX;
    }
    uint64_t at = from + 1;
    while (at + WAL_HEADER_SIZE <= size) {
        const size_t want = (size_t)std::min<uint64_t>(buf.size(), size - at);
        if (pread_exact(fd, buf.data(), want, at) != 0) return 0;
        size_t i = 0;
        while (i + sizeof magic <= want) {
            const void* hit = memmem(buf.data() + i, want - i, magic, sizeof magic);
            if (!hit) break;
            i = (size_t)(static_cast<const unsigned char*>(hit) - buf.data());
            const int found = wal_intact_record_at(fd, size, at + i, &body);
            if (found < 0) return UINT64_MAX;
            if (found > 0) return at + i;
            i++;
        }
        // The next window starts where a magic cut at this one's end begins.
        if (want < buf.size()) break;
        at += want - (sizeof magic - 1);
    }
    return 0;
}

// A header at `at` whose magic is four zero bytes but whose version and
// lengths are sound: the writer's mark on a refused record it could not cut
// off (the records after it were refused with it).
bool wal_refused_mark_at(int fd, uint64_t size, uint64_t at) {
    unsigned char raw[WAL_HEADER_SIZE];
    if (size - at < WAL_HEADER_SIZE || pread_exact(fd, raw, sizeof raw, at) != 0) return false;
    WalRecordHeader h;
    wal_header_decode(raw, &h);
    h.magic = WAL_MAGIC;
    return le32_load(raw) == 0 && !wal_header_problem(h);
}

// The records of a torn tail from `at` on, told apart by their lengths while
// those lead to a header inside the file; the remnant counts as one.
uint64_t wal_tail_records(int fd, uint64_t size, uint64_t at) {
    uint64_t n = 0;
    while (at < size) {
        n++;
        unsigned char raw[WAL_HEADER_SIZE];
        if (size - at < WAL_HEADER_SIZE || pread_exact(fd, raw, sizeof raw, at) != 0) break;
        WalRecordHeader h;
        wal_header_decode(raw, &h);
        h.magic = WAL_MAGIC;  // a refused mark is counted as its record
        if (wal_header_problem(h)) break;
        const uint64_t next = at + WAL_HEADER_SIZE + wal_body_len(h);
        if (next > size || next <= at) break;
        at = next;
    }
    return n;
}

// Reads the record at r->valid_end into rec: WAL_READ_RECORD, or the end of
// the walk with *why saying what stopped it ("" at the file's end) and *code
// ERR_OOM when it was memory, else ERR_FAILED.
int wal_read_record(WalReader* r, WalRecord* rec, const char** why, ErrCode* code) {
    *code = ERR_FAILED;
    FILE* f = r->f.get();
    const uint64_t left = r->size - r->valid_end;
    unsigned char raw[WAL_HEADER_SIZE];
    *why = "WAL record cut short";
    if (left < WAL_HEADER_SIZE || read_exact_file(f, raw, sizeof raw) != 0) return WAL_READ_END;
    WalRecordHeader& h = rec->h;
    wal_header_decode(raw, &h);
    if ((*why = wal_header_problem(h)) != nullptr) return WAL_READ_BAD;
    *why = "WAL record cut short";
    const uint64_t body = wal_body_len(h);
    if (body > left - WAL_HEADER_SIZE) return WAL_READ_END;
    try {
        rec->table.assign(h.table_len, '\0');
        rec->key.assign(h.key_len, '\0');
        rec->json.assign(h.json_len, '\0');
    } catch (...) {
        *why = "oom";
        *code = ERR_OOM;
        return WAL_READ_BAD;
    }
    if (read_exact_file(f, rec->table.data(), h.table_len) != 0 ||
        read_exact_file(f, rec->key.data(), h.key_len) != 0 ||
        read_exact_file(f, rec->json.data(), h.json_len) != 0)
        return WAL_READ_END;
    if (wal_checksum_calc(h.op, h.seq, rec->table.data(), h.table_len, rec->key.data(), h.key_len,
                          rec->json.data(), h.json_len) != h.checksum) {
        *why = "WAL checksum mismatch";
        return WAL_READ_BAD;
    }
    r->valid_end += WAL_HEADER_SIZE + body;
    *why = "";
    return WAL_READ_RECORD;
}

// The walk stopped at r->valid_end, before the file's end: a torn tail
// (WAL_READ_END) unless an intact record follows (WAL_READ_BAD).
int wal_classify_stop(WalReader* r, const char* why, ErrCode code) {
    r->why = why;
    const int fd = fileno(r->f.get());
    if (code == ERR_OOM) return WAL_READ_BAD;
    if (all_zero(fd, r->valid_end, r->size)) {
        r->why = "";
        r->zero_tail = true;
        return WAL_READ_END;
    }
    if (!wal_refused_mark_at(fd, r->size, r->valid_end)) {
        const uint64_t next = wal_next_intact_record(fd, r->size, r->valid_end);
        if (next == UINT64_MAX) {
            r->why = "oom";
            return WAL_READ_BAD;
        }
        if (next != 0) {
            r->intact_at = next;
            return WAL_READ_BAD;
        }
    }
    r->tail_records = wal_tail_records(fd, r->size, r->valid_end);
    return WAL_READ_END;
}

}  // namespace

int wal_reader_next(WalReader* r, WalRecord* rec, char* err, size_t errlen) {
    if (r->stop != WAL_READ_RECORD) return r->stop;
    if (!r->f || r->valid_end >= r->size) {
        r->stop = WAL_READ_END;
        return r->stop;
    }
    const char* why = "";
    ErrCode code = ERR_FAILED;
    int got = wal_read_record(r, rec, &why, &code);
    if (got == WAL_READ_RECORD) return got;
    got = wal_classify_stop(r, why, code);
    if (got == WAL_READ_BAD) set_err(err, errlen, r->why);
    r->stop = got;
    return got;
}

namespace {

// Where the log at path ends: the end of its last valid record when the walk
// ends at its zeros or a torn tail, UINT64_MAX when it cannot be told
// (damage, no memory, no file).
uint64_t wal_walk_to_end(const char* path) {
    WalReader r;
    if (wal_reader_open(&r, path) != 0) return UINT64_MAX;
    WalRecord rec;
    char err[128];
    int got;
    while ((got = wal_reader_next(&r, &rec, err, sizeof err)) == WAL_READ_RECORD) {
    }
    return got == WAL_READ_END ? r.valid_end : UINT64_MAX;
}

// Where the texts of one record of a window lie in the window, and where
// their copies (each with a NUL after it) go in the batch's texts.
struct WindowRecord {
    size_t body_at;
    size_t text_at;
};

// Reads the window at r->valid_end and walks its headers: the records lying
// whole in it, in batch->records (texts not placed yet) and spots; *why is
// what stops the walk at the end of the last of them (nullptr: nothing does
// inside the window). -1 when there is no memory for the window.
int window_walk(WalReader* r, WalBatch* batch, size_t bytes, std::vector<WindowRecord>* spots,
                const char** why) {
    const int fd = fileno(r->f.get());
    const uint64_t base = r->valid_end;
    uint64_t want = std::min<uint64_t>(std::max<size_t>(bytes, WAL_HEADER_SIZE), r->size - base);
    for (;;) {
        batch->records.clear();
        spots->clear();
        *why = nullptr;
        try {
            if (batch->raw.size() < want) batch->raw.resize((size_t)want);
        } catch (...) {
            return -1;
        }
        // What could not be read counts as missing, as for the one-by-one
        // walk (a record reaching past it is cut short).
        size_t len = 0;
        while (len < want) {
            const ssize_t got = pread(fd, &batch->raw[len], (size_t)want - len, (off_t)(base + len));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            len += (size_t)got;
        }
        const bool whole = len == want;
        size_t at = 0, text_at = 0;
        for (;;) {
            const uint64_t left = r->size - (base + at);
            if (left == 0) break;
            if (len - at < WAL_HEADER_SIZE) {
                if (whole && left >= WAL_HEADER_SIZE && at > 0) break;  // the next window's
                *why = "WAL record cut short";
                break;
            }
            WalRecordHeader h;
            wal_header_decode(reinterpret_cast<const unsigned char*>(&batch->raw[at]), &h);
            if ((*why = wal_header_problem(h)) != nullptr) break;
            const uint64_t body = wal_body_len(h);
            if (body > left - WAL_HEADER_SIZE) {
                *why = "WAL record cut short";
                break;
            }
            if (body > len - at - WAL_HEADER_SIZE) {
                if (!whole) {
                    *why = "WAL record cut short";
                    break;
                }
                if (at > 0) break;  // the next window's
                want = WAL_HEADER_SIZE + body;  // one record longer than the window
                break;
            }
            try {
                batch->records.push_back(WalRecordView{h, nullptr, nullptr, nullptr});
                spots->push_back(WindowRecord{at + WAL_HEADER_SIZE, text_at});
            } catch (...) {
                return -1;
            }
            at += WAL_HEADER_SIZE + (size_t)body;
            text_at += (size_t)body + 3;
        }
        if (!batch->records.empty() || *why || want <= len) {
            try {
                batch->texts.resize(text_at);
            } catch (...) {
                return -1;
            }
            return 0;
        }
    }
}

}  // namespace

int wal_reader_next_batch(WalReader* r, WalBatch* batch, size_t bytes, char* err, size_t errlen) {
    batch->records.clear();
    if (r->stop != WAL_READ_RECORD) return r->stop;
    if (!r->f || r->valid_end >= r->size) {
        r->stop = WAL_READ_END;
        return r->stop;
    }
    std::vector<WindowRecord> spots;
    const char* why = nullptr;
    ErrCode code = ERR_FAILED;
    if (window_walk(r, batch, bytes, &spots, &why) != 0) {
        batch->records.clear();
        why = "oom";
        code = ERR_OOM;
    }
    // Checksums and texts, on several threads for a large window; the first
    // record whose checksum fails ends the walk there.
    const size_t n = batch->records.size();
    std::atomic<size_t> first_bad{n};
    auto check = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; i++) {
            WalRecordView& v = batch->records[i];
            const WalRecordHeader& h = v.h;
            const char* b = &batch->raw[spots[i].body_at];
            if (wal_checksum_calc(h.op, h.seq, b, h.table_len, b + h.table_len, h.key_len,
                                  b + h.table_len + h.key_len, h.json_len) != h.checksum) {
                size_t seen = first_bad.load();
                while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
                }
                return;
            }
            char* t = &batch->texts[spots[i].text_at];
            const size_t lens[3] = {h.table_len, h.key_len, h.json_len};
            const char** dst[3] = {&v.table, &v.key, &v.json};
            for (int k = 0; k < 3; k++) {
                memcpy(t, b, lens[k]);
                t[lens[k]] = '\0';
                *dst[k] = t;
                t += lens[k] + 1;
                b += lens[k];
            }
        }
    };
    if (batch->on_one_thread)
        check(0, n);
    else
        work_split_ranges(n, 2048, check);
    const size_t valid = first_bad.load();
    if (valid < n) {
        batch->records.resize(valid);
        why = "WAL checksum mismatch";
    }
    if (!batch->records.empty()) {
        const size_t last = batch->records.size() - 1;
        r->valid_end += spots[last].body_at + wal_body_len(batch->records[last].h);
        // The stream stands where the one-by-one walk would go on.
        fseeko(r->f.get(), (off_t)r->valid_end, SEEK_SET);
        return WAL_READ_RECORD;
    }
    // The walk ends at the first record of the window: the next call of
    // the one-by-one walk would have met the same.
    const int got = wal_classify_stop(r, why ? why : "WAL record cut short", code);
    if (got == WAL_READ_BAD) set_err(err, errlen, r->why);
    r->stop = got;
    return got;
}

void wal_reader_damage_text(const WalReader* r, const char* path, char* out, size_t cap) {
    if (r->intact_at == 0) {
        set_errf(out, cap, "%s: cannot read the record at offset %llu (%s)", path,
                 (unsigned long long)r->valid_end, r->why);
        return;
    }
    set_errf(out, cap,
             "%s: damaged record at offset %llu (%s); intact records follow at offset %llu", path,
             (unsigned long long)r->valid_end, r->why, (unsigned long long)r->intact_at);
}

namespace {
std::atomic<uint64_t> g_discarded_records{0}, g_discarded_bytes{0};
}  // namespace

void wal_discarded_add(uint64_t records, uint64_t bytes) {
    g_discarded_records += records;
    g_discarded_bytes += bytes;
}

void wal_discarded_get(uint64_t* records, uint64_t* bytes) {
    *records = g_discarded_records.load();
    *bytes = g_discarded_bytes.load();
}

void wal_discarded_clear(void) {
    g_discarded_records = 0;
    g_discarded_bytes = 0;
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
