// The column type table: the words each parser accepts, the names written and
// read back, and the per-type facts the other floors take from it.
#include "storage/maps/column_type.h"

#include <gtest/gtest.h>

#include <cctype>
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
    for (int code = COL_TYPE_INT; code <= COL_TYPE_TIMESTAMP; ++code) {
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

}  // namespace
