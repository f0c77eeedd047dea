// A cursor's key snapshot: the primary keys the cursor will read, each ended
// by a '\0', one after another in one heap buffer that fetches read front to
// back. One buffer instead of a text per key keeps the snapshot at the size
// of its keys, and lets it be charged at what it occupies: the buffer's
// usable size with the allocator's header, and this record.
//
// The charge is added to the row-memory count (base/stats.h) by
// cursor_keys_account and taken off when the snapshot is freed, by whoever
// lets go of it last (the cursor's pin, storage/table/cursor_pins.h, or a
// fetch reading it at that moment), so every way a cursor ends gives back
// exactly what it was charged. The freed bytes are noted for the memory
// upkeep (base/mem_trim.h), which hands them back to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct CursorKeys {
    char* text = nullptr;  // owned (malloc); nullptr when there are no keys
    size_t bytes = 0;      // bytes of text in use
    int32_t count = 0;
    uint64_t charge = 0;     // the bytes this snapshot occupies
    bool accounted = false;  // charge is in the row-memory count
    // Chains snapshots of pins cleared under the registry lock until they
    // are freed after it (storage/table/cursor_pins.cpp).
    std::shared_ptr<CursorKeys> next_released;

    CursorKeys() = default;
    ~CursorKeys();
    CursorKeys(const CursorKeys&) = delete;
    CursorKeys& operator=(const CursorKeys&) = delete;
};

// Collects keys (under the table's read lock) into one buffer that grows by
// doubling, and hands it over, cut to its size, as a CursorKeys.
class CursorKeysBuilder {
  public:
    CursorKeysBuilder() = default;
    ~CursorKeysBuilder();
    CursorKeysBuilder(const CursorKeysBuilder&) = delete;
    CursorKeysBuilder& operator=(const CursorKeysBuilder&) = delete;

    // The snapshot may charge at most this many bytes (no limit: UINT64_MAX).
    void set_limit(uint64_t bytes) { limit_ = bytes; }
    // 0; CURSOR_KEYS_OVER_LIMIT (no message) when the key would take the
    // snapshot past the limit; -1 "oom" or "cursor snapshot too large" (more
    // keys than an int32 counts).
    int add(const char* key, char* err, size_t errlen);
    int32_t count() const { return count_; }
    // The snapshot with its charge set, not yet accounted; nullptr with
    // "oom". The builder is empty afterwards.
    std::shared_ptr<CursorKeys> finish(char* err, size_t errlen);

  private:
    char* buf_ = nullptr;
    size_t used_ = 0;
    size_t cap_ = 0;
    int32_t count_ = 0;
    uint64_t limit_ = UINT64_MAX;
};

constexpr int CURSOR_KEYS_OVER_LIMIT = 1;

// Adds the snapshot's charge to the row-memory count; its destruction takes
// it off again. Once per snapshot.
void cursor_keys_account(CursorKeys* keys);
