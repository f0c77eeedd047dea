// The request member readers compared two ways, for the unit tests and the
// fuzz target of the member index: every reader given a value found through
// the index of a text (base/json_members.h, and a Job's copy of it) against
// the same reader walking the text for the key. Header only, no test
// framework: link kyrel_server_core.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/json_members.h"
#include "base/json_text.h"
#include "base/text_util.h"
#include "runtime/classify.h"
#include "runtime/job_queue.h"
#include "runtime/request_members.h"

namespace members_diff {

// The raw body of every string the text holds, in order: each a name that
// some look-up could ask for.
inline std::vector<std::string> string_bodies(const char* text) {
    std::vector<std::string> out;
    for (const char* p = text; *p;) {
        if (*p != '"') {
            p++;
            continue;
        }
        const char* end = scan_json_string_end(p);
        if (!end) break;
        out.emplace_back(p + 1, static_cast<size_t>(end - p) - 2);
        p = end;
    }
    return out;
}

inline std::string owned(char* s) {
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

// Each reader's outcome as one text: return code, then what it produced.
inline std::string strings_read(JsonValueAt v) {
    char small[8] = "unset", big[512] = "unset";
    char* alloc = nullptr;
    const int a = json_value_string(v, small, sizeof small);
    const int b = json_value_string(v, big, sizeof big);
    const int c = json_value_string_alloc(v, &alloc);
    return std::to_string(a) + small + "|" + std::to_string(b) + big + "|" + std::to_string(c) +
           owned(alloc);
}

inline std::string strings_extracted(const char* text, const char* key) {
    char small[8] = "unset", big[512] = "unset";
    char* alloc = nullptr;
    const int a = json_extract_string(text, key, small, sizeof small);
    const int b = json_extract_string(text, key, big, sizeof big);
    const int c = json_extract_string_alloc(text, key, &alloc);
    return std::to_string(a) + small + "|" + std::to_string(b) + big + "|" + std::to_string(c) +
           owned(alloc);
}

inline std::string others_read(const char* v) {
    char* raw = nullptr;
    char* obj = nullptr;
    char** items = nullptr;
    int count = -1;
    long long n = -1;
    // Each call before the text it fills is read: the operands of + are
    // not sequenced.
    const int r1 = json_value_raw(v, &raw);
    const int r2 = json_value_object_raw(v, &obj);
    const int r3 = json_value_array_objects_raw(v, &items, &count);
    std::string out = std::to_string(r1) + owned(raw) + "|";
    out += std::to_string(r2) + owned(obj) + "|";
    out += std::to_string(r3);
    for (int i = 0; i < count; ++i) out += "," + std::string(items[i]);
    free_string_array(items, count > 0 ? count : 0);
    const int r4 = json_value_ll(v, &n);
    out += "|" + std::to_string(r4) + ":" + std::to_string(n);
    return out;
}

inline std::string others_extracted(const char* text, const char* key) {
    char* raw = nullptr;
    char* obj = nullptr;
    char** items = nullptr;
    int count = -1;
    long long n = -1;
    const int r1 = json_extract_raw(text, key, &raw);
    const int r2 = json_extract_object_raw(text, key, &obj);
    const int r3 = json_extract_array_objects_raw(text, key, &items, &count);
    std::string out = std::to_string(r1) + owned(raw) + "|";
    out += std::to_string(r2) + owned(obj) + "|";
    out += std::to_string(r3);
    for (int i = 0; i < count; ++i) out += "," + std::string(items[i]);
    free_string_array(items, count > 0 ? count : 0);
    const int r4 = json_extract_ll(text, key, &n);
    out += "|" + std::to_string(r4) + ":" + std::to_string(n);
    return out;
}

// member_text's outcome for a few caps, plain and canonicalised.
template <typename Read>
std::string member_texts(const char* key, Read read) {
    std::string all;
    for (size_t cap : {size_t{0}, size_t{4}, size_t{64}}) {
        for (bool ident : {false, true}) {
            std::string out = "unset";
            char msg[64] = "";
            const MemberRead r = read(key, cap, ident, &out, msg, sizeof msg);
            all += std::to_string(static_cast<int>(r)) + out + "/" + msg + "|";
        }
    }
    return all;
}

// The first reader whose two ways differ for key over text (with the Job
// made of text, which must hold text as its payload and its index), or "".
inline std::string differs(const char* text, const JsonMembers* index, const Job* job,
                           const char* key) {
    const JsonValueAt v = json_members_value(index, text, key);
    const char* walked = json_member_value(text, key);
    if (v.at != walked) return "value position";
    if (v.string_end && v.string_end != scan_json_string_end(v.at)) return "string end";
    if (strings_read(v) != strings_extracted(text, key)) return "string readers";
    if (others_read(v.at) != others_extracted(text, key)) return "raw and number readers";
    const std::string by_job = member_texts(
        key, [job](const char* k, size_t cap, bool ident, std::string* out, char* msg, size_t len) {
            return job_member_text(job, k, cap, ident, out, msg, len);
        });
    const std::string by_text = member_texts(
        key, [text](const char* k, size_t cap, bool ident, std::string* out, char* msg,
                    size_t len) { return member_text(text, k, cap, ident, out, msg, len); });
    if (by_job != by_text) return "member_text";
    return "";
}

// differs() for the usual request members, a few odd names and every string
// of the text (the first 64): "" when all agree, else "<key>: <reader>".
inline std::string first_difference(const char* text) {
    JsonMembers index;
    json_members_index(&index, text);
    Job* job = job_new_payload(JOB_INSERT, text, 1);
    if (!job) return "";  // out of memory: nothing to compare
    std::vector<std::string> keys = {"action",
                                     "sql",
                                     "table",
                                     "database",
                                     "rows",
                                     "data",
                                     "name",
                                     "",
                                     "cursor_id",
                                     "token",
                                     "fetch",
                                     "zz",
                                     std::string(124, 'k'),
                                     std::string(125, 'k')};
    std::vector<std::string> bodies = string_bodies(text);
    if (bodies.size() > 64) bodies.resize(64);  // keeps long fuzz inputs quick
    for (std::string& s : bodies) keys.push_back(std::move(s));
    std::string found;
    for (const std::string& k : keys) {
        const std::string d = differs(text, &index, job, k.c_str());
        if (!d.empty()) {
            found = k + ": " + d;
            break;
        }
    }
    job_free(job);
    return found;
}

}  // namespace members_diff
