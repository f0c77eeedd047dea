// Login throttle (see login_throttle.h): a table from (address, user) to the
// pacing record of that pair.
#include "runtime/login_throttle.h"

#include <string>
#include <unordered_map>

#include "base/config.h"
#include "thread_annotations.h"

namespace {

constexpr LoginPaceRule kRule = {LOGIN_THROTTLE_FAILURES, LOGIN_THROTTLE_WINDOW_SECONDS * 1000,
                                 LOGIN_THROTTLE_FIRST_DELAY_MS, LOGIN_THROTTLE_MAX_DELAY_MS};

// How many pairs a full table looks at for one that is not paced, before it
// gives up the first one it finds.
constexpr int kEvictionLooks = 64;

struct Throttle {
    KyMutex lock;
    std::unordered_map<std::string, LoginPace> pairs GUARDED_BY(lock);
    int64_t last_prune_ms GUARDED_BY(lock) = 0;
};
// Never destroyed: a login may still be checked while the process exits.
Throttle& g_throttle = *new Throttle;

// Address and user joined by a NUL, which neither can hold.
std::string pair_key(const char* address, const char* user) {
    std::string key(address ? address : "");
    key.push_back('\0');
    key.append(user ? user : "");
    return key;
}

// Makes room for one more pair, under the lock. Failures under ever new
// user names must not push a paced pair out, which would let its guessing
// start afresh.
void make_room(int64_t now_ms) REQUIRES(g_throttle.lock) {
    auto& pairs = g_throttle.pairs;
    if (pairs.size() < LOGIN_THROTTLE_MAX_PAIRS) return;
    // A full sweep at most once a second.
    if (now_ms - g_throttle.last_prune_ms >= 1000) {
        g_throttle.last_prune_ms = now_ms;
        for (auto it = pairs.begin(); it != pairs.end();)
            it = login_pace_idle(&it->second, kRule, now_ms) ? pairs.erase(it) : std::next(it);
    }
    if (pairs.size() < LOGIN_THROTTLE_MAX_PAIRS) return;
    auto victim = pairs.begin();
    int looks = 0;
    for (auto it = pairs.begin(); it != pairs.end() && looks < kEvictionLooks; ++it, ++looks) {
        if (!login_pace_active(&it->second, kRule, now_ms)) {
            victim = it;
            break;
        }
    }
    pairs.erase(victim);
}

}  // namespace

int64_t login_throttle_admit_at(const char* address, const char* user, int64_t now_ms) {
    try {
        const std::string key = pair_key(address, user);
        KyMutexLock g(g_throttle.lock);
        auto it = g_throttle.pairs.find(key);
        if (it == g_throttle.pairs.end()) {
            make_room(now_ms);
            it = g_throttle.pairs.emplace(key, LoginPace{}).first;
        }
        return login_pace_admit(&it->second, kRule, now_ms);
    } catch (...) {
        return 0;  // no memory for the pair: the attempt is not paced
    }
}

void login_throttle_note_at(const char* address, const char* user, bool succeeded, int64_t now_ms) {
    try {
        const std::string key = pair_key(address, user);
        KyMutexLock g(g_throttle.lock);
        if (succeeded) {
            g_throttle.pairs.erase(key);
            return;
        }
        auto it = g_throttle.pairs.find(key);
        if (it == g_throttle.pairs.end()) {
            make_room(now_ms);
            it = g_throttle.pairs.emplace(key, LoginPace{}).first;
        }
        login_pace_failed(&it->second, kRule, now_ms);
    } catch (...) {
        // No memory to record the failure: nothing else to do.
    }
}

void login_throttle_dropped_at(const char* address, const char* user, int64_t now_ms) {
    try {
        const std::string key = pair_key(address, user);
        KyMutexLock g(g_throttle.lock);
        auto it = g_throttle.pairs.find(key);
        if (it != g_throttle.pairs.end()) login_pace_dropped(&it->second, now_ms);
    } catch (...) {
        // No memory for the key: the attempt stops counting with time.
    }
}

void login_throttle_dropped(const char* address, const char* user) {
    login_throttle_dropped_at(address, user, monotonic_us() / 1000);
}

int64_t login_throttle_admit(const char* address, const char* user) {
    return login_throttle_admit_at(address, user, monotonic_us() / 1000);
}

void login_throttle_note(const char* address, const char* user, bool succeeded) {
    login_throttle_note_at(address, user, succeeded, monotonic_us() / 1000);
}

size_t login_throttle_pairs() {
    KyMutexLock g(g_throttle.lock);
    return g_throttle.pairs.size();
}

void login_throttle_reset() {
    KyMutexLock g(g_throttle.lock);
    g_throttle.pairs.clear();
}
