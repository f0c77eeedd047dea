// Router-wide counters: connections, requests, login failures, route and
// backend failures, and the backend pools' traffic. Every unit adds to them;
// the statistics report (router_reports.h) reads a copy.
#pragma once

#include <cstdint>

enum RouterStatId {
    STAT_ACCEPTED_CONNECTIONS = 0,
    STAT_ACTIVE_CONNECTIONS,
    STAT_TOTAL_REQUESTS,
    STAT_ROUTED_REQUESTS,
    STAT_AUTH_FAILURES,
    STAT_AUTH_THROTTLED,
    STAT_AUTH_SESSION_BLOCKS,
    STAT_ROUTE_FAILURES,
    STAT_BACKEND_ERRORS,
    STAT_POOL_CREATED,
    STAT_POOL_REUSED,
    STAT_POOL_RETURNED,
    STAT_POOL_CLOSED,
    STAT_POOL_DISCARDED,
    STAT_COUNT
};

struct RouterStats {
    int64_t v[STAT_COUNT];
};

void stats_add(int counter, int64_t delta);
RouterStats stats_snapshot();
