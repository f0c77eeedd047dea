// The checkpoint numbers: each database's last checkpoint sequence number in
// memory and the checkpoint sequence files (the bootstrap one and one per
// database) that hold them on disk. storage/ddl/checkpoint.h moves them;
// segments and the databases registry read and seed them.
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
int db_checkpoint_save_one(const char* db, uint64_t seq, char* err, size_t errlen);
// Start-up loaders. A missing file is checkpoint 0; a file that exists but
// does not hold one number is damage: -1 with "<path>: <what is wrong>".
// They also remove the temp file of a log cut that a crash interrupted.
int db_checkpoint_load_one(const char* db, char* err, size_t errlen);
int db_checkpoint_load_all(char* err, size_t errlen);
int checkpoint_meta_save(char* err, size_t errlen);
int checkpoint_meta_load(char* err, size_t errlen);
// The bootstrap checkpoint file in use (the configured path or the default).
const char* checkpoint_meta_path();
