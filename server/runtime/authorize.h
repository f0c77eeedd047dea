// Request authorisation: decides, before a Job runs or is queued, whether the
// connection's Session may run it. Uses the login state, the administrator
// and localhost flags and the user's role on the database of the request.
#pragma once

#include <cstddef>

struct Job;
struct Session;

// USE: the target database (runtime/request_members.h) exists and the
// Session may use it. 0, or -1 with the message.
int authorize_use_db(const Session* session, const Job* job, char* msg, size_t msglen);
// 0 allowed, -1 refused with the message to answer.
int authorize_job(const Session* session, const Job* job, char* msg, size_t msglen);
