// The error convention of the server: a fallible function returns 0 on
// success or -1 with its message written into the caller's (err, errlen)
// buffer, because messages travel unchanged into the replies clients read.
// A NULL buffer or a zero length discards the message.
//
// Behaviour is never decided by reading a message: the text is for people
// and may be reworded. Where a caller acts on what kind of failure it met,
// the function gives an ErrCode beside its message, as its int result (the
// codes are negative, ERR_FAILED being the -1 of the convention, so a caller
// that only asks `!= 0` or `< 0` sees each one as a failure) or, where the
// result says something else, through an ErrCode it fills in.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <new>
#include <stdexcept>

// What a failure was, for the callers that tell failures apart.
enum ErrCode : int {
    ERR_FAILED = -1,      // a failure told only by its message
    ERR_OOM = -2,         // memory ran out; the message is "oom"
    ERR_TABLE_NAME = -3,  // a statement's table name was refused (its message says how)
};

// Writes msg as it stands (no format interpretation), cut at errlen - 1.
void set_err(char* err, size_t errlen, const char* msg);
// printf-style form for messages that name a value.
void set_errf(char* err, size_t errlen, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The same for a caller that took the arguments itself.
void set_verrf(char* err, size_t errlen, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Writes "oom" and returns ERR_OOM: the failure of running out of memory.
int set_oom(char* err, size_t errlen);

// Runs step and tells whether it ended without running out of memory: the
// std::bad_alloc or std::length_error a container or std::string throws is
// caught here, and the caller answers "oom". One such guard stands where each
// request is executed (the read path, the committer per job, the
// procedure interpreter), so that no exception ends the server.
template <typename Step>
bool run_unless_oom(Step&& step) {
    try {
        step();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}
