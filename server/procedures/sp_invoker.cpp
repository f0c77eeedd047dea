// SQL of a procedure body, run as the caller: per-statement role check on the
// session database and execution through the same parsers, row functions and
// WAL records as direct requests.
//
// The statements themselves run exactly as direct requests do
// (exec/row_statements.h): the same resolution in the session database and
// the same change road, each write through the caller's runner.
#include "procedures/sp_invoker.h"

#include <strings.h>

#include <string>

#include "exec/row_statements.h"
#include "exec/session_scope.h"
#include "procedures/sp_body.h"
#include "procedures/sp_util.h"
#include "query/session.h"

// Admins pass without a role lookup or length check. Everyone else needs READ or FULL on the
// session database for a SELECT, and WRITE or FULL for any other recognised statement;
// unrecognised text is refused. The check runs on the trimmed, normalised text.
int sp_authorize_invoker_sql(const Session* session, const char* sql, char* err, size_t errlen) {
    if (!session || !session->authenticated) return sp_fail(err, errlen, "authentication required");
    if (session->is_admin) return 0;
    // 8191 bytes matches SP_MAX_SQL_STATEMENT in the interpreter.
    if (!sql || strlen(sql) > 8191) return sp_fail(err, errlen, "procedure SQL too long");
    std::string s = sp_norm_trim(sql);
    std::string db = session_database(session);
    UserRole role = ROLE_NONE;
    char msg[256] = "";
    if (session_db_role(session, db.c_str(), &role, msg, sizeof msg) != 0)
        return sp_fail(err, errlen, "%s", msg[0] ? msg : "role lookup failed");
    const SqlStatement kind = sp_sql_statement(s.c_str());
    if (kind == SQL_STMT_SELECT) {
        if (role == ROLE_READ || role == ROLE_FULL) return 0;
        return sp_fail(err, errlen,
                       "permission denied: procedure SELECT requires READ or FULL on database %s",
                       db.c_str());
    }
    // Every recognised kind other than SELECT is treated as a write here; sp_execute_invoker_sql
    // then accepts only INSERT, UPDATE and DELETE.
    if (kind != SQL_STMT_NONE) {
        if (role == ROLE_WRITE || role == ROLE_FULL) return 0;
        return sp_fail(err, errlen,
                       "permission denied: procedure write statement requires WRITE or FULL on "
                       "database %s",
                       db.c_str());
    }
    return sp_fail(err, errlen, "unsupported procedure statement");
}

// The text is normalised once, and that same text is authorized, classified and executed. A SELECT
// runs directly, a write goes to the runner, and on failure the partial reply is freed and
// *out_reply stays null.
int sp_execute_invoker_sql(Session* session, const char* sql, SpWriteRunner run_write,
                           char** out_reply, char* err, size_t errlen) {
    if (out_reply) *out_reply = nullptr;
    if (!out_reply) return sp_fail(err, errlen, "internal procedure SQL error");
    if (!sql) return sp_fail(err, errlen, "missing procedure body");
    if (!sql[0]) return sp_fail(err, errlen, "procedure body cannot be empty");
    if (strlen(sql) >= 8192)
        return sp_fail(err, errlen,
                       "phase SP2 CALL supports executable SQL bodies up to 8191 bytes");
    std::string s = sp_norm_trim(sql);
    if (sp_authorize_invoker_sql(session, s.c_str(), err, errlen) != 0) return -1;
    char* out = nullptr;
    int rc;
    const SqlStatement kind = sp_sql_statement(s.c_str());
    switch (kind) {
    case SQL_STMT_SELECT: rc = exec_select_sql(session, s.c_str(), &out, err, errlen); break;
    case SQL_STMT_INSERT:
    case SQL_STMT_UPDATE:
    case SQL_STMT_DELETE:
        // A write with no runner fails rather than running the statement on this worker.
        if (!run_write.run) return sp_fail(err, errlen, "internal procedure SQL error");
        rc = run_write.run(run_write.ctx, session, kind, s.c_str(), &out, err, errlen);
        break;
    default: return sp_fail(err, errlen, "unsupported procedure statement");
    }
    // A failing statement may still have set out, so it is freed before returning.
    if (rc != 0) {
        free(out);
        return -1;
    }
    *out_reply = out;
    return 0;
}
