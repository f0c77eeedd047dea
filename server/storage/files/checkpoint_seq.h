// The checkpoint numbers: each database's last checkpoint sequence number in
// memory and the checkpoint sequence files (the bootstrap one and one per
// database) that hold them on disk. storage/ddl/checkpoint.h moves them;
// segments and the databases registry read and seed them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/files/db_checkpoints.h"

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
