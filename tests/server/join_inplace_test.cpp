// The JOIN read in place against the JOIN over copies of both tables: every
// generated statement (JOIN and LEFT JOIN, ON through a primary key of every
// key type, an indexed column, a plain column, both references on one side
// or naming none; WHERE on either side, on a key or not, or naming no side;
// ORDER BY with ties, nulls and unsortable references; LIMIT) must give the
// same reply or error, byte for byte, after writes of every kind, after a
// checkpoint and after a restart.
#include <string>
#include <vector>

#include "query/join.h"
#include "query/join_parse.h"
#include "storage_fixture.h"

namespace {

class JoinInPlace : public kt::StorageTest {
  protected:
    // The reply of one way, or "ERR:<message>".
    static std::string run(bool copied, const std::string& sql) {
        JoinQuery q;
        char err[256] = "";
        if (parse_select_join_sql(sql.c_str(), &q, err, sizeof err) != 0)
            return std::string("PARSE:") + err;
        char* out = nullptr;
        int rc = copied ? select_join_rows_json_copied(&q, &out, err, sizeof err)
                        : select_join_rows_json(&q, &out, err, sizeof err);
        return kt::reply_or_error(rc, out, err, sql);
    }

    // One join shape: the tables, the ON condition and conditions on the
    // right table's columns.
    struct Shape {
        const char* from;  // "<left> a JOIN <right> b"
        const char* on;
        std::vector<const char*> right_where;
        const char* right_items;  // a projection of right columns
    };

    static std::vector<std::string> statements() {
        const std::vector<Shape> shapes = {
            // Through the right primary key: int, string, timestamp; the
            // left value of another type or spelling.
            {"ta a JOIN tb b", "a.id = b.id", {"b.w != 1", "b.id = 3"}, "b.id, b.w"},
            {"ta a JOIN tb b", "a.k = b.id", {"b.k > 2", "b.s = 's1'"}, "b.id, b.s"},
            {"ta a JOIN tb b", "b.id = a.d", {"b.d <= 2"}, "b.id, b.d"},
            {"ta a JOIN tc b", "a.s = b.code", {"b.label = 'l1'", "b.n < 2"}, "b.code, b.label"},
            {"ta a JOIN tc b", "b.code = a.k", {"b.n >= 1"}, "b.code, b.n"},
            {"ta a JOIN tt b", "a.k = b.id", {"b.k = 1"}, "b.id, b.k"},
            {"ta a JOIN tt b", "a.d = b.id", {"b.id > 3"}, "b.id"},
            // A table with itself, through its key and through a column.
            {"ta a JOIN ta b", "a.v = b.id", {"b.k = 2"}, "b.id, b.k"},
            {"ta a JOIN ta b", "a.k = b.k", {"b.s = 'a'"}, "b.id, b.s"},
            // Through an indexed column and plain columns.
            {"ta a JOIN tb b", "a.k = b.k", {"b.w > 0", "b.id != 4"}, "b.id, b.k"},
            {"ta a JOIN tb b", "a.s = b.s", {"b.s != 'a'"}, "b.id, b.s"},
            {"ta a JOIN tb b", "a.d = b.d", {"b.w = 2"}, "b.id, b.d"},
            {"ta a JOIN tb b", "a.s = b.k", {"b.k < 5"}, "b.id, b.k"},
            // Both references on one side, or one naming no side.
            {"ta a JOIN tb b", "a.k = a.v", {"b.w = 1"}, "b.id"},
            {"ta a JOIN tb b", "b.k = b.w", {"b.id > 0"}, "b.id, b.w"},
            {"ta a JOIN tb b", "a.k = x.k", {"b.w = 1"}, "b.id"},
            {"ta a JOIN tb b", "a.nope = b.id", {"b.w = 1"}, "b.id"},
        };
        const std::vector<const char*> left_where = {
            "",           "a.k > 2",   "a.id = 5",  "a.id = '5'", "a.id = 5.7", "a.id = null",
            "a.id = abc", "a.s = 'a'", "a.d = 1.5", "nope = 1",   "x.k = 1",    "a.id >= 0"};
        const std::vector<const char*> orders = {"",
                                                 " ORDER BY a.id",
                                                 " ORDER BY b.id DESC",
                                                 " ORDER BY a.k",
                                                 " ORDER BY a.s DESC",
                                                 " ORDER BY a.d",
                                                 " ORDER BY x.y"};
        const std::vector<const char*> limits = {"", " LIMIT 0", " LIMIT 1", " LIMIT 3",
                                                 " LIMIT 40"};
        std::vector<std::string> out;
        size_t i = 0;
        for (const Shape& s : shapes) {
            std::vector<const char*> wheres = left_where;
            for (const char* w : s.right_where) wheres.push_back(w);
            for (bool left : {false, true}) {
                std::string from = s.from;
                if (left) from.replace(from.find(" JOIN "), 6, " LEFT JOIN ");
                for (const char* w : wheres) {
                    // Every ORDER BY and LIMIT comes round over the WHEREs.
                    const char* order = orders[i % orders.size()];
                    const char* limit = limits[(i / orders.size()) % limits.size()];
                    const std::string items =
                        i % 3 == 0 ? std::string("*") : std::string("a.id, a.k, ") + s.right_items;
                    ++i;
                    out.push_back("SELECT " + items + " FROM " + from + " ON " + s.on +
                                  (*w ? std::string(" WHERE ") + w : std::string()) + order +
                                  limit);
                }
            }
        }
        return out;
    }

    void expect_same(const std::vector<std::string>& sqls, const std::string& label) {
        size_t nonempty = 0;
        for (const std::string& sql : sqls) {
            const std::string want = run(true, sql);
            EXPECT_EQ(run(false, sql), want) << label << ": " << sql;
            EXPECT_EQ(want.rfind("PARSE:", 0), std::string::npos) << sql << " " << want;
            if (want.find("\"rows\":[{") != std::string::npos) ++nonempty;
        }
        EXPECT_GT(nonempty, sqls.size() / 3) << label;  // the statements do find pairs
    }

    // Row i of each table: several rows per value, values in several
    // spellings and types, members missing or null.
    void fill() {
        const char* ks[] = {"1", "2", "3", "007", "-0", "5", "2", "9", "+3"};
        const char* ss[] = {"\"a\"",       "\"s1\"", "\"7\"", "\"b c\"", "\"q\\\"t\"",
                            "\"\\u00e9\"", "\"é\"",  "\"1\"", "\"\""};
        const char* ds[] = {"1.5", "1.50", "-0", "0.0", "2", "1e1", "7", "3", "-7.25"};
        for (int i = 0; i < 70; ++i) {
            const int id = (i * 37) % 70 - 15;
            const std::string key = std::to_string(id);
            std::string row = "{\"id\":" + key;
            if (i % 11 != 4) row += std::string(",\"k\":") + ks[i % 9];
            if (i % 13 != 6) row += std::string(",\"s\":") + ss[(i * 5) % 9];
            if (i % 7 != 2) row += std::string(",\"d\":") + ds[(i * 4) % 9];
            row += ",\"v\":" + std::to_string((i * 11) % 40 - 10) + "}";
            put("ta", key.c_str(), row.c_str());
        }
        for (int i = 0; i < 50; ++i) {
            const int id = (i * 23) % 50 - 8;
            const std::string key = std::to_string(id);
            std::string row = "{\"id\":" + key;
            if (i % 9 != 3) row += std::string(",\"k\":") + ks[(i * 2) % 9];
            if (i % 8 != 1) row += std::string(",\"s\":") + ss[(i * 7) % 9];
            if (i % 6 != 5) row += std::string(",\"d\":") + ds[(i * 5) % 9];
            row += ",\"w\":" + std::to_string(i % 4) + "}";
            put("tb", key.c_str(), row.c_str());
        }
        const char* codes[] = {"a", "s1", "7", "b c", "q\\\"t", "\\u00e9", "1", "-0", "3", "x"};
        const char* code_keys[] = {"a", "s1", "7", "b c", "q\"t", "\xc3\xa9", "1", "-0", "3", "x"};
        for (int i = 0; i < 10; ++i) {
            std::string row = std::string("{\"code\":\"") + codes[i] + "\",\"label\":\"l" +
                              std::to_string(i % 3) + "\",\"n\":" + std::to_string(i % 4) + "}";
            put("tc", code_keys[i], row.c_str());
        }
        for (int i = 0; i < 12; ++i) {
            const std::string key = std::to_string(i - 3);
            put("tt", key.c_str(),
                ("{\"id\":" + key + ",\"k\":" + std::to_string(i % 3) + "}").c_str());
        }
    }
};

TEST_F(JoinInPlace, AnswersAsTheCopyingJoinThroughWritesCheckpointAndRestart) {
    create_table("ta", "CREATE TABLE ta (id int PRIMARY KEY, k int, s string, d double, v int)");
    create_table("tb", "CREATE TABLE tb (id int PRIMARY KEY, k int, s string, d double, w int)");
    create_table("tc", "CREATE TABLE tc (code string PRIMARY KEY, label string, n int)");
    create_table("tt", "CREATE TABLE tt (id timestamp PRIMARY KEY, k int)");
    kt::add_index(table("tb"), "ix_k", "k", false);
    fill();
    const std::vector<std::string> sqls = statements();
    ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "after inserts"));

    // Updates that move rows between values, deletes, a re-insert.
    for (int id = -15; id < 55; id += 4) {
        const std::string key = std::to_string(id);
        if (id % 3 == 0)
            remove("ta", key.c_str());
        else
            put("ta", key.c_str(),
                ("{\"id\":" + key + ",\"k\":" + std::to_string(id % 4) + ",\"s\":\"a\"}").c_str());
    }
    remove("tb", "5");
    remove("tc", "7");
    put("tb", "5", R"({"id":5,"k":2,"s":"s1","d":2,"w":1})");
    ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "after updates and deletes"));

    checkpoint();
    ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "after a checkpoint"));
    put("ta", "500", R"({"id":500,"k":2,"s":"7","d":7,"v":500})");
    kt::restart();
    ASSERT_NO_FATAL_FAILURE(expect_same(sqls, "after a restart"));

    // One pair spelled out: the key look-up of each side.
    EXPECT_EQ(run(false, "SELECT a.id, b.id FROM ta a JOIN ta b ON a.id = b.id WHERE a.id = 500"),
              R"({"ok":true,"rows":[{"a.id":500,"b.id":500}]})");
}

}  // namespace
