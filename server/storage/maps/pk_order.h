// Ordered access to the primary-key map: every entry of the map also sits in
// an ordered tree keyed by the key's value under the column type's comparison
// (numbers by value, texts byte-wise), so that a range of keys, and the keys
// in order, are found without visiting the whole map.
//
// The tree is built as keys enter the map (pk_map.cpp calls pk_order_add) and
// freed with it; map entries never leave the map except all at once, so every
// path that fills the map (writes, loading, rebuilds after a checkpoint)
// keeps the tree complete. It serves only where its order is exactly the one
// the comparison of stored rows gives (pk_order_usable): int, timestamp, bool
// and string keys, no two keys that compare equal, and for string keys no
// stored key member written with an escape (whose compared text then differs
// from the key). No lock of its own: guarded by the owning table's lock.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <vector>

#include "storage/maps/pk_map_entry.h"

struct TableSchema;
struct VersionedRow;

struct PkOrder;
struct OrderBound;

// Adds a new map entry, named by its reference, to the map's tree (creating
// the tree with the first entry, keyed by the type of the schema's primary
// key). Running out of memory switches the tree off until the map is cleared.
void pk_order_add(PkLatestMap* map, const TableSchema* schema, PkEntryRef entry);
// pk_order_add for every entry of es, which are all the map's entries (a
// load into an empty map): the same tree to every visit, built sorted. es is
// left reordered.
void pk_order_add_many(PkLatestMap* map, const TableSchema* schema, std::vector<PkEntryRef>* es);
// Notes a version recorded for a key (an escaped string key turns the tree
// off for answering until the map is cleared).
void pk_order_note_version(PkLatestMap* map, const TableSchema* schema, const VersionedRow* row);
// pk_order_note_version for rows[0..n), the rows checked on several threads.
void pk_order_note_versions(PkLatestMap* map, const TableSchema* schema, VersionedRow* const* rows,
                            size_t n);
// Frees the tree of the map (the map is being cleared).
void pk_order_free(PkOrder* order);

// 1 when the tree holds every key of the map in the order the comparison of
// the stored key members gives under the key column's current type (in
// schema). pk_order_usable (storage/table/table_maps.h) asks it of a table.
int pk_order_map_usable(const PkLatestMap* map, const TableSchema* schema);

// Calls fn for every map entry whose key satisfies all bounds, in key order
// (descending when desc is set). fn returns 0 to go on, 1 to stop, -1 for an
// error. The result is fn's last non-zero answer, else 0. The caller has
// checked pk_order_map_usable under the same hold of the table's lock.
int pk_order_map_visit(const PkLatestMap* map, const OrderBound* bounds, int bound_count, bool desc,
                       const std::function<int(PkLatestEntry*)>& fn);
