// Start-up consistency of the data directory as a whole.
//
// Each loader refuses a file it cannot read whole; what a loader cannot see
// is a file that is whole but says less than the directory holds, or a number
// that no other file bears out. Before replay applies anything, this unit
// walks every log once (records are only read: torn and damaged tails are
// replay's to report) and then refuses to start when:
//   - a database directory whose catalog.meta names tables is not listed in
//     databases.meta and no CREATE DATABASE record in the bootstrap log
//     brings it back (an edited or damaged databases.meta would hide it);
//   - a table directory holds data (a segment file, a manifest naming a
//     segment, index definitions or an index file) while its database's
//     catalog has no such table and no logged CREATE TABLE or DROP TABLE
//     explains it (a logged CREATE whose catalog save failed is created
//     again by replay; a damaged catalog would lose the table's rows and
//     indexes). A catalog that is missing or empty (0 bytes; a catalog is
//     written with its checksum line even when it lists no table) is refused
//     whatever the logs say: replay would bring the table back without the
//     indexes its directory holds;
//   - a checkpoint file holds a number beyond every sequence number the logs
//     and segments hold: every checkpoint stamps each table's segment with
//     its number before any checkpoint file names it, so such a number can
//     only come from damage, and replay would skip logged changes below it;
//   - a log is missing while its checkpoint file exists: a checkpoint makes
//     every log's file before it writes its number, so the log was deleted,
//     and with it every change since that checkpoint;
//   - a log holds damage that intact records follow (the rule is
//     storage/files/wal_reader.cpp's): the records behind it were acknowledged, and
//     replay cannot reach them. A torn tail is replay's to cut and report.
// A log that exists but cannot be opened is refused here as well; replay
// would read it as empty.
#include "storage/ddl/startup_check.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/err.h"
#include "storage/ddl/checkpoint.h"
#include "storage/ddl/table_ddl.h"
#include "storage/files/checkpoint_seq.h"
#include "storage/files/db_registry.h"
#include "storage/files/file_check.h"
#include "storage/files/index_file.h"
#include "storage/files/paths.h"
#include "storage/files/segment.h"
#include "storage/files/wal.h"
#include "storage/table/table.h"

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

// What the logs say, gathered without applying anything.
struct LogEvidence {
    uint64_t max_seq = 0;
    std::set<std::string> created_databases;  // lower case
    std::set<std::string> dropped_tables;     // internal names, lower case
    std::set<std::string> created_tables;     // internal names, lower case
};

int scan_log(const char* path, LogEvidence* ev, char* err, size_t errlen) {
    WalReader r;
    if (wal_reader_open(&r, path) != 0) {
        if (errno == ENOENT) return 0;
        set_errf(err, errlen, "%s: cannot open: %s", path, strerror(errno));
        return -1;
    }
    WalBatch batch;
    char bad[64] = "";
    int got;
    while ((got = wal_reader_next_batch(&r, &batch, 16u << 20, bad, sizeof bad)) ==
           WAL_READ_RECORD) {
        for (const WalRecordView& rec : batch.records) {
            ev->max_seq = std::max(ev->max_seq, rec.h.seq);
            const uint16_t op = rec.h.op;
            if (op != WAL_OP_CREATE_DATABASE && op != WAL_OP_DROP_TABLE &&
                op != WAL_OP_CREATE_TABLE)
                continue;
            const std::string table(rec.table, rec.h.table_len);
            if (rec.h.op == WAL_OP_CREATE_DATABASE && !table.empty())
                ev->created_databases.insert(lower(table));
            else if (rec.h.op == WAL_OP_DROP_TABLE)
                ev->dropped_tables.insert(lower(table));
            else if (rec.h.op == WAL_OP_CREATE_TABLE && !table.empty())
                ev->created_tables.insert(lower(table));
        }
    }
    if (got == WAL_READ_BAD) {
        wal_reader_damage_text(&r, path, err, errlen);
        return -1;
    }
    return 0;
}

std::vector<std::string> subdirectories(const char* dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir);
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string path = std::string(dir) + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> registered() {
    std::vector<std::string> names;
    RwReadGuard g(&g_databases.lock);
    for (int i = 0; i < g_databases.count && i < KYREL_MAX_DATABASES; ++i)
        names.emplace_back(g_databases.names[i]);
    return names;
}

// A log that a checkpoint file says exists (every checkpoint leaves each
// log's file in place before it writes its number) but is gone: the changes
// made since that checkpoint were in it.
int check_log_present(const char* log, const char* checkpoint, char* err, size_t errlen) {
    struct stat st;
    if (stat(checkpoint, &st) != 0 || stat(log, &st) == 0 || errno != ENOENT) return 0;
    set_errf(err, errlen,
             "%s: is missing, but %s records a checkpoint of that log: the changes made since "
             "the checkpoint were logged there",
             log, checkpoint);
    return -1;
}

int check_logs_present(char* err, size_t errlen) {
    if (check_log_present(KYREL_DATA_ROOT "/main.wal", checkpoint_meta_path(), err, errlen) != 0)
        return -1;
    for (const std::string& db : registered()) {
        char log[512], checkpoint[512];
        db_wal_path(db.c_str(), log, sizeof log);
        db_checkpoint_path(db.c_str(), checkpoint, sizeof checkpoint);
        if (check_log_present(log, checkpoint, err, errlen) != 0) return -1;
    }
    return 0;
}

int scan_all_logs(LogEvidence* ev, char* err, size_t errlen) {
    if (scan_log(KYREL_DATA_ROOT "/main.wal", ev, err, errlen) != 0) return -1;
    for (const std::string& db : subdirectories(KYREL_DATABASES_DIR)) {
        char path[512];
        db_wal_path(db.c_str(), path, sizeof path);
        if (scan_log(path, ev, err, errlen) != 0) return -1;
    }
    return 0;
}

bool is_registered(const std::vector<std::string>& dbs, const std::string& name) {
    for (const std::string& d : dbs)
        if (strcasecmp(d.c_str(), name.c_str()) == 0) return true;
    return false;
}

int check_unlisted_databases(const LogEvidence& ev, char* err, size_t errlen) {
    const std::vector<std::string> dbs = registered();
    for (const std::string& dir : subdirectories(KYREL_DATABASES_DIR)) {
        if (is_registered(dbs, dir) || ev.created_databases.count(lower(dir))) continue;
        char path[512];
        db_catalog_path(dir.c_str(), path, sizeof path);
        if (!meta_file_has_body(path)) continue;  // no tables: nothing is hidden
        set_errf(err, errlen, "%s/databases.meta: does not list database %s, whose %s names tables",
                 KYREL_DATA_ROOT, dir.c_str(), path);
        return -1;
    }
    return 0;
}

// What a table directory holds that a table that was never checkpointed
// and has no index would not: "" when nothing, else the file that holds it
// (a segment file, a manifest that names a segment, index definitions or an
// index file).
std::string table_dir_data_file(const std::string& dir) {
    const std::string seg = segment_dir_first_file((dir + "/segments").c_str());
    if (!seg.empty()) return dir + "/segments/" + seg;
    if (meta_file_has_body((dir + "/indexes.meta").c_str())) return dir + "/indexes.meta";
    const std::string idx = index_file_first_in_dir(dir.c_str());
    if (!idx.empty()) return dir + "/" + idx;
    std::string manifest;
    if (read_file_whole((dir + "/manifest.meta").c_str(), &manifest, nullptr, 0) != 0) return "";
    const size_t at = manifest.find("ACTIVE_SEGMENT=");
    if (at == std::string::npos) return "";
    const char* digits = manifest.c_str() + at + 15;
    if (strtoull(digits, nullptr, 10) != 0 || digits[0] != '0') return dir + "/manifest.meta";
    return "";
}

int check_table_dirs(const LogEvidence& ev, char* err, size_t errlen) {
    const std::set<std::string> live_dirs = live_table_dirs();
    for (const std::string& db : registered()) {
        char tables[512], catalog[512];
        db_tables_dir_path(db.c_str(), tables, sizeof tables);
        db_catalog_path(db.c_str(), catalog, sizeof catalog);
        struct stat st;
        const bool missing = stat(catalog, &st) != 0 && errno == ENOENT;
        const bool empty = !missing && file_size_bytes(catalog) == 0;
        for (const std::string& name : subdirectories(tables)) {
            const std::string dir = std::string(tables) + "/" + name;
            if (live_dirs.count(dir)) continue;
            const std::string data = table_dir_data_file(dir);
            if (data.empty()) continue;
            char internal[KYREL_INTERNAL_NAME_SIZE];
            make_internal_table_name(db.c_str(), name.c_str(), internal, sizeof internal);
            if (ev.dropped_tables.count(lower(internal))) continue;
            if (!missing && !empty && ev.created_tables.count(lower(internal))) continue;
            if (missing || empty)
                set_errf(err, errlen,
                         "%s: is %s, but the directory %s holds data of table %s (%s); the "
                         "catalog that listed it was lost",
                         catalog, missing ? "missing" : "empty (0 bytes)", dir.c_str(),
                         name.c_str(), data.c_str());
            else
                set_errf(err, errlen,
                         "%s: does not list table %s, but the directory %s holds its data (%s); "
                         "the catalog is damaged or was replaced by an older copy",
                         catalog, name.c_str(), dir.c_str(), data.c_str());
            return -1;
        }
    }
    return 0;
}

int check_checkpoints(const LogEvidence& ev, char* err, size_t errlen) {
    const uint64_t known = std::max(ev.max_seq, segment_max_loaded_seq());
    auto beyond = [&](const char* path, uint64_t seq) {
        if (seq <= known) return 0;
        set_errf(err, errlen,
                 "%s: checkpoint %llu is beyond every sequence number the logs and segments "
                 "hold (the highest is %llu)",
                 path, static_cast<unsigned long long>(seq),
                 static_cast<unsigned long long>(known));
        return -1;
    };
    if (beyond(checkpoint_meta_path(), g_checkpoint_seq.load()) != 0) return -1;
    for (const std::string& db : registered()) {
        char path[512];
        db_checkpoint_path(db.c_str(), path, sizeof path);
        if (beyond(path, db_checkpoint_get(db.c_str())) != 0) return -1;
    }
    return 0;
}

}  // namespace

int data_dir_check_consistency(char* err, size_t errlen) {
    LogEvidence ev;
    if (check_logs_present(err, errlen) != 0) return -1;
    if (scan_all_logs(&ev, err, errlen) != 0) return -1;
    if (check_unlisted_databases(ev, err, errlen) != 0) return -1;
    if (check_table_dirs(ev, err, errlen) != 0) return -1;
    return check_checkpoints(ev, err, errlen);
}
