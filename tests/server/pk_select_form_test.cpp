// The look-up by primary key that skips the parser (select_pk_form_match,
// select_pk_form_rows_json) against the parsed statement: the texts it takes,
// the query it builds (the parser's record, byte for byte), and the replies
// over tables keyed by every column type, with missing and deleted keys,
// keys with blanks and escapes, and the forms it leaves to the parser
// (projections, more conditions, LIMIT). Every reply and every error must be
// the same on both roads and on the path that copies rows out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "query/select_exec.h"
#include "query/select_parse.h"
#include "query/select_plan.h"
#include "storage/files/row_changes.h"
#include "storage/maps/ident.h"
#include "table_fixture.h"

namespace {

bool all_zero(const SelectQuery& q) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&q);
    for (size_t i = 0; i < sizeof q; ++i)
        if (p[i]) return false;
    return true;
}

TEST(PkSelectForm, TakesOnlyTheFormAndBuildsTheParsersQuery) {
    struct Case {
        const char* sql;
        bool form;
    } cases[] = {
        {"SELECT * FROM items WHERE id = 5", true},
        {"select * from items where id = 5", true},
        {"SeLeCt * FrOm items WhErE ID = 5", true},
        {"SELECT * FROM t_1 WHERE k_2 = -1.5e3", true},
        {"SELECT * FROM t WHERE id = +42", true},
        {"SELECT * FROM t WHERE id = abc", true},
        {"SELECT * FROM t WHERE id = 'a b  c'", true},
        {"SELECT * FROM t WHERE id = 'x LIMIT 1 AND y = 2'", true},
        {"SELECT * FROM t WHERE id = \"k1\"", true},
        {"SELECT * FROM t WHERE id = ''", true},
        {"SELECT * FROM t WHERE id = '\xc3\xa9'", true},
        {"SELECT * FROM _t WHERE _id = 1", true},
        // Left to the parser.
        {"SELECT * FROM t WHERE id = 5;", false},
        {"SELECT * FROM t WHERE id = 5 ", false},
        {" SELECT * FROM t WHERE id = 5", false},
        {"SELECT  * FROM t WHERE id = 5", false},
        {"SELECT * FROM t WHERE id=5", false},
        {"SELECT * FROM t WHERE id == 5", false},
        {"SELECT * FROM t WHERE id = 5 LIMIT 0", false},
        {"SELECT * FROM t WHERE id = 5 AND n = 1", false},
        {"SELECT id FROM t WHERE id = 5", false},
        {"SELECT * FROM t WHERE id >= 5", false},
        {"SELECT * FROM t WHERE id = 'a\\'b'", false},
        {"SELECT * FROM t WHERE id = 'a''b'", false},
        {"SELECT * FROM t WHERE id = 'a\"b'", false},
        {"SELECT * FROM t WHERE id = 'a\\nb'", false},
        {"SELECT * FROM t WHERE id = 'a\tb'", false},
        {"SELECT * FROM t WHERE id = 'open", false},
        {"SELECT * FROM t WHERE id = (5)", false},
        {"SELECT * FROM t WHERE id = =5", false},
        {"SELECT * FROM t WHERE id = AND", false},
        {"SELECT * FROM t WHERE id = ", false},
        {"SELECT * FROM db.t WHERE id = 1", false},
        {"SELECT * FROM 1t WHERE id = 1", false},
        {"SELECT * FROM where WHERE id = 1", false},
        {"SELECT * FROM t WHERE limit = 1", false},
        {"SELECT * FROM t WHERE \"id\" = 1", false},
        {"SELECT * FROM t JOIN u ON t.a = u.a WHERE id = 1", false},
        {"SELECT * FROM t WHERE\nid = 1", false},
    };
    std::unique_ptr<SelectQuery> parsed(new SelectQuery());
    std::unique_ptr<SelectQuery> built(new SelectQuery());
    for (const Case& c : cases) {
        PkSelectForm form;
        ASSERT_EQ(select_pk_form_match(c.sql, &form) == 1, c.form) << c.sql;
        if (!c.form) continue;
        char table[KYREL_IDENT_SIZE] = "", e[256] = "";
        ASSERT_EQ(parse_select_sql(c.sql, table, sizeof table, parsed.get(), e, sizeof e), 0)
            << c.sql << ": " << e;
        char checked[KYREL_IDENT_SIZE] = "";
        ASSERT_EQ(
            copy_ident_checked(checked, sizeof checked, form.table, IDENT_TABLE_NAME, e, sizeof e),
            0)
            << c.sql;
        EXPECT_STREQ(checked, table) << c.sql;
        ASSERT_TRUE(all_zero(*built)) << "left over before " << c.sql;
        select_pk_form_query(&form, built.get());
        EXPECT_EQ(memcmp(parsed.get(), built.get(), sizeof *built), 0) << c.sql;
        select_pk_form_query_clear(built.get());
    }
    EXPECT_TRUE(all_zero(*built));
}

class PkSelectFormReplies : public TableFixture {
  protected:
    void insert(const std::string& table, const std::string& row) {
        char e[256] = "";
        ASSERT_EQ(table_apply_insert(table.c_str(), ++seq_, row.c_str(), e, sizeof e), 0)
            << e << " " << row;
    }
    void remove(const std::string& table, const char* key) {
        char e[256] = "";
        ASSERT_EQ(table_apply_delete(table.c_str(), ++seq_, key, e, sizeof e), 0) << e;
    }
    static std::string reply(int rc, char* out, const char* e) {
        std::string r = rc == 0 ? std::string(out ? out : "(null)") : std::string("ERR:") + e;
        if (rc != 0 && out) r += " (and a reply)";
        free(out);
        return r;
    }
    // The parsed statement on the executor and on the path that copies rows.
    std::string parsed(const std::string& sql, bool copied) {
        std::unique_ptr<SelectQuery> q(new SelectQuery());
        char name[KYREL_IDENT_SIZE], e[256] = "";
        // A refusal reaches the client as the same error object whether the
        // parser or the executor gave it.
        if (parse_select_sql(sql.c_str(), name, sizeof name, q.get(), e, sizeof e) != 0)
            return std::string("ERR:") + e;
        char* out = nullptr;
        int rc = copied ? select_rows_json_copied(name, name, q.get(), &out, e, sizeof e)
                        : select_rows_json(name, name, q.get(), &out, e, sizeof e);
        return reply(rc, out, e);
    }
    // Every statement of the table answered on each road it may take; true
    // when the form took it.
    bool check_one(const std::string& sql) {
        const std::string want = parsed(sql, false);
        if (want.find("\"rows\":[{") != std::string::npos) ++found_;
        EXPECT_EQ(parsed(sql, true), want) << sql;
        PkSelectForm form;
        if (!select_pk_form_match(sql.c_str(), &form)) return false;
        ++fast_;
        char* out = nullptr;
        char e[256] = "";
        int rc = select_pk_form_rows_json(form.table, form.table, &form, &out, e, sizeof e);
        EXPECT_EQ(reply(rc, out, e), want) << sql;
        return true;
    }
    void check(const std::string& t, const std::vector<std::string>& sqls) {
        for (std::string sql : sqls) {
            for (size_t at; (at = sql.find("$T")) != std::string::npos;) sql.replace(at, 2, t);
            check_one(sql);
        }
    }
    uint64_t seq_ = 0;
    int fast_ = 0;
    int found_ = 0;  // replies holding a row
};

TEST_F(PkSelectFormReplies, SameBytesAsTheParsedStatementForEveryKeyType) {
    // Forms tried on every table: $K is replaced by each key literal.
    const std::vector<std::string> forms = {
        "SELECT * FROM $T WHERE id = $K",
        "SELECT * FROM $T WHERE ID = $K",
        "SELECT * FROM $T WHERE id = $K LIMIT 0",
        "SELECT * FROM $T WHERE id = $K LIMIT 1",
        "SELECT n FROM $T WHERE id = $K",
        "SELECT id, n, nope FROM $T WHERE id = $K",
        "SELECT * FROM $T WHERE id = $K AND n = 1",
        "SELECT * FROM $T WHERE id = $K AND n != 1",
        "SELECT * FROM $T WHERE n = 1 AND id = $K",
        "SELECT * FROM $T WHERE id = $K ORDER BY n",
        "SELECT COUNT(*) FROM $T WHERE id = $K",
        "SELECT * FROM $T WHERE id != $K",
    };
    struct KeyTable {
        int type;
        std::vector<std::string> rows;
        std::vector<const char*> deleted;  // stored key texts
        std::vector<std::string> literals;
    } tables[] = {
        {COL_TYPE_INT,
         {R"({"id":1,"n":1})", R"({"id":-7,"n":2})", R"({"id":42,"n":3})"},
         {"42"},
         {"1", "'1'", "\"1\"", "+1", "01", "-7", "42", "'42'", "9", "1.0", "x", "''", "null"}},
        {COL_TYPE_STRING,
         {R"({"id":"k1","n":1})", R"({"id":"a b  c","n":2})", R"({"id":"a\"b","n":3})",
          R"({"id":"a\\b","n":4})", R"({"id":"\u00e9","n":5})", R"({"id":"gone","n":6})",
          R"({"id":"","n":7})"},
         {"gone"},
         {"k1", "'k1'", "\"k1\"", "'a b  c'", "\"a b  c\"", "'a\\\"b'", "'a\\\\b'", "'\xc3\xa9'",
          "'gone'", "gone", "'nope'", "''", "K1", "'k1 '"}},
        {COL_TYPE_DOUBLE,
         {R"({"id":1.5,"n":1})", R"({"id":1000,"n":2})", R"({"id":-0.25,"n":3})"},
         {"-0.25"},
         {"1.5", "1.50", "'1.5'", "1e3", "1000", "-0.25", "2", "abc"}},
        {COL_TYPE_BOOL,
         {R"({"id":true,"n":1})", R"({"id":false,"n":2})"},
         {"false"},
         {"true", "TRUE", "'true'", "false", "1", "maybe"}},
        {COL_TYPE_TIMESTAMP,
         {R"({"id":1700000000,"n":1})", R"({"id":5,"n":2})"},
         {"5"},
         {"1700000000", "'1700000000'", "5", "6", "-1"}},
    };
    for (const KeyTable& kt : tables) {
        std::string t;
        make_table({{"id", kt.type, true}, {"n", COL_TYPE_INT, false}}, &t);
        for (const std::string& row : kt.rows) insert(t, row);
        for (const char* key : kt.deleted) remove(t, key);
        std::vector<std::string> sqls;
        for (const std::string& lit : kt.literals)
            for (std::string f : forms) {
                f.replace(f.find("$K"), 2, lit);
                sqls.push_back(f);
            }
        check(t, sqls);
    }
    // The road under test was taken, and not only by the first literal form.
    EXPECT_GT(fast_, 40);
    EXPECT_GT(found_, 40);
}

TEST_F(PkSelectFormReplies, OtherColumnsAndMissingTables) {
    std::string other;
    make_table({{"k", COL_TYPE_STRING, true}, {"id", COL_TYPE_INT, false}}, &other);
    insert(other, R"({"k":"a","id":1})");
    insert(other, R"({"k":"b","id":2})");
    check(other, {"SELECT * FROM $T WHERE id = 1", "SELECT * FROM $T WHERE k = a",
                  "SELECT * FROM $T WHERE nope = 1", "SELECT * FROM $T WHERE Id = 1"});
    // A table that is not there.
    check("absent", {"SELECT * FROM $T WHERE id = 1"});
    EXPECT_EQ(fast_, 5);
}

// The texts at the edges of the form and of the parser's bounds: a literal
// just within and just past the WHERE clause's bound, names at their bound,
// odd blanks, quotes and escapes. Each is answered alike by the road that
// skips the parser (when it takes the text) and by the parser; `form` says
// which texts the form takes, so that the bounds are tried on both roads.
TEST_F(PkSelectFormReplies, EdgesOfTheFormAnswerAsTheParserDoes) {
    std::string t;
    make_table({{"id", COL_TYPE_STRING, true}, {"n", COL_TYPE_INT, false}}, &t);
    // "id = '<key>'" is 1,023 bytes, the longest WHERE clause there is.
    const std::string at_bound(1016, 'k'), past_bound(1017, 'k');
    insert(t, R"({"id":"k1","n":1})");
    insert(t, "{\"id\":\"" + at_bound + "\",\"n\":2}");
    insert(t, "{\"id\":\"" + past_bound + "\",\"n\":3}");
    insert(t, R"({"id":"a'b","n":4})");
    const std::string name63(63, 'c'), name64(64, 'c');
    struct Case {
        std::string sql;
        bool form;
    } cases[] = {
        {"SELECT * FROM $T WHERE id = 'k1'", true},
        {"SELECT * FROM $T WHERE id = '" + at_bound + "'", true},
        {"SELECT * FROM $T WHERE id = '" + past_bound + "'", false},
        {"SELECT * FROM $T WHERE id = " + at_bound + "kk", true},
        {"SELECT * FROM $T WHERE id = " + past_bound + "kk", false},
        {"SELECT * FROM $T WHERE id = \"" + std::string(2000, 'k') + "\"", false},
        {"SELECT * FROM $T WHERE " + name63 + " = 1", true},
        {"SELECT * FROM $T WHERE " + name64 + " = 1", false},
        {"SELECT * FROM " + name63 + " WHERE id = 1", true},
        {"SELECT * FROM " + name64 + " WHERE id = 1", false},
        {"SELECT * FROM $T WHERE id = 'k1' ", false},
        {"SELECT * FROM $T WHERE id = 'k1';", false},
        {"SELECT * FROM $T  WHERE id = 'k1'", false},
        {"SELECT * FROM $T WHERE id =  'k1'", false},
        {"SELECT * FROM $T\tWHERE id = 'k1'", false},
        {"select * from $T where id = k1", true},
        {"SELECT * FROM $T WHERE id = \"k1\"", true},
        {"SELECT * FROM $T WHERE id = ''", true},
        {"SELECT * FROM $T WHERE id = 'a\\'b'", false},
        {"SELECT * FROM $T WHERE id = \"a'b\"", false},
        {"SELECT * FROM $T WHERE id = 'k1\\n'", false},
        {"SELECT * FROM $T WHERE id = 'x LIMIT 2 OFFSET 2'", true},
        {"SELECT * FROM $T WHERE id = 'k1' LIMIT 2 OFFSET 2", false},
        {"SELECT * FROM $T WHERE id = --1", true},
        {"SELECT * FROM $T WHERE id = 1.2.3", true},
    };
    for (Case c : cases) {
        for (size_t at; (at = c.sql.find("$T")) != std::string::npos;) c.sql.replace(at, 2, t);
        EXPECT_EQ(check_one(c.sql), c.form) << c.sql.substr(0, 80);
    }
    EXPECT_GE(found_, 3);
}

}  // namespace
