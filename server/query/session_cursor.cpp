// Session cursors: open (key snapshot + pin), batched fetch at the snapshot,
// close, kill (own cursor or, for administrators, any registry pin), SHOW
// CURSORS and expiry. Lock order (storage/table/lock_order.h): a table's lock, then
// the registry lock.
#include "query/session_cursor.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/config.h"
#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "base/sql_scan.h"
#include "base/stats.h"
#include "base/text_util.h"
#include "query/select_exec.h"
#include "query/row_read.h"
#include "query/row_reply.h"
#include "query/select_parse.h"
#include "query/session.h"
#include "query/sql_split.h"
#include "storage/files/db_registry.h"
#include "storage/files/wal.h"
#include "storage/maps/ident.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/table/cursor_keys.h"
#include "storage/table/cursor_pins.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

int clamp_batch(int batch) {
    if (batch < 1) return CURSOR_FETCH_DEFAULT;
    if (batch > CURSOR_FETCH_MAX) return CURSOR_FETCH_MAX;
    return batch;
}

// "%s" of a JSON-escaped text appended; false when escaping ran out of memory.
bool append_escaped(std::string* s, const char* text) {
    CStr esc(json_escape_string(text));
    if (!esc) return false;
    s->append(esc.get());
    return true;
}

void appendf(std::string* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* s, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        s->append(buf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    s->append(big);
}

// The key snapshot of open step 5, built under the table's read lock, with
// the pin registered before the lock is released.
struct Snapshot {
    int total = 0;
    uint64_t seq = 0;
    uint64_t memory_bytes = 0;
    uint64_t pin_token = 0;
};

// The version a snapshot reads of each key whose newest version lies above
// it: an older version, or none (the key did not exist then). Found in one
// walk of the table's chain, only when such keys exist.
class OlderVersions {
  public:
    // Under t's read lock; may throw.
    void collect(const Table* t, uint64_t snapshot) REQUIRES_SHARED(t->lock) {
        const PkLatestMap& map = t->pk_map;
        for (uint64_t b = 0; b < map.bucket_count; ++b)
            for (const PkLatestEntry* e = pk_bucket_first(&map, b); e; e = pk_bucket_next(&map, e))
                if (e->row && e->row->seq > snapshot)
                    read_.emplace(versioned_row_key(e->row), nullptr);
        if (read_.empty()) return;
        for (const VersionedRow* r = t->rows; r; r = r->next) {
            if (r->seq > snapshot) continue;
            auto it = read_.find(versioned_row_key(r));
            if (it != read_.end() && (!it->second || r->seq > it->second->seq)) it->second = r;
        }
    }
    // The version of newest's key the snapshot reads (nullptr: none).
    const VersionedRow* at(const VersionedRow* newest) const {
        auto it = read_.find(versioned_row_key(newest));
        return it == read_.end() ? nullptr : it->second;
    }

  private:
    std::unordered_map<std::string_view, const VersionedRow*> read_;
};

// Under the caller's read lock: the keys that a snapshot at the newest
// sequence number of the map, but at most `cap`, reads as live rows passing
// the WHERE, in map order, into keys, and that snapshot into seq_out. A key
// whose newest version lies above the snapshot counts by the version the
// snapshot reads (an older one; none when the key did not exist then). 0;
// CURSOR_KEYS_OVER_LIMIT as soon as the keys pass the builder's limit; -1
// with a message.
int snapshot_keys(const Table* t, const SelectQuery* q, uint64_t cap, CursorKeysBuilder* keys,
                  uint64_t* seq_out, char* err, size_t errlen) REQUIRES_SHARED(t->lock) {
    const PkLatestMap& map = t->pk_map;
    uint64_t seq = 0;
    if (select_where_literals_check(&t->schema, q, err, errlen) != 0) return -1;
    // The WHERE is prepared once and each row read in place.
    RowFields fields;
    WherePlan where;
    std::string room;  // the text of the row being tested, one at a time
    OlderVersions older;
    try {
        where.prepare(&t->schema, q, &fields);
        if (cap != UINT64_MAX) older.collect(t, cap);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    for (uint64_t b = 0; b < map.bucket_count; ++b) {
        for (const PkLatestEntry* e = pk_bucket_first(&map, b); e; e = pk_bucket_next(&map, e)) {
            const VersionedRow* r = e->row;
            if (!r) continue;
            if (r->seq > seq) seq = r->seq;
            if (r->seq > cap) {
                r = older.at(r);
                if (!r) continue;
            }
            if (!versioned_row_live(r)) continue;
            if (q->has_where) {
                const char* json = versioned_row_text(r, &room);
                if (!json) {
                    set_oom(err, errlen);
                    return -1;
                }
                fields.read(json);
                SelectMatch m = where.match(fields, err, errlen);
                if (m == SELECT_MATCH_ERROR) return -1;
                if (m == SELECT_MATCH_NO) continue;
            }
            if (int rc = keys->add(versioned_row_key(r), err, errlen)) return rc;
        }
    }
    if (seq > cap) seq = cap;
    if (keys->count() > 0 && seq == 0) {
        set_err(err, errlen, "invalid cursor snapshot");
        return -1;
    }
    *seq_out = seq;
    return 0;
}

void memory_limit_exceeded(char* err, size_t errlen) {
    set_errf(err, errlen,
             "cursor would exceed the memory limit (%llu MiB): close cursors or narrow the query",
             static_cast<unsigned long long>(g_cfg.memory_limit_bytes >> 20));
}

// A pin without keys that keeps a chosen snapshot's versions from
// compaction while the open waits; ended with the open.
struct SnapshotHold {
    uint64_t token = 0;
    ~SnapshotHold() {
        if (token) cursor_registry_unregister(token);
    }
};

int cursor_build_key_snapshot(Table* t, const char* internal, const char* owner,
                              const SelectQuery* q, Snapshot* snap, char* err, size_t errlen) {
    // What a cursor pins counts with the rows in memory, and with the other
    // cursors of its user: the walk stops as soon as the keys would take
    // either past its limit, so a refused cursor costs little.
    uint64_t share_room = 0;
    if (cursor_registry_share_room(owner, &share_room, err, errlen) != 0) return -1;
    const uint64_t held = mem_current();
    const uint64_t limit = g_cfg.memory_limit_bytes;
    const uint64_t memory_room = held < limit ? limit - held : 0;
    // The snapshot is the newest sequence number of the map. A group with
    // lower numbers may still wait for its sync while later ones are linked
    // (storage/files/wal.h): then the snapshot is held (pinned) and the open
    // waits, with no lock, until every such group is linked, and reads the
    // keys again as of that snapshot. Groups handed over meanwhile hold
    // higher numbers, so the wait ends. Twice at most.
    SnapshotHold hold;
    uint64_t chosen = UINT64_MAX;
    try {
        for (;;) {
            {
                RwReadGuard g(&t->lock);
                if (t->dropped || !t->schema.name[0] || strcasecmp(t->schema.name, internal) != 0) {
                    set_err(err, errlen, "table not found");
                    return -1;
                }
                if (!t->pk_map.buckets || t->pk_map.bucket_count == 0) {
                    set_err(err, errlen, "primary key map unavailable");
                    return -1;
                }
                uint64_t seq = 0;
                CursorKeysBuilder builder;
                builder.set_limit(share_room < memory_room ? share_room : memory_room);
                const int walked = snapshot_keys(t, q, chosen, &builder, &seq, err, errlen);
                if (walked == CURSOR_KEYS_OVER_LIMIT) {
                    if (share_room < memory_room)
                        cursor_share_exceeded(err, errlen);
                    else
                        memory_limit_exceeded(err, errlen);
                    return -1;
                }
                if (walked != 0) return -1;
                // Read under the table's lock, which linking a change takes.
                if (!hold.token && seq > 0 && wal_sync_floor() <= seq) {
                    if (cursor_registry_register(internal, seq, 0, &hold.token, err, errlen) != 0)
                        return -1;
                    chosen = seq;
                } else {
                    std::shared_ptr<CursorKeys> keys = builder.finish(err, errlen);
                    if (!keys) return -1;
                    const int total = keys->count;
                    const uint64_t mem = keys->charge;
                    if (mem_current() + mem > limit) {
                        memory_limit_exceeded(err, errlen);
                        return -1;
                    }
                    // Accounted from here until the snapshot is freed; the pin owns it.
                    cursor_keys_account(keys.get());
                    uint64_t token = 0;
                    if (cursor_registry_register_keys(internal, seq, owner, std::move(keys), &token,
                                                      err, errlen) != 0)
                        return -1;
                    snap->total = total;
                    snap->seq = seq;
                    snap->memory_bytes = mem;
                    snap->pin_token = token;
                    return 0;
                }
            }
            wal_sync_wait_floor_above(chosen);
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
}

// Clears a cursor whose pin the registry no longer holds; -1 with the message.
int fail_lost_pin(SessionCursor* c, char* err, size_t errlen) {
    const unsigned long long id = c->cursor_id;
    session_cursor_clear(c);
    set_errf(err, errlen, "cursor %llu was killed or expired", id);
    return -1;
}

// One key of a batch and the version the cursor's snapshot reads of it
// (nullptr: none, or not found yet while pending).
struct PickedKey {
    const char* key;
    const VersionedRow* row;
    bool pending;  // newer versions hide it: looked for in the chain
};

// Under the table's read lock: the next keys of the cursor into *picked, in
// order, until they promise `want` rows or the keys run out. A key whose
// newest version the snapshot sees is read in place (a tombstone promises
// nothing); a key with a newer version is left pending for
// read_snapshot_versions; a key the complete primary-key map does not know
// has no version and is passed over.
void take_batch_keys(Table* t, SessionCursor* c, const CursorKeys& keys, int want,
                     std::vector<PickedKey>* picked) REQUIRES_SHARED(t->lock) {
    picked->clear();
    int promised = 0;
    while (promised < want && c->offset < c->total && c->key_pos < keys.bytes) {
        const char* key = keys.text + c->key_pos;
        c->key_pos += strlen(key) + 1;
        ++c->offset;
        const VersionedRow* newest = pk_latest_map_get(t, key);
        if (newest && newest->seq <= c->snapshot_seq) {
            if (!versioned_row_live(newest)) continue;
            picked->push_back({key, newest, false});
        } else if (newest || !pk_latest_map_complete(t)) {
            picked->push_back({key, nullptr, true});
        } else {
            continue;
        }
        ++promised;
    }
}

// Under the table's read lock: for every pending key, the newest version
// with seq <= snapshot (tombstones included), found in one walk of the
// chain for the whole batch. The versions of one key stand in the chain
// newest first with falling seq (every change takes a number of its own, a
// segment holds one version per key, and a checkpoint restamps only a key's
// newest version, below any later change), so the first version of a key
// at or below the snapshot is the one it reads, and the walk ends once every
// pending key has one. Versions above the snapshot are passed without
// looking at their key.
void read_snapshot_versions(Table* t, uint64_t snapshot, std::vector<PickedKey>* picked)
    REQUIRES_SHARED(t->lock) {
    std::unordered_map<std::string_view, const VersionedRow*> wanted;
    for (const PickedKey& k : *picked)
        if (k.pending) wanted.emplace(k.key, nullptr);
    if (wanted.empty()) return;
    size_t open = snapshot == 0 ? 0 : wanted.size();
    for (const VersionedRow* r = t->rows; r && open > 0; r = r->next) {
        if (r->seq > snapshot) continue;
        auto it = wanted.find(versioned_row_key(r));
        if (it == wanted.end() || it->second) continue;
        it->second = r;
        --open;
    }
    for (PickedKey& k : *picked)
        if (k.pending) k.row = wanted.find(k.key)->second;
}

// One batch of a used slot; clears the slot after the last batch.
int session_cursor_fetch_internal(SessionCursor* c, int batch, char** out, char* err,
                                  size_t errlen) {
    *out = nullptr;
    char reason[64] = {0};
    if (session_cursor_is_timed_out(c, now_seconds(), reason, sizeof reason)) {
        const unsigned long long id = c->cursor_id;
        session_cursor_clear(c);
        set_errf(err, errlen, "cursor %llu expired: %s", id, reason[0] ? reason : "timeout");
        return -1;
    }
    // Held for this batch: a kill or an expiry meanwhile frees the keys
    // only when the batch is done with them.
    std::shared_ptr<const CursorKeys> keys = cursor_registry_keys(c->pin_token);
    if (!keys) return fail_lost_pin(c, err, errlen);
    batch = clamp_batch(batch);
    int idx = table_find_index(c->internal_table);
    if (idx < 0) {
        set_err(err, errlen, "cursor table not found");
        return -1;
    }
    Table* t = &g_tables.slots[idx];
    const char* shown = c->table[0] ? c->table : c->internal_table;
    // A batch that cannot be answered leaves the cursor where it was, so
    // the next fetch reads those rows again.
    const int start_offset = c->offset;
    const uint64_t start_key_pos = c->key_pos;
    auto unread = [&] {
        c->offset = start_offset;
        c->key_pos = start_key_pos;
    };
    try {
        std::string reply;
        reply.reserve(JSON_BUF_INITIAL);
        appendf(&reply, "{\"ok\":true,\"cursor_id\":%llu,\"table\":\"",
                static_cast<unsigned long long>(c->cursor_id));
        if (!append_escaped(&reply, shown)) {
            set_err(err, errlen, "oom");
            return -1;
        }
        appendf(&reply, "\",\"snapshot_seq\":%llu,\"offset\":%d,\"rows\":[",
                static_cast<unsigned long long>(c->snapshot_seq), c->offset);
        int added = 0;
        bool pin_lost = false;
        std::vector<PickedKey> picked;
        picked.reserve(static_cast<size_t>(batch));
        {
            RwReadGuard g(&t->lock);
            if (t->dropped || !t->schema.name[0]) {
                set_err(err, errlen, "cursor table not found");
                return -1;
            }
            // The pin keeps the snapshot's versions from compaction, which
            // needs this lock: one killed or expired since the check above
            // is seen here, before any version is read.
            pin_lost = !cursor_registry_token_active(c->pin_token);
            // Every key of the snapshot reads a live version (it was live at
            // the snapshot, and compaction keeps what a pinned snapshot
            // reads), so one round fills the batch; another runs only after
            // a key that read nothing.
            while (!pin_lost && added < batch && c->offset < c->total && c->key_pos < keys->bytes) {
                take_batch_keys(t, c, *keys, batch - added, &picked);
                read_snapshot_versions(t, c->snapshot_seq, &picked);
                for (const PickedKey& k : picked) {
                    if (!k.row || !versioned_row_live(k.row)) continue;
                    if (added > 0) reply.push_back(',');
                    if (versioned_row_append_text(k.row, &reply) != 0) {
                        // A live row's text that could not be written out:
                        // the batch is not answered without it.
                        unread();
                        set_oom(err, errlen);
                        return -1;
                    }
                    ++added;
                }
            }
        }
        if (pin_lost) return fail_lost_pin(c, err, errlen);
        const bool done = c->offset >= c->total;
        appendf(&reply, "],\"fetched\":%d,\"next_offset\":%d,\"total\":%d,\"done\":%s}", added,
                c->offset, c->total, done ? "true" : "false");
        if (copy_raw_out(reply, out, err, errlen) != 0) {
            unread();
            return -1;
        }
        c->last_fetch_at = now_seconds();
        c->fetch_calls += 1;
        c->rows_fetched += static_cast<uint64_t>(added);
        cursor_registry_update_state(c->pin_token, 0, nullptr, c->total, c->offset);
        if (done) session_cursor_clear(c);
        return 0;
    } catch (...) {
        unread();
        set_err(err, errlen, "oom");
        return -1;
    }
}

int64_t age_of(int64_t opened_at, int64_t now) {
    return (opened_at < 1 || opened_at > now) ? 0 : now - opened_at;
}

int64_t idle_of(int64_t opened_at, int64_t last_fetch_at, int64_t now) {
    int64_t base = last_fetch_at >= 1 ? last_fetch_at : opened_at;
    return (base < 1 || base > now) ? 0 : now - base;
}

// The members shared by session and registry items, from "table" on.
bool append_item_common(std::string* s, const char* table, const char* internal, uint64_t seq,
                        int offset, int total, uint64_t memory, int64_t opened_at,
                        int64_t last_fetch_at, int64_t now) {
    s->append("\"table\":\"");
    if (!append_escaped(s, table[0] ? table : internal)) return false;
    s->append("\",\"internal_table\":\"");
    if (!append_escaped(s, internal)) return false;
    int remaining = total - offset;
    if (remaining < 0) remaining = 0;
    appendf(s,
            "\",\"snapshot_seq\":%llu,\"offset\":%d,\"total\":%d,\"remaining\":%d,"
            "\"memory_bytes\":%llu,\"opened_at\":%lld,\"age_seconds\":%lld,"
            "\"last_fetch_at\":%lld,\"idle_seconds\":%lld",
            static_cast<unsigned long long>(seq), offset, total, remaining,
            static_cast<unsigned long long>(memory), static_cast<long long>(opened_at),
            static_cast<long long>(age_of(opened_at, now)), static_cast<long long>(last_fetch_at),
            static_cast<long long>(idle_of(opened_at, last_fetch_at, now)));
    return true;
}

}  // namespace

// ---- slots ------------------------------------------------------------------

SessionCursor* session_cursor_find(Session* session, uint64_t cursor_id) {
    if (!session || cursor_id == 0) return nullptr;
    for (auto& c : session->cursors)
        if (c.in_use && c.cursor_id == cursor_id) return &c;
    return nullptr;
}

SessionCursor* session_cursor_alloc(Session* session) {
    if (!session) return nullptr;
    for (auto& c : session->cursors)
        if (!c.in_use) return &c;
    return nullptr;
}

uint64_t session_next_cursor_id(Session* session) {
    if (session->next_cursor_id == 0) session->next_cursor_id = 1;
    uint64_t id = session->next_cursor_id++;
    if (session->next_cursor_id == 0) session->next_cursor_id = 1;
    return id;
}

int session_cursor_is_timed_out(const SessionCursor* cursor, int64_t now, char* reason,
                                size_t reason_cap) {
    if (reason && reason_cap) reason[0] = '\0';
    if (!cursor || !cursor->in_use) return 0;
    return cursor_timeout_check(cursor->opened_at, cursor->last_fetch_at, now, reason, reason_cap,
                                nullptr, nullptr);
}

void session_cursor_clear(SessionCursor* cursor) {
    if (!cursor) return;
    // Ending the pin frees the key snapshot and gives its charge back.
    if (cursor->pin_token != 0) cursor_registry_unregister(cursor->pin_token);
    memset(cursor, 0, sizeof *cursor);
}

void session_cursors_free_all(Session* session) {
    if (!session) return;
    for (auto& c : session->cursors)
        if (c.in_use || c.pin_token) session_cursor_clear(&c);
}

int session_cursors_expire_timed_out(Session* session) {
    if (!session) return 0;
    int cleared = 0;
    int64_t now = 0;
    for (auto& c : session->cursors) {
        if (!c.in_use) continue;
        if (now == 0) now = now_seconds();
        if (session_cursor_is_timed_out(&c, now, nullptr, 0) ||
            !cursor_registry_token_active(c.pin_token)) {
            session_cursor_clear(&c);
            ++cleared;
        }
    }
    return cleared;
}

int cursor_fetch_limit_from_payload(const char* payload, int def, int* out, char* err,
                                    size_t errlen) {
    return cursor_fetch_limit(nullptr, payload, def, out, err, errlen);
}

int cursor_fetch_limit(const JsonMembers* members, const char* payload, int def, int* out,
                       char* err, size_t errlen) {
    *out = def;
    if (!payload) return 0;
    for (const char* key : {"fetch", "fetch_size", "batch_size"}) {
        const char* v = json_members_value(members, payload, key).at;
        if (!v) continue;
        // A whole JSON number, nothing after it but the member's end.
        const char* digits = *v == '-' ? v + 1 : v;
        char* end = nullptr;
        errno = 0;
        const long long n = *digits >= '0' && *digits <= '9' ? strtoll(v, &end, 10) : 0;
        const bool whole = end && errno == 0 && (!*end || strchr(" \t\r\n,}]", *end));
        if (!whole || n < 1 || n > CURSOR_FETCH_MAX) {
            set_errf(err, errlen, "%s must be between 1 and %d", key, CURSOR_FETCH_MAX);
            return -1;
        }
        *out = static_cast<int>(n);
        return 0;
    }
    return 0;
}

// ---- actions -----------------------------------------------------------------

int session_cursor_query_supported(const SelectQuery* q, char* err, size_t errlen) {
    if (!q->select_star || q->order_by[0] || q->has_group_by || q->has_aggregate || q->has_window) {
        set_err(err, errlen,
                "cursor_open currently supports SELECT * without ORDER BY, GROUP BY, aggregates "
                "or window functions");
        return -1;
    }
    return 0;
}

int session_cursor_open_table(Session* session, const char* internal, const char* table,
                              const SelectQuery* q, int batch, char** out, char* err,
                              size_t errlen) {
    if (out) *out = nullptr;
    if (!out || !q) {
        set_err(err, errlen, "oom");
        return -1;
    }
    if (!session) {
        set_err(err, errlen, "session required");
        return -1;
    }
    if (session_cursor_query_supported(q, err, errlen) != 0) return -1;
    int idx = internal ? table_find_index(internal) : -1;
    if (idx < 0) {
        set_err(err, errlen, "table not found");
        return -1;
    }
    SessionCursor* c = session_cursor_alloc(session);
    if (!c) {
        set_err(err, errlen, "too many open cursors");
        return -1;
    }
    session_cursor_clear(c);
    Snapshot snap;
    if (cursor_build_key_snapshot(&g_tables.slots[idx], internal, session->username, q, &snap, err,
                                  errlen) != 0)
        return -1;

    const int64_t now = now_seconds();
    c->in_use = 1;
    c->cursor_id = session_next_cursor_id(session);
    snprintf(c->internal_table, sizeof c->internal_table, "%s", internal);
    snprintf(c->table, sizeof c->table, "%s", table);
    c->total = snap.total;
    c->offset = 0;
    c->key_pos = 0;
    c->snapshot_seq = snap.seq;
    c->pin_token = snap.pin_token;
    c->opened_at = now;
    c->last_fetch_at = 0;
    c->fetch_calls = 0;
    c->rows_fetched = 0;
    c->memory_bytes = snap.memory_bytes;
    cursor_registry_update_state(c->pin_token, c->cursor_id, c->table, c->total, 0);

    // A first batch that cannot be answered leaves no cursor behind: the
    // client never learns its id and could not close it.
    if (session_cursor_fetch_internal(c, batch, out, err, errlen) != 0) {
        if (c->in_use) session_cursor_clear(c);
        return -1;
    }
    return 0;
}

int session_cursor_fetch(Session* session, uint64_t cursor_id, int batch, char** out, char* err,
                         size_t errlen) {
    if (out) *out = nullptr;
    SessionCursor* c = session_cursor_find(session, cursor_id);
    if (!c || !out) {
        set_err(err, errlen, "cursor not found");
        return -1;
    }
    return session_cursor_fetch_internal(c, batch, out, err, errlen);
}

int session_cursor_close(Session* session, uint64_t cursor_id, char** out, char* err,
                         size_t errlen) {
    if (out) *out = nullptr;
    SessionCursor* c = session_cursor_find(session, cursor_id);
    if (!c || !out) {
        set_err(err, errlen, "cursor not found");
        return -1;
    }
    char buf[128];
    snprintf(buf, sizeof buf, "{\"ok\":true,\"cursor_id\":%llu,\"closed\":true}",
             static_cast<unsigned long long>(c->cursor_id));
    if (copy_raw_out(buf, out, err, errlen) != 0) return -1;
    session_cursor_clear(c);
    return 0;
}

int parse_kill_cursor_sql(const char* sql, uint64_t* cursor_id_out, uint64_t* pin_token_out,
                          char* err, size_t errlen) {
    if (cursor_id_out) *cursor_id_out = 0;
    if (pin_token_out) *pin_token_out = 0;
    if (!sql) {
        set_err(err, errlen, "missing SQL");
        return -1;
    }
    if (strlen(sql) >= 1024) {
        set_err(err, errlen, "KILL CURSOR statement too long");
        return -1;
    }
    char buf[1024];
    snprintf(buf, sizeof buf, "%s", sql);
    normalize_sql_ws(buf);
    sql_collapse_blanks(buf);
    trim_ws(buf);
    if (!ci_starts(buf, "KILL CURSOR ")) {
        set_err(err, errlen, "invalid KILL CURSOR");
        return -1;
    }
    char* rest = buf + strlen("KILL CURSOR ");
    trim_ws(rest);
    bool token_mode = false;
    if (ci_starts(rest, "PIN ")) {
        rest += 4;
        token_mode = true;
    } else if (ci_starts(rest, "TOKEN ")) {
        rest += 6;
        token_mode = true;
    }
    trim_ws(rest);
    if (!rest[0]) {
        set_err(err, errlen, "missing cursor id or pin token");
        return -1;
    }
    const char* p = rest;
    while (*p >= '0' && *p <= '9') ++p;
    const char* digits_end = p;
    while (*p == ' ' || *p == '\t') ++p;
    if (digits_end == rest || *p) {
        set_err(err, errlen, "bad cursor id or pin token");
        return -1;
    }
    errno = 0;
    unsigned long long v = strtoull(rest, nullptr, 10);
    if (errno == ERANGE) {
        set_err(err, errlen, "bad cursor id or pin token");
        return -1;
    }
    if (v == 0) {
        set_err(err, errlen, "cursor id or pin token must be greater than zero");
        return -1;
    }
    if (token_mode) {
        if (pin_token_out) *pin_token_out = v;
    } else if (cursor_id_out) {
        *cursor_id_out = v;
    }
    return 0;
}

int session_cursor_kill_request(Session* session, uint64_t cursor_id, uint64_t pin_token,
                                char** out, char* err, size_t errlen) {
    if (out) *out = nullptr;
    if (!session) {
        set_err(err, errlen, "session required");
        return -1;
    }
    if (cursor_id == 0 && pin_token == 0) {
        set_err(err, errlen, "missing cursor_id or pin_token");
        return -1;
    }
    if (!out) {
        set_err(err, errlen, "oom");
        return -1;
    }
    SessionCursor* c = nullptr;
    if (cursor_id != 0) {
        c = session_cursor_find(session, cursor_id);
        if (!c) {
            set_err(err, errlen, "cursor not found");
            return -1;
        }
    } else {
        for (auto& s : session->cursors)
            if (s.in_use && s.pin_token == pin_token) {
                c = &s;
                break;
            }
    }
    char buf[192];
    if (c) {
        snprintf(buf, sizeof buf,
                 "{\"ok\":true,\"cursor_id\":%llu,\"pin_token\":%llu,\"killed\":true,"
                 "\"scope\":\"session\"}",
                 static_cast<unsigned long long>(c->cursor_id),
                 static_cast<unsigned long long>(c->pin_token));
        if (copy_raw_out(buf, out, err, errlen) != 0) return -1;
        session_cursor_clear(c);
        return 0;
    }
    if (!session->is_admin) {
        set_err(err, errlen, "permission denied");
        return -1;
    }
    if (!cursor_registry_kill_token(pin_token)) {
        set_err(err, errlen, "cursor pin not found");
        return -1;
    }
    snprintf(buf, sizeof buf,
             "{\"ok\":true,\"cursor_id\":0,\"pin_token\":%llu,\"killed\":true,"
             "\"scope\":\"registry\"}",
             static_cast<unsigned long long>(pin_token));
    if (copy_raw_out(buf, out, err, errlen) != 0) return -1;
    return 0;
}

int build_show_cursors_json(Session* session, char** out, char* err, size_t errlen) {
    if (out) *out = nullptr;
    if (!session) {
        set_err(err, errlen, "session required");
        return -1;
    }
    if (!out) {
        set_err(err, errlen, "oom");
        return -1;
    }
    session_cursors_expire_timed_out(session);
    int reg_count = 0;
    uint64_t reg_memory = 0, reg_lowest = 0;
    int64_t reg_oldest = 0;
    cursor_registry_stats(&reg_count, &reg_memory, &reg_lowest, &reg_oldest);
    try {
        std::string s;
        s.reserve(JSON_BUF_AGGREGATE_INITIAL);
        const int64_t now = now_seconds();
        s.append("{\"ok\":true,\"cursors\":{\"scope\":\"session\",\"items\":[");
        unsigned long long count = 0, memory = 0;
        for (const auto& c : session->cursors) {
            if (!c.in_use) continue;
            if (count > 0) s.push_back(',');
            appendf(&s, "{\"cursor_id\":%llu,\"pin_token\":%llu,",
                    static_cast<unsigned long long>(c.cursor_id),
                    static_cast<unsigned long long>(c.pin_token));
            if (!append_item_common(&s, c.table, c.internal_table, c.snapshot_seq, c.offset,
                                    c.total, c.memory_bytes, c.opened_at, c.last_fetch_at, now)) {
                set_err(err, errlen, "oom");
                return -1;
            }
            appendf(&s, ",\"fetch_calls\":%llu,\"rows_fetched\":%llu}",
                    static_cast<unsigned long long>(c.fetch_calls),
                    static_cast<unsigned long long>(c.rows_fetched));
            ++count;
            memory += c.memory_bytes;
        }
        appendf(&s,
                "],\"session_cursor_count\":%llu,\"session_cursor_memory_bytes\":%llu,"
                "\"registry_cursor_count\":%llu,\"registry_cursor_memory_bytes\":%llu,"
                "\"oldest_cursor_snapshot_seq\":%llu,\"oldest_cursor_age_seconds\":%lld,"
                "\"cursor_idle_timeout_seconds\":%d,\"cursor_max_lifetime_seconds\":%d,"
                "\"registry_items\":[",
                count, memory, static_cast<unsigned long long>(reg_count),
                static_cast<unsigned long long>(reg_memory),
                static_cast<unsigned long long>(reg_lowest), static_cast<long long>(reg_oldest),
                g_cfg.cursor_idle_timeout_seconds, g_cfg.cursor_max_lifetime_seconds);
        {
            KyMutexLock g(g_cursor_registry.lock);
            int listed = 0;
            for (const auto& p : g_cursor_registry.pins) {
                if (!p.in_use) continue;
                if (listed++ > 0) s.push_back(',');
                appendf(&s, "{\"pin_token\":%llu,\"cursor_id\":%llu,",
                        static_cast<unsigned long long>(p.pin_token),
                        static_cast<unsigned long long>(p.cursor_id));
                if (!append_item_common(&s, p.table, p.internal_table, p.snapshot_seq, p.offset,
                                        p.total, p.memory_bytes, p.opened_at, p.last_fetch_at,
                                        now)) {
                    set_err(err, errlen, "oom");
                    return -1;
                }
                s.push_back('}');
            }
        }
        s.append("]}}");
        return copy_raw_out(s, out, err, errlen);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
}
