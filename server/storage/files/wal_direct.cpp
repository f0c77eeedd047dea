// Write-ahead log: writes made on the caller's thread outside the sync
// stage, and the clean close of the logs at the stop. Each first waits until
// every group handed to the stage is complete (wal_sync_drain): a record
// synced here must not sit behind records whose failed sync could still cut
// it off, and no descriptor is closed under a sync in flight.
#include "storage/files/wal_direct.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/err.h"
#include "base/stats.h"
#include "storage/files/wal_sync.h"

int wal_write_encoded(const char* scope, const void* data, size_t len, int nrecords, char* err,
                      size_t errlen, bool sync_now) {
    if (err && errlen) err[0] = '\0';
    wal_sync_drain();
    if (wal_write_records(scope, data, len, nrecords,
                          sync_now ? WalSyncMode::kNow : WalSyncMode::kRule, nullptr, err,
                          errlen) != 0)
        return -1;
    stats_add(&g_stats.counters.wal_appends, nrecords);
    stats_add(&g_stats.counters.wal_bytes, (int64_t)len);
    return 0;
}

int wal_append_record(uint16_t op, uint64_t seq, const char* table, const char* key,
                      const char* json, char* err, size_t errlen) {
    size_t tl = wal_text_len(table), kl = wal_text_len(key), jl = wal_text_len(json);
    if (tl > WAL_FIELD_MAX || kl > WAL_FIELD_MAX || jl > WAL_FIELD_MAX) {
        set_err(err, errlen, "WAL field too large");
        return -1;
    }
    char scope[64];
    wal_record_scope(op, table, scope, sizeof scope);

    // Small records are built on the stack; larger ones on the heap.
    size_t total = WAL_HEADER_SIZE + tl + kl + jl;
    unsigned char local[4096];
    std::unique_ptr<unsigned char[]> heap;
    unsigned char* buf = local;
    if (total > sizeof local) {
        heap.reset(new (std::nothrow) unsigned char[total]);
        if (!heap) {
            set_err(err, errlen, "oom");
            return -1;
        }
        buf = heap.get();
    }
    wal_encode_into(buf, op, seq, table, tl, key, kl, json, jl);
    // A schema change is answered only once its record is durable.
    return wal_write_encoded(scope, buf, total, 1, err, errlen, true);
}

int wal_append_records_batch(uint16_t op, const char* table, const char* const* keys,
                             const char* const* jsons, const uint64_t* seqs, int n, char* err,
                             size_t errlen) {
    if (n < 1) return 0;
    if (!jsons || !seqs) {
        set_err(err, errlen, "invalid WAL batch");
        return -1;
    }
    char scope[64];
    wal_record_scope(op, table, scope, sizeof scope);
    size_t tl = wal_text_len(table);
    if (tl > WAL_FIELD_MAX) {
        set_err(err, errlen, "WAL field too large");
        return -1;
    }
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        size_t kl = wal_text_len(keys ? keys[i] : nullptr), jl = wal_text_len(jsons[i]);
        if (kl > WAL_FIELD_MAX || jl > WAL_FIELD_MAX) {
            set_err(err, errlen, "WAL field too large");
            return -1;
        }
        size_t rec = WAL_HEADER_SIZE + tl + kl + jl;
        if (total > SIZE_MAX - rec) {
            set_err(err, errlen, "WAL batch too large");
            return -1;
        }
        total += rec;
    }
    std::string buf;
    try {
        buf.reserve(total);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const char* key = (keys && keys[i]) ? keys[i] : "";
        const char* json = jsons[i] ? jsons[i] : "";
        if (wal_encode_record(buf, op, seqs[i], table, key, json, err, errlen) != 0) return -1;
    }
    return wal_write_encoded(scope, buf.data(), buf.size(), n, err, errlen);
}

void wal_writer_close(void) {
    wal_sync_drain();  // no descriptor closes under a sync in flight
    KyMutexLock g(g_wal.lock);
    for (int i = 0; i < WAL_MAX_WRITERS; i++) {
        WalWriterSlot& s = g_wal.writers[i];
        if (!s.in_use || s.fd < 0) continue;
        char e[64] = "";
        wal_writer_close_locked(s.scope, e, sizeof e);  // errors ignored at shutdown
    }
    wal_trim_noted_space_locked();
}
