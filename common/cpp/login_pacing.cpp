// Pacing of login attempts per pair (see login_pacing.h).
#include "login_pacing.h"

#include <algorithm>

namespace {

int threshold_of(const LoginPaceRule& r) { return r.threshold < 1 ? 1 : r.threshold; }

// The failures in a row that still count at now_ms.
int32_t streak_at(const LoginPace* p, const LoginPaceRule& r, int64_t now_ms) {
    return p->streak > 0 && now_ms - p->last_fail_ms < r.window_ms ? p->streak : 0;
}

int32_t outstanding_at(const LoginPace* p, int64_t now_ms) {
    return p->outstanding > 0 && now_ms - p->last_admit_ms < LOGIN_PACE_OUTSTANDING_MS
               ? p->outstanding
               : 0;
}

// The wait between two turns after that many failures in a row.
int64_t delay_after(const LoginPaceRule& r, int64_t failures) {
    if (r.max_delay_ms <= 0 || failures < threshold_of(r)) return 0;
    int64_t d = std::max<int64_t>(1, r.first_delay_ms);
    for (int64_t i = threshold_of(r); i < failures && d < r.max_delay_ms; i++) d *= 2;
    return std::min(d, r.max_delay_ms);
}

}  // namespace

int64_t login_pace_admit(LoginPace* p, const LoginPaceRule& rule, int64_t now_ms) {
    p->streak = streak_at(p, rule, now_ms);
    p->outstanding = outstanding_at(p, now_ms);
    // Attempts still out count as failures: the turn of this one is set
    // before theirs are known.
    const int64_t ahead = static_cast<int64_t>(p->streak) + p->outstanding;
    if (p->outstanding < INT32_MAX) p->outstanding++;
    p->last_admit_ms = now_ms;
    const int64_t turn = ahead < threshold_of(rule) ? now_ms : std::max(now_ms, p->next_ms);
    p->next_ms = std::max(p->next_ms, turn + delay_after(rule, ahead + 1));
    return turn - now_ms;
}

void login_pace_failed(LoginPace* p, const LoginPaceRule& rule, int64_t now_ms) {
    p->streak = streak_at(p, rule, now_ms);
    p->outstanding = outstanding_at(p, now_ms);
    if (p->outstanding > 0) p->outstanding--;
    if (p->streak < INT32_MAX) p->streak++;
    p->last_fail_ms = now_ms;
    p->next_ms = std::max(p->next_ms, now_ms + delay_after(rule, p->streak));
}

bool login_pace_idle(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms) {
    return streak_at(p, rule, now_ms) == 0 && outstanding_at(p, now_ms) == 0 &&
           p->next_ms <= now_ms;
}

bool login_pace_active(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms) {
    return streak_at(p, rule, now_ms) >= threshold_of(rule) || p->next_ms > now_ms;
}
