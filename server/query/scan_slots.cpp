// Scan slots (see scan_slots.h).
#include "query/scan_slots.h"

#include <atomic>

#include "thread_annotations.h"

namespace {

// busy counts slots held and waiting counts threads asleep for one. Both change only under mu.
struct Slots {
    KyMutex mu;
    KyCondVar freed;
    unsigned busy GUARDED_BY(mu) = 0;
    unsigned waiting GUARDED_BY(mu) = 0;
};
Slots g_slots;
// Set once at start-up, before any request: read without a lock after.
std::atomic<unsigned> g_slot_count{0};
std::atomic<void (*)(int)> g_away{nullptr};
thread_local bool t_apply = false;
// A marked thread's walks nest (a statement inside another): only the
// outermost takes a slot.
thread_local unsigned t_held = 0;

}  // namespace

void scan_slots_set(unsigned slots, void (*away)(int delta)) {
    g_slot_count.store(slots, std::memory_order_release);
    g_away.store(away, std::memory_order_release);
}

// The previous mark is saved and restored by the destructor, so nested markers unwind to the outer
// one's state.
ScanSlotsApply::ScanSlotsApply() : was_(t_apply) { t_apply = true; }
ScanSlotsApply::~ScanSlotsApply() { t_apply = was_; }

ScanSlot::ScanSlot(uint64_t rows) {
    const unsigned count = g_slot_count.load(std::memory_order_acquire);
    // No slot is taken on an unmarked thread, with no bound set, for a table below the minimum, or
    // inside a walk that already holds one.
    if (!t_apply || count == 0 || rows < SCAN_SLOT_MIN_ROWS || t_held > 0) return;
    held_ = true;
    ++t_held;
    // The away hook runs before the wait begins, so the server learns of the absence before the
    // thread may sleep.
    if (void (*away)(int) = g_away.load(std::memory_order_acquire)) away(+1);
    KyMutexLock g(g_slots.mu);
    ++g_slots.waiting;
    while (g_slots.busy >= count) g_slots.freed.wait(g_slots.mu);
    --g_slots.waiting;
    ++g_slots.busy;
}

ScanSlot::~ScanSlot() {
    if (!held_) return;
    {
        KyMutexLock g(g_slots.mu);
        // busy drops under the lock and the notify follows its release. Each freed slot wakes one
        // waiter.
        --g_slots.busy;
    }
    g_slots.freed.notify_one();
    --t_held;
    // This is the -1 matching the +1 given when the slot was taken.
    if (void (*away)(int) = g_away.load(std::memory_order_acquire)) away(-1);
}

bool scan_slots_apply_here() {
    return t_apply && t_held == 0 && g_slot_count.load(std::memory_order_acquire) > 0;
}

unsigned scan_slots_busy() {
    KyMutexLock g(g_slots.mu);
    return g_slots.busy;
}

unsigned scan_slots_waiting() {
    KyMutexLock g(g_slots.mu);
    return g_slots.waiting;
}
