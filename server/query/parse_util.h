// The small pieces every statement parser of the query floor shares: the
// refusal (message, then -1), the blank and quote tests, the load of a
// statement into a bounded work buffer, the plain value token and the LIMIT
// clause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/err.h"

// Writes msg into (err, errlen) and returns -1: a parser's refusal.
inline int sql_fail(char* err, size_t errlen, const char* msg) {
    set_err(err, errlen, msg);
    return -1;
}

// The C-locale isspace set (the server never sets a locale): ' ' and '\t'
// to '\r'. Inline: statement readers ask it of every byte.
inline bool sql_is_blank(char c) {
    return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
}
// A quote that opens a SQL string: ' or ".
inline bool sql_is_quote(char c) { return c == '\'' || c == '"'; }

// Copies sql (NULL reads as "") into buf of cap bytes, then normalises its
// blanks and trims it. The statement must fit whole, since a cut statement
// could say something else; trailing blanks and semicolons do not count.
// -1 "<what> statement too long" when it does not fit.
int sql_load_statement(const char* sql, char* buf, size_t cap, const char* what, char* err,
                       size_t errlen);

// A value for a non-string column: one bare token without blanks or JSON
// structure characters, so that it cannot add members or close the row.
bool sql_is_plain_value_token(const std::string& v);

// The text of a LIMIT clause (what follows " LIMIT " up to the end of the
// statement): one whole number, optionally signed, and nothing after it.
// There is no OFFSET in this dialect, in either spelling ("LIMIT n OFFSET m",
// "LIMIT m, n"): a result is read page by page through a cursor. A negative
// number means no limit; one above INT32_MAX reads as INT32_MAX.
// 0 and *out; -1 with a message that quotes the text refused.
int sql_parse_limit(const char* text, int32_t* out, char* err, size_t errlen);

// The refusal of an OFFSET, wherever a statement writes one: -1 with "there
// is no OFFSET ('<offset>' after <after>): read a result page by page
// through a cursor". offset is the text from the word OFFSET (or the comma of
// "LIMIT m, n") on, after the words of its clause before it.
int sql_refuse_offset(const char* offset, const std::string& after, char* err, size_t errlen);

// One clause of a SELECT or JOIN, [kw, end) from its keyword (or the select
// list): -1 with the OFFSET refusal when it holds the word OFFSET followed by
// a number outside quotes and parentheses; else 0. A column named offset is
// no OFFSET clause.
int sql_clause_offset_check(const char* kw, const char* end, char* err, size_t errlen);

// The words of an ORDER BY clause (its trimmed text after ORDER BY): a column
// reference, then ASC or DESC, and nothing after them. 0 when so (also for
// one word or none, which the parsers judge themselves); -1 with the OFFSET
// refusal when the words hold OFFSET, else "unexpected text after ORDER BY
// <column>: '<rest>'".
int sql_order_by_words_check(const std::string& text, char* err, size_t errlen);
