// INSERT parsing: the target (table name and optional column list), then the
// VALUES tuples read against the table's schema, each into one of two forms:
//
// - a row object (parse_insert_sql_multi): string columns get JSON strings,
//   other values pass through as their SQL text and the storage layer judges
//   them;
// - the stored row and its key (parse_insert_versions_normalized): the same
//   object as schema_canonicalize_row_object would leave it, built directly,
//   with the refusals of validating and keying the object, in their order.
//   A statement of the common shapes is read by the one-pass reader (each
//   tuple walked once, straight into the stored text, its key and where
//   each value lies in it); any other, refusals included, by the general
//   reader, which splits each tuple and makes each value canonical.
//
// Row object: "{" "\"col\":value" ("," "\"col\":value")* "}" with the
// schema's spelling of each column, in statement order (schema order when
// there is no column list). No blanks; names are not escaped (column names
// are restricted at CREATE TABLE).
#include "query/insert_parse.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <strings.h>

#include "base/json_text.h"
#include "base/owned.h"
#include "base/sql_scan.h"
#include "base/text_util.h"
#include "query/parse_util.h"
#include "query/sql_split.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"

namespace {

constexpr size_t kTupleMax = 4095;
constexpr size_t kColumnListMax = 2048;
constexpr int kMaxValues = 64;
constexpr size_t kKeyMax = 2047;  // longest primary-key text stored

// Owns the rows built so far until they are handed to the caller.
struct RowList {
    std::vector<char*> rows;
    ~RowList() {
        for (char* r : rows) std::free(r);
    }
};

struct InsertTarget {
    const char* values = nullptr;      // values text (after " VALUES")
    const char* list_begin = nullptr;  // column list between the parentheses, or NULL
    const char* list_end = nullptr;
};

// Steps shared by both entry points: prefix, VALUES, target and table name.
int parse_insert_head(const char* buf, char* table_out, size_t table_cap, InsertTarget* t,
                      char* err, size_t errlen) {
    if (!ci_starts(buf, "INSERT INTO ")) return sql_fail(err, errlen, "invalid INSERT");
    const char* v = sql_find_top_level_ci(buf + 11, " VALUES ");
    if (!v) v = sql_find_top_level_ci(buf + 11, " VALUES(");
    if (!v) return sql_fail(err, errlen, "missing VALUES");
    t->values = v + 7;
    if (*t->values == ' ') ++t->values;
    if (v < buf + 12) return sql_fail(err, errlen, "missing INSERT target");

    // parse_insert_target_part
    std::string target = sql_trimmed(buf + 12, v);
    if (target.empty()) return sql_fail(err, errlen, "missing table name");
    const char* tb = buf + 12;
    while (tb < v && sql_is_blank(*tb)) ++tb;
    const char* te = tb + target.size();
    const char* open = nullptr;
    for (const char* p = tb; p < te;) {
        if (sql_is_quote(*p)) {
            const char* q = sql_skip_quoted_string(p);
            if (!q || q > te) return sql_fail(err, errlen, "bad quoted INSERT target");
            p = q;
            continue;
        }
        if (*p == '(') {
            open = p;
            break;
        }
        ++p;
    }
    const char* name_end = te;
    if (open) {
        const char* close = nullptr;
        for (const char* p = te; p > open;) {
            --p;
            if (*p == ')') {
                close = p;
                break;
            }
        }
        if (!close) return sql_fail(err, errlen, "bad INSERT column list");
        for (const char* p = close + 1; p < te; ++p) {
            if (!sql_is_blank(*p))
                return sql_fail(err, errlen, "unexpected text after INSERT column list");
        }
        if (static_cast<size_t>(close - (open + 1)) >= kColumnListMax)
            return sql_fail(err, errlen, "INSERT column list too long");
        t->list_begin = open + 1;
        t->list_end = close;
        name_end = open;
    }
    std::string name(tb, static_cast<size_t>(name_end - tb));
    if (copy_ident_checked(table_out, table_cap, name.c_str(), IDENT_TABLE_NAME, err, errlen) != 0)
        return ERR_TABLE_NAME;
    return 0;
}

// Reads the INSERT column list once: each name trimmed and unquoted.
int parse_column_list(const InsertTarget& t, std::vector<std::string>* names, char* err,
                      size_t errlen) {
    std::vector<SqlSpan> parts;
    if (sql_split_top_level(t.list_begin, t.list_end, ',', &parts) != 0)
        return sql_fail(err, errlen, "bad insert column list");
    for (const SqlSpan& s : parts) {
        std::string n = sql_trimmed(s);
        if (n.size() >= 2 && sql_is_quote(n[0]) && n.back() == n[0]) n = n.substr(1, n.size() - 2);
        if (n.empty()) return sql_fail(err, errlen, "bad insert column list");
        if (static_cast<int>(names->size()) == kMaxValues)
            return sql_fail(err, errlen, "too many columns");
        names->push_back(std::move(n));
    }
    return 0;
}

// One tuple as it reads against the schema: its values in statement order,
// each as the text the row object holds (a JSON string for a string column,
// the SQL token unchanged otherwise), and the schema column of each.
struct InsertTuple {
    std::vector<std::string> values;
    std::vector<int> cols;
    std::vector<SqlSpan> parts;     // room kept from tuple to tuple
    std::vector<std::string> canon;  // build_stored_row's, likewise
};

// sql_trimmed of [b, e) without copying first: trailing blanks and ';' off,
// then leading blanks (the spans lie in a C string: no NUL inside).
std::string trimmed_value(const char* b, const char* e) {
    while (e > b && (std::isspace(static_cast<unsigned char>(e[-1])) || e[-1] == ';')) --e;
    while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
    return std::string(b, static_cast<size_t>(e - b));
}

// A single-quoted literal of printable ASCII with neither a quote nor a
// backslash inside: its JSON string is the same bytes between double quotes,
// which is what sql_string_literal_to_json makes of it.
bool plain_single_quoted(const std::string& v) {
    if (v.size() < 2 || v[0] != '\'' || v.back() != '\'') return false;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c < 0x20 || c >= 0x80 || c == '\'' || c == '"' || c == '\\') return false;
    }
    return true;
}

// Reads one tuple; every refusal of this step, in statement order.
// With plain_strings, a plain single-quoted literal is turned into its JSON
// string without the general conversion (the stored-row road; the row object
// road keeps the general one, against which the other is tested).
int read_insert_tuple(const char* begin, const char* end, const TableSchema* schema,
                      const std::vector<std::string>* names, bool plain_strings,
                      InsertTuple* tuple, char* err, size_t errlen) {
    std::vector<SqlSpan>& parts = tuple->parts;
    parts.clear();
    if (sql_split_top_level(begin, end, ',', &parts) != 0)
        return sql_fail(err, errlen, "VALUES must end with )");
    std::vector<std::string>& values = tuple->values;
    std::vector<int>& cols = tuple->cols;
    values.clear();
    cols.clear();
    for (const SqlSpan& s : parts) {
        std::string v = trimmed_value(s.begin, s.end);
        if (v.empty()) return sql_fail(err, errlen, "empty value in VALUES list");
        if (static_cast<int>(values.size()) == kMaxValues)
            return sql_fail(err, errlen, "too many values");
        values.push_back(std::move(v));
    }
    if (!names) {
        if (static_cast<int>(values.size()) != schema->column_count)
            return sql_fail(err, errlen, "value count mismatch");
        for (int i = 0; i < schema->column_count; ++i) cols.push_back(i);
    } else {
        if (names->size() != values.size())
            return sql_fail(err, errlen, "column/value count mismatch");
        for (const std::string& n : *names) {
            int c = schema_get_col(schema, n.c_str());
            if (c < 0) c = schema_get_col_ci(schema, n.c_str());
            if (c < 0) {
                set_errf(err, errlen, "unknown column '%s'", n.c_str());
                return -1;
            }
            for (int prev : cols) {
                if (prev == c) {
                    set_errf(err, errlen, "duplicate column '%s' in INSERT", n.c_str());
                    return -1;
                }
            }
            cols.push_back(c);
        }
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const ColumnDef& col = schema->columns[cols[i]];
        if (column_type_info(col.type).stored_quoted && json_is_one_string(values[i].c_str())) {
            // Already a JSON string, as in UPDATE: its \u escapes carry bytes
            // (tabs, line ends) that no SQL escape survives normalisation with.
            continue;
        }
        if (column_type_info(col.type).stored_quoted && plain_strings &&
            plain_single_quoted(values[i])) {
            values[i].front() = '"';
            values[i].back() = '"';
        } else if (column_type_info(col.type).stored_quoted) {
            CStr js(sql_string_literal_to_json(values[i].c_str()));
            if (!js) {
                set_errf(err, errlen, "bad string literal for column '%s'", col.name);
                return -1;
            }
            values[i] = js.get();
        } else if (!sql_is_plain_value_token(values[i])) {
            set_errf(err, errlen, "bad value type for column '%s'", col.name);
            return -1;
        }
    }
    return 0;
}

// build_insert_row_object: one tuple read into one heap row object.
int build_insert_row_object(const TableSchema* schema, const InsertTuple& tuple, char** row_out,
                            char* err, size_t errlen) {
    std::string row = "{";
    for (size_t i = 0; i < tuple.values.size(); ++i) {
        if (i) row += ',';
        row += '"';
        row += schema->columns[tuple.cols[i]].name;
        row += "\":";
        row += tuple.values[i];
    }
    row += '}';
    char* out = xstrndup(row.data(), row.size());
    if (!out) return sql_fail(err, errlen, "oom");
    *row_out = out;
    return 0;
}

// The stored form of one tuple: the row object build_insert_row_object makes
// of it as schema_canonicalize_row_object leaves it, and its primary key as
// row_canonical_with_key reads it, with the same refusals in the same order
// (the columns in schema order, then the key), built without the object.
int build_stored_row(const TableSchema* schema, InsertTuple& tuple, std::string* row,
                     std::string* key, char* err, size_t errlen) {
    int pos[KYREL_MAX_COLUMNS];
    for (int& p : pos) p = -1;
    for (size_t j = 0; j < tuple.cols.size(); ++j) pos[tuple.cols[j]] = static_cast<int>(j);
    std::vector<std::string>& canon = tuple.canon;
    canon.resize(tuple.values.size());
    for (int i = 0; i < schema->column_count && i < KYREL_MAX_COLUMNS; ++i) {
        const ColumnDef& c = schema->columns[i];
        const int j = pos[i];
        if (j < 0) {
            if (c.is_primary_key) return sql_fail(err, errlen, "missing primary key");
            continue;
        }
        if (!schema_canonical_value(c.type, tuple.values[j], &canon[j])) {
            set_errf(err, errlen, "bad value type for column '%s'", c.name);
            return -1;
        }
    }
    if (!schema->primary_key[0]) return sql_fail(err, errlen, "table has no primary key");
    const int pc = schema_get_col(schema, schema->primary_key);
    const int pj = pc >= 0 ? pos[pc] : -1;
    if (pj < 0) return sql_fail(err, errlen, "missing primary key value");
    if (pk_key_form(schema->columns[pc].type, canon[pj].c_str(), PK_FROM_ROW_VALUE, key) != 0) {
        set_errf(err, errlen, "bad value type for column '%s'", schema->primary_key);
        return -1;
    }
    // Refused rather than shortened into another row's key.
    if (key->size() > kKeyMax) return sql_fail(err, errlen, "primary key too long");
    row->assign(1, '{');
    for (size_t j = 0; j < canon.size(); ++j) {
        if (j) *row += ',';
        *row += '"';
        *row += schema->columns[tuple.cols[j]].name;
        *row += "\":";
        *row += canon[j];
    }
    *row += '}';
    return 0;
}

// Reads every tuple of the statement in order, handing each to on_tuple
// (which returns 0 to go on, -1 with its message to stop). Every refusal of
// the statement's text, of any tuple, comes from here; *count is the number
// of tuples read.
template <class OnTuple>
int read_insert_tuples(const char* text, char* table_out, size_t table_cap,
                       const TableSchema* schema, bool plain_strings, OnTuple&& on_tuple,
                       size_t* count, char* err, size_t errlen) {
    *count = 0;
    InsertTarget t;
    if (parse_insert_head(text, table_out, table_cap, &t, err, errlen) != 0) return -1;
    const char* p = t.values;
    while (*p && sql_is_blank(*p)) ++p;
    if (*p != '(') return sql_fail(err, errlen, "VALUES must start with (");
    const char* end = p + std::strlen(p);

    std::optional<std::vector<std::string>> names;
    InsertTuple tuple;
    for (;;) {
        while (p < end && sql_is_blank(*p)) ++p;
        if (p == end || *p == ';') break;
        if (*p != '(') return sql_fail(err, errlen, "VALUES tuple must start with (");
        const char* close = sql_find_matching_paren(p, end);
        if (!close) return sql_fail(err, errlen, "VALUES must end with )");
        if (static_cast<size_t>(close - (p + 1)) > kTupleMax)
            return sql_fail(err, errlen, "VALUES tuple too long");
        if (t.list_begin && !names) {
            names.emplace();
            if (parse_column_list(t, &*names, err, errlen) != 0) return -1;
        }
        if (read_insert_tuple(p + 1, close, schema, names ? &*names : nullptr, plain_strings,
                              &tuple, err, errlen) != 0)
            return -1;
        if (int rc = on_tuple(tuple)) return rc;
        ++*count;
        p = close + 1;
        while (p < end && sql_is_blank(*p)) ++p;
        if (p == end || *p == ';') break;
        if (*p == ',') {
            ++p;
            continue;
        }
        return sql_fail(err, errlen, "unexpected text after VALUES");
    }
    if (*count == 0) return sql_fail(err, errlen, "missing VALUES");
    if (*count > static_cast<size_t>(INT32_MAX)) return sql_fail(err, errlen, "too many values");
    return 0;
}

// ---- the one-pass reader ---------------------------------------------------
//
// The shapes nearly every INSERT is written in, read in one walk of each
// tuple straight into the stored row and its key: per value, a single- or
// double-quoted string of plain text (no backslash, no quote of either
// kind inside, no control byte, well-formed UTF-8), a
// decimal integer of up to 18 digits, a decimal number without exponent of
// up to 300 integer digits, or a bool word; values separated by ',' with
// blanks around. What the walk produces is, byte for byte, what the general
// reader below (read_insert_tuples + build_stored_row) makes of the same
// tuple: it writes the canonical text of each such value directly instead of
// splitting, copying and canonicalising it. At anything else, refusals
// included, the walk gives up and the statement is read by the general
// reader from its start, which gives every answer and message.

// What one statement column is for the walk: its type, the text that
// opens its member in the row ("\"name\":", with ',' before all but the
// first) and its place in the schema (for its value span).
struct WalkColumn {
    ColumnType type;
    std::string opening;
    int schema_col;
};

// The members of a tuple, in statement order, as the walk reads them.
struct WalkPlan {
    std::vector<WalkColumn> cols;
    int key_at = -1;  // statement position of the key column
    ColumnType key_type = COL_TYPE_UNKNOWN;
};

// The statement's columns mapped as read_insert_tuple and build_stored_row
// map them; false when that road would refuse them or something about them
// is left to it.
bool walk_plan(const TableSchema* schema, const InsertTarget& t, WalkPlan* plan) {
    std::vector<int> cols;
    if (t.list_begin) {
        std::vector<std::string> names;
        char e[256];
        if (parse_column_list(t, &names, e, sizeof e) != 0) return false;
        for (const std::string& n : names) {
            int c = schema_get_col(schema, n.c_str());
            if (c < 0) c = schema_get_col_ci(schema, n.c_str());
            if (c < 0) return false;
            for (int prev : cols)
                if (prev == c) return false;
            cols.push_back(c);
        }
    } else {
        for (int i = 0; i < schema->column_count; ++i) cols.push_back(i);
    }
    if (cols.empty() || cols.size() > static_cast<size_t>(kMaxValues)) return false;
    if (schema->column_count > KYREL_MAX_COLUMNS || !schema->primary_key[0]) return false;
    // Every key-flagged column present ("missing primary key" otherwise).
    for (int i = 0; i < schema->column_count; ++i) {
        if (!schema->columns[i].is_primary_key) continue;
        bool present = false;
        for (int c : cols) present = present || c == i;
        if (!present) return false;
    }
    const int pc = schema_get_col(schema, schema->primary_key);
    for (size_t j = 0; j < cols.size(); ++j) {
        const ColumnDef& c = schema->columns[cols[j]];
        std::string opening = j ? ",\"" : "\"";
        opening += c.name;
        opening += "\":";
        plan->cols.push_back({c.type, std::move(opening), cols[j]});
        if (cols[j] == pc) {
            plan->key_at = static_cast<int>(j);
            plan->key_type = c.type;
        }
    }
    return plan->key_at >= 0;
}

bool walk_digit(char c) { return c >= '0' && c <= '9'; }

// Past a string value at p (its opening quote), its text (quotes included)
// appended to row; nullptr when it is not of the plain shape. A single- and
// a double-quoted plain string are stored alike: the same bytes between
// double quotes.
const char* walk_string(const char* p, std::string* row) {
    const char q = *p;
    const char* s = p + 1;
    for (;;) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c == static_cast<unsigned char>(q)) break;
        if (c < 0x20 || c == '\\' || c == '"' || c == '\'') return nullptr;
        if (c >= 0x80) {
            const size_t n = utf8_sequence_len(reinterpret_cast<const unsigned char*>(s), strnlen(s, 4));
            if (n == 0) return nullptr;
            s += n;
            continue;
        }
        ++s;
    }
    *row += '"';
    row->append(p + 1, static_cast<size_t>(s - (p + 1)));
    *row += '"';
    return s + 1;
}

// Past a number or word value at p, its canonical text appended to row;
// nullptr when the value is not of a shape read here.
const char* walk_scalar(const char* p, ColumnType type, std::string* row) {
    const char* e = p;
    while (*e && *e != ',' && *e != ')' && !sql_is_blank(*e)) ++e;
    const size_t n = static_cast<size_t>(e - p);
    if (n == 0) return nullptr;
    switch (type) {
    case COL_TYPE_STRING: return nullptr;
    case COL_TYPE_BOOL:
        if ((n == 4 && strncasecmp(p, "true", 4) == 0) || (n == 1 && *p == '1')) {
            *row += "true";
            return e;
        }
        if ((n == 5 && strncasecmp(p, "false", 5) == 0) || (n == 1 && *p == '0')) {
            *row += "false";
            return e;
        }
        return nullptr;
    case COL_TYPE_DOUBLE: {
        // sign, integer digits, '.', fraction digits: the sign kept only
        // when '-', the integer part without leading zeros ("0" when
        // none), the fraction as written when it has digits.
        const char* s = p;
        const bool minus = *s == '-';
        if (*s == '-' || *s == '+') ++s;
        const char* ib = s;
        while (s < e && walk_digit(*s)) ++s;
        const char* ie = s;
        const char* fb = s;
        const char* fe = s;
        if (s < e && *s == '.') {
            fb = ++s;
            while (s < e && walk_digit(*s)) ++s;
            fe = s;
        }
        // An exponent, or an integer part that may not stay finite, is
        // left to the general reader.
        if (s != e || (ib == ie && fb == fe) || ie - ib > 300) return nullptr;
        while (ie - ib > 1 && *ib == '0') ++ib;
        if (minus) *row += '-';
        if (ib == ie)
            *row += '0';
        else
            row->append(ib, static_cast<size_t>(ie - ib));
        if (fe > fb) {
            *row += '.';
            row->append(fb, static_cast<size_t>(fe - fb));
        }
        return e;
    }
    case COL_TYPE_INT:
    case COL_TYPE_TIMESTAMP:
    case COL_TYPE_UNKNOWN: break;
    }
    const char* s = p;
    const bool minus = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    if (s == e || e - s > 18) return nullptr;  // 18 digits cannot overflow
    const char* digits = s;
    long long v = 0;
    for (; s < e; ++s) {
        if (!walk_digit(*s)) return nullptr;
        v = v * 10 + (*s - '0');
    }
    // Written as it is stored already: no '+', no leading zero.
    if (*p != '+' && *digits != '0') {
        row->append(p, n);
        return e;
    }
    // Plain decimal, no sign for zero.
    char buf[24];
    char* w = buf + sizeof buf;
    const bool negative = minus && v != 0;
    do {
        *--w = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative) *--w = '-';
    row->append(w, static_cast<size_t>(buf + sizeof buf - w));
    return e;
}

// The walk over the statement's tuples: 0 with out->rows, 1 when the
// statement is left to the general reader (out empty), or -1 with "oom".
int walk_insert(const char* text, const TableSchema* schema, InsertVersions* out, char* err,
                size_t errlen) {
    char table[sizeof(TableSchema::name)];
    char e[256];
    InsertTarget t;
    if (parse_insert_head(text, table, sizeof table, &t, e, sizeof e) != 0) return 1;
    WalkPlan plan;
    if (!walk_plan(schema, t, &plan)) return 1;
    const size_t ncols = plan.cols.size();
    std::string row, key;
    row.reserve(256);
    const char* p = t.values;
    while (*p && sql_is_blank(*p)) ++p;
    if (*p != '(') return 1;
    for (;;) {
        while (*p && sql_is_blank(*p)) ++p;
        if (!*p || *p == ';') break;
        if (*p != '(') return 1;
        const char* open = p++;
        row.assign(1, '{');
        const size_t span0 = out->spans.size();
        out->spans.resize(span0 + static_cast<size_t>(schema->column_count));
        size_t key_from = 0, key_len = 0;
        for (size_t j = 0; j < ncols; ++j) {
            const WalkColumn& c = plan.cols[j];
            while (sql_is_blank(*p)) ++p;
            row += c.opening;
            const size_t at = row.size();
            if (column_type_info(c.type).stored_quoted)
                p = sql_is_quote(*p) ? walk_string(p, &row) : nullptr;
            else
                p = walk_scalar(p, c.type, &row);
            if (!p) return 1;
            RowValueSpan& span = out->spans[span0 + static_cast<size_t>(c.schema_col)];
            span.at = static_cast<uint32_t>(at);
            span.len = static_cast<uint32_t>(row.size() - at);
            if (static_cast<int>(j) == plan.key_at) {
                key_from = at;
                key_len = row.size() - at;
            }
            while (sql_is_blank(*p)) ++p;
            if (*p != (j + 1 < ncols ? ',' : ')')) return 1;
            ++p;
        }
        if (static_cast<size_t>(p - 1 - (open + 1)) > kTupleMax) return 1;
        row += '}';
        // The key: a plain string's text between its quotes; a double's
        // shortest form, as pk_key_form gives it; any other value's
        // canonical text itself.
        if (column_type_info(plan.key_type).stored_quoted) {
            key.assign(row, key_from + 1, key_len - 2);
        } else if (column_type_info(plan.key_type).fractional) {
            if (pk_key_form(plan.key_type, row.substr(key_from, key_len).c_str(),
                            PK_FROM_ROW_VALUE, &key) != 0)
                return 1;
        } else {
            key.assign(row, key_from, key_len);
        }
        if (key.size() > kKeyMax) return 1;
        VersionedRow* v = versioned_row_new_n(0, key.data(), key.size(), row.data(), row.size(), 0);
        if (!v) return set_oom(err, errlen);
        try {
            if (out->rows.empty()) {
                // Room for as many rows as tuples of this one's length fit
                // in the rest of the text (up to 1024: beyond, the lists
                // grow as they go).
                const size_t each = static_cast<size_t>(p - open) + 1;
                const size_t guess = 1 + strnlen(p, 1024 * each) / each;
                out->rows.reserve(guess);
                out->spans.reserve(guess * static_cast<size_t>(schema->column_count));
            }
            out->rows.push_back(v);
        } catch (...) {
            versioned_row_free(v);
            return set_oom(err, errlen);
        }
        while (*p && sql_is_blank(*p)) ++p;
        if (!*p || *p == ';') break;
        if (*p != ',') return 1;
        ++p;
    }
    return out->rows.empty() ? 1 : 0;
}

}  // namespace

char* sql_dup_normalized_dynamic(const char* sql, char* err, size_t errlen) {
    size_t len = sql ? std::strlen(sql) : 0;
    if (len == 0) {
        sql_fail(err, errlen, "empty SQL");
        return nullptr;
    }
    if (len > SQL_MESSAGE_MAX) {
        sql_fail(err, errlen, "SQL statement exceeds maximum message size");
        return nullptr;
    }
    char* copy = xstrndup(sql, len);
    if (!copy) {
        sql_fail(err, errlen, "oom");
        return nullptr;
    }
    normalize_sql_ws(copy);
    trim_ws(copy);
    if (copy[0] == '\0') {
        std::free(copy);
        sql_fail(err, errlen, "empty SQL");
        return nullptr;
    }
    return copy;
}

char* sql_string_literal_to_json(const char* text) {
    if (!text) return nullptr;
    std::string t = sql_trimmed(text, text + std::strlen(text));
    if (t.size() < 2 || !sql_is_quote(t[0])) return nullptr;
    // Exactly one complete literal, with the escape rule of the scanners: a
    // backslash escapes the next byte, so 'a\\' closes and 'a\' does not.
    const char* q = sql_skip_quoted_string(t.c_str());
    if (!q || *q != '\0') return nullptr;
    // The text between the quotes with its escapes decoded (\n, \r, \t;
    // any other escaped byte stands for itself), as a JSON string.
    std::string inner = t.substr(1, t.size() - 2);
    sql_unescape_inplace(inner.data());
    return json_quote_token(inner.c_str());
}

int parse_insert_table_name_sql(const char* sql, char* table_out, size_t table_cap, char* err,
                                size_t errlen) {
    CStr buf(sql_dup_normalized_dynamic(sql, err, errlen));
    if (!buf) return -1;
    return parse_insert_table_name_normalized(buf.get(), table_out, table_cap, err, errlen);
}

int parse_insert_table_name_normalized(const char* text, char* table_out, size_t table_cap,
                                       char* err, size_t errlen) {
    InsertTarget t;
    return parse_insert_head(text, table_out, table_cap, &t, err, errlen);
}

int parse_insert_sql_multi(const char* sql, char* table_out, size_t table_cap, char*** rows_out,
                           int* count_out, const TableSchema* schema, char* err, size_t errlen) {
    if (rows_out) *rows_out = nullptr;
    if (count_out) *count_out = 0;
    if (!rows_out || !count_out || !schema) return sql_fail(err, errlen, "invalid INSERT");
    CStr buf(sql_dup_normalized_dynamic(sql, err, errlen));
    if (!buf) return -1;
    return parse_insert_sql_multi_normalized(buf.get(), table_out, table_cap, rows_out, count_out,
                                             schema, err, errlen);
}

int parse_insert_sql_multi_normalized(const char* text, char* table_out, size_t table_cap,
                                      char*** rows_out, int* count_out, const TableSchema* schema,
                                      char* err, size_t errlen) {
    if (rows_out) *rows_out = nullptr;
    if (count_out) *count_out = 0;
    if (!rows_out || !count_out || !schema) return sql_fail(err, errlen, "invalid INSERT");
    RowList rows;
    size_t count = 0;
    auto add_row = [&](InsertTuple& tuple) {
        char* row = nullptr;
        if (build_insert_row_object(schema, tuple, &row, err, errlen) != 0) return -1;
        rows.rows.push_back(row);
        return 0;
    };
    if (read_insert_tuples(text, table_out, table_cap, schema, false, add_row, &count, err,
                           errlen) != 0)
        return -1;
    char** arr = static_cast<char**>(std::malloc(rows.rows.size() * sizeof(char*)));
    if (!arr) return sql_fail(err, errlen, "oom");
    std::memcpy(arr, rows.rows.data(), rows.rows.size() * sizeof(char*));
    *rows_out = arr;
    *count_out = static_cast<int>(rows.rows.size());
    rows.rows.clear();
    return 0;
}

int parse_insert_sql(const char* sql, char* table_out, size_t table_cap, char** row_out,
                     const TableSchema* schema, char* err, size_t errlen) {
    if (row_out) *row_out = nullptr;
    char** rows = nullptr;
    int count = 0;
    if (parse_insert_sql_multi(sql, table_out, table_cap, &rows, &count, schema, err, errlen) != 0)
        return -1;
    if (count != 1 || !row_out) {
        free_string_array(rows, count);
        return sql_fail(err, errlen, "expected single VALUES tuple");
    }
    *row_out = rows[0];
    std::free(rows);
    return 0;
}

InsertVersions::~InsertVersions() { clear(); }

void InsertVersions::clear() {
    for (VersionedRow* v : rows) versioned_row_free(v);
    rows.clear();
    spans.clear();
}

int parse_insert_versions_normalized(const char* text, const TableSchema* schema,
                                     InsertVersions* out, char* err, size_t errlen) {
    out->clear();
    if (!schema) return sql_fail(err, errlen, "invalid INSERT");
    try {
        const int walked = walk_insert(text, schema, out, err, errlen);
        if (walked != 1) {
            if (walked != 0) out->clear();
            return walked == 0 ? 0 : -1;
        }
    } catch (...) {
        out->clear();
        return set_oom(err, errlen);
    }
    out->clear();
    char table[sizeof(TableSchema::name)];
    // A tuple's stored row is refused only once every tuple has been read:
    // the text's refusals, of any tuple, come first.
    char refused[256] = "";
    std::string row, key;
    auto add_row = [&](InsertTuple& tuple) {
        if (refused[0]) return 0;
        if (build_stored_row(schema, tuple, &row, &key, refused, sizeof refused) != 0) {
            if (!refused[0]) set_err(refused, sizeof refused, "insert failed");
            return 0;
        }
        VersionedRow* v = versioned_row_new(0, key.c_str(), row.c_str(), 0);
        if (!v) return set_oom(err, errlen);
        try {
            out->rows.push_back(v);
        } catch (...) {
            versioned_row_free(v);
            return set_oom(err, errlen);
        }
        return 0;
    };
    size_t count = 0;
    int rc = -1;
    try {
        rc = read_insert_tuples(text, table, sizeof table, schema, true, add_row, &count, err,
                                errlen);
    } catch (...) {
        rc = set_oom(err, errlen);
    }
    if (rc == 0 && refused[0]) rc = sql_fail(err, errlen, refused);
    if (rc != 0) out->clear();
    return rc;
}
