// The checkpoint numbers on disk: the checkpoint sequence files that hold
// each database's last checkpoint (g_db_checkpoints, storage/files/
// db_checkpoints.h, in memory) and the bootstrap log's g_checkpoint_seq, with their start-up loaders. The
// checkpoint that moves them is storage/ddl/checkpoint.cpp.
//
// Checkpoint sequence files, text "%llu\n" after a checksum line
// (storage/files/file_check.cpp; files written before it have none):
//   bootstrap: g_cfg.bootstrap_checkpoint_path (default
//              ./kyreldb_data/bootstrap.checkpoint.meta), holds g_checkpoint_seq,
//              which governs replay of ./kyreldb_data/main.wal;
//   database:  ./kyreldb_data/databases/<db>/checkpoint.meta, governs replay
//              of that database's main.wal.
// Replay skips records whose seq is not above their log's value. Each file is
// replaced atomically (temp file, fsync, rename, directory fsync). A file
// that is empty, cut, fails its checksum or holds anything but one number
// stops start-up with its name.
#include "storage/files/checkpoint_seq.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/err.h"
#include "base/locks.h"
#include "storage/files/db_checkpoints.h"
#include "storage/files/db_registry.h"
#include "storage/files/file_check.h"
#include "storage/files/paths.h"
#include "storage/files/wal.h"
#include "storage/maps/ident.h"

namespace {

const char* bootstrap_checkpoint_file() {
    return g_cfg.bootstrap_checkpoint_path[0] ? g_cfg.bootstrap_checkpoint_path
                                              : KYREL_DATA_ROOT "/bootstrap.checkpoint.meta";
}

int write_seq_file(const char* path, uint64_t seq) {
    char text[32], werr[256];
    snprintf(text, sizeof text, "%llu\n", (unsigned long long)seq);
    return meta_file_write_sealed(path, text, werr, sizeof werr);
}

// Reads a checkpoint file: 1 when it does not exist, 0 and the number when it
// holds exactly one decimal number (the form written, "%llu\n"), -1 with
// "<path>: <what is wrong>" otherwise. Such a file is replaced whole, so
// anything else is damage, and guessing a number would either skip logged
// changes or replay ones the segments already hold.
int read_seq_file(const char* path, uint64_t* out, char* err, size_t errlen) {
    std::string text;
    const int got = meta_file_read(path, true, &text, nullptr, err, errlen);
    if (got != 0) return got;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
    size_t end = digits;
    while (end < text.size() && (text[end] == '\n' || text[end] == '\r' || text[end] == ' ')) end++;
    if (digits == 0 || digits > 20 || end != text.size()) {
        set_errf(err, errlen, "%s: does not hold a checkpoint number (%s)", path,
                 text.empty() ? "nothing follows its checksum line" : "unexpected text");
        return -1;
    }
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        set_errf(err, errlen, "%s: checkpoint number out of range", path);
        return -1;
    }
    *out = v;
    return 0;
}

}  // namespace

int db_checkpoint_save_one(const char* db, uint64_t seq, char* err, size_t errlen) {
    char name[64], path[512];
    db_checkpoint_name(db, name, sizeof name);
    ensure_database_storage_dirs(name);
    db_checkpoint_path(name, path, sizeof path);
    if (write_seq_file(path, seq) != 0) {
        set_err(err, errlen, "cannot write database checkpoint meta");
        return -1;
    }
    return 0;
}

int db_checkpoint_load_one(const char* db, char* err, size_t errlen) {
    char name[64], path[512];
    db_checkpoint_name(db, name, sizeof name);
    db_checkpoint_path(name, path, sizeof path);
    meta_file_remove_leftover(path);
    char wal[512];
    db_wal_path(name, wal, sizeof wal);
    wal_cut_remove_leftover(wal);
    uint64_t seq = 0;
    if (read_seq_file(path, &seq, err, errlen) < 0) return -1;
    db_checkpoint_set(name, seq);
    // New writes must be numbered above the checkpoint: replay skips records
    // at or below it.
    if (seq > 0) bump_seq(seq);
    return 0;
}

int db_checkpoint_load_all(char* err, size_t errlen) {
    memset(g_db_checkpoints.items, 0, sizeof g_db_checkpoints.items);
    g_db_checkpoints.count = 0;
    std::vector<std::string> names;
    {
        RwReadGuard g(&g_databases.lock);
        for (int i = 0; i < g_databases.count && i < KYREL_MAX_DATABASES; ++i)
            names.emplace_back(g_databases.names[i]);
    }
    for (const auto& n : names)
        if (db_checkpoint_load_one(n.c_str(), err, errlen) != 0) return -1;
    return 0;
}

int checkpoint_meta_save(char* err, size_t errlen) {
    if (write_seq_file(bootstrap_checkpoint_file(), g_checkpoint_seq.load()) != 0) {
        set_err(err, errlen, "cannot write bootstrap checkpoint meta");
        return -1;
    }
    return 0;
}

int checkpoint_meta_load(char* err, size_t errlen) {
    meta_file_remove_leftover(bootstrap_checkpoint_file());
    wal_cut_remove_leftover(KYREL_DATA_ROOT "/main.wal");
    uint64_t seq = 0;
    const int got = read_seq_file(bootstrap_checkpoint_file(), &seq, err, errlen);
    if (got < 0) return -1;
    if (got == 0) {
        g_checkpoint_seq = seq;
        if (seq > 0) bump_seq(seq);
    }
    return 0;
}

const char* checkpoint_meta_path() { return bootstrap_checkpoint_file(); }
