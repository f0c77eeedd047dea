// Aggregates over a table and per group: every function with its exact reply
// text, null handling, group keys, group ordering, LIMIT and the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "query/aggregate.h"
#include "query/select_exec.h"
#include "storage/files/row_changes.h"
#include "storage/maps/row_version.h"
#include "table_fixture.h"
#include "query_rows_fixture.h"

namespace {

TableSchema agg_schema() {
    return make_schema({{"id", COL_TYPE_STRING},
                        {"i", COL_TYPE_INT},
                        {"d", COL_TYPE_DOUBLE},
                        {"s", COL_TYPE_STRING},
                        {"g", COL_TYPE_INT},
                        {"b", COL_TYPE_BOOL}});
}

// Reply of `sql` over the rows through the builder the executor would pick.
std::string run(const TableSchema& s, const char* sql, RowSet& rows) {
    SelectQuery q = parse_query(sql);
    char* out = nullptr;
    char err[128] = {0};
    // The grouped builder serves queries with GROUP BY and the whole-table builder all others;
    // both get "t" as the table name, which is why every expected reply below carries "table":"t".
    int rc = q.has_group_by ? build_grouped_rows_json(&s, "t", &q, rows.data(), rows.size(), &out,
                                                      err, sizeof err)
                            : build_aggregate_rows_json(&s, "t", &q, rows.data(), rows.size(), &out,
                                                        err, sizeof err);
    // A failing builder must leave the output pointer null, and its message is returned behind
    // "ERR:" so the cases can hold errors and replies in one string.
    if (rc != 0) {
        EXPECT_EQ(out, nullptr);
        return std::string("ERR:") + err;
    }
    return take(out);
}

// The reply of a query that yields one row, e.g. one_row("\"COUNT(*)\":5") is
// {"ok":true,"table":"t","rows":[{"COUNT(*)":5}]}.
std::string one_row(const std::string& members) {
    return "{\"ok\":true,\"table\":\"t\",\"rows\":[{" + members + "}]}";
}

// One select item and its expected reply value; an expected text starting with "ER" is taken as a
// whole error reply.
struct AggCase {
    const char* item;
    const char* expected;  // raw value, or ERR:message
};

TEST(Aggregate, EveryFunctionOverTheTable) {
    TableSchema s = agg_schema();
    // Column i holds 4, 1, null, 3, 2 and column d holds 0.1, 0.2, null, nothing, 1.0, so a null
    // member and a missing member are both left out of the counts below.
    RowSet rows({R"js({"id":"a","i":4,"d":0.1,"s":"b","g":1})js",
                 R"js({"id":"b","i":1,"d":0.2,"s":"B","g":1})js",
                 R"js({"id":"c","i":null,"d":null,"s":"c","g":2})js",
                 R"js({"id":"d","i":3,"s":"a","g":2})js",
                 R"js({"id":"e","i":2,"d":1.0,"s":null,"g":1})js"});
    // Worked from the rows: i gives count 4, sum 10, mean 2.5, and the median 2.5 of 1, 2, 3, 4.
    // VAR divides by the count: the squared deviations 2.25, 0.25, 0.25, 2.25 sum to 5, and 5/4 is
    // 1.25. MIN(s) is "B" because upper case sorts before lower case. MAX(d) echoes the stored
    // text "1.0". COUNT of an unknown column is 0, while SUM and MIN of it fail.
    const std::vector<AggCase> cases = {
        {"COUNT(*)", "5"},
        {"COUNT(i)", "4"},
        {"COUNT(d)", "3"},
        {"COUNT(nope)", "0"},
        {"SUM(i)", "10"},
        {"SUM(d)", "1.3"},
        {"AVG(i)", "2.5"},
        {"MEAN(i)", "2.5"},
        {"AVG(d)", "0.433333333333333"},
        {"MIN(i)", "1"},
        {"MAX(i)", "4"},
        {"MIN(s)", "\"B\""},
        {"MAX(s)", "\"c\""},
        {"MAX(d)", "1.0"},
        {"MED(i)", "2.5"},
        {"MEDIAN(i)", "2.5"},
        {"MEDIAN(d)", "0.2"},
        {"VAR(i)", "1.25"},
        {"STDDEV(i)", "1.11803398874989"},
        {"SUM(s)", "ERR:SUM supports numeric columns only"},
        {"AVG(s)", "ERR:AVG supports numeric columns only"},
        {"MEAN(b)", "ERR:MEAN supports numeric columns only"},
        {"MEDIAN(s)", "ERR:function supports numeric columns only"},
        {"STDDEV(s)", "ERR:function supports numeric columns only"},
        {"SUM(nope)", "ERR:unknown selected column"},
        {"MIN(nope)", "ERR:unknown selected column"},
    };
    for (const AggCase& c : cases) {
        std::string sql = std::string("SELECT ") + c.item + " FROM t";
        // Only the first two characters are checked, so an expected reply value must never begin
        // with "ER".
        std::string expected = c.expected[0] == 'E' && c.expected[1] == 'R'
                                   ? c.expected
                                   : one_row("\"" + std::string(c.item) + "\":" + c.expected);
        EXPECT_EQ(run(s, sql.c_str(), rows), expected) << c.item;
    }
}

TEST(Aggregate, SmallSeriesByHand) {
    TableSchema s = agg_schema();
    // Each case puts its values into column i, one row each; a "null" value becomes a JSON null
    // member.
    const struct {
        std::vector<const char*> values;
        const char* item;
        const char* expected;
    } cases[] = {
        {{"4", "1", "3", "2"}, "MEDIAN(i)", "2.5"},
        {{"5", "1", "3"}, "MEDIAN(i)", "3"},
        {{"1", "2", "3", "4"}, "VAR(i)", "1.25"},
        {{"7", "7", "7"}, "STDDEV(i)", "0"},
        {{"1", "2", "null"}, "SUM(i)", "3"},
        {{"1", "2", "null"}, "AVG(i)", "1.5"},
        {{"9223372036854775807", "9223372036854775807"}, "SUM(i)", "1.84467440737096e+19"},
        // Sums are exact whatever the order: no running sum loses digits.
        {{"9223372036854775807", "9223372036854775807", "9223372036854775807",
          "-9223372036854775807", "-9223372036854775807", "-9223372036854775807", "5"},
         "SUM(i)",
         "5"},
        {{"9223372036854775807", "9223372036854775807", "9223372036854775807",
          "-9223372036854775807", "-9223372036854775807", "-9223372036854775807", "5"},
         "AVG(i)",
         "0.714285714285714"},
        {{"-9223372036854775807", "-9223372036854775807", "2"}, "SUM(i)", "-1.84467440737096e+19"},
    };
    // Each value becomes a row {"i":value} over the shared six-column schema, and the expected
    // reply is the single row labelled by the item.
    for (const auto& c : cases) {
        std::vector<std::string> jsons;
        for (const char* v : c.values) jsons.push_back(std::string("{\"i\":") + v + "}");
        RowSet rows(jsons);
        std::string sql = std::string("SELECT ") + c.item + " FROM t";
        EXPECT_EQ(run(s, sql.c_str(), rows),
                  one_row("\"" + std::string(c.item) + "\":" + c.expected))
            << c.item;
    }
    // Plain double addition of 0.1 and 0.2 gives 0.30000000000000004, yet the reply must read 0.3.
    RowSet doubles({R"js({"d":0.1})js", R"js({"d":0.2})js"});
    EXPECT_EQ(run(s, "SELECT SUM(d) FROM t", doubles), one_row("\"SUM(d)\":0.3"));
    // The doubles are added exactly and the total rounded once.
    RowSet cancel({R"js({"d":1e20})js", R"js({"d":1})js", R"js({"d":-1e20})js"});
    // 1e20 + 1 - 1e20 keeps the 1, so the mean is 1/3.
    EXPECT_EQ(run(s, "SELECT SUM(d), AVG(d) FROM t", cancel),
              one_row("\"SUM(d)\":1,\"AVG(d)\":0.333333333333333"));
    // The smallest subnormal double survives between two huge opposite terms.
    RowSet tiny({R"js({"d":1e308})js", R"js({"d":5e-324})js", R"js({"d":-1e308})js"});
    EXPECT_EQ(run(s, "SELECT SUM(d) FROM t", tiny), one_row("\"SUM(d)\":4.94065645841247e-324"));
    // A result that is not finite has no JSON number: null, never "inf".
    RowSet huge({R"js({"d":1e5000})js", R"js({"d":1})js"});
    // 1e5000 is beyond the double range, and MAX echoes its stored text instead of a computed
    // number.
    EXPECT_EQ(run(s, "SELECT SUM(d), MAX(d) FROM t", huge),
              one_row("\"SUM(d)\":null,\"MAX(d)\":1e5000"));
    // Finite in the wide accumulator but beyond the double range: null too.
    RowSet big({R"js({"d":1e308})js", R"js({"d":1e308})js", R"js({"d":-1e308})js"});
    // The values are 1e308, 1e308 and -1e308. The mean is 1e308/3 and the squared deviations
    // average 8/9 of 1e616, which is past the double range, so VAR is null. Its square root,
    // 9.43e307, is finite.
    EXPECT_EQ(run(s, "SELECT SUM(d), VAR(d), STDDEV(d) FROM t", big),
              one_row("\"SUM(d)\":1e+308,\"VAR(d)\":null,\"STDDEV(d)\":9.42809041582063e+307"));
    RowSet twice({R"js({"d":1e308})js", R"js({"d":1e308})js"});
    // The sum 2e308 is out of range and becomes null, but the mean 1e308 is finite.
    EXPECT_EQ(run(s, "SELECT SUM(d), AVG(d) FROM t", twice),
              one_row("\"SUM(d)\":null,\"AVG(d)\":1e+308"));
    // The largest double reads back as itself, not as a 15-digit text that
    // rounds past the range.
    RowSet largest({R"js({"d":1.7976931348623157e308})js", R"js({"d":1.7976931348623157e308})js"});
    // AVG and MEDIAN are formatted numbers with a "+" in the exponent, while MAX keeps the stored
    // text as written.
    EXPECT_EQ(run(s, "SELECT AVG(d), MEDIAN(d), MAX(d) FROM t", largest),
              one_row("\"AVG(d)\":1.7976931348623157e+308,\"MEDIAN(d)\":1.7976931348623157e+308,"
                      "\"MAX(d)\":1.7976931348623157e308"));
}

TEST(Aggregate, EmptyTableAndLimit) {
    TableSchema s = agg_schema();
    RowSet none({});
    // With no rows, COUNT is 0 and every other aggregate is null.
    EXPECT_EQ(run(s, "SELECT COUNT(*), SUM(i), AVG(i), MIN(i) FROM t", none),
              one_row("\"COUNT(*)\":0,\"SUM(i)\":null,\"AVG(i)\":null,\"MIN(i)\":null"));
    // LIMIT 0 drops even the single aggregate row.
    EXPECT_EQ(run(s, "SELECT COUNT(*) FROM t LIMIT 0", none),
              R"js({"ok":true,"table":"t","rows":[]})js");
    // The column-type error is raised even with no rows. A grouped query over no rows raises no
    // item error.
    EXPECT_EQ(run(s, "SELECT SUM(s) FROM t", none), "ERR:SUM supports numeric columns only");
    RowSet rows({R"js({"i":1})js", R"js({"i":2})js"});
    // A LIMIT above one keeps the single aggregate row.
    EXPECT_EQ(run(s, "SELECT COUNT(*) FROM t LIMIT 5", rows), one_row("\"COUNT(*)\":2"));
    EXPECT_EQ(run(s, "SELECT COUNT(*) FROM t LIMIT 0", rows),
              R"js({"ok":true,"table":"t","rows":[]})js");
    // A plain column among aggregates has no single value.
    SelectQuery q = parse_query("SELECT COUNT(*) FROM t");
    // The hand-edited query has a second item, the plain column i, next to COUNT(*). The builder
    // must refuse it with -1.
    q.column_count = 2;
    q.kind[1] = EXPR_COLUMN;
    snprintf(q.arg[1], sizeof q.arg[1], "i");
    snprintf(q.label[1], sizeof q.label[1], "i");
    char* out = nullptr;
    char err[128] = {0};
    EXPECT_EQ(
        build_aggregate_rows_json(&s, "t", &q, rows.data(), rows.size(), &out, err, sizeof err),
        -1);
    EXPECT_STREQ(err, "aggregate query contains invalid expression");
}

TEST(GroupBy, GroupsKeysAndOrder) {
    TableSchema s =
        make_schema({{"a", COL_TYPE_DOUBLE}, {"c", COL_TYPE_STRING}, {"v", COL_TYPE_INT}});
    // Column a holds 1, null, 1.0, 1, 2, null, and v holds 1 to 6 in row order.
    RowSet rows({R"js({"a":1,"c":"x","v":1})js", R"js({"a":null,"c":"y","v":2})js",
                 R"js({"a":1.0,"c":"x","v":3})js", R"js({"a":1,"c":"y","v":4})js",
                 R"js({"a":2,"c":"x","v":5})js", R"js({"a":null,"c":"x","v":6})js"});
    const struct {
        const char* sql;
        const char* expected_rows;
    } cases[] = {
        // 1 and 1.0 are equal doubles: one group, shown as its first row holds it.
        {"SELECT a, COUNT(*), SUM(v) FROM t GROUP BY a",
         R"js({"a":1,"COUNT(*)":3,"SUM(v)":8},{"a":null,"COUNT(*)":2,"SUM(v)":8},)js"
         R"js({"a":2,"COUNT(*)":1,"SUM(v)":5})js"},
        {"SELECT a, MIN(v) FROM t GROUP BY a ORDER BY a DESC",
         R"js({"a":null,"MIN(v)":2},{"a":2,"MIN(v)":5},{"a":1,"MIN(v)":1})js"},
        {"SELECT a FROM t GROUP BY a ORDER BY A LIMIT 2", R"js({"a":1},{"a":2})js"},
        {"SELECT c, a, COUNT(*) FROM t GROUP BY c, a",
         R"js({"c":"x","a":1,"COUNT(*)":2},{"c":"y","a":null,"COUNT(*)":1},)js"
         R"js({"c":"y","a":1,"COUNT(*)":1},{"c":"x","a":2,"COUNT(*)":1},)js"
         R"js({"c":"x","a":null,"COUNT(*)":1})js"},
        {"SELECT c, MEDIAN(v), MAX(a) FROM t GROUP BY C ORDER BY c",
         R"js({"c":"x","MEDIAN(v)":4,"MAX(a)":2},{"c":"y","MEDIAN(v)":3,"MAX(a)":1})js"},
        {"SELECT COUNT(*) FROM t GROUP BY c LIMIT 0", ""},
    };
    // Every case reply is the group rows wrapped in the usual reply object, so the LIMIT 0 case
    // expects an empty row list.
    for (const auto& c : cases) {
        EXPECT_EQ(run(s, c.sql, rows),
                  std::string(R"js({"ok":true,"table":"t","rows":[)js") + c.expected_rows + "]}")
            << c.sql;
    }
}

// The groups of `values` (trimmed raw texts; equal values under the type's
// comparison are one group, shown by its first text) in first-appearance
// order, put in ORDER BY order by the exchange sort the groups were once
// sorted with.
std::vector<std::string> exchange_sorted_groups(const std::vector<std::string>& values, int type,
                                                bool desc) {
    // Groups are collected in first-appearance order, and a value equal under the column
    // comparison joins an existing group. Each group is shown by its first text.
    std::vector<std::string> groups;
    for (const std::string& v : values)
        if (std::find_if(groups.begin(), groups.end(), [&](const std::string& g) {
                return compare_json_values(type, g.c_str(), v.c_str()) == 0;
            }) == groups.end())
            groups.push_back(v);
    // For each position i, any later group that compares lower (or higher, when descending) is
    // swapped in. Equal groups are never swapped.
    for (size_t i = 0; i < groups.size(); ++i)
        for (size_t j = i + 1; j < groups.size(); ++j) {
            int c = compare_json_values(type, groups[i].c_str(), groups[j].c_str());
            if (desc) c = -c;
            if (c > 0) std::swap(groups[i], groups[j]);
        }
    return groups;
}

// The "v" member of each row of a reply whose rows are {"v":<value>}.
std::vector<std::string> reply_values(const std::string& reply) {
    std::vector<std::string> out;
    // {"v": is five characters long. Each value is the text up to the next closing brace, so each
    // row must hold v alone.
    for (size_t at = reply.find("{\"v\":"); at != std::string::npos;
         at = reply.find("{\"v\":", at + 1)) {
        size_t start = at + 5, end = reply.find('}', start);
        out.push_back(reply.substr(start, end - start));
    }
    return out;
}

// Groups come out in the order the exchange sort gave them, up to the order
// of groups with equal values, which is free: for every type, with ties
// (1 and 1.0, -0 and 0, true and 1), nulls and both directions.
TEST(GroupBy, OrderIsTheExchangeSortOrderUpToTies) {
    struct Column {
        int type;
        std::vector<std::string> values;
    };
    // Each column has ties under its type's comparison: 1 and 1.0, -0 and 0, 1e2 and 100, true and
    // 1, two equal timestamps. Each column also holds nulls.
    std::vector<Column> columns = {
        {COL_TYPE_INT, {"3", "-1", "null", "10", "2", "3", "9", "null", "0", "-7", "10"}},
        {COL_TYPE_DOUBLE, {"1", "1.0", "-0", "0", "2.5", "null", "1e2", "100", "-3", "0.5"}},
        {COL_TYPE_STRING,
         {R"("b")", R"("B")", R"("10")", R"("9")", "null", R"("a")", R"("")", R"("b")",
          R"("a\"q")"}},
        {COL_TYPE_BOOL, {"true", "false", "1", "0", "null", "true"}},
        {COL_TYPE_TIMESTAMP, {"1700000000", "5", "null", "-5", "1700000000", "0"}},
    };
    // Many distinct groups in a scrambled order.
    Column many{COL_TYPE_INT, {}};
    // 1009 is prime and 7919 is not a multiple of it, so the 600 values of i give 600 distinct
    // residues, shifted into -500..508; for example, i=1 gives 856-500=356.
    for (int i = 0; i < 600; ++i) many.values.push_back(std::to_string((i * 7919) % 1009 - 500));
    columns.push_back(many);
    for (const Column& col : columns) {
        TableSchema s = make_schema({{"v", col.type}, {"n", COL_TYPE_INT}});
        std::vector<std::string> jsons;
        for (size_t i = 0; i < col.values.size(); ++i)
            jsons.push_back("{\"v\":" + col.values[i] + ",\"n\":" + std::to_string(i) + "}");
        RowSet rows(jsons);
        for (bool desc : {false, true}) {
            std::string sql =
                std::string("SELECT v FROM t GROUP BY v ORDER BY v") + (desc ? " DESC" : "");
            // Positions are compared by the column comparison, so a tie may come out in either
            // order.
            std::vector<std::string> got = reply_values(run(s, sql.c_str(), rows));
            std::vector<std::string> want = exchange_sorted_groups(col.values, col.type, desc);
            ASSERT_EQ(got.size(), want.size()) << sql << " type " << col.type;
            for (size_t k = 0; k < got.size(); ++k)
                EXPECT_EQ(compare_json_values(col.type, got[k].c_str(), want[k].c_str()), 0)
                    << sql << " type " << col.type << " at " << k << ": " << got[k] << " vs "
                    << want[k];
            // Sorted as texts, the two lists must match, so each group must be shown by the same
            // text as the reference (its first row's text).
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << sql << " type " << col.type;  // the same groups
        }
    }
}

// Two values share a group key exactly when the column's comparison finds
// them equal; the group values keep the stored texts.
TEST(GroupBy, KeysAreEqualExactlyForEqualValues) {
    const struct {
        int type;
        const char* a;
        const char* b;
    } pairs[] = {
        {COL_TYPE_DOUBLE, "1.5", "1.50"},
        {COL_TYPE_DOUBLE, "1", "1.0"},
        {COL_TYPE_DOUBLE, "-0", "0"},
        {COL_TYPE_DOUBLE, "1e2", "100"},
        {COL_TYPE_DOUBLE, "0.1", "0.10000000000000001"},
        {COL_TYPE_DOUBLE, "0.1", "0.2"},
        {COL_TYPE_INT, "1", "1.0"},
        {COL_TYPE_INT, "7", "8"},
        {COL_TYPE_TIMESTAMP, "5", "6"},
        {COL_TYPE_STRING, R"("é")", "\"\xc3\xa9\""},
        {COL_TYPE_STRING, R"("a\"b")", R"("a\u0022b")"},
        {COL_TYPE_STRING, R"("a")", R"("A")"},
        {COL_TYPE_STRING, R"("1|")", R"("1")"},
        {COL_TYPE_BOOL, "true", "1"},
        {COL_TYPE_BOOL, "false", "true"},
        {COL_TYPE_INT, "null", "null"},
        {COL_TYPE_STRING, "null", R"("null")"},
        {COL_TYPE_INT, "null", "0"},
    };
    for (const auto& p : pairs) {
        TableSchema s = make_schema({{"a", p.type}, {"b", COL_TYPE_STRING}});
        SelectQuery q = parse_query("SELECT a, b FROM t GROUP BY a, b");
        std::string ka, kb;
        std::vector<std::string> va, vb;
        char err[128] = {0};
        // Blanks around a's value in the first row must change neither the key nor the stored
        // value, which comes back trimmed.
        std::string ra = std::string("{\"a\": ") + p.a + " ,\"b\":\"x|\"}";
        std::string rb = std::string("{\"a\":") + p.b + ",\"b\":\"x|\"}";
        ASSERT_EQ(make_group_key_and_values(&s, &q, ra.c_str(), &ka, &va, err, sizeof err), 0);
        ASSERT_EQ(make_group_key_and_values(&s, &q, rb.c_str(), &kb, &vb, err, sizeof err), 0);
        // The keys are equal exactly when the column comparison finds the two values equal. For
        // example, "1" and "1.0" share a key in a double column, and a null never shares a key
        // with the text "null".
        EXPECT_EQ(ka == kb, compare_json_values(p.type, p.a, p.b) == 0) << p.a << " vs " << p.b;
        EXPECT_EQ(va, (std::vector<std::string>{p.a, "\"x|\""}));
    }
    // A column boundary never merges with a text holding the separator.
    TableSchema s = make_schema({{"a", COL_TYPE_STRING}, {"b", COL_TYPE_STRING}});
    SelectQuery q = parse_query("SELECT a, b FROM t GROUP BY a, b");
    std::string k1, k2;
    std::vector<std::string> v;
    char err[128] = {0};
    // Joined end to end, the two rows spell the same characters, so the key has to keep each
    // column's boundary apart.
    ASSERT_EQ(make_group_key_and_values(&s, &q, R"js({"a":"x|s1:y","b":"z"})js", &k1, &v, err,
                                        sizeof err),
              0);
    ASSERT_EQ(make_group_key_and_values(&s, &q, R"js({"a":"x","b":"y|s1:z"})js", &k2, &v, err,
                                        sizeof err),
              0);
    EXPECT_NE(k1, k2);
    int type = -1;
    // group_order_col_index matches a grouped column in any case and reports its index and type.
    // It gives -1 for a name that is not grouped.
    EXPECT_EQ(group_order_col_index(&s, &q, "B", &type), 1);
    EXPECT_EQ(type, COL_TYPE_STRING);
    EXPECT_EQ(group_order_col_index(&s, &q, "c", &type), -1);
}

// Reply of a grouped query that the parser would refuse, built by editing a
// parsed one: the builder must still refuse it cleanly.
std::string run_edited(const TableSchema& s, const char* sql, RowSet& rows,
                       void (*edit)(SelectQuery*)) {
    // The edit runs after parsing, so the builder sees a query the parser would not produce.
    SelectQuery q = parse_query(sql);
    edit(&q);
    char* out = nullptr;
    char err[128] = {0};
    if (build_grouped_rows_json(&s, "t", &q, rows.data(), rows.size(), &out, err, sizeof err) !=
        0) {
        EXPECT_EQ(out, nullptr);
        return std::string("ERR:") + err;
    }
    return take(out);
}

void add_item(SelectQuery* q, int kind, const char* arg) {
    // The new item is appended after the parsed items, and its label is the same as its argument.
    int i = q->column_count++;
    q->kind[i] = kind;
    snprintf(q->arg[i], sizeof q->arg[i], "%s", arg);
    snprintf(q->label[i], sizeof q->label[i], "%s", arg);
}

TEST(GroupBy, Errors) {
    TableSchema s = make_schema({{"a", COL_TYPE_INT}, {"v", COL_TYPE_INT}});
    RowSet rows({R"js({"a":1,"v":1})js", R"js({"v":2})js"});
    RowSet good({R"js({"a":1,"v":1})js"});
    RowSet none({});
    // The second row lacks the grouped column a.
    EXPECT_EQ(run(s, "SELECT a FROM t GROUP BY a", rows), "ERR:missing GROUP BY column value");
    EXPECT_EQ(run(s, "SELECT COUNT(*) FROM t GROUP BY nope", good), "ERR:unknown GROUP BY column");
    // v is a column of the schema but is not grouped, so ordering by it is refused. The check
    // holds even with no rows.
    auto order_by_v = [](SelectQuery* q) { snprintf(q->order_by, sizeof q->order_by, "v"); };
    // The ghost column is both grouped and the ORDER BY column, but it is not in the schema.
    auto order_by_ghost = [](SelectQuery* q) {
        snprintf(q->order_by, sizeof q->order_by, "ghost");
        snprintf(q->group_col[q->group_count++], sizeof q->group_col[0], "ghost");
    };
    EXPECT_EQ(run_edited(s, "SELECT a FROM t GROUP BY a", good, order_by_v),
              "ERR:unknown ORDER BY column");
    EXPECT_EQ(run_edited(s, "SELECT a FROM t GROUP BY a", none, order_by_v),
              "ERR:unknown ORDER BY column");
    // A grouped name missing from the schema is no ORDER BY column either.
    EXPECT_EQ(run_edited(s, "SELECT a FROM t GROUP BY a", none, order_by_ghost),
              "ERR:unknown ORDER BY column");
    auto plain_v = [](SelectQuery* q) { add_item(q, EXPR_COLUMN, "v"); };
    auto scalar_v = [](SelectQuery* q) { add_item(q, EXPR_ABS, "v"); };
    // A plain column outside GROUP BY and a scalar function are refused with different messages.
    EXPECT_EQ(run_edited(s, "SELECT a FROM t GROUP BY a", good, plain_v),
              "ERR:non-aggregate SELECT columns must appear in GROUP BY");
    EXPECT_EQ(run_edited(s, "SELECT a FROM t GROUP BY a", good, scalar_v),
              "ERR:unsupported expression with GROUP BY");
    EXPECT_EQ(run(s, "SELECT a, SUM(nope) FROM t GROUP BY a", good), "ERR:unknown selected column");
    // With no rows there is no group, so item errors never arise.
    EXPECT_EQ(run_edited(s, "SELECT a, SUM(nope) FROM t GROUP BY a", none, plain_v),
              R"js({"ok":true,"table":"t","rows":[]})js");
}

TEST(Aggregate, CollectNumericValues) {
    TableSchema s = agg_schema();
    RowSet rows({R"js({"i":3})js", R"js({"i":null})js", R"js({"d":1})js", R"js({"i":-1})js"});
    long double* values = nullptr;
    int n = -1;
    char err[128] = {0};
    // The name "I" matches column i regardless of case. The null i and the row without i are
    // skipped, leaving 3 and -1 in row order.
    ASSERT_EQ(
        collect_numeric_values(&s, "I", rows.data(), rows.size(), &values, &n, err, sizeof err), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(values[0], 3.0L);
    EXPECT_EQ(values[1], -1.0L);
    free(values);
    // No rows give a count of zero. Freeing the result is still expected.
    ASSERT_EQ(collect_numeric_values(&s, "i", nullptr, 0, &values, &n, err, sizeof err), 0);
    EXPECT_EQ(n, 0);
    free(values);
    // A string column is refused with -1 and the numeric-only message.
    EXPECT_EQ(
        collect_numeric_values(&s, "s", rows.data(), rows.size(), &values, &n, err, sizeof err),
        -1);
    EXPECT_STREQ(err, "function supports numeric columns only");
}

// Whole SELECTs through the executor over a live table: the collected rows
// reach sorting, grouping, aggregates and windows as their builders expect.
class SelectEndToEnd : public TableFixture {};

TEST_F(SelectEndToEnd, OrderGroupAggregateAndWindow) {
    std::string name;
    ASSERT_NE(make_table({{"id", COL_TYPE_INT, true},
                          {"g", COL_TYPE_STRING, false},
                          {"x", COL_TYPE_DOUBLE, false}},
                         &name),
              nullptr);
    const char* inserts[] = {R"js({"id":1,"g":"a","x":1})js", R"js({"id":2,"g":"b","x":2})js",
                             R"js({"id":3,"g":"a","x":3})js", R"js({"id":4,"g":"b"})js",
                             R"js({"id":5,"g":"a","x":4})js"};
    // Each insert gets the next sequence number, starting at 1.
    uint64_t seq = 1;
    for (const char* row : inserts)
        ASSERT_EQ(table_apply_insert(name.c_str(), seq++, row, err_, sizeof err_), 0) << err_;
    const struct {
        const char* sql;
        const char* rows;  // expected contents of "rows":[...], or ERR:message
    } cases[] = {
        {"SELECT id, g FROM t ORDER BY x DESC LIMIT 3",
         R"js({"id":4,"g":"b"},{"id":5,"g":"a"},{"id":3,"g":"a"})js"},
        {"SELECT g, COUNT(*), SUM(x), AVG(x) FROM t GROUP BY g ORDER BY g",
         R"js({"g":"a","COUNT(*)":3,"SUM(x)":8,"AVG(x)":2.66666666666667},)js"
         R"js({"g":"b","COUNT(*)":2,"SUM(x)":2,"AVG(x)":2})js"},
        {"SELECT COUNT(x), MEDIAN(x), VAR(x), MIN(g) FROM t",
         R"js({"COUNT(x)":4,"MEDIAN(x)":2.5,"VAR(x)":1.25,"MIN(g)":"a"})js"},
        {"SELECT COUNT(*) FROM t WHERE g = 'b'", R"js({"COUNT(*)":2})js"},
        {"SELECT id, SMA(x,2), MOMENTUM(x,1) FROM t WHERE g = 'a' ORDER BY id",
         R"js({"id":1,"SMA(x,2)":null,"MOMENTUM(x,1)":null},{"id":3,"SMA(x,2)":2,"MOMENTUM(x,1)":2},)js"
         R"js({"id":5,"SMA(x,2)":3.5,"MOMENTUM(x,1)":1})js"},
        {"SELECT id, ROUND(x) FROM t WHERE id = 3", R"js({"id":3,"ROUND(x)":3})js"},
        {"SELECT id, ROUND(x) FROM t WHERE id = 4", "ERR:missing selected column value"},
        {"SELECT id FROM t ORDER BY nope", "ERR:unknown ORDER BY column"},
        {"SELECT SUM(g) FROM t", "ERR:SUM supports numeric columns only"},
    };
    for (const auto& c : cases) {
        SelectQuery q = parse_query(c.sql);
        char* out = nullptr;
        char err[256] = {0};
        // The query runs on the live table's name, but the reply names it "t".
        int rc = select_rows_json(name.c_str(), "t", &q, &out, err, sizeof err);
        std::string got = rc == 0 ? take(out) : std::string("ERR:") + err;
        std::string want =
            strncmp(c.rows, "ERR:", 4) == 0
                ? std::string(c.rows)
                : std::string(R"js({"ok":true,"table":"t","rows":[)js") + c.rows + "]}";
        EXPECT_EQ(got, want) << c.sql;
    }
}

}  // namespace
