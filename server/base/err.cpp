// The (err, errlen) message writers (see err.h).
#include "base/err.h"

#include <cstdarg>
#include <cstdio>

void set_err(char* err, size_t errlen, const char* msg) {
    // "%s" writes a '%' in msg literally. snprintf cuts the text to errlen - 1 bytes and ends it
    // with a NUL; a NULL msg writes an empty string.
    if (err && errlen) snprintf(err, errlen, "%s", msg ? msg : "");
}

int set_oom(char* err, size_t errlen) {
    set_err(err, errlen, "oom");
    return ERR_OOM;
}

void set_errf(char* err, size_t errlen, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    set_verrf(err, errlen, fmt, ap);
    va_end(ap);
}

void set_verrf(char* err, size_t errlen, const char* fmt, va_list ap) {
    if (err && errlen) vsnprintf(err, errlen, fmt, ap);
}
