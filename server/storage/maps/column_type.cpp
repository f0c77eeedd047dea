// The table of column types and its look-ups.
#include "storage/maps/column_type.h"

#include <strings.h>

#include <cstddef>
#include <cstring>

namespace {

// Row i describes code i.
constexpr ColumnTypeInfo g_column_types[COLUMN_TYPE_COUNT] = {
    {COL_TYPE_UNKNOWN, "unknown", "UNKNOWN", {}, nullptr, {}, false, 0, "\"\""},
    {COL_TYPE_INT,
     "int",
     "INT",
     {"int", "long", "bigint", nullptr},
     nullptr,
     {"INT", "INTEGER", nullptr},
     true,
     0,
     "0"},
    {COL_TYPE_DOUBLE,
     "double",
     "DOUBLE",
     {"double", "float", nullptr},
     nullptr,
     {"DOUBLE", "FLOAT", "REAL", nullptr},
     true,
     0,
     "0"},
    {COL_TYPE_STRING,
     "string",
     "STRING",
     {"string", "text", nullptr},
     "varchar",
     {"STRING", "TEXT", "VARCHAR", nullptr},
     false,
     COLUMN_STRING_MAX_LENGTH,
     "\"\""},
    {COL_TYPE_BOOL,
     "bool",
     "BOOL",
     {"bool", "boolean", nullptr},
     nullptr,
     {"BOOL", "BOOLEAN", nullptr},
     false,
     0,
     "false"},
    {COL_TYPE_TIMESTAMP,
     "timestamp",
     "TIMESTAMP",
     {"timestamp", "date", nullptr},
     nullptr,
     {},
     true,
     0,
     "\"\""},
};

constexpr bool rows_in_code_order() {
    for (int i = 0; i < COLUMN_TYPE_COUNT; ++i) {
        if (g_column_types[i].type != i) return false;
    }
    return true;
}
static_assert(rows_in_code_order(), "g_column_types row i must describe code i");

template <size_t N>
bool word_listed(const char* const (&words)[N], const char* word) {
    for (size_t i = 0; i < N && words[i]; ++i) {
        if (strcasecmp(word, words[i]) == 0) return true;
    }
    return false;
}

}  // namespace

const ColumnTypeInfo& column_type_info(int32_t code) {
    if (code < 0 || code >= COLUMN_TYPE_COUNT) return g_column_types[COL_TYPE_UNKNOWN];
    return g_column_types[code];
}

const char* column_type_name(int32_t code) { return column_type_info(code).name; }

ColumnType column_type_parse(const char* word) {
    if (!word) return COL_TYPE_UNKNOWN;
    for (const ColumnTypeInfo& row : g_column_types) {
        if (word_listed(row.sql_words, word)) return row.type;
        if (row.sql_prefix && strncasecmp(word, row.sql_prefix, strlen(row.sql_prefix)) == 0)
            return row.type;
    }
    return COL_TYPE_UNKNOWN;
}

ColumnType column_type_parse_proc(const char* word) {
    if (!word) return COL_TYPE_UNKNOWN;
    for (const ColumnTypeInfo& row : g_column_types) {
        if (word_listed(row.proc_words, word)) return row.type;
    }
    return COL_TYPE_UNKNOWN;
}

int column_type_is_numeric(int32_t code) { return column_type_info(code).numeric ? 1 : 0; }

int column_type_is_known(int32_t code) {
    return column_type_info(code).type != COL_TYPE_UNKNOWN ? 1 : 0;
}
