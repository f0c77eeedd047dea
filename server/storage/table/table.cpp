// Tables: the global slot array, look-up by internal name, the newest row of
// a key, the shapes generation and the hand-out of a new slot. Creating,
// altering and dropping a table is storage/ddl/table_ddl.cpp.
#include "storage/table/table.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/err.h"
#include "base/stats.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"
#include "storage/table/slot_holds.h"
#include "storage/table/table_maps.h"

TableList g_tables;

int table_find_index_unlocked(const char* internal_name) {
    if (!internal_name) return -1;
    char want[130];
    snprintf(want, sizeof want, "%s", internal_name);
    canonicalize_ident(want);
    if (!want[0]) return -1;
    for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i) {
        const char* name = table_live_name_listed(g_tables.slots[i]);
        if (name && strcasecmp(name, want) == 0) return i;
    }
    return -1;
}

int table_find_index(const char* internal_name) {
    RwReadGuard g(&g_tables.lock);
    return table_find_index_unlocked(internal_name);
}

Table* table_find_live(const char* internal_name, char* err, size_t errlen) {
    int idx = internal_name ? table_find_index(internal_name) : -1;
    if (idx < 0) {
        set_err(err, errlen, "table not found");
        return nullptr;
    }
    return &g_tables.slots[idx];
}

int table_get_latest_row_by_key(const char* table_name, const char* key, char** out_json,
                                int* out_deleted, char* err, size_t errlen) {
    if (out_json) *out_json = nullptr;
    if (out_deleted) *out_deleted = 0;
    int idx = table_name ? table_find_index(table_name) : -1;
    if (idx < 0) {
        set_err(err, errlen, "table not found");
        return -1;
    }
    Table* t = &g_tables.slots[idx];
    RwReadGuard g(&t->lock);
    int deleted = 0;
    if (!key || versioned_get_latest_json(t, key, out_json, nullptr, &deleted) != 0) {
        set_err(err, errlen, "row not found");
        return -1;
    }
    if (out_deleted) *out_deleted = deleted;
    return 0;
}

namespace {
std::atomic<uint64_t> g_shapes_generation{1};
}  // namespace

uint64_t table_shapes_generation() { return g_shapes_generation.load(std::memory_order_acquire); }

void table_shapes_changed() { g_shapes_generation.fetch_add(1, std::memory_order_acq_rel); }

namespace {

// Sets up slot t before it is handed out: no other thread reaches a slot at
// or above g_tables.count, nor a dropped slot past every announcement
// (slot_holds.h), and its lock is set up last, here, so the slot's fields
// are written without it.
void table_slot_setup(Table& t, const char* internal_name,
                      const TableSchema* schema) NO_THREAD_SAFETY_ANALYSIS {
    if (schema)
        t.schema = *schema;
    else
        memset(&t.schema, 0, sizeof t.schema);
    snprintf(t.schema.name, sizeof t.schema.name, "%s", internal_name ? internal_name : "");
    canonicalize_ident(t.schema.name);
    if (t.schema.column_count < 0) t.schema.column_count = 0;
    if (t.schema.column_count > KYREL_MAX_COLUMNS) t.schema.column_count = KYREL_MAX_COLUMNS;
    t.dropped = 0;
    t.rows = nullptr;
    t.row_memory_bytes = 0;
    t.active_segment = 0;
    t.next_segment = 1;
    t.index_count = 0;
    memset(t.indexes, 0, sizeof t.indexes);
    memset(t.sec_maps, 0, sizeof t.sec_maps);
    t.sec_maps_invalid = 0;
    t.index_files_stale = 0;
    t.catalog_unlisted = 1;      // the catalog loader, or a catalog save, lists it
    t.indexes_meta_unsaved = 0;  // no definitions: none to save
    memset(&t.pk_map, 0, sizeof t.pk_map);
    pk_latest_map_init(&t);  // a failed init is retried on first update
    t.lock.init();
}

}  // namespace

namespace {

// Frees a chain of versions, oldest links first.
void free_chain(VersionedRow* v) {
    while (v) {
        VersionedRow* next = v->next;
        versioned_row_free(v);
        v = next;
    }
}

}  // namespace

int table_alloc_slot_unlocked(const char* internal_name, const TableSchema* schema, char* err,
                              size_t errlen) {
    if (g_tables.count < KYREL_MAX_TABLES) {
        int slot = g_tables.count;
        table_slot_setup(g_tables.slots[slot], internal_name, schema);
        g_tables.count++;
        table_shapes_changed();
        return slot;
    }
    const uint64_t oldest = table_holds_oldest(false, true);
    for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i) {
        if (!g_tables.dropped_as[i] || !g_tables.rows_freed[i] || g_tables.dropped_as[i] >= oldest)
            continue;
        // Nobody who found the dropped table can reach its slot any more:
        // it is set up as a slot never handed out.
        Table& t = g_tables.slots[i];
        table_unshared(&t);
        t.lock.destroy();
        table_slot_setup(t, internal_name, schema);
        g_tables.dropped_as[i] = 0;
        g_tables.rows_freed[i] = false;
        table_shapes_changed();
        return i;
    }
    set_err(err, errlen, "too many tables");
    return -1;
}

bool table_slot_free_unlocked() {
    if (g_tables.count < KYREL_MAX_TABLES) return true;
    const uint64_t oldest = table_holds_oldest(false, true);
    for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i)
        if (g_tables.dropped_as[i] && g_tables.rows_freed[i] && g_tables.dropped_as[i] < oldest)
            return true;
    return false;
}

void table_slot_dropped_unlocked(int slot) {
    if (slot < 0 || slot >= KYREL_MAX_TABLES) return;
    Table& t = g_tables.slots[slot];
    t.lock.assert_held();  // by DROP TABLE
    g_tables.dropped_as[slot] = table_drops_next();
    g_tables.rows_freed[slot] = false;
    g_tables.awaiting_free.fetch_add(1);
    g_tables.awaiting_bytes += t.row_memory_bytes;
}

uint64_t table_free_dropped(bool except_self) {
    if (g_tables.awaiting_free.load() == 0) return 0;
    std::vector<VersionedRow*> chains;
    uint64_t bytes = 0;
    {
        const uint64_t oldest = table_holds_oldest(true, except_self);
        RwWriteGuard list(&g_tables.lock);
        for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i) {
            if (!g_tables.dropped_as[i] || g_tables.rows_freed[i] || g_tables.dropped_as[i] >= oldest)
                continue;
            Table& t = g_tables.slots[i];
            RwWriteGuard g(&t.lock);
            try {
                chains.push_back(t.rows);
            } catch (...) {
                continue;  // freed at a later call
            }
            pk_latest_map_clear(&t);
            sec_index_maps_clear_all(&t);
            t.rows = nullptr;
            bytes += t.row_memory_bytes;
            g_tables.awaiting_bytes -= t.row_memory_bytes;
            t.row_memory_bytes = 0;
            g_tables.rows_freed[i] = true;
            g_tables.awaiting_free.fetch_sub(1);
        }
    }
    // Out of every lock: nobody reaches these versions any more.
    for (VersionedRow* chain : chains) free_chain(chain);
    if (bytes) mem_add(-static_cast<int64_t>(bytes));
    return bytes;
}

uint64_t table_dropped_bytes() {
    if (g_tables.awaiting_free.load() == 0) return 0;
    RwReadGuard list(&g_tables.lock);
    return g_tables.awaiting_bytes;
}

int table_index_uses_column(const Table* table, const char* column) {
    if (!table || !column || !*column) return 0;
    int n = table->index_count < KYREL_MAX_INDEXES ? table->index_count : KYREL_MAX_INDEXES;
    for (int i = 0; i < n; ++i) {
        IndexDef def = table->indexes[i];
        indexdef_ensure_defaults(&def);
        int cols =
            def.column_count < KYREL_MAX_INDEX_COLUMNS ? def.column_count : KYREL_MAX_INDEX_COLUMNS;
        if (cols < 1 && strcasecmp(def.column, column) == 0) return 1;
        for (int c = 0; c < cols; ++c)
            if (strcasecmp(def.columns[c].name, column) == 0) return 1;
    }
    return 0;
}

int table_key_exists_live(const char* internal_name, const char* key) {
    if (!key) return 0;
    RwReadGuard list(&g_tables.lock);
    int slot = table_find_index_unlocked(internal_name);
    if (slot < 0) return 0;
    Table* t = &g_tables.slots[slot];
    RwReadGuard g(&t->lock);
    int deleted = 0;
    if (versioned_get_latest_json(t, key, nullptr, nullptr, &deleted) != 0) return 0;
    return deleted ? 0 : 1;
}
