// SELECT execution: access-path choice (primary key, composite index,
// single-column index, scan; the paths' pieces are in select_plan.cpp),
// streaming of SELECT *, the scans that read rows in place (projection,
// aggregates and groups, ORDER BY with its top-N heap) and the plain path
// that copies rows out (the reference of the scans). See select_exec.h for
// the reply shape.
//
// Locking: the table's read lock is held while versions are read (the fast
// key reply, each streaming pass or scan, the in-memory composite-index scan
// and the row collection). A projection and an ORDER BY reply are written
// under it from the stored texts; aggregate replies are written after it from
// the accumulators' own copies. Candidate rows are re-checked against the
// WHERE clause under the lock because rows may change after the index look-up.
// A large table's scan is split into parts that run on helper threads while
// the request's thread holds the read lock, and all of them end before it is
// released (parallel_scan.h); their results are combined in walk order.
#include "query/select_exec.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include <strings.h>

#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "base/text_util.h"
#include "query/aggregate.h"
#include "query/order_by.h"
#include "query/parallel_scan.h"
#include "query/row_read.h"
#include "query/row_reply.h"
#include "query/scalar_window.h"
#include "storage/files/index_file.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

// Candidate key list owned by one SELECT.
struct KeyList {
    char** keys = nullptr;
    int count = 0;
    bool present = false;  // an index produced a list (possibly empty)
    KeyList() = default;
    KeyList(const KeyList&) = delete;
    KeyList& operator=(const KeyList&) = delete;
    ~KeyList() { reset(); }
    void reset() {
        free_string_array(keys, count);
        keys = nullptr;
        count = 0;
        present = false;
    }
};

// Working rows owned by one SELECT.
struct RowSet {
    SelectRow* rows = nullptr;
    int count = 0;
    int capacity = 0;
    RowSet() = default;
    RowSet(const RowSet&) = delete;
    RowSet& operator=(const RowSet&) = delete;
    ~RowSet() { free_select_rows(rows, count); }
};

bool is_plain_star(const SelectQuery* q) {
    return q->select_star && !q->has_group_by && !q->has_aggregate && !q->has_window &&
           !q->order_by[0];
}

bool version_live(const VersionedRow* v) { return v && versioned_row_live(v); }

// The text of the live version v, written into room when the version holds
// it compact (valid until room is next used); NULL with "oom" in err when
// memory ran out writing it out. A live row is never passed over: a row
// missing from an answer would be a wrong answer.
const char* live_row_text(const VersionedRow* v, std::string* room, char* err, size_t errlen) {
    const char* json = versioned_row_text(v, room);
    if (!json) set_oom(err, errlen);
    return json;
}

// live_row_text, read into fields: a text written out of a compact version
// comes with where its members lie, so it is not walked again.
const char* read_live_row(const VersionedRow* v, std::string* room, RowFields* fields, char* err,
                          size_t errlen) {
    RowShapeSpans spans;
    const char* json = versioned_row_text_shaped(v, room, &spans);
    if (!json) {
        set_oom(err, errlen);
        return nullptr;
    }
    if (versioned_row_held_compact(v))
        fields->read_shaped(json, spans);
    else
        fields->read(json);
    return json;
}

// Visits the newest version of every key of the primary-key map in walk
// order (pk_walk_buckets over every bucket). fn returns 0 to go on, 1 to
// stop, -1.
template <typename Fn>
int visit_pk_map(Table* t, Fn&& fn) REQUIRES_SHARED(t->lock) {
    return pk_walk_buckets(&t->pk_map, 0, t->pk_map.bucket_count, fn);
}

}  // namespace

// ---- rows -------------------------------------------------------------------

namespace {

// Appends the row of key with its heap text copy, owned from here on (freed
// when it cannot be appended; NULL: memory ran out making it). 0; -1 "oom".
int append_select_row_copy(SelectRow** rows, int* count, int* capacity, const char* key, char* copy,
                           char* err, size_t errlen) {
    CStr hold(copy);
    if (!rows || !count || !capacity) return -1;
    if (*count >= *capacity) {
        int cap = *capacity == 0 ? 32 : *capacity * 2;
        if (cap <= *capacity) {
            set_err(err, errlen, "oom");
            return -1;
        }
        SelectRow* grown = static_cast<SelectRow*>(std::realloc(*rows, sizeof(SelectRow) * cap));
        if (!grown) {
            set_err(err, errlen, "oom");
            return -1;
        }
        *rows = grown;
        *capacity = cap;
    }
    if (!copy) {
        set_err(err, errlen, "oom");
        return -1;
    }
    SelectRow* r = &(*rows)[*count];
    snprintf(r->key, sizeof r->key, "%s", key);
    r->row_json = hold.release();
    *count += 1;
    return 0;
}

}  // namespace

int append_select_row_from_version(SelectRow** rows, int* count, int* capacity,
                                   const VersionedRow* version, char* err, size_t errlen) {
    if (!version_live(version)) return 0;
    return append_select_row_copy(rows, count, capacity, versioned_row_key(version),
                                  versioned_row_text_dup(version), err, errlen);
}

int append_projected_row_json(char** data, uint64_t* capacity, uint64_t* length,
                              const TableSchema* schema, const SelectQuery* query,
                              const char* row_json, char* err, size_t errlen) {
    if (!query) return -1;
    if (query->select_star)
        return json_buf_append_str(data, capacity, length, row_json ? row_json : "null", err,
                                   errlen);
    if (json_buf_append(data, capacity, length, "{", 1, err, errlen) != 0) return -1;
    int first = 1;
    for (int i = 0; i < query->column_count && i < SELECT_MAX_ITEMS; ++i) {
        char* raw = nullptr;
        if (select_expr_value_raw(schema, query, i, row_json, &raw, err, errlen) != 0) {
            std::free(raw);
            return -1;
        }
        CStr hold(raw);
        if (append_json_key_raw(data, capacity, length, &first, query->label[i], raw, err,
                                errlen) != 0)
            return -1;
    }
    return json_buf_append(data, capacity, length, "}", 1, err, errlen);
}

// ---- streaming --------------------------------------------------------------

namespace {

// Streams the live versions that visit() yields into a fresh reply.
template <typename Visit>
SelectStep stream_rows(Table* t, const TableSchema* schema, const char* table_name,
                       const SelectQuery* query, Visit&& visit, char** out, char* err,
                       size_t errlen) {
    CStr esc(json_escape_string(table_name ? table_name : ""));
    if (!esc) {
        set_err(err, errlen, "oom");
        return SELECT_STEP_ERROR;
    }
    JsonBuf b;
    JsonBufGuard guard{b};
    if (open_table_rows_reply(&b, JSON_BUF_INITIAL, esc.get(), err, errlen) != 0)
        return SELECT_STEP_ERROR;
    int written = 0;
    int rc;
    std::string room;  // the row being written, one at a time
    {
        RwReadGuard g(&t->lock);
        rc = visit([&](const VersionedRow* v) -> int {
            if (query->limit >= 0 && written >= query->limit) return 1;
            if (!version_live(v)) return 0;
            const char* json = live_row_text(v, &room, err, errlen);
            if (!json) return -1;
            if (query->has_where) {
                SelectMatch m = select_row_matches_where(schema, query, json, err, errlen);
                if (m == SELECT_MATCH_ERROR) return -1;
                if (m == SELECT_MATCH_NO) return 0;
            }
            return append_raw_row_json_to_result(&b.data, &b.capacity, &b.length, &written, json,
                                                 err, errlen) == 0
                       ? 0
                       : -1;
        });
    }
    if (rc < 0 || close_table_rows_reply(&b, out, err, errlen) != 0) return SELECT_STEP_ERROR;
    return SELECT_STEP_DONE;
}

}  // namespace

SelectStep select_all_stream_pk_map_json(Table* table, const TableSchema* schema,
                                         const char* table_name, const SelectQuery* query,
                                         char** out, char* err, size_t errlen) {
    if (out) *out = nullptr;
    if (!table || !query || !out) return SELECT_STEP_ERROR;
    {
        RwReadGuard g(&table->lock);
        if (!table->pk_map.buckets) return SELECT_STEP_NOT_APPLICABLE;
    }
    return stream_rows(
        table, schema, table_name, query,
        [&](auto&& fn) {
            table->lock.assert_held_shared();  // stream_rows holds it
            if (!table->pk_map.buckets) return 0;
            return visit_pk_map(table, [&](const VersionedRow* v) { return fn(v); });
        },
        out, err, errlen);
}

SelectStep select_all_stream_index_keys_json(Table* table, const TableSchema* schema,
                                             const char* table_name, const SelectQuery* query,
                                             char* const* keys, int count, char** out, char* err,
                                             size_t errlen) {
    if (out) *out = nullptr;
    if (!table || !query || !out) return SELECT_STEP_ERROR;
    if ((!keys && count > 0) || count < 0) return SELECT_STEP_NOT_APPLICABLE;
    {
        RwReadGuard g(&table->lock);
        if (!table->pk_map.buckets) return SELECT_STEP_NOT_APPLICABLE;
    }
    return stream_rows(
        table, schema, table_name, query,
        [&](auto&& fn) {
            table->lock.assert_held_shared();  // stream_rows holds it
            if (!table->pk_map.buckets) return 0;
            for (int i = 0; i < count; ++i) {
                int r = fn(pk_latest_map_get(table, keys[i]));
                if (r != 0) return r < 0 ? -1 : 1;
            }
            return 0;
        },
        out, err, errlen);
}

// ---- the statement ----------------------------------------------------------

namespace {

// One SELECT on its way through the access paths: the table, the name the
// reply shows (and its escaped text), the primary-key look-up, the private
// schema copy and the candidate keys an index gave.
struct SelectRun {
    const SelectQuery* query = nullptr;
    Table* t = nullptr;
    const char* shown = nullptr;
    CStr esc;
    bool plain = false;
    bool pk_lookup = false;
    bool key_ok = false;   // key holds the looked-up key in its stored form
    bool ordered = false;  // an ordered tree may answer (select_ordered_applies)
    // True while visit_rows hands out rows from an ordered tree, in the
    // answer's order (a tree may still decline under the lock).
    mutable bool in_tree_order = false;
    // The tree declined under this hold of the lock (split_parts asked it):
    // visit_rows goes straight to the walk.
    mutable bool tree_declined = false;
    char key[SELECT_ROW_KEY_MAX] = {0};
    std::unique_ptr<TableSchema> schema;
    KeyList list;
};

// Finds the table and prepares the run. 0; -1 "table not found" or "oom".
int open_run(const char* internal_name, const char* table_name, const SelectQuery* query,
             SelectRun* run, char* err, size_t errlen) {
    if (!query || !internal_name) {
        set_err(err, errlen, "table not found");
        return -1;
    }
    int idx = table_find_index(internal_name);
    if (idx < 0) {
        set_err(err, errlen, "table not found");
        return -1;
    }
    run->query = query;
    run->t = &g_tables.slots[idx];
    run->shown = table_name && *table_name ? table_name : internal_name;
    run->esc.reset(json_escape_string(run->shown));
    if (!run->esc) {
        set_err(err, errlen, "oom");
        return -1;
    }
    run->plain = is_plain_star(query);
    return 0;
}

// The whole reply of a look-up by one primary key: that row (n bytes at
// row) or no row. Built in one piece; nullptr when out of memory.
char* single_row_reply(const char* esc, const char* row, size_t n) {
    static const char kHead[] = "{\"ok\":true,\"table\":\"";
    static const char kMid[] = "\",\"rows\":[";
    static const char kTail[] = "]}";
    const size_t e = strlen(esc);
    const size_t h = sizeof kHead - 1, m = sizeof kMid - 1, t = sizeof kTail - 1;
    char* reply = static_cast<char*>(std::malloc(h + e + m + n + t + 1));
    if (!reply) return nullptr;
    char* w = reply;
    memcpy(w, kHead, h);
    w += h;
    memcpy(w, esc, e);
    w += e;
    memcpy(w, kMid, m);
    w += m;
    if (n) memcpy(w, row, n);
    w += n;
    memcpy(w, kTail, t + 1);
    return reply;
}

// Under one hold of the read lock: the table must still stand, the
// primary-key look-up is decided, and a plain SELECT * of one key is answered
// at once (DONE). Any other query takes a copy of the schema for the paths
// that follow (NOT_APPLICABLE).
SelectStep try_primary_key(SelectRun* run, char** out, char* err, size_t errlen) {
    const SelectQuery* query = run->query;
    Table* t = run->t;
    char* reply = nullptr;
    std::string room;  // the looked-up row's text, read under the lock
    {
        RwReadGuard g(&t->lock);
        if (t->dropped || !t->schema.name[0]) {
            set_err(err, errlen, "table not found");
            return SELECT_STEP_ERROR;
        }
        if (select_where_literals_check(&t->schema, query, err, errlen) != 0)
            return SELECT_STEP_ERROR;
        run->pk_lookup = query->has_where && query->pred_count == 1 &&
                         strcmp(query->pred_op[0], "=") == 0 && t->schema.primary_key[0] &&
                         strcasecmp(query->pred_col[0], t->schema.primary_key) == 0;
        if (run->pk_lookup)
            run->key_ok =
                select_pk_lookup_key(t, query->pred_value[0], run->key, sizeof run->key) == 0;
        if (!run->pk_lookup || !run->plain || !t->pk_map.buckets) {
            // The paths that follow read the schema from a private copy.
            run->schema.reset(new (std::nothrow) TableSchema(t->schema));
            if (!run->schema) {
                set_err(err, errlen, "oom");
                return SELECT_STEP_ERROR;
            }
            return SELECT_STEP_NOT_APPLICABLE;
        }
        // One map look-up; the WHERE re-check decides with the typed compare.
        // The reply is written from the stored text while the lock holds it.
        VersionedRow* v =
            run->key_ok && query->limit != 0 ? pk_latest_map_get(t, run->key) : nullptr;
        const char* row = nullptr;
        if (version_live(v)) {
            const char* json = live_row_text(v, &room, err, errlen);
            if (!json) return SELECT_STEP_ERROR;
            SelectMatch m = select_row_matches_where(&t->schema, query, json, err, errlen);
            if (m == SELECT_MATCH_ERROR) return SELECT_STEP_ERROR;
            if (m == SELECT_MATCH_YES) row = json;
        }
        reply = single_row_reply(run->esc.get(), row, row ? strlen(row) : 0);
    }
    if (!reply) {
        set_err(err, errlen, "oom");
        return SELECT_STEP_ERROR;
    }
    *out = reply;
    return SELECT_STEP_DONE;
}

// Candidate keys from an index. An index never changes the answer: when it
// cannot serve the predicate (or its look-up fails) the scan decides. Nor is
// one used for a WHERE naming a column the schema lacks (another case, say):
// checking a row reports that, which no candidates would hide.
void find_index_candidates(SelectRun* run) {
    const SelectQuery* query = run->query;
    if (run->pk_lookup || !query->has_where || query->pred_count < 1) return;
    for (int k = 0; k < query->pred_count && k < SELECT_MAX_PREDICATES; ++k)
        if (schema_get_col(run->schema.get(), query->pred_col[k]) < 0) return;
    KeyList& list = run->list;
    char msg[256] = {0};
    if (lookup_keys_from_composite_index(run->t, query, &list.keys, &list.count, msg, sizeof msg) ==
        SELECT_STEP_DONE) {
        list.present = true;
        return;
    }
    list.reset();
    if (query->pred_count != 1 || strcmp(query->pred_op[0], "=") != 0) return;
    if (lookup_keys_from_index(run->t, query->pred_col[0], "=", query->pred_value[0], &list.keys,
                               &list.count, msg, sizeof msg) == 0)
        list.present = true;
    else
        list.reset();
}

// SELECT * streamed over the candidates, else over the primary-key map.
SelectStep stream_plain(const SelectRun& run, char** out, char* err, size_t errlen) {
    if (run.list.present)
        return select_all_stream_index_keys_json(run.t, run.schema.get(), run.shown, run.query,
                                                 run.list.keys, run.list.count, out, err, errlen);
    if (run.ordered)
        return stream_rows(
            run.t, run.schema.get(), run.shown, run.query,
            [&](auto&& fn) {
                run.t->lock.assert_held_shared();  // stream_rows holds it
                int r = select_ordered_visit(run.t, run.query, fn, err, errlen);
                if (r != 1) return r;
                return run.t->pk_map.buckets ? visit_pk_map(run.t, fn) : 0;
            },
            out, err, errlen);
    return select_all_stream_pk_map_json(run.t, run.schema.get(), run.shown, run.query, out, err,
                                         errlen);
}

// A table without its primary-key map: the newest version of each key from
// the version chain, limited to the looked-up key or the candidates. The
// caller holds the read lock.
template <typename Fn>
int visit_chain(const SelectRun& run, Fn&& fn) REQUIRES_SHARED(run.t->lock) {
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> wanted;
    if (run.list.present)
        for (int i = 0; i < run.list.count; ++i) wanted.insert(run.list.keys[i]);
    for (const VersionedRow* v = run.t->rows; v; v = v->next) {
        const char* k = versioned_row_key(v);
        if (run.pk_lookup && !(run.key_ok && strcmp(k, run.key) == 0)) continue;
        if (run.list.present && !wanted.count(k)) continue;
        if (!seen.insert(k).second) continue;
        if (!version_live(v)) continue;
        int r = fn(v);
        if (r != 0) return r;
    }
    return 0;
}

// An ordered run's tree, asked to visit the live rows in the answer's order:
// 1 when it declines (nothing visited), else fn's outcome as visit_rows
// gives it. The caller holds the read lock.
template <typename Fn>
int visit_tree(const SelectRun& run, Fn&& fn, char* err, size_t errlen)
    REQUIRES_SHARED(run.t->lock) {
    auto live = [&](const VersionedRow* v) { return version_live(v) ? fn(v) : 0; };
    run.in_tree_order = true;
    int r = select_ordered_visit(run.t, run.query, live, err, errlen);
    run.in_tree_order = false;
    return r;
}

// Visits the live newest version of every row the chosen path names, in the
// path's order: the looked-up key, an ordered tree's keys in the answer's
// order, the candidates in list order, the map's walk order, or the version
// chain when the map is missing. The caller holds the read lock. fn returns
// 0 to go on, 1 to stop, -1 on error (its message in err); the result is
// fn's last (0 at the end), or -2 when the walk itself ran out of memory.
template <typename Fn>
int visit_rows(const SelectRun& run, Fn&& fn, char* err, size_t errlen)
    REQUIRES_SHARED(run.t->lock) {
    auto live = [&](const VersionedRow* v) { return version_live(v) ? fn(v) : 0; };
    try {
        if (!run.t->pk_map.buckets) return visit_chain(run, fn);
    } catch (...) {
        return -2;  // the seen-key sets ran out of memory
    }
    if (run.pk_lookup) return run.key_ok ? live(pk_latest_map_get(run.t, run.key)) : 0;
    if (run.ordered && !run.tree_declined) {
        int r = visit_tree(run, fn, err, errlen);
        if (r != 1) return r;
    }
    if (run.list.present) {
        for (int i = 0; i < run.list.count; ++i) {
            int r = live(pk_latest_map_get(run.t, run.list.keys[i]));
            if (r != 0) return r;
        }
        return 0;
    }
    return visit_pk_map(run.t, live);
}

// visit_rows under the read lock with the outcome as 0 / -1 ("oom" set for
// an allocation failure of the walk itself).
template <typename Fn>
int visit_rows_locked(const SelectRun& run, Fn&& fn, char* err, size_t errlen) {
    RwReadGuard g(&run.t->lock);
    int r = visit_rows(run, fn, err, errlen);
    if (r == -2) set_err(err, errlen, "oom");
    return r < 0 ? -1 : 0;
}

// The matching rows of the chosen path, copied under the read lock. 0; -1.
int collect_rows(const SelectRun& run, RowSet* rs, char* err, size_t errlen) {
    std::string room;  // the row being tested; a matching one is copied out of it
    return visit_rows_locked(
        run,
        [&](const VersionedRow* v) -> int {
            const char* json = live_row_text(v, &room, err, errlen);
            if (!json) return -1;
            SelectMatch m =
                select_row_matches_where(run.schema.get(), run.query, json, err, errlen);
            if (m == SELECT_MATCH_ERROR) return -1;
            if (m == SELECT_MATCH_NO) return 0;
            return append_select_row_copy(&rs->rows, &rs->count, &rs->capacity,
                                          versioned_row_key(v), xstrdup(json), err, errlen) == 0
                       ? 0
                       : -1;
        },
        err, errlen);
}

// One member per select item (or the stored text for SELECT *) for each row
// up to the LIMIT.
int project_rows(const SelectRun& run, const RowSet& rs, char** out, char* err, size_t errlen) {
    const SelectQuery* query = run.query;
    JsonBuf b;
    JsonBufGuard guard{b};
    if (open_table_rows_reply(&b, JSON_BUF_INITIAL, run.esc.get(), err, errlen) != 0) return -1;
    for (int i = 0; i < rs.count; ++i) {
        if (query->limit >= 0 && i >= query->limit) break;
        if (i > 0 && json_buf_append(&b.data, &b.capacity, &b.length, ",", 1, err, errlen) != 0)
            return -1;
        if (append_projected_row_json(&b.data, &b.capacity, &b.length, run.schema.get(), query,
                                      rs.rows[i].row_json, err, errlen) != 0)
            return -1;
    }
    return close_table_rows_reply(&b, out, err, errlen);
}

// Grouping, aggregates, sorting, windows or the projection: all of them work
// on the private copies, after the lock is released.
int format_rows(const SelectRun& run, RowSet* rs, char** out, char* err, size_t errlen) {
    const SelectQuery* query = run.query;
    const TableSchema* schema = run.schema.get();
    const char* esc = run.esc.get();
    if (query->has_group_by)
        return build_grouped_rows_json(schema, esc, query, rs->rows, rs->count, out, err, errlen);
    if (query->has_aggregate)
        return build_aggregate_rows_json(schema, esc, query, rs->rows, rs->count, out, err, errlen);
    if (query->order_by[0] &&
        select_sort_rows_by_order(schema, query, rs->rows, rs->count, err, errlen) != 0)
        return -1;
    if (query->has_window)
        return build_window_rows_json(schema, esc, query, rs->rows, rs->count, out, err, errlen);
    return project_rows(run, *rs, out, err, errlen);
}

// ---- rows read in place -----------------------------------------------------

// The projection of one row read in place: the stored text for SELECT *, else
// one member per item, a plain column's value copied straight from the row.
// Every other item, and a column the row lacks, goes through
// select_expr_value_raw, which gives its value or its error.
struct Projection {
    const TableSchema* schema = nullptr;
    const SelectQuery* query = nullptr;
    std::vector<std::string> head;  // per item: [,]"<escaped label>":
    std::vector<int> field;         // per item: member of a plain column, else -1

    void prepare(const TableSchema* s, const SelectQuery* q, RowFields* fields) {
        schema = s;
        query = q;
        if (q->select_star) return;
        for (int i = 0; i < q->column_count && i < SELECT_MAX_ITEMS; ++i) {
            head.push_back(std::string(i > 0 ? "," : "") + "\"" + json_escaped(q->label[i]) +
                           "\":");
            int col = q->kind[i] == EXPR_COLUMN ? schema_get_col_ci(s, q->arg[i]) : -1;
            field.push_back(col >= 0 ? fields->add(s->columns[col].name) : -1);
        }
    }

    // Appends the row (its members already read into fields) as element
    // *written of the reply.
    int append(JsonBuf* b, RowFields& fields, const char* json, int* written, char* err,
               size_t errlen) const {
        if (*written > 0 &&
            json_buf_append(&b->data, &b->capacity, &b->length, ",", 1, err, errlen) != 0)
            return -1;
        ++*written;
        if (query->select_star) return json_buf_append_str(b, json, err, errlen);
        if (json_buf_append(&b->data, &b->capacity, &b->length, "{", 1, err, errlen) != 0)
            return -1;
        for (size_t i = 0; i < head.size(); ++i) {
            if (json_buf_append(&b->data, &b->capacity, &b->length, head[i].data(), head[i].size(),
                                err, errlen) != 0)
                return -1;
            if (fields.present(field[i])) {
                const char* v;
                size_t n;
                fields.raw_span(field[i], &v, &n);
                if (json_buf_append(&b->data, &b->capacity, &b->length, v, n, err, errlen) != 0)
                    return -1;
                continue;
            }
            char* raw = nullptr;
            if (select_expr_value_raw(schema, query, static_cast<int>(i), json, &raw, err,
                                      errlen) != 0) {
                std::free(raw);
                return -1;
            }
            CStr hold(raw);
            if (json_buf_append_str(b, raw ? raw : "null", err, errlen) != 0) return -1;
        }
        return json_buf_append(&b->data, &b->capacity, &b->length, "}", 1, err, errlen);
    }
};

// The visitor of a scan: each row the path names is read once in place
// (its text written into room when held compact, room reused row after
// row), tested against the prepared WHERE and, when it matches, handed to
// consume(fields, v, json) (0 go on, 1 stop, -1 error). json, and what
// fields point at, are valid until the next row; a consumer that keeps the
// text longer keeps its own.
template <typename Consume>
auto matching_rows(RowFields& fields, WherePlan& where, std::string& room, Consume& consume,
                   char* err, size_t errlen) {
    return [&fields, &where, &room, &consume, err, errlen](const VersionedRow* v) -> int {
        const char* json = read_live_row(v, &room, &fields, err, errlen);
        if (!json) return -1;
        SelectMatch m = where.match(fields, err, errlen);
        if (m == SELECT_MATCH_ERROR) return -1;
        if (m == SELECT_MATCH_NO) return 0;
        return consume(fields, v, json);
    };
}

// ---- scans split over threads -----------------------------------------------

// The parts the scan of the chosen path splits into (parallel_scan.h): only
// the walk of the whole primary-key map splits; 1 for any other path (to be
// read by visit_rows with fn). An ordered run whose table splits first offers
// the query to its tree, as visit_rows would: 0 when the tree served it,
// with visit_rows' outcome in *served (fn has had the rows). The caller holds
// the read lock.
template <typename Fn>
size_t split_parts(const SelectRun& run, Fn&& fn, int* served, char* err, size_t errlen)
    REQUIRES_SHARED(run.t->lock) {
    *served = 0;
    if (run.pk_lookup || run.list.present || !run.t->pk_map.buckets) return 1;
    const size_t parts = scan_split_parts(run.t);
    if (parts < 2) return 1;
    if (run.ordered) {
        *served = visit_tree(run, fn, err, errlen);
        if (*served != 1) return 0;
        run.tree_declined = true;
    }
    return parts;
}

// What each part of a split scan reads with: its own members, WHERE and
// outcome (0, or -1 with its message; the first part's in walk order is the
// statement's, as one walk would have stopped there).
struct ScanPart {
    RowFields fields;
    WherePlan where;
    std::string room;  // the text of the part's row being read
    int rc = 0;
    char err[512] = "";
};

// The matching rows of each part p, in walk order, handed to
// consume(p, fields, v, json) on the part's thread (0 go on, 1 stop the part, -1
// error in parts[p].err), then done(p) on that thread when the part ended
// without error. The caller holds the read lock.
template <typename Part, typename Consume, typename Done>
void run_split(const SelectRun& run, std::vector<std::unique_ptr<Part>>& parts, Consume&& consume,
               Done&& done) REQUIRES_SHARED(run.t->lock) {
    scan_split_run(run.t, parts.size(), [&](size_t p, uint64_t begin, uint64_t end) {
        Table* t = run.t;
        t->lock.assert_held_shared();  // by the request's thread until every part is done
        Part& part = *parts[p];
        auto take = [&](RowFields& f, const VersionedRow* v, const char* json) -> int {
            return consume(p, f, v, json);
        };
        auto rows =
            matching_rows(part.fields, part.where, part.room, take, part.err, sizeof part.err);
        int r = pk_walk_buckets(&t->pk_map, begin, end, [&](const VersionedRow* v) {
            return version_live(v) ? rows(v) : 0;
        });
        if (r == -2) set_err(part.err, sizeof part.err, "oom");
        part.rc = r < 0 ? -1 : 0;
        if (part.rc == 0) done(p);
    });
}

template <typename Part, typename Consume>
void run_split(const SelectRun& run, std::vector<std::unique_ptr<Part>>& parts, Consume&& consume)
    REQUIRES_SHARED(run.t->lock) {
    run_split(run, parts, consume, [](size_t) {});
}

// n parts, each prepared by prepare(part) (which may throw). 0; -1 "oom".
template <typename Part, typename Prepare>
int make_parts(size_t n, std::vector<std::unique_ptr<Part>>* parts, Prepare&& prepare, char* err,
               size_t errlen) {
    try {
        for (size_t p = 0; p < n; ++p) {
            parts->emplace_back(new Part());
            prepare(*parts->back());
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

struct AggregatePart : ScanPart {
    AggregateScan agg;
};

// GROUP BY and aggregates over the parts, merged into *merged in walk order.
// 0; 1 when the statement must be answered by one walk (a sum past the exact
// integers, or the memory limit reached: AggregateScan::merge, refused); -1.
int aggregate_parts(const SelectRun& run, size_t n, AggregateScan* merged, char* err, size_t errlen)
    REQUIRES_SHARED(run.t->lock) {
    const TableSchema* schema = run.schema.get();
    SharedWorkMemory shared;
    std::vector<std::unique_ptr<AggregatePart>> parts;
    RowFields unused;
    try {
        merged->prepare(schema, run.query, &unused);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    if (make_parts(
            n, &parts,
            [&](AggregatePart& part) {
                part.where.prepare(schema, run.query, &part.fields);
                part.agg.prepare(schema, run.query, &part.fields);
                part.agg.make_part(&shared);
            },
            err, errlen) != 0)
        return -1;
    run_split(run, parts, [&](size_t p, RowFields& f, const VersionedRow*, const char*) -> int {
        AggregatePart& part = *parts[p];
        return part.agg.add(f, part.err, sizeof part.err) == 0 ? 0 : -1;
    });
    for (auto& part : parts) {
        if (part->rc != 0) {
            if (part->agg.refused()) return 1;
            set_err(err, errlen, part->err);
            return -1;
        }
        int r = merged->merge(part->agg, err, errlen);
        if (r < 0 && merged->refused()) return 1;
        if (r != 0) return r;
    }
    return 0;
}

// ---- the scans --------------------------------------------------------------

// GROUP BY and aggregates, fed row by row as the rows are read (the parts of
// a large table's walk on several threads).
int scan_aggregate(const SelectRun& run, char** out, char* err, size_t errlen) {
    RowFields fields;
    WherePlan where;
    std::string room;
    AggregateScan agg;
    try {
        where.prepare(run.schema.get(), run.query, &fields);
        agg.prepare(run.schema.get(), run.query, &fields);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    std::unique_ptr<AggregateScan> merged;
    // LIMIT 0 without GROUP BY computes nothing; only a WHERE error could
    // still end the statement.
    if (agg.needs_rows() || where.may_fail()) {
        const bool feed = agg.needs_rows();
        auto consume = [&](RowFields& f, const VersionedRow*, const char*) -> int {
            if (!feed) return 1;
            return agg.add(f, err, errlen) == 0 ? 0 : -1;
        };
        auto rows = matching_rows(fields, where, room, consume, err, errlen);
        RwReadGuard g(&run.t->lock);
        int r = 0;
        const size_t parts = feed ? split_parts(run, rows, &r, err, errlen) : 1;
        if (parts > 1) {
            merged.reset(new (std::nothrow) AggregateScan());
            if (!merged) {
                set_err(err, errlen, "oom");
                return -1;
            }
            r = aggregate_parts(run, parts, merged.get(), err, errlen);
            if (r < 0) return -1;
            if (r == 1) merged.reset();  // one walk answers
        }
        if (!merged && parts != 0) {
            r = visit_rows(run, rows, err, errlen);
            if (r == -2) set_err(err, errlen, "oom");
        }
        if (r < 0) return -1;
    }
    return (merged ? *merged : agg).finish(run.esc.get(), out, err, errlen);
}

// One row kept for ORDER BY: its key (a string key's text in `text`) and its
// row text: a copy of its own in `own` in a bounded heap (where a row pushed
// out of the heap leaves its storage to the next), else `json`, kept by the
// rows' RowTextKeep while the read lock is held.
struct OrderedRow {
    SortKey key;
    std::string text;
    std::string own;
    const char* json = nullptr;

    const char* row() const { return json ? json : own.c_str(); }
};

// The rows an ORDER BY keeps, in a bounded heap with a LIMIT. The order is
// total: the sort key, ties by position among the matching rows in walk
// order.
struct KeptRows {
    ColumnType type = COL_TYPE_INT;
    int desc = 0;
    bool bounded = false;
    size_t keep = 0;
    std::vector<OrderedRow> kept;
    // The texts of the rows kept without a bound: this scan's (the first,
    // made with the first row), then those of the parts merged into it.
    std::vector<std::unique_ptr<RowTextKeep>> keeps;
    std::string scratch;
    OrderedRow cand{};
    int matched = 0;

    bool before(const OrderedRow& a, const OrderedRow& b) const {
        SortKey ka = a.key, kb = b.key;
        if (column_type_info(type).stored_quoted) {
            ka.text = const_cast<char*>(a.text.c_str());
            kb.text = const_cast<char*>(b.text.c_str());
        }
        return select_sort_key_compare(&ka, &kb, type, desc) < 0;
    }
    auto order() const {
        return [this](const OrderedRow& a, const OrderedRow& b) { return before(a, b); };
    }

    // Takes the matching row v, its text json (valid until the next row)
    // and its members read into fields: 0 go on, 1 stop (an ordered tree's
    // walk has given the answer), -1 "oom".
    int take(RowFields& fields, int key_field, const VersionedRow* v, const char* json,
             bool in_tree_order, char* err, size_t errlen) {
        const int pos = matched++;
        try {
            // The key as select_sort_key_from_row_json builds it: an absent
            // member sorts as null.
            SortKey key;
            select_sort_key_from_fields(type, fields, key_field, pos, &scratch, &key);
            // A full heap takes the row only when it goes before the last
            // row kept; the key's text is copied only then.
            if (bounded && kept.size() >= keep) {
                if (keep == 0) return in_tree_order ? 1 : 0;
                SortKey last = kept.front().key;
                if (column_type_info(type).stored_quoted)
                    last.text = const_cast<char*>(kept.front().text.c_str());
                if (select_sort_key_compare(&key, &last, type, desc) >= 0) return 0;
                std::pop_heap(kept.begin(), kept.end(), order());
                cand = std::move(kept.back());
                kept.pop_back();
            }
            cand.text.assign(key.text ? key.text : "");
            key.text = nullptr;
            cand.key = key;
            if (bounded) {
                cand.own.assign(json);
                cand.json = nullptr;
            } else {
                if (keeps.empty()) keeps.emplace_back(new RowTextKeep());
                cand.json = keeps.front()->text(v, json);
                if (!cand.json) throw std::bad_alloc();
            }
            kept.push_back(std::move(cand));
            if (bounded) std::push_heap(kept.begin(), kept.end(), order());
            // An ordered tree gives the rows in the answer's order: the
            // first LIMIT that match are the answer.
            if (in_tree_order && bounded && kept.size() >= keep) return 1;
        } catch (...) {
            set_err(err, errlen, "oom");
            return -1;
        }
        return 0;
    }
};

struct OrderedPart : ScanPart {
    KeptRows rows;
};

// ORDER BY over the parts: each keeps its rows (its first LIMIT of the
// order) and sorts them; their positions are then moved past those of the
// parts before, and the parts' sorted runs merged into all->kept, cut at the
// LIMIT. As the order is total, these are the rows, in the order, that one
// walk keeps. 0; -1.
int ordered_parts(const SelectRun& run, size_t n, const KeptRows& like, int key_col, KeptRows* all,
                  char* err, size_t errlen) REQUIRES_SHARED(run.t->lock) {
    const TableSchema* schema = run.schema.get();
    std::vector<std::unique_ptr<OrderedPart>> parts;
    int key_field = -1;
    if (make_parts(
            n, &parts,
            [&](OrderedPart& part) {
                part.where.prepare(schema, run.query, &part.fields);
                key_field = key_col >= 0 ? part.fields.add(schema->columns[key_col].name) : -1;
                part.rows.type = like.type;
                part.rows.desc = like.desc;
                part.rows.bounded = like.bounded;
                part.rows.keep = like.keep;
            },
            err, errlen) != 0)
        return -1;
    run_split(
        run, parts,
        [&](size_t p, RowFields& f, const VersionedRow* v, const char* json) -> int {
            OrderedPart& part = *parts[p];
            if (part.rows.take(f, key_field, v, json, false, part.err, sizeof part.err) != 0)
                return -1;
            return 0;
        },
        [&](size_t p) {
            // Sorted on the part's thread: the positions move by the same
            // amount for every row of the part, which keeps its order.
            KeptRows& rows = parts[p]->rows;
            try {
                std::sort(rows.kept.begin(), rows.kept.end(), rows.order());
            } catch (...) {
                parts[p]->rc = -1;
                set_err(parts[p]->err, sizeof parts[p]->err, "oom");
            }
        });
    int base = 0;
    try {
        for (auto& part : parts) {
            if (part->rc != 0) {
                set_err(err, errlen, part->err);
                return -1;
            }
            KeptRows& rows = part->rows;
            for (OrderedRow& row : rows.kept) row.key.position += base;
            base += rows.matched;
            const size_t mid = all->kept.size();
            all->kept.insert(all->kept.end(), std::make_move_iterator(rows.kept.begin()),
                             std::make_move_iterator(rows.kept.end()));
            std::inplace_merge(all->kept.begin(), all->kept.begin() + mid, all->kept.end(),
                               all->order());
            if (all->bounded && all->kept.size() > all->keep) all->kept.resize(all->keep);
            rows.kept.clear();
            rows.kept.shrink_to_fit();
            for (auto& keep : rows.keeps) all->keeps.push_back(std::move(keep));
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    all->matched = base;
    return 0;
}

// ORDER BY: the typed key of each matching row, read in place. With a LIMIT
// only the first LIMIT rows of the order are kept, in a bounded heap; as the
// order is total (ties by scan position) they are exactly the rows a full
// sort would put first. The kept rows are sorted and written under the same
// read lock, projected or through the window functions. A large table's
// walk runs in parts on several threads (ordered_parts).
int scan_ordered(const SelectRun& run, char** out, char* err, size_t errlen) {
    const SelectQuery* query = run.query;
    const TableSchema* schema = run.schema.get();
    // A window query without ORDER BY takes the rows in scan order: every
    // key is then null and the positions decide.
    const bool sorting = query->order_by[0] != '\0';
    const int col = sorting ? schema_get_col_ci(schema, query->order_by) : -1;
    RowFields fields;
    WherePlan where;
    std::string room;
    Projection projection;
    int key_field = -1;
    try {
        where.prepare(schema, query, &fields);
        key_field = col >= 0 ? fields.add(schema->columns[col].name) : -1;
        if (!query->has_window) projection.prepare(schema, query, &fields);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    KeptRows rows;
    rows.type = col >= 0 ? schema->columns[col].type : COL_TYPE_INT;
    rows.desc = query->order_desc ? 1 : 0;
    rows.bounded = query->limit >= 0;
    rows.keep = rows.bounded ? static_cast<size_t>(query->limit) : 0;
    JsonBuf b;
    JsonBufGuard guard{b};
    auto keep_row = [&](RowFields&, const VersionedRow* v, const char* json) -> int {
        return rows.take(fields, key_field, v, json, run.in_tree_order, err, errlen);
    };
    auto matching = matching_rows(fields, where, room, keep_row, err, errlen);
    RwReadGuard g(&run.t->lock);
    int r = 0;
    const size_t parts = split_parts(run, matching, &r, err, errlen);
    if (parts > 1) {
        if (ordered_parts(run, parts, rows, col, &rows, err, errlen) != 0) return -1;
    } else {
        if (parts == 1) r = visit_rows(run, matching, err, errlen);
        if (r == -2) set_err(err, errlen, "oom");
        if (r < 0) return -1;
    }
    if (sorting && col < 0 && rows.matched >= 2) {
        set_err(err, errlen, "unknown ORDER BY column");
        return -1;
    }
    std::vector<const char*> texts;
    try {
        if (parts < 2) std::sort(rows.kept.begin(), rows.kept.end(), rows.order());
        texts.reserve(rows.kept.size());
        for (const OrderedRow& row : rows.kept) texts.push_back(row.row());
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    if (query->has_window)
        return build_window_rows_json_texts(schema, run.esc.get(), query, texts.data(),
                                            static_cast<int>(texts.size()), out, err, errlen);
    if (open_table_rows_reply(&b, JSON_BUF_INITIAL, run.esc.get(), err, errlen) != 0) return -1;
    int written = 0;
    for (const char* json : texts) {
        fields.read(json);
        if (projection.append(&b, fields, json, &written, err, errlen) != 0) return -1;
    }
    return close_table_rows_reply(&b, out, err, errlen);
}

struct ProjectedPart : ScanPart {
    Projection projection;
    JsonBuf b;
    int written = 0;             // rows begun (one more than ends when a row failed)
    std::vector<uint64_t> ends;  // where each complete row ends in b
    bool projecting = false;     // the error came from a row's projection
    bool cut = false;            // stopped: the parts' texts passed the reply limit
    uint64_t counted = 0;        // of b.length, in the parts' total
    ~ProjectedPart() { json_buf_free(&b); }
};

// The rows over the parts: each part writes its rows into a text of its own
// with write(part, fields, json) (0; -1 with part.err), and the texts follow one
// another in the reply, cut at the LIMIT. A part stops at the LIMIT when
// stop_at_limit. What a part wrote before its error goes into the reply
// first, so that a reply passing its limit on the way says so, as one walk
// would; `slack` is what the writer asks beyond the text of the last row
// when it checks the limit. The parts stop once their texts together pass
// the reply limit, so that they never hold more than one reply. 0; 1 when one
// walk must answer (a part failed to project a row that one walk, past the
// LIMIT, would not project, or the parts stopped at the reply limit and the
// reply did not reach it); -1.
template <typename Write>
int projected_parts(const SelectRun& run, size_t n, bool stop_at_limit, uint64_t slack,
                    Write&& write, JsonBuf* b, char* err, size_t errlen)
    REQUIRES_SHARED(run.t->lock) {
    const SelectQuery* query = run.query;
    const TableSchema* schema = run.schema.get();
    const int limit = query->limit;
    std::vector<std::unique_ptr<ProjectedPart>> parts;
    if (make_parts(
            n, &parts,
            [&](ProjectedPart& part) {
                part.where.prepare(schema, query, &part.fields);
                part.projection.prepare(schema, query, &part.fields);
            },
            err, errlen) != 0)
        return -1;
    std::atomic<uint64_t> total{b->length};
    // The first part that holds LIMIT rows by itself: the rows of the parts
    // after it are never shown, so they stop (when stop_at_limit).
    std::atomic<size_t> first_full{SIZE_MAX};
    auto write_row = [&](size_t p, RowFields& f, const VersionedRow*, const char* json) -> int {
        ProjectedPart& part = *parts[p];
        if (stop_at_limit && first_full.load(std::memory_order_relaxed) < p) return 1;
        if (limit >= 0 && part.written >= limit) return 0;
        if (write(part, f, json) != 0) return -1;
        const uint64_t now =
            total.fetch_add(part.b.length - part.counted) + part.b.length - part.counted;
        part.counted = part.b.length;
        if (reply_size_check(now, part.err, sizeof part.err) != 0) {
            part.cut = true;
            return -1;
        }
        try {
            part.ends.push_back(part.b.length);
        } catch (...) {
            set_err(part.err, sizeof part.err, "oom");
            return -1;
        }
        if (!stop_at_limit || part.written < limit) return 0;
        size_t seen = first_full.load();
        while (p < seen && !first_full.compare_exchange_weak(seen, p)) continue;
        return 1;
    };
    run_split(run, parts, write_row);
    size_t written = 0;
    for (auto& part : parts) {
        const size_t left = limit >= 0 ? static_cast<size_t>(limit) - written : SIZE_MAX;
        const size_t rows = part->ends.size();
        uint64_t bytes;
        if (rows >= left) {
            if (part->rc != 0 && part->projecting) return 1;
            bytes = left > 0 ? part->ends[left - 1] : 0;
        } else {
            // Every complete row, and with an error what the failed row
            // had written.
            bytes = part->b.length;
        }
        if (bytes > 0) {
            if ((written > 0 &&
                 json_buf_append(&b->data, &b->capacity, &b->length, ",", 1, err, errlen) != 0) ||
                json_buf_append(&b->data, &b->capacity, &b->length, part->b.data, bytes, err,
                                errlen) != 0)
                return -1;
            written += rows < left ? rows : left;
        }
        if (part->cut && rows < left) return 1;  // the reply holds all it wrote, within its limit
        if (part->rc != 0 && !part->cut) {
            set_err(err, errlen, part->err);
            return -1;
        }
        json_buf_free(&part->b);
    }
    // The writer's own check at the last row (a comma before it is not
    // counted there).
    if (slack > 0 && written > 0 &&
        reply_size_check(b->length - (written > 1 ? 1 : 0) + slack, err, errlen) != 0)
        return -1;
    return 0;
}

// The projection of a split scan (projected_parts).
int projection_parts(const SelectRun& run, size_t n, bool stop_at_limit, JsonBuf* b, char* err,
                     size_t errlen) REQUIRES_SHARED(run.t->lock) {
    return projected_parts(
        run, n, stop_at_limit, 0,
        [](ProjectedPart& part, RowFields& f, const char* json) -> int {
            if (part.projection.append(&part.b, f, json, &part.written, part.err,
                                       sizeof part.err) == 0)
                return 0;
            part.projecting = true;
            return -1;
        },
        b, err, errlen);
}

// SELECT * over the whole map of a table that splits: the stored texts as
// stream_rows writes them, through projected_parts. Only for a WHERE no row
// can fail (one walk stops at the LIMIT before it reads the rows after it).
// NOT_APPLICABLE leaves the statement to stream_rows (also when the parts
// passed the reply limit and the reply did not).
SelectStep stream_parts(const SelectRun& run, char** out, char* err, size_t errlen) {
    const SelectQuery* query = run.query;
    if (run.list.present || run.ordered || query->limit == 0) return SELECT_STEP_NOT_APPLICABLE;
    try {
        RowFields fields;
        WherePlan where;
        where.prepare(run.schema.get(), query, &fields);
        if (where.may_fail()) return SELECT_STEP_NOT_APPLICABLE;
    } catch (...) {
        return SELECT_STEP_NOT_APPLICABLE;
    }
    JsonBuf b;
    JsonBufGuard guard{b};
    if (open_table_rows_reply(&b, JSON_BUF_INITIAL, run.esc.get(), err, errlen) != 0)
        return SELECT_STEP_ERROR;
    {
        RwReadGuard g(&run.t->lock);
        const size_t parts = scan_split_parts(run.t);
        if (parts < 2) return SELECT_STEP_NOT_APPLICABLE;
        // append_raw_row_json_to_result asks for 3 bytes past the row.
        const int r = projected_parts(
            run, parts, query->limit >= 0, 3,
            [](ProjectedPart& part, RowFields&, const char* json) -> int {
                return append_raw_row_json_to_result(&part.b.data, &part.b.capacity, &part.b.length,
                                                     &part.written, json, part.err,
                                                     sizeof part.err);
            },
            &b, err, errlen);
        if (r < 0) return SELECT_STEP_ERROR;
        if (r == 1) return SELECT_STEP_NOT_APPLICABLE;
    }
    return close_table_rows_reply(&b, out, err, errlen) == 0 ? SELECT_STEP_DONE : SELECT_STEP_ERROR;
}

// Neither ORDER BY nor grouping: each matching row is projected into the
// reply as it is read, up to the LIMIT. Once the LIMIT is reached the scan
// stops, unless a row could still fail the WHERE with an unknown column (no
// row can then match, so nothing was written). A large table's walk runs in
// parts on several threads (projected_parts).
int scan_projected(const SelectRun& run, char** out, char* err, size_t errlen) {
    const SelectQuery* query = run.query;
    RowFields fields;
    WherePlan where;
    std::string room;
    Projection projection;
    try {
        where.prepare(run.schema.get(), query, &fields);
        projection.prepare(run.schema.get(), query, &fields);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    JsonBuf b;
    JsonBufGuard guard{b};
    if (open_table_rows_reply(&b, JSON_BUF_INITIAL, run.esc.get(), err, errlen) != 0) return -1;
    const uint64_t head = b.length;
    int written = 0;
    const bool stop_at_limit = query->limit >= 0 && !where.may_fail();
    if (!(stop_at_limit && query->limit == 0)) {
        auto consume = [&](RowFields& f, const VersionedRow*, const char* json) -> int {
            if (query->limit >= 0 && written >= query->limit) return 0;
            if (projection.append(&b, f, json, &written, err, errlen) != 0) return -1;
            return stop_at_limit && written >= query->limit ? 1 : 0;
        };
        auto matching = matching_rows(fields, where, room, consume, err, errlen);
        RwReadGuard g(&run.t->lock);
        int r = 0;
        const size_t parts = split_parts(run, matching, &r, err, errlen);
        if (parts > 1) {
            r = projection_parts(run, parts, stop_at_limit, &b, err, errlen);
            if (r == 1) {
                // One walk, into the reply as it stood before the parts.
                b.length = head;
                b.data[head] = '\0';
                r = visit_rows(run, matching, err, errlen);
            }
        } else if (parts == 1) {
            r = visit_rows(run, matching, err, errlen);
        }
        if (r == -2) set_err(err, errlen, "oom");
        if (r < 0) return -1;
    }
    return close_table_rows_reply(&b, out, err, errlen);
}

// Grouping, aggregates, sorting, windows or the projection on the rows read
// in place.
int scan_rows(const SelectRun& run, char** out, char* err, size_t errlen) {
    const SelectQuery* query = run.query;
    if (query->has_group_by || query->has_aggregate) return scan_aggregate(run, out, err, errlen);
    if (query->order_by[0] || query->has_window) return scan_ordered(run, out, err, errlen);
    return scan_projected(run, out, err, errlen);
}

// The statement up to its rows: table, key look-up, index candidates and
// the streaming of plain SELECT *. 0 the reply is in *out; 1 the rows are
// still to be read; -1.
int start_select(const char* internal_name, const char* table_name, const SelectQuery* query,
                 SelectRun* run, char** out, char* err, size_t errlen) {
    if (out) *out = nullptr;
    if (!out) return -1;
    if (open_run(internal_name, table_name, query, run, err, errlen) != 0) return -1;
    SelectStep r = try_primary_key(run, out, err, errlen);
    if (r != SELECT_STEP_NOT_APPLICABLE) return r == SELECT_STEP_DONE ? 0 : -1;
    find_index_candidates(run);
    run->ordered = !run->list.present && select_ordered_applies(run->schema.get(), query);
    if (run->plain) {
        r = stream_parts(*run, out, err, errlen);
        if (r == SELECT_STEP_NOT_APPLICABLE) r = stream_plain(*run, out, err, errlen);
        if (r != SELECT_STEP_NOT_APPLICABLE) return r == SELECT_STEP_DONE ? 0 : -1;
    }
    return 1;
}

}  // namespace

int select_visit_table_rows(Table* table, const std::function<int(const VersionedRow*)>& fn) {
    SelectRun run;
    run.t = table;
    run.t->lock.assert_held_shared();  // by the caller
    return visit_rows(run, fn, nullptr, 0);
}

int select_rows_json(const char* internal_name, const char* table_name, const SelectQuery* query,
                     char** out, char* err, size_t errlen) {
    SelectRun run;
    int r = start_select(internal_name, table_name, query, &run, out, err, errlen);
    if (r != 1) return r;
    return scan_rows(run, out, err, errlen);
}

int select_pk_form_rows_json(const char* internal_name, const char* table_name,
                             const PkSelectForm* form, char** out, char* err, size_t errlen) {
    if (out) *out = nullptr;
    if (!form) return -1;
    // Zero-filled once per thread (the record is large), and zero-filled
    // again after each statement: select_pk_form_query then gives exactly
    // the parser's record.
    thread_local std::unique_ptr<SelectQuery> q;
    if (!q) {
        q.reset(new (std::nothrow) SelectQuery());
        if (!q) {
            set_err(err, errlen, "oom");
            return -1;
        }
    }
    select_pk_form_query(form, q.get());
    struct Clear {
        SelectQuery* q;
        ~Clear() { select_pk_form_query_clear(q); }
    } clear{q.get()};
    return select_rows_json(internal_name, table_name, q.get(), out, err, errlen);
}

int select_rows_json_copied(const char* internal_name, const char* table_name,
                            const SelectQuery* query, char** out, char* err, size_t errlen) {
    SelectRun run;
    int r = start_select(internal_name, table_name, query, &run, out, err, errlen);
    if (r != 1) return r;
    RowSet rs;
    if (collect_rows(run, &rs, err, errlen) != 0) return -1;
    return format_rows(run, &rs, out, err, errlen);
}
