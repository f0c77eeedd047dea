// Pacing of login attempts for one (client address, user name) pair, shared
// by the server and the router so that both slow password guessing the same
// way. It never refuses an attempt, it only tells it to wait:
//   - while the pair has failed fewer than `threshold` times in a row
//     (failures more than `window_ms` apart start the count again), attempts
//     go at once, but no more at the same time than could bring the pair to
//     the threshold; the others ask again a moment later;
//   - from then on the pair's attempts go one at a time: each waits until
//     the one before has failed and a delay has passed since, the delay
//     doubling with every failure from `first_delay_ms` up to `max_delay_ms`.
// So parallel connections guess no faster than one. A success clears the
// pair (its owner drops the record), and every attempt waiting then goes at
// once: the right password always logs in, at the latest at its turn.
//
// The record is plain data; its owner keeps it under its own lock and calls
// these with the time in milliseconds of one steady clock.
#pragma once

#include <cstdint>

// How long an attempt that waits for others of its pair to end (rather than
// for a known time) waits before it asks again.
inline constexpr int64_t LOGIN_PACE_RECHECK_MS = 20;
// An attempt let through whose outcome never comes (its connection went
// away) stops counting this long after the pair's newest attempt started.
inline constexpr int64_t LOGIN_PACE_INFLIGHT_MS = 10000;

struct LoginPaceRule {
    int threshold;         // failures in a row before attempts are paced (at least 1)
    int64_t window_ms;     // a failure older than this no longer counts
    int64_t first_delay_ms;
    int64_t max_delay_ms;  // 0: attempts are never held back
};

struct LoginPace {
    int32_t streak;         // failures in a row
    int32_t inflight;       // attempts let through whose failure is not noted yet
    int64_t last_fail_ms;   // time of the newest failure
    int64_t last_start_ms;  // time the newest attempt was let through
    int64_t next_ms;        // a paced pair's next attempt goes no sooner
};

// Asks whether an attempt may be checked at now_ms: 0 when it may (it then
// counts as under way until its failure is noted or the pair is dropped),
// else how many milliseconds to wait before asking again.
int64_t login_pace_admit(LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
// Notes that an attempt let through failed at now_ms. (On a success the
// owner forgets the pair.)
void login_pace_failed(LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
// Notes that an attempt let through was never checked after all.
void login_pace_dropped(LoginPace* p, int64_t now_ms);
// True when the record holds nothing that would hold back a next attempt,
// so its owner may drop it.
bool login_pace_idle(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
// True while the pair's attempts are paced (such records are the last to be
// dropped when a bounded table needs room).
bool login_pace_active(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
