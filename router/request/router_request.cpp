// Client connection loop and request dispatch.
//
// Every request frame gets exactly one reply frame. The router answers ping,
// its own administrative actions and ROUTER statements, logins, USE and
// password changes itself; everything else is classified (which role it
// needs on the current database), checked (administrator-only requests,
// router_guards.h; row changes of the system tables, router_system_rows.h),
// and forwarded byte for byte to the backend that serves the session's
// database.
//
// The backend reads the SQL of the actions "sql", "execute" and "query" as a
// statement after turning CR, LF and TAB into blanks. The router reads all
// three the same way before it looks for LOGIN, USE, CHANGE PASSWORD and
// CREATE DATABASE, so that no statement the router must handle itself can
// reach a backend under a weaker class (for example a USE that would move a
// pooled connection to a database the user holds no grant on).
#include "request/router_request.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "access/router_access.h"
#include "access/router_admission.h"
#include "backend/router_auth.h"
#include "backend/router_backend.h"
#include "backend/router_reload.h"
#include "backend/router_reports.h"
#include "backend/router_system_rows.h"
#include "base/router_config.h"
#include "base/router_guards.h"
#include "base/router_json.h"
#include "base/router_stats.h"
#include "base/router_wire.h"
#include "spin_wait.h"

void router_session_logout(RouterSession* s) {
    session_close_current_backend(s);
    router_wipe(&s->user, sizeof s->user);
    s->authenticated = 0;
    s->username[0] = '\0';
}

int router_check_stored_procedure_call_policy(RouterSession* s, const char* database, char* err,
                                              size_t errlen) {
    int role, require;
    {
        KyMutexLock g(g_config.lock);
        role = g_config.cfg.sp_call_role;
        require = g_config.cfg.sp_call_require_same_backend_user;
    }
    if (role >= ROUTER_ROLE_FULL || !require) return 0;
    if (!s->authenticated || router_session_refresh_user(s) != 0) {
        snprintf(err, errlen, "not authenticated");
        return -1;
    }
    if (session_has_full_db_role(s, database) || session_is_router_admin(s)) return 0;
    if (strcasecmp(s->user.backend_username, s->username) == 0) return 0;
    snprintf(err, errlen,
             "stored procedure CALL denied by Router policy: non-FULL users require one-to-one "
             "backend username "
             "mapping");
    return -1;
}

static int sp_call_role_snapshot() {
    KyMutexLock g(g_config.lock);
    return g_config.cfg.sp_call_role;
}

static bool keywords(const char* text, std::initializer_list<const char*> kws) {
    const char* p = text;
    for (const char* k : kws)
        if (!router_keyword_at(p, k)) return false;
    return true;
}

static bool sql_is_call(const char* sql) { return keywords(sql, {"CALL"}); }

int classify_sql_required_role(const char* sql) {
    std::string head = router_trim(std::string(sql, strnlen(sql, 511)));
    const char* t = head.c_str();
    if (keywords(t, {"SHOW", "PROCEDURES"}) || keywords(t, {"SHOW", "PROCEDURE"}))
        return ROUTER_ROLE_READ;
    if (keywords(t, {"CREATE", "PROCEDURE"}) ||
        keywords(t, {"CREATE", "OR", "REPLACE", "PROCEDURE"}) || keywords(t, {"DROP", "PROCEDURE"}))
        return ROUTER_ROLE_FULL;
    if (keywords(t, {"CALL"})) return sp_call_role_snapshot();
    // Prefixes keep their single blank (a newline after SELECT is FULL), but
    // compare without regard to case, as the backend does.
    if (router_ci_starts(t, "SELECT ") || router_ci_starts(t, "SHOW ")) return ROUTER_ROLE_READ;
    if (router_ci_starts(t, "INSERT ") || router_ci_starts(t, "UPDATE ") ||
        router_ci_starts(t, "DELETE "))
        return ROUTER_ROLE_WRITE;
    if (router_ci_starts(t, "USE ") || router_ci_starts(t, "LOGIN ") ||
        router_ci_starts(t, "CHANGE PASSWORD "))
        return 0;
    return ROUTER_ROLE_FULL;
}

int classify_json_action_required_role(const char* action) {
    static const char* const kRead[] = {"show_procedures",
                                        "show_stored_procedures",
                                        "show_tables",
                                        "show_table",
                                        "show_indexes",
                                        "show_index",
                                        "select",
                                        "query",
                                        "read"};
    static const char* const kWrite[] = {"insert", "batch_insert", "update", "delete"};
    if (action == nullptr || *action == '\0') return ROUTER_ROLE_FULL;
    for (const char* a : kRead)
        if (strcasecmp(action, a) == 0) return ROUTER_ROLE_READ;
    for (const char* a : kWrite)
        if (strcasecmp(action, a) == 0) return ROUTER_ROLE_WRITE;
    if (strcasecmp(action, "call_procedure") == 0 ||
        strcasecmp(action, "call_stored_procedure") == 0)
        return sp_call_role_snapshot();
    return ROUTER_ROLE_FULL;
}

std::string router_canonical_value(const std::string& v) {
    auto strip_tail = [](std::string& s) {
        while (!s.empty() && (s.back() == ';' || isspace(static_cast<unsigned char>(s.back()))))
            s.pop_back();
    };
    std::string s = v;
    strip_tail(s);
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    strip_tail(s);
    return s;
}

std::string router_forward_to_current_backend(RouterSession* s, const char* request, int required,
                                              bool keeps_session_state) {
    if (!s->authenticated) return make_error_json("not authenticated");
    const char* db = s->current_database[0] ? s->current_database : "default";
    std::string refused =
        router_check_db_access(s, db, required, "no backend route for current database",
                               "permission denied for current database");
    if (!refused.empty()) return refused;
    char err[512];
    // Copy: binding may rewrite current_database.
    char dbcopy[64];
    router_copy_str(dbcopy, sizeof dbcopy, db);
    if (backend_login_and_use(s, dbcopy, err, sizeof err) != 0) return make_error_json(err);
    // Marked before sending: even a failed cursor request may leave state.
    if (keeps_session_state) s->backend_private = 1;
    std::string reply;
    int idx = s->backend_idx;
    int rc = backend_forward_raw_fd(s->backend_fd, s->client_fd, request, reply, err, sizeof err);
    if (rc == BACKEND_REPLY || rc == BACKEND_REPLY_RELAYED) {
        stats_add(STAT_ROUTED_REQUESTS, 1);
        s->routed_requests++;
        if (rc == BACKEND_REPLY_RELAYED) s->reply_sent = 1;
        return reply;
    }
    if (rc == BACKEND_CLIENT_LOST) {
        // The rest of the reply is still on the backend connection.
        session_close_current_backend(s);
    } else {
        stats_add(STAT_BACKEND_ERRORS, 1);
        router_record_backend_runtime_error(idx, err);
        session_close_current_backend(s);
        if (rc == BACKEND_FAILED) return make_error_json(err);
    }
    // The client holds part of a frame: nothing more can be said on it.
    s->reply_sent = 1;
    s->close_after_reply = 1;
    return std::string();
}

std::string router_handle_use(RouterSession* s, const char* database) {
    if (!s->authenticated) return make_error_json("not authenticated");
    std::string refused = router_check_db_access(s, database, 0, "unknown database route",
                                                 "user is not allowed to use this database");
    if (!refused.empty()) return refused;
    char err[512];
    if (backend_login_and_use(s, database, err, sizeof err) != 0) return make_error_json(err);
    char msg[128];
    snprintf(msg, sizeof msg, "using database %s", database);
    router_copy_str(s->current_database, sizeof s->current_database, database);
    return make_ok_message_json(msg);
}

// Exactly the statement, or the statement directly followed by one ';'.
static bool router_stmt_is(const std::string& head, const char* stmt) {
    size_t n = strlen(stmt);
    if (head.size() < n || strncasecmp(head.c_str(), stmt, n) != 0) return false;
    return head.size() == n || (head.size() == n + 1 && head[n] == ';');
}

static std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

static size_t ci_find(const std::string& hay, const char* needle) {
    size_t n = strlen(needle);
    for (size_t i = 0; i + n <= hay.size(); i++)
        if (strncasecmp(hay.c_str() + i, needle, n) == 0) return i;
    return std::string::npos;
}

static std::string admin_only(RouterSession* s, std::string (*build)()) {
    if (!session_is_router_admin(s)) return make_error_json("router admin permission required");
    return build();
}

// The router's own reports and commands, for a router administrator: one row
// per answer, reached by any of its action names (compared without regard to
// case) or ROUTER statements (the whole statement in any case, or it followed
// by one ';').
struct RouterAdminCommand {
    const char* actions[3];
    const char* statements[2];
    std::string (*build)();
};

static const RouterAdminCommand kRouterAdminCommands[] = {
    {{"router_stats", "show_stats", "router_status"}, {"ROUTER STATUS"}, build_router_stats_json},
    {{"router_backends", "router_health", "router_backend_status"},
     {"ROUTER BACKENDS", "ROUTER HEALTH STATUS"},
     build_router_backends_json},
    {{"router_databases"}, {"ROUTER DATABASES"}, build_databases_json},
    {{"router_pools"}, {"ROUTER POOLS"}, build_router_pools_json},
    {{"router_clients", "router_sessions"},
     {"ROUTER CLIENTS", "ROUTER SESSIONS"},
     build_router_clients_json},
    {{"router_health_check"}, {"ROUTER HEALTH"}, router_force_health_check_json},
    {{"router_reload", "reload_config"}, {"ROUTER RELOAD"}, router_reload_config_json},
};

static const RouterAdminCommand* router_admin_action(const char* action) {
    for (const auto& c : kRouterAdminCommands)
        for (const char* a : c.actions)
            if (a && strcasecmp(action, a) == 0) return &c;
    return nullptr;
}

static const RouterAdminCommand* router_admin_statement(const std::string& head) {
    for (const auto& c : kRouterAdminCommands)
        for (const char* st : c.statements)
            if (st && router_stmt_is(head, st)) return &c;
    return nullptr;
}

static std::string show_databases(RouterSession* s) {
    if (!s->authenticated) return make_error_json("not authenticated");
    return build_databases_json();
}

static std::string login_from_action(RouterSession* s, const char* request) {
    char user[64], pw[256];
    if (json_extract_string(request, "username", user, sizeof user) != 0 ||
        json_extract_string(request, "password", pw, sizeof pw) != 0)
        return make_error_json("username and password required");
    std::string reply = router_handle_login(s, user, pw);
    router_wipe(pw, sizeof pw);
    return reply;
}

// LOGIN user IDENTIFIED BY password
static std::string login_from_statement(RouterSession* s, const std::string& norm) {
    size_t at = ci_find(norm, " IDENTIFIED BY ");
    if (norm.size() < 1024 && at != std::string::npos) {
        std::string user = router_canonical_value(router_trim(cut(norm.substr(6, at - 6), 63)));
        std::string pw = router_canonical_value(router_trim(cut(norm.substr(at + 15), 255)));
        if (!user.empty() && !pw.empty()) {
            std::string reply = router_handle_login(s, user.c_str(), pw.c_str());
            router_wipe(pw.data(), pw.size());
            return reply;
        }
    }
    return make_error_json("invalid LOGIN syntax");
}

// USE database
static std::string use_from_statement(RouterSession* s, const std::string& norm) {
    if (norm.size() < 512) {
        std::string db = router_canonical_value(router_trim(cut(norm.substr(4), 63)));
        if (!db.empty()) return router_handle_use(s, db.c_str());
    }
    return make_error_json("invalid USE syntax or database name too long");
}

static std::string change_password_from_action(RouterSession* s, const char* request) {
    // "password" stands in only for an absent "new_password", as on the
    // backend; a "new_password" too long to keep is refused, not skipped.
    char pw[256];
    int rc = json_extract_string(request, "new_password", pw, sizeof pw);
    if (rc == -1) rc = json_extract_string(request, "password", pw, sizeof pw);
    if (rc != 0) {
        router_wipe(pw, sizeof pw);
        return make_error_json("new_password required");
    }
    std::string reply = router_handle_change_password(s, pw);
    router_wipe(pw, sizeof pw);
    return reply;
}

// CHANGE PASSWORD [TO] password
static std::string change_password_from_statement(RouterSession* s, const std::string& norm) {
    if (norm.size() < 1024) {
        size_t p = 16;
        while (p < norm.size() && isspace(static_cast<unsigned char>(norm[p]))) p++;
        if (router_ci_starts(norm.c_str() + p, "TO ")) {
            p += 3;
            while (p < norm.size() && isspace(static_cast<unsigned char>(norm[p]))) p++;
        }
        std::string pw = router_canonical_value(cut(norm.substr(p), 255));
        if (!pw.empty()) return router_handle_change_password(s, pw.c_str());
    }
    return make_error_json("invalid CHANGE PASSWORD syntax or password too long");
}

// The router's own requests open to every user: one row per answer, reached
// by any of its action names (compared without regard to case) or by a
// statement that begins with its prefix (in any case, read with blanks for
// line breaks and trimmed). The router answers them itself, never a backend;
// a row without actions has no JSON form (a database is chosen by USE only).
struct RouterSessionCommand {
    const char* actions[2];
    const char* prefix;
    std::string (*from_action)(RouterSession*, const char* request);
    std::string (*from_statement)(RouterSession*, const std::string& norm);
};

static const RouterSessionCommand kRouterSessionCommands[] = {
    {{"login", "auth"}, "LOGIN ", login_from_action, login_from_statement},
    {{}, "USE ", nullptr, use_from_statement},
    {{"change_password"},
     "CHANGE PASSWORD ",
     change_password_from_action,
     change_password_from_statement},
    {{"show_databases"},
     "SHOW DATABASES",
     [](RouterSession* s, const char*) { return show_databases(s); },
     [](RouterSession* s, const std::string&) { return show_databases(s); }},
};

static const RouterSessionCommand* router_session_action(const char* action) {
    for (const auto& c : kRouterSessionCommands)
        for (const char* a : c.actions)
            if (a && strcasecmp(action, a) == 0) return &c;
    return nullptr;
}

static const RouterSessionCommand* router_session_statement(const std::string& norm) {
    for (const auto& c : kRouterSessionCommands)
        if (router_ci_starts(norm.c_str(), c.prefix)) return &c;
    return nullptr;
}

int router_action_guard(const char* action, const char* request) {
    for (const char* a : kRouterManagementActions)
        if (strcasecmp(action, a) == 0) return ROUTER_GUARD_LOCAL_ADMIN;
    int guard = ROUTER_GUARD_NONE;
    for (const char* a : kRouterAdminActions)
        if (strcasecmp(action, a) == 0) guard = ROUTER_GUARD_ADMIN;
    for (const char* a : kRouterAdminMemberActions) {
        if (strcasecmp(action, a) != 0) continue;
        for (const char* m : kRouterAdminMembers)
            if (request && json_find_key(request, m)) guard = ROUTER_GUARD_ADMIN;
    }
    if (request == nullptr) return guard;
    // A statement the backend would read from a member of this action is
    // held against the statement lists, as the statement of an "sql" action
    // is. One the router cannot read (no memory) could still be read there:
    // the strictest guard holds.
    for (const char* m : kRouterStatementMembers) {
        std::string sql;
        int rc = json_extract_string_alloc(request, m, 0, sql);
        if (rc == -2 || rc == -3) return ROUTER_GUARD_LOCAL_ADMIN;
        if (rc != 0) continue;
        int g = router_sql_guard(router_trim(router_normalize_sql_ws(sql)).c_str());
        if (g > guard) guard = g;
    }
    return guard;
}

int router_sql_guard(const char* norm) {
    for (const char* p : kRouterManagementStatements)
        if (router_ci_starts_blanks(norm, p)) return ROUTER_GUARD_LOCAL_ADMIN;
    for (const char* p : kRouterAdminStatements)
        if (router_ci_starts_blanks(norm, p)) return ROUTER_GUARD_ADMIN;
    return ROUTER_GUARD_NONE;
}

std::string router_guard_refusal(RouterSession* s, int guard) {
    if (guard == ROUTER_GUARD_NONE) return std::string();
    if (!s->authenticated) return make_error_json("not authenticated");
    if (!session_is_router_admin(s)) return make_error_json("router admin permission required");
    if (guard == ROUTER_GUARD_LOCAL_ADMIN && !router_session_from_localhost(s))
        return make_error_json(
            "user and database management through router is allowed only from localhost");
    return std::string();
}

std::string router_handle_sql(RouterSession* s, const char* request, const char* sql) {
    std::string head = router_trim(std::string(sql, strnlen(sql, 255)));
    if (const RouterAdminCommand* c = router_admin_statement(head)) return admin_only(s, c->build);

    std::string norm = router_trim(router_normalize_sql_ws(sql));
    if (const RouterSessionCommand* c = router_session_statement(norm))
        return c->from_statement(s, norm);
    // Read as the backend reads it: blanks for line breaks, trimmed.
    std::string refused = router_guard_refusal(s, router_sql_guard(norm.c_str()));
    if (refused.empty()) refused = router_system_rows_refusal(s, "sql", request, norm.c_str());
    if (!refused.empty()) return refused;
    if (router_ci_starts(norm.c_str(), "CREATE DATABASE "))
        return make_error_json(
            "CREATE DATABASE through router is not supported in phase 1; add the database route to "
            "kyreldb_router.config");

    int required = classify_sql_required_role(sql);
    const char* db = s->current_database[0] ? s->current_database : "default";
    if (sql_is_call(sql)) {
        char err[256];
        if (router_check_stored_procedure_call_policy(s, db, err, sizeof err) != 0)
            return make_error_json(err);
    }
    return router_forward_to_current_backend(s, request, required,
                                             router_ci_starts(norm.c_str(), "KILL CURSOR "));
}

static std::string make_ambiguous_reply() {
    return make_error_json("ambiguous request: repeated or nested action or sql member");
}

// Actions that open, read or end a cursor, which lives in the backend
// connection's session.
static bool action_uses_cursor(const char* action) {
    static const char* const kCursorActions[] = {"cursor_open",  "select_cursor", "cursor_fetch",
                                                 "cursor_close", "cursor_kill",   "kill_cursor"};
    for (const char* a : kCursorActions)
        if (strcasecmp(action, a) == 0) return true;
    return false;
}

std::string router_handle_request(RouterSession* s, const char* request) {
    stats_add(STAT_TOTAL_REQUESTS, 1);
    // The router must act on the same action and statement as the backend; a
    // second or nested member of that name could be read differently by
    // another reader, so such a request is not passed on at all.
    if (!json_member_is_unambiguous(request, "action")) return make_ambiguous_reply();
    char action[128];
    if (json_extract_string(request, "action", action, sizeof action) != 0)
        return make_error_json("missing action");
    router_copy_str(s->last_action, sizeof s->last_action, action);
    auto is = [&](const char* name) { return strcasecmp(action, name) == 0; };
    if (is("ping")) return "{\"ok\":true,\"router\":\"KyrelDB Router\",\"pong\":true}";

    if (s->authenticated && router_session_refresh_user(s) != 0) {
        router_session_logout(s);
        return make_error_json("router user no longer exists after config reload");
    }
    if (const RouterAdminCommand* c = router_admin_action(action)) return admin_only(s, c->build);
    if (const RouterSessionCommand* c = router_session_action(action))
        return c->from_action(s, request);
    // "execute" and "query" carry a statement just like "sql" on the backend,
    // so they get the same statement handling and classes.
    if (is("sql") || is("execute") || is("query")) {
        if (!json_member_is_unambiguous(request, "sql")) return make_ambiguous_reply();
        std::string sql;
        int rc = json_extract_string_alloc(request, "sql", 0, sql);
        if (rc == -2) return make_error_json("sql field too large");
        if (rc == -3) return make_error_json("out of memory");
        if (rc != 0) return make_error_json("missing sql");
        return router_handle_sql(s, request, router_trim(sql).c_str());
    }
    std::string refused = router_guard_refusal(s, router_action_guard(action, request));
    if (refused.empty()) refused = router_system_rows_refusal(s, action, request, nullptr);
    if (!refused.empty()) return refused;
    int required = classify_json_action_required_role(action);
    if (is("call_procedure") || is("call_stored_procedure")) {
        char err[256];
        const char* db = s->current_database[0] ? s->current_database : "default";
        if (router_check_stored_procedure_call_policy(s, db, err, sizeof err) != 0)
            return make_error_json(err);
    }
    return router_forward_to_current_backend(s, request, required, action_uses_cursor(action));
}

void router_session_init(RouterSession* s, int fd) {
    memset(s, 0, sizeof *s);
    s->client_fd = fd;
    s->backend_fd = -1;
    s->backend_idx = -1;
    router_copy_str(s->current_database, sizeof s->current_database, "default");
}

// The request buffer a connection keeps between requests, at most.
constexpr size_t kKeptRequestBytes = 64 * 1024;
// How long a logged-in connection polls for its next request before it
// sleeps on it.
constexpr int64_t kRequestPollNs = 30000;

void client_thread(int fd, uint64_t ticket) {
    std::unique_ptr<RouterSession> s(new (std::nothrow) RouterSession);
    if (!s) {
        router_forget_pending(ticket);
        close(fd);
        return;
    }
    router_session_init(s.get(), fd);
    s->admission_ticket = ticket;
    router_client_register(s.get());
    router_client_registry_update_from_session(s.get());
    stats_add(STAT_ACTIVE_CONNECTIONS, 1);
    std::string request;
    // Polling for the next request pays for a client that sends it as soon
    // as it has its reply; for one that pauses, the history soon stops it.
    PollHistory request_history;
    while (g_running.load()) {
        if (s->authenticated) router_poll_readable(fd, kRequestPollNs, &request_history);
        int rc = read_frame(fd, request);
        if (rc == FRAME_CLOSED) break;
        if (rc == FRAME_BAD_SIZE) {
            send_frame(fd, make_error_json("invalid request size"));
            break;
        }
        if (rc == FRAME_NO_MEMORY) {
            send_frame(fd, make_error_json("out of memory"));
            break;
        }
        s->last_request_at = router_now_seconds();
        s->requests_served++;
        std::string reply;
        s->reply_sent = 0;
        try {
            reply = router_handle_request(s.get(), request.c_str());
        } catch (...) {
            reply = make_error_json("router internal error");
        }
        router_wipe(request.data(), request.size());
        // A large request's buffer is not kept for the life of the connection.
        if (request.capacity() > kKeptRequestBytes) std::string().swap(request);
        if (!s->reply_sent) {
            if (reply.empty()) reply = make_error_json("router internal error");
            if (send_frame(fd, reply) != 0) break;
        }
        s->last_response_at = router_now_seconds();
        router_client_registry_update_from_session(s.get());
        if (s->close_after_reply) break;
    }
    session_return_current_backend(s.get());
    router_client_registry_update_from_session(s.get());
    router_client_unregister(s.get());
    router_wipe(&s->user, sizeof s->user);
    stats_add(STAT_ACTIVE_CONNECTIONS, -1);
    // A connection the router closed before it logged in is told why.
    if (const char* why = router_release_client(s.get())) send_frame(fd, make_error_json(why));
    close(fd);
}
