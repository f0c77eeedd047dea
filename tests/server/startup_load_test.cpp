// Start-up loading and whole-table index builds over tables large enough to
// be cut into many pieces: the segment loader, replay and the index rebuild
// must leave exactly what loading, replaying and adding the rows one by one
// leaves (same rows, same index files byte for byte, same maps in the same
// order), and report damage at the same record.
#include <map>
#include <set>

#include "base/json_text.h"
#include "base/owned.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/pk_order.h"
#include "storage/table/index_values.h"
#include "storage/table/table_maps.h"
#include "storage_fixture.h"

namespace {

using kt::read_file;

constexpr int kRows = 12000;  // several pieces of every pass
const char* kDir = "kyreldb_data/databases/default/tables/t/";

class StartupLoad : public kt::StorageTest {
  protected:
    void SetUp() override {
        kt::StorageTest::SetUp();
        g_cfg.wal_sync_every = 1000000;  // thousands of writes: no sync each
        create_table("t",
                     "CREATE TABLE t (id int PRIMARY KEY, s string, n int, d double, u string)");
        create_table("o", "CREATE TABLE o (k string PRIMARY KEY, v int)");
    }

    // Rows with missing columns, updates and deletions, some of table t and
    // some of table o interleaved; logged (one synced record each) or only
    // applied, for the many rows a checkpoint then writes to a segment.
    void put_row(bool logged, const char* table, const char* key, const std::string& row) {
        if (logged) return put(table, key, row.c_str());
        char err[256] = {0};
        ASSERT_EQ(table_apply_insert(table, next_seq(), row.c_str(), err, sizeof err), 0) << err;
    }
    void remove_row(bool logged, const char* table, const char* key) {
        if (logged) return remove(table, key);
        char err[256] = {0};
        ASSERT_EQ(table_apply_delete(table, next_seq(), key, err, sizeof err), 0) << err;
    }
    void write_rows(int from, int to, bool logged) {
        for (int i = from; i < to; i++) {
            const std::string id = std::to_string(i);
            std::string row = "{\"id\":" + id;
            if (i % 7 != 0) row += ",\"s\":\"s/" + std::to_string(i % 97) + "\"";
            if (i % 5 != 0) row += ",\"n\":" + std::to_string(i % 1000);
            row += ",\"d\":" + std::to_string(i % 13) + ".25";
            if (i % 3 == 0) row += ",\"u\":\"u" + id + "\"";
            row += "}";
            put_row(logged, "t", id.c_str(), row);
            if (i % 9 == 0) put_row(logged, "t", id.c_str(), "{\"id\":" + id + ",\"n\":" + id + "}");
            if (i % 17 == 0) remove_row(logged, "t", id.c_str());
            if (i % 50 == 0) {
                const std::string k = "k" + id;
                put_row(logged, "o", k.c_str(), "{\"k\":\"" + k + "\",\"v\":" + id + "}");
            }
        }
    }

    void add_def(Table* t, const char* name, std::vector<const char*> cols, bool unique) {
        RwWriteGuard g(&t->lock);
        IndexDef& d = t->indexes[t->index_count++];
        indexdef_init(&d);
        snprintf(d.name, sizeof d.name, "%s", name);
        d.column_count = (int)cols.size();
        for (size_t c = 0; c < cols.size(); c++)
            snprintf(d.columns[c].name, sizeof d.columns[c].name, "%s", cols[c]);
        snprintf(d.column, sizeof d.column, "%s", cols[0]);
        d.unique = unique;
        indexdef_ensure_defaults(&d);
        char err[256];
        ASSERT_EQ(indexes_meta_save(t, err, sizeof err), 0) << err;
    }

    void add_indexes(Table* t) {
        ASSERT_NO_FATAL_FAILURE(add_def(t, "by_s", {"s"}, false));
        ASSERT_NO_FATAL_FAILURE(add_def(t, "by_d", {"d"}, false));
        ASSERT_NO_FATAL_FAILURE(add_def(t, "by_sd", {"s", "d"}, false));
        ASSERT_NO_FATAL_FAILURE(add_def(t, "by_u", {"u"}, true));
    }

    // The .idx text a rebuild writes, built here the plain way: the chain
    // walked newest first, the first version of each key counting.
    static std::string expected_file(Table* t, const IndexDef* d) {
        std::string out;
        std::set<std::string> seen;
        std::string room;
        for (VersionedRow* v = t->rows; v; v = v->next) {
            if (!seen.insert(versioned_row_key(v)).second || !versioned_row_live(v)) continue;
            const char* text = versioned_row_text(v, &room);
            EXPECT_NE(text, nullptr) << versioned_row_key(v);
            if (!text) continue;
            char* raw = nullptr;
            char e[256];
            int rc = index_build_value_for_row(t, d, text, &raw, e, sizeof e);
            CStr value(raw);
            EXPECT_GE(rc, 0) << e;
            if (rc != 0) continue;
            CStr ev(json_escape_string(value.get())), ek(json_escape_string(versioned_row_key(v)));
            out += std::string("I\t") + ev.get() + "\t" + ek.get() + "\n";
        }
        return out;
    }

    // Every map of the table as a walk of its values, each with its keys.
    static std::string maps_text(Table* t) {
        std::string out = "invalid=" + std::to_string(t->sec_maps_invalid) + "\n";
        for (int i = 0; i < t->index_count; i++) {
            SecIndexMap* m = &t->sec_maps[i];
            out += "map " + std::to_string(i) + " enabled=" + std::to_string(m->enabled) +
                   " order=" + std::to_string(m->order != nullptr) + "\n";
            for (uint64_t b = 0; b < m->value_bucket_count; b++)
                for (SecIndexValueEntry* e = m->value_buckets[b]; e; e = e->next) {
                    out += e->value;
                    for (SecIndexKeyNode* k = e->keys; k; k = k->next) out += std::string(" ") + k->key;
                    out += "\n";
                }
        }
        return out;
    }

    // The maps as adding the live rows one by one in map order leaves them.
    static std::string maps_one_by_one(Table* t) {
        sec_index_maps_clear_all(t);
        for (uint64_t b = 0; b < t->pk_map.bucket_count; b++)
            for (PkLatestEntry* e = pk_bucket_first(&t->pk_map, b); e;
                 e = pk_bucket_next(&t->pk_map, e))
                EXPECT_EQ(sec_index_add_row(t, e->row), 0);
        sec_index_maps_mark_valid(t);
        return maps_text(t);
    }

    // Every key's newest version (tombstones included) and the chain length.
    static std::string rows_text(Table* t) {
        std::map<std::string, std::string> latest;
        size_t chain = 0;
        std::string room;
        for (VersionedRow* v = t->rows; v; v = v->next, chain++) {
            if (latest.count(versioned_row_key(v))) continue;
            const char* text = versioned_row_live(v) ? versioned_row_text(v, &room) : "(deleted)";
            latest[versioned_row_key(v)] = text ? text : "(unreadable)";
        }
        std::string out = "chain " + std::to_string(chain) + "\n";
        for (auto& [k, j] : latest) out += k + " " + j + "\n";
        return out;
    }

    // The primary-key map as walked (each bucket's chain: key, version,
    // birth) and its keys in tree order.
    static std::string pk_map_text(const PkLatestMap* m, const TableSchema* schema) {
        std::string out = std::to_string(m->entry_count) + " " + std::to_string(m->births) + "\n";
        for (uint64_t b = 0; b < m->bucket_count; b++)
            for (PkLatestEntry* e = pk_bucket_first(m, b); e; e = pk_bucket_next(m, e))
                out += std::to_string(b) + " " + pk_entry_key(e) + " " +
                       std::to_string(reinterpret_cast<uintptr_t>(e->row)) + " " +
                       std::to_string(e->birth) +
                       (pk_map_get(m, pk_entry_key(e)) == e->row ? "\n" : " lost\n");
        if (pk_order_map_usable(m, schema))
            pk_order_map_visit(m, nullptr, 0, false, [&](PkLatestEntry* e) {
                out += std::string(pk_entry_key(e)) + ",";
                return 0;
            });
        return out;
    }

    // The table's map equals the one the versions of its chain, linked one
    // by one from the oldest (the order loading and replay meet them), make.
    static void expect_map_as_linked_one_by_one(Table* t, const std::string& when) {
        RwWriteGuard g(&t->lock);
        std::vector<VersionedRow*> chain;
        for (VersionedRow* v = t->rows; v; v = v->next) chain.push_back(v);
        PkLatestMap one{};
        pk_map_init(&one);
        for (auto v = chain.rbegin(); v != chain.rend(); ++v) pk_map_update({&one, &t->schema, t->rows}, *v);
        EXPECT_TRUE(pk_map_text(&t->pk_map, &t->schema) == pk_map_text(&one, &t->schema)) << when;
        pk_map_clear(&one);
    }

    static std::multiset<std::string> lines(const std::string& text) {
        std::multiset<std::string> out;
        std::stringstream in(text);
        for (std::string l; std::getline(in, l);) out.insert(l);
        return out;
    }

    // in_order: the files are removed first and must be written as the
    // walk's text byte for byte; otherwise they must hold the walk's lines
    // (a file that already held them in another order is left alone).
    // Every live key's newest row.
    static std::string live_text(Table* t) {
        std::map<std::string, std::string> latest;
        std::set<std::string> seen;
        for (VersionedRow* v = t->rows; v; v = v->next) {
            if (!seen.insert(versioned_row_key(v)).second || !versioned_row_live(v)) continue;
            std::string& row = latest[versioned_row_key(v)];
            EXPECT_EQ(versioned_row_append_text(v, &row), 0) << versioned_row_key(v);
        }
        std::string out;
        for (auto& [k, j] : latest) out += k + " " + j + "\n";
        return out;
    }

    void expect_rebuild_matches_plain_walk(Table* t, const std::string& when, bool in_order = true) {
        std::string maps;
        {
            RwWriteGuard g(&t->lock);
            // Without a file to keep, the rebuild writes each one afresh.
            if (in_order)
                for (int i = 0; i < t->index_count; i++)
                    unlink((std::string(kDir) + t->indexes[i].name + ".idx").c_str());
            char err[256] = {0};
            ASSERT_EQ(rebuild_table_indexes(t, err, sizeof err), 0) << err;
            EXPECT_EQ(t->index_files_stale, 0u) << when;
            maps = maps_text(t);
            for (int i = 0; i < t->index_count; i++) {
                const std::string file = read_file(std::string(kDir) + t->indexes[i].name + ".idx");
                const std::string want = expected_file(t, &t->indexes[i]);
                EXPECT_TRUE(in_order ? file == want : lines(file) == lines(want))
                    << when << ": " << t->indexes[i].name;
            }
            EXPECT_TRUE(maps == maps_one_by_one(t)) << when;
        }
    }
};

TEST_F(StartupLoad, RebuildEqualsThePlainWalkBeforeAndAfterEveryKindOfRestart) {
    Table* t = table("t");
    ASSERT_NO_FATAL_FAILURE(write_rows(0, kRows, false));
    ASSERT_NO_FATAL_FAILURE(add_indexes(t));
    ASSERT_NO_FATAL_FAILURE(expect_rebuild_matches_plain_walk(t, "rows in memory"));

    // Rows in a segment and in the log; then only in the log (no checkpoint
    // since), with updates and deletions of segment rows.
    checkpoint();
    ASSERT_NO_FATAL_FAILURE(write_rows(kRows / 2, kRows / 2 + 300, true));
    const std::string before_t = rows_text(table("t"));
    const std::string before_o = rows_text(table("o"));
    kt::restart();
    t = table("t");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(rows_text(t) == before_t);
    EXPECT_TRUE(rows_text(table("o")) == before_o);
    expect_map_as_linked_one_by_one(t, "segment and log");
    expect_map_as_linked_one_by_one(table("o"), "small segment and log");
    ASSERT_NO_FATAL_FAILURE(expect_rebuild_matches_plain_walk(t, "segment and log"));

    // Everything in one segment: the index files the start-up rebuild finds
    // hold the same lines in the reverse order, and are left as they are.
    checkpoint();
    const std::string live_before = live_text(t);
    const std::string idx_before = read_file(std::string(kDir) + "by_sd.idx");
    kt::restart();
    t = table("t");
    EXPECT_TRUE(live_text(t) == live_before);
    expect_map_as_linked_one_by_one(t, "one segment");
    EXPECT_TRUE(read_file(std::string(kDir) + "by_sd.idx") == idx_before);
    ASSERT_NO_FATAL_FAILURE(expect_rebuild_matches_plain_walk(t, "one segment", false));
}

TEST_F(StartupLoad, UniqueValidationNamesTheFirstPairInMapOrder) {
    Table* t = table("t");
    ASSERT_NO_FATAL_FAILURE(write_rows(0, kRows, false));
    // Three late duplicates of early values: the pair reported is the first
    // one a walk of the map meets.
    put_row(false, "t", "900001", R"({"id":900001,"u":"u3000"})");
    put_row(false, "t", "900002", R"({"id":900002,"u":"u15"})");
    put_row(false, "t", "900003", R"({"id":900003,"u":"u11994"})");
    IndexDef d;
    indexdef_init(&d);
    snprintf(d.name, sizeof d.name, "uq");
    snprintf(d.column, sizeof d.column, "u");
    d.unique = 1;
    indexdef_ensure_defaults(&d);
    std::string expected;
    {
        std::map<std::string, std::string> seen;
        std::string room;
        for (uint64_t b = 0; b < t->pk_map.bucket_count && expected.empty(); b++)
            for (PkLatestEntry* e = pk_bucket_first(&t->pk_map, b); e && expected.empty();
                 e = pk_bucket_next(&t->pk_map, e)) {
                if (!versioned_row_live(e->row)) continue;
                const char* text = versioned_row_text(e->row, &room);
                ASSERT_NE(text, nullptr);
                char* v = nullptr;
                int skip = 0;
                char err[256];
                ASSERT_EQ(index_unique_value_for_row(t, &d, text, &v, &skip, err, sizeof err), 0);
                CStr value(v);
                if (skip) continue;
                auto [it, fresh] = seen.emplace(value.get(), versioned_row_key(e->row));
                if (!fresh)
                    expected = "unique index 'uq' violation between keys '" + it->second +
                               "' and '" + versioned_row_key(e->row) + "'";
            }
    }
    ASSERT_FALSE(expected.empty());
    char err[256] = {0};
    RwWriteGuard g(&t->lock);
    EXPECT_EQ(unique_index_validate_existing_rows_locked(t, &d, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), expected);
}

TEST_F(StartupLoad, DamageDeepInALargeSegmentIsReportedAtItsRecord) {
    ASSERT_NO_FATAL_FAILURE(write_rows(0, kRows, false));
    checkpoint();
    Table* t = table("t");
    const std::string seg = std::string(kDir) + "segments/seg_" +
                            [&] {
                                char b[32];
                                snprintf(b, sizeof b, "%06llu", (unsigned long long)t->active_segment);
                                return std::string(b);
                            }() +
                            ".dat";
    std::string data = read_file(seg);
    // Walk to record 9876 and break its row's first byte.
    size_t pos = 0;
    for (int r = 1; r < 9876; r++) {
        auto u32 = [&](size_t p) {
            return uint32_t(uint8_t(data[p])) | uint32_t(uint8_t(data[p + 1])) << 8 |
                   uint32_t(uint8_t(data[p + 2])) << 16 | uint32_t(uint8_t(data[p + 3])) << 24;
        };
        pos += 17 + u32(pos + 9) + u32(pos + 13);
    }
    const uint32_t klen = uint32_t(uint8_t(data[pos + 9])) | uint32_t(uint8_t(data[pos + 10])) << 8;
    std::string damaged = data;
    damaged[pos + 17 + klen] = 'x';
    kt::write_file(seg, damaged);
    kt::drop_memory_state();
    char err[512] = {0};
    // The manifest's checksum of the segment finds the change first.
    EXPECT_NE(kyrel_storage::load_storage(err, sizeof err), 0);
    EXPECT_NE(std::string(err).find(seg + ": checksum mismatch"), std::string::npos)
        << err;
    // A manifest written before it recorded one: the records themselves are
    // checked, and the first damaged one is named.
    const std::string manifest = std::string(kDir) + "manifest.meta";
    const std::string sealed = read_file(manifest);
    std::string old_form = sealed.substr(sealed.find('\n') + 1);
    old_form.erase(old_form.find("ACTIVE_SEGMENT_CHECK="));
    kt::write_file(manifest, old_form);
    kt::drop_memory_state();
    err[0] = '\0';
    EXPECT_NE(kyrel_storage::load_storage(err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("record 9876 at offset " + std::to_string(pos) +
                                    ": row is not a valid JSON object"),
              std::string::npos)
        << err;
    // A cut in the middle of a later record's header: the header walk stops
    // there, after every whole record.
    kt::write_file(seg, data.substr(0, data.size() - 3));
    kt::drop_memory_state();
    err[0] = '\0';
    EXPECT_NE(kyrel_storage::load_storage(err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("record lengths run past the end of the file"),
              std::string::npos)
        << err;
    kt::write_file(seg, data);
    kt::write_file(manifest, sealed);
    kt::drop_memory_state();
}

}  // namespace
