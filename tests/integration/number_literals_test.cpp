// An integer column compared with a number answers by the number's exact
// value on every road a comparison takes: the scan's WHERE, the primary-key
// look-up, an index (its map, its ordered tree), a cursor, a JOIN's WHERE,
// UPDATE and DELETE by key. A literal that is no number is refused, naming
// it, also where no row would be compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

constexpr const char* kConfig =
    "AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=2\nCOMMIT_GROUP_WAIT_MS=0\n";

class NumberLiterals : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_.set_config(kConfig);
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_TRUE(c_.connect(srv_.port()));
        c_.login_ready("admin", "lumen406");
        // k the key, c indexed, d plain, ts a timestamp: each holds the
        // row's number.
        must("CREATE TABLE nl (k int PRIMARY KEY, c int, d int, ts timestamp)");
        must("CREATE INDEX nl_c ON nl (c)");
        for (const char* n : {"1", "999", "1000", "1001"})
            must(std::string("INSERT INTO nl VALUES (") + n + ", " + n + ", " + n + ", " + n + ")");
        must("CREATE TABLE empty_nl (k int PRIMARY KEY, d int)");
    }
    void must(const std::string& sql) {
        const std::string r = c_.sql(sql);
        ASSERT_TRUE(ok(r)) << sql << " -> " << r;
    }
    // The keys of the rows a reply holds, in its order ("" for none; the
    // reply itself when it is a refusal).
    static std::string keys(const std::string& reply) {
        if (!ok(reply)) return reply;
        std::string out;
        for (size_t at = reply.find("\"k\":"); at != std::string::npos;
             at = reply.find("\"k\":", at + 1)) {
            size_t end = reply.find_first_of(",}", at);
            if (!out.empty()) out += ' ';
            out += reply.substr(at + 4, end - at - 4);
        }
        return out;
    }

    // Keys in ascending numeric order.
    static std::string sorted(const std::string& spaced) {
        std::vector<long> ks;
        size_t at = 0;
        while (at < spaced.size()) {
            size_t end = spaced.find(' ', at);
            if (end == std::string::npos) end = spaced.size();
            ks.push_back(std::stol(spaced.substr(at, end - at)));
            at = end + 1;
        }
        std::sort(ks.begin(), ks.end());
        std::string out;
        for (long k : ks) out += (out.empty() ? "" : " ") + std::to_string(k);
        return out;
    }

    TestServer srv_;
    Client c_;
};

TEST_F(NumberLiterals, IntColumnsCompareByTheLiteralsExactValue) {
    struct Case {
        const char* condition;  // X stands for the column
        const char* keys;       // of the matching rows, in key order
    } cases[] = {
        {"X = 1e3", "1000"},
        {"X = 1000.0", "1000"},
        {"X = '1E3'", "1000"},
        {"X = 10000e-1", "1000"},
        {"X = 1000.5", ""},
        {"X > 1e3", "1001"},
        {"X >= 1000.5", "1001"},
        {"X > 1000.5", "1001"},
        {"X < 1000.5", "1 999 1000"},
        {"X <= 1000.5", "1 999 1000"},
        {"X <= 999.9", "1 999"},
        {"X != 1000.5", "1 999 1000 1001"},
        {"X <> 1e3", "1 999 1001"},
        {"X > -1e30", "1 999 1000 1001"},
        {"X < 1e30", "1 999 1000 1001"},
        {"X = 9223372036854775808", ""},
        {"X > 0.5 AND X < 999.5", "1 999"},
        {"X = null", ""},
    };
    for (const char* column : {"k", "c", "d", "ts"}) {
        for (const Case& cs : cases) {
            std::string where = cs.condition;
            for (size_t at; (at = where.find('X')) != std::string::npos;)
                where.replace(at, 1, column);
            const std::string label = std::string(column) + ": " + where;
            // Projected and sorted; streamed whole (a key look-up, an
            // index's candidates or the map walk); in the key's order
            // (the ordered trees).
            EXPECT_EQ(keys(c_.sql("SELECT k FROM nl WHERE " + where + " ORDER BY k")), cs.keys)
                << label;
            EXPECT_EQ(keys(c_.sql("SELECT * FROM nl WHERE " + where + " ORDER BY k")), cs.keys)
                << label;
            EXPECT_EQ(sorted(keys(c_.sql("SELECT * FROM nl WHERE " + where))), cs.keys) << label;
            const std::string cur =
                c_.ask(R"({"action":"cursor_open","sql":)" +
                       jstr("SELECT * FROM nl WHERE " + where) + R"(,"fetch":10})");
            ASSERT_TRUE(ok(cur)) << label << " -> " << cur;
            const std::string want = cs.keys;
            const long rows = want.empty() ? 0 : std::count(want.begin(), want.end(), ' ') + 1;
            EXPECT_EQ(json_get(cur, "total"), std::to_string(rows)) << label;
        }
    }
    // A JOIN's WHERE reads its side's column the same way.
    EXPECT_EQ(c_.sql("SELECT a.k FROM nl a JOIN nl b ON a.k = b.c WHERE b.d = 1e3"),
              R"({"ok":true,"rows":[{"a.k":1000}]})");
    EXPECT_EQ(c_.sql("SELECT a.k FROM nl a JOIN nl b ON a.k = b.c WHERE b.k = 1000.0"),
              R"({"ok":true,"rows":[{"a.k":1000}]})");
    EXPECT_EQ(c_.sql("SELECT a.k FROM nl a JOIN nl b ON a.k = b.c WHERE b.k = 1000.5"),
              R"({"ok":true,"rows":[]})");
    // UPDATE and DELETE address the key equal to the literal's value.
    EXPECT_EQ(c_.sql("UPDATE nl SET d = 7 WHERE k = 1e3"), R"({"ok":true,"updated":1})");
    EXPECT_EQ(keys(c_.sql("SELECT k FROM nl WHERE d = 7")), "1000");
    EXPECT_EQ(error_of(c_.sql("UPDATE nl SET d = 7 WHERE k = 1000.5")), "row not found");
    EXPECT_EQ(c_.sql("DELETE FROM nl WHERE k = 999.5"), R"({"ok":true,"deleted":0})");
    EXPECT_EQ(c_.sql("DELETE FROM nl WHERE k = 9.99e2"), R"({"ok":true,"deleted":1})");
    EXPECT_EQ(keys(c_.sql("SELECT k FROM nl ORDER BY k")), "1 1000 1001");
}

TEST_F(NumberLiterals, ALiteralThatIsNoNumberIsRefusedNamingIt) {
    struct Case {
        const char* request_sql;
        const char* error;
    } cases[] = {
        {"SELECT * FROM nl WHERE d = abc", "value 'abc' for int column 'd' is not a number"},
        {"SELECT * FROM nl WHERE k = abc", "value 'abc' for int column 'k' is not a number"},
        {"SELECT * FROM nl WHERE c = 'x1'", "value 'x1' for int column 'c' is not a number"},
        {"SELECT k FROM nl WHERE c > 0x10 ORDER BY k",
         "value '0x10' for int column 'c' is not a number"},
        {"SELECT COUNT(*) FROM nl WHERE d = 1 AND d < 12abc",
         "value '12abc' for int column 'd' is not a number"},
        {"SELECT * FROM nl WHERE ts = '2024-01-01'",
         "value '2024-01-01' for timestamp column 'ts' is not a number"},
        {"SELECT * FROM empty_nl WHERE d = nan", "value 'nan' for int column 'd' is not a number"},
        {"SELECT * FROM empty_nl WHERE k = ''", "value '' for int column 'k' is not a number"},
        {"SELECT a.k FROM nl a JOIN nl b ON a.k = b.k WHERE b.d = abc",
         "value 'abc' for int column 'd' is not a number"},
        {"UPDATE nl SET d = 1 WHERE k = abc", "value 'abc' for int column 'k' is not a number"},
        {"DELETE FROM nl WHERE k = '1x'", "value '1x' for int column 'k' is not a number"},
        {"DELETE FROM empty_nl WHERE k = inf", "value 'inf' for int column 'k' is not a number"},
    };
    for (const Case& cs : cases)
        EXPECT_EQ(error_of(c_.sql(cs.request_sql)), cs.error) << cs.request_sql;
    EXPECT_EQ(error_of(c_.ask(R"({"action":"cursor_open","sql":"SELECT * FROM nl WHERE d = a"})")),
              "value 'a' for int column 'd' is not a number");
    // Nothing was changed by the refused statements.
    EXPECT_EQ(keys(c_.sql("SELECT k FROM nl ORDER BY k")), "1 999 1000 1001");
}

}  // namespace
