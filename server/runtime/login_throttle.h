// Login throttle: attempts are paced (the rule of login_pacing.h) per pair of
// client address and user name, and per user name over all addresses.
//   - A pair: after LOGIN_THROTTLE_FAILURES failures in a row (a failure
//     more than LOGIN_THROTTLE_WINDOW_SECONDS after the one before starts the
//     count again), the pair's attempts go one at a time, each after the one
//     before has failed and a delay has passed, the delay doubling from
//     LOGIN_THROTTLE_FIRST_DELAY_MS with every failure up to
//     LOGIN_THROTTLE_MAX_DELAY_MS. Every loopback address (127.0.0.0/8, ::1
//     and their mapped forms) counts as one address, so a local guesser gains
//     nothing by spreading over them.
//   - A user: after LOGIN_THROTTLE_USER_FAILURES failures in a row of the
//     user from any addresses, the user's attempts from every address are
//     paced the same way, so guessing one user's password from many
//     addresses stays slowed. A success does not clear the user's count; it
//     runs out a window after the last failure.
// No attempt is refused, and none waits longer than
// LOGIN_THROTTLE_MAX_WAIT_MS from its first ask, whatever others do: the
// administrator on the local host, who shares its pair with any local
// process, gets in within that time while others guess, and each guesser's
// connection gets at most one guess per that time. A successful login clears
// its pair and lets the attempts waiting in it go.
//
// The wait is not served here: the caller parks the connection in the event
// set until it is to ask again (runtime/conn_events.h), so no worker sleeps.
//
// The tables are guarded by one leaf lock, held only around a lookup or an
// update, never while a password is hashed. Each holds at most
// LOGIN_THROTTLE_MAX_PAIRS pairs (LOGIN_THROTTLE_MAX_USERS users): records
// with nothing left to slow go first, then records not paced; a paced record
// is never dropped. When only paced records are left, a new pair (or user)
// is counted in one record shared by all that found no room, which is paced
// like any other, so flooding the table buys no unslowed guesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "login_pacing.h"

inline constexpr int LOGIN_THROTTLE_FAILURES = 5;
inline constexpr int LOGIN_THROTTLE_USER_FAILURES = 20;
inline constexpr int64_t LOGIN_THROTTLE_WINDOW_SECONDS = 60;
inline constexpr int64_t LOGIN_THROTTLE_FIRST_DELAY_MS = 500;
inline constexpr int64_t LOGIN_THROTTLE_MAX_DELAY_MS = 4000;
inline constexpr int64_t LOGIN_THROTTLE_MAX_WAIT_MS = LOGIN_THROTTLE_MAX_DELAY_MS;
inline constexpr size_t LOGIN_THROTTLE_MAX_PAIRS = 65536;
inline constexpr size_t LOGIN_THROTTLE_MAX_USERS = 65536;

// The throttle's clock, in monotonic milliseconds.
int64_t login_throttle_now_ms();
// Asks for an attempt of the pair that first asked at asked_ms (the
// throttle's clock): 0 when its password may be checked now (the outcome is
// then to be noted), else how many milliseconds to wait before asking again.
int64_t login_throttle_admit(const char* address, const char* user, int64_t asked_ms);
// Records the outcome of an attempt that was let through.
void login_throttle_note(const char* address, const char* user, bool succeeded);
// Records that an attempt let through was not checked after all.
void login_throttle_dropped(const char* address, const char* user);
// The same three with the clock given (for tests).
int64_t login_throttle_admit_at(const char* address, const char* user, int64_t asked_ms,
                                int64_t now_ms);
void login_throttle_note_at(const char* address, const char* user, bool succeeded, int64_t now_ms);
void login_throttle_dropped_at(const char* address, const char* user, int64_t now_ms);
// The address as the throttle counts it: any loopback address is
// "127.0.0.1", an IPv4 address mapped into IPv6 is the IPv4 address.
std::string login_throttle_address(const char* address);
// Pairs and users in the tables, and forgetting them all (for tests).
size_t login_throttle_pairs();
size_t login_throttle_users();
void login_throttle_reset();
