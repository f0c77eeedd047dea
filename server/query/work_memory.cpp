// Statements' working memory against the memory limit (work_memory.h). The
// reservations of all statements are one atomic count; a reservation grows
// a quarter ahead of what is asked (at most 1 MiB), so that a growing table
// touches the count and the row memory's lock only now and then.
#include "query/work_memory.h"

#include <atomic>

#include "base/config.h"
#include "base/err.h"
#include "base/stats.h"

namespace {

std::atomic<uint64_t> g_work_bytes{0};

// A statement's first MiB is granted without the test, so that a small
// grouping (a COUNT(*)) still runs when the rows alone fill the limit, as
// after a start-up that loaded more than it. It is counted all the same.
constexpr uint64_t kGranted = 1u << 20;

// Adds n bytes to the count, a reservation that reaches `held` bytes, when
// the rows and every reservation stay within the limit.
bool try_add(uint64_t n, uint64_t held) {
    const uint64_t total = g_work_bytes.fetch_add(n) + n;
    if (held <= kGranted || mem_current() + total <= g_cfg.memory_limit_bytes) return true;
    g_work_bytes.fetch_sub(n);
    return false;
}

}  // namespace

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
