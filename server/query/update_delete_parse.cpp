// UPDATE and DELETE parsing. Both change exactly one row addressed by its
// primary key, written as one literal after "=" in the WHERE clause. The
// literal is handed over as written (quotes kept): the caller reads it into
// the stored key form with pk_key_form(PK_FROM_LITERAL), the reading SELECT's
// primary-key lookup uses, so blanks inside the quotes stay part of the key
// and the word null is not taken for the key 'null'.
#include "query/update_delete_parse.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/owned.h"
#include "base/sql_scan.h"
#include "base/text_util.h"
#include "query/insert_parse.h"
#include "query/parse_util.h"
#include "query/sql_split.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"

namespace {

// Limits on the trimmed SET and WHERE texts; a text of exactly this size is already refused (>=).
constexpr size_t kSetMax = 2048;
constexpr size_t kWhereMax = 512;

// The key after "=": one literal, trimmed and otherwise as written (quotes
// and escapes kept), fitting key_cap.
int read_key_literal(const char* begin, const char* end, char* key_out, size_t key_cap,
                     const char* not_literal, const char* too_long, char* err, size_t errlen) {
    std::string key = sql_trimmed(begin, end);
    // The text after "=" must be exactly one literal, so "5 OR 1" fails with not_literal.
    if (!sql_is_single_literal(key)) return sql_fail(err, errlen, not_literal);
    // A null key_out is reported as too long; a size of key_cap or more leaves no room for the
    // terminator.
    if (!key_out || key.size() >= key_cap) return sql_fail(err, errlen, too_long);
    std::memcpy(key_out, key.c_str(), key.size() + 1);
    return 0;
}

// The assignments of SET, "column = value" each, into heap arrays of heap
// texts in statement order.
int parse_set_items(const std::string& set_text, char*** columns_out, char*** values_out,
                    int* count_out, char* err, size_t errlen) {
    std::vector<SqlSpan> items;
    // Only commas at top level separate assignments.
    if (sql_split_top_level(set_text.data(), set_text.data() + set_text.size(), ',', &items) != 0)
        return sql_fail(err, errlen, "bad SET clause");
    std::vector<CStr> cols, vals;
    for (const SqlSpan& s : items) {
        std::string item = sql_trimmed(s);
        const char* iop = nullptr;
        // The first top-level operator of each item must be "=", so "a >= 1" is refused.
        const char* ipos = sql_find_top_level_operator(item.c_str(), &iop);
        if (!ipos || !iop || std::strcmp(iop, "=") != 0)
            return sql_fail(err, errlen, "bad SET clause");
        std::string c = sql_trimmed(item.c_str(), ipos);
        std::string v = sql_trimmed(ipos + 1, item.c_str() + item.size());
        if (c.empty() || v.empty()) return sql_fail(err, errlen, "bad SET clause");
        if (!sql_is_balanced(v.c_str(), v.c_str() + v.size()))
            return sql_fail(err, errlen, "bad SET clause");
        // A second assignment to the same column would be dropped silently.
        for (const auto& prev : cols) {
            // Names are compared exactly, so "a" and "A" are not taken as the same column here.
            if (c == prev.get()) {
                set_errf(err, errlen, "duplicate SET column '%s'", c.c_str());
                return -1;
            }
        }
        // The copies stay in CStr holders until both arrays exist; ownership moves to the arrays
        // only in the loop below.
        cols.emplace_back(xstrdup(c.c_str()));
        vals.emplace_back(xstrdup(v.c_str()));
        if (!cols.back() || !vals.back()) return sql_fail(err, errlen, "oom");
    }
    size_t n = cols.size();
    char** ca = static_cast<char**>(std::calloc(n, sizeof(char*)));
    char** va = static_cast<char**>(std::calloc(n, sizeof(char*)));
    // Either allocation failing frees both arrays, and free of a null pointer does nothing.
    if (!ca || !va) {
        std::free(ca);
        std::free(va);
        return sql_fail(err, errlen, "oom");
    }
    // After release the caller owns every text and both arrays.
    for (size_t i = 0; i < n; ++i) {
        ca[i] = cols[i].release();
        va[i] = vals[i].release();
    }
    *columns_out = ca;
    *values_out = va;
    *count_out = static_cast<int>(n);
    return 0;
}

}  // namespace

int parse_update_sql(const char* sql, char* table_out, size_t table_cap, char* key_out,
                     size_t key_cap, char*** columns_out, char*** values_out, int* count_out,
                     char* where_column_out, char* err, size_t errlen) {
    // The outputs are cleared first, so every failure leaves them null and 0.
    if (columns_out) *columns_out = nullptr;
    if (values_out) *values_out = nullptr;
    if (count_out) *count_out = 0;
    if (!columns_out || !values_out || !count_out) return sql_fail(err, errlen, "invalid UPDATE");
    char buf[UPDATE_SQL_MAX];
    if (sql_load_statement(sql, buf, sizeof buf, "UPDATE", err, errlen) != 0) return -1;
    if (!ci_starts(buf, "UPDATE ")) return sql_fail(err, errlen, "invalid UPDATE");
    // The search starts at the blank after "UPDATE", so both clauses are found only at top level
    // and outside the table name.
    const char* set = sql_find_top_level_ci(buf + 6, " SET ");
    const char* where = sql_find_top_level_ci(buf + 6, " WHERE ");
    // "UPDATE t WHERE id=1 SET a=2" is refused because WHERE comes before SET.
    if (!set || !where || where < set)
        return sql_fail(err, errlen, "UPDATE requires SET and WHERE");

    // Example "UPDATE t SET a=1 WHERE id=2": buf+7 is 't' and " SET " starts at buf+8, giving the
    // name "t". When SET starts at buf+6 the name is empty and the identifier check refuses it.
    std::string tname =
        buf + 7 <= set ? std::string(buf + 7, static_cast<size_t>(set - (buf + 7))) : std::string();
    if (copy_ident_checked(table_out, table_cap, tname.c_str(), IDENT_TABLE_NAME, err, errlen) != 0)
        return ERR_TABLE_NAME;

    const char* set_begin = set + 5;
    // In "UPDATE t SET WHERE id=1" the two clauses share a blank, so set_begin lies past where;
    // the SET text is then empty and is refused at the end as a missing SET clause.
    std::string set_text = set_begin < where ? sql_trimmed(set_begin, where) : std::string();
    if (set_text.size() >= kSetMax) return sql_fail(err, errlen, "UPDATE SET clause too long");
    const char* end = buf + std::strlen(buf);
    // where + 7 skips " WHERE ".
    std::string where_text = sql_trimmed(where + 7, end);
    if (where_text.size() >= kWhereMax)
        return sql_fail(err, errlen, "UPDATE WHERE clause too long");

    const char* op = nullptr;
    const char* pos = sql_find_top_level_operator(where_text.c_str(), &op);
    if (!pos || !op || std::strcmp(op, "=") != 0)
        return sql_fail(err, errlen, "UPDATE WHERE must be key equality");
    std::string wcol = sql_trimmed(where_text.c_str(), pos);
    // At most 63 characters, so the copy below writes at most 64 bytes with its terminator.
    if (wcol.size() >= 64) return sql_fail(err, errlen, "column name too long");
    // The WHERE clause is checked fully before the SET text, so its errors are reported first.
    if (read_key_literal(pos + 1, where_text.c_str() + where_text.size(), key_out, key_cap,
                         "UPDATE WHERE value must be a single literal", "UPDATE key too long", err,
                         errlen) != 0)
        return -1;
    if (where_column_out) std::memcpy(where_column_out, wcol.c_str(), wcol.size() + 1);

    // Checked only now, so that a bad WHERE takes precedence over an empty SET.
    if (set_text.empty()) return sql_fail(err, errlen, "missing SET clause");
    return parse_set_items(set_text, columns_out, values_out, count_out, err, errlen);
}

int normalize_update_values_for_schema(const TableSchema* schema, char** columns, char** values,
                                       int count, char* err, size_t errlen) {
    // A count of 0 with null arrays is accepted and does nothing.
    if (!schema || (count > 0 && (!columns || !values)))
        return sql_fail(err, errlen, "bad SET clause");
    for (int i = 0; i < count; ++i) {
        int c = schema_get_col(schema, columns[i]);
        if (c < 0) {
            set_errf(err, errlen, "unknown column '%s'", columns[i]);
            return -1;
        }
        // A null value is treated as an empty text.
        std::string v =
            values[i] ? sql_trimmed(values[i], values[i] + std::strlen(values[i])) : std::string();
        const ColumnDef& col = schema->columns[c];
        if (column_type_info(col.type).stored_quoted) {
            // A value in double quotes is taken as a JSON string only when it is
            // exactly one well-formed string; "x" "role":"FULL" must not plant a
            // second member. Otherwise it is read as a SQL literal.
            if (json_is_one_string(v.c_str())) {
                // The stored text is replaced only when trimming changed it.
                if (v != values[i]) {
                    char* copy = xstrdup(v.c_str());
                    if (!copy) return sql_fail(err, errlen, "oom");
                    std::free(values[i]);
                    values[i] = copy;
                }
                continue;
            }
            // Any other text, such as a quoted SQL literal, is converted to a newly allocated JSON
            // string; a failed conversion names the column.
            char* js = sql_string_literal_to_json(v.c_str());
            if (!js) {
                set_errf(err, errlen, "bad string literal for column '%s'", columns[i]);
                return -1;
            }
            // The old raw value is freed and replaced by the JSON text, which the arrays now own.
            std::free(values[i]);
            values[i] = js;
        } else if (!sql_is_plain_value_token(v)) {
            set_errf(err, errlen, "bad value type for column '%s'", columns[i]);
            return -1;
        }
    }
    return 0;
}

int parse_delete_sql(const char* sql, char* table_out, size_t table_cap, char* key_out,
                     size_t key_cap, char* column_out, size_t column_cap, char* err,
                     size_t errlen) {
    char buf[DELETE_SQL_MAX];
    if (sql_load_statement(sql, buf, sizeof buf, "DELETE", err, errlen) != 0) return -1;
    // The prefix is 12 characters, so the table name starts at buf+12.
    if (!ci_starts(buf, "DELETE FROM ")) return sql_fail(err, errlen, "invalid DELETE");
    // Example "DELETE FROM t WHERE id=5": the search starts at the blank after FROM (buf+11), "
    // WHERE " is found at buf+13, and the name is "t".
    const char* where = sql_find_top_level_ci(buf + 11, " WHERE ");
    if (!where) return sql_fail(err, errlen, "DELETE requires WHERE");
    std::string tname = buf + 12 <= where
                            ? std::string(buf + 12, static_cast<size_t>(where - (buf + 12)))
                            : std::string();
    if (copy_ident_checked(table_out, table_cap, tname.c_str(), IDENT_TABLE_NAME, err, errlen) != 0)
        return ERR_TABLE_NAME;
    const char* end = buf + std::strlen(buf);
    std::string where_text = sql_trimmed(where + 7, end);
    if (where_text.size() >= kWhereMax)
        return sql_fail(err, errlen, "DELETE WHERE clause too long");
    const char* op = nullptr;
    const char* pos = sql_find_top_level_operator(where_text.c_str(), &op);
    if (!pos || !op || std::strcmp(op, "=") != 0)
        return sql_fail(err, errlen, "DELETE WHERE must be key equality");
    // The text before the operator goes untrimmed to the identifier check, which decides whether
    // it is accepted as a column name.
    std::string col(where_text.c_str(), static_cast<size_t>(pos - where_text.c_str()));
    if (copy_ident_checked(column_out, column_cap, col.c_str(), IDENT_COLUMN_NAME, err, errlen) !=
        0)
        return -1;
    // The result is read_key_literal's: 0, or -1 with err set.
    return read_key_literal(pos + 1, where_text.c_str() + where_text.size(), key_out, key_cap,
                            "DELETE WHERE value must be a single literal", "DELETE key too long",
                            err, errlen);
}
