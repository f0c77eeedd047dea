// The reload of the configuration file at run time (the reload_config action,
// ROUTER RELOAD and SIGHUP): the file becomes the running configuration and
// every pooled backend connection is closed, since its login may be stale.
#pragma once

#include <string>

// Reloads and flushes the pools; the JSON reply (what changed, or why the
// running configuration stays).
std::string router_reload_config_json();
