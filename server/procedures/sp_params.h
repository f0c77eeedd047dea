// Procedure parameters and arguments: parameter declarations and their
// stored metadata text ("qty:INT,label:STRING"), CALL argument splitting and
// the conversion of one argument into a SQL literal of its parameter's type.
//
// Pure text processing on caller buffers: no locks, no I/O. Every function
// returns 0 on success or -1 with a message in (err, errlen); output buffers
// are cleared first. Owned texts are heap strings released with free().
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"

constexpr int SP_MAX_PARAMS = 16;
constexpr size_t SP_NAME_SIZE = 64;
constexpr size_t SP_ARG_SIZE = 2048;
constexpr size_t SP_PARAM_DEFS_SIZE = 2048;

struct ProcParamDef {
    char name[SP_NAME_SIZE];
    ColumnType type;  // INT, DOUBLE, STRING or BOOL
};

struct ProcCallArgs {
    char args[SP_MAX_PARAMS][SP_ARG_SIZE];  // as written, trimmed
    int32_t count;
};

// Strict identifier: [A-Za-z_][A-Za-z0-9_]*.
int sp_ident_is_strict(const char* text);
// copy_ident_checked, then the strict rule ("%s must contain only ...").
int copy_sp_ident_checked(char* dest, size_t cap, const char* source, IdentLabel label, char* err,
                          size_t errlen);

// The type a procedure parameter or variable declares (the procedure words of
// the column type table). 0; -1 "unsupported procedure parameter type '%s'".
int sp_parse_param_type_token(const char* token, ColumnType* out_type, char* err, size_t errlen);
// "INT", "DOUBLE", "STRING", "BOOL", "TIMESTAMP"; any other code reads "STRING".
const char* sp_param_type_name(int32_t type);
int sp_find_param(const ProcParamDef* params, int count, const char* name);

// Zeroes SP_MAX_PARAMS definitions and the count (either may be null).
void sp_clear_params(ProcParamDef* params, int* count);
int sp_parse_param_declaration_list(const char* text, ProcParamDef* params, int* count, char* err,
                                    size_t errlen);
int sp_parse_param_defs_string(const char* text, ProcParamDef* params, int* count, char* err,
                               size_t errlen);
int sp_param_defs_to_string(const ProcParamDef* params, int count, char* out, size_t cap, char* err,
                            size_t errlen);

int sp_parse_call_args_list(const char* text, ProcCallArgs* args, char* err, size_t errlen);

int sp_arg_to_sql_literal(const ProcParamDef* param, const char* arg, char** out_literal, char* err,
                          size_t errlen);
int sp_sql_string_arg_to_plain(const char* arg, char** out_plain, char* err, size_t errlen);
// NULL when memory runs out.
char* sp_plain_string_to_sql_literal(const char* plain);
