// Whole-table reads split over threads.
//
// The primary-key map's buckets are cut into contiguous ranges in walk
// order, one per part, and each part walks its range exactly as the
// one-thread walk does (pk_walk_buckets): the parts' rows, taken part after
// part, are the rows of the one-thread walk in its order. The caller combines
// the parts' results in part order, so that every answer equals the
// one-thread walk's to the last byte (aggregate.h: AggregateScan parts; the
// ORDER BY and projection scans in select_exec.cpp).
//
// The request's thread holds the table's read lock, taken once, over the
// whole split: the parts run on it and on helpers of the shared pool
// (work_split_pooled, at most SCAN_THREADS threads per split), and all of
// them are done before scan_split_run returns. A table under twice
// g_scan_split_min_rows rows stays on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/locks.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/pk_map_entry.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"

// Visits the newest version of every key in buckets [begin, end) of the
// map, bucket by bucket, each chain in order. fn returns 0 to go on, 1 to
// stop, -1 on error; the result is fn's last (0 at the end), or -2 when the
// walk itself ran out of memory after fn had seen rows.
//
// A chain is a linked list, so walking one makes each entry wait for the one
// before it. The chains of a group of buckets are therefore walked side by
// side and their rows gathered first (the memory of several entries is then
// fetched at once), and each version is prefetched a few rows before fn
// reads it: its first cache line, then the next one, where the row's text
// runs on past the header and the key. Groups start at one bucket and grow
// to 16, so that a walk stopped early (a LIMIT) gathers little. The order is
// unchanged.
template <typename Fn>
int pk_walk_buckets_sparse(const PkLatestMap* m, uint64_t begin, uint64_t end, Fn&& fn, bool* done);

template <typename Fn>
int pk_walk_buckets(const PkLatestMap* m, uint64_t begin, uint64_t end, Fn&& fn) {
    // A map with fewer entries than half the buckets to walk: its entries,
    // read where they lie and put in walk order, cost less than its buckets.
    if (m->entry_count * 2 < end - begin) {
        bool done = false;
        const int r = pk_walk_buckets_sparse(m, begin, end, fn, &done);
        if (done) return r;
    }
    constexpr uint64_t kMaxGroup = 16;
    constexpr size_t kAhead = 8;
    std::vector<VersionedRow*> lists[kMaxGroup];
    std::vector<VersionedRow*> rows;
    uint64_t b = begin;
    bool gathered = false;  // fn has seen rows of bucket b
    try {
        for (uint64_t group = 1; b < end;
             b += group, group = group < kMaxGroup ? group * 2 : group) {
            const uint64_t n = group < end - b ? group : end - b;
            gathered = false;
            PkLatestEntry* cur[kMaxGroup];
            bool more = false;
            for (uint64_t i = 0; i < n; ++i) {
                cur[i] = pk_bucket_first(m, b + i);
                lists[i].clear();
                more = more || cur[i];
            }
            while (more) {
                more = false;
                for (uint64_t i = 0; i < n; ++i) {
                    if (!cur[i]) continue;
                    lists[i].push_back(cur[i]->row);
                    cur[i] = pk_bucket_next(m, cur[i]);
                    more = more || cur[i];
                }
            }
            rows.clear();
            for (uint64_t i = 0; i < n; ++i)
                rows.insert(rows.end(), lists[i].begin(), lists[i].end());
            gathered = true;
            for (size_t k = 0; k < rows.size(); ++k) {
                if (k + kAhead < rows.size()) __builtin_prefetch(rows[k + kAhead]);
                if (k + kAhead / 2 < rows.size() && rows[k + kAhead / 2])
                    __builtin_prefetch(reinterpret_cast<const char*>(rows[k + kAhead / 2]) + 64);
                int r = fn(rows[k]);
                if (r != 0) return r < 0 ? -1 : 1;
            }
        }
    } catch (...) {
        // Out of memory for the gathered rows: the rest one entry at a time.
        if (gathered) return -2;  // not from the gathering: give up
        for (; b < end; ++b) {
            for (PkLatestEntry* e = pk_bucket_first(m, b); e; e = pk_bucket_next(m, e)) {
                int r = fn(e->row);
                if (r != 0) return r < 0 ? -1 : 1;
            }
        }
    }
    return 0;
}

// ---- the walk in memory order -------------------------------------------------
//
// A statement whose answer does not hang on the order its rows come in (an
// aggregate, whose groups, ties and first rows are told by walk position;
// ORDER BY, whose ties are) reads the map's entries in the order they lie in
// memory, block by block, rather than chain by chain: each entry is next to
// the one before, and each version is prefetched a few entries ahead.
//
// The place at which the walk of the buckets (pk_walk_buckets) meets an
// entry, as one number: its bucket, then the later birth first
// (pk_walk_before in one comparison).
inline uint64_t pk_walk_position(const PkLatestEntry* e) {
    return static_cast<uint64_t>(e->hash % PK_MAP_BUCKETS) << 32 | (0xFFFFFFFFu - e->birth);
}

// The stretches of memory a map's entries lie in, oldest first, and the
// entries they hold. Throws std::bad_alloc.
struct PkMemorySpans {
    std::vector<std::pair<const PkLatestEntry*, size_t>> spans;
    uint64_t entries = 0;
};
void pk_memory_spans(const PkLatestMap* m, PkMemorySpans* out);

// Visits entries [from, to) of the spans (counted across them, in order):
// fn(entry) returns 0 to go on, 1 to stop, -1 on error; the result is fn's
// last (0 at the end).
template <typename Fn>
int pk_walk_memory(const PkMemorySpans& s, uint64_t from, uint64_t to, Fn&& fn) {
    constexpr size_t kAhead = 8;
    uint64_t at = 0;
    for (const auto& span : s.spans) {
        const PkLatestEntry* e = span.first;
        const uint64_t n = span.second;
        if (at + n <= from) {
            at += n;
            continue;
        }
        if (at >= to) break;
        const uint64_t b = from > at ? from - at : 0;
        const uint64_t end = to - at < n ? to - at : n;
        for (uint64_t k = b; k < end; ++k) {
            if (k + kAhead < end) {
                const char* row = reinterpret_cast<const char*>(e[k + kAhead].row);
                __builtin_prefetch(row);
                __builtin_prefetch(row + 64);
            }
            const int r = fn(&e[k]);
            if (r != 0) return r < 0 ? -1 : 1;
        }
        at += n;
    }
    return 0;
}

// pk_walk_buckets over a sparse map: its entries in buckets [begin, end),
// read block by block, sorted by walk position. *done false (nothing
// visited) when memory ran out gathering them.
template <typename Fn>
int pk_walk_buckets_sparse(const PkLatestMap* m, uint64_t begin, uint64_t end, Fn&& fn,
                           bool* done) {
    std::vector<std::pair<uint64_t, VersionedRow*>> rows;
    try {
        PkMemorySpans spans;
        pk_memory_spans(m, &spans);
        rows.reserve(spans.entries);
        for (const auto& span : spans.spans)
            for (size_t k = 0; k < span.second; ++k) {
                const PkLatestEntry* e = &span.first[k];
                const uint64_t b = e->hash % PK_MAP_BUCKETS;
                if (b >= begin && b < end) rows.emplace_back(pk_walk_position(e), e->row);
            }
    } catch (...) {
        return 0;
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    *done = true;
    for (const auto& row : rows) {
        const int r = fn(row.second);
        if (r != 0) return r < 0 ? -1 : 1;
    }
    return 0;
}

// Rows per part below which a walk is not split further (a table under
// twice this stays on one thread). Tests lower it to split small tables.
extern uint64_t g_scan_split_min_rows;

// When set (the default), a split takes no more threads than there are
// idle cores, its caller's own aside; tests clear it to split on a busy
// machine too.
extern bool g_scan_split_use_idle;

// Cores idle now: the processors less the threads running or ready to run
// (the caller among them); 0 when unknown.
unsigned scan_idle_cores();

// The parts a walk of t's primary-key map is split into: 1 (no split)
// without the map, for a small table or with SCAN_THREADS=1; else at most
// SCAN_THREADS, and at most one more than the cores idle now, so that a
// busy machine's scan runs on its own thread.
size_t scan_split_parts(const Table* t) REQUIRES_SHARED(t->lock);

// Runs part(p, begin, end) for every part p in [0, parts), [begin, end)
// being its range of buckets, on up to `parts` threads; returns when all
// are done. The caller holds t's read lock throughout. part must not throw.
void scan_split_run(Table* t, size_t parts,
                    const std::function<void(size_t, uint64_t, uint64_t)>& part)
    REQUIRES_SHARED(t->lock);
