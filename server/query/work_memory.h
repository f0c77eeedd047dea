// The memory a statement holds while it runs (a grouping's table of groups
// and their accumulators) and the memory of the replies being built and
// sent, counted against the memory limit (MEMORY_LIMIT_MB) together with the
// rows in memory: the row memory (mem_current), the reservations of every
// running statement and the replies' charges may not pass the limit. A
// statement or reply that would take them past it is refused, and the
// others, and the writes, go on. A statement's first MiB is always granted,
// and so is a request's first MiB of reply.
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

// Reply memory, charged to the calling thread's ReplyCharge
// (base/request_bounds.h; nothing is charged without one):
// reply_memory_grow when reply buffers grow by `bytes`, reply_memory_report
// with the size a builder's reply holds now (what it keeps outside such
// buffers, a join's work included). 0; -1 with "reply would exceed the
// memory limit (N MiB): narrow the query or use a cursor" when the charge
// would take the rows, the statements and the replies past the limit.
// reply_memory_shrink when buffers are freed (the charge itself stays until
// the request ends: it is the most the reply held).
int reply_memory_grow(uint64_t bytes, char* err, size_t errlen);
int reply_memory_report(uint64_t bytes, char* err, size_t errlen);
void reply_memory_shrink(uint64_t bytes);
// The replies' charges together, in bytes.
uint64_t reply_memory_charged();
