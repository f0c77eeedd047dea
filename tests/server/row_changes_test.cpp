// Row changes: puts, batch inserts with their WAL batch, deletes and updates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wal_log_bytes.h"
#include "base/stats.h"
#include "exec/row_change.h"
#include "storage/files/paths.h"
#include "storage/files/row_changes.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"
#include "table_fixture.h"

namespace {

// Fixture over a three-column table whose id column the tests treat as the primary key. The
// helpers read the newest version of a key, count every stored version, apply a batch with
// consecutive sequence numbers, and measure the WAL file.
class RowChangesTest : public TableFixture {
  protected:
    void SetUp() override {
        TableFixture::SetUp();
        t_ = make_table({{"id", COL_TYPE_STRING, true},
                         {"name", COL_TYPE_STRING, false},
                         {"n", COL_TYPE_INT, false}},
                        &name_);
        ASSERT_NE(t_, nullptr);
    }
    std::string latest(const char* key, int* deleted = nullptr, uint64_t* seq = nullptr) {
        RwReadGuard g(&t_->lock);
        char* json = nullptr;
        int del = 0;
        if (versioned_get_latest_json(t_, key, &json, seq, &del) != 0) return "<none>";
        if (deleted) *deleted = del;
        std::string out = json ? json : "<tombstone>";
        free(json);
        return out;
    }
    // Counts every node on t_->rows, tombstones and superseded versions included, so two puts of
    // one key count 2.
    int chain_length() {
        RwReadGuard g(&t_->lock);
        int n = 0;
        for (VersionedRow* r = t_->rows; r; r = r->next) n++;
        return n;
    }
    // Sequence numbers run from first_seq upward, one per row. For example, first_seq 100 with
    // three rows gives 100, 101 and 102. The vectors' buffers stay valid for the whole call.
    int batch(std::vector<const char*> rows, std::vector<const char*> keys, uint64_t first_seq) {
        std::vector<uint64_t> seqs;
        for (size_t i = 0; i < rows.size(); i++) seqs.push_back(first_seq + i);
        return table_apply_insert_batch_with_wal(name_.c_str(), rows.data(), keys.data(),
                                                 seqs.data(), (int)rows.size(), err_, sizeof err_);
    }
    // Size in bytes of the default database's WAL file, read whole on each call.
    uint64_t wal_size() {
        return kyrel_test::log_bytes("kyreldb_data/databases/default/main.wal").size();
    }
    Table* t_ = nullptr;
    std::string name_;
};

// Two puts on the same live key keep both versions: the chain grows to 2 and the newest carries
// seq 2. A put to an unknown table, or a row without the id member, returns -1 and says why in
// err_.
TEST_F(RowChangesTest, PutOnLiveKeyAddsNewerVersion) {
    ASSERT_EQ(table_apply_insert(name_.c_str(), 1, "{\"id\":\"a\",\"n\":1}", err_, sizeof err_), 0)
        << err_;
    ASSERT_EQ(table_apply_insert(name_.c_str(), 2, "{\"id\":\"a\",\"n\":2}", err_, sizeof err_), 0);
    EXPECT_EQ(chain_length(), 2);
    uint64_t seq = 0;
    EXPECT_EQ(latest("a", nullptr, &seq), "{\"id\":\"a\",\"n\":2}");
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(table_apply_insert("missing", 3, "{\"id\":\"a\"}", err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "table not found");
    EXPECT_EQ(table_apply_insert(name_.c_str(), 3, "{\"n\":1}", err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "missing primary key");
}

// A 2100-byte key is refused outright and leaves no version, rather than being shortened to fit.
TEST_F(RowChangesTest, OverlongKeyIsRefusedNotCut) {
    std::string k1(2100, 'k');
    std::string row = "{\"id\":\"" + k1 + "\"}";
    EXPECT_EQ(table_apply_insert(name_.c_str(), 1, row.c_str(), err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "primary key too long");
    EXPECT_EQ(chain_length(), 0);
}

// Deleting a key that was never inserted still succeeds and stores a tombstone. Its memory charge
// equals versioned_row_mem_size with no text, and the key no longer counts as live.
TEST_F(RowChangesTest, DeleteRecordsTombstoneAndChargesMemory) {
    uint64_t before = t_->row_memory_bytes;
    ASSERT_EQ(table_apply_delete(name_.c_str(), 5, "ghost", err_, sizeof err_), 0);
    EXPECT_EQ(t_->row_memory_bytes - before, versioned_row_mem_size("ghost", nullptr));
    int deleted = 0;
    EXPECT_EQ(latest("ghost", &deleted), "<tombstone>");
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(table_key_exists_live(name_.c_str(), "ghost"), 0);
}

// The row is inserted with members in the order n, id, name, yet every later read shows id, name,
// n. An update therefore rewrites the row in schema column order.
TEST_F(RowChangesTest, UpdateMergesAndGuardsThePrimaryKey) {
    ASSERT_EQ(table_apply_insert(name_.c_str(), 1, "{\"n\":1,\"id\":\"a\",\"name\":\"x\"}", err_,
                                 sizeof err_),
              0);
    // Each case updates one column of row "a" and gives the expected return code, error text and
    // newest row. An unknown column returns 0 with the row text unchanged. Setting id to its
    // current value passes, while changing it is refused.
    struct Case {
        const char* col;
        const char* val;
        int rc;
        const char* msg;
        const char* row_after;
    } cases[] = {
        {"name", "\"y\"", 0, "", "{\"id\":\"a\",\"name\":\"y\",\"n\":1}"},
        {"id", "\"a\"", 0, "", "{\"id\":\"a\",\"name\":\"y\",\"n\":1}"},
        {"id", "\"b\"", -1, "primary key update not supported",
         "{\"id\":\"a\",\"name\":\"y\",\"n\":1}"},
        {"nosuch", "1", 0, "", "{\"id\":\"a\",\"name\":\"y\",\"n\":1}"},
        {"n", "\"x\"", -1, "bad value type for column 'n'",
         "{\"id\":\"a\",\"name\":\"y\",\"n\":1}"},
    };
    // Cases take sequence numbers 10 through 14, one each, whether or not they succeed.
    uint64_t seq = 10;
    for (const Case& c : cases) {
        int versions = chain_length();
        const char* names[] = {c.col};
        const char* vals[] = {c.val};
        // Cleared so that a successful case can be checked against an empty message.
        err_[0] = '\0';
        EXPECT_EQ(table_apply_update(name_.c_str(), seq++, "a", names, vals, 1, err_, sizeof err_),
                  c.rc)
            << c.col << "=" << c.val;
        EXPECT_STREQ(err_, c.msg);
        EXPECT_EQ(latest("a"), c.row_after);
        // Only a successful update adds a version, including the no-op "nosuch" case.
        EXPECT_EQ(chain_length(), versions + (c.rc == 0 ? 1 : 0));
    }
    const char* names[] = {"name"};
    const char* vals[] = {"\"z\""};
    // Updating a key that was never stored, or whose newest version is a tombstone, both report
    // "row not found".
    EXPECT_EQ(table_apply_update(name_.c_str(), 20, "zz", names, vals, 1, err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "row not found");
    ASSERT_EQ(table_apply_delete(name_.c_str(), 21, "a", err_, sizeof err_), 0);
    EXPECT_EQ(table_apply_update(name_.c_str(), 22, "a", names, vals, 1, err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "row not found");
}

// A batch of three rows makes three WAL appends, and the bytes counted in the stats equal the
// whole WAL file.
TEST_F(RowChangesTest, BatchInsertLogsOneRunAndLinksInOrder) {
    ServerStats before, after;
    stats_snapshot(&before);
    ASSERT_EQ(batch({"{\"id\":\"a\"}", "{\"id\":\"b\"}", "{\"id\":\"c\"}"}, {"a", "b", "c"}, 100),
              0)
        << err_;
    stats_snapshot(&after);
    EXPECT_EQ(after.wal_appends - before.wal_appends, 3);
    EXPECT_EQ((uint64_t)(after.wal_bytes - before.wal_bytes), wal_size());
    // Each record is 32 bytes plus the table name plus one byte plus the row text, and {"id":"a"}
    // is 10 bytes. With a 5-byte table name that is 48 per record, 144 in all.
    EXPECT_EQ(wal_size(), 3 * (32u + name_.size() + 1 + 10));
    EXPECT_EQ(chain_length(), 3);
    EXPECT_STREQ(versioned_row_key(t_->rows), "c");  // input order: the last row is the newest
    uint64_t seq = 0;
    // "b" is the second row, so it gets first_seq + 1 = 101.
    latest("b", nullptr, &seq);
    EXPECT_EQ(seq, 101u);
}

TEST_F(RowChangesTest, BatchRefusalsWriteNothing) {
    ASSERT_EQ(batch({"{\"id\":\"a\"}"}, {"a"}, 1), 0);
    uint64_t wal = wal_size();
    int versions = chain_length();

    // Refused because "a" already has a live version.
    EXPECT_EQ(batch({"{\"id\":\"a\"}"}, {"a"}, 2), -1);
    EXPECT_STREQ(err_, "duplicate primary key");

    std::vector<std::string> texts;
    std::vector<const char*> rows, keys;
    // Keys "0" to "199", except index 150 is "7" and repeats index 7. The rows are "{}", so the
    // duplicate is found through the separate key array.
    for (int i = 0; i < 200; i++) texts.push_back(std::to_string(i == 150 ? 7 : i));
    for (auto& s : texts) {
        keys.push_back(s.c_str());
        rows.push_back("{}");
    }
    EXPECT_EQ(batch(rows, keys, 10), -1);
    EXPECT_STREQ(err_, "duplicate primary key in batch");

    // Null arrays with a nonzero count are refused before anything is read.
    EXPECT_EQ(table_apply_insert_batch_with_wal(name_.c_str(), nullptr, nullptr, nullptr, 1, err_,
                                                sizeof err_),
              -1);
    EXPECT_STREQ(err_, "invalid insert batch");
    // None of the three refusals wrote a WAL record or a version.
    EXPECT_EQ(wal_size(), wal);
    EXPECT_EQ(chain_length(), versions);

    // A key whose newest version is a tombstone may be inserted again.
    ASSERT_EQ(table_apply_delete(name_.c_str(), 300, "a", err_, sizeof err_), 0);
    // Once the newest version of "a" is a tombstone, the same key can be inserted again.
    EXPECT_EQ(batch({"{\"id\":\"a\",\"n\":2}"}, {"a"}, 301), 0) << err_;
    EXPECT_EQ(latest("a"), "{\"id\":\"a\",\"n\":2}");
}

TEST_F(RowChangesTest, BatchUniqueViolationWritesNothing) {
    // The final true makes ux_name unique on the name column.
    add_index(t_, "ux_name", {"name"}, true);
    ASSERT_EQ(batch({"{\"id\":\"a\",\"name\":\"x\"}"}, {"a"}, 1), 0);
    uint64_t wal = wal_size();
    // Clashes with a row already stored. The next call clashes between two rows of the same batch
    // and gets a distinct message.
    EXPECT_EQ(batch({"{\"id\":\"b\",\"name\":\"x\"}"}, {"b"}, 2), -1);
    EXPECT_STREQ(err_, "unique index 'ux_name' violation");
    EXPECT_EQ(
        batch({"{\"id\":\"c\",\"name\":\"y\"}", "{\"id\":\"d\",\"name\":\"y\"}"}, {"c", "d"}, 3),
        -1);
    EXPECT_STREQ(err_, "unique index 'ux_name' violation in batch");
    EXPECT_EQ(wal_size(), wal);
    // The batch's rows reach the index maps.
    ASSERT_EQ(batch({"{\"id\":\"e\",\"name\":\"z\"}"}, {"e"}, 5), 0);
    // Refused because the batch just above put "z" into the unique index, so batch inserts update
    // the index maps too.
    EXPECT_EQ(
        table_apply_insert(name_.c_str(), 6, "{\"id\":\"f\",\"name\":\"z\"}", err_, sizeof err_),
        -1);
    EXPECT_STREQ(err_, "unique index 'ux_name' violation");
}

// A prepared change hands out its rows' texts for as long as it holds its
// versions: after the texts it was made from are gone and the change itself
// has been moved (as a group keeps it until its log is written). Short rows
// are in the cases, a text kept inside a moved string's own bytes moving away.
TEST_F(RowChangesTest, RowTextsLastAsLongAsThePreparedChange) {
    // Live rows for the Update and Delete cases to change.
    ASSERT_EQ(table_apply_insert(name_.c_str(), 1, "{\"id\":\"u\"}", err_, sizeof err_), 0);
    ASSERT_EQ(table_apply_insert(name_.c_str(), 2, "{\"id\":\"v\",\"n\":1}", err_, sizeof err_), 0);
    const std::vector<std::string> rows = {"{\"id\":\"a\"}",
                                           "{\"id\":\"b\",\"name\":\"a longer row text\"}"};
    const std::vector<std::string> keys = {"a", "b"};
    // Selects which row_change_prepare_* entry point builds the change.
    enum Form { Rows, Versions, VersionsWithPrework, Update, Delete };
    struct Case {
        Form form;
        const char* key;                // Update, Delete
        std::vector<std::string> want;  // "<tombstone>" for none
    } cases[] = {
        {Rows, nullptr, rows},
        {Versions, nullptr, rows},
        {VersionsWithPrework, nullptr, rows},
        {Update, "u", {"{\"id\":\"u\"}"}},
        {Update, "v", {"{\"id\":\"v\",\"name\":\"x\",\"n\":1}"}},
        {Delete, "v", {"<tombstone>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "form " << c.form << " " << (c.key ? c.key : ""));
        // The sources are copies, overwritten once the change is prepared.
        std::vector<std::string> texts = rows, key_texts = keys;
        std::vector<const char*> row_ptrs, key_ptrs;
        for (size_t i = 0; i < texts.size(); i++) {
            row_ptrs.push_back(texts[i].c_str());
            key_ptrs.push_back(key_texts[i].c_str());
        }
        std::vector<VersionedRow*> versions;
        for (size_t i = 0; i < texts.size(); i++)
            versions.push_back(versioned_row_new(0, key_ptrs[i], row_ptrs[i], 0));
        RowChange first;
        int rc = -1;
        const char* names[] = {"name"};
        const char* vals[] = {"\"x\""};
        switch (c.form) {
        case Rows:
            rc = row_change_prepare_rows(t_, row_ptrs.data(), key_ptrs.data(), 2, ROW_CHECK_ALL,
                                         &first, err_, sizeof err_);
            break;
        case Versions:
            rc = row_change_prepare_versions(t_, versions.data(), 2, ROW_CHECK_ALL, &first, err_,
                                             sizeof err_);
            // Ownership has passed to the change, so the loop below must not free these.
            versions.clear();  // taken over
            break;
        case VersionsWithPrework: {
            RowPrework prework;
            // Precomputes per-version work from the schema, the indexes and the current shapes
            // generation. The change then reuses it instead of computing it itself.
            row_prework_compute(&t_->schema, t_->indexes, 0, table_shapes_generation(),
                                versions.data(), 2, &prework);
            ASSERT_EQ(prework.texts.size(), 2u);
            rc = row_change_prepare_versions(t_, versions.data(), 2, ROW_CHECK_ALL, &first, err_,
                                             sizeof err_, &prework);
            versions.clear();
            break;
        }
        case Update:
            // For "u" the column count is 0, so the row is rewritten unchanged. For "v" name is
            // set, giving id, name, n.
            rc = row_change_prepare_update(t_, c.key, names, vals, c.key[0] == 'u' ? 0 : 1,
                                           ROW_CHECK_ALL, &first, err_, sizeof err_);
            break;
        case Delete: rc = row_change_prepare_delete(t_, c.key, &first, err_, sizeof err_); break;
        }
        for (VersionedRow* v : versions) versioned_row_free(v);
        ASSERT_EQ(rc, 0) << err_;
        // Same-length overwrites, so any pointer the change kept into these buffers would read
        // '#'.
        for (std::string& s : texts) s.assign(s.size(), '#');
        for (std::string& s : key_texts) s.assign(s.size(), '#');
        // Moved twice: into a vector, and along when the vector grows.
        std::vector<RowChange> held;
        // Capacity 1 is filled by push_back, so emplace_back reallocates and moves the change a
        // second time. Short texts held inside a string's own bytes move along with it.
        held.reserve(1);
        held.push_back(std::move(first));
        held.emplace_back();
        const RowChange& moved = held[0];
        // Two rows for the batch forms, one for Update and Delete.
        ASSERT_EQ(moved.count(), (int)c.want.size());
        for (int i = 0; i < moved.count(); i++) {
            const char* row = moved.row(i);
            EXPECT_EQ(row ? std::string(row) : "<tombstone>", c.want[(size_t)i]) << "row " << i;
            // Keys must match the originals, not the overwritten copies.
            EXPECT_STREQ(moved.key(i), c.key ? c.key : keys[(size_t)i].c_str());
        }
    }
}

}  // namespace
