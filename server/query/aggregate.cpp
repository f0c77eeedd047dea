// Aggregates and GROUP BY of a SELECT: the accumulator of one aggregate, the
// group key, the builders over collected rows and AggregateScan, which is fed
// the rows as they are read.
//
// Values are read per row under the column's schema spelling; rows without
// the member and JSON nulls take no part (except in COUNT(*)). Sums are
// exact (AggAcc) and rounded once.
#include "query/aggregate.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/err.h"
#include "base/json_text.h"
#include "base/text_util.h"
#include "query/order_by.h"
#include "query/plain_number.h"
#include "query/row_reply.h"
#include "query/scalar_window.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"

namespace {

// A computed number of an aggregate: null when it does not fit a finite
// double (a sum of two 1e308 values, say), else the shared reply form.
int out_real(long double v, char** out, char* err, size_t errlen) {
    return make_raw_number(out, err, errlen, v);
}

// Trimmed raw value of member `name`; false when absent or null.
bool present_value(const char* row_json, const char* name, CStr* value) {
    return extract_trimmed(row_json, name, value) && !is_json_null_token(value->get());
}

// Fractional types parse with strtold and all others as base-10 integers with strtoimax, which
// stops at the first non-digit. So "12.9" read for an INT column gives 12, and text with no
// leading number gives 0.
long double numeric_of(const char* text, ColumnType type) {
    if (column_type_info(type).fractional) return strtold(text, nullptr);
    return static_cast<long double>(strtoimax(text, nullptr, 10));
}

// Only the three kinds whose messages name the function have a name here. Any other kind falls
// back to the generic word "function".
const char* kind_name(int kind) {
    switch (kind) {
    case EXPR_SUM: return "SUM";
    case EXPR_AVG: return "AVG";
    case EXPR_MEAN: return "MEAN";
    default: return "function";
    }
}

}  // namespace

// ---- one item, fed value by value -------------------------------------------

void agg_plan_item(const TableSchema* schema, int kind, const char* arg, AggPlan* plan) {
    *plan = AggPlan{};
    // The plan is reset first, so a reused AggPlan keeps no error, member or type from an earlier
    // item; a null arg is treated as the empty text.
    plan->kind = kind;
    if (!arg) arg = "";
    // COUNT is planned for any column type and never fails. An argument that is not a schema
    // column is kept as given and counts the rows where that member is present and non-null. Only
    // the exact text "*" makes COUNT(*).
    if (kind == EXPR_COUNT) {
        plan->star = strcmp(arg, "*") == 0;
        int col = plan->star ? -1 : schema_get_col_ci(schema, arg);
        plan->member = col >= 0 ? schema->columns[col].name : arg;
        return;
    }
    // Kinds that are not aggregates cannot be fed or finished. The error is stored in the plan and
    // reported by agg_finish, so feeding rows before that stays harmless.
    if (!select_expr_is_aggregate(kind)) {
        plan->error = "aggregate query contains invalid expression";
        return;
    }
    int col = schema_get_col_ci(schema, arg);
    if (col < 0) {
        plan->error = "unknown selected column";
        return;
    }
    plan->type = schema->columns[col].type;
    plan->member = schema->columns[col].name;
    // MIN and MAX work on any column type, because they compare the raw texts through
    // compare_json_values under the column's type.
    if (kind == EXPR_MIN || kind == EXPR_MAX) return;
    if (column_type_is_numeric(plan->type)) return;
    // The three summing kinds get a message naming them, e.g. "AVG supports numeric columns only".
    // The collecting kinds (MED, MEDIAN, VAR, STDDEV) get the generic message.
    if (kind == EXPR_SUM || kind == EXPR_AVG || kind == EXPR_MEAN) {
        plan->error = kind_name(kind);
        plan->error += " supports numeric columns only";
    } else {
        plan->error = "function supports numeric columns only";
    }
}

int agg_feed(const AggPlan& plan, AggAcc* acc, const char* value, uint64_t at, char* err,
             size_t errlen) {
    // An errored plan takes no values; its message comes out once, from agg_finish, instead of
    // once per row.
    if (!plan.error.empty()) return 0;
    if (plan.kind == EXPR_COUNT) {
        // COUNT(*) counts every row, a null value included, while COUNT(col) counts only rows
        // whose value is present and non-null.
        if (plan.star || value) ++acc->n;
        return 0;
    }
    // A null value stands for an absent member or a JSON null; every kind except COUNT skips it.
    if (!value) return 0;
    try {
        switch (plan.kind) {
        case EXPR_MIN:
        case EXPR_MAX: {
            // The earliest of equal values is kept.
            if (acc->n == 0) {
                acc->held = value;
                acc->held_at = at;
                acc->n = 1;
                break;
            }
            // The held value is replaced on a strictly better value, or on an equal one seen at an
            // earlier position. So the earliest equal value wins whatever order the rows arrive
            // in: "5" at position 7, then "5" at position 3, leaves held_at 3.
            int c = compare_json_values(plan.type, value, acc->held.c_str());
            if ((plan.kind == EXPR_MIN && c < 0) || (plan.kind == EXPR_MAX && c > 0) ||
                (c == 0 && at < acc->held_at)) {
                acc->held = value;
                acc->held_at = at;
            }
            break;
        }
        case EXPR_SUM:
        case EXPR_AVG:
        case EXPR_MEAN:
            // Fractional values go into the exact accumulator dsum, where a false return means
            // allocation failed. Integers add into isum, which agg_finish allows to pass the
            // 64-bit range.
            if (column_type_info(plan.type).fractional) {
                if (!acc->dsum.add(strtod(value, nullptr))) throw std::bad_alloc();
            } else {
                acc->isum += strtoimax(value, nullptr, 10);
            }
            ++acc->n;
            break;
        // MED, MEDIAN, VAR and STDDEV need every value, so each one is kept as a long double for
        // agg_finish.
        default: acc->values.push_back(numeric_of(value, plan.type)); break;
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

// Turns an accumulator into the raw reply text in *out, which the caller owns; on -1 *out stays
// null.
int agg_finish(const AggPlan& plan, AggAcc* acc, char** out, char* err, size_t errlen) {
    *out = nullptr;
    if (!plan.error.empty()) {
        set_err(err, errlen, plan.error.c_str());
        return -1;
    }
    char buf[256];
    switch (plan.kind) {
    case EXPR_COUNT:
        snprintf(buf, sizeof buf, "%lld", acc->n);
        return copy_raw_out(buf, out, err, errlen);
    case EXPR_MIN:
    // MIN and MAX return the kept value's text exactly as it was read, quotes included, or null
    // when no value was fed.
    case EXPR_MAX: return copy_raw_out(acc->n ? acc->held.c_str() : "null", out, err, errlen);
    case EXPR_SUM:
    case EXPR_AVG:
    case EXPR_MEAN: {
        const long long n = acc->n;
        // A sum or mean over no values is null, not 0, so SUM over only null rows gives null.
        if (n == 0) return copy_raw_out("null", out, err, errlen);
        const bool fractional = column_type_info(plan.type).fractional;
        const long double sum =
            fractional ? acc->dsum.total() : static_cast<long double>(acc->isum);
        // AVG and MEAN divide in long double, so INT values 1 and 2 give 3/2 = 1.5 rather than an
        // integer quotient.
        if (plan.kind != EXPR_SUM) return out_real(sum / n, out, err, errlen);
        // An integer sum is written as an integer while it fits in 64 bits;
        // beyond that it takes the floating form.
        if (!fractional && acc->isum >= INT64_MIN && acc->isum <= INT64_MAX) {
            snprintf(buf, sizeof buf, "%lld", static_cast<long long>(acc->isum));
            return copy_raw_out(buf, out, err, errlen);
        }
        return out_real(sum, out, err, errlen);
    }
    default: break;
    }
    // MED, MEDIAN, VAR and STDDEV over the collected values.
    std::vector<long double>& values = acc->values;
    const size_t n = values.size();
    if (n == 0) return copy_raw_out("null", out, err, errlen);
    if (plan.kind == EXPR_MED || plan.kind == EXPR_MEDIAN) {
        // The median sorts the collected values in place. For an even count it averages the two
        // middle ones: {4,1,3,2} sorts to {1,2,3,4} and gives (3+2)/2 = 2.5.
        qsort(values.data(), n, sizeof(long double), cmp_long_double_for_qsort);
        long double m = (n % 2) ? values[n / 2] : (values[n / 2] + values[n / 2 - 1]) / 2;
        return out_real(m, out, err, errlen);
    }
    // This is the population variance, divided by n rather than n-1, computed as two passes: the
    // mean, then the squared distances. For {1,3} the mean is 2, sq is 2, the variance is 1 and
    // the standard deviation 1.
    long double sum = 0;
    for (long double v : values) sum += v;
    const long double mean = sum / static_cast<long double>(n);
    long double sq = 0;
    for (long double v : values) sq += (v - mean) * (v - mean);
    long double var = sq / static_cast<long double>(n);
    if (var < 0 && var > -1e-18L) var = 0;
    return out_real(plan.kind == EXPR_STDDEV ? sqrtl(var) : var, out, err, errlen);
}

namespace {

// Aggregate over row texts (the shared core of the table and group forms of
// the collected rows).
int aggregate_over(const TableSchema* schema, int kind, const char* arg, const char* const* rows,
                   int count, char** out, char* err, size_t errlen) {
    *out = nullptr;
    // Runs one item over row texts in a single pass of plan, feed and finish; a fresh accumulator
    // is used for each call.
    AggPlan plan;
    AggAcc acc;
    agg_plan_item(schema, kind, arg, &plan);
    // COUNT(*) needs no member values, so the per-row loop is skipped and the count is the row
    // count itself.
    if (plan.error.empty() && !(plan.kind == EXPR_COUNT && plan.star)) {
        for (int i = 0; i < count; ++i) {
            CStr v;
            // The row's index i is its position, so for MIN and MAX the earliest row of equal
            // values wins.
            if (agg_feed(plan, &acc,
                         present_value(rows[i], plan.member.c_str(), &v) ? v.get() : nullptr,
                         static_cast<uint64_t>(i), err, errlen) != 0)
                return -1;
        }
    } else if (plan.error.empty()) {
        acc.n = count;
    }
    return agg_finish(plan, &acc, out, err, errlen);
}

// The row texts of the collected rows, in order; -1 "oom".
int row_texts(const SelectRow* rows, int count, std::vector<const char*>* texts, char* err,
              size_t errlen) {
    try {
        // The texts point into rows and are not copies, so rows must outlive the vector.
        texts->reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) texts->push_back(rows[i].row_json);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

// The ORDER BY order of the groups by their value of GROUP BY column g
// (values[i] is group i's text): typed as the column, nulls last ascending
// and first descending, as compare_json_values orders them. Each value is
// converted once; groups with equal values keep their first-row order.
// -1 "oom".
int order_groups(const std::vector<const std::string*>& values, ColumnType type, int desc,
                 std::vector<size_t>* order, char* err, size_t errlen) {
    // The guard frees every key already pushed on all exits, the early -1 returns and the catch
    // included.
    const size_t n = values.size();
    std::vector<SortKey> keys;
    struct KeysGuard {
        std::vector<SortKey>& k;
        ~KeysGuard() {
            for (SortKey& key : k) select_sort_key_free(&key);
        }
    } guard{keys};
    try {
        order->clear();
        for (size_t i = 0; i < n; ++i) order->push_back(i);
        // With zero groups or one there is nothing to order, and no sort keys are made.
        if (n < 2) return 0;
        keys.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            SortKey k{};
            if (select_sort_key_from_raw(type, values[i]->c_str(), static_cast<int>(i), &k, err,
                                         errlen) != 0)
                return -1;
            keys.push_back(k);
        }
        // The sort permutes group indices; each index selects its key, which was converted once
        // before sorting.
        std::sort(order->begin(), order->end(), [&](size_t a, size_t b) {
            return select_sort_key_compare(&keys[a], &keys[b], type, desc) < 0;
        });
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

// Clamps the item count to SELECT_MAX_ITEMS, so per-item arrays are never read past their bound.
int item_count(const SelectQuery* q) {
    return q->column_count < SELECT_MAX_ITEMS ? q->column_count : SELECT_MAX_ITEMS;
}

}  // namespace

// (x > y) - (y > x) gives -1, 0 or 1 without subtraction, which could overflow or round to zero. A
// NaN compares equal to everything.
int cmp_long_double_for_qsort(const void* a, const void* b) {
    long double x = *static_cast<const long double*>(a);
    long double y = *static_cast<const long double*>(b);
    return (x > y) - (y > x);
}

// The result is in *out, owned by the caller. A count of 0 with null rows is accepted and yields
// the item's empty result, e.g. "0" for COUNT or null for SUM.
int compute_aggregate_expr_raw(const TableSchema* schema, int kind, const char* arg,
                               const SelectRow* rows, int count, char** out, char* err,
                               size_t errlen) {
    if (!out) return -1;
    *out = nullptr;
    if (!schema || count < 0 || (count > 0 && !rows)) {
        set_err(err, errlen, "aggregate query contains invalid expression");
        return -1;
    }
    std::vector<const char*> texts;
    if (row_texts(rows, count, &texts, err, errlen) != 0) return -1;
    return aggregate_over(schema, kind, arg, texts.data(), count, out, err, errlen);
}

// Writes a malloc'd array to *out that the caller frees. Absent and null values are skipped, so
// *out_count can be less than count.
int collect_numeric_values(const TableSchema* schema, const char* column, const SelectRow* rows,
                           int count, long double** out, int* out_count, char* err, size_t errlen) {
    if (!out || !out_count) return -1;
    *out = nullptr;
    *out_count = 0;
    int col = schema ? schema_get_col_ci(schema, column) : -1;
    if (col < 0) {
        set_err(err, errlen, "unknown selected column");
        return -1;
    }
    const ColumnType type = schema->columns[col].type;
    if (!column_type_is_numeric(type)) {
        set_err(err, errlen, "function supports numeric columns only");
        return -1;
    }
    // At least one slot is allocated, so that malloc is never asked for zero bytes.
    size_t slots = count > 1 ? static_cast<size_t>(count) : 1;
    long double* values = static_cast<long double*>(malloc(slots * sizeof(long double)));
    if (!values) {
        set_err(err, errlen, "oom");
        return -1;
    }
    int n = 0;
    for (int i = 0; i < count; ++i) {
        CStr v;
        if (present_value(rows[i].row_json, schema->columns[col].name, &v))
            values[n++] = numeric_of(v.get(), type);
    }
    *out = values;
    *out_count = n;
    return 0;
}

namespace {

// Appends the typed part of a group key for the trimmed, unquoted text x;
// throws std::bad_alloc.
void append_typed_key(ColumnType type, const char* x, std::string* key) {
    // buf holds the digits of a 64-bit number in base 10 or 16, well under its 64 bytes.
    char buf[64];
    switch (type) {
    // A length prefix makes the key unambiguous even when the text holds '|': "ab" becomes
    // "s2:ab", and no text can run into the next key part.
    case COL_TYPE_STRING: {
        size_t len = strlen(x);
        *key += 's';
        *key += std::to_string(len);
        *key += ':';
        key->append(x, len);
        return;
    }
    // "true" in any letter case, or "1", makes b1; any other text makes b0.
    case COL_TYPE_BOOL: *key += (!strcasecmp(x, "true") || !strcmp(x, "1")) ? "b1" : "b0"; return;
    case COL_TYPE_DOUBLE: {
        // A double is keyed by its bit pattern in hex, so "1", "1.0" and "1e0" share one group.
        // Every NaN shares "dnan".
        double d = strtod(x, nullptr);
        if (d == 0) d = 0;  // -0 equals 0
        *key += 'd';
        if (std::isnan(d)) {
            *key += "nan";
        } else {
            uint64_t bits;
            memcpy(&bits, &d, sizeof bits);
            key->append(buf, std::to_chars(buf, buf + sizeof buf, bits, 16).ptr);
        }
        return;
    }
    case COL_TYPE_INT:
    case COL_TYPE_TIMESTAMP:
    case COL_TYPE_UNKNOWN: break;
    }
    *key += 'i';
    // INT, TIMESTAMP and unknown types are keyed through strtol, so "007" and "7" both become
    // "i7".
    key->append(buf, std::to_chars(buf, buf + sizeof buf, strtol(x, nullptr, 10)).ptr);
}

}  // namespace

// Each part ends in '|', and a null becomes "n|"; an INT 5 followed by a null makes "i5|n|". The
// only failure is allocation, which returns -1.
int group_key_append(ColumnType type, const char* value, std::string* key) {
    try {
        if (is_json_null_token(value)) {
            *key += "n|";
            return 0;
        }
        // The text compare_json_values compares: trimmed, unquoted, decoded.
        std::string text(value);
        // The quotes are stripped in a copy, so value itself is left untouched; the typed key is
        // built from the unquoted text.
        strip_sql_or_json_quotes(text.data());
        append_typed_key(type, text.c_str(), key);
        *key += '|';
    } catch (...) {
        return -1;
    }
    return 0;
}

// key and values are cleared first, then get one part per GROUP BY column, in GROUP BY order. The
// values keep the trimmed raw text, quotes included, for the reply.
int make_group_key_and_values(const TableSchema* schema, const SelectQuery* query,
                              const char* row_json, std::string* key,
                              std::vector<std::string>* values, char* err, size_t errlen) {
    if (!schema || !query || !key || !values) return -1;
    key->clear();
    values->clear();
    try {
        for (int g = 0; g < query->group_count && g < SELECT_MAX_GROUP; ++g) {
            int col = schema_get_col_ci(schema, query->group_col[g]);
            if (col < 0) {
                set_err(err, errlen, "unknown GROUP BY column");
                return -1;
            }
            char* raw = nullptr;
            // A row without a grouping member is an error rather than a null group; a member that
            // is present and holds null still forms its own "n|" group.
            if (json_extract_raw(row_json, schema->columns[col].name, &raw) != 0) {
                set_err(err, errlen, "missing GROUP BY column value");
                return -1;
            }
            // hold frees raw on every exit. Trimming in place keeps the key and the stored value
            // working from the same text.
            CStr hold(raw);
            trim_ws(raw);
            if (group_key_append(schema->columns[col].type, raw, key) != 0) throw std::bad_alloc();
            values->emplace_back(raw);
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

// Returns the item's position among the GROUP BY columns, not its schema column index, plus the
// column's schema type; -1 when it is not a GROUP BY column.
int group_order_col_index(const TableSchema* schema, const SelectQuery* query, const char* column,
                          int* type) {
    if (!schema || !query || !column) return -1;
    int g = group_col_index(query, column);
    if (g < 0) return -1;
    int col = schema_get_col_ci(schema, column);
    if (col < 0) return -1;
    if (type) *type = schema->columns[col].type;
    return g;
}

namespace {

// The groups of the rows in the order of their first row; the map only
// speeds up the search for an existing key.
int gather_groups(const TableSchema* schema, const SelectQuery* query, const SelectRow* rows,
                  int count, std::vector<GroupBucket>* buckets, char* err, size_t errlen) {
    // Each bucket keeps its first row's values and the texts of all its rows, in order.
    try {
        std::unordered_map<std::string, size_t> index;
        std::string key;
        std::vector<std::string> values;
        for (int i = 0; i < count; ++i) {
            if (make_group_key_and_values(schema, query, rows[i].row_json, &key, &values, err,
                                          errlen) != 0)
                return -1;
            auto found = index.find(key);
            if (found != index.end()) {
                (*buckets)[found->second].rows.push_back(rows[i].row_json);
                continue;
            }
            // The index is recorded before push_back, so it equals the new bucket's position.
            index.emplace(key, buckets->size());
            buckets->push_back(GroupBucket{key, values, {rows[i].row_json}});
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

// The groups' order: ORDER BY (a GROUP BY column) or first-row order.
// values_of(i) is group i's value list. -1 "unknown ORDER BY column", "oom".
template <typename ValuesOf>
int group_output_order(const TableSchema* schema, const SelectQuery* query, size_t n,
                       ValuesOf&& values_of, std::vector<size_t>* order, char* err, size_t errlen) {
    // With no ORDER BY, the type is never used.
    int type = COL_TYPE_STRING;
    int g = -1;
    // ORDER BY must name a GROUP BY column; anything else, an aggregate label included, is
    // "unknown ORDER BY column".
    if (query->order_by[0] != '\0') {
        g = group_order_col_index(schema, query, query->order_by, &type);
        if (g < 0) {
            set_err(err, errlen, "unknown ORDER BY column");
            return -1;
        }
    }
    std::vector<const std::string*> values;
    try {
        order->clear();
        if (g < 0) {
            for (size_t i = 0; i < n; ++i) order->push_back(i);
            return 0;
        }
        values.reserve(n);
        // These are pointers into the groups' value lists, which must stay unchanged until
        // order_groups returns.
        for (size_t i = 0; i < n; ++i) values.push_back(&values_of(i)[g]);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return order_groups(values, static_cast<ColumnType>(type), query->order_desc ? 1 : 0, order,
                        err, errlen);
}

// One row object per group, in `order`, up to the LIMIT. Item i of a group
// is an aggregate (aggregate(group, i, &value)) or the group's value of a
// GROUP BY column.
template <typename ValuesOf, typename Aggregate>
int write_groups(const TableSchema* schema, const char* table_name, const SelectQuery* query,
                 const std::vector<size_t>& order, ValuesOf&& values_of, Aggregate&& aggregate,
                 char** out, char* err, size_t errlen) {
    JsonBuf b;
    JsonBufGuard guard{b};
    // The reply is named after table_name when given, else after the schema's own name.
    const char* name = table_name ? table_name : schema->name;
    if (open_table_rows_reply(&b, JSON_BUF_INITIAL, name, err, errlen) != 0) return -1;
    const int items = item_count(query);
    // Each item's member head, its label escaped once for every group.
    std::vector<std::string> heads;
    try {
        // The first member head has no leading comma: labels a and b give "\"a\":" and ",\"b\":".
        for (int i = 0; i < items; ++i)
            heads.push_back(std::string(i > 0 ? ",\"" : "\"") + json_escaped(query->label[i]) +
                            "\":");
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    int written = 0;
    for (size_t group : order) {
        // A negative limit means no limit; a limit of 0 writes an empty row list.
        if (query->limit >= 0 && written >= query->limit) break;
        if (json_buf_append_str(&b, written > 0 ? ",{" : "{", err, errlen) != 0) return -1;
        for (int i = 0; i < items; ++i) {
            char* value = nullptr;
            const int kind = query->kind[i];
            if (select_expr_is_aggregate(kind)) {
                if (aggregate(group, i, &value) != 0) return -1;
            } else if (kind != EXPR_COLUMN) {
                set_err(err, errlen, "unsupported expression with GROUP BY");
                return -1;
            } else {
                // A plain column must be one of the GROUP BY columns, and its value is that
                // group's stored text for it.
                int g = group_col_index(query, query->arg[i]);
                if (g < 0) {
                    set_err(err, errlen, "non-aggregate SELECT columns must appear in GROUP BY");
                    return -1;
                }
                if (copy_raw_out(values_of(group)[g].c_str(), &value, err, errlen) != 0) return -1;
            }
            // hold frees each item's value once it is appended; a null value is written as JSON
            // null.
            CStr hold(value);
            if (json_buf_append(&b.data, &b.capacity, &b.length, heads[i].data(), heads[i].size(),
                                err, errlen) != 0 ||
                json_buf_append_str(&b, value ? value : "null", err, errlen) != 0)
                return -1;
        }
        if (json_buf_append_str(&b, "}", err, errlen) != 0) return -1;
        ++written;
    }
    return close_table_rows_reply(&b, out, err, errlen);
}

}  // namespace

// Collects the rows into buckets, orders the buckets, then recomputes each aggregate over its
// bucket's row texts.
int build_grouped_rows_json(const TableSchema* schema, const char* table_name,
                            const SelectQuery* query, const SelectRow* rows, int count, char** out,
                            char* err, size_t errlen) {
    if (!out) return -1;
    *out = nullptr;
    if (!schema || !query || count < 0 || (count > 0 && !rows)) {
        set_err(err, errlen, "unsupported expression with GROUP BY");
        return -1;
    }
    std::vector<GroupBucket> buckets;
    if (gather_groups(schema, query, rows, count, &buckets, err, errlen) != 0) return -1;
    auto values_of = [&](size_t i) -> const std::vector<std::string>& { return buckets[i].values; };
    std::vector<size_t> order;
    if (group_output_order(schema, query, buckets.size(), values_of, &order, err, errlen) != 0)
        return -1;
    return write_groups(
        schema, table_name, query, order, values_of,
        [&](size_t group, int i, char** value) {
            const GroupBucket& bucket = buckets[group];
            return aggregate_over(schema, query->kind[i], query->arg[i], bucket.rows.data(),
                                  static_cast<int>(bucket.rows.size()), value, err, errlen);
        },
        out, err, errlen);
}

// Writes a single row object of all items over all rows. With LIMIT 0 the reply has no row at all.
int build_aggregate_rows_json(const TableSchema* schema, const char* table_name,
                              const SelectQuery* query, const SelectRow* rows, int count,
                              char** out, char* err, size_t errlen) {
    if (!out) return -1;
    *out = nullptr;
    if (!schema || !query || count < 0 || (count > 0 && !rows)) {
        set_err(err, errlen, "aggregate query contains invalid expression");
        return -1;
    }
    JsonBuf b;
    JsonBufGuard guard{b};
    const char* name = table_name ? table_name : schema->name;
    if (open_table_rows_reply(&b, JSON_BUF_AGGREGATE_INITIAL, name, err, errlen) != 0) return -1;
    if (query->limit != 0) {
        std::vector<const char*> texts;
        if (row_texts(rows, count, &texts, err, errlen) != 0) return -1;
        if (json_buf_append_str(&b, "{", err, errlen) != 0) return -1;
        int first = 1;
        for (int i = 0; i < item_count(query); ++i) {
            char* value = nullptr;
            if (aggregate_over(schema, query->kind[i], query->arg[i], texts.data(), count, &value,
                               err, errlen) != 0)
                return -1;
            if (append_owned_member(&b, &first, query->label[i], value, err, errlen) != 0)
                return -1;
        }
        if (json_buf_append_str(&b, "}", err, errlen) != 0) return -1;
    }
    return close_table_rows_reply(&b, out, err, errlen);
}

// ---- aggregation while scanning ---------------------------------------------

void AggregateScan::prepare(const TableSchema* schema, const SelectQuery* query,
                            RowFields* fields) {
    // query is kept by pointer and read again in add_at and finish, so it must outlive the scan.
    schema_ = schema;
    query_ = query;
    const int items = item_count(query);
    plans_.assign(static_cast<size_t>(items), AggPlan{});
    for (int i = 0; i < items; ++i) {
        agg_plan_item(schema, query->kind[i], query->arg[i], &plans_[i]);
        // Only usable plans that read a member register a field; the others keep the field that
        // feed tests for >= 0.
        if (plans_[i].error.empty() && !plans_[i].star)
            plans_[i].field = fields->add(plans_[i].member.c_str());
    }
    // Without GROUP BY there is one group from the start, with one accumulator per item, so add_at
    // can feed groups_[0] directly.
    if (!query->has_group_by) {
        groups_.assign(1, Group{});
        groups_[0].accs.resize(static_cast<size_t>(items));
        return;
    }
    for (int g = 0; g < query->group_count && g < SELECT_MAX_GROUP; ++g) {
        int col = schema_get_col_ci(schema, query->group_col[g]);
        // An unknown grouping column is stored as -1 in both lists; add_at reports it on the first
        // row.
        group_type_.push_back(col < 0 ? -1 : schema->columns[col].type);
        group_field_.push_back(col < 0 ? -1 : fields->add(schema->columns[col].name));
    }
    // The integer fast path is switched on only for a single GROUP BY column of an integer type.
    if (query->group_count == 1) {
        const int col = schema_get_col_ci(schema, query->group_col[0]);
        int_key_ = col >= 0 && column_type_info(schema->columns[col].type).integer;
    }
}

// Rows must be fed for GROUP BY, or for a plain aggregate with a nonzero LIMIT. With LIMIT 0 and
// no GROUP BY, finish writes no row.
bool AggregateScan::needs_rows() const { return query_->has_group_by || query_->limit != 0; }

namespace {

// The trimmed value of a present member as a span: [*b, *e).
void trimmed_span(RowFields& fields, int f, const char** b, const char** e) {
    size_t len;
    fields.raw_span(f, b, &len);
    *e = plain_trim_end(*b, *b + len);
}

// One row's value fed to a numeric or counting item straight from the row
// text, when it is spelt plainly (plain_number.h): the same effect as
// agg_feed on the trimmed copy. False leaves the value to agg_feed.
bool feed_plain(const AggPlan& plan, AggAcc* acc, const char* b, const char* e) {
    // Returning true means the value was fully accounted for. Returning false changes nothing, so
    // agg_feed sees the value as if the fast path had not run.
    long double v;
    switch (plan.kind) {
    case EXPR_COUNT:
        // A trimmed value is JSON null only when it starts with n or N.
        if (b == e || *b == 'n' || *b == 'N') return false;
        ++acc->n;
        return true;
    case EXPR_MIN:
    // MIN and MAX keep the value's text and compare it by type, so they always go through
    // agg_feed.
    case EXPR_MAX: return false;
    default: break;
    }
    const bool fractional = column_type_info(plan.type).fractional;
    switch (plan.kind) {
    case EXPR_SUM:
    case EXPR_AVG:
    case EXPR_MEAN:
        if (fractional) {
            double d;
            // Text that plain_decimal_double does not accept falls back to agg_feed, which parses
            // it with strtod.
            if (!plain_decimal_double(b, e, &d)) return false;
            if (!acc->dsum.add(d)) throw std::bad_alloc();
        } else {
            long l;
            if (!plain_int(b, e, &l)) return false;
            acc->isum += l;
        }
        ++acc->n;
        return true;
    default: break;
    }
    // The collecting kinds take the long double value that numeric_of would have produced from the
    // same plain text.
    if (fractional) {
        if (!plain_decimal(b, e, &v)) return false;
    } else {
        long l;
        if (!plain_int(b, e, &l)) return false;
        v = static_cast<long double>(l);
    }
    acc->values.push_back(v);
    return true;
}

// Appends the key part of a plainly spelt value of a column of `type`, as
// group_key_append would from the trimmed copy. False leaves it to that.
bool key_append_plain(ColumnType type, const char* b, const char* e, std::string* key) {
    // buf fits a type letter, up to 20 digits of a long or 16 hex digits, and the closing '|'.
    char buf[40];
    switch (type) {
    case COL_TYPE_STRING:
    // Strings and booleans need unquoting or letter-case handling, so they always take
    // group_key_append.
    case COL_TYPE_BOOL: return false;
    case COL_TYPE_DOUBLE: {
        double d;
        if (!plain_decimal_double(b, e, &d)) return false;
        if (d == 0) d = 0;  // -0 equals 0
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        buf[0] = 'd';
        // The limit of sizeof buf - 1 leaves room for '|'. The result is byte for byte what
        // append_typed_key plus '|' makes from the same value, so both paths reach the same group.
        char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, bits, 16).ptr;
        *end++ = '|';
        key->append(buf, static_cast<size_t>(end - buf));
        return true;
    }
    case COL_TYPE_INT:
    case COL_TYPE_TIMESTAMP:
    case COL_TYPE_UNKNOWN: break;
    }
    long l;
    if (!plain_int(b, e, &l)) return false;
    buf[0] = 'i';
    char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, l).ptr;
    *end++ = '|';
    key->append(buf, static_cast<size_t>(end - buf));
    return true;
}

// Bytes a text holds on the heap (with the allocator's own share), none
// while it fits in the string itself.
uint64_t text_heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 + 16 : 0; }

// Bytes an accumulator holds on the heap: a kept value, the collected ones.
uint64_t acc_heap(const AggAcc& acc) {
    // Collected values count as 16 bytes each, plus 16 for their block, with dsum's own share
    // added on top.
    return text_heap(acc.held) + (acc.values.capacity() ? acc.values.capacity() * 16 + 16 : 0) +
           acc.dsum.heap_bytes();
}

// Whether an accumulator of this kind grows while rows are fed (a sum's
// only when it leaves its window: exact_sum.h).
bool acc_grows(int kind) { return kind != EXPR_COUNT; }

bool is_sum_kind(int kind) { return kind == EXPR_SUM || kind == EXPR_AVG || kind == EXPR_MEAN; }

// What a new group holds on the heap besides its accumulators' contents.
uint64_t new_group_heap(const std::string& key, const std::vector<std::string>& values,
                        size_t accs) {
    // The estimate counts the key text, the accumulator array, 16 bytes for that array's block,
    // and each value text along with its list.
    uint64_t heap = text_heap(key) + accs * sizeof(AggAcc) + 16;
    for (const std::string& v : values) heap += text_heap(v);
    if (!values.empty()) heap += values.capacity() * sizeof(std::string) + 16;
    return heap;
}

// A byte-wise xor-multiply hash followed by shift-multiply mixing, so the low bits that the slot
// masks keep depend on the whole key.
uint64_t key_hash(const std::string& key) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

}  // namespace

// The row is given to every item's accumulator in this group, by the fast path where the value is
// plain, otherwise by agg_feed.
int AggregateScan::feed(RowFields& fields, Group* group, uint64_t at, char* err, size_t errlen) {
    for (size_t i = 0; i < plans_.size(); ++i) {
        const AggPlan& plan = plans_[i];
        if (!plan.error.empty()) continue;  // reported when the reply is written
        // What this row adds to a growing accumulator counts once fed (a
        // sum's: only its move to the heap, exact_sum.h).
        struct Grown {
            const AggAcc* acc;
            uint64_t* heap;
            uint64_t before;
            bool sum;
            ~Grown() {
                if (acc) *heap += (sum ? acc->dsum.heap_bytes() : acc_heap(*acc)) - before;
            }
        } grown{nullptr, &heap_, 0, false};
        // For the summing kinds only dsum's heap can change, since isum and n are held inline.
        // Grown's destructor adds the change on every exit, the continue and the error returns
        // included.
        if (is_sum_kind(plan.kind))
            grown = Grown{&group->accs[i], &heap_, group->accs[i].dsum.heap_bytes(), true};
        else if (acc_grows(plan.kind))
            grown = Grown{&group->accs[i], &heap_, acc_heap(group->accs[i]), false};
        const char* value = nullptr;
        if (plan.field >= 0 && fields.present(plan.field)) {
            const char *b, *e;
            trimmed_span(fields, plan.field, &b, &e);
            try {
                // continue still runs Grown's destructor, because grown belongs to this loop pass.
                if (feed_plain(plan, &group->accs[i], b, e)) continue;
            } catch (...) {
                set_err(err, errlen, "oom");
                return -1;
            }
            // On the slow path a null token becomes a null value, so only COUNT(*) counts it.
            value = fields.trimmed(plan.field);
            if (is_json_null_token(value)) value = nullptr;
        }
        if (agg_feed(plan, &group->accs[i], value, at, err, errlen) != 0) return -1;
    }
    return 0;
}

// bytes estimates the whole scan: the group array, both slot tables, the heap of the texts and
// accumulators, and more. A scan on its own reserves through memory_. A part reserves from the
// shared budget instead, and only when it grows past what it already holds.
int AggregateScan::account(uint64_t more, char* err, size_t errlen) {
    const uint64_t bytes = groups_.capacity() * sizeof(Group) +
                           slots_.capacity() * sizeof(uint32_t) +
                           int_slots_.capacity() * sizeof(IntSlot) + heap_ + more;
    if (!shared_) {
        if (memory_.reserve(bytes, "grouping", err, errlen) == 0) return 0;
        refused_ = true;
        return -1;
    }
    if (bytes <= shared_held_) return 0;
    // A quarter ahead (at most 1 MiB), so that the parts meet at the shared
    // count only now and then.
    uint64_t ahead = bytes / 4;
    if (ahead > (1u << 20)) ahead = 1u << 20;
    if (shared_->reserve(&shared_held_, bytes + ahead, "grouping", err, errlen) == 0 ||
        shared_->reserve(&shared_held_, bytes, "grouping", err, errlen) == 0)
        return 0;
    refused_ = true;
    return -1;
}

// The slots form an open-addressing table with linear probing, each slot holding a group index
// plus one, and 0 for empty. The key compared is key_, so callers set key_ first. The table is
// never over half full, so every probe reaches an empty slot.
size_t AggregateScan::find_group(uint64_t h) const {
    if (slots_.empty()) return groups_.size();
    const size_t mask = slots_.size() - 1;
    for (size_t at = static_cast<size_t>(h) & mask;; at = (at + 1) & mask) {
        const uint32_t s = slots_[at];
        if (s == 0) return groups_.size();
        const Group& g = groups_[s - 1];
        if (g.hash == h && g.key == key_) return s - 1;
    }
}

void AggregateScan::index_group(size_t index, uint64_t h) {
    // index + 1 is stored in a uint32_t slot and 0 marks empty, so the count must stay below
    // UINT32_MAX.
    if (index + 1 >= UINT32_MAX) throw std::bad_alloc();
    // The table doubles before it passes half full. 64 slots take groups up to index 31; index 32
    // gives 66 > 64, and the table grows to 128, rehashing groups 0 to 31.
    if ((index + 1) * 2 > slots_.size()) {
        std::vector<uint32_t> grown(slots_.empty() ? 64 : slots_.size() * 2, 0);
        const size_t mask = grown.size() - 1;
        for (size_t k = 0; k < index; ++k) {
            size_t at = static_cast<size_t>(groups_[k].hash) & mask;
            while (grown[at] != 0) at = (at + 1) & mask;
            grown[at] = static_cast<uint32_t>(k + 1);
        }
        slots_.swap(grown);
    }
    const size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>(h) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(index + 1);
}

size_t AggregateScan::add_group(Group&& group) {
    const size_t index = groups_.size();
    // The accumulators are sized before the heap estimate, so their array is counted.
    group.accs.resize(plans_.size());
    const uint64_t heap = new_group_heap(group.key, group.values, group.accs.capacity());
    const uint64_t h = group.hash;
    groups_.push_back(std::move(group));
    index_group(index, h);
    heap_ += heap;
    return index;
}

size_t AggregateScan::find_int_group(long value) const {
    if (int_slots_.empty()) return groups_.size();
    const size_t mask = int_slots_.size() - 1;
    for (size_t at = int_slot_of(value) & mask;; at = (at + 1) & mask) {
        const IntSlot& s = int_slots_[at];
        if (s.group == 0) return groups_.size();
        if (s.value == value) return s.group - 1;
    }
}

void AggregateScan::index_int_group(long value, size_t index) {
    // Groups past the uint32_t range are not put in this table; lookups for them miss and fall
    // back to the key text path.
    if (index + 1 >= UINT32_MAX) return;  // found through its key text only
    // The table doubles once it would pass half full, by the same rule as the key slots.
    if ((int_count_ + 1) * 2 > int_slots_.size()) {
        std::vector<IntSlot> grown(int_slots_.empty() ? 64 : int_slots_.size() * 2);
        const size_t mask = grown.size() - 1;
        for (const IntSlot& s : int_slots_) {
            if (s.group == 0) continue;
            size_t at = int_slot_of(s.value) & mask;
            while (grown[at].group != 0) at = (at + 1) & mask;
            grown[at] = s;
        }
        int_slots_.swap(grown);
    }
    const size_t mask = int_slots_.size() - 1;
    size_t at = int_slot_of(value) & mask;
    while (int_slots_[at].group != 0) at = (at + 1) & mask;
    int_slots_[at] = IntSlot{value, static_cast<uint32_t>(index + 1)};
    ++int_count_;
}

// Returns false when any usable item is VAR or STDDEV, because those add their collected values in
// the order fed, so rounding can follow row order. The other kinds break ties by position, sum
// exactly or sort first.
bool AggregateScan::order_free() const {
    for (const AggPlan& plan : plans_)
        if (plan.error.empty() && (plan.kind == EXPR_VAR || plan.kind == EXPR_STDDEV)) return false;
    return true;
}

int AggregateScan::add_at(RowFields& fields, uint64_t at, char* err, size_t errlen) {
    if (!query_->has_group_by) {
        if (feed(fields, &groups_[0], at, err, errlen) != 0) return -1;
        return account(0, err, errlen);
    }
    size_t index = groups_.size();
    // GROUP BY one integer column: a plainly spelt value finds its group
    // without a key text (int_slots_); a miss goes the way of every key.
    long value = 0;
    // The lambda runs only when the earlier conditions hold, so value is set only on the fast
    // path.
    const bool by_int = int_key_ && group_field_[0] >= 0 && fields.present(group_field_[0]) &&
                        [&] {
                            const char *b, *e;
                            trimmed_span(fields, group_field_[0], &b, &e);
                            return plain_int(b, e, &value);
                        }();
    // A hit leaves index below groups_.size(), so the key loop below does not run and no key text
    // is built.
    if (by_int) index = find_int_group(value);
    try {
        key_.clear();
        for (size_t g = 0; index == groups_.size() && g < group_field_.size(); ++g) {
            if (group_field_[g] < 0) {
                set_err(err, errlen, "unknown GROUP BY column");
                return -1;
            }
            if (!fields.present(group_field_[g])) {
                set_err(err, errlen, "missing GROUP BY column value");
                return -1;
            }
            // The type cannot be -1 here, because an unknown column was rejected above and both
            // lists are filled together.
            const ColumnType type = static_cast<ColumnType>(group_type_[g]);  // not -1 here
            const char *b, *e;
            trimmed_span(fields, group_field_[g], &b, &e);
            if (key_append_plain(type, b, e, &key_)) continue;
            if (group_key_append(type, fields.trimmed(group_field_[g]), &key_) != 0)
                throw std::bad_alloc();
        }
        bool made = false;
        if (index == groups_.size()) {
            // A row whose value is not plain, or whose int lookup missed, is found by the hash and
            // text of its whole key.
            const uint64_t h = key_hash(key_);
            index = find_group(h);
            if (index == groups_.size()) {
                Group group;
                for (int f : group_field_) group.values.emplace_back(fields.trimmed(f));
                group.key = key_;
                group.hash = h;
                group.first = at;
                add_group(std::move(group));
                made = true;
            }
            // After a miss, the int table learns this value whether the group is new or was found
            // through its key text, for example a group first made from a spelling the fast path
            // did not take.
            if (by_int) index_int_group(value, index);
        }
        // Rows can arrive out of position order. The group shows the values of its earliest row:
        // for a DOUBLE group, a "1" at position 2 replaces a "1.0" first seen at position 9.
        if (!made && at < groups_[index].first) {
            // An earlier row of the group: the group shows its values.
            Group& g = groups_[index];
            for (size_t k = 0; k < group_field_.size(); ++k)
                g.values[k].assign(fields.trimmed(group_field_[k]));
            g.first = at;
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    if (feed(fields, &groups_[index], at, err, errlen) != 0) return -1;
    return account(0, err, errlen);
}

int AggregateScan::finish(const char* table_name, char** out, char* err, size_t errlen) {
    *out = nullptr;
    // The reply is named after table_name when given, else after the schema's own name.
    const char* name = table_name ? table_name : schema_->name;
    if (!query_->has_group_by) {
        JsonBuf b;
        JsonBufGuard guard{b};
        if (open_table_rows_reply(&b, JSON_BUF_AGGREGATE_INITIAL, name, err, errlen) != 0)
            return -1;
        // A LIMIT of 0 leaves the reply with no row, even though the accumulators were fed.
        if (query_->limit != 0) {
            if (json_buf_append_str(&b, "{", err, errlen) != 0) return -1;
            int first = 1;
            for (size_t i = 0; i < plans_.size(); ++i) {
                char* value = nullptr;
                if (agg_finish(plans_[i], &groups_[0].accs[i], &value, err, errlen) != 0) return -1;
                if (append_owned_member(&b, &first, query_->label[i], value, err, errlen) != 0)
                    return -1;
            }
            if (json_buf_append_str(&b, "}", err, errlen) != 0) return -1;
        }
        return close_table_rows_reply(&b, out, err, errlen);
    }
    // The groups in the order of their first rows (they were made in that
    // order unless the rows came in another): their indices in that order,
    // and the order of those and the sort keys count with them.
    if (account(groups_.size() * (2 * sizeof(size_t) + sizeof(SortKey) + sizeof(void*)), err,
                errlen) != 0)
        return -1;
    std::vector<size_t> by_first;
    try {
        by_first.resize(groups_.size());
        for (size_t i = 0; i < by_first.size(); ++i) by_first[i] = i;
        // The sort is skipped when the groups are already in first-row order, which is the usual
        // case for rows fed in order.
        if (!std::is_sorted(groups_.begin(), groups_.end(),
                            [](const Group& a, const Group& b) { return a.first < b.first; }))
            std::sort(by_first.begin(), by_first.end(),
                      [&](size_t a, size_t b) { return groups_[a].first < groups_[b].first; });
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    // Group i of the output order means the group at position i of by_first. The aggregate lambda
    // below maps it the same way, so values and accumulators come from the same group.
    auto values_of = [&](size_t i) -> const std::vector<std::string>& {
        return groups_[by_first[i]].values;
    };
    std::vector<size_t> order;
    if (group_output_order(schema_, query_, groups_.size(), values_of, &order, err, errlen) != 0)
        return -1;
    return write_groups(
        schema_, table_name, query_, order, values_of,
        [&](size_t group, int i, char** value) {
            return agg_finish(plans_[i], &groups_[by_first[group]].accs[i], value, err, errlen);
        },
        out, err, errlen);
}

// ---- the parts of a split scan ----------------------------------------------

void AggregateScan::make_part(SharedWorkMemory* shared, uint64_t number) {
    shared_ = shared;
    // Row positions of part n start at n shifted left by 40 bits (part 2 at 2199023255552), so a
    // later-numbered part's positions exceed an earlier part's while each part stays below 2^40
    // positions.
    next_at_ = number << 40;
}

// Folds a finished part into this scan group by group; the part's kept MIN and MAX texts may be
// moved out by swap. Ends with the same memory check as add_at.
int AggregateScan::merge(AggregateScan& part, char* err, size_t errlen) {
    for (size_t pi = 0; pi < part.groups_.size(); ++pi) {
        Group& pg = part.groups_[pi];
        // Without GROUP BY, both scans have a single group 0.
        size_t index = 0;
        if (query_->has_group_by) {
            try {
                // find_group compares against key_, so the part's key is copied there first.
                key_ = pg.key;
                index = find_group(pg.hash);
                if (index == groups_.size()) {
                    Group group;
                    group.values = pg.values;
                    group.key = pg.key;
                    group.hash = pg.hash;
                    group.first = pg.first;
                    index = add_group(std::move(group));
                } else if (pg.first < groups_[index].first) {
                    groups_[index].values = pg.values;
                    groups_[index].first = pg.first;
                }
            } catch (...) {
                set_err(err, errlen, "oom");
                return -1;
            }
        }
        Group& g = groups_[index];
        for (size_t i = 0; i < plans_.size(); ++i) {
            const AggPlan& plan = plans_[i];
            if (!plan.error.empty()) continue;
            AggAcc& acc = g.accs[i];
            AggAcc& from = pg.accs[i];
            const uint64_t before = acc_heap(acc);
            try {
                switch (plan.kind) {
                case EXPR_COUNT: acc.n += from.n; break;
                case EXPR_MIN:
                case EXPR_MAX: {
                    // The earliest of equal values stays.
                    if (from.n == 0) break;
                    // c < 0 means the part's value wins: an empty accumulator always takes it, and
                    // for MAX the comparison is negated. MAX with "3" held and "7" from the part
                    // compares positive, negates to negative, and takes 7.
                    int c = acc.n == 0 ? -1
                                       : compare_json_values(plan.type, from.held.c_str(),
                                                             acc.held.c_str());
                    if (plan.kind == EXPR_MAX && acc.n != 0) c = -c;
                    if (c < 0 || (c == 0 && from.held_at < acc.held_at)) {
                        acc.held.swap(from.held);
                        acc.held_at = from.held_at;
                    }
                    acc.n = 1;
                    break;
                }
                case EXPR_SUM:
                case EXPR_AVG:
                case EXPR_MEAN:
                    // Exact sums merge without rounding; the integer sums and counts just add.
                    if (!acc.dsum.merge(from.dsum)) throw std::bad_alloc();
                    acc.isum += from.isum;
                    acc.n += from.n;
                    break;
                default:
                    // Collected values are appended after the ones already here, so VAR and STDDEV
                    // see them in merge order.
                    acc.values.insert(acc.values.end(), from.values.begin(), from.values.end());
                    break;
                }
            } catch (...) {
                set_err(err, errlen, "oom");
                return -1;
            }
            // Only this scan's growth is added; the part's own heap is left to it.
            heap_ += acc_heap(acc) - before;
        }
    }
    return account(0, err, errlen);
}
