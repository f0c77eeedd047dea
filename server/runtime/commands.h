// The server's request kinds and their one table: for every kind, the action
// names and the SQL statement kind (query/sql_statement.h) that reach it,
// its road (read, write or row change), the access it needs and its
// handler. Classification
// (classify.cpp), authorisation (authorize.cpp) and dispatch (dispatch.cpp,
// read_path.cpp, write_path.cpp) all read the same row, so a new request is one JobKind
// value (job_kind.h), one row in commands.cpp and its handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "query/sql_statement.h"
#include "runtime/inner_write.h"
#include "runtime/job_kind.h"
#include "storage/files/roles.h"

struct Job;

// Where a Job of the kind runs.
enum class Road : uint8_t {
    Read,       // inline on the connection worker, through the row's read handler
    Write,      // write queue, then the committer, through the row's write handler
    RowChange,  // write queue, then the committer's change road, in groups
    // Inline on the connection worker, beside the writes, through the row's
    // worker handler; each write it makes goes to the committer as a Job of
    // its own (Job::inner): a row change by the change road, any other by
    // the row's write handler. A request of the write road to its client.
    Worker,
};

// What a Job made from an action request carries besides its kind.
enum class Carry : uint8_t {
    None,       // nothing: no copy of the request
    Copy,       // a copy of the request text (and its "sql" member, decoded)
    CopyTable,  // Copy, and the "table" member in Job::table
};

// Who may run the kind, as authorize_job decides it. Every kind but the
// Anyone ones needs a login; every kind but the Anyone and OwnPassword ones
// is refused while the user's password must be changed.
enum class Access : uint8_t {
    Anyone,       // no login needed
    OwnPassword,  // logged in, also while the password must be changed
    LoggedIn,     // logged in
    LocalAdmin,   // an administrator on a local connection (user management)
    TargetDb,     // a role on the database the request names (USE)
    Admin,        // an administrator
    Role,         // an administrator, or one of the row's roles on the current database
};

constexpr uint8_t role_bit(UserRole role) { return static_cast<uint8_t>(1u << role); }
constexpr uint8_t ROLES_READ = role_bit(ROLE_READ) | role_bit(ROLE_FULL);
constexpr uint8_t ROLES_WRITE = role_bit(ROLE_WRITE) | role_bit(ROLE_FULL);
constexpr uint8_t ROLES_FULL = role_bit(ROLE_FULL);
constexpr uint8_t ROLES_ANY = role_bit(ROLE_READ) | role_bit(ROLE_WRITE) | role_bit(ROLE_FULL);
// 1 when role is one of the set (ROLE_NONE and unknown values never are).
constexpr bool roles_include(uint8_t roles, UserRole role) {
    return role > ROLE_NONE && role <= ROLE_FULL && (roles & role_bit(role)) != 0;
}

// A read handler answers the Job: exactly one job_mark_done, with the reply
// or an error object.
using ReadHandler = void (*)(Job* job);
// A write handler runs on the committer: its reply, or nullptr with the
// message in msg.
using WriteHandler = char* (*)(Job* job, char* msg, size_t msglen);
// A worker handler runs on the connection worker and answers the Job:
// exactly one job_mark_done.
using WorkerHandler = void (*)(Job* job, InnerWrite inner_write);

struct Command {
    uint32_t kind;
    const char* actions[2];  // exact, case-sensitive action names; nullptr: none
    SqlStatement sql;        // the statement that reaches it; SQL_STMT_NONE: none
    Road road;
    Carry carry;  // for the action names
    Access access;
    uint8_t roles;  // Access::Role: role_bit of each role that may run it
    ReadHandler read;
    WriteHandler write;  // Road::Worker: the committer's part of its inner writes, if any
    WorkerHandler worker;
};

// The row of the kind, or nullptr for a number that is no request kind.
const Command* command_of(uint32_t kind);
// The row a statement of that kind reaches, or nullptr for SQL_STMT_NONE.
const Command* command_of_statement(SqlStatement stmt);
// Every row.
const Command* command_table(size_t* count);
