// The reload of the configuration file at run time: router_config_reload
// swaps it in, then the pools are flushed and the reply says what changed.
#include "backend/router_reload.h"

#include <cstdio>

#include "backend/router_backend.h"
#include "base/router_config.h"
#include "base/router_json.h"
#include "base/router_wire.h"

// Builds its reply from router_config_reload: -2 means the summary could not be allocated and
// gives "oom", any other nonzero result leaves the running configuration in place and wraps the
// loader's message.
std::string router_reload_config_json() {
    RouterReloadSummary r;
    char err[512] = "";
    int rc = router_config_reload(&r, err, sizeof err);
    if (rc == -2) return make_error_json("oom");
    if (rc != 0) {
        char msg[600];
        // The %.480s cap keeps the loader's text, with the prefix, inside the 600 bytes of msg.
        snprintf(msg, sizeof msg, "router config reload failed: %.480s", err);
        return make_error_json(msg);
    }
    // Reached only after a successful swap, so a failed reload leaves the pools as they are.
    backend_pool_close_all();
    std::string out;
    // Counts are indexed backends, databases, users, grants, as router_config_reload fills them;
    // the summary starts zeroed, so an unchanged host reads "" and an unchanged port 0.
    router_appendf(
        out,
        "{\"ok\":true,\"message\":\"router config reloaded\",\"config_generation\":%llu,"
        "\"pools_flushed\":true,\"old\":{\"backends\":%d,\"databases\":%d,\"users\":%d,\"grants\":%"
        "d},"
        "\"new\":{\"backends\":%d,\"databases\":%d,\"users\":%d,\"grants\":%d},"
        "\"listen_change_ignored\":%s,\"ignored_listen_host\":\"%s\",\"ignored_listen_port\":%d}",
        static_cast<unsigned long long>(r.generation), r.old_counts[0], r.old_counts[1],
        r.old_counts[2], r.old_counts[3], r.new_counts[0], r.new_counts[1], r.new_counts[2],
        r.new_counts[3], (r.host_ignored || r.port_ignored) ? "true" : "false",
        json_escape(r.ignored_host).c_str(), r.ignored_port);
    return out;
}
