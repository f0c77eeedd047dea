// One new index built from one walk of its table's rows. See index_build.h.
#include "storage/files/index_build.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/err.h"
#include "base/mem_trim.h"
#include "base/work_split.h"
#include "storage/files/index_file.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/maps/sec_index.h"
#include "storage/maps/sec_order.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

bool row_is_live(const VersionedRow* r) { return r && versioned_row_live(r); }

// The check that goes with a full build.
int full_check(Table* t, const IndexDef* d, char* err, size_t errlen) REQUIRES(t->lock) {
    return d->unique ? unique_index_validate_existing_rows_locked(t, d, err, errlen) : 0;
}

// Every entry of the primary-key map in walk order (buckets from 0, within
// a bucket the latest linked first, as the bucket's chain links them), into
// *out, with where each bucket's entries start (4097 places). The entries
// are read from the blocks they lie in, in address order, not link by link:
// counted by bucket and placed on several threads, each stretch of entries
// to the places its bucket's counts leave it. Within a bucket they are still
// to be ordered (pk_walk_before). false when memory ran out or the blocks do
// not hold as many entries as the map counts.
bool entries_in_walk_order(const PkLatestMap* map, std::vector<const PkLatestEntry*>* out,
                           std::vector<uint64_t>* start) {
    using Span = std::pair<const PkLatestEntry*, size_t>;
    std::vector<Span> spans;
    struct Piece {
        size_t first, end;  // spans [first, end)
    };
    std::vector<Piece> pieces;
    std::vector<uint64_t> at;  // per piece and bucket: its next place
    constexpr uint64_t kBuckets = PK_MAP_BUCKETS;
    constexpr size_t kPiece = 65536;  // entries per piece, about
    uint64_t total = 0;
    if (!run_unless_oom([&] {
            pk_map_entry_spans(map, &spans);
            for (size_t s = 0, first = 0, here = 0; s < spans.size(); s++) {
                here += spans[s].second;
                total += spans[s].second;
                if (here >= kPiece || s + 1 == spans.size()) {
                    pieces.push_back({first, s + 1});
                    first = s + 1;
                    here = 0;
                }
            }
            if (total != map->entry_count || map->incomplete) return;
            at.assign(pieces.size() * kBuckets, 0);
            start->assign(kBuckets + 1, 0);
            out->resize(total);
        }) ||
        total != map->entry_count || map->incomplete || out->size() != total)
        return false;
    work_split_run(pieces.size(), work_split_threads(), [&](size_t p) {
        uint64_t* count = &at[p * kBuckets];
        for (size_t s = pieces[p].first; s < pieces[p].end; s++)
            for (size_t i = 0; i < spans[s].second; i++) count[spans[s].first[i].hash % kBuckets]++;
    });
    uint64_t place = 0;
    for (uint64_t k = 0; k < kBuckets; k++) {
        (*start)[k] = place;
        for (size_t p = 0; p < pieces.size(); p++) {
            const uint64_t c = at[p * kBuckets + k];
            at[p * kBuckets + k] = place;
            place += c;
        }
    }
    (*start)[kBuckets] = place;
    work_split_run(pieces.size(), work_split_threads(), [&](size_t p) {
        uint64_t* next = &at[p * kBuckets];
        for (size_t s = pieces[p].first; s < pieces[p].end; s++)
            for (size_t i = 0; i < spans[s].second; i++) {
                const PkLatestEntry* e = spans[s].first + i;
                (*out)[next[e->hash % kBuckets]++] = e;
            }
    });
    mem_trim_note_freed(at.capacity() * sizeof(at[0]));
    return true;
}

// The newest live rows in walk order (buckets from 0, each chain in order),
// their births, where each bucket's rows start, and their versions (whose
// texts the values are computed from); the buckets
// are walked in ranges side by side, each range's rows read once, and the
// ranges put together side by side. false when memory ran out.
// The version chain goes into b->chain on *chain_thread, which the caller
// joins.
bool walk_rows(Table* t, IndexBuild* b, std::vector<const VersionedRow*>* versions,
               std::thread* chain_thread) REQUIRES_SHARED(t->lock) {
    struct Range {
        std::vector<const PkLatestEntry*> rows;
        std::vector<uint32_t> births;
        std::vector<const VersionedRow*> versions;
        size_t at = 0;  // where its rows start in the whole
        bool failed = false;
    };
    constexpr size_t per_range = 64;
    std::vector<Range> ranges;
    if (!run_unless_oom([&] {
            ranges.resize(PK_MAP_BUCKETS / per_range);
            b->bucket_start.assign(PK_MAP_BUCKETS + 1, 0);
        }))
        return false;
    // The version chain is a list walked one link at a time: it is gathered
    // on a thread of its own while the buckets are walked and the values
    // computed, off the index file's way.
    auto gather_chain = [t, b] {
        if (!run_unless_oom([&] {
                t->lock.assert_held_shared();  // the caller holds it until the thread is joined
                for (const VersionedRow* v = t->rows; v; v = v->next) b->chain.push_back(v);
            }))
            std::vector<const VersionedRow*>().swap(b->chain);
    };
    try {
        *chain_thread = std::thread(gather_chain);
    } catch (...) {
        // Gathered by the file's writer instead.
    }
    // The map's entries in walk order, read from the blocks they lie in;
    // when that cannot be had, each bucket's chain is followed link by link.
    std::vector<const PkLatestEntry*> ordered;
    std::vector<uint64_t> ordered_start;
    const bool from_blocks = entries_in_walk_order(&t->pk_map, &ordered, &ordered_start);
    // A bucket's entries, each a version to read: the versions a little
    // further on are asked for while the current one is taken.
    auto take = [&](Range& range, uint64_t k, const PkLatestEntry* const* first,
                    const PkLatestEntry* const* last) {
        constexpr ptrdiff_t kAhead = 8;
        for (const PkLatestEntry* const* it = first; it != last; ++it) {
            if (last - it > kAhead) __builtin_prefetch(it[kAhead]->row);
            const PkLatestEntry* e = *it;
            if (!row_is_live(e->row)) continue;
            range.rows.push_back(e);
            range.births.push_back(e->birth);
            range.versions.push_back(e->row);
            b->bucket_start[k + 1]++;
        }
    };
    // Following the chains, a range follows those of kLanes buckets side by
    // side, so that the waits for their links overlap.
    constexpr size_t kLanes = 8;
    static_assert(per_range % kLanes == 0);
    work_split_run(ranges.size(), work_split_threads(), [&](size_t r) {
        Range& range = ranges[r];
        range.failed = !run_unless_oom([&] {
            t->lock.assert_held_shared();
            if (from_blocks) {
                for (uint64_t k = r * per_range; k < (r + 1) * per_range; k++) {
                    const PkLatestEntry** first = ordered.data() + ordered_start[k];
                    const PkLatestEntry** last = ordered.data() + ordered_start[k + 1];
                    std::sort(first, last, [](const PkLatestEntry* x, const PkLatestEntry* y) {
                        return pk_walk_before(x, y);
                    });
                    take(range, k, first, last);
                }
                return;
            }
            std::vector<const PkLatestEntry*> lane[kLanes];
            for (uint64_t k0 = r * per_range; k0 < (r + 1) * per_range; k0 += kLanes) {
                const PkLatestEntry* at[kLanes];
                for (size_t j = 0; j < kLanes; j++) {
                    lane[j].clear();
                    at[j] = pk_bucket_first(&t->pk_map, k0 + j);
                }
                for (bool more = true; more;) {
                    more = false;
                    for (size_t j = 0; j < kLanes; j++) {
                        const PkLatestEntry* e = at[j];
                        if (!e) continue;
                        lane[j].push_back(e);
                        at[j] = pk_bucket_next(&t->pk_map, e);
                        more = true;
                    }
                }
                for (size_t j = 0; j < kLanes; j++)
                    take(range, k0 + j, lane[j].data(), lane[j].data() + lane[j].size());
            }
        });
    });
    mem_trim_note_freed(ordered.capacity() * sizeof(ordered[0]));
    for (const Range& range : ranges)
        if (range.failed) return false;
    for (size_t k = 1; k <= PK_MAP_BUCKETS; k++) b->bucket_start[k] += b->bucket_start[k - 1];
    for (size_t r = 0; r < ranges.size(); r++)
        ranges[r].at = b->bucket_start[r * per_range];
    if (!run_unless_oom([&] {
            const size_t n = b->bucket_start[PK_MAP_BUCKETS];
            b->rows.resize(n);
            b->births.resize(n);
            versions->resize(n);
        }))
        return false;
    work_split_run(ranges.size(), work_split_threads(), [&](size_t r) {
        Range& range = ranges[r];
        std::copy(range.rows.begin(), range.rows.end(), b->rows.begin() + (ptrdiff_t)range.at);
        std::copy(range.births.begin(), range.births.end(),
                  b->births.begin() + (ptrdiff_t)range.at);
        std::copy(range.versions.begin(), range.versions.end(),
                  versions->begin() + (ptrdiff_t)range.at);
        std::vector<const PkLatestEntry*>().swap(range.rows);
        std::vector<uint32_t>().swap(range.births);
        std::vector<const VersionedRow*>().swap(range.versions);
    });
    return true;
}

// The unique check over the values, as unique_index_validate_existing_rows_locked
// makes it: a row with a null column has no value, and the first row whose
// value an earlier row holds names that row and itself.
int unique_check(const IndexDef* d, const IndexBuild& b, char* err, size_t errlen) {
    try {
        std::unordered_map<std::string_view, const char*> seen;  // value -> first key
        seen.reserve(b.rows.size());
        for (size_t i = 0; i < b.rows.size(); i++) {
            const char* v = b.values.value(i);
            if (!v || b.values.value_has_null(i)) continue;
            auto [it, fresh] = seen.emplace(std::string_view(v), versioned_row_key(b.rows[i]->row));
            if (!fresh) {
                set_errf(err, errlen, "unique index '%s' violation between keys '%s' and '%s'",
                         d->name, it->second, versioned_row_key(b.rows[i]->row));
                return -1;
            }
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

// Fills the map of index pos from the values; false when memory ran out.
bool fill_map(Table* t, int pos, const IndexBuild& b) REQUIRES(t->lock) {
    const size_t n = b.rows.size();
    std::vector<const char*> keys;
    std::vector<uint32_t> hashes;  // the entries' key hashes: the keys are not hashed again
    if (!run_unless_oom([&] {
            keys.resize(n);
            hashes.resize(n);
        }))
        return false;
    work_split_ranges(n, 65536, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; i++) {
            keys[i] = versioned_row_key(b.rows[i]->row);
            hashes[i] = b.rows[i]->hash;
        }
    });
    return sec_index_fill_from_values(t, pos, keys.data(), b.values, n, hashes.data());
}

constexpr uint32_t kNoRow = UINT32_MAX;

// For every version of the chain (newest change first), the place in b.rows
// of its row, or kNoRow for a version that is not live. false when the chain
// holds a version that is not its key's newest (its file is then written
// from the rows by the full path's walk) or memory ran out.
bool chain_places(Table* t, const IndexBuild& b, std::vector<const VersionedRow*>* chain,
                  std::vector<uint32_t>* at) REQUIRES_SHARED(t->lock) {
    if (!pk_latest_map_complete(t) || b.rows.size() >= kNoRow) return false;
    if (!run_unless_oom([&] {
            t->lock.assert_held_shared();
            if (chain->empty())
                for (const VersionedRow* v = t->rows; v; v = v->next) chain->push_back(v);
            at->resize(chain->size());
        }))
        return false;
    // Births are distinct: when they are not too spread out, the place of
    // each row is read from a table by birth, one read per version in place
    // of a search through its bucket (which stays the way when the table
    // cannot be had).
    std::vector<uint32_t> by_birth;
    uint32_t last_birth = 0;
    for (uint32_t birth : b.births) last_birth = std::max(last_birth, birth);
    if ((uint64_t)last_birth <= 2 * (uint64_t)b.births.size() + 65536 &&
        run_unless_oom([&] { by_birth.assign((size_t)last_birth + 1, kNoRow); })) {
        work_split_ranges(b.births.size(), 65536, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; i++) by_birth[b.births[i]] = (uint32_t)i;
        });
    }
    std::atomic<bool> ok{true};
    work_split_ranges(chain->size(), 65536, [&](size_t begin, size_t end) {
        t->lock.assert_held_shared();
        // The versions' keys are hashed kBatch at a time and their lookup
        // slots and entries asked for together, so the look-ups that follow
        // wait for memory once per batch.
        constexpr size_t kBatch = 16;
        uint64_t hashes[kBatch];
        for (size_t c = begin; c < end && ok; c++) {
            const size_t j = (c - begin) % kBatch;
            if (j == 0) {
                const size_t m = std::min(kBatch, end - c);
                for (size_t i = 0; i < m; i++)
                    hashes[i] = pk_hash_string(versioned_row_key((*chain)[c + i]));
                pk_map_prefetch_hashed(&t->pk_map, hashes, m);
            }
            const VersionedRow* v = (*chain)[c];
            const PkLatestEntry* e =
                pk_map_entry_hashed(&t->pk_map, versioned_row_key(v), hashes[j]);
            if (!e || e->row != v) {
                ok = false;
                break;
            }
            (*at)[c] = kNoRow;
            if (!versioned_row_live(v)) continue;
            size_t place = kNoRow;
            if (!by_birth.empty()) {
                if (e->birth < by_birth.size()) place = by_birth[e->birth];
            } else {
                // Within a bucket the walk meets the entries latest linked first.
                const uint64_t bucket = e->hash % PK_MAP_BUCKETS;
                auto first = b.births.begin() + (ptrdiff_t)b.bucket_start[bucket];
                auto last = b.births.begin() + (ptrdiff_t)b.bucket_start[bucket + 1];
                auto it = std::lower_bound(first, last, e->birth, std::greater<uint32_t>());
                if (it != last) place = (size_t)(it - b.births.begin());
            }
            if (place == kNoRow || b.rows[place] != e) {
                ok = false;
                break;
            }
            (*at)[c] = (uint32_t)place;
        }
    });
    mem_trim_note_freed(by_birth.capacity() * sizeof(by_birth[0]));
    return ok;
}

// The text of the index file in pieces, to be put one after another: an 'I'
// line per live version of the chain with a value, in the chain's order,
// from the values of b. -1 "oom".
int file_text(const std::vector<const VersionedRow*>& chain, const std::vector<uint32_t>& at,
              const IndexBuild& b, std::vector<std::string>* out, char* err, size_t errlen) {
    const size_t step = 65536;
    std::vector<std::string>& pieces = *out;
    if (!run_unless_oom([&] { pieces.resize((chain.size() + step - 1) / step); })) {
        set_err(err, errlen, "oom");
        return -1;
    }
    std::atomic<bool> failed{false};
    work_split_run(pieces.size(), work_split_threads(), [&](size_t p) {
        const size_t end = std::min(chain.size(), (p + 1) * step);
        char e[64];
        // The versions and values lie anywhere: the ones a little further on
        // are asked for while the current line is written, the place of a
        // value before its text.
        constexpr size_t kAhead = 16;
        for (size_t c = p * step; c < end && !failed; c++) {
            if (c + kAhead < end) {
                __builtin_prefetch(chain[c + kAhead]);
                if (at[c + kAhead] != kNoRow) b.values.prefetch_place(at[c + kAhead]);
            }
            if (c + kAhead / 2 < end && at[c + kAhead / 2] != kNoRow)
                __builtin_prefetch(b.values.value(at[c + kAhead / 2]));
            const char* v = at[c] == kNoRow ? nullptr : b.values.value(at[c]);
            if (v && index_file_line_text('I', v, versioned_row_key(chain[c]), &pieces[p], e,
                                          sizeof e) != 0)
                failed = true;
        }
    });
    if (failed) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

// Writes the index file of d from the values; -1 with the message.
int write_file(Table* t, const IndexDef* d, IndexBuild& b, char* err, size_t errlen)
    REQUIRES(t->lock) {
    std::vector<const VersionedRow*> chain;
    chain.swap(b.chain);
    std::vector<uint32_t> at;
    if (!chain_places(t, b, &chain, &at)) return index_file_rebuild_one(t, d, err, errlen);
    std::vector<std::string> pieces;
    const int rc = file_text(chain, at, b, &pieces, err, errlen) != 0
                       ? -1
                       : index_file_write_pieces(t, d, &pieces, err, errlen);
    mem_trim_note_freed(chain.capacity() * sizeof(chain[0]) + at.capacity() * sizeof(at[0]));
    return rc;
}

// Frees what the build holds, and notes it for the memory upkeep's trim: a
// large table's values were made on several threads, whose allocator pools
// keep freed memory until it is trimmed.
void release_build(IndexBuild* b) {
    const uint64_t bytes = b->chain.capacity() * sizeof(b->chain[0]) +
                           b->rows.capacity() * sizeof(b->rows[0]) +
                           b->births.capacity() * sizeof(b->births[0]) +
                           b->bucket_start.capacity() * sizeof(b->bucket_start[0]) +
                           index_value_set_bytes(b->values);
    std::vector<const VersionedRow*>().swap(b->chain);
    std::vector<const PkLatestEntry*>().swap(b->rows);
    std::vector<uint32_t>().swap(b->births);
    std::vector<size_t>().swap(b->bucket_start);
    std::vector<IndexValueSet::Piece>().swap(b->values.pieces);
    mem_trim_note_freed(bytes);
}

}  // namespace

int index_build_prepare(Table* t, const IndexDef* def, IndexBuild* b, char* err, size_t errlen) {
    IndexDef d = *def;
    indexdef_ensure_defaults(&d);
    b->full = true;
    b->rows.clear();
    b->chain.clear();
    if (t->sec_maps_invalid || t->index_files_stale) return full_check(t, &d, err, errlen);
    if (!t->pk_map.buckets || t->pk_map.bucket_count == 0) pk_latest_map_rebuild(t);
    if (!t->pk_map.buckets || t->pk_map.bucket_count == 0) return full_check(t, &d, err, errlen);
    std::vector<const VersionedRow*> versions;
    b->values.null_flags = d.unique != 0;
    char e[256];
    std::thread chain_thread;
    const bool computed = walk_rows(t, b, &versions, &chain_thread) &&
                          index_values_compute(t, &d, versions.data(), versions.size(), false,
                                               &b->values, e, sizeof e) == 0;
    if (chain_thread.joinable()) chain_thread.join();
    if (!computed || b->values.error_row != SIZE_MAX) {
        // A value that fails is reported and handled by the full path.
        b->rows.clear();
        b->values.pieces.clear();
        b->chain.clear();
        return full_check(t, &d, err, errlen);
    }
    mem_trim_note_freed(versions.capacity() * sizeof(versions[0]));
    if (d.unique && unique_check(&d, *b, err, errlen) != 0) {
        release_build(b);
        return -1;
    }
    b->full = false;
    return 0;
}

int index_build_finish(Table* t, int pos, IndexBuild* b, char* err, size_t errlen,
                       bool with_file) {
    if (b->full) {
        if (with_file) return rebuild_table_indexes(t, err, errlen);
        sec_index_maps_mark_invalid(t);
        index_files_mark_stale(t, "indexes.meta not saved");
        return 0;
    }
    IndexDef* d = &t->indexes[pos];
    indexdef_ensure_defaults(d);
    // The map and the file are made from the same values and share nothing:
    // the file is written on a thread of its own meanwhile.
    // Neither side may throw while the other runs.
    char e[256] = {0};
    int written = -1;
    auto write = [&] {
        if (!run_unless_oom([&] {
                t->lock.assert_held();  // the file's thread is joined before the hold ends
                written = write_file(t, d, *b, e, sizeof e);
            }))
            set_err(e, sizeof e, "oom");
    };
    std::thread file;
    if (!with_file) {
        set_err(e, sizeof e, "indexes.meta not saved");
    } else {
        try {
            file = std::thread(write);
        } catch (...) {
            write();
        }
    }
    bool filled = false;
    if (!run_unless_oom([&] {
            t->lock.assert_held();
            filled = fill_map(t, pos, *b);
        }))
        filled = false;
    if (file.joinable()) file.join();
    release_build(b);
    if (!filled) sec_index_maps_mark_invalid(t);
    // The file is a record of the rows, not a source of truth: one that
    // cannot be written leaves the files stale, and the index stands.
    if (written != 0) index_files_mark_stale(t, (std::string(d->name) + ": " + e).c_str());
    return 0;
}
