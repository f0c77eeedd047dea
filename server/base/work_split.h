// Work split over threads, for start-up and whole-table passes that only
// read shared state (or write state that no other task touches).
//
// work_split_run runs task(i) for every i in [0, n) on up to `threads`
// threads, the caller's own among them, each taking the next i when it is
// done; it returns when every task has run. When a thread cannot be started
// the tasks are shared among those that were (the caller runs them all at
// worst), so the result never depends on how many threads ran. Tasks must
// not throw. Both forms run the tasks within the caller's request bounds
// (its reply charge and statement time limit, base/request_bounds.h).
#pragma once
#include <cstddef>
#include <functional>

// Threads worth using for such a pass: the processor count, at least 1 and
// at most 16.
unsigned work_split_threads();

void work_split_run(size_t n, unsigned threads, const std::function<void(size_t)>& task);

// work_split_run for passes that run while a request waits (a scan under a
// table's read lock), on a shared pool rather than threads of their own: the
// caller's thread and up to threads - 1 helpers of the pool run the tasks.
// The pool is started when first needed, grows to the largest threads - 1
// asked for and lives as long as the process. Passes running at the same
// time share its helpers; the caller works through its own tasks as well, so
// a busy pool makes a pass slower but never stalls it. Returns when every
// task has run.
void work_split_pooled(size_t n, unsigned threads, const std::function<void(size_t)>& task);

// Runs fn(begin, end) over [0, n) cut into pieces of at least min_piece
// items, on up to work_split_threads() threads.
void work_split_ranges(size_t n, size_t min_piece,
                       const std::function<void(size_t, size_t)>& fn);
