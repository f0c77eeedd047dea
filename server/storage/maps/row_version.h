// Row versions, reads, row validation and value comparison.
//
// A row is a JSON object text per version; every change prepends a version to
// the table's chain.  Values stay raw JSON (strings with their quotes) and are
// converted only when compared.  Rows that are stored go through
// schema_canonicalize_row_object so that typed values are canonical JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "storage/maps/column_type.h"
#include "storage/maps/row_shape.h"
#include "storage/maps/value_text.h"

struct TableSchema;

// One version is one block: the header, one byte of flags, then its key
// text, then its row text, so a version costs one allocation. A block of up
// to SLAB_BLOCK_MAX bytes is carved from a slab of its size class
// (base/block_slabs.h), with no allocator header and rounded to 8 bytes; a
// larger one comes from the heap, after a word holding its charge. The
// header holds no pointers into its own block: the key starts right after
// the flags and the row text right after the key's NUL, held whole (with its
// NUL) or compact (storage/maps/row_shape.h), whichever is smaller. Every reader gets a
// version's key, row text, tombstone mark and charge through the functions
// below, never from the block's layout.
struct VersionedRow {
    uint64_t seq;
    VersionedRow* next;
};

// The flags byte after the header.
enum : uint8_t {
    VROW_DELETED = 1,     // a tombstone: the version has no row text
    VROW_COMPACT = 2,     // the row text is held compact (storage/maps/row_shape.h)
    VROW_JSON_APART = 4,  // the row text is a heap text of its own (versioned_row_set_json),
                          // its address kept in the block (versioned_row_apart_slot)
    VROW_IN_SLAB = 8,     // the block was carved from a slab, not taken from the heap
};
// The high four bits of the flags byte: the key's length when below
// VROW_KEY_LEN_LONG, else the key is measured.
constexpr unsigned VROW_KEY_LEN_SHIFT = 4;
constexpr unsigned VROW_KEY_LEN_LONG = 15;

inline uint8_t versioned_row_flags(const VersionedRow* v) {
    return *reinterpret_cast<const uint8_t*>(v + 1);
}
// 1 in a tombstone.
inline bool versioned_row_deleted(const VersionedRow* v) {
    return (versioned_row_flags(v) & VROW_DELETED) != 0;
}
// The primary-key text of a version, without quotes, NUL-terminated; never
// NULL.
inline const char* versioned_row_key(const VersionedRow* v) {
    return reinterpret_cast<const char*>(v + 1) + 1;
}
// Bytes of the key text, its NUL not counted.
inline size_t versioned_row_key_len(const VersionedRow* v) {
    const unsigned n = versioned_row_flags(v) >> VROW_KEY_LEN_SHIFT;
    return n < VROW_KEY_LEN_LONG ? n : strlen(versioned_row_key(v));
}
// Where a version whose row text was set apart keeps that text's address:
// the first pointer-aligned place after the key's NUL (aligned, so that the
// address reads as one to whoever scans memory for pointers).
inline char** versioned_row_apart_slot(const VersionedRow* v) {
    const uintptr_t at =
        reinterpret_cast<uintptr_t>(versioned_row_key(v) + versioned_row_key_len(v) + 1);
    return reinterpret_cast<char**>((at + alignof(char*) - 1) & ~uintptr_t(alignof(char*) - 1));
}
// 1 while the version holds a row, 0 in a tombstone.
inline bool versioned_row_live(const VersionedRow* v) { return !versioned_row_deleted(v); }

// Every reader of a row's text goes through the functions below. A version
// holds its row text either whole or compact (its member names kept once,
// for every row of the same shape); a compact text is written out for the
// reader, who gives the room it goes into.
//
// The row text of a version, NUL-terminated. NULL in a tombstone, and NULL
// when memory runs out writing a compact text out: versioned_row_live tells
// the two apart, and a reader answers the second as out of memory. The text
// is the version's own bytes, valid while the version lives, or lies at the
// start of *room, valid until room is next used or destroyed (the room's
// size is no text's length: it only grows).
const char* versioned_row_text(const VersionedRow* v, std::string* room) noexcept;
// The same, and for a text written out of a compact version, where each
// member's value lies in it (*spans, when spans is not NULL); a text held
// whole leaves *spans as it was. versioned_row_held_compact tells which.
const char* versioned_row_text_shaped(const VersionedRow* v, std::string* room,
                                      RowShapeSpans* spans) noexcept;
// 1 when the version holds its row text compact.
inline bool versioned_row_held_compact(const VersionedRow* v) {
    return (versioned_row_flags(v) & VROW_COMPACT) != 0;
}
// Appends the row text to *out: 0, or -1 in a tombstone or when memory runs
// out (out then holds what it held).
int versioned_row_append_text(const VersionedRow* v, std::string* out) noexcept;
// A heap copy of the row text (free() it); NULL in a tombstone or when
// memory runs out.
char* versioned_row_text_dup(const VersionedRow* v) noexcept;

// Row texts that stay readable as long as the keeper lives, for a reader
// that holds many rows' texts at once (a join's side, a batch's rows). Texts
// held whole are not copied. One thread uses a keeper at a time.
class RowTextKeep {
public:
    RowTextKeep() = default;
    RowTextKeep(const RowTextKeep&) = delete;
    RowTextKeep& operator=(const RowTextKeep&) = delete;
    // The row text of v, as versioned_row_text answers, but valid until the
    // keeper is cleared or destroyed.
    const char* text(const VersionedRow* v) noexcept;
    // The same for a reader that has v's text from versioned_row_text
    // already (`written`): kept without writing it out again.
    const char* text(const VersionedRow* v, const char* written) noexcept;
    // Bytes of the memory the keeper holds for texts it wrote out.
    uint64_t bytes() const { return bytes_; }
    // Forgets every text (pointers handed out become invalid).
    void clear() noexcept;

private:
    char* room_for(size_t n) noexcept;  // n bytes of the current chunk, or a new one
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* at_ = nullptr;
    size_t left_ = 0;
    uint64_t bytes_ = 0;
};

// The version's memory charge: versioned_row_mem_size of the texts it was
// made with, plus the heap block of a row text set apart later.
uint64_t versioned_row_charge(const VersionedRow* v);

// Where one column's value lies in a row text, as the reader that wrote the
// text laid it out: bytes [at, at + len) of the text, the value's canonical
// JSON exactly as the member holds it; len kAbsent when the row has no
// member of that column. A row's spans are one per schema column, in schema
// order, so that later steps take a value without searching the text.
struct RowValueSpan {
    static constexpr uint32_t kAbsent = UINT32_MAX;
    uint32_t at = 0;
    uint32_t len = kAbsent;
};

// The memory a version with these texts takes: its block as it is laid out
// (in a slab, the block's bytes rounded up to 8; from the heap, the bytes
// plus the allocator's header, rounded up to its 16-byte granule).
uint64_t versioned_row_mem_size(const char* key, const char* json);
// A new unlinked version with copies of key and json (json NULL for a
// tombstone); NULL when memory runs out (or the version
// would take 4 GiB or more).
VersionedRow* versioned_row_new(uint64_t seq, const char* key, const char* json, int deleted);
// The same for texts whose lengths the caller has: key[0..klen) and
// json[0..jlen) (neither holding a NUL; key not NULL).
VersionedRow* versioned_row_new_n(uint64_t seq, const char* key, size_t klen, const char* json,
                                  size_t jlen, int deleted);
// Frees one version (not its successors).
void versioned_row_free(VersionedRow* row);
// Gives row the heap text json (owned from now on) in place of its row text,
// and so its charge: the block keeps its size, the new text is charged on
// top.
void versioned_row_set_json(VersionedRow* row, char* json);

// 0, or -1 "bad value type for column '%s'" / "missing primary key".
// schema_validate_row_object (storage/table/table_maps.h) asks it of a table.
int schema_validate_row_with_schema(const TableSchema* schema, const char* row_json, char* err,
                                    size_t errlen);
// The canonical stored text of one present raw value (trimmed) of a column
// of that ColumnType, as schema_canonicalize_row_object writes it; false when
// the value does not fit the type (the row is then "bad value type").
bool schema_canonical_value(ColumnType type, const std::string& value, std::string* canon);
// Validates like schema_validate_row_with_schema and returns in *out_row a
// heap copy of the row whose typed values are canonical JSON: bool
// true/false, int and timestamp plain decimal integers, double JSON numbers.
// Non-finite and hex doubles and out-of-range integers are refused.
// schema_canonicalize_row_object (storage/table/table_maps.h) asks it of a
// table. -1 with the refusal, or ERR_OOM when memory ran out.
int schema_canonicalize_row_with_schema(const TableSchema* schema, const char* row_json,
                                        char** out_row, char* err, size_t errlen);
// The one form of a primary key, whoever builds it (a stored row, a request
// row, a statement's literal): a string key is its decoded text; numbers are
// canonical, integers plain decimal (007 and +7 are 7), doubles in their
// shortest form that reads back the same (1.50 is 1.5, 1e3 is 1000); bools
// true or false.
enum PkKeySource {
    PK_FROM_ROW_VALUE,  // the raw JSON value of a row: a string key must be a JSON string
    PK_FROM_LITERAL,    // a statement's literal as written, quotes kept: trimmed
                        // outside the quotes only, the word null is no key
};
// 0 and the key, or -1 when the text cannot be a key of that column type.
int pk_key_form(int type, const char* text, PkKeySource source, std::string* key);

// 0 and the key text (pk_key_form of the row's key member, cut to
// capacity), or -1 "table has no primary key" / "missing primary key value" /
// "bad value type for column '%s'". schema_get_pk_value
// (storage/table/table_maps.h) asks it of a table.
int schema_pk_value_text(const TableSchema* schema, const char* row_json, char* out,
                         size_t capacity, char* err, size_t errlen);
// The same, the key whole in *key.
int schema_row_pk_value(const TableSchema* schema, const char* row_json, std::string* key,
                        char* err, size_t errlen);
// New heap row in schema order with the given raw values replacing the row's.
int json_object_upsert(const TableSchema* schema, const char* row_json, const char* const* names,
                       const char* const* values, int count, char** out_row);

// Two raw values of a column of that type: negative, 0 or positive, null
// after every value. An integer column's values (int, timestamp) compare by
// their exact numbers (storage/maps/int_literal.h: 1e3 equals 1000, 1000.5
// lies between 1000 and 1001); a text that is no number before every number.
int compare_json_values(int type, const char* a, const char* b);
// a op b for "=", "!=", "<>", "<", "<=", ">", ">=": 1 or 0. False with null
// on either side, and, for an integer column, with a text that is no number
// on either side.
int eval_compare(int type, const char* a, const char* op, const char* b);
