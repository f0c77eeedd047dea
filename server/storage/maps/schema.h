// Table schemas: the column and schema records a table is defined by, and
// column look-up in them. The maps and row checks of this floor work on a
// schema alone; the table that holds one is storage/table/table.h.
#pragma once

#include <cstdint>

#include "storage/maps/column_type.h"

constexpr int KYREL_MAX_COLUMNS = 64;

struct ColumnDef {
    char name[64];
    ColumnType type;
    int32_t max_length;  // declared length of a string column, else 0 (not enforced)
    int32_t is_primary_key;
};

struct TableSchema {
    char name[130];  // internal table name
    int32_t column_count;
    ColumnDef columns[KYREL_MAX_COLUMNS];
    char primary_key[64];  // empty when the table has none
};

// Column index by exact name / case-insensitive name, or -1.
int schema_get_col(const TableSchema* schema, const char* name);
int schema_get_col_ci(const TableSchema* schema, const char* name);
