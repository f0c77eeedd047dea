// Segment files and table manifests.
//
// Segment ./kyreldb_data/databases/<db>/tables/<t>/segments/seg_%06llu.dat
// (legacy, read only: ./kyreldb_data/tables/<internal>/segments/). No header;
// a sequence of records, integers little-endian, no padding:
//   off 0   8 bytes   seq       checkpoint sequence (the same in every record)
//   off 8   1 byte    deleted   0 when written (non-zero is read as a tombstone)
//   off 9   4 bytes   key_len
//   off 13  4 bytes   json_len
//   off 17  key_len   primary-key text, no terminator
//   then    json_len  row JSON text, no terminator
// One record per live key, in the order the keys' newest versions stand in
// the chain (newest change first). A segment is written once: fsynced and its
// directory fsynced before the manifest may name it.
// Reading: the file is mapped (or read whole) and its rows are checked on
// several threads, then linked in file order. The file must be whole. A short or cut record, a seq that differs
// from the file's, a tombstone, a row that is not a JSON object or whose key
// member does not give the record's key stop start-up with a message naming
// the file, the record and its offset.
//
// A segment carries no checksum of its own: its manifest records it (below),
// and the loader compares the file with it before reading a record, so an
// emptied, cut or changed segment stops start-up naming the file.
//
// Manifest .../tables/<t>/manifest.meta: a checksum line
// (storage/files/file_check.cpp), then four lines, and a fifth when the
// manifest names a segment:
//   "TABLE=%s\n" "ACTIVE_SEGMENT=%llu\n" "NEXT_SEGMENT=%llu\n" "CHECKPOINT_SEQ=%llu\n"
//   "ACTIVE_SEGMENT_CHECK=%08x %llu\n"  the active segment's checksum and
//                                       byte count
// Manifests written before these two lines are read without them (their
// segment is then not checked). Only the segment lines are read back; TABLE=
// and CHECKPOINT_SEQ= are informational. It is replaced atomically
// (temp file, fsync, rename, directory fsync). At start-up the manifest is
// the truth: segment files it does not name are removed. Without a manifest
// (never written) the segment files must all bear a number above their
// database's checkpoint: a checkpoint that did not finish wrote them, the
// logs hold their rows, and they are removed. A manifest that is cut, holds
// another line or lacks ACTIVE_SEGMENT, one that names a missing segment, and
// a missing manifest beside a segment of a finished checkpoint stop start-up.
#include "storage/files/segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "base/stats.h"
#include "base/text_util.h"
#include "base/work_split.h"
#include "storage/files/checkpoint_seq.h"
#include "storage/files/db_registry.h"
#include "storage/files/file_check.h"
#include "storage/files/paths.h"
#include "storage/files/wal.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

uint64_t g_segment_max_seq = 0;  // start-up only (single thread)

// What each manifest read at start-up records of its active segment, by
// internal table name (start-up only, single thread).
std::vector<std::pair<std::string, SegmentCheck>> g_manifest_checks;

const SegmentCheck* manifest_check_of(const char* internal) {
    for (const auto& e : g_manifest_checks)
        if (e.first == internal) return &e.second;
    return nullptr;
}

void ensure_table_dirs(const char* internal) {
    char db[64], tname[64], path[512];
    split_internal_for_path(internal, db, sizeof db, tname, sizeof tname);
    ensure_database_storage_dirs(db);
    table_dir_path(internal, path, sizeof path);
    ensure_dir(path);
}

// Segments written before keys took one form kept a string key with its JSON
// escapes and a double key as written; such a key is taken from the row
// again, so it matches what lookups build. Other keys are already in form.
std::string loaded_key(const Table* t, int key_type, const char* stored, const char* row)
    REQUIRES_SHARED(t->lock) {
    const bool may_differ = column_type_info(key_type).fractional ||
                            (column_type_info(key_type).stored_quoted && strchr(stored, '\\'));
    if (!may_differ || !row) return stored;
    std::vector<char> buf(strlen(row) + 2);
    char e[128];
    if (schema_get_pk_value(t, row, buf.data(), buf.size(), e, sizeof e) != 0) return stored;
    return buf.data();
}

}  // namespace

int seen_key_list_add(SeenKeyList* list, const char* key) {
    if (!list) return -1;
    std::string_view k(key ? key : "");
    try {
        if (list->keys.count(k)) return 0;
        if (list->keys.size() >= list->limit) return -1;
        list->keys.insert(k);
    } catch (...) {
        return -1;
    }
    return 1;
}

int segment_write_latest(Table* t, uint64_t seq, uint64_t segno, char* err, size_t errlen,
                         SegmentCheck* check) {
    const char* internal = t->schema.name;
    ensure_table_dirs(internal);
    char dir[512], path[512];
    table_segments_dir_path(internal, dir, sizeof dir);
    ensure_dir(dir);
    table_segment_path(internal, segno, path, sizeof path);
    FilePtr f(fopen(path, "wb"));
    if (!f) {
        set_err(err, errlen, "cannot write segment");
        return -1;
    }
    auto fail = [&](const char* msg) {
        set_err(err, errlen, msg);
        f.reset();
        unlink(path);
        return -1;
    };
    SeenKeyList seen;
    FileCheck sum;
    file_check_init(&sum);
    std::string record;
    std::string room;  // one row's text at a time
    for (VersionedRow* v = t->rows; v; v = v->next) {
        int r = seen_key_list_add(&seen, versioned_row_key(v));
        if (r < 0) return fail("oom");
        if (r == 0 || !versioned_row_live(v)) continue;
        const size_t klen = strlen(versioned_row_key(v));
        const char* json = versioned_row_text(v, &room);
        if (!json) return fail("oom");
        const size_t jlen = strlen(json);
        if (klen > 0xFFFFFFFFull || jlen > 0xFFFFFFFFull) return fail("segment record too large");
        record.clear();
        if (!run_unless_oom([&] {
                segment_record_append(&record, seq, versioned_row_key(v), klen, json, jlen);
            }))
            return fail("oom");
        file_check_add(&sum, record.data(), record.size());
        if (fwrite(record.data(), 1, record.size(), f.get()) != record.size())
            return fail("cannot write segment record");
    }
    if (fflush(f.get()) != 0 || fsync(fileno(f.get())) != 0)
        return fail("cannot write segment record");
    FILE* raw = f.release();
    if (fclose(raw) != 0) {
        unlink(path);
        set_err(err, errlen, "cannot write segment record");
        return -1;
    }
    fsync_dir(dir);
    if (check) {
        check->known = true;
        check->sum = file_check_value(sum);
        check->bytes = sum.bytes;
    }
    return 0;
}

void segment_record_append(std::string* out, uint64_t seq, const char* key, size_t klen,
                           const char* json, size_t jlen) {
    unsigned char head[17];
    le64_store(head, seq);
    head[8] = 0;
    le32_store(head + 9, (uint32_t)klen);
    le32_store(head + 13, (uint32_t)jlen);
    out->append(reinterpret_cast<const char*>(head), sizeof head);
    out->append(key, klen);
    out->append(json, jlen);
}

int manifest_save(Table* t, char* err, size_t errlen, const SegmentCheck* active) {
    ensure_table_dirs(t->schema.name);
    char path[512];
    table_manifest_path(t->schema.name, path, sizeof path);
    char text[512];
    int n =
        snprintf(text, sizeof text,
                 "TABLE=%s\nACTIVE_SEGMENT=%llu\nNEXT_SEGMENT=%llu\nCHECKPOINT_SEQ=%llu\n",
                 t->schema.name, (unsigned long long)t->active_segment,
                 (unsigned long long)t->next_segment, (unsigned long long)g_checkpoint_seq.load());
    if (n > 0 && (size_t)n < sizeof text && t->active_segment != 0 && active && active->known)
        n += snprintf(text + n, sizeof text - (size_t)n, "ACTIVE_SEGMENT_CHECK=%08x %llu\n",
                      (unsigned)active->sum, (unsigned long long)active->bytes);
    char werr[256];
    if (n < 0 || (size_t)n >= sizeof text ||
        meta_file_write_sealed(path, text, werr, sizeof werr) != 0) {
        set_err(err, errlen, "cannot write manifest");
        return -1;
    }
    return 0;
}

int segment_remove_orphans(const Table* t) {
    char dir[512];
    table_segments_dir_path(t->schema.name, dir, sizeof dir);
    DIR* d = opendir(dir);
    if (!d) return 0;
    int removed = 0;
    while (dirent* e = readdir(d)) {
        // Only names this unit writes: "seg_" digits ".dat".
        const char* name = e->d_name;
        if (strncmp(name, "seg_", 4) != 0) continue;
        const char* digits = name + 4;
        size_t n = strspn(digits, "0123456789");
        if (n == 0 || n > 20 || strcmp(digits + n, ".dat") != 0) continue;
        errno = 0;
        const unsigned long long segno = strtoull(digits, nullptr, 10);
        if (errno == 0 && segno == t->active_segment) continue;
        const std::string path = std::string(dir) + "/" + name;
        if (unlink(path.c_str()) == 0) removed++;
    }
    closedir(d);
    if (removed) fsync_dir(dir);
    return removed;
}


namespace {

// Parses a manifest's text into the table's numbers. -1 with
// "<path>: <what is wrong>": the file is replaced whole, so a cut, a line of
// another form or a missing ACTIVE_SEGMENT line is damage, and reading
// around it would drop every checkpointed row.
int parse_manifest(Table* t, const char* path, const std::string& text, bool* named_active,
                   SegmentCheck* check, char* err, size_t errlen) REQUIRES(t->lock) {
    if (text.empty() || text.back() != '\n') {
        set_errf(err, errlen, "%s: is %s", path,
                 text.empty() ? "empty" : "cut short (its last line has no line feed)");
        return -1;
    }
    bool active_seen = false;
    bool bad_line = false;
    std::vector<std::string> lines;
    int lineno = text_lines(text, 255, &lines);
    if (lineno == 0) {
        for (const std::string& line : lines) {
            lineno++;
            if (line.empty()) continue;
            auto number = [&](size_t prefix, uint64_t* out) {
                const char* digits = line.c_str() + prefix;
                const size_t n = strspn(digits, "0123456789");
                if (n == 0 || n > 20 || digits[n] != '\0') return false;
                errno = 0;
                *out = strtoull(digits, nullptr, 10);
                return errno == 0;
            };
            uint64_t v = 0;
            if (line.compare(0, 15, "ACTIVE_SEGMENT=") == 0) {
                bad_line = !number(15, &v);
                t->active_segment = v;
                active_seen = true;
            } else if (line.compare(0, 13, "NEXT_SEGMENT=") == 0) {
                bad_line = !number(13, &v);
                t->next_segment = v;
            } else if (line.compare(0, 15, "CHECKPOINT_SEQ=") == 0) {
                bad_line = !number(15, &v);
            } else if (line.compare(0, 21, "ACTIVE_SEGMENT_CHECK=") == 0) {
                unsigned sum = 0;
                unsigned long long bytes = 0;
                char rest = 0;
                bad_line = line.size() < 31 || line[29] != ' ' ||
                           strspn(line.c_str() + 21, "0123456789abcdef") != 8 ||
                           strspn(line.c_str() + 30, "0123456789") != line.size() - 30 ||
                           sscanf(line.c_str() + 21, "%8x %llu%c", &sum, &bytes, &rest) != 2;
                check->known = !bad_line;
                check->sum = sum;
                check->bytes = bytes;
            } else {
                bad_line = line.compare(0, 6, "TABLE=") != 0;
            }
            if (bad_line) break;
        }
    } else {
        bad_line = true;
    }
    if (bad_line) {
        set_errf(err, errlen, "%s: line %d is not a manifest line", path, lineno);
        return -1;
    }
    if (!active_seen) {
        set_errf(err, errlen, "%s: has no ACTIVE_SEGMENT line", path);
        return -1;
    }
    *named_active = true;
    return 0;
}

}  // namespace

namespace {

// The checkpoint number a segment file's records bear (the first record's
// seq; every record bears the same). False when the file holds no whole
// number: empty, or cut before it while being written.
bool segment_file_seq(const std::string& path, uint64_t* seq) {
    FilePtr f(fopen(path.c_str(), "rb"));
    unsigned char b[8];
    if (!f || fread(b, 1, sizeof b, f.get()) != sizeof b) return false;
    *seq = le64_load(b);
    return true;
}

// The names of the segment files in dir ("seg_" digits ".dat").
std::vector<std::string> segment_dir_files(const char* dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir);
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strncmp(name, "seg_", 4) != 0) continue;
        const size_t n = strspn(name + 4, "0123456789");
        if (n == 0 || strcmp(name + 4 + n, ".dat") != 0) continue;
        names.emplace_back(name);
    }
    closedir(d);
    return names;
}

// For a table without a manifest: every segment file in dir comes from a
// checkpoint that did not finish (its database's checkpoint file names an
// earlier number, so the logs still hold every row the file holds), and all
// are removed; 0. -1, removing nothing, with "<manifest>: is missing, but
// <dir>/<file> holds rows of table <t>" when one bears a finished checkpoint,
// which named it in a manifest first: the manifest was lost.
int segments_remove_unfinished(const Table* t, const char* dir, const char* manifest, char* err,
                               size_t errlen) REQUIRES_SHARED(t->lock) {
    char db[KYREL_IDENT_SIZE], tname[KYREL_INTERNAL_NAME_SIZE];
    split_internal_for_path(t->schema.name, db, sizeof db, tname, sizeof tname);
    const uint64_t finished = db_checkpoint_get(db);
    const std::vector<std::string> names = segment_dir_files(dir);
    for (const std::string& seg : names) {
        uint64_t seq = 0;
        if (segment_file_seq(std::string(dir) + "/" + seg, &seq) && seq <= finished) {
            set_errf(err, errlen, "%s: is missing, but %s/%s holds rows of table %s", manifest,
                     dir, seg.c_str(), t->schema.name);
            return -1;
        }
    }
    for (const std::string& seg : names) {
        const std::string file = std::string(dir) + "/" + seg;
        if (unlink(file.c_str()) != 0) {
            set_errf(err, errlen, "%s: cannot remove %s, left by a checkpoint that did not finish: %s",
                     manifest, file.c_str(), strerror(errno));
            return -1;
        }
    }
    if (!names.empty()) fsync_dir(dir);
    return 0;
}

}  // namespace

std::string segment_dir_first_file(const char* dir) {
    const std::vector<std::string> names = segment_dir_files(dir);
    return names.empty() ? std::string() : names.front();
}

int manifests_load(char* err, size_t errlen) {
    g_manifest_checks.clear();
    RwReadGuard g(&g_tables.lock);
    for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i) {
        Table* t = &g_tables.slots[i];
        table_unshared(t);  // start-up
        if (t->dropped || !t->schema.name[0]) continue;
        char path[512];
        table_manifest_path(t->schema.name, path, sizeof path);
        meta_file_remove_leftover(path);
        std::string text;
        int got = meta_file_read(path, true, &text, nullptr, err, errlen);
        if (got < 0) return -1;
        const bool current = got == 0;
        if (!current) {
            legacy_table_manifest_path(t->schema.name, path, sizeof path);
            got = meta_file_read(path, true, &text, nullptr, err, errlen);
            if (got < 0) return -1;
        }
        bool named_active = false;
        if (got == 0) {
            SegmentCheck check;
            if (parse_manifest(t, path, text, &named_active, &check, err, errlen) != 0) return -1;
            const char* name = t->schema.name;
            if (current && check.known && t->active_segment != 0 &&
                !run_unless_oom([&] { g_manifest_checks.emplace_back(name, check); })) {
                set_errf(err, errlen, "%s: cannot read: out of memory", path);
                return -1;
            }
        } else {
            // No manifest: a table that was never checkpointed. Its segment
            // files are then what a checkpoint wrote before a crash or a
            // failure kept it from naming them (removed here), unless one
            // bears a checkpoint that finished: its rows would be lost.
            char dir[512];
            table_segments_dir_path(t->schema.name, dir, sizeof dir);
            table_manifest_path(t->schema.name, path, sizeof path);
            if (segments_remove_unfinished(t, dir, path, err, errlen) != 0) return -1;
        }
        if (t->next_segment == 0) t->next_segment = 1;
        // The segment a manifest names is written and synced before the
        // manifest names it, so a missing one is damage.
        if (named_active && t->active_segment != 0) {
            char seg[512];
            if (current)
                table_segment_path(t->schema.name, t->active_segment, seg, sizeof seg);
            else
                legacy_table_segment_path(t->schema.name, t->active_segment, seg, sizeof seg);
            if (access(seg, F_OK) != 0) {
                set_errf(err, errlen, "%s: names segment %s, which is missing", path, seg);
                return -1;
            }
        }
        // A crash between a checkpoint's manifest switch and the removal of
        // the old segment, or between a segment write and the switch, leaves
        // segment files the manifest does not name; nothing ever reads them.
        if (current && named_active) segment_remove_orphans(t);
    }
    return 0;
}

namespace {

// A segment file's bytes: mapped, or read whole when it cannot be mapped.
struct SegmentBytes {
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    void* mapped = nullptr;
    std::vector<unsigned char> copy;
    SegmentBytes() = default;
    SegmentBytes(const SegmentBytes&) = delete;
    SegmentBytes& operator=(const SegmentBytes&) = delete;
    ~SegmentBytes() {
        if (mapped) munmap(mapped, (size_t)size);
    }
};

// 0 with the bytes of the open file f (size bytes long), -1 when they cannot
// be read.
int segment_bytes_read(FILE* f, uint64_t size, SegmentBytes* out) {
    out->size = size;
    if (size == 0) return 0;
    void* m = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, fileno(f), 0);
    if (m != MAP_FAILED) {
        madvise(m, (size_t)size, MADV_SEQUENTIAL);
        madvise(m, (size_t)size, MADV_WILLNEED);
        out->mapped = m;
        out->data = static_cast<const unsigned char*>(m);
        return 0;
    }
    if (!run_unless_oom([&] { out->copy.resize((size_t)size); })) return -1;
    if (read_exact_file(f, out->copy.data(), (size_t)size) != 0) return -1;
    out->data = out->copy.data();
    return 0;
}

// One record whose header passed: where its key and row are.
struct SegmentRecord {
    uint64_t pos;  // offset of the record
    uint64_t seq;
    uint32_t klen, jlen;
};

// The version of one record, or the reason it is damage. The checks are the
// loader's (see segment_load_for_table). Reads the table's schema only.
VersionedRow* segment_record_version(const Table* t, const unsigned char* data,
                                     const SegmentRecord& r, int pk_col, int key_type,
                                     std::string* kbuf, std::string* jbuf, std::vector<char>* pkbuf,
                                     std::string* problem) REQUIRES_SHARED(t->lock) {
    const char* key = reinterpret_cast<const char*>(data + r.pos + 17);
    const char* json = key + r.klen;
    kbuf->assign(key, r.klen);
    jbuf->assign(json, r.jlen);
    if (strlen(kbuf->c_str()) != r.klen) {
        *problem = "record key holds a NUL byte";
        return nullptr;
    }
    if (!json_text_is_object(jbuf->c_str(), r.jlen)) {
        *problem = "row is not a valid JSON object";
        return nullptr;
    }
    const char* k = kbuf->c_str();
    if (pk_col >= 0) {
        pkbuf->assign((size_t)r.jlen + 2, '\0');
        char e[128] = "";
        if (schema_get_pk_value(t, jbuf->c_str(), pkbuf->data(), pkbuf->size(), e, sizeof e) != 0) {
            *problem = std::string("row lacks its key (") + e + ")";
            return nullptr;
        }
        // Keys once kept in another form (see loaded_key) are taken from
        // the row; every other key must be the row's own.
        const char* from_row = pkbuf->data();
        if (strcmp(from_row, k) != 0 && loaded_key(t, key_type, k, jbuf->c_str()) != from_row) {
            *problem = "record key differs from the row's key";
            return nullptr;
        }
        k = from_row;
    }
    VersionedRow* v = versioned_row_new(r.seq, k, jbuf->c_str(), false);
    if (!v) *problem = "out of memory";
    return v;
}

}  // namespace

int segment_load_for_table(Table* t, char* err, size_t errlen) {
    if (t->active_segment == 0) return 0;
    char path[512];
    table_segment_path(t->schema.name, t->active_segment, path, sizeof path);
    FilePtr f(fopen(path, "rb"));
    if (!f) {
        legacy_table_segment_path(t->schema.name, t->active_segment, path, sizeof path);
        f.reset(fopen(path, "rb"));
    }
    if (!f) {
        table_segment_path(t->schema.name, t->active_segment, path, sizeof path);
        set_errf(err, errlen, "%s: cannot open: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) {
        set_errf(err, errlen, "%s: cannot read: %s", path, strerror(errno));
        return -1;
    }
    const uint64_t size = (uint64_t)st.st_size;
    SegmentBytes bytes;
    if (segment_bytes_read(f.get(), size, &bytes) != 0) {
        set_errf(err, errlen, "%s: cannot read: %s", path, strerror(errno ? errno : EIO));
        return -1;
    }
    const unsigned char* data = bytes.data;
    if (const SegmentCheck* want = manifest_check_of(t->schema.name)) {
        char manifest[512];
        table_manifest_path(t->schema.name, manifest, sizeof manifest);
        if (size != want->bytes) {
            if (size == 0)
                set_errf(err, errlen, "%s: is empty (0 bytes), but %s records %llu bytes for it",
                         path, manifest, (unsigned long long)want->bytes);
            else
                set_errf(err, errlen,
                         "%s: holds %llu bytes, but %s records %llu for it (the file is %s)", path,
                         (unsigned long long)size, manifest, (unsigned long long)want->bytes,
                         size < want->bytes ? "cut short" : "damaged");
            return -1;
        }
        const uint32_t got = file_check_of(data, size);
        if (got != want->sum) {
            set_errf(err, errlen,
                     "%s: checksum mismatch (the file is damaged: %s records %08x, its content "
                     "gives %08x)",
                     path, manifest, (unsigned)want->sum, (unsigned)got);
            return -1;
        }
    }
    const int pk_col = schema_get_col(&t->schema, t->schema.primary_key);
    const ColumnType key_type = pk_col >= 0 ? t->schema.columns[pk_col].type : COL_TYPE_STRING;
    // A segment is written whole and synced before its manifest names it, so
    // every record must be whole and hold what the writer writes: the same
    // seq throughout, no tombstone, a JSON object whose key member gives the
    // record's key. Anything else is damage; loading around it would lose
    // rows or serve text that is not JSON.
    //
    // The headers are walked first (each gives where the next record
    // starts); the rows of the records found whole are then checked and
    // their versions built on several threads, and linked in file order.
    std::string problem;
    uint64_t problem_record = 0, problem_pos = 0;
    std::vector<SegmentRecord> records;
    {
        uint64_t pos = 0, file_seq = 0;
        while (pos < size) {
            const uint64_t record = records.size() + 1;
            auto stop = [&](const char* what) {
                problem = what;
                problem_record = record;
                problem_pos = pos;
            };
            if (size - pos < 17) {
                stop("short record header (the file is cut short)");
                break;
            }
            const unsigned char* head = data + pos;
            const uint64_t seq = le64_load(head);
            const uint32_t klen = le32_load(head + 9);
            const uint32_t jlen = le32_load(head + 13);
            if ((uint64_t)klen + jlen > size - pos - 17) {
                stop("record lengths run past the end of the file");
                break;
            }
            if (record == 1) file_seq = seq;
            if (seq != file_seq) {
                stop("record seq differs from the file's");
                break;
            }
            if (head[8] != 0) {
                stop("record is marked deleted, which segments never hold");
                break;
            }
            if (!run_unless_oom([&] { records.push_back({pos, seq, klen, jlen}); })) {
                stop("out of memory");
                break;
            }
            pos += 17 + (uint64_t)klen + jlen;
        }
    }
    std::vector<VersionedRow*> versions;
    std::vector<std::string> problems;
    if (!run_unless_oom([&] {
            versions.assign(records.size(), nullptr);
            problems.resize(records.size());
        })) {
        problem = "out of memory";
        problem_record = 1;
        problem_pos = 0;
        records.clear();
    }
    work_split_ranges(records.size(), 1024, [&](size_t begin, size_t end) {
        std::string kbuf, jbuf;
        std::vector<char> pkbuf;
        for (size_t i = begin; i < end; i++) {
            if (!run_unless_oom([&] {
                    t->lock.assert_held_shared();
                    versions[i] = segment_record_version(t, data, records[i], pk_col, key_type,
                                                         &kbuf, &jbuf, &pkbuf, &problems[i]);
                }))
                problems[i] = "out of memory";
        }
    });
    uint64_t loaded_mem = 0;
    // A table that holds nothing yet (start-up) has its map filled from
    // all the versions at once, on several threads; otherwise each version
    // is recorded as it is linked.
    const bool fresh = !t->rows && t->pk_map.entry_count == 0;
    size_t i = 0;
    for (; i < records.size(); i++) {
        VersionedRow* v = versions[i];
        if (!v) {
            problem = problems[i].empty() ? "out of memory" : problems[i];
            problem_record = i + 1;
            problem_pos = records[i].pos;
            break;
        }
        v->next = t->rows;
        t->rows = v;
        if (!fresh) pk_latest_map_update(t, v);
        t->row_memory_bytes += versioned_row_charge(v);
        loaded_mem += versioned_row_charge(v);
        if (v->seq > g_segment_max_seq) g_segment_max_seq = v->seq;
    }
    if (fresh) pk_latest_map_load(t, versions.data(), i);
    for (; i < records.size(); i++) versioned_row_free(versions[i]);
    mem_add((int64_t)loaded_mem);
    if (!problem.empty()) {
        set_errf(err, errlen, "%s: record %llu at offset %llu: %s", path,
                 (unsigned long long)problem_record, (unsigned long long)problem_pos,
                 problem.c_str());
        return -1;
    }
    return 0;
}

int load_segments(char* err, size_t errlen) {
    {
        RwReadGuard g(&g_tables.lock);
        for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i) {
            Table* t = &g_tables.slots[i];
            table_unshared(t);  // start-up
            if (t->dropped || !t->schema.name[0]) continue;
            if (segment_load_for_table(t, err, errlen) != 0) return -1;
        }
    }
    // New writes must be numbered above every row loaded from a segment.
    if (g_segment_max_seq > 0) bump_seq(g_segment_max_seq);
    return 0;
}

uint64_t segment_max_loaded_seq() { return g_segment_max_seq; }
