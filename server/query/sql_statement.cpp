// The statement recognizer (see sql_statement.h): the one table of
// statement forms and their matching.
#include "query/sql_statement.h"

#include <cctype>
#include <cstring>

#include "base/text_util.h"

namespace {

// A form goes where no form before it can take its statements: "SHOW
// TABLES" before "SHOW TABLE ", and so on.
constexpr SqlStatementForm kForms[] = {
    {SQL_STMT_LOGIN, "LOGIN ", nullptr},
    {SQL_STMT_CHANGE_PASSWORD, "CHANGE PASSWORD ", nullptr},
    {SQL_STMT_CREATE_USER, "CREATE USER ", nullptr},
    {SQL_STMT_GRANT, "GRANT ", nullptr},
    {SQL_STMT_CREATE_DATABASE, "CREATE DATABASE ", nullptr},
    {SQL_STMT_SHOW_STATS, "SHOW STATS", nullptr},
    {SQL_STMT_SHOW_PERFORMANCE, "SHOW PERFORMANCE", nullptr},
    {SQL_STMT_SHOW_MEMORY, "SHOW MEMORY", nullptr},
    {SQL_STMT_SHOW_CURSORS, "SHOW CURSORS", nullptr},
    {SQL_STMT_SHOW_WAL, "SHOW WAL", nullptr},
    {SQL_STMT_SHOW_WORKERS, "SHOW WORKERS", nullptr},
    {SQL_STMT_SHOW_DATABASES, "SHOW DATABASES", nullptr},
    {SQL_STMT_USE, "USE ", nullptr},
    {SQL_STMT_CREATE_TABLE, "CREATE TABLE ", nullptr},
    {SQL_STMT_ALTER_TABLE, "ALTER", "TABLE"},
    {SQL_STMT_DROP_TABLE, "DROP", "TABLE"},
    {SQL_STMT_CREATE_INDEX, "CREATE INDEX ", nullptr},
    {SQL_STMT_CREATE_INDEX, "CREATE UNIQUE INDEX ", nullptr},
    {SQL_STMT_DROP_INDEX, "DROP", "INDEX"},
    {SQL_STMT_CREATE_PROCEDURE, "CREATE PROCEDURE ", nullptr},
    {SQL_STMT_DROP_PROCEDURE, "DROP PROCEDURE ", nullptr},
    {SQL_STMT_CALL, "CALL ", nullptr},
    {SQL_STMT_INSERT, "INSERT INTO ", nullptr},
    {SQL_STMT_SELECT, "SELECT ", nullptr},
    {SQL_STMT_KILL_CURSOR, "KILL CURSOR ", nullptr},
    {SQL_STMT_SHOW_TABLES, "SHOW TABLES", nullptr},
    {SQL_STMT_SHOW_TABLE, "SHOW TABLE ", nullptr},
    {SQL_STMT_SHOW_INDEXES, "SHOW INDEXES", nullptr},
    {SQL_STMT_SHOW_PROCEDURES, "SHOW PROCEDURES", nullptr},
    {SQL_STMT_UPDATE, "UPDATE ", nullptr},
    {SQL_STMT_DELETE, "DELETE FROM ", nullptr},
};

constexpr size_t kFormCount = sizeof kForms / sizeof kForms[0];

// Every kind has a form, and every form a kind.
constexpr bool forms_are_sound() {
    // Indexed by kind; slot 0 (SQL_STMT_NONE) is never set, so the check below starts at 1.
    bool seen[SQL_STMT_COUNT] = {};
    for (const SqlStatementForm& f : kForms) {
        // The range test comes before the write to seen, so a stray kind fails the check instead
        // of indexing past the array; a null first is refused because matching would then always
        // give 0.
        if (f.kind == SQL_STMT_NONE || f.kind >= SQL_STMT_COUNT || !f.first) return false;
        // A kind may have several forms (CREATE INDEX and CREATE UNIQUE INDEX both give
        // SQL_STMT_CREATE_INDEX), so a repeat is not an error.
        seen[f.kind] = true;
    }
    for (size_t k = 1; k < SQL_STMT_COUNT; k++)
        if (!seen[k]) return false;
    return true;
}
// Runs at compile time: adding a kind to the enum without a row here, or a row with a bad kind,
// stops the build.
static_assert(forms_are_sound(), "a statement kind has no form, or a form no kind");

// The word-boundary test for keywords: a keyword followed by one of these characters is part of a
// longer word.
bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_'; }

}  // namespace

// count may be null when only the table is wanted.
const SqlStatementForm* sql_statement_forms(size_t* count) {
    if (count) *count = kFormCount;
    return kForms;
}

// The form's second field chooses the test: a keyword pair goes through the boundary-checking
// matcher, a plain prefix through ci_starts, blanks and all.
int sql_statement_form_matches(const char* sql, const SqlStatementForm& form) {
    if (!sql || !form.first) return 0;
    return form.second ? sql_starts_keywords2(sql, form.first, form.second)
                       : ci_starts(sql, form.first);
}

SqlStatement sql_statement_of(const char* sql) {
    if (!sql) return SQL_STMT_NONE;
    // The first matching row wins. Example "DROP PROCEDURE p": the DROP/TABLE and DROP/INDEX pairs
    // fail on their second word, then the "DROP PROCEDURE " prefix matches.
    for (const SqlStatementForm& f : kForms)
        if (sql_statement_form_matches(sql, f)) return f.kind;
    return SQL_STMT_NONE;
}

// All scanning uses the local s, so *p changes only on a full match.
int sql_keyword_match_start(const char** p, const char* kw) {
    if (!p || !*p || !kw) return 0;
    const char* s = *p;
    while (*s && std::isspace(static_cast<unsigned char>(*s))) s++;
    size_t n = strlen(kw);
    for (size_t i = 0; i < n; i++) {
        // The null test stops at the text's end before any byte past it is read.
        if (!s[i] || std::toupper(static_cast<unsigned char>(s[i])) !=
                         std::toupper(static_cast<unsigned char>(kw[i])))
            return 0;
    }
    s += n;
    // "DROP TABLES" fails against the keyword TABLE here, because 'S' follows it.
    if (*s && is_word_char(static_cast<unsigned char>(*s))) return 0;
    while (*s && std::isspace(static_cast<unsigned char>(*s))) s++;
    *p = s;
    return 1;
}

int sql_starts_keywords2(const char* sql, const char* kw1, const char* kw2) {
    const char* p = sql;
    // kw2 is tried only when kw1 matched, starting where kw1 left p.
    return sql_keyword_match_start(&p, kw1) && sql_keyword_match_start(&p, kw2);
}
