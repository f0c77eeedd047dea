// The member index of one request text: one walk by the member rule of
// json_scan.h that notes, for each distinct member name, where the value of
// its first occurrence starts, so that the handlers reading a request's
// members do not walk the text again for each of them.
//
// A look-up answers exactly what json_member_value answers on the same text:
// the same first occurrence at any depth, names compared as their raw bytes
// between the quotes, text inside string values never a name, nothing found
// past a string that does not end, names longer than 124 bytes never found.
//
// The index keeps offsets, not pointers, so it holds for any copy of the text
// it was built on. It has room for kNames names: when a text holds more, the
// walk stops at the first name that does not fit, and a name not in the index
// is searched by the rule from there on (the rule carries no state from the
// text before that point). A zeroed JsonMembers indexes nothing: every
// look-up searches the whole text, as the plain readers do.
#pragma once

#include <cstddef>

struct JsonMembers {
    static constexpr int kNames = 32;
    struct Name {
        size_t at;          // offset of the name's first byte (after its quote)
        size_t len;         // its length in bytes, escapes as written
        size_t value;       // offset of the value (json_member_value)
        size_t string_end;  // when the value is a string that ends: the offset
                            // just past its closing quote; else 0
    };
    Name names[kNames];
    int count;
    int ended;    // 1: the walk reached the end of the text
    size_t rest;  // when !ended: where a name not in the index is searched from
};

// A member's value as the readers take it: `at` as json_member_value gives it
// (nullptr: no such member) and, when known, the end of its string
// (scan_json_string_end(at)), else nullptr.
struct JsonValueAt {
    const char* at;
    const char* string_end;
};

// Indexes json (nullptr: a text with no members). Never fails.
void json_members_index(JsonMembers* m, const char* json);
// The value of member key in json, which must be the text m was built on (or
// an identical copy of it). m nullptr: json has no index, and is searched.
JsonValueAt json_members_value(const JsonMembers* m, const char* json, const char* key);
