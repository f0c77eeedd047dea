// Column types: the type codes and the one table of what each type is called
// and what it brings with it.
//
// The same codes type table columns, index values, procedure parameters and
// procedure variables. Every fact that depends on the type alone (the word
// written to catalog.meta and shown by SHOW TABLE, the words CREATE TABLE,
// ALTER TABLE ADD and JSON create_table accept, the procedure spellings, the
// default length of a new column, the value of a procedure variable with no
// value, how a value is stored, compared and indexed) is one row of
// g_column_types in column_type.cpp. Code outside it asks the row for a fact
// and never compares type codes (tests/source/type_codes_test.cpp finds
// any such comparison); the code that validates, canonicalises and compares
// values switches over ColumnType naming every code, and the build makes a
// switch that misses one an error.
#pragma once

#include <cstdint>

// The codes are stored: never renumber them.
enum ColumnType : int32_t {
    COL_TYPE_UNKNOWN = 0,
    COL_TYPE_INT = 1,
    COL_TYPE_DOUBLE = 2,
    COL_TYPE_STRING = 3,
    COL_TYPE_BOOL = 4,
    COL_TYPE_TIMESTAMP = 5,
};

constexpr int COLUMN_TYPE_COUNT = 6;                // rows of the table, UNKNOWN included
constexpr int32_t COLUMN_STRING_MAX_LENGTH = 2047;  // longest declared string length

// A fact every row of the table states: it has no default, so a row that
// leaves one out, or a code without its row, does not compile.
template <typename T>
struct ColumnFact {
    constexpr ColumnFact(T v) : value(v) {}  // implicit: a row writes plain values
    constexpr operator T() const { return value; }
    T value;
};

struct ColumnTypeInfo {
    ColumnType type;
    const char* name;        // in catalog.meta, the logged CREATE TABLE, SHOW TABLE, JSON replies
    const char* upper_name;  // the procedures' spelling: parameter metadata and messages
    // Words naming the type in table definitions (any case), NULL-ended; and a
    // prefix (any case) any word starting with names it too, or NULL.
    const char* sql_words[4];
    const char* sql_prefix;
    // Words naming the type as a procedure parameter or variable (any case),
    // NULL-ended; none when procedures cannot hold the type.
    const char* proc_words[4];
    ColumnFact<bool> numeric;  // compares by numeric value
    // A numeric value is a 64-bit integer, read with strtol and written as
    // its decimal digits.
    ColumnFact<bool> integer;
    // A numeric value is a double: read with strtod, it has no single text
    // per number (-0 and 0, digits beyond a double's), so keys of the type
    // are taken from the row again and it has no ordered tree.
    ColumnFact<bool> fractional;
    // A row holds the value as a JSON string: it compares by its bytes, a SQL
    // literal of it is quoted, and a stored form may hold escapes.
    ColumnFact<bool> stored_quoted;
    ColumnFact<bool> boolean;  // holds true or false
    // A declared length (VARCHAR(n)) sets a column's max_length.
    ColumnFact<bool> takes_length;
    // An index holds each value as the decimal digits of its integer (an
    // index of any other type holds its own canonical text).
    ColumnFact<bool> index_digits;
    ColumnFact<int32_t> default_max_length;  // max_length of a new column of the type
    // SQL literal of a procedure variable that holds no value.
    ColumnFact<const char*> proc_default;
};

// The table (column_type.cpp): row i describes code i.
extern const ColumnTypeInfo g_column_types[COLUMN_TYPE_COUNT];

// The row of a code; codes outside the table give the UNKNOWN row. Inline:
// row scans and sorts ask it per value.
inline const ColumnTypeInfo& column_type_info(int32_t code) {
    if (code < 0 || code >= COLUMN_TYPE_COUNT) return g_column_types[COL_TYPE_UNKNOWN];
    return g_column_types[code];
}
// "unknown", "int", "double", "string", "bool", "timestamp".
const char* column_type_name(int32_t code);
// int/long/bigint, double/float, string/text/varchar*, bool/boolean,
// timestamp/date (any case); anything else and NULL give COL_TYPE_UNKNOWN.
ColumnType column_type_parse(const char* word);
// INT/INTEGER, DOUBLE/FLOAT/REAL, STRING/TEXT/VARCHAR, BOOL/BOOLEAN (any
// case); anything else and NULL give COL_TYPE_UNKNOWN.
ColumnType column_type_parse_proc(const char* word);
// 1 for INT, DOUBLE and TIMESTAMP, else 0.
int column_type_is_numeric(int32_t code);
// 1 for the five types a column can have (not UNKNOWN, not out of range), else 0.
int column_type_is_known(int32_t code);
