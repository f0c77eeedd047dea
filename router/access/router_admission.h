// Admission of client connections: which connections the router keeps, so
// that idle or hostile connections that never log in cannot take the places
// of logged-in clients.
//
// A connection starts "pending". Pending connections are bounded apart from
// logged-in clients (as many as MAX_CLIENTS, at least
// ROUTER_MIN_PENDING_LOGINS); when a new connection arrives at that bound,
// the oldest pending one is closed to make room. A pending connection that
// has not logged in within LOGIN_TIMEOUT_SECONDS is closed. Only a
// successful login takes one of the MAX_CLIENTS places (g_active_clients);
// a login that finds them all taken is refused and its connection closed.
// A connection the router closes is told why in one last reply frame.
//
// A pending connection gets its client thread only once it has sent
// something (or hung up): until then the accept loop alone holds it, watches
// it, and closes it itself when it must go, so a flood of connections that
// never speak costs no threads.
//
// The places are shared out so that one user cannot take them all: a user
// other than a router administrator holds at most CLIENT_USER_SHARE_PERCENT
// of MAX_CLIENTS (at least one place), and such users together hold no
// more than MAX_CLIENTS less ADMIN_RESERVED_CLIENTS (which counts up to half
// of MAX_CLIENTS): the rest are kept for router administrators. An
// administrator holds no share: any free place is its to take, those kept
// for administrators first. A place counts for the user who logged in on
// the connection last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/router_types.h"

constexpr int ROUTER_MIN_PENDING_LOGINS = 64;

#define ROUTER_AT_CAPACITY_MESSAGE "router is at max client capacity"
// A user at its share: "%d places, %d%% of MAX_CLIENTS" fill in the share.
#define ROUTER_USER_AT_SHARE_FORMAT \
    "router is at max client capacity for this user (%d places, %d%% of MAX_CLIENTS)"
#define ROUTER_LOGIN_TIMEOUT_MESSAGE "login timed out"

// A pending connection without a thread that must go: the accept loop sends
// why as its last reply and closes it.
struct RouterUnstarted {
    int fd;
    const char* why;
};
// A pending connection without a thread, for the accept loop to watch.
struct RouterWaiting {
    int fd;
    uint64_t ticket;
};

// The accept loop admits a new connection as pending, without a thread
// (closing the oldest pending connection when the bound is reached; those
// without a thread are added to *to_close). Returns its ticket, or 0 when
// memory ran out.
uint64_t router_admit_pending(int fd, std::vector<RouterUnstarted>* to_close);
// The accept loop, about once a second: closes every pending connection
// older than the login time-out (those without a thread: into *to_close).
void router_reap_pending(std::vector<RouterUnstarted>* to_close);
// The pending connections without a thread, oldest first.
void router_waiting_pending(std::vector<RouterWaiting>* out);
// The accept loop has started the thread of that pending connection, which
// owns its socket from now on.
void router_pending_started(uint64_t ticket);
// A session whose credentials for user were just accepted takes a
// logged-in place for that user (router_admin: the user is a router
// administrator). A session that holds a place already keeps it, counted
// for the new user. 0 (also for a session the accept loop did not admit),
// or -1 with the refusal in err; the caller then closes the connection
// after its reply.
int router_admit_login(RouterSession* s, const char* user, bool router_admin, char* err,
                       size_t errlen);
// The client thread, before it closes its socket: gives back the session's
// pending entry or logged-in place. When the router closed the connection
// itself, the message to send the client as its last reply; else nullptr.
const char* router_release_client(RouterSession* s);
// Leaves a ticket unused (the client thread could not start).
void router_forget_pending(uint64_t ticket);
