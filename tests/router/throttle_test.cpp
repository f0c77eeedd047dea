// The login throttle's table: when every slot is taken, a new pair takes
// over the slot of the oldest failure among the pairs not paced, so failures
// under ever new user names cannot push a paced pair out of its pace.
#include <gtest/gtest.h>

#include <string>

#include "backend/router_auth.h"
#include "base/router_wire.h"

TEST(RouterThrottleTable, NewPairsDoNotPushPacedPairsOut) {
    const LoginPaceRule rule{3, 60000, 500, 5000};
    const int64_t now = router_steady_ms();
    KyMutexLock g(g_auth_throttle_lock);
    AuthThrottleEntry* paced = auth_throttle_find_entry_locked("10.0.0.1|admin", 1, rule, now);
    ASSERT_NE(paced, nullptr);
    for (int i = 0; i < rule.threshold; i++) login_pace_failed(&paced->pace, rule, now);
    paced->last_failure = now - 1000;  // the oldest failure of all
    AuthThrottleEntry* open_old = auth_throttle_find_entry_locked("10.0.0.1|old", 1, rule, now);
    open_old->last_failure = now - 500;
    for (int i = 2; i < ROUTER_AUTH_THROTTLE_SLOTS; i++)
        auth_throttle_find_entry_locked(("10.0.0.1|u" + std::to_string(i)).c_str(), 1, rule, now);

    // The table is full: the next pairs take the slots of pairs not paced.
    auth_throttle_find_entry_locked("10.0.0.1|fresh1", 1, rule, now);
    EXPECT_EQ(auth_throttle_find_entry_locked("10.0.0.1|old", 0, rule, now), nullptr);
    for (int i = 0; i < 100; i++)
        auth_throttle_find_entry_locked(("10.0.0.1|n" + std::to_string(i)).c_str(), 1, rule, now);
    AuthThrottleEntry* still = auth_throttle_find_entry_locked("10.0.0.1|admin", 0, rule, now);
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(login_pace_admit(&still->pace, rule, now), 500) << "the pair's pace was lost";
}
