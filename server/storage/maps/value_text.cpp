// The text of one value: escapes, quotes and the null token (value_text.h).
#include "storage/maps/value_text.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/json_text.h"
#include "base/text_util.h"

void sql_unescape_inplace(char* text) {
    if (!text) return;
    char* w = text;
    for (const char* r = text; *r; ++r) {
        if (*r == '\\' && r[1]) {
            ++r;
            switch (*r) {
            case 'n': *w++ = '\n'; break;
            case 'r': *w++ = '\r'; break;
            case 't': *w++ = '\t'; break;
            default: *w++ = *r; break;  // \" \' \\ and any other character
            }
        } else {
            *w++ = *r;
        }
    }
    *w = '\0';
}

void strip_sql_or_json_quotes(char* text) {
    if (!text) return;
    trim_ws(text);
    size_t n = strlen(text);
    if (n >= 2 && (text[0] == '"' || text[0] == '\'') && text[n - 1] == text[0]) {
        // A stored string is JSON: decoded by JSON's escapes (\u00e9 is one
        // character), so a value reads the same whether it came through SQL
        // or JSON. Decoding never makes the text longer.
        if (text[0] == '"' && memchr(text, '\\', n) && json_is_one_string(text)) {
            text[n - 1] = '\0';
            char* d = json_unescape_fragment(text + 1);
            if (d) {
                memcpy(text, d, strlen(d) + 1);
                free(d);
                return;
            }
            text[n - 1] = '"';
        }
        memmove(text, text + 1, n - 2);
        text[n - 2] = '\0';
        sql_unescape_inplace(text);
    }
}

int is_json_null_token(const char* value) {
    if (!value) return 1;
    const char* p = value;
    while (*p && isspace((unsigned char)*p)) ++p;
    if (strncasecmp(p, "null", 4) != 0) return 0;
    char c = p[4];
    return (c == '\0' || isspace((unsigned char)c) || c == ',' || c == '}' || c == ']') ? 1 : 0;
}
