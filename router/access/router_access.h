// Who may do what: the session's user as the configuration holds it now, the
// router administrator, and the roles a session's grants give it on a
// database (RouterRole; 0 asks for any grant). Each function reads the
// configuration under its lock (router_config.h).
#pragma once

#include <string>

#include "base/router_types.h"

// Refreshes s->user from the configuration; -1 when not logged in or the user is gone.
int router_session_refresh_user(RouterSession* s);
// 1 for a logged-in ADMIN user or one holding FULL on "*".
int session_is_router_admin(RouterSession* s);
// 1 when the configured user of that name is a router administrator.
int router_user_is_router_admin(const char* name);
int session_has_full_db_role(RouterSession* s, const char* database);
int session_can_use_db(RouterSession* s, const char* database, int required);
// Empty when the database has a backend route and the session may use it with
// the required role; otherwise the error reply (no_route or denied), a missing
// route also counting as a route failure.
std::string router_check_db_access(RouterSession* s, const char* database, int required,
                                   const char* no_route, const char* denied);
