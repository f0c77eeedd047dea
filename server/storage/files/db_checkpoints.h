// Each database's last checkpoint sequence number in memory
// (g_db_checkpoints). The files that hold them on disk and their loaders are
// storage/files/checkpoint_seq.h; the databases registry seeds a new
// database's entry.
#pragma once

#include <cstddef>
#include <cstdint>

struct DbCheckpoint {
    char database[64];        // canonical name, compared case-insensitively
    uint64_t checkpoint_seq;  // replay of the database's log skips seq <= this
};

constexpr int DB_CHECKPOINT_SLOTS = 64;
// Each database's last checkpoint. No lock of its own: filled at start-up,
// changed only under g_checkpoint_lock.
struct DbCheckpointList {
    DbCheckpoint items[DB_CHECKPOINT_SLOTS];
    int32_t count;  // used entries, at the front of items
};
extern DbCheckpointList g_db_checkpoints;

int db_checkpoint_find_index_unlocked(const char* db);
uint64_t db_checkpoint_get(const char* db);
void db_checkpoint_set(const char* db, uint64_t seq);
// The name a database's entry is kept under: db ("default" for NULL) as a
// path component, canonicalised.
void db_checkpoint_name(const char* db, char* out, size_t cap);
