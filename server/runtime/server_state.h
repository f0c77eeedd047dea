// The server process's own state that every thread reads: whether it still
// runs, its port and when it started. Apart from the process pieces
// (runtime/server.h) so that the rings and loops that test g_running need
// nothing else of them.
//
// g_running only ever goes from 1 to 0 (on SIGINT/SIGTERM); every thread loop
// tests it.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int> g_running;  // atomic: 0 asks every thread to stop
// Written by the start-up thread before any other thread exists, read-only
// afterwards: no lock.
extern int g_server_port;          // set by --port, default 9191
extern int64_t g_server_start_ts;  // unix seconds; the first thing main sets
