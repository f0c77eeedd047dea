// A session's cursor slot: what one open cursor holds, apart from the
// cursor operations (query/session_cursor.h) so that the Session, which keeps
// its slots in place (query/session.h), needs nothing else of them.
//
// A slot is touched only by the thread serving its session, so it carries no
// lock.
#pragma once

#include <cstdint>

constexpr int SESSION_CURSOR_SLOTS = 16;
constexpr int CURSOR_FETCH_DEFAULT = 1000;
constexpr int CURSOR_FETCH_MAX = 10000;

// One open cursor; a free slot has in_use 0 and every field zero.
struct SessionCursor {
    uint32_t in_use;
    uint64_t cursor_id;  // per-session id, from 1
    char internal_table[130];
    char table[64];  // table name as the statement wrote it
    int32_t total;     // number of keys
    int32_t offset;    // index of the next key to read
    uint64_t key_pos;  // where that key starts in the snapshot's text
    uint64_t snapshot_seq;
    uint64_t pin_token;
    // The key snapshot's charge, for reports. The snapshot itself belongs to
    // the cursor's pin (storage/table/cursor_pins.h), which frees it and
    // gives the charge back when the pin ends, however it ends.
    uint64_t memory_bytes;
    int64_t opened_at;      // unix seconds
    int64_t last_fetch_at;
    uint64_t fetch_calls;
    uint64_t rows_fetched;
};
