// Write-ahead log: the writes made on the caller's thread outside the sync
// stage (the schema changes' records, batches written and synced on the
// spot) and the clean close of every log at the stop. Each waits for the
// stage to complete what it was handed first (wal_sync_drain).
#pragma once

#include <cstddef>
#include <cstdint>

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

// One record, written and synced (the schema changes use it).
int wal_append_record(uint16_t op, uint64_t seq, const char* table, const char* key,
                      const char* json, char* err, size_t errlen);
int wal_append_records_batch(uint16_t op, const char* table, const char* const* keys,
                             const char* const* jsons, const uint64_t* seqs, int n, char* err,
                             size_t errlen);

// The clean close of every log (the stop): each writer syncs, takes its
// space laid down ahead off and closes; the space a crashed run left past
// the end of a log that replay read and no writer opened since goes as well.
void wal_writer_close(void);
