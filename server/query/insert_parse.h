// INSERT parsing: the target table name, then one row JSON object per VALUES
// tuple, with string columns converted to JSON strings.
#pragma once

#include <cstddef>
#include <vector>

#include "storage/maps/row_version.h"

struct TableSchema;

constexpr size_t SQL_MESSAGE_MAX = 8388608;  // largest statement accepted (8 MiB)

// Owned copy of sql with normalize_sql_ws and trim_ws applied; NULL with
// "empty SQL", "SQL statement exceeds maximum message size" or "oom".
char* sql_dup_normalized_dynamic(const char* sql, char* err, size_t errlen);

// The INSERT's table name; ERR_TABLE_NAME when it is refused, -1 for any
// other fault, each with its message.
int parse_insert_table_name_sql(const char* sql, char* table_out, size_t table_cap, char* err,
                                size_t errlen);

// Rows come back as an owned array of owned texts (free_string_array).
int parse_insert_sql_multi(const char* sql, char* table_out, size_t table_cap, char*** rows_out,
                           int* count_out, const TableSchema* schema, char* err, size_t errlen);

// The two readers above for a text already normalised and trimmed (as
// sql_dup_normalized_dynamic leaves it): no copy is made, the answers are
// the same.
int parse_insert_table_name_normalized(const char* text, char* table_out, size_t table_cap,
                                       char* err, size_t errlen);
int parse_insert_sql_multi_normalized(const char* text, char* table_out, size_t table_cap,
                                      char*** rows_out, int* count_out, const TableSchema* schema,
                                      char* err, size_t errlen);

// Single-tuple form: "expected single VALUES tuple" otherwise.
int parse_insert_sql(const char* sql, char* table_out, size_t table_cap, char** row_out,
                     const TableSchema* schema, char* err, size_t errlen);

// One complete SQL string literal (single- or double-quoted) to an owned JSON
// string literal; NULL when text is not exactly one literal or on oom.
char* sql_string_literal_to_json(const char* text);

// The rows of an INSERT in their stored form for schema, read straight from
// the statement (text normalised and trimmed): for each tuple a version
// (versioned_row_new, seq 0) holding the row exactly as
// schema_canonicalize_row_object stores the row object parse_insert_sql_multi
// gives, under the key row_canonical_with_key reads from it. No row object is
// written and read again. The answers are those of that road: every refusal
// of the text first, then the first row that does not fit the schema (its
// validation message, "primary key too long" for a key over 2047 bytes).
// Rows read by the one-pass reader also come with their value spans
// (RowValueSpan, schema->column_count per row, row after row), for the index
// values worked out from them; rows read otherwise come without (spans
// empty).
struct InsertVersions {
    std::vector<VersionedRow*> rows;  // owned until taken (swap them out)
    std::vector<RowValueSpan> spans;
    InsertVersions() = default;
    InsertVersions(const InsertVersions&) = delete;
    InsertVersions& operator=(const InsertVersions&) = delete;
    ~InsertVersions();
    void clear();
};
// 0 with out->rows, or -1 with the message and out empty.
int parse_insert_versions_normalized(const char* text, const TableSchema* schema,
                                     InsertVersions* out, char* err, size_t errlen);
