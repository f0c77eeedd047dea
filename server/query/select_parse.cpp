// SELECT parsing: statement text into a SelectQuery. Only the form is checked
// here; whether columns exist and how they compare is decided at execution.
#include "query/select_parse.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/sql_scan.h"
#include "base/text_util.h"
#include "query/json_buf.h"
#include "query/parse_util.h"
#include "query/sql_split.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"

namespace {

// One row of kFunctions. The item is matched case-insensitively against prefix. kind goes into
// q->kind. Only COUNT sets star_allowed, which lets "*" be the argument. An arg_count of 2 sends
// the inner text to parse_two_args. The prefix without its "(" becomes the function name in the
// label.
struct SelectFunctionSpec {
    const char* prefix;  // upper case, "(" included
    int kind;
    int star_allowed;
    int arg_count;
};

// Tried in this order; the first prefix the item begins with wins.
constexpr SelectFunctionSpec kFunctions[] = {
    {"ABS(", EXPR_ABS, 0, 1},
    {"ROUND(", EXPR_ROUND, 0, 1},
    {"FLOOR(", EXPR_FLOOR, 0, 1},
    {"CEILING(", EXPR_CEIL, 0, 1},
    {"CEIL(", EXPR_CEIL, 0, 1},
    {"SIGN(", EXPR_SIGN, 0, 1},
    {"SQRT(", EXPR_SQRT, 0, 1},
    {"LOG10(", EXPR_LOG10, 0, 1},
    {"LOG(", EXPR_LOG, 0, 1},
    {"LN(", EXPR_LN, 0, 1},
    {"EXP(", EXPR_EXP, 0, 1},
    {"POW(", EXPR_POW, 0, 2},
    {"COUNT(", EXPR_COUNT, 1, 1},
    {"SUM(", EXPR_SUM, 0, 1},
    {"AVG(", EXPR_AVG, 0, 1},
    {"MEAN(", EXPR_MEAN, 0, 1},
    {"MIN(", EXPR_MIN, 0, 1},
    {"MAX(", EXPR_MAX, 0, 1},
    {"MEDIAN(", EXPR_MEDIAN, 0, 1},
    {"MED(", EXPR_MED, 0, 1},
    {"VAR(", EXPR_VAR, 0, 1},
    {"STDDEV(", EXPR_STDDEV, 0, 1},
    {"SMA(", EXPR_SMA, 0, 2},
    {"EMA(", EXPR_EMA, 0, 2},
    {"WMA(", EXPR_WMA, 0, 2},
    {"ROC(", EXPR_ROC, 0, 2},
    {"MOMENTUM(", EXPR_MOMENTUM, 0, 2},
    {"LOGRET(", EXPR_LOGRET, 0, 2},
    {"VOLATILITY(", EXPR_VOLATILITY, 0, 2},
    {"RSI(", EXPR_RSI, 0, 2},
};

// Length limits, each checked before text is copied into a fixed field. A longer piece is refused
// with an error rather than cut.
constexpr size_t kItemMax = 255;     // one select item
constexpr size_t kInnerMax = 191;    // text inside a function's parentheses
// parse_scalar_numeric_arg_token tests this limit before trying a literal, so longer text goes
// down the column-name path instead.
constexpr size_t kNumericMax = 127;  // numeric argument / literal text
// Shared by parse_number_token and parse_positive_int_token. A 100-character literal passes
// kNumericMax but still fails here with "numeric argument too long".
constexpr size_t kTokenMax = 63;     // number token / period
constexpr size_t kSelectListMax = 2048;
constexpr size_t kClauseMax = 1024;
// Measured before surrounding quotes are stripped, so the quote characters count toward the limit.
constexpr size_t kWhereColumnMax = 64;  // a WHERE column as written, quotes kept
constexpr size_t kOrderByMax = 256;
// Exceeding this limit returns ERR_TABLE_NAME rather than -1, and parse_select_sql passes that
// code through unchanged.
constexpr size_t kTableSpanMax = 256;

// Reads a numeric argument of a scalar function into arg / arg_is_literal.
int parse_scalar_numeric_arg_token(const std::string& raw, SelectQuery* q, int i, char* err,
                                   size_t errlen) {
    // A numeric literal is tried first and stored as normalised number text with arg_is_literal 1.
    // Anything else must pass as a column name. ABS(-3) is stored as a literal and ABS(price) as a
    // column. A quoted string is refused before either attempt.
    std::string t = sql_trimmed(raw);
    if (t.empty()) return sql_fail(err, errlen, "missing function argument");
    if (sql_is_quote(t[0]))
        return sql_fail(err, errlen,
                        "numeric scalar functions accept numeric literals or column names only");
    long double v = 0;
    int is_int = 0;
    // Both checks must succeed for the literal path. Text that is not a number falls through to
    // the identifier check, where it usually fails as a bad column name.
    if (t.size() <= kNumericMax && parse_numeric_literal_value(t.c_str(), &v, &is_int) == 0) {
        if (parse_number_token(t.c_str(), q->arg[i], sizeof q->arg[i], err, errlen) != 0) return -1;
        q->arg_is_literal[i] = 1;
        return 0;
    }
    if (copy_ident_checked(q->arg[i], sizeof q->arg[i], t.c_str(), IDENT_COLUMN_NAME, err,
                           errlen) != 0)
        return -1;
    q->arg_is_literal[i] = 0;
    return 0;
}

// Builds the label in a local buffer the size of one label slot, so an over-long label fails
// without touching q->label[i]. Examples: price gives "price", SMA over price with period 5 gives
// "SMA(price,5)", and ABS over price gives "ABS(price)".
int set_select_expr_label(SelectQuery* q, int i, const char* name, char* err, size_t errlen) {
    char label[sizeof q->label[0]];
    size_t cap = sizeof label;
    int n;
    int kind = q->kind[i];
    if (kind == EXPR_COLUMN) {
        n = std::snprintf(label, cap, "%s", q->arg[i]);
    } else if (select_expr_is_window(kind)) {
        n = std::snprintf(label, cap, "%s(%s,%d)", name, q->arg[i], q->period[i]);
    } else if (kind == EXPR_POW) {
        n = std::snprintf(label, cap, "%s(%s,%s)", name, q->arg[i], q->second_arg[i]);
    } else {
        n = std::snprintf(label, cap, "%s(%s)", name, q->arg[i]);
    }
    // snprintf returns the length it wanted to write. A value at or above cap means the text was
    // cut, so the label is refused instead of stored short.
    if (n < 0 || static_cast<size_t>(n) >= cap)
        return sql_fail(err, errlen, "selected expression too long");
    std::memcpy(q->label[i], label, static_cast<size_t>(n) + 1);
    return 0;
}

// The two arguments of POW (a numeric operand, then an exponent) or of a
// window function (a column, then a period) into slot i.
int parse_two_args(const std::string& inner, int kind, SelectQuery* q, int i, char* err,
                   size_t errlen) {
    // Splits the inner text at the comma sql_find_top_level_sep returns. Everything after that
    // comma is the second argument, so "p,5,6" leaves "5,6", which parse_positive_int_token
    // rejects because strtoll stops at the ",".
    const char* ib = inner.data();
    const char* ie = ib + inner.size();
    const char* comma = sql_find_top_level_sep(ib, ie, ',');
    if (!comma) return sql_fail(err, errlen, "function requires two arguments");
    std::string first = sql_trimmed(ib, comma);
    std::string second = sql_trimmed(comma + 1, ie);
    if (first.empty() || second.empty())
        return sql_fail(err, errlen, "function requires two arguments");
    // In POW the base may be a literal or a column. The exponent must be a numeric literal and is
    // stored normalised in second_arg.
    if (kind == EXPR_POW) {
        if (parse_scalar_numeric_arg_token(first, q, i, err, errlen) != 0) return -1;
        return parse_number_token(second.c_str(), q->second_arg[i], sizeof q->second_arg[i], err,
                                  errlen);
    }
    if (copy_ident_checked(q->arg[i], sizeof q->arg[i], first.c_str(), IDENT_COLUMN_NAME, err,
                           errlen) != 0)
        return -1;
    // The period must be a base-10 integer from 1 to 1000000. It goes into both the slot and the
    // label.
    int period = 0;
    if (parse_positive_int_token(second.c_str(), &period, err, errlen) != 0) return -1;
    q->period[i] = period;
    q->has_window = 1;
    return 0;
}

// One select item into slot i.
int parse_select_expr_token(const std::string& raw, SelectQuery* q, int i, char* err,
                            size_t errlen) {
    // A lone "*" list is taken by parse_select_list before items are split. A "*" reaching this
    // function therefore sits beside other items, as in "SELECT *, a".
    std::string item = sql_trimmed(raw);
    if (item.empty()) return sql_fail(err, errlen, "bad SELECT column list");
    if (item.size() > kItemMax) return sql_fail(err, errlen, "selected expression too long");
    if (item == "*")
        return sql_fail(err, errlen, "'*' cannot be mixed with other selected expressions");

    // The first prefix that matches wins. With no match the whole item must be a plain column
    // name, stored as EXPR_COLUMN with the column itself as its label.
    const SelectFunctionSpec* spec = nullptr;
    for (const auto& f : kFunctions) {
        if (ci_starts(item.c_str(), f.prefix)) {
            spec = &f;
            break;
        }
    }
    if (!spec) {
        if (copy_ident_checked(q->arg[i], sizeof q->arg[i], item.c_str(), IDENT_COLUMN_NAME, err,
                               errlen) != 0)
            return -1;
        q->kind[i] = EXPR_COLUMN;
        q->arg_is_literal[i] = 0;
        q->period[i] = 0;
        return set_select_expr_label(q, i, "", err, errlen);
    }

    // The item must run past its prefix and end in ")". "ABS(x" fails as bad syntax. "ABS()"
    // passes this check, but its inner text is empty and fails as a missing argument.
    size_t plen = std::strlen(spec->prefix);
    if (item.size() <= plen || item.back() != ')')
        return sql_fail(err, errlen, "bad function syntax");
    std::string inner = sql_trimmed(item.data() + plen, item.data() + item.size() - 1);
    if (inner.empty()) return sql_fail(err, errlen, "missing function argument");
    if (inner.size() > kInnerMax) return sql_fail(err, errlen, "selected expression too long");
    // Clears the slot fields that only some branches below set, so each branch leaves a consistent
    // slot.
    q->kind[i] = spec->kind;
    q->period[i] = 0;
    q->second_arg[i][0] = '\0';
    q->arg_is_literal[i] = 0;

    if (spec->arg_count == 2) {
        if (parse_two_args(inner, spec->kind, q, i, err, errlen) != 0) return -1;
    } else if (inner == "*") {
        if (!spec->star_allowed) return sql_fail(err, errlen, "'*' is only valid with COUNT");
        std::snprintf(q->arg[i], sizeof q->arg[i], "*");
    } else if (select_expr_is_scalar_numeric(spec->kind)) {
        if (parse_scalar_numeric_arg_token(inner, q, i, err, errlen) != 0) return -1;
    } else {
        // The remaining functions, including the aggregates, take a single column name.
        if (copy_ident_checked(q->arg[i], sizeof q->arg[i], inner.c_str(), IDENT_COLUMN_NAME, err,
                               errlen) != 0)
            return -1;
    }

    // The label names the function as the statement chose it (CEILING stays
    // CEILING), always in upper case.
    std::string name(spec->prefix, plen - 1);
    // has_aggregate and has_window are read later by check_select_shape to accept or refuse the
    // statement as a whole.
    if (set_select_expr_label(q, i, name.c_str(), err, errlen) != 0) return -1;
    if (select_expr_is_aggregate(spec->kind)) q->has_aggregate = 1;
    if (select_expr_is_window(spec->kind)) q->has_window = 1;
    return 0;
}

// Parses a GROUP BY list. Each top-level comma piece must be a non-empty name, up to
// SELECT_MAX_GROUP of them; "a,,b" fails on the empty middle piece. group_count is written only
// after every piece has parsed.
int parse_identifier_csv(const char* begin, const char* end, SelectQuery* q, char* err,
                         size_t errlen) {
    if (static_cast<size_t>(end - begin) >= kClauseMax)
        return sql_fail(err, errlen, "GROUP BY column too long");
    std::vector<SqlSpan> parts;
    if (sql_split_top_level(begin, end, ',', &parts) != 0)
        return sql_fail(err, errlen, "bad GROUP BY column");
    int n = 0;
    for (const SqlSpan& s : parts) {
        std::string piece = sql_trimmed(s);
        if (piece.empty()) return sql_fail(err, errlen, "bad GROUP BY column");
        if (n == SELECT_MAX_GROUP) return sql_fail(err, errlen, "too many GROUP BY column");
        if (copy_ident_checked(q->group_col[n], sizeof q->group_col[n], piece.c_str(),
                               IDENT_GROUP_BY_COLUMN, err, errlen) != 0)
            return -1;
        ++n;
    }
    if (n == 0) return sql_fail(err, errlen, "bad GROUP BY column");
    q->group_count = n;
    return 0;
}

// Top-level AND: outside quotes and parentheses, with whitespace or "(" (or
// the start) before it and whitespace, ")" or the end after it.
const char* sql_find_top_level_and(const char* begin, const char* end, bool* bad_quote) {
    *bad_quote = false;
    // depth counts open parentheses. A stray ")" at depth 0 is ignored instead of driving depth
    // negative.
    int depth = 0;
    const char* p = begin;
    while (p < end) {
        char c = *p;
        // A quoted string is skipped whole, so an AND inside it never splits. A quote with no
        // closing mark inside [begin, end) sets bad_quote and stops the search.
        if (sql_is_quote(c)) {
            const char* q = sql_skip_quoted_string(p);
            if (!q || q > end) {
                *bad_quote = true;
                return nullptr;
            }
            p = q;
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (depth == 0 && end - p >= 3 && sql_ci_match_at(p, "AND")) {
            bool before_ok =
                p == begin || std::isspace(static_cast<unsigned char>(p[-1])) || p[-1] == '(';
            const char* after = p + 3;
            bool after_ok =
                after == end || std::isspace(static_cast<unsigned char>(*after)) || *after == ')';
            if (before_ok && after_ok) return p;
        }
        ++p;
    }
    return nullptr;
}

// Parses one comparison. The column is the text before the operator and the value is the text
// after it. A column wrapped in a matching pair of quote characters is unquoted, so a quoted name
// compares as the bare name.
int parse_where_predicate_item(const std::string& piece, SelectQuery* q, char* err, size_t errlen) {
    const char* op = nullptr;
    const char* pos = sql_find_top_level_operator(piece.c_str(), &op);
    if (!pos || !op) return sql_fail(err, errlen, "bad WHERE");
    std::string col = sql_trimmed(piece.c_str(), pos);
    if (select_where_column_check(col.size(), err, errlen) != 0) return -1;
    if (col.size() >= 2 && sql_is_quote(col[0]) && col.back() == col[0]) {
        col = col.substr(1, col.size() - 2);
    }
    if (col.empty()) return sql_fail(err, errlen, "bad WHERE column");
    std::string value = sql_trimmed(pos + std::strlen(op), piece.c_str() + piece.size());
    if (value.size() >= 2048) return sql_fail(err, errlen, "WHERE value too long");
    if (value.empty()) return sql_fail(err, errlen, "bad WHERE value");
    // A value is one literal: a complete quoted string or one bare token. Text
    // such as "1 OR b = 2" would otherwise be compared by its leading number.
    if (!sql_is_single_literal(value))
        return sql_fail(err, errlen, "WHERE value must be a single literal");
    // The caller checks SELECT_MAX_PREDICATES before calling, so slot k exists.
    int k = q->pred_count;
    std::snprintf(q->pred_col[k], sizeof q->pred_col[k], "%s", col.c_str());
    std::snprintf(q->pred_op[k], sizeof q->pred_op[k], "%s", op);
    std::snprintf(q->pred_value[k], sizeof q->pred_value[k], "%s", value.c_str());
    // The first predicate is also copied into the where_* fields, so code reading only those
    // fields sees the first of several ANDed predicates.
    if (k == 0) {
        std::snprintf(q->where_col, sizeof q->where_col, "%s", col.c_str());
        std::snprintf(q->where_op, sizeof q->where_op, "%s", op);
        std::snprintf(q->where_value, sizeof q->where_value, "%s", value.c_str());
    }
    q->pred_count = k + 1;
    return 0;
}

// WHERE supports only a conjunction. "a = 1 AND b > 2" yields "a = 1", then parsing resumes 3
// characters past the AND at " b > 2". A trailing "a = 1 AND" leaves an empty last piece and fails
// as bad WHERE.
int parse_where_predicates(const char* begin, const char* end, SelectQuery* q, char* err,
                           size_t errlen) {
    q->pred_count = 0;
    const char* p = begin;
    for (;;) {
        bool bad_quote = false;
        const char* a = sql_find_top_level_and(p, end, &bad_quote);
        const char* piece_end = a ? a : end;
        std::string piece = sql_trimmed(p, piece_end);
        if (piece.empty()) return sql_fail(err, errlen, "bad WHERE");
        // The count is checked before each predicate is parsed, so pred_count never exceeds
        // SELECT_MAX_PREDICATES.
        if (q->pred_count == SELECT_MAX_PREDICATES)
            return sql_fail(err, errlen, "too many WHERE predicates");
        if (parse_where_predicate_item(piece, q, err, errlen) != 0) return -1;
        if (!a) break;
        p = a + 3;
    }
    if (q->pred_count < 1) return sql_fail(err, errlen, "bad WHERE");
    q->has_where = 1;
    return 0;
}

// Earliest non-NULL pointer of the candidates that lies after `after`.
const char* earliest_after(const char* after, std::initializer_list<const char*> cands) {
    // Candidates must lie strictly after `after`, so a clause starting at `after` itself is never
    // chosen as its own end.
    const char* best = nullptr;
    for (const char* c : cands) {
        if (c && c > after && (!best || c < best)) best = c;
    }
    return best;
}

}  // namespace

// Measures only the text after " WHERE " up to the next clause.
int select_where_clause_check(size_t len, char* err, size_t errlen) {
    return len >= kClauseMax ? sql_fail(err, errlen, "WHERE clause too long") : 0;
}

// Receives the column length with any quotes still on.
int select_where_column_check(size_t len, char* err, size_t errlen) {
    return len >= kWhereColumnMax ? sql_fail(err, errlen, "WHERE column too long") : 0;
}

// These kinds set has_aggregate during parsing.
int select_expr_is_aggregate(int kind) {
    switch (kind) {
    case EXPR_COUNT:
    case EXPR_SUM:
    case EXPR_AVG:
    case EXPR_MIN:
    case EXPR_MAX:
    case EXPR_MEAN:
    case EXPR_MED:
    case EXPR_MEDIAN:
    case EXPR_VAR:
    case EXPR_STDDEV: return 1;
    default: return 0;
    }
}

// These kinds set has_window, carry a period in their label, and need ORDER BY (see
// check_select_shape).
int select_expr_is_window(int kind) {
    switch (kind) {
    case EXPR_SMA:
    case EXPR_EMA:
    case EXPR_WMA:
    case EXPR_ROC:
    case EXPR_MOMENTUM:
    case EXPR_LOGRET:
    case EXPR_VOLATILITY:
    case EXPR_RSI: return 1;
    default: return 0;
    }
}

// Relies on a range of EXPR_ values, so any kind declared between EXPR_ROUND and EXPR_SIGN also
// counts as scalar numeric.
int select_expr_is_scalar_numeric(int kind) {
    return kind == EXPR_ABS || (kind >= EXPR_ROUND && kind <= EXPR_SIGN) ? 1 : 0;
}

// Matches group columns case-insensitively. Returns -1 for a null argument or no match. The loop
// is also bounded by SELECT_MAX_GROUP in case group_count is larger.
int group_col_index(const SelectQuery* query, const char* name) {
    if (!query || !name) return -1;
    for (int i = 0; i < query->group_count && i < SELECT_MAX_GROUP; ++i) {
        if (strcasecmp(query->group_col[i], name) == 0) return i;
    }
    return -1;
}

int select_expr_column_in_group(const SelectQuery* query, const char* name) {
    return group_col_index(query, name) >= 0 ? 1 : 0;
}

// Both outputs are zeroed first, so a failed parse leaves 0 and 0. "12" gives 12 as an integer,
// "1.5" and "1e3" give non-integers, and "1e-5000" fails because strtold reports ERANGE.
int parse_numeric_literal_value(const char* text, long double* value_out, int* is_integer_out) {
    if (value_out) *value_out = 0;
    if (is_integer_out) *is_integer_out = 0;
    if (!text) return -1;
    std::string t = sql_trimmed(text, text + std::strlen(text));
    // A longer literal is refused rather than cut: a cut number is a different number.
    if (t.empty() || t.size() > kNumericMax) return -1;
    errno = 0;
    char* endp = nullptr;
    long double v = std::strtold(t.c_str(), &endp);
    if (endp == t.c_str()) return -1;
    while (*endp && std::isspace(static_cast<unsigned char>(*endp))) ++endp;
    if (*endp != '\0' || errno == ERANGE) return -1;
    // The range test uses the value rounded to double. A literal just above DBL_MAX that rounds
    // down to it passes; one that rounds to infinity fails.
    if (!std::isfinite(v) || std::fabs(static_cast<double>(v)) > DBL_MAX) return -1;
    if (value_out) *value_out = v;
    if (is_integer_out) *is_integer_out = t.find_first_of(".eE") == std::string::npos ? 1 : 0;
    return 0;
}

// Applies the same checks as parse_numeric_literal_value, but with the smaller kTokenMax. The
// output is the text format_reply_number produces for the value, not the text as written.
int parse_number_token(const char* text, char* out, size_t cap, char* err, size_t errlen) {
    std::string t = text ? sql_trimmed(text, text + std::strlen(text)) : std::string();
    if (t.empty()) return sql_fail(err, errlen, "missing numeric argument");
    if (t.size() > kTokenMax) return sql_fail(err, errlen, "numeric argument too long");
    errno = 0;
    char* endp = nullptr;
    long double v = std::strtold(t.c_str(), &endp);
    if (endp == t.c_str()) return sql_fail(err, errlen, "invalid numeric argument");
    while (*endp && std::isspace(static_cast<unsigned char>(*endp))) ++endp;
    if (*endp != '\0' || errno == ERANGE || !std::isfinite(v) ||
        std::fabs(static_cast<double>(v)) > DBL_MAX)
        return sql_fail(err, errlen, "invalid numeric argument");
    // Checked only after the text has parsed, so malformed input reports "invalid numeric
    // argument" first.
    if (!out || cap == 0) return sql_fail(err, errlen, "numeric argument too long");
    // A literal just past the largest double still reads as that double; its
    // normalised text is the double's, so it parses again at evaluation.
    if (fabsl(v) > static_cast<long double>(DBL_MAX)) v = copysignl(DBL_MAX, v);
    char normalised[64];
    if (!format_reply_number(v, normalised, sizeof normalised) || std::strlen(normalised) >= cap)
        return sql_fail(err, errlen, "numeric argument too long");
    std::memcpy(out, normalised, std::strlen(normalised) + 1);
    return 0;
}

// Accepts a base-10 integer from 1 to 1000000 with nothing after it. "10" gives 10, while "0",
// "5.0" and "1000001" fail.
int parse_positive_int_token(const char* text, int* out, char* err, size_t errlen) {
    std::string t = text ? sql_trimmed(text, text + std::strlen(text)) : std::string();
    if (t.empty()) return sql_fail(err, errlen, "missing numeric argument");
    if (t.size() > kTokenMax) return sql_fail(err, errlen, "invalid numeric argument");
    errno = 0;
    char* endp = nullptr;
    long long v = std::strtoll(t.c_str(), &endp, 10);
    if (endp == t.c_str()) return sql_fail(err, errlen, "invalid numeric argument");
    while (*endp && std::isspace(static_cast<unsigned char>(*endp))) ++endp;
    if (*endp != '\0' || errno == ERANGE || v < 1 || v > 1000000)
        return sql_fail(err, errlen, "invalid numeric argument");
    if (out) *out = static_cast<int>(v);
    return 0;
}

namespace {

// The select list between SELECT and FROM: "*" or the items.
int parse_select_list(const char* buf, const char* from, SelectQuery* query, char* err,
                      size_t errlen) {
    // buf + 7 skips "SELECT ", and `from` points at the space of " FROM ". A list of exactly "*"
    // sets select_star and leaves column_count at 0.
    const char* list_begin = buf + 7;
    std::string list = from > list_begin ? sql_trimmed(list_begin, from) : std::string();
    if (list == "*") {
        query->select_star = 1;
        return 0;
    }
    if (list.size() >= kSelectListMax) return sql_fail(err, errlen, "SELECT column list too long");
    std::vector<SqlSpan> items;
    int split_rc = sql_split_top_level(list.data(), list.data() + list.size(), ',', &items);
    for (const SqlSpan& s : items) {
        std::string item = sql_trimmed(s);
        if (item.empty()) return sql_fail(err, errlen, "bad SELECT column list");
        // When the split failed, no item is parsed. The loop stops and the failure is reported
        // just below.
        if (split_rc != 0) break;
        if (query->column_count == SELECT_MAX_ITEMS)
            return sql_fail(err, errlen, "too many selected columns");
        if (parse_select_expr_token(item, query, query->column_count, err, errlen) != 0) return -1;
        query->column_count++;
    }
    if (split_rc != 0) return sql_fail(err, errlen, "bad SELECT column list");
    return 0;
}

// Where the clauses after FROM begin (NULL when absent) and where the
// statement ends.
struct SelectClauses {
    // Each field points into the caller's statement buffer, so a SelectClauses value is valid only
    // while that buffer lives.
    const char* rest;  // the table name
    const char* end;
    const char* where;
    const char* group;
    const char* order;
    const char* limit;
};

// Each clause is searched for from rest on its own, so their relative order is not enforced here.
// clause_end cuts each clause at whichever clause comes next.
SelectClauses find_select_clauses(const char* buf, const char* from) {
    SelectClauses c;
    // Skips " FROM ". The table name starts here.
    c.rest = from + 6;
    c.end = buf + std::strlen(buf);
    c.where = sql_find_top_level_ci(c.rest, " WHERE ");
    c.group = sql_find_top_level_ci(c.rest, " GROUP BY ");
    c.order = sql_find_top_level_ci(c.rest, " ORDER BY ");
    c.limit = sql_find_top_level_ci(c.rest, " LIMIT ");
    return c;
}

// The end of the clause that starts at `at`: the next of the later clauses,
// else the end of the statement.
const char* clause_end(const SelectClauses& c, const char* at,
                       std::initializer_list<const char*> later) {
    const char* e = earliest_after(at, later);
    return e ? e : c.end;
}

int parse_select_table(const SelectClauses& c, char* table_out, size_t table_cap, char* err,
                       size_t errlen) {
    // Passing c.rest - 1 lets a clause that begins exactly at rest still count as after it,
    // because earliest_after needs a strictly later position.
    const char* tend = clause_end(c, c.rest - 1, {c.where, c.group, c.order, c.limit});
    if (sql_clause_offset_check(c.rest - 5, tend, err, errlen) != 0) return -1;
    // An over-long or invalid table name returns ERR_TABLE_NAME instead of -1.
    if (static_cast<size_t>(tend - c.rest) >= kTableSpanMax) {
        sql_fail(err, errlen, "table name too long");
        return ERR_TABLE_NAME;
    }
    std::string tname = sql_trimmed(c.rest, tend);
    if (copy_ident_checked(table_out, table_cap, tname.c_str(), IDENT_TABLE_NAME, err, errlen) != 0)
        return ERR_TABLE_NAME;
    return 0;
}

// ORDER BY [ob, oe): one column, then ASC or DESC.
int parse_select_order_by(const char* ob, const char* oe, SelectQuery* query, char* err,
                          size_t errlen) {
    // Only the last blank-separated word is tested. "price DESC" gives "price" with order_desc 1,
    // and "price ASC" gives "price". Any other last word stays part of the column text.
    if (static_cast<size_t>(oe - ob) >= kOrderByMax)
        return sql_fail(err, errlen, "ORDER BY clause too long");
    std::string ord = sql_trimmed(ob, oe);
    if (sql_order_by_words_check(ord, err, errlen) != 0) return -1;
    size_t blank = ord.find_last_of(' ');
    if (blank != std::string::npos) {
        std::string word = ord.substr(blank + 1);
        if (strcasecmp(word.c_str(), "DESC") == 0) {
            query->order_desc = 1;
            ord = sql_trimmed(ord.substr(0, blank));
        } else if (strcasecmp(word.c_str(), "ASC") == 0) {
            ord = sql_trimmed(ord.substr(0, blank));
        }
    }
    // A longer name is refused, not cut: a cut name could match another column.
    if (ord.size() >= sizeof query->order_by)
        return sql_fail(err, errlen, "ORDER BY column too long");
    std::snprintf(query->order_by, sizeof query->order_by, "%s", ord.c_str());
    return 0;
}

// WHERE, GROUP BY, ORDER BY and LIMIT, each up to the next clause.
int parse_select_clauses(const SelectClauses& c, SelectQuery* query, char* err, size_t errlen) {
    if (c.where) {
        // + 7 skips " WHERE ". The clause ends at the nearest later GROUP BY, ORDER BY or LIMIT.
        const char* wb = c.where + 7;
        const char* we = clause_end(c, c.where, {c.group, c.order, c.limit});
        if (sql_clause_offset_check(c.where, we, err, errlen) != 0) return -1;
        if (select_where_clause_check(static_cast<size_t>(we - wb), err, errlen) != 0) return -1;
        if (parse_where_predicates(wb, we, query, err, errlen) != 0) return -1;
    }
    if (c.group) {
        // + 10 skips " GROUP BY ".
        const char* gb = c.group + 10;
        const char* ge = clause_end(c, c.group, {c.order, c.limit});
        if (sql_clause_offset_check(c.group, ge, err, errlen) != 0) return -1;
        if (static_cast<size_t>(ge - gb) >= kClauseMax)
            return sql_fail(err, errlen, "GROUP BY clause too long");
        if (parse_identifier_csv(gb, ge, query, err, errlen) != 0) return -1;
        query->has_group_by = 1;
    }
    if (c.order) {
        // ORDER BY ends at LIMIT only when LIMIT comes after it; otherwise it runs to the end of
        // the statement.
        const char* oe = (c.limit && c.limit > c.order) ? c.limit : c.end;
        if (parse_select_order_by(c.order + 10, oe, query, err, errlen) != 0) return -1;
    }
    // + 7 skips " LIMIT ". Without a LIMIT, limit keeps the -1 set by parse_select_sql.
    if (c.limit && sql_parse_limit(c.limit + 7, &query->limit, err, errlen) != 0) return -1;
    return 0;
}

// Shapes the engine does not run.
int check_select_shape(const SelectQuery* query, char* err, size_t errlen) {
    // Without GROUP BY, an aggregate query must be all aggregates and have no ORDER BY. "SELECT a,
    // SUM(b) FROM t" fails.
    if (!query->has_group_by && query->has_aggregate) {
        for (int i = 0; i < query->column_count; ++i) {
            if (!select_expr_is_aggregate(query->kind[i]))
                return sql_fail(
                    err, errlen,
                    "cannot mix aggregate and non-aggregate expressions without GROUP BY");
        }
        if (query->order_by[0])
            return sql_fail(err, errlen, "ORDER BY is not supported with aggregate queries yet");
    }
    // Under GROUP BY, every item that is not an aggregate must be a plain column named in GROUP
    // BY, compared case-insensitively. "SELECT region, SUM(x) FROM t GROUP BY region" passes.
    // ABS(x) as an item fails.
    if (query->has_group_by) {
        if (query->select_star)
            return sql_fail(err, errlen, "SELECT * is not supported with GROUP BY");
        if (query->has_window)
            return sql_fail(err, errlen, "window functions cannot be used with GROUP BY");
        for (int i = 0; i < query->column_count; ++i) {
            if (select_expr_is_aggregate(query->kind[i])) continue;
            if (query->kind[i] != EXPR_COLUMN || !select_expr_column_in_group(query, query->arg[i]))
                return sql_fail(err, errlen,
                                "non-aggregate SELECT columns must appear in GROUP BY");
        }
        if (query->order_by[0] && !select_expr_column_in_group(query, query->order_by))
            return sql_fail(err, errlen, "ORDER BY with GROUP BY supports GROUP BY columns only");
    }
    // Covers every window kind, not only the two named in the message.
    if (query->has_window && !query->order_by[0])
        return sql_fail(err, errlen, "SMA/EMA require ORDER BY");
    return 0;
}

}  // namespace

int parse_select_sql(const char* sql, char* table_out, size_t table_cap, SelectQuery* query,
                     char* err, size_t errlen) {
    // The record is reset before anything else is checked, so a caller sees a zeroed query on any
    // failure. limit -1 means no LIMIT.
    if (!query) return sql_fail(err, errlen, "invalid SELECT");
    std::memset(query, 0, sizeof *query);
    query->limit = -1;
    if (!sql) return sql_fail(err, errlen, "invalid SELECT");

    char buf[SELECT_SQL_MAX];
    if (sql_load_statement(sql, buf, sizeof buf, "SELECT", err, errlen) != 0) return -1;
    // The space is required, so "SELECT*" is refused. The FROM search starts at buf + 6, so " FROM
    // " must follow the select list.
    if (!ci_starts(buf, "SELECT ")) return sql_fail(err, errlen, "invalid SELECT");
    const char* from = sql_find_top_level_ci(buf + 6, " FROM ");
    if (!from) return sql_fail(err, errlen, "missing FROM");
    if (sql_clause_offset_check(buf, from, err, errlen) != 0) return -1;
    if (parse_select_list(buf, from, query, err, errlen) != 0) return -1;
    const SelectClauses c = find_select_clauses(buf, from);
    // A nonzero rc is returned as-is, which keeps ERR_TABLE_NAME distinct from the -1 of the other
    // failures.
    if (int rc = parse_select_table(c, table_out, table_cap, err, errlen)) return rc;
    if (parse_select_clauses(c, query, err, errlen) != 0) return -1;
    // The shape rules run last because they read flags set by every clause.
    return check_select_shape(query, err, errlen);
}
