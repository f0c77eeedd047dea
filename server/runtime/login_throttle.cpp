// Login throttle (see login_throttle.h): a table from (address, user) to the
// pacing record of that pair, and one from the user name to the user's.
#include "runtime/login_throttle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <unordered_map>

#include "base/config.h"
#include "thread_annotations.h"

namespace {

constexpr LoginPaceRule kPairRule = {LOGIN_THROTTLE_FAILURES, LOGIN_THROTTLE_WINDOW_SECONDS * 1000,
                                     LOGIN_THROTTLE_FIRST_DELAY_MS, LOGIN_THROTTLE_MAX_DELAY_MS,
                                     LOGIN_THROTTLE_MAX_WAIT_MS};
constexpr LoginPaceRule kUserRule = {
    LOGIN_THROTTLE_USER_FAILURES, LOGIN_THROTTLE_WINDOW_SECONDS * 1000,
    LOGIN_THROTTLE_FIRST_DELAY_MS, LOGIN_THROTTLE_MAX_DELAY_MS, LOGIN_THROTTLE_MAX_WAIT_MS};

// How many records a full table looks at for one that is not paced.
constexpr int kEvictionLooks = 64;

// One bounded table of pacing records.
struct PaceTable {
    std::unordered_map<std::string, LoginPace> records;
    // Counts every attempt whose record found no room: all of them are
    // paced together, never let go unslowed.
    LoginPace overflow{};
    int64_t last_prune_ms = 0;
};

struct Throttle {
    KyMutex lock;
    PaceTable pairs GUARDED_BY(lock);
    PaceTable users GUARDED_BY(lock);
};
// Never destroyed: a login may still be checked while the process exits.
Throttle& g_throttle = *new Throttle;

// Address and user joined by a NUL, which neither can hold.
std::string pair_key(const char* address, const char* user) {
    std::string key = login_throttle_address(address);
    key.push_back('\0');
    key.append(user ? user : "");
    return key;
}

// Makes room for one more record: false when only paced records are left.
bool make_room(PaceTable* t, const LoginPaceRule& rule, size_t max, int64_t now_ms)
    REQUIRES(g_throttle.lock) {
    auto& recs = t->records;
    if (recs.size() < max) return true;
    // A full sweep at most once a second.
    if (now_ms - t->last_prune_ms >= 1000) {
        t->last_prune_ms = now_ms;
        for (auto it = recs.begin(); it != recs.end();)
            it = login_pace_idle(&it->second, rule, now_ms) ? recs.erase(it) : std::next(it);
    }
    if (recs.size() < max) return true;
    // Failures under ever new names must not push a paced record out, which
    // would let its guessing start afresh.
    int looks = 0;
    for (auto it = recs.begin(); it != recs.end() && looks < kEvictionLooks; ++it, ++looks) {
        if (!login_pace_active(&it->second, rule, now_ms)) {
            recs.erase(it);
            return true;
        }
    }
    return false;
}

// The record of key: found, else added (or the shared one when the table
// has no room for it). May throw when memory runs out.
LoginPace* record_of(PaceTable* t, const std::string& key, const LoginPaceRule& rule, size_t max,
                     int64_t now_ms) REQUIRES(g_throttle.lock) {
    auto it = t->records.find(key);
    if (it != t->records.end()) return &it->second;
    if (!make_room(t, rule, max, now_ms)) return &t->overflow;
    return &t->records.emplace(key, LoginPace{}).first->second;
}

// The record of key when there is one, else the shared one.
LoginPace* existing_record(PaceTable* t, const std::string& key) REQUIRES(g_throttle.lock) {
    auto it = t->records.find(key);
    return it != t->records.end() ? &it->second : &t->overflow;
}

}  // namespace

std::string login_throttle_address(const char* address) {
    if (!address) return std::string();
    in_addr v4{};
    if (inet_pton(AF_INET, address, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127 ? std::string("127.0.0.1") : std::string(address);
    in6_addr v6{};
    if (inet_pton(AF_INET6, address, &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return "127.0.0.1";
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            if (v6.s6_addr[12] == 127) return "127.0.0.1";
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text)) return text;
        }
    }
    return address;
}

int64_t login_throttle_admit_at(const char* address, const char* user, int64_t asked_ms,
                                int64_t now_ms) {
    try {
        const std::string key = pair_key(address, user);
        const std::string name(user ? user : "");
        KyMutexLock g(g_throttle.lock);
        LoginPace* pair =
            record_of(&g_throttle.pairs, key, kPairRule, LOGIN_THROTTLE_MAX_PAIRS, now_ms);
        LoginPace* mine =
            record_of(&g_throttle.users, name, kUserRule, LOGIN_THROTTLE_MAX_USERS, now_ms);
        const int64_t wait = std::max(login_pace_wait(pair, kPairRule, now_ms),
                                      login_pace_wait(mine, kUserRule, now_ms));
        const int64_t bounded = login_pace_bound(wait, kPairRule, asked_ms, now_ms);
        if (bounded > 0) return bounded;
        login_pace_start(pair, now_ms);
        login_pace_start(mine, now_ms);
        return 0;
    } catch (...) {
        return 0;  // no memory for the records: the attempt is not paced
    }
}

void login_throttle_note_at(const char* address, const char* user, bool succeeded, int64_t now_ms) {
    try {
        const std::string key = pair_key(address, user);
        const std::string name(user ? user : "");
        KyMutexLock g(g_throttle.lock);
        if (succeeded) {
            if (g_throttle.pairs.records.erase(key) == 0)
                login_pace_dropped(&g_throttle.pairs.overflow, now_ms);
            login_pace_dropped(existing_record(&g_throttle.users, name), now_ms);
            return;
        }
        login_pace_failed(
            record_of(&g_throttle.pairs, key, kPairRule, LOGIN_THROTTLE_MAX_PAIRS, now_ms),
            kPairRule, now_ms);
        login_pace_failed(
            record_of(&g_throttle.users, name, kUserRule, LOGIN_THROTTLE_MAX_USERS, now_ms),
            kUserRule, now_ms);
    } catch (...) {
        // No memory to record the failure: nothing else to do.
    }
}

void login_throttle_dropped_at(const char* address, const char* user, int64_t now_ms) {
    try {
        const std::string key = pair_key(address, user);
        const std::string name(user ? user : "");
        KyMutexLock g(g_throttle.lock);
        login_pace_dropped(existing_record(&g_throttle.pairs, key), now_ms);
        login_pace_dropped(existing_record(&g_throttle.users, name), now_ms);
    } catch (...) {
        // No memory for the key: the attempt stops counting with time.
    }
}

int64_t login_throttle_now_ms() { return monotonic_us() / 1000; }

int64_t login_throttle_admit(const char* address, const char* user, int64_t asked_ms) {
    return login_throttle_admit_at(address, user, asked_ms, login_throttle_now_ms());
}

void login_throttle_note(const char* address, const char* user, bool succeeded) {
    login_throttle_note_at(address, user, succeeded, login_throttle_now_ms());
}

void login_throttle_dropped(const char* address, const char* user) {
    login_throttle_dropped_at(address, user, login_throttle_now_ms());
}

size_t login_throttle_pairs() {
    KyMutexLock g(g_throttle.lock);
    return g_throttle.pairs.records.size();
}

size_t login_throttle_users() {
    KyMutexLock g(g_throttle.lock);
    return g_throttle.users.records.size();
}

void login_throttle_reset() {
    KyMutexLock g(g_throttle.lock);
    g_throttle.pairs = PaceTable{};
    g_throttle.users = PaceTable{};
}
