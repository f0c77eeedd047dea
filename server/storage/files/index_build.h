// One new index built from one walk of its table's rows (CREATE INDEX).
//
// The newest live rows are walked once, in the primary-key map's order, and
// the new index's value of each is computed once, on several threads. From
// those values come the unique check of a unique index (before the index
// exists), then the index's map with its ordered tree, and its .idx file (its
// lines in the version chain's order, as a full rebuild writes them). The
// table's other indexes, their maps and their files are left as they are.
//
// When the table's maps or files already wait for a full rebuild, or a row's
// value cannot be computed, the build is the full rebuild_table_indexes and
// the check unique_index_validate_existing_rows_locked, so that every answer,
// message and file stays what the full path gives. The caller holds the
// table's write lock from prepare to finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/table/index_values.h"
#include "storage/table/table_slot.h"

struct IndexDef;
struct PkLatestEntry;
struct VersionedRow;

struct IndexBuild {
    bool full = false;                       // finish rebuilds every index
    std::vector<const PkLatestEntry*> rows;  // the newest live rows, in walk order
    std::vector<uint32_t> births;            // rows[i]->birth
    // The rows of map bucket k are rows[bucket_start[k] .. bucket_start[k + 1]).
    std::vector<size_t> bucket_start;
    IndexValueSet values;  // the new index's value of each row
    // The table's version chain, newest change first, gathered while the
    // values are computed (for the index file's order); empty when it could
    // not be, and it is then gathered when the file is written.
    std::vector<const VersionedRow*> chain;
};

// Before def (not yet one of t's indexes) is added: computes its values and,
// for a unique def, checks them: -1 with "unique index '<name>' violation
// between keys '<a>' and '<b>'" (the first pair met in the primary-key map's
// order, a before b), the error of a value, or "oom".
int index_build_prepare(Table* t, const IndexDef* def, IndexBuild* b, char* err, size_t errlen)
    REQUIRES(t->lock);

// After def was added at position pos: builds its map and file from b (or
// every index, for a full build). Results as rebuild_table_indexes: a map
// that cannot be filled leaves the table's maps invalid, a file that cannot
// be written leaves the index files stale. With with_file false (indexes.meta
// could not be saved, and no .idx file may stand beside a list that does
// not name it) only the map is built and the files are left stale.
int index_build_finish(Table* t, int pos, IndexBuild* b, char* err, size_t errlen,
                       bool with_file = true)
    REQUIRES(t->lock);
