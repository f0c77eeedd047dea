// Fuzz target: what the door takes against what start-up loads. The input
// is, by its first byte, a whole request, the row of a JSON insert, the rows
// of a batch insert, or the tuples of an SQL INSERT, into a table of every
// column type with two indexes. A request the strict check takes is classified and run through
// the write path as the committer runs it; the rows it stored are then
// checkpointed into a segment and the storage is loaded again as start-up
// loads it. The load must succeed and give back every row byte for byte:
// so whatever the loader refuses, the door refused.
//
// Each row the door took is also read into its canonical form with the
// places of its values, and those places must give the index values that a
// search of the text gives.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/json_check.h"
#include "base/json_text.h"
#include "base/text_util.h"
#include "fuzz_input.h"
#include "query/ddl_parse.h"
#include "query/simple_parse.h"
#include "query/session.h"
#include "runtime/classify.h"
#include "runtime/job_queue.h"
#include "runtime/request_members.h"
#include "runtime/write_path.h"
#include "storage/ddl/checkpoint.h"
#include "storage/ddl/table_ddl.h"
#include "storage/files/catalog.h"
#include "storage/files/db_registry.h"
#include "storage/files/index_file.h"
#include "storage/files/paths.h"
#include "storage/files/row_changes.h"
#include "storage/files/wal.h"
#include "storage/table/index_values.h"
#include "storage/table/table.h"
#include "storage_reset.h"

namespace {

const char* const kTable = "shop__t";

std::string g_dir;                           // the working directory of the target
std::map<std::string, std::string> g_files;  // the empty data directory: path -> bytes

[[noreturn]] void fail(const char* what, const char* detail) {
    fprintf(stderr, "json_door: %s: %s\n", what, detail);
    abort();
}

void mkdirs_for(const std::string& path) {
    for (size_t p = path.find('/'); p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0755);
}

void snapshot(const std::string& dir) {
    std::vector<std::string> stack{dir};
    while (!stack.empty()) {
        std::string d = stack.back();
        stack.pop_back();
        std::unique_ptr<DIR, int (*)(DIR*)> h(opendir(d.c_str()), closedir);
        if (!h) continue;
        while (dirent* e = readdir(h.get())) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            const std::string path = d + "/" + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(path);
                g_files[path + "/"] = "";
            } else {
                std::ifstream in(path, std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                g_files[path] = ss.str();
            }
        }
    }
}

void restore() {
    char err[256];
    remove_path_recursive("kyreldb_data", err, sizeof err);
    for (const auto& [path, bytes] : g_files) {
        mkdirs_for(path);
        if (path.back() != '/') std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
}

void add_index(const char* sql) {
    char err[256] = "", table[64];
    IndexDef def;
    int if_not_exists = 0;
    if (parse_create_index_def(sql, table, sizeof table, &def, &if_not_exists, err, sizeof err))
        fail("index", err);
    Table* t = &g_tables.slots[table_find_index(kTable)];
    RwWriteGuard g(&t->lock);
    t->indexes[t->index_count++] = def;
    if (indexes_meta_save(t, err, sizeof err) != 0 || rebuild_table_indexes(t, err, sizeof err))
        fail("index files", err);
}

void build_data_dir() {
    config_reset_defaults();
    ensure_parent_dirs();
    char err[256] = "";
    if (databases_load(err, sizeof err) != 0 || database_create("shop", err, sizeof err) != 0)
        fail("database", err);
    wal_append_record(WAL_OP_CREATE_DATABASE, next_seq(), "shop", "", "", err, sizeof err);
    const char* create =
        "CREATE TABLE t (id int PRIMARY KEY, s string, n int, d double, b bool, ts timestamp)";
    TableSchema schema{};
    if (parse_create_table_sql(create, &schema, err, sizeof err) != 0 ||
        table_create(kTable, &schema, err, sizeof err) != 0 ||
        catalog_save_db("shop", err, sizeof err) != 0 ||
        wal_append_record(WAL_OP_CREATE_TABLE, next_seq(), kTable, "", create, err, sizeof err))
        fail("table", err);
    add_index("CREATE UNIQUE INDEX t_s ON t (s)");
    add_index("CREATE INDEX t_nd ON t (n DESC, d, b)");
    wal_writer_close();
    snapshot("kyreldb_data");
    kyrel_storage::drop_memory_state();
}

Table* table() {
    const int slot = table_find_index(kTable);
    if (slot < 0) fail("table", "not loaded");
    return &g_tables.slots[slot];
}

// Every key's newest live row text.
std::map<std::string, std::string> stored_rows() {
    Table* t = table();
    RwReadGuard g(&t->lock);
    std::map<std::string, std::string> rows;
    std::set<std::string> seen;
    std::string room;
    for (const VersionedRow* v = t->rows; v; v = v->next) {
        if (!seen.insert(versioned_row_key(v)).second || versioned_row_deleted(v)) continue;
        const char* text = versioned_row_text(v, &room);
        if (!text) fail("row", "no text");
        rows[versioned_row_key(v)] = text;
    }
    return rows;
}

// The places of a taken row's values give the index values a search gives.
void check_spans(const char* row) {
    Table* t = table();
    RwReadGuard g(&t->lock);
    const TableSchema& schema = t->schema;
    std::string canon, key;
    std::vector<RowValueSpan> spans((size_t)schema.column_count);
    char err[256];
    if (row_canonical_with_key(&schema, row, &canon, &key, err, sizeof err, spans.data()) != 0)
        return;
    const char* rows[1] = {canon.c_str()};
    RowIndexValues by_spans, by_search;
    if (row_index_values_compute(&schema, t->indexes, t->index_count, rows, 1, &by_spans,
                                 spans.data()) != 0 ||
        row_index_values_compute(&schema, t->indexes, t->index_count, rows, 1, &by_search) != 0)
        return;
    for (int i = 0; i < t->index_count; i++) {
        const char *a = nullptr, *b = nullptr;
        if (by_spans.full_value(0, i, &a) != by_search.full_value(0, i, &b) || strcmp(a, b) != 0 ||
            by_spans.unique_value(0, i, &a) != by_search.unique_value(0, i, &b) ||
            strcmp(a, b) != 0)
            fail("index values from the value places differ", canon.c_str());
    }
}

// The rows of an insert request as the write path takes them.
void check_request_rows(const Job* job) {
    if (job->kind == JOB_BATCH_INSERT) {
        StringArray rows;
        if (json_value_array_objects_raw(job_member(job, "rows").at, &rows.items, &rows.count))
            return;
        for (int i = 0; i < rows.count; i++) check_spans(rows.items[i]);
    } else {
        char* data = nullptr;
        if (json_value_object_raw(job_member(job, "data").at, &data) == 0 && data)
            check_spans(data);
        free(data);
    }
}

void remove_dir() {
    if (g_dir.empty()) return;
    char err[256];
    if (chdir("/") == 0) remove_path_recursive(g_dir.c_str(), err, sizeof err);
}

}  // namespace

// Durability is not what is fuzzed here: the target's own no-op syncs take
// the place of the C library's.
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kyrel_fuzz_XXXXXX";
    if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) fail("temp dir", tmpl.c_str());
    g_dir = tmpl;
    atexit(remove_dir);
    build_data_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string input = kyrel_fuzz::text(data + 1, size - 1);
    std::string request;
    switch (data[0] % 4) {
    case 0: request = input; break;
    case 1: request = R"({"action":"insert","table":"t","data":)" + input + "}"; break;
    case 2: request = R"({"action":"batch_insert","table":"t","rows":[)" + input + "]}"; break;
    default: {  // the tuples of an SQL INSERT, whose rows the server writes itself
        const std::string sql = "INSERT INTO t (id, s, n, d, b, ts) VALUES " + input;
        request = R"({"action":"sql","sql":")" + json_escaped(sql.c_str()) + "\"}";
        break;
    }
    }
    char err[256];
    if (json_request_check(request.data(), request.size(), request.size(), err, sizeof err) != 0)
        return 0;
    Job* job = parse_request(request.c_str());
    if (!job) return 0;
    if (job->kind != JOB_INSERT && job->kind != JOB_BATCH_INSERT) {
        job_free(job);
        return 0;
    }
    restore();
    if (kyrel_storage::load_storage(err, sizeof err) != 0) fail("load of the empty table", err);
    check_request_rows(job);
    Session session{};
    strcpy(session.current_database, "shop");
    session.authenticated = 1;
    job->session = &session;
    write_read_ahead(job);
    {
        KyMutexLock g(g_checkpoint_lock);
        apply_write_job(job, nullptr);
    }
    const bool taken = job->response && strncmp(job->response, "{\"ok\":true", 10) == 0;
    job_free(job);
    if (taken) {
        const std::map<std::string, std::string> before = stored_rows();
        {
            KyMutexLock g(g_checkpoint_lock);
            if (checkpoint_all_tables(err, sizeof err) != 0) fail("checkpoint", err);
        }
        kyrel_storage::drop_memory_state();
        if (kyrel_storage::load_storage(err, sizeof err) != 0)
            fail("start-up refused what the door took", err);
        if (stored_rows() != before) fail("rows", "loaded back other than stored");
    }
    kyrel_storage::drop_memory_state();
    return 0;
}
