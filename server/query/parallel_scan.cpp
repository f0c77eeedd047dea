// Whole-table walks split over threads (see parallel_scan.h): the number of
// parts and their bucket ranges.
#include "query/parallel_scan.h"

#include "base/config.h"
#include "base/work_split.h"

uint64_t g_scan_split_min_rows = 16384;

size_t scan_split_parts(const Table* t) {
    if (!t->pk_map.buckets || t->pk_map.bucket_count < 2) return 1;
    const uint64_t threads = g_cfg.scan_threads > 1 ? static_cast<uint64_t>(g_cfg.scan_threads) : 1;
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
