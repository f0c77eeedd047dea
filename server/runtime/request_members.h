// Reading members of a request for the handlers (writes, DDL, procedures,
// reports): one rule for length limits and the "missing sql" reply. The
// members of a Job's request are found through the index classification
// made of it (JobRequest::members), so no handler walks the request text
// again; the "sql" member is read from the Job's request record, where
// classification left it decoded.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/err.h"
#include "base/json_members.h"
#include "base/json_text.h"
#include "runtime/job_queue.h"
#include "storage/maps/ident.h"

// What reading one optional member found. The values order the outcomes
// (refused < absent < present), so a caller may test "< MEMBER_ABSENT".
enum MemberRead : int { MEMBER_REFUSED = -1, MEMBER_ABSENT = 0, MEMBER_PRESENT = 1 };

// The value of member key of the Job's request (json_member_value over its
// payload, answered from the index); absent when the Job carries no payload.
inline JsonValueAt job_member(const Job* job, const char* key) {
    if (!job || !job->payload) return {nullptr, nullptr};
    return json_members_value(&job->request.members, job->payload, key);
}

// member_text for a value already found.
inline MemberRead member_text_at(JsonValueAt at, const char* key, size_t cap, bool ident,
                                 std::string* out, char* msg, size_t msglen) {
    char* v = nullptr;
    if (json_value_string_alloc(at, &v) != 0 || !v) {
        free(v);
        return MEMBER_ABSENT;
    }
    if (ident) canonicalize_ident(v);
    if (cap && strlen(v) >= cap) {
        free(v);
        set_errf(msg, msglen, "%s too long", key);
        return MEMBER_REFUSED;
    }
    *out = v;
    free(v);
    return MEMBER_PRESENT;
}

// A string member: MEMBER_PRESENT (decoded into *out), MEMBER_ABSENT (absent
// or not a string), or MEMBER_REFUSED when it does not fit cap bytes ("<key>
// too long" in msg; cap 0: any length). ident: canonicalised like every
// client name.
inline MemberRead member_text(const char* payload, const char* key, size_t cap, bool ident,
                              std::string* out, char* msg, size_t msglen) {
    if (!payload || !key) return MEMBER_ABSENT;
    return member_text_at({json_member_value(payload, key), nullptr}, key, cap, ident, out, msg,
                          msglen);
}

// member_text over the Job's request.
inline MemberRead job_member_text(const Job* job, const char* key, size_t cap, bool ident,
                                  std::string* out, char* msg, size_t msglen) {
    return member_text_at(job_member(job, key), key, cap, ident, out, msg, msglen);
}

// The request's "sql" member, required: 0 and the text, or -1 with
// "missing sql" or "sql too long" in msg.
inline int member_sql(const char* payload, size_t cap, std::string* out, char* msg, size_t msglen) {
    MemberRead r = member_text(payload, "sql", cap, false, out, msg, msglen);
    if (r == MEMBER_ABSENT) set_err(msg, msglen, "missing sql");
    return r == MEMBER_PRESENT ? 0 : -1;
}

// The request's "sql" member as member_text reads it: MEMBER_PRESENT (copied
// into *out), MEMBER_ABSENT (absent or not a string), MEMBER_REFUSED "sql too
// long" (cap 0: any length).
inline MemberRead job_sql_text(const Job* job, size_t cap, std::string* out, char* msg,
                               size_t msglen) {
    const char* sql = job ? job->request.sql : nullptr;
    if (!sql) return MEMBER_ABSENT;
    if (cap && strlen(sql) >= cap) {
        set_err(msg, msglen, "sql too long");
        return MEMBER_REFUSED;
    }
    *out = sql;
    return MEMBER_PRESENT;
}

// The same, required: 0, or -1 with "missing sql" or "sql too long".
inline int job_sql_member(const Job* job, size_t cap, std::string* out, char* msg, size_t msglen) {
    MemberRead r = job_sql_text(job, cap, out, msg, msglen);
    if (r == MEMBER_ABSENT) set_err(msg, msglen, "missing sql");
    return r == MEMBER_PRESENT ? 0 : -1;
}

// Target database of a USE request: from "sql", else the "database" member
// (canonicalised like every client name). 0 with the name, or -1 with the
// message.
int use_target_database(const Job* job, char* out, size_t cap, char* msg, size_t msglen);
