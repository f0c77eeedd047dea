// What both ways of running a JOIN share (the in-place join of join.cpp and
// the copying reference of join_copied.cpp): which side a column reference
// names, the value the ON equality compares and the WHERE column's type.
#pragma once

#include <cstddef>
#include <string>

#include "query/join_parse.h"
#include "storage/maps/column_type.h"

struct TableSchema;

// The statement and the two schemas its references are read against.
struct JoinSides {
    const JoinQuery* q;
    const TableSchema* left;
    const TableSchema* right;
};

// One pair of the nested loop: the two row texts (right NULL for an
// unmatched LEFT JOIN row), borrowed.
struct JoinPair {
    const char* left;
    const char* right;
};

// Which side a reference names: 0 left, 1 right; -1 with *msg ("bad
// column", "unknown qualifier", "ambiguous column", "column not found").
// col receives the column part (128 bytes).
int join_side_of_ref(const JoinSides& s, const char* ref, char* col, const char** msg);

// Declared type of a column in one side's schema (exact name); string when
// the schema has no such column.
ColumnType join_column_type(const TableSchema* schema, const char* col);

// Type the WHERE column compares under: that of the side it belongs to.
ColumnType join_where_column_type(const JoinSides& s);

// The type each ON reference's values are compared as: the two columns'
// types when both are numeric (numbers then meet across int, double and
// timestamp), else string for both.
void join_on_types(ColumnType* a, ColumnType* b);

// What the ON equality compares for one raw member value (as
// json_extract_raw gives it; NULL when the row lacks the member): between
// numeric columns the number, as text equal for equal numbers whatever their
// type; otherwise the value as eval_compare under the string type sees it
// (trimmed, one pair of quotes removed, escapes decoded). false (no value,
// matching nothing) for a missing member, JSON null, or no finite number
// where a number is compared. Throws std::bad_alloc.
bool join_on_text(const char* raw, ColumnType type, std::string* out);
