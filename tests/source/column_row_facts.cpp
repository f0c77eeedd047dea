// Compiled, never run: a row of the column type table must state every fact.
// Built as is it compiles; with LEAVE_OUT_A_FACT the row lacks one and the
// compiler must refuse it, so a type cannot be added with facts missing.
#include "storage/maps/column_type.h"

constexpr ColumnTypeInfo g_row = {
    .type = COL_TYPE_INT,
    .name = "int",
    .upper_name = "INT",
    .sql_words = {"int", nullptr},
    .sql_prefix = nullptr,
    .proc_words = {"INT", nullptr},
    .numeric = true,
    .integer = true,
    .fractional = false,
    .stored_quoted = false,
#ifndef LEAVE_OUT_A_FACT
    .boolean = false,
#endif
    .takes_length = false,
    .index_digits = true,
    .default_max_length = 0,
    .proc_default = "0",
};
static_assert(g_row.numeric && !g_row.fractional);
