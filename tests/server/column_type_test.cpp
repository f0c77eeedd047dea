// The column type table: the words each parser accepts, the names written and
// read back, and the per-type facts the other floors take from it.
#include "storage/maps/column_type.h"

#include "query/ddl_parse.h"
#include "storage/maps/row_version.h"
#include "storage/table/index_values.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

TEST(ColumnType, TableWords) {
    struct Case {
        const char* word;
        int type;
    } cases[] = {
        {"BIGINT", 1},       {"long", 1},     {"int", 1},  {"integer", 0}, {"Float", 2},
        {"VarChar(255)", 3}, {"VARCHARX", 3}, {"text", 3}, {"boolean", 4}, {"DATE", 5},
        {"timestamp", 5},    {"blob", 0},     {"real", 0}, {"unknown", 0}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(column_type_parse(c.word), c.type) << c.word;
    EXPECT_EQ(column_type_parse(nullptr), 0);
    EXPECT_STREQ(column_type_name(3), "string");
    EXPECT_STREQ(column_type_name(99), "unknown");
    EXPECT_STREQ(column_type_name(-1), "unknown");
}

TEST(ColumnType, ProcedureWords) {
    struct Case {
        const char* word;
        int type;
    } cases[] = {
        {"int", 1},     {"INTEGER", 1}, {"bigint", 0},     {"Real", 2}, {"FLOAT", 2},
        {"double", 2},  {"varchar", 3}, {"VARCHAR(5)", 0}, {"text", 3}, {"STRING", 3},
        {"boolean", 4}, {"bool", 4},    {"TIMESTAMP", 0},  {"date", 0}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(column_type_parse_proc(c.word), c.type) << c.word;
    EXPECT_EQ(column_type_parse_proc(nullptr), 0);
}

// catalog.meta and the logged CREATE TABLE hold column_type_name, procedure
// metadata holds upper_name: each must read back as the type it was written for.
TEST(ColumnType, WrittenNamesReadBack) {
    for (int code = COL_TYPE_INT; code < COLUMN_TYPE_COUNT; ++code) {
        const ColumnTypeInfo& row = column_type_info(code);
        EXPECT_EQ(row.type, code);
        EXPECT_EQ(column_type_parse(column_type_name(code)), code);
        std::string upper = row.name;
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(upper, row.upper_name) << code;
        if (row.proc_words[0]) {
            EXPECT_EQ(column_type_parse_proc(row.upper_name), code);
        }
    }
    EXPECT_EQ(column_type_info(42).type, COL_TYPE_UNKNOWN);
}

TEST(ColumnType, PerTypeFacts) {
    struct Case {
        int code;
        int numeric, known;
        int32_t max_length;
        const char* proc_default;
    } cases[] = {
        {COL_TYPE_UNKNOWN, 0, 0, 0, "\"\""},
        {COL_TYPE_INT, 1, 1, 0, "0"},
        {COL_TYPE_DOUBLE, 1, 1, 0, "0"},
        {COL_TYPE_STRING, 0, 1, 2047, "\"\""},
        {COL_TYPE_BOOL, 0, 1, 0, "false"},
        {COL_TYPE_TIMESTAMP, 1, 1, 0, "\"\""},
        {6, 0, 0, 0, "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(column_type_is_numeric(c.code), c.numeric) << c.code;
        EXPECT_EQ(column_type_is_known(c.code), c.known) << c.code;
        EXPECT_EQ(column_type_info(c.code).default_max_length, c.max_length) << c.code;
        EXPECT_STREQ(column_type_info(c.code).proc_default, c.proc_default) << c.code;
    }
}

// The code that stores, compares and indexes values switches over the type;
// the rest of the server asks the row's facts instead. The two must agree
// for every type, or a new type's row would send its values down the wrong
// path.
TEST(ColumnType, FactsAgreeWithHowValuesAreHandled) {
    auto index_text = [](int code, const char* raw) {
        char err[128];
        char* t = index_canonical_raw_value(code, raw, err, sizeof err);
        std::string out = t ? t : "(refused)";
        free(t);
        return out;
    };
    for (int code = COL_TYPE_INT; code < COLUMN_TYPE_COUNT; ++code) {
        const ColumnTypeInfo& row = column_type_info(code);
        // A quoted type's SQL literal becomes a JSON string.
        char json[64] = {0}, err[128];
        const bool quoted =
            ddl_sql_value_to_json(code, "'ab'", json, sizeof json, err, sizeof err) == 0 &&
            std::string(json) == "\"ab\"";
        EXPECT_EQ(row.stored_quoted, quoted) << code;
        // Numbers compare by value (9 < 10), texts and truths do not.
        EXPECT_EQ(row.numeric, eval_compare(code, "9", "<", "10") != 0) << code;
        // Among numbers, only a double tells 1.5 from 1.25.
        if (row.numeric) {
            EXPECT_EQ(row.fractional, eval_compare(code, "1.5", ">", "1.25") != 0) << code;
        }
        EXPECT_EQ(row.boolean, index_text(code, "1") == "true") << code;
        // An index of the type holds an integer's decimal digits, no other spelling.
        EXPECT_EQ(row.index_digits,
                  index_text(code, "0012") == "12" &&
                      index_text(code, "123456789012345678") == "123456789012345678")
            << code;
    }
}

}  // namespace
