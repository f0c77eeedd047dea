// INSERT statements read straight into stored rows, against the road they
// replace (row objects written as JSON, then validated, made canonical and
// keyed): the same answer, the same row bytes and keys, for every statement
// of a table of cases over tables of every column type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/owned.h"
#include "exec/row_statements.h"
#include "exec/session_scope.h"
#include "query/ddl_parse.h"
#include "query/insert_parse.h"
#include "query/session.h"
#include "storage/files/row_changes.h"
#include "storage_fixture.h"
#include "table_fixture.h"

namespace {

// Every statement runs against every table below; " T " stands for the table.
const std::vector<std::string> kTables = {
    "CREATE TABLE T (id int PRIMARY KEY, d double, b bool, ts timestamp, s text)",
    "CREATE TABLE T (k text PRIMARY KEY, n int)",
    "CREATE TABLE T (x double PRIMARY KEY, y bool)",
    "CREATE TABLE T (f bool PRIMARY KEY, s text)",
};

const std::vector<std::string> kStatements = {
    // every type, and their canonical forms
    "INSERT INTO T VALUES (1, 1.5, true, 1700000000, 'a')",
    "INSERT INTO T VALUES (007, +2.50, TRUE, -0, 'b'), (+8, 1e3, 0, 12, \"c\")",
    "INSERT INTO T VALUES (-9223372036854775808, -0.0, FALSE, 9223372036854775807, '')",
    "INSERT INTO T VALUES (1, 00.5e+2, 1, 1, 'x'); trailing text",
    "INSERT INTO T VALUES (1, .5, false, 2, 'y'),",
    "INSERT INTO T VALUES(1,2,true,3,'z')",
    "insert into T values (1, 1E-3, True, 4, 'w')",
    "INSERT INTO T VALUES ('a', 1)",
    "INSERT INTO T VALUES (\"a\\u0009b\", 2), ('c''d', 3)",
    "INSERT INTO T VALUES (1.5, true), (-2, 0), (1e300, 1)",
    "INSERT INTO T VALUES (true, 'yes'), (0, 'no')",
    "INSERT INTO T VALUES (1, 'x')",
    // quotes and escapes in strings
    "INSERT INTO T VALUES (2, 1, true, 1, 'it''s')",
    "INSERT INTO T VALUES (3, 1, true, 1, 'a\\'b\\\\c\\nd\\te\\q')",
    "INSERT INTO T VALUES (4, 1, true, 1, '\"quoted\", {braces}: [x]')",
    "INSERT INTO T VALUES (5, 1, true, 1, 'a,b'), (6, 2, false, 2, '(p)')",
    "INSERT INTO T VALUES (7, 1, true, 1, \"\\u00e9\\\"x\")",
    "INSERT INTO T VALUES ('k\\'1', 1), ('k\\\\2', 2), ('\\u0041', 3)",
    "INSERT INTO T VALUES ('\\\\', 1)",
    "INSERT INTO T VALUES ('del\x7f', 1), ('\xc3\xa9t\xc3\xa9', 2), ('a\tb', 3), ('a\"b', 4)",
    "INSERT INTO T VALUES (' padded ', 1), ('', 2), ('\xff', 3), ('ctl\x01', 4)",
    "INSERT INTO T VALUES (\"\\ud800\", 1)",
    "INSERT INTO T VALUES (\"bad\\x\", 1)",
    // a key repeated within the statement, as written or once made canonical,
    // among a few rows and among many
    "INSERT INTO T VALUES (9, 1, true, 1, 'a'), (009, 2, false, 2, 'b')",
    "INSERT INTO T VALUES (11, 1, true, 1, 'r'), (12, 1, true, 1, 'r'), (13, 1, true, 1, 'r'), (14, 1, true, 1, 'r'), (15, 1, true, 1, 'r'), (16, 1, true, 1, 'r'), (17, 1, true, 1, 'r'), (18, 1, true, 1, 'r'), (19, 1, true, 1, 'r'), (20, 1, true, 1, 'r'), (21, 1, true, 1, 'r'), (22, 1, true, 1, 'r'), (23, 1, true, 1, 'r'), (24, 1, true, 1, 'r'), (25, 1, true, 1, 'r'), (26, 1, true, 1, 'r'), (27, 1, true, 1, 'r'), (28, 1, true, 1, 'r'), (29, 1, true, 1, 'r'), (30, 1, true, 1, 'r'), (30, 2, false, 2, 'again')",
    "INSERT INTO T VALUES (11, 1, true, 1, 'r'), (12, 1, true, 1, 'r'), (13, 1, true, 1, 'r'), (14, 1, true, 1, 'r'), (15, 1, true, 1, 'r'), (16, 1, true, 1, 'r'), (17, 1, true, 1, 'r'), (18, 1, true, 1, 'r'), (19, 1, true, 1, 'r'), (20, 1, true, 1, 'r'), (21, 1, true, 1, 'r'), (22, 1, true, 1, 'r'), (23, 1, true, 1, 'r'), (24, 1, true, 1, 'r'), (25, 1, true, 1, 'r'), (26, 1, true, 1, 'r'), (27, 1, true, 1, 'r'), (28, 1, true, 1, 'r'), (29, 1, true, 1, 'r'), (30, 1, true, 1, 'r')",
    // nulls
    "INSERT INTO T VALUES (1, null, null, null, null)",
    "INSERT INTO T VALUES (null, 1, true, 1, 'a')",
    "INSERT INTO T (id, s) VALUES (1, NULL)",
    "INSERT INTO T VALUES (NULL, 1)",
    "INSERT INTO T VALUES ('null', null)",
    // values a type refuses
    "INSERT INTO T VALUES (0x10, 1, true, 1, 'a')",
    "INSERT INTO T VALUES (1, 0x10, true, 1, 'a')",
    "INSERT INTO T VALUES (1, nan, true, 1, 'a')",
    "INSERT INTO T VALUES (1, inf, true, 1, 'a')",
    "INSERT INTO T VALUES (1, -Infinity, true, 1, 'a')",
    "INSERT INTO T VALUES (1, 1e999, true, 1, 'a')",
    "INSERT INTO T VALUES (99999999999999999999, 1, true, 1, 'a')",
    "INSERT INTO T VALUES (1.5, 1, true, 1, 'a')",
    "INSERT INTO T VALUES (1, 1, yes, 1, 'a')",
    "INSERT INTO T VALUES (1, 1, 2, 1, 'a')",
    "INSERT INTO T VALUES (1, 1, true, '2024-01-01', 'a')",
    "INSERT INTO T VALUES (1, 1, true, 1, unquoted)",
    "INSERT INTO T VALUES (1, 1e, true, 1, 'a')",
    "INSERT INTO T VALUES (1, 1.2.3, true, 1, 'a')",
    "INSERT INTO T VALUES (12abc, 1, true, 1, 'a')",
    "INSERT INTO T VALUES (1, 1, true, 1, 'a'), (2, bad, true, 1, 'b')",
    "INSERT INTO T VALUES (1, bad, true, 1, 'a'), (2, 1, true, 1, 'b'",
    "INSERT INTO T VALUES (bad, 1, true, 1, 'a'), (2, 1, x:y, 1, 'b')",
    "INSERT INTO T VALUES (1, 'one')",
    "INSERT INTO T VALUES (nan, true)",
    "INSERT INTO T VALUES ('a', 1.5)",
    // columns named, missing, unknown, repeated; wrong counts
    "INSERT INTO T (s, id) VALUES ('a', 1)",
    "INSERT INTO T (ID, S) VALUES (1, 'a')",
    "INSERT INTO T (\"id\", 'd') VALUES (1, 2)",
    "INSERT INTO T (d) VALUES (1)",
    "INSERT INTO T (n) VALUES (1)",
    "INSERT INTO T (y) VALUES (true)",
    "INSERT INTO T (s) VALUES ('a')",
    "INSERT INTO T (d, b) VALUES (bad, 1)",
    "INSERT INTO T (id, nope) VALUES (1, 2)",
    "INSERT INTO T (id, id) VALUES (1, 2)",
    "INSERT INTO T (id) VALUES (1, 2)",
    "INSERT INTO T (id, s) VALUES (1)",
    "INSERT INTO T (k, n) VALUES ('a', 1), ('b')",
    "INSERT INTO T VALUES (1, 2)",
    "INSERT INTO T VALUES (1, 2, 3, 4, 5, 6)",
    "INSERT INTO T VALUES (1, , true, 1, 'a')",
    "INSERT INTO T VALUES ()",
    // duplicate keys in a batch, and a key over 2047 bytes
    "INSERT INTO T VALUES (1, 1, true, 1, 'a'), (01, 2, false, 2, 'b')",
    "INSERT INTO T VALUES ('a', 1), ('a', 2)",
    "INSERT INTO T VALUES (1.0, true), (1, false)",
    "INSERT INTO T VALUES (true, 'a'), (1, 'b')",
    "INSERT INTO T VALUES ('" + std::string(2048, 'k') + "', 1)",
    "INSERT INTO T VALUES ('" + std::string(2047, 'k') + "', 1)",
    // the shapes read in one walk, at their edges: blanks, signs, leading
    // zeros, digit counts, plain and multi-byte text, and the forms just
    // past them that the walk leaves to the general reader
    "INSERT INTO T VALUES ( 1 ,2.25,  true , 17 , 'plain text' ) , (2,-0.0,FALSE,-0,'x'),(3,+.5,tRuE,+0,\"dq 'single' inside\") ;  ",
    "INSERT INTO T VALUES (123456789012345678, 5., false, -999999999999999999, 'a'), (-000000000000000001, -.25, 0, 1, 'b')",
    "INSERT INTO T VALUES (1234567890123456789, 1, true, 1, 'a')",
    "INSERT INTO T VALUES (1, " + std::string(300, '9') + ".5, true, 1, 'a'), (2, -" + std::string(301, '0') + "1, true, 1, 'b')",
    "INSERT INTO T VALUES (1, " + std::string(301, '9') + ", true, 1, 'a')",
    "INSERT INTO T VALUES (1, 0007.250, true, 1, 'a'), (2, -00.0, false, 2, 'b')",
    "INSERT INTO T VALUES (1, 0007.250, true, 1, 'a'), (2, 1.5e2, false, 2, 'b')",
    "INSERT INTO T VALUES (1, 1, 'true', 1, 'a')",
    "INSERT INTO T VALUES ('5', 1, true, 1, 'a')",
    "INSERT INTO T VALUES (1, 1, true, 1, 5)",
    "INSERT INTO T VALUES (1, 1, true, 1, 'a';)",
    "INSERT INTO T VALUES (1, 1, true, 1, 'a' 'b')",
    "INSERT INTO T VALUES (1, 1, true, 1, 'x\"y'), (2, 1, true, 1, \"a\"\"b\")",
    "INSERT INTO T VALUES (1, 1, true, 1, '\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e'), (2, 1, true, 1, '\xc3(')",
    "INSERT INTO T VALUES (1, 1, true, 1, '\xc0\x80'), (2, 1, true, 1, '\xed\xa0\x80')",
    "INSERT INTO T VALUES ('\xe2\x82\xac', 1), ('\xf0\x9d\x84\x9e', 2), (\"\xc3\xa9\", 3)",
    "INSERT INTO T VALUES (' ', 1), ('', 2), ('a b', 3)",
    "INSERT INTO T VALUES (-0.0, true), (+1.50, false), (.5, 1), (2., 0)",
    "INSERT INTO T VALUES (1, 1, true, 1, '" + std::string(4078, 'p') + "')",
    "INSERT INTO T VALUES (1, 1, true, 1, '" + std::string(4079, 'p') + "')",
    "INSERT INTO T (id, s) VALUES (1, 'a'), (2, 'b')",
    "INSERT INTO T (s, ts, Id) VALUES ('a', 5, 1)",
    "INSERT INTO T (n, K) VALUES (1, 'a'), (2, 'b')",
    "INSERT INTO T (s, f) VALUES ('a', TRUE)",
    "INSERT INTO T (id, d) VALUES (1, 2), (3)",
    "INSERT INTO T VALUES (1,1,true,1,'a'),(2,2,false,2,'b'),(1,3,true,3,'c')",
    // the statement's text
    "INSERT INTO T VALUES 1, 2",
    "INSERT INTO T VALUES (1, 'a'",
    "INSERT INTO T VALUES (1, 'a') x",
    "INSERT INTO T VALUES (1, 'a') (2, 'b')",
    "INSERT INTO T (id VALUES (1)",
    "INSERT INTO T (id) x VALUES (1)",
    "INSERT INTO T",
    "INSERT T VALUES (1)",
    "INSERT INTO VALUES (1)",
    "INSERT INTO T VALUES (" + std::string(4100, '1') + ")",
};

std::string with_table(std::string sql, const std::string& name) {
    for (size_t at; (at = sql.find(" T ")) != std::string::npos;)
        sql.replace(at, 3, " " + name + " ");
    return sql;
}

// What one statement gave: "error: <message>", or per row "key|row;".
std::string rows_text(const std::vector<std::string>& keys, const std::vector<std::string>& rows) {
    std::string out;
    for (size_t i = 0; i < rows.size(); i++) out += keys[i] + "|" + rows[i] + ";";
    return out;
}

// The road replaced: row objects, then each made canonical and keyed.
std::string through_json(const char* text, const TableSchema* schema) {
    char err[256] = "", table[130];
    StringArray rows;
    if (parse_insert_sql_multi_normalized(text, table, sizeof table, &rows.items, &rows.count,
                                          schema, err, sizeof err) != 0)
        return "error: " + std::string(err);
    std::vector<std::string> canon(rows.count), keys(rows.count);
    for (int i = 0; i < rows.count; i++) {
        if (row_canonical_with_key(schema, rows.items[i], &canon[i], &keys[i], err, sizeof err) !=
            0)
            return "error: " + std::string(err);
    }
    return rows_text(keys, canon);
}

std::string straight(const char* text, const TableSchema* schema) {
    char err[256] = "";
    InsertVersions v;
    if (parse_insert_versions_normalized(text, schema, &v, err, sizeof err) != 0) {
        EXPECT_TRUE(v.rows.empty());
        return "error: " + std::string(err);
    }
    std::vector<std::string> keys, rows;
    std::string room;
    for (const VersionedRow* r : v.rows) {
        const char* text = versioned_row_text(r, &room);
        EXPECT_NE(text, nullptr);
        if (!text) continue;
        EXPECT_EQ(versioned_row_charge(r), versioned_row_mem_size(versioned_row_key(r), text));
        keys.emplace_back(versioned_row_key(r));
        rows.emplace_back(text);
    }
    return rows_text(keys, rows);
}

TEST(InsertStoredRows, StatementsReadStraightMatchTheRowObjectRoad) {
    for (const std::string& create : kTables) {
        TableSchema schema{};
        char err[256] = "";
        ASSERT_EQ(parse_create_table_sql(with_table(create, "t").c_str(), &schema, err, sizeof err),
                  0)
            << err;
        for (const std::string& sql : kStatements) {
            CStr text(sql_dup_normalized_dynamic(with_table(sql, "t").c_str(), err, sizeof err));
            ASSERT_TRUE(text) << err;
            EXPECT_EQ(straight(text.get(), &schema), through_json(text.get(), &schema))
                << create << "\n"
                << sql;
        }
    }
}

// The index values worked out from the value spans the one-pass reader
// hands over are, value for value and message for message, those worked out
// by finding each column in the row text: every column alone, plain and
// unique, all of them together, and a column the table lacks.
TEST(InsertStoredRows, IndexValuesFromTheReadersSpansMatchThoseFoundInTheText) {
    for (const std::string& create : kTables) {
        int walked = 0;
        TableSchema schema{};
        char err[256] = "";
        ASSERT_EQ(parse_create_table_sql(with_table(create, "t").c_str(), &schema, err, sizeof err),
                  0)
            << err;
        std::vector<IndexDef> defs;
        std::vector<std::string> names;
        std::vector<const char*> all;
        for (int c = 0; c < schema.column_count; c++) {
            const char* col = schema.columns[c].name;
            defs.push_back(make_index_def(("i_" + std::string(col)).c_str(), {col}, false));
            defs.push_back(make_index_def(("u_" + std::string(col)).c_str(), {col}, true));
            all.push_back(col);
        }
        std::reverse(all.begin(), all.end());
        defs.push_back(make_index_def("u_all", all, true));
        defs.push_back(make_index_def("i_nope", {"nope"}, false));
        for (const std::string& sql : kStatements) {
            CStr text(sql_dup_normalized_dynamic(with_table(sql, "t").c_str(), err, sizeof err));
            ASSERT_TRUE(text) << err;
            InsertVersions v;
            if (parse_insert_versions_normalized(text.get(), &schema, &v, err, sizeof err) != 0 ||
                v.spans.empty())
                continue;
            walked++;
            const int n = (int)v.rows.size();
            ASSERT_EQ(v.spans.size(), (size_t)n * (size_t)schema.column_count) << sql;
            RowTextKeep keep;  // every row's text at once, for the whole batch
            std::vector<const char*> rows;
            for (const VersionedRow* r : v.rows) {
                rows.push_back(keep.text(r));
                ASSERT_NE(rows.back(), nullptr) << sql;
            }
            RowIndexValues found, spanned;
            ASSERT_EQ(row_index_values_compute(&schema, defs.data(), (int)defs.size(),
                                               rows.data(), n, &found),
                      0);
            ASSERT_EQ(row_index_values_compute(&schema, defs.data(), (int)defs.size(),
                                               rows.data(), n, &spanned, v.spans.data()),
                      0);
            for (int r = 0; r < n; r++) {
                for (int i = 0; i < (int)defs.size(); i++) {
                    const char *a = nullptr, *b = nullptr;
                    int ra = found.full_value(r, i, &a), rb = spanned.full_value(r, i, &b);
                    EXPECT_EQ(std::to_string(ra) + (ra == 1 ? "" : a),
                              std::to_string(rb) + (rb == 1 ? "" : b))
                        << create << "\n" << sql << "\n" << defs[i].name;
                    ra = found.unique_value(r, i, &a);
                    rb = spanned.unique_value(r, i, &b);
                    EXPECT_EQ(std::to_string(ra) + (ra == 1 ? "" : a),
                              std::to_string(rb) + (rb == 1 ? "" : b))
                        << create << "\n" << sql << "\n" << defs[i].name;
                }
            }
        }
        // A walk that stopped handing spans over would leave this unchecked.
        EXPECT_GT(walked, 0) << create;
    }
}

// The same statements run as requests, one after another into one table
// each way, so keys already stored and keys repeated in a batch are met: the
// same replies, and in the end the same stored rows.
class InsertStoredRowsRun : public kt::StorageTest {
  protected:
    void SetUp() override {
        kt::StorageTest::SetUp();
        strcpy(session_.current_database, "default");
    }

    // Runs the statement and frees it: the reply, or "error: " and the message.
    std::string run(RowStatement* st) {
        char* out = nullptr;
        char e[256] = "";
        int rc = exec_row_statement(&session_, st, nullptr, &out, e, sizeof e);
        row_statement_free(st);
        std::string r = rc == 0 && out ? std::string(out) : "error: " + std::string(e);
        free(out);
        return r;
    }
    std::string run_straight(const std::string& sql) {
        return run(row_statement_insert_sql(&session_, sql.c_str(), nullptr));
    }

    std::string run_through_json(Table* t, const std::string& sql) {
        char err[256] = "", table[130];
        StringArray rows;
        if (parse_insert_sql_multi(sql.c_str(), table, sizeof table, &rows.items, &rows.count,
                                   &t->schema, err, sizeof err) != 0)
            return "error: " + std::string(err);
        if (change_insert_rows(t, rows.items, rows.count, ChangeRules(), err, sizeof err) != 0)
            return "error: " + std::string(err);
        return "{\"ok\":true,\"inserted\":" + std::to_string(rows.count) + "}";
    }

    // Every version of the chain, oldest first, without sequence numbers.
    std::string stored(Table* t) {
        std::vector<std::string> parts;
        std::string room;
        RwReadGuard g(&t->lock);
        for (const VersionedRow* v = t->rows; v; v = v->next) {
            const char* text = versioned_row_text(v, &room);
            parts.push_back(std::string(versioned_row_key(v)) + "|" + (text ? text : "-"));
        }
        std::string out;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += *it + ";";
        return out;
    }

    Session session_{};
};

TEST_F(InsertStoredRowsRun, RequestsAnswerAndStoreAsTheRowObjectRoad) {
    int n = 0;
    for (const std::string& create : kTables) {
        const std::string a = "s" + std::to_string(++n), b = "j" + std::to_string(n);
        create_table(a.c_str(), with_table(create, a).c_str());
        create_table(b.c_str(), with_table(create, b).c_str());
        Table* ta = table(a.c_str());
        Table* tb = table(b.c_str());
        ASSERT_TRUE(ta && tb);
        for (const std::string& sql : kStatements) {
            const std::string via_json = run_through_json(tb, with_table(sql, b));
            EXPECT_EQ(run_straight(with_table(sql, a)), via_json) << create << "\n" << sql;
        }
        EXPECT_EQ(stored(ta), stored(tb)) << create;
        EXPECT_NE(stored(ta), "") << create;
    }
}

// A table resolved and its shape are kept between statements only while no
// shape changed: a drop, a new table of the same name, an ALTER and an index
// added are each seen by the next resolution.
TEST_F(InsertStoredRowsRun, KeptTablesFollowEveryShapeChange) {
    create_table("kept", "CREATE TABLE kept (id int PRIMARY KEY, c int)");
    char e[256] = "";
    SessionTable st;
    ASSERT_EQ(session_table_resolve(&session_, "kept", TableUse::Change, &st, e, sizeof e), 0) << e;
    Table* first = st.table;
    std::shared_ptr<const TableShape> shape = session_table_shape(first);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->schema.column_count, 2);
    EXPECT_EQ(session_table_shape(first), shape);  // kept while nothing changed

    ASSERT_EQ(ddl_alter_table_from_sql("kept", "ALTER TABLE kept ADD COLUMN d int", 0, e, sizeof e),
              0)
        << e;
    std::shared_ptr<const TableShape> altered = session_table_shape(first);
    ASSERT_TRUE(altered);
    EXPECT_EQ(altered->schema.column_count, 3);
    EXPECT_EQ(shape->schema.column_count, 2);  // a shape read earlier never changes

    kt::add_index(first, "kept_c", "c", false);
    std::shared_ptr<const TableShape> indexed = session_table_shape(first);
    ASSERT_TRUE(indexed);
    EXPECT_EQ(indexed->index_count, 1);

    ASSERT_GE(table_drop_internal("kept", 0, e, sizeof e), 0) << e;
    EXPECT_EQ(session_table_resolve(&session_, "kept", TableUse::Change, &st, e, sizeof e), -1);
    EXPECT_STREQ(e, "table not found");

    create_table("kept", "CREATE TABLE kept (id int PRIMARY KEY)");
    ASSERT_EQ(session_table_resolve(&session_, "kept", TableUse::Change, &st, e, sizeof e), 0) << e;
    EXPECT_NE(st.table, first);
    std::shared_ptr<const TableShape> fresh = session_table_shape(st.table);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->schema.column_count, 1);
    EXPECT_EQ(fresh->index_count, 0);
}

}  // namespace

namespace {

// Inserts into tables with indexes (unique ones among them), so the keys'
// hashes and index values worked out in the read-ahead are used: the same
// replies, rows, index maps and index files as the road that works them out
// on the commit side.
class InsertPrework : public InsertStoredRowsRun {
  protected:
    void make_indexed(const char* internal) {
        create_table(internal, with_table(kTables[0], internal).c_str());
        Table* t = table(internal);
        ASSERT_TRUE(t);
        kt::add_index(t, "u_s", "s", true);
        kt::add_index(t, "i_d", "d", false);
        kt::add_index(t, "u_ts", "ts", true);
    }
    // Per live key, its value in every index map; then every index file.
    std::string indexes(Table* t) {
        std::string out;
        RwReadGuard g(&t->lock);
        for (const VersionedRow* v = t->rows; v; v = v->next) {
            if (pk_latest_map_get(t, versioned_row_key(v)) != v || versioned_row_deleted(v))
                continue;
            out += std::string(versioned_row_key(v)) + ":";
            for (int i = 0; i < t->index_count; i++) {
                const char* value = sec_index_map_get_value(&t->sec_maps[i], versioned_row_key(v));
                out += std::string(value ? value : "-") + ",";
            }
            out += ";";
        }
        for (int i = 0; i < t->index_count; i++) {
            char path[512];
            table_index_file_path(t->schema.name, t->indexes[i].name, path, sizeof path);
            out += "\n" + kt::read_file(path);
        }
        return out;
    }
    // A statement read ahead now, to be run later.
    RowStatement* read_ahead(const std::string& sql) {
        RowStatement* st = row_statement_insert_sql(&session_, sql.c_str(), nullptr);
        EXPECT_TRUE(st);
        return st;
    }
    void swap_unique_index(Table* t, const char* drop, const char* add, const char* column) {
        char e[256] = "";
        ASSERT_EQ(table_drop_index_internal(t->schema.name, drop, 0, nullptr, e, sizeof e), 0) << e;
        kt::add_index(t, add, column, true);
    }
};

TEST_F(InsertPrework, IndexedTablesAnswerAsTheRowObjectRoad) {
    make_indexed("pa");
    make_indexed("pb");
    Table* ta = table("pa");
    Table* tb = table("pb");
    for (const std::string& sql : kStatements) {
        const std::string via_json = run_through_json(tb, with_table(sql, "pb"));
        EXPECT_EQ(run_straight(with_table(sql, "pa")), via_json) << sql;
    }
    EXPECT_EQ(stored(ta), stored(tb));
    EXPECT_NE(stored(ta), "");
    EXPECT_EQ(indexes(ta), indexes(tb));
}

// A shape change lands between an INSERT's read-ahead and its turn (as when
// it was queued before the INSERT): the index at position 0 is replaced by
// one over another column, so the index count is the same but every value
// worked out ahead is wrong. The commit side works them out again and
// answers, and keeps its maps, for the shape it finds.
TEST_F(InsertPrework, ShapeChangeAfterTheReadAheadIsSeen) {
    create_table("sc", "CREATE TABLE sc (id int PRIMARY KEY, a text, b text)");
    Table* t = table("sc");
    ASSERT_TRUE(t);
    kt::add_index(t, "u_a", "a", true);
    ASSERT_EQ(run_straight("INSERT INTO sc VALUES (1, 'x', 'y')"), "{\"ok\":true,\"inserted\":1}");

    // Read ahead under u_a, where it is new; u_b then refuses it.
    RowStatement* st = read_ahead("INSERT INTO sc VALUES (2, 'x2', 'y')");
    swap_unique_index(t, "u_a", "u_b", "b");
    EXPECT_EQ(run(st), "error: unique index 'u_b' violation");

    // Read ahead under u_b, which refuses it; u_a then takes it.
    st = read_ahead("INSERT INTO sc VALUES (3, 'n', 'y')");
    swap_unique_index(t, "u_b", "u_a", "a");
    EXPECT_EQ(run(st), "{\"ok\":true,\"inserted\":1}");
    RwReadGuard g(&t->lock);
    const char* value = sec_index_map_get_value(&t->sec_maps[0], "3");
    EXPECT_STREQ(value ? value : "-", "\"n\"");
}

// The same below the statements: a prework for a shape that changed since
// is handed to the change road, which drops what no longer stands. Without
// that the stale values would pass the unique check and enter the map.
TEST_F(InsertPrework, ChangeRoadDropsThePreworkOfAnOlderShape) {
    create_table("pw", "CREATE TABLE pw (id int PRIMARY KEY, a text, b text)");
    Table* t = table("pw");
    ASSERT_TRUE(t);
    kt::add_index(t, "u_a", "a", true);
    ASSERT_EQ(run_straight("INSERT INTO pw VALUES (1, 'x', 'y')"), "{\"ok\":true,\"inserted\":1}");
    struct Case {
        const char* row;
        const char* drop;
        const char* add;
        const char* column;
        const char* want;  // "" for success
    } cases[] = {
        {"{\"id\":2,\"a\":\"x2\",\"b\":\"y\"}", "u_a", "u_b", "b", "unique index 'u_b' violation"},
        {"{\"id\":3,\"a\":\"n\",\"b\":\"y\"}", "u_b", "u_a", "a", ""},
    };
    for (const Case& c : cases) {
        std::string canon, key;
        char e[256] = "";
        ASSERT_EQ(row_canonical_with_key(&t->schema, c.row, &canon, &key, e, sizeof e), 0) << e;
        VersionedRow* v = versioned_row_new(0, key.c_str(), canon.c_str(), 0);
        ASSERT_TRUE(v);
        RowPrework prework;
        row_prework_compute(&t->schema, t->indexes, t->index_count, table_shapes_generation(), &v,
                            1, &prework);
        ASSERT_FALSE(prework.index_values.empty());
        swap_unique_index(t, c.drop, c.add, c.column);
        int rc;
        {
            KyMutexLock cp(g_checkpoint_lock);
            rc = change_insert_versions_locked(t, &v, 1, ChangeRules(), e, sizeof e, &prework);
        }
        EXPECT_EQ(rc == 0 ? "" : std::string(e), c.want) << c.row;
    }
    RwReadGuard g(&t->lock);
    const char* value = sec_index_map_get_value(&t->sec_maps[0], "3");
    EXPECT_STREQ(value ? value : "-", "\"n\"");
}

}  // namespace
