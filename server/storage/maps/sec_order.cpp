// Ordered tree of a one-column index map's values. See sec_order.h.
#include "storage/maps/sec_order.h"

#include <new>

#include "storage/maps/column_type.h"
#include "storage/maps/order_tree.h"
#include "storage/maps/sec_index_entry.h"

namespace {
const char* value_text(const SecIndexValueEntry* e) { return e->value; }
}  // namespace

struct SecOrder {
    explicit SecOrder(int type) : tree(type, column_type_info(type).stored_quoted) {}
    OrderTree<SecIndexValueEntry, value_text> tree;
};

// Gives the map a tree only while it holds no value and has none yet, so the tree cannot miss
// values added before it existed. When the allocation fails, order stays NULL and sec_order_add
// and sec_order_remove do nothing.
void sec_order_attach(SecIndexMap* map, int type) {
    if (!map || map->order || map->value_count != 0) return;
    if (!OrderTree<SecIndexValueEntry, value_text>::supported(type)) return;
    map->order = new (std::nothrow) SecOrder(type);
}

void sec_order_add(SecIndexMap* map, SecIndexValueEntry* value) {
    if (map && map->order) map->order->tree.add(value);
}

void sec_order_add_many(SecIndexMap* map, std::vector<SecIndexValueEntry*>* values) {
    if (map && map->order) map->order->tree.add_many(values);
}

void sec_order_remove(SecIndexMap* map, SecIndexValueEntry* value) {
    if (map && map->order) map->order->tree.remove(value);
}

void sec_order_free(SecOrder* order) { delete order; }

// Returns 1 only when all of these hold: the tree judges itself usable, it was built for this
// type, and it holds exactly value_count entries. A count that differs means an addition reached
// the map but not the tree. For quoted types, any escaped value rules the tree out.
int sec_order_usable(const SecIndexMap* map, int type) {
    if (!map || !map->order || !map->order->tree.usable()) return 0;
    if (map->order->tree.type() != type || map->order->tree.size() != map->value_count) return 0;
    return !column_type_info(type).stored_quoted || map->escaped_values == 0;
}

// Reads map->order without a check: it depends on a 1 from sec_order_usable under the same lock
// hold.
int sec_order_visit(const SecIndexMap* map, const OrderBound* bounds, int bound_count, bool desc,
                    const std::function<int(SecIndexValueEntry*)>& fn) {
    return map->order->tree.visit(bounds, bound_count, desc, fn);
}
