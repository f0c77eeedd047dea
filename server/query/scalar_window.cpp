// Select-item values: plain columns, scalar numeric functions and window
// functions over the sorted rows, and the reply of a window query.
//
// Scalar arithmetic runs in long double. Window inputs are read as double and
// accumulated in long double; the whole sorted result is one series (no
// partitions) and every window looks only at rows at or before its own.
#include "query/scalar_window.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/err.h"
#include "base/json_text.h"
#include "query/row_reply.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"

namespace {

// A numeric column of the row: its type in *type and its trimmed raw text in
// *raw, left empty for a JSON null. 0; -1 "unknown selected column",
// not_numeric (the caller's message) or "missing selected column value".
int read_numeric_column(const TableSchema* schema, const char* row_json, const char* column,
                        const char* not_numeric, ColumnType* type, CStr* raw, char* err,
                        size_t errlen) {
    // A null schema takes the same path as a name the schema lacks, so it is never dereferenced
    // and the caller sees "unknown selected column".
    int col = schema ? schema_get_col_ci(schema, column) : -1;
    if (col < 0) {
        set_err(err, errlen, "unknown selected column");
        return -1;
    }
    *type = schema->columns[col].type;
    if (!column_type_is_numeric(*type)) {
        set_err(err, errlen, not_numeric);
        return -1;
    }
    // The index comes from a case-insensitive match, but the member is looked up by the schema's
    // own spelling of the name. A query that writes the column in another case still finds the
    // stored member.
    if (!extract_trimmed(row_json, schema->columns[col].name, raw)) {
        set_err(err, errlen, "missing selected column value");
        return -1;
    }
    // A JSON null leaves *raw empty but *type set, so callers test the raw text alone to tell null
    // from a value.
    if (is_json_null_token(raw->get())) raw->reset();
    return 0;
}

constexpr long double kInt64Min = -9223372036854775808.0L;
constexpr long double kInt64Max = 9223372036854775807.0L;  // exact in 64-bit mantissa

// Both bounds are inclusive. A NaN fails both comparisons, so it counts as out of range and takes
// the floating path.
bool in_int64_range(long double v) { return v >= kInt64Min && v <= kInt64Max; }

// The inputs are ROUND, FLOOR, CEIL or SIGN results, already whole. The cast below loses nothing
// within range: FLOOR(-2.5) is -3.0 and prints "-3".
int make_raw_integral(char** out, char* err, size_t errlen, long double v) {
    // Outside 64 bits, a value such as ROUND(1e20) would overflow the cast, so it is written by
    // make_raw_number instead. That writes null when the value cannot be formatted.
    if (!in_int64_range(v)) return make_raw_number(out, err, errlen, v);
    char buf[128];
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    return copy_raw_out(buf, out, err, errlen);
}

// Numeric window input of one row, read lazily and cached per series.
struct SeriesValue {
    // Whether this row has been read yet. Until it has, value and is_null mean nothing.
    bool read = false;
    int is_null = 0;
    double value = 0;
};

// The series of one window item over the sorted rows. EMA state is carried
// from row to row; its values are the same as recomputing from row 0 because
// the same operations run in the same order.
class WindowSeries {
  public:
    // Only pointers are kept: the schema, column name and row texts must outlive the series. count
    // is the number of rows the cache covers.
    WindowSeries(const TableSchema* schema, const char* column, const char* const* rows, int count)
        : schema_(schema), column_(column), rows_(rows), count_(count) {}

    // A count below zero gives an empty cache. A failed allocation is reported as false rather
    // than thrown, and callers turn that into "oom".
    bool init() {
        try {
            cache_.resize(static_cast<size_t>(count_ > 0 ? count_ : 0));
        } catch (...) {
            return false;
        }
        return true;
    }

    // 0 with *v / *is_null; -1 with the reader's message.
    int get(int j, long double* v, int* is_null, char* err, size_t errlen) {
        // j must lie in 0..count-1. The warm-up checks in window_value keep every window's lowest
        // row, r-p or r-p+1, at zero or above.
        SeriesValue& sv = cache_[j];
        // Overlapping windows read each row once: an SMA of 3 over 10 rows makes 24 calls here but
        // parses only 10 rows.
        if (!sv.read) {
            double d = 0;
            int n = 0;
            // On failure the entry stays unread, so the next call parses the row again. The
            // message is the one from get_numeric_value_from_row.
            if (get_numeric_value_from_row(schema_, rows_[j], column_, &d, &n, err, errlen) != 0)
                return -1;
            sv.read = true;
            sv.value = d;
            sv.is_null = n;
        }
        *v = static_cast<long double>(sv.value);
        *is_null = sv.is_null;
        return 0;
    }

    // EMA at row r (r >= p - 1). *is_null set when a value in 0..r is null.
    int ema(int p, int r, long double* out, int* is_null, char* err, size_t errlen) {
        // The state is rebuilt when it has not been started or already lies past r. Rows asked in
        // rising order, as build_window_rows_json_texts does, seed once and then only extend.
        if (ema_row_ < 0 || ema_row_ > r) {
            // Seed over rows 0..p-1.
            long double sum = 0;
            ema_null_ = 0;
            // A null among the seed rows stops the seeding and marks the series null for this row
            // and every later one.
            for (int j = 0; j < p; ++j) {
                long double v;
                int n;
                if (get(j, &v, &n, err, errlen) != 0) return -1;
                if (n) {
                    ema_null_ = 1;
                    break;
                }
                sum += v;
            }
            // With p = 3 and values 1, 2, 3, the seed is 2, stored as the EMA of row 2.
            ema_value_ = ema_null_ ? 0 : sum / p;
            ema_row_ = p - 1;
        }
        // For p = 3, alpha is 0.5. From a seed of 2, a row 3 value of 5 gives 2 * 0.5 + 0.5 * 5 =
        // 3.5.
        const long double alpha = 2.0L / (static_cast<long double>(p) + 1.0L);
        // Once a null has been met, no further rows are read: every row from there on reports
        // null.
        while (!ema_null_ && ema_row_ < r) {
            long double v;
            int n;
            if (get(ema_row_ + 1, &v, &n, err, errlen) != 0) return -1;
            if (n) {
                ema_null_ = 1;
                break;
            }
            ema_value_ = ema_value_ * (1 - alpha) + alpha * v;
            ++ema_row_;
        }
        // A null result is recorded as covering row r. A later call for an earlier row then
        // reseeds rather than reusing the null.
        if (ema_null_) ema_row_ = r > ema_row_ ? r : ema_row_;
        *out = ema_value_;
        *is_null = ema_null_;
        return 0;
    }

  private:
    const TableSchema* schema_;
    const char* column_;
    const char* const* rows_;
    int count_;
    std::vector<SeriesValue> cache_;
    // This is the last row folded into ema_value_; -1 means not yet seeded.
    int ema_row_ = -1;
    // This flag is sticky: once set, only a reseed clears it.
    int ema_null_ = 0;
    long double ema_value_ = 0;
};

// The windows over rows r - p + 1 .. r (each reads rows before r from the
// series); a null input makes the value null.
int window_sma(WindowSeries& series, int p, int r, char** out, char* err, size_t errlen) {
    long double v = 0, sum = 0;
    int n = 0;
    // The window is rows r-p+1..r. For p = 3 and r = 4, it averages rows 2, 3 and 4.
    for (int j = r - p + 1; j <= r; ++j) {
        if (series.get(j, &v, &n, err, errlen) != 0) return -1;
        if (n) return make_raw_null(out, err, errlen);
        sum += v;
    }
    return make_raw_number(out, err, errlen, sum / p);
}

int window_wma(WindowSeries& series, int p, int r, char** out, char* err, size_t errlen) {
    long double v = 0, sum = 0, weights = 0;
    int n = 0;
    // The weights rise by one from the oldest row, so row r weighs p. For p = 3 and values 1, 2,
    // 4, the result is (1 + 4 + 12) / 6 = 17/6.
    int weight = 1;
    for (int j = r - p + 1; j <= r; ++j, ++weight) {
        if (series.get(j, &v, &n, err, errlen) != 0) return -1;
        if (n) return make_raw_null(out, err, errlen);
        sum += static_cast<long double>(weight) * v;
        weights += weight;
    }
    if (weights == 0) return make_raw_null(out, err, errlen);
    return make_raw_number(out, err, errlen, sum / weights);
}

// ROC, MOMENTUM and LOGRET compare row r with row r - p.
int window_change(WindowSeries& series, int kind, int p, int r, char** out, char* err,
                  size_t errlen) {
    long double v = 0, w = 0;
    int n = 0, m = 0;
    if (series.get(r, &v, &n, err, errlen) != 0) return -1;
    // Row r-p exists because the warm-up test asks r >= p for these kinds.
    if (series.get(r - p, &w, &m, err, errlen) != 0) return -1;
    if (n || m) return make_raw_null(out, err, errlen);
    if (kind == EXPR_ROC) {
        // A base of zero gives null instead of a division. With w = 50 and v = 55, ROC is 10.
        if (w == 0) return make_raw_null(out, err, errlen);
        return make_raw_number(out, err, errlen, (v - w) / w * 100);
    }
    if (kind == EXPR_MOMENTUM) return make_raw_number(out, err, errlen, v - w);
    // This is LOGRET. The negated tests also reject NaN. With w = 100 and v = 110, it gives
    // ln(1.1) ≈ 0.0953.
    if (!(v > 0) || !(w > 0)) return make_raw_null(out, err, errlen);
    return make_raw_number(out, err, errlen, logl(v / w));
}

// The population deviation of the p log returns ending at row r.
int window_volatility(WindowSeries& series, int p, int r, char** out, char* err, size_t errlen) {
    long double v = 0, w = 0, sum = 0, sumsq = 0;
    int n = 0, m = 0;
    // p returns need p + 1 prices, rows r-p..r. The warm-up test asks r >= p, so j-1 never goes
    // below zero.
    for (int j = r - p + 1; j <= r; ++j) {
        if (series.get(j, &v, &n, err, errlen) != 0) return -1;
        if (series.get(j - 1, &w, &m, err, errlen) != 0) return -1;
        if (n || m || !(v > 0) || !(w > 0)) return make_raw_null(out, err, errlen);
        long double x = logl(v / w);
        sum += x;
        sumsq += x * x;
    }
    long double mean = sum / p;
    // Variance is taken as the mean of squares less the squared mean. Rounding can leave it
    // slightly below zero when all returns are equal.
    long double var = sumsq / p - mean * mean;
    // Values within 1e-18 of zero are taken as zero, so a constant return gives a deviation of 0
    // rather than null.
    if (var < 0 && var > -1e-18L) var = 0;
    if (var < 0) return make_raw_null(out, err, errlen);
    return make_raw_number(out, err, errlen, sqrtl(var));
}

// The gains and losses of the p changes ending at row r.
int window_rsi(WindowSeries& series, int p, int r, char** out, char* err, size_t errlen) {
    long double v = 0, w = 0, gains = 0, losses = 0;
    int n = 0, m = 0;
    for (int j = r - p + 1; j <= r; ++j) {
        if (series.get(j, &v, &n, err, errlen) != 0) return -1;
        if (series.get(j - 1, &w, &m, err, errlen) != 0) return -1;
        if (n || m) return make_raw_null(out, err, errlen);
        // A zero change adds nothing to either side.
        long double d = v - w;
        if (d > 0)
            gains += d;
        else
            losses += -d;
    }
    // With no losses, any gain gives 100 and a flat window gives 50. Otherwise, gains of 3 against
    // losses of 1 give 100 - 100 / 4 = 75.
    if (losses == 0) return make_raw_number(out, err, errlen, gains == 0 ? 50 : 100);
    return make_raw_number(out, err, errlen, 100 - 100 / (1 + gains / losses));
}

// Window value of one item at position r using (and filling) the series.
int window_value(const TableSchema* schema, const SelectQuery* query, int item,
                 const char* const* rows, int r, WindowSeries& series, char** out, char* err,
                 size_t errlen) {
    const int kind = query->kind[item];
    // Non-window items depend on row r alone and never touch the series.
    if (!select_expr_is_window(kind))
        return select_expr_value_raw(schema, query, item, rows[r], out, err, errlen);
    const int p = query->period[item];
    if (p < 1) {
        set_err(err, errlen, "invalid window function period");
        return -1;
    }
    // SMA, EMA and WMA need p rows, so their first value is at row p-1. The other kinds compare
    // with the row p back and need p + 1 rows. For p = 3, SMA starts at row 2 and ROC at row 3.
    const bool short_warmup = kind == EXPR_SMA || kind == EXPR_EMA || kind == EXPR_WMA;
    if (short_warmup ? r < p - 1 : r < p) return make_raw_null(out, err, errlen);
    switch (kind) {
    case EXPR_SMA: return window_sma(series, p, r, out, err, errlen);
    case EXPR_WMA: return window_wma(series, p, r, out, err, errlen);
    case EXPR_EMA: {
        long double e = 0;
        int n = 0;
        if (series.ema(p, r, &e, &n, err, errlen) != 0) return -1;
        if (n) return make_raw_null(out, err, errlen);
        return make_raw_number(out, err, errlen, e);
    }
    case EXPR_ROC:
    case EXPR_MOMENTUM:
    case EXPR_LOGRET: return window_change(series, kind, p, r, out, err, errlen);
    case EXPR_VOLATILITY: return window_volatility(series, p, r, out, err, errlen);
    case EXPR_RSI: return window_rsi(series, p, r, out, err, errlen);
    default: set_err(err, errlen, "unsupported window expression"); return -1;
    }
}

// The value of a plain column item: its raw text in the row.
int column_value_raw(const TableSchema* schema, const char* arg, const char* row_json, char** out,
                     char* err, size_t errlen) {
    // The raw member text is returned unchanged, quotes included. A projected column therefore
    // reads as the stored JSON.
    int col = schema_get_col_ci(schema, arg);
    if (col < 0) {
        set_err(err, errlen, "unknown selected column");
        return -1;
    }
    // On failure *out is cleared, so a caller that frees it frees nothing.
    if (json_extract_raw(row_json, schema->columns[col].name, out) != 0) {
        *out = nullptr;
        set_err(err, errlen, "missing selected column value");
        return -1;
    }
    return 0;
}

// The operand of a scalar function: a numeric literal, or the row's value of
// a numeric column (*is_null for a JSON null). *integer is set for an
// integer literal and a non-double column.
int scalar_operand(const TableSchema* schema, const SelectQuery* query, int item,
                   const char* row_json, long double* x, bool* integer, bool* is_null, char* err,
                   size_t errlen) {
    const char* arg = query->arg[item];
    // A literal's integer flag follows its written form. *is_null is left untouched, as a literal
    // is never null.
    if (query->arg_is_literal[item]) {
        int is_int = 0;
        if (parse_numeric_literal_value(arg, x, &is_int) != 0) {
            set_err(err, errlen, "invalid numeric literal");
            return -1;
        }
        *integer = is_int != 0;
        return 0;
    }
    ColumnType type = COL_TYPE_UNKNOWN;
    CStr raw;
    if (read_numeric_column(schema, row_json, arg, "numeric function supports numeric columns only",
                            &type, &raw, err, errlen) != 0)
        return -1;
    // For a null column *is_null is set and *x is left as it was.
    if (!raw) {
        *is_null = true;
        return 0;
    }
    // Fractional types are parsed with strtold. Other numeric types are parsed as base-10
    // integers, which marks the operand integral for ABS.
    if (column_type_info(type).fractional) {
        *x = strtold(raw.get(), nullptr);
    } else {
        *x = static_cast<long double>(strtol(raw.get(), nullptr, 10));
        *integer = true;
    }
    return 0;
}

// ABS of an integer operand within 64 bits, written as an integer.
int integer_abs_raw(long double x, char** out, char* err, size_t errlen) {
    // The negation is done in unsigned arithmetic, so ABS(-9223372036854775808) prints
    // 9223372036854775808 without signed overflow.
    long long iv = static_cast<long long>(x);
    unsigned long long uv =
        iv < 0 ? 0ULL - static_cast<unsigned long long>(iv) : static_cast<unsigned long long>(iv);
    char buf[128];
    snprintf(buf, sizeof buf, "%llu", uv);
    return copy_raw_out(buf, out, err, errlen);
}

// The scalar function of the item applied to x. Out of its domain (a root
// or logarithm of a negative number, say) the value is null.
int apply_scalar(const SelectQuery* query, int item, long double x, bool integer_operand,
                 char** out, char* err, size_t errlen) {
    long double result = 0;
    bool integral = false;
    switch (query->kind[item]) {
    case EXPR_ABS:
        // An integer operand beyond the 64-bit range (only a literal can be)
        // cannot be truncated safely; it takes the floating form instead.
        if (integer_operand && in_int64_range(x)) return integer_abs_raw(x, out, err, errlen);
        result = fabsl(x);
        break;
    case EXPR_ROUND:
        // roundl rounds halves away from zero: ROUND(2.5) is 3 and ROUND(-2.5) is -3.
        result = roundl(x);
        integral = true;
        break;
    case EXPR_FLOOR:
        result = floorl(x);
        integral = true;
        break;
    case EXPR_CEIL:
        result = ceill(x);
        integral = true;
        break;
    case EXPR_SIGN:
        // A NaN fails both comparisons and gives 0.
        result = x > 0 ? 1 : (x < 0 ? -1 : 0);
        integral = true;
        break;
    case EXPR_SQRT:
        if (x < 0) return make_raw_null(out, err, errlen);
        result = sqrtl(x);
        break;
    case EXPR_LOG:
    case EXPR_LN:
        // LOG and LN are both the natural logarithm. The negated test also rejects NaN, and LOG(0)
        // is null.
        if (!(x > 0)) return make_raw_null(out, err, errlen);
        result = logl(x);
        break;
    case EXPR_LOG10:
        if (!(x > 0)) return make_raw_null(out, err, errlen);
        result = log10l(x);
        break;
    // The result goes to make_raw_number, which writes null when format_reply_number refuses the
    // value.
    case EXPR_EXP: result = expl(x); break;
    case EXPR_POW: {
        const char* exp_text = query->second_arg[item];
        char* endp = nullptr;
        // The exponent text is parsed for every row. Only text with no leading number is refused.
        long double e = strtold(exp_text, &endp);
        if (endp == exp_text) {
            set_err(err, errlen, "invalid POW exponent");
            return -1;
        }
        result = powl(x, e);
        break;
    }
    default: set_err(err, errlen, "unsupported scalar expression"); return -1;
    }
    // Integral results go through make_raw_integral, so within 64 bits they are written as plain
    // integers.
    if (integral) return make_raw_integral(out, err, errlen, result);
    return make_raw_number(out, err, errlen, result);
}

}  // namespace

int make_raw_null(char** out, char* err, size_t errlen) {
    // A missing out pointer fails with no message set.
    if (!out) return -1;
    return copy_raw_out("null", out, err, errlen);
}

int make_raw_number(char** out, char* err, size_t errlen, long double value) {
    if (!out) return -1;
    char buf[128];
    // A value format_reply_number cannot write becomes JSON null rather than an error.
    if (!format_reply_number(value, buf, sizeof buf)) return make_raw_null(out, err, errlen);
    return copy_raw_out(buf, out, err, errlen);
}

int select_expr_value_raw(const TableSchema* schema, const SelectQuery* query, int item,
                          const char* row_json, char** out, char* err, size_t errlen) {
    if (!out) return -1;
    *out = nullptr;
    // item must index both the query's items and its fixed arrays. Failing either check reports
    // the same message as an unknown kind.
    if (!schema || !query || item < 0 || item >= query->column_count || item >= SELECT_MAX_ITEMS) {
        set_err(err, errlen, "unsupported scalar expression");
        return -1;
    }
    const int kind = query->kind[item];
    // A plain column skips the numeric-type check, so any column type is returned as stored.
    if (kind == EXPR_COLUMN)
        return column_value_raw(schema, query->arg[item], row_json, out, err, errlen);
    // Window kinds are refused here. They are computed through window_value with a series.
    if (!select_expr_is_scalar_numeric(kind)) {
        set_err(err, errlen, "unsupported scalar expression");
        return -1;
    }
    long double x = 0;
    bool integer_operand = false, is_null = false;
    if (scalar_operand(schema, query, item, row_json, &x, &integer_operand, &is_null, err,
                       errlen) != 0)
        return -1;
    if (is_null) return make_raw_null(out, err, errlen);
    return apply_scalar(query, item, x, integer_operand, out, err, errlen);
}

int get_numeric_value_from_row(const TableSchema* schema, const char* row_json, const char* column,
                               double* out, int* is_null, char* err, size_t errlen) {
    // Outputs are zeroed first, so after an error or a null *out holds 0.
    if (out) *out = 0;
    if (is_null) *is_null = 0;
    ColumnType type = COL_TYPE_UNKNOWN;
    CStr raw;
    if (read_numeric_column(schema, row_json, column,
                            "numeric functions support numeric columns only", &type, &raw, err,
                            errlen) != 0)
        return -1;
    if (!raw) {
        if (is_null) *is_null = 1;
        return 0;
    }
    // Integer columns are parsed as integers and then widened. Values beyond 2^53 lose their low
    // digits in the double.
    double v = column_type_info(type).fractional
                   ? strtod(raw.get(), nullptr)
                   : static_cast<double>(strtol(raw.get(), nullptr, 10));
    if (out) *out = v;
    return 0;
}

int compute_window_expr_raw(const TableSchema* schema, const SelectQuery* query, int item,
                            const SelectRow* rows, int count, int pos, char** out, char* err,
                            size_t errlen) {
    if (!out) return -1;
    *out = nullptr;
    if (!schema || !query || !rows || item < 0 || item >= query->column_count ||
        item >= SELECT_MAX_ITEMS || pos < 0 || pos >= count) {
        set_err(err, errlen, "unsupported window expression");
        return -1;
    }
    std::vector<const char*> texts;
    try {
        // Only rows 0..pos are gathered, as no window looks past its own row.
        for (int j = 0; j <= pos; ++j) texts.push_back(rows[j].row_json);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    // A fresh series per call rereads the rows each time. build_window_rows_json_texts instead
    // shares one series per item across all rows.
    WindowSeries series(schema, query->arg[item], texts.data(), pos + 1);
    if (!series.init()) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return window_value(schema, query, item, texts.data(), pos, series, out, err, errlen);
}

int build_window_rows_json(const TableSchema* schema, const char* table_name,
                           const SelectQuery* query, const SelectRow* rows, int count, char** out,
                           char* err, size_t errlen) {
    if (!out) return -1;
    *out = nullptr;
    // An empty result may come with a null rows pointer.
    if (!schema || !query || (count > 0 && !rows)) {
        set_err(err, errlen, "unsupported window expression");
        return -1;
    }
    std::vector<const char*> texts;
    try {
        // Only the text pointers are gathered: the rows must stay alive until the reply is built.
        for (int j = 0; j < count; ++j) texts.push_back(rows[j].row_json);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return build_window_rows_json_texts(schema, table_name, query, texts.data(), count, out, err,
                                        errlen);
}

int build_window_rows_json_texts(const TableSchema* schema, const char* table_name,
                                 const SelectQuery* query, const char* const* rows, int count,
                                 char** out, char* err, size_t errlen) {
    if (!out) return -1;
    *out = nullptr;
    if (!schema || !query || (count > 0 && !rows)) {
        set_err(err, errlen, "unsupported window expression");
        return -1;
    }
    // Items beyond SELECT_MAX_ITEMS are not written.
    const int items =
        query->column_count < SELECT_MAX_ITEMS ? query->column_count : SELECT_MAX_ITEMS;
    std::vector<std::unique_ptr<WindowSeries>> series;
    try {
        for (int i = 0; i < items; ++i) {
            // Every item gets a series, plain or scalar ones too. Rows are only parsed through
            // get, which only the window functions call.
            series.push_back(std::make_unique<WindowSeries>(schema, query->arg[i], rows, count));
            // A failed init is raised as bad_alloc, so one handler reports "oom" for both
            // failures.
            if (!series.back()->init()) throw std::bad_alloc();
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    JsonBuf b;
    JsonBufGuard guard{b};
    const char* name = table_name ? table_name : schema->name;
    if (open_table_rows_reply(&b, JSON_BUF_INITIAL, name, err, errlen) != 0) return -1;
    for (int r = 0; r < count; ++r) {
        // A negative limit means no limit. Rows past the limit are not computed; as windows look
        // back only, the shown rows keep the values a full run would give.
        if (query->limit >= 0 && r >= query->limit) break;
        // Each row after the first is preceded by a comma.
        if (json_buf_append_str(&b, r > 0 ? ",{" : "{", err, errlen) != 0) return -1;
        int first = 1;
        for (int i = 0; i < items; ++i) {
            char* value = nullptr;
            if (window_value(schema, query, i, rows, r, *series[i], &value, err, errlen) != 0)
                return -1;
            if (append_owned_member(&b, &first, query->label[i], value, err, errlen) != 0)
                return -1;
        }
        if (json_buf_append_str(&b, "}", err, errlen) != 0) return -1;
    }
    return close_table_rows_reply(&b, out, err, errlen);
}
