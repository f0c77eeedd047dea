// Pacing of login attempts for one (client address, user name) pair, shared
// by the server and the router so that both slow password guessing the same
// way. It never refuses an attempt: once a pair has failed `threshold` times
// in a row (failures more than `window_ms` apart start the count again), each
// further attempt of the pair gets a turn of its own, after the previous
// one's turn plus a delay that doubles with every failure from `first_delay_ms`
// up to `max_delay_ms`. Attempts that arrive together take turns one after
// the other, in order of arrival, each delay counted as if those before it
// failed; so parallel connections guess no faster than one. A right password
// therefore always logs in, at the latest when its turn comes.
//
// The record is plain data; its owner keeps it under its own lock and calls
// these with the time in milliseconds of one steady clock.
#pragma once

#include <cstdint>

// An attempt let through whose outcome never comes (its connection went
// away) stops counting this long after the pair's newest attempt.
inline constexpr int64_t LOGIN_PACE_OUTSTANDING_MS = 10000;

struct LoginPaceRule {
    int threshold;         // failures in a row before attempts are paced (at least 1)
    int64_t window_ms;     // a failure older than this no longer counts
    int64_t first_delay_ms;
    int64_t max_delay_ms;  // 0: attempts are never delayed
};

struct LoginPace {
    int32_t streak;        // failures in a row
    int32_t outstanding;   // attempts let through whose failure is not noted yet
                           // (forgotten LOGIN_PACE_OUTSTANDING_MS after the last)
    int64_t last_fail_ms;  // time of the newest failure (0 none)
    int64_t last_admit_ms;
    int64_t next_ms;       // the next attempt's turn comes no sooner than this
};

// Lets an attempt through at now_ms: 0 when it may be checked at once, else
// how many milliseconds it must wait for its turn (which is then taken).
int64_t login_pace_admit(LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
// Notes that an attempt let through failed at now_ms. (On a success the
// owner forgets the pair.)
void login_pace_failed(LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
// True when the record holds nothing that would slow a next attempt, so its
// owner may drop it.
bool login_pace_idle(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
// True while the pair's attempts are paced (such records are the last to be
// dropped when a bounded table needs room).
bool login_pace_active(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
