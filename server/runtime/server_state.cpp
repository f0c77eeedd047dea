// The process-wide values of runtime/server_state.h.
#include "runtime/server_state.h"

std::atomic<int> g_running{1};
int g_server_port = 9191;
int64_t g_server_start_ts = 0;

static_assert(std::atomic<int>::is_always_lock_free, "g_running is written by a signal handler");
