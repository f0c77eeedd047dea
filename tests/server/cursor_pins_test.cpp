// Cursor pin registry: tokens, slot exhaustion and reuse, time-out rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/stats.h"
#include "storage/table/cursor_pins.h"

namespace {

// The registry is a global, so every test clears all of its pin slots, restarts tokens at 1 and
// turns both time limits off so that no pin expires on its own.
class CursorPins : public ::testing::Test {
  protected:
    void SetUp() override {
        config_reset_defaults();
        g_cfg.cursor_idle_timeout_seconds = 0;
        g_cfg.cursor_max_lifetime_seconds = 0;
        memset(g_cursor_registry.pins, 0, sizeof g_cursor_registry.pins);
        g_cursor_registry.next_token = 1;
    }
};

// Tokens are handed out in order starting at 1. The locked helper returns the current counter and
// then advances it, skipping 0 after UINT64_MAX, which is why 0 can mean "no token"; it must run
// while g_cursor_registry.lock is held.
TEST_F(CursorPins, TokensStartAtOneAndSkipZeroOnWrap) {
    char err[128];
    uint64_t a = 0, b = 0;
    ASSERT_EQ(cursor_registry_register("t", 5, 10, &a, err, sizeof err), 0);
    ASSERT_EQ(cursor_registry_register("t", 6, 10, &b, err, sizeof err), 0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    KyMutexLock g(g_cursor_registry.lock);
    g_cursor_registry.next_token = UINT64_MAX;
    EXPECT_EQ(cursor_registry_next_token_locked(), UINT64_MAX);
    EXPECT_EQ(cursor_registry_next_token_locked(), 1u);
}

// An empty table name or a null token pointer is refused. Once all CURSOR_PIN_SLOTS slots are
// full, the next registration fails and writes 0 into the token. Slots fill from 0, so freeing the
// eleventh token opens slot 10, and the next pin goes there.
TEST_F(CursorPins, RegisterRefusesBadInputAndFullRegistry) {
    char err[128];
    uint64_t tok = 99;
    EXPECT_EQ(cursor_registry_register("", 1, 0, &tok, err, sizeof err), -1);
    EXPECT_STREQ(err, "invalid cursor pin");
    EXPECT_EQ(cursor_registry_register("t", 1, 0, nullptr, err, sizeof err), -1);

    std::vector<uint64_t> tokens(CURSOR_PIN_SLOTS);
    for (int i = 0; i < CURSOR_PIN_SLOTS; ++i)
        ASSERT_EQ(cursor_registry_register("t", 1, 0, &tokens[i], err, sizeof err), 0);
    EXPECT_EQ(cursor_registry_register("t", 1, 0, &tok, err, sizeof err), -1);
    EXPECT_STREQ(err, "too many active cursor snapshots");
    EXPECT_EQ(tok, 0u);

    cursor_registry_unregister(tokens[10]);
    EXPECT_EQ(cursor_registry_token_active(tokens[10]), 0);
    ASSERT_EQ(cursor_registry_register("u", 3, 0, &tok, err, sizeof err), 0);
    EXPECT_EQ(g_cursor_registry.pins[10].pin_token, tok);  // the freed slot is taken
}

// The arguments are table, snapshot sequence and memory bytes. Per-table stats count only pins
// whose name matches exactly and report the lowest snapshot among them; the registry-wide stats
// add up memory, here 100 + 50 + 1 = 151. Killing a token returns 1 once and 0 after it is gone.
TEST_F(CursorPins, PinStatsCountOnlyThatTableAndGiveLowestSnapshot) {
    char err[128];
    uint64_t t1, t2, t3;
    ASSERT_EQ(cursor_registry_register("sales__t", 40, 100, &t1, err, sizeof err), 0);
    ASSERT_EQ(cursor_registry_register("sales__t", 30, 50, &t2, err, sizeof err), 0);
    ASSERT_EQ(cursor_registry_register("other", 10, 1, &t3, err, sizeof err), 0);
    int count = -1;
    uint64_t lowest = 0;
    EXPECT_EQ(cursor_table_pin_stats("sales__t", &count, &lowest), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(lowest, 30u);
    EXPECT_EQ(cursor_table_pin_stats("nothing", &count, &lowest), 0);
    EXPECT_EQ(count, 0);
    uint64_t mem = 0;
    int64_t age = -1;
    cursor_registry_stats(&count, &mem, &lowest, &age);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(mem, 151u);
    EXPECT_EQ(lowest, 10u);
    EXPECT_GE(age, 0);
    EXPECT_EQ(cursor_registry_kill_token(t3), 1);
    EXPECT_EQ(cursor_registry_kill_token(t3), 0);
    // t1 was the first pin registered, so it sits in pins[0]; update_state stores the cursor id,
    // table and offset there and stamps the time of the fetch.
    cursor_registry_update_state(t1, 7, "t", 20, 5);
    EXPECT_EQ(g_cursor_registry.pins[0].cursor_id, 7u);
    EXPECT_STREQ(g_cursor_registry.pins[0].table, "t");
    EXPECT_EQ(g_cursor_registry.pins[0].offset, 5);
    EXPECT_GT(g_cursor_registry.pins[0].last_fetch_at, 0);
}

// Lifetime is checked before idle time; 0 turns either limit off. A pin that was never fetched
// (fetched 0) counts as idle since it was opened, and a clock that went back, with now before
// opened, never expires it. The reason is left empty when the pin has not expired.
TEST_F(CursorPins, TimeoutRules) {
    struct Case {
        const char* name;
        int life, idle;
        int64_t opened, fetched, now;
        int expired;
        const char* reason;
    } cases[] = {
        {"both limits off", 0, 0, 100, 0, 100000, 0, ""},
        {"lifetime wins over idle", 60, 300, 1000, 1060, 1061, 1, "max_lifetime_timeout"},
        {"never fetched is idle since open", 0, 300, 1000, 0, 1300, 1, "idle_timeout"},
        {"recent fetch keeps it", 0, 300, 1000, 1200, 1300, 0, ""},
        {"clock went back", 60, 300, 2000, 0, 1000, 0, ""},
    };
    for (const Case& c : cases) {
        g_cfg.cursor_max_lifetime_seconds = c.life;
        g_cfg.cursor_idle_timeout_seconds = c.idle;
        char reason[32] = "x";
        int64_t age = -1, idle = -1;
        EXPECT_EQ(
            cursor_timeout_check(c.opened, c.fetched, c.now, reason, sizeof reason, &age, &idle),
            c.expired)
            << c.name;
        EXPECT_STREQ(reason, c.reason) << c.name;
    }
}

// The return value is how many pins were cleared; pin 0 alone is moved 1000 seconds into the past,
// so only it passes the 600-second lifetime.
TEST_F(CursorPins, ExpiryClearsOnlyTimedOutPins) {
    char err[128];
    uint64_t old_tok, new_tok;
    ASSERT_EQ(cursor_registry_register("t", 1, 0, &old_tok, err, sizeof err), 0);
    ASSERT_EQ(cursor_registry_register("t", 2, 0, &new_tok, err, sizeof err), 0);
    EXPECT_EQ(cursor_registry_expire_timed_out(), 0);  // both limits off
    g_cursor_registry.pins[0].opened_at -= 1000;
    g_cfg.cursor_max_lifetime_seconds = 600;
    EXPECT_EQ(cursor_registry_expire_timed_out(), 1);
    EXPECT_EQ(cursor_registry_token_active(old_tok), 0);
    EXPECT_EQ(cursor_registry_token_active(new_tok), 1);
}

// Keys of two short texts, accounted, as an open cursor holds them.
std::shared_ptr<CursorKeys> two_keys() {
    // Each text is stored with its terminating zero: "a\0" and "bb\0" make 5 bytes, and the second
    // text starts at offset 2.
    char err[64];
    CursorKeysBuilder b;
    EXPECT_EQ(b.add("a", err, sizeof err), 0);
    EXPECT_EQ(b.add("bb", err, sizeof err), 0);
    std::shared_ptr<CursorKeys> keys = b.finish(err, sizeof err);
    EXPECT_TRUE(keys);
    cursor_keys_account(keys.get());
    return keys;
}

// A pin's keys are charged until the last holder lets go: a kill while a
// fetch reads them frees them when that read ends, not under it. The share
// counts one user under any spelling of the name.
TEST_F(CursorPins, KeysStayWhileReadAndOwnersShareByName) {
    char err[256];
    const uint64_t before = mem_current();
    std::shared_ptr<CursorKeys> keys = two_keys();
    const uint64_t charge = keys->charge;
    EXPECT_EQ(keys->bytes, 5u);
    EXPECT_EQ(keys->count, 2);
    // A 1% share of 150 charges allows less than two of these key sets per user. "ANN" is counted
    // as the same user as "ann" and is refused, while "bob" fits.
    g_cfg.cursor_user_share_percent = 1;
    g_cfg.memory_limit_bytes = 150 * charge;  // room for one and a half
    uint64_t tok = 0, other = 0;
    ASSERT_EQ(cursor_registry_register_keys("t", 1, "ann", std::move(keys), &tok, err, sizeof err),
              0)
        << err;
    EXPECT_EQ(mem_current(), before + charge);
    EXPECT_EQ(g_cursor_registry.pins[0].memory_bytes, charge);
    EXPECT_EQ(cursor_registry_register_keys("t", 1, "ANN", two_keys(), &other, err, sizeof err),
              -1);
    EXPECT_EQ(std::string(err).rfind("cursor would exceed the per-user cursor share (0 MiB, 1% "
                                     "of the memory the rows and the other users' cursors leave)",
                                     0),
              0u)
        << err;
    EXPECT_EQ(mem_current(), before + charge);  // the refused keys are freed
    ASSERT_EQ(cursor_registry_register_keys("t", 1, "bob", two_keys(), &other, err, sizeof err), 0)
        << err;
    cursor_registry_unregister(other);
    EXPECT_EQ(mem_current(), before + charge);

    // held shares ownership of the keys. Killing the pin removes it from the registry but leaves
    // the memory charged until held is released.
    std::shared_ptr<const CursorKeys> held = cursor_registry_keys(tok);
    ASSERT_TRUE(held);
    EXPECT_STREQ(held->text + 2, "bb");
    EXPECT_EQ(cursor_registry_kill_token(tok), 1);
    EXPECT_FALSE(cursor_registry_keys(tok));
    EXPECT_EQ(mem_current(), before + charge);
    held.reset();
    EXPECT_EQ(mem_current(), before);
}

}  // namespace
