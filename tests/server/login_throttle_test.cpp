// The login throttle's pacing: after five failures in a row of one (address,
// user) pair, each attempt of that pair waits for a turn of its own, the gap
// doubling up to the cap; no attempt is ever refused, a success clears the
// pair, other pairs go on, and the table stays bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/login_throttle.h"

namespace {

constexpr int64_t kT0 = 1000000;

// One guesser: an attempt that arrives, waits for its turn and fails there;
// the next arrives at once. The waits it was given.
std::vector<int64_t> guess_in_turn(const char* addr, const char* user, int attempts, int64_t* t) {
    std::vector<int64_t> waits;
    for (int i = 0; i < attempts; i++) {
        int64_t wait = login_throttle_admit_at(addr, user, *t);
        waits.push_back(wait);
        *t += wait;
        login_throttle_note_at(addr, user, false, *t);
    }
    return waits;
}

TEST(LoginThrottle, PacesTheFailingPairWithoutRefusing) {
    login_throttle_reset();
    int64_t t = kT0;
    EXPECT_EQ(guess_in_turn("10.0.0.1", "bob", 10, &t),
              (std::vector<int64_t>{0, 0, 0, 0, 0, 500, 1000, 2000, 4000, 4000}));

    const struct {
        const char* label;
        const char* addr;
        const char* user;
        int64_t after;  // ms after the last failure
        int64_t wait;
    } rows[] = {
        {"other user, same address", "10.0.0.1", "alice", 0, 0},
        {"same user, other address", "10.0.0.2", "bob", 0, 0},
        {"user name is not a prefix key", "10.0.0.1", "bo", 0, 0},
        {"the pair itself, at once: the capped gap", "10.0.0.1", "bob", 0, 4000},
    };
    for (const auto& r : rows)
        EXPECT_EQ(login_throttle_admit_at(r.addr, r.user, t + r.after), r.wait) << r.label;

    // The right password at its turn: the pair is cleared.
    login_throttle_note_at("10.0.0.1", "bob", true, t + 4000);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", t + 4001), 0);
    login_throttle_reset();
}

// Attempts that arrive together are served one at a time, each turn set as
// if those before it failed: parallel connections guess no faster than one.
TEST(LoginThrottle, SimultaneousAttemptsTakeTurns) {
    login_throttle_reset();
    std::vector<int64_t> waits;
    for (int i = 0; i < 9; i++) waits.push_back(login_throttle_admit_at("10.0.0.1", "bob", kT0));
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 0, 0, 500, 1500, 3500, 7500}));
    login_throttle_reset();
}

// What stops counting with time: failures a window apart, and attempts whose
// outcome never came (their connection went away).
TEST(LoginThrottle, OldFailuresAndLostAttemptsStopCounting) {
    login_throttle_reset();
    int64_t t = kT0;
    guess_in_turn("10.0.0.1", "bob", 6, &t);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", t + 999), 1000 - 999)
        << "the pair is paced";
    t += 1000;
    login_throttle_note_at("10.0.0.1", "bob", false, t);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", t + LOGIN_THROTTLE_WINDOW_SECONDS * 1000),
              0)
        << "a window after the last failure";

    for (int i = 0; i < 8; i++) login_throttle_admit_at("10.0.0.3", "carol", kT0);
    EXPECT_GT(login_throttle_admit_at("10.0.0.3", "carol", kT0 + 1), 0);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.3", "carol", kT0 + 60000), 0)
        << "attempts never answered keep the pair paced for ever";
    login_throttle_reset();
}

// A flood of failures under ever new names keeps the table bounded and does
// not push a paced pair out, which would let its guessing start afresh.
TEST(LoginThrottle, TableIsBoundedAndKeepsPacedPairs) {
    login_throttle_reset();
    int64_t t = kT0;
    guess_in_turn("10.0.0.9", "admin", 7, &t);
    for (size_t i = 0; i < LOGIN_THROTTLE_MAX_PAIRS + 100; i++) {
        std::string user = "u" + std::to_string(i);
        login_throttle_admit_at("10.0.0.8", user.c_str(), t);
        login_throttle_note_at("10.0.0.8", user.c_str(), false, t);
    }
    EXPECT_LE(login_throttle_pairs(), LOGIN_THROTTLE_MAX_PAIRS);
    EXPECT_GT(login_throttle_admit_at("10.0.0.9", "admin", t), 0) << "the paced pair was dropped";
    login_throttle_reset();
}

}  // namespace
