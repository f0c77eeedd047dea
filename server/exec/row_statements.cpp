// Row statements (see row_statements.h): parse, resolve the table in the
// Session's database, then read through the SELECT executors or change
// through the change road.
#include "exec/row_statements.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/owned.h"
#include "base/sql_scan.h"
#include "base/stats.h"
#include "base/text_util.h"
#include "exec/row_change.h"
#include "exec/session_scope.h"
#include "query/insert_parse.h"
#include "query/join.h"
#include "query/select_exec.h"
#include "query/select_parse.h"
#include "query/session_cursor.h"
#include "query/sql_statement.h"
#include "query/update_delete_parse.h"
#include "storage/files/row_changes.h"
#include "storage/maps/column_type.h"
#include "storage/maps/int_literal.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"

namespace {

constexpr size_t kKeyCap = 2048;  // primary-key text, 2047 bytes at most

// A statement's rows inserted into a resolved table, all or none: versions
// built from rows canonical for the table's schema (taken over, with their
// prework when there is one).
int insert_rows(const SessionTable& st, VersionedRow* const* versions, int n, RowPrework* prework,
                ChangeGroup* group, char** reply, char* err, size_t errlen)
    REQUIRES(g_checkpoint_lock) {
    if (n < 1) {
        set_err(err, errlen, "no rows to insert");
        return -1;
    }
    // The answer is written before the change is logged: nothing after the
    // log record may allocate.
    char done[48];
    snprintf(done, sizeof done, "{\"ok\":true,\"inserted\":%d}", n);
    ChangeRules rules;
    rules.group = group;
    if (change_insert_versions_locked(st.table, versions, n, rules, err, errlen, prework) != 0)
        return -1;
    return change_statement_done(group, &g_stats.counters.rows_inserted, n, done, reply, err,
                                 errlen);
}

int select_join(const Session* s, const char* sql, char** reply, char* err, size_t errlen) {
    std::unique_ptr<JoinQuery> q(new (std::nothrow) JoinQuery());
    if (!q) {
        set_err(err, errlen, "oom");
        return -1;
    }
    if (parse_select_join_sql(sql, q.get(), err, errlen) != 0) return -1;
    for (char* side : {q->left_table, q->right_table}) {
        SessionTable st;
        if (session_table_resolve(s, side, TableUse::Read, &st, err, errlen) != 0) return -1;
        snprintf(side, sizeof q->left_table, "%s", st.internal);
    }
    return select_join_rows_json(q.get(), reply, err, errlen);
}

// The stored form of the key an UPDATE or DELETE addresses: the parsers
// hand over the literal as written, read here exactly as SELECT reads its
// key literal (trimmed outside the quotes, then unquoted), so the key is the
// one a row holding that value is stored under. 0 with the key; 1 when the
// literal is a number that no key of an integer column equals (1000.5): no
// row has it; -1 with the message (a literal that is no number for an
// integer key names itself).
int statement_key(const Table* t, const char* literal, std::string* key, char* err, size_t errlen)
    REQUIRES(g_checkpoint_lock) {
    const TableSchema& schema = table_schema_settled(*t);
    int c = schema_get_col(&schema, schema.primary_key);
    ColumnType type = c >= 0 ? schema.columns[c].type : COL_TYPE_STRING;
    if (int_literal_check(type, schema.primary_key, literal, err, errlen) != 0) return -1;
    if (pk_key_form(type, literal, PK_FROM_LITERAL, key) != 0) {
        IntLiteral v;
        if (column_type_info(type).integer && int_literal_read(literal, &v) == INT_LITERAL_NUMBER)
            return 1;
        set_errf(err, errlen, "bad value type for column '%s'", schema.primary_key);
        return -1;
    }
    return 0;
}

// A single-table SELECT parsed, held to `supported` when given, and its
// table resolved in the Session's database; nullptr with the message.
std::unique_ptr<SelectQuery> session_select(const Session* s, const char* sql, SessionTable* st,
                                            char* err, size_t errlen,
                                            int (*supported)(const SelectQuery*, char*,
                                                             size_t) = nullptr) {
    std::unique_ptr<SelectQuery> q(new (std::nothrow) SelectQuery());
    if (!q) {
        set_err(err, errlen, "oom");
        return nullptr;
    }
    char table[KYREL_IDENT_SIZE] = "";
    if (parse_select_sql(sql, table, sizeof table, q.get(), err, errlen) != 0) return nullptr;
    if (supported && supported(q.get(), err, errlen) != 0) return nullptr;
    if (session_table_resolve(s, table, TableUse::Read, st, err, errlen) != 0) return nullptr;
    return q;
}

enum class RowKind { Refused, InsertSql, InsertRows, Update, Delete };

// Versions owned until they are handed to the change road.
struct BuiltVersions {
    std::vector<VersionedRow*> rows;
    std::vector<RowValueSpan> spans;  // the reader's value spans of rows, or empty
    BuiltVersions() = default;
    BuiltVersions(const BuiltVersions&) = delete;
    BuiltVersions& operator=(const BuiltVersions&) = delete;
    ~BuiltVersions() {
        for (VersionedRow* v : rows) versioned_row_free(v);
    }
};

}  // namespace

struct RowStatement {
    RowKind kind = RowKind::Refused;
    std::string error;  // set: the statement's answer, whatever the tables hold
    char table[KYREL_INTERNAL_NAME_SIZE] = "";  // the name as written
    // InsertSql: the statement normalised (the reader's norm, or own_text);
    // InsertRows: the row objects.
    const char* text = "";
    CStr own_text;
    StringArray rows;
    // The rows built ahead for `built_for` as it was in `shape`: their
    // versions (canonical and keyed) with their keys' hashes and index
    // values, or the refusal the rows met then.
    Table* built_for = nullptr;
    std::shared_ptr<const TableShape> shape;
    BuiltVersions built;
    RowPrework prework;
    std::string built_error;
    // Update and Delete, as their parsers read them (the key literal as
    // written).
    char key[kKeyCap] = "";
    char where_col[KYREL_IDENT_SIZE] = "";
    StringArray cols, vals;
};

namespace {

RowStatement* new_statement(RowKind kind) {
    RowStatement* st = new (std::nothrow) RowStatement();
    if (st) st->kind = kind;
    return st;
}

// The stored rows of an INSERT for a table of that schema: the statement
// read straight into versions, or JSON row objects validated and keyed. 0, or
// -1 with the refusal, ERR_OOM when memory ran out.
int build_rows(const RowStatement* st, const TableSchema* schema, BuiltVersions* built, char* err,
               size_t errlen) {
    if (st->kind == RowKind::InsertSql) {
        InsertVersions v;
        if (int rc = parse_insert_versions_normalized(st->text, schema, &v, err, errlen)) return rc;
        built->rows.swap(v.rows);
        built->spans.swap(v.spans);
        return 0;
    }
    const int n = st->rows.count;
    std::string canon, key;
    built->rows.reserve((size_t)n);
    for (int i = 0; i < n; i++) {
        if (int rc = row_canonical_with_key(schema, st->rows.items[i], &canon, &key, err, errlen))
            return rc;
        VersionedRow* v = versioned_row_new(0, key.c_str(), canon.c_str(), 0);
        if (!v) return set_oom(err, errlen);
        built->rows.push_back(v);  // room reserved: cannot throw
    }
    return 0;
}

// Builds the rows of an INSERT ahead for its table as it is now: resolved,
// canonical and keyed, or the refusal they meet. Leaves nothing built when
// the table does not resolve or memory runs out: the commit side then does
// it all itself and answers what fails.
void build_rows_ahead(const Session* s, RowStatement* st) {
    SessionTable target;
    char e[256] = "";
    if (session_table_resolve(s, st->table, TableUse::Change, &target, e, sizeof e) != 0) return;
    std::shared_ptr<const TableShape> shape = session_table_shape(target.table);
    if (!shape) return;
    BuiltVersions built;
    try {
        if (int rc = build_rows(st, &shape->schema, &built, e, sizeof e)) {
            if (!e[0] || rc == ERR_OOM) return;
            st->built_error = e;
        }
    } catch (...) {
        return;
    }
    // What the commit side would work out from the rows and the shape alone
    // is worked out here, in parallel with the other connections.
    if (st->built_error.empty())
        row_prework_compute(&shape->schema, shape->indexes, shape->index_count, shape->generation,
                            built.rows.data(), (int)built.rows.size(), &st->prework,
                            built.spans.empty() ? nullptr : built.spans.data());
    st->built.rows.swap(built.rows);
    st->built_for = target.table;
    st->shape = std::move(shape);
}

// The rows built ahead still stand for t: the same slot, and no shape of any
// table changed since they were built.
bool rows_built_fit(const RowStatement* st, const Table* t) {
    return st->shape && st->built_for == t &&
           st->shape->generation == table_shapes_generation();
}

int run_insert(const Session* s, RowStatement* st, ChangeGroup* group, char** reply, char* err,
               size_t errlen) REQUIRES(g_checkpoint_lock) {
    SessionTable target;
    if (session_table_resolve(s, st->table, TableUse::Change, &target, err, errlen) != 0) return -1;
    BuiltVersions built;
    RowPrework* prework = nullptr;
    if (rows_built_fit(st, target.table)) {
        if (!st->built_error.empty()) {
            set_err(err, errlen, st->built_error.c_str());
            return -1;
        }
        built.rows.swap(st->built.rows);
        prework = &st->prework;
    } else {
        std::shared_ptr<const TableShape> shape = session_table_shape(target.table);
        if (!shape) {
            set_err(err, errlen, "oom");
            return -1;
        }
        if (build_rows(st, &shape->schema, &built, err, errlen) != 0) return -1;
    }
    std::vector<VersionedRow*> versions;
    versions.swap(built.rows);  // taken over by the change road
    return insert_rows(target, versions.data(), (int)versions.size(), prework, group, reply, err,
                       errlen);
}

// The table of an UPDATE or DELETE, which address one row by its primary
// key: nullptr with the resolution's message, or not_key when the WHERE
// column is another one.
Table* keyed_target(const Session* s, const RowStatement* st, const char* not_key, char* err,
                    size_t errlen) {
    SessionTable target;
    if (session_table_resolve(s, st->table, TableUse::Change, &target, err, errlen) != 0)
        return nullptr;
    if (strcmp(st->where_col, target.table->schema.primary_key) != 0) {
        set_err(err, errlen, not_key);
        return nullptr;
    }
    return target.table;
}

int run_update(const Session* s, RowStatement* st, ChangeGroup* group, char** reply, char* err,
               size_t errlen) REQUIRES(g_checkpoint_lock) {
    Table* t = keyed_target(s, st, "UPDATE WHERE must be key equality", err, errlen);
    if (!t) return -1;
    const int count = st->cols.count;
    if (normalize_update_values_for_schema(&t->schema, st->cols.items, st->vals.items, count, err,
                                           errlen) != 0)
        return -1;
    std::string stored;
    const int keyed = statement_key(t, st->key, &stored, err, errlen);
    if (keyed < 0) return -1;
    if (keyed == 1) {
        set_err(err, errlen, "row not found");
        return -1;
    }
    ChangeRules rules;
    rules.group = group;
    if (change_update_row_locked(t, stored.c_str(), st->cols.items, st->vals.items, count, rules,
                                 err, errlen) != 0)
        return -1;
    return change_statement_done(group, &g_stats.counters.rows_updated, 1,
                                 "{\"ok\":true,\"updated\":1}", reply, err, errlen);
}

int run_delete(const Session* s, RowStatement* st, ChangeGroup* group, char** reply, char* err,
               size_t errlen) REQUIRES(g_checkpoint_lock) {
    Table* t = keyed_target(s, st, "DELETE supports primary-key equality only", err, errlen);
    if (!t) return -1;
    std::string stored;
    const int keyed = statement_key(t, st->key, &stored, err, errlen);
    if (keyed < 0) return -1;
    ChangeRules rules;
    rules.group = group;
    int deleted = 0;
    if (keyed == 0 &&
        change_delete_row_locked(t, stored.c_str(), rules, &deleted, err, errlen) != 0)
        return -1;
    return change_statement_done(
        group, &g_stats.counters.rows_deleted, deleted,
        deleted ? "{\"ok\":true,\"deleted\":1}" : "{\"ok\":true,\"deleted\":0}", reply, err,
        errlen);
}

// Runs the two steps at once on the calling thread.
int read_and_run(const Session* s, RowStatement* st, char** reply, char* err, size_t errlen)
    REQUIRES(g_checkpoint_lock) {
    *reply = nullptr;
    if (!st) {
        set_err(err, errlen, "oom");
        return -1;
    }
    int rc = exec_row_statement(s, st, nullptr, reply, err, errlen);
    row_statement_free(st);
    return rc;
}

}  // namespace

RowStatement* row_statement_insert_sql(const Session* s, const char* sql, const char* norm) {
    RowStatement* st = new_statement(RowKind::InsertSql);
    if (!st) return nullptr;
    char e[256] = "";
    try {
        const size_t len = sql ? strlen(sql) : 0;
        if (!norm) {
            // The refusals of sql_dup_normalized_dynamic.
            CStr text(sql_dup_normalized_dynamic(sql, e, sizeof e));
            if (!text) {
                st->error = e;
                return st;
            }
            st->own_text = std::move(text);
            st->text = st->own_text.get();
        } else if (len == 0) {
            st->error = "empty SQL";
            return st;
        } else if (len > SQL_MESSAGE_MAX) {
            st->error = "SQL statement exceeds maximum message size";
            return st;
        } else if (!norm[0]) {
            st->error = "empty SQL";
            return st;
        } else {
            st->text = norm;  // the caller keeps it for the statement's life
        }
        if (parse_insert_table_name_normalized(st->text, st->table, sizeof st->table, e,
                                               sizeof e) != 0) {
            st->error = e;
            return st;
        }
    } catch (...) {
        row_statement_free(st);
        return nullptr;
    }
    build_rows_ahead(s, st);
    return st;
}

RowStatement* row_statement_insert_rows(const Session* s, const char* table, char** rows, int n) {
    RowStatement* st = new_statement(RowKind::InsertRows);
    if (!st) {
        free_string_array(rows, n);
        return nullptr;
    }
    st->rows.items = rows;
    st->rows.count = n;
    snprintf(st->table, sizeof st->table, "%s", table ? table : "");
    build_rows_ahead(s, st);
    return st;
}

RowStatement* row_statement_update(const char* sql) {
    RowStatement* st = new_statement(RowKind::Update);
    if (!st) return nullptr;
    char e[256] = "";
    int count = 0;
    if (parse_update_sql(sql, st->table, sizeof st->table, st->key, sizeof st->key, &st->cols.items,
                         &st->vals.items, &count, st->where_col, e, sizeof e) != 0) {
        try {
            st->error = e;
        } catch (...) {
            row_statement_free(st);
            return nullptr;
        }
    }
    st->cols.count = st->vals.count = count;
    return st;
}

RowStatement* row_statement_delete(const char* sql) {
    RowStatement* st = new_statement(RowKind::Delete);
    if (!st) return nullptr;
    char e[256] = "";
    if (parse_delete_sql(sql, st->table, sizeof st->table, st->key, sizeof st->key, st->where_col,
                         sizeof st->where_col, e, sizeof e) != 0) {
        try {
            st->error = e;
        } catch (...) {
            row_statement_free(st);
            return nullptr;
        }
    }
    return st;
}

RowStatement* row_statement_refused(const char* message) {
    RowStatement* st = new_statement(RowKind::Refused);
    if (!st) return nullptr;
    try {
        st->error = message ? message : "";
    } catch (...) {
        row_statement_free(st);
        return nullptr;
    }
    return st;
}

void row_statement_free(RowStatement* st) { delete st; }

int exec_row_statement(const Session* s, RowStatement* st, ChangeGroup* group, char** reply,
                       char* err, size_t errlen) {
    *reply = nullptr;
    if (!st) {
        set_err(err, errlen, "oom");
        return -1;
    }
    if (st->kind == RowKind::Refused || !st->error.empty()) {
        set_err(err, errlen, st->error.c_str());
        return -1;
    }
    switch (st->kind) {
    case RowKind::InsertSql:
    case RowKind::InsertRows: return run_insert(s, st, group, reply, err, errlen);
    case RowKind::Update: return run_update(s, st, group, reply, err, errlen);
    case RowKind::Delete: return run_delete(s, st, group, reply, err, errlen);
    case RowKind::Refused: break;
    }
    set_err(err, errlen, "unsupported action");
    return -1;
}

int exec_check_statement_tables(const char* sql, char* err, size_t errlen) {
    if (!sql) return 0;
    char e[256] = "";
    int rc = 0;
    SessionTable st;
    std::string s = sql;
    normalize_sql_ws(s.data());
    trim_ws(s.data());
    const char* text = s.c_str();
    const SqlStatement kind = sql_statement_of(text);
    if (kind == SQL_STMT_SELECT && sql_find_top_level_ci(text, " JOIN ")) {
        std::unique_ptr<JoinQuery> q(new (std::nothrow) JoinQuery());
        if (!q) return 0;
        rc = parse_select_join_sql(text, q.get(), e, sizeof e);
        // The JOIN parser leaves the sides to the caller.
        if (rc == 0) rc = session_table_name(nullptr, q->left_table, &st, e, sizeof e);
        if (rc == 0) rc = session_table_name(nullptr, q->right_table, &st, e, sizeof e);
    } else if (kind == SQL_STMT_SELECT) {
        std::unique_ptr<SelectQuery> q(new (std::nothrow) SelectQuery());
        if (!q) return 0;
        char table[KYREL_IDENT_SIZE];
        rc = parse_select_sql(text, table, sizeof table, q.get(), e, sizeof e);
    } else if (kind == SQL_STMT_INSERT) {
        char table[KYREL_INTERNAL_NAME_SIZE];
        rc = parse_insert_table_name_sql(text, table, sizeof table, e, sizeof e);
    } else if (kind == SQL_STMT_UPDATE) {
        char table[KYREL_INTERNAL_NAME_SIZE], key[kKeyCap], col[KYREL_IDENT_SIZE];
        StringArray cols, vals;
        rc = parse_update_sql(text, table, sizeof table, key, sizeof key, &cols.items, &vals.items,
                              &cols.count, col, e, sizeof e);
        vals.count = cols.count;
    } else if (kind == SQL_STMT_DELETE) {
        char table[KYREL_INTERNAL_NAME_SIZE], key[kKeyCap], col[KYREL_IDENT_SIZE];
        rc = parse_delete_sql(text, table, sizeof table, key, sizeof key, col, sizeof col, e,
                              sizeof e);
    }
    if (rc == ERR_TABLE_NAME) {
        set_err(err, errlen, e);
        return -1;
    }
    return 0;
}

int exec_select_sql(const Session* s, const char* sql, char** reply, char* err, size_t errlen) {
    return exec_select_sql_join(s, sql, SELECT_JOIN_UNKNOWN, reply, err, errlen);
}

int exec_select_sql_join(const Session* s, const char* sql, SelectJoin join, char** reply,
                         char* err, size_t errlen) {
    *reply = nullptr;
    if (!sql) {
        set_err(err, errlen, "missing sql");
        return -1;
    }
    const bool is_join = join == SELECT_JOIN_UNKNOWN
                             ? sql_find_top_level_ci(sql, " JOIN ") != nullptr
                             : join == SELECT_JOIN_TOP;
    if (is_join) return select_join(s, sql, reply, err, errlen);
    SessionTable st;
    std::unique_ptr<SelectQuery> q = session_select(s, sql, &st, err, errlen);
    if (!q) return -1;
    return select_rows_json(st.internal, st.name, q.get(), reply, err, errlen);
}

int session_cursor_open_select(Session* s, const char* sql, int batch, char** reply, char* err,
                               size_t errlen) {
    if (reply) *reply = nullptr;
    if (!s) {
        set_err(err, errlen, "session required");
        return -1;
    }
    if (!sql || !*skip_ws(sql)) {
        set_err(err, errlen, "missing sql");
        return -1;
    }
    SessionTable st;
    std::unique_ptr<SelectQuery> q =
        session_select(s, sql, &st, err, errlen, session_cursor_query_supported);
    if (!q) return -1;
    return session_cursor_open_table(s, st.internal, st.name, q.get(), batch, reply, err, errlen);
}

int exec_insert_sql(const Session* s, const char* sql, char** reply, char* err, size_t errlen) {
    return read_and_run(s, row_statement_insert_sql(s, sql, nullptr), reply, err, errlen);
}

int exec_update_sql(const Session* s, const char* sql, char** reply, char* err, size_t errlen) {
    return read_and_run(s, row_statement_update(sql), reply, err, errlen);
}

int exec_delete_sql(const Session* s, const char* sql, char** reply, char* err, size_t errlen) {
    return read_and_run(s, row_statement_delete(sql), reply, err, errlen);
}
