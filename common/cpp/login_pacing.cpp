// Pacing of login attempts per record (see login_pacing.h).
#include "login_pacing.h"

#include <algorithm>

namespace {

// Any threshold below 1 counts as 1, so with such a rule the very first failure already starts
// pacing.
int threshold_of(const LoginPaceRule& r) { return r.threshold < 1 ? 1 : r.threshold; }

// The failures in a row that still count at now_ms.
int32_t streak_at(const LoginPace* p, const LoginPaceRule& r, int64_t now_ms) {
    // A streak lapses once the newest failure is window_ms old. For example, with window 60000 and
    // a failure at 1000, the streak still counts at 60999 and reads 0 at 61000.
    return p->streak > 0 && now_ms - p->last_fail_ms < r.window_ms ? p->streak : 0;
}

int32_t inflight_at(const LoginPace* p, int64_t now_ms) {
    // Every attempt under way expires together, LOGIN_PACE_INFLIGHT_MS after the newest start,
    // because only one start time is kept.
    return p->inflight > 0 && now_ms - p->last_start_ms < LOGIN_PACE_INFLIGHT_MS ? p->inflight
                                                                                 : 0;
}

// The wait after that many failures in a row.
int64_t delay_after(const LoginPaceRule& r, int64_t failures) {
    // Take threshold 3, first 100 and max 1000. Then 2 failures give 0, 3 give 100, 4 give 200, 5
    // give 400, 6 give 800, and 7 give 1600, which is cut to 1000. The loop stops once d reaches
    // the max, so d cannot overflow.
    if (r.max_delay_ms <= 0 || failures < threshold_of(r)) return 0;
    int64_t d = std::max<int64_t>(1, r.first_delay_ms);
    for (int64_t i = threshold_of(r); i < failures && d < r.max_delay_ms; i++) d *= 2;
    return std::min(d, r.max_delay_ms);
}

}  // namespace

int64_t login_pace_wait(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms) {
    if (rule.max_delay_ms <= 0) return 0;
    const int32_t streak = streak_at(p, rule, now_ms);
    const int32_t inflight = inflight_at(p, now_ms);
    const int threshold = threshold_of(rule);
    if (streak < threshold) {
        // Each attempt under way may still fail: together they must not
        // pass the threshold unpaced.
        return streak + inflight >= threshold ? LOGIN_PACE_RECHECK_MS : 0;
    }
    // Once paced, an attempt under way holds all others back, even after next_ms, so attempts go
    // one at a time.
    if (inflight > 0) return LOGIN_PACE_RECHECK_MS;
    return now_ms < p->next_ms ? p->next_ms - now_ms : 0;
}

int64_t login_pace_bound(int64_t wait_ms, const LoginPaceRule& rule, int64_t asked_ms,
                         int64_t now_ms) {
    if (wait_ms <= 0 || rule.max_wait_ms <= 0 || asked_ms < 0) return wait_ms;
    // Say asked_ms is 1000, max_wait 5000 and now 4000. Then left is 2000, and a wait of 3000 is
    // cut to 2000. At 6000 left is -1000, so the attempt goes at once.
    const int64_t left = asked_ms + rule.max_wait_ms - now_ms;
    return left <= 0 ? 0 : std::min(wait_ms, left);
}

void login_pace_start(LoginPace* p, int64_t now_ms) {
    // Counts that have expired are cleared before adding one. The new last_start_ms also extends
    // the life of the others.
    p->inflight = inflight_at(p, now_ms);
    if (p->inflight < INT32_MAX) p->inflight++;
    p->last_start_ms = now_ms;
}

int64_t login_pace_admit(LoginPace* p, const LoginPaceRule& rule, int64_t now_ms,
                         int64_t asked_ms) {
    const int64_t wait = login_pace_bound(login_pace_wait(p, rule, now_ms), rule, asked_ms, now_ms);
    if (wait > 0) return wait;
    login_pace_start(p, now_ms);
    return 0;
}

void login_pace_failed(LoginPace* p, const LoginPaceRule& rule, int64_t now_ms) {
    // The streak restarts from 0 before this failure is added if the window has already lapsed.
    p->streak = streak_at(p, rule, now_ms);
    p->inflight = inflight_at(p, now_ms);
    if (p->inflight > 0) p->inflight--;
    if (p->streak < INT32_MAX) p->streak++;
    p->last_fail_ms = now_ms;
    // next_ms is measured from this failure, so the delay doubles for each failure in the streak.
    p->next_ms = now_ms + delay_after(rule, p->streak);
}

void login_pace_dropped(LoginPace* p, int64_t now_ms) {
    p->inflight = inflight_at(p, now_ms);
    if (p->inflight > 0) p->inflight--;
}

bool login_pace_idle(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms) {
    return streak_at(p, rule, now_ms) == 0 && inflight_at(p, now_ms) == 0;
}

bool login_pace_active(const LoginPace* p, const LoginPaceRule& rule, int64_t now_ms) {
    return rule.max_delay_ms > 0 && streak_at(p, rule, now_ms) >= threshold_of(rule);
}
