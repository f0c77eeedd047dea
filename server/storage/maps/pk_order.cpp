// Ordered tree of the primary-key map's entries. See pk_order.h.
#include "storage/maps/pk_order.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/json_text.h"
#include "base/work_split.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/order_tree.h"
#include "storage/maps/pk_map_entry.h"
#include "storage/maps/row_version.h"
#include "storage/maps/schema.h"

namespace {

int key_column_type(const TableSchema* schema) {
    int c = schema_get_col(schema, schema->primary_key);
    return c >= 0 ? schema->columns[c].type : -1;
}

// The tree's leaves hold the entries' references, read through the map the
// tree belongs to (a map is never moved while it has entries).
struct PkOrderItems {
    using Item = PkEntryRef;
    const PkLatestMap* map;
    PkLatestEntry* at(Item r) const { return pk_map_at(map, r); }
};

using PkOrderTree = OrderTree<PkLatestEntry, pk_entry_key, PkOrderItems>;

}  // namespace

struct PkOrder {
    PkOrder(int type, const PkLatestMap* map) : tree(type, false, PkOrderItems{map}) {}
    PkOrderTree tree;
    uint64_t escaped = 0;  // string keys stored with an escape in their member
};

void pk_order_free(PkOrder* order) { delete order; }

namespace {

// The map's tree, created when the map holds just the entries being added
// first (as_first of them); NULL when there is none to add to.
PkOrder* tree_for(PkLatestMap& m, const TableSchema* schema, uint64_t as_first) {
    if (!m.order) {
        // The tree starts with the map's first entries; a map that already
        // holds entries without it stays without one until it is cleared.
        // A double key has no single text per number (-0 and 0, digits
        // beyond a double's), so it has no tree.
        const int type = key_column_type(schema);
        if (m.entry_count != as_first || column_type_info(type).fractional ||
            !PkOrderTree::supported(type))
            return nullptr;
        m.order = new (std::nothrow) PkOrder(type, &m);
    }
    return m.order;
}

// 1 when row is a version of a string key whose stored member is written
// with an escape (see pk_order_note_version); the row's text is read into
// *room. A text that cannot be read for want of memory counts as escaped:
// the tree then stops answering, which costs speed but no wrong order.
int escaped_key_version(const PkOrder* o, const TableSchema* schema, const VersionedRow* row,
                        std::string* room) {
    if (!o || !column_type_info(o->tree.type()).stored_quoted || !row || !versioned_row_live(row))
        return 0;
    const char* text = versioned_row_text(row, room);
    if (!text) return 1;
    if (!strchr(text, '\\')) return 0;
    char* raw = nullptr;
    const int escaped =
        json_extract_raw(text, schema->primary_key, &raw) != 0 || !raw || strchr(raw, '\\');
    free(raw);
    return escaped;
}

// Rooms of at most this many bytes are kept for the thread's next row.
constexpr size_t kRoomKept = size_t(64) << 10;

}  // namespace

void pk_order_add(PkLatestMap* map, const TableSchema* schema, PkEntryRef entry) {
    if (!map || !entry) return;
    if (PkOrder* o = tree_for(*map, schema, 1)) o->tree.add(entry);
}

void pk_order_add_many(PkLatestMap* map, const TableSchema* schema, std::vector<PkEntryRef>* es) {
    if (!map || !es || es->empty()) return;
    if (PkOrder* o = tree_for(*map, schema, es->size())) o->tree.add_many(es);
}

void pk_order_note_version(PkLatestMap* map, const TableSchema* schema, const VersionedRow* row) {
    PkOrder* o = map ? map->order : nullptr;
    // One room per thread, so that noting a written version does not
    // allocate for every row; a room grown by a very long row is let go.
    thread_local std::string room;
    if (escaped_key_version(o, schema, row, &room)) ++o->escaped;
    if (room.capacity() > kRoomKept) std::string().swap(room);
}

void pk_order_note_versions(PkLatestMap* map, const TableSchema* schema, VersionedRow* const* rows,
                            size_t n) {
    PkOrder* o = map ? map->order : nullptr;
    if (!o || !column_type_info(o->tree.type()).stored_quoted) return;
    std::atomic<uint64_t> escaped{0};
    work_split_ranges(n, 4096, [&](size_t begin, size_t end) {
        uint64_t here = 0;
        std::string room;  // this worker's, for every row of its range
        for (size_t i = begin; i < end; i++)
            here += (uint64_t)escaped_key_version(o, schema, rows[i], &room);
        escaped += here;
    });
    o->escaped += escaped.load();
}

int pk_order_map_usable(const PkLatestMap* map, const TableSchema* schema) {
    if (!map || !pk_map_complete(map)) return 0;
    const PkOrder* o = map->order;
    if (!o || !o->tree.usable() || o->escaped) return 0;
    if (o->tree.size() != map->entry_count) return 0;
    return key_column_type(schema) == o->tree.type();
}

int pk_order_map_visit(const PkLatestMap* map, const OrderBound* bounds, int bound_count, bool desc,
                       const std::function<int(PkLatestEntry*)>& fn) {
    return map->order->tree.visit(bounds, bound_count, desc, fn);
}
