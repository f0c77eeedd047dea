// The JSON member rule and string decoding of the server and the router (see
// json_scan.h).
#include "json_scan.h"

#include <cctype>
#include <cstring>

namespace {

// Advances past whitespace and stops at the terminator; the cast to unsigned char keeps isspace
// defined for bytes above 0x7F.
const char* skip_blanks(const char* p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
    return p;
}

// Returns -1 for any character that is not a hex digit, which json_hex4 treats as a failure.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes 1 to 4 bytes into out, so callers pass a 4-byte buffer; for example 0x20AC becomes E2 82
// AC.
size_t utf8_encode(unsigned long cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace

// Returns a pointer just past the closing quote, or null if p is not at a quote or the string
// never closes; a backslash always consumes the next byte, so an escaped quote does not end the
// string.
const char* scan_json_string_end(const char* p) {
    if (!p || *p != '"') return nullptr;
    const char* s = p + 1;
    while (*s) {
        if (s[0] == '\\' && s[1]) {
            s += 2;
            continue;
        }
        if (*s == '"') return s + 1;
        s++;
    }
    return nullptr;
}

const char* json_find_key(const char* json, const char* key) {
    if (!json || !key) return nullptr;
    size_t klen = strlen(key);
    // Keys longer than 124 bytes are never found.
    if (klen > 124) return nullptr;
    const char* p = json;
    while (*p) {
        if (*p != '"') {
            p++;
            continue;
        }
        const char* end = scan_json_string_end(p);
        if (!end) return nullptr;
        // The body length excludes the two quotes, and the comparison is on raw bytes, so a name
        // spelled with escapes does not match a plain key.
        size_t body = static_cast<size_t>(end - p) - 2;
        // A match must be followed by a colon, so a string value equal to the key is skipped.
        if (body == klen && memcmp(p + 1, key, klen) == 0 && *skip_blanks(end) == ':') return p;
        p = end;  // a value or a different name: skip it whole
    }
    return nullptr;
}

// Rescans the matched name to reach its colon, then returns the first non-blank byte of the value.
const char* json_member_value(const char* json, const char* key) {
    const char* k = json_find_key(json, key);
    if (!k) return nullptr;
    const char* e = scan_json_string_end(k);
    if (!e) return nullptr;
    e = skip_blanks(e);
    if (*e != ':') return nullptr;
    return skip_blanks(e + 1);
}

// Reads exactly four hex digits, for example "00e9" gives 233; it returns -1 when fewer than four
// bytes remain or a digit is bad.
long json_hex4(const char* s, size_t n) {
    if (n < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; i++) {
        int h = hex_value(s[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

int json_decode_string(const char* s, size_t n, char* out, size_t limit, size_t* written,
                       bool* cut) {
    size_t w = 0;
    bool dropped = false;
    auto put = [&](const char* bytes, size_t len) {
        // Each piece fits whole or not at all, and after the first drop nothing more is written,
        // so an encoded character is never split.
        if (dropped || w + len > limit) {
            dropped = true;
            return;
        }
        memcpy(out + w, bytes, len);
        w += len;
    };
    // A run of bytes without escapes goes out as they are, as far as limit
    // lets it: the same bytes as putting them one at a time.
    auto put_run = [&](const char* bytes, size_t len) {
        if (dropped) return;
        const size_t room = limit - w;
        if (len > room) {
            if (room) memcpy(out + w, bytes, room);
            w += room;
            dropped = true;
            return;
        }
        memcpy(out + w, bytes, len);
        w += len;
    };
    size_t i = 0;
    while (i < n) {
        // Finds the next backslash so that everything before it is copied in one run.
        const void* esc = memchr(s + i, '\\', n - i);
        const size_t run_end = esc ? static_cast<size_t>(static_cast<const char*>(esc) - s) : n;
        if (run_end > i) {
            put_run(s + i, run_end - i);
            i = run_end;
            continue;
        }
        char c = s[i];
        // A backslash in the last byte is copied as-is.
        if (c != '\\' || i + 1 >= n) {
            put(&c, 1);
            i++;
            continue;
        }
        char e = s[i + 1];
        char one = e;
        switch (e) {
        case 'b': one = '\b'; break;
        case 'f': one = '\f'; break;
        case 'n': one = '\n'; break;
        case 'r': one = '\r'; break;
        case 't': one = '\t'; break;
        case 'u': {
            long hi = json_hex4(s + i + 2, n - (i + 2));
            // A value of 0 is rejected along with malformed digits.
            if (hi <= 0) return -1;  // malformed, or \u0000
            unsigned long cp = static_cast<unsigned long>(hi);
            size_t used = 6;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return -1;  // low half alone
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high half needs a second escape right after it, 12 bytes in all.
                if (i + 12 > n || s[i + 6] != '\\' || s[i + 7] != 'u') return -1;
                long lo = json_hex4(s + i + 8, n - (i + 8));
                if (lo < 0xDC00 || lo > 0xDFFF) return -1;
                // For example, D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned long>(lo) - 0xDC00);
                used = 12;
            }
            char buf[4];
            size_t len = utf8_encode(cp, buf);
            put(buf, len);
            i += used;
            continue;
        }
        default: break;  // \" \\ \/ and any other character stand for themselves
        }
        put(&one, 1);
        i += 2;
    }
    *written = w;
    // cut is optional, but written must not be null.
    if (cut) *cut = dropped;
    return 0;
}
