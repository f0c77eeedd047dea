// Row changes in two steps: a change is first prepared against its table
// (every check that can refuse it is made and every version allocated), then
// applied (linked into the chain and the key and index maps), which cannot
// fail. The log record is written between the two by the change road
// (exec/row_change.h), so a change that reached the log is always applied.
//
// table_apply_insert, table_apply_delete and table_apply_update prepare and
// apply at once, without any log record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/table/index_values.h"

struct RowValueSpan;
struct Table;
struct TableSchema;
struct VersionedRow;

// What a prepared change checks besides the row itself.
enum RowChangeCheck : unsigned {
    ROW_CHECK_NONE = 0,
    ROW_CHECK_NEW_KEYS = 1u << 0,  // a key whose newest version is live is "duplicate primary key"
    ROW_CHECK_UNIQUE = 1u << 1,    // unique indexes
    ROW_CHECK_ALL = ROW_CHECK_NEW_KEYS | ROW_CHECK_UNIQUE,
};

// The row texts of some versions, readable as long as the holder lives and
// wherever it is moved (row texts are written out of their versions on
// demand, into rooms that do not last): a text a version holds whole is read
// in place, valid while the version lives; any other is kept in `bytes`.
struct RowTexts {
    static constexpr size_t kNone = SIZE_MAX;
    struct At {
        const char* own = nullptr;  // the version's own bytes, or
        size_t at = kNone;          // the text's offset in bytes; kNone for a tombstone
    };
    std::vector<At> at;  // one per version
    std::string bytes;   // the texts kept, each ended by a NUL

    size_t size() const { return at.size(); }
    // Text i, NULL for a tombstone.
    const char* get(size_t i) const {
        const At& a = at[i];
        return a.own ? a.own : a.at == kNone ? nullptr : bytes.data() + a.at;
    }
    // Adds a copy of text (NULL for a tombstone). Throws std::bad_alloc.
    void keep(const char* text);
    // The texts of versions[0..n) in place of what was held. false when
    // memory ran out (then nothing is held).
    bool take(const VersionedRow* const* versions, size_t n);
    void clear();
};

// What inserting some versions needs besides their rows, worked out before
// the change is prepared (on the thread that read the statement, so not on
// the one thread that applies every change): each key's pk_hash_string and,
// for a table with indexes, each row's index values under the table's shape
// at shapes generation `generation` (storage/table/table.h), and whether the
// keys are pairwise distinct. Preparing takes the hashes whenever they are
// one per version (they depend on the key text alone), and the finding that
// the keys are distinct with them, and the index values only while the
// generation and the table's index count are still theirs; otherwise it
// drops them, and everything is worked out as without them. Answers are the
// same either way. The rows' texts are taken there too, so the change keeps
// them without writing them out again.
struct RowPrework {
    std::vector<uint64_t> key_hashes;  // empty, or one per version
    bool keys_distinct = false;        // found so (a repeated key is looked for again)
    RowTexts texts;                    // empty, or one per version
    RowIndexValues index_values;
    uint64_t generation = 0;
    void clear();
};
// Works out the prework of versions[0..n) (keys and canonical rows) for a
// table of that schema and index definitions, read at shapes generation
// `generation`. spans, when given, are the rows' value spans (schema's
// column count per version), which the index values are taken from. Leaves
// out what memory does not allow; never throws.
void row_prework_compute(const TableSchema* schema, const IndexDef* defs, int index_count,
                         uint64_t generation, const VersionedRow* const* versions, int n,
                         RowPrework* out, const RowValueSpan* spans = nullptr);

// One prepared change of one table: the versions to link, in order, each with
// its key and row text (json is NULL for a tombstone). Versions not yet
// applied are freed with the change. The rows' texts are taken when the
// change is prepared and stay readable (row(i)) while the change holds its
// versions, for the log records, the index upkeep and the replies.
struct RowChange {
    Table* table = nullptr;
    std::vector<VersionedRow*> versions;
    // known_absent[i]: the complete key map proved the key of version i new,
    // so linking needs no search, as long as the map is unchanged by then.
    std::vector<char> known_absent;
    const void* map_buckets = nullptr;
    uint64_t map_entries = 0;
    uint64_t memory = 0;  // summed mem_size of the versions
    // Taken over from the insert's prework, as far as it still stands.
    RowPrework prework;
    RowTexts texts;  // one per version once prepared

    RowChange() = default;
    RowChange(const RowChange&) = delete;
    RowChange& operator=(const RowChange&) = delete;
    // Takes over the prepared versions; the source is left empty.
    RowChange(RowChange&& from) noexcept;
    ~RowChange();

    int count() const { return static_cast<int>(versions.size()); }
    const char* key(int i) const;
    // NULL for a tombstone; valid while the change holds its versions.
    const char* row(int i) const;
    // pk_hash_string of key(i), from the prework when it has one.
    uint64_t key_hash(int i) const;
    // The rows' index values for the table's shape, or nullptr.
    const RowIndexValues* index_values() const {
        return prework.index_values.empty() ? nullptr : &prework.index_values;
    }
};

// Inserts (or puts) n rows whose canonical form and keys the caller already
// has: keys[i] is the key of rows[i]. Checks keys against each other
// ("duplicate primary key in batch") and what `checks` asks for.
int row_change_prepare_rows(Table* t, const char* const* rows, const char* const* keys, int n,
                            unsigned checks, RowChange* out, char* err, size_t errlen);
// The same for versions the caller built (versioned_row_new with seq 0, a
// key and a canonical row each): they are taken over, whatever the result.
// prework, when not nullptr, is that of these versions (taken over too).
int row_change_prepare_versions(Table* t, VersionedRow* const* versions, int n, unsigned checks,
                                RowChange* out, char* err, size_t errlen,
                                RowPrework* prework = nullptr);
// Merges names/values (raw JSON values) into the newest live row of key and
// prepares the result: "row not found", "primary key update not supported",
// the validation messages, and unique checks when `checks` asks for them.
int row_change_prepare_update(Table* t, const char* key, const char* const* names,
                              const char* const* values, int count, unsigned checks, RowChange* out,
                              char* err, size_t errlen);
// A tombstone for key (whether or not the key has a live row).
int row_change_prepare_delete(Table* t, const char* key, RowChange* out, char* err, size_t errlen);

// For a change applied after others that were prepared later but linked
// first: the caller vouches that none of them had a key of this change, so
// what the key map proved absent at preparing is still absent, though the
// map itself changed.
void row_change_keys_still_absent(RowChange* change);

// Links the prepared versions at seqs first_seq, first_seq + 1, ... under the
// table's write lock and keeps the key map, the secondary maps and the memory
// accounts. With index_files set, the index files get one event per version;
// a failed write there marks them for rebuild (index_files_mark_stale).
void row_change_apply(RowChange* change, uint64_t first_seq, bool index_files, bool index_maps);

// Start-up replay: links versions that carry their seqs already (each
// logged record's own), in order, as row_change_apply links them one change
// at a time without index maps or files; key_hashes[i] is pk_hash_string of
// versions[i]->key. Versions into a table whose chain is empty are loaded
// into its key map at once (pk_map_load). The versions are the chain's from
// then on, or freed when the table is gone.
void row_change_link_replayed(Table* t, VersionedRow* const* versions, const uint64_t* key_hashes,
                              size_t n);

// The canonical form of a row for a table of that schema and its primary key,
// never cut: a key longer than 2047 bytes is "primary key too long". The
// row's members are read once; spans (when given, one per schema column)
// receive where each column's value lies in *canon. A failure is -1, or
// ERR_OOM when memory ran out.
int row_canonical_with_key(const TableSchema* schema, const char* row_json, std::string* canon,
                           std::string* key, char* err, size_t errlen,
                           RowValueSpan* spans = nullptr);

// Prepare and apply at once, no log record.
int table_apply_insert(const char* table_name, uint64_t seq, const char* row_json, char* err,
                       size_t errlen);
int table_apply_delete(const char* table_name, uint64_t seq, const char* key, char* err,
                       size_t errlen);
int table_apply_update(const char* table_name, uint64_t seq, const char* key,
                       const char* const* names, const char* const* values, int count, char* err,
                       size_t errlen);
