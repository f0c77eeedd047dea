// Cursor pin registry: the process-wide list of open cursor snapshots. A pin
// names a table and a snapshot sequence; checkpoint compaction keeps the
// row versions each pinned snapshot reads, so the snapshot stays readable.
// Every routine takes g_cursor_registry.lock (a leaf lock) for its scan.
//
// A pin also holds its cursor's key snapshot (storage/table/cursor_keys.h)
// and names the user who opened it: whatever ends the pin (close, kill,
// time-out, end of the connection) frees the snapshot, even while the
// cursor's connection sits idle, and one user's pins may take only a share
// of the memory and of the slots (cursor_registry_register_keys).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/table/cursor_keys.h"
#include "thread_annotations.h"

constexpr int CURSOR_PIN_SLOTS = 4096;

struct CursorPin {
    uint32_t in_use;     // 1 when the slot holds a pin; a free slot is all zero
    uint64_t pin_token;  // unique, non-zero
    uint64_t cursor_id;  // the session's cursor id (0 until set)
    char internal_table[130];
    char table[64];  // table name as the client wrote it (reports)
    uint64_t snapshot_seq;
    int32_t total;   // rows in the key snapshot
    int32_t offset;  // rows already fetched
    uint64_t memory_bytes;
    int64_t opened_at;      // unix seconds
    int64_t last_fetch_at;  // unix seconds; 0 before the first update
    char owner[64];         // user who opened the cursor; "" for pins without keys
};

struct CursorRegistry {
    KyMutex lock;  // lock order: storage/table/lock_order.h
    CursorPin pins[CURSOR_PIN_SLOTS] GUARDED_BY(lock);
    uint64_t next_token GUARDED_BY(lock) = 1;
    // Used slots; changed under lock. Lets the scans return at once without
    // the lock while no cursor is open (the common case on every read
    // request and checkpoint).
    std::atomic<int> pin_count{0};
    // The key snapshot of the pin in the same slot (nullptr for a pin
    // registered without one).
    std::shared_ptr<CursorKeys> keys[CURSOR_PIN_SLOTS] GUARDED_BY(lock);
    // Snapshots of pins cleared under the lock, chained through
    // CursorKeys::next_released; freed once the lock is let go, since
    // freeing gives the charge back under g_mem.lock.
    std::shared_ptr<CursorKeys> released GUARDED_BY(lock);
};
extern CursorRegistry g_cursor_registry;

// Caller holds g_cursor_registry.lock. Never returns 0.
uint64_t cursor_registry_next_token_locked() REQUIRES(g_cursor_registry.lock);
// 0 with *out_token set; -1 "invalid cursor pin" / "too many active cursor snapshots".
int cursor_registry_register(const char* internal_table, uint64_t snapshot_seq,
                             uint64_t memory_bytes, uint64_t* out_token, char* err, size_t errlen);
// The pin of a cursor with its key snapshot (charge already accounted),
// opened by owner: as cursor_registry_register, with memory_bytes the
// snapshot's charge, and refused when the owner's pins would pass the
// user's share of the memory or of the slots ("cursor would exceed the
// per-user cursor share (...)"). A user's share is CURSOR_USER_SHARE_PERCENT
// of what the rest leaves: of the memory limit less the rows and the other
// users' cursors, and of the slots less the other pins. So one user alone
// may take that share of the whole limit, shares shrink as users hold
// cursors, and since each user may take only part of what is left, some is
// always left: a user under the share can open a cursor. An administrator
// (admin) has no share; the limit and the slots bound its cursors.
int cursor_registry_register_keys(const char* internal_table, uint64_t snapshot_seq,
                                  const char* owner, std::shared_ptr<CursorKeys> keys,
                                  uint64_t* out_token, char* err, size_t errlen,
                                  bool admin = false);
// The bytes owner's cursors may still take: 0 with *room set (and the
// owner's share in *share, may be NULL); -1 with the share message when the
// owner has no slot or no byte of the share left. UINT64_MAX for admin.
int cursor_registry_share_room(const char* owner, uint64_t* room, uint64_t* share, char* err,
                               size_t errlen, bool admin = false);
// The refusal of a cursor past its user's share (share bytes) of the memory.
void cursor_share_exceeded(uint64_t share, char* err, size_t errlen);
// The key snapshot of a live pin, held for the caller's read; nullptr when
// the pin is gone (closed, killed or expired) or holds none.
std::shared_ptr<const CursorKeys> cursor_registry_keys(uint64_t token);
void cursor_registry_unregister(uint64_t token);
// Frees the snapshots of pins cleared by a scan that left them behind.
void cursor_registry_free_released();
// cursor_id set when non-zero, table when non-empty, total/offset when >= 0;
// last_fetch_at always becomes now.
void cursor_registry_update_state(uint64_t token, uint64_t cursor_id, const char* table,
                                  int32_t total, int32_t offset);
// 1 when expired (reason "max_lifetime_timeout" or "idle_timeout"), else 0.
int cursor_timeout_check(int64_t opened_at, int64_t last_fetch_at, int64_t now, char* reason,
                         size_t reason_cap, int64_t* out_age, int64_t* out_idle);
int cursor_registry_token_active(uint64_t token);
int cursor_registry_kill_token(uint64_t token);
// Clears expired pins; returns how many.
int cursor_registry_expire_timed_out();
// After expiry: pins of that table (all pins for NULL/empty) and their lowest
// snapshot; 1 when the count is non-zero.
int cursor_table_pin_stats(const char* internal_table, int* out_count, uint64_t* out_lowest);
// After expiry: the distinct snapshot sequences pinned on that table, in
// ascending order, in *out (emptied first). 0; -1 when memory ran out (*out
// then empty).
int cursor_table_pin_snapshots(const char* internal_table, std::vector<uint64_t>* out);
void cursor_registry_stats(int* out_count, uint64_t* out_memory, uint64_t* out_lowest,
                           int64_t* out_oldest_age);
