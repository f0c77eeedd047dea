// Write-ahead log: the reader. It walks one log file from its start and
// hands out its valid records in file order, and tells what ends the walk
// apart (the rule is at the top of wal_reader.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/owned.h"
#include "storage/files/wal_format.h"

// A reader walks one log file from its start, record by record, and hands
// out every valid record in file order. It stops at the end of the file, at
// the log's end before it (a tail: WalTail), or at a damaged record that
// intact records follow (the rule is at the top of wal_reader.cpp);
// valid_end is always the end of the last valid record handed out, so bytes
// after it (valid_end < size) are the tail or the damage.
struct WalRecord {
    WalRecordHeader h;
    std::string table, key, json;  // the three texts, exactly as logged
};
struct WalReader {
    FilePtr f;
    uint64_t size = 0;       // file length when it was opened
    uint64_t valid_end = 0;  // end of the last valid record read
    int stop = 1;            // WAL_READ_RECORD while walking, then how it ended
    // Once the walk ended before the file's end: what is wrong at valid_end
    // ("" for space never written), and, for a tail (WAL_READ_END), what it
    // is and how many records it held as far as they can be told apart (0
    // for space); for damage (WAL_READ_BAD), where the first intact record
    // after it starts (0 when the damage is "oom").
    const char* why = "";
    int tail = 0;  // WalTail
    // Where the tail's bytes end and space laid down ahead follows to the
    // file's end (size when none does).
    uint64_t tail_end = 0;
    uint64_t tail_records = 0;
    uint64_t intact_at = 0;
};
// What follows the last valid record of a log that ends before its file does.
enum WalTail {
    WAL_TAIL_NONE = 0,  // the walk reached the file's end, or has not ended
    // Space the writer laid down ahead and never wrote: the log's end, with
    // nothing lost.
    WAL_TAIL_SPACE,
    // Records written in part, that no intact record follows: not synced at
    // a crash.
    WAL_TAIL_TORN,
    // The writer's mark on a refused write it could not cut off: it and
    // everything after it were refused, never answered.
    WAL_TAIL_REFUSED,
    // Zeros where records were written or space laid down: records lost to
    // zeros (or zeros an earlier version laid down ahead).
    WAL_TAIL_ZEROS,
};
enum WalReadResult {
    WAL_READ_RECORD = 1,  // *rec holds the next valid record
    WAL_READ_END = 0,     // end of the log (the file's end or a tail)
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

// What start-up cut off the logs' tails (torn, refused, zeros: records,
// bytes), shown by SHOW WAL until the next checkpoint. Replay adds to it; a
// finished checkpoint clears it.
void wal_discarded_add(uint64_t records, uint64_t bytes);
void wal_discarded_get(uint64_t* records, uint64_t* bytes);
void wal_discarded_clear(void);

// Where the log at path ends: the end of its last valid record when the walk
// ends at a tail (space, torn, refused, zeros), UINT64_MAX when it cannot be
// told (damage, no memory, no file).
uint64_t wal_walk_to_end(const char* path);
