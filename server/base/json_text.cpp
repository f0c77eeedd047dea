// JSON text helpers (see json_text.h for the contracts and the member rule).
#include "base/json_text.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/json_limits.h"
#include "base/owned.h"
#include "base/text_util.h"

namespace {

// Returned when even the escaped message cannot be built; as a constant, only its xstrdup copy
// needs memory.
const char kOomReply[] = "{\"ok\":false,\"error\":\"oom\"}";

// Drops a trailing multi-byte UTF-8 sequence left incomplete by a cut.
size_t utf8_safe_cut(const char* s, size_t len) {
    // Walks back from the end over at most four bytes, counting continuation bytes (10xxxxxx) in
    // back until a lead byte shows how long its sequence must be. If fewer bytes than that stand
    // from the lead to the end (back + 1), the text is cut just before the lead. Example: an
    // ending E2 82 stops at E2 with back 1 and need 3; since 2 < 3, len - 2 is returned. A
    // complete E2 82 AC keeps len.
    size_t back = 0;
    while (back < len && back < 4) {
        unsigned char c = static_cast<unsigned char>(s[len - 1 - back]);
        if ((c & 0xC0) != 0x80) {
            if (c < 0x80) return len;  // ASCII ends the text cleanly
            size_t need = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
            return (back + 1 >= need) ? len : len - 1 - back;
        }
        back++;
    }
    // Four continuation bytes with no lead among them, or a text made only of continuation bytes,
    // are left as they are.
    return len;
}

}  // namespace

// ---- JSON writing ---------------------------------------------------------

char* json_escape_string(const char* s) {
    // A null input escapes like the empty string, so the result is an empty text rather than
    // nullptr.
    if (!s) s = "";
    const unsigned char* in = reinterpret_cast<const unsigned char*>(s);
    const size_t in_len = strlen(s);
    if (in_len > (SIZE_MAX - 1) / 6) return nullptr;
    // Two passes over the same rules: the first (w == NULL) only counts.
    auto run = [&](char* w) -> size_t {
        // n is both the running count and the write offset. With w null, put only adds lengths, so
        // the second pass fills exactly the out_len bytes the first one counted.
        size_t n = 0;
        auto put = [&](const void* bytes, size_t len) {
            if (w) memcpy(w + n, bytes, len);
            n += len;
        };
        for (size_t i = 0; i < in_len;) {
            const unsigned char c = in[i];
            if (c >= 0x80) {
                // Text cut inside a character, or read from an old file, must
                // not make the reply invalid: a malformed byte becomes U+FFFD.
                size_t len = utf8_sequence_len(in + i, in_len - i);
                // A length of 0 marks a byte that does not start a well-formed sequence. Only that
                // one byte is replaced, and the scan resumes at the next byte, so a valid
                // character right after it is kept.
                if (len == 0) {
                    put("\\ufffd", 6);
                    i++;
                } else {
                    put(in + i, len);
                    i += len;
                }
                continue;
            }
            i++;
            const char* esc = nullptr;
            switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            default: break;
            }
            if (esc) {
                put(esc, 2);
            } else if (c < 0x20) {
                char u[8];
                snprintf(u, sizeof u, "\\u%04x", c);
                put(u, 6);
            } else {
                // All other ASCII, including '/' and 0x7F, is copied unchanged.
                put(&c, 1);
            }
        }
        return n;
    };
    // The first pass sizes the buffer and the second writes into it, using the same rules.
    const size_t out_len = run(nullptr);
    char* out = static_cast<char*>(malloc(out_len + 1));
    if (!out) return nullptr;
    run(out);
    out[out_len] = '\0';
    return out;
}

char* json_quote_token(const char* s) {
    // A null input still yields a valid empty literal on the heap, so callers always free the
    // result.
    if (!s) return xstrdup("\"\"");
    char* esc = json_escape_string(s);
    if (!esc) return nullptr;
    size_t len = strlen(esc);
    // The buffer holds two quotes, the escaped body and the terminator. esc is freed on both
    // paths, so the only allocation left is the result, which is nullptr when malloc fails.
    char* out = static_cast<char*>(malloc(len + 3));
    if (out) {
        out[0] = '"';
        memcpy(out + 1, esc, len);
        out[len + 1] = '"';
        out[len + 2] = '\0';
    }
    free(esc);
    return out;
}

std::string json_escaped(const char* s) {
    CStr e(json_escape_string(s));
    // Any null result from json_escape_string, whether from lack of memory or a text too long to
    // size, surfaces as std::bad_alloc instead of an empty value.
    if (!e) throw std::bad_alloc();
    return std::string(e.get());
}

char* make_error_json(const char* message) {
    char* esc = json_escape_string(message ? message : "error");
    if (!esc) return xstrdup(kOomReply);
    // sizeof of the template counts its 23 characters plus the terminator. Example: the message
    // a"b escapes to a\"b (4 bytes), so need is 28, and the reply {"ok":false,"error":"a\"b"} is
    // 27 characters plus NUL.
    size_t need = strlen(esc) + sizeof("{\"ok\":false,\"error\":\"\"}");
    char* out = static_cast<char*>(malloc(need));
    if (!out) {
        free(esc);
        return xstrdup(kOomReply);
    }
    snprintf(out, need, "{\"ok\":false,\"error\":\"%s\"}", esc);
    free(esc);
    return out;
}

void json_append_raw_member(std::string* out, bool* first, const char* name,
                            const std::string& value) {
    // *first is cleared after the first member, so every later call opens with a comma. Neither
    // the name nor the value is escaped or checked here.
    if (!*first) *out += ",";
    *first = false;
    *out += "\"";
    *out += name;
    *out += "\":";
    *out += value;
}

// ---- JSON reading ---------------------------------------------------------

char* json_find_key(char* json, const char* key) {
    // Delegates to the const overload and casts the result back, so the pointer it returns lies
    // inside the caller's own writable text.
    return const_cast<char*>(json_find_key(static_cast<const char*>(json), key));
}

int json_is_one_string(const char* text) {
    if (!text || text[0] != '"') return 0;
    // The literal must end exactly at the terminator. n then counts both quotes, and the loop
    // checks only the body, indices 1 to n - 2.
    const char* end = scan_json_string_end(text);
    if (!end || *end != '\0') return 0;
    const size_t n = static_cast<size_t>(end - text);
    for (size_t i = 1; i + 1 < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20) return 0;
        if (c != '\\') continue;
        char e = text[++i];
        if (e == 'u') {
            if (i + 4 >= n - 1) return 0;
            for (int k = 1; k <= 4; ++k)
                if (!isxdigit(static_cast<unsigned char>(text[i + k]))) return 0;
            i += 4;
        } else if (e == '\0' || !strchr("\"\\/bfnrt", e)) {
            return 0;
        }
    }
    // Once the byte-level checks pass, pairing of surrogate escapes is decided over the same n
    // bytes.
    return json_surrogates_paired(text, n, nullptr) ? 1 : 0;
}

const char* scan_json_value_end(const char* p) {
    if (!p) return nullptr;
    p = skip_ws(p);
    if (!*p) return nullptr;
    if (*p == '"') return scan_json_string_end(p);
    // A container is matched by counting only its own bracket kind. Text inside double or single
    // quotes is skipped, along with backslash escapes. Example: [1,[2]],x reaches depth 2 and
    // returns just past the second ], at the comma.
    if (*p == '{' || *p == '[') {
        char open = *p;
        char close = open == '{' ? '}' : ']';
        long depth = 0;
        while (*p) {
            char c = *p;
            if (c == '"' || c == '\'') {
                p++;
                while (*p && *p != c) {
                    if (p[0] == '\\' && p[1]) p++;
                    p++;
                }
                // A quote left unclosed makes the whole value unterminated.
                if (!*p) return nullptr;
                p++;
                continue;
            }
            if (c == open) {
                depth++;
            } else if (c == close) {
                if (--depth == 0) return p + 1;
            }
            p++;
        }
        return nullptr;
    }
    while (*p && *p != ',' && *p != '}' && *p != ']' && *p != '\r' && *p != '\n') p++;
    // A scalar runs to the first comma, closing bracket, line break or end of text, so blanks
    // after it are included: for 12 } the end is at the brace.
    return p;
}

char* json_unescape_fragment(const char* text) {
    if (!text) text = "";
    size_t n = strlen(text);
    // Each escape decodes to fewer bytes than it takes in the text, so the input length is enough
    // as the decoder's capacity.
    char* out = static_cast<char*>(malloc(n + 1));
    if (!out) return nullptr;
    size_t w = 0;
    if (json_decode_string(text, n, out, n, &w, nullptr) != 0) {
        free(out);
        return nullptr;
    }
    out[w] = '\0';
    return out;
}

bool json_surrogates_paired(const char* s, size_t n, size_t* bad_at) {
    // Only an escape can name a surrogate: a text without a backslash is
    // known good without the walk.
    if (n == 0 || !memchr(s, '\\', n)) return true;
    bool in_string = false;
    for (size_t i = 0; i < n; i++) {
        const char c = s[i];
        if (!in_string) {
            if (c == '"') in_string = true;
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\' || i + 1 >= n) continue;
        if (s[i + 1] != 'u') {
            i++;  // a one-character escape: skip the escaped character
            continue;
        }
        const long unit = json_hex4(s + i + 2, n - (i + 2));
        bool bad = unit >= 0xDC00 && unit <= 0xDFFF;  // low half alone
        size_t used = 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long lo = (i + 12 <= n && s[i + 6] == '\\' && s[i + 7] == 'u')
                                ? json_hex4(s + i + 8, n - (i + 8))
                                : -1;
            bad = lo < 0xDC00 || lo > 0xDFFF;
            used = 12;
        }
        if (bad) {
            if (bad_at) *bad_at = i;
            return false;
        }
        // After a good escape, i moves to its last byte and the loop step passes it. When
        // json_hex4 gives a negative value, only the backslash is passed.
        if (unit >= 0) i += used - 1;  // a malformed escape is left to the readers
    }
    return true;
}

int json_value_string(JsonValueAt v, char* dest, size_t cap) {
    if (!dest || cap == 0) return -1;
    if (!v.at || *v.at != '"') return -1;
    // A caller that already knows where the literal ends passes string_end and saves a second
    // scan.
    const char* end = v.string_end ? v.string_end : scan_json_string_end(v.at);
    if (!end) return -1;
    size_t w = 0;
    bool cut = false;
    // The body excludes both quotes (end - at - 2). The decoder may write cap - 1 bytes, so the
    // terminator always fits; cut reports a longer value.
    if (json_decode_string(v.at + 1, static_cast<size_t>(end - v.at) - 2, dest, cap - 1, &w,
                           &cut) != 0) {
        // On a decode error dest is left as an empty string.
        dest[0] = '\0';
        return -1;
    }
    // A cut may fall inside a multi-byte character; dropping that partial tail leaves only whole
    // characters in dest.
    if (cut) w = utf8_safe_cut(dest, w);
    dest[w] = '\0';
    return 0;
}

int json_extract_string(const char* json, const char* key, char* dest, size_t cap) {
    if (!dest || cap == 0) return -1;
    return json_value_string({json_member_value(json, key), nullptr}, dest, cap);
}

int json_value_string_alloc(JsonValueAt v, char** out) {
    if (!out) return -1;
    *out = nullptr;
    if (!v.at || *v.at != '"') return -1;
    const char* end = v.string_end ? v.string_end : scan_json_string_end(v.at);
    if (!end) return -1;
    size_t n = static_cast<size_t>(end - v.at) - 2;
    // At least 33 bytes are allocated. The decoder may write up to n bytes, the body's length, and
    // one more byte holds the terminator.
    char* buf = static_cast<char*>(malloc((n < 32 ? 32 : n) + 1));
    if (!buf) return -1;
    size_t w = 0;
    if (json_decode_string(v.at + 1, n, buf, n, &w, nullptr) != 0) {
        free(buf);
        return -1;
    }
    buf[w] = '\0';
    *out = buf;
    return 0;
}

int json_extract_string_alloc(const char* json, const char* key, char** out) {
    if (!out) return -1;
    *out = nullptr;
    if (!json || !key) return -1;
    return json_value_string_alloc({json_member_value(json, key), nullptr}, out);
}

int json_value_raw(const char* v, char** out) {
    if (!out) return -1;
    *out = nullptr;
    if (!v) return -1;
    const char* end = scan_json_value_end(v);
    if (!end) return -1;
    *out = xstrndup(v, static_cast<size_t>(end - v));
    return *out ? 0 : -1;
}

int json_extract_raw(const char* json, const char* key, char** out) {
    if (!out) return -1;
    return json_value_raw(json_member_value(json, key), out);
}

int json_value_object_raw(const char* v, char** out) {
    if (json_value_raw(v, out) != 0) return -1;
    trim_ws(*out);
    // After trimming, only text opening with '{' counts. Anything else is freed and *out reset, so
    // a failure never leaves a heap result.
    if ((*out)[0] != '{') {
        free(*out);
        *out = nullptr;
        return -1;
    }
    return 0;
}

int json_extract_object_raw(const char* json, const char* key, char** out) {
    if (!out) return -1;
    return json_value_object_raw(json_member_value(json, key), out);
}

int json_value_array_objects_raw(const char* v, char*** out, int* count) {
    if (!out || !count) return -1;
    *out = nullptr;
    *count = 0;
    char* raw = nullptr;
    if (json_value_raw(v, &raw) != 0) return -1;
    trim_ws(raw);
    char** arr = nullptr;
    int n = 0;
    // ok stays true only for text that opens with '[' after trimming. Otherwise the loop is
    // skipped and the copy is freed.
    bool ok = raw[0] == '[';
    const char* p = raw + 1;
    while (ok) {
        p = skip_ws(p);
        // ']' or the end of text stops the walk, so an empty array returns 0 with *out null and
        // *count 0.
        if (*p == ']' || *p == '\0') break;
        // Each element must open with '{'. n == INT_MAX stops the count before n + 1 would
        // overflow int.
        if (*p != '{' || n == INT_MAX) {
            ok = false;
            break;
        }
        const char* end = scan_json_value_end(p);
        char* elem = end ? xstrndup(p, static_cast<size_t>(end - p)) : nullptr;
        // The array grows by one slot per element. A failed copy or realloc leaves arr as it was,
        // so every element already stored is freed below.
        char** grown = elem ? static_cast<char**>(realloc(arr, sizeof(char*) * (n + 1))) : nullptr;
        if (!grown) {
            free(elem);
            ok = false;
            break;
        }
        arr = grown;
        arr[n++] = elem;
        p = skip_ws(end);
        if (*p == ',') p++;
    }
    free(raw);
    if (!ok) {
        free_string_array(arr, n);
        return -1;
    }
    *out = arr;
    *count = n;
    return 0;
}

int json_extract_array_objects_raw(const char* json, const char* key, char*** out, int* count) {
    if (!out || !count) return -1;
    return json_value_array_objects_raw(json_member_value(json, key), out, count);
}

int json_value_ll(const char* v, long long* out) {
    if (!out || !v) return -1;
    char* end = nullptr;
    // strtoll skips leading blanks, takes a sign and saturates to LLONG_MAX or LLONG_MIN on
    // overflow. end == v means no digit was read, as for "7" in quotes, true or null. Example: 42,
    // reads 42.
    long long val = strtoll(v, &end, 10);
    if (end == v) return -1;
    *out = val;
    return 0;
}

int json_extract_ll(const char* json, const char* key, long long* out) {
    if (!out) return -1;
    return json_value_ll(json_member_value(json, key), out);
}

int json_extract_int(const char* json, const char* key, int* out) {
    long long v = 0;
    if (!out || json_extract_ll(json, key, &v) != 0) return -1;
    *out = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
    return 0;
}

namespace {

// Strict JSON grammar over [p, end): one value, nested at most kJsonMaxDepth
// levels (the value itself is level 1), the limit the request check keeps
// every row within (base/json_check.h).
// Returns the position after the value, or NULL.
const char* json_skip_ws(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

const char* json_check_string(const char* p, const char* end) {
    // Unlike json_is_one_string, this check does not look at surrogate pairing.
    if (p >= end || *p != '"') return nullptr;
    for (++p; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        if (c < 0x20) return nullptr;
        if (c != '\\') continue;
        if (++p >= end) return nullptr;
        if (*p == 'u') {
            for (int k = 1; k <= 4; ++k)
                if (p + k >= end || !isxdigit(static_cast<unsigned char>(p[k]))) return nullptr;
            p += 4;
        } else if (*p == '\0' || !strchr("\"\\/bfnrt", *p)) {
            return nullptr;
        }
    }
    return nullptr;
}

const char* json_check_number(const char* p, const char* end) {
    auto digits = [&](const char* q) {
        const char* b = q;
        while (q < end && *q >= '0' && *q <= '9') ++q;
        return q == b ? nullptr : q;
    };
    if (p < end && *p == '-') ++p;
    // A leading 0 stands alone. In 01 only the 0 is consumed, and the caller then finds 1 where it
    // needs a comma, a closing bracket or the end.
    if (p < end && *p == '0')
        ++p;
    else if (!(p = digits(p)))
        return nullptr;
    // A fraction and an exponent each need at least one digit, so 1. and 1e fail while -0.5e+3
    // passes.
    if (p < end && *p == '.' && !(p = digits(p + 1))) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (!(p = digits(p))) return nullptr;
    }
    return p;
}

const char* json_check_value(const char* p, const char* end, int depth) {
    p = json_skip_ws(p, end);
    if (p >= end) return nullptr;
    if (*p == '"') return json_check_string(p, end);
    if (*p == '{' || *p == '[') {
        // The top level starts at depth 0 and each nested container adds 1, so containers at
        // depths 0 to kJsonMaxDepth - 1 are accepted. Scalars add no level.
        if (depth >= kJsonMaxDepth) return nullptr;
        const char close = *p == '{' ? '}' : ']';
        p = json_skip_ws(p + 1, end);
        // An empty {} or [] ends at once. Otherwise every element must be followed by a comma or
        // the close, so [1,] fails when the value check meets ].
        if (p < end && *p == close) return p + 1;
        for (;;) {
            if (close == '}') {
                p = json_check_string(json_skip_ws(p, end), end);
                if (!p) return nullptr;
                p = json_skip_ws(p, end);
                if (p >= end || *p != ':') return nullptr;
                ++p;
            }
            p = json_check_value(p, end, depth + 1);
            if (!p) return nullptr;
            p = json_skip_ws(p, end);
            if (p >= end) return nullptr;
            if (*p == close) return p + 1;
            if (*p != ',') return nullptr;
            ++p;
        }
    }
    // Literals are matched by prefix. A word that runs on, such as truex, leaves text that the
    // caller rejects.
    for (const char* word : {"true", "false", "null"}) {
        const size_t n = strlen(word);
        if ((size_t)(end - p) >= n && memcmp(p, word, n) == 0) return p + n;
    }
    return json_check_number(p, end);
}

}  // namespace

bool json_text_is_object(const char* s, size_t n) {
    if (!s) return false;
    const char* end = s + n;
    const char* p = json_skip_ws(s, end);
    if (p >= end || *p != '{') return false;
    p = json_check_value(p, end, 0);
    // Only blanks may follow the object up to s + n. The length bounds the scan, not a terminator,
    // and a NUL inside a string is refused as a control byte.
    return p && json_skip_ws(p, end) == end;
}
