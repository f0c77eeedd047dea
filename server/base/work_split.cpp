// Work split over threads (see work_split.h).
#include "base/work_split.h"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

unsigned work_split_threads() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) n = 1;
    if (n > 16) n = 16;
    return (unsigned)n;
}

void work_split_run(size_t n, unsigned threads, const std::function<void(size_t)>& task) {
    if (n == 0) return;
    if (threads < 1) threads = 1;
    if (threads > n) threads = (unsigned)n;
    std::atomic<size_t> next{0};
    auto body = [&] {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) task(i);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; t++) {
        try {
            helpers.emplace_back(body);
        } catch (...) {
            break;  // the threads already started and this one share the rest
        }
    }
    body();
    for (std::thread& h : helpers) h.join();
}

void work_split_ranges(size_t n, size_t min_piece,
                       const std::function<void(size_t, size_t)>& fn) {
    if (n == 0) return;
    if (min_piece < 1) min_piece = 1;
    const unsigned threads = work_split_threads();
    // A few pieces per thread, so that one slow piece does not hold the rest.
    size_t pieces = (size_t)threads * 4;
    if (n / pieces < min_piece) pieces = (n + min_piece - 1) / min_piece;
    if (pieces < 1) pieces = 1;
    const size_t step = (n + pieces - 1) / pieces;
    work_split_run(pieces, threads, [&](size_t p) {
        const size_t begin = p * step;
        if (begin >= n) return;
        const size_t end = begin + step < n ? begin + step : n;
        fn(begin, end);
    });
}
