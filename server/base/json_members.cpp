// The member index of one request text (see json_members.h).
#include "base/json_members.h"

#include <cctype>
#include <cstring>

#include "json_scan.h"

namespace {

// The blanks json_scan.cpp skips around ':'.
const char* skip_blanks(const char* p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
    return p;
}

// Longest name json_find_key can find.
constexpr size_t kMaxKey = 124;

bool already_indexed(const JsonMembers* m, const char* json, const char* name, size_t len) {
    for (int i = 0; i < m->count; ++i)
        if (m->names[i].len == len && memcmp(json + m->names[i].at, name, len) == 0) return true;
    return false;
}

}  // namespace

// The walk of json_find_key, once for every name: string by string, each one
// skipped whole, a name counting where ':' follows it. The string right after
// a newly indexed name, when it starts where that name's value does, is the
// value, and its end is kept for the string readers.
void json_members_index(JsonMembers* m, const char* json) {
    m->count = 0;
    m->ended = 1;
    m->rest = 0;
    if (!json) return;
    const char* p = json;
    int pending = -1;
    while (*p) {
        if (*p != '"') {
            p++;
            continue;
        }
        const char* end = scan_json_string_end(p);
        if (!end) return;  // no name is found from an unterminated string on
        const size_t at = static_cast<size_t>(p - json);
        if (pending >= 0 && m->names[pending].value == at)
            m->names[pending].string_end = static_cast<size_t>(end - json);
        pending = -1;
        const char* after = skip_blanks(end);
        const size_t len = static_cast<size_t>(end - p) - 2;
        if (*after == ':' && len <= kMaxKey && !already_indexed(m, json, p + 1, len)) {
            if (m->count == JsonMembers::kNames) {
                m->ended = 0;
                m->rest = at;
                return;
            }
            JsonMembers::Name& n = m->names[m->count];
            n.at = at + 1;
            n.len = len;
            n.value = static_cast<size_t>(skip_blanks(after + 1) - json);
            n.string_end = 0;
            pending = m->count++;
        }
        p = end;
    }
}

JsonValueAt json_members_value(const JsonMembers* m, const char* json, const char* key) {
    if (!json || !key) return {nullptr, nullptr};
    if (!m) return {json_member_value(json, key), nullptr};
    const size_t klen = strlen(key);
    if (klen > kMaxKey) return {nullptr, nullptr};
    for (int i = 0; i < m->count; ++i) {
        const JsonMembers::Name& n = m->names[i];
        if (n.len != klen || memcmp(json + n.at, key, klen) != 0) continue;
        return {json + n.value, n.string_end ? json + n.string_end : nullptr};
    }
    if (m->ended) return {nullptr, nullptr};
    return {json_member_value(json + m->rest, key), nullptr};
}
