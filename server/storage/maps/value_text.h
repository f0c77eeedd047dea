// The text of one value as a statement or a row writes it: SQL escapes, the
// one pair of quotes a literal or a JSON string is written in, and the null
// token. Every comparison of values reads them through these.
#pragma once

// Decodes backslash escapes in place: \n, \r, \t, and a backslash before any
// other character gives that character; a trailing backslash stays.
void sql_unescape_inplace(char* text);
// Trims, then takes off one pair of matching quotes (single or double) and
// decodes the escapes inside: a JSON string by JSON's escapes when it is one
// well-formed string, else by sql_unescape_inplace.
void strip_sql_or_json_quotes(char* text);
// 1 when the value is the null token (any case, followed by the end, a blank,
// ',', '}' or ']'), or NULL; else 0.
int is_json_null_token(const char* value);
