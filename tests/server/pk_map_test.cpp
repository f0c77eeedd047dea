// Primary-key map: hash values, the newest-version rule, rebuild, walk order
// and look-ups at scale, and the batch duplicate check.
#include "storage/maps/pk_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/maps/column_type.h"
#include "storage/maps/pk_order.h"
#include "storage/maps/row_version.h"
#include "storage/maps/schema.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

TEST(PkHash, KnownValuesAndBuckets) {
    EXPECT_EQ(pk_hash_string(""), 0x14650fb0739d0383ULL);
    EXPECT_EQ(pk_hash_string(nullptr), 0x14650fb0739d0383ULL);
    EXPECT_EQ(pk_hash_string("") % PK_MAP_BUCKETS, 899u);
    EXPECT_EQ(pk_hash_string("abc"), 0xe16801510db89efdULL);
    EXPECT_EQ(pk_hash_string("abc") % PK_MAP_BUCKETS, 3837u);
}

// A table slot of its own with rows owned by the fixture.
struct PkMapTest : ::testing::Test {
    std::unique_ptr<Table> t{new Table()};
    std::vector<VersionedRow*> owned;
    VersionedRow* row(uint64_t seq, const char* key, int deleted = 0) {
        VersionedRow* r = versioned_row_new(seq, key, deleted ? nullptr : "{}", deleted);
        owned.push_back(r);
        return r;
    }
    void TearDown() override {
        pk_latest_map_clear(t.get());
        for (VersionedRow* r : owned) versioned_row_free(r);
    }
};

TEST_F(PkMapTest, NewestVersionRule) {
    EXPECT_EQ(pk_latest_map_get(t.get(), "a"), nullptr);  // not initialised yet
    VersionedRow *v5 = row(5, "k"), *v3 = row(3, "k"), *v5b = row(5, "k");
    pk_latest_map_update(t.get(), v5);
    pk_latest_map_update(t.get(), v3);
    EXPECT_EQ(pk_latest_map_get(t.get(), "k"), v5);  // lower seq ignored
    pk_latest_map_update(t.get(), v5b);
    EXPECT_EQ(pk_latest_map_get(t.get(), "k"), v5b);  // equal seq replaces
    VersionedRow* tomb = row(9, "k", 1);
    pk_latest_map_update(t.get(), tomb);
    EXPECT_EQ(pk_latest_map_get(t.get(), "k"), tomb);  // tombstone is the answer
    VersionedRow *upper = row(1, "A"), *lower = row(1, "a");
    pk_latest_map_update(t.get(), upper);
    pk_latest_map_update(t.get(), lower);
    EXPECT_EQ(pk_latest_map_get(t.get(), "A"), upper);
    EXPECT_EQ(pk_latest_map_get(t.get(), "a"), lower);
    EXPECT_EQ(t->pk_map.entry_count, 3u);
    EXPECT_EQ(pk_latest_map_get(t.get(), nullptr), nullptr);
}

TEST_F(PkMapTest, RebuildFromChainAndManyKeys) {
    // Chain newest first: k2@7, k1@4 (newer), k1@4 (older, same seq), k1@2.
    VersionedRow *a = row(7, "k2"), *b = row(4, "k1"), *c = row(4, "k1"), *d = row(2, "k1");
    a->next = b;
    b->next = c;
    c->next = d;
    t->rows = a;
    ASSERT_EQ(pk_latest_map_rebuild(t.get()), 0);
    EXPECT_EQ(pk_latest_map_get(t.get(), "k2"), a);
    EXPECT_EQ(pk_latest_map_get(t.get(), "k1"), c);  // equal seq: the older-inserted wins
    t->rows = nullptr;
    for (int i = 0; i < 10000; ++i)
        pk_latest_map_update(t.get(), row(1, std::to_string(i).c_str()));
    EXPECT_EQ(t->pk_map.entry_count, 10002u);
    EXPECT_EQ(versioned_row_key(pk_latest_map_get(t.get(), "9999")), std::string("9999"));
    pk_latest_map_clear(t.get());
    EXPECT_EQ(t->pk_map.bucket_count, 0u);
    EXPECT_EQ(pk_latest_map_get(t.get(), "k2"), nullptr);
}

// Keys in the order a walk of the map visits them: bucket by bucket from 0,
// each chain from its head.
std::vector<std::string> walk(const Table& t) {
    std::vector<std::string> out;
    for (uint64_t b = 0; b < t.pk_map.bucket_count; ++b)
        for (const PkLatestEntry* e = pk_bucket_first(&t.pk_map, b); e;
             e = pk_bucket_next(&t.pk_map, e))
            out.push_back(pk_entry_key(e));
    return out;
}

// The walk order of 4096 buckets with new keys at the head, from the order in
// which keys first reached the map.
std::vector<std::string> fixed_bucket_order(const std::vector<std::string>& first_seen) {
    std::vector<std::vector<std::string>> chains(PK_MAP_BUCKETS);
    for (const std::string& k : first_seen)
        chains[pk_hash_string(k.c_str()) % PK_MAP_BUCKETS].push_back(k);
    std::vector<std::string> out;
    for (auto& c : chains) out.insert(out.end(), c.rbegin(), c.rend());
    return out;
}

size_t longest_slot_chain(const Table& t) {
    size_t longest = 0;
    for (uint64_t s = 0; s < t.pk_map.slot_count; ++s) {
        size_t n = 0;
        for (const PkLatestEntry* e = pk_map_at(&t.pk_map, t.pk_map.slots[s]); e;
             e = pk_map_at(&t.pk_map, e->slot_next))
            ++n;
        longest = std::max(longest, n);
    }
    return longest;
}

// Scans, unique checks and cursors walk the map, so its order must be that of
// the fixed buckets however far the lookup table has grown; and look-ups
// must stay short chains at any size.
TEST_F(PkMapTest, WalkOrderAndLookupsAtScale) {
    const int n = 100000;
    std::vector<std::string> first_seen;
    std::vector<VersionedRow*> newest(n);
    VersionedRow* chain = nullptr;  // newest first, as a table holds it
    uint64_t seq = 0;
    auto add = [&](int i, bool absent) {
        VersionedRow* r = row(++seq, std::to_string(i).c_str());
        if (absent)
            pk_latest_map_insert_absent(t.get(), r);
        else
            pk_latest_map_update(t.get(), r);
        if (!newest[i]) first_seen.push_back(versioned_row_key(r));
        newest[i] = r;
        r->next = chain;
        chain = r;
    };
    for (int i = 0; i < n; ++i) {
        add(i, i % 3 == 0);
        if (i % 7 == 0) add(i / 2, false);  // a newer version of an older key
    }
    ASSERT_EQ(t->pk_map.entry_count, static_cast<uint64_t>(n));
    EXPECT_EQ(walk(*t), fixed_bucket_order(first_seen));
    EXPECT_GE(t->pk_map.slot_count, t->pk_map.entry_count);
    EXPECT_LE(longest_slot_chain(*t), 10u);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(pk_latest_map_get(t.get(), std::to_string(i).c_str()), newest[i]) << i;
    EXPECT_EQ(pk_latest_map_get(t.get(), "100000"), nullptr);
    EXPECT_EQ(pk_latest_map_get(t.get(), "-1"), nullptr);

    // A rebuild meets the keys in chain order, newest first.
    t->rows = chain;
    ASSERT_EQ(pk_latest_map_rebuild(t.get()), 0);
    t->rows = nullptr;
    std::vector<std::string> chain_order;
    std::vector<char> met(n, 0);
    for (VersionedRow* r = chain; r; r = r->next) {
        int i = std::stoi(versioned_row_key(r));
        if (!met[i]) chain_order.push_back(versioned_row_key(r));
        met[i] = 1;
    }
    EXPECT_EQ(walk(*t), fixed_bucket_order(chain_order));
    for (int i = 0; i < n; i += 997)
        EXPECT_EQ(pk_latest_map_get(t.get(), std::to_string(i).c_str()), newest[i]) << i;
}

// The lookup table grows a few slots per addition: halfway through every
// big migration each key is found (whether its entry has moved yet or not),
// newer versions are recorded on entries in either array, and the walk
// order is that of the fixed buckets.
TEST_F(PkMapTest, FindsEveryKeyWhileTheTableGrows) {
    std::vector<std::string> first_seen;
    std::vector<VersionedRow*> newest;
    uint64_t seq = 0;
    int checks = 0;
    for (int i = 0; i < 70000; ++i) {
        VersionedRow* r = row(++seq, ("key" + std::to_string(i)).c_str());
        pk_latest_map_update(t.get(), r);
        first_seen.push_back(versioned_row_key(r));
        newest.push_back(r);
        const PkLatestMap& m = t->pk_map;
        if (!m.old_slots || m.old_slot_count < 1024 || m.old_moved != m.old_slot_count / 2)
            continue;
        // Newer versions of keys spread over both arrays.
        for (int j = 0; j <= i; j += 17) {
            VersionedRow* v = row(++seq, ("key" + std::to_string(j)).c_str());
            pk_latest_map_update(t.get(), v);
            newest[(size_t)j] = v;
        }
        ASSERT_NE(m.old_slots, nullptr);
        for (int j = 0; j <= i; ++j) {
            PkLatestEntry* e = pk_latest_map_entry(t.get(), ("key" + std::to_string(j)).c_str());
            ASSERT_NE(e, nullptr) << j;
            ASSERT_EQ(e->row, newest[(size_t)j]) << j;
            ASSERT_EQ(pk_entry_key(e), versioned_row_key(e->row))
                << j;  // the entry reads its newest row's key
        }
        EXPECT_EQ(pk_latest_map_get(t.get(), "key-1"), nullptr);
        ASSERT_EQ(walk(*t), fixed_bucket_order(first_seen));
        ++checks;
    }
    EXPECT_GE(checks, 5);
    EXPECT_EQ(t->pk_map.entry_count, 70000u);
}

// Compaction frees the versions a key no longer needs: the map, which
// follows the newest version of each key with its key text, still finds
// every key once the older versions (and the first, which made the entry)
// are gone; a tombstone stays the answer for its key.
TEST_F(PkMapTest, FindsTheNewestAfterOlderVersionsAreFreed) {
    std::vector<VersionedRow*> older;
    std::vector<VersionedRow*> kept;
    const std::string long_key(3000, 'z');
    const std::vector<std::string> keys = {"", "a", long_key, "b\\c", "7"};
    uint64_t seq = 0;
    for (const std::string& k : keys) {
        for (int n = 0; n < 3; ++n) {
            VersionedRow* v = versioned_row_new(++seq, k.c_str(), "{\"x\":1}", 0);
            ASSERT_NE(v, nullptr);
            pk_latest_map_update(t.get(), v);
            older.push_back(v);
        }
        VersionedRow* last = k == "a" ? row(++seq, k.c_str(), 1) : row(++seq, k.c_str());
        pk_latest_map_update(t.get(), last);
        kept.push_back(last);
    }
    for (VersionedRow* v : older) versioned_row_free(v);  // the map must not read them
    for (size_t i = 0; i < keys.size(); ++i) {
        PkLatestEntry* e = pk_latest_map_entry(t.get(), keys[i].c_str());
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->row, kept[i]);
        EXPECT_EQ(std::string(pk_entry_key(e)), keys[i]);
    }
    EXPECT_TRUE(versioned_row_deleted(pk_latest_map_get(t.get(), "a")));
    EXPECT_EQ(pk_latest_map_get(t.get(), "zz"), nullptr);
}

TEST(PkBatch, DuplicateKeys) {
    char err[256] = "";
    std::vector<std::string> keys;
    for (int i = 0; i < 129; ++i) keys.push_back("key" + std::to_string(i));
    std::vector<const char*> p;
    for (auto& k : keys) p.push_back(k.c_str());
    EXPECT_EQ(batch_check_duplicate_keys(p.data(), 129, err, sizeof err), 0);
    p[128] = p[17];  // sorted path
    EXPECT_EQ(batch_check_duplicate_keys(p.data(), 129, err, sizeof err), -1);
    EXPECT_STREQ(err, "duplicate primary key in batch");
    const char* two[] = {"x", "x"};  // pairwise path
    err[0] = '\0';
    EXPECT_EQ(batch_check_duplicate_keys(two, 2, err, sizeof err), -1);
    EXPECT_STREQ(err, "duplicate primary key in batch");
    const char* cases[] = {"A", "a"};
    EXPECT_EQ(batch_check_duplicate_keys(cases, 2, err, sizeof err), 0);
    EXPECT_EQ(batch_check_duplicate_keys(two, 1, err, sizeof err), 0);
}

}  // namespace

namespace {

// Everything a walk, a lookup or an ordered visit of the map can tell: each
// bucket's chain (key, version, birth), the counts, every key found again,
// and the keys in tree order when the tree answers.
std::string map_text(const PkLatestMap* m, const TableSchema* schema) {
    std::string out = "entries=" + std::to_string(m->entry_count) +
                      " births=" + std::to_string(m->births) +
                      " incomplete=" + std::to_string(m->incomplete) + "\n";
    for (uint64_t b = 0; b < m->bucket_count; b++)
        for (PkLatestEntry* e = pk_bucket_first(m, b); e; e = pk_bucket_next(m, e)) {
            char line[160];
            snprintf(line, sizeof line, "%llu %s %p %u %d\n", (unsigned long long)b,
                     pk_entry_key(e), (void*)e->row, e->birth,
                     pk_map_get(m, pk_entry_key(e)) == e->row);
            out += line;
        }
    out += "tree=" + std::to_string(pk_order_map_usable(m, schema)) + "\n";
    if (pk_order_map_usable(m, schema))
        pk_order_map_visit(m, nullptr, 0, false, [&](PkLatestEntry* e) {
            out += std::string(pk_entry_key(e)) + ",";
            return 0;
        });
    return out;
}

// One column "id", the primary key, of the given type.
TableSchema key_schema(int key_type) {
    TableSchema schema{};
    schema.column_count = 1;
    snprintf(schema.columns[0].name, sizeof schema.columns[0].name, "id");
    schema.columns[0].type = (ColumnType)key_type;
    snprintf(schema.primary_key, sizeof schema.primary_key, "id");
    return schema;
}

struct PkLoadCase {
    const char* what;
    int key_type;
    size_t rows;
    size_t repeat_at;   // 0, or the record whose key repeats record 1's
    bool escaped;       // string keys whose row writes the key with an escape
};

}  // namespace

// A load of a whole segment's versions into an empty map leaves exactly the
// map the versions linked one by one leave.
TEST(PkMapLoad, EqualsLinkingOneByOne) {
    const PkLoadCase cases[] = {
        {"many int keys", COL_TYPE_INT, 20000, 0, false},
        {"many string keys", COL_TYPE_STRING, 9000, 0, false},
        {"a key met twice", COL_TYPE_INT, 9000, 7000, false},
        {"escaped string keys", COL_TYPE_STRING, 6000, 0, true},
        {"fewer than split", COL_TYPE_INT, PK_MAP_LOAD_SPLIT_MIN - 1, 0, false},
        {"double keys: no tree", COL_TYPE_DOUBLE, 5000, 0, false},
    };
    for (const PkLoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TableSchema schema = key_schema(c.key_type);
        std::vector<VersionedRow*> rows;
        VersionedRow* chain = nullptr;
        for (size_t i = 0; i < c.rows; i++) {
            // Keys in no order: a multiplier walks them around.
            const size_t k = c.repeat_at && i + 1 == c.repeat_at ? 0 : (i * 7919) % c.rows;
            std::string key = std::to_string(k);
            if (c.key_type == COL_TYPE_DOUBLE) key += ".5";
            const std::string json =
                c.key_type == COL_TYPE_STRING
                    ? "{\"id\":\"" + std::string(c.escaped && i % 3 == 0 ? "\\u0061" : "a") + key + "\"}"
                    : "{\"id\":" + key + "}";
            if (c.key_type == COL_TYPE_STRING) key = "a" + key;
            rows.push_back(versioned_row_new(4, key.c_str(), json.c_str(), false));
            rows.back()->next = chain;
            chain = rows.back();
        }
        PkLatestMap one{}, all{};
        pk_map_init(&one);
        for (VersionedRow* r : rows) pk_map_update({&one, &schema, chain}, r);
        pk_map_load({&all, &schema, chain}, rows.data(), rows.size());
        EXPECT_TRUE(map_text(&one, &schema) == map_text(&all, &schema));
        EXPECT_EQ(all.entry_count, c.repeat_at ? c.rows - 1 : c.rows);
        pk_map_clear(&one);
        pk_map_clear(&all);
        for (VersionedRow* r : rows) versioned_row_free(r);
    }
}

namespace {

// Versions of int keys owned by the test, put at the head of a chain as a
// table holds them (newest first), with a model of the newest of each key.
struct ChainModel {
    std::vector<VersionedRow*> owned;
    VersionedRow* chain = nullptr;
    std::map<std::string, VersionedRow*> newest;
    uint64_t seq = 0;
    VersionedRow* add(int key) {
        const std::string k = std::to_string(key);
        VersionedRow* r = versioned_row_new(++seq, k.c_str(), ("{\"id\":" + k + "}").c_str(), 0);
        owned.push_back(r);
        r->next = chain;
        chain = r;
        newest[k] = r;
        return r;
    }
    ~ChainModel() {
        for (VersionedRow* r : owned) versioned_row_free(r);
    }
};

// Every key the map holds answers its own newest version, and every entry
// lies in exactly one of the map's stretches of entries.
void expect_answers_of_model(const PkLatestMap* m, const ChainModel& model) {
    for (const auto& [k, r] : model.newest) {
        VersionedRow* got = pk_map_get(m, k.c_str());
        if (got || pk_map_complete(m)) {
            ASSERT_EQ(got, r) << k;
        }
    }
    std::vector<std::pair<const PkLatestEntry*, size_t>> spans;
    pk_map_entry_spans(m, &spans);
    std::set<const PkLatestEntry*> in_spans;
    for (const auto& [first, count] : spans)
        for (size_t i = 0; i < count; i++) ASSERT_TRUE(in_spans.insert(first + i).second);
    uint64_t walked = 0;
    for (uint64_t b = 0; b < m->bucket_count; b++)
        for (const PkLatestEntry* e = pk_bucket_first(m, b); e; e = pk_bucket_next(m, e)) {
            ASSERT_EQ(e->hash % PK_MAP_BUCKETS, b);
            ASSERT_EQ(in_spans.count(e), 1u);
            ASSERT_EQ(model.newest.at(pk_entry_key(e)), e->row);
            ++walked;
        }
    EXPECT_EQ(walked, m->entry_count);
    EXPECT_EQ(in_spans.size(), m->entry_count);
}

}  // namespace

// Entries name each other by references into the map's directory of entry
// blocks: a load's block spans several chunks of references, the blocks
// carved after it take the chunks that follow, and the lookup table grows
// past the load's size while keys are added; every key still answers its
// newest version, in the walk order of the fixed buckets.
TEST(PkMapRefs, LoadThenAdditionsAcrossManyBlocksAndAGrowth) {
    const TableSchema schema = key_schema(COL_TYPE_INT);
    ChainModel model;
    std::vector<VersionedRow*> loaded;
    std::vector<std::string> first_seen;
    for (int i = 0; i < 3 * (int)PK_ENTRY_CHUNK + 100; i++) {
        loaded.push_back(model.add(i * 3));
        first_seen.push_back(std::to_string(i * 3));
    }
    PkLatestMap m{};
    pk_map_load({&m, &schema, model.chain}, loaded.data(), loaded.size());
    ASSERT_EQ(m.entry_count, loaded.size());
    const uint64_t slots_after_load = m.slot_count;
    int checked_mid_growth = 0;
    for (int i = 0; i < 60000; i++) {
        // New keys between and past the loaded ones, and newer versions of
        // loaded keys.
        const int key = i % 5 == 0 ? (i % 20000) * 3 : 3 * (int)loaded.size() + i;
        const bool fresh = !model.newest.count(std::to_string(key));
        VersionedRow* r = model.add(key);
        pk_map_update({&m, &schema, model.chain}, r);
        if (fresh) first_seen.push_back(versioned_row_key(r));
        if (m.old_slots && m.old_moved == m.old_slot_count / 2 && m.old_slot_count >= 16384) {
            expect_answers_of_model(&m, model);
            if (::testing::Test::HasFatalFailure()) break;
            ++checked_mid_growth;
        }
    }
    EXPECT_GT(m.slot_count, slots_after_load);
    EXPECT_GE(checked_mid_growth, 1);
    EXPECT_TRUE(pk_map_complete(&m));
    EXPECT_EQ(m.entry_count, model.newest.size());
    expect_answers_of_model(&m, model);
    std::vector<std::vector<std::string>> chains(PK_MAP_BUCKETS);
    for (const std::string& k : first_seen)
        chains[pk_hash_string(k.c_str()) % PK_MAP_BUCKETS].push_back(k);
    std::vector<std::string> want, got;
    for (auto& c : chains) want.insert(want.end(), c.rbegin(), c.rend());
    for (uint64_t b = 0; b < m.bucket_count; b++)
        for (const PkLatestEntry* e = pk_bucket_first(&m, b); e; e = pk_bucket_next(&m, e))
            got.push_back(pk_entry_key(e));
    EXPECT_TRUE(got == want);
    // The ordered tree, whose leaves hold references too, visits every key
    // in number order.
    ASSERT_TRUE(pk_order_map_usable(&m, &schema));
    std::vector<long> want_order, got_order;
    for (const auto& kv : model.newest) want_order.push_back(std::stol(kv.first));
    std::sort(want_order.begin(), want_order.end());
    pk_order_map_visit(&m, nullptr, 0, false, [&](PkLatestEntry* e) {
        EXPECT_EQ(e->row, model.newest.at(pk_entry_key(e)));
        got_order.push_back(std::stol(pk_entry_key(e)));
        return 0;
    });
    EXPECT_TRUE(got_order == want_order);
    pk_map_clear(&m);
}

// A map whose references are all handed out takes no more keys, marked
// incomplete so that a miss is settled from the chain; it never hands out a
// reference twice, so every key it holds answers its own version. The bound
// is lowered here to be reached with few keys.
TEST(PkMapRefs, AMapOutOfReferencesTakesNoMoreKeys) {
    struct Case {
        const char* what;
        uint64_t chunks;  // chunks a map may hand out, chunk 0 counted
        int keys;
        bool load;  // the keys loaded at once, else added one by one
        bool fits;  // all keys fit
    };
    const Case cases[] = {
        {"one by one, three blocks", 4, 500, false, false},
        {"a load that needs more chunks than there are", 2, 9000, true, false},
        {"a load that fits", 2, 8000, true, true},
    };
    const TableSchema schema = key_schema(COL_TYPE_INT);
    const uint64_t saved = g_pk_map_chunks_max;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_pk_map_chunks_max = c.chunks;
        ChainModel model;
        std::vector<VersionedRow*> rows;
        for (int i = 0; i < c.keys; i++) rows.push_back(model.add(i));
        PkLatestMap m{};
        if (c.load)
            pk_map_load({&m, &schema, model.chain}, rows.data(), rows.size());
        else
            for (VersionedRow* r : rows) pk_map_update({&m, &schema, model.chain}, r);
        EXPECT_EQ(pk_map_complete(&m), c.fits);
        EXPECT_EQ(m.entry_count == rows.size(), c.fits);
        pk_map_update({&m, &schema, model.chain}, model.add(c.keys));  // no chunk left for it
        EXPECT_FALSE(pk_map_complete(&m));
        EXPECT_LT(m.entry_count, model.newest.size());
        EXPECT_LE(m.dir_used, c.chunks);
        expect_answers_of_model(&m, model);
        // A key left out is found in the chain.
        const std::string last = std::to_string(model.seq - 1);
        uint64_t seq = 0;
        EXPECT_EQ(pk_map_get(&m, last.c_str()), nullptr);
        EXPECT_EQ(versioned_latest_json(&m, model.chain, last.c_str(), nullptr, &seq, nullptr), 0);
        EXPECT_EQ(seq, model.seq);
        pk_map_clear(&m);
    }
    g_pk_map_chunks_max = saved;
}
