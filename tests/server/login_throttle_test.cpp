// The login throttle's pacing: after five failures in a row of one (address,
// user) pair, that pair's attempts go one at a time, each after the one
// before failed and a delay passed, the delay doubling up to the cap; no
// attempt is ever refused, a success clears the pair and lets the waiting
// attempts go, other pairs go on, and the table stays bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/login_throttle.h"

namespace {

constexpr int64_t kT0 = 1000000;

// Asks for an attempt at *t, and again whenever told to wait, until it may
// go; *t moves on by the waits. Their sum.
int64_t wait_turn(const char* addr, const char* user, int64_t* t) {
    int64_t waited = 0;
    for (int64_t w; (w = login_throttle_admit_at(addr, user, *t)) > 0; *t += w) waited += w;
    return waited;
}

// One guesser: each attempt waits for its turn and fails there; the next
// comes at once. The waits it had.
std::vector<int64_t> guess_in_turn(const char* addr, const char* user, int attempts, int64_t* t) {
    std::vector<int64_t> waits;
    for (int i = 0; i < attempts; i++) {
        waits.push_back(wait_turn(addr, user, t));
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
        int64_t wait;
    } rows[] = {
        {"other user, same address", "10.0.0.1", "alice", 0},
        {"same user, other address", "10.0.0.2", "bob", 0},
        {"user name is not a prefix key", "10.0.0.1", "bo", 0},
        {"the pair itself: the capped delay", "10.0.0.1", "bob", 4000},
    };
    for (const auto& r : rows) {
        int64_t at = t;
        EXPECT_EQ(wait_turn(r.addr, r.user, &at), r.wait) << r.label;
    }

    // The right password at its turn: the pair is cleared.
    login_throttle_note_at("10.0.0.1", "bob", true, t + 4000);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", t + 4001), 0);
    login_throttle_reset();
}

// Attempts that arrive together: no more go unpaced than could reach the
// threshold, and once paced one at a time; the others are told to ask again
// (never refused). A success lets them all go.
TEST(LoginThrottle, SimultaneousAttemptsGoOneAtATime) {
    login_throttle_reset();
    std::vector<int64_t> waits;
    for (int i = 0; i < 7; i++) waits.push_back(login_throttle_admit_at("10.0.0.1", "bob", kT0));
    const int64_t again = LOGIN_PACE_RECHECK_MS;
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 0, 0, again, again}));
    // One of those under way never ran (its Job could not be queued): one
    // more may go. They were a pool of one user logging in at once: the
    // first success lets the others go.
    login_throttle_dropped_at("10.0.0.1", "bob", kT0 + 1);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", kT0 + 2), 0);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", kT0 + 3), again);
    login_throttle_note_at("10.0.0.1", "bob", true, kT0 + 5);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", kT0 + again), 0);

    int64_t t = kT0 + 1000;
    login_throttle_reset();
    guess_in_turn("10.0.0.1", "eve", 5, &t);
    t += 500;  // the turn after the fifth failure
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "eve", t), 0);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "eve", t), LOGIN_PACE_RECHECK_MS)
        << "a second attempt went while the first was under way";
    login_throttle_note_at("10.0.0.1", "eve", false, t + 10);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "eve", t + 100), 910)
        << "the next turn comes the doubled delay after the failure";
    login_throttle_reset();
}

// What stops counting with time: failures a window apart, and attempts whose
// outcome never came (their connection went away).
TEST(LoginThrottle, OldFailuresAndLostAttemptsStopCounting) {
    login_throttle_reset();
    int64_t t = kT0;
    guess_in_turn("10.0.0.1", "bob", 6, &t);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", t + 999), 1) << "the pair is paced";
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", t + LOGIN_THROTTLE_WINDOW_SECONDS * 1000),
              0)
        << "a window after the last failure";

    for (int i = 0; i < 5; i++) login_throttle_admit_at("10.0.0.3", "carol", kT0);
    EXPECT_GT(login_throttle_admit_at("10.0.0.3", "carol", kT0 + 1), 0);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.3", "carol", kT0 + LOGIN_PACE_INFLIGHT_MS + 1), 0)
        << "attempts never answered hold the pair back for ever";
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
