// Scan slots: how many statements that walk a whole large table read at
// once, so that any number of them leaves the short requests of other
// connections their workers and their cores.
//
// A connection's read runs on its connection worker (the read path marks
// its thread with ScanSlotsApply). A walk of a whole table of at least
// SCAN_SLOT_MIN_ROWS rows on such a thread first tells the server that its
// worker is away for a while (the hook given to scan_slots_set: a
// connection that waits meanwhile may start a stand-in worker), then takes
// one of the slots, waiting (asleep, holding no table lock) while all are
// taken, and gives it back when the walk is done. A statement run anywhere
// else (a procedure's, a test's) takes no slot and never waits for one.
#pragma once

#include <cstdint>

// Tables below this many rows are walked at once, with no slot.
constexpr uint64_t SCAN_SLOT_MIN_ROWS = 65536;

// At most `slots` walks at once (0: no bound, as before the call); `away`
// (may be NULL) is called with +1 when a marked thread's walk begins and -1
// when it ends. Called once at start-up, before any request.
void scan_slots_set(unsigned slots, void (*away)(int delta));

// Marks the calling thread as a connection's reader for its lifetime.
class ScanSlotsApply {
  public:
    ScanSlotsApply();
    ~ScanSlotsApply();
    ScanSlotsApply(const ScanSlotsApply&) = delete;
    ScanSlotsApply& operator=(const ScanSlotsApply&) = delete;

  private:
    bool was_;
};

// Holds a slot for a walk of a table of `rows` rows for its lifetime (no
// slot at all off a marked thread, or for a smaller table).
class ScanSlot {
  public:
    explicit ScanSlot(uint64_t rows);
    ~ScanSlot();
    ScanSlot(const ScanSlot&) = delete;
    ScanSlot& operator=(const ScanSlot&) = delete;
    bool held() const { return held_; }

  private:
    bool held_ = false;
};

// True when a walk on this thread would take a slot (a marked thread, with
// slots set and none held yet).
bool scan_slots_apply_here();

// Walks holding a slot now, and walks waiting for one (for tests and
// reports).
unsigned scan_slots_busy();
unsigned scan_slots_waiting();
