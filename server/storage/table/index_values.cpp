// Index values, unique-index checks and upkeep of the in-memory index maps.
//
// Index value text (also written to the .idx files, so map and file agree):
//  - one canonical component per column, by type: int "%lld", double "%.17g",
//    bool true/false, string/timestamp as a JSON string whose escapes are
//    decoded and re-encoded one way (so a SQL literal 'a/b' and the stored
//    JSON strings "a/b" and "a\/b" are the same value), other types trimmed;
//  - single-column index: the component itself, no prefix;
//  - composite index (2..8 columns): "<len>:<bytes>" per component, concatenated.
// A row missing an indexed column is not indexed. Unique checks treat a
// missing or null column as "no value": such rows never conflict.
//
// Unique checks answer from the index's in-memory map when it is usable
// (enabled and the table's maps are not marked invalid), so inserting n rows
// costs O(n) rather than O(n^2); otherwise they scan the live rows.
//
// The values of rows about to be inserted may be worked out ahead, away from
// the committer (RowIndexValues); the unique checks and the map upkeep
// then read them instead of working them out again, with the same results.
#include "storage/table/index_values.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/err.h"
#include "base/json_text.h"
#include "base/mem_trim.h"
#include "base/owned.h"
#include "base/text_util.h"
#include "base/work_split.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/int_literal.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/maps/sec_index.h"
#include "storage/maps/sec_order.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

char* dup_std(const std::string& s) { return xstrndup(s.data(), s.size()); }

// Position of def inside t->indexes, or -1 when def is a copy.
int index_pos_of(const Table* t, const IndexDef* def) {
    if (def >= t->indexes && def < t->indexes + KYREL_MAX_INDEXES) return (int)(def - t->indexes);
    return -1;
}

int index_slot_count(const Table* t) REQUIRES_SHARED(t->lock) {
    int n = t->index_count;
    if (n > KYREL_MAX_INDEXES) n = KYREL_MAX_INDEXES;
    return n < 0 ? 0 : n;
}

// Columns of a definition: a single column (def->column or columns[0].name),
// or 2..8 composite columns. An empty name means the row is not indexed.
std::vector<const char*> def_columns(const IndexDef* def) {
    std::vector<const char*> cols;
    int n = def->column_count;
    if (n < 2) {
        cols.push_back(def->column[0] ? def->column : def->columns[0].name);
        return cols;
    }
    if (n > KYREL_MAX_INDEX_COLUMNS) n = KYREL_MAX_INDEX_COLUMNS;
    for (int i = 0; i < n; i++) cols.push_back(def->columns[i].name);
    return cols;
}

// Canonical component of one column of a row. 0 with *out; 1 absent (or null
// when null_skips); -1 error, ERR_OOM when memory ran out. A null value sets
// *saw_null (when given). With spans (the row's value spans), the value is
// the column's span: the member that column's exact name finds in the text.
int row_component(const TableSchema* schema, const char* column, const char* row_json,
                  bool null_skips, char** out, char* err, size_t errlen, bool* saw_null,
                  const RowValueSpan* spans) {
    *out = nullptr;
    int ci = schema_get_col(schema, column);
    if (ci < 0) {
        set_err(err, errlen, "unknown index column");
        return -1;
    }
    char* raw_p = nullptr;
    if (spans) {
        const RowValueSpan& s = spans[ci];
        if (s.len == RowValueSpan::kAbsent) return 1;
        raw_p = xstrndup(row_json + s.at, s.len);
        if (!raw_p) return set_oom(err, errlen);
    } else if (json_extract_raw(row_json, column, &raw_p) != 0) {
        return 1;
    }
    CStr raw(raw_p);
    if ((null_skips || saw_null) && is_json_null_token(raw.get())) {
        if (null_skips) return 1;
        *saw_null = true;
    }
    ErrCode code = ERR_FAILED;
    char* canon =
        index_canonical_raw_value(schema->columns[ci].type, raw.get(), err, errlen, &code);
    if (!canon) return code;
    *out = canon;
    return 0;
}

int build_value_parts(const TableSchema* schema, const IndexDef* def, const char* row_json,
                      bool null_skips, char** out, char* err, size_t errlen, bool* saw_null,
                      const RowValueSpan* spans) {
    std::vector<const char*> cols = def_columns(def);
    std::vector<CStr> parts;
    for (const char* col : cols) {
        if (!col || !col[0]) return 1;
        char* c = nullptr;
        int rc =
            row_component(schema, col, row_json, null_skips, &c, err, errlen, saw_null, spans);
        if (rc != 0) return rc;
        parts.emplace_back(c);
    }
    if (cols.size() == 1) {
        *out = parts[0].release();
        return 0;
    }
    std::vector<const char*> comp;
    for (auto& p : parts) comp.push_back(p.get());
    return index_encode_components(comp.data(), (int)comp.size(), out, err, errlen);
}

// Also runs when a logged change is linked, which must not throw: running
// out of memory is the error "oom", ERR_OOM (the index files or maps are then
// marked for rebuild). saw_null (when given) is set when a column holds null.
int build_value(const TableSchema* schema, const IndexDef* def, const char* row_json,
                bool null_skips, char** out, char* err, size_t errlen, bool* saw_null = nullptr,
                const RowValueSpan* spans = nullptr) {
    *out = nullptr;
    int rc = -1;
    if (run_unless_oom([&] {
            rc = build_value_parts(schema, def, row_json, null_skips, out, err, errlen, saw_null,
                                   spans);
        }))
        return rc;
    free(*out);
    *out = nullptr;
    return set_oom(err, errlen);
}

// Decodes the body of a JSON string text ("...") and re-encodes it; NULL when
// the text is not one well-formed JSON string.
char* canonical_json_string(const char* s, size_t len) {
    if (len < 2 || s[0] != '"') return nullptr;
    const char* end = scan_json_string_end(s);
    if (!end || (size_t)(end - s) != len) return nullptr;
    CStr body(xstrndup(s + 1, len - 2));
    if (!body) return nullptr;
    CStr decoded(json_unescape_fragment(body.get()));
    if (!decoded) return nullptr;
    return json_quote_token(decoded.get());
}

bool row_is_live(const VersionedRow* r) { return r && versioned_row_live(r); }

// Calls fn(row) for the newest version of every key whose newest version is
// live: through the primary-key map, or by a chain walk when the map is not
// built (its allocation failed). fn returns false to stop. Returns false when
// memory ran out. A read hold is enough: the map is only read.
template <typename Fn>
bool walk_live_latest(const Table* t, Fn fn) REQUIRES_SHARED(t->lock) {
    if (t->pk_map.buckets && t->pk_map.bucket_count) {
        for (uint64_t b = 0; b < t->pk_map.bucket_count; b++)
            for (PkLatestEntry* e = pk_bucket_first(&t->pk_map, b); e;
                 e = pk_bucket_next(&t->pk_map, e))
                if (row_is_live(e->row) && !fn(e->row)) return true;
        return true;
    }
    try {
        std::unordered_set<std::string> seen;
        for (VersionedRow* r = t->rows; r; r = r->next) {
            if (!seen.insert(versioned_row_key(r)).second) continue;
            if (row_is_live(r) && !fn(r)) return true;
        }
    } catch (...) {
        return false;
    }
    return true;
}

// walk_live_latest after building the map when it is not built: the write
// hold of a whole-table pass.
template <typename Fn>
bool for_each_live_latest(Table* t, Fn fn) REQUIRES(t->lock) {
    if (!t->pk_map.buckets || t->pk_map.bucket_count == 0) pk_latest_map_rebuild(t);
    return walk_live_latest(t, fn);
}

// The unique value of a row under def (at position pos of t, or -1 for a
// copy): read from values (row value_row) when given, else worked out. 0 with
// *value, nullptr when the row has none; or -1 with the message.
int row_unique_value(const Table* t, int pos, const IndexDef* def, const char* row_json,
                     const RowIndexValues* values, int value_row, CStr* owned, const char** value,
                     char* err, size_t errlen) REQUIRES_SHARED(t->lock) {
    *value = nullptr;
    if (values && pos >= 0) {
        const char* text = nullptr;
        const int rc = values->unique_value(value_row, pos, &text);
        if (rc < 0) set_err(err, errlen, text);
        if (rc == 0) *value = text;
        return rc < 0 ? -1 : 0;
    }
    char* v = nullptr;
    int skip = 0;
    if (index_unique_value_for_row(t, def, row_json, &v, &skip, err, errlen) != 0) return -1;
    owned->reset(v);
    if (!skip) *value = v;
    return 0;
}

int conflict_impl(Table* t, int pos, const IndexDef* def, const char* row_json,
                  const char* exclude_key, char* conflict_key, size_t conflict_cap, char* err,
                  size_t errlen, const RowIndexValues* values = nullptr, int value_row = 0)
    REQUIRES_SHARED(t->lock) {
    if (conflict_key && conflict_cap) conflict_key[0] = '\0';
    if (!def->unique) return 0;
    CStr owned;
    const char* value = nullptr;
    if (row_unique_value(t, pos, def, row_json, values, value_row, &owned, &value, err, errlen) !=
        0)
        return -1;
    if (!value) return 0;
    auto is_other = [&](const char* key) { return !exclude_key || strcmp(key, exclude_key) != 0; };
    auto report = [&](const char* key) {
        if (conflict_key && conflict_cap) snprintf(conflict_key, conflict_cap, "%s", key);
        return 1;
    };

    // Fast path: the index's own map holds the value of every live row.
    if (pos >= 0 && sec_index_map_usable(t, pos)) {
        SecIndexValueEntry* e = sec_index_find_value_entry(&t->sec_maps[pos], value);
        if (e)
            for (SecIndexKeyNode* n = e->keys; n; n = n->next)
                if (is_other(n->key)) return report(n->key);
        return 0;
    }

    // The unique checks run under a read hold (a change's preparation), so
    // the primary-key map is not rebuilt here when it is not built.
    int result = 0;
    std::string room;  // one row's text at a time
    bool ok = walk_live_latest(t, [&](VersionedRow* r) {
        t->lock.assert_held_shared();
        if (!is_other(versioned_row_key(r))) return true;
        const char* text = versioned_row_text(r, &room);
        if (!text) {
            result = set_oom(err, errlen);
            return false;
        }
        char* ov = nullptr;
        int oskip = 0;
        if (index_unique_value_for_row(t, def, text, &ov, &oskip, err, errlen) != 0) {
            result = -1;
            return false;
        }
        CStr other(ov);
        if (!oskip && strcmp(other.get(), value) == 0) {
            result = report(versioned_row_key(r));
            return false;
        }
        return true;
    });
    if (!ok) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return result;
}

// Unique definitions of the table, normalised, with their positions.
std::vector<std::pair<int, IndexDef>> unique_defs(const Table* t) REQUIRES_SHARED(t->lock) {
    std::vector<std::pair<int, IndexDef>> out;
    for (int i = 0; i < index_slot_count(t); i++) {
        IndexDef d = t->indexes[i];
        indexdef_ensure_defaults(&d);
        if (d.unique) out.emplace_back(i, d);
    }
    return out;
}

}  // namespace

int index_encode_components(const char* const* components, int n, char** out, char* err,
                            size_t errlen) {
    if (out) *out = nullptr;
    if (!components || n < 1 || !out) {
        set_err(err, errlen, "bad composite index value");
        return -1;
    }
    try {
        std::string s;
        for (int i = 0; i < n; i++) {
            const char* c = components[i] ? components[i] : "";
            size_t len = strlen(c);
            s += std::to_string(len);
            s += ':';
            s.append(c, len);
        }
        *out = dup_std(s);
    } catch (...) {
        set_err(err, errlen, "index value too large");
        return -1;
    }
    if (!*out) return set_oom(err, errlen);
    return 0;
}

int index_value_component_span(const char* value, int k, const char** out_start, size_t* out_len) {
    if (out_start) *out_start = nullptr;
    if (out_len) *out_len = 0;
    if (!value || k < 0) return -1;
    const char* p = value;
    size_t remaining = strlen(value);
    for (int i = 0;; i++) {
        if (remaining == 0 || *p < '0' || *p > '9') return -1;
        uint64_t len = 0;
        while (remaining > 0 && *p >= '0' && *p <= '9') {
            uint64_t d = (uint64_t)(*p - '0');
            if (len > (UINT64_MAX - d) / 10) return -1;
            len = len * 10 + d;
            p++;
            remaining--;
        }
        if (remaining == 0 || *p != ':') return -1;
        p++;
        remaining--;
        if (len > remaining) return -1;
        if (i == k) {
            if (out_start) *out_start = p;
            if (out_len) *out_len = (size_t)len;
            return 0;
        }
        p += len;
        remaining -= (size_t)len;
    }
}

namespace {

// NULL with "oom", and *code (when given) ERR_OOM.
char* null_oom(char* err, size_t errlen, ErrCode* code) {
    set_err(err, errlen, "oom");
    if (code) *code = ERR_OOM;
    return nullptr;
}

// A heap copy of text; NULL with "oom".
char* dup_or_oom(const char* text, char* err, size_t errlen, ErrCode* code) {
    char* out = xstrdup(text);
    return out ? out : null_oom(err, errlen, code);
}

}  // namespace

char* index_canonical_raw_value(int type, const char* raw, char* err, size_t errlen,
                                ErrCode* code) {
    if (code) *code = ERR_FAILED;
    CStr text(xstrdup(raw ? raw : ""));
    if (!text) return null_oom(err, errlen, code);
    trim_ws(text.get());  // the whole value: no cut, long values stay distinct
    char buf[64];
    switch (static_cast<ColumnType>(type)) {
    case COL_TYPE_INT: {
        strip_sql_or_json_quotes(text.get());
        const char* s = text.get();
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(s, &end, 10);
        if (end == s || errno == ERANGE || *skip_ws(end) != '\0') {
            set_err(err, errlen, "bad integer index value");
            return nullptr;
        }
        snprintf(buf, sizeof buf, "%lld", v);
        return dup_or_oom(buf, err, errlen, code);
    }
    case COL_TYPE_DOUBLE: {
        strip_sql_or_json_quotes(text.get());
        const char* s = text.get();
        char* end = nullptr;
        double v = strtod(s, &end);
        if (end == s || *skip_ws(end) != '\0' || !std::isfinite(v)) {
            set_err(err, errlen, "bad numeric index value");
            return nullptr;
        }
        if (v == 0.0) v = 0.0;  // -0 and 0 are one value
        snprintf(buf, sizeof buf, "%.17g", v);
        return dup_or_oom(buf, err, errlen, code);
    }
    case COL_TYPE_STRING:
    case COL_TYPE_TIMESTAMP: {
        char* s = text.get();
        size_t len = strlen(s);
        char* out = nullptr;
        if (s[0] == '\'') {
            strip_sql_or_json_quotes(s);
            out = json_quote_token(s);
        } else if (s[0] == '"') {
            out = canonical_json_string(s, len);
            if (!out) out = xstrdup(s);  // not one well-formed string: keep as is
        } else {
            out = xstrdup(s);
        }
        return out ? out : null_oom(err, errlen, code);
    }
    case COL_TYPE_BOOL: {
        strip_sql_or_json_quotes(text.get());
        const char* s = text.get();
        if (strcasecmp(s, "true") == 0 || strcmp(s, "1") == 0) {
            snprintf(buf, sizeof buf, "true");
        } else if (strcasecmp(s, "false") == 0 || strcmp(s, "0") == 0) {
            snprintf(buf, sizeof buf, "false");
        } else {
            set_err(err, errlen, "bad boolean index value");
            return nullptr;
        }
        return dup_or_oom(buf, err, errlen, code);
    }
    case COL_TYPE_UNKNOWN: break;
    }
    return text.release();
}

int index_raw_component_for_row(const Table* t, const char* column, const char* row_json,
                                char** out, char* err, size_t errlen) {
    if (out) *out = nullptr;
    if (!t || !column || !row_json || !out) {
        set_err(err, errlen, "unknown index column");
        return -1;
    }
    return row_component(&t->schema, column, row_json, false, out, err, errlen, nullptr, nullptr);
}

int index_build_value_for_row(const Table* t, const IndexDef* def, const char* row_json, char** out,
                              char* err, size_t errlen) {
    if (out) *out = nullptr;
    if (!t || !def || !row_json || !out) return 1;
    return build_value(&t->schema, def, row_json, false, out, err, errlen);
}

int index_unique_value_for_row(const Table* t, const IndexDef* def, const char* row_json,
                               char** out_value, int* out_skip, char* err, size_t errlen) {
    if (out_value) *out_value = nullptr;
    if (out_skip) *out_skip = 0;
    if (!t || !def || !row_json || !out_value || !out_skip) {
        set_err(err, errlen, "internal unique index check error");
        return -1;
    }
    int rc = build_value(&t->schema, def, row_json, true, out_value, err, errlen);
    if (rc == 1) {
        *out_skip = 1;
        return 0;
    }
    return rc;
}

int unique_index_conflict_locked(Table* t, const IndexDef* def, const char* row_json,
                                 const char* exclude_key, char* conflict_key, size_t conflict_cap,
                                 char* err, size_t errlen) {
    if (!t || !def || !row_json) {
        set_err(err, errlen, "internal unique index check error");
        return -1;
    }
    return conflict_impl(t, index_pos_of(t, def), def, row_json, exclude_key, conflict_key,
                         conflict_cap, err, errlen);
}

namespace {

// The unique checks of one row against the table: "unique index '<name>'
// violation" for the first unique index (in order) holding its value under
// another key.
int check_row_unique(Table* t, const std::vector<std::pair<int, IndexDef>>& defs,
                     const char* row_json, const char* exclude_key, const RowIndexValues* values,
                     int value_row, char* err, size_t errlen) REQUIRES_SHARED(t->lock) {
    for (auto& [pos, def] : defs) {
        char other[64];
        int rc = conflict_impl(t, pos, &def, row_json, exclude_key, other, sizeof other, err,
                               errlen, values, value_row);
        if (rc < 0) return -1;
        if (rc == 1) {
            set_errf(err, errlen, "unique index '%s' violation", def.name);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int table_check_unique_constraints_for_row_locked(Table* t, const char* row_json,
                                                  const char* exclude_key, char* err,
                                                  size_t errlen) {
    if (!t || !row_json) {
        set_err(err, errlen, "internal unique index check error");
        return -1;
    }
    return check_row_unique(t, unique_defs(t), row_json, exclude_key, nullptr, 0, err, errlen);
}

int table_check_unique_batch_constraints_locked(Table* t, const char* const* rows,
                                                const char* const* keys, int n, char* err,
                                                size_t errlen, const RowIndexValues* values) {
    if (n < 1) return 0;
    if (!t || !rows) {
        set_err(err, errlen, "internal unique index check error");
        return -1;
    }
    std::vector<std::pair<int, IndexDef>> defs = unique_defs(t);
    if (defs.empty()) return 0;
    try {
        // Values already taken by earlier rows of the batch, per unique index.
        std::vector<std::unordered_set<std::string>> taken(defs.size());
        for (int i = 0; i < n; i++) {
            const char* row = rows[i];
            if (!row) continue;
            if (check_row_unique(t, defs, row, keys ? keys[i] : nullptr, values, i, err, errlen) !=
                0)
                return -1;
            for (size_t d = 0; d < defs.size(); d++) {
                CStr owned;
                const char* value = nullptr;
                if (row_unique_value(t, defs[d].first, &defs[d].second, row, values, i, &owned,
                                     &value, err, errlen) != 0)
                    return -1;
                if (!value) continue;
                if (!taken[d].insert(value).second) {
                    set_errf(err, errlen, "unique index '%s' violation in batch",
                             defs[d].second.name);
                    return -1;
                }
            }
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

int unique_index_validate_existing_rows_locked(Table* t, const IndexDef* def, char* err,
                                               size_t errlen) {
    if (!t || !def) {
        set_err(err, errlen, "internal unique index check error");
        return -1;
    }
    IndexDef d = *def;
    indexdef_ensure_defaults(&d);
    if (!d.unique) return 0;
    if (!t->pk_map.buckets || t->pk_map.bucket_count == 0) pk_latest_map_rebuild(t);
    if (!t->pk_map.buckets || t->pk_map.bucket_count == 0) return 0;
    // The live rows in map order, their values computed together; then the
    // first row whose value an earlier row holds is the violation (or the
    // first value that failed, whichever comes first).
    std::vector<const VersionedRow*> live;
    IndexValueSet values;
    if (!run_unless_oom([&] {
            t->lock.assert_held_shared();
            live.reserve(t->pk_map.entry_count);
            for (uint64_t b = 0; b < t->pk_map.bucket_count; b++)
                for (PkLatestEntry* e = pk_bucket_first(&t->pk_map, b); e;
                     e = pk_bucket_next(&t->pk_map, e))
                    if (row_is_live(e->row)) live.push_back(e->row);
        })) {
        set_err(err, errlen, "oom");
        return -1;
    }
    if (index_values_compute(t, &d, live.data(), live.size(), true, &values, err, errlen) != 0)
        return -1;
    const size_t stop = values.error_row;
    try {
        std::unordered_map<std::string_view, const char*> seen;  // value -> first key
        seen.reserve(live.size());
        for (size_t i = 0; i < live.size() && i < stop; i++) {
            const char* v = values.value(i);
            if (!v) continue;
            auto [it, fresh] = seen.emplace(std::string_view(v), versioned_row_key(live[i]));
            if (!fresh) {
                set_errf(err, errlen, "unique index '%s' violation between keys '%s' and '%s'",
                         d.name, it->second, versioned_row_key(live[i]));
                return -1;
            }
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    if (stop != SIZE_MAX) {
        set_err(err, errlen, values.error.c_str());
        return -1;
    }
    return 0;
}

namespace {

// The length of the integer at v when its text is already the value's
// canonical form (what index_canonical_raw_value makes of it: no sign but a
// leading '-', no leading zero, not -0, well within range) and the member
// ends right after it; else 0, and the value is worked out the full way.
size_t canonical_int_length(const char* v) {
    if (!v) return 0;
    const char* p = v;
    if (*p == '-') p++;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') p++;
    const size_t n = (size_t)(p - digits);
    if (n == 0 || n > 18 || (*p != ',' && *p != '}')) return 0;
    if (digits[0] == '0' && (n > 1 || digits != v)) return 0;
    return (size_t)(p - v);
}

}  // namespace

int index_values_compute(const Table* t, const IndexDef* def, const VersionedRow* const* rows,
                         size_t n, bool unique_form, IndexValueSet* out, char* err, size_t errlen) {
    out->pieces.clear();
    out->error_row = SIZE_MAX;
    out->error.clear();
    const size_t threads = work_split_threads();
    size_t pieces = threads * 4;
    out->step = n / pieces + 1;
    if (out->step < 4096) out->step = 4096;
    pieces = (n + out->step - 1) / out->step;
    std::atomic<bool> oom{false};
    try {
        out->pieces.resize(pieces);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    // A one-column index on an integer column: a value already written in
    // its canonical form is taken from the row's text as it stands, with no
    // allocation (any other value, a null included, goes the full way).
    const std::vector<const char*> cols = def_columns(def);
    const int ci = cols.size() == 1 && cols[0] && cols[0][0] ? schema_get_col(&t->schema, cols[0])
                                                             : -1;
    const char* int_column =
        ci >= 0 && column_type_info(t->schema.columns[ci].type).index_digits ? cols[0] : nullptr;
    work_split_run(pieces, (unsigned)threads, [&](size_t p) {
        IndexValueSet::Piece& piece = out->pieces[p];
        const size_t begin = p * out->step;
        const size_t end = begin + out->step < n ? begin + out->step : n;
        std::string room;  // the piece's rows' texts, one at a time
        if (!run_unless_oom([&] {
                piece.at.resize(end - begin);
                if (out->null_flags) piece.nulls.assign(end - begin, 0);
                for (size_t i = begin; i < end; i++) {
                    // The versions lie anywhere: those a little further on
                    // are asked for while the current one is read.
                    if (i + 8 < end) __builtin_prefetch(rows[i + 8]);
                    const char* row = versioned_row_text(rows[i], &room);
                    if (!row) throw std::bad_alloc();
                    if (int_column) {
                        const char* at = json_member_value(row, int_column);
                        if (const size_t len = canonical_int_length(at)) {
                            piece.at[i - begin] = piece.arena.size();
                            piece.arena.append(at, len);
                            piece.arena.push_back('\0');
                            continue;
                        }
                    }
                    char* v = nullptr;
                    char e[256] = {0};
                    bool saw_null = false;
                    const int rc = build_value(&t->schema, def, row, unique_form, &v, e, sizeof e,
                                               out->null_flags ? &saw_null : nullptr);
                    if (saw_null) piece.nulls[i - begin] = 1;
                    CStr value(v);
                    if (rc == 1) {
                        piece.at[i - begin] = IndexValueSet::kNone;
                    } else if (rc != 0) {
                        piece.at[i - begin] = IndexValueSet::kError;
                        if (piece.error_row == SIZE_MAX) {
                            piece.error_row = i;
                            piece.error = e;
                        }
                    } else {
                        piece.at[i - begin] = piece.arena.size();
                        piece.arena.append(value.get());
                        piece.arena.push_back('\0');
                    }
                }
            }))
            oom = true;
    });
    if (oom) {
        out->pieces.clear();
        set_err(err, errlen, "oom");
        return -1;
    }
    for (const IndexValueSet::Piece& piece : out->pieces) {
        if (piece.error_row != SIZE_MAX) {
            out->error_row = piece.error_row;
            out->error = piece.error;
            break;
        }
    }
    return 0;
}

void RowIndexValues::clear() {
    index_count = 0;
    row_count = 0;
    texts.clear();
    full.clear();
    unique.clear();
}

namespace {

// One value worked out into the set: its text, or the message it failed with.
void keep_value(RowIndexValues* out, RowIndexValues::Value* slot, int rc, const char* value,
                const char* message) {
    slot->rc = rc;
    if (rc == 1) return;
    const char* text = rc == 0 ? value : message;
    if (out->texts.size() > UINT32_MAX) throw std::bad_alloc();
    slot->at = (uint32_t)out->texts.size();
    out->texts.append(text);
    out->texts.push_back('\0');
}

// Both values of row r under index i, as the maps and the unique checks
// would work them out. Throws std::bad_alloc.
bool compute_row_index(const TableSchema* schema, const IndexDef* defs, int r, int i,
                       const char* row, const RowValueSpan* spans, RowIndexValues* out) {
    const size_t at = (size_t)r * (size_t)out->index_count + (size_t)i;
    char e[256] = "";
    char* v = nullptr;
    int rc = build_value(schema, &defs[i], row, false, &v, e, sizeof e, nullptr, spans);
    CStr full(v);
    if (rc == ERR_OOM) return false;
    keep_value(out, &out->full[at], rc, full.get(), e);
    // The unique checks read a copy with its defaults settled (unique_defs).
    IndexDef d = defs[i];
    indexdef_ensure_defaults(&d);
    if (!d.unique) return true;
    e[0] = '\0';
    rc = build_value(schema, &d, row, true, &v, e, sizeof e, nullptr, spans);
    CStr unique(v);
    if (rc == ERR_OOM) return false;
    keep_value(out, &out->unique[at], rc, unique.get(), e);
    return true;
}

}  // namespace

int row_index_values_compute(const TableSchema* schema, const IndexDef* defs, int index_count,
                             const char* const* rows, int n, RowIndexValues* out,
                             const RowValueSpan* spans) {
    out->clear();
    if (index_count < 1 || n < 1) return 0;
    if (index_count > KYREL_MAX_INDEXES) index_count = KYREL_MAX_INDEXES;
    bool ok = true;
    if (!run_unless_oom([&] {
            out->index_count = index_count;
            out->row_count = n;
            out->full.resize((size_t)n * (size_t)index_count);
            out->unique.resize(out->full.size());
            for (int r = 0; r < n && ok; r++)
                for (int i = 0; i < index_count && ok; i++)
                    ok = compute_row_index(
                        schema, defs, r, i, rows[r],
                        spans ? spans + (size_t)r * (size_t)schema->column_count : nullptr, out);
        }))
        ok = false;
    if (ok) return 0;
    out->clear();
    return -1;
}

namespace {

// The newest version of every key whose newest version is live, in the order
// for_each_live_latest visits them. false when memory ran out.
bool live_latest_rows(Table* t, std::vector<VersionedRow*>* out) REQUIRES(t->lock) {
    out->clear();
    bool ok = false;
    if (!run_unless_oom([&] {
            t->lock.assert_held();
            out->reserve(t->pk_map.entry_count);
            ok = for_each_live_latest(t, [&](VersionedRow* r) {
                out->push_back(r);
                return true;
            });
        }))
        return false;
    return ok;
}

}  // namespace

int sec_index_add_row(Table* t, const VersionedRow* row, const RowIndexValues* values,
                      int value_row, const char* row_text) {
    if (!t || !row_is_live(row)) return 0;
    std::string room;
    for (int i = 0; i < index_slot_count(t); i++) {
        CStr owned;
        const char* text = nullptr;
        int rc;
        if (values) {
            rc = values->full_value(value_row, i, &text);
        } else {
            if (!row_text && !(row_text = versioned_row_text(row, &room))) return -1;
            char* v = nullptr;
            char e[128];
            rc = index_build_value_for_row(t, &t->indexes[i], row_text, &v, e, sizeof e);
            owned.reset(v);
            text = v;
        }
        if (rc == 1) continue;
        if (rc < 0) return -1;
        SecIndexMap* m = &t->sec_maps[i];
        if (!m->order && m->value_count == 0 && t->indexes[i].column_count <= 1) {
            // A one-column map gets its ordered tree with its first value.
            if (sec_index_map_init(m) != 0) return -1;
            int c = schema_get_col(&t->schema, t->indexes[i].column);
            if (c >= 0) sec_order_attach(m, t->schema.columns[c].type);
        }
        if (sec_index_map_set(m, versioned_row_key(row), text) != 0) return -1;
    }
    return 0;
}

int sec_index_update_for_row(Table* t, const VersionedRow* row, const RowIndexValues* values,
                             int value_row, const char* row_text) {
    if (!t || !row) return 0;
    // Invalid maps are empty and unused until the next full rebuild.
    if (t->sec_maps_invalid) return -1;
    sec_index_remove_key_all(t, versioned_row_key(row));
    if (!row_is_live(row)) return 0;
    if (sec_index_add_row(t, row, values, value_row, row_text) != 0) {
        sec_index_maps_mark_invalid(t);
        return -1;
    }
    return 0;
}

int sec_index_rebuild_all(Table* t) {
    if (!t) return -1;
    sec_index_maps_clear_all(t);
    const int count = index_slot_count(t);
    if (count == 0) {
        sec_index_maps_mark_valid(t);
        return 0;
    }
    // Each map is filled with the rows in the order of one walk of the live
    // rows, exactly as adding the rows one by one would; the values of all
    // rows are computed on several threads first, and each map is then
    // filled on several threads.
    std::vector<VersionedRow*> rows;
    std::vector<IndexValueSet> values;
    bool ok = live_latest_rows(t, &rows) && run_unless_oom([&] { values.resize((size_t)count); });
    for (int i = 0; ok && i < count; i++) {
        char e[128];
        ok = index_values_compute(t, &t->indexes[i], rows.data(), rows.size(), false,
                                  &values[(size_t)i], e, sizeof e) == 0 &&
             values[(size_t)i].error_row == SIZE_MAX;
    }
    std::vector<const char*> keys;
    ok = ok && run_unless_oom([&] {
             keys.resize(rows.size());
             for (size_t r = 0; r < rows.size(); r++) keys[r] = versioned_row_key(rows[r]);
         });
    std::vector<char> failed((size_t)count, 0);
    for (int i = 0; ok && i < count; i++)
        failed[(size_t)i] = !sec_index_fill_from_values(t, i, keys.data(), values[(size_t)i], rows.size());
    // The values were made on several threads, whose allocator pools keep
    // what is freed here until the memory upkeep trims them.
    uint64_t freed = (rows.capacity() + keys.capacity()) * sizeof(void*);
    for (const IndexValueSet& v : values) freed += index_value_set_bytes(v);
    mem_trim_note_freed(freed);
    for (char f : failed) ok = ok && !f;
    if (!ok) {
        sec_index_maps_mark_invalid(t);
        return -1;
    }
    sec_index_maps_mark_valid(t);
    return 0;
}

uint64_t index_value_set_bytes(const IndexValueSet& values) {
    uint64_t bytes = values.pieces.capacity() * sizeof(IndexValueSet::Piece);
    for (const IndexValueSet::Piece& p : values.pieces)
        bytes += p.arena.capacity() + p.at.capacity() * sizeof(p.at[0]) + p.nulls.capacity();
    return bytes;
}

bool sec_index_fill_from_values(Table* t, int pos, const char* const* keys,
                                const IndexValueSet& values, size_t n, const uint32_t* key_hashes) {
    std::vector<const char*> texts;
    if (!run_unless_oom([&] { texts.resize(n); })) return false;
    std::atomic<bool> any{false};
    work_split_ranges(n, 65536, [&](size_t begin, size_t end) {
        bool here = false;
        for (size_t i = begin; i < end; i++) {
            texts[i] = values.value(i);
            here = here || texts[i];
        }
        if (here) any = true;
    });
    if (!any) return true;
    SecIndexMap* m = &t->sec_maps[pos];
    const IndexDef& d = t->indexes[pos];
    if (sec_index_map_init(m) != 0) return false;
    if (d.column_count <= 1) {
        // A one-column map keeps its values in an ordered tree as well.
        int c = schema_get_col(&t->schema, d.column);
        if (c >= 0) sec_order_attach(m, t->schema.columns[c].type);
    }
    return sec_index_map_fill(m, keys, texts.data(), n, key_hashes) == 0;
}

namespace {

enum EqualText {
    EQUAL_TEXT_NONE,      // the values must be compared one by one
    EQUAL_TEXT_ONE,       // only the value of that text can compare equal
    EQUAL_TEXT_NO_MATCH,  // no value compares equal (a null operand)
};

// The one stored value text of a one-column index that compares equal to
// operand under eval_compare. Stored values are canonical for their type:
// each integer, boolean and finite double (-0 stored as 0) has one text, and
// a string without a backslash compares as its text between the quotes. A
// NaN operand compares equal to every value, and a map holding escaped
// strings may hold several texts of one string: those are compared one by one.
int equal_value_text(const SecIndexMap* m, ColumnType type, const char* operand,
                     std::string* text) {
    if (is_json_null_token(operand)) return EQUAL_TEXT_NO_MATCH;
    std::string d = operand ? operand : "";
    strip_sql_or_json_quotes(d.data());
    d.resize(strlen(d.c_str()));
    char buf[64];
    switch (type) {
    case COL_TYPE_INT:
    case COL_TYPE_TIMESTAMP: {
        // The integer equal to the operand's exact value, if any
        // (int_literal.h): 1e3 is 1000, 1000.5 equals none.
        IntLiteral v;
        const char* eq = nullptr;
        int64_t n = 0;
        if (!int_literal_parse(d.c_str(), d.c_str() + d.size(), &v) ||
            int_literal_condition("=", v, &eq, &n) != INT_COND_SOME)
            return EQUAL_TEXT_NO_MATCH;
        *text = std::to_string(n);
        return EQUAL_TEXT_ONE;
    }
    case COL_TYPE_BOOL:
        *text = (!strcasecmp(d.c_str(), "true") || d == "1") ? "true" : "false";
        return EQUAL_TEXT_ONE;
    case COL_TYPE_DOUBLE: {
        double v = strtod(d.c_str(), nullptr);
        if (std::isnan(v)) return EQUAL_TEXT_NONE;
        if (v == 0.0) v = 0.0;
        snprintf(buf, sizeof buf, "%.17g", v);
        *text = buf;
        return EQUAL_TEXT_ONE;
    }
    case COL_TYPE_STRING:
        if (m->escaped_values) return EQUAL_TEXT_NONE;
        *text = "\"" + d + "\"";
        return EQUAL_TEXT_ONE;
    case COL_TYPE_UNKNOWN: break;
    }
    return EQUAL_TEXT_NONE;
}

}  // namespace

int sec_index_lookup_keys(Table* t, int index_pos, const char* op, const char* operand,
                          char*** out_keys, int* out_count, char* err, size_t errlen) {
    if (out_keys) *out_keys = nullptr;
    if (out_count) *out_count = 0;
    if (!t || !out_keys || !out_count) return 1;
    if (index_pos < 0 || index_pos >= index_slot_count(t)) return 1;
    if (!sec_index_map_usable(t, index_pos)) return 1;
    IndexDef d = t->indexes[index_pos];
    indexdef_ensure_defaults(&d);
    int ci = schema_get_col(&t->schema, d.column);
    if (ci < 0) return 1;
    ColumnType type = t->schema.columns[ci].type;
    SecIndexMap* m = &t->sec_maps[index_pos];
    std::vector<char*> keys;
    bool oom = false;
    auto take_keys = [&](const SecIndexValueEntry* e) {
        for (SecIndexKeyNode* k = e->keys; k; k = k->next) {
            char* c = xstrdup(k->key);
            if (!c) {
                oom = true;
                break;
            }
            try {
                keys.push_back(c);
            } catch (...) {
                free(c);
                oom = true;
                break;
            }
        }
    };
    std::string exact;
    int found = d.column_count <= 1 && !strcmp(op, "=") ? equal_value_text(m, type, operand, &exact)
                                                        : EQUAL_TEXT_NONE;
    if (found == EQUAL_TEXT_NO_MATCH) return 0;
    if (found == EQUAL_TEXT_ONE) {
        // The one stored value that compares equal, found by its text.
        if (const SecIndexValueEntry* e = sec_index_find_value_entry(m, exact.c_str()))
            take_keys(e);
    } else {
        for (uint64_t b = 0; b < m->value_bucket_count && !oom; b++)
            for (SecIndexValueEntry* e = m->value_buckets[b]; e && !oom; e = e->next)
                if (eval_compare(type, e->value, op, operand)) take_keys(e);
    }
    if (!oom && !keys.empty()) {
        char** arr = static_cast<char**>(malloc(keys.size() * sizeof(char*)));
        if (arr) {
            memcpy(arr, keys.data(), keys.size() * sizeof(char*));
            *out_keys = arr;
            *out_count = (int)keys.size();
            return 0;
        }
        oom = true;
    }
    if (oom) {
        for (char* k : keys) free(k);
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}
