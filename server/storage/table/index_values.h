// Index values (canonical per-type text, composite encoding), unique-index
// checks and upkeep of the in-memory secondary-index maps.
// "_locked": the caller holds the table's lock (write lock for changes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/err.h"
#include "storage/table/table_slot.h"

struct TableSchema;
struct IndexDef;
struct RowValueSpan;
struct VersionedRow;

// The index values of some rows under one shape of their table (schema and
// index definitions), worked out before the change that inserts them is
// prepared, away from the committer: for every row and index the value
// the maps and index files take (index_build_value_for_row) and, for a
// unique index, the value its checks compare (index_unique_value_for_row),
// each with its result, or the message it failed with. They stand for the
// table only while its shape is the one they were worked out for: the
// caller keeps to that (see RowPrework, storage/files/row_changes.h).
struct RowIndexValues {
    struct Value {
        int32_t rc = 1;   // 0: the value at `at`; 1: none; -1: failed, the message at `at`
        uint32_t at = 0;  // offset in texts
    };
    int index_count = 0;  // 0: nothing worked out
    int row_count = 0;
    std::string texts;          // values and messages, each ended by a NUL
    std::vector<Value> full;    // row r, index i at r * index_count + i
    std::vector<Value> unique;  // the same; rc 1 for an index that is not unique
    bool empty() const { return index_count == 0; }
    void clear();
    // The result of row r and index i (0, 1 or -1 as above) with *text the
    // value or the message.
    int full_value(int r, int i, const char** text) const { return get(full, r, i, text); }
    int unique_value(int r, int i, const char** text) const { return get(unique, r, i, text); }

  private:
    int get(const std::vector<Value>& v, int r, int i, const char** text) const {
        const Value& x = v[(size_t)r * (size_t)index_count + (size_t)i];
        *text = texts.data() + x.at;
        return x.rc;
    }
};
// Works out *out for rows[0..n) (row texts canonical for schema, none NULL)
// under defs[0..index_count). spans, when given, are the rows' value spans
// (RowValueSpan, schema's column count per row): each column's value is
// taken from its span instead of being looked for in the text, with the same
// result. 0, or -1 when memory ran out, with out empty: the values are then
// worked out where they are used.
int row_index_values_compute(const TableSchema* schema, const IndexDef* defs, int index_count,
                             const char* const* rows, int n, RowIndexValues* out,
                             const RowValueSpan* spans = nullptr);

// 0, -1, or ERR_OOM when memory ran out.
int index_encode_components(const char* const* components, int n, char** out, char* err,
                            size_t errlen);
int index_value_component_span(const char* value, int k, const char** out_start, size_t* out_len);
// Heap canonical text of one raw value for a column type; NULL with err set,
// and *code (when given) ERR_OOM when memory ran out, else ERR_FAILED.
char* index_canonical_raw_value(int type, const char* raw, char* err, size_t errlen,
                                ErrCode* code = nullptr);
int index_raw_component_for_row(const Table* t, const char* column, const char* row_json,
                                char** out, char* err, size_t errlen) REQUIRES_SHARED(t->lock);
int index_build_value_for_row(const Table* t, const IndexDef* def, const char* row_json, char** out,
                              char* err, size_t errlen) REQUIRES_SHARED(t->lock);
int index_unique_value_for_row(const Table* t, const IndexDef* def, const char* row_json,
                               char** out_value, int* out_skip, char* err, size_t errlen)
    REQUIRES_SHARED(t->lock);

int unique_index_conflict_locked(Table* t, const IndexDef* def, const char* row_json,
                                 const char* exclude_key, char* conflict_key, size_t conflict_cap,
                                 char* err, size_t errlen) REQUIRES_SHARED(t->lock);
int table_check_unique_constraints_for_row_locked(Table* t, const char* row_json,
                                                  const char* exclude_key, char* err, size_t errlen)
    REQUIRES_SHARED(t->lock);
// values, when not nullptr, holds the values of rows[0..n) for t's shape.
int table_check_unique_batch_constraints_locked(Table* t, const char* const* rows,
                                                const char* const* keys, int n, char* err,
                                                size_t errlen,
                                                const RowIndexValues* values = nullptr)
    REQUIRES_SHARED(t->lock);
int unique_index_validate_existing_rows_locked(Table* t, const IndexDef* def, char* err,
                                               size_t errlen) REQUIRES(t->lock);

// The values of one index for many rows, computed on several threads (a
// whole-table pass: rebuilds, unique validation). Row i has a value, none
// (the row is not indexed, or for the unique form a missing or null column),
// or an error; `error_row` is the first row in order whose value failed, with
// its message. Reading the set needs no lock.
struct IndexValueSet {
    struct Piece {
        std::string arena;           // the values, each ended by a NUL
        std::vector<uint64_t> at;    // per row: offset in arena, or kNone / kError
        size_t error_row = SIZE_MAX;
        std::string error;
        std::vector<uint8_t> nulls;  // per row, with null_flags: 1 when a column held null
    };
    static constexpr uint64_t kNone = UINT64_MAX;
    static constexpr uint64_t kError = UINT64_MAX - 1;
    std::vector<Piece> pieces;
    size_t step = 1;  // rows per piece
    size_t error_row = SIZE_MAX;  // SIZE_MAX: no row failed
    std::string error;
    // Set by the caller before computing: also note, per row, whether one of
    // its columns held null (the unique form skips such a row), so that one
    // pass gives both forms.
    bool null_flags = false;
    // The value of row i, or nullptr when it has none or failed.
    const char* value(size_t i) const {
        const Piece& p = pieces[i / step];
        const uint64_t a = p.at[i % step];
        return a >= kError ? nullptr : p.arena.data() + a;
    }
    // Asks for where row i's value lies to be brought into the cache.
    void prefetch_place(size_t i) const {
        const Piece& p = pieces[i / step];
        __builtin_prefetch(p.at.data() + i % step);
    }
    // With null_flags: whether a column of row i held null.
    bool value_has_null(size_t i) const {
        const Piece& p = pieces[i / step];
        return !p.nulls.empty() && p.nulls[i % step] != 0;
    }
};
// Fills *out for the versions rows[0..n) (none a tombstone) under definition
// def (the unique form when unique_form: a null column gives no value). Each
// thread writes out one row's text at a time. The caller holds the table's
// lock for the whole pass. -1 "oom" when the set cannot be held or a text
// cannot be written out (per-row failures are in the set, not the result).
int index_values_compute(const Table* t, const IndexDef* def, const VersionedRow* const* rows,
                         size_t n, bool unique_form, IndexValueSet* out, char* err, size_t errlen)
    REQUIRES_SHARED(t->lock);

// values, when not nullptr, holds row's values as row `value_row` of the set
// (for t's shape). row_text, when not nullptr, is row's text as the caller
// holds it (else it is written out when a value has to be worked out).
// -1 when a value fails or memory runs out.
int sec_index_add_row(Table* t, const VersionedRow* row, const RowIndexValues* values = nullptr,
                      int value_row = 0, const char* row_text = nullptr) REQUIRES(t->lock);
// Returns 0, or -1 when the maps had to be dropped (they are then invalid).
int sec_index_update_for_row(Table* t, const VersionedRow* row,
                             const RowIndexValues* values = nullptr, int value_row = 0,
                             const char* row_text = nullptr) REQUIRES(t->lock);
int sec_index_rebuild_all(Table* t) REQUIRES(t->lock);
// Fills the map of index pos, which holds nothing, with keys[i] -> the value
// of row i in values for i in [0, n) (rows without a value left out; keys
// distinct), leaving what sec_index_add_row for those rows in that order
// leaves: a one-column index gets its ordered tree, and a map of no value at
// all stays unmade. The fill runs on several threads, its entries carved
// from blocks of the map's own. false when memory ran out (the map is then
// to be cleared). key_hashes, when given, holds the low 32 bits of
// pk_hash_string of each key (as the primary-key map's entries keep them).
bool sec_index_fill_from_values(Table* t, int pos, const char* const* keys,
                                const IndexValueSet& values, size_t n,
                                const uint32_t* key_hashes = nullptr) REQUIRES(t->lock);
// The heap bytes a set holds (for the memory upkeep's note when it is freed).
uint64_t index_value_set_bytes(const IndexValueSet& values);
// 1: the map cannot answer (caller falls back); 0 with heap keys; -1 "oom".
int sec_index_lookup_keys(Table* t, int index_pos, const char* op, const char* operand,
                          char*** out_keys, int* out_count, char* err, size_t errlen)
    REQUIRES_SHARED(t->lock);
