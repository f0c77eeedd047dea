// Write-ahead log: the reader, and how it tells what ends a walk apart.
//
// Reading (wal_reader_next, or wal_reader_next_batch a window of records at
// a time) walks the records from offset 0, each starting where the previous
// one ends. A record is valid when its magic and version
// match, no length exceeds the limit, all three texts lie within the file and
// the checksum agrees. The walk stops at the end of the file, or at the first
// record that is not valid: fewer than 32 bytes left for a header, texts
// reaching past the end of the file ("WAL record cut short"), "invalid WAL
// magic", "unsupported WAL version", "corrupt WAL lengths" (checked in that
// order on the header) or "WAL checksum mismatch". What lies from there to
// the end of the file is then, told in this order (WalTail):
//   - space never written: every byte to the file's end is its filler byte
//     or zero, the first one filler (wal_format.cpp). The log ends there
//     and nothing was lost (WAL_TAIL_SPACE; zeros after filler are space
//     laid down whose filler had not reached the disk);
//   - a refused tail: the writer's refused mark (wal_format.cpp), checksummed
//     and bound to its offset, which it leaves on a refused write it could
//     not cut off (wal_spoil_refused_tail_locked): it and everything after it
//     were refused, whatever follows (WAL_TAIL_REFUSED);
//   - damage: a valid record starts at some later offset. Every offset is
//     tried (a damaged length leaves no boundary to trust); a valid record
//     cannot begin inside a text, as its header holds a zero byte (the
//     version's high byte) and no text does. Records were acknowledged
//     behind the damage, so the walk ends with WAL_READ_BAD and start-up
//     refuses; nothing is cut. A header whose magic alone reads as zeros is
//     damage like any other;
//   - records lost to zeros: a run of at least WAL_ZERO_RUN zero bytes
//     begins before any filler. The writer never leaves zeros past a
//     record, so records written there were lost to the disk, answered ones
//     maybe among them (WAL_TAIL_ZEROS). A log an earlier version wrote,
//     which laid zeros down ahead, reads the same after a crash;
//   - a torn tail: anything else. A crash during an append (a record or a
//     group of them written in part, not synced) leaves such a tail
//     (WAL_TAIL_TORN).
// Each but space is cut off: the end of the last valid record is where the
// log's good part ends; replay notes it with the writer
// (wal_note_valid_end), which cuts the file there before its first append,
// and reports what was cut.
#include "storage/files/wal_reader.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "base/err.h"
#include "base/work_split.h"

int wal_reader_open(WalReader* r, const char* path) {
    r->f.reset(path ? fopen(path, "rb") : nullptr);
    r->size = 0;
    r->valid_end = 0;
    r->stop = WAL_READ_RECORD;
    r->why = "";
    r->tail_records = 0;
    r->intact_at = 0;
    r->tail = WAL_TAIL_NONE;
    r->tail_end = 0;
    if (!r->f) return -1;
    struct stat st;
    if (fstat(fileno(r->f.get()), &st) != 0) {
        r->f.reset();
        return -1;
    }
    r->size = (uint64_t)st.st_size;
    return 0;
}

namespace {

// 1 when a whole valid record starts at offset `at` of the file (size bytes
// long), 0 when none does, -1 when there was no memory to tell.
int wal_intact_record_at(int fd, uint64_t size, uint64_t at, std::string* body) {
    unsigned char raw[WAL_HEADER_SIZE];
    if (size - at < WAL_HEADER_SIZE || wal_pread_exact(fd, raw, sizeof raw, at) != 0) return 0;
    WalRecordHeader h;
    wal_header_decode(raw, &h);
    if (wal_header_problem(h)) return 0;
    const uint64_t len = wal_body_len(h);
    if (len > size - at - WAL_HEADER_SIZE) return 0;
    try {
        body->assign((size_t)len, '\0');
    } catch (...) {
        return -1;
    }
    if (len && wal_pread_exact(fd, body->data(), (size_t)len, at + WAL_HEADER_SIZE) != 0) return 0;
    const char* b = body->data();
    return wal_checksum_calc(h.op, h.seq, b, h.table_len, b + h.table_len, h.key_len,
                             b + h.table_len + h.key_len, h.json_len) == h.checksum
               ? 1
               : 0;
}

// The offset of the first whole valid record that starts after `from`, 0
// when none does, UINT64_MAX when there was no memory to tell. Every offset
// is tried: a damaged length leaves no boundary to trust.
uint64_t wal_next_intact_record(int fd, uint64_t size, uint64_t from) {
    static const unsigned char magic[4] = {'T', 'A', 'W', '3'};
    std::vector<unsigned char> buf;
    std::string body;
    try {
        buf.resize(1 << 20);
    } catch (...) {
        return UINT64_MAX;
    }
    uint64_t at = from + 1;
    while (at + WAL_HEADER_SIZE <= size) {
        const size_t want = (size_t)std::min<uint64_t>(buf.size(), size - at);
        if (wal_pread_exact(fd, buf.data(), want, at) != 0) return 0;
        size_t i = 0;
        while (i + sizeof magic <= want) {
            const void* hit = memmem(buf.data() + i, want - i, magic, sizeof magic);
            if (!hit) break;
            i = (size_t)(static_cast<const unsigned char*>(hit) - buf.data());
            const int found = wal_intact_record_at(fd, size, at + i, &body);
            if (found < 0) return UINT64_MAX;
            if (found > 0) return at + i;
            i++;
        }
        // The next window starts where a magic cut at this one's end begins.
        if (want < buf.size()) break;
        at += want - (sizeof magic - 1);
    }
    return 0;
}

// The writer's mark on a refused write it could not cut off, at `at`.
bool wal_refused_mark_at(int fd, uint64_t size, uint64_t at) {
    unsigned char raw[WAL_HEADER_SIZE];
    if (size - at < WAL_HEADER_SIZE || wal_pread_exact(fd, raw, sizeof raw, at) != 0) return false;
    WalRecordHeader refused;
    return wal_refused_mark_decode(raw, at, &refused);
}

// The records of a tail from `at` on, told apart by their lengths while
// those lead to a header inside the file; the remnant counts as one, unless
// it is space laid down ahead (a header's worth of filler).
uint64_t wal_tail_records(int fd, uint64_t size, uint64_t at) {
    uint64_t n = 0;
    while (at < size) {
        unsigned char raw[WAL_HEADER_SIZE];
        const size_t have = (size_t)std::min<uint64_t>(sizeof raw, size - at);
        if (wal_pread_exact(fd, raw, have, at) != 0) return n + 1;
        bool space = true;
        for (size_t i = 0; i < have && space; i++)
            space = raw[i] == WAL_FILLER[(at + i) % WAL_FILLER_PERIOD];
        if (space) break;
        n++;
        if (have < WAL_HEADER_SIZE) break;
        WalRecordHeader h;
        wal_header_decode(raw, &h);
        h.magic = WAL_MAGIC;  // a refused mark keeps its record's lengths
        if (wal_header_problem(h)) break;
        const uint64_t next = at + WAL_HEADER_SIZE + wal_body_len(h);
        if (next > size || next <= at) break;
        at = next;
    }
    return n;
}

// Reads the record at r->valid_end into rec: WAL_READ_RECORD, or the end of
// the walk with *why saying what stopped it ("" at the file's end) and *code
// ERR_OOM when it was memory, else ERR_FAILED.
int wal_read_record(WalReader* r, WalRecord* rec, const char** why, ErrCode* code) {
    *code = ERR_FAILED;
    FILE* f = r->f.get();
    const uint64_t left = r->size - r->valid_end;
    unsigned char raw[WAL_HEADER_SIZE];
    *why = "WAL record cut short";
    if (left < WAL_HEADER_SIZE || read_exact_file(f, raw, sizeof raw) != 0) return WAL_READ_END;
    WalRecordHeader& h = rec->h;
    wal_header_decode(raw, &h);
    if ((*why = wal_header_problem(h)) != nullptr) return WAL_READ_BAD;
    *why = "WAL record cut short";
    const uint64_t body = wal_body_len(h);
    if (body > left - WAL_HEADER_SIZE) return WAL_READ_END;
    try {
        rec->table.assign(h.table_len, '\0');
        rec->key.assign(h.key_len, '\0');
        rec->json.assign(h.json_len, '\0');
    } catch (...) {
        *why = "oom";
        *code = ERR_OOM;
        return WAL_READ_BAD;
    }
    if (read_exact_file(f, rec->table.data(), h.table_len) != 0 ||
        read_exact_file(f, rec->key.data(), h.key_len) != 0 ||
        read_exact_file(f, rec->json.data(), h.json_len) != 0)
        return WAL_READ_END;
    if (wal_checksum_calc(h.op, h.seq, rec->table.data(), h.table_len, rec->key.data(), h.key_len,
                          rec->json.data(), h.json_len) != h.checksum) {
        *why = "WAL checksum mismatch";
        return WAL_READ_BAD;
    }
    r->valid_end += WAL_HEADER_SIZE + body;
    *why = "";
    return WAL_READ_RECORD;
}

// The walk stopped at r->valid_end, before the file's end: a tail
// (WAL_READ_END, r->tail says which) unless an intact record follows
// (WAL_READ_BAD).
int wal_classify_stop(WalReader* r, const char* why, ErrCode code) {
    r->why = why;
    const int fd = fileno(r->f.get());
    if (code == ERR_OOM) return WAL_READ_BAD;
    WalTailBytes bytes;
    wal_scan_tail(fd, r->valid_end, r->size, &bytes);
    r->tail_end = bytes.read ? bytes.space_from : r->size;
    if (bytes.unwritten && bytes.starts_with_filler) {
        r->why = "";
        r->tail = WAL_TAIL_SPACE;
        return WAL_READ_END;
    }
    if (wal_refused_mark_at(fd, r->size, r->valid_end)) {
        r->tail = WAL_TAIL_REFUSED;
    } else {
        const uint64_t next = wal_next_intact_record(fd, r->size, r->valid_end);
        if (next == UINT64_MAX) {
            r->why = "oom";
            return WAL_READ_BAD;
        }
        if (next != 0) {
            r->intact_at = next;
            return WAL_READ_BAD;
        }
        r->tail = bytes.zeros_first ? WAL_TAIL_ZEROS : WAL_TAIL_TORN;
    }
    r->tail_records = wal_tail_records(fd, r->size, r->valid_end);
    return WAL_READ_END;
}

}  // namespace

int wal_reader_next(WalReader* r, WalRecord* rec, char* err, size_t errlen) {
    if (r->stop != WAL_READ_RECORD) return r->stop;
    if (!r->f || r->valid_end >= r->size) {
        r->stop = WAL_READ_END;
        return r->stop;
    }
    const char* why = "";
    ErrCode code = ERR_FAILED;
    int got = wal_read_record(r, rec, &why, &code);
    if (got == WAL_READ_RECORD) return got;
    got = wal_classify_stop(r, why, code);
    if (got == WAL_READ_BAD) set_err(err, errlen, r->why);
    r->stop = got;
    return got;
}

uint64_t wal_walk_to_end(const char* path) {
    WalReader r;
    if (wal_reader_open(&r, path) != 0) return UINT64_MAX;
    WalRecord rec;
    char err[128];
    int got;
    while ((got = wal_reader_next(&r, &rec, err, sizeof err)) == WAL_READ_RECORD) {
    }
    return got == WAL_READ_END ? r.valid_end : UINT64_MAX;
}

namespace {

// Where the texts of one record of a window lie in the window, and where
// their copies (each with a NUL after it) go in the batch's texts.
struct WindowRecord {
    size_t body_at;
    size_t text_at;
};

// Reads the window at r->valid_end and walks its headers: the records lying
// whole in it, in batch->records (texts not placed yet) and spots; *why is
// what stops the walk at the end of the last of them (nullptr: nothing does
// inside the window). -1 when there is no memory for the window.
int window_walk(WalReader* r, WalBatch* batch, size_t bytes, std::vector<WindowRecord>* spots,
                const char** why) {
    const int fd = fileno(r->f.get());
    const uint64_t base = r->valid_end;
    uint64_t want = std::min<uint64_t>(std::max<size_t>(bytes, WAL_HEADER_SIZE), r->size - base);
    for (;;) {
        batch->records.clear();
        spots->clear();
        *why = nullptr;
        try {
            if (batch->raw.size() < want) batch->raw.resize((size_t)want);
        } catch (...) {
            return -1;
        }
        // What could not be read counts as missing, as for the one-by-one
        // walk (a record reaching past it is cut short).
        size_t len = 0;
        while (len < want) {
            const ssize_t got = pread(fd, &batch->raw[len], (size_t)want - len, (off_t)(base + len));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            len += (size_t)got;
        }
        const bool whole = len == want;
        size_t at = 0, text_at = 0;
        for (;;) {
            const uint64_t left = r->size - (base + at);
            if (left == 0) break;
            if (len - at < WAL_HEADER_SIZE) {
                if (whole && left >= WAL_HEADER_SIZE && at > 0) break;  // the next window's
                *why = "WAL record cut short";
                break;
            }
            WalRecordHeader h;
            wal_header_decode(reinterpret_cast<const unsigned char*>(&batch->raw[at]), &h);
            if ((*why = wal_header_problem(h)) != nullptr) break;
            const uint64_t body = wal_body_len(h);
            if (body > left - WAL_HEADER_SIZE) {
                *why = "WAL record cut short";
                break;
            }
            if (body > len - at - WAL_HEADER_SIZE) {
                if (!whole) {
                    *why = "WAL record cut short";
                    break;
                }
                if (at > 0) break;  // the next window's
                want = WAL_HEADER_SIZE + body;  // one record longer than the window
                break;
            }
            try {
                batch->records.push_back(WalRecordView{h, nullptr, nullptr, nullptr});
                spots->push_back(WindowRecord{at + WAL_HEADER_SIZE, text_at});
            } catch (...) {
                return -1;
            }
            at += WAL_HEADER_SIZE + (size_t)body;
            text_at += (size_t)body + 3;
        }
        if (!batch->records.empty() || *why || want <= len) {
            try {
                batch->texts.resize(text_at);
            } catch (...) {
                return -1;
            }
            return 0;
        }
    }
}

}  // namespace

int wal_reader_next_batch(WalReader* r, WalBatch* batch, size_t bytes, char* err, size_t errlen) {
    batch->records.clear();
    if (r->stop != WAL_READ_RECORD) return r->stop;
    if (!r->f || r->valid_end >= r->size) {
        r->stop = WAL_READ_END;
        return r->stop;
    }
    std::vector<WindowRecord> spots;
    const char* why = nullptr;
    ErrCode code = ERR_FAILED;
    if (window_walk(r, batch, bytes, &spots, &why) != 0) {
        batch->records.clear();
        why = "oom";
        code = ERR_OOM;
    }
    // Checksums and texts, on several threads for a large window; the first
    // record whose checksum fails ends the walk there.
    const size_t n = batch->records.size();
    std::atomic<size_t> first_bad{n};
    auto check = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; i++) {
            WalRecordView& v = batch->records[i];
            const WalRecordHeader& h = v.h;
            const char* b = &batch->raw[spots[i].body_at];
            if (wal_checksum_calc(h.op, h.seq, b, h.table_len, b + h.table_len, h.key_len,
                                  b + h.table_len + h.key_len, h.json_len) != h.checksum) {
                size_t seen = first_bad.load();
                while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
                }
                return;
            }
            char* t = &batch->texts[spots[i].text_at];
            const size_t lens[3] = {h.table_len, h.key_len, h.json_len};
            const char** dst[3] = {&v.table, &v.key, &v.json};
            for (int k = 0; k < 3; k++) {
                memcpy(t, b, lens[k]);
                t[lens[k]] = '\0';
                *dst[k] = t;
                t += lens[k] + 1;
                b += lens[k];
            }
        }
    };
    if (batch->on_one_thread)
        check(0, n);
    else
        work_split_ranges(n, 2048, check);
    const size_t valid = first_bad.load();
    if (valid < n) {
        batch->records.resize(valid);
        why = "WAL checksum mismatch";
    }
    if (!batch->records.empty()) {
        const size_t last = batch->records.size() - 1;
        r->valid_end += spots[last].body_at + wal_body_len(batch->records[last].h);
        // The stream stands where the one-by-one walk would go on.
        fseeko(r->f.get(), (off_t)r->valid_end, SEEK_SET);
        return WAL_READ_RECORD;
    }
    // The walk ends at the first record of the window: the next call of
    // the one-by-one walk would have met the same.
    const int got = wal_classify_stop(r, why ? why : "WAL record cut short", code);
    if (got == WAL_READ_BAD) set_err(err, errlen, r->why);
    r->stop = got;
    return got;
}

void wal_reader_damage_text(const WalReader* r, const char* path, char* out, size_t cap) {
    if (r->intact_at == 0) {
        set_errf(out, cap, "%s: cannot read the record at offset %llu (%s)", path,
                 (unsigned long long)r->valid_end, r->why);
        return;
    }
    set_errf(out, cap,
             "%s: damaged record at offset %llu (%s); intact records follow at offset %llu", path,
             (unsigned long long)r->valid_end, r->why, (unsigned long long)r->intact_at);
}

namespace {
std::atomic<uint64_t> g_discarded_records{0}, g_discarded_bytes{0};
}  // namespace

void wal_discarded_add(uint64_t records, uint64_t bytes) {
    g_discarded_records += records;
    g_discarded_bytes += bytes;
}

void wal_discarded_get(uint64_t* records, uint64_t* bytes) {
    *records = g_discarded_records.load();
    *bytes = g_discarded_bytes.load();
}

void wal_discarded_clear(void) {
    g_discarded_records = 0;
    g_discarded_bytes = 0;
}
