// The bounds of a request (see request_bounds.h): its reply charge and the
// time limit of its statement, per thread.
#include "base/request_bounds.h"

#include <ctime>

#include "base/err.h"
#include "thread_annotations.h"

namespace {

thread_local ReplyCharge* t_charge = nullptr;
thread_local int64_t t_deadline_ms = 0;  // CLOCK_MONOTONIC milliseconds; 0 none
thread_local int t_seconds = 0;
std::atomic<uint64_t> g_reply_total{0};

// The charges alive, newest first.
struct ChargeList {
    KyMutex mu;  // a leaf lock
    ReplyCharge* newest GUARDED_BY(mu) = nullptr;
};
ChargeList g_charges;
std::atomic<uint64_t> g_charge_ends{0};

// Calls between two looks at the clock while a limit is set; the coarse
// clock costs about as much as a few rows of a scan.
constexpr uint32_t kCallsPerLook = 256;
// Without a limit the countdown still reaches 0 now and then.
constexpr uint32_t kCallsIdle = 1u << 20;

int64_t coarse_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

thread_local uint32_t t_statement_time_countdown = 1;

ReplyCharge::ReplyCharge(bool may_wait) : may_wait_(may_wait), prev_(t_charge) { t_charge = this; }

ReplyCharge::~ReplyCharge() {
    t_charge = prev_;
    if (listed_.load()) {
        {
            KyMutexLock g(g_charges.mu);
            if (newer_) newer_->older_ = older_;
            if (older_) older_->newer_ = newer_;
            if (g_charges.newest == this) g_charges.newest = older_;
        }
        g_charge_ends.fetch_add(1);
    }
    const uint64_t c = counted.load();
    if (c) reply_charge_total_add(-static_cast<int64_t>(c));
}

void reply_charge_list(ReplyCharge* c) {
    if (c->listed_.load()) return;
    KyMutexLock g(g_charges.mu);
    if (c->listed_.load()) return;  // a helper thread of the request was first
    c->older_ = g_charges.newest;
    if (c->older_) c->older_->newer_ = c;
    g_charges.newest = c;
    c->listed_ = true;
}

bool reply_charge_should_wait(const ReplyCharge* c) {
    if (!c->may_wait_) return false;
    const uint64_t mine = c->charged.load();
    bool older = false;  // walking from the newest: past c, the others are older
    KyMutexLock g(g_charges.mu);
    for (const ReplyCharge* o = g_charges.newest; o; o = o->older_) {
        if (o == c) {
            older = true;
            continue;
        }
        if (o->sending.load()) continue;
        const uint64_t theirs = o->charged.load();
        if (theirs > mine || (theirs == mine && older)) return false;
    }
    return true;
}

uint64_t reply_charge_ends() { return g_charge_ends.load(); }

ReplyCharge* reply_charge_current() { return t_charge; }

uint64_t reply_charge_total() { return g_reply_total.load(std::memory_order_relaxed); }

void reply_charge_total_add(int64_t delta) {
    if (delta >= 0) {
        g_reply_total.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
        return;
    }
    g_reply_total.fetch_sub(static_cast<uint64_t>(-delta), std::memory_order_relaxed);
}

StatementClock::StatementClock(int seconds)
    : prev_deadline_ms_(t_deadline_ms), prev_seconds_(t_seconds) {
    t_deadline_ms = seconds > 0 ? coarse_ms() + static_cast<int64_t>(seconds) * 1000 : 0;
    t_seconds = seconds > 0 ? seconds : 0;
    t_statement_time_countdown = 1;
}

StatementClock::~StatementClock() {
    t_deadline_ms = prev_deadline_ms_;
    t_seconds = prev_seconds_;
    t_statement_time_countdown = 1;
}

int statement_time_check_slow(char* err, size_t errlen) {
    if (t_deadline_ms == 0) {
        t_statement_time_countdown = kCallsIdle;
        return 0;
    }
    if (coarse_ms() < t_deadline_ms) {
        t_statement_time_countdown = kCallsPerLook;
        return 0;
    }
    t_statement_time_countdown = 1;  // every later call refuses too
    set_errf(err, errlen,
             "statement took longer than the time limit (STATEMENT_TIMEOUT_SECONDS=%d): narrow "
             "the query",
             t_seconds);
    return -1;
}

RequestBounds request_bounds_current() { return RequestBounds{t_charge, t_deadline_ms, t_seconds}; }

RequestBoundsAdopt::RequestBoundsAdopt(const RequestBounds& b) : prev_(request_bounds_current()) {
    t_charge = b.charge;
    t_deadline_ms = b.deadline_ms;
    t_seconds = b.seconds;
    t_statement_time_countdown = 1;
}

RequestBoundsAdopt::~RequestBoundsAdopt() {
    t_charge = prev_.charge;
    t_deadline_ms = prev_.deadline_ms;
    t_seconds = prev_.seconds;
    t_statement_time_countdown = 1;
}
