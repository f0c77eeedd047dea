// Work split over threads (see work_split.h).
#include "base/work_split.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "base/request_bounds.h"
#include "thread_annotations.h"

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
    // The helpers work within the caller's bounds (its reply charge and
    // statement time limit).
    const RequestBounds bounds = request_bounds_current();
    auto body = [&] {
        RequestBoundsAdopt within(bounds);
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

// ---- the shared pool --------------------------------------------------------

namespace {

// One work_split_pooled call: its tasks, the next index to hand out and the
// helpers inside it. It lives on the caller's stack; the caller takes it off
// the queue once it has run out of indices itself and returns only when no
// helper is left inside.
struct PooledBatch {
    size_t n = 0;
    const std::function<void(size_t)>* task = nullptr;
    std::atomic<size_t> next{0};
    unsigned helpers = 0;      // inside run(); under the pool's mutex
    unsigned max_helpers = 0;  // threads - 1 of the call
    KyCondVar left;            // helpers fell to 0
    RequestBounds bounds;      // the caller's, taken on by the helpers

    void run() {
        RequestBoundsAdopt within(bounds);
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) (*task)(i);
    }
};

class Pool {
  public:
    ~Pool() {
        std::vector<std::thread> threads;
        {
            KyMutexLock g(mu_);
            stopping_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (std::thread& t : threads) t.join();
    }

    void run(size_t n, unsigned threads, const std::function<void(size_t)>& task) {
        PooledBatch b;
        b.n = n;
        b.task = &task;
        b.bounds = request_bounds_current();
        b.max_helpers = threads - 1;
        {
            KyMutexLock g(mu_);
            grow(threads - 1);
            queue_.push_back(&b);
        }
        wake_.notify_all();
        b.run();
        KyMutexLock g(mu_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it)
            if (*it == &b) {
                queue_.erase(it);
                break;
            }
        while (b.helpers != 0) b.left.wait(mu_);
    }

  private:
    // Starts helpers up to `want` (none once the pool is stopping, at the
    // process's exit). A helper that cannot be started leaves the work to
    // the others and the callers.
    void grow(unsigned want) REQUIRES(mu_) {
        while (!stopping_ && threads_.size() < want) {
            try {
                threads_.emplace_back([this] { helper(); });
            } catch (...) {
                return;
            }
        }
    }

    // The first queued batch with indices left and room for a helper.
    PooledBatch* pick() REQUIRES(mu_) {
        for (PooledBatch* b : queue_)
            if (b->helpers < b->max_helpers && b->next.load(std::memory_order_relaxed) < b->n)
                return b;
        return nullptr;
    }

    void helper() {
        mu_.lock();
        for (;;) {
            PooledBatch* b = nullptr;
            while (!stopping_ && (b = pick()) == nullptr) wake_.wait(mu_);
            if (stopping_) break;
            ++b->helpers;
            mu_.unlock();
            b->run();
            mu_.lock();
            if (--b->helpers == 0) b->left.notify_all();
        }
        mu_.unlock();
    }

    KyMutex mu_;
    KyCondVar wake_;
    std::deque<PooledBatch*> queue_ GUARDED_BY(mu_);
    std::vector<std::thread> threads_ GUARDED_BY(mu_);
    bool stopping_ GUARDED_BY(mu_) = false;
};

Pool g_pool;

}  // namespace

void work_split_pooled(size_t n, unsigned threads, const std::function<void(size_t)>& task) {
    if (n == 0) return;
    if (threads > n) threads = (unsigned)n;
    if (threads <= 1) {
        for (size_t i = 0; i < n; i++) task(i);
        return;
    }
    g_pool.run(n, threads, task);
}
