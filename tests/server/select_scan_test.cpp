// Rows read in place against the plain readers they replace: the one-walk
// member finder against json_extract_raw, the prepared WHERE against
// select_row_matches_where, aggregation while scanning against the builders
// over collected rows, and whole statements (projection, top-N ORDER BY,
// windows, aggregates, GROUP BY, every access path) against the path that
// copies every row out first. Every reply and every error must be the same.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/text_util.h"
#include "query/aggregate.h"
#include "query/plain_number.h"
#include "query/row_read.h"
#include "query/select_exec.h"
#include "query/select_plan.h"
#include "storage/files/row_changes.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/table/table_maps.h"
#include "query_rows_fixture.h"
#include "table_fixture.h"

namespace {

// Awkward row texts: blanks, nesting, names inside values, escapes in names,
// unterminated values, trailing ';', nulls and empty values.
const std::vector<std::string> kTexts = {
    R"({"a":1,"b":"x"})",
    R"({ "a" : 1 , "b" : "x" })",
    R"({"x":{"a":5},"a":3})",
    R"({"s":"\"a\":9","a":2})",
    R"({"b":"a","a":[1,{"a":2}],"k":1})",
    R"({"a" "b":1,"a":4})",
    R"({"a\"":1,"a":2})",
    R"({"é":1,"A":7,"a":8})",
    R"({"a":null,"b":true})",
    R"({"a": null ,"b":false})",
    "{\"a\":1\n,\"b\":2}",
    "{\"a\":1;,\"b\":2}",
    "{\"a\":\t2 \t,\"b\":\"\\u00e9\"}",
    R"({"a":})",
    R"({"a":"unterminated)",
    R"({"b":1,"a":{"k":1)",
    R"({"a":"x","b":"y)",
    R"({"k":"a","a":"k"})",
    R"({})",
    "",
};

// Registers names, reads each text once and checks every name against json_extract_raw on the same
// text. The checks cover whether the member is present, its raw value and its trimmed value. The
// names include an empty name, an absent name, a non-ASCII name and one with an escaped quote.
TEST(RowFields, FindsWhatJsonExtractRawFinds) {
    const std::vector<std::string> names = {"a", "b", "x", "k", "A", "é", "a\\\"", "s", "zz", ""};
    for (const std::string& text : kTexts) {
        RowFields fields;
        std::vector<int> idx;
        for (const std::string& n : names) idx.push_back(fields.add(n.c_str()));
        // Adding a name again returns its first index, so it does not take a second slot.
        EXPECT_EQ(fields.add("a"), idx[0]);  // added once
        // A single read of the text serves every later present, raw and trimmed lookup.
        fields.read(text.c_str());
        for (size_t i = 0; i < names.size(); ++i) {
            char* raw = nullptr;
            bool want = json_extract_raw(text.c_str(), names[i].c_str(), &raw) == 0;
            // ASSERT here stops before raw() is compared for a member that one reader found and
            // the other did not.
            ASSERT_EQ(fields.present(idx[i]), want) << text << " member " << names[i];
            if (!want) continue;
            EXPECT_STREQ(fields.raw(idx[i]), raw) << text << " member " << names[i];
            // trim_ws works in place on the extracted copy, which is why the copy is freed only
            // after both comparisons.
            trim_ws(raw);
            EXPECT_STREQ(fields.trimmed(idx[i]), raw) << text << " member " << names[i];
            free(raw);
        }
    }
}

// A text written out of a compact version is read from where the version
// says its members lie: the same members and values as the walk of the text
// finds, with one reader going from row to row (and shape to shape), and a
// name added between rows.
TEST(RowFields, ReadsShapedRowsAsItWalksTheirText) {
    // A 125-character member name, added both to a row text and to the readers.
    const std::string long_name(125, 'n');
    std::vector<std::string> texts(std::begin(kTexts), std::end(kTexts));
    for (const char* t : {R"({"a":1,"a":2})", R"({"k":"a","b":"x\"y","a":-1.5e3})", R"({"a":1],"b":2})",
                          R"({"b":true,"a":"k"})", R"({"a":null})", R"({"é":"é","a":"","b":0})"})
        texts.push_back(t);
    texts.push_back("{\"" + long_name + "\":1,\"a\":2}");
    std::vector<std::string> names = {"a", "b", "x", "k", "A", "é", "", long_name};
    // Both readers add the same names in the same order. That is what lets the indices returned by
    // walked be used for shaped as well.
    RowFields walked, shaped;
    std::vector<int> idx;
    for (const std::string& n : names) {
        idx.push_back(walked.add(n.c_str()));
        shaped.add(n.c_str());
    }
    // Only versions held in compact form give spans, so only those rows are compared. The final
    // EXPECT_GT checks that more than 20 such comparisons took place.
    int compact = 0;
    // Passed to every call. Whatever form a version is held in, the text it gives back must equal
    // the inserted text exactly, which the ASSERT_STREQ checks.
    std::string room;
    // Two rounds over every text and key. The second round runs after a name was added to both
    // readers during the first.
    for (size_t round = 0; round < 2; round++)
        for (const std::string& text : texts)
            for (const char* key : {"k", "1", "a", "x\\\"y"}) {
                VersionedRow* v = versioned_row_new(1, key, text.c_str(), 0);
                ASSERT_NE(v, nullptr);
                RowShapeSpans spans;
                const char* json = versioned_row_text_shaped(v, &room, &spans);
                ASSERT_STREQ(json, text.c_str());
                // Rows not held compact are skipped, since they have no spans to read from.
                if (versioned_row_held_compact(v)) {
                    compact++;
                    // Both readers read the same returned text: one through the spans, one by
                    // walking it.
                    shaped.read_shaped(json, spans);
                    walked.read(json);
                    for (size_t i = 0; i < idx.size(); ++i) {
                        ASSERT_EQ(shaped.present(idx[i]), walked.present(idx[i]))
                            << text << " member " << names[i];
                        if (walked.present(idx[i])) {
                            EXPECT_STREQ(shaped.raw(idx[i]), walked.raw(idx[i]))
                                << text << " member " << names[i];
                        }
                    }
                }
                // The version is freed every iteration, whether or not it was compared.
                versioned_row_free(v);
                // While round 0 is on its last text, the name "s" is added to both readers. Later
                // rows are then read by readers whose name set changed between rows.
                if (round == 0 && text == texts.back() && idx.size() == names.size()) {
                    names.push_back("s");  // a name added between rows
                    idx.push_back(walked.add("s"));
                    shaped.add("s");
                }
            }
    EXPECT_GT(compact, 20);
}

// A WHERE built by hand, so that any operator and value text can be tried.
SelectQuery where_query(const std::vector<std::vector<std::string>>& preds) {
    // The predicates are copied unchecked, so operators like "==" and empty values reach the
    // matcher as given. snprintf cuts any text longer than a field. limit is -1, the value a query
    // without LIMIT has.
    SelectQuery q{};
    q.has_where = 1;
    q.limit = -1;
    q.pred_count = static_cast<int>(preds.size());
    for (size_t k = 0; k < preds.size(); ++k) {
        snprintf(q.pred_col[k], sizeof q.pred_col[k], "%s", preds[k][0].c_str());
        snprintf(q.pred_op[k], sizeof q.pred_op[k], "%s", preds[k][1].c_str());
        snprintf(q.pred_value[k], sizeof q.pred_value[k], "%s", preds[k][2].c_str());
    }
    // The first predicate is also copied into the single where_col, where_op and where_value
    // fields, so both forms of the query agree.
    if (!preds.empty()) {
        snprintf(q.where_col, sizeof q.where_col, "%s", preds[0][0].c_str());
        snprintf(q.where_op, sizeof q.where_op, "%s", preds[0][1].c_str());
        snprintf(q.where_value, sizeof q.where_value, "%s", preds[0][2].c_str());
    }
    return q;
}

TEST(WherePlan, MatchesWhatSelectRowMatchesWhereMatches) {
    // The "u" column has type 0 rather than one of the named types.
    TableSchema s = make_schema({{"i", COL_TYPE_INT},
                                 {"d", COL_TYPE_DOUBLE},
                                 {"s", COL_TYPE_STRING},
                                 {"b", COL_TYPE_BOOL},
                                 {"t", COL_TYPE_TIMESTAMP},
                                 {"u", 0}});
    const std::vector<std::string> rows = {
        R"({"i":1,"d":1.5,"s":"a","b":true,"t":5,"u":3})",
        R"({"i":-2,"d":1.50,"s":"é","b":false,"t":-5,"u":"x"})",
        R"({"i":10,"d":-0,"s":"\u00e9","b":1,"t":1700000000})",
        R"({"i":9,"d":1e2,"s":"a\"b","b":0})",
        R"({"i":null,"d":null,"s":null,"b":null,"t":null})",
        R"({"i": 3 ,"d": 2.5 ,"s": "B" ,"b": TRUE })",
        R"({"x":{"i":7},"i":8,"s":"10"})",
        R"({"s":"9","i":"12abc","d":"abc"})",
        "{\"i\":4;,\"s\":\"'q'\"}",
        R"({"q":1})",
    };
    // "I" differs from "i" only in case, and "nope" is in no schema.
    const std::vector<std::string> cols = {"i", "d", "s", "b", "t", "u", "I", "nope"};
    const std::vector<std::string> ops = {"=", "!=", "<>", "<", "<=", ">", ">=", "=="};
    const std::vector<std::string> values = {
        "1",      "-2",          "10",       "'9'", "1.5",  "1.50",    "'a'", "\"a\"", "a",
        "'é'",    "\"\\u00e9\"", "'a\\\"b'", "'B'", "true", "TRUE",    "0",   "null",  "NULL",
        "'null'", "1e2",         "'10'",     "",    "'q'",  "\"'q'\"", "12",  "abc"};
    // A full run checks 8 columns × 8 operators × 26 values × 2 forms × 10 rows = 33280 rows.
    // EXPECT_GT(checked, 1000) at the end confirms the loops ran.
    int checked = 0;
    for (const std::string& c : cols)
        for (const std::string& op : ops)
            for (const std::string& v : values) {
                // In the second form, "i > 0" is put first, so the tried predicate is the second
                // one ANDed. where_col then names i rather than the column under test.
                for (int two = 0; two < 2; ++two) {
                    std::vector<std::vector<std::string>> preds = {{c, op, v}};
                    if (two) preds.insert(preds.begin(), {"i", ">", "0"});
                    SelectQuery q = where_query(preds);
                    // A fresh reader and plan for each query. prepare registers the members the
                    // plan needs in fields before any row is read.
                    RowFields fields;
                    WherePlan plan;
                    plan.prepare(&s, &q, &fields);
                    for (const std::string& row : rows) {
                        // Both error buffers start empty, so they compare equal when neither path
                        // writes a message.
                        char e1[128] = "", e2[128] = "";
                        SelectMatch want =
                            select_row_matches_where(&s, &q, row.c_str(), e1, sizeof e1);
                        fields.read(row.c_str());
                        SelectMatch got = plan.match(fields, e2, sizeof e2);
                        ASSERT_EQ(got, want) << c << " " << op << " " << v << " on " << row;
                        EXPECT_STREQ(e2, e1);
                        ++checked;
                    }
                    // may_fail is true exactly for the two names not spelled as in the schema. The
                    // plan knows, from the schema alone, whether matching can fail.
                    EXPECT_EQ(plan.may_fail(), c == "I" || c == "nope");
                }
            }
    // No WHERE at all, and the single (where_col, where_op, where_value) form.
    SelectQuery none{};
    // A zeroed query has no WHERE, so every row matches.
    RowFields fields;
    WherePlan plan;
    plan.prepare(&s, &none, &fields);
    fields.read(rows[0].c_str());
    EXPECT_EQ(plan.match(fields, nullptr, 0), SELECT_MATCH_YES);
    SelectQuery single = where_query({{"i", "=", "1"}});
    // With pred_count set to 0, only the single where_* fields describe the predicate. Row 0 has i
    // 1 and matches; row 1 has i -2 and does not.
    single.pred_count = 0;
    plan.prepare(&s, &single, &fields);
    fields.read(rows[0].c_str());
    EXPECT_EQ(plan.match(fields, nullptr, 0), SELECT_MATCH_YES);
    fields.read(rows[1].c_str());
    EXPECT_EQ(plan.match(fields, nullptr, 0), SELECT_MATCH_NO);
    EXPECT_GT(checked, 1000);
}

// The reply of an aggregate or grouped query through AggregateScan, fed
// each row in order, or "ERR:<message>".
std::string scan_reply(const TableSchema& s, const SelectQuery& q,
                       const std::vector<std::string>& rows) {
    // Rows are fed in order, and the first add failure ends the scan with that message. A failed
    // finish must leave out null. The test then compares the reply string or the ERR: message.
    RowFields fields;
    AggregateScan agg;
    agg.prepare(&s, &q, &fields);
    char err[128] = {0};
    for (const std::string& row : rows) {
        fields.read(row.c_str());
        if (agg.add(fields, err, sizeof err) != 0) return std::string("ERR:") + err;
    }
    char* out = nullptr;
    if (agg.finish("t", &out, err, sizeof err) != 0) {
        EXPECT_EQ(out, nullptr);
        return std::string("ERR:") + err;
    }
    return take(out);
}

std::string builder_reply(const TableSchema& s, const SelectQuery& q,
                          const std::vector<std::string>& rows) {
    // Builds the stored-row form the builders take from the same texts. The grouped builder is
    // chosen exactly when the query has GROUP BY.
    RowSet set(rows);
    char* out = nullptr;
    char err[128] = {0};
    int rc =
        q.has_group_by
            ? build_grouped_rows_json(&s, "t", &q, set.data(), set.size(), &out, err, sizeof err)
            : build_aggregate_rows_json(&s, "t", &q, set.data(), set.size(), &out, err, sizeof err);
    if (rc != 0) return std::string("ERR:") + err;
    return take(out);
}

TEST(AggregateScan, RepliesAsTheBuildersOverCollectedRows) {
    TableSchema s = make_schema({{"g", COL_TYPE_INT},
                                 {"d", COL_TYPE_DOUBLE},
                                 {"s", COL_TYPE_STRING},
                                 {"b", COL_TYPE_BOOL},
                                 {"t", COL_TYPE_TIMESTAMP}});
    const std::vector<std::string> rows = {
        R"({"g":1,"d":1.5,"s":"b","b":true,"t":3})",
        R"({"g":2,"d":1.50,"s":"é","b":false})",
        R"({"g":1,"d":null,"s":"\u00e9","b":1,"t":-4})",
        R"({"g":null,"d":0.1,"s":"B","t":7})",
        R"({"g": 2 ,"d":-0,"s":null,"b":0,"t":7})",
        R"({"g":3,"d":0,"s":"a\"b","b":true,"t":1700000000})",
        R"({"x":{"g":1},"g":9,"d":2.25,"s":"x|y"})",
        R"({"g":1,"d":1e2,"s":"b","t":2})",
        R"({"g":2,"d":100,"s":"","b":false,"t":null})",
    };
    // Every row plus one without g, so grouping by g and aggregating g also meet a missing member.
    const std::vector<std::string> missing_g = [&] {
        std::vector<std::string> r = rows;
        r.push_back(R"({"d":1})");
        return r;
    }();
    // Some queries aggregate strings or booleans, name an unknown column or group by one. Either
    // path's error, not just its result, must match the other's.
    const char* queries[] = {
        "SELECT COUNT(*), COUNT(d), COUNT(nope), SUM(g), SUM(d), AVG(t), MEAN(d) FROM t",
        "SELECT MIN(s), MAX(s), MIN(d), MAX(d), MIN(b), MAX(b), MIN(t) FROM t",
        "SELECT MED(g), MEDIAN(d), VAR(t), STDDEV(d), VAR(g) FROM t",
        "SELECT COUNT(*), SUM(g) FROM t LIMIT 0",
        "SELECT COUNT(*), SUM(g) FROM t LIMIT 5",
        "SELECT SUM(s) FROM t",
        "SELECT AVG(b) FROM t",
        "SELECT MEDIAN(s) FROM t",
        "SELECT MIN(nope) FROM t",
        "SELECT g, COUNT(*), SUM(d), MIN(s), MAX(t), MEDIAN(d), STDDEV(t) FROM t GROUP BY g",
        "SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY g",
        "SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY g DESC LIMIT 2",
        "SELECT g, COUNT(*) FROM t GROUP BY g LIMIT 0",
        "SELECT d, COUNT(*), SUM(g) FROM t GROUP BY d ORDER BY d",
        "SELECT s, COUNT(*) FROM t GROUP BY s ORDER BY s DESC",
        "SELECT b, g, COUNT(*) FROM t GROUP BY b, g",
        "SELECT t, COUNT(t) FROM t GROUP BY t ORDER BY t",
        "SELECT COUNT(*) FROM t GROUP BY nope",
        "SELECT g, SUM(s) FROM t GROUP BY g",
    };
    for (const char* sql : queries) {
        SelectQuery q = parse_query(sql);
        for (const auto* set : {&rows, &missing_g}) {
            // Empty input, a single row, and every row.
            for (size_t n : {size_t(0), size_t(1), set->size()}) {
                std::vector<std::string> part(set->begin(), set->begin() + n);
                EXPECT_EQ(scan_reply(s, q, part), builder_reply(s, q, part))
                    << sql << " over " << n << " rows";
            }
        }
    }
}

// The plain number readers give what the library readers give on the
// trimmed copy, bit for bit, or decline.
TEST(PlainNumber, ReadsWhatTheLibraryReads) {
    std::vector<std::string> texts = {
        "0", "-0", "7", "007", "-12", "123456789012345678", "1234567890123456789",
        "9223372036854775807", "-9223372036854775808", "1.5", "1.50", "-0.0", "0.1",
        "0.30000000000000004", "499999.5", "9999999999999999999", "99999999999999999999",
        "1234567890.123456789", "0.0000000000000000001", "1e2", "1E-3", ".5", "5.", "-", "",
        "1.2.3", "+1", "0x10", "inf", "nan", "12a", "\"5\"", "5 ", "5;", " 5", "5 ;", "1.5\t",
        "null", "true", "--1", "-.5", "1..2"};
    // A xorshift generator with a fixed seed, so the 20000 extra texts are the same on every run.
    uint64_t r = 88172645463325252ull;
    for (int n = 0; n < 20000; ++n) {
        r ^= r << 13;
        r ^= r >> 7;
        r ^= r << 17;
        // Bit 0 picks the sign. There are 1 to 20 digits. A point is placed before digit k only
        // when 0 < k = point < digits. For example, digits 3 with point 1 gives "d.dd", while
        // point 0 or 3 gives no point.
        std::string t = (r & 1) ? "-" : "";
        const int digits = 1 + static_cast<int>((r >> 1) % 20);
        const int point = static_cast<int>((r >> 6) % (digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point && k > 0) t += '.';
            t += static_cast<char>('0' + (r >> (11 + 2 * (k % 26))) % 10);
        }
        texts.push_back(t);
    }
    for (const std::string& text : texts) {
        const char* b = text.c_str();
        while (*b == ' ') ++b;  // a member's value begins at its first non-blank
        // The span from b to e must equal what trim_ws leaves of the whole text. The plain readers
        // work on that span and never copy it.
        const char* e = plain_trim_end(b, text.c_str() + text.size());
        std::string trimmed = text;
        trim_ws(trimmed.data());
        trimmed.resize(strlen(trimmed.c_str()));
        ASSERT_EQ(std::string(b, e), trimmed) << text;
        long l = 0;
        // Each plain reader may decline. When it accepts, its value must equal the library
        // reader's value on the trimmed copy.
        if (plain_int(b, e, &l)) {
            EXPECT_EQ(l, strtol(trimmed.c_str(), nullptr, 10)) << text;
        }
        long double ld = 0;
        if (plain_decimal(b, e, &ld)) {
            long double want = strtold(trimmed.c_str(), nullptr);
            // The sign bit is compared too, because -0.0 == 0.0 would pass for a reader that drops
            // the sign of "-0".
            EXPECT_TRUE(ld == want && std::signbit(ld) == std::signbit(want)) << text;
        }
        double d = 0;
        if (plain_decimal_double(b, e, &d)) {
            double want = strtod(trimmed.c_str(), nullptr);
            EXPECT_TRUE(d == want && std::signbit(d) == std::signbit(want)) << text;
        }
    }
    long l = 0;
    long double ld = 0;
    double d = 0;
    // These must be accepted, including leading zeros, negative zero, 18 digits and a 19-digit
    // decimal. Only the ones without a point are also required of plain_int.
    const char* taken[] = {"-0", "007", "123456789012345678", "499999.5", "-0.0",
                           "1234567890.123456789"};
    for (const char* t : taken) {
        const char* e = t + strlen(t);
        EXPECT_TRUE(plain_decimal(t, e, &ld)) << t;
        if (!strchr(t, '.')) {
            EXPECT_TRUE(plain_int(t, e, &l)) << t;
        }
    }
    // "499999.5" is 8 characters, so adding 8 gives its end.
    EXPECT_TRUE(plain_decimal_double("499999.5", "499999.5" + 8, &d));
    // These must be declined by both readers: exponents, a bare leading or trailing point, a plus
    // sign, a trailing blank (the span is not trimmed here), words, a quoted number and an empty
    // span.
    for (const char* t : {"1e2", ".5", "5.", "+1", "1.5 ", "null", "\"5\"", ""}) {
        const char* e = t + strlen(t);
        EXPECT_FALSE(plain_decimal(t, e, &ld)) << t;
        EXPECT_FALSE(plain_int(t, e, &l)) << t;
    }
}

// Whole statements on stored tables: the scans against the copying path.
class SelectScan : public TableFixture {
  protected:
    // Every $T in the statement is replaced with the table name before parsing. Parse failures,
    // execution errors and replies each become one string, so the scanning and copying paths can
    // be compared with ==. A failed execution must leave out null.
    std::string run(bool copied, const std::string& table, const std::string& sql) {
        SelectQuery q;
        char name[64], e[256] = "";
        std::string full = sql;
        for (size_t at; (at = full.find("$T")) != std::string::npos;) full.replace(at, 2, table);
        if (parse_select_sql(full.c_str(), name, sizeof name, &q, e, sizeof e) != 0)
            return std::string("PARSE:") + e;
        char* out = nullptr;
        int rc = copied ? select_rows_json_copied(table.c_str(), name, &q, &out, e, sizeof e)
                        : select_rows_json(table.c_str(), name, &q, &out, e, sizeof e);
        if (rc != 0) {
            EXPECT_EQ(out, nullptr);
            return std::string("ERR:") + e;
        }
        return take(out);
    }
    // Incremented before each insert or delete, so every change gets a larger sequence number.
    uint64_t seq_ = 0;
    uint32_t rng_ = 12345;
    // A linear congruential step from a fixed seed, so the generated rows are the same on every
    // run.
    uint32_t next() {
        rng_ = rng_ * 1103515245u + 12345u;
        return (rng_ >> 8) % 1000003u;
    }
    // One of `options`, or absent one time in `absent_one_in` (0: never).
    const char* pick(const std::vector<const char*>& options, int absent_one_in) {
        // When absent_one_in is positive, one draw decides absence and a second draw picks the
        // option.
        if (absent_one_in > 0 && next() % absent_one_in == 0) return nullptr;
        return options[next() % options.size()];
    }
    // ids "k<n>" are unique per n, so every row has its own primary key. Members are left out at
    // different rates, except g, which is always present. A trailing "note" member has the text
    // "i" as its value.
    std::string random_row(int n) {
        std::string row = "{";
        if (next() % 7 == 0) row += R"("x":{"i":42},)";  // first occurrence of i is nested
        row += "\"id\":\"k" + std::to_string(n) + "\"";
        auto add = [&](const char* name, const char* v) {
            if (v) row += std::string(",\"") + name + "\":" + v;
        };
        add("i", pick({"-3", "-1", "0", "1", "2", "3", "9", "10", "100"}, 6));
        add("d", pick({"1.5", "1.50", "-0", "0", "2.25", "1e2", "100", "0.1", "-7.5"}, 6));
        add("s", pick({"\"a\"", "\"B\"", "\"é\"", "\"\\u00e9\"", "\"a\\\"q\"", "\"10\"", "\"9\"",
                       "\"\"", "\"x|y\""},
                      6));
        add("b", pick({"true", "false", "1", "0"}, 5));
        add("t", pick({"0", "5", "-5", "1700000000", "86400"}, 5));
        add("g", pick({"0", "1", "2", "3", "4"}, 0));
        if (next() % 5 == 0) row += R"(,"note":"i")";
        return row + "}";
    }
};

// Some statements name a column that does not exist, or one whose case differs from the schema.
// Both paths must then give the same error or the same reply.
const char* const kStatements[] = {
    // Projections and WHERE, every operator and type.
    "SELECT id FROM $T",
    "SELECT id, g FROM $T LIMIT 3",
    "SELECT id, g FROM $T LIMIT 0",
    "SELECT id FROM $T WHERE i > 2",
    "SELECT id FROM $T WHERE i = 1",
    "SELECT id FROM $T WHERE i != 0",
    "SELECT id FROM $T WHERE i <> 3",
    "SELECT id FROM $T WHERE i < 0",
    "SELECT id FROM $T WHERE i <= -1 LIMIT 2",
    "SELECT id FROM $T WHERE i >= 10",
    "SELECT id FROM $T WHERE d = 1.5",
    "SELECT id FROM $T WHERE d > 0 AND d < 1e2",
    "SELECT id FROM $T WHERE s = 'é'",
    "SELECT id FROM $T WHERE s > 'a'",
    "SELECT id FROM $T WHERE s <= '9'",
    "SELECT id FROM $T WHERE b = true",
    "SELECT id FROM $T WHERE b != 1",
    "SELECT id FROM $T WHERE t >= 100",
    "SELECT id FROM $T WHERE g = 2",
    "SELECT id, i FROM $T WHERE g = 2 AND i > 0",
    "SELECT id FROM $T WHERE g = 2 AND b = true",
    "SELECT id, g FROM $T WHERE id = 'k3'",
    "SELECT id, g FROM $T WHERE id = 'k3' AND g > 0",
    "SELECT id FROM $T WHERE I = 1",
    "SELECT id FROM $T WHERE I = 1 LIMIT 0",
    "SELECT id FROM $T WHERE g = 1 AND nope = 1 LIMIT 1",
    "SELECT id FROM $T WHERE i = null",
    "SELECT id, ABS(i), ROUND(d), SQRT(g), POW(g, 2), s FROM $T WHERE i > 0 AND d > 0",
    "SELECT id, ABS(i), ROUND(d), SQRT(g), POW(g, 2) FROM $T WHERE i > 0 AND d > 0",
    "SELECT nope FROM $T",
    "SELECT i FROM $T",
    "SELECT i FROM $T LIMIT 1",
    "SELECT G, Id FROM $T LIMIT 4",
    // ORDER BY: every type, both directions, LIMIT 0, 1, a few, more than all.
    "SELECT id FROM $T ORDER BY i",
    "SELECT id FROM $T ORDER BY i DESC LIMIT 3",
    "SELECT id FROM $T ORDER BY d LIMIT 5",
    "SELECT id FROM $T ORDER BY d DESC",
    "SELECT * FROM $T ORDER BY s LIMIT 4",
    "SELECT id, s FROM $T WHERE s > '' ORDER BY s DESC LIMIT 7",
    "SELECT id FROM $T ORDER BY b LIMIT 1",
    "SELECT id FROM $T ORDER BY b DESC LIMIT 2",
    "SELECT id FROM $T ORDER BY t DESC LIMIT 10",
    "SELECT id, g FROM $T ORDER BY g LIMIT 0",
    "SELECT id, g FROM $T ORDER BY g LIMIT 1000",
    "SELECT id FROM $T ORDER BY G DESC LIMIT 6",
    "SELECT id FROM $T ORDER BY id DESC LIMIT 3",
    "SELECT id FROM $T WHERE g = 3 ORDER BY i LIMIT 2",
    "SELECT id FROM $T ORDER BY nope",
    "SELECT id FROM $T ORDER BY nope LIMIT 0",
    "SELECT id FROM $T WHERE id = 'k1' ORDER BY nope",
    "SELECT id FROM $T WHERE I = 1 ORDER BY nope",
    "SELECT i FROM $T ORDER BY g LIMIT 3",
    // Windows.
    "SELECT id, SMA(g, 3), EMA(g, 2), RSI(g, 2) FROM $T ORDER BY id LIMIT 6",
    "SELECT id, WMA(g, 2), MOMENTUM(g, 1) FROM $T ORDER BY g DESC",
    "SELECT id, ROC(i, 1) FROM $T ORDER BY t LIMIT 4",
    "SELECT id, ROC(g, 1), VOLATILITY(g, 2), LOGRET(g, 1) FROM $T ORDER BY t DESC LIMIT 8",
    // Aggregates and GROUP BY.
    "SELECT COUNT(*), COUNT(i), SUM(i), AVG(d), MIN(s), MAX(s), MEDIAN(i), VAR(d) FROM $T",
    "SELECT COUNT(*), SUM(g) FROM $T WHERE g > 1",
    "SELECT COUNT(*), STDDEV(t) FROM $T LIMIT 0",
    "SELECT COUNT(*) FROM $T WHERE I = 1 LIMIT 0",
    "SELECT SUM(s) FROM $T",
    "SELECT g, COUNT(*), SUM(i), MIN(s), MAX(d) FROM $T GROUP BY g",
    "SELECT g, COUNT(*) FROM $T GROUP BY g ORDER BY g DESC",
    "SELECT g, COUNT(*) FROM $T GROUP BY g ORDER BY g LIMIT 2",
    "SELECT g, COUNT(*) FROM $T WHERE g = 2 GROUP BY g",
    "SELECT s, COUNT(*) FROM $T WHERE s > '' GROUP BY s ORDER BY s",
    "SELECT d, COUNT(*) FROM $T WHERE d > -100 GROUP BY d",
    "SELECT b, g, COUNT(*) FROM $T WHERE b = true GROUP BY b, g",
    "SELECT i, COUNT(*) FROM $T GROUP BY i",
    "SELECT COUNT(*) FROM $T GROUP BY nope",
};

TEST_F(SelectScan, EveryStatementAnswersAsTheCopyingPath) {
    // Table sizes from empty to 600 rows, each in a new table.
    for (int size : {0, 1, 2, 40, 600}) {
        std::string name;
        Table* t = make_table({{"id", COL_TYPE_STRING, true},
                               {"i", COL_TYPE_INT, false},
                               {"d", COL_TYPE_DOUBLE, false},
                               {"s", COL_TYPE_STRING, false},
                               {"b", COL_TYPE_BOOL, false},
                               {"t", COL_TYPE_TIMESTAMP, false},
                               {"g", COL_TYPE_INT, false}},
                              &name);
        ASSERT_NE(t, nullptr);
        for (int n = 0; n < size; ++n) {
            std::string row = random_row(n);
            char e[256] = "";
            ASSERT_EQ(table_apply_insert(name.c_str(), ++seq_, row.c_str(), e, sizeof e), 0)
                << e << " " << row;
        }
        // Tables with more than two rows lose k1, so every scan must skip a deleted row.
        if (size > 2) {
            char e[256] = "";
            ASSERT_EQ(table_apply_delete(name.c_str(), ++seq_, "k1", e, sizeof e), 0) << e;
        }
        // Index candidates, the primary-key map, then the version chain alone.
        for (int pass = 0; pass < 3; ++pass) {
            // The indexes added in pass 1 stay for pass 2, so the last pass has indexes but no
            // primary-key map.
            if (pass == 1) {
                add_index(t, "ix_g", {"g"}, false);
                add_index(t, "ix_gb", {"g", "b"}, false);
            }
            if (pass == 2) {
                // The write lock is held while the map is cleared.
                RwWriteGuard g(&t->lock);
                pk_latest_map_clear(t);
            }
            for (const char* sql : kStatements) {
                std::string want = run(true, name, sql);
                EXPECT_EQ(run(false, name, sql), want)
                    << sql << " size " << size << " pass " << pass;
                // Checks for a "PARSE:" prefix: every statement here must parse, so a failure
                // compares errors rather than hiding a bad statement.
                EXPECT_EQ(want.rfind("PARSE:", 0), std::string::npos) << sql << " " << want;
            }
        }
        // Under the write lock, the map cleared in pass 2 is rebuilt, and the rebuild must
        // succeed.
        RwWriteGuard g(&t->lock);
        ASSERT_EQ(pk_latest_map_rebuild(t), 0);
    }
}

// Numbers of every spelling an INSERT keeps, read plainly from the row or
// through the general readers: missing members, more digits than the
// plain readers take, exponents, ties.
TEST_F(SelectScan, NumberSpellingsAnswerAsTheCopyingPath) {
    std::string name;
    Table* t = make_table({{"id", COL_TYPE_STRING, true},
                           {"i", COL_TYPE_INT, false},
                           {"d", COL_TYPE_DOUBLE, false},
                           {"t", COL_TYPE_TIMESTAMP, false}},
                          &name);
    ASSERT_NE(t, nullptr);
    // Spellings with leading zeros, negative zero, blanks around the value and 19 digits. The null
    // in ds leaves d out of that row.
    const char* is[] = {"1", "007", "-0", "0", " 3 ", "1234567890123456789", "-12"};
    const char* ds[] = {"1.5", "1.50", "-0", "0.0", "1e2", "100", "0.1", nullptr,
                        "12345678901234567890.5", "0.30000000000000004", " 2.25 ",
                        "-7.5", "499999.5"};
    const char* ts[] = {"5", "-5", "1700000000", "0", "05"};
    for (int n = 0; n < 300; ++n) {
        std::string row = "{\"id\":\"k" + std::to_string(n) + "\"";
        auto add = [&](const char* col, const char* v) {
            if (v) row += std::string(",\"") + col + "\":" + v;
        };
        add("i", is[(n * 7) % (sizeof is / sizeof is[0])]);
        // The indices step unevenly through each array. For example, row 20 gets ds[(100 + 1) %
        // 13] = " 2.25 " and ts[(60 + 2) % 5] = "1700000000".
        add("d", ds[(n * 5 + n / 16) % (sizeof ds / sizeof ds[0])]);
        add("t", ts[(n * 3 + n / 7) % (sizeof ts / sizeof ts[0])]);
        row += "}";
        char e[256] = "";
        ASSERT_EQ(table_apply_insert(name.c_str(), ++seq_, row.c_str(), e, sizeof e), 0)
            << e << " " << row;
    }
    const char* statements[] = {
        "SELECT i, COUNT(*), COUNT(d), SUM(d), AVG(d), MIN(d), MAX(d) FROM $T GROUP BY i",
        "SELECT d, COUNT(*), SUM(i), MEAN(t), MEDIAN(i) FROM $T WHERE d > -1e9 GROUP BY d "
        "ORDER BY d",
        "SELECT COUNT(*) FROM $T GROUP BY d",
        "SELECT t, COUNT(t), SUM(t), VAR(d), STDDEV(i) FROM $T GROUP BY t ORDER BY t DESC",
        "SELECT i, t, COUNT(*), SUM(d) FROM $T GROUP BY i, t LIMIT 9",
        "SELECT i, COUNT(*) FROM $T GROUP BY i LIMIT 0",
        "SELECT COUNT(*), COUNT(i), SUM(i), SUM(d), AVG(t), MED(d), VAR(i) FROM $T",
        "SELECT COUNT(*), SUM(d) FROM $T WHERE i > 0",
        "SELECT SUM(d) FROM $T LIMIT 0",
        "SELECT id, i FROM $T ORDER BY d DESC LIMIT 10",
        "SELECT id, t FROM $T ORDER BY d LIMIT 1",
        "SELECT id FROM $T ORDER BY d LIMIT 0",
        "SELECT id, d FROM $T WHERE d < 1e300 ORDER BY d DESC LIMIT 30",
        "SELECT id FROM $T ORDER BY d",
        "SELECT id, i FROM $T ORDER BY i DESC LIMIT 25",
        "SELECT id, i FROM $T ORDER BY i LIMIT 400",
        "SELECT id, t FROM $T ORDER BY t LIMIT 12",
        "SELECT id, t FROM $T WHERE d > 0 ORDER BY t DESC LIMIT 5",
    };
    for (const char* sql : statements) {
        std::string want = run(true, name, sql);
        EXPECT_EQ(run(false, name, sql), want) << sql;
        // Only the grouping by the sometimes missing d fails.
        EXPECT_EQ(want.rfind("ERR:", 0) == 0, strcmp(sql, "SELECT COUNT(*) FROM $T GROUP BY d") == 0)
            << sql << " " << want;
    }
}

// Equal values group together through SQL: doubles of every spelling, a
// string stored raw and escaped (the rows WHERE s = 'é' finds), int and
// timestamp values; a group shows its first row's stored text.
TEST_F(SelectScan, EqualValuesFormOneGroup) {
    std::string name;
    make_table({{"id", COL_TYPE_STRING, true},
                {"d", COL_TYPE_DOUBLE, false},
                {"s", COL_TYPE_STRING, false},
                {"i", COL_TYPE_INT, false},
                {"t", COL_TYPE_TIMESTAMP, false}},
               &name);
    const char* rows[] = {
        R"({"id":"a","d":1.50,"s":"\u00e9","i":7,"t":5})",
        R"({"id":"b","d":1.5,"s":"é","i":007,"t":5})",
        R"({"id":"c","d":15e-1,"s":"e","i":8,"t":6})",
        R"({"id":"d","d":2,"s":"\u00e9","i":7,"t":6})",
        R"({"id":"e","d":2.0,"s":"E","i":-0,"t":0})",
    };
    for (const char* row : rows) {
        char e[256] = "";
        ASSERT_EQ(table_apply_insert(name.c_str(), ++seq_, row, e, sizeof e), 0) << e << row;
    }
    // A group shows the stored text of its first row in scan order (the
    // primary-key map's walk order).
    std::string order = run(false, name, "SELECT id FROM $T");
    auto first_of = [&](const std::string& ids) {
        size_t best = std::string::npos;
        char pick = 0;
        for (char id : ids) {
            size_t at = order.find(std::string("\"id\":\"") + id + "\"");
            if (at < best) {
                best = at;
                pick = id;
            }
        }
        return pick;
    };
    // Takes the text between "[{" and "}]" of a one-row reply, which is the member as stored, such
    // as "d":1.50. A group's reply must show exactly that text.
    auto stored = [&](char id, const char* col) {
        std::string json =
            run(false, name, std::string("SELECT ") + col + " FROM $T WHERE id = '" + id + "'");
        size_t start = json.find("[{") + 2, end = json.rfind("}]");
        return json.substr(start, end - start);
    };
    // Groups are listed in the reply's order. For s DESC, the three rows holding é (raw or
    // escaped) come first, then "e", then "E". For i, -0 sorts before 7, 007 and 7, which come
    // before 8.
    const struct {
        const char* sql;
        std::vector<std::pair<std::string, int>> groups;  // ids of each group, its count
        const char* col;
    } cases[] = {
        {"SELECT d, COUNT(*) FROM $T GROUP BY d ORDER BY d", {{"abc", 3}, {"de", 2}}, "d"},
        {"SELECT s, COUNT(*) FROM $T GROUP BY s ORDER BY s DESC",
         {{"abd", 3}, {"c", 1}, {"e", 1}},
         "s"},
        {"SELECT i, COUNT(*) FROM $T GROUP BY i ORDER BY i", {{"e", 1}, {"abd", 3}, {"c", 1}}, "i"},
        {"SELECT t, COUNT(*) FROM $T GROUP BY t ORDER BY t DESC",
         {{"cd", 2}, {"ab", 2}, {"e", 1}},
         "t"},
    };
    // The full expected reply is built from the stored texts and counts, and both paths must
    // produce it exactly.
    for (const auto& c : cases) {
        std::string want = "{\"ok\":true,\"table\":\"" + name + "\",\"rows\":[";
        for (size_t k = 0; k < c.groups.size(); ++k) {
            want += k ? ",{" : "{";
            want += stored(first_of(c.groups[k].first), c.col);
            want += ",\"COUNT(*)\":" + std::to_string(c.groups[k].second) + "}";
        }
        want += "]}";
        EXPECT_EQ(run(false, name, c.sql), want) << c.sql;
        EXPECT_EQ(run(true, name, c.sql), want) << c.sql;
    }
    // WHERE s = 'é' matches the raw row and the two escaped rows, the same three that form one
    // group.
    EXPECT_EQ(run(false, name, "SELECT COUNT(*) FROM $T WHERE s = 'é'"),
              "{\"ok\":true,\"table\":\"" + name + "\",\"rows\":[{\"COUNT(*)\":3}]}");
}

}  // namespace
