// The pieces of a JOIN that the in-place join and its copying reference
// share (join_rows.h): reference sides, ON values, WHERE type, output rows.
#include "query/join_rows.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/json_text.h"
#include "base/owned.h"
#include "base/text_util.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"
#include "storage/maps/schema.h"

namespace {

// Splits a reference at its first "." into qualifier and column.
void split_token_qual(const char* ref, char* qual, char* col) {
    qual[0] = col[0] = '\0';
    const char* dot = strchr(ref, '.');
    if (!dot) {
        copy_substr_trim(col, 128, ref, strlen(ref));
        return;
    }
    copy_substr_trim(qual, 128, ref, static_cast<size_t>(dot - ref));
    copy_substr_trim(col, 128, dot + 1, strlen(dot + 1));
}

// The number a value of a numeric column holds, as text that is equal for
// equal numbers whatever their column type: an int or timestamp read as a
// 64-bit integer, a double as a double, both held exactly in a long double
// and printed with enough digits to tell every long double apart (so int 1
// and double 1.0 both give "1", and 2^53 + 1 stays apart from the double
// 2^53). false when the text is no finite number.
bool number_key(ColumnType type, const char* text, std::string* key) {
    char* end = nullptr;
    long double v;
    if (type == COL_TYPE_DOUBLE) {
        double d = strtod(text, &end);
        if (!std::isfinite(d)) return false;
        v = d;
    } else {
        errno = 0;
        long long n = strtoll(text, &end, 10);
        if (errno == ERANGE) return false;
        v = static_cast<long double>(n);
    }
    if (end == text || *skip_ws(end)) return false;
    if (v == 0) v = 0;  // -0 is 0
    char buf[64];
    // A whole number within 64 bits prints as its decimal digits under
    // that format too: written directly, it costs no conversion.
    if (v == truncl(v) && v > -9.2e18L && v < 9.2e18L) {
        key->assign(buf, std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v)).ptr);
        return true;
    }
    snprintf(buf, sizeof buf, "%.*Lg", LDBL_DECIMAL_DIG, v);
    key->assign(buf);
    return true;
}

}  // namespace

int join_side_of_ref(const JoinSides& s, const char* ref, char* col, const char** msg) {
    char qual[128];
    split_token_qual(ref, qual, col);
    if (!col[0]) {
        *msg = "bad column";
        return -1;
    }
    if (qual[0]) {
        if (strcasecmp(qual, s.q->left_alias) == 0 || strcasecmp(qual, s.q->left_table) == 0)
            return 0;
        if (strcasecmp(qual, s.q->right_alias) == 0 || strcasecmp(qual, s.q->right_table) == 0)
            return 1;
        *msg = "unknown qualifier";
        return -1;
    }
    bool in_left = schema_get_col(s.left, col) >= 0;
    bool in_right = schema_get_col(s.right, col) >= 0;
    if (in_left && in_right) {
        *msg = "ambiguous column";
        return -1;
    }
    if (in_left) return 0;
    if (in_right) return 1;
    *msg = "column not found";
    return -1;
}

ColumnType join_column_type(const TableSchema* schema, const char* col) {
    int i = schema_get_col(schema, col);
    return i >= 0 ? schema->columns[i].type : COL_TYPE_STRING;
}

ColumnType join_where_column_type(const JoinSides& s) {
    char qual[128], col[128];
    split_token_qual(s.q->where_column, qual, col);
    const TableSchema* schema = s.right;
    if (qual[0]) {
        if (strcasecmp(qual, s.q->left_alias) == 0 || strcasecmp(qual, s.q->left_table) == 0)
            schema = s.left;
    } else if (schema_get_col(s.left, col) >= 0 && schema_get_col(s.right, col) < 0) {
        schema = s.left;
    }
    return join_column_type(schema, col);
}

void join_on_types(ColumnType* a, ColumnType* b) {
    if (!column_type_is_numeric(*a) || !column_type_is_numeric(*b)) *a = *b = COL_TYPE_STRING;
}

bool join_on_text(const char* raw, ColumnType type, std::string* out) {
    if (!raw || is_json_null_token(raw)) return false;
    std::string text(raw);
    strip_sql_or_json_quotes(text.data());
    const char* t = text.c_str();
    if (type != COL_TYPE_STRING) return number_key(type, t, out);
    out->assign(t);
    return true;
}
