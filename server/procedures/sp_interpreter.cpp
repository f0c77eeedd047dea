// CALL and the procedure interpreter.
//
// The interpreter walks the statement list once with a stack of control
// frames; WHILE loops jump back from ENDWHILE to the statement after their
// WHILE. Every statement visited (also skipped ones and every loop pass)
// writes one step object, numbered in execution order. The work of one CALL
// is bounded by the step limit and the WHILE iteration limit; it holds a
// connection worker, never the writes (sp_interpreter.h).
#include "procedures/sp_interpreter.h"

#include <cstdlib>
#include <memory>

#include "base/err.h"
#include "base/json_text.h"
#include "base/request_bounds.h"
#include "procedures/sp_body.h"
#include "procedures/sp_catalog.h"
#include "procedures/sp_conditions.h"
#include "procedures/sp_invoker.h"
#include "procedures/sp_statements.h"
#include "procedures/sp_util.h"
#include "procedures/sp_values.h"
#include "query/session.h"

namespace {

// Any nonzero value prints as the JSON literal true and zero as false, so a flag can be spliced
// straight into a step object.
const char* tf(int v) { return v ? "true" : "false"; }

// State of one CALL.
struct Run {
    // The session the procedure's SQL runs under; authorization uses its role on the session
    // database.
    Session* session;
    // Each INSERT, UPDATE or DELETE is handed to this runner; SELECTs run without it.
    SpWriteRunner run_write;
    // The runtime variables: the bound parameters first, then DECLAREd names; SET replaces a value
    // in place.
    VarTable vt;
    // Open blocks live in frames[0] to frames[nest.depth - 1], innermost last; a closed slot keeps
    // its old bytes until the next open at that depth clears it.
    ProcControlFrame frames[SP_MAX_BLOCKS];
    SpBlockNesting nest;
    // The JSON reply under construction: execute_script writes the opening, and each step appends
    // one object.
    std::string out;
    // steps counts every step object written (skipped statements and repeated passes too) and
    // doubles as the step index; executed counts only control, DECLARE and SET steps; sql counts
    // SQL statements run; loop_iterations counts WHILE passes across the whole CALL.
    int steps = 0, executed = 0, sql = 0, loop_iterations = 0;
    // False until a SQL statement returns a non-null reply; a later statement with a null reply
    // sets it back to false.
    bool has_last = false;
    std::string last_result;

    // Reads frames[nest.depth - 1] without checking depth; every caller reaches it only after
    // sp_block_check_branch has accepted the statement.
    ProcControlFrame& top() { return frames[nest.depth - 1]; }
    // 0 stands for "no open block" when the checks are told what the innermost block is.
    int top_kind() const { return nest.depth > 0 ? frames[nest.depth - 1].kind : 0; }
    int top_has_else() const { return nest.depth > 0 ? frames[nest.depth - 1].has_else : 0; }
};

// Called before a step's text is written. It refuses a step once SP_MAX_STEPS objects exist, adds
// the separating comma before every object but the first, then bumps steps so the following idx()
// gives this step's 1-based index. Example: the first step sees steps 0, writes no comma and
// becomes index 1; with 20000 steps already written, the next call fails.
int sp_append_step_prefix(Run& r, char* err, size_t errlen) {
    if (r.steps >= SP_MAX_STEPS)
        return sp_fail(err, errlen, "procedure execution step limit exceeded");
    if (r.steps > 0) r.out += ',';
    ++r.steps;
    return 0;
}

// One shared counter for every loop of the CALL: a WHILE entered with a true condition counts one
// pass and each repeating ENDWHILE counts one more. Three passes of one loop count 3, and pass
// 10001 in total fails.
int count_loop(Run& r, char* err, size_t errlen) {
    if (++r.loop_iterations > SP_MAX_LOOP_ITERATIONS)
        return sp_fail(err, errlen, "procedure WHILE iteration limit exceeded");
    return 0;
}

// Opens a step object with the current step number, so it must follow sp_append_step_prefix.
std::string idx(const Run& r) { return "{\"index\":" + std::to_string(r.steps); }

// Every step below writes one step object; a failing statement fails the
// CALL with the unwrapped message.

// IF opens a frame; its condition is evaluated only in an active branch.
int run_if(Run& r, const char* st, int active, char* err, size_t errlen) {
    // Nesting is checked before anything is parsed or evaluated, so an IF beyond the allowed depth
    // fails without touching the frames.
    if (sp_block_check_open(&r.nest, SP_BLOCK_IF, err, errlen) != 0) return -1;
    char cond[4096];
    if (sp_extract_then_condition(st, "IF ", cond, sizeof cond, err, errlen) != 0) return -1;
    int truth = 0;
    // In an inactive branch the condition is not evaluated, so a bad placeholder there cannot fail
    // the CALL; truth stays 0.
    if (active && sp_eval_condition(cond, r.vt.vars, r.vt.count, &truth, err, errlen) != 0)
        return -1;
    // The slot at the current depth is taken before sp_block_open, so it is the frame that top()
    // returns for this IF's ELSEIF, ELSE and ENDIF.
    ProcControlFrame& f = r.frames[r.nest.depth];
    sp_block_open(&r.nest, SP_BLOCK_IF);
    // Clearing the whole slot drops has_else, branch_taken and condition left behind by an earlier
    // block at this depth.
    memset(&f, 0, sizeof f);
    f.kind = SP_BLOCK_IF;
    f.parent_active = active;
    // branch_taken records that the first branch ran, which keeps every later ELSEIF and ELSE of
    // this IF inactive.
    f.branch_taken = f.active = active && truth;
    // -1 marks an IF frame; only WHILE frames hold a statement index here.
    f.loop_start = -1;
    if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
    // truth is reported false when the condition was not evaluated, so "evaluated":false never
    // pairs with "truth":true.
    r.out += idx(r) + ",\"kind\":\"IF\",\"condition\":\"" + json_escaped(cond) +
             "\",\"evaluated\":" + tf(active) + ",\"truth\":" + tf(active && truth) +
             ",\"active\":" + tf(f.active) + ",\"ok\":true}";
    // Counted as executed even inside an inactive branch, since the block structure is still
    // tracked there.
    ++r.executed;
    return 0;
}

// ELSEIF is evaluated while no earlier branch of its IF was taken.
int run_elseif(Run& r, const char* st, char* err, size_t errlen) {
    // The top frame's kind and whether it has seen an ELSE are passed in, so sp_block_check_branch
    // decides whether an ELSEIF may stand here.
    if (sp_block_check_branch(&r.nest, r.top_kind(), r.top_has_else(), SP_STMT_ELSEIF, err,
                              errlen) != 0)
        return -1;
    ProcControlFrame& f = r.top();
    char cond[4096];
    if (sp_extract_then_condition(st, "ELSEIF ", cond, sizeof cond, err, errlen) != 0) return -1;
    // An ELSEIF is looked at only when its IF sits in an active branch and no earlier branch ran.
    // Example: IF true, then ELSEIF gives evaluated 0 and active 0.
    int evaluated = f.parent_active && !f.branch_taken;
    int truth = 0;
    if (evaluated && sp_eval_condition(cond, r.vt.vars, r.vt.count, &truth, err, errlen) != 0)
        return -1;
    // A false or unevaluated ELSEIF makes the frame inactive, so the statements that follow are
    // skipped until the next branch.
    f.active = evaluated && truth;
    // branch_taken is set here but never cleared while the IF is open.
    if (f.active) f.branch_taken = 1;
    if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
    r.out += idx(r) + ",\"kind\":\"ELSEIF\",\"condition\":\"" + json_escaped(cond) +
             "\",\"evaluated\":" + tf(evaluated) + ",\"truth\":" + tf(evaluated && truth) +
             ",\"active\":" + tf(f.active) + ",\"ok\":true}";
    ++r.executed;
    return 0;
}

int run_else(Run& r, char* err, size_t errlen) {
    if (sp_block_check_branch(&r.nest, r.top_kind(), r.top_has_else(), SP_STMT_ELSE, err, errlen) !=
        0)
        return -1;
    ProcControlFrame& f = r.top();
    // has_else is handed to the branch check for every later ELSEIF, ELSE or ENDIF of this IF.
    f.has_else = 1;
    // ELSE runs only when no earlier branch did. Example: IF false, ELSEIF false, ELSE gives
    // active 1 when the parent is active.
    f.active = f.parent_active && !f.branch_taken;
    // Any branch statement after this one sees branch_taken set and stays inactive.
    f.branch_taken = 1;
    if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
    r.out += idx(r) + ",\"kind\":\"ELSE\",\"active\":" + tf(f.active) + ",\"ok\":true}";
    ++r.executed;
    return 0;
}

int run_endif(Run& r, char* err, size_t errlen) {
    if (sp_block_check_branch(&r.nest, r.top_kind(), r.top_has_else(), SP_STMT_ENDIF, err,
                              errlen) != 0)
        return -1;
    // Only the depth drops here; the frame's bytes stay until the next IF or WHILE opened at this
    // depth clears them.
    sp_block_close(&r.nest, SP_BLOCK_IF);
    if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
    r.out += idx(r) + ",\"kind\":\"ENDIF\",\"ok\":true}";
    ++r.executed;
    return 0;
}

// WHILE at statement i opens a frame that remembers i and its condition; a
// true condition starts a pass.
int run_while(Run& r, const char* st, int i, int active, char* err, size_t errlen) {
    if (sp_block_check_open(&r.nest, SP_BLOCK_WHILE, err, errlen) != 0) return -1;
    char cond[4096];
    // A WHILE's condition is the text before its DO.
    if (sp_extract_do_condition(st, cond, sizeof cond, err, errlen) != 0) return -1;
    int truth = 0;
    if (active && sp_eval_condition(cond, r.vt.vars, r.vt.count, &truth, err, errlen) != 0)
        return -1;
    // A true entry condition is the first pass, so it is counted against the iteration limit
    // before the frame opens.
    if (active && truth && count_loop(r, err, errlen) != 0) return -1;
    ProcControlFrame& f = r.frames[r.nest.depth];
    sp_block_open(&r.nest, SP_BLOCK_WHILE);
    memset(&f, 0, sizeof f);
    f.kind = SP_BLOCK_WHILE;
    f.parent_active = active;
    f.active = active && truth;
    // The WHILE's own index. ENDWHILE sets the loop variable to it and walk's ++i resumes at the
    // statement after the WHILE, so the WHILE is not run again and no second frame is pushed.
    f.loop_start = i;
    // The frame keeps its own copy because ENDWHILE re-evaluates it without the statement text;
    // both buffers are 4096 bytes, so it fits.
    snprintf(f.condition, sizeof f.condition, "%s", cond);
    if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
    r.out += idx(r) + ",\"kind\":\"WHILE\",\"condition\":\"" + json_escaped(cond) +
             "\",\"evaluated\":" + tf(active) + ",\"truth\":" + tf(active && truth) +
             ",\"active\":" + tf(f.active) + ",\"ok\":true}";
    ++r.executed;
    return 0;
}

// ENDWHILE tests the loop's condition again: true sends *i back to the WHILE
// (the next pass starts after it), false closes the frame.
int run_endwhile(Run& r, int* i, char* err, size_t errlen) {
    if (sp_block_check_branch(&r.nest, r.top_kind(), r.top_has_else(), SP_STMT_ENDWHILE, err,
                              errlen) != 0)
        return -1;
    ProcControlFrame& f = r.top();
    // Only a loop that is running tests again. A WHILE that was false at entry, or that sits in a
    // skipped branch, closes at its first ENDWHILE.
    int evaluated = f.parent_active && f.active;
    int truth = 0;
    if (evaluated &&
        sp_eval_condition(f.condition, r.vt.vars, r.vt.count, &truth, err, errlen) != 0)
        return -1;
    int repeat = evaluated && truth;
    // The pass is counted before the step is written, so exceeding the limit fails at this
    // ENDWHILE.
    if (repeat && count_loop(r, err, errlen) != 0) return -1;
    if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
    r.out += idx(r) + ",\"kind\":\"ENDWHILE\",\"evaluated\":" + tf(evaluated) +
             ",\"truth\":" + tf(evaluated && truth) + ",\"repeat\":" + tf(repeat) + ",\"ok\":true}";
    ++r.executed;
    // On repeat the frame stays open with active still 1, so the body's statements run under the
    // same frame on the next pass.
    if (repeat)
        *i = f.loop_start;
    else
        sp_block_close(&r.nest, SP_BLOCK_WHILE);
    return 0;
}

// A statement in an inactive branch is only recorded.
int run_skipped(Run& r, const char* st, char* err, size_t errlen) {
    // A skipped statement is not parsed; it adds to steps but not to executed.
    if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
    r.out +=
        idx(r) + ",\"kind\":\"" + sp_statement_kind_name(st) + "\",\"ok\":true,\"skipped\":true}";
    return 0;
}

int run_declare(Run& r, const char* st, char* err, size_t errlen) {
    // The prefix comes before parsing, so a DECLARE that fails still takes a step number, and the
    // error reports that number.
    if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
    char name[64], expr[2048];
    ColumnType type = COL_TYPE_UNKNOWN;
    if (sp_parse_declare_stmt(st, name, &type, expr, err, errlen) != 0) return -1;
    // The declared variable joins the same table the conditions, SET and placeholder substitution
    // read.
    if (sp_declare_runtime_var(r.vt.vars, &r.vt.count, name, type, expr, err, errlen) != 0)
        return -1;
    r.out +=
        idx(r) + ",\"kind\":\"DECLARE\",\"variable\":\"" + json_escaped(name) + "\",\"ok\":true}";
    ++r.executed;
    return 0;
}

int run_set(Run& r, const char* st, char* err, size_t errlen) {
    if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
    char name[64], expr[2048];
    if (sp_parse_set_stmt(st, name, expr, err, errlen) != 0) return -1;
    int v = 0;
    char* lit = nullptr;
    // sp_eval_set gives the variable's index and a newly allocated literal; the old value is freed
    // and the table keeps the new pointer.
    if (sp_eval_set(r.vt.vars, r.vt.count, name, expr, &v, &lit, err, errlen) != 0) return -1;
    free(r.vt.vars[v].value);
    r.vt.vars[v].value = lit;
    r.out += idx(r) + ",\"kind\":\"SET\",\"variable\":\"" + json_escaped(name) + "\",\"ok\":true}";
    ++r.executed;
    return 0;
}

// A SQL statement runs as the invoker with its placeholders replaced; its
// reply becomes the step's result and the last result.
int run_sql(Run& r, const char* st, char* err, size_t errlen) {
    if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
    char* sql = nullptr;
    // Every :placeholder is replaced by the variable's current literal. The result is heap text,
    // which sql_hold frees on every return.
    if (sp_substitute_runtime_placeholders(st, r.vt.vars, r.vt.count, &sql, err, errlen) != 0)
        return -1;
    CStr sql_hold(sql);
    // The length is checked after substitution because values can make the statement longer than
    // the body's text.
    if (strlen(sql) > SP_MAX_SQL_STATEMENT)
        return sp_fail(err, errlen, "procedure SQL statement exceeds %d bytes",
                       static_cast<int>(SP_MAX_SQL_STATEMENT));
    char* result = nullptr;
    // Role checking and the SELECT or write dispatch happen inside sp_execute_invoker_sql.
    if (sp_execute_invoker_sql(r.session, sql, r.run_write, &result, err, errlen) != 0) return -1;
    CStr result_hold(result);
    // A null reply leaves has_last false and last_result empty.
    r.has_last = result != nullptr;
    r.last_result = result ? result : "";
    ++r.sql;
    // The reply is inserted unescaped as the step's JSON value, or null when there is none.
    r.out += idx(r) + ",\"kind\":\"SQL\",\"ok\":true,\"result\":" +
             (result ? std::string(result) : std::string("null")) + "}";
    return 0;
}

// Statement *i; ENDWHILE may move *i back to its WHILE.
int run_statement(Run& r, const char* st, int* i, char* err, size_t errlen) {
    // Read before dispatch: for IF and WHILE this is the enclosing block's state, which becomes
    // the new frame's parent_active.
    const int active = sp_control_current_active(r.frames, r.nest.depth);
    const SpStatementKind kind = sp_statement_kind(st);
    // Control statements are handled even in inactive branches, so nesting stays balanced and
    // ENDWHILE can close loops that never ran.
    switch (kind) {
    case SP_STMT_IF: return run_if(r, st, active, err, errlen);
    case SP_STMT_ELSEIF: return run_elseif(r, st, err, errlen);
    case SP_STMT_ELSE: return run_else(r, err, errlen);
    case SP_STMT_ENDIF: return run_endif(r, err, errlen);
    case SP_STMT_WHILE: return run_while(r, st, *i, active, err, errlen);
    case SP_STMT_ENDWHILE: return run_endwhile(r, i, err, errlen);
    default: break;
    }
    if (!active) return run_skipped(r, st, err, errlen);
    switch (kind) {
    case SP_STMT_DECLARE: return run_declare(r, st, err, errlen);
    case SP_STMT_SET: return run_set(r, st, err, errlen);
    case SP_STMT_SQL: return run_sql(r, st, err, errlen);
    default:
        // The prefix is written first so the error's step number names this statement.
        if (sp_append_step_prefix(r, err, errlen) != 0) return -1;
        return sp_fail(err, errlen, "unsupported procedure statement: %s",
                       sp_statement_kind_name(st));
    }
}

// Runs statements; -1 with the unwrapped message on failure.
int walk(Run& r, const StatementList& list, char* err, size_t errlen) {
    // The loop index goes by pointer so ENDWHILE can rewind it. statement_time_check runs before
    // each statement, and a nonzero result ends the walk.
    for (int i = 0; i < list.count; ++i)
        if (statement_time_check(err, errlen) != 0 ||
            run_statement(r, list.items[i], &i, err, errlen) != 0)
            return -1;
    // After the last statement every block must be closed; the innermost open kind is passed for
    // the check.
    return sp_block_check_closed(&r.nest, r.top_kind(), err, errlen);
}

}  // namespace

// With no open block the top level is active. Only the innermost frame is read, because each
// frame's active already folds in parent_active.
int sp_control_current_active(const ProcControlFrame* frames, int count) {
    if (!frames || count <= 0) return 1;
    return frames[count - 1].active ? 1 : 0;
}

int sp_bind_params_to_runtime_vars(const ProcParamDef* params, int param_count,
                                   const ProcCallArgs* args, ProcRuntimeVar* vars, int* var_count,
                                   char* err, size_t errlen) {
    if (!vars || !var_count) return sp_fail(err, errlen, "internal procedure binding error");
    // A null args means zero arguments. Example: a procedure with 2 parameters called with none
    // fails with "expected 2, got 0".
    int argc = args ? args->count : 0;
    if (argc != param_count)
        return sp_fail(err, errlen, "CALL argument count mismatch: expected %d, got %d",
                       param_count, argc);
    for (int i = 0; i < param_count; ++i) {
        char* lit = nullptr;
        // Each argument becomes a literal of its parameter's type, then a runtime variable under
        // the parameter's name; lit is freed on every path after the add.
        if (sp_arg_to_sql_literal(&params[i], args->args[i], &lit, err, errlen) != 0 ||
            sp_add_runtime_var(vars, var_count, params[i].name, params[i].type, lit, 1, err,
                               errlen) != 0) {
            free(lit);
            // On failure the variables added so far are released, so the CALL starts from no bound
            // parameters.
            sp_free_runtime_vars(vars, var_count);
            return -1;
        }
        free(lit);
    }
    return 0;
}

namespace {

int execute_script(Session* session, const char* procedure, const char* body,
                   const ProcParamDef* params, int param_count, const ProcCallArgs* args,
                   SpWriteRunner run_write, char** out_reply, char* err, size_t errlen) {
    StatementList list;
    // The body is split into the statement list once; walk indexes into it, and ENDWHILE jumps
    // back within it.
    if (sp_split_statements(body, &list.items, &list.count, err, errlen) != 0) return -1;
    // Run sits on the heap: its SP_MAX_BLOCKS frames alone hold over 4 KB each. The nothrow form
    // turns a failed allocation into the "oom" error.
    std::unique_ptr<Run> r(new (std::nothrow) Run());
    if (!r) return sp_fail(err, errlen, "oom");
    r->session = session;
    r->run_write = run_write;
    if (sp_bind_params_to_runtime_vars(params, param_count, args, r->vt.vars, &r->vt.count, err,
                                       errlen) != 0)
        return -1;
    // Opens the step envelope; it is closed after the walk unless the single-SQL reply replaces
    // it.
    r->out = "{\"ok\":true,\"procedure\":\"" + json_escaped(procedure) + "\",\"results\":[";
    // walk writes its message here; it is wrapped with the step count, and %.400s keeps the
    // wrapper within a caller's buffer of a few hundred bytes.
    char msg[512] = "";
    if (walk(*r, list, msg, sizeof msg) != 0) {
        return sp_fail(err, errlen, "procedure statement %d failed: %.400s",
                       r->steps < 0 ? 0 : r->steps, msg);
    }
    std::string reply;
    // A body that ran exactly one SQL statement and no DECLARE, SET or control statement returns
    // that statement's reply as it is. Example: a body holding only one SELECT gives sql 1 and
    // executed 0, so the caller gets the SELECT's reply.
    if (r->sql == 1 && r->executed == 0 && r->has_last) {
        reply = r->last_result;
    } else {
        // statements_executed reports steps, so skipped statements and every loop pass are
        // included.
        r->out += "],\"statements_executed\":" + std::to_string(r->steps) +
                  ",\"sql_statements_executed\":" + std::to_string(r->sql) +
                  ",\"loop_iterations\":" + std::to_string(r->loop_iterations) +
                  ",\"last_result\":" + (r->has_last ? r->last_result : std::string("null")) + "}";
        reply.swap(r->out);
    }
    // sp_dup gives the caller a heap copy; the Run and its strings are released on return.
    char* owned = sp_dup(reply);
    if (!owned) return sp_fail(err, errlen, "oom");
    *out_reply = owned;
    return 0;
}

}  // namespace

int sp_execute_procedure_script(Session* session, const char* procedure, const char* body,
                                const ProcParamDef* params, int param_count,
                                const ProcCallArgs* args, SpWriteRunner run_write, char** out_reply,
                                char* err, size_t errlen) {
    // The reply is cleared first, so every failure path leaves it null.
    if (out_reply) *out_reply = nullptr;
    if (!out_reply) return sp_fail(err, errlen, "internal procedure error");
    // The interpreter's strings and lists running out of memory end the call
    // with "oom"; the statements it ran before stay done, as after any failed
    // statement.
    int rc = -1;
    // run_unless_oom returns true when the call finished normally; otherwise memory ran out inside
    // it, and any reply already set is discarded below.
    if (run_unless_oom([&] {
            rc = execute_script(session, procedure, body, params, param_count, args, run_write,
                                out_reply, err, errlen);
        }))
        return rc;
    // A reply may already be set when memory ran out late, so it is freed before reporting "oom".
    free(*out_reply);
    *out_reply = nullptr;
    return sp_fail(err, errlen, "oom");
}

int sp_call_procedure(Session* session, const char* procedure, const ProcCallArgs* args,
                      SpWriteRunner run_write, char** out_reply, char* err, size_t errlen) {
    if (out_reply) *out_reply = nullptr;
    char* body = nullptr;
    char table[64];
    // Zeroed so entries past the n loaded parameters hold no stale bytes.
    ProcParamDef params[SP_MAX_PARAMS] = {};
    int n = 0;
    if (sp_load_procedure_body_checked(session, procedure, &body, table, params, &n, err, errlen) !=
        0)
        return -1;
    // hold frees the loaded body when this function returns, after the script has run.
    CStr hold(body);
    return sp_execute_procedure_script(session, procedure, body, params, n, args, run_write,
                                       out_reply, err, errlen);
}
