// Shared statement-parser pieces (see parse_util.h).
#include "query/parse_util.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <vector>

#include "base/sql_scan.h"
#include "base/text_util.h"

// Trailing blanks and semicolons are dropped before the length test, so they never make a
// statement too long, and len must stay below cap to leave a byte for the NUL: with cap 8, "SELECT
// 1;" measures 8 and is refused, while cap 9 copies it.
int sql_load_statement(const char* sql, char* buf, size_t cap, const char* what, char* err,
                       size_t errlen) {
    if (!sql) sql = "";
    size_t len = std::strlen(sql);
    while (len > 0 && (sql_is_blank(sql[len - 1]) || sql[len - 1] == ';')) --len;
    if (len >= cap) {
        set_errf(err, errlen, "%s statement too long", what);
        return -1;
    }
    std::memcpy(buf, sql, len);
    buf[len] = '\0';
    // Normalising and trimming work in place on buf after the copy, so sql itself is never
    // written.
    normalize_sql_ws(buf);
    trim_ws(buf);
    return 0;
}

bool sql_is_plain_value_token(const std::string& v) {
    if (v.empty()) return false;
    for (unsigned char c : v) {
        // Blanks, braces, brackets, colon, comma and both quote marks are refused, while signs,
        // points and letters pass.
        if (std::isspace(c) || std::strchr("{}[]:,\"'", c)) return false;
    }
    return true;
}

namespace {

// The refused part of a LIMIT clause as a message quotes it: at most 48
// bytes, marked when cut.
std::string limit_quote(const char* text) {
    std::string t(text);
    while (!t.empty() && sql_is_blank(t.back())) t.pop_back();
    // A cut keeps 45 bytes and adds three dots, so the quoted text never exceeds 48 bytes plus its
    // quotes.
    if (t.size() > 48) t = t.substr(0, 45) + "...";
    return "'" + t + "'";
}

}  // namespace

int sql_parse_limit(const char* text, int32_t* out, char* err, size_t errlen) {
    const char* p = text ? text : "";
    while (sql_is_blank(*p)) ++p;
    // number marks the sign or first digit, so a refusal quotes what was written, sign included.
    const char* number = p;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
    }
    const char* digits = p;
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Digits are still consumed once v passes INT32_MAX, but v stops growing there; since v is
        // at most INT32_MAX before the step, v * 10 + 9 fits a long long, and "99999999999" is
        // clamped below.
        if (v <= INT32_MAX) v = v * 10 + (*p - '0');
        ++p;
    }
    if (p == digits) {
        set_errf(err, errlen, "LIMIT needs a number, not %s", limit_quote(number).c_str());
        return -1;
    }
    const std::string written(number, static_cast<size_t>(p - number));
    while (sql_is_blank(*p)) ++p;
    if (*p) {
        // An offset in either common spelling is named as such: read as a
        // plain LIMIT it would answer the first page again.
        const bool offset =
            *p == ',' || (strncasecmp(p, "OFFSET", 6) == 0 && (p[6] == '\0' || sql_is_blank(p[6])));
        // Both "LIMIT 10, 20" and "LIMIT 10 OFFSET 20" land here, quoted from the comma or the
        // word on, while OFFSET glued to more letters, as in OFFSETS, gets the general message.
        if (offset) return sql_refuse_offset(p, "LIMIT " + written, err, errlen);
        set_errf(err, errlen, "unexpected text after LIMIT %s: %s", written.c_str(),
                 limit_quote(p).c_str());
        return -1;
    }
    int32_t limit;
    // Any negative number becomes -1, no limit, but "-0" stays 0.
    if (neg)
        limit = v == 0 ? 0 : -1;
    else
        limit = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    // A null out only validates the clause.
    if (out) *out = limit;
    return 0;
}

int sql_refuse_offset(const char* offset, const std::string& after, char* err, size_t errlen) {
    std::string a = after;
    // This uses the same 48-byte cut as limit_quote, applied to the clause words before the
    // offset.
    if (a.size() > 48) a = a.substr(0, 45) + "...";
    set_errf(err, errlen,
             "there is no OFFSET (%s after %s): read a result page by page through a cursor",
             limit_quote(offset ? offset : "").c_str(), a.c_str());
    return -1;
}

namespace {

bool is_offset_word(const char* p, size_t n) { return n == 6 && strncasecmp(p, "OFFSET", 6) == 0; }

// The words of text, split at blanks outside quoted strings: (start, length).
std::vector<std::pair<size_t, size_t>> top_level_words(const std::string& text) {
    std::vector<std::pair<size_t, size_t>> words;
    const char* s = text.c_str();
    const char* p = s;
    while (*p) {
        while (*p && sql_is_blank(*p)) ++p;
        if (!*p) break;
        const char* w = p;
        while (*p && !sql_is_blank(*p)) {
            if (sql_is_quote(*p)) {
                const char* q = sql_skip_quoted_string(p);
                // An unterminated quote runs to the end of the text and closes the word there.
                p = q ? q : p + strlen(p);
            } else {
                ++p;
            }
        }
        words.emplace_back(static_cast<size_t>(w - s), static_cast<size_t>(p - w));
    }
    return words;
}

std::string trimmed_copy(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && sql_is_blank(text[b])) ++b;
    while (e > b && sql_is_blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

}  // namespace

int sql_clause_offset_check(const char* kw, const char* end, char* err, size_t errlen) {
    // A null or empty range holds no clause, so nothing is refused.
    if (!kw || !end || end <= kw) return 0;
    const std::string clause(kw, static_cast<size_t>(end - kw));
    const char* s = clause.c_str();
    for (const char* p = s; (p = sql_find_top_level_ci(p, "OFFSET")) != nullptr; p += 6) {
        // A word of its own, followed by a number.
        if (p > s && !sql_is_blank(p[-1])) continue;
        const char* q = p + 6;
        // A blank must follow, so a column such as offset_id is skipped.
        if (!sql_is_blank(*q)) continue;
        while (sql_is_blank(*q)) ++q;
        if (*q == '+' || *q == '-') ++q;
        // Only a digit, after at most one sign, makes it an OFFSET clause: "WHERE offset = 3"
        // passes, while "WHERE x = 1 OFFSET 10" is refused with "WHERE x = 1" as the text before
        // it.
        if (!(*q >= '0' && *q <= '9')) continue;
        return sql_refuse_offset(p, trimmed_copy(clause.substr(0, static_cast<size_t>(p - s))), err,
                                 errlen);
    }
    return 0;
}

int sql_order_by_words_check(const std::string& text, char* err, size_t errlen) {
    const auto words = top_level_words(text);
    auto word_is = [&](size_t i, const char* w) {
        return words[i].second == strlen(w) &&
               strncasecmp(text.c_str() + words[i].first, w, words[i].second) == 0;
    };
    size_t extra = 1;  // the first word after the column and its direction
    // Word 0 is the column, and a following ASC or DESC belongs to it, so the extra words start at
    // index 2 instead of 1.
    if (words.size() > 1 && (word_is(1, "ASC") || word_is(1, "DESC"))) extra = 2;
    if (words.size() <= extra) return 0;
    for (size_t i = extra; i < words.size(); ++i) {
        // An OFFSET anywhere among the extra words, not just the first, gets the offset refusal:
        // "id OFFSET 10" is refused after "ORDER BY id".
        if (!is_offset_word(text.c_str() + words[i].first, words[i].second)) continue;
        return sql_refuse_offset(text.c_str() + words[i].first,
                                 "ORDER BY " + trimmed_copy(text.substr(0, words[i].first)), err,
                                 errlen);
    }
    // Otherwise the message names the column and direction and quotes the rest, so "name DESC
    // LIMIT 5" gives head "name DESC" and quotes 'LIMIT 5'.
    const std::string head = trimmed_copy(text.substr(0, words[extra].first));
    set_errf(err, errlen, "unexpected text after ORDER BY %s: %s", head.c_str(),
             limit_quote(text.c_str() + words[extra].first).c_str());
    return -1;
}
