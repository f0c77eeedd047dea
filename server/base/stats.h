// Process-wide accounts: request/write counters, row memory in bytes and the
// activity clock. Row memory and the clock each have their own leaf mutex;
// the counters are kept per thread (stats.cpp) so that the requests of many
// connections never meet on one lock.
#pragma once

#include <cstdint>

#include "thread_annotations.h"

// Fifteen counters in report order; changed only through stats_add and read
// only through stats_snapshot.
struct ServerStats {
    int64_t total_requests;
    int64_t total_connections;
    int64_t wal_appends;
    int64_t wal_bytes;
    int64_t total_writes;
    int64_t rows_inserted;
    int64_t rows_updated;
    int64_t rows_deleted;
    int64_t recovery_records;
    int64_t sql_requests;
    int64_t read_requests;
    int64_t write_requests;
    int64_t auto_vacuum_runs;
    int64_t auto_vacuum_skips;
    int64_t auto_vacuum_errors;
};

// The counters' names: stats_add takes the address of one of these members
// (&g_stats.counters.rows_inserted) to say which counter it raises. The
// values themselves live in the per-thread shards that stats_snapshot sums;
// these members stay 0 and are never read.
struct StatsAccount {
    ServerStats counters;
};
extern StatsAccount g_stats;
// Row memory in bytes.
struct MemAccount {
    KyMutex lock;
    uint64_t bytes GUARDED_BY(lock) = 0;
};
extern MemAccount g_mem;

// When the server last served a request and last ran an auto-vacuum.
struct ActivityClock {
    KyMutex lock;
    int64_t last_activity_ts GUARDED_BY(lock) = 0;     // unix seconds
    int64_t last_auto_vacuum_ts GUARDED_BY(lock) = 0;  // unix seconds
};
extern ActivityClock g_activity;

// counter is the address of one of g_stats.counters, e.g.
// &g_stats.counters.rows_inserted; any other address is ignored. Lock-free
// for the calling thread.
void stats_add(int64_t* counter, int64_t delta);
// The sums of every thread's additions; no add is ever seen half done, and
// the adds one thread made appear in the order it made them.
void stats_snapshot(ServerStats* out);

// Adds a signed delta; a decrease below zero leaves 0.
void mem_add(int64_t delta);
uint64_t mem_current();

void mark_activity();
// Seconds since the last activity; 999999999 before any; 0 if the clock went back.
int64_t seconds_since_activity();
void mark_auto_vacuum_run();
int64_t auto_vacuum_last_run_ts();
