// Login and password change of a session against the users table of
// "config_db". A login runs on its connection worker, beside the writes: its
// turn asked of the throttle (runtime/login_throttle.h), the stored hash
// compared, the Session marked logged in; only the record of its time is a
// write, handed to the committer as a Job of its own. The password change
// runs on the committer. 0, or -1 with a message in (err, errlen).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/inner_write.h"
#include "storage/files/checkpoint_lock.h"

struct Job;
struct Session;

// The password check of a login, taking no lock of the writes: on success
// the Session (may be NULL) is marked logged in and the warning (may be
// NULL) filled; the outcome is told to the throttle when there is a Session.
int login_check(Session* session, const char* user, const char* password, char* warning,
                size_t warning_cap, char* err, size_t errlen);
// Records the login time in the user's row, when the row is live; its
// failure never fails a login.
void login_record_time(const char* user) REQUIRES(g_checkpoint_lock);
// login_check and login_record_time at once (start-up, tests).
int system_authenticate(Session* session, const char* user, const char* password, char* warning,
                        size_t warning_cap, char* err, size_t errlen) REQUIRES(g_checkpoint_lock);
int system_change_password(Session* session, const char* new_password, char* err, size_t errlen)
    REQUIRES(g_checkpoint_lock);

// On the connection worker, before a login runs: its turn. The milliseconds
// the Job must wait before asking again (parked, so that it holds no
// worker); 0 to run it now, and for every other Job.
int64_t login_turn(Job* job);
// The login request on its connection worker (the command table's worker
// handler): answers the Job.
void login_run(Job* job, InnerWrite inner_write);
// The committer's part of a login: the record of its time (the command
// table's write handler for a login's inner write).
char* write_login_record(Job* job, char* msg, size_t msglen) REQUIRES(g_checkpoint_lock);
