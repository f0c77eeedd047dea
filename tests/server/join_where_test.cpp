// A JOIN's WHERE against the single-table SELECT of the same condition: for
// every column type, on the key, an indexed column and a plain column, on
// either side of the join, whichever way the join finds its pairs (the right
// key, an index, a hash of the right rows), the rows the WHERE lets through
// must be exactly those SELECT * FROM <table> WHERE <condition> returns. The
// join over copies must agree too.
#include <algorithm>
#include <string>
#include <vector>

#include "query/join.h"
#include "query/join_parse.h"
#include "query/select_exec.h"
#include "query/select_parse.h"
#include "storage_fixture.h"

namespace {

class JoinWhere : public kt::StorageTest {
  protected:
    // The values of the one member of each row of a reply, sorted; or the
    // reply itself when it holds no rows array.
    static std::vector<std::string> values(const std::string& reply) {
        const size_t at = reply.find("\"rows\":[");
        if (at == std::string::npos) return {"BAD:" + reply};
        std::vector<std::string> out;
        size_t p = at + 8;
        while (p < reply.size() && reply[p] == '{') {
            const size_t colon = reply.find("\":", p);
            const size_t end = reply.find('}', p);
            out.push_back(reply.substr(colon + 2, end - colon - 2));
            p = end + 2;  // past "}," or "}]"
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::string> single(const std::string& table, const std::string& cond) {
        const std::string sql = "SELECT id FROM " + table + " WHERE " + cond;
        SelectQuery q;
        char name[64], err[256] = "";
        if (parse_select_sql(sql.c_str(), name, sizeof name, &q, err, sizeof err) != 0)
            return {std::string("PARSE:") + err};
        char* out = nullptr;
        if (select_rows_json(table.c_str(), name, &q, &out, err, sizeof err) != 0)
            return {std::string("ERR:") + err};
        std::string r(out);
        free(out);
        return values(r);
    }

    std::vector<std::string> join(const std::string& sql, bool copied) {
        JoinQuery q;
        char err[256] = "";
        if (parse_select_join_sql(sql.c_str(), &q, err, sizeof err) != 0)
            return {std::string("PARSE:") + err};
        char* out = nullptr;
        int rc = copied ? select_join_rows_json_copied(&q, &out, err, sizeof err)
                        : select_join_rows_json(&q, &out, err, sizeof err);
        if (rc != 0) return {std::string("ERR:") + err};
        std::string r(out);
        free(out);
        return values(r);
    }
};

// One table per key type: the key id, an indexed column ix and a plain
// column pl, each row holding one value in all three (in its own spelling
// where the type allows several), so a self-join on any of them pairs each
// row with itself alone.
struct Typed {
    const char* table;
    const char* type;
    std::vector<const char*> stored;    // the value of each row
    std::vector<const char*> literals;  // what the WHERE compares with
};

TEST_F(JoinWhere, LetsThroughTheRowsTheSingleTableSelectReturns) {
    const std::vector<Typed> typed = {
        {"ti",
         "int",
         {"-3", "0", "1", "5", "6", "2023", "9223372036854775807", "-9223372036854775807"},
         {"5", "5.0", "5.7", "'5'", "\"5\"", "'5.7'", "-0", "1e0", "' 5'", "9223372036854775807",
          "99999999999999999999", "-99999999999999999999", "true", "'abc'", "null"}},
        {"td",
         "double",
         {"-3.5", "0", "1", "5", "5.7", "1e300", "-1e-300", "2.5"},
         {"5", "5.0", "5.7", "'5.7'", "-0", "1e0", "0.1e1", "1e300", "1e999", "2.50", "'x'",
          "true", "nan", "null"}},
        {"ts",
         "string",
         {"\"5\"", "\"5.0\"", "\"a\"", "\"\"", "\"true\"", "\"B\"", "\"a b\""},
         {"5", "'5'", "\"5\"", "5.0", "'5.0'", "a", "'a'", "'A'", "''", "true", "'a b'", "null"}},
        {"tb", "bool", {"true", "false"}, {"true", "TRUE", "'true'", "1", "0", "false", "'1'", "5",
                                            "yes", "null"}},
        {"tt",
         "timestamp",
         {"0", "5", "2023", "1700000000", "1700000001", "-1"},
         {"1700000000", "'1700000000'", "1.7e9", "1700000000.0", "1700000000.5",
          "'2023-11-14 22:13:20'", "2023", "-0", "5", "'5'", "null"}},
    };
    for (const Typed& t : typed) {
        create_table(t.table, (std::string("CREATE TABLE ") + t.table + " (id " + t.type +
                               " PRIMARY KEY, ix " + t.type + ", pl " + t.type + ")")
                                  .c_str());
        kt::add_index(table(t.table), (std::string("ix_") + t.table).c_str(), "ix", false);
        for (const char* v : t.stored) {
            const std::string row =
                std::string("{\"id\":") + v + ",\"ix\":" + v + ",\"pl\":" + v + "}";
            put(t.table, v, row.c_str());
        }
    }

    const char* ons[] = {"a.id = b.id", "a.ix = b.ix", "a.pl = b.pl"};
    const char* cols[] = {"id", "ix", "pl"};
    const char* ops[] = {"=", "<", ">", "!="};
    for (const Typed& t : typed) {
        for (const char* lit : t.literals) {
            for (const char* col : cols) {
                for (const char* op : ops) {
                    const std::string cond = std::string(col) + " " + op + " " + lit;
                    const std::vector<std::string> want = single(t.table, cond);
                    // Rows, or the refusal of a literal that is no number for
                    // an integer column, which the join must give as well.
                    ASSERT_TRUE(want.empty() || want[0].find(':') == std::string::npos ||
                                want[0].rfind("ERR:value '", 0) == 0)
                        << cond << ": " << want[0];
                    for (const char* on : ons) {
                        for (const char side : {'a', 'b'}) {
                            const std::string sql = std::string("SELECT ") + side + ".id FROM " +
                                                    t.table + " a JOIN " + t.table + " b ON " +
                                                    on + " WHERE " + side + "." + cond;
                            EXPECT_EQ(join(sql, false), want) << sql;
                            EXPECT_EQ(join(sql, true), want) << "copied: " << sql;
                        }
                    }
                }
            }
        }
    }
    // The key look-up reads the literal as the key it spells, not as the
    // number strtol finds at its start.
    const char* key_sql = "SELECT a.id FROM ti a JOIN ti b ON a.pl = b.pl WHERE a.id = ";
    EXPECT_EQ(join(std::string(key_sql) + "5.7", false), std::vector<std::string>{});
    EXPECT_EQ(join(std::string(key_sql) + "'5'", false), std::vector<std::string>{"5"});
}

}  // namespace
