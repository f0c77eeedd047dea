// The server's request kinds: the number a Job carries (Job::kind) for the
// request classification found. Each kind has one row in the command table
// (runtime/commands.h); the handlers name kinds from here without it.
#pragma once

#include <cstdint>

enum JobKind : uint32_t {
    JOB_PING = 1,
    JOB_SHOW_STATS = 3,
    JOB_SHOW_PERFORMANCE = 4,
    JOB_SHOW_MEMORY = 5,
    JOB_SHOW_WAL = 6,
    JOB_SHOW_WORKERS = 7,
    JOB_SHOW_DATABASES = 8,
    JOB_SHOW_TABLES = 9,
    JOB_SHOW_TABLE = 10,
    JOB_SHOW_INDEXES = 11,
    JOB_SHOW_PROCEDURES = 12,
    JOB_SHOW_CURSORS = 13,
    JOB_LOGIN = 14,
    JOB_CHANGE_PASSWORD = 15,
    JOB_CREATE_USER = 16,
    JOB_GRANT_ROLE = 17,
    JOB_CREATE_DATABASE = 18,
    JOB_USE_DATABASE = 19,
    JOB_CREATE_TABLE = 20,
    JOB_ALTER_TABLE = 21,
    JOB_DROP_TABLE = 22,
    JOB_CREATE_INDEX = 23,
    JOB_DROP_INDEX = 24,
    JOB_CREATE_PROCEDURE = 25,
    JOB_DROP_PROCEDURE = 26,
    JOB_CALL_PROCEDURE = 27,
    JOB_INSERT = 28,
    JOB_BATCH_INSERT = 29,
    JOB_SELECT = 30,
    JOB_SELECT_JOIN = 31,
    JOB_CURSOR_OPEN = 32,
    JOB_CURSOR_FETCH = 33,
    JOB_CURSOR_CLOSE = 34,
    JOB_CURSOR_KILL = 35,
    JOB_UPDATE = 36,
    JOB_DELETE = 37,
};
