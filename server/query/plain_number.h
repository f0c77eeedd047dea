// Numbers read straight from a value's text in the row, for the per-row work
// of a scan (sums, group keys, sort keys): the common plain spellings are
// decoded here without a copy, and anything else is left to the caller's
// general path (strtol, strtold on a trimmed copy).
//
// A span [b, e) is the value as stored, begun at its first non-blank. Each
// reader gives exactly what the general path gives for the same text, or
// declines (false):
//   plain_trim_end     the end trim_ws leaves (trailing blanks and ';');
//   plain_int          -?[0-9]{1,18}: the value strtol / strtoimax read;
//   plain_decimal      -?[0-9]+(.[0-9]+)? with at most 19 digits: the value
//                      strtold reads. The digits make an integer M below
//                      2^64 and the fraction's k digits a power 10^k below
//                      5^27 * 2^27, both exact in long double, so the one
//                      rounded division M / 10^k is the correctly rounded
//                      value strtold gives;
//   plain_decimal_double  the same spelling with at most 15 digits: the
//                      value strtod reads (M below 2^53, 10^k exact in a
//                      double).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

inline const char* plain_trim_end(const char* b, const char* e) {
    while (e > b) {
        const char c = e[-1];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ';')
            --e;
        else
            break;
    }
    return e;
}

inline bool plain_int(const char* b, const char* e, long* out) {
    bool neg = false;
    if (b < e && *b == '-') {
        neg = true;
        ++b;
    }
    const ptrdiff_t n = e - b;
    if (n < 1 || n > 18) return false;
    long v = 0;
    for (; b < e; ++b) {
        const unsigned d = static_cast<unsigned>(*b - '0');
        if (d > 9) return false;
        v = v * 10 + static_cast<long>(d);
    }
    *out = neg ? -v : v;
    return true;
}

namespace plain_number_detail {

// Powers of ten, each exact in a long double (and, up to 10^15, in a double).
inline constexpr long double kPow10[] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,
                                         1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
                                         1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L};

// -?[0-9]+(.[0-9]+)? with at most kMaxDigits digits, as M / 10^k in F.
template <typename F, int kMaxDigits>
inline bool decimal(const char* b, const char* e, F* out) {
    static_assert(kMaxDigits < int(sizeof kPow10 / sizeof kPow10[0]));
    bool neg = false;
    if (b < e && *b == '-') {
        neg = true;
        ++b;
    }
    uint64_t m = 0;
    int digits = 0, frac = 0;
    bool point = false;
    const char* start = b;
    for (; b < e; ++b) {
        const unsigned d = static_cast<unsigned>(*b - '0');
        if (d <= 9) {
            if (++digits > kMaxDigits) return false;
            m = m * 10 + d;
            if (point) ++frac;
            continue;
        }
        // One point, with a digit on each side.
        if (*b != '.' || point || b == start || b + 1 >= e) return false;
        point = true;
    }
    if (digits == 0) return false;
    F v = static_cast<F>(m);
    if (frac > 0) v /= static_cast<F>(kPow10[frac]);
    *out = neg ? -v : v;
    return true;
}

}  // namespace plain_number_detail

inline bool plain_decimal(const char* b, const char* e, long double* out) {
    // Needs a long double of at least 64 bits of mantissa for M to be exact.
    if (std::numeric_limits<long double>::digits < 64) return false;
    return plain_number_detail::decimal<long double, 19>(b, e, out);
}

inline bool plain_decimal_double(const char* b, const char* e, double* out) {
    return plain_number_detail::decimal<double, 15>(b, e, out);
}
