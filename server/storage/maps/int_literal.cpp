// An integer column compared with a number by the number's exact value
// (int_literal.h).
//
// The value is worked out from the digits, never through a floating-point
// conversion: the digits of the mantissa with the point moved by the
// exponent give the integer part (more than 19 significant digits lie
// beyond the 64-bit range) and whether any non-zero digit follows the point.
#include "storage/maps/int_literal.h"

#include <cstring>
#include <string>

#include "base/err.h"
#include "storage/maps/column_type.h"
#include "storage/maps/value_text.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool int_literal_parse(const char* b, const char* e, IntLiteral* out) {
    *out = IntLiteral{};
    while (b < e && blank(*b)) ++b;
    while (e > b && blank(e[-1])) --e;
    const char* p = b;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* int_b = p;
    while (p < e && digit(*p)) ++p;
    const char* int_e = p;
    const char* frac_b = p;
    const char* frac_e = p;
    if (p < e && *p == '.') {
        frac_b = ++p;
        while (p < e && digit(*p)) ++p;
        frac_e = p;
    }
    if (int_b == int_e && frac_b == frac_e) return false;
    long long exponent = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exp_negative = false;
        if (p < e && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
        const char* exp_b = p;
        // Past a hundred million the exponent says no more than that it is
        // huge: the value lies beyond the range, or strictly between 0 and 1.
        for (; p < e && digit(*p); ++p)
            if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
        if (p == exp_b) return false;
        if (exp_negative) exponent = -exponent;
    }
    if (p != e) return false;

    // The mantissa's digits, the integer part's then the fraction's, as one
    // sequence; `point` digits of it stand before the point.
    const long long n_int = int_e - int_b, n = n_int + (frac_e - frac_b);
    auto at = [&](long long i) { return i < n_int ? int_b[i] : frac_b[i - n_int]; };
    const long long point = n_int + exponent;
    long long lead = 0;  // leading zeros
    while (lead < n && at(lead) == '0') ++lead;
    if (lead == n) return true;  // zero, whatever its sign and exponent
    bool fraction = false;
    for (long long i = point > lead ? point : lead; i < n && !fraction; ++i)
        fraction = at(i) != '0';
    const long long int_digits = point > lead ? point - lead : 0;
    if (int_digits > 19) {
        out->beyond = negative ? -1 : 1;
        return true;
    }
    uint64_t magnitude = 0;  // at most 19 digits: below 2^64
    for (long long i = lead; i < point; ++i)
        magnitude = magnitude * 10 + (i < n ? static_cast<uint64_t>(at(i) - '0') : 0);
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > kMax) {
            out->beyond = 1;
            return true;
        }
        out->floor = static_cast<int64_t>(magnitude);
        out->fraction = fraction;
        return true;
    }
    // -(magnitude + f): its floor is -magnitude, or one below with a fraction.
    if (magnitude > kMax + 1 || (fraction && magnitude > kMax)) {
        out->beyond = -1;
        return true;
    }
    out->floor = magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    if (fraction) out->floor -= 1;
    out->fraction = fraction;
    return true;
}

IntLiteralKind int_literal_read(const char* text, IntLiteral* out) {
    *out = IntLiteral{};
    if (is_json_null_token(text)) return INT_LITERAL_NULL;
    std::string s;
    try {
        s = text;
    } catch (...) {
        return INT_LITERAL_NOT_NUMBER;
    }
    strip_sql_or_json_quotes(s.data());
    const size_t len = strlen(s.c_str());
    return int_literal_parse(s.c_str(), s.c_str() + len, out) ? INT_LITERAL_NUMBER
                                                              : INT_LITERAL_NOT_NUMBER;
}

int int_literal_compare(int64_t x, const IntLiteral& v) {
    if (v.beyond) return v.beyond > 0 ? -1 : 1;
    if (x < v.floor) return -1;
    if (x > v.floor) return 1;
    return v.fraction ? -1 : 0;
}

int int_literal_order(const IntLiteral& a, const IntLiteral& b) {
    if (a.beyond != b.beyond) return a.beyond < b.beyond ? -1 : 1;
    if (a.beyond) return 0;
    if (a.floor != b.floor) return a.floor < b.floor ? -1 : 1;
    if (a.fraction != b.fraction) return a.fraction ? 1 : -1;
    return 0;
}

IntCondition int_literal_condition(const char* op, const IntLiteral& v, const char** op_out,
                                   int64_t* n_out) {
    enum { EQ, NE, LT, LE, GT, GE, OTHER } o = OTHER;
    if (op) {
        if (!strcmp(op, "="))
            o = EQ;
        else if (!strcmp(op, "!=") || !strcmp(op, "<>"))
            o = NE;
        else if (!strcmp(op, "<"))
            o = LT;
        else if (!strcmp(op, "<="))
            o = LE;
        else if (!strcmp(op, ">"))
            o = GT;
        else if (!strcmp(op, ">="))
            o = GE;
    }
    if (o == OTHER) return INT_COND_NEVER;
    if (v.beyond) {
        // Every x lies below a value above the range, above one below it.
        const bool holds = o == NE || (v.beyond > 0 ? (o == LT || o == LE) : (o == GT || o == GE));
        return holds ? INT_COND_ALWAYS : INT_COND_NEVER;
    }
    *n_out = v.floor;
    if (!v.fraction) {
        static const char* const kOps[] = {"=", "!=", "<", "<=", ">", ">="};
        *op_out = kOps[o];
        return INT_COND_SOME;
    }
    // floor < v < floor + 1: no x equals v; x > v exactly when x > floor,
    // x < v exactly when x <= floor.
    switch (o) {
    case EQ: return INT_COND_NEVER;
    case NE: return INT_COND_ALWAYS;
    case GT:
    case GE: *op_out = ">"; return INT_COND_SOME;
    case LT:
    case LE: *op_out = "<="; return INT_COND_SOME;
    case OTHER: break;
    }
    return INT_COND_NEVER;
}

int int_literal_check(int32_t type, const char* column, const char* text, char* err,
                      size_t errlen) {
    if (!column_type_info(type).integer) return 0;
    IntLiteral v;
    if (int_literal_read(text ? text : "", &v) != INT_LITERAL_NOT_NUMBER) return 0;
    std::string shown;
    try {
        shown = text ? text : "";
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    strip_sql_or_json_quotes(shown.data());
    set_errf(err, errlen, "value '%s' for %s column '%s' is not a number", shown.c_str(),
             column_type_name(type), column ? column : "");
    return -1;
}
