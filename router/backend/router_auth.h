// Router login against the configuration's users, the pacing of failed
// logins per client address and user name, and the in-band password change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/router_types.h"
#include "login_pacing.h"
#include "thread_annotations.h"

// Throttle key: the client address, '|', the user name in lower case.
constexpr size_t ROUTER_AUTH_KEY_SIZE = 160;

struct AuthThrottleEntry {
    int32_t in_use;
    char key[ROUTER_AUTH_KEY_SIZE];
    LoginPace pace;        // the pair's turns (login_pacing.h)
    int64_t last_failure;  // milliseconds of the steady clock (taken: when taken)
    uint64_t total_failures;
};

constexpr int ROUTER_AUTH_THROTTLE_SLOTS = 2048;

// A login. With AUTH_THROTTLE on, the attempts of one client address and
// user name are paced (login_pacing.h): after AUTH_FAIL_THRESHOLD failures
// in a row (failures AUTH_FAIL_WINDOW_SECONDS apart start the count again)
// the pair's attempts go one at a time, each waiting on its own
// connection's thread until the one before has failed and a delay has
// passed, the delay doubling from half a second up to AUTH_THROTTLE_SECONDS;
// none is refused, none waits longer than AUTH_THROTTLE_SECONDS from its
// first ask (so a right password gets in within that time whatever others
// guess), and a success lets the waiting ones go. A wait that the
// client or the router cuts short (the connection is closed meanwhile) is
// answered "authentication temporarily throttled" without the password
// being looked at.
std::string router_handle_login(RouterSession* s, const char* username, const char* password);
// Asks for a login of that user from the session's address, which first
// asked at asked_ms (router_steady_ms): 0 when it may be checked now, else
// the milliseconds to wait before asking again.
int64_t auth_throttle_admit(RouterSession* s, const char* username, int64_t asked_ms);
void auth_throttle_record_failure(RouterSession* s, const char* username);
void auth_throttle_record_success(RouterSession* s, const char* username);
// The client's address without the port ("unknown" when it cannot be read).
std::string auth_throttle_key_for_session(const RouterSession* s);
// The throttle key of that address and user name.
std::string auth_throttle_key(const RouterSession* s, const char* username);
// 1 when the client's own connection comes from the local host (the
// addresses the backend counts as local), else 0.
int router_session_from_localhost(const RouterSession* s);
// 1 for a router administrator whose own connection comes from the local host.
int session_is_local_router_admin(RouterSession* s);
// Guards the throttle table (router_auth.cpp); taken with no other lock held.
extern KyMutex g_auth_throttle_lock;
// The throttle table's entry for key. NULL when absent and create is 0.
// When every slot is taken, a new key takes the slot of the oldest failure
// among the pairs that are not paced, and only when all are, of the oldest.
AuthThrottleEntry* auth_throttle_find_entry_locked(const char* key, int create,
                                                   const LoginPaceRule& rule, int64_t now_ms)
    REQUIRES(g_auth_throttle_lock);
std::string make_auth_throttle_json(int seconds);
std::string build_login_response(const RouterSession* s);
// Changes the password of the session's backend user on the backend of its
// current database, with a request the router builds from new_password, then
// stores exactly that password. Refused when another router user logs in to
// that backend as the same backend user.
std::string router_handle_change_password(RouterSession* s, const char* new_password);
std::string router_make_password_changed_json(int password_updated, int config_saved,
                                              const char* warning);
