// SELECT parsing: accepted shapes and every refusal message.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/err.h"
#include "query/join_parse.h"
#include "query/select_parse.h"

namespace {

// Gathers every output of one parse_select_sql call: the return code, the error text, the table
// name and the filled query. A test can then check all of them from one value.
struct Parsed {
    int rc;
    std::string err;
    std::string table;
    SelectQuery q;
};

// The table and error buffers start zero-filled, so an output the parser never writes reads back
// as an empty string rather than stack garbage. The table buffer is 64 bytes, so a 64-character
// name cannot fit with its terminator.
Parsed parse(const std::string& sql) {
    Parsed p;
    char table[64] = {0};
    char err[256] = {0};
    p.rc = parse_select_sql(sql.c_str(), table, sizeof table, &p.q, err, sizeof err);
    p.err = err;
    p.table = table;
    return p;
}

// Joins n copies of s with no separator. For example, repeat("a,", 3) is "a,a,a,", and an n of
// zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Builds a comma-separated list of distinct names, such as items(3) = "c0,c1,c2". Distinct names
// keep a long list from being refused for some other reason, such as duplicates or bad items.
std::string items(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ",c" : "c") + std::to_string(i);
    return out;
}

// Builds n equality predicates joined by AND. For example, and_preds(2) = "c0 = 1 AND c1 = 1".
// Nine of them is the count the refusal case uses.
std::string and_preds(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " AND c" : "c") + std::to_string(i) + " = 1";
    return out;
}

// One refusal case. name labels the failing case in the test output, sql is the input, and message
// must equal the error text exactly.
struct ErrorCase {
    const char* name;
    std::string sql;
    const char* message;
};

// Each case is one SELECT that must be refused, paired with the exact error text the parser
// writes. The inputs are built to land just past a limit. For example, repeat("abcdefgh,", 230)
// plus "a" is a 2071-character column list. repeat("a,", 520) plus "a" is a 1041-character GROUP
// BY list. The 4100 blanks before the trailing x push the whole statement over its limit, while
// the clauses before them are valid.
TEST(SelectParse, RefusesEveryBadShapeWithItsMessage) {
    // A 64-character identifier. It is used as a table name, a selected column, an ORDER BY column
    // and a WHERE column, and each of those places must refuse it as too long.
    const std::string long_ident(64, 'x');
    const ErrorCase cases[] = {
        {"not a select", "UPDATE t SET a = 1", "invalid SELECT"},
        {"no from", "SELECT a", "missing FROM"},
        {"list too long", "SELECT " + repeat("abcdefgh,", 230) + "a FROM t",
         "SELECT column list too long"},
        {"empty item", "SELECT a,,b FROM t", "bad SELECT column list"},
        {"trailing comma", "SELECT a, FROM t", "bad SELECT column list"},
        {"65 items", "SELECT " + items(65) + " FROM t", "too many selected columns"},
        {"star then column", "SELECT *, a FROM t",
         "'*' cannot be mixed with other selected expressions"},
        {"column then star", "SELECT a, * FROM t",
         "'*' cannot be mixed with other selected expressions"},
        {"no closing paren", "SELECT ABS(a)x FROM t", "bad function syntax"},
        {"empty argument", "SELECT SUM( ) FROM t", "missing function argument"},
        {"pow one arg", "SELECT POW(x) FROM t", "function requires two arguments"},
        {"pow empty second", "SELECT POW(x, ) FROM t", "function requires two arguments"},
        {"pow column exponent", "SELECT POW(x, y) FROM t", "invalid numeric argument"},
        {"pow long exponent", "SELECT POW(x, " + std::string(70, '1') + ") FROM t",
         "numeric argument too long"},
        {"sum star", "SELECT sum(*) FROM t", "'*' is only valid with COUNT"},
        {"quoted scalar arg", "SELECT ABS('2') FROM t",
         "numeric scalar functions accept numeric literals or column names only"},
        {"period zero", "SELECT SMA(p, 0) FROM t ORDER BY d", "invalid numeric argument"},
        {"period too big", "SELECT SMA(p, 1000001) FROM t ORDER BY d", "invalid numeric argument"},
        {"huge item", "SELECT ABS(" + std::string(300, 'x') + ") FROM t",
         "selected expression too long"},
        {"table 64 bytes", "SELECT * FROM " + long_ident, "table name too long"},
        {"table span 256", "SELECT * FROM " + std::string(260, 't'), "table name too long"},
        {"empty table", "SELECT * FROM ''", "invalid table name"},
        {"empty column", "SELECT '' FROM t", "invalid column name"},
        {"column 64 bytes", "SELECT " + long_ident + " FROM t", "column name too long"},
        {"where too long", "SELECT * FROM t WHERE a = '" + std::string(1030, 'v') + "'",
         "WHERE clause too long"},
        {"group too long", "SELECT a FROM t GROUP BY " + repeat("a,", 520) + "a",
         "GROUP BY clause too long"},
        {"order too long", "SELECT * FROM t ORDER BY " + std::string(300, 'o'),
         "ORDER BY clause too long"},
        {"order column 64", "SELECT * FROM t ORDER BY " + long_ident, "ORDER BY column too long"},
        {"no operator", "SELECT * FROM t WHERE a", "bad WHERE"},
        {"empty predicate", "SELECT * FROM t WHERE a = 1 AND  AND b = 2", "bad WHERE"},
        {"nine predicates", "SELECT * FROM t WHERE " + and_preds(9), "too many WHERE predicates"},
        {"empty where column", "SELECT * FROM t WHERE '' = 1", "bad WHERE column"},
        {"long where column", "SELECT * FROM t WHERE " + long_ident + " = 1",
         "WHERE column too long"},
        {"empty where value", "SELECT * FROM t WHERE a =", "bad WHERE value"},
        {"or is not a literal", "SELECT * FROM t WHERE a = 1 OR b = 2",
         "WHERE value must be a single literal"},
        {"two strings", "SELECT * FROM t WHERE a = 'x' 'y'",
         "WHERE value must be a single literal"},
        {"unterminated string", "SELECT * FROM t WHERE a = 'x",
         "WHERE value must be a single literal"},
        {"stray close paren", "SELECT * FROM t WHERE id = 1)",
         "WHERE value must be a single literal"},
        {"unclosed open paren", "SELECT * FROM t WHERE id = (1",
         "WHERE value must be a single literal"},
        {"stray paren in second predicate", "SELECT * FROM t WHERE a = 1 AND b = 2)",
         "WHERE value must be a single literal"},
        {"stray paren before limit", "SELECT * FROM t WHERE id = 1) LIMIT 5",
         "WHERE value must be a single literal"},
        {"empty group column", "SELECT a FROM t GROUP BY a,,b", "bad GROUP BY column"},
        {"65 group columns", "SELECT c0 FROM t GROUP BY " + items(65), "too many GROUP BY column"},
        {"quoted empty group", "SELECT a FROM t GROUP BY ''", "invalid GROUP BY column"},
        {"aggregate mixed", "SELECT COUNT(*), a FROM t",
         "cannot mix aggregate and non-aggregate expressions without GROUP BY"},
        {"aggregate order", "SELECT COUNT(*) FROM t ORDER BY a",
         "ORDER BY is not supported with aggregate queries yet"},
        {"star group", "SELECT * FROM t GROUP BY a", "SELECT * is not supported with GROUP BY"},
        {"window group", "SELECT SMA(p, 3) FROM t GROUP BY p",
         "window functions cannot be used with GROUP BY"},
        {"scalar in group", "SELECT ABS(a) FROM t GROUP BY a",
         "non-aggregate SELECT columns must appear in GROUP BY"},
        {"column not grouped", "SELECT b FROM t GROUP BY a",
         "non-aggregate SELECT columns must appear in GROUP BY"},
        {"order not grouped", "SELECT a FROM t GROUP BY a ORDER BY b",
         "ORDER BY with GROUP BY supports GROUP BY columns only"},
        {"window without order", "SELECT SMA(p, 3) FROM t", "SMA/EMA require ORDER BY"},
        {"statement too long", "SELECT * FROM t WHERE a = 1 LIMIT 1" + std::string(4100, ' ') + "x",
         "SELECT statement too long"},
    };
    for (const auto& c : cases) {
        // Every case goes through the same 64-byte table buffer and 256-byte error buffer, so each
        // message must fit in 256 bytes to compare equal.
        Parsed p = parse(c.sql);
        // A refused table name fails with its own code, any other shape with -1.
        const bool table_name = std::string(c.message).find("table name") != std::string::npos;
        // The expected code is chosen from the expected message text. A new case whose message
        // mentions "table name" is therefore held to ERR_TABLE_NAME. EXPECT rather than ASSERT
        // lets every case run and report under its own name.
        EXPECT_EQ(p.rc, table_name ? ERR_TABLE_NAME : ERR_FAILED) << c.name;
        EXPECT_EQ(p.err, c.message) << c.name;
    }
}

// Checks several things in one statement: lowercase keywords, a double-quoted table name returned
// without its quotes, an AND inside a quoted value that does not split the WHERE, and a trailing
// ';' that is accepted.
TEST(SelectParse, StarWithClausesAndTrailingSemicolon) {
    Parsed p = parse(
        "select * from \"Orders\" where id >= 5 and name <> 'x AND y' order by ts desc limit 10;");
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.table, "Orders");
    // A star selection sets select_star and leaves the column list empty.
    EXPECT_EQ(p.q.select_star, 1);
    EXPECT_EQ(p.q.column_count, 0);
    ASSERT_EQ(p.q.pred_count, 2);
    EXPECT_EQ(p.q.has_where, 1);
    EXPECT_STREQ(p.q.pred_col[0], "id");
    EXPECT_STREQ(p.q.pred_op[0], ">=");
    EXPECT_STREQ(p.q.pred_value[0], "5");
    EXPECT_STREQ(p.q.pred_op[1], "<>");
    // A quoted predicate value is kept with its quotes, as the literal text appeared.
    EXPECT_STREQ(p.q.pred_value[1], "'x AND y'");
    // The single where_col and where_value fields repeat the first predicate, alongside the pred_*
    // arrays.
    EXPECT_STREQ(p.q.where_col, "id");
    EXPECT_STREQ(p.q.where_value, "5");
    EXPECT_STREQ(p.q.order_by, "ts");
    EXPECT_EQ(p.q.order_desc, 1);
    EXPECT_EQ(p.q.limit, 10);
}

// Each item is parsed alone as "SELECT <item> FROM t". The label uppercases the function name but
// keeps the alias that was written, so ceil stays CEIL and does not become CEILING. Numeric
// literals are normalized: -2.50 becomes -2.5 and 0x10 becomes 16. nan is not taken as a literal
// (arg_is_literal is 0) and passes through as a column name. Blanks inside the parentheses are
// dropped.
TEST(SelectParse, ItemKindsArgumentsAndLabels) {
    struct Case {
        const char* item;
        int kind;
        const char* arg;
        int literal;
        const char* label;
    } cases[] = {
        {"price", EXPR_COLUMN, "price", 0, "price"},
        {"count(*)", EXPR_COUNT, "*", 0, "COUNT(*)"},
        {"ceiling(x)", EXPR_CEIL, "x", 0, "CEILING(x)"},
        {"ceil(x)", EXPR_CEIL, "x", 0, "CEIL(x)"},
        {"ABS(-2.50)", EXPR_ABS, "-2.5", 1, "ABS(-2.5)"},
        {"abs(0x10)", EXPR_ABS, "16", 1, "ABS(16)"},
        {"ABS(nan)", EXPR_ABS, "nan", 0, "ABS(nan)"},
        {"round( 3.14159 )", EXPR_ROUND, "3.14159", 1, "ROUND(3.14159)"},
        {"median(v)", EXPR_MEDIAN, "v", 0, "MEDIAN(v)"},
        {"med(v)", EXPR_MED, "v", 0, "MED(v)"},
        {"log10(v)", EXPR_LOG10, "v", 0, "LOG10(v)"},
    };
    for (const auto& c : cases) {
        Parsed p = parse(std::string("SELECT ") + c.item + " FROM t");
        ASSERT_EQ(p.rc, 0) << c.item << ": " << p.err;
        ASSERT_EQ(p.q.column_count, 1) << c.item;
        EXPECT_EQ(p.q.kind[0], c.kind) << c.item;
        EXPECT_STREQ(p.q.arg[0], c.arg) << c.item;
        EXPECT_EQ(p.q.arg_is_literal[0], c.literal) << c.item;
        EXPECT_STREQ(p.q.label[0], c.label) << c.item;
    }

    // Covers two-argument forms. The POW exponent is normalized like any literal (2.50 becomes
    // 2.5) and the label joins arguments with a bare comma. The RSI period lands in period[] at
    // the item's own index, 1. The ORDER BY is needed because a window function without it is
    // refused.
    Parsed pw = parse("SELECT POW(x, 2.50), RSI(p, 14) FROM t ORDER BY d");
    ASSERT_EQ(pw.rc, 0) << pw.err;
    EXPECT_STREQ(pw.q.second_arg[0], "2.5");
    EXPECT_STREQ(pw.q.label[0], "POW(x,2.5)");
    EXPECT_EQ(pw.q.period[1], 14);
    EXPECT_STREQ(pw.q.label[1], "RSI(p,14)");
    EXPECT_EQ(pw.q.has_window, 1);
    // A window function sets has_window but does not count as an aggregate.
    EXPECT_EQ(pw.q.has_aggregate, 0);
}

// The GROUP BY column keeps its spelling "A", yet the selected "a" and ORDER BY a are both
// accepted against it. group_col_index compares case-insensitively and returns -1 for a name that
// is not grouped.
TEST(SelectParse, GroupByMatchesCaseInsensitively) {
    Parsed p = parse("SELECT a, COUNT(*) FROM t GROUP BY A ORDER BY a");
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.q.has_group_by, 1);
    EXPECT_EQ(p.q.group_count, 1);
    EXPECT_STREQ(p.q.group_col[0], "A");
    EXPECT_EQ(p.q.has_aggregate, 1);
    EXPECT_EQ(group_col_index(&p.q, "a"), 0);
    EXPECT_EQ(group_col_index(&p.q, "b"), -1);
}

// In C++ source, 'a\\\\' is the SQL text 'a\\'. The doubled quote in 'it''s' stays inside its
// string, so exactly two predicates come out.
TEST(SelectParse, QuotedValuesFollowTheScannerEscapeRule) {
    // 'a\\' closes after the escaped backslash, so the AND after it splits.
    Parsed p = parse("SELECT * FROM t WHERE a = 'a\\\\' AND b = 'it''s'");
    ASSERT_EQ(p.rc, 0) << p.err;
    ASSERT_EQ(p.q.pred_count, 2);
    // Predicate values keep their escapes as written. The backslashes and the doubled quote are
    // not unescaped.
    EXPECT_STREQ(p.q.pred_value[0], "'a\\\\'");
    EXPECT_STREQ(p.q.pred_value[1], "'it''s'");
}

// LIMIT reads one number and nothing after it, the same in a one-table
// SELECT and in a JOIN: text after the number, an OFFSET in either spelling
// and a LIMIT without a number are refused with the text named, never read
// as the number before them.
TEST(SelectParse, LimitFormsInEverySelectParser) {
    // Every OFFSET refusal ends with this same suffix. Each case adds only the quoted text and the
    // clause it followed.
    const std::string no_offset = "): read a result page by page through a cursor";
    // An empty refusal means the input must be accepted with limit equal to expected. Otherwise
    // both parsers must fail with exactly that message. A negative LIMIT yields -1, the same value
    // a statement without LIMIT gets. 4294967297 (2^32 + 1) is clamped to INT32_MAX. Text after
    // the number longer than 45 characters is cut to 45 and followed by "...".
    struct Case {
        std::string limit;
        int expected;         // when accepted
        std::string refusal;  // else the message
    } cases[] = {
        {"LIMIT 0", 0, ""},
        {"LIMIT 3", 3, ""},
        {"LIMIT +3", 3, ""},
        {"limit 3;", 3, ""},
        {"LIMIT 3 ", 3, ""},
        {"LIMIT -5", -1, ""},
        {"LIMIT -0", 0, ""},
        {"LIMIT 4294967297", INT32_MAX, ""},  // must not wrap to 1
        {"LIMIT -4294967296", -1, ""},
        {"LIMIT 2147483647", INT32_MAX, ""},
        {"LIMIT 2 OFFSET 2", 0, "there is no OFFSET ('OFFSET 2' after LIMIT 2" + no_offset},
        {"LIMIT 2 offset 4", 0, "there is no OFFSET ('offset 4' after LIMIT 2" + no_offset},
        {"LIMIT 2 OFFSET", 0, "there is no OFFSET ('OFFSET' after LIMIT 2" + no_offset},
        {"LIMIT 2, 2", 0, "there is no OFFSET (', 2' after LIMIT 2" + no_offset},
        {"LIMIT 2,2", 0, "there is no OFFSET (',2' after LIMIT 2" + no_offset},
        {"LIMIT 2 banana", 0, "unexpected text after LIMIT 2: 'banana'"},
        {"LIMIT 2 OFFSETS", 0, "unexpected text after LIMIT 2: 'OFFSETS'"},
        {"LIMIT 1e3", 0, "unexpected text after LIMIT 1: 'e3'"},
        {"LIMIT 2.5", 0, "unexpected text after LIMIT 2: '.5'"},
        {"LIMIT 2 3", 0, "unexpected text after LIMIT 2: '3'"},
        {"LIMIT 2 " + std::string(60, 'x'), 0,
         "unexpected text after LIMIT 2: '" + std::string(45, 'x') + "...'"},
        {"LIMIT abc", 0, "LIMIT needs a number, not 'abc'"},
        {"LIMIT - 1", 0, "LIMIT needs a number, not '- 1'"},
        {"LIMIT 'x'", 0, "LIMIT needs a number, not ''x''"},
        // No OFFSET anywhere, also without a LIMIT, where it was read as part
        // of the ORDER BY column or of a WHERE value; a column named offset
        // is no OFFSET.
        {"ORDER BY id OFFSET 2", 0, "there is no OFFSET ('OFFSET 2' after ORDER BY id" + no_offset},
        {"ORDER BY id DESC offset 2 LIMIT 3", 0,
         "there is no OFFSET ('offset 2' after ORDER BY id DESC" + no_offset},
        {"ORDER BY id OFFSET", 0, "there is no OFFSET ('OFFSET' after ORDER BY id" + no_offset},
        {"ORDER BY id LIMIT 3 OFFSET 2", 0,
         "there is no OFFSET ('OFFSET 2' after LIMIT 3" + no_offset},
        {"WHERE id = 1 OFFSET -2", 0,
         "there is no OFFSET ('OFFSET -2' after WHERE id = 1" + no_offset},
        {"WHERE offset = 2", -1, ""},
        {"WHERE id = 'OFFSET 2'", -1, ""},
        {"ORDER BY offset DESC", -1, ""},
        // An ORDER BY is one column, then ASC or DESC.
        {"ORDER BY id DESC LIMIT 2", 2, ""},
        {"ORDER BY id name", 0, "unexpected text after ORDER BY id: 'name'"},
        {"ORDER BY id ASC DESC", 0, "unexpected text after ORDER BY id ASC: 'DESC'"},
        {"ORDER BY id, name LIMIT 2", 0, "unexpected text after ORDER BY id,: 'name'"},
    };
    // Each case is appended to a one-table SELECT and to a JOIN, so the two parsers are held to
    // the same values and messages.
    for (const auto& c : cases) {
        const std::string one = "SELECT * FROM t " + c.limit;
        const std::string two = "SELECT * FROM a JOIN b ON a.x = b.y " + c.limit;
        Parsed p = parse(one);
        // A fresh JoinQuery for each case, released when the iteration ends, so nothing from a
        // previous case is left in it.
        std::unique_ptr<JoinQuery> jq(new JoinQuery());
        char jerr[256] = "";
        const int jrc = parse_select_join_sql(two.c_str(), jq.get(), jerr, sizeof jerr);
        if (c.refusal.empty()) {
            ASSERT_EQ(p.rc, 0) << c.limit << ": " << p.err;
            EXPECT_EQ(p.q.limit, c.expected) << c.limit;
            ASSERT_EQ(jrc, 0) << c.limit << ": " << jerr;
            EXPECT_EQ(jq->limit, c.expected) << c.limit;
        } else {
            EXPECT_EQ(p.rc, -1) << c.limit;
            EXPECT_EQ(p.err, c.refusal) << c.limit;
            EXPECT_EQ(jrc, -1) << c.limit;
            EXPECT_EQ(std::string(jerr), c.refusal) << c.limit;
        }
    }
    // With no LIMIT clause, the limit is -1.
    EXPECT_EQ(parse("SELECT * FROM t").q.limit, -1);
    // offset as a column name is accepted in the select list, in WHERE and in ORDER BY.
    EXPECT_EQ(parse("SELECT offset FROM t WHERE offset > 1 ORDER BY offset").rc, 0);
    // Right after the table names the OFFSET follows each parser's last clause.
    EXPECT_EQ(parse("SELECT * FROM t OFFSET 2").err,
              "there is no OFFSET ('OFFSET 2' after FROM t" + no_offset);
    // In the JOIN parser, an OFFSET placed before ON is reported as following "JOIN b", its last
    // completed clause.
    std::unique_ptr<JoinQuery> jq(new JoinQuery());
    char jerr[256] = "";
    EXPECT_EQ(parse_select_join_sql("SELECT * FROM a JOIN b OFFSET 1 ON a.x = b.y", jq.get(), jerr,
                                    sizeof jerr),
              -1);
    EXPECT_EQ(std::string(jerr), "there is no OFFSET ('OFFSET 1' after JOIN b" + no_offset);
    // LIMIT is the last clause: a clause after it is text after its number.
    Parsed late = parse("SELECT * FROM t LIMIT 5 WHERE id = 1");
    // A WHERE after LIMIT is not read as a clause; it is quoted as unexpected text after the
    // number.
    EXPECT_EQ(late.err, "unexpected text after LIMIT 5: 'WHERE id = 1'");
}

// parse_numeric_literal_value ignores surrounding blanks and sets is_int only for integer text, so
// "1e3" is read but not as an int. Non-finite and out-of-range input is refused. So is "1e400",
// trailing junk and a doubled sign. For the period token, 1000000 is accepted, while SMA(p,
// 1000001) is refused above. A blank-only token counts as a missing argument.
TEST(SelectParse, NumericHelpers) {
    long double v = 0;
    int is_int = 0;
    EXPECT_EQ(parse_numeric_literal_value(" 42 ", &v, &is_int), 0);
    EXPECT_EQ(is_int, 1);
    EXPECT_EQ(parse_numeric_literal_value("1e3", &v, &is_int), 0);
    EXPECT_EQ(is_int, 0);
    for (const char* bad : {"", "inf", "nan", "1e400", "12abc", "--1"}) {
        EXPECT_EQ(parse_numeric_literal_value(bad, &v, &is_int), -1) << bad;
    }
    char out[64];
    char err[128];
    EXPECT_EQ(parse_number_token("", out, sizeof out, err, sizeof err), -1);
    EXPECT_STREQ(err, "missing numeric argument");
    int period = 0;
    EXPECT_EQ(parse_positive_int_token(" ", &period, err, sizeof err), -1);
    EXPECT_STREQ(err, "missing numeric argument");
    EXPECT_EQ(parse_positive_int_token("1000000", &period, err, sizeof err), 0);
    EXPECT_EQ(period, 1000000);
}

}  // namespace
