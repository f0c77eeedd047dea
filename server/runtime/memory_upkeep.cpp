// Memory upkeep thread (see memory_upkeep.h).
#include "runtime/memory_upkeep.h"

#include <unistd.h>

#include "base/mem_trim.h"
#include "runtime/server_state.h"
#include "storage/table/cursor_pins.h"

void memory_upkeep_pass() {
    cursor_registry_expire_timed_out();
    cursor_registry_free_released();
    mem_trim_if_due();
}

void* memory_upkeep_thread(void*) {
    while (g_running) {
        for (int i = 0; i < 4 && g_running; i++) usleep(250 * 1000);
        if (!g_running) break;
        memory_upkeep_pass();
    }
    return nullptr;
}
