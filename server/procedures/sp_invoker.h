// SQL statements of a procedure body, run with the rights of the calling user
// on the caller's current database, through the same parsers, row functions
// and WAL as direct requests. A CALL runs on its connection worker: its
// SELECTs read there, beside the writes, and each INSERT, UPDATE or DELETE
// is handed to the runner the caller gives, which takes it to the committer
// as a write of its own and waits for its answer.
#pragma once

#include <cstddef>

#include "query/sql_statement.h"

struct Session;

// Runs one INSERT, UPDATE or DELETE statement (kind) of a procedure for the
// session, its text normalised and its rights checked: run(ctx, ...) gives 0
// with the owned reply, or -1 with the message.
struct SpWriteRunner {
    int (*run)(void* ctx, Session* session, SqlStatement kind, const char* sql, char** reply,
               char* err, size_t errlen);
    void* ctx;
};

int sp_authorize_invoker_sql(const Session* session, const char* sql, char* err, size_t errlen);
int sp_execute_invoker_sql(Session* session, const char* sql, SpWriteRunner run_write,
                           char** out_reply, char* err, size_t errlen);
