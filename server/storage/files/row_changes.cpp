// Row changes: every change prepends a new version to the table's chain at a
// sequence number chosen by the caller, then brings the primary-key map, the
// secondary-index maps and the memory accounts up to date.
//
// Preparing reads the table under its lock and builds the versions; nothing
// of the table changes, so a refused change leaves it exactly as it was.
// Applying only links what was built. Between the two the table may not be
// changed by anyone else: every change runs on the committer (or alone at
// start-up), which is the only writer.
//
// An insert may bring its prework (RowPrework: its keys' hashes and rows'
// index values, worked out on the thread that read the statement); preparing
// keeps of it what still stands for the table's shape, and the checks and the
// linking read it in place of working the same out again.
#include "storage/files/row_changes.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/err.h"
#include "base/owned.h"
#include "base/stats.h"
#include "base/work_split.h"
#include "storage/files/index_file.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/maps/sec_index.h"
#include "storage/table/index_values.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

constexpr size_t PK_KEY_MAX = 2047;  // longest primary-key text the server handles

struct RowDeleter {
    void operator()(VersionedRow* r) const { versioned_row_free(r); }
};
using RowPtr = std::unique_ptr<VersionedRow, RowDeleter>;

// Takes ownership of v into the change.
int add_version(RowChange* out, RowPtr v, char* err, size_t errlen) {
    if (!v) {
        set_err(err, errlen, "oom");
        return -1;
    }
    try {
        out->versions.push_back(v.get());
        out->known_absent.push_back(0);
    } catch (...) {
        if (out->versions.size() > out->known_absent.size()) out->versions.pop_back();
        set_err(err, errlen, "oom");
        return -1;
    }
    out->memory += versioned_row_charge(v.get());
    v.release();
    return 0;
}

void reset(RowChange* c) {
    for (VersionedRow* v : c->versions) versioned_row_free(v);
    c->versions.clear();
    c->known_absent.clear();
    c->memory = 0;
    c->map_buckets = nullptr;
    c->map_entries = 0;
    c->prework.clear();
    c->texts.clear();
}

// Holds the texts of the change's versions for row(i): the prework's when it
// took them for these versions, else taken now. -1 "oom".
int hold_texts(RowChange* c, char* err, size_t errlen) {
    if (c->prework.texts.size() == c->versions.size()) {
        c->texts = std::move(c->prework.texts);
        c->prework.texts.clear();
        return 0;
    }
    c->prework.texts.clear();
    if (!c->texts.take(c->versions.data(), c->versions.size())) return set_oom(err, errlen);
    return 0;
}

// Keeps of the prework what still stands for t: the hashes when there is one
// per version, the index values while t's shape is the one they were worked
// out for. Every shape change is made by the thread that prepares and links
// changes (or before the server serves), with every change before it linked,
// so a generation found unchanged here still holds when the change is linked.
// Caller holds the table's lock.
void keep_standing_prework(const Table* t, RowChange* c) REQUIRES_SHARED(t->lock) {
    RowPrework& p = c->prework;
    if (p.key_hashes.size() != c->versions.size()) {
        p.key_hashes.clear();
        p.keys_distinct = false;
    }
    const RowIndexValues& v = p.index_values;
    if (!v.empty() && (p.generation != table_shapes_generation() ||
                       v.index_count != t->index_count || v.row_count != c->count()))
        p.index_values.clear();
}

// Brings in the map's slots of the change's keys ahead of their look-ups,
// when the keys' hashes were worked out beforehand.
void prefetch_keys(const Table* t, const RowChange* c) REQUIRES_SHARED(t->lock) {
    const std::vector<uint64_t>& h = c->prework.key_hashes;
    if (h.size() > 1 && h.size() == c->versions.size()) pk_latest_map_prefetch(t, h.data(), h.size());
}

// Live-key test of every key of the change (ROW_CHECK_NEW_KEYS) and notes
// which keys the complete map proves absent. Caller holds the table's lock.
int check_new_keys_locked(Table* t, RowChange* c, bool refuse_live, char* err, size_t errlen)
    REQUIRES_SHARED(t->lock) {
    const bool complete = pk_latest_map_complete(t) != 0;
    prefetch_keys(t, c);
    for (size_t i = 0; i < c->versions.size(); i++) {
        const char* key = versioned_row_key(c->versions[i]);
        const VersionedRow* cur = pk_latest_map_get_hashed(t, key, c->key_hash((int)i));
        int deleted = 0;
        if (cur) {
            deleted = versioned_row_deleted(cur) ? 1 : 0;
        } else if (complete) {
            c->known_absent[i] = 1;
            continue;
        } else if (versioned_get_latest_json(t, key, nullptr, nullptr, &deleted) != 0) {
            continue;
        }
        if (refuse_live && !deleted) {
            set_err(err, errlen, "duplicate primary key");
            return -1;
        }
    }
    c->map_buckets = t->pk_map.buckets;
    c->map_entries = t->pk_map.entry_count;
    return 0;
}

}  // namespace

RowChange::~RowChange() { reset(this); }

const char* RowChange::key(int i) const { return versioned_row_key(versions[(size_t)i]); }
const char* RowChange::row(int i) const { return texts.get((size_t)i); }

uint64_t RowChange::key_hash(int i) const {
    if (prework.key_hashes.size() == versions.size()) return prework.key_hashes[(size_t)i];
    return pk_hash_string(versioned_row_key(versions[(size_t)i]));
}

void RowTexts::keep(const char* text) {
    At a;
    if (text) {
        a.at = bytes.size();
        bytes.append(text);
        bytes.push_back('\0');
    }
    at.push_back(a);
}

bool RowTexts::take(const VersionedRow* const* versions, size_t n) {
    clear();
    std::string room;
    const bool ok = run_unless_oom([&] {
        at.reserve(n);
        for (size_t i = 0; i < n; i++) {
            const VersionedRow* v = versions[i];
            if (!versioned_row_live(v)) {
                at.push_back(At{});
                continue;
            }
            const char* text = versioned_row_text(v, &room);
            if (!text) throw std::bad_alloc();
            // A text written out into the room is kept; one the version
            // holds whole is read where it lies.
            if (versioned_row_held_compact(v)) {
                keep(text);
            } else {
                At a;
                a.own = text;
                at.push_back(a);
            }
        }
    });
    if (!ok) clear();
    return ok;
}

void RowTexts::clear() {
    at.clear();
    bytes.clear();
}

void RowPrework::clear() {
    key_hashes.clear();
    keys_distinct = false;
    texts.clear();
    index_values.clear();
    generation = 0;
}

void row_prework_compute(const TableSchema* schema, const IndexDef* defs, int index_count,
                         uint64_t generation, const VersionedRow* const* versions, int n,
                         RowPrework* out, const RowValueSpan* spans) {
    out->clear();
    if (n < 1 || !run_unless_oom([&] { out->key_hashes.resize((size_t)n); })) return;
    // Taken here, away from the thread that prepares every change, which
    // then reads them in place of writing the texts out itself.
    if (!out->texts.take(versions, (size_t)n)) return;
    for (int i = 0; i < n; i++)
        out->key_hashes[(size_t)i] = pk_hash_string(versioned_row_key(versions[i]));
    out->generation = generation;
    // The keys are distinct when no two of them are equal: equal keys have
    // equal hashes, so the keys are ordered by hash first and only those of
    // one hash are compared as texts.
    std::vector<std::pair<uint64_t, const char*>> by_hash;
    if (!run_unless_oom([&] { by_hash.resize((size_t)n); })) return;
    for (int i = 0; i < n; i++) by_hash[(size_t)i] = {out->key_hashes[(size_t)i], versioned_row_key(versions[i])};
    std::sort(by_hash.begin(), by_hash.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : strcmp(a.second, b.second) < 0;
    });
    out->keys_distinct = true;
    for (size_t i = 1; i < by_hash.size() && out->keys_distinct; i++)
        out->keys_distinct = by_hash[i].first != by_hash[i - 1].first ||
                             strcmp(by_hash[i].second, by_hash[i - 1].second) != 0;
    if (index_count < 1) return;
    std::vector<const char*> rows;
    if (!run_unless_oom([&] { rows.resize((size_t)n); })) return;
    for (int i = 0; i < n; i++) rows[(size_t)i] = out->texts.get((size_t)i);
    row_index_values_compute(schema, defs, index_count, rows.data(), n, &out->index_values, spans);
}

RowChange::RowChange(RowChange&& from) noexcept
    : table(from.table),
      versions(std::move(from.versions)),
      known_absent(std::move(from.known_absent)),
      map_buckets(from.map_buckets),
      map_entries(from.map_entries),
      memory(from.memory),
      prework(std::move(from.prework)),
      texts(std::move(from.texts)) {
    from.versions.clear();
    from.known_absent.clear();
    from.memory = 0;
    from.prework.clear();
    from.texts.clear();
}

int row_canonical_with_key(const TableSchema* schema, const char* row_json, std::string* canon,
                           std::string* key, char* err, size_t errlen, RowValueSpan* spans) {
    if (!row_json) {
        set_err(err, errlen, "missing primary key");
        return -1;
    }
    try {
        if (int rc = schema_canonical_row(schema, row_json, canon, key, spans, err, errlen))
            return rc;
        // Refused rather than shortened into another row's key.
        if (key->size() > PK_KEY_MAX) {
            set_err(err, errlen, "primary key too long");
            return -1;
        }
    } catch (...) {
        return set_oom(err, errlen);
    }
    return 0;
}

// Empties out for a change of t; -1 "table not found" without one.
static int start_change(RowChange* out, Table* t, char* err, size_t errlen) {
    reset(out);
    out->table = t;
    if (t) return 0;
    set_err(err, errlen, "table not found");
    return -1;
}

// The checks of an insert whose versions and texts are all in out: keys
// against each other ("duplicate primary key in batch"), then under the
// table's lock the table itself and what `checks` asks for.
static int check_inserted_versions(Table* t, unsigned checks, RowChange* out, char* err,
                                   size_t errlen) {
    const int n = out->count();
    std::vector<const char*> rows, keys;
    try {
        rows.reserve((size_t)n);
        keys.reserve((size_t)n);
        for (int i = 0; i < n; i++) {
            rows.push_back(out->row(i));
            keys.push_back(out->key(i));
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    if (n > 1 && !(out->prework.keys_distinct && out->prework.key_hashes.size() == (size_t)n) &&
        batch_check_duplicate_keys(keys.data(), n, err, errlen) != 0)
        return -1;
    RwReadGuard g(&t->lock);
    if (t->dropped || !t->schema.name[0]) {
        set_err(err, errlen, "table not found");
        return -1;
    }
    keep_standing_prework(t, out);
    if (check_new_keys_locked(t, out, (checks & ROW_CHECK_NEW_KEYS) != 0, err, errlen) != 0)
        return -1;
    if ((checks & ROW_CHECK_UNIQUE) &&
        table_check_unique_batch_constraints_locked(t, rows.data(), keys.data(), n, err, errlen,
                                                    out->index_values()) != 0)
        return -1;
    return 0;
}

int row_change_prepare_rows(Table* t, const char* const* rows, const char* const* keys, int n,
                            unsigned checks, RowChange* out, char* err, size_t errlen) {
    if (start_change(out, t, err, errlen) != 0) return -1;
    if (n < 0 || (n > 0 && (!rows || !keys))) {
        set_err(err, errlen, "invalid insert batch");
        return -1;
    }
    for (int i = 0; i < n; i++) {
        if (!rows[i] || !keys[i]) {
            set_err(err, errlen, "invalid insert batch");
            return -1;
        }
        // seq is set when the change is applied.
        if (add_version(out, RowPtr(versioned_row_new(0, keys[i], rows[i], 0)), err, errlen) != 0)
            return -1;
        // The text in hand is kept, not written out of the version again.
        if (!run_unless_oom([&] { out->texts.keep(rows[i]); })) return set_oom(err, errlen);
    }
    return check_inserted_versions(t, checks, out, err, errlen);
}

int row_change_prepare_versions(Table* t, VersionedRow* const* versions, int n, unsigned checks,
                                RowChange* out, char* err, size_t errlen, RowPrework* prework) {
    int taken = 0;
    int rc = start_change(out, t, err, errlen);
    if (prework) {
        out->prework = std::move(*prework);
        prework->clear();
    }
    for (; rc == 0 && taken < n; taken++) {
        VersionedRow* v = versions[taken];
        if (!v || !versioned_row_live(v)) {
            set_err(err, errlen, "invalid insert batch");
            rc = -1;
            break;
        }
        rc = add_version(out, RowPtr(v), err, errlen);
    }
    for (int i = taken; i < n; i++) versioned_row_free(versions[i]);  // not taken: freed here
    if (rc != 0) return -1;
    if (int h = hold_texts(out, err, errlen)) return h;
    return check_inserted_versions(t, checks, out, err, errlen);
}

int row_change_prepare_update(Table* t, const char* key, const char* const* names,
                              const char* const* values, int count, unsigned checks, RowChange* out,
                              char* err, size_t errlen) {
    if (start_change(out, t, err, errlen) != 0) return -1;
    if (!key) {
        set_err(err, errlen, "row not found");
        return -1;
    }
    if (count < 0 || (count > 0 && (!names || !values))) {
        set_err(err, errlen, "invalid update");
        return -1;
    }
    CStr merged;
    {
        RwReadGuard g(&t->lock);
        char* old_p = nullptr;
        int deleted = 0;
        if (versioned_get_latest_json(t, key, &old_p, nullptr, &deleted) != 0 || deleted ||
            !old_p) {
            free(old_p);
            set_err(err, errlen, "row not found");
            return -1;
        }
        CStr old(old_p);
        char* m = nullptr;
        if (json_object_upsert(&t->schema, old.get(), names, values, count, &m) != 0 || !m) {
            set_err(err, errlen, "oom");
            return -1;
        }
        merged.reset(m);
    }
    // The key is compared in the form it is stored in.
    std::string canon, new_key;
    if (row_canonical_with_key(&t->schema, merged.get(), &canon, &new_key, err, errlen) != 0)
        return -1;
    if (new_key != key) {
        set_err(err, errlen, "primary key update not supported");
        return -1;
    }
    if (add_version(out, RowPtr(versioned_row_new(0, key, canon.c_str(), 0)), err, errlen) != 0)
        return -1;
    // The text the version was made from is the one kept.
    if (!run_unless_oom([&] {
            out->texts.bytes = std::move(canon);
            out->texts.bytes.push_back('\0');
            out->texts.at.push_back(RowTexts::At{nullptr, 0});
        }))
        return set_oom(err, errlen);
    if (checks & ROW_CHECK_UNIQUE) {
        RwReadGuard g(&t->lock);
        if (table_check_unique_constraints_for_row_locked(t, out->row(0), key, err, errlen) != 0)
            return -1;
    }
    return 0;
}

int row_change_prepare_delete(Table* t, const char* key, RowChange* out, char* err, size_t errlen) {
    if (start_change(out, t, err, errlen) != 0) return -1;
    if (!key) {
        set_err(err, errlen, "missing primary key value");
        return -1;
    }
    if (add_version(out, RowPtr(versioned_row_new(0, key, nullptr, 1)), err, errlen) != 0)
        return -1;
    if (!run_unless_oom([&] { out->texts.keep(nullptr); })) return set_oom(err, errlen);
    return 0;
}

void row_change_keys_still_absent(RowChange* change) {
    Table* t = change->table;
    if (!t || !change->map_buckets) return;  // nothing was proved absent
    RwReadGuard g(&t->lock);
    change->map_buckets = t->pk_map.buckets;
    change->map_entries = t->pk_map.entry_count;
}

void row_change_apply(RowChange* change, uint64_t first_seq, bool index_files, bool index_maps) {
    Table* t = change->table;
    if (!t || change->versions.empty()) return;
    const int n = change->count();
    {
        RwWriteGuard g(&t->lock);
        const bool map_unchanged =
            change->map_buckets && (const void*)t->pk_map.buckets == change->map_buckets &&
            t->pk_map.entry_count == change->map_entries && pk_latest_map_complete(t);
        const RowIndexValues* values = change->index_values();
        pk_latest_map_ready_for(t, (size_t)n);
        prefetch_keys(t, change);
        for (int i = 0; i < n; i++) {
            VersionedRow* v = change->versions[(size_t)i];
            v->seq = first_seq + (uint64_t)i;
            v->next = t->rows;
            t->rows = v;
            const bool fresh = map_unchanged && change->known_absent[(size_t)i];
            const uint64_t hash = change->key_hash(i);
            if (fresh)
                pk_latest_map_insert_absent_hashed(t, v, hash);
            else
                pk_latest_map_update_hashed(t, v, hash);
            t->row_memory_bytes += versioned_row_charge(v);
            if (!index_maps) continue;
            if (fresh) {
                if (!t->sec_maps_invalid && sec_index_add_row(t, v, values, i, change->row(i)) != 0)
                    sec_index_maps_mark_invalid(t);
            } else {
                sec_index_update_for_row(t, v, values, i, change->row(i));
            }
        }
        if (index_files && t->index_count > 0) {
            char e[256] = {0};
            int rc = 0;
            if (n == 1) {
                const VersionedRow* v = change->versions[0];
                rc = index_append_row_events(t, change->row(0), versioned_row_key(v),
                                             versioned_row_deleted(v) ? 'D' : 'I', e, sizeof e,
                                             values, 0);
            } else {
                std::vector<const char*> rows, keys;
                try {
                    for (int i = 0; i < n; i++) {
                        rows.push_back(change->row(i));
                        keys.push_back(change->key(i));
                    }
                    rc = index_append_rows_batch_events(t, rows.data(), keys.data(), n, e, sizeof e,
                                                        values);
                } catch (...) {
                    snprintf(e, sizeof e, "oom");
                    rc = -1;
                }
            }
            if (rc != 0) index_files_mark_stale(t, e[0] ? e : "cannot append index file");
        }
    }
    // The chain owns the versions now (and the texts read in place with them).
    change->versions.clear();
    change->known_absent.clear();
    change->prework.clear();
    change->texts.clear();
    mem_add((int64_t)change->memory);
    change->memory = 0;
}

void row_change_link_replayed(Table* t, VersionedRow* const* versions, const uint64_t* key_hashes,
                              size_t n) {
    if (!t || n == 0) return;
    uint64_t memory = 0;
    {
        RwWriteGuard g(&t->lock);
        if (t->dropped || !t->schema.name[0]) {
            for (size_t i = 0; i < n; i++) versioned_row_free(versions[i]);
            return;
        }
        if (!t->rows && t->pk_map.entry_count == 0) {
            // Nothing to look up: the chain is linked on several threads
            // when it is long, and the map loaded at once.
            std::atomic<uint64_t> sum{0};
            work_split_ranges(n, 65536, [&](size_t begin, size_t end) {
                uint64_t here = 0;
                for (size_t i = begin; i < end; i++) {
                    versions[i]->next = i > 0 ? versions[i - 1] : nullptr;
                    here += versioned_row_charge(versions[i]);
                }
                sum += here;
            });
            memory = sum.load();
            t->rows = versions[n - 1];
            t->row_memory_bytes += memory;
            pk_latest_map_load(t, versions, n);
        } else {
            for (size_t i = 0; i < n; i++) {
                VersionedRow* v = versions[i];
                v->next = t->rows;
                t->rows = v;
                pk_latest_map_update_hashed(t, v, key_hashes[i]);
                t->row_memory_bytes += versioned_row_charge(v);
                memory += versioned_row_charge(v);
            }
        }
    }
    mem_add((int64_t)memory);
}

int table_apply_insert(const char* table_name, uint64_t seq, const char* row_json, char* err,
                       size_t errlen) {
    Table* t = table_find_live(table_name, err, errlen);
    if (!t) return -1;
    std::string canon, key;
    if (row_canonical_with_key(&t->schema, row_json, &canon, &key, err, errlen) != 0) return -1;
    const char* rows[1] = {canon.c_str()};
    const char* keys[1] = {key.c_str()};
    RowChange c;
    if (row_change_prepare_rows(t, rows, keys, 1, ROW_CHECK_UNIQUE, &c, err, errlen) != 0)
        return -1;
    row_change_apply(&c, seq, false, true);
    return 0;
}

int table_apply_delete(const char* table_name, uint64_t seq, const char* key, char* err,
                       size_t errlen) {
    Table* t = table_find_live(table_name, err, errlen);
    if (!t) return -1;
    RowChange c;
    if (row_change_prepare_delete(t, key, &c, err, errlen) != 0) return -1;
    row_change_apply(&c, seq, false, true);
    return 0;
}

int table_apply_update(const char* table_name, uint64_t seq, const char* key,
                       const char* const* names, const char* const* values, int count, char* err,
                       size_t errlen) {
    Table* t = table_find_live(table_name, err, errlen);
    if (!t) return -1;
    RowChange c;
    if (row_change_prepare_update(t, key, names, values, count, ROW_CHECK_UNIQUE, &c, err,
                                  errlen) != 0)
        return -1;
    row_change_apply(&c, seq, false, true);
    return 0;
}
