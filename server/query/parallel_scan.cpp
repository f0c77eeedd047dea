// Whole-table walks split over threads (see parallel_scan.h): the number of
// parts and their bucket ranges.
#include "query/parallel_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/config.h"
#include "base/work_split.h"

uint64_t g_scan_split_min_rows = 16384;
bool g_scan_split_use_idle = true;

namespace {

// The last reading, kept for a couple of milliseconds: scans that start
// together read the file once.
std::atomic<uint64_t> g_idle_read_ns{0};
std::atomic<unsigned> g_idle_cores{0};

uint64_t coarse_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

unsigned read_idle_cores() {
    // The fourth field of /proc/loadavg is "running/total": the threads
    // running or ready to run now, the reader among them.
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || cpus < 1) {
        if (fd >= 0) close(fd);
        return 0;
    }
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* p = buf;
    for (int field = 0; field < 3 && p; ++field) {
        p = strchr(p, ' ');
        if (p) ++p;
    }
    if (!p) return 0;
    const long running = strtol(p, nullptr, 10);
    return running >= 1 && running < cpus ? static_cast<unsigned>(cpus - running) : 0;
}

}  // namespace

unsigned scan_idle_cores() {
    const uint64_t now = coarse_ns();
    const uint64_t at = g_idle_read_ns.load(std::memory_order_acquire);
    if (at != 0 && now - at < 2000000) return g_idle_cores.load(std::memory_order_relaxed);
    const unsigned idle = read_idle_cores();
    g_idle_cores.store(idle, std::memory_order_relaxed);
    g_idle_read_ns.store(now, std::memory_order_release);
    return idle;
}

size_t scan_split_parts(const Table* t) {
    if (!t->pk_map.buckets || t->pk_map.bucket_count < 2) return 1;
    uint64_t threads = g_cfg.scan_threads > 1 ? static_cast<uint64_t>(g_cfg.scan_threads) : 1;
    if (threads < 2) return 1;
    if (g_scan_split_min_rows > 0 && t->pk_map.entry_count / g_scan_split_min_rows < 2) return 1;
    // Only the cores no one else uses: a thread that waits for a core
    // makes the whole scan wait for it.
    const uint64_t idle = g_scan_split_use_idle ? scan_idle_cores() : threads;
    if (threads > idle + 1) threads = idle + 1;
    const uint64_t min_rows = g_scan_split_min_rows > 0 ? g_scan_split_min_rows : 1;
    uint64_t parts = t->pk_map.entry_count / min_rows;
    if (parts > threads) parts = threads;
    if (parts > t->pk_map.bucket_count) parts = t->pk_map.bucket_count;
    return parts < 2 ? 1 : static_cast<size_t>(parts);
}

void scan_split_run(Table* t, size_t parts,
                    const std::function<void(size_t, uint64_t, uint64_t)>& part) {
    const uint64_t buckets = t->pk_map.bucket_count;
    // Equal runs of buckets: the keys spread over the buckets by their hash.
    work_split_pooled(parts, static_cast<unsigned>(parts), [&](size_t p) {
        const uint64_t begin = buckets * p / parts;
        const uint64_t end = buckets * (p + 1) / parts;
        part(p, begin, end);
    });
}

void pk_memory_spans(const PkLatestMap* m, PkMemorySpans* out) {
    pk_map_entry_spans(m, &out->spans);
    // The map lists its blocks newest first.
    std::reverse(out->spans.begin(), out->spans.end());
    out->entries = 0;
    for (const auto& span : out->spans) out->entries += span.second;
}
