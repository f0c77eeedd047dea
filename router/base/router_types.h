// Records shared by every unit of the router: the configuration (backends,
// database routes, users, grants), the per-connection session, and the
// process-wide flags. Every text field is a NUL-terminated fixed array.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#define ROUTER_BANNER "KyrelDB Router 1.0 R8 Config Health Locking"

constexpr int ROUTER_MAX_BACKENDS = 64;
constexpr int ROUTER_MAX_DATABASES = 256;
constexpr int ROUTER_MAX_USERS = 512;
constexpr int ROUTER_MAX_GRANTS = 2048;

// Roles of grants and classes of requests (0 = any grant on the database).
enum RouterRole {
    ROUTER_ROLE_NONE = 0,
    ROUTER_ROLE_READ = 1,
    ROUTER_ROLE_WRITE = 2,
    ROUTER_ROLE_FULL = 3
};

struct BackendEntry {
    char name[64];
    char host[128];
    int32_t port;
    // Health record, filled by the probes and by forwarding errors.
    int32_t healthy;
    int64_t last_check_at;
    int64_t last_success_at;
    int64_t last_latency_us;   // -1 = none
    int64_t best_latency_us;   // -1 = none
    int64_t worst_latency_us;  // -1 = none
    uint64_t total_checks;
    uint64_t success_checks;
    uint64_t failed_checks;
    int32_t consecutive_failures;
    uint64_t runtime_failures;
    int64_t last_runtime_failure_at;
    char last_error[512];
    char last_runtime_error[512];
};

struct DatabaseRoute {
    char name[64];
    char backend_name[64];
    int32_t backend_idx;  // -1 until resolved
};

struct RouterUser {
    char username[64];
    char router_password[256];
    char backend_username[64];
    char backend_password[256];
    int32_t is_admin;
};

struct RouterGrant {
    char username[64];
    char database[64];  // a database name or "*"
    int32_t role;       // RouterRole
};

struct RouterConfig {
    char listen_host[128];
    int32_t listen_port;
    int32_t max_clients;
    int32_t backend_pool_enabled;
    int32_t backend_pool_max_per_backend;
    int32_t backend_pool_idle_seconds;
    int32_t sp_call_role;
    int32_t sp_call_require_same_backend_user;
    BackendEntry backends[ROUTER_MAX_BACKENDS];
    int32_t backend_count;
    DatabaseRoute databases[ROUTER_MAX_DATABASES];
    int32_t database_count;
    RouterUser users[ROUTER_MAX_USERS];
    int32_t user_count;
    RouterGrant grants[ROUTER_MAX_GRANTS];
    int32_t grant_count;
    int32_t auth_throttle_enabled;
    int32_t auth_fail_window_seconds;  // failures this far apart start the count again
    int32_t auth_fail_threshold;       // failures in a row before logins are paced
    int32_t auth_throttle_seconds;     // the longest wait between two turns (0: none)
    int32_t auth_max_failures_per_session;
    // A connection that has not logged in within this many seconds is closed.
    int32_t login_timeout_seconds;
    // The share of max_clients (percent) one user other than a router
    // administrator may hold logged in at once.
    int32_t client_user_share_percent;
    // Places of max_clients (at most half of them) that only router
    // administrators take.
    int32_t admin_reserved_clients;
    char config_path[256];
};

// One per client connection, private to its thread.
struct RouterSession {
    int32_t client_fd;
    int32_t backend_fd;   // -1 none
    int32_t backend_idx;  // -1 none
    uint64_t backend_generation;
    char backend_username[64];
    char backend_password[256];
    char current_database[64];
    int32_t authenticated;
    RouterUser user;
    char username[64];
    uint64_t client_id;
    char peer[96];
    int64_t connected_at;
    int64_t last_request_at;
    int64_t last_response_at;
    uint64_t requests_served;
    uint64_t routed_requests;
    char last_action[128];
    int32_t auth_failures_in_session;
    int32_t close_after_reply;
    // The backend connection holds state of this session (cursors), so it is
    // closed when the session lets go of it, never handed to another one.
    int32_t backend_private;
    // The reply to the current request has already reached the client (a
    // large backend reply relayed as it arrived).
    int32_t reply_sent;
    // Admission (router_admission.h): the connection's pending ticket, 0 for
    // a session the accept loop did not admit (tests); whether it holds one
    // of the MAX_CLIENTS places of logged-in clients, and for which user
    // (the name in lower case; a router administrator or not) it counts.
    uint64_t admission_ticket;
    int32_t admitted;
    char place_user[64];
    int32_t place_admin;
};

// Process globals. The configuration and its generation have one owner
// (router_config.h); the logged-in places are admission's (router_admission.h).
// The signal handlers only store to g_running and g_reload_requested.
inline std::atomic<int> g_running{1};
inline std::atomic<int> g_reload_requested{0};
