// Row versions: latest/snapshot reads, row validation and canonical values,
// primary-key extraction, column merge and typed comparison.
#include "storage/maps/row_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/ddl/table_ddl.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

// A table with columns id int (pk), name string, score double, ok bool, ts timestamp.
std::unique_ptr<Table> make_table() {
    std::unique_ptr<Table> t(new Table());
    TableSchema& s = t->schema;
    snprintf(s.name, sizeof s.name, "t");
    const char* names[] = {"id", "name", "score", "ok", "ts"};
    int types[] = {1, 3, 2, 4, 5};
    for (int i = 0; i < 5; ++i) {
        snprintf(s.columns[i].name, 64, "%s", names[i]);
        s.columns[i].type = static_cast<ColumnType>(types[i]);
    }
    s.columns[0].is_primary_key = 1;
    s.column_count = 5;
    snprintf(s.primary_key, sizeof s.primary_key, "id");
    return t;
}

struct Chain {
    Table* t;
    void push(uint64_t seq, const char* key, const char* json) {
        VersionedRow* r = versioned_row_new(seq, key, json, json == nullptr);
        r->next = t->rows;
        t->rows = r;
        pk_latest_map_update(t, r);
    }
    ~Chain() {
        pk_latest_map_clear(t);
        while (t->rows) {
            VersionedRow* n = t->rows->next;
            versioned_row_free(t->rows);
            t->rows = n;
        }
    }
};

// A version's charge is its one block as it is laid out: a block small
// enough for a slab takes its bytes rounded up to 8, a larger one its heap
// block (its charge word and the allocator's header word, rounded up to 16
// bytes).
TEST(RowVersion, MemSize) {
    const uint64_t rec = sizeof(VersionedRow);
    auto heap = [](uint64_t n) { return std::max<uint64_t>(32, (n + 8 + 8 + 15) / 16 * 16); };
    // The row of 3 short columns: header 16, flags 1, key 7, its compact
    // text 13 (shape 2, "name" and "50000" with a length byte each; the id
    // is the key): 40 bytes in a slab. A short row text still leaves room
    // after the key for the aligned address of a text set apart later.
    const char* row = "{\"id\":500000,\"name\":\"name\",\"qty\":50000}";
    static_assert(sizeof(VersionedRow) == 16);
    const struct {
        const char* key;
        const char* json;
        uint64_t charge;
    } cases[] = {{"500000", row, 40},
                 {"7", row, 40},  // the id is not the key: held too, with its length
                 {"ab", "{}", 32},
                 {"ab", nullptr, 32},
                 {"", "{}", 32},
                 {"12345678", "{}", 40}};
    for (const auto& c : cases) EXPECT_EQ(versioned_row_mem_size(c.key, c.json), c.charge) << c.key;
    const std::string long_row(1000, 'x');
    EXPECT_EQ(versioned_row_mem_size("k", long_row.c_str()), heap(rec + 1 + 2 + 1001));
    for (const char* json : {"{}", row, long_row.c_str()}) {
        VersionedRow* v = versioned_row_new(1, "ab", json, 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(versioned_row_charge(v), versioned_row_mem_size("ab", json));
        EXPECT_EQ((versioned_row_flags(v) & VROW_IN_SLAB) != 0, json != long_row.c_str());
        versioned_row_free(v);
    }
}

// Key and row text share the version's block, whatever their lengths (a key
// or row at either end of long texts, keys whose length the flags byte holds
// or does not, empty keys, tombstones); a row text
// put in later (ALTER TABLE rewrites rows in place) is its own allocation,
// charged on top of the block and freed with the version.
TEST(RowVersion, OneBlockHoldsKeyAndRow) {
    const std::string long_key(2047, 'k');
    const std::string k14(14, 'a'), k15(15, 'b'), k16(16, 'c');
    const std::string long_row = "{\"id\":\"" + std::string(100000, 'r') + "\"}";
    struct Case {
        const char* key;
        const char* json;
    } cases[] = {{"", "{}"},
                 {"1", long_row.c_str()},
                 {long_key.c_str(), "{}"},
                 {long_key.c_str(), long_row.c_str()},
                 {k14.c_str(), "{\"id\":\"aaaaaaaaaaaaaa\"}"},
                 {k15.c_str(), "{}"},
                 {k16.c_str(), nullptr},
                 {"caf\xc3\xa9 \\\"x", "{\"id\":\"caf\xc3\xa9 \\\\\\\"x\"}"},
                 {"gone", nullptr},
                 {"", nullptr},
                 {nullptr, "{}"}};
    for (const Case& c : cases) {
        const std::string key = c.key ? c.key : "";
        SCOPED_TRACE(key.substr(0, 8) + " / " +
                     std::string(c.json ? c.json : "(none)").substr(0, 8));
        VersionedRow* v = versioned_row_new(9, c.key, c.json, c.json ? 0 : 1);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->seq, 9u);
        EXPECT_EQ(v->next, nullptr);
        EXPECT_EQ(std::string(versioned_row_key(v)), key);
        std::string room;
        if (c.json) {
            EXPECT_STREQ(versioned_row_text(v, &room), c.json);
            EXPECT_TRUE(versioned_row_live(v));
        } else {
            EXPECT_EQ(versioned_row_text(v, &room), nullptr);
            EXPECT_FALSE(versioned_row_live(v));
        }
        EXPECT_EQ(versioned_row_key_len(v), key.size());
        // At most the whole text's bytes (less when it is held compact).
        const uint64_t need =
            sizeof(VersionedRow) + 1 + key.size() + 1 + (c.json ? strlen(c.json) + 1 : 0);
        EXPECT_EQ(versioned_row_charge(v), versioned_row_mem_size(key.c_str(), c.json));
        EXPECT_GE(versioned_row_charge(v), sizeof(VersionedRow) + 1 + key.size() + 1);
        EXPECT_LE(versioned_row_charge(v), need + 32);
        const uint64_t block = versioned_row_charge(v);
        // A rewritten row, then another: the block keeps its charge.
        for (const std::string& text : {std::string("{\"id\":2}"), long_row}) {
            char* heap = strdup(text.c_str());
            ASSERT_NE(heap, nullptr);
            versioned_row_set_json(v, heap);
            if (c.json) {
                EXPECT_STREQ(versioned_row_text(v, &room), text.c_str());
            }
            EXPECT_EQ(std::string(versioned_row_key(v)), key);
            EXPECT_GE(versioned_row_charge(v), block + text.size() + 1);
            EXPECT_LE(versioned_row_charge(v), block + text.size() + 1 + 32);
        }
        versioned_row_free(v);
    }
}

// Every reader of a row text gives the same bytes: the room's text, the
// appended one (after what the string held), the heap copy and the keeper's.
// A tombstone gives none and leaves an appended-to string as it was. The
// keeper's texts stay whole after the room and the keeper have been used for
// later rows, long ones among them.
TEST(RowVersion, EveryReaderGivesTheSameText) {
    const std::string long_row = "{\"id\":\"" + std::string(70000, 'r') + "\"}";
    const struct {
        const char* key;
        const char* json;  // NULL: a tombstone
        const char* set;   // a text put in later, or NULL
    } cases[] = {{"1", "{\"id\":1,\"name\":\"a\"}", nullptr},
                 {"2", long_row.c_str(), nullptr},
                 {"3", nullptr, nullptr},
                 {"4", "{\"id\":4}", "{\"id\":4,\"name\":\"set later\"}"},
                 {"5", long_row.c_str(), nullptr},
                 {"6", "{}", nullptr}};
    std::vector<VersionedRow*> rows;
    std::vector<std::string> want;
    for (const auto& c : cases) {
        rows.push_back(versioned_row_new(7, c.key, c.json, c.json ? 0 : 1));
        ASSERT_NE(rows.back(), nullptr);
        if (c.set) versioned_row_set_json(rows.back(), strdup(c.set));
        want.push_back(c.set ? c.set : c.json ? c.json : "");
    }
    RowTextKeep keep;
    std::vector<const char*> kept, also_kept;
    std::string room;
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(cases[i].key);
        const VersionedRow* v = rows[i];
        std::string appended = "before|";
        char* dup = versioned_row_text_dup(v);
        kept.push_back(keep.text(v));
        if (!cases[i].json) {
            EXPECT_FALSE(versioned_row_live(v));
            EXPECT_EQ(versioned_row_text(v, &room), nullptr);
            EXPECT_EQ(versioned_row_append_text(v, &appended), -1);
            EXPECT_EQ(appended, "before|");
            EXPECT_EQ(dup, nullptr);
            EXPECT_EQ(kept.back(), nullptr);
            continue;
        }
        EXPECT_TRUE(versioned_row_live(v));
        EXPECT_STREQ(versioned_row_text(v, &room), want[i].c_str());
        EXPECT_EQ(versioned_row_append_text(v, &appended), 0);
        EXPECT_EQ(appended, "before|" + want[i]);
        ASSERT_NE(dup, nullptr);
        EXPECT_STREQ(dup, want[i].c_str());
        free(dup);
        ASSERT_NE(kept.back(), nullptr);
        // Kept from a text already written out: the room is reused after.
        also_kept.push_back(keep.text(v, versioned_row_text(v, &room)));
        room.assign(room.size(), '#');
    }
    for (size_t i = 0, j = 0; i < rows.size(); i++)
        if (cases[i].json) {
            EXPECT_STREQ(kept[i], want[i].c_str()) << cases[i].key;
            EXPECT_STREQ(also_kept[j++], want[i].c_str()) << cases[i].key;
        }
    keep.clear();
    EXPECT_EQ(keep.bytes(), 0u);
    for (VersionedRow* v : rows) versioned_row_free(v);
}

TEST(RowVersion, LatestAndSnapshotReads) {
    auto t = make_table();
    Chain c{t.get()};
    // Two keys' versions interleaved, each key's newest first in the chain.
    c.push(2, "1", "{\"id\":1,\"name\":\"a\"}");
    c.push(4, "2", "{\"id\":2,\"name\":\"c\"}");
    c.push(5, "1", nullptr);  // delete
    c.push(8, "1", "{\"id\":1,\"name\":\"b\"}");
    c.push(9, "2", nullptr);

    char* json = nullptr;
    uint64_t seq = 0;
    int deleted = 0;
    ASSERT_EQ(versioned_get_latest_json(t.get(), "1", &json, &seq, &deleted), 0);
    EXPECT_STREQ(json, "{\"id\":1,\"name\":\"b\"}");
    EXPECT_EQ(seq, 8u);
    free(json);
    ASSERT_EQ(versioned_get_latest_json(t.get(), "2", &json, &seq, &deleted), 0);
    EXPECT_EQ(json, nullptr);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(versioned_get_latest_json(t.get(), "3", &json, &seq, &deleted), -1);

    struct Case {
        const char* key;
        uint64_t snap;
        int rc;
        uint64_t seq;
        int deleted;
    } cases[] = {
        {"1", 1, -1, 0, 0},  // before the insert
        {"1", 2, 0, 2, 0},   {"1", 4, 0, 2, 0},  // past the other key's version at 4
        {"1", 5, 0, 5, 1},   {"1", 7, 0, 5, 1},  // between delete and re-insert: the tombstone
        {"1", 100, 0, 8, 0}, {"1", 0, -1, 0, 0},  // snapshot 0 never reads
        {"2", 3, -1, 0, 0},  {"2", 8, 0, 4, 0},  // past the newer versions of key 1
        {"2", 9, 0, 9, 1},
    };
    for (const auto& k : cases) {
        json = nullptr;
        int rc = versioned_get_visible_json(t.get(), k.key, k.snap, &json, &seq, &deleted);
        EXPECT_EQ(rc, k.rc) << k.key << "@" << k.snap;
        if (rc == 0) {
            EXPECT_EQ(seq, k.seq) << k.key << "@" << k.snap;
            EXPECT_EQ(deleted, k.deleted) << k.key << "@" << k.snap;
            EXPECT_EQ(json == nullptr, k.deleted == 1) << k.key << "@" << k.snap;
        }
        free(json);
    }
    // Without the map the chain walk gives the same answers.
    pk_latest_map_clear(t.get());
    ASSERT_EQ(versioned_get_latest_json(t.get(), "1", nullptr, &seq, nullptr), 0);
    EXPECT_EQ(seq, 8u);
    ASSERT_EQ(versioned_get_visible_json(t.get(), "1", 6, nullptr, &seq, &deleted), 0);
    EXPECT_EQ(seq, 5u);
    ASSERT_EQ(versioned_get_visible_json(t.get(), "2", 8, nullptr, &seq, &deleted), 0);
    EXPECT_EQ(seq, 4u);
}

TEST(RowVersion, ValidateAndCanonicalize) {
    auto t = make_table();
    struct Case {
        const char* row;
        const char* expect;
        const char* error;
    } cases[] = {
        {"{\"id\":1,\"name\":\"x\"}", "{\"id\":1,\"name\":\"x\"}", nullptr},
        {"{\"name\":\"x\"}", nullptr, "missing primary key"},
        {"{\"id\":1,\"name\":null}", nullptr, "bad value type for column 'name'"},
        {"{\"id\":1,\"name\":12}", nullptr, "bad value type for column 'name'"},
        {"{\"id\":1,\"ok\":TRUE}", "{\"id\":1,\"ok\":true}", nullptr},
        {"{\"id\":1,\"ok\":False}", "{\"id\":1,\"ok\":false}", nullptr},
        {"{\"id\":1,\"ok\":1}", "{\"id\":1,\"ok\":true}", nullptr},
        {"{\"id\":1,\"ok\":0}", "{\"id\":1,\"ok\":false}", nullptr},
        {"{\"id\":1,\"ok\":yes}", nullptr, "bad value type for column 'ok'"},
        {"{\"id\":1,\"ok\":2}", nullptr, "bad value type for column 'ok'"},
        {"{\"id\":+5}", "{\"id\":5}", nullptr},
        {"{\"id\":007}", "{\"id\":7}", nullptr},
        {"{\"id\":-0}", "{\"id\":0}", nullptr},
        {"{\"id\":12abc}", nullptr, "bad value type for column 'id'"},
        {"{\"id\":1.5}", nullptr, "bad value type for column 'id'"},
        {"{\"id\":99999999999999999999}", nullptr, "bad value type for column 'id'"},
        {"{\"id\":1,\"score\":.5}", "{\"id\":1,\"score\":0.5}", nullptr},
        {"{\"id\":1,\"score\":5.}", "{\"id\":1,\"score\":5}", nullptr},
        {"{\"id\":1,\"score\":-007.25e+3}", "{\"id\":1,\"score\":-7.25e+3}", nullptr},
        {"{\"id\":1,\"score\":1e3}", "{\"id\":1,\"score\":1e3}", nullptr},
        {"{\"id\":1,\"score\":0.1}", "{\"id\":1,\"score\":0.1}", nullptr},
        {"{\"id\":1,\"score\":1e3x}", nullptr, "bad value type for column 'score'"},
        {"{\"id\":1,\"score\":inf}", nullptr, "bad value type for column 'score'"},
        {"{\"id\":1,\"score\":nan}", nullptr, "bad value type for column 'score'"},
        {"{\"id\":1,\"score\":0x1p3}", nullptr, "bad value type for column 'score'"},
        {"{\"id\":1,\"score\":1e999}", nullptr, "bad value type for column 'score'"},
        {"{\"id\":1,\"ts\":1700000000}", "{\"id\":1,\"ts\":1700000000}", nullptr},
        {"{\"id\":1,\"ts\":\"2024-01-01\"}", nullptr, "bad value type for column 'ts'"},
        // Members outside the schema are kept unchecked; canonical values are untouched.
        {"{\"id\": 3 ,\"extra\":TRUE}", "{\"id\": 3 ,\"extra\":TRUE}", nullptr},
    };
    for (const auto& c : cases) {
        char err[256] = "";
        char* out = nullptr;
        int vrc = schema_validate_row_object(t.get(), c.row, err, sizeof err);
        int crc = schema_canonicalize_row_object(t.get(), c.row, &out, err, sizeof err);
        EXPECT_EQ(vrc, crc) << c.row;
        if (c.error) {
            EXPECT_EQ(crc, -1) << c.row;
            EXPECT_STREQ(err, c.error) << c.row;
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_EQ(crc, 0) << c.row << ": " << err;
            EXPECT_STREQ(out, c.expect) << c.row;
        }
        free(out);
    }
}

TEST(RowVersion, PrimaryKeyValue) {
    auto t = make_table();
    char key[2048], err[256];
    ASSERT_EQ(schema_get_pk_value(t.get(), "{\"id\": 42 }", key, sizeof key, err, sizeof err), 0);
    EXPECT_STREQ(key, "42");
    EXPECT_EQ(schema_get_pk_value(t.get(), "{\"name\":1}", key, sizeof key, err, sizeof err), -1);
    EXPECT_STREQ(err, "missing primary key value");
    EXPECT_EQ(schema_get_pk_value(t.get(), "{\"id\":\"7\"}", key, sizeof key, err, sizeof err), -1);
    EXPECT_STREQ(err, "bad value type for column 'id'");
    t->schema.primary_key[0] = '\0';
    EXPECT_EQ(schema_get_pk_value(t.get(), "{\"id\":1}", key, sizeof key, err, sizeof err), -1);
    EXPECT_STREQ(err, "table has no primary key");
}

// One key per value, whether a row holds it or a statement writes it: string
// keys are their decoded text (no two JSON strings share one), numbers are
// canonical. "-" marks a text that cannot be a key of the type.
TEST(RowVersion, PrimaryKeyForm) {
    struct Case {
        int type;
        const char* text;
        PkKeySource source;
        const char* key;
    } cases[] = {
        {COL_TYPE_STRING, "\"a\\\"b\"", PK_FROM_ROW_VALUE, "a\"b"},
        {COL_TYPE_STRING, "\"\\\\\"", PK_FROM_ROW_VALUE, "\\"},
        {COL_TYPE_STRING, "\"\\\\\\\\\"", PK_FROM_ROW_VALUE, "\\\\"},
        {COL_TYPE_STRING, "\"caf\\u00e9\"", PK_FROM_ROW_VALUE, "caf\xc3\xa9"},
        {COL_TYPE_STRING, "\"caf\xc3\xa9\"", PK_FROM_ROW_VALUE, "caf\xc3\xa9"},
        {COL_TYPE_STRING, "\"a\\u0000b\"", PK_FROM_ROW_VALUE, "-"},
        {COL_TYPE_STRING, "\"a\\'b\"", PK_FROM_ROW_VALUE, "-"},
        {COL_TYPE_STRING, "7", PK_FROM_ROW_VALUE, "-"},
        {COL_TYPE_STRING, "'a\"b'", PK_FROM_LITERAL, "a\"b"},
        {COL_TYPE_STRING, "'it\\'s'", PK_FROM_LITERAL, "it's"},
        {COL_TYPE_STRING, "\"caf\\u00e9\"", PK_FROM_LITERAL, "caf\xc3\xa9"},
        {COL_TYPE_STRING, "'\\\\'", PK_FROM_LITERAL, "\\"},
        {COL_TYPE_STRING, " k1 ", PK_FROM_LITERAL, "k1"},
        // Blanks inside the quotes belong to the key; outside they do not.
        {COL_TYPE_STRING, " ' b ' ", PK_FROM_LITERAL, " b "},
        {COL_TYPE_STRING, "\" \"", PK_FROM_LITERAL, " "},
        {COL_TYPE_STRING, "''", PK_FROM_LITERAL, ""},
        {COL_TYPE_STRING, "null", PK_FROM_LITERAL, "-"},
        {COL_TYPE_STRING, "'null'", PK_FROM_LITERAL, "null"},
        {COL_TYPE_INT, "007", PK_FROM_LITERAL, "7"},
        {COL_TYPE_INT, "'+8'", PK_FROM_LITERAL, "8"},
        {COL_TYPE_INT, "-0", PK_FROM_LITERAL, "0"},
        {COL_TYPE_INT, "7.9", PK_FROM_LITERAL, "-"},
        {COL_TYPE_INT, "abc", PK_FROM_LITERAL, "-"},
        {COL_TYPE_INT, "null", PK_FROM_LITERAL, "-"},
        {COL_TYPE_TIMESTAMP, "0100", PK_FROM_ROW_VALUE, "100"},
        {COL_TYPE_DOUBLE, "1.50", PK_FROM_ROW_VALUE, "1.5"},
        {COL_TYPE_DOUBLE, "1.5", PK_FROM_LITERAL, "1.5"},
        {COL_TYPE_DOUBLE, "1e3", PK_FROM_LITERAL, "1000"},
        {COL_TYPE_DOUBLE, "-0.0", PK_FROM_LITERAL, "0"},
        {COL_TYPE_DOUBLE, "0.1", PK_FROM_LITERAL, "0.1"},
        {COL_TYPE_DOUBLE, "1e400", PK_FROM_LITERAL, "-"},
        {COL_TYPE_BOOL, "TRUE", PK_FROM_LITERAL, "true"},
        {COL_TYPE_BOOL, "0", PK_FROM_ROW_VALUE, "false"},
        {COL_TYPE_BOOL, "yes", PK_FROM_LITERAL, "-"},
    };
    for (const Case& c : cases) {
        std::string key;
        int rc = pk_key_form(c.type, c.text, c.source, &key);
        EXPECT_EQ(rc == 0 ? key : std::string("-"), c.key) << c.type << " " << c.text;
    }
}

TEST(RowVersion, UpsertKeepsSchemaOrder) {
    TableSchema s{};
    s.column_count = 2;
    snprintf(s.columns[0].name, 64, "a");
    snprintf(s.columns[1].name, 64, "b");
    const char* names[] = {"b", "zz"};
    const char* vals[] = {"\"new\"", "1"};
    char* out = nullptr;
    ASSERT_EQ(json_object_upsert(&s, "{\"b\":\"old\",\"a\":1,\"x\":2}", names, vals, 2, &out), 0);
    EXPECT_STREQ(out, "{\"a\":1,\"b\":\"new\"}");
    free(out);
    ASSERT_EQ(json_object_upsert(&s, "{}", nullptr, nullptr, 0, &out), 0);
    EXPECT_STREQ(out, "{}");
    free(out);
}

TEST(RowVersion, EscapesAndNull) {
    struct Case {
        const char *in, *out;
    } strip[] = {
        {" 'it\\'s' ", "it's"},
        {"\"a\\/b\"", "a/b"},
        {"\"x\\n\"", "x\n"},
        {"'mixed\"", "'mixed\""},
        {"trail\\", "trail\\"},
        // A JSON string is decoded as JSON; an escape JSON does not know
        // falls back to the SQL rules.
        {"\"caf\\u00e9\"", "caf\xc3\xa9"},
        {"\"tab\\u0009\"", "tab\t"},
        {"'caf\\u00e9'", "cafu00e9"},
        {"\"a\\'b\"", "a'b"},
        {"\"a\\u0000b\"", "au0000b"},
    };
    for (const auto& c : strip) {
        std::string s = c.in;
        strip_sql_or_json_quotes(s.data());
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
    struct N {
        const char* v;
        int null;
    } nulls[] = {
        {"null", 1},  {" NULL", 1},    {"Null}", 1}, {"null,", 1},
        {"nullx", 0}, {"\"null\"", 0}, {nullptr, 1}, {"0", 0},
    };
    for (const auto& n : nulls) EXPECT_EQ(is_json_null_token(n.v), n.null) << (n.v ? n.v : "NULL");
}

TEST(RowVersion, CompareByType) {
    struct Case {
        int type;
        const char *a, *b;
        int sign;
    } cases[] = {
        {1, "9", "10", -1},
        {1, "\"abc\"", "1", -1},  // no number: before every number
        {1, "1000", "1e3", 0},    // an int compares by the literal's exact value
        {1, "1000", "1000.5", -1},
        {1, "1001", "1000.5", 1},
        {5, "1000", "'1000.0'", 0},
        {3, "\"10\"", "\"9\"", -1},
        {3, "'abc'", "\"abc\"", 0},  // SQL literal equals JSON string
        {3, "\"a\\/b\"", "\"a/b\"", 0},
        {3, "\"caf\\u00e9\"", "'caf\xc3\xa9'", 0},  // a JSON escape is its character
        {4, "false", "TRUE", -1},
        {4, "1", "true", 0},
        {2, "1e3", "999.5", 1},
        {2, "2.5", "2.50", 0},
        {5, "100", "100", 0},
        {1, "null", "5", 1},  // null sorts last
        {1, "5", "null", -1},
        {3, "null", "NULL", 0},
    };
    for (const auto& c : cases) {
        int r = compare_json_values(c.type, c.a, c.b);
        int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.sign) << c.type << " " << c.a << " " << c.b;
    }
}

TEST(RowVersion, EvalCompare) {
    struct Case {
        const char *a, *op, *b;
        int r;
    } cases[] = {
        {"1", "=", "1", 1},       {"1", "<>", "2", 1},    {"1", "!=", "1", 0},   {"1", "<", "2", 1},
        {"2", "<=", "2", 1},      {"3", ">", "2", 1},     {"2", ">=", "3", 0},   {"1", "~", "1", 0},
        {"null", "=", "null", 0}, {"1", "!=", "null", 0}, {"null", "<", "1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval_compare(1, c.a, c.op, c.b), c.r) << c.a << c.op << c.b;
}

TEST(RowVersion, KeyExistsLive) {
    TableSchema s{};
    char err[256];
    ASSERT_EQ(table_create("live_t", &s, err, sizeof err), 0);
    Table* t = &g_tables.slots[table_find_index("live_t")];
    Chain c{t};
    c.push(1, "a", "{}");
    c.push(2, "b", "{}");
    c.push(3, "b", nullptr);
    EXPECT_EQ(table_key_exists_live("LIVE_T", "a"), 1);
    EXPECT_EQ(table_key_exists_live("live_t", "b"), 0);
    EXPECT_EQ(table_key_exists_live("live_t", "zz"), 0);
    EXPECT_EQ(table_key_exists_live("nope", "a"), 0);
}

}  // namespace
