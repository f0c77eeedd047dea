// Exact sums of doubles: any order, and sums made apart and merged, give the
// one exact total rounded once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "base/exact_sum.h"

namespace {

long double sum_of(const std::vector<double>& values) {
    ExactSum s;
    for (double v : values) EXPECT_TRUE(s.add(v));
    return s.total();
}

TEST(ExactSum, TotalsByHand) {
    const long double two64 = ldexpl(1.0L, 64);
    const struct {
        std::vector<double> values;
        long double expected;
    } cases[] = {
        {{}, 0.0L},
        {{1e20, 1, -1e20}, 1.0L},
        {{1e308, 5e-324, -1e308}, static_cast<long double>(5e-324)},
        {{-1.5, -2.25}, -3.75L},
        {{0.1, -0.1}, 0.0L},
        // 2^64 + 1 lies halfway between two long doubles: to the even one.
        {{ldexp(1.0, 64), 1.0}, two64},
        {{ldexp(1.0, 64), 3.0}, two64 + 4},
        {{ldexp(1.0, 64), 1.0, ldexp(1.0, -60)}, two64 + 2},
        {{1e308, 1e308}, 2.0L * static_cast<long double>(1e308)},
        {{-1e308, -1e308, 1e-300}, -2.0L * static_cast<long double>(1e308)},
    };
    for (const auto& c : cases) EXPECT_EQ(sum_of(c.values), c.expected) << c.values.size();
    // Many of the largest values: carries past the top of the window.
    std::vector<double> largest(65536, 1.7976931348623157e308);
    EXPECT_EQ(sum_of(largest), ldexpl(static_cast<long double>(1.7976931348623157e308), 16));
    largest.push_back(-ldexp(1.0, 971));
    EXPECT_EQ(sum_of(largest), ldexpl(static_cast<long double>(1.7976931348623157e308), 16) -
                                   ldexpl(1.0L, 971));
    EXPECT_TRUE(std::isnan(sum_of({1.0, NAN})));
    EXPECT_TRUE(std::isnan(sum_of({INFINITY, -INFINITY})));
    EXPECT_EQ(sum_of({INFINITY, 1e308, -5}), HUGE_VALL);
    EXPECT_EQ(sum_of({-INFINITY, 2}), -HUGE_VALL);
}

// Values spread over the whole range of magnitudes, in three orders, and
// cut into parts merged in any order: one total. A sum of whole multiples
// of 2^-20 that fits in 64 bits is checked against the integers' sum.
TEST(ExactSum, AnyOrderAndAnyPartsGiveOneTotal) {
    std::mt19937_64 rng(7);
    std::vector<double> wild, scaled;
    int64_t whole = 0;
    for (int i = 0; i < 20000; ++i) {
        double m = static_cast<double>(rng() >> 11) / 9007199254740992.0;
        int e = static_cast<int>(rng() % 2000) - 1000;
        wild.push_back((rng() & 1 ? -1 : 1) * ldexp(m, e));
        const int64_t k = static_cast<int64_t>(rng() % (int64_t(1) << 40)) - (int64_t(1) << 39);
        whole += k;
        scaled.push_back(ldexp(static_cast<double>(k), -20));
    }
    EXPECT_EQ(sum_of(scaled), ldexpl(static_cast<long double>(whole), -20));
    for (const std::vector<double>* values : {&wild, &scaled}) {
        const long double once = sum_of(*values);
        std::vector<double> v = *values;
        std::reverse(v.begin(), v.end());
        EXPECT_EQ(sum_of(v), once);
        std::shuffle(v.begin(), v.end(), rng);
        EXPECT_EQ(sum_of(v), once);
        for (size_t parts : {2u, 7u, 64u}) {
            std::vector<ExactSum> sums(parts);
            for (size_t i = 0; i < v.size(); ++i) ASSERT_TRUE(sums[i % parts].add(v[i]));
            ExactSum all;
            for (size_t p = parts; p-- > 0;) ASSERT_TRUE(all.merge(sums[p]));
            EXPECT_EQ(all.total(), once) << parts;
            ExactSum copy = all;
            EXPECT_EQ(copy.total(), once);
        }
    }
}

}  // namespace
