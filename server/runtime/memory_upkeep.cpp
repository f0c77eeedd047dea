// Memory upkeep thread (see memory_upkeep.h).
#include "runtime/memory_upkeep.h"

#include <unistd.h>

#include "base/mem_trim.h"
#include "base/stats.h"
#include "runtime/server_state.h"
#include "runtime/write_path.h"
#include "storage/table/cursor_pins.h"
#include "storage/table/table.h"

void memory_upkeep_pass() {
    cursor_registry_expire_timed_out();
    cursor_registry_free_released();
    mem_trim_if_due();
}

void memory_upkeep_quiet_pass() {
    // Dropped tables whose readers have all ended give their rows back.
    mem_trim_note_freed(table_free_dropped(false));
    ServerStats s;
    stats_snapshot(&s);
    // The request total is compared with the one seen at the last look; unchanged means a burst
    // has ended, and the committer's idle room is given back.
    mem_trim_if_quiet(s.total_requests, write_path_release_idle_room);
}

void* memory_upkeep_thread(void*) {
    int ticks = 0;
    while (g_running) {
        usleep(kQuietPassMs * 1000);
        // Checked again after the sleep so that a stop begun meanwhile starts no pass.
        if (!g_running) break;
        memory_upkeep_quiet_pass();
        // With kQuietPassMs at 100, every tenth tick (10 × 100 = 1000) runs the full pass, about
        // once a second.
        if (++ticks * kQuietPassMs >= 1000) {
            ticks = 0;
            memory_upkeep_pass();
        }
    }
    return nullptr;
}
