// Write-ahead log: the record format (layout, checksum, the rule for a valid
// header), the file each record logs to, and the little-endian byte and file
// helpers shared with segment files and replay. The layout is described at
// the top of wal_format.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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

// --- file helpers of the log's parts ---
// Reads exactly n bytes at offset at. 0, or -1 on an error or the file's end.
int wal_pread_exact(int fd, void* buf, size_t n, uint64_t at);
// Writes all n bytes at offset at. 0, or -1 on an error or a write of 0.
int wal_pwrite_exact(int fd, const void* buf, size_t n, uint64_t at);

// --- what lies past a log's end (wal_format.cpp) ---
// The filler of the space a writer lays down ahead of its log's end: the
// byte at file offset o is WAL_FILLER[o % WAL_FILLER_PERIOD].
constexpr size_t WAL_FILLER_PERIOD = 16;
extern const unsigned char WAL_FILLER[WAL_FILLER_PERIOD];
// Fills buf with the filler of the file's bytes [at, at + n).
void wal_filler_fill(unsigned char* buf, size_t n, uint64_t at);
// A run of zero bytes at least this long is zeros, not a record's own.
constexpr uint64_t WAL_ZERO_RUN = 512;
// What bytes [from, to) of a log file, past its last valid record, hold.
struct WalTailBytes {
    bool read = false;                // every byte could be read
    bool filler_only = false;         // each is its offset's filler byte
    bool unwritten = false;           // each is its filler byte or zero
    bool starts_with_filler = false;  // the byte at `from` is its filler byte
    // A run of WAL_ZERO_RUN zero bytes or more begins before any run of two
    // filler periods does.
    bool zeros_first = false;
    // Where space begins that reaches the end: a run of two filler periods
    // or more after which every byte is filler or zero; `to` when none does.
    uint64_t space_from = 0;
};
// Reads bytes [from, to) of the file into *out (false members when a read
// fails part way).
void wal_scan_tail(int fd, uint64_t from, uint64_t to, WalTailBytes* out);

// The mark the writer puts over the header of a refused write it could not
// cut off (wal_format.cpp).
constexpr uint32_t WAL_REFUSED_MAGIC = 0x52574154u;  // bytes 'T' 'A' 'W' 'R'
// The mark for a refused record lying at file offset `at` whose header was
// `refused` (its op and lengths are kept; zero when unknown).
void wal_refused_mark_encode(const WalRecordHeader& refused, uint64_t at,
                             unsigned char out[WAL_HEADER_SIZE]);
// Whether raw, read at file offset `at`, is a refused mark; *refused gets
// the op and lengths it keeps.
bool wal_refused_mark_decode(const unsigned char raw[WAL_HEADER_SIZE], uint64_t at,
                             WalRecordHeader* refused);

// --- records ---
uint32_t fnv1a32_update(uint32_t h, const void* data, size_t n);
constexpr uint32_t FNV1A32_BASIS = 0x811C9DC5u;
uint32_t wal_checksum_calc(uint16_t op, uint64_t seq, const char* table, size_t table_len,
                           const char* key, size_t key_len, const char* json, size_t json_len);

// Header encode/decode of the 32 fixed bytes (decode checks nothing).
void wal_header_encode(const WalRecordHeader& h, unsigned char out[WAL_HEADER_SIZE]);
void wal_header_decode(const unsigned char in[WAL_HEADER_SIZE], WalRecordHeader* h);
// The header's own checks, in their order; NULL when it may be a valid record.
const char* wal_header_problem(const WalRecordHeader& h);
// The bytes of the three texts after the header.
uint64_t wal_body_len(const WalRecordHeader& h);

// The length of a text that may be NULL (read as empty).
size_t wal_text_len(const char* s);
// Writes the record into dst, which has room for 32 + the three lengths.
void wal_encode_into(unsigned char* dst, uint16_t op, uint64_t seq, const char* table, size_t tl,
                     const char* key, size_t kl, const char* json, size_t jl);
// Appends one whole encoded record to out. 0, or -1 "WAL field too large" /
// "oom". Lets a caller assemble many records for one write.
int wal_encode_record(std::string& out, uint16_t op, uint64_t seq, const char* table,
                      const char* key, const char* json, char* err, size_t errlen);

// --- the file of a record ---
// Scope of a record: "@bootstrap" for op 5 or an empty table, else the
// database part of the internal table name, canonicalised.
void wal_record_scope(uint16_t op, const char* table, char* out, size_t cap);
void wal_scope_name(const char* scope, char* out, size_t cap);
void wal_path_for_scope(const char* scope, char* out, size_t cap);
