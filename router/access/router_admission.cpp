// Admission of client connections: the pending connections (not logged in
// yet) with their login deadline, and the MAX_CLIENTS places of logged-in
// clients with the places each user holds. Everything here is guarded by
// g_clients_lock; the configuration is read under g_config.lock before that
// lock is taken, never while it is held.
//
// Closing a pending connection from the accept loop shuts down only its
// reading side, under the lock: the client thread's blocked read returns,
// and that thread alone sends the last reply and closes the socket, so two
// threads never write to one connection and a socket number is never shut
// down after its owner closed it (the entry outlives the socket).
#include "access/router_admission.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include "base/router_config.h"
#include "base/router_wire.h"
#include "thread_annotations.h"

namespace {

KyMutex g_clients_lock;
// Connections holding one of the MAX_CLIENTS places.
int g_active_clients GUARDED_BY(g_clients_lock) = 0;
// The places each user holds, by the user name in lower case (no entry:
// none), and how many of all the places router administrators hold.
std::map<std::string, int> g_user_places GUARDED_BY(g_clients_lock);
int g_admin_places GUARDED_BY(g_clients_lock) = 0;

struct PendingClient {
    int fd;
    int64_t since_ms;    // steady clock, when accepted
    const char* closed;  // why the router closed it; nullptr while open
    bool started;        // its client thread runs (else the accept loop holds it)
};

// Keyed by ticket, so in order of arrival: the first entry is the oldest.
std::map<uint64_t, PendingClient> g_pending GUARDED_BY(g_clients_lock);
int g_pending_open GUARDED_BY(g_clients_lock) = 0;  // entries not yet closed by the router
uint64_t g_next_ticket GUARDED_BY(g_clients_lock) = 1;
// Every entry below this ticket is closed: the search for the oldest open
// one starts here, not at the closed entries whose threads are still
// winding down (a flood leaves many).
uint64_t g_open_from GUARDED_BY(g_clients_lock) = 1;

int login_timeout_snapshot() {
    KyMutexLock g(g_config.lock);
    return g_config.cfg.login_timeout_seconds;
}

// How the MAX_CLIENTS places are shared out: all of them, the most one user
// other than an administrator may hold, and the most such users may hold
// together (the rest are kept for administrators, who take those first).
struct PlaceShares {
    int places;
    int per_user;
    int percent;  // the setting per_user comes from
    int open_to_users;
};

PlaceShares place_shares_snapshot() {
    int max_clients, percent, reserved;
    {
        KyMutexLock g(g_config.lock);
        max_clients = g_config.cfg.max_clients;
        percent = g_config.cfg.client_user_share_percent;
        reserved = g_config.cfg.admin_reserved_clients;
    }
    reserved = std::min(std::max(reserved, 0), max_clients / 2);
    int per_user = static_cast<int>(static_cast<int64_t>(max_clients) * percent / 100);
    return PlaceShares{max_clients, std::max(per_user, 1), percent, max_clients - reserved};
}

std::string place_key(const char* user) {
    std::string key(user ? user : "");
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return key;
}

// Gives back the place the session holds for its user.
void drop_user_place_locked(RouterSession* s) REQUIRES(g_clients_lock) {
    auto it = g_user_places.find(s->place_user);
    if (it != g_user_places.end() && --it->second <= 0) g_user_places.erase(it);
    if (s->place_admin && g_admin_places > 0) g_admin_places--;
    s->place_user[0] = '\0';
    s->place_admin = 0;
}

void erase_pending_locked(std::map<uint64_t, PendingClient>::iterator it) REQUIRES(g_clients_lock) {
    if (it->second.closed == nullptr) g_pending_open--;
    g_pending.erase(it);
}

// Closes an open pending connection for why. One with a thread has its
// reading side shut down (the thread then answers and closes it); one
// without leaves the set into *to_close. Returns the position after it.
std::map<uint64_t, PendingClient>::iterator close_pending_locked(
    std::map<uint64_t, PendingClient>::iterator it, const char* why,
    std::vector<RouterUnstarted>* to_close) REQUIRES(g_clients_lock) {
    PendingClient& p = it->second;
    if (!p.started) {
        try {
            to_close->push_back(RouterUnstarted{p.fd, why});
        } catch (...) {
            shutdown(p.fd, SHUT_RDWR);  // told nothing, but gone all the same
            return std::next(it);
        }
        erase_pending_locked(it++);
        return it;
    }
    p.closed = why;
    g_pending_open--;
    shutdown(p.fd, SHUT_RD);
    return std::next(it);
}

}  // namespace

uint64_t router_admit_pending(int fd, std::vector<RouterUnstarted>* to_close) {
    int bound = std::max(router_max_clients_snapshot(), ROUTER_MIN_PENDING_LOGINS);
    KyMutexLock g(g_clients_lock);
    // Make room by closing the oldest open ones: a client that is about to
    // log in does so moments after connecting, so the oldest is the idlest.
    for (auto it = g_pending.lower_bound(g_open_from);
         g_pending_open >= bound && it != g_pending.end();) {
        g_open_from = it->first + 1;
        if (it->second.closed == nullptr)
            it = close_pending_locked(it, ROUTER_AT_CAPACITY_MESSAGE, to_close);
        else
            ++it;
    }
    uint64_t ticket = g_next_ticket++;
    try {
        g_pending.emplace(ticket, PendingClient{fd, router_steady_ms(), nullptr, false});
    } catch (...) {
        return 0;
    }
    g_pending_open++;
    return ticket;
}

void router_reap_pending(std::vector<RouterUnstarted>* to_close) {
    int64_t limit_ms = static_cast<int64_t>(login_timeout_snapshot()) * 1000;
    if (limit_ms <= 0) return;
    int64_t now = router_steady_ms();
    KyMutexLock g(g_clients_lock);
    // In order of arrival: the first one not yet due ends the search.
    for (auto it = g_pending.lower_bound(g_open_from); it != g_pending.end();) {
        if (it->second.closed != nullptr) {
            ++it;
            continue;
        }
        if (now - it->second.since_ms < limit_ms) break;
        it = close_pending_locked(it, ROUTER_LOGIN_TIMEOUT_MESSAGE, to_close);
    }
}

void router_waiting_pending(std::vector<RouterWaiting>* out) {
    out->clear();
    KyMutexLock g(g_clients_lock);
    try {
        for (auto it = g_pending.lower_bound(g_open_from); it != g_pending.end(); ++it)
            if (!it->second.started) out->push_back(RouterWaiting{it->second.fd, it->first});
    } catch (...) {
        // Without memory the oldest are watched; the rest wait their turn.
    }
}

void router_pending_started(uint64_t ticket) {
    KyMutexLock g(g_clients_lock);
    auto it = g_pending.find(ticket);
    if (it != g_pending.end()) it->second.started = true;
}

int router_admit_login(RouterSession* s, const char* user, bool router_admin, char* err,
                       size_t errlen) {
    if (!s->admitted && s->admission_ticket == 0) return 0;
    const PlaceShares shares = place_shares_snapshot();
    const std::string key = place_key(user);
    KyMutexLock g(g_clients_lock);
    if (s->admitted && key == s->place_user) return 0;
    auto it = g_pending.find(s->admission_ticket);
    char refusal[160] = "";
    if (it != g_pending.end() && it->second.closed != nullptr) {
        // closed by the accept loop while this login ran
        snprintf(refusal, sizeof refusal, "%s", it->second.closed);
    } else {
        // A place the session holds already (for another user) is free for it.
        const int taken = g_active_clients - (s->admitted ? 1 : 0);
        const int by_users = taken - (g_admin_places - (s->place_admin ? 1 : 0));
        auto mine = g_user_places.find(key);
        const int held = mine == g_user_places.end() ? 0 : mine->second;
        if (taken >= shares.places || (!router_admin && by_users >= shares.open_to_users))
            snprintf(refusal, sizeof refusal, "%s", ROUTER_AT_CAPACITY_MESSAGE);
        else if (!router_admin && held >= shares.per_user)
            snprintf(refusal, sizeof refusal, ROUTER_USER_AT_SHARE_FORMAT, shares.per_user,
                     shares.percent);
    }
    // Either way the connection leaves the pending set: refused, it closes
    // after this reply, which already says why.
    if (it != g_pending.end()) erase_pending_locked(it);
    s->admission_ticket = 0;
    if (refusal[0] != '\0') {
        snprintf(err, errlen, "%s", refusal);
        return -1;
    }
    try {
        g_user_places[key]++;
    } catch (...) {
        snprintf(err, errlen, "oom");
        return -1;
    }
    if (s->admitted) {
        drop_user_place_locked(s);
    } else {
        s->admitted = 1;
        g_active_clients++;
    }
    snprintf(s->place_user, sizeof s->place_user, "%s", key.c_str());
    if (router_admin) {
        s->place_admin = 1;
        g_admin_places++;
    }
    return 0;
}

const char* router_release_client(RouterSession* s) {
    KyMutexLock g(g_clients_lock);
    const char* why = nullptr;
    if (s->admission_ticket != 0) {
        auto it = g_pending.find(s->admission_ticket);
        if (it != g_pending.end()) {
            why = it->second.closed;
            erase_pending_locked(it);
        }
        s->admission_ticket = 0;
    }
    if (s->admitted) {
        if (g_active_clients > 0) g_active_clients--;
        drop_user_place_locked(s);
        s->admitted = 0;
    }
    return why;
}

void router_forget_pending(uint64_t ticket) {
    KyMutexLock g(g_clients_lock);
    auto it = g_pending.find(ticket);
    if (it != g_pending.end()) erase_pending_locked(it);
}
