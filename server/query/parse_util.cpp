// Shared statement-parser pieces (see parse_util.h).
#include "query/parse_util.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "base/sql_scan.h"
#include "base/text_util.h"

bool sql_is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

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
    normalize_sql_ws(buf);
    trim_ws(buf);
    return 0;
}

bool sql_is_plain_value_token(const std::string& v) {
    if (v.empty()) return false;
    for (unsigned char c : v) {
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
    if (t.size() > 48) t = t.substr(0, 45) + "...";
    return "'" + t + "'";
}

}  // namespace

int sql_parse_limit(const char* text, int32_t* out, char* err, size_t errlen) {
    const char* p = text ? text : "";
    while (sql_is_blank(*p)) ++p;
    const char* number = p;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
    }
    const char* digits = p;
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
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
        if (offset)
            set_errf(err, errlen,
                     "there is no OFFSET (%s after LIMIT %s): read a result page by page "
                     "through a cursor",
                     limit_quote(p).c_str(), written.c_str());
        else
            set_errf(err, errlen, "unexpected text after LIMIT %s: %s", written.c_str(),
                     limit_quote(p).c_str());
        return -1;
    }
    int32_t limit;
    if (neg)
        limit = v == 0 ? 0 : -1;
    else
        limit = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    if (out) *out = limit;
    return 0;
}
