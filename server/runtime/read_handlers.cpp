// The read handlers: per read kind, what is taken from the request, which
// builder answers it and the error texts. They run on connection workers,
// many at once; they change only their own Session (USE) and read table data
// under the locks that the builders take. The read road that calls them is
// runtime/read_path.cpp.
#include "runtime/read_handlers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "base/text_util.h"
#include "exec/row_statements.h"
#include "exec/session_scope.h"
#include "query/session.h"
#include "query/select_exec.h"
#include "query/select_plan.h"
#include "query/session_cursor.h"
#include "runtime/admin_forms.h"
#include "runtime/job_kind.h"
#include "runtime/job_queue.h"
#include "runtime/proc_apply.h"
#include "runtime/reports.h"
#include "runtime/request_members.h"
#include "storage/files/db_registry.h"
#include "storage/maps/ident.h"

namespace {

constexpr size_t kMsgSize = 256;

void done_error(Job* job, const char* msg) { job_mark_done(job, make_error_json(msg)); }

// A fixed-size report: the builder's text, or the named error.
template <typename Build>
void done_fixed(Job* job, size_t size, Build build, const char* too_large) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) {
        done_error(job, "oom");
        return;
    }
    buf[0] = '\0';
    if (build(buf.get(), size) != 0 && too_large) {
        done_error(job, too_large);
        return;
    }
    job_mark_done(job, xstrdup(buf.get()));
}

// A heap-text builder: its reply, or its message.
template <typename Build>
void done_heap(Job* job, Build build) {
    char* out = nullptr;
    char msg[kMsgSize] = {0};
    if (build(&out, msg, sizeof msg) != 0) {
        free(out);
        done_error(job, msg[0] ? msg : "error");
        return;
    }
    job_mark_done(job, out);
}

// The request's "sql" string (any length) as classification decoded it, or
// nullptr.
const char* request_sql(const Job* job) { return job->request.sql; }

}  // namespace

void read_use(Job* job) {
    char db[64] = {0};
    char msg[kMsgSize] = {0};
    if (use_target_database(job, db, sizeof db, msg, sizeof msg) != 0) {
        done_error(job, msg[0] ? msg : "missing sql");
        return;
    }
    {
        // Databases compare case-insensitively; the Session keeps the spelling
        // under which the database is registered, since paths, WAL scopes and
        // grant keys are built from it.
        RwReadGuard g(&g_databases.lock);
        int i = database_find_index_unlocked(db);
        if (i < 0) {
            g.unlock();
            done_error(job, "database not found");
            return;
        }
        snprintf(db, sizeof db, "%s", g_databases.names[i]);
    }
    if (job->session)
        snprintf(job->session->current_database, sizeof job->session->current_database, "%s", db);
    CStr esc(json_escape_string(db));
    if (!esc) {
        done_error(job, "oom");
        return;
    }
    std::string reply = std::string("{\"ok\":true,\"database\":\"") + esc.get() + "\"}";
    job_mark_done(job, xstrdup(reply.c_str()));
}

namespace {

// Table name of SHOW TABLE / SHOW INDEXES from the Job or the statement.
// 0 with the name (may be empty for SHOW INDEXES), -1 with the message.
int show_target_table(Job* job, bool indexes, char* table, size_t cap, char* msg, size_t msglen) {
    table[0] = '\0';
    if (job->table[0]) {
        // Passed on as written: the table resolution canonicalises and checks
        // it like every name a client writes. Only blanks: no name at all.
        snprintf(table, cap, "%s", job->table);
        char canon[sizeof job->table];
        snprintf(canon, sizeof canon, "%s", job->table);
        canonicalize_ident(canon);
        if (!canon[0]) table[0] = '\0';
        return 0;
    }
    if (!request_sql(job)) {
        set_err(msg, msglen, "missing sql");
        return -1;
    }
    CStr sql(xstrdup(request_sql(job)));
    if (!sql) {
        set_err(msg, msglen, "oom");
        return -1;
    }
    char* s = sql.get();
    trim_ws(s);
    // The statement's words, then the end or a blank: "SHOW TABLE   " trims
    // to "SHOW TABLE" and answers the name check's message for its empty name.
    const char* prefix = indexes ? "SHOW INDEXES" : "SHOW TABLE";
    size_t plen = strlen(prefix);
    if (!ci_starts(s, prefix) || (!indexes && s[plen] != '\0' && s[plen] != ' ')) {
        set_err(msg, msglen, indexes ? "invalid SHOW INDEXES" : "invalid SHOW TABLE");
        return -1;
    }
    char* rest = s + plen;
    trim_ws(rest);
    if (indexes) {
        if (ci_starts(rest, "ON ")) {
            rest += 3;
            trim_ws(rest);
        }
        if (!rest[0]) return 0;
    }
    return copy_ident_checked(table, cap, rest, IDENT_TABLE_NAME, msg, msglen) == 0 ? 0 : -1;
}

// SELECT * FROM t WHERE c = literal, the look-up by key most clients send,
// without the parser: the table is checked and resolved as the parsed
// statement's would be, and the same executor answers it. false when the
// text is not of that form, or its table name is refused or not found: the
// parser then gives the answer (and the message).
bool run_select_pk_form(Job* job, const char* sql) {
    PkSelectForm form;
    if (!select_pk_form_match(sql, &form)) return false;
    char table[KYREL_IDENT_SIZE];
    char msg[kMsgSize] = {0};
    SessionTable st;
    if (copy_ident_checked(table, sizeof table, form.table, IDENT_TABLE_NAME, msg, sizeof msg) !=
            0 ||
        session_table_resolve(job->session, table, TableUse::Read, &st, msg, sizeof msg) != 0)
        return false;
    done_heap(job, [&](char** out, char* err, size_t errlen) {
        return select_pk_form_rows_json(st.internal, st.name, &form, out, err, errlen);
    });
    return true;
}

}  // namespace

// SELECT and JOIN: the statement decides which (exec_select_sql_join), with
// what classification found of its JOIN.
void read_select(Job* job) {
    const char* sql = request_sql(job);
    if (!sql) {
        done_error(job, "missing sql");
        return;
    }
    if (job->kind == JOB_SELECT && run_select_pk_form(job, sql)) return;
    const Session* s = job->session;
    const SelectJoin join = job->request.sql_join;
    done_heap(job, [s, sql, join](char** out, char* err, size_t errlen) {
        return exec_select_sql_join(s, sql, join, out, err, errlen);
    });
}

namespace {

// The request's "cursor_id" as a positive id, else 0.
uint64_t request_cursor_id(const Job* job) {
    long long v = 0;
    if (json_value_ll(job_member(job, "cursor_id").at, &v) != 0 || v < 1) return 0;
    return static_cast<uint64_t>(v);
}

}  // namespace

namespace {

// The request's batch size; false after answering the job with the refusal.
bool request_fetch_limit(Job* job, int* batch) {
    char msg[128];
    if (cursor_fetch_limit(&job->request.members, job->payload, CURSOR_FETCH_DEFAULT, batch, msg,
                           sizeof msg) == 0)
        return true;
    done_error(job, msg);
    return false;
}

}  // namespace

void read_cursor_open(Job* job) {
    int batch = 0;
    if (!request_fetch_limit(job, &batch)) return;
    // Normalised and trimmed, as classification left it.
    const char* sql = job->request.sql_norm;
    if (!sql) {
        done_error(job, "missing sql");
        return;
    }
    Session* s = job->session;
    done_heap(job, [s, sql, batch](char** out, char* err, size_t errlen) {
        return session_cursor_open_select(s, sql, batch, out, err, errlen);
    });
}

namespace {

void run_cursor_fetch_close(Job* job, bool close) {
    const uint64_t id = request_cursor_id(job);
    if (id == 0) {
        done_error(job, "missing cursor_id");
        return;
    }
    Session* s = job->session;
    if (close) {
        done_heap(job, [s, id](char** out, char* err, size_t errlen) {
            return session_cursor_close(s, id, out, err, errlen);
        });
        return;
    }
    int batch = 0;
    if (!request_fetch_limit(job, &batch)) return;
    done_heap(job, [s, id, batch](char** out, char* err, size_t errlen) {
        return session_cursor_fetch(s, id, batch, out, err, errlen);
    });
}

}  // namespace

void read_cursor_fetch(Job* job) { run_cursor_fetch_close(job, false); }

void read_cursor_close(Job* job) { run_cursor_fetch_close(job, true); }

void read_cursor_kill(Job* job) {
    uint64_t id = 0, token = 0;
    const char* sql = request_sql(job);
    if (sql) {
        char msg[kMsgSize] = {0};
        if (parse_kill_cursor_sql(sql, &id, &token, msg, sizeof msg) != 0) {
            done_error(job, msg[0] ? msg : "invalid KILL CURSOR");
            return;
        }
    } else if (job->payload) {
        long long v = 0;
        if (json_value_ll(job_member(job, "cursor_id").at, &v) == 0 && v > 0)
            id = static_cast<uint64_t>(v);
        // The token from the first of the kind's pin members the request
        // holds as a number.
        for (const AdminForm& f : kAdminForms) {
            if (f.kind != job->kind || !f.member) continue;
            v = 0;
            if (json_value_ll(job_member(job, f.member).at, &v) != 0) continue;
            if (v > 0) token = static_cast<uint64_t>(v);
            break;
        }
    }
    if (id == 0 && token == 0) {
        done_error(job, "missing cursor_id or pin_token");
        return;
    }
    Session* s = job->session;
    done_heap(job, [s, id, token](char** out, char* err, size_t errlen) {
        return session_cursor_kill_request(s, id, token, out, err, errlen);
    });
}

// SHOW TABLE and SHOW INDEXES (without a table: the indexes of every table
// of the Session's database).
void read_show_table(Job* job) {
    const bool indexes = job->kind == JOB_SHOW_INDEXES;
    char table[64];
    char msg[kMsgSize] = {0};
    if (show_target_table(job, indexes, table, sizeof table, msg, sizeof msg) != 0) {
        done_error(job, msg[0] ? msg : "missing table");
        return;
    }
    const Session* s = job->session;
    if (!indexes) {
        if (!table[0]) {
            done_error(job, "missing table");
            return;
        }
        done_heap(job, [s, &table](char** out, char* err, size_t errlen) {
            return build_show_table_json_db(s, table, out, err, errlen);
        });
    } else if (table[0]) {
        done_heap(job, [s, &table](char** out, char* err, size_t errlen) {
            return build_show_indexes_json_db(s, table, out, err, errlen);
        });
    } else {
        done_heap(job, [s](char** out, char* err, size_t errlen) {
            return build_show_indexes_all_json(s, out, err, errlen);
        });
    }
}

void read_ping(Job* job) { job_mark_done(job, xstrdup("{\"ok\":true,\"pong\":true}")); }

void read_show_stats(Job* job) { done_fixed(job, 4096, build_stats_json, nullptr); }

void read_show_performance(Job* job) {
    done_fixed(job, 4096, build_performance_json, "performance response too large");
}

void read_show_memory(Job* job) {
    // Room for every table's line (at most 128) beside the figures.
    done_fixed(job, 65536, build_memory_json, "memory response too large");
}

void read_show_wal(Job* job) { done_fixed(job, 2048, build_wal_json, "wal response too large"); }

void read_show_workers(Job* job) {
    done_fixed(job, 2048, build_workers_json, "workers response too large");
}

void read_show_databases(Job* job) { done_heap(job, build_show_databases_json); }

void read_show_tables(Job* job) {
    const char* db = session_database(job->session);
    done_heap(job, [db](char** out, char* err, size_t errlen) {
        return build_show_tables_json_db(db, out, err, errlen);
    });
}

void read_show_cursors(Job* job) {
    Session* s = job->session;
    done_heap(job, [s](char** out, char* err, size_t errlen) {
        return build_show_cursors_json(s, out, err, errlen);
    });
}

void read_show_procedures(Job* job) {
    done_heap(job, [job](char** out, char* err, size_t errlen) {
        return proc_show_json(job, out, err, errlen);
    });
}
