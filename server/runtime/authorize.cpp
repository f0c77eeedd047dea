// Request authorisation: the fixed order of tests that decides whether a
// Session may run a Job, by the access its kind's row names (commands.cpp),
// and the per-database role of a Session's user.
#include "runtime/authorize.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/err.h"
#include "exec/session_scope.h"
#include "query/session.h"
#include "runtime/commands.h"
#include "runtime/job_queue.h"
#include "runtime/request_members.h"
#include "storage/files/db_registry.h"
#include "storage/maps/ident.h"

int authorize_use_db(const Session* session, const Job* job, char* msg, size_t msglen) {
    char db[KYREL_IDENT_SIZE];
    if (use_target_database(job, db, sizeof db, msg, msglen) != 0) return -1;
    if (!database_exists(db)) {
        set_err(msg, msglen, "database not found");
        return -1;
    }
    if (session && session->is_admin) return 0;
    UserRole role = ROLE_NONE;
    if (session_db_role(session, db, &role, msg, msglen) != 0) return -1;
    if (role == ROLE_NONE) {
        set_err(msg, msglen, "permission denied");
        return -1;
    }
    return 0;
}

namespace {

// Tests that follow the login checks, by the access the kind's row names:
// 0 allowed, 1 to be decided by the role on the current database, -1 refused.
int authorize_by_access(const Session* session, const Job* job, Access access, char* msg,
                        size_t msglen) {
    switch (access) {
    case Access::LocalAdmin:
        if (!session->is_admin) {
            set_err(msg, msglen, "permission denied");
            return -1;
        }
        if (session_is_local_admin(session)) return 0;
        set_err(msg, msglen, "user management is allowed only from localhost");
        return -1;
    case Access::Anyone:
    case Access::OwnPassword:
    case Access::LoggedIn: return 0;
    case Access::TargetDb: return authorize_use_db(session, job, msg, msglen);
    case Access::Admin:
        if (session->is_admin) return 0;
        set_err(msg, msglen, "permission denied");
        return -1;
    case Access::Role: break;
    }
    return session->is_admin ? 0 : 1;
}

}  // namespace

int authorize_job(const Session* session, const Job* job, char* msg, size_t msglen) {
    if (!job) {
        set_err(msg, msglen, "invalid request");
        return -1;
    }
    // A number that is no request kind is decided like a kind no role may run.
    const Command* cmd = command_of(job->kind);
    const Access access = cmd ? cmd->access : Access::Role;
    if (access == Access::Anyone) return 0;
    if (!session || !session->authenticated) {
        set_err(msg, msglen, "authentication required");
        return -1;
    }
    if (session->must_change_password && access != Access::OwnPassword) {
        set_err(msg, msglen, "password must be changed before using KyrelDB");
        return -1;
    }
    const int by_access = authorize_by_access(session, job, access, msg, msglen);
    if (by_access <= 0) return by_access;

    UserRole role = ROLE_NONE;
    const char* db = session->current_database[0] ? session->current_database : "default";
    if (session_db_role(session, db, &role, msg, msglen) != 0) return -1;
    const uint8_t roles = cmd ? cmd->roles : 0;
    if (!roles_include(roles, role)) {
        set_err(msg, msglen, "permission denied");
        return -1;
    }
    return 0;
}
