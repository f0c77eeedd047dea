// The router's configuration: the file's grammar, defaults, load, reload and
// the rewrite after an in-band password change; and the one owner of the
// running configuration, g_config, with the lock that guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/router_types.h"
#include "thread_annotations.h"

// The running configuration and its generation (bumped by every reload, so
// that a pooled backend connection from before it is not handed out again).
// Every field is read and written with `lock` held, which the compiler
// checks (thread_annotations.h); the accessors below take it themselves. The
// lock is never held while another lock of the router is taken, except where
// the holder says so.
struct RouterConfigOwner {
    KyMutex lock;
    RouterConfig cfg GUARDED_BY(lock);
    uint64_t generation GUARDED_BY(lock) = 1;
};
extern RouterConfigOwner g_config;

// What a reload changed, for its reply.
struct RouterReloadSummary {
    int old_counts[4];  // backends, databases, users, grants before
    int new_counts[4];  // and after
    bool host_ignored;
    bool port_ignored;
    char ignored_host[128];
    int ignored_port;
    uint64_t generation;  // the new one
};

#define ROUTER_DEFAULT_CONFIG_PATH "./kyreldb_router.config"

void router_config_set_defaults(RouterConfig* cfg);
// Loads path into g_config (at start-up).
int router_load_config(const char* path, char* err, size_t errlen) EXCLUDES(g_config.lock);
int router_load_config_into(RouterConfig* cfg, const char* path, int allow_default_file, char* err,
                            size_t errlen);
// Loads config_path afresh and makes it the running configuration under a
// new generation, keeping the listen address (a change is ignored and
// reported) and the health record of every backend whose name, host and port
// stay. 0; -1 with the load's message in err, the running configuration
// left as it was; -2 out of memory.
int router_config_reload(RouterReloadSummary* out, char* err, size_t errlen)
    EXCLUDES(g_config.lock);
// Rewrites the file from g_config through a new temporary file that is
// synced and renamed over it.
int router_save_config_file(char* err, size_t errlen) REQUIRES(g_config.lock);
int router_config_token_is_safe(const char* text);
int router_role_from_string(const char* text);
const char* router_role_to_string(int role);
int router_parse_onoff(const char* text, int current);
int router_find_backend_idx_in_config(const RouterConfig* cfg, const char* name);
int router_max_clients_snapshot() EXCLUDES(g_config.lock);
uint64_t router_config_generation_snapshot() EXCLUDES(g_config.lock);
// Route lookup: backend index, copy of the backend and the generation; -1 no
// route, -2 route without a valid backend.
int router_db_route_snapshot(const char* database, int* backend_idx, BackendEntry* backend,
                             uint64_t* generation) EXCLUDES(g_config.lock);
// Copies the configured user of that name (case-insensitive, first match); -1 absent.
int router_lookup_user(const char* name, RouterUser* out) EXCLUDES(g_config.lock);
// Writes the default configuration file at path with exclusive creation.
int router_write_default_config(const char* path);
// Creates path as a new file with mode 0600 for writing: never over an
// existing entry and never through a symbolic link. The descriptor, or -1
// with errno set (EEXIST when anything is already there).
int router_create_private_file(const char* path);
