// Per-client request handling: the client loop, dispatch of actions and SQL
// statements, request classes, the permission test, the stored-procedure
// CALL policy and forwarding to the session's backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/router_types.h"

// Serves one connection admitted by the accept loop under that ticket
// (router_admission.h) until it closes; owns and closes the socket.
void client_thread(int fd, uint64_t ticket);
void router_session_init(RouterSession* s, int fd);
std::string router_handle_request(RouterSession* s, const char* request);
std::string router_handle_sql(RouterSession* s, const char* request, const char* sql);
std::string router_handle_use(RouterSession* s, const char* database);
int classify_json_action_required_role(const char* action);
int classify_sql_required_role(const char* sql);
int router_check_stored_procedure_call_policy(RouterSession* s, const char* database, char* err,
                                              size_t errlen);

// Requests the backend allows its administrators only, which the router
// therefore allows its own administrators only (router_guards.h): the server
// reports and a cursor ended by its pin token (ADMIN), and user and database
// management, which also needs the client's own connection to be local
// (LOCAL_ADMIN).
enum RouterGuard { ROUTER_GUARD_NONE = 0, ROUTER_GUARD_ADMIN = 1, ROUTER_GUARD_LOCAL_ADMIN = 2 };
// request: the whole request text, whose members may make the action one:
// a pin member of a cursor kill, or a statement member (router_guards.h)
// whose statement router_sql_guard keeps.
int router_action_guard(const char* action, const char* request);
// norm: the statement as the backend reads it (router_normalize_sql_ws, trimmed).
int router_sql_guard(const char* norm);
// The refusal of a request with that guard for the session, or empty.
std::string router_guard_refusal(RouterSession* s, int guard);
// Forwards the request text unchanged. keeps_session_state: the request may
// leave state on the backend connection (cursors), which then never serves
// another session. A reply above 8 MiB is relayed to the client here: the
// result is then empty and s->reply_sent set (with close_after_reply when
// the relay broke off).
std::string router_forward_to_current_backend(RouterSession* s, const char* request, int required,
                                              bool keeps_session_state = false);

// Drops the login of a session whose user disappeared.
void router_session_logout(RouterSession* s);
// Value form used by LOGIN, USE and CHANGE PASSWORD: trailing ';' and blanks
// removed, then one pair of matching quotes, then trailing ';' and blanks.
std::string router_canonical_value(const std::string& v);
