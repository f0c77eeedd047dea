// Cursor pin registry: 4096 fixed slots scanned linearly under one leaf mutex.
// Pins live only in memory; a restart starts with an empty registry.
#include "storage/table/cursor_pins.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "base/config.h"
#include "base/err.h"
#include "base/stats.h"

CursorRegistry g_cursor_registry;

namespace {

void copy_cut(char* dest, size_t cap, const char* src) {
    snprintf(dest, cap, "%s", src ? src : "");
}

// Empties a used slot; its key snapshot joins the released chain, to be
// freed once the lock is let go.
void clear_pin_locked(CursorPin* p) REQUIRES(g_cursor_registry.lock) {
    std::shared_ptr<CursorKeys>& keys = g_cursor_registry.keys[p - g_cursor_registry.pins];
    if (keys) {
        keys->next_released = std::move(g_cursor_registry.released);
        g_cursor_registry.released = std::move(keys);
    }
    memset(p, 0, sizeof *p);
    g_cursor_registry.pin_count.fetch_sub(1);
}

// The released chain, taken out under the lock and freed when this goes out
// of scope: declared before the lock guard, it is destroyed after it.
class ReleasedKeys {
  public:
    ReleasedKeys() = default;
    ReleasedKeys(const ReleasedKeys&) = delete;
    ReleasedKeys& operator=(const ReleasedKeys&) = delete;
    void take() REQUIRES(g_cursor_registry.lock) {
        head_ = std::move(g_cursor_registry.released);
    }
    // One at a time, so that a long chain does not free itself recursively.
    ~ReleasedKeys() {
        while (head_) {
            std::shared_ptr<CursorKeys> next = std::move(head_->next_released);
            head_ = std::move(next);
        }
    }

  private:
    std::shared_ptr<CursorKeys> head_;
};

int share_percent() {
    const int pct = g_cfg.cursor_user_share_percent;
    return pct < 1 ? 1 : (pct > 100 ? 100 : pct);
}

// pct percent of n, without overflow.
uint64_t percent_of(uint64_t n, int pct) {
    const uint64_t p = static_cast<uint64_t>(pct);
    return n / 100 * p + n % 100 * p / 100;
}

// One user's share: CURSOR_USER_SHARE_PERCENT of what the others leave of
// the limit, the rows and the other users' cursors (and, for the slots,
// the other pins). Alone on an empty server a user may take the share of
// the whole limit; each user who joins makes every share smaller, and
// since a user may take only part of what is left, something always is:
// whoever is under their share can open a cursor, and an administrator,
// who has no share, can too.
struct Share {
    uint64_t bytes;  // the user's share of the memory
    int slots;       // and of the slots
    int slots_left;  // the slots the other pins leave
};

Share share_of(uint64_t own_bytes, int other_slots, uint64_t mem_now) {
    const uint64_t limit = g_cfg.memory_limit_bytes;
    const uint64_t others = mem_now > own_bytes ? mem_now - own_bytes : 0;
    const uint64_t left = limit > others ? limit - others : 0;
    const int slots_left = CURSOR_PIN_SLOTS - other_slots;
    const int n = static_cast<int>(percent_of(static_cast<uint64_t>(slots_left), share_percent()));
    return {percent_of(left, share_percent()), n < 1 ? 1 : n, slots_left};
}

// The owner's room in its share: 0 with *room (and the share in *share);
// -1 with the refusal when no slot or byte is left. An administrator
// (admin) has no share: the room is unbounded here, and the memory limit and
// the slots bound it. mem_now: row memory without the cursor being opened.
int share_room_locked(const char* owner, bool admin, uint64_t mem_now, uint64_t* room,
                      uint64_t* share_out, char* err, size_t errlen)
    REQUIRES(g_cursor_registry.lock) {
    if (admin) {
        *room = UINT64_MAX;
        if (share_out) *share_out = UINT64_MAX;
        return 0;
    }
    uint64_t used = 0;
    int count = 0, others = 0;
    for (const auto& p : g_cursor_registry.pins) {
        if (!p.in_use) continue;
        if (strcasecmp(p.owner, owner) != 0) {
            ++others;
            continue;
        }
        used += p.memory_bytes;
        ++count;
    }
    const Share share = share_of(used, others, mem_now);
    if (share_out) *share_out = share.bytes;
    if (count >= share.slots) {
        set_errf(err, errlen,
                 "cursor would exceed the per-user cursor share (%d cursors, %d%% of %d): close "
                 "cursors",
                 share.slots, share_percent(), share.slots_left);
        return -1;
    }
    if (used >= share.bytes) {
        cursor_share_exceeded(share.bytes, err, errlen);
        return -1;
    }
    *room = share.bytes - used;
    return 0;
}

// The registration shared by pins with and without a key snapshot; owner
// nullptr: no share check.
int register_pin(const char* internal_table, uint64_t snapshot_seq, uint64_t memory_bytes,
                 const char* owner, bool admin, std::shared_ptr<CursorKeys> keys,
                 uint64_t* out_token, char* err, size_t errlen) {
    if (out_token) *out_token = 0;
    if (!internal_table || !*internal_table || !out_token) {
        set_err(err, errlen, "invalid cursor pin");
        return -1;
    }
    // Read before the registry's lock, a leaf; the pin's keys are counted
    // in it already.
    const uint64_t now = mem_current();
    const uint64_t mem_now = keys && now > memory_bytes ? now - memory_bytes : now;
    KyMutexLock g(g_cursor_registry.lock);
    if (owner) {
        uint64_t room = 0, share = 0;
        if (share_room_locked(owner, admin, mem_now, &room, &share, err, errlen) != 0) return -1;
        if (memory_bytes > room) {
            cursor_share_exceeded(share, err, errlen);
            return -1;
        }
    }
    for (auto& p : g_cursor_registry.pins) {
        if (p.in_use) continue;
        memset(&p, 0, sizeof p);
        p.in_use = 1;
        p.pin_token = cursor_registry_next_token_locked();
        copy_cut(p.internal_table, sizeof p.internal_table, internal_table);
        p.snapshot_seq = snapshot_seq;
        p.memory_bytes = memory_bytes;
        p.opened_at = (int64_t)time(nullptr);
        p.last_fetch_at = 0;
        copy_cut(p.owner, sizeof p.owner, owner);
        g_cursor_registry.keys[&p - g_cursor_registry.pins] = std::move(keys);
        g_cursor_registry.pin_count.fetch_add(1);
        *out_token = p.pin_token;
        return 0;
    }
    set_err(err, errlen, "too many active cursor snapshots");
    return -1;
}

CursorPin* find_token_locked(uint64_t token) REQUIRES(g_cursor_registry.lock) {
    if (token == 0) return nullptr;
    for (auto& p : g_cursor_registry.pins)
        if (p.in_use && p.pin_token == token) return &p;
    return nullptr;
}

int expire_locked(int64_t now) REQUIRES(g_cursor_registry.lock) {
    int cleared = 0;
    for (auto& p : g_cursor_registry.pins) {
        if (!p.in_use) continue;
        char reason[32];
        int64_t age = 0, idle = 0;
        if (cursor_timeout_check(p.opened_at, p.last_fetch_at, now, reason, sizeof reason, &age,
                                 &idle)) {
            clear_pin_locked(&p);
            ++cleared;
        }
    }
    return cleared;
}

bool timeouts_off() {
    return g_cfg.cursor_max_lifetime_seconds <= 0 && g_cfg.cursor_idle_timeout_seconds <= 0;
}

}  // namespace

uint64_t cursor_registry_next_token_locked() {
    if (g_cursor_registry.next_token == 0) g_cursor_registry.next_token = 1;
    uint64_t t = g_cursor_registry.next_token++;
    if (g_cursor_registry.next_token == 0) g_cursor_registry.next_token = 1;
    return t;
}

int cursor_registry_register(const char* internal_table, uint64_t snapshot_seq,
                             uint64_t memory_bytes, uint64_t* out_token, char* err, size_t errlen) {
    return register_pin(internal_table, snapshot_seq, memory_bytes, nullptr, false, nullptr,
                        out_token, err, errlen);
}

int cursor_registry_register_keys(const char* internal_table, uint64_t snapshot_seq,
                                  const char* owner, std::shared_ptr<CursorKeys> keys,
                                  uint64_t* out_token, char* err, size_t errlen, bool admin) {
    const uint64_t charge = keys ? keys->charge : 0;
    return register_pin(internal_table, snapshot_seq, charge, owner ? owner : "", admin,
                        std::move(keys), out_token, err, errlen);
}

int cursor_registry_share_room(const char* owner, uint64_t* room, uint64_t* share, char* err,
                               size_t errlen, bool admin) {
    const uint64_t mem_now = mem_current();
    KyMutexLock g(g_cursor_registry.lock);
    return share_room_locked(owner ? owner : "", admin, mem_now, room, share, err, errlen);
}

void cursor_share_exceeded(uint64_t share, char* err, size_t errlen) {
    set_errf(err, errlen,
             "cursor would exceed the per-user cursor share (%llu MiB, %d%% of the memory the "
             "rows and the other users' cursors leave): close cursors or narrow the query",
             static_cast<unsigned long long>(share >> 20), share_percent());
}

std::shared_ptr<const CursorKeys> cursor_registry_keys(uint64_t token) {
    if (token == 0 || g_cursor_registry.pin_count.load() <= 0) return nullptr;
    KyMutexLock g(g_cursor_registry.lock);
    CursorPin* p = find_token_locked(token);
    if (!p) return nullptr;
    return g_cursor_registry.keys[p - g_cursor_registry.pins];
}

void cursor_registry_free_released() {
    ReleasedKeys released;
    KyMutexLock g(g_cursor_registry.lock);
    released.take();
}

void cursor_registry_unregister(uint64_t token) {
    if (token == 0 || g_cursor_registry.pin_count.load() <= 0) return;
    ReleasedKeys released;
    KyMutexLock g(g_cursor_registry.lock);
    if (CursorPin* p = find_token_locked(token)) clear_pin_locked(p);
    released.take();
}

void cursor_registry_update_state(uint64_t token, uint64_t cursor_id, const char* table,
                                  int32_t total, int32_t offset) {
    KyMutexLock g(g_cursor_registry.lock);
    CursorPin* p = find_token_locked(token);
    if (!p) return;
    if (cursor_id != 0) p->cursor_id = cursor_id;
    if (table && *table) copy_cut(p->table, sizeof p->table, table);
    if (total >= 0) p->total = total;
    if (offset >= 0) p->offset = offset;
    p->last_fetch_at = (int64_t)time(nullptr);
}

int cursor_timeout_check(int64_t opened_at, int64_t last_fetch_at, int64_t now, char* reason,
                         size_t reason_cap, int64_t* out_age, int64_t* out_idle) {
    int64_t age = (opened_at < 1 || opened_at > now) ? 0 : now - opened_at;
    int64_t base = last_fetch_at >= 1 ? last_fetch_at : opened_at;
    int64_t idle = (base < 1 || base > now) ? 0 : now - base;
    if (out_age) *out_age = age;
    if (out_idle) *out_idle = idle;
    if (reason && reason_cap) reason[0] = '\0';
    const int64_t life = g_cfg.cursor_max_lifetime_seconds;
    const int64_t idle_limit = g_cfg.cursor_idle_timeout_seconds;
    if (life > 0 && age >= life) {
        if (reason && reason_cap) snprintf(reason, reason_cap, "max_lifetime_timeout");
        return 1;
    }
    if (idle_limit > 0 && idle >= idle_limit) {
        if (reason && reason_cap) snprintf(reason, reason_cap, "idle_timeout");
        return 1;
    }
    return 0;
}

int cursor_registry_token_active(uint64_t token) {
    if (token == 0 || g_cursor_registry.pin_count.load() <= 0) return 0;
    KyMutexLock g(g_cursor_registry.lock);
    return find_token_locked(token) ? 1 : 0;
}

int cursor_registry_kill_token(uint64_t token) {
    ReleasedKeys released;
    KyMutexLock g(g_cursor_registry.lock);
    CursorPin* p = find_token_locked(token);
    if (!p) return 0;
    clear_pin_locked(p);
    released.take();
    return 1;
}

int cursor_registry_expire_timed_out() {
    if (timeouts_off() || g_cursor_registry.pin_count.load() <= 0) return 0;
    ReleasedKeys released;
    KyMutexLock g(g_cursor_registry.lock);
    const int cleared = expire_locked((int64_t)time(nullptr));
    released.take();
    return cleared;
}

int cursor_table_pin_stats(const char* internal_table, int* out_count, uint64_t* out_lowest) {
    const bool all = !internal_table || !*internal_table;
    if (g_cursor_registry.pin_count.load() <= 0) {
        if (out_count) *out_count = 0;
        if (out_lowest) *out_lowest = 0;
        return 0;
    }
    const bool expire = !timeouts_off();
    ReleasedKeys released;
    KyMutexLock g(g_cursor_registry.lock);
    if (expire) expire_locked((int64_t)time(nullptr));
    released.take();
    int count = 0;
    uint64_t lowest = 0;
    for (const auto& p : g_cursor_registry.pins) {
        if (!p.in_use) continue;
        if (!all && strcmp(p.internal_table, internal_table) != 0) continue;
        if (count == 0 || p.snapshot_seq < lowest) lowest = p.snapshot_seq;
        ++count;
    }
    if (out_count) *out_count = count;
    if (out_lowest) *out_lowest = lowest;
    return count > 0 ? 1 : 0;
}

int cursor_table_pin_snapshots(const char* internal_table, std::vector<uint64_t>* out) {
    out->clear();
    if (g_cursor_registry.pin_count.load() <= 0 || !internal_table) return 0;
    const bool expire = !timeouts_off();
    try {
        KyMutexLock g(g_cursor_registry.lock);
        if (expire) expire_locked((int64_t)time(nullptr));
        for (const auto& p : g_cursor_registry.pins)
            if (p.in_use && strcmp(p.internal_table, internal_table) == 0)
                out->push_back(p.snapshot_seq);
    } catch (...) {
        out->clear();
        return -1;
    }
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return 0;
}

void cursor_registry_stats(int* out_count, uint64_t* out_memory, uint64_t* out_lowest,
                           int64_t* out_oldest_age) {
    if (g_cursor_registry.pin_count.load() <= 0) {
        if (out_count) *out_count = 0;
        if (out_memory) *out_memory = 0;
        if (out_lowest) *out_lowest = 0;
        if (out_oldest_age) *out_oldest_age = 0;
        return;
    }
    const bool expire = !timeouts_off();
    ReleasedKeys released;
    KyMutexLock g(g_cursor_registry.lock);
    const int64_t now = (int64_t)time(nullptr);
    if (expire) expire_locked(now);
    released.take();
    int count = 0;
    uint64_t mem = 0, lowest = 0;
    int64_t oldest = 0;
    for (const auto& p : g_cursor_registry.pins) {
        if (!p.in_use) continue;
        if (count == 0 || p.snapshot_seq < lowest) lowest = p.snapshot_seq;
        if (count == 0 || p.opened_at < oldest) oldest = p.opened_at;
        mem += p.memory_bytes;
        ++count;
    }
    if (out_count) *out_count = count;
    if (out_memory) *out_memory = mem;
    if (out_lowest) *out_lowest = lowest;
    if (out_oldest_age) *out_oldest_age = (count == 0 || oldest > now) ? 0 : now - oldest;
}
