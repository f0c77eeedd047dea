// Forms of a request whose kind is open to a role (its row in commands.cpp)
// but which the kind's handler keeps for administrators, since they reach
// past the caller's own session: a cursor named by its pin token may be any
// session's, and only an administrator may end one that is not its own
// (session_cursor_kill_request).
//
// A form is a statement prefix, compared as the kind's plain statement forms
// are (query/sql_statement.h; the handler reads any run of blanks where the
// prefix has one), or a member
// that, in a request by one of the kind's action names, carries what the
// prefix would. The handler reads the pin token from the first of the
// kind's members a request holds as a number. The router keeps every
// request the server keeps for administrators (the Admin and LocalAdmin
// rows and these forms) for its own administrators; its parity test holds
// its lists against the table and this list.
#pragma once

#include <cstdint>

#include "runtime/job_kind.h"

struct AdminForm {
    uint32_t kind;
    const char* sql;     // statement prefix, or nullptr
    const char* member;  // request member, or nullptr
};

inline constexpr AdminForm kAdminForms[] = {
    {JOB_CURSOR_KILL, "KILL CURSOR PIN ", nullptr},
    {JOB_CURSOR_KILL, "KILL CURSOR TOKEN ", nullptr},
    {JOB_CURSOR_KILL, nullptr, "pin_token"},
    {JOB_CURSOR_KILL, nullptr, "token"},
};
