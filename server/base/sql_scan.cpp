// SQL text scanning (see sql_scan.h for the contracts).
#include "base/err.h"
#include "base/sql_scan.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/text_util.h"

namespace {

// Walks sql and returns the first spot outside every parenthesis where match holds, or nullptr.
// Quoted strings are stepped over whole, and an unclosed one ends the search with nullptr. The
// parentheses themselves are never passed to match, and a stray ')' at depth 0 leaves the depth at
// 0. Example: in "f(a=b) = c" with match on '=', the '=' inside the parentheses is skipped and the
// one before c is returned.
template <typename Fn>
const char* scan_top_level(const char* sql, Fn match) {
    int depth = 0;
    const char* p = sql;
    while (*p) {
        if (*p == '\'' || *p == '"') {
            p = sql_skip_quoted_string(p);
            if (!p) return nullptr;
            continue;
        }
        if (*p == '(') {
            depth++;
        } else if (*p == ')') {
            if (depth > 0) depth--;
        } else if (depth == 0 && match(p)) {
            return p;
        }
        p++;
    }
    return nullptr;
}

}  // namespace

// Rewrites s in place, turning CR, LF and tab bytes, and the two-character escapes \r, \n and \t,
// into single spaces. Each step writes no more bytes than it reads, so w never passes r.
void normalize_sql_ws(char* s) {
    if (!s) return;
    // Everything before the first byte the rules below look at stays as it
    // is: most statements hold none of them and are only searched.
    char* first = strpbrk(s, "\\\r\n\t");
    if (!first) return;
    char* w = first;
    const char* r = first;
    while (*r) {
        if (r[0] == '\\' && r[1] == '\\') {
            // An escaped backslash is one character of a literal: it must not
            // pair with a following r, n or t ('C:\\new' keeps its backslash).
            *w++ = *r++;
            *w++ = *r++;
        } else if (r[0] == '\\' && (r[1] == 'r' || r[1] == 'n' || r[1] == 't')) {
            *w++ = ' ';
            r += 2;
        } else if (*r == '\r' || *r == '\n' || *r == '\t') {
            *w++ = ' ';
            r++;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
}

int sql_ci_match_at(const char* pos, const char* keyword) { return ci_starts(pos, keyword); }

// ---- SQL top-level scanners -----------------------------------------------

const char* sql_text_after_statement(const char* sql) {
    // Without a ';' anywhere there is nothing after the statement; the
    // search for one is much cheaper than the walk below.
    if (!sql || !strchr(sql, ';')) return nullptr;
    // Scans for the first ';' that lies outside $$ bodies and quoted strings. A $$ with no closing
    // $$ means nothing follows the statement.
    const char* p = sql;
    while (p && *p) {
        if (p[0] == '$' && p[1] == '$') {
            const char* close = strstr(p + 2, "$$");
            if (!close) return nullptr;
            p = close + 2;
            continue;
        }
        if (*p == '\'' || *p == '"') {
            // An unclosed quote gives nullptr here, which ends the loop through its p check.
            p = sql_skip_quoted_string(p);
            continue;
        }
        if (*p == ';') {
            const char* rest = p + 1;
            while (*rest == ';' || isspace(static_cast<unsigned char>(*rest))) rest++;
            return *rest ? rest : nullptr;
        }
        p++;
    }
    return nullptr;
}

// Returns the byte just past the closing quote, or nullptr if the string never closes. A non-quote
// start is returned unchanged. Inside the string a backslash takes the next byte with it, and a
// doubled quote ('it''s') stays part of the string.
const char* sql_skip_quoted_string(const char* p) {
    if (!p) return nullptr;
    char q = *p;
    if (q != '\'' && q != '"') return p;
    const char* s = p + 1;
    while (*s) {
        if (s[0] == '\\' && s[1]) {
            s += 2;
            continue;
        }
        if (*s == q) {
            if (s[1] == q) {
                s += 2;
                continue;
            }
            return s + 1;
        }
        s++;
    }
    return nullptr;
}

const char* sql_find_top_level_ci(const char* sql, const char* needle) {
    if (!sql || !needle) return nullptr;
    if (!*needle) return sql;
    // ci_starts checks no word boundary, so the needle can match inside a longer word.
    return scan_top_level(sql, [&](const char* p) { return sql_ci_match_at(p, needle) != 0; });
}

char* sql_find_top_level_ci(char* sql, const char* needle) {
    return const_cast<char*>(sql_find_top_level_ci(static_cast<const char*>(sql), needle));
}

const char* sql_find_top_level_char(const char* sql, char c) {
    if (!sql) return nullptr;
    return scan_top_level(sql, [&](const char* p) { return *p == c; });
}

char* sql_find_top_level_char(char* sql, char c) {
    return const_cast<char*>(sql_find_top_level_char(static_cast<const char*>(sql), c));
}

const char* sql_find_top_level_operator(const char* sql, const char** op) {
    // The two-character operators come first so that "a <= 5" reports "<=" rather than "<" at the
    // same spot.
    static const char* const kOps[] = {"<=", ">=", "!=", "<>", "=", "<", ">"};
    if (op) *op = nullptr;
    if (!sql) return nullptr;
    const char* found_op = nullptr;
    const char* pos = scan_top_level(sql, [&](const char* p) {
        for (const char* o : kOps) {
            if (strncmp(p, o, strlen(o)) == 0) {
                found_op = o;
                return true;
            }
        }
        return false;
    });
    // op stays nullptr when nothing is found.
    if (pos && op) *op = found_op;
    return pos;
}

char* sql_find_top_level_operator(char* sql, const char** op) {
    return const_cast<char*>(sql_find_top_level_operator(static_cast<const char*>(sql), op));
}

int sql_copy_span_trim(char* dest, size_t cap, const char* start, const char* end,
                       const char* label, char* err, size_t errlen) {
    if (!dest || cap == 0 || !start || !end || end < start) {
        set_errf(err, errlen, "bad %s", label ? label : "SQL span");
        return -1;
    }
    size_t len = static_cast<size_t>(end - start);
    // One byte must stay free for the terminator: with cap 8, a 7-byte span fits and an 8-byte
    // span is refused. The limit counts the span before trimming.
    if (len >= cap) {
        set_errf(err, errlen, "%s too long", label ? label : "SQL clause");
        return -1;
    }
    memcpy(dest, start, len);
    dest[len] = '\0';
    // trim_ws removes surrounding whitespace and also trailing semicolons.
    trim_ws(dest);
    return 0;
}
