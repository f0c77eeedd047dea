// The table of column types and its look-ups.
#include "storage/maps/column_type.h"

#include <strings.h>

#include <cstddef>
#include <cstring>

// Row i describes code i.
constexpr ColumnTypeInfo g_column_types[COLUMN_TYPE_COUNT] = {
    {.type = COL_TYPE_UNKNOWN,
     .name = "unknown",
     .upper_name = "UNKNOWN",
     .sql_words = {},
     .sql_prefix = nullptr,
     .proc_words = {},
     .numeric = false,
     .integer = false,
     .fractional = false,
     .stored_quoted = false,
     .boolean = false,
     .takes_length = false,
     .index_digits = false,
     .default_max_length = 0,
     .proc_default = "\"\""},
    {.type = COL_TYPE_INT,
     .name = "int",
     .upper_name = "INT",
     .sql_words = {"int", "long", "bigint", nullptr},
     .sql_prefix = nullptr,
     .proc_words = {"INT", "INTEGER", nullptr},
     .numeric = true,
     .integer = true,
     .fractional = false,
     .stored_quoted = false,
     .boolean = false,
     .takes_length = false,
     .index_digits = true,
     .default_max_length = 0,
     .proc_default = "0"},
    {.type = COL_TYPE_DOUBLE,
     .name = "double",
     .upper_name = "DOUBLE",
     .sql_words = {"double", "float", nullptr},
     .sql_prefix = nullptr,
     .proc_words = {"DOUBLE", "FLOAT", "REAL", nullptr},
     .numeric = true,
     .integer = false,
     .fractional = true,
     .stored_quoted = false,
     .boolean = false,
     .takes_length = false,
     .index_digits = false,
     .default_max_length = 0,
     .proc_default = "0"},
    {.type = COL_TYPE_STRING,
     .name = "string",
     .upper_name = "STRING",
     .sql_words = {"string", "text", nullptr},
     .sql_prefix = "varchar",
     .proc_words = {"STRING", "TEXT", "VARCHAR", nullptr},
     .numeric = false,
     .integer = false,
     .fractional = false,
     .stored_quoted = true,
     .boolean = false,
     .takes_length = true,
     .index_digits = false,
     .default_max_length = COLUMN_STRING_MAX_LENGTH,
     .proc_default = "\"\""},
    {.type = COL_TYPE_BOOL,
     .name = "bool",
     .upper_name = "BOOL",
     .sql_words = {"bool", "boolean", nullptr},
     .sql_prefix = nullptr,
     .proc_words = {"BOOL", "BOOLEAN", nullptr},
     .numeric = false,
     .integer = false,
     .fractional = false,
     .stored_quoted = false,
     .boolean = true,
     .takes_length = false,
     .index_digits = false,
     .default_max_length = 0,
     .proc_default = "false"},
    // A timestamp is stored as its integer; an index holds it as stored.
    {.type = COL_TYPE_TIMESTAMP,
     .name = "timestamp",
     .upper_name = "TIMESTAMP",
     .sql_words = {"timestamp", "date", nullptr},
     .sql_prefix = nullptr,
     .proc_words = {},
     .numeric = true,
     .integer = true,
     .fractional = false,
     .stored_quoted = false,
     .boolean = false,
     .takes_length = false,
     .index_digits = false,
     .default_max_length = 0,
     .proc_default = "\"\""},
};

namespace {

// Row i describes code i, names its type, and states facts that agree: a
// number is either an integer or a double, a value is held one way, a length
// is taken by a type with a default length.
constexpr bool rows_sound() {
    // Runs only at compile time through the static_assert below, so a row that breaks any rule
    // stops the build rather than failing at run time.
    for (int i = 0; i < COLUMN_TYPE_COUNT; ++i) {
        const ColumnTypeInfo& r = g_column_types[i];
        if (r.type != i || !r.name || !r.name[0] || !r.upper_name || !r.proc_default) return false;
        // A number is exactly one of integer or fractional: DOUBLE passes with numeric, fractional
        // set and integer clear, while a row setting both integer and fractional fails.
        if (r.numeric != (r.integer || r.fractional) || (r.integer && r.fractional)) return false;
        // At most one way of holding a value; UNKNOWN sets none of the three and still passes.
        if (int(r.numeric) + int(r.stored_quoted) + int(r.boolean) > 1) return false;
        // STRING passes with takes_length and a default of 2047; a row taking a length with a
        // default of 0 fails.
        if (r.takes_length != (r.default_max_length > 0)) return false;
        // TIMESTAMP is integer without index_digits, which is allowed; only the reverse is
        // refused.
        if (r.index_digits && !r.integer) return false;
    }
    return true;
}
static_assert(rows_sound(), "g_column_types: row i must describe code i with facts that agree");

// N comes from the array's declared size, so the scan stops at the first null or at N even when a
// list fills all four places; an empty list ({}) is all null and matches nothing.
template <size_t N>
bool word_listed(const char* const (&words)[N], const char* word) {
    for (size_t i = 0; i < N && words[i]; ++i) {
        if (strcasecmp(word, words[i]) == 0) return true;
    }
    return false;
}

}  // namespace

// Codes outside the table fall to the UNKNOWN row through column_type_info, so e.g. 99 gives
// "unknown", never a null pointer.
const char* column_type_name(int32_t code) { return column_type_info(code).name; }

// Rows are tried in code order and the first match wins; within a row the exact words come before
// the prefix. The prefix compares only its own length, so "VARCHAR(20)" or "varchar" alone both
// give STRING. The UNKNOWN row lists nothing, so it is reached only as the fallback.
ColumnType column_type_parse(const char* word) {
    if (!word) return COL_TYPE_UNKNOWN;
    for (const ColumnTypeInfo& row : g_column_types) {
        if (word_listed(row.sql_words, word)) return row.type;
        if (row.sql_prefix && strncasecmp(word, row.sql_prefix, strlen(row.sql_prefix)) == 0)
            return row.type;
    }
    return COL_TYPE_UNKNOWN;
}

// No prefix applies here: "VARCHAR(20)" gives UNKNOWN, and so does "TIMESTAMP", whose row lists no
// procedure words.
ColumnType column_type_parse_proc(const char* word) {
    if (!word) return COL_TYPE_UNKNOWN;
    for (const ColumnTypeInfo& row : g_column_types) {
        if (word_listed(row.proc_words, word)) return row.type;
    }
    return COL_TYPE_UNKNOWN;
}

int column_type_is_numeric(int32_t code) { return column_type_info(code).numeric ? 1 : 0; }

// An out-of-range code is mapped to the UNKNOWN row first, so it also gives 0.
int column_type_is_known(int32_t code) {
    return column_type_info(code).type != COL_TYPE_UNKNOWN ? 1 : 0;
}
