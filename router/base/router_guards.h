// The requests a backend keeps for its administrators, which the router
// therefore keeps for its own: the server reports, the forms of a request
// that reach past the caller's own session (a cursor ended by its pin
// token, which names any session's cursor), user and database management,
// and row changes of the system tables. Action names compare without regard
// to case; a statement matches when its text, as the backend reads it (line
// breaks as blanks, trimmed), begins with the entry in any case, a blank in
// the entry standing for any run of blanks. Kept apart from the rest of the
// request handling so that a test can hold these lists against the
// backend's own table of request kinds and its administrator-only forms.
#pragma once

// For a router administrator only: the server reports, and ending a cursor
// by its pin token.
inline constexpr const char* kRouterAdminActions[] = {
    "show_stats", "show_performance", "show_memory", "show_cursors", "show_wal", "show_workers"};
inline constexpr const char* kRouterAdminStatements[] = {
    "SHOW STATS", "SHOW PERFORMANCE", "SHOW MEMORY",      "SHOW CURSORS",
    "SHOW WAL",   "SHOW WORKERS",     "KILL CURSOR PIN ", "KILL CURSOR TOKEN "};
// An action of the first list carrying a member of the second (found as
// json_find_key finds it, at any depth) may name a cursor by its pin token:
// it is kept for a router administrator even when a cursor id, which the
// backend would take first, stands beside it.
inline constexpr const char* kRouterAdminMemberActions[] = {"cursor_kill", "kill_cursor"};
inline constexpr const char* kRouterAdminMembers[] = {"pin_token", "token"};
// Members the backend reads as a statement in a request of any action, not
// only of the statement actions "sql", "execute" and "query": a cursor_kill
// runs the KILL CURSOR in its "sql" before it looks at its cursor and pin
// members. The router reads each such member as the backend does, whatever
// the action, and holds the statement against the lists of this file.
inline constexpr const char* kRouterStatementMembers[] = {"sql"};

// User and database management: a router administrator whose own connection
// is local, since the backend sees every router connection as local.
inline constexpr const char* kRouterManagementActions[] = {
    "create_user", "grant_role", "create_database", "drop_user", "revoke_role", "drop_database"};
inline constexpr const char* kRouterManagementStatements[] = {"CREATE USER ", "GRANT ",
                                                              "CREATE DATABASE "};

// Requests that change rows, which the router refuses on the system tables
// (router_system_rows.h) to all but a router administrator whose own
// connection is local: the backend lets its administrator on a local
// connection change those rows by hand. A CALL counts: a procedure's
// statements run as its caller. Statements match by their first keyword
// (followed by the end, ';', '(' or a blank), which every form of the
// backend's row changes begins with.
inline constexpr const char* kRouterRowChangeActions[] = {
    "insert", "batch_insert", "update", "delete", "call_procedure", "call_stored_procedure"};
inline constexpr const char* kRouterRowChangeKeywords[] = {"INSERT", "UPDATE", "DELETE", "CALL"};
