// SELECT execution on in-process tables: the key look-up, WHERE evaluation by
// type and operator, LIMIT, streaming and projection, and the index paths
// (composite prefix, index file, values an index cannot hold).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text_util.h"
#include "query/select_exec.h"
#include "query/select_parse.h"
#include "storage/files/index_file.h"
#include "storage/files/row_changes.h"
#include "storage/table/index_values.h"
#include "storage/table/table_maps.h"
#include "table_fixture.h"

namespace {

// Fixture for SELECT tests: tables come from TableFixture, rows go in through table_apply_insert,
// and queries run through parse_select_sql and then select_rows_json, as a client request would.
class SelectExec : public TableFixture {
  protected:
    // Each insert takes the next sequence number through the pre-increment, so the first row gets
    // seq 1. A rejected row fails the test fatally, with the error text and the row.
    void insert(const std::string& table, const std::string& row) {
        char e[256] = "";
        ASSERT_EQ(table_apply_insert(table.c_str(), ++seq_, row.c_str(), e, sizeof e), 0)
            << e << " " << row;
    }
    // The reply text, or "ERR:<message>".
    std::string run(const std::string& table, const std::string& sql) {
        SelectQuery q;
        char name[64], e[256] = "";
        std::string full = sql;
        // Only the first "$T" is replaced by the generated table name. Literal table names in the
        // SQL, such as "x", are left alone.
        size_t at = full.find("$T");
        if (at != std::string::npos) full.replace(at, 2, table);
        // A parse failure comes back as "PARSE:" rather than "ERR:", so tests can tell a rejected
        // statement from one that failed while running.
        if (parse_select_sql(full.c_str(), name, sizeof name, &q, e, sizeof e) != 0)
            return std::string("PARSE:") + e;
        char* out = nullptr;
        // On failure the executor must leave the output pointer null. The check confirms that no
        // reply buffer was handed out.
        if (select_rows_json(table.c_str(), name, &q, &out, e, sizeof e) != 0) {
            EXPECT_EQ(out, nullptr);
            return std::string("ERR:") + e;
        }
        std::string r(out);
        // The reply is heap memory owned by the caller. It is copied into r first, then released
        // with free.
        free(out);
        return r;
    }
    // Returns only the row list. rfind(head, 0) is a starts-with test, and the final two
    // characters "]}" are cut. Example: {"ok":true,"table":"t","rows":[{"id":"k1"}]} gives
    // {"id":"k1"}. Error and parse replies don't start with head, so they pass through unchanged.
    std::string rows(const std::string& table, const std::string& sql) {
        std::string r = run(table, sql);
        std::string head = "{\"ok\":true,\"table\":\"" + table + "\",\"rows\":[";
        if (r.rfind(head, 0) != 0) return r;
        return r.substr(head.size(), r.size() - head.size() - 2);
    }
    // One counter is shared by inserts and deletes, so every change in a test gets a higher seq
    // than the one before.
    uint64_t seq_ = 0;
};

TEST_F(SelectExec, PrimaryKeyLookupReturnsStoredTextInEveryLiteralForm) {
    std::string t;
    make_table({{"id", COL_TYPE_STRING, true}, {"n", COL_TYPE_INT, false}}, &t);
    insert(t, R"({"id":"k1","n":1})");
    insert(t, R"({"id":"a\"b","n":2})");
    insert(t, R"({"id":"k3","n":3})");
    char e[256];
    // Deleting k3 with a later seq makes the 'k3' case below expect no row, even though an insert
    // for it exists.
    ASSERT_EQ(table_apply_delete(t.c_str(), ++seq_, "k3", e, sizeof e), 0) << e;

    struct Case {
        const char* sql;
        const char* rows;
    } cases[] = {
        {"SELECT * FROM $T WHERE id = 'k1'", R"({"id":"k1","n":1})"},
        {"SELECT * FROM $T WHERE id = \"k1\"", R"({"id":"k1","n":1})"},
        {"SELECT * FROM $T WHERE id = k1", R"({"id":"k1","n":1})"},
        {"SELECT * FROM $T WHERE id = 'a\"b'", R"({"id":"a\"b","n":2})"},
        {"SELECT * FROM $T WHERE id = 'a\\\"b'", R"({"id":"a\"b","n":2})"},
        {"SELECT n FROM $T WHERE id = 'a\"b'", R"({"n":2})"},
        {"SELECT * FROM $T WHERE id = 'k1' LIMIT 0", ""},
        {"SELECT * FROM $T WHERE id = 'nope'", ""},
        {"SELECT * FROM $T WHERE id = 'k3'", ""},  // deleted
        {"SELECT * FROM $T WHERE id = 'k1' AND n = 2", ""},
        {"SELECT id FROM $T WHERE id = 'k1' AND n = 1", R"({"id":"k1"})"},
    };
    // Each case compares only the rows part of the reply. The exact envelope is checked once, in
    // the next assertion.
    for (const Case& c : cases) EXPECT_EQ(rows(t, c.sql), c.rows) << c.sql;
    // The whole reply for a single hit: the ok flag, the table name as generated, and a
    // one-element rows array.
    EXPECT_EQ(run(t, "SELECT * FROM $T WHERE id = 'k1'"),
              "{\"ok\":true,\"table\":\"" + t + "\",\"rows\":[{\"id\":\"k1\",\"n\":1}]}");
}

TEST_F(SelectExec, IntegerKeysAreFoundInAnyIntegerSpelling) {
    std::string t;
    make_table({{"id", COL_TYPE_INT, true}, {"v", COL_TYPE_STRING, false}}, &t);
    insert(t, R"({"id":42,"v":"x"})");
    // Unquoted, quoted, zero-padded and plus-signed spellings of 42 must all reach the integer
    // key. Only a non-empty result is checked.
    for (const char* sql : {"SELECT v FROM $T WHERE id = 42", "SELECT v FROM $T WHERE id = '42'",
                            "SELECT * FROM $T WHERE id = 042", "SELECT * FROM $T WHERE id = +42"})
        EXPECT_NE(rows(t, sql), "") << sql;
}

TEST_F(SelectExec, WhereComparesByColumnType) {
    std::string t;
    make_table({{"id", COL_TYPE_STRING, true},
                {"n", COL_TYPE_INT, false},
                {"d", COL_TYPE_DOUBLE, false},
                {"s", COL_TYPE_STRING, false},
                {"b", COL_TYPE_BOOL, false}},
               &t);
    insert(t, R"({"id":"a","n":2,"d":1.5,"s":"apple","b":true})");
    insert(t, R"({"id":"b","n":10,"d":-3,"s":"banana","b":false})");
    insert(t, R"({"id":"c","n":-1,"d":20.25,"s":"cherry","b":true})");
    // Row e has only s. Numeric and bool predicates never match it, but s > 'b' does, because
    // "nothing else" sorts after "b".
    insert(t, R"({"id":"e","s":"nothing else"})");  // lacks n, d and b

    struct Case {
        const char* where;
        const char* ids;  // ids in key order
    } cases[] = {
        {"n = 2", "a"},
        {"n != 2", "b,c"},
        {"n <> 2", "b,c"},
        {"n < 2", "c"},
        {"n <= 2", "a,c"},
        {"n > 2", "b"},
        {"n >= 2", "a,b"},
        {"n > 9", "b"},  // numeric, not text order
        {"d > 1.5", "c"},
        {"d <= -3", "b"},
        {"d = 1.50", "a"},
        {"s = 'banana'", "b"},
        {"s > 'b'", "b,c,e"},
        {"s < \"b\"", "a"},
        {"b = true", "a,c"},
        {"b = false", "b"},
        {"n > 0 AND b = true", "a"},
        {"n >= -1 AND d < 10 AND s != 'apple'", "b"},
    };
    for (const Case& c : cases) {
        std::string got =
            rows(t, std::string("SELECT id FROM $T WHERE ") + c.where + " ORDER BY id");
        std::string want;
        // Each id is one character. The expected text is built one character at a time, with
        // commas copied through. Example: "b,c" becomes {"id":"b"},{"id":"c"}.
        for (const char* p = c.ids; *p; ++p) {
            if (*p == ',') {
                want += ',';
                continue;
            }
            want += std::string("{\"id\":\"") + *p + "\"}";
        }
        EXPECT_EQ(got, want) << c.where;
    }
}

TEST_F(SelectExec, WhereColumnIsExactCaseAndCheckedOnlyWhenRowsExist) {
    std::string t;
    make_table({{"id", COL_TYPE_STRING, true}, {"n", COL_TYPE_INT, false}}, &t);
    // With no rows, a WHERE column that isn't in the schema gives an empty result rather than an
    // error.
    EXPECT_EQ(rows(t, "SELECT * FROM $T WHERE N = 1"), "");
    insert(t, R"({"id":"a","n":1})");
    // Once a row exists, the predicate is evaluated and the case-mismatched N is reported.
    EXPECT_EQ(run(t, "SELECT * FROM $T WHERE N = 1"), "ERR:unknown WHERE column");
    // The key look-up matches the key column in any case, but the re-check
    // of the row uses the exact name like every other predicate.
    EXPECT_EQ(run(t, "SELECT * FROM $T WHERE ID = 'a'"), "ERR:unknown WHERE column");
    EXPECT_EQ(run(t, "SELECT id FROM $T WHERE nope > 1"), "ERR:unknown WHERE column");
    // An unknown table fails at execution, after parsing succeeds.
    EXPECT_EQ(run("no_such_table", "SELECT * FROM $T"), "ERR:table not found");
}

TEST_F(SelectExec, LimitCountsOutputRowsOfStreamsAndProjections) {
    std::string t;
    make_table({{"id", COL_TYPE_INT, true}, {"n", COL_TYPE_INT, false}}, &t);
    for (int i = 1; i <= 5; ++i)
        insert(t, "{\"id\":" + std::to_string(i) + ",\"n\":" + std::to_string(i % 2) + "}");
    // Counts rows by counting '{'. This works only because these rows hold no nested objects or
    // braces in string values.
    auto count = [](const std::string& r) {
        size_t n = 0;
        for (size_t p = r.find('{'); p != std::string::npos; p = r.find('{', p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(rows(t, "SELECT * FROM $T")), 5u);
    EXPECT_EQ(count(rows(t, "SELECT * FROM $T LIMIT 2")), 2u);
    EXPECT_EQ(count(rows(t, "SELECT * FROM $T LIMIT 0")), 0u);
    EXPECT_EQ(count(rows(t, "SELECT * FROM $T WHERE n = 1 LIMIT 2")), 2u);
    EXPECT_EQ(count(rows(t, "SELECT id FROM $T WHERE n = 1")), 3u);
    // A LIMIT larger than any row count still returns all 5 rows.
    EXPECT_EQ(count(rows(t, "SELECT id FROM $T LIMIT 99999999999")), 5u);
    // Rows with n = 0 are ids 2 and 4. ORDER BY id and LIMIT 1 keep id 2, and the projection keeps
    // the listed column order, n then id.
    EXPECT_EQ(rows(t, "SELECT n, id FROM $T WHERE n = 0 ORDER BY id LIMIT 1"), R"({"n":0,"id":2})");
}

// An index narrows the candidates but never changes the answer.
TEST_F(SelectExec, CompositeIndexGivesTheSameRowsAsTheScan) {
    std::string t;
    Table* tab = make_table({{"id", COL_TYPE_STRING, true},
                             {"a", COL_TYPE_INT, false},
                             {"b", COL_TYPE_STRING, false},
                             {"c", COL_TYPE_INT, false}},
                            &t);
    insert(t, R"({"id":"r1","a":1,"b":"x","c":1})");
    insert(t, R"({"id":"r2","a":1,"b":"x","c":2})");
    insert(t, R"({"id":"r3","a":1,"b":"y","c":1})");
    insert(t, R"({"id":"r4","a":2,"b":"x","c":1})");
    const char* wheres[] = {
        "a = 1 AND b = 'x'",            // two-column prefix
        "a = 1 AND b = 'x' AND c = 2",  // exact composite key
        "b = 'x' AND a = 1 AND c > 1",  // prefix plus a range
        "a = 1.0 AND b = 'x'",          // 1.0 has no integer index form
        "a = 'one' AND b = 'x'",       "a = 1",
    };
    // Answers are collected before any index exists, so they are pure scan results for the indexed
    // run to match.
    std::vector<std::string> before;
    for (const char* w : wheres)
        before.push_back(rows(t, std::string("SELECT id FROM $T WHERE ") + w + " ORDER BY id"));
    EXPECT_EQ(before[0], R"({"id":"r1"},{"id":"r2"})");
    EXPECT_EQ(before[1], R"({"id":"r2"})");
    // 1.0 still equals the integer 1 under the scan, so the index path must not lose r1 and r2 for
    // it.
    EXPECT_EQ(before[3], R"({"id":"r1"},{"id":"r2"})");

    // Two overlapping composite indexes are added, so the planner can choose either one for the a
    // and b prefix.
    add_index(tab, "abc", {"a", "b", "c"}, false);
    add_index(tab, "ab", {"a", "b"}, false);
    for (size_t i = 0; i < std::size(wheres); ++i)
        EXPECT_EQ(rows(t, std::string("SELECT id FROM $T WHERE ") + wheres[i] + " ORDER BY id"),
                  before[i])
            << wheres[i];
    // A null query yields a prefix count of 0.
    EXPECT_EQ(composite_index_prefix_count(&tab->indexes[0], nullptr), 0);
}

// Through the index files (maps unusable) as through the maps, single and
// composite indexes give the answers of the scan, also for rows that lack an
// indexed column, for literals written in other spellings, and for a WHERE
// column the schema does not have.
TEST_F(SelectExec, IndexFilesGiveTheAnswersOfTheScan) {
    std::string t;
    Table* tab = make_table({{"id", COL_TYPE_STRING, true},
                             {"a", COL_TYPE_INT, false},
                             {"s", COL_TYPE_STRING, false},
                             {"ts", COL_TYPE_TIMESTAMP, false}},
                            &t);
    insert(t, R"({"id":"r1","a":1,"s":"x","ts":5})");
    // r2 to r5 each lack one indexed column, so index building must skip or handle missing values
    // without changing answers.
    insert(t, R"({"id":"r2","s":"x","ts":5})");
    insert(t, R"({"id":"r3","a":1,"ts":7})");
    insert(t, R"({"id":"r4","a":2,"s":"y"})");
    insert(t, R"({"id":"r5","a":1,"s":"x"})");
    const char* wheres[] = {
        "s = 'x'",
        "s = x",
        "a = 1",
        "a = '01'",
        "ts = 5",
        "ts = '5'",
        "ts = 005",
        "s = 'x' AND a = 1",
        "s = x AND a = 1",
        "ts = 5 AND s = 'x'",
        "a = 1 AND id = 'r3'",
        "s = 'x' AND ts > 4",
        "S = 'none'",
        "s = 'none'",
    };
    auto answers = [&] {
        std::vector<std::string> out;
        for (const char* w : wheres)
            out.push_back(run(t, std::string("SELECT id FROM $T WHERE ") + w + " ORDER BY id"));
        return out;
    };
    // Reference answers taken from the scan, before any index is added.
    const std::vector<std::string> want = answers();
    // An equality on s must give the same rows as a closed range with both ends equal to it.
    EXPECT_EQ(want[0], run(t, "SELECT id FROM $T WHERE s >= 'x' AND s <= 'x' ORDER BY id"));
    // The upper-case S is not a schema column, so even the reference answer is an error, and the
    // indexed runs must keep it.
    EXPECT_EQ(want[12], "ERR:unknown WHERE column");
    // Index names follow tab->index_count, giving ix0, ix1 and so on.
    for (std::vector<const char*> cols : std::vector<std::vector<const char*>>{
             {"s"}, {"a"}, {"ts"}, {"s", "a"}, {"ts", "s"}, {"a", "id"}, {"s", "ts", "a"}})
        add_index(tab, ("ix" + std::to_string(tab->index_count)).c_str(), cols, false);
    {
        RwWriteGuard g(&tab->lock);
        char e[256] = "";
        // Rebuilding under the table's write lock fills the maps and writes each index file. The
        // file-backed pass below relies on this.
        ASSERT_EQ(rebuild_table_indexes(tab, e, sizeof e), 0) << e;  // writes the .idx files
    }
    // First pass: candidates come from the in-memory maps.
    EXPECT_EQ(answers(), want) << "maps";
    {
        RwWriteGuard g(&tab->lock);
        // Marking the maps invalid forces later lookups to read the .idx files instead.
        sec_index_maps_mark_invalid(tab);
    }
    EXPECT_EQ(answers(), want) << "index files";
}

// With the in-memory maps unusable, candidates come from the index file:
// the last line per key counts, and a key whose last line is "D" is none.
TEST_F(SelectExec, CompositeCandidatesFromIndexFileUseLastLinePerKey) {
    std::string t;
    Table* tab = make_table(
        {{"id", COL_TYPE_STRING, true}, {"a", COL_TYPE_INT, false}, {"b", COL_TYPE_INT, false}},
        &t);
    insert(t, R"({"id":"k1","a":1,"b":1})");
    insert(t, R"({"id":"k2","a":1,"b":1})");
    insert(t, R"({"id":"k3","a":1,"b":1})");
    add_index(tab, "ab", {"a", "b"}, false);
    {
        RwWriteGuard g(&tab->lock);
        sec_index_maps_mark_invalid(tab);
    }
    const char* parts[] = {"1", "1"};
    char* v11 = nullptr;
    char e[256];
    // Encodes the composite value for (1, 1) in the same form the index file stores. The (1, 9)
    // value is encoded next as a distractor.
    ASSERT_EQ(index_encode_components(parts, 2, &v11, e, sizeof e), 0) << e;
    const char* other[] = {"1", "9"};
    char* v19 = nullptr;
    ASSERT_EQ(index_encode_components(other, 2, &v19, e, sizeof e), 0) << e;
    char path[512];
    table_index_file_path(t.c_str(), "ab", path, sizeof path);
    FILE* f = fopen(path, "w");
    ASSERT_NE(f, nullptr) << path;
    fprintf(f, "I\t%s\tk1\nI\t%s\tk2\nD\t%s\tk2\nI\t%s\tk3\nI\t%s\tk3\nnot an entry\n", v11, v11,
            v11, v19, v11);
    fclose(f);
    free(v11);
    free(v19);
    char** keys = nullptr;
    int n = 0;
    SelectQuery q;
    char name[64];
    ASSERT_EQ(parse_select_sql("SELECT * FROM x WHERE a = 1 AND b = 1", name, sizeof name, &q, e,
                               sizeof e),
              0);
    // The maps are invalid, so this lookup reads the hand-written file above.
    ASSERT_EQ(lookup_keys_from_composite_index(tab, &q, &keys, &n, e, sizeof e), 0) << e;
    std::vector<std::string> got(keys, keys + n);
    // The key array and its strings are released with free_string_array, using the count the
    // lookup returned.
    free_string_array(keys, n);
    EXPECT_EQ(got, (std::vector<std::string>{"k1", "k3"}));
}

TEST_F(SelectExec, AppendLookupKeyKeepsOrderAcrossGrowth) {
    char** keys = nullptr;
    int n = 0;
    char e[64];
    // 100 appends force the array to grow several times. Each key must stay at the index it was
    // appended at.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(append_lookup_key(&keys, &n, std::to_string(i).c_str(), e, sizeof e), 0);
    ASSERT_EQ(n, 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(keys[i], std::to_string(i));
    free_string_array(keys, n);
}

}  // namespace
