// Login throttle: attempts are paced per pair of client address and user
// name (the rule of login_pacing.h). After LOGIN_THROTTLE_FAILURES failures
// in a row of one pair (a failure more than LOGIN_THROTTLE_WINDOW_SECONDS
// after the one before starts the count again), the pair's attempts go one
// at a time, each after the one before has failed and a delay has passed,
// the delay doubling from LOGIN_THROTTLE_FIRST_DELAY_MS with every failure up
// to LOGIN_THROTTLE_MAX_DELAY_MS. No attempt is refused, so the right
// password always logs in, at its turn; a successful login clears the pair
// and lets every waiting attempt go. Other pairs, the same user from another
// address or another user from the same address, are not affected.
//
// The wait is not served here: the caller parks the connection in the event
// set until it is to ask again (runtime/conn_events.h), so no worker sleeps.
//
// The table is guarded by its own leaf lock, held only around a lookup or an
// update, never while a password is hashed. It holds at most
// LOGIN_THROTTLE_MAX_PAIRS pairs: pairs with nothing left to slow go first,
// then pairs whose attempts are not paced, and only then paced ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "login_pacing.h"

inline constexpr int LOGIN_THROTTLE_FAILURES = 5;
inline constexpr int64_t LOGIN_THROTTLE_WINDOW_SECONDS = 60;
inline constexpr int64_t LOGIN_THROTTLE_FIRST_DELAY_MS = 500;
inline constexpr int64_t LOGIN_THROTTLE_MAX_DELAY_MS = 4000;
inline constexpr size_t LOGIN_THROTTLE_MAX_PAIRS = 65536;

// Asks for an attempt of the pair: 0 when its password may be checked now
// (the outcome is then to be noted), else how many milliseconds to wait
// before asking again.
int64_t login_throttle_admit(const char* address, const char* user);
// Records the outcome of an attempt that was let through.
void login_throttle_note(const char* address, const char* user, bool succeeded);
// Records that an attempt let through was not checked after all (its Job
// could not be queued).
void login_throttle_dropped(const char* address, const char* user);
// The same three with the clock given, in monotonic milliseconds (for tests).
int64_t login_throttle_admit_at(const char* address, const char* user, int64_t now_ms);
void login_throttle_note_at(const char* address, const char* user, bool succeeded, int64_t now_ms);
void login_throttle_dropped_at(const char* address, const char* user, int64_t now_ms);
// Pairs in the table, and forgetting them all (for tests).
size_t login_throttle_pairs();
void login_throttle_reset();
