// What both ways of running a JOIN share (the in-place join of join.cpp and
// the copying reference of join_copied.cpp): which side a column reference
// names, the value the ON equality compares and how the WHERE is read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "query/join_parse.h"
#include "query/select_parse.h"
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

// The WHERE condition as the single-table SELECT of its side's table reads
// it, so a row passes it in a JOIN exactly when SELECT * FROM <that table>
// WHERE <condition> returns the row: the value compared by the prepared
// WHERE of a single-table SELECT (WherePlan, select_row_matches_where), and
// an "=" on the primary key read as a look-up of the literal's stored key
// form (pk_key_form), which a row only matches under that very key. A
// column the side's schema lacks (exact name) is compared as a string, the
// row's member of that name if it has one.
struct JoinWhere {
    int side = -1;  // the side it names; -1 none: no pair passes
    char col[128] = {0};
    bool known = false;       // a column of the side's schema
    bool key_eq = false;      // "=" on the side's primary key
    bool key_ok = false;      // key holds the literal's stored key form
    std::string key;
    std::unique_ptr<SelectQuery> query;  // the one predicate (known columns)
    // Set: the statement is refused with this message, before any row (an
    // integer column compared with a literal that is no number).
    std::string refused;
};

// Resolves the statement's WHERE (has_where only). Throws std::bad_alloc.
void join_where_prepare(const JoinSides& s, JoinWhere* w);

// False when the WHERE is a key look-up and the row's stored key is not the
// key it looks up.
bool join_where_key_admits(const JoinWhere& w, const char* stored_key);

// The test of a column the side's schema lacks: the row's raw member (NULL
// when absent) against the literal, as strings.
bool join_where_unknown_passes(const JoinQuery* q, const char* raw);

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
