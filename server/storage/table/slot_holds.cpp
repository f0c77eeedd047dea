// Announcements of the threads that may hold table slots (slot_holds.h).
//
// Each thread that announces takes a place of its own (a cache line apiece,
// so that the announcements of different threads do not contend), given
// back when the thread ends. A place holds 0 while its thread holds nothing,
// else (drops seen + 1) << 1 | reads_rows.
#include "storage/table/slot_holds.h"

#include <atomic>
#include <vector>

#include "thread_annotations.h"

namespace {

constexpr int kPlaces = 2048;

struct alignas(64) Place {
    std::atomic<uint64_t> value{0};
};

Place g_places[kPlaces];
std::atomic<uint64_t> g_drops{0};

// Threads beyond kPlaces: how many announce, and the oldest of them (in the
// place encoding); kept while any of them announces.
std::atomic<int> g_overflow_count{0};
std::atomic<uint64_t> g_overflow_oldest{0};

struct FreePlaces {
    KyMutex mu;  // a leaf lock
    std::vector<int> free GUARDED_BY(mu);
    int next GUARDED_BY(mu) = 0;
};
FreePlaces& free_places() {
    static FreePlaces* f = new FreePlaces;  // outlives every thread that gives one back
    return *f;
}

// The calling thread's place, taken at its first announcement and given
// back when it ends; -1 when every place is taken.
struct ThreadPlace {
    int index = -2;  // -2: not taken yet
    int depth = 0;
    ~ThreadPlace() {
        if (index < 0) return;
        FreePlaces& f = free_places();
        KyMutexLock g(f.mu);
        try {
            f.free.push_back(index);
        } catch (...) {
            // the place stays taken
        }
    }
    int get() {
        if (index != -2) return index;
        FreePlaces& f = free_places();
        KyMutexLock g(f.mu);
        if (!f.free.empty()) {
            index = f.free.back();
            f.free.pop_back();
        } else {
            index = f.next < kPlaces ? f.next++ : -1;
        }
        return index;
    }
};
thread_local ThreadPlace t_place;

}  // namespace

TableSlotHold::TableSlotHold(bool reads_rows) : outer_(t_place.depth++ == 0) {
    if (!outer_) return;
    const uint64_t value = ((g_drops.load() + 1) << 1) | (reads_rows ? 1 : 0);
    const int i = t_place.get();
    if (i >= 0) {
        g_places[i].value.store(value);
        return;
    }
    // No place: the overflow's oldest stays until none of them announces.
    if (g_overflow_count.fetch_add(1) == 0) g_overflow_oldest.store(value | 1);
}

TableSlotHold::~TableSlotHold() {
    --t_place.depth;
    if (!outer_) return;
    const int i = t_place.index;
    if (i >= 0) {
        g_places[i].value.store(0);
        return;
    }
    g_overflow_count.fetch_sub(1);
}

uint64_t table_drops_next() { return g_drops.fetch_add(1) + 1; }

uint64_t table_holds_oldest(bool readers_only, bool except_self) {
    uint64_t oldest = UINT64_MAX;
    const int self = except_self ? t_place.index : -3;
    for (int i = 0; i < kPlaces; ++i) {
        if (i == self) continue;
        const uint64_t v = g_places[i].value.load();
        if (v == 0 || (readers_only && !(v & 1))) continue;
        if ((v >> 1) < oldest) oldest = v >> 1;
    }
    if (g_overflow_count.load() > 0) {
        const uint64_t v = g_overflow_oldest.load() >> 1;
        if (v < oldest) oldest = v;
    }
    return oldest;
}
