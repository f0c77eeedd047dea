// Request classification: turns one request text into a Job.
//
// A request is a JSON object with an "action" member. Action names are
// compared case-sensitively; for "sql", "execute" and "query" the kind is
// decided by the statement's leading keywords (case-insensitive). Both are
// looked up in the table of request kinds (commands.h), whose row also fixes
// the road: write kinds go through the write queue to the committer, the
// others run on the connection worker.
#pragma once

#include <cstdint>

#include "runtime/commands.h"
#include "runtime/job_queue.h"

// job_new plus is_write and an owned copy of the whole request text (when not
// nullptr); nullptr when the copy fails.
Job* job_new_payload(uint32_t kind, const char* json, int is_write);

// A new Job for the request, or nullptr, which the caller answers with
// "invalid request" unless *refusal names a more precise reason.
constexpr const char* ONE_STATEMENT_ONLY = "only one statement per request";
Job* parse_request(const char* json, const char** refusal = nullptr);
// parse_request for a heap text (free()able) handed over: the Job keeps it as
// its payload instead of a copy; it is freed here when no Job keeps it.
Job* parse_request_taking(char* json, const char** refusal = nullptr);
