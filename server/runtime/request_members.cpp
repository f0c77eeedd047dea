// The request readers of runtime/request_members.h that are not inline.
#include "runtime/request_members.h"

#include "base/owned.h"
#include "query/simple_parse.h"

int use_target_database(const Job* job, char* out, size_t cap, char* msg, size_t msglen) {
    // Every failure below leaves out as an empty string, as long as out has room for one byte.
    if (out && cap) out[0] = '\0';
    if (!job || !job->payload) {
        set_err(msg, msglen, "missing payload");
        return -1;
    }
    // When the request carries sql, it alone decides the name; the database member is then never
    // read.
    if (const char* sql = job->request.sql)
        return parse_use_database_sql(sql, out, cap, msg, msglen) == 0 ? 0 : -1;
    char* db_p = nullptr;
    if (json_value_string_alloc(job_member(job, "database"), &db_p) == 0 && db_p) {
        CStr db(db_p);
        canonicalize_ident(db.get());
        // An empty value, or one that canonicalising leaves empty, counts as missing.
        if (!db.get()[0]) {
            set_err(msg, msglen, "missing database");
            return -1;
        }
        // The name plus its terminator must fit both out and KYREL_IDENT_SIZE; for example, with
        // cap 64, a 64-character name is refused.
        if (strlen(db.get()) >= cap || strlen(db.get()) >= KYREL_IDENT_SIZE) {
            set_err(msg, msglen, "database name too long");
            return -1;
        }
        snprintf(out, cap, "%s", db.get());
        return 0;
    }
    // Reached when the member is absent or is not a string.
    set_err(msg, msglen, "missing database");
    return -1;
}
