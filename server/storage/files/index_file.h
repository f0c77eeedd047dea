// Index files: indexes.meta (the definitions of a table's indexes) and one
// append-only <index>.idx event log per index. Formats are described at the
// top of index_file.cpp. Appends and rebuilds expect the caller to hold the
// table's write lock; look-ups take the read lock themselves for the map part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/table/table_slot.h"

struct RowIndexValues;
struct IndexDef;

void table_indexes_meta_path(const char* internal, char* dest, size_t cap);
void table_index_file_path(const char* internal, const char* index_name, char* dest, size_t cap);
// Position of the index (case-insensitive name), -1 if none.
int table_find_indexdef(const Table* t, const char* name) REQUIRES_SHARED(t->lock);
// Position of the first index led by that column (case-insensitive), -1 if none.
int table_find_indexdef_by_column(const Table* t, const char* column) REQUIRES_SHARED(t->lock);

// Rewrites indexes.meta from the table's definitions; -1 "cannot write
// indexes meta" (also, without trying, while the catalog on disk does not
// list the table), which leaves t->indexes_meta_unsaved set until a save
// succeeds.
int indexes_meta_save(Table* t, char* err, size_t errlen) REQUIRES_SHARED(t->lock);
// 0 when the lists on disk name the table and its indexes, so its index
// files may be written: the catalog lists it, and indexes.meta holds its
// definitions (written here when its last save failed). -1 with why not.
int index_files_listed(Table* t, char* err, size_t errlen) REQUIRES_SHARED(t->lock);
// Start-up: every live table's indexes.meta (or its legacy file). -1 with
// "<path>: <what is wrong>" for a file that cannot be read whole, and for a
// missing or empty one beside an index file of the table.
int load_indexes_meta(char* err, size_t errlen);
// The name of the first "<index>.idx" file in a table directory, or "".
std::string index_file_first_in_dir(const char* dir);

int index_append_record(Table* t, int index_pos, char event, const char* value, const char* key,
                        char* err, size_t errlen) REQUIRES(t->lock);
int index_append_record_fp(FILE* fp, char event, const char* value, const char* key, char* err,
                           size_t errlen);
// One line per index for this row; event 'I' or 'D'. values, when not
// nullptr, holds the row's index values as row value_row of the set (for t's
// shape: storage/table/index_values.h).
int index_append_row_events(Table* t, const char* row_json, const char* key, char event, char* err,
                            size_t errlen, const RowIndexValues* values = nullptr,
                            int value_row = 0) REQUIRES(t->lock);
// values, when not nullptr, holds the values of rows[0..n).
int index_append_rows_batch_events(Table* t, const char* const* rows, const char* const* keys,
                                   int n, char* err, size_t errlen,
                                   const RowIndexValues* values = nullptr) REQUIRES(t->lock);

// Marks the table's index files as not to be trusted after a failed write
// (one line on standard error naming the table and why); lookups then fall
// back to the maps or a scan until rebuild_table_indexes rewrote every file.
// Caller holds the table's write lock.
void index_files_mark_stale(Table* t, const char* why) REQUIRES(t->lock);

// Rewrites every .idx file of the table from its newest live rows and
// rebuilds the maps. A unique violation is -1 with its message; a file that
// cannot be written does not fail the rebuild but leaves the index files
// marked stale.
int rebuild_table_indexes(Table* t, char* err, size_t errlen) REQUIRES(t->lock);
// The pieces of a rebuild for a caller that rebuilds one index itself
// (storage/files/index_build.h). The caller holds the table's write lock.
// One .idx line ('I' or 'D', the value, the key) appended to *out; -1 "oom".
int index_file_line_text(char event, const char* value, const char* key, std::string* out,
                         char* err, size_t errlen);
// Appends the pieces of a text built on several threads to *text, in order,
// freeing each as it goes; -1 "oom".
int index_file_join_pieces(std::vector<std::string>* pieces, std::string* text, char* err,
                           size_t errlen);
// index_file_write_text of the pieces' text put together in order; with no
// file there yet the pieces are written one after another as they are,
// never joined. The pieces are freed. -1 with the message.
int index_file_write_pieces(Table* t, const IndexDef* d, std::vector<std::string>* pieces,
                            char* err, size_t errlen) REQUIRES_SHARED(t->lock);
// Writes text as the index file of d, unless the file already holds exactly
// its lines in some order. -1 with the message.
int index_file_write_text(Table* t, const IndexDef* d, const std::string& text, char* err,
                          size_t errlen) REQUIRES_SHARED(t->lock);
// Rewrites the index file of d from the newest live rows, in the chain's
// order, as rebuild_table_indexes does for every index. -1 with the message.
int index_file_rebuild_one(Table* t, const IndexDef* d, char* err, size_t errlen) REQUIRES(t->lock);
// Every live table; a failing table is reported on standard error and the
// others are still rebuilt; the first failure is returned.
int rebuild_all_indexes(char* err, size_t errlen);

// One key of an .idx file in its last state: the value of its last line, and
// whether that line was a 'D'.
struct IndexFileEntry {
    std::string key;
    std::string value;
    bool deleted;
};
// The entries of index index_pos's file, one per key in order of first
// appearance. 1 when the file cannot serve (missing, or the table's index
// files are stale); 0; -1 "oom". Takes the table's read lock for the path;
// the file is read without it.
int index_file_read_entries(Table* t, int index_pos, std::vector<IndexFileEntry>* out, char* err,
                            size_t errlen);

// Out key arrays are heap arrays of heap texts (free_string_array).
// lookup_keys_from_index uses the first index of that one column (an index of
// several columns led by it does not count). 1: no index / cannot answer
// (caller scans); 0 with keys; -1 error.
int lookup_keys_from_index(Table* t, const char* column, const char* op, const char* operand,
                           char*** out_keys, int* out_count, char* err, size_t errlen);
int sec_index_lookup_keys_exact(Table* t, int index_pos, const char* value, char*** out_keys,
                                int* out_count, char* err, size_t errlen) REQUIRES_SHARED(t->lock);
int lookup_keys_from_index_exact(Table* t, int index_pos, const char* value, char*** out_keys,
                                 int* out_count, char* err, size_t errlen);
