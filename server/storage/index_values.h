// Index values (canonical per-type text, composite encoding), unique-index
// checks and upkeep of the in-memory secondary-index maps.
// "_locked": the caller holds the table's lock (write lock for changes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Table;
struct IndexDef;
struct VersionedRow;

int index_encode_components(const char* const* components, int n, char** out, char* err,
                            size_t errlen);
int index_value_component_span(const char* value, int k, const char** out_start, size_t* out_len);
// Heap canonical text of one raw value for a column type; NULL with err set.
char* index_canonical_raw_value(int type, const char* raw, char* err, size_t errlen);
int index_raw_component_for_row(const Table* t, const char* column, const char* row_json,
                                char** out, char* err, size_t errlen);
int index_build_value_for_row(const Table* t, const IndexDef* def, const char* row_json, char** out,
                              char* err, size_t errlen);
int index_unique_value_for_row(const Table* t, const IndexDef* def, const char* row_json,
                               char** out_value, int* out_skip, char* err, size_t errlen);

int unique_index_conflict_locked(Table* t, const IndexDef* def, const char* row_json,
                                 const char* exclude_key, char* conflict_key, size_t conflict_cap,
                                 char* err, size_t errlen);
int table_check_unique_constraints_for_row_locked(Table* t, const char* row_json,
                                                  const char* exclude_key, char* err,
                                                  size_t errlen);
int table_check_unique_batch_constraints_locked(Table* t, const char* const* rows,
                                                const char* const* keys, int n, char* err,
                                                size_t errlen);
int unique_index_validate_existing_rows_locked(Table* t, const IndexDef* def, char* err,
                                               size_t errlen);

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
    // With null_flags: whether a column of row i held null.
    bool value_has_null(size_t i) const {
        const Piece& p = pieces[i / step];
        return !p.nulls.empty() && p.nulls[i % step] != 0;
    }
};
// Fills *out for rows[0..n) (row JSON texts, none NULL) under definition def
// (the unique form when unique_form: a null column gives no value). The
// caller holds the table's lock for the whole pass. -1 "oom" when the set
// cannot be held (per-row failures are in the set, not the result).
int index_values_compute(const Table* t, const IndexDef* def, const char* const* rows, size_t n,
                         bool unique_form, IndexValueSet* out, char* err, size_t errlen);

int sec_index_add_row(Table* t, const VersionedRow* row);
// Returns 0, or -1 when the maps had to be dropped (they are then invalid).
int sec_index_update_for_row(Table* t, const VersionedRow* row);
int sec_index_rebuild_all(Table* t);
// 1: the map cannot answer (caller falls back); 0 with heap keys; -1 "oom".
int sec_index_lookup_keys(Table* t, int index_pos, const char* op, const char* operand,
                          char*** out_keys, int* out_count, char* err, size_t errlen);
