// The memory a statement holds while it runs besides its reply (a grouping's
// table of groups and their accumulators), counted against the memory limit
// (MEMORY_LIMIT_MB) together with the rows in memory: the row memory
// (mem_current) and the reservations of every running statement may not
// pass the limit. A statement that would take them past it is refused, and
// the others, and the writes, go on. A statement's first MiB is always
// granted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "thread_annotations.h"

// One statement's reservation, given back when it ends.
class WorkMemory {
  public:
    WorkMemory() = default;
    ~WorkMemory();
    WorkMemory(const WorkMemory&) = delete;
    WorkMemory& operator=(const WorkMemory&) = delete;

    // Makes the reservation at least `bytes`. 0; -1 with "<what> would
    // exceed the memory limit (N MiB): narrow the query".
    int reserve(uint64_t bytes, const char* what, char* err, size_t errlen);
    uint64_t held() const { return held_; }

  private:
    uint64_t held_ = 0;
};

// One statement's reservation taken by the parts of a split scan, each on
// its own thread: what the parts hold together is reserved, once.
class SharedWorkMemory {
  public:
    // A part now holds `bytes` (*part: what it held before; updated). 0;
    // -1 as WorkMemory::reserve.
    int reserve(uint64_t* part, uint64_t bytes, const char* what, char* err, size_t errlen);

  private:
    KyMutex mu_;
    uint64_t total_ GUARDED_BY(mu_) = 0;
    WorkMemory memory_ GUARDED_BY(mu_);
};

// The reservations of every running statement, in bytes.
uint64_t work_memory_reserved();
