// Procedure statements: CREATE / SHOW / DROP PROCEDURE and CALL. Their
// parameters and arguments are read by procedures/sp_params.h, and a
// CREATE PROCEDURE's body passes the body checks (procedures/sp_body.h).
//
// Pure text processing on caller buffers: no locks, no I/O. Every function
// returns 0 on success or -1 with a message in (err, errlen); output buffers
// are cleared first. Owned texts are heap strings released with free().
#pragma once

#include <cstddef>

#include "procedures/sp_params.h"

// name and table buffers hold SP_NAME_SIZE bytes; params SP_MAX_PARAMS.
int parse_create_procedure_sql(const char* sql, char* proc_name, char* table_name,
                               ProcParamDef* params, int* param_count, char** out_body, char* err,
                               size_t errlen);
int parse_show_procedures_sql(const char* sql, char* table_filter, char* err, size_t errlen);
int parse_drop_procedure_sql(const char* sql, char* proc_name, char* table_name, char* err,
                             size_t errlen);
int parse_call_procedure_sql(const char* sql, char* proc_name, ProcCallArgs* args, char* err,
                             size_t errlen);
