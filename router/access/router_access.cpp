// Who may do what: the logged-in session's user read afresh from the
// configuration, the router administrator, and the grants a session holds
// on a database. Every answer is read under the configuration's lock
// (router_config.h) and none holds it past its return.
#include "access/router_access.h"

#include <cstring>
#include <strings.h>

#include "base/router_config.h"
#include "base/router_json.h"
#include "base/router_stats.h"

// Replaces the session's cached user with the configuration's current entry for its name; the
// lookup's result is returned as is.
int router_session_refresh_user(RouterSession* s) {
    if (!s->authenticated) return -1;
    return router_lookup_user(s->username, &s->user);
}

// Highest role of the user's grants on the database ("*" counts for all).
static int grant_role_locked(const char* user, const char* database) REQUIRES(g_config.lock) {
    // A missing or empty name is treated as "default", so grants on "default" answer for it.
    if (database == nullptr || *database == '\0') database = "default";
    // The numerically largest role among the matching grants wins; with no match the result stays
    // ROUTER_ROLE_NONE.
    int best = ROUTER_ROLE_NONE;
    for (int i = 0; i < g_config.cfg.grant_count; i++) {
        const RouterGrant& gr = g_config.cfg.grants[i];
        if (strcasecmp(gr.username, user) != 0) continue;
        // "*" is matched exactly, while user and database names are matched without regard to
        // case.
        if (strcmp(gr.database, "*") != 0 && strcasecmp(gr.database, database) != 0) continue;
        if (gr.role > best) best = gr.role;
    }
    return best;
}

// Only the first entry whose name matches is considered: either its is_admin flag or a FULL grant
// on "*" makes it an administrator. An unknown name gives false.
static bool user_is_admin_locked(const char* name) REQUIRES(g_config.lock) {
    for (int i = 0; i < g_config.cfg.user_count; i++) {
        if (strcasecmp(g_config.cfg.users[i].username, name) == 0) {
            if (g_config.cfg.users[i].is_admin) return true;
            for (int j = 0; j < g_config.cfg.grant_count; j++) {
                const RouterGrant& gr = g_config.cfg.grants[j];
                if (strcasecmp(gr.username, name) == 0 && strcmp(gr.database, "*") == 0 &&
                    gr.role == ROUTER_ROLE_FULL)
                    return true;
            }
            return false;
        }
    }
    return false;
}

int session_is_router_admin(RouterSession* s) {
    if (!s->authenticated) return 0;
    // Goes by the name rather than the cached s->user, so configuration changes take effect at
    // once.
    return router_user_is_router_admin(s->username);
}

int router_user_is_router_admin(const char* name) {
    KyMutexLock g(g_config.lock);
    return user_is_admin_locked(name) ? 1 : 0;
}

int session_has_full_db_role(RouterSession* s, const char* database) {
    if (!s->authenticated) return 0;
    KyMutexLock g(g_config.lock);
    return grant_role_locked(s->username, database) == ROUTER_ROLE_FULL ? 1 : 0;
}

// Required 0 accepts any grant, READ accepts READ or FULL, WRITE accepts WRITE or FULL, and any
// other value demands FULL. For example, a WRITE grant asked for READ gives 0.
int session_can_use_db(RouterSession* s, const char* database, int required) {
    if (!s->authenticated) return 0;
    KyMutexLock g(g_config.lock);
    const RouterUser* u = nullptr;
    for (int i = 0; i < g_config.cfg.user_count; i++) {
        if (strcasecmp(g_config.cfg.users[i].username, s->username) == 0) {
            u = &g_config.cfg.users[i];
            break;
        }
    }
    // A user dropped from the configuration loses access while still logged in, and an is_admin
    // entry passes every check.
    if (u == nullptr) return 0;
    if (u->is_admin) return 1;
    int role = grant_role_locked(s->username, database);
    switch (required) {
    case 0: return role > ROUTER_ROLE_NONE;
    case ROUTER_ROLE_READ: return role == ROUTER_ROLE_READ || role == ROUTER_ROLE_FULL;
    case ROUTER_ROLE_WRITE: return role == ROUTER_ROLE_WRITE || role == ROUTER_ROLE_FULL;
    default: return role == ROUTER_ROLE_FULL;
    }
}

std::string router_check_db_access(RouterSession* s, const char* database, int required,
                                   const char* no_route, const char* denied) {
    int idx;
    BackendEntry b;
    uint64_t gen;
    // The route is checked before permission, so an unrouted database reports no_route even to a
    // session without a grant.
    if (router_db_route_snapshot(database, &idx, &b, &gen) != 0) {
        stats_add(STAT_ROUTE_FAILURES, 1);
        return make_error_json(no_route);
    }
    if (!session_can_use_db(s, database, required)) return make_error_json(denied);
    return std::string();
}
