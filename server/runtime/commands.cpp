// The table of request kinds: one row per kind (commands.h says what a row
// holds), each statement kind of the recognizer (query/sql_statement.h)
// named by exactly one row. A SELECT with a top-level JOIN becomes
// JOB_SELECT_JOIN in classification.
#include "runtime/commands.h"

#include "runtime/ddl_apply.h"
#include "runtime/login.h"
#include "runtime/proc_apply.h"
#include "runtime/read_handlers.h"
#include "runtime/write_handlers.h"

namespace {

// Several rows name this statement kind. rows_are_sound checks statement counts only from index 1
// upward and index_by_statement skips SQL_STMT_NONE, so these rows are reached only by action name
// or, for JOB_SELECT_JOIN, by classification.
constexpr SqlStatement kNone = SQL_STMT_NONE;

// Rows by road, so that each one names only what its road uses.
constexpr Command read_row(uint32_t kind, const char* action, const char* action2, SqlStatement sql,
                           Carry carry, Access access, uint8_t roles, ReadHandler read) {
    // The fields follow Command's order: kind, both action names, statement, road, carry, access,
    // roles, then the read, write and worker handler slots. A read row fills only the read slot
    // and picks its own carry: None for requests whose members are never read, Copy, or CopyTable.
    return {kind, {action, action2}, sql, Road::Read, carry, access, roles, read, nullptr, nullptr};
}

constexpr Command write_row(uint32_t kind, const char* action, const char* action2,
                            SqlStatement sql, Access access, uint8_t roles, WriteHandler write) {
    // Write rows always carry a copy of the request, so the committer's handler can read its
    // members; the handler goes in the write slot.
    return {kind,  {action, action2}, sql,   Road::Write, Carry::Copy, access,
            roles, nullptr,           write, nullptr};
}

// Requests that run on their connection worker beside the writes, handing
// each write they make to the committer; inner_write handles those that are
// no row change (nullptr: none).
constexpr Command worker_row(uint32_t kind, const char* action, const char* action2,
                             SqlStatement sql, Access access, uint8_t roles, WorkerHandler run,
                             WriteHandler inner_write) {
    // The worker handler takes the last slot, and inner_write reuses the write slot. The login
    // row, for example, puts write_login_record there.
    return {kind,  {action, action2}, sql,         Road::Worker, Carry::Copy, access,
            roles, nullptr,           inner_write, run};
}

// Row changes have no handler of their own: the change road runs them all
// (write_path.cpp), and groups them on the committer.
constexpr Command change_row(uint32_t kind, const char* action, SqlStatement sql, uint8_t roles) {
    // Access is always Role, so rows_are_sound demands a non-empty role set here. A row change has
    // a single action name, and none for UPDATE and DELETE, which only a statement reaches.
    return {kind,  {action, nullptr}, sql,     Road::RowChange, Carry::Copy, Access::Role,
            roles, nullptr,           nullptr, nullptr};
}

// Short names keep each table row on one or two lines.
constexpr Carry None = Carry::None;
constexpr Carry Copy = Carry::Copy;
// With CopyTable, parse_request_text also copies the "table" member into job->table, leaving it
// empty when the member is missing or too long.
constexpr Carry WithTable = Carry::CopyTable;

// command_for_action scans these rows in order and returns the first whose action name matches.
// The int8_t indexes below limit the table to 127 rows.
constexpr Command kCommands[] = {
    // kind, action names, statement kind, [carry,] access, roles, handler
    read_row(JOB_PING, "ping", nullptr, kNone, None, Access::Anyone, 0, read_ping),
    worker_row(JOB_LOGIN, "login", "auth", SQL_STMT_LOGIN, Access::Anyone, 0, login_run,
               write_login_record),
    write_row(JOB_CHANGE_PASSWORD, "change_password", nullptr, SQL_STMT_CHANGE_PASSWORD,
              Access::OwnPassword, 0, write_change_password),
    write_row(JOB_CREATE_USER, "create_user", nullptr, SQL_STMT_CREATE_USER, Access::LocalAdmin, 0,
              write_create_user),
    write_row(JOB_GRANT_ROLE, "grant_role", nullptr, SQL_STMT_GRANT, Access::LocalAdmin, 0,
              write_grant_role),
    write_row(JOB_CREATE_DATABASE, "create_database", nullptr, SQL_STMT_CREATE_DATABASE,
              Access::Admin, 0, write_create_database),
    read_row(JOB_SHOW_STATS, "show_stats", nullptr, SQL_STMT_SHOW_STATS, None, Access::Admin, 0,
             read_show_stats),
    read_row(JOB_SHOW_PERFORMANCE, "show_performance", nullptr, SQL_STMT_SHOW_PERFORMANCE, None,
             Access::Admin, 0, read_show_performance),
    read_row(JOB_SHOW_MEMORY, "show_memory", nullptr, SQL_STMT_SHOW_MEMORY, None, Access::Admin, 0,
             read_show_memory),
    read_row(JOB_SHOW_CURSORS, "show_cursors", nullptr, SQL_STMT_SHOW_CURSORS, None, Access::Admin,
             0, read_show_cursors),
    read_row(JOB_SHOW_WAL, "show_wal", nullptr, SQL_STMT_SHOW_WAL, None, Access::Admin, 0,
             read_show_wal),
    read_row(JOB_SHOW_WORKERS, "show_workers", nullptr, SQL_STMT_SHOW_WORKERS, None, Access::Admin,
             0, read_show_workers),
    read_row(JOB_SHOW_DATABASES, "show_databases", nullptr, SQL_STMT_SHOW_DATABASES, None,
             Access::LoggedIn, 0, read_show_databases),
    read_row(JOB_USE_DATABASE, nullptr, nullptr, SQL_STMT_USE, None, Access::TargetDb, 0, read_use),
    write_row(JOB_CREATE_TABLE, "create_table", nullptr, SQL_STMT_CREATE_TABLE, Access::Role,
              ROLES_FULL, write_create_table),
    write_row(JOB_ALTER_TABLE, "alter_table", nullptr, SQL_STMT_ALTER_TABLE, Access::Role,
              ROLES_FULL, ddl_handle_alter_table),
    write_row(JOB_DROP_TABLE, "drop_table", nullptr, SQL_STMT_DROP_TABLE, Access::Role, ROLES_FULL,
              ddl_handle_drop_table),
    write_row(JOB_CREATE_INDEX, nullptr, nullptr, SQL_STMT_CREATE_INDEX, Access::Role, ROLES_FULL,
              ddl_handle_create_index),
    write_row(JOB_DROP_INDEX, "drop_index", nullptr, SQL_STMT_DROP_INDEX, Access::Role, ROLES_FULL,
              ddl_handle_drop_index),
    write_row(JOB_CREATE_PROCEDURE, "create_procedure", nullptr, SQL_STMT_CREATE_PROCEDURE,
              Access::Role, ROLES_FULL, proc_handle_create),
    write_row(JOB_DROP_PROCEDURE, "drop_procedure", nullptr, SQL_STMT_DROP_PROCEDURE, Access::Role,
              ROLES_FULL, proc_handle_drop),
    worker_row(JOB_CALL_PROCEDURE, "call_procedure", nullptr, SQL_STMT_CALL, Access::Role,
               ROLES_ANY, proc_run_call, nullptr),
    change_row(JOB_INSERT, "insert", SQL_STMT_INSERT, ROLES_WRITE),
    change_row(JOB_BATCH_INSERT, "batch_insert", kNone, ROLES_WRITE),
    read_row(JOB_SELECT, nullptr, nullptr, SQL_STMT_SELECT, None, Access::Role, ROLES_READ,
             read_select),
    read_row(JOB_SELECT_JOIN, nullptr, nullptr, kNone, None, Access::Role, ROLES_READ, read_select),
    read_row(JOB_CURSOR_OPEN, "cursor_open", "select_cursor", kNone, Copy, Access::Role, ROLES_READ,
             read_cursor_open),
    read_row(JOB_CURSOR_FETCH, "cursor_fetch", nullptr, kNone, Copy, Access::Role, ROLES_READ,
             read_cursor_fetch),
    read_row(JOB_CURSOR_CLOSE, "cursor_close", nullptr, kNone, Copy, Access::Role, ROLES_READ,
             read_cursor_close),
    read_row(JOB_CURSOR_KILL, "cursor_kill", "kill_cursor", SQL_STMT_KILL_CURSOR, Copy,
             Access::Role, ROLES_READ, read_cursor_kill),
    read_row(JOB_SHOW_TABLES, "show_tables", nullptr, SQL_STMT_SHOW_TABLES, None, Access::Role,
             ROLES_READ, read_show_tables),
    read_row(JOB_SHOW_TABLE, "show_table", nullptr, SQL_STMT_SHOW_TABLE, WithTable, Access::Role,
             ROLES_READ, read_show_table),
    read_row(JOB_SHOW_INDEXES, "show_indexes", nullptr, SQL_STMT_SHOW_INDEXES, WithTable,
             Access::Role, ROLES_READ, read_show_table),
    read_row(JOB_SHOW_PROCEDURES, "show_procedures", nullptr, SQL_STMT_SHOW_PROCEDURES, WithTable,
             Access::Role, ROLES_READ, read_show_procedures),
    change_row(JOB_UPDATE, nullptr, SQL_STMT_UPDATE, ROLES_WRITE),
    change_row(JOB_DELETE, nullptr, SQL_STMT_DELETE, ROLES_WRITE),
};

constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];
// Kinds run from 1 to this bound. It sizes both the seen array and KindIndex, so a kind above it
// fails the static_assert.
constexpr uint32_t kMaxKind = 63;

// Every kind once, below kMaxKind, and a role set where its access is
// decided by the role; every statement kind the recognizer knows reaches
// exactly one row. (That each road has its handler is a unit test: a
// function's address is no constant under every build's sanitizers.)
constexpr bool rows_are_sound() {
    bool seen[kMaxKind + 1] = {};
    int statement_rows[SQL_STMT_COUNT] = {};
    for (const Command& c : kCommands) {
        if (c.kind == 0 || c.kind > kMaxKind || seen[c.kind]) return false;
        seen[c.kind] = true;
        // A role set exactly when access is decided by the role. For a Role row with roles 0,
        // roles_include gets an empty set in authorize_job, and every user who is not an
        // administrator would be refused.
        if ((c.access == Access::Role) != (c.roles != 0)) return false;
        // ROLE_NONE is never in a role set, so a user with no role on the current database can
        // never pass roles_include.
        if (c.roles & role_bit(ROLE_NONE)) return false;
        // This also keeps the statement_rows index in range.
        if (c.sql >= SQL_STMT_COUNT) return false;
        statement_rows[c.sql]++;
    }
    // From index 1, each statement kind must have exactly one row. That makes command_of_statement
    // succeed for every statement the recognizer names and never pick between two rows.
    for (size_t k = 1; k < SQL_STMT_COUNT; k++)
        if (statement_rows[k] != 1) return false;
    return true;
}
// A repeated kind or a mismatched role set stops the build instead of misrouting requests at run
// time.
static_assert(rows_are_sound(), "a request kind's row is missing, repeated or inconsistent");

struct KindIndex {
    // Row numbers of kCommands, with -1 for a kind that has no row.
    int8_t row[kMaxKind + 1];
};

constexpr KindIndex index_by_kind() {
    KindIndex ix{};
    // The -1 fill lets command_of return nullptr for the gaps, kind 0 among them.
    for (int8_t& r : ix.row) r = -1;
    for (size_t i = 0; i < kCommandCount; i++) ix.row[kCommands[i].kind] = static_cast<int8_t>(i);
    return ix;
}

constexpr KindIndex kByKind = index_by_kind();

struct StatementIndex {
    int8_t row[SQL_STMT_COUNT];
};

constexpr StatementIndex index_by_statement() {
    StatementIndex ix{};
    for (int8_t& r : ix.row) r = -1;
    for (size_t i = 0; i < kCommandCount; i++)
        if (kCommands[i].sql != SQL_STMT_NONE) ix.row[kCommands[i].sql] = static_cast<int8_t>(i);
    return ix;
}

constexpr StatementIndex kByStatement = index_by_statement();

}  // namespace

const Command* command_of(uint32_t kind) {
    // A kind above kMaxKind is turned away before indexing: kind 64 gives nullptr. authorize_job
    // then decides it as a Role row with an empty role set.
    if (kind > kMaxKind || kByKind.row[kind] < 0) return nullptr;
    return &kCommands[kByKind.row[kind]];
}

const Command* command_of_statement(SqlStatement stmt) {
    // SQL_STMT_NONE and any out-of-range value give nullptr, which classify_sql reports as an
    // unknown statement.
    if (stmt >= SQL_STMT_COUNT || kByStatement.row[stmt] < 0) return nullptr;
    return &kCommands[kByStatement.row[stmt]];
}

// The whole table, for linear scans such as command_for_action; count may be nullptr when the
// caller needs no length.
const Command* command_table(size_t* count) {
    if (count) *count = kCommandCount;
    return kCommands;
}
