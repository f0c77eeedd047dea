// Compact row texts: every text a version is made from reads back byte for
// byte, whether it is held compact or whole.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "storage/maps/row_shape.h"
#include "storage/maps/row_version.h"

namespace {

std::string read_back(const VersionedRow* v) {
    std::string room;
    const char* t = versioned_row_text(v, &room);
    return t ? std::string(t) : std::string("<null>");
}

// Reads a version's text through every reader and checks each gives text.
void expect_round_trip(const std::string& key, const std::string& json) {
    VersionedRow* v = versioned_row_new_n(7, key.data(), key.size(), json.data(), json.size(), 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(read_back(v), json) << json;
    std::string appended = "x";
    EXPECT_EQ(versioned_row_append_text(v, &appended), 0);
    EXPECT_EQ(appended, "x" + json);
    char* dup = versioned_row_text_dup(v);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::string(dup), json);
    free(dup);
    RowTextKeep keep;
    EXPECT_EQ(std::string(keep.text(v)), json);
    EXPECT_EQ(std::string(versioned_row_key(v)), key);
    EXPECT_EQ(versioned_row_charge(v), versioned_row_mem_size(key.c_str(), json.c_str()));
    versioned_row_free(v);
}

TEST(RowShape, TextsReadBackByteForByte) {
    const struct {
        const char* key;
        const char* json;
    } cases[] = {
        {"500000", "{\"id\":500000,\"name\":\"name\",\"qty\":50000}"},
        {"abc", "{\"k\":\"abc\",\"v\":1}"},                  // a string key member
        {"abc", "{\"v\":\"abc\",\"k\":\"abc\"}"},            // the first match holds the key
        {"7", "{\"a\":7,\"b\":7}"},
        {"x", "{\"a\":\"\",\"b\":\"\"}"},                    // empty strings
        {"", "{\"a\":\"\",\"b\":1}"},                        // an empty key
        {"1", "{\"s\":\"a,b}c\\\"d\\\\\",\"n\":-1.5e3}"},    // separators and escapes in a string
        {"1", "{\"n\":null,\"t\":true,\"f\":false,\"d\":0.5}"},
        {"\xc3\xa9", "{\"k\":\"\xc3\xa9\",\"m\":\"\xe2\x82\xac\"}"},
        {"9", "{\"\":9}"},                                     // an empty name
        {"9", "{\"a b\":9,\"c\":\"9\"}"},
        // held whole: blanks, nesting, escaped names, trailing bytes, empty
        {"1", "{ \"a\":1}"},
        {"1", "{\"a\": 1}"},
        {"1", "{\"a\":[1,2]}"},
        {"1", "{\"a\":{\"b\":1}}"},
        {"1", "{\"a\\\"b\":1}"},
        {"1", "{\"a\":1}}"},
        {"1", "{}"},
        {"1", "{\"a\":}"},
        {"1", "{\"a\":\"1}"},
        {"1", "[1]"},
        {"1", "{\"a\":1,}"},
        {"1", "{\"a\":\"x\";\"b\":1}"},  // a string followed by neither ',' nor '}'
        {"1", "{\"a\":\"x\"\"\"b\":1}"},
        {"1", "{\"a\":\"x\"1}"},
    };
    for (const auto& c : cases) expect_round_trip(c.key, c.json);
}

TEST(RowShape, LongValuesAndManyMembers) {
    std::string big(70000, 'z');
    expect_round_trip("k", "{\"id\":\"k\",\"big\":\"" + big + "\",\"n\":1}");
    std::string wide = "{";
    for (unsigned i = 0; i < ROW_SHAPE_MEMBERS_MAX + 1; i++) {
        if (i) wide += ",";
        wide += "\"c" + std::to_string(i) + "\":" + std::to_string(i);
    }
    wide += "}";
    expect_round_trip("3", wide);  // one member too many: held whole
    wide = "{\"c0\":0";
    for (unsigned i = 1; i < ROW_SHAPE_MEMBERS_MAX; i++)
        wide += ",\"c" + std::to_string(i) + "\":\"" + std::string(i * 3, 'q') + "\"";
    wide += "}";
    expect_round_trip("0", wide);
}

TEST(RowShape, CompactRowsCostLessAndShareTheirShape) {
    const unsigned before = row_shape_count();
    for (int i = 0; i < 100; i++) {
        const std::string key = std::to_string(100000 + i);
        const std::string json = "{\"id\":" + key + ",\"name\":\"name\",\"qty\":" +
                                 std::to_string(i * 7) + "}";
        EXPECT_LE(versioned_row_mem_size(key.c_str(), json.c_str()), 40u);
        expect_round_trip(key, json);
    }
    EXPECT_LE(row_shape_count(), before + 1);
}

// Random texts near the compact grammar, built from its pieces: whatever is
// held, it reads back unchanged.
TEST(RowShape, GeneratedTextsReadBack) {
    std::mt19937 rng(12345);
    const char* pieces[] = {"{", "}", ",", ":", "\"", "\\", "a", "1", "-", " ", "[", "]",
                            "\"k\"", "\"v\":", "true", "null", "\\\"", "\xc3\xa9", "7"};
    for (int round = 0; round < 20000; round++) {
        std::string json = "{";
        const int n = (int)(rng() % 12);
        for (int i = 0; i < n; i++) json += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        if (rng() % 2) json += "}";
        const std::string key = rng() % 3 ? "7" : "k";
        expect_round_trip(key, json);
        if (HasFailure()) break;
    }
}

}  // namespace

namespace {

// Rows with ever new member names cannot grow the registry past its bounds:
// once it is full a new shape is held whole, shapes already registered stay
// compact, and the registry's figures say it is full.
TEST(RowShape, AFullRegistryHoldsNewShapesWhole) {
    const std::string known = "{\"id\":1,\"name\":\"n\"}";
    VersionedRow* before = versioned_row_new(1, "1", known.c_str(), 0);
    ASSERT_NE(before, nullptr);
    const uint64_t compact = versioned_row_charge(before);
    // A shape whose names alone are over the bound for one shape.
    const std::string huge = "{\"" + std::string(ROW_SHAPE_ONE_MAX, 'h') + "\":1,\"b\":2}";
    const unsigned count = row_shape_count();
    expect_round_trip("1", huge);
    EXPECT_EQ(row_shape_count(), count);
    EXPECT_EQ(row_shape_figures().refused, 0u);  // too large for one: not a full registry
    // Long names fill the registry's bytes, then short ones what is left.
    for (size_t name : {ROW_SHAPE_ONE_MAX - 16, size_t(1)}) {
        unsigned last = 0;
        for (int i = 0; row_shape_count() != last; i++) {
            last = row_shape_count();
            const std::string json =
                "{\"" + std::to_string(i) + std::string(name, 'w') + "\":1,\"b\":2}";
            VersionedRow* v = versioned_row_new(1, "1", json.c_str(), 0);
            ASSERT_NE(v, nullptr);
            versioned_row_free(v);
            ASSERT_LT(i, 200000);
        }
    }
    EXPECT_LT(row_shape_count(), ROW_SHAPES_MAX);
    // The memory report tells it is full.
    const RowShapeFigures full = row_shape_figures();
    EXPECT_GT(full.refused, 0u);
    EXPECT_EQ(full.count, row_shape_count());
    EXPECT_LE(full.name_bytes, ROW_SHAPE_BYTES_MAX);
    EXPECT_GT(full.name_bytes + 64, ROW_SHAPE_BYTES_MAX);
    const std::string fresh = "{\"never\":1,\"seen\":\"before\"}";
    // Whole: header, flags, key and NUL, text and NUL, rounded up to 8.
    EXPECT_EQ(versioned_row_mem_size("1", fresh.c_str()),
              (sizeof(VersionedRow) + 1 + 2 + fresh.size() + 1 + 7) / 8 * 8);
    expect_round_trip("1", fresh);
    EXPECT_EQ(versioned_row_mem_size("1", known.c_str()), compact);
    expect_round_trip("1", known);
    versioned_row_free(before);
}

}  // namespace
