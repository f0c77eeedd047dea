// Write-ahead log: the record format, its checksum and encoding, the file
// each record logs to, and the byte and file helpers the log's parts share.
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
// A record is valid when its magic and version match, no length exceeds the
// limit (wal_header_problem, checked in that order), all three texts lie
// within the file and the checksum agrees. How a log is walked, and how what
// stops the walk is told apart (a torn tail, damage, space never written,
// records lost to zeros, a refused write): wal_reader.cpp.
//
// Past a log's last record the file may hold two things besides a torn
// write:
//   - space laid down ahead (wal_writer.cpp): filler bytes, the byte at file
//     offset o being WAL_FILLER[o % 16], the text "kyrel:unwritten\n"
//     repeated on the file's 16-byte boundaries. It holds no record magic,
//     and a disk that loses data shows zeros or older bytes, never it, so
//     space never written is told apart from records lost to zeros. (A log
//     an earlier version wrote may hold zeros there instead: read as zeros.)
//   - a refused mark: 32 bytes written over the header of a refused write
//     the writer could not cut off, in the header's layout: magic
//     0x52574154 (the bytes 'T' 'A' 'W' 'R'), version 1, the refused
//     record's op, in the seq field the mark's own file offset, the refused
//     record's three lengths (zero when they could not be read), and a
//     checksum: FNV-1a 32 over the mark's first 28 bytes. Damage cannot make
//     one by chance (zeroed or flipped bytes fail the checksum, a copy from
//     elsewhere its offset); everything from it to the file's end was
//     refused.
//
// Files: scope "@bootstrap" (op 5 records and records without a table) logs
// to ./kyreldb_data/main.wal; every other record logs to the file of the
// database part of its table name, ./kyreldb_data/databases/<db>/main.wal
// (tables of "default" included). A checkpoint truncates every log.
#include "storage/files/wal_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <algorithm>

#include "base/err.h"
#include "storage/files/db_registry.h"
#include "storage/files/paths.h"
#include "storage/maps/ident.h"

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

// ---------------------------------------------------------------- file helpers

// Reads exactly n bytes at offset at. 0, or -1 on an error or the file's end.
int wal_pread_exact(int fd, void* buf, size_t n, uint64_t at) {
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
int wal_pwrite_exact(int fd, const void* buf, size_t n, uint64_t at) {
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

// ---------------------------------------------------------------- past a log's end

const unsigned char WAL_FILLER[WAL_FILLER_PERIOD] = {'k', 'y', 'r', 'e', 'l', ':', 'u', 'n',
                                                     'w', 'r', 'i', 't', 't', 'e', 'n', '\n'};

void wal_filler_fill(unsigned char* buf, size_t n, uint64_t at) {
    for (size_t i = 0; i < n; i++) buf[i] = WAL_FILLER[(at + i) % WAL_FILLER_PERIOD];
}

void wal_scan_tail(int fd, uint64_t from, uint64_t to, WalTailBytes* out) {
    *out = WalTailBytes();
    WalTailBytes t;
    t.filler_only = t.unwritten = true;
    bool filler_seen = false;        // a run of two filler periods has begun
    uint64_t zeros = 0, filler = 0;  // the current runs' lengths
    uint64_t space = UINT64_MAX;     // where the space that goes on so far began
    unsigned char buf[64 * 1024];
    for (uint64_t at = from; at < to;) {
        const size_t want = (size_t)std::min<uint64_t>(sizeof buf, to - at);
        if (wal_pread_exact(fd, buf, want, at) != 0) return;
        for (size_t i = 0; i < want; i++, at++) {
            const bool is_filler = buf[i] == WAL_FILLER[at % WAL_FILLER_PERIOD];
            const bool is_zero = buf[i] == 0;
            if (at == from) t.starts_with_filler = is_filler;
            t.filler_only = t.filler_only && is_filler;
            t.unwritten = t.unwritten && (is_filler || is_zero);
            zeros = is_zero ? zeros + 1 : 0;
            filler = is_filler ? filler + 1 : 0;
            if (filler >= 2 * WAL_FILLER_PERIOD) filler_seen = true;
            if (zeros >= WAL_ZERO_RUN && !filler_seen) t.zeros_first = true;
            if (!is_filler && !is_zero) space = UINT64_MAX;
            if (filler == 2 * WAL_FILLER_PERIOD && space == UINT64_MAX) space = at + 1 - filler;
        }
    }
    t.read = true;
    t.space_from = space == UINT64_MAX ? to : space;
    *out = t;
}

void wal_refused_mark_encode(const WalRecordHeader& refused, uint64_t at,
                             unsigned char out[WAL_HEADER_SIZE]) {
    WalRecordHeader m = refused;
    m.magic = WAL_REFUSED_MAGIC;
    m.version = WAL_VERSION;
    m.seq = at;
    m.checksum = 0;
    wal_header_encode(m, out);
    le32_store(out + 28, fnv1a32_update(FNV1A32_BASIS, out, 28));
}

bool wal_refused_mark_decode(const unsigned char raw[WAL_HEADER_SIZE], uint64_t at,
                             WalRecordHeader* refused) {
    wal_header_decode(raw, refused);
    return refused->magic == WAL_REFUSED_MAGIC && refused->version == WAL_VERSION &&
           refused->seq == at && refused->checksum == fnv1a32_update(FNV1A32_BASIS, raw, 28);
}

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

size_t wal_text_len(const char* s) { return s ? strlen(s) : 0; }

// Writes the record into dst, which has room for 32 + the three lengths.
void wal_encode_into(unsigned char* dst, uint16_t op, uint64_t seq, const char* table, size_t tl,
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

int wal_encode_record(std::string& out, uint16_t op, uint64_t seq, const char* table,
                      const char* key, const char* json, char* err, size_t errlen) {
    size_t tl = wal_text_len(table), kl = wal_text_len(key), jl = wal_text_len(json);
    if (tl > WAL_FIELD_MAX || kl > WAL_FIELD_MAX || jl > WAL_FIELD_MAX) {
        set_err(err, errlen, "WAL field too large");
        return -1;
    }
    size_t total = WAL_HEADER_SIZE + tl + kl + jl;
    try {
        size_t at = out.size();
        out.resize(at + total);
        wal_encode_into(reinterpret_cast<unsigned char*>(&out[at]), op, seq, table, tl, key, kl,
                        json, jl);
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
