// Statements' working memory and replies against the memory limit
// (work_memory.h). The reservations of all statements are one atomic count,
// the replies' charges another (base/request_bounds.h); a reservation grows
// a quarter ahead of what is asked (at most 1 MiB), a reply's charge a
// quarter ahead too (at most 16 MiB), so that a growing table or reply
// touches the counts and the row memory's lock only now and then.
#include "query/work_memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/config.h"
#include "base/err.h"
#include "base/request_bounds.h"
#include "base/stats.h"

namespace {

std::atomic<uint64_t> g_work_bytes{0};

// A statement's first MiB is granted without the test, so that a small
// grouping (a COUNT(*)) still runs when the rows alone fill the limit, as
// after a start-up that loaded more than it. It is counted all the same.
// A request's first MiB of reply is granted too, and only what passes it
// is counted (replies below it touch no shared count).
constexpr uint64_t kGranted = 1u << 20;

// Whether n more bytes keep the rows, the statements and the replies within
// the limit (reservations counted: work, its part of them already added).
bool within_limit(uint64_t work, uint64_t n) {
    return mem_current() + work + reply_charge_total() + n <= g_cfg.memory_limit_bytes;
}

// Adds n bytes to the count, a reservation that reaches `held` bytes, when
// the rows and every reservation stay within the limit.
bool try_add(uint64_t n, uint64_t held) {
    const uint64_t total = g_work_bytes.fetch_add(n) + n;
    if (held <= kGranted || within_limit(total, 0)) return true;
    g_work_bytes.fetch_sub(n);
    return false;
}

void reply_limit_exceeded(char* err, size_t errlen) {
    set_errf(err, errlen,
             "reply would exceed the memory limit (%llu MiB): narrow the query or use a cursor",
             static_cast<unsigned long long>(g_cfg.memory_limit_bytes >> 20));
}

// How long a reply may wait for others to give memory back.
constexpr int kReplyWaitMs = 10000;
constexpr int kReplyWaitStepMs = 5;

// Brings c's charge up to what its buffers and reports need, a quarter
// ahead when that fits. Threads of one request may race: the charge moves
// only by compare-and-swap. When it does not fit it waits for other replies
// to give memory back while reply_charge_should_wait says so (it is the
// one furthest along), up to kReplyWaitMs in all; otherwise, or then, it is
// refused.
int charge_up(ReplyCharge* c, char* err, size_t errlen) {
    // Beyond the granted share: counted in the total, the list joined.
    auto over = [](uint64_t bytes) { return bytes > kGranted ? bytes - kGranted : 0; };
    int waited = 0;
    for (;;) {
        const uint64_t want = std::max(c->buffers.load(), c->reported.load());
        uint64_t cur = c->charged.load();
        if (want <= cur) return 0;
        const uint64_t ahead = std::min<uint64_t>(want / 4, uint64_t(16) << 20);
        bool fits = false;
        for (uint64_t target : {want + ahead, want}) {
            const uint64_t add = over(target) - over(cur);
            if (add > 0 && !within_limit(g_work_bytes.load(), add)) continue;
            fits = true;
            if (add > 0) reply_charge_list(c);
            if (c->charged.compare_exchange_strong(cur, target)) {
                if (add > 0) {
                    c->counted.fetch_add(add);
                    reply_charge_total_add(static_cast<int64_t>(add));
                }
                return 0;
            }
            break;  // another thread of the request charged: look again
        }
        if (fits) continue;
        if (waited < kReplyWaitMs && reply_charge_should_wait(c)) {
            // Until a charge ends, looking again now and then.
            const uint64_t ends = reply_charge_ends();
            for (int step = 0; step < 20 && reply_charge_ends() == ends && waited < kReplyWaitMs;
                 ++step) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kReplyWaitStepMs));
                waited += kReplyWaitStepMs;
            }
            continue;
        }
        reply_limit_exceeded(err, errlen);
        return -1;
    }
}

}  // namespace

int reply_memory_grow(uint64_t bytes, char* err, size_t errlen) {
    ReplyCharge* c = reply_charge_current();
    if (!c || bytes == 0) return 0;
    const uint64_t now = c->buffers.fetch_add(bytes) + bytes;
    if (now <= c->charged.load(std::memory_order_relaxed)) return 0;
    if (charge_up(c, err, errlen) == 0) return 0;
    c->buffers.fetch_sub(bytes);  // not grown
    return -1;
}

int reply_memory_report(uint64_t bytes, char* err, size_t errlen) {
    ReplyCharge* c = reply_charge_current();
    if (!c || bytes <= c->charged.load(std::memory_order_relaxed)) return 0;
    uint64_t seen = c->reported.load();
    while (seen < bytes && !c->reported.compare_exchange_weak(seen, bytes)) continue;
    return charge_up(c, err, errlen);
}

void reply_memory_shrink(uint64_t bytes) {
    ReplyCharge* c = reply_charge_current();
    if (!c || bytes == 0) return;
    uint64_t seen = c->buffers.load();
    while (!c->buffers.compare_exchange_weak(seen, seen > bytes ? seen - bytes : 0)) continue;
}

uint64_t reply_memory_charged() { return reply_charge_total(); }

WorkMemory::~WorkMemory() {
    if (held_) g_work_bytes.fetch_sub(held_);
}

int WorkMemory::reserve(uint64_t bytes, const char* what, char* err, size_t errlen) {
    if (bytes <= held_) return 0;
    uint64_t ahead = bytes / 4;
    if (ahead > (1u << 20)) ahead = 1u << 20;
    for (uint64_t want : {bytes + ahead, bytes}) {
        if (try_add(want - held_, want)) {
            held_ = want;
            return 0;
        }
    }
    set_errf(err, errlen, "%s would exceed the memory limit (%llu MiB): narrow the query", what,
             static_cast<unsigned long long>(g_cfg.memory_limit_bytes >> 20));
    return -1;
}

int SharedWorkMemory::reserve(uint64_t* part, uint64_t bytes, const char* what, char* err,
                              size_t errlen) {
    KyMutexLock g(mu_);
    total_ = total_ - *part + bytes;
    *part = bytes;
    return memory_.reserve(total_, what, err, errlen);
}

uint64_t work_memory_reserved() { return g_work_bytes.load(); }
