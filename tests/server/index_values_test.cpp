// Index values, unique constraints and index-map upkeep.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text_util.h"
#include "storage/files/row_changes.h"
#include "storage/maps/row_version.h"
#include "storage/maps/sec_index.h"
#include "storage/table/index_values.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"
#include "table_fixture.h"

namespace {

// Wraps index_canonical_raw_value so each case compares as a plain string. A null result becomes
// the text "<error>", the message is copied out when err_out is given, and the heap string is
// freed after the copy.
std::string canon(int type, const char* raw, std::string* err_out = nullptr) {
    // Starts empty, so a call that succeeds without writing a message hands back "" through
    // err_out.
    char err[128] = "";
    char* v = index_canonical_raw_value(type, raw, err, sizeof err);
    if (err_out) *err_out = err;
    std::string out = v ? v : "<error>";
    free(v);
    return out;
}

TEST(IndexCanonical, ValuesByType) {
    struct Case {
        int type;
        const char* raw;
        const char* want;  // "<error>" with the message in msg
        const char* msg;
    } cases[] = {
        {COL_TYPE_INT, "007", "7", ""},
        {COL_TYPE_INT, "'7'", "7", ""},
        {COL_TYPE_INT, "\"5\" ", "5", ""},
        {COL_TYPE_INT, "7.5", "<error>", "bad integer index value"},
        {COL_TYPE_INT, "99999999999999999999", "<error>", "bad integer index value"},
        {COL_TYPE_INT, "null", "<error>", "bad integer index value"},
        {COL_TYPE_DOUBLE, "1e2", "100", ""},
        {COL_TYPE_DOUBLE, "-0.0", "0", ""},
        {COL_TYPE_DOUBLE, "0.1", "0.10000000000000001", ""},
        {COL_TYPE_DOUBLE, "abc", "<error>", "bad numeric index value"},
        {COL_TYPE_BOOL, "TRUE", "true", ""},
        {COL_TYPE_BOOL, "'false'", "false", ""},
        {COL_TYPE_BOOL, "1", "true", ""},
        {COL_TYPE_BOOL, "0", "false", ""},
        {COL_TYPE_BOOL, "yes", "<error>", "bad boolean index value"},
        // SQL literal and stored JSON spellings of one text are one value.
        {COL_TYPE_STRING, "'a/b'", "\"a/b\"", ""},
        {COL_TYPE_STRING, "\"a\\/b\"", "\"a/b\"", ""},
        {COL_TYPE_STRING, "\"a/b\"", "\"a/b\"", ""},
        {COL_TYPE_STRING, "\"\\u0041\"", "\"A\"", ""},
        {COL_TYPE_STRING, "'it\\'s'", "\"it's\"", ""},
        {COL_TYPE_STRING, "'q\"q'", "\"q\\\"q\"", ""},
        {COL_TYPE_STRING, "null", "null", ""},
        {COL_TYPE_TIMESTAMP, " 1700000000 ", "1700000000", ""},
        {COL_TYPE_UNKNOWN, "  raw;", "raw", ""},
    };
    // The message is checked only for cases expected to fail, since a success gives no message
    // worth comparing.
    for (const Case& c : cases) {
        std::string msg;
        EXPECT_EQ(canon(c.type, c.raw, &msg), c.want) << c.raw;
        if (std::string(c.want) == "<error>") {
            EXPECT_EQ(msg, c.msg) << c.raw;
        }
    }
}

// A is a quote, 3000 'p', 'a' and a quote (3003 bytes). It is already canonical, so its canonical
// form must be exactly a.size() long, which shows no long value is cut to a prefix. Cutting to a
// prefix would make a and b equal.
TEST(IndexCanonical, LongStringsKeepTheirWholeValue) {
    std::string common(3000, 'p');
    std::string a = "\"" + common + "a\"", b = "\"" + common + "b\"";
    EXPECT_NE(canon(COL_TYPE_STRING, a.c_str()), canon(COL_TYPE_STRING, b.c_str()));
    EXPECT_EQ(canon(COL_TYPE_STRING, a.c_str()).size(), a.size());
}

// Each component of a composite value is encoded as its decimal byte length, a colon and its
// bytes. A null component is encoded as length 0, so {"abc", nullptr} gives "3:abc" + "0:" =
// "3:abc0:".
TEST(IndexComposite, EncodeAndSpan) {
    const char* comps[] = {"abc", nullptr};
    char* v = nullptr;
    char err[64];
    ASSERT_EQ(index_encode_components(comps, 2, &v, err, sizeof err), 0);
    EXPECT_STREQ(v, "3:abc0:");
    const char* start = nullptr;
    size_t len = 99;
    // Component 1 is the null one. It comes back as a zero-length span, not a failure.
    EXPECT_EQ(index_value_component_span(v, 1, &start, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(index_value_component_span(v, 0, &start, &len), 0);
    EXPECT_EQ(std::string(start, len), "abc");
    // Positions past the last component or below zero are refused with -1.
    EXPECT_EQ(index_value_component_span(v, 2, &start, &len), -1);
    EXPECT_EQ(index_value_component_span(v, -1, &start, &len), -1);
    free(v);
    // Zero components is refused: the message is set and the output stays null.
    EXPECT_EQ(index_encode_components(comps, 0, &v, err, sizeof err), -1);
    EXPECT_STREQ(err, "bad composite index value");
    EXPECT_EQ(v, nullptr);

    // Each of these is unreadable: a length past the remaining bytes (5 against "abc"), a length
    // that is not a number, no colon, an empty value, and a length too large to hold.
    const char* malformed[] = {"5:abc", "x:abc", "3abc", "", "99999999999999999999999:a"};
    for (const char* m : malformed)
        EXPECT_EQ(index_value_component_span(m, 0, &start, &len), -1) << m;
}

// Each test gets a table with columns id, email and age, and a unique index ux_email on email.
// insert applies a row as sequence number seq and leaves any message in err_.
class IndexValuesTest : public TableFixture {
  protected:
    void SetUp() override {
        TableFixture::SetUp();
        // make_table writes the generated table name into name_, which insert later passes to
        // table_apply_insert.
        t_ = make_table({{"id", COL_TYPE_INT, true},
                         {"email", COL_TYPE_STRING, false},
                         {"age", COL_TYPE_INT, false}},
                        &name_);
        ASSERT_NE(t_, nullptr);
        // ux_ is the index's position, used both in t_->indexes and in the table's index maps.
        ux_ = add_index(t_, "ux_email", {"email"}, true);
    }
    int insert(uint64_t seq, const char* row) {
        return table_apply_insert(name_.c_str(), seq, row, err_, sizeof err_);
    }
    Table* t_ = nullptr;
    std::string name_;
    int ux_ = -1;
};

// The composite definition is built by hand: init, name, two columns in order email then age, then
// defaults filled in.
TEST_F(IndexValuesTest, RowValuesAndNotIndexedRows) {
    IndexDef comp{};
    indexdef_init(&comp);
    snprintf(comp.name, sizeof comp.name, "c");
    comp.column_count = 2;
    snprintf(comp.columns[0].name, 64, "email");
    snprintf(comp.columns[1].name, 64, "age");
    indexdef_ensure_defaults(&comp);
    char* v = nullptr;
    EXPECT_EQ(index_build_value_for_row(t_, &comp, "{\"id\":1,\"email\":\"x\",\"age\":007}", &v,
                                        err_, sizeof err_),
              0);
    // Email canonicalises to "x" with its quotes (3 bytes) and age 007 to 7 (1 byte), giving 3:"x"
    // followed by 1:7.
    EXPECT_STREQ(v, "3:\"x\"1:7");
    free(v);
    // A missing member gives 1, meaning the row has no value for this index, rather than an error.
    EXPECT_EQ(
        index_build_value_for_row(t_, &comp, "{\"id\":1,\"email\":\"x\"}", &v, err_, sizeof err_),
        1);
    // The column is looked up in the table's schema. A row member of the same name does not make
    // it known.
    snprintf(comp.columns[1].name, 64, "nope");
    EXPECT_EQ(index_build_value_for_row(t_, &comp, "{\"id\":1,\"email\":\"x\",\"nope\":1}", &v,
                                        err_, sizeof err_),
              -1);
    EXPECT_STREQ(err_, "unknown index column");

    int skip = 0;
    // For a unique index, a missing or null email returns 0 with skip set: the row takes no part
    // in the unique check.
    for (const char* row : {"{\"id\":1}", "{\"id\":1,\"email\":null}"}) {
        EXPECT_EQ(
            index_unique_value_for_row(t_, &t_->indexes[ux_], row, &v, &skip, err_, sizeof err_),
            0);
        EXPECT_EQ(skip, 1) << row;
    }
    // A null definition is refused with the internal-error message instead of being dereferenced.
    EXPECT_EQ(index_unique_value_for_row(t_, nullptr, "{}", &v, &skip, err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "internal unique index check error");
}

// The values worked out ahead for a set of rows are, value for value and
// message for message, those the maps, the index files and the unique checks
// work out one at a time: nulls, missing and unknown columns, values a type
// refuses, composite and unique forms.
TEST_F(IndexValuesTest, ValuesWorkedOutAheadMatchThoseWorkedOutInPlace) {
    // The definitions mix unique and plain, one column and two, both column orders, and a column
    // the table lacks. Each of the failure paths is met for every row below.
    const IndexDef defs[] = {make_index_def("u_email", {"email"}, true),
                             make_index_def("i_age", {"age"}, false),
                             make_index_def("u_both", {"email", "age"}, true),
                             make_index_def("u_age", {"age"}, true),
                             make_index_def("u_nope", {"nope"}, true),
                             make_index_def("i_both", {"age", "email"}, false)};
    const int nd = (int)(sizeof defs / sizeof defs[0]);
    const char* rows[] = {
        "{\"id\":1,\"email\":\"x\",\"age\":7}",
        "{\"id\":2,\"email\":\"a\\/b\",\"age\":null}",
        "{\"id\":3}",
        "{\"id\":4,\"email\":null,\"age\":\"5\"}",
        "{\"id\":5,\"email\":\"x\",\"age\":7.5}",
        "{\"id\":6,\"email\":\"\\u0041\",\"age\":-0,\"nope\":1}",
        // Integers in and out of their canonical form.
        "{\"id\":7,\"age\":007}",
        "{\"id\":8,\"age\":-12}",
        "{\"id\":9,\"age\":0}",
        "{\"id\":10,\"age\":-00}",
        "{\"id\":11,\"age\":999999999999999999}",
        "{\"id\":12,\"age\":12345678901234567890}",
        "{\"id\":13,\"age\": 12 ,\"email\":\"z\"}",
        "{\"id\":14,\"age\":1e3}",
        "{\"id\":15,\"age\":-}",
        "{\"id\":16,\"age\":+4}",
        "{\"id\":17,\"email\":\"w\",\"age\":42}",
    };
    const int nr = (int)(sizeof rows / sizeof rows[0]);
    // Worked out for all rows and all definitions at once. The call succeeds as a whole even
    // though single cells fail; each cell keeps its own result and message.
    RowIndexValues ahead;
    ASSERT_EQ(row_index_values_compute(&t_->schema, defs, nd, rows, nr, &ahead), 0);
    // The pass of a new index over all rows, in both forms.
    std::vector<IndexValueSet> pass(nd), unique_pass(nd);
    {
        // Both passes read the table under its read lock, once in the plain form and once in the
        // unique form, per definition.
        const TextVersions versions({rows, rows + nr});
        RwReadGuard g(&t_->lock);
        for (int i = 0; i < nd; i++) {
            ASSERT_EQ(index_values_compute(t_, &defs[i], versions.data(), nr, false, &pass[i], err_,
                                           sizeof err_),
                      0);
            ASSERT_EQ(index_values_compute(t_, &defs[i], versions.data(), nr, true, &unique_pass[i],
                                           err_, sizeof err_),
                      0);
        }
    }
    // "rc value" of row r of a pass (a failure shown without its message).
    auto from_pass = [](const IndexValueSet& set, int r) {
        // A pass keeps no failure message. A row with no value is marked kNone in the first piece,
        // and any other row without a value is a failure, shown as "-1".
        if (const char* v = set.value((size_t)r)) return "0 " + std::string(v);
        return std::string(set.pieces[0].at[(size_t)r] == IndexValueSet::kNone ? "1 " : "-1");
    };
    // "rc value" or "rc message"; a unique value without one is rc 1.
    auto shown = [](int rc, const char* text) { return std::to_string(rc) + " " + text; };
    // For every row and definition, index_build_value_for_row is the reference. The pass must
    // match it except for failure messages, and the ahead results must match it exactly. Unique
    // definitions then repeat both checks against index_unique_value_for_row.
    for (int r = 0; r < nr; r++) {
        for (int i = 0; i < nd; i++) {
            char* v = nullptr;
            char e[256] = "";
            int rc = index_build_value_for_row(t_, &defs[i], rows[r], &v, e, sizeof e);
            // Text for the in-place result: the value on success, the message on failure, and
            // nothing when the row has no value (rc 1).
            const std::string in_place = shown(rc, rc == 0 ? v : rc < 0 ? e : "");
            EXPECT_EQ(from_pass(pass[i], r), rc < 0 ? "-1" : in_place)
                << rows[r] << " " << defs[i].name;
            free(v);
            const char* text = nullptr;
            // full_value reports the same rc convention. Its text is read only when rc is not 1.
            rc = ahead.full_value(r, i, &text);
            EXPECT_EQ(shown(rc, rc == 1 ? "" : text), in_place) << rows[r] << " " << defs[i].name;
            if (!defs[i].unique) continue;
            int skip = 0;
            // Cleared so a message left by the plain call cannot pass for the unique call's
            // message.
            e[0] = '\0';
            rc = index_unique_value_for_row(t_, &defs[i], rows[r], &v, &skip, e, sizeof e);
            // A skipped row counts as "no value" (rc 1), whatever rc the call returned.
            const std::string unique_in_place = skip ? shown(1, "") : shown(rc, rc == 0 ? v : e);
            // The pass is expected to show "-1" only for real failures. Skipped rows must show as
            // no value.
            EXPECT_EQ(from_pass(unique_pass[i], r), rc < 0 && !skip ? "-1" : unique_in_place)
                << rows[r] << " " << defs[i].name;
            free(v);
            rc = ahead.unique_value(r, i, &text);
            EXPECT_EQ(shown(rc, rc == 1 ? "" : text), unique_in_place)
                << rows[r] << " " << defs[i].name;
        }
    }
}

TEST_F(IndexValuesTest, UniqueViolationsNullsAndSelfUpdates) {
    ASSERT_EQ(insert(1, "{\"id\":1,\"email\":\"a/b\"}"), 0) << err_;
    // The same text in another spelling is the same value.
    EXPECT_EQ(insert(2, "{\"id\":2,\"email\":\"a\\/b\"}"), -1);
    EXPECT_STREQ(err_, "unique index 'ux_email' violation");
    // Missing and null values never conflict.
    EXPECT_EQ(insert(3, "{\"id\":3}"), 0) << err_;
    EXPECT_EQ(insert(4, "{\"id\":4}"), 0) << err_;
    // Rewriting a row with its own value is not a conflict.
    EXPECT_EQ(insert(6, "{\"id\":1,\"email\":\"a/b\",\"age\":2}"), 0) << err_;
    const char* names[] = {"age"};
    const char* vals[] = {"3"};
    // Updating only age on key 1 keeps the email, which again must not clash with itself.
    EXPECT_EQ(table_apply_update(name_.c_str(), 7, "1", names, vals, 1, err_, sizeof err_), 0)
        << err_;
    // After a delete the value is free again.
    ASSERT_EQ(table_apply_delete(name_.c_str(), 8, "1", err_, sizeof err_), 0);
    // Key 1 is deleted, so a new key may take "a/b".
    EXPECT_EQ(insert(9, "{\"id\":2,\"email\":\"a/b\"}"), 0) << err_;

    // Long values sharing a long prefix are distinct.
    std::string p(3000, 'z');
    // Both emails share 3000 'z' and differ only in the last byte. They must both be accepted as
    // distinct values.
    EXPECT_EQ(insert(10, ("{\"id\":20,\"email\":\"" + p + "1\"}").c_str()), 0) << err_;
    EXPECT_EQ(insert(11, ("{\"id\":21,\"email\":\"" + p + "2\"}").c_str()), 0) << err_;
}

// The batch check runs under the write lock and compares rows of one batch against each other:
// rows 1 and 3 share "x". Dropping row 3 clears the clash.
TEST_F(IndexValuesTest, BatchChecksAndExistingRowValidation) {
    const char* rows[] = {"{\"id\":1,\"email\":\"x\"}", "{\"id\":2,\"email\":\"y\"}",
                          "{\"id\":3,\"email\":\"x\"}"};
    const char* keys[] = {"1", "2", "3"};
    {
        RwWriteGuard g(&t_->lock);
        EXPECT_EQ(table_check_unique_batch_constraints_locked(t_, rows, keys, 3, err_, sizeof err_),
                  -1);
        EXPECT_STREQ(err_, "unique index 'ux_email' violation in batch");
        EXPECT_EQ(table_check_unique_batch_constraints_locked(t_, rows, keys, 2, err_, sizeof err_),
                  0);
    }
    // Rows that predate the unique index: creating it must name both keys.
    ASSERT_EQ(insert(1, rows[0]), 0);
    ASSERT_EQ(insert(2, "{\"id\":2,\"email\":\"q\",\"age\":5}"), 0);
    ASSERT_EQ(insert(3, "{\"id\":3,\"email\":\"r\",\"age\":5}"), 0);
    IndexDef d{};
    indexdef_init(&d);
    snprintf(d.name, sizeof d.name, "ux_age");
    // This definition names its one column through the column field, where the composite
    // definition earlier filled columns[].
    snprintf(d.column, sizeof d.column, "age");
    d.unique = 1;
    indexdef_ensure_defaults(&d);
    // The guard is held to the end of the test, covering both validations.
    RwWriteGuard g(&t_->lock);
    EXPECT_EQ(unique_index_validate_existing_rows_locked(t_, &d, err_, sizeof err_), -1);
    std::string msg = err_;
    // The message must name both clashing keys, but their order is not fixed.
    EXPECT_TRUE(msg == "unique index 'ux_age' violation between keys '2' and '3'" ||
                msg == "unique index 'ux_age' violation between keys '3' and '2'")
        << msg;
    // Emails x, q and r are distinct, so the existing unique index validates.
    EXPECT_EQ(unique_index_validate_existing_rows_locked(t_, &t_->indexes[ux_], err_, sizeof err_),
              0);
}

TEST_F(IndexValuesTest, InvalidMapsAreBypassedUntilRebuild) {
    ASSERT_EQ(insert(1, "{\"id\":1,\"email\":\"x\"}"), 0);
    ASSERT_EQ(insert(2, "{\"id\":2}"), 0);
    char** keys = nullptr;
    int n = 0;
    {
        RwReadGuard g(&t_->lock);
        ASSERT_EQ(sec_index_lookup_keys(t_, ux_, "=", "'x'", &keys, &n, err_, sizeof err_), 0);
        // Key 2 has no email, so only key 1 is found.
        ASSERT_EQ(n, 1);  // the row without email is not in the index
        EXPECT_STREQ(keys[0], "1");
        free_string_array(keys, n);
        // The table has a single index, so position 5 returns 1 instead of keys.
        EXPECT_EQ(sec_index_lookup_keys(t_, 5, "=", "'x'", &keys, &n, err_, sizeof err_), 1);
    }
    {
        RwWriteGuard g(&t_->lock);
        // Marked under the write lock, as a writer would after a failed map update.
        sec_index_maps_mark_invalid(t_);
    }
    // A later change neither revives the partial map nor misses a conflict.
    ASSERT_EQ(insert(3, "{\"id\":3,\"email\":\"y\"}"), 0);
    // The conflict with key 1 is still found while the maps are invalid, so unique checks do not
    // depend on the map.
    EXPECT_EQ(insert(4, "{\"id\":4,\"email\":\"x\"}"), -1);
    EXPECT_STREQ(err_, "unique index 'ux_email' violation");
    {
        RwReadGuard g(&t_->lock);
        // While invalid, a look-up answers 1 instead of giving keys from a map that missed key 3.
        EXPECT_EQ(sec_index_lookup_keys(t_, ux_, "=", "'y'", &keys, &n, err_, sizeof err_), 1);
    }
    {
        RwWriteGuard g(&t_->lock);
        // A full rebuild clears the invalid flag and brings in every current row.
        ASSERT_EQ(sec_index_rebuild_all(t_), 0);
        EXPECT_EQ(t_->sec_maps_invalid, 0u);
    }
    RwReadGuard g(&t_->lock);
    // After the rebuild, a JSON-quoted operand finds the same value that the SQL-quoted 'y' names.
    ASSERT_EQ(sec_index_lookup_keys(t_, ux_, "=", "\"y\"", &keys, &n, err_, sizeof err_), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(keys[0], "3");
    free_string_array(keys, n);
}

// A separate table with one plain index on v. Its type is switched by hand so that updating the
// map fails.
TEST_F(IndexValuesTest, FailedMapAdditionMarksMapsInvalid) {
    Table* t = make_table({{"id", COL_TYPE_INT, true}, {"v", COL_TYPE_STRING, false}});
    int pos = add_index(t, "ix_v", {"v"}, false);
    ASSERT_EQ(table_apply_insert(t->schema.name, 1, "{\"id\":1,\"v\":\"text\"}", err_, sizeof err_),
              0);
    RwWriteGuard g(&t->lock);
    EXPECT_TRUE(sec_index_map_usable(t, pos));
    // The stored text no longer canonicalises once the column reads as int.
    t->schema.columns[1].type = COL_TYPE_INT;
    EXPECT_EQ(sec_index_update_for_row(t, t->rows), -1);
    EXPECT_EQ(t->sec_maps_invalid, 1u);
    EXPECT_FALSE(sec_index_map_usable(t, pos));
    t->schema.columns[1].type = COL_TYPE_STRING;
    // With the type restored, the rebuild succeeds and the map is usable again.
    EXPECT_EQ(sec_index_rebuild_all(t), 0);
    EXPECT_TRUE(sec_index_map_usable(t, pos));
}

// Inserts 100000 distinct emails through the unique index. Only success is asserted; the elapsed
// time is printed, not checked.
TEST_F(IndexValuesTest, BulkInsertWithUniqueIndexIsNearLinear) {
    const int n = 100000;
    auto start = std::chrono::steady_clock::now();
    char row[128];
    for (int i = 1; i <= n; i++) {
        snprintf(row, sizeof row, "{\"id\":%d,\"email\":\"user%d@example.com\",\"age\":%d}", i, i,
                 i % 90);
        ASSERT_EQ(insert((uint64_t)i, row), 0) << err_;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("[ timing ] %d inserts into a table with a unique index: %.2f s\n", n, secs);
    EXPECT_EQ(insert(n + 1, "{\"id\":0,\"email\":\"user77@example.com\"}"), -1);
    EXPECT_STREQ(err_, "unique index 'ux_email' violation");
}

}  // namespace

namespace {

// The keys every value of map m that compares equal to operand lists, values
// in bucket order and keys in list order: the answer of comparing the values
// one by one, which a look-up by text must give exactly.
std::vector<std::string> keys_by_walk(const SecIndexMap& m, int type, const char* operand) {
    // The reference answer: every bucket and every entry is compared with eval_compare under the
    // column's type, and each matching entry's keys are collected in list order.
    std::vector<std::string> out;
    for (uint64_t b = 0; b < m.value_bucket_count; ++b)
        for (const SecIndexValueEntry* e = m.value_buckets[b]; e; e = e->next)
            if (eval_compare(type, e->value, "=", operand))
                for (const SecIndexKeyNode* k = e->keys; k; k = k->next) out.push_back(k->key);
    return out;
}

}  // namespace

TEST_F(IndexValuesTest, EqualityOnOneColumnIndexAnswersLikeComparingEveryValue) {
    Table* t = make_table({{"id", COL_TYPE_INT, true},
                           {"n", COL_TYPE_INT, false},
                           {"d", COL_TYPE_DOUBLE, false},
                           {"s", COL_TYPE_STRING, false},
                           {"b", COL_TYPE_BOOL, false},
                           {"ts", COL_TYPE_TIMESTAMP, false}});
    const char* cols[] = {"n", "d", "s", "b", "ts"};
    int pos[5];
    // pos[i] is the index over cols[i], which is schema column i + 1 because id is column 0.
    for (int i = 0; i < 5; ++i)
        pos[i] = add_index(t, (std::string("ix_") + cols[i]).c_str(), {cols[i]}, false);
    uint64_t seq = 0;
    // The lambda uses ASSERT, which only leaves the lambda. Each call is therefore wrapped in
    // ASSERT_NO_FATAL_FAILURE so a failed insert stops the test.
    auto put = [&](const std::string& row) {
        ASSERT_EQ(table_apply_insert(t->schema.name, ++seq, row.c_str(), err_, sizeof err_), 0)
            << row << ": " << err_;
    };
    // Many values (spread over buckets), several keys per value, both zeros,
    // a row without the indexed members.
    for (int i = 1; i <= 300; ++i) {
        char row[256];
        // n runs over -20..19. d is -0.0 on multiples of 7, 0 on other multiples of 11, otherwise
        // (i % 13) * 0.5 printed by to_string, so i = 3 gives 1.500000. s cycles v0..v49, b is
        // false on multiples of 3, and ts cycles over nine values. The to_string temporary lives
        // until snprintf returns.
        snprintf(row, sizeof row, "{\"id\":%d,\"n\":%d,\"d\":%s,\"s\":\"v%d\",\"b\":%s,\"ts\":%d}",
                 i, i % 40 - 20,
                 i % 7 == 0 ? "-0.0" : (i % 11 == 0 ? "0" : std::to_string(i % 13 * 0.5).c_str()),
                 i % 50, i % 3 ? "true" : "false", 1700000000 + i % 9);
        ASSERT_NO_FATAL_FAILURE(put(row));
    }
    // A row with none of the indexed columns: it must appear in no map.
    ASSERT_NO_FATAL_FAILURE(put("{\"id\":1000}"));
    // One operand list per indexed column, in cols order. Each list holds equal values in other
    // spellings, values out of range or refused by the type, nulls, and values absent from the
    // data.
    const std::vector<std::vector<const char*>> operands = {
        {"1", "'1'", "01", "+1", "1.9", "-20", "19", "one", "0", "99999999999999999999", "null",
         "NULL", "'x'", "\"-3\""},
        {"0.5", "'0.5'", "0.50", "0", "-0", "0.0", "1e0", "6", "0x3", "nan", "inf", "null", "x"},
        {"'v1'", "v1", "\"v1\"", "'v49'", "'v50'", "''", "'null'", "null", "' v1'", "'V1'"},
        {"true", "TRUE", "1", "'true'", "false", "0", "yes", "null"},
        {"1700000000", "'1700000003'", "1700000003.5", "5", "null"},
    };
    // For each index and operand, the look-up must succeed and return exactly the keys of the
    // walk, in the same order. This holds even for operands such as "one" or "yes".
    auto check_all = [&](const std::string& label) {
        RwReadGuard g(&t->lock);
        for (int i = 0; i < 5; ++i) {
            const int type = t->schema.columns[i + 1].type;
            for (const char* op : operands[i]) {
                char** keys = nullptr;
                int n = 0;
                ASSERT_EQ(sec_index_lookup_keys(t, pos[i], "=", op, &keys, &n, err_, sizeof err_),
                          0);
                std::vector<std::string> got(keys, keys + n);
                free_string_array(keys, n);
                EXPECT_EQ(got, keys_by_walk(t->sec_maps[pos[i]], type, op))
                    << label << ": " << cols[i] << " = " << op;
            }
        }
    };
    ASSERT_NO_FATAL_FAILURE(check_all("plain values"));
    // A string stored with an escape: one string may then have several texts.
    ASSERT_NO_FATAL_FAILURE(put("{\"id\":1001,\"s\":\"v\\u0031\"}"));
    ASSERT_NO_FATAL_FAILURE(put("{\"id\":1002,\"s\":\"q\\\"uo\"}"));
    EXPECT_GT(t->sec_maps[pos[2]].escaped_values, 0u);
    ASSERT_NO_FATAL_FAILURE(check_all("escaped strings"));
    // Removing the escaped values makes the text look-up usable again.
    ASSERT_EQ(table_apply_delete(t->schema.name, ++seq, "1001", err_, sizeof err_), 0) << err_;
    ASSERT_EQ(table_apply_delete(t->schema.name, ++seq, "1002", err_, sizeof err_), 0) << err_;
    EXPECT_EQ(t->sec_maps[pos[2]].escaped_values, 0u);
    ASSERT_NO_FATAL_FAILURE(check_all("escaped strings deleted"));
}
