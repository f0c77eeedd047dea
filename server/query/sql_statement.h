// The statement recognizer: which kind of statement a text is, read from its
// leading keywords. Request classification (runtime/classify.cpp), the
// procedure checks and their invoker, and the statement-table check of a
// procedure body all ask it, so one table of forms decides for all of them;
// the runtime's table of request kinds names one statement kind per row.
//
// The text given is normalised and trimmed (normalize_sql_ws, then trim_ws).
// A form is either a plain prefix, compared case-insensitively with the
// text's start, blanks included ("SELECT " needs one blank after the word,
// "SHOW WAL" none, so "SHOW WALRUS" is one), or a keyword pair, each word in
// any case, ending at a word boundary, any blanks between. Forms are tried
// in table order and the first match decides.
#pragma once

#include <cstddef>
#include <cstdint>

enum SqlStatement : uint8_t {
    SQL_STMT_NONE = 0,  // no form matches
    SQL_STMT_LOGIN,
    SQL_STMT_CHANGE_PASSWORD,
    SQL_STMT_CREATE_USER,
    SQL_STMT_GRANT,
    SQL_STMT_CREATE_DATABASE,
    SQL_STMT_SHOW_STATS,
    SQL_STMT_SHOW_PERFORMANCE,
    SQL_STMT_SHOW_MEMORY,
    SQL_STMT_SHOW_CURSORS,
    SQL_STMT_SHOW_WAL,
    SQL_STMT_SHOW_WORKERS,
    SQL_STMT_SHOW_DATABASES,
    SQL_STMT_USE,
    SQL_STMT_CREATE_TABLE,
    SQL_STMT_ALTER_TABLE,
    SQL_STMT_DROP_TABLE,
    SQL_STMT_CREATE_INDEX,
    SQL_STMT_DROP_INDEX,
    SQL_STMT_CREATE_PROCEDURE,
    SQL_STMT_DROP_PROCEDURE,
    SQL_STMT_CALL,
    SQL_STMT_INSERT,
    SQL_STMT_SELECT,
    SQL_STMT_KILL_CURSOR,
    SQL_STMT_SHOW_TABLES,
    SQL_STMT_SHOW_TABLE,
    SQL_STMT_SHOW_INDEXES,
    SQL_STMT_SHOW_PROCEDURES,
    SQL_STMT_UPDATE,
    SQL_STMT_DELETE,
    SQL_STMT_COUNT  // one past the last kind
};

// One way of writing a statement kind's start.
struct SqlStatementForm {
    SqlStatement kind;
    const char* first;   // plain prefix (blanks included), or the first keyword of a pair
    const char* second;  // non-null: the second keyword of a pair
};

// Every form, in the order they are tried.
const SqlStatementForm* sql_statement_forms(size_t* count);

// The kind of a normalised, trimmed statement; SQL_STMT_NONE when no form
// matches (also for NULL).
SqlStatement sql_statement_of(const char* sql);

// 1 when the form matches the start of sql.
int sql_statement_form_matches(const char* sql, const SqlStatementForm& form);

// At *p: skip blanks, match kw case-insensitively, require that no letter,
// digit or '_' follows, skip the blanks after it and advance *p. 1 on a match,
// 0 otherwise (*p unchanged).
int sql_keyword_match_start(const char** p, const char* kw);
// 1 when kw1 then kw2 match from the start of sql (any blanks between).
int sql_starts_keywords2(const char* sql, const char* kw1, const char* kw2);
