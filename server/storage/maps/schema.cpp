// Column look-up in a table schema. See schema.h.
#include "storage/maps/schema.h"

#include <strings.h>

#include <cstring>

int schema_get_col(const TableSchema* schema, const char* name) {
    if (!schema || !name) return -1;
    // Stopping at KYREL_MAX_COLUMNS keeps a stored column_count above 64 from reading past
    // columns; with duplicate names the first index wins, and a count of zero or less gives -1.
    for (int i = 0; i < schema->column_count && i < KYREL_MAX_COLUMNS; ++i)
        if (strcmp(schema->columns[i].name, name) == 0) return i;
    return -1;
}

int schema_get_col_ci(const TableSchema* schema, const char* name) {
    if (!schema || !name) return -1;
    // Same walk with strcasecmp, so "Id" finds a column named "ID"; the first column that matches
    // in any case is returned.
    for (int i = 0; i < schema->column_count && i < KYREL_MAX_COLUMNS; ++i)
        if (strcasecmp(schema->columns[i].name, name) == 0) return i;
    return -1;
}
