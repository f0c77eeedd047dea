// Pacing of login attempts for one record (a client address and user name
// pair, or a user name over all addresses), shared by the server and the
// router so that both slow password guessing the same way. It never refuses
// an attempt, it only tells it to wait:
//   - while the record has failed fewer than `threshold` times in a row
//     (failures more than `window_ms` apart start the count again), attempts
//     go at once, but no more at the same time than could bring it to the
//     threshold; the others ask again a moment later;
//   - from then on its attempts go one at a time: each waits until the one
//     before has failed and a delay has passed since, the delay doubling
//     with every failure from `first_delay_ms` up to `max_delay_ms`;
//   - with `max_wait_ms` set, no attempt waits longer than that from the
//     moment it first asked, whatever the others of its record do: then it
//     goes at once. So a right password is checked within that time even
//     while others guess under the same name from the same address (the
//     administrator on the local host), and a guesser gets at most one
//     guess per connection in that time.
// So parallel connections guess no faster than one until the bound, and no
// faster than one each per bound after it. A success clears a pair (its
// owner drops the record), and every attempt waiting then goes at once.
//
// The record is plain data; its owner keeps it under its own lock and calls
// these with the time in milliseconds of one steady clock.
#pragma once

#include <cstdint>

// How long an attempt that waits for others of its record to end (rather
// than for a known time) waits before it asks again.
inline constexpr int64_t LOGIN_PACE_RECHECK_MS = 20;
// An attempt let through whose outcome never comes (its connection went
// away) stops counting this long after the record's newest attempt started.
inline constexpr int64_t LOGIN_PACE_INFLIGHT_MS = 10000;

struct LoginPaceRule {
    int threshold;         // failures in a row before attempts are paced (at least 1)
    int64_t window_ms;     // a failure older than this no longer counts
    int64_t first_delay_ms;
    int64_t max_delay_ms;  // 0: attempts are never held back
    // The longest one attempt is held back, from its first ask (0: no bound).
    int64_t max_wait_ms = 0;
};

struct LoginPace {
    int32_t streak;         // failures in a row
    int32_t inflight;       // attempts let through whose failure is not noted yet
    int64_t last_fail_ms;   // time of the newest failure
    int64_t last_start_ms;  // time the newest attempt was let through
    int64_t next_ms;        // a paced record's next attempt goes no sooner
};

// How many milliseconds an attempt asking at now_ms must wait before it
// asks again (0: it may go); the record is not changed. The bound
// max_wait_ms is not applied here (see login_pace_bound).
int64_t login_pace_wait(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
// A wait cut to what is left of the rule's max_wait_ms for an attempt that
// first asked at asked_ms (0 once that has passed); a negative asked_ms
// means no bound.
int64_t login_pace_bound(int64_t wait_ms, const LoginPaceRule& rule, int64_t asked_ms,
                         int64_t now_ms);
// Notes that an attempt was let through at now_ms: it counts as under way
// until its failure is noted or it is dropped.
void login_pace_start(LoginPace* p, int64_t now_ms);
// Asks whether an attempt may be checked at now_ms: 0 when it may (it is
// then started), else how many milliseconds to wait before asking again.
// asked_ms is when this attempt first asked (for max_wait_ms); negative:
// now, and no bound.
int64_t login_pace_admit(LoginPace* p, const LoginPaceRule& rule, int64_t now_ms,
                         int64_t asked_ms = -1);
// Notes that an attempt let through failed at now_ms. (On a success the
// owner of a pair forgets it.)
void login_pace_failed(LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
// Notes that an attempt let through ended without a failure to count: it
// was never checked, or it succeeded where the record is not dropped.
void login_pace_dropped(LoginPace* p, int64_t now_ms);
// True when the record holds nothing that would hold back a next attempt,
// so its owner may drop it.
bool login_pace_idle(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
// True while the record's attempts are paced (such records are never dropped
// to make room in a bounded table).
bool login_pace_active(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms);
