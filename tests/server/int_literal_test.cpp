// A number read for an integer column: its exact value, what it is against
// integers near it, and the integer condition an operator on it becomes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "storage/maps/column_type.h"
#include "storage/maps/int_literal.h"
#include "storage/maps/row_version.h"

namespace {

// Each row of the table gives the kind the text reads as and, for numbers, the exact value split
// into an integer floor, a fraction flag and an out-of-range mark.
TEST(IntLiteral, ReadsTheExactValue) {
    struct Case {
        const char* text;
        IntLiteralKind kind;
        // Floor is the greatest integer not above the value, so negatives round down: "-0.5" gives
        // -1 and "-1000.5" gives -1001.
        int64_t floor;
        // Set only when the value lies strictly between floor and floor+1; "1e-999999999999" still
        // reads as floor 0 with a fraction, so huge exponents must not overflow.
        bool fraction;
        // 1 when the value is above INT64_MAX, -1 when its floor is below INT64_MIN;
        // "9223372036854775807.5" floors to INT64_MAX and stays in range, while
        // "-9223372036854775808.5" floors one below INT64_MIN and is beyond -1.
        int beyond;
    } cases[] = {
        {"1000", INT_LITERAL_NUMBER, 1000, false, 0},
        {"1e3", INT_LITERAL_NUMBER, 1000, false, 0},
        {"1E+3", INT_LITERAL_NUMBER, 1000, false, 0},
        {"1000.0", INT_LITERAL_NUMBER, 1000, false, 0},
        {"10000e-1", INT_LITERAL_NUMBER, 1000, false, 0},
        {".5e4", INT_LITERAL_NUMBER, 5000, false, 0},
        {"5.", INT_LITERAL_NUMBER, 5, false, 0},
        {"1000.5", INT_LITERAL_NUMBER, 1000, true, 0},
        {"1.0000000000000000000000001", INT_LITERAL_NUMBER, 1, true, 0},
        {"-0.5", INT_LITERAL_NUMBER, -1, true, 0},
        {"-1000.5", INT_LITERAL_NUMBER, -1001, true, 0},
        {"-0", INT_LITERAL_NUMBER, 0, false, 0},
        {"0e999999999999", INT_LITERAL_NUMBER, 0, false, 0},
        {"+007", INT_LITERAL_NUMBER, 7, false, 0},
        {"'1e3'", INT_LITERAL_NUMBER, 1000, false, 0},
        {"\" 12 \"", INT_LITERAL_NUMBER, 12, false, 0},
        {"1e-999999999999", INT_LITERAL_NUMBER, 0, true, 0},
        {"9223372036854775807", INT_LITERAL_NUMBER, INT64_MAX, false, 0},
        {"9223372036854775807.5", INT_LITERAL_NUMBER, INT64_MAX, true, 0},
        {"9223372036854775808", INT_LITERAL_NUMBER, 0, false, 1},
        {"-9223372036854775808", INT_LITERAL_NUMBER, INT64_MIN, false, 0},
        {"-9223372036854775808.5", INT_LITERAL_NUMBER, 0, false, -1},
        {"-9223372036854775807.5", INT_LITERAL_NUMBER, INT64_MIN, true, 0},
        {"1e19", INT_LITERAL_NUMBER, 0, false, 1},
        {"-1e400", INT_LITERAL_NUMBER, 0, false, -1},
        {"null", INT_LITERAL_NULL, 0, false, 0},
        {"NULL", INT_LITERAL_NULL, 0, false, 0},
        {"abc", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {"12abc", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {"0x10", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {"inf", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {"nan", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {"", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {"''", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {".", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {"1e", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {"- 5", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {"1 000", INT_LITERAL_NOT_NUMBER, 0, false, 0},
        {"'null'", INT_LITERAL_NOT_NUMBER, 0, false, 0},
    };
    for (const Case& c : cases) {
        IntLiteral v;
        EXPECT_EQ(int_literal_read(c.text, &v), c.kind) << c.text;
        // NULL and non-number texts are judged by kind alone; v is not read for them.
        if (c.kind != INT_LITERAL_NUMBER) continue;
        EXPECT_EQ(v.beyond, c.beyond) << c.text;
        // An out-of-range value has no floor or fraction worth checking.
        if (c.beyond) continue;
        EXPECT_EQ(v.floor, c.floor) << c.text;
        EXPECT_EQ(v.fraction, c.fraction) << c.text;
    }
}

// Each operator on each value, against integers around it: the condition it
// becomes holds for exactly the integers the exact comparison says.
TEST(IntLiteral, ConditionsHoldForTheIntegersTheComparisonAdmits) {
    // An exact integer, halves on both sides of zero, a value just under 1000, one whose floor is
    // INT64_MAX, values beyond both ends, zero and INT64_MIN itself.
    const char* values[] = {"1000",
                            "1000.5",
                            "-0.5",
                            "999.999",
                            "9223372036854775807.5",
                            "1e30",
                            "-1e30",
                            "0",
                            "-9223372036854775808"};
    // No branch below sets want for "~", so it stays false and the condition "~" becomes must hold
    // for no probe.
    const char* ops[] = {"=", "!=", "<>", "<", "<=", ">", ">=", "~"};
    // Both int64 ends and the neighbours of 0 and 1000, so an off-by-one at a boundary, or an
    // overflow when the bound is moved past a fraction, shows up.
    const int64_t probes[] = {INT64_MIN, -2, -1, 0, 1, 999, 1000, 1001, INT64_MAX - 1, INT64_MAX};
    for (const char* text : values) {
        IntLiteral v;
        ASSERT_EQ(int_literal_read(text, &v), INT_LITERAL_NUMBER) << text;
        for (const char* op : ops) {
            const char* iop = nullptr;
            int64_t n = 0;
            // For SOME, iop and n carry an integer condition; "< 1000.5" may come back as "<=
            // 1000" or "< 1001", and either passes these probes.
            const IntCondition cond = int_literal_condition(op, v, &iop, &n);
            for (int64_t x : probes) {
                // The sign of x against the exact value: x=1000 against "1000.5" is negative, and
                // with a fraction it is never zero, so "=" admits no integer.
                const int c = int_literal_compare(x, v);
                bool want = false;
                if (!strcmp(op, "=")) want = c == 0;
                if (!strcmp(op, "!=") || !strcmp(op, "<>")) want = c != 0;
                if (!strcmp(op, "<")) want = c < 0;
                if (!strcmp(op, "<=")) want = c <= 0;
                if (!strcmp(op, ">")) want = c > 0;
                if (!strcmp(op, ">=")) want = c >= 0;
                // ALWAYS holds for every x and SOME is tested below; any other result holds for
                // none.
                bool got = cond == INT_COND_ALWAYS;
                if (cond == INT_COND_SOME) {
                    const std::string o = iop;
                    // The last arm is ">=", so any iop not among the five named ones is read as
                    // ">=".
                    got = o == "="    ? x == n
                          : o == "!=" ? x != n
                          : o == "<"  ? x < n
                          : o == "<=" ? x <= n
                          : o == ">"  ? x > n
                                      : x >= n;
                }
                EXPECT_EQ(got, want) << x << " " << op << " " << text;
                // The comparison of row values says the same.
                EXPECT_EQ(eval_compare(COL_TYPE_INT, std::to_string(x).c_str(), op, text) != 0,
                          want)
                    << x << " " << op << " " << text;
            }
        }
    }
}

TEST(IntLiteral, OnlyIntegerColumnsRefuseWhatIsNoNumber) {
    // err is read only after a -1 result, which writes the message into it.
    char err[256] = "";
    // A quoted number and NULL both pass on an int column.
    EXPECT_EQ(int_literal_check(COL_TYPE_INT, "c", "'1e3'", err, sizeof err), 0);
    EXPECT_EQ(int_literal_check(COL_TYPE_INT, "c", "NULL", err, sizeof err), 0);
    EXPECT_EQ(int_literal_check(COL_TYPE_STRING, "s", "abc", err, sizeof err), 0);
    EXPECT_EQ(int_literal_check(COL_TYPE_BOOL, "b", "abc", err, sizeof err), 0);
    // The escaped quote inside the quotes shows in the message as a plain quote.
    EXPECT_EQ(int_literal_check(COL_TYPE_INT, "c", "'ab\\'c'", err, sizeof err), -1);
    EXPECT_STREQ(err, "value 'ab'c' for int column 'c' is not a number");
    // A timestamp column refuses text that is not a number just as an int column does.
    EXPECT_EQ(int_literal_check(COL_TYPE_TIMESTAMP, "at", "2024-01-01", err, sizeof err), -1);
    EXPECT_STREQ(err, "value '2024-01-01' for timestamp column 'at' is not a number");
}

}  // namespace
