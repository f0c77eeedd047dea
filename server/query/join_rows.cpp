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
#include "query/select_plan.h"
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
    if (column_type_info(type).fractional) {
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

void join_where_prepare(const JoinSides& s, JoinWhere* w) {
    const char* msg = nullptr;
    w->side = join_side_of_ref(s, s.q->where_column, w->col, &msg);
    if (w->side < 0) return;
    const TableSchema* schema = w->side == 0 ? s.left : s.right;
    const int c = schema_get_col(schema, w->col);
    w->known = c >= 0;
    if (!w->known) return;
    const char* name = schema->columns[c].name;  // w->col, exactly
    auto q = std::make_unique<SelectQuery>();
    memset(q.get(), 0, sizeof *q);
    q->has_where = 1;
    q->pred_count = 1;
    q->limit = -1;
    snprintf(q->pred_col[0], sizeof q->pred_col[0], "%s", name);
    snprintf(q->where_col, sizeof q->where_col, "%s", name);
    snprintf(q->pred_op[0], sizeof q->pred_op[0], "%s", s.q->where_op);
    snprintf(q->where_op, sizeof q->where_op, "%s", s.q->where_op);
    snprintf(q->pred_value[0], sizeof q->pred_value[0], "%s", s.q->where_value);
    snprintf(q->where_value, sizeof q->where_value, "%s", s.q->where_value);
    char refusal[256] = "";
    if (select_where_literals_check(schema, q.get(), refusal, sizeof refusal) != 0)
        w->refused = refusal;
    w->query = std::move(q);
    // The single-table SELECT looks such a condition up by key.
    w->key_eq = strcmp(s.q->where_op, "=") == 0 && schema->primary_key[0] &&
                strcasecmp(name, schema->primary_key) == 0;
    if (w->key_eq)
        w->key_ok = pk_key_form(join_column_type(schema, schema->primary_key), s.q->where_value,
                                PK_FROM_LITERAL, &w->key) == 0;
}

bool join_where_key_admits(const JoinWhere& w, const char* stored_key) {
    return !w.key_eq || (w.key_ok && stored_key && w.key == stored_key);
}

bool join_where_unknown_passes(const JoinQuery* q, const char* raw) {
    return raw && eval_compare(COL_TYPE_STRING, raw, q->where_op, q->where_value) != 0;
}

void join_on_types(ColumnType* a, ColumnType* b) {
    if (!column_type_is_numeric(*a) || !column_type_is_numeric(*b)) *a = *b = COL_TYPE_STRING;
}

bool join_on_text(const char* raw, ColumnType type, std::string* out) {
    if (!raw || is_json_null_token(raw)) return false;
    std::string text(raw);
    strip_sql_or_json_quotes(text.data());
    const char* t = text.c_str();
    if (!column_type_info(type).stored_quoted) return number_key(type, t, out);
    out->assign(t);
    return true;
}
