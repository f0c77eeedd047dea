// Index files.
//
// indexes.meta (.../tables/<t>/indexes.meta; legacy, read only:
// ./kyreldb_data/tables/<internal>/indexes.meta): a checksum line
// (storage/files/file_check.cpp; files written before it have none), then one
// line per IndexDef in the table's index order, each ended by a line feed.
// Written form:
//   "INDEX3 %s %s %d %d %d %d" name, method, unique, fillfactor,
//                               deduplicate_items, column count
//   then per column (at most 8) " %s %d %d": name, ascending, nulls_first
// Also read: "INDEX2 " lines (no unique field) and "INDEX %s %s" (name and one
// column). At most 32 definitions per table. The file is replaced atomically
// (temp file, fsync, rename, directory fsync). Reading it must succeed whole:
// a cut file, a checksum mismatch, an unknown or malformed line, a repeated
// name, more than 32 definitions or an index over a column the table lacks
// stop start-up. So does a table whose indexes.meta is missing or empty
// while its directory holds <index>.idx files: indexes.meta is written
// before an index's file is, so the definitions were lost.
//
// The order of the lists and the files they name: a table's indexes.meta is
// written only once the catalog on disk lists the table, and its index files
// only once indexes.meta holds the table's definitions (index_files_listed).
// Until then they wait (the files marked stale, nothing appended to them),
// and the logs hold what they would record. A file the server leaves on a
// full disk therefore always has its list, and start-up can take a file
// without one for lost definitions.
//
// <index>.idx (.../tables/<t>/<index>.idx): an append-only event log, lines
// "%c\t%s\t%s\n": 'I' (the key has this value) or 'D' (the key left the index,
// empty value), the index value and the primary key, both JSON-escaped. The
// last line for a key decides. A row without a value for the index gets no
// 'I' line. The files are a cache rebuilt from the rows at start-up, so they
// are not synced; an incomplete last line is ignored when reading.
#include "storage/files/index_file.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/config.h"
#include "base/err.h"
#include "base/json_text.h"
#include "base/mem_trim.h"
#include "base/owned.h"
#include "base/text_util.h"
#include "base/work_split.h"
#include "storage/files/db_registry.h"
#include "storage/files/file_check.h"
#include "storage/files/paths.h"
#include "storage/files/segment.h"
#include "storage/maps/ident.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/maps/sec_index.h"
#include "storage/table/index_values.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

bool parse_num(const std::string& s, long* out) {
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (end == s.c_str()) return false;
    *out = v;
    return true;
}

// INDEX3 (with_unique) or INDEX2 line into def; false when a field is missing.
bool parse_index_line(const char* line, bool with_unique, IndexDef* def) {
    std::vector<std::string> f = split_blanks(line);
    size_t i = 1;  // skip the keyword
    indexdef_init(def);
    auto need = [&](size_t n) { return i + n <= f.size(); };
    if (!need(2)) return false;
    snprintf(def->name, sizeof def->name, "%s", f[i++].c_str());
    snprintf(def->method, sizeof def->method, "%s", f[i++].c_str());
    long v;
    if (with_unique) {
        if (!need(1) || !parse_num(f[i++], &v)) return false;
        def->unique = v != 0;
    }
    if (!need(3) || !parse_num(f[i++], &v)) return false;
    def->fillfactor = (int32_t)v;
    {
        const std::string& word = f[i++];
        int on = parse_onoff(word.c_str(), -1);
        if (on == -1) on = atol(word.c_str()) != 0;
        def->deduplicate_items = on ? 1 : 0;
    }
    long count;
    if (!parse_num(f[i++], &count) || count < 1 || count > KYREL_MAX_INDEX_COLUMNS) return false;
    if (!need((size_t)count * 3)) return false;
    def->column_count = (int32_t)count;
    for (long c = 0; c < count; ++c) {
        IndexColumn& col = def->columns[c];
        snprintf(col.name, sizeof col.name, "%s", f[i++].c_str());
        long a, n;
        if (!parse_num(f[i++], &a) || !parse_num(f[i++], &n)) return false;
        col.ascending = a != 0;
        col.nulls_first = n != 0;
    }
    snprintf(def->column, sizeof def->column, "%s", def->columns[0].name);
    indexdef_ensure_defaults(def);
    return i == f.size();  // nothing may follow the last column
}

using IdxEntry = IndexFileEntry;

// Scans an .idx file: one entry per key in order of first appearance, the
// last line for a key deciding its value and deleted flag. 1 when the file is
// missing, 0 with the entries, -1 "oom".
int scan_index_file(const char* path, std::vector<IdxEntry>* out, char* err, size_t errlen) {
    FilePtr f(fopen(path, "r"));
    if (!f) return 1;
    std::unordered_map<std::string, size_t> pos;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int rc = 0;
    try {
        while ((n = getline(&line, &cap, f.get())) > 0) {
            if (line[n - 1] != '\n') break;  // incomplete append in progress
            line[n - 1] = '\0';
            char* t1 = strchr(line, '\t');
            if (!t1) continue;
            char* t2 = strchr(t1 + 1, '\t');
            if (!t2) continue;
            const char ev = line[0];
            *t2 = '\0';
            CStr value(json_unescape_fragment(t1 + 1));
            CStr key(json_unescape_fragment(t2 + 1));
            if (!value || !key) {
                set_err(err, errlen, "oom");
                rc = -1;
                break;
            }
            auto it = pos.find(key.get());
            if (it == pos.end()) {
                pos.emplace(key.get(), out->size());
                out->push_back({key.get(), value.get(), ev == 'D'});
            } else {
                (*out)[it->second].value = value.get();
                (*out)[it->second].deleted = ev == 'D';
            }
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        rc = -1;
    }
    free(line);
    return rc;
}

int keys_to_array(const std::vector<const std::string*>& keys, char*** out_keys, int* out_count,
                  char* err, size_t errlen) {
    char** arr = (char**)calloc(keys.size() + 1, sizeof(char*));
    if (!arr) {
        set_err(err, errlen, "oom");
        return -1;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        arr[i] = xstrdup(keys[i]->c_str());
        if (!arr[i]) {
            free_string_array(arr, (int)i);
            set_err(err, errlen, "oom");
            return -1;
        }
    }
    *out_keys = arr;
    *out_count = (int)keys.size();
    return 0;
}

}  // namespace

namespace {

// Appends text at *len in dest (cap bytes), cutting at the end like snprintf;
// dest stays terminated.
void path_append(char* dest, size_t cap, size_t* len, const char* text) {
    size_t n = strlen(text);
    if (*len + 1 >= cap) return;
    size_t room = cap - 1 - *len;
    if (n > room) n = room;
    memcpy(dest + *len, text, n);
    *len += n;
    dest[*len] = '\0';
}

}  // namespace

void table_indexes_meta_path(const char* internal, char* dest, size_t cap) {
    if (!dest || cap == 0) return;
    char dir[512];
    table_dir_path(internal, dir, sizeof dir);
    size_t len = 0;
    dest[0] = '\0';
    path_append(dest, cap, &len, dir);
    path_append(dest, cap, &len, "/indexes.meta");
}

void table_index_file_path(const char* internal, const char* index_name, char* dest, size_t cap) {
    if (!dest || cap == 0) return;
    char dir[512], name[64];
    table_dir_path(internal, dir, sizeof dir);
    path_copy_component(name, sizeof name, index_name);
    size_t len = 0;
    dest[0] = '\0';
    path_append(dest, cap, &len, dir);
    path_append(dest, cap, &len, "/");
    path_append(dest, cap, &len, name);
    path_append(dest, cap, &len, ".idx");
}

int table_find_indexdef(const Table* t, const char* name) {
    if (!t || !name) return -1;
    for (int i = 0; i < t->index_count && i < KYREL_MAX_INDEXES; ++i)
        if (strcasecmp(t->indexes[i].name, name) == 0) return i;
    return -1;
}

int table_find_indexdef_by_column(const Table* t, const char* column) {
    if (!t || !column) return -1;
    for (int i = 0; i < t->index_count && i < KYREL_MAX_INDEXES; ++i) {
        const IndexDef& d = t->indexes[i];
        const char* first = d.column[0] ? d.column : d.columns[0].name;
        if (strcasecmp(first, column) == 0) return i;
    }
    return -1;
}

int indexes_meta_save(Table* t, char* err, size_t errlen) {
    // The list of a table's indexes waits for the catalog that lists the
    // table: before it, a directory holding index definitions would read as
    // that of a table whose catalog was lost.
    if (t->catalog_unlisted) {
        t->indexes_meta_unsaved = 1;
        set_err(err, errlen, "cannot write indexes meta: the catalog does not list the table yet");
        return -1;
    }
    std::string text;
    for (int i = 0; i < t->index_count && i < KYREL_MAX_INDEXES; ++i) {
        // A copy: the definitions are only read under a read hold.
        IndexDef def = t->indexes[i];
        indexdef_ensure_defaults(&def);
        const IndexDef* d = &def;
        int cols = d->column_count < 1 ? 1 : d->column_count;
        if (cols > KYREL_MAX_INDEX_COLUMNS) cols = KYREL_MAX_INDEX_COLUMNS;
        text += "INDEX3 ";
        text.append(d->name, strnlen(d->name, sizeof d->name));
        text += ' ';
        if (d->method[0])
            text.append(d->method, strnlen(d->method, sizeof d->method));
        else
            text += "btree";
        char numbers[64];
        snprintf(numbers, sizeof numbers, " %d %d %d %d", d->unique ? 1 : 0, (int)d->fillfactor,
                 d->deduplicate_items ? 1 : 0, cols);
        text += numbers;
        for (int c = 0; c < cols; ++c) {
            const IndexColumn& col = d->columns[c];
            text += ' ';
            text.append(col.name, strnlen(col.name, sizeof col.name));
            text += col.ascending ? " 1" : " 0";
            text += col.nulls_first ? " 1" : " 0";
        }
        text += "\n";
    }
    char dir[512], path[512], werr[256];
    table_dir_path(t->schema.name, dir, sizeof dir);
    ensure_dir(dir);
    table_indexes_meta_path(t->schema.name, path, sizeof path);
    if (meta_file_write_sealed(path, text, werr, sizeof werr) != 0) {
        t->indexes_meta_unsaved = 1;
        set_err(err, errlen, "cannot write indexes meta");
        return -1;
    }
    t->indexes_meta_unsaved = 0;
    return 0;
}

int index_files_listed(Table* t, char* err, size_t errlen) {
    if (t->catalog_unlisted) {
        set_err(err, errlen, "index files wait for the catalog to list the table");
        return -1;
    }
    if (t->indexes_meta_unsaved && indexes_meta_save(t, err, errlen) != 0) return -1;
    return 0;
}

namespace {

bool table_has_column_ci(const Table* t, const char* name) REQUIRES_SHARED(t->lock) {
    for (int c = 0; c < t->schema.column_count && c < KYREL_MAX_COLUMNS; ++c)
        if (strcasecmp(t->schema.columns[c].name, name) == 0) return true;
    return false;
}

// Reads one table's indexes.meta text into its definitions. -1 with
// "<path>: <what is wrong>": the file is replaced whole, so a cut, a line of
// no known form, a repeated name or an index over a column the table does not
// have is damage, and skipping it would drop an index (a unique one lets
// duplicates in) without a word.
int parse_indexes_meta(Table* t, const char* path, const std::string& text, char* err,
                       size_t errlen) REQUIRES(t->lock) {
    if (meta_text_check_whole(path, text, err, errlen) != 0) return -1;
    auto bad = [&](int lineno, const char* what) {
        set_errf(err, errlen, "%s: line %d: %s", path, lineno, what);
        return -1;
    };
    std::vector<std::string> lines;
    if (int n = text_lines(text, 2047, &lines)) return bad(n, "not an index line");
    int lineno = 0;
    for (const std::string& text_line : lines) {
        lineno++;
        const char* line = text_line.c_str();
        if (!line[0]) continue;
        IndexDef def;
        bool ok = false;
        if (ci_starts(line, "INDEX3 ")) {
            ok = parse_index_line(line, true, &def);
        } else if (ci_starts(line, "INDEX2 ")) {
            ok = parse_index_line(line, false, &def);
        } else if (ci_starts(line, "INDEX ")) {
            std::vector<std::string> f = split_blanks(line);
            if (f.size() == 3 && f[1].size() < 64 && f[2].size() < 64) {
                indexdef_init(&def);
                snprintf(def.name, sizeof def.name, "%s", f[1].c_str());
                snprintf(def.column, sizeof def.column, "%s", f[2].c_str());
                indexdef_ensure_defaults(&def);
                ok = true;
            }
        }
        if (!ok) return bad(lineno, "not an index line");
        if (t->index_count >= KYREL_MAX_INDEXES)
            return bad(lineno, "more indexes than a table can hold");
        if (table_find_indexdef(t, def.name) >= 0) return bad(lineno, "index listed twice");
        const int cols = def.column_count < 1 ? 1 : def.column_count;
        for (int c = 0; c < cols && c < KYREL_MAX_INDEX_COLUMNS; ++c) {
            const char* col = c == 0 && !def.columns[0].name[0] ? def.column : def.columns[c].name;
            if (!table_has_column_ci(t, col)) {
                set_errf(err, errlen,
                         "%s: line %d: index %s is over column %s, which table %s does not have",
                         path, lineno, def.name, col, t->schema.name);
                return -1;
            }
        }
        t->indexes[t->index_count++] = def;
        table_shapes_changed();
    }
    return 0;
}

}  // namespace

std::string index_file_first_in_dir(const char* dir) {
    std::string found;
    DIR* d = opendir(dir);
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        const size_t n = strlen(e->d_name);
        if (n > 4 && strcmp(e->d_name + n - 4, ".idx") == 0) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

int load_indexes_meta(char* err, size_t errlen) {
    RwWriteGuard g(&g_tables.lock);
    for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i) {
        Table* t = &g_tables.slots[i];
        table_unshared(t);
        if (t->dropped || !t->schema.name[0]) continue;
        char path[512];
        table_indexes_meta_path(t->schema.name, path, sizeof path);
        meta_file_remove_leftover(path);
        std::string text;
        int got = meta_file_read(path, false, &text, nullptr, err, errlen);
        const bool emptied = got == 0 && file_size_bytes(path) == 0;
        if (got == 1) {
            legacy_table_indexes_meta_path(t->schema.name, path, sizeof path);
            got = meta_file_read(path, false, &text, nullptr, err, errlen);
        }
        if (got < 0) return -1;
        if (got == 1 || emptied) {
            // No definitions: the table may have none, unless its directory
            // holds an index's file, which is only written after
            // indexes.meta names the index.
            char dir[512];
            table_dir_path(t->schema.name, dir, sizeof dir);
            const std::string idx = index_file_first_in_dir(dir);
            if (idx.empty()) continue;  // no indexes
            table_indexes_meta_path(t->schema.name, path, sizeof path);
            set_errf(err, errlen,
                     "%s: is %s, but %s/%s is the file of an index of table %s (the table's "
                     "index definitions were lost)",
                     path, emptied ? "empty (0 bytes)" : "missing", dir, idx.c_str(),
                     t->schema.name);
            return -1;
        }
        if (parse_indexes_meta(t, path, text, err, errlen) != 0) return -1;
    }
    return 0;
}

// One .idx line, "%c\t%s\t%s\n" with value and key JSON-escaped.
int index_file_join_pieces(std::vector<std::string>* pieces, std::string* text, char* err,
                           size_t errlen) {
    if (run_unless_oom([&] {
            size_t total = 0;
            for (const std::string& piece : *pieces) total += piece.size();
            text->reserve(text->size() + total);
            for (std::string& piece : *pieces) {
                text->append(piece);
                std::string().swap(piece);
            }
        }))
        return 0;
    set_err(err, errlen, "oom");
    return -1;
}

namespace {

// The length of s when json_escape_string would give it back unchanged
// (printable ASCII, no quote or backslash), else SIZE_MAX.
size_t plain_text_len(const char* s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    for (; *p; p++)
        if (*p < 0x20 || *p >= 0x80 || *p == '"' || *p == '\\') return SIZE_MAX;
    return (size_t)(p - reinterpret_cast<const unsigned char*>(s));
}

}  // namespace

int index_file_line_text(char event, const char* value, const char* key, std::string* out,
                         char* err, size_t errlen) {
    // Most values and keys need no escape: they are written as they are,
    // without the copies of the general path.
    const char* plain_value = event == 'D' || !value ? "" : value;
    const size_t vn = plain_text_len(plain_value);
    const size_t kn = key && vn != SIZE_MAX ? plain_text_len(key) : SIZE_MAX;
    if (kn != SIZE_MAX) {
        try {
            out->push_back(event);
            out->push_back('\t');
            out->append(plain_value, vn);
            out->push_back('\t');
            out->append(key, kn);
            out->push_back('\n');
        } catch (...) {
            set_err(err, errlen, "oom");
            return -1;
        }
        return 0;
    }
    CStr v(json_escape_string(event == 'D' ? "" : value));
    CStr k(json_escape_string(key));
    if (!v || !k) {
        set_err(err, errlen, "oom");
        return -1;
    }
    try {
        out->push_back(event);
        out->push_back('\t');
        out->append(v.get());
        out->push_back('\t');
        out->append(k.get());
        out->push_back('\n');
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

int index_append_record_fp(FILE* fp, char event, const char* value, const char* key, char* err,
                           size_t errlen) {
    if (!fp) {
        set_err(err, errlen, "invalid index file");
        return -1;
    }
    std::string line;
    if (index_file_line_text(event, value, key, &line, err, errlen) != 0) return -1;
    if (fwrite(line.data(), 1, line.size(), fp) != line.size()) {
        set_err(err, errlen, "cannot append index file");
        return -1;
    }
    return 0;
}

int index_append_record(Table* t, int index_pos, char event, const char* value, const char* key,
                        char* err, size_t errlen) {
    if (!t || index_pos < 0 || index_pos >= t->index_count || index_pos >= KYREL_MAX_INDEXES) {
        set_err(err, errlen, "invalid index file");
        return -1;
    }
    char path[512];
    table_index_file_path(t->schema.name, t->indexes[index_pos].name, path, sizeof path);
    FilePtr f(fopen(path, "a"));
    if (!f) {
        set_err(err, errlen, "cannot append index file");
        return -1;
    }
    if (index_append_record_fp(f.get(), event, value, key, err, errlen) != 0) return -1;
    if (fclose(f.release()) != 0) {
        set_err(err, errlen, "cannot append index file");
        return -1;
    }
    return 0;
}

namespace {

// The value row r of a change takes in index i: read from values when given,
// else worked out. 0 with *text, 1 none, -1 with the message.
int row_index_value(Table* t, int i, const char* row_json, const RowIndexValues* values, int r,
                    CStr* owned, const char** text, char* err, size_t errlen)
    REQUIRES_SHARED(t->lock) {
    if (values) {
        const int rc = values->full_value(r, i, text);
        if (rc < 0) set_err(err, errlen, *text);
        return rc;
    }
    char* raw = nullptr;
    const int rc = index_build_value_for_row(t, &t->indexes[i], row_json, &raw, err, errlen);
    owned->reset(raw);
    *text = raw;
    return rc;
}

}  // namespace

int index_append_row_events(Table* t, const char* row_json, const char* key, char event, char* err,
                            size_t errlen, const RowIndexValues* values, int value_row) {
    // Files marked stale are rewritten whole by the next rebuild; nothing is
    // appended to them (nor is a file made) meanwhile.
    if (t->index_files_stale) return 0;
    for (int i = 0; i < t->index_count && i < KYREL_MAX_INDEXES; ++i) {
        if (event == 'D') {
            if (index_append_record(t, i, 'D', "", key, err, errlen) != 0) return -1;
            continue;
        }
        CStr owned;
        const char* value = nullptr;
        int r = row_index_value(t, i, row_json, values, value_row, &owned, &value, err, errlen);
        if (r < 0) return -1;
        if (r == 1) continue;
        if (index_append_record(t, i, 'I', value, key, err, errlen) != 0) return -1;
    }
    return 0;
}

int index_append_rows_batch_events(Table* t, const char* const* rows, const char* const* keys,
                                   int n, char* err, size_t errlen, const RowIndexValues* values) {
    if (n < 1 || !rows || !keys || t->index_files_stale) return 0;  // as above
    for (int i = 0; i < t->index_count && i < KYREL_MAX_INDEXES; ++i) {
        char path[512];
        table_index_file_path(t->schema.name, t->indexes[i].name, path, sizeof path);
        FilePtr f(fopen(path, "a"));
        if (!f) {
            set_err(err, errlen, "cannot append index file");
            return -1;
        }
        for (int r = 0; r < n; ++r) {
            CStr owned;
            const char* value = nullptr;
            int b = row_index_value(t, i, rows[r], values, r, &owned, &value, err, errlen);
            if (b < 0) return -1;
            if (b == 1) continue;
            if (index_append_record_fp(f.get(), 'I', value, keys[r], err, errlen) != 0) return -1;
        }
        if (fclose(f.release()) != 0) {
            set_err(err, errlen, "cannot close index file");
            return -1;
        }
    }
    return 0;
}

void index_files_mark_stale(Table* t, const char* why) {
    if (!t) return;
    if (!t->index_files_stale)
        fprintf(stderr, "index files of table %s marked for rebuild: %s\n", t->schema.name,
                why && *why ? why : "write failed");
    t->index_files_stale = 1;
}

namespace {

// The lines of a text (each without its line feed), in order.
std::vector<std::string_view> text_line_views(const std::string& t) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < t.size()) {
        size_t nl = t.find('\n', pos);
        if (nl == std::string::npos) nl = t.size();
        out.emplace_back(t.data() + pos, nl - pos);
        pos = nl + 1;
    }
    return out;
}

// True when a and b hold the same lines in any order. A rebuilt file has one
// line per key, so the order carries nothing; a chain loaded from a segment
// walks its keys in another order than the one the file was written in
// (most often the reverse one, which is tested without sorting).
bool same_lines(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    if (a == b) return true;
    try {
        std::vector<std::string_view> la = text_line_views(a), lb = text_line_views(b);
        if (la.size() != lb.size()) return false;
        if (std::equal(la.begin(), la.end(), lb.rbegin())) return true;
        std::sort(la.begin(), la.end());
        std::sort(lb.begin(), lb.end());
        return la == lb;
    } catch (...) {
        return false;
    }
}

// The newest version of every key, in chain order (newest change first),
// when it is live: the rows an index file is written from.
struct ChainRows {
    std::vector<const VersionedRow*> rows;
    bool overflow = false;  // the seen-key list could not grow
};

void chain_rows_take(ChainRows* out, VersionedRow* v) {
    if (versioned_row_live(v)) out->rows.push_back(v);
}

void chain_rows_collect(Table* t, ChainRows* out) REQUIRES_SHARED(t->lock) {
    SeenKeyList seen;
    if (!run_unless_oom([&] {
            t->lock.assert_held_shared();
            std::vector<VersionedRow*> chain;
            chain.reserve(t->pk_map.entry_count + 16);
            for (VersionedRow* v = t->rows; v; v = v->next) chain.push_back(v);
            // When every version is the one the primary-key map holds for its
            // key, no key has two versions in the chain: each is the first
            // met for its key, and no key list is needed. This is checked on
            // several threads (look-ups only).
            std::atomic<bool> distinct{pk_latest_map_complete(t) != 0};
            work_split_ranges(chain.size(), 65536, [&](size_t begin, size_t end) {
                t->lock.assert_held_shared();
                for (size_t i = begin; i < end && distinct; i++) {
                    const VersionedRow* v = chain[i];
                    const PkLatestEntry* e = pk_latest_map_entry(t, versioned_row_key(v));
                    if (!e || e->row != v) distinct = false;
                }
            });
            if (distinct) {
                if (chain.size() > seen.limit) {
                    out->overflow = true;
                    return;
                }
                for (VersionedRow* v : chain) chain_rows_take(out, v);
                return;
            }
            seen.keys.reserve(chain.size());
            for (VersionedRow* v : chain) {
                int s = seen_key_list_add(&seen, versioned_row_key(v));
                if (s < 0) {
                    out->overflow = true;
                    return;
                }
                if (s == 1) chain_rows_take(out, v);
            }
        }))
        out->overflow = true;
}

// The text of one index file: an 'I' line per row with a value, in the
// rows' order, built in pieces on several threads. -1 with the message of
// the first row (in order) whose value failed.
int index_file_text(const Table* t, const IndexDef* d, const ChainRows& rows, std::string* text,
                    char* err, size_t errlen) REQUIRES_SHARED(t->lock) {
    if (rows.overflow) {
        set_err(err, errlen, "index rebuild overflow");
        return -1;
    }
    IndexValueSet values;
    if (index_values_compute(t, d, rows.rows.data(), rows.rows.size(), false, &values, err,
                             errlen) != 0)
        return -1;
    if (values.error_row != SIZE_MAX) {
        set_err(err, errlen, values.error.c_str());
        return -1;
    }
    std::vector<std::string> pieces;
    if (!run_unless_oom([&] { pieces.resize(values.pieces.size()); })) {
        set_err(err, errlen, "oom");
        return -1;
    }
    std::atomic<bool> failed{false};
    work_split_run(pieces.size(), work_split_threads(), [&](size_t p) {
        const size_t begin = p * values.step;
        const size_t end = std::min(begin + values.step, rows.rows.size());
        char e[64];
        for (size_t i = begin; i < end && !failed; i++) {
            const char* v = values.value(i);
            if (v && index_file_line_text('I', v, versioned_row_key(rows.rows[i]), &pieces[p], e,
                                          sizeof e) != 0)
                failed = true;
        }
    });
    if (failed) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return index_file_join_pieces(&pieces, text, err, errlen);
}

// Rewrites one index file from the newest live rows. A file that already
// holds exactly those lines (in any order) is left alone: start-up rebuilds every index,
// and must not need a write (a full disk still opens). -1 with the message.
int write_index_file(Table* t, const IndexDef* d, const ChainRows& rows, char* err, size_t errlen)
    REQUIRES_SHARED(t->lock) {
    std::string text;
    if (index_file_text(t, d, rows, &text, err, errlen) != 0) return -1;
    return index_file_write_text(t, d, text, err, errlen);
}

}  // namespace

int index_file_write_text(Table* t, const IndexDef* d, const std::string& text, char* err,
                          size_t errlen) {
    char path[512];
    table_index_file_path(t->schema.name, d->name, path, sizeof path);
    {
        std::string current;
        if (read_file_whole(path, &current, nullptr, 0) == 0 && same_lines(current, text))
            return 0;
    }
    FilePtr f(fopen(path, "w"));
    if (!f) {
        set_err(err, errlen, "cannot write index file");
        return -1;
    }
    if (fwrite(text.data(), 1, text.size(), f.get()) != text.size()) {
        set_err(err, errlen, "cannot write index file");
        return -1;
    }
    if (fclose(f.release()) != 0) {
        set_err(err, errlen, "cannot close index file");
        return -1;
    }
    return 0;
}

int index_file_write_pieces(Table* t, const IndexDef* d, std::vector<std::string>* pieces,
                            char* err, size_t errlen) {
    char path[512];
    table_index_file_path(t->schema.name, d->name, path, sizeof path);
    struct stat st;
    if (stat(path, &st) == 0 || errno != ENOENT) {
        // A file stands there (or may): it is compared with the whole text.
        std::string text;
        const int rc = index_file_join_pieces(pieces, &text, err, errlen) != 0
                           ? -1
                           : index_file_write_text(t, d, text, err, errlen);
        mem_trim_note_freed(text.capacity());
        return rc;
    }
    FilePtr f(fopen(path, "w"));
    if (!f) {
        set_err(err, errlen, "cannot write index file");
        return -1;
    }
    for (std::string& piece : *pieces) {
        if (fwrite(piece.data(), 1, piece.size(), f.get()) != piece.size()) {
            set_err(err, errlen, "cannot write index file");
            return -1;
        }
        mem_trim_note_freed(piece.capacity());
        std::string().swap(piece);
    }
    if (fclose(f.release()) != 0) {
        set_err(err, errlen, "cannot close index file");
        return -1;
    }
    return 0;
}

int index_file_rebuild_one(Table* t, const IndexDef* d, char* err, size_t errlen) {
    if (!t->pk_map.buckets || t->pk_map.bucket_count == 0) pk_latest_map_rebuild(t);
    ChainRows rows;
    chain_rows_collect(t, &rows);
    return write_index_file(t, d, rows, err, errlen);
}

int rebuild_table_indexes(Table* t, char* err, size_t errlen) {
    for (int i = 0; i < t->index_count && i < KYREL_MAX_INDEXES; ++i) {
        // A copy: holders of g_checkpoint_lock alone read the stored
        // definitions (table_indexes_settled), so they are not written here.
        IndexDef d = t->indexes[i];
        indexdef_ensure_defaults(&d);
        if (d.unique && unique_index_validate_existing_rows_locked(t, &d, err, errlen) != 0)
            return -1;
    }
    if (t->index_count < 1) {
        t->index_files_stale = 0;
        if (sec_index_rebuild_all(t) == 0) sec_index_maps_mark_valid(t);
        return 0;
    }
    // The maps and the files are filled from the same rows and share
    // nothing: the maps are rebuilt on a thread of their own meanwhile. The
    // primary-key map both walks use is made ready first.
    if (!t->pk_map.buckets || t->pk_map.bucket_count == 0) pk_latest_map_rebuild(t);
    ChainRows rows;
    chain_rows_collect(t, &rows);
    std::thread maps;
    bool maps_apart = false;
    try {
        maps = std::thread([t] {
            t->lock.assert_held();  // joined below, before the hold ends
            if (sec_index_rebuild_all(t) == 0) sec_index_maps_mark_valid(t);
        });
        maps_apart = true;
    } catch (...) {
        maps_apart = false;
    }
    // The files are a record of the rows, not a source of truth: one that
    // cannot be written leaves the files stale, and the rows stand. None is
    // written before the lists on disk name the table and its indexes.
    std::string failed;
    char unlisted[256] = {0};
    const bool listed = index_files_listed(t, unlisted, sizeof unlisted) == 0;
    if (!listed) failed = unlisted;
    for (int i = 0; listed && i < t->index_count && i < KYREL_MAX_INDEXES; ++i) {
        char e[256] = {0};
        if (write_index_file(t, &t->indexes[i], rows, e, sizeof e) != 0 && failed.empty())
            failed = std::string(t->indexes[i].name) + ": " + e;
    }
    if (maps_apart)
        maps.join();
    else if (sec_index_rebuild_all(t) == 0)
        sec_index_maps_mark_valid(t);
    if (failed.empty()) {
        t->index_files_stale = 0;
    } else {
        t->index_files_stale = 0;  // report this rebuild's failure afresh
        index_files_mark_stale(t, failed.c_str());
    }
    return 0;
}

int rebuild_all_indexes(char* err, size_t errlen) {
    int rc = 0;
    RwReadGuard g(&g_tables.lock);
    for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i) {
        Table* t = &g_tables.slots[i];
        if (!table_live_name_listed(*t)) continue;
        RwWriteGuard tg(&t->lock);
        char e[256] = {0};
        if (rebuild_table_indexes(t, e, sizeof e) != 0) {
            // One table's bad index must not leave the other tables unindexed.
            fprintf(stderr, "index rebuild failed for table %s: %s\n", t->schema.name, e);
            if (rc == 0) set_err(err, errlen, e);
            rc = -1;
        }
    }
    return rc;
}

int index_file_read_entries(Table* t, int index_pos, std::vector<IndexFileEntry>* out, char* err,
                            size_t errlen) {
    if (!t || !out || index_pos < 0 || index_pos >= KYREL_MAX_INDEXES) return 1;
    out->clear();
    char path[512];
    {
        RwReadGuard g(&t->lock);
        if (index_pos >= t->index_count || t->index_files_stale) return 1;
        table_index_file_path(t->schema.name, t->indexes[index_pos].name, path, sizeof path);
    }
    return scan_index_file(path, out, err, errlen);
}

int lookup_keys_from_index(Table* t, const char* column, const char* op, const char* operand,
                           char*** out_keys, int* out_count, char* err, size_t errlen) {
    if (out_keys) *out_keys = nullptr;
    if (out_count) *out_count = 0;
    if (!t || !column || !out_keys || !out_count) return 1;
    int k;
    int type;
    char path[512];
    {
        RwReadGuard g(&t->lock);
        // Only an index of that one column holds comparable values: a longer
        // index led by it stores composite texts.
        k = -1;
        for (int i = 0; i < t->index_count && i < KYREL_MAX_INDEXES && k < 0; ++i) {
            const IndexDef& d = t->indexes[i];
            const char* first = d.column[0] ? d.column : d.columns[0].name;
            if (d.column_count <= 1 && strcasecmp(first, column) == 0) k = i;
        }
        if (k < 0) return 1;
        int c = schema_get_col(&t->schema, column);
        if (c < 0) {
            set_err(err, errlen, "unknown index column");
            return -1;
        }
        type = t->schema.columns[c].type;
        if (sec_index_map_usable(t, k)) {
            int r = sec_index_lookup_keys(t, k, op, operand, out_keys, out_count, err, errlen);
            if (r != 1) return r;
        }
        if (t->index_files_stale) return 1;
        table_index_file_path(t->schema.name, t->indexes[k].name, path, sizeof path);
    }
    std::vector<IdxEntry> entries;
    int r = scan_index_file(path, &entries, err, errlen);
    if (r != 0) return r;
    std::vector<const std::string*> keys;
    for (const auto& e : entries)
        if (!e.deleted && eval_compare(type, e.value.c_str(), op, operand)) keys.push_back(&e.key);
    return keys_to_array(keys, out_keys, out_count, err, errlen);
}

int sec_index_lookup_keys_exact(Table* t, int index_pos, const char* value, char*** out_keys,
                                int* out_count, char* err, size_t errlen) {
    if (out_keys) *out_keys = nullptr;
    if (out_count) *out_count = 0;
    if (!t || !value || !out_keys || !out_count || index_pos < 0 || index_pos > 31 ||
        index_pos >= t->index_count || !sec_index_map_usable(t, index_pos))
        return 1;
    SecIndexValueEntry* e = sec_index_find_value_entry(&t->sec_maps[index_pos], value);
    if (!e) return 0;
    std::vector<std::string> keys;
    try {
        for (SecIndexKeyNode* n = e->keys; n; n = n->next) keys.emplace_back(n->key);
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    std::vector<const std::string*> ptrs;
    for (const auto& s : keys) ptrs.push_back(&s);
    return keys_to_array(ptrs, out_keys, out_count, err, errlen);
}

int lookup_keys_from_index_exact(Table* t, int index_pos, const char* value, char*** out_keys,
                                 int* out_count, char* err, size_t errlen) {
    if (out_keys) *out_keys = nullptr;
    if (out_count) *out_count = 0;
    if (!t || !value || !out_keys || !out_count || index_pos < 0 || index_pos > 31) return 1;
    char path[512];
    {
        RwReadGuard g(&t->lock);
        if (index_pos >= t->index_count) return 1;
        int r = sec_index_lookup_keys_exact(t, index_pos, value, out_keys, out_count, err, errlen);
        if (r != 1) return r;
        if (t->index_files_stale) return 1;
        table_index_file_path(t->schema.name, t->indexes[index_pos].name, path, sizeof path);
    }
    std::vector<IdxEntry> entries;
    int r = scan_index_file(path, &entries, err, errlen);
    if (r != 0) return r;
    std::vector<const std::string*> keys;
    for (const auto& e : entries)
        if (!e.deleted && e.value == value) keys.push_back(&e.key);
    return keys_to_array(keys, out_keys, out_count, err, errlen);
}
