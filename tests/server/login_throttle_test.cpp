// The login throttle's pacing: after five failures in a row of one (address,
// user) pair, or twenty of one user from any addresses, the attempts go one
// at a time, each after the one before failed and a delay passed, the delay
// doubling up to the cap; no attempt is ever refused nor held longer than
// the bound whatever others do, a success clears the pair and lets the
// waiting attempts go, every loopback address counts as one, and the tables
// stay bounded without letting a paced record go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/login_throttle.h"

namespace {

constexpr int64_t kT0 = 1000000;

// Asks for an attempt first at *t, and again whenever told to wait, until it
// may go; *t moves on by the waits. Their sum.
int64_t wait_turn(const char* addr, const char* user, int64_t* t) {
    const int64_t asked = *t;
    int64_t waited = 0;
    for (int64_t w; (w = login_throttle_admit_at(addr, user, asked, *t)) > 0; *t += w) waited += w;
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
        {"the same host through IPv6", "::ffff:10.0.0.1", "bob", 4000},
        {"the pair itself: the capped delay", "10.0.0.1", "bob", 4000},
    };
    for (const auto& r : rows) {
        int64_t at = t;
        EXPECT_EQ(wait_turn(r.addr, r.user, &at), r.wait) << r.label;
        login_throttle_dropped_at(r.addr, r.user, at);
    }

    // The right password at its turn: the pair is cleared.
    login_throttle_note_at("10.0.0.1", "bob", true, t + 4000);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", t + 4001, t + 4001), 0);
    login_throttle_reset();
}

// Attempts that arrive together: no more go unpaced than could reach the
// threshold, and once paced one at a time; the others are told to ask again
// (never refused). A success lets them all go.
TEST(LoginThrottle, SimultaneousAttemptsGoOneAtATime) {
    login_throttle_reset();
    std::vector<int64_t> waits;
    for (int i = 0; i < 7; i++)
        waits.push_back(login_throttle_admit_at("10.0.0.1", "bob", kT0, kT0));
    const int64_t again = LOGIN_PACE_RECHECK_MS;
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 0, 0, again, again}));
    // One of those under way never ran: one more may go. They were a pool of
    // one user logging in at once: the first success lets the others go.
    login_throttle_dropped_at("10.0.0.1", "bob", kT0 + 1);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", kT0, kT0 + 2), 0);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", kT0, kT0 + 3), again);
    login_throttle_note_at("10.0.0.1", "bob", true, kT0 + 5);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", kT0, kT0 + again), 0);

    int64_t t = kT0 + 1000;
    login_throttle_reset();
    guess_in_turn("10.0.0.1", "eve", 5, &t);
    t += 500;  // the turn after the fifth failure
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "eve", t, t), 0);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "eve", t, t), LOGIN_PACE_RECHECK_MS)
        << "a second attempt went while the first was under way";
    login_throttle_note_at("10.0.0.1", "eve", false, t + 10);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "eve", t + 100, t + 100), 910)
        << "the next turn comes the doubled delay after the failure";
    login_throttle_reset();
}

// Many guessers sharing the administrator's pair keep its turns taken (each
// failure moves the next turn on): an attempt that asks among them still
// goes once it has waited the bound, never later.
TEST(LoginThrottle, NoAttemptWaitsBeyondTheBound) {
    login_throttle_reset();
    int64_t t = kT0;
    guess_in_turn("127.0.0.1", "admin", 10, &t);
    const int64_t asked = t;
    while (login_throttle_admit_at("127.0.0.1", "admin", asked, t) > 0) {
        ASSERT_LT(t - asked, LOGIN_THROTTLE_MAX_WAIT_MS) << "the attempt is held past the bound";
        t += 100;
        // Meanwhile another guesser's attempt, let go by its own bound, fails.
        login_throttle_note_at("127.0.0.1", "admin", false, t);
    }
    EXPECT_EQ(t - asked, LOGIN_THROTTLE_MAX_WAIT_MS);
    login_throttle_reset();
}

// Guessing one user's password from many addresses, one guess each, is
// slowed once the user's failures reach their budget: every address then
// waits, other users do not.
TEST(LoginThrottle, UserBudgetSpansAddresses) {
    login_throttle_reset();
    int64_t t = kT0;
    for (int i = 0; i < LOGIN_THROTTLE_USER_FAILURES; i++) {
        const std::string addr = "10.0.1." + std::to_string(i + 1);
        EXPECT_EQ(wait_turn(addr.c_str(), "carol", &t), 0) << "guess " << i;
        login_throttle_note_at(addr.c_str(), "carol", false, t);
    }
    int64_t at = t;
    EXPECT_GT(wait_turn("10.0.2.1", "carol", &at), 0) << "a fresh address guessed unslowed";
    at = t;
    EXPECT_EQ(wait_turn("10.0.2.1", "dave", &at), 0);
    login_throttle_reset();
}

// Every loopback address is one: a local guesser spreading over 127.0.0.0/8
// is paced after five guesses in all, as from one address.
TEST(LoginThrottle, LoopbackAddressesAreOne) {
    const struct {
        const char* address;
        const char* counted;
    } rows[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.1"},
        {"127.255.255.254", "127.0.0.1"},
        {"::1", "127.0.0.1"},
        {"::ffff:127.0.0.9", "127.0.0.1"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"10.0.0.1", "10.0.0.1"},
        {"128.0.0.1", "128.0.0.1"},
        {"fe80::1", "fe80::1"},
        {"unknown", "unknown"},
    };
    for (const auto& r : rows) EXPECT_EQ(login_throttle_address(r.address), r.counted) << r.address;

    login_throttle_reset();
    int64_t t = kT0;
    for (int i = 0; i < LOGIN_THROTTLE_FAILURES; i++) {
        const std::string addr = "127.0.0." + std::to_string(i + 2);
        EXPECT_EQ(wait_turn(addr.c_str(), "admin", &t), 0) << "guess " << i;
        login_throttle_note_at(addr.c_str(), "admin", false, t);
    }
    int64_t at = t;
    EXPECT_GT(wait_turn("127.0.0.200", "admin", &at), 0) << "a sixth local guess went unslowed";
    login_throttle_reset();
}

// A table full of paced pairs lets none of them go for a newcomer: the
// newcomers share one record, paced like any pair, and the table stays
// bounded. Failures under ever new names are paced together too.
TEST(LoginThrottle, FullTableKeepsEveryPacedPair) {
    login_throttle_reset();
    const int64_t t = kT0;
    auto fail = [t](const std::string& addr, const std::string& user) {
        login_throttle_admit_at(addr.c_str(), user.c_str(), t, t);
        login_throttle_note_at(addr.c_str(), user.c_str(), false, t);
    };
    auto addr_of = [](size_t i) {
        return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
               std::to_string(i & 255);
    };
    for (size_t i = 0; i < LOGIN_THROTTLE_MAX_PAIRS; i++)
        for (int k = 0; k < LOGIN_THROTTLE_FAILURES; k++) fail(addr_of(i), "u" + std::to_string(i));
    for (int i = 0; i < 100; i++) fail("192.168.0.1", "new" + std::to_string(i));
    EXPECT_LE(login_throttle_pairs(), LOGIN_THROTTLE_MAX_PAIRS);
    EXPECT_LE(login_throttle_users(), LOGIN_THROTTLE_MAX_USERS);
    size_t let_go = 0;
    for (size_t i = 0; i < LOGIN_THROTTLE_MAX_PAIRS; i++) {
        const std::string user = "u" + std::to_string(i);
        if (login_throttle_admit_at(addr_of(i).c_str(), user.c_str(), t, t) == 0) let_go++;
    }
    EXPECT_EQ(let_go, 0u) << "paced pairs were dropped to make room";
    EXPECT_GT(login_throttle_admit_at("192.168.0.2", "another", t, t), 0)
        << "a newcomer to the full table guessed unslowed";
    login_throttle_reset();
}

// What stops counting with time: failures a window apart, and attempts whose
// outcome never came (their connection went away).
TEST(LoginThrottle, OldFailuresAndLostAttemptsStopCounting) {
    login_throttle_reset();
    int64_t t = kT0;
    guess_in_turn("10.0.0.1", "bob", 6, &t);
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", t + 999, t + 999), 1)
        << "the pair is paced";
    const int64_t later = t + LOGIN_THROTTLE_WINDOW_SECONDS * 1000;
    EXPECT_EQ(login_throttle_admit_at("10.0.0.1", "bob", later, later), 0)
        << "a window after the last failure";

    for (int i = 0; i < 5; i++) login_throttle_admit_at("10.0.0.3", "carol", kT0, kT0);
    EXPECT_GT(login_throttle_admit_at("10.0.0.3", "carol", kT0 + 1, kT0 + 1), 0);
    const int64_t lost = kT0 + LOGIN_PACE_INFLIGHT_MS + 1;
    EXPECT_EQ(login_throttle_admit_at("10.0.0.3", "carol", lost, lost), 0)
        << "attempts never answered hold the pair back for ever";
    login_throttle_reset();
}

}  // namespace
