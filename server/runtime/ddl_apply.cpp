// Schema changes applied by the committer.
//
// One contract, as for rows: everything that can refuse a statement is
// decided before its log record is written; a record that cannot be written
// and synced refuses the statement with nothing changed, live or on disk;
// once it is written the change is applied and answered ok. A later step
// that fails (the catalog save, the removal of a dropped table's files) does
// not undo it: the answer carries a "warning" member, and the next
// checkpoint or start-up settles it (the checkpoint writes the catalogs
// before it cuts the logs; replay applies the record again).
//
// ALTER TABLE and DROP TABLE then ask the checkpoint thread for a checkpoint
// (the tables changed since the last one), so the logs soon hold no record
// older than the catalog. CREATE INDEX and DROP INDEX log one index record
// each (the index name, and for a creation its statement); indexes.meta and
// the .idx files follow it, and a failed indexes.meta write is settled by the
// next checkpoint (replay applies the record until then).
#include "runtime/ddl_apply.h"
#include "runtime/request_members.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "base/stats.h"
#include "base/text_util.h"
#include "exec/session_scope.h"
#include "query/ddl_parse.h"
#include "query/session.h"
#include "runtime/job_queue.h"
#include "runtime/reply_text.h"
#include "storage/ddl/checkpoint.h"
#include "storage/ddl/table_ddl.h"
#include "storage/files/catalog.h"
#include "storage/files/db_registry.h"
#include "storage/files/index_build.h"
#include "storage/files/index_file.h"
#include "storage/files/wal.h"
#include "storage/maps/ident.h"
#include "storage/maps/sec_index.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

constexpr size_t kMsgSize = 256;

// A name member of a JSON action, checked like the same name in SQL (so a
// "table" of "other__t" cannot reach another database's table).
// MEMBER_PRESENT, MEMBER_ABSENT, or MEMBER_REFUSED (message in msg).
MemberRead json_name_member(const Job* job, const char* key, IdentLabel label, char* out,
                            size_t cap, char* msg, size_t msglen) {
    char* v = nullptr;
    if (json_value_string_alloc(job_member(job, key), &v) != 0 || !v) return MEMBER_ABSENT;
    CStr value(v);
    if (copy_ident_checked(out, cap, value.get(), label, msg, msglen) != 0) return MEMBER_REFUSED;
    return MEMBER_PRESENT;
}

// Appends text to the warning in w ("; " between two).
void add_warning(char* w, size_t cap, const char* text) {
    if (!text || !*text || cap == 0) return;
    size_t n = strnlen(w, cap - 1);
    for (const char* part : {n ? "; " : "", text}) {
        size_t len = strlen(part);
        if (len > cap - 1 - n) len = cap - 1 - n;  // a long warning is cut, never overrun
        memcpy(w + n, part, len);
        n += len;
    }
    w[n] = '\0';
}

// After an applied ALTER or DROP TABLE the checkpoint thread is asked for a
// checkpoint, so that the logs soon hold no record older than the catalog.
// Nothing waits for it: until it is done, replay applies the record again
// (a replayed ALTER rewrites the rows idempotently, a replayed DROP drops),
// which is what a crash right after the answer needs anyway.
//
// One such record at a time may wait in the logs: replay applies an ALTER
// against the newest catalog, which is only sound while no other schema
// change of the table lies between them. So an ALTER TABLE first waits for
// the checkpoint the previous ALTER or DROP asked for. It lets go of
// g_checkpoint_lock meanwhile (the committer has written and linked
// every change before it: a group is flushed before any other job), so the
// writes queued behind it wait, but the checkpoint and the readers go on.
uint64_t g_schema_ticket = 0;  // committer only

void checkpoint_after_schema_change() { g_schema_ticket = checkpoint_request_ticket(); }

void wait_for_schema_checkpoint() REQUIRES(g_checkpoint_lock) {
    if (!g_schema_ticket) return;
    const uint64_t ticket = g_schema_ticket;
    g_schema_ticket = 0;
    char ignored[kMsgSize];
    g_checkpoint_lock.unlock();
    checkpoint_wait_ticket(ticket, ignored, sizeof ignored);
    g_checkpoint_lock.lock();
}

// The ALTER TABLE record, written by table_apply_alter once every check and
// every row's new shape passed.
struct AlterRecord {
    const char* table;
    const char* sql;
};

int write_alter_record(void* ctx, char* err, size_t errlen) {
    const auto* r = static_cast<const AlterRecord*>(ctx);
    return wal_append_record(WAL_OP_ALTER_TABLE, next_seq(), r->table, "", r->sql, err, errlen);
}

}  // namespace

char* ddl_handle_alter_table(Job* job, char* msg, size_t msglen) {
    const char* sql = job->request.sql;
    if (!sql) {
        set_err(msg, msglen, "missing sql");
        return nullptr;
    }
    auto cmd = std::make_unique<AlterTableCmd>();
    if (parse_alter_table_sql(sql, cmd.get(), msg, msglen) != 0) return nullptr;
    const char* db = session_database(job->session);
    SessionTable st;
    if (session_table_name(job->session, cmd->table, &st, msg, msglen) != 0) return nullptr;
    // Built before the change: nothing that can throw follows it.
    const std::string done = "{\"ok\":true,\"message\":\"table altered\",\"database\":\"" +
                             json_escaped(db) + "\",\"table\":\"" + json_escaped(cmd->table) +
                             "\"}";
    wait_for_schema_checkpoint();
    AlterRecord rec{st.internal, sql};
    const AlterLog log{write_alter_record, &rec};
    if (ddl_alter_table_from_sql(st.internal, sql, 0, msg, msglen, &log) != 0) return nullptr;
    stats_add(&g_stats.counters.total_writes, 1);
    checkpoint_after_schema_change();
    return reply_copy(done);
}

char* ddl_handle_drop_table(Job* job, char* msg, size_t msglen) {
    char table[64] = {0};
    int if_exists = 0;
    const char* sql = job->request.sql;
    if (sql) {
        if (parse_drop_table_sql(sql, table, sizeof table, &if_exists, msg, msglen) != 0)
            return nullptr;
    } else {
        MemberRead r =
            json_name_member(job, "table", IDENT_TABLE_NAME, table, sizeof table, msg, msglen);
        if (r == MEMBER_REFUSED) return nullptr;
        if (r == MEMBER_ABSENT) {
            set_err(msg, msglen, "missing table or sql");
            return nullptr;
        }
    }
    const char* db = session_database(job->session);
    SessionTable st;
    if (session_table_name(job->session, table, &st, msg, msglen) != 0) return nullptr;
    // Both answers are built before the change: nothing that can throw follows it.
    const std::string head = "{\"ok\":true,\"message\":\"table dropped\",\"database\":\"" +
                             json_escaped(db) + "\",\"table\":\"" + json_escaped(table) +
                             "\",\"skipped\":";
    const std::string done = head + "false}", skipped_done = head + "true}";
    // Every file operation from here on uses the name as stored, whatever
    // the spelling of the statement.
    char stored[KYREL_INTERNAL_NAME_SIZE];
    int rc = table_drop_check(st.internal, if_exists, stored, sizeof stored, msg, msglen);
    if (rc < 0) return nullptr;
    if (rc == 1) return reply_copy(skipped_done);
    if (wal_append_record(WAL_OP_DROP_TABLE, next_seq(), stored, "", "", msg, msglen) != 0)
        return nullptr;
    // Logged: the table is gone from here on (the check above holds, as
    // tables change only under g_checkpoint_lock).
    char e[kMsgSize] = "";
    table_drop_internal(stored, 1, e, sizeof e);
    stats_add(&g_stats.counters.total_writes, 1);
    char warning[kMsgSize] = "";
    char sdb[64], stable[KYREL_INTERNAL_NAME_SIZE];
    split_internal_table_name(stored, sdb, sizeof sdb, stable, sizeof stable);
    e[0] = '\0';
    if (catalog_save_db(sdb, e, sizeof e) != 0) {
        // The files stay while the catalog on disk still names the table;
        // replay drops it again, and a new table of the name removes them.
        add_warning(warning, sizeof warning, e);
    } else if (table_remove_files(stored, e, sizeof e) != 0) {
        add_warning(warning, sizeof warning, e);
    }
    checkpoint_after_schema_change();
    return reply_with_warning(done, warning);
}

char* ddl_handle_create_index(Job* job, char* msg, size_t msglen) {
    const char* sql = job->request.sql;
    if (!sql) {
        set_err(msg, msglen, "missing sql");
        return nullptr;
    }
    auto def = std::make_unique<IndexDef>();
    char table[64];
    int if_not_exists = 0;
    if (parse_create_index_def(sql, table, sizeof table, def.get(), &if_not_exists, msg, msglen) !=
        0)
        return nullptr;
    SessionTable st;
    if (session_table_resolve(job->session, table, TableUse::Read, &st, msg, msglen) != 0)
        return nullptr;
    Table* t = st.table;
    RwWriteGuard g(&t->lock);
    if (t->dropped || !t->schema.name[0]) {
        set_err(msg, msglen, "table not found");
        return nullptr;
    }
    for (int i = 0; i < def->column_count; i++) {
        if (schema_get_col(&t->schema, def->columns[i].name) < 0) {
            set_errf(msg, msglen, "unknown index column '%s'", def->columns[i].name);
            return nullptr;
        }
        for (int j = 0; j < i; j++) {
            if (strcasecmp(def->columns[i].name, def->columns[j].name) == 0) {
                set_err(msg, msglen, "duplicate column in index definition");
                return nullptr;
            }
        }
    }
    if (table_find_indexdef(t, def->name) >= 0) {
        if (if_not_exists)
            return reply_copy(
                "{\"ok\":true,\"message\":\"index already exists\",\"skipped\":true}");
        set_err(msg, msglen, "index already exists");
        return nullptr;
    }
    if (t->index_count >= KYREL_MAX_INDEXES) {
        set_err(msg, msglen, "too many indexes");
        return nullptr;
    }
    // The new index's values, computed once, serve the unique check here and
    // the index's map and file once it is added.
    IndexBuild build;
    if (index_build_prepare(t, def.get(), &build, msg, msglen) != 0) return nullptr;
    // Every refusal is decided: the record makes the index, and nothing
    // after it takes the index back.
    if (wal_append_record(WAL_OP_INDEX, next_seq(), t->schema.name, def->name, sql, msg, msglen) !=
        0)
        return nullptr;
    const int pos = table_index_put(t, def.get(), msg, msglen);  // checked above: cannot fail
    if (pos < 0) return nullptr;
    char warning[kMsgSize] = "";
    char e[kMsgSize] = "";
    if (!run_unless_oom([&] {
            t->lock.assert_held();  // g, above
            bool listed = true;
            if (indexes_meta_save(t, e, sizeof e) != 0) {
                // Until a checkpoint writes it, replay makes the index again;
                // its .idx file waits for the list that names it.
                add_warning(warning, sizeof warning, e);
                checkpoint_note_rows_rewritten(t);
                listed = false;
            }
            e[0] = '\0';
            // A map that cannot be filled leaves the maps invalid and a file
            // that cannot be written leaves the files stale: both are
            // rebuilt, and the index is used meanwhile through them.
            if (index_build_finish(t, pos, &build, e, sizeof e, listed) != 0)
                add_warning(warning, sizeof warning, e);
        })) {
        add_warning(warning, sizeof warning, "oom");
        sec_index_maps_mark_invalid(t);
        index_files_mark_stale(t, "oom while building a new index");
        checkpoint_note_rows_rewritten(t);
    }
    return reply_with_warning("{\"ok\":true,\"message\":\"index created\"}", warning);
}

char* ddl_handle_drop_index(Job* job, char* msg, size_t msglen) {
    char index[64] = {0}, table[64] = {0};
    int if_exists = 0;
    const char* sql = job->request.sql;
    if (sql) {
        if (parse_drop_index_sql(sql, index, sizeof index, table, sizeof table, &if_exists, msg,
                                 msglen) != 0)
            return nullptr;
    } else {
        MemberRead r =
            json_name_member(job, "index", IDENT_INDEX_NAME, index, sizeof index, msg, msglen);
        if (r == MEMBER_REFUSED) return nullptr;
        if (r == MEMBER_ABSENT) {
            set_err(msg, msglen, "missing index or sql");
            return nullptr;
        }
        if (json_name_member(job, "table", IDENT_TABLE_NAME, table, sizeof table, msg, msglen) ==
            MEMBER_REFUSED)
            return nullptr;
    }
    // A named table is checked like every written name; without one, the
    // owner is searched among the Session database's tables.
    SessionTable st;
    if (table[0] && session_table_name(job->session, table, &st, msg, msglen) != 0) return nullptr;
    char internal[KYREL_INTERNAL_NAME_SIZE];
    int resolved = resolve_index_target_db(session_database(job->session), index, st.name, internal,
                                           sizeof internal, msg, msglen);
    // IF EXISTS also tolerates a named table that does not exist.
    if (resolved != 0 || (if_exists && table_find_index(internal) < 0)) {
        if (if_exists)
            return reply_copy("{\"ok\":true,\"message\":\"index not found\",\"skipped\":true}");
        return nullptr;
    }
    // Built before the change: nothing that can throw follows it.
    const std::string head = "{\"ok\":true,\"message\":\"index dropped\",\"index\":\"" +
                             json_escaped(index) + "\",\"skipped\":";
    const std::string done = head + "false}", skipped_done = head + "true}";
    int skipped = 0;
    char warning[kMsgSize] = "";
    if (table_drop_index_internal(internal, index, if_exists, &skipped, msg, msglen, warning,
                                  sizeof warning, 1) != 0)
        return nullptr;
    if (skipped) return reply_copy(skipped_done);
    stats_add(&g_stats.counters.total_writes, 1);
    return reply_with_warning(done, warning);
}
