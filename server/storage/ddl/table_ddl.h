// Table changes as a whole: create, ALTER TABLE, DROP TABLE, DROP INDEX and
// the protected (system) names; the tables' directories on disk are
// storage/ddl/table_dirs.h. They log, save the catalog and the table's files
// and tell the checkpoint; the slots they change are storage/table/table.h.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cstddef>
#include <cstdint>

#include "storage/ddl/table_dirs.h"
#include "storage/files/checkpoint_lock.h"
#include "storage/maps/schema.h"
#include "storage/table/table.h"

int table_create(const char* internal_name, const TableSchema* schema, char* err, size_t errlen);
// CREATE TABLE as a client or the server makes it: every refusal ("table
// already exists", "too many tables", "invalid table name", a directory left
// by an earlier table that cannot be removed) comes before the WAL record
// (op 1, statement text sql); a failed record refuses the creation with
// nothing changed. Once logged the table is created and the catalog saved; a
// failed catalog save is 0 with the message in warning (the next checkpoint
// writes the catalog, replay creates the table until then). Caller holds
// g_checkpoint_lock.
int table_create_logged(const char* internal_name, const TableSchema* schema, const char* sql,
                        char* warning, size_t warnlen, char* err, size_t errlen)
    REQUIRES(g_checkpoint_lock);
// 1 when the internal name is a system table's (system_table_is_protected on
// its database and table parts): by hand only the local administrator
// changes its rows (session_table_resolve), and it is never altered or
// dropped.
int table_is_protected_internal_name(const char* internal_name);

// Members a rewritten row keeps beside the schema's columns: the name written
// and the member of the old row whose value it takes.
using RowMembersKept = std::vector<std::pair<std::string, std::string>>;
// Builds the row in the new schema's shape (heap text in *out_row): its
// members in the schema's column order, then the members of keep_also (when
// given) that the row has.
int row_rewrite_for_altered_schema(const char* row_json, const TableSchema* new_schema,
                                   const char* rename_from, const char* rename_to,
                                   const char* added_column, const char* default_text,
                                   char** out_row, char* err, size_t errlen,
                                   const RowMembersKept* keep_also = nullptr);
// Caller holds the table's write lock.
int table_rewrite_latest_rows_for_alter(Table* table, const TableSchema* new_schema,
                                        const char* rename_from, const char* rename_to,
                                        const char* added_column, const char* default_text,
                                        char* err, size_t errlen) REQUIRES(table->lock);

// ALTER TABLE operation codes.
enum AlterOp : int32_t {
    ALTER_OP_ADD_COLUMN = 1,
    ALTER_OP_DROP_COLUMN = 2,
    ALTER_OP_RENAME_COLUMN = 3
};

// Writes the record of a change that has passed all its checks; 0, or -1
// with the message in err (the change is then refused, nothing changed).
struct AlterLog {
    int (*write)(void* ctx, char* err, size_t errlen);
    void* ctx;
};

// Who applies an ALTER TABLE (table_apply_alter's replaying). A client
// (ALTER_LIVE); or replay, for a record that a later schema change of the
// table follows in its log (ALTER_REPLAY: each step keeps the members the
// schema does not name, which the later steps may still carry over), or for
// the table's last one (ALTER_REPLAY_LAST: the rows take exactly the shape
// the statement gave them when it was answered, so the text after a restart
// is the text answered before it).
enum AlterReplay : int { ALTER_LIVE = 0, ALTER_REPLAY = 1, ALTER_REPLAY_LAST = 2 };

// Applies one parsed ALTER TABLE: op, the added column (ADD), old and new
// names (DROP uses old_name; RENAME both), the DEFAULT text when has_default.
// Every refusal, the new shape of every row included, is decided before
// log->write is called (under the table's write lock); once it returned 0
// the change is applied and cannot fail. ddl_alter_table_from_sql (internal
// name, statement, replaying, err, log) is this after parse_alter_table_sql;
// it lives with the DDL parser.
//
// Replaying (an AlterReplay), a change the table already has is not
// refused: its row rewrite is made again (a projection onto the schema's
// columns, so doing it twice is harmless), an ADD COLUMN without DEFAULT
// included when it is the table's last change. The catalog may have been
// saved with the change before the rewritten rows were durable; replay then
// brings the rows to the schema.
int table_apply_alter(const char* internal_name, int op, const ColumnDef* added,
                      const char* old_name, const char* new_name, const char* default_text,
                      int has_default, int replaying, char* err, size_t errlen,
                      const AlterLog* log = nullptr);

// Whether DROP TABLE may go ahead, changing nothing: 0 with the table's name
// as stored in `stored`, 1 missing with if_exists, -1 "table not found" /
// "cannot drop system table".
int table_drop_check(const char* internal_name, int if_exists, char* stored, size_t stored_cap,
                     char* err, size_t errlen);
// 0 dropped, 1 missing with if_exists, -1 error; `stored` (may be NULL) gets
// the name as stored, which every later file operation must use. The table's
// files stay on disk: the caller saves the catalog first and then removes
// them with table_remove_files, so that a crash in between finds the table
// either whole (still in the catalog, its segment there) or gone, never half.
int table_drop_internal(const char* internal_name, int if_exists, char* err, size_t errlen,
                        char* stored = nullptr, size_t stored_cap = 0);
// Removes the directory of a table (manifest, index files, segments). 0, or
// -1 with "table dropped from catalog; file cleanup warning: ..." in err.
int table_remove_files(const char* internal_name, char* err, size_t errlen);
// DROP INDEX. Every refusal comes before the record (op 8, written under the
// table's write lock when `logged`: the committer); once it is written,
// or without one (replay), the index is gone. indexes.meta is then rewritten: a failed
// write, or an index file that cannot be removed, is 0 with the message in
// warning (may be NULL), and the next checkpoint writes indexes.meta.
int table_drop_index_internal(const char* internal_name, const char* index_name, int if_exists,
                              int* out_skipped, char* err, size_t errlen, char* warning = nullptr,
                              size_t warnlen = 0, int logged = 0);
// Puts a complete copy of def among t's indexes: in place of the index of
// that name (case-insensitive) when there is one, else after the others,
// with an empty map. The position, or -1 "too many indexes". The caller
// builds the index (or has it rebuilt) and saves indexes.meta.
int table_index_put(Table* t, const IndexDef* def, char* err, size_t errlen) REQUIRES(t->lock);
int resolve_index_target_db(const char* database, const char* index_name, const char* table_name,
                            char* out, size_t capacity, char* err, size_t errlen);
