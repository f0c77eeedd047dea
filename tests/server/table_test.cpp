// Tables: slots, protected names, ALTER TABLE with row rewrite, DROP TABLE
// with its directory, DROP INDEX and index owner search.
#include "storage/ddl/table_ddl.h"
#include "storage/table/table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/stats.h"
#include "storage/files/db_registry.h"
#include "storage/files/paths.h"
#include "storage/maps/row_version.h"
#include "storage/table/slot_holds.h"
#include "storage/table/table_maps.h"

namespace {

// Returns every slot to its never-used state so each test starts empty.
void reset_tables() {
    // Holds the registry's write lock while wiping; each slot's key map, index maps and version
    // chain are freed first, because the memset below would otherwise lose the pointers to them.
    RwWriteGuard g(&g_tables.lock);
    for (int i = 0; i < g_tables.count; ++i) {
        Table& t = g_tables.slots[i];
        pk_latest_map_clear(&t);
        sec_index_maps_clear_all(&t);
        while (t.rows) {
            VersionedRow* n = t.rows->next;
            versioned_row_free(t.rows);
            t.rows = n;
        }
        // The lock is destroyed before zeroing, so the zeroed bytes are the state a never-used
        // slot has.
        t.lock.destroy();
        memset(static_cast<void*>(&t), 0, sizeof t);
    }
    g_tables.count = 0;
    // The drop bookkeeping is cleared too, so no dropped slot from an earlier test is still
    // awaiting its free.
    memset(g_tables.dropped_as, 0, sizeof g_tables.dropped_as);
    memset(g_tables.rows_freed, 0, sizeof g_tables.rows_freed);
    g_tables.awaiting_free = 0;
    g_tables.awaiting_bytes = 0;
}

// Column types are plain ints cast to ColumnType; the first column is always made the primary key.
TableSchema schema_of(std::initializer_list<std::pair<const char*, int>> cols) {
    TableSchema s{};
    for (auto& c : cols) {
        ColumnDef& d = s.columns[s.column_count++];
        snprintf(d.name, sizeof d.name, "%s", c.first);
        d.type = static_cast<ColumnType>(c.second);
    }
    s.columns[0].is_primary_key = 1;
    snprintf(s.primary_key, sizeof s.primary_key, "%s", s.columns[0].name);
    return s;
}

// Pushes the version at the head of the chain, so the chain runs newest first; a null json makes a
// deletion marker.
void add_row(Table* t, uint64_t seq, const char* key, const char* json) {
    VersionedRow* r = versioned_row_new(seq, key, json, json == nullptr);
    r->next = t->rows;
    t->rows = r;
    // Only the table's own byte count is charged here; the global memory count is left to the
    // caller, as the drop test does with mem_add.
    t->row_memory_bytes += versioned_row_charge(r);
    // Points the key map at this version, so latest() reads it.
    pk_latest_map_update(t, r);
}

// Only appends the definition: no index maps are rebuilt and no lock is taken, so callers that
// need them hold the table lock themselves.
void add_index(Table* t, const char* name, const char* column) {
    IndexDef& d = t->indexes[t->index_count++];
    indexdef_init(&d);
    snprintf(d.name, sizeof d.name, "%s", name);
    snprintf(d.column, sizeof d.column, "%s", column);
    indexdef_ensure_defaults(&d);
}

std::string latest(Table* t, const char* key) {
    char* json = nullptr;
    // A null deleted pointer is passed; "" means the read failed or found no text.
    if (versioned_get_latest_json(t, key, &json, nullptr, nullptr) != 0 || !json) return "";
    std::string s = json;
    free(json);
    return s;
}

struct TableTest : ::testing::Test {
    std::string old_cwd, dir;
    char err[256] = "";
    void SetUp() override {
        // Resetting before entering the directory means slots left by any earlier test in this
        // process cannot change the slot numbers these tests expect.
        reset_tables();
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        char tmpl[] = "/tmp/kyrel_table_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ensure_parent_dirs();
    }
    void TearDown() override {
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        char e[256];
        remove_path_recursive(dir.c_str(), e, sizeof e);
        reset_tables();
    }
    // Returns the table's slot, or nullptr when creation failed, with err holding the reason.
    Table* create(const char* name, const TableSchema& s) {
        EXPECT_EQ(table_create(name, &s, err, sizeof err), 0) << err;
        int slot = table_find_index(name);
        return slot >= 0 ? &g_tables.slots[slot] : nullptr;
    }
};

TEST_F(TableTest, CreateAndSlotLimit) {
    TableSchema s = schema_of({{"id", 1}});
    // The name is trimmed and unquoted to "t", which the next line checks.
    Table* t = create(" \"t\" ", s);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->schema.name, "t");
    EXPECT_EQ(t->next_segment, 1u);
    // Names compare case-insensitively, so "T" clashes with "t".
    EXPECT_EQ(table_create("T", &s, err, sizeof err), -1);
    EXPECT_STREQ(err, "table already exists");
    // Frees slot 0; the loop then fills slots 1 to KYREL_MAX_TABLES - 1, so only the dropped slot
    // is left for "t" and "u" finds none.
    ASSERT_EQ(table_drop_internal("t", 0, err, sizeof err), 0);
    for (int i = 1; i < KYREL_MAX_TABLES; ++i)
        ASSERT_EQ(table_create(("t" + std::to_string(i)).c_str(), &s, err, sizeof err), 0);
    // The dropped slot goes to the next table once nobody can reach it.
    EXPECT_EQ(table_create("t", &s, err, sizeof err), 0) << err;
    EXPECT_EQ(table_find_index("t"), 0);
    EXPECT_EQ(table_create("u", &s, err, sizeof err), -1);
    EXPECT_STREQ(err, "too many tables");
}

// DROP TABLE gives the rows back, the versions, the key map and the index
// maps, and their share of the memory count, once no reader that found the
// table can reach them; its slot goes to a new table only then.
TEST_F(TableTest, DroppedTablesRowsAndSlotGoOnceNoReaderReachesThem) {
    TableSchema s = schema_of({{"id", 1}, {"x", 1}});
    Table* t = create("t", s);
    ASSERT_NE(t, nullptr);
    // Baseline before the rows; the same value must return once the dropped table is freed.
    const uint64_t before = mem_current();
    {
        RwWriteGuard g(&t->lock);
        add_index(t, "ix", "x");
        for (int i = 0; i < 1000; ++i) {
            const std::string key = std::to_string(i);
            const std::string row = "{\"id\":" + key + ",\"x\":" + key + "}";
            add_row(t, (uint64_t)i + 1, key.c_str(), row.c_str());
        }
        // add_row charges only the table's own count, so the total is added to the global count
        // here.
        mem_add((int64_t)t->row_memory_bytes);
    }
    // Fills every other slot, so a new table can only get slot 0 once the dropped table is freed.
    for (int i = 1; i < KYREL_MAX_TABLES; ++i)
        ASSERT_EQ(table_create(("f" + std::to_string(i)).c_str(), &s, err, sizeof err), 0);

    // A reader found the table before the drop: it still reads the rows.
    std::mutex mu;
    std::condition_variable cv;
    int stage = 0;
    // The reader takes a slot hold and keeps it until stage 2; stage 1 tells the main thread that
    // the hold is in place.
    std::thread reader([&] {
        TableSlotHold hold;
        std::unique_lock<std::mutex> l(mu);
        stage = 1;
        cv.notify_all();
        cv.wait(l, [&] { return stage == 2; });
    });
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return stage == 1; });
    }
    // The drop succeeds while the hold exists, but memory stays counted, the slot stays taken and
    // the rows stay readable through t.
    ASSERT_EQ(table_drop_internal("t", 0, err, sizeof err), 0) << err;
    EXPECT_GT(mem_current(), before);
    EXPECT_EQ(table_create("u", &s, err, sizeof err), -1);
    EXPECT_STREQ(err, "too many tables");
    {
        RwReadGuard g(&t->lock);
        EXPECT_NE(t->rows, nullptr);
    }
    {
        std::lock_guard<std::mutex> l(mu);
        stage = 2;
    }
    cv.notify_all();
    reader.join();
    // Once the reader has joined, the free pass reports a nonzero amount and the global count
    // returns to the baseline.
    EXPECT_GT(table_free_dropped(false), 0u);
    EXPECT_EQ(mem_current(), before);
    {
        RwReadGuard g(&t->lock);
        EXPECT_EQ(t->rows, nullptr);
        EXPECT_EQ(t->row_memory_bytes, 0u);
        // The key map's buckets and entry blocks are released, not just emptied.
        EXPECT_EQ(t->pk_map.buckets, nullptr);
        EXPECT_EQ(t->pk_map.entry_blocks, nullptr);
    }
    EXPECT_EQ(table_create("u", &s, err, sizeof err), 0) << err;
    EXPECT_EQ(table_find_index("u"), 0);
}

TEST_F(TableTest, ProtectedNames) {
    // The cases show the rule: any table in config_db, or the three system names either bare or
    // after a database prefix, in any case; an extra suffix such as "kyreldb_usersx" is not
    // protected.
    struct Case {
        const char* name;
        int prot;
    } cases[] = {
        {"config_db__anything", 1},
        {"CONFIG_DB__x", 1},
        {"kyreldb_users", 1},
        {"sales__KYRELDB_USER_ROLES", 1},
        {"a__kyreldb_stored_procedures", 1},
        {"sales__orders", 0},
        {"kyreldb_usersx", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table_is_protected_internal_name(c.name), c.prot) << c.name;
    // Creating a protected name is allowed here; only drop and alter are refused below.
    create("config_db__kyreldb_users", schema_of({{"username", 3}}));
    EXPECT_EQ(table_drop_internal("config_db__kyreldb_users", 0, err, sizeof err), -1);
    EXPECT_STREQ(err, "cannot drop system table");
    EXPECT_EQ(table_apply_alter("config_db__kyreldb_users", ALTER_OP_DROP_COLUMN, nullptr,
                                "username", nullptr, nullptr, 0, 0, err, sizeof err),
              -1);
    EXPECT_STREQ(err, "cannot alter system table");
}

TEST_F(TableTest, AlterRewritesNewestRows) {
    Table* t = create("sales__t", schema_of({{"id", 1}, {"a", 3}, {"b", 1}}));
    ASSERT_NE(t, nullptr);
    add_row(t, 1, "1", "{\"id\":1,\"a\":\"old\",\"b\":1}");
    // This newest version has its columns out of order plus an unknown "junk"; the rewrite puts
    // them in schema order and leaves junk out.
    add_row(t, 2, "1", "{\"b\":2,\"id\":1,\"a\":\"x\",\"junk\":9}");
    add_row(t, 3, "2", "{\"id\":2,\"b\":5}");
    // The chain is newest first, so two steps from the head is the seq 1 version.
    VersionedRow* old_version = t->rows->next->next;  // seq 1, kept as it was

    ColumnDef flag{};
    snprintf(flag.name, sizeof flag.name, "flag");
    flag.type = COL_TYPE_BOOL;
    flag.is_primary_key = 1;  // forced off
    // "TRUE" with the flag 1 is the default filled into the newest rows; the 0 after it is the
    // flag the replays below set to 1.
    ASSERT_EQ(table_apply_alter("sales__t", ALTER_OP_ADD_COLUMN, &flag, nullptr, nullptr, "TRUE", 1,
                                0, err, sizeof err),
              0)
        << err;
    EXPECT_EQ(t->schema.column_count, 4);
    EXPECT_EQ(t->schema.columns[3].is_primary_key, 0);
    EXPECT_EQ(latest(t, "1"), "{\"id\":1,\"a\":\"x\",\"b\":2,\"flag\":true}");
    // Key 2 never had "a", and the rewrite does not add it.
    EXPECT_EQ(latest(t, "2"), "{\"id\":2,\"b\":5,\"flag\":true}");
    std::string room;
    // Older versions keep their text; room serves as scratch space for the read.
    EXPECT_STREQ(versioned_row_text(old_version, &room), "{\"id\":1,\"a\":\"old\",\"b\":1}");

    ASSERT_EQ(table_apply_alter("sales__t", ALTER_OP_RENAME_COLUMN, nullptr, "a", "c", nullptr, 0,
                                0, err, sizeof err),
              0)
        << err;
    EXPECT_EQ(latest(t, "1"), "{\"id\":1,\"c\":\"x\",\"b\":2,\"flag\":true}");
    // Column names match case-insensitively, so "B" drops b.
    ASSERT_EQ(table_apply_alter("sales__t", ALTER_OP_DROP_COLUMN, nullptr, "B", nullptr, nullptr, 0,
                                0, err, sizeof err),
              0)
        << err;
    EXPECT_EQ(latest(t, "1"), "{\"id\":1,\"c\":\"x\",\"flag\":true}");

    uint64_t sum = 0;
    for (VersionedRow* r = t->rows; r; r = r->next) sum += versioned_row_charge(r);
    // After three rewrites the table's byte count still equals the sum of its versions' charges.
    EXPECT_EQ(t->row_memory_bytes, sum);

    // Replays of changes already applied succeed without change.
    EXPECT_EQ(table_apply_alter("sales__t", ALTER_OP_ADD_COLUMN, &flag, nullptr, nullptr, nullptr,
                                0, 1, err, sizeof err),
              0);
    EXPECT_EQ(table_apply_alter("sales__t", ALTER_OP_RENAME_COLUMN, nullptr, "a", "c", nullptr, 0,
                                1, err, sizeof err),
              0);
    EXPECT_EQ(table_apply_alter("sales__t", ALTER_OP_DROP_COLUMN, nullptr, "b", nullptr, nullptr, 0,
                                1, err, sizeof err),
              0);
    EXPECT_EQ(table_apply_alter("nope", ALTER_OP_DROP_COLUMN, nullptr, "b", nullptr, nullptr, 0, 1,
                                err, sizeof err),
              0);
    // The count is still three: id, c and flag.
    EXPECT_EQ(t->schema.column_count, 3);
}

TEST_F(TableTest, AlterErrors) {
    Table* t = create("t", schema_of({{"id", 1}, {"a", 3}, {"n", 1}}));
    ASSERT_NE(t, nullptr);
    add_index(t, "ix_n", "n");
    // The row lacks n, so dropping or renaming n fails only because ix_n uses it.
    add_row(t, 1, "1", "{\"id\":1,\"a\":\"x\"}");
    ColumnDef dup{};
    // "A" clashes with the existing "a" because names compare case-insensitively.
    snprintf(dup.name, sizeof dup.name, "A");
    ColumnDef bad_default{};
    snprintf(bad_default.name, sizeof bad_default.name, "z");
    bad_default.type = COL_TYPE_INT;
    struct Case {
        int op;
        const ColumnDef* added;
        const char *from, *to, *deflt;
        const char* msg;
    } cases[] = {
        {ALTER_OP_ADD_COLUMN, &dup, nullptr, nullptr, nullptr, "column already exists"},
        {ALTER_OP_DROP_COLUMN, nullptr, "missing", nullptr, nullptr, "column not found"},
        {ALTER_OP_DROP_COLUMN, nullptr, "ID", nullptr, nullptr, "cannot drop primary key column"},
        {ALTER_OP_DROP_COLUMN, nullptr, "n", nullptr, nullptr,
         "cannot drop column used by an index"},
        {ALTER_OP_RENAME_COLUMN, nullptr, "missing", "q", nullptr, "column not found"},
        {ALTER_OP_RENAME_COLUMN, nullptr, "a", "N", nullptr, "target column already exists"},
        {ALTER_OP_RENAME_COLUMN, nullptr, "id", "q", nullptr, "cannot rename primary key column"},
        {ALTER_OP_RENAME_COLUMN, nullptr, "n", "q", nullptr,
         "cannot rename column used by an index"},
        {9, nullptr, nullptr, nullptr, nullptr, "unsupported ALTER TABLE operation"},
        {ALTER_OP_ADD_COLUMN, &bad_default, nullptr, nullptr, "abc",
         "bad value type for column 'z'"},
    };
    for (const auto& c : cases) {
        err[0] = '\0';
        // The has-default flag follows deflt, so only the case that gives one checks the default's
        // type.
        EXPECT_EQ(table_apply_alter("t", c.op, c.added, c.from, c.to, c.deflt, c.deflt != nullptr,
                                    0, err, sizeof err),
                  -1)
            << c.msg;
        EXPECT_STREQ(err, c.msg);
    }
    // No failed case left a column behind.
    EXPECT_EQ(t->schema.column_count, 3);  // nothing installed by a failure
    EXPECT_EQ(table_apply_alter("nope", ALTER_OP_DROP_COLUMN, nullptr, "a", nullptr, nullptr, 0, 0,
                                err, sizeof err),
              -1);
    EXPECT_STREQ(err, "table not found");
    ColumnDef extra{};
    // Starting from three columns, this fills the table up to KYREL_MAX_COLUMNS, so the next add
    // is one too many.
    for (int i = 3; i < KYREL_MAX_COLUMNS; ++i) {
        snprintf(extra.name, sizeof extra.name, "c%d", i);
        ASSERT_EQ(table_apply_alter("t", ALTER_OP_ADD_COLUMN, &extra, nullptr, nullptr, nullptr, 0,
                                    0, err, sizeof err),
                  0)
            << err;
    }
    snprintf(extra.name, sizeof extra.name, "c_last");
    EXPECT_EQ(table_apply_alter("t", ALTER_OP_ADD_COLUMN, &extra, nullptr, nullptr, nullptr, 0, 0,
                                err, sizeof err),
              -1);
    EXPECT_STREQ(err, "too many columns");
}

// The drop itself keeps the files (the catalog is saved first); removing
// them is the separate last step.
TEST_F(TableTest, DropTableRemovesDirectory) {
    Table* t = create("sales__orders", schema_of({{"id", 1}}));
    ASSERT_NE(t, nullptr);
    char tdir[512];
    table_dir_path("sales__orders", tdir, sizeof tdir);
    // The directories and a manifest are made here so that there is something for the remove step
    // to delete.
    ensure_database_storage_dirs("sales");
    ensure_dir(tdir);
    std::ofstream(std::string(tdir) + "/manifest.meta") << "x\n";
    // The mixed-case name still finds the table.
    ASSERT_EQ(table_drop_internal("SALES__orders", 0, err, sizeof err), 0) << err;
    struct stat st;
    EXPECT_EQ(stat(tdir, &st), 0);
    ASSERT_EQ(table_remove_files("sales__orders", err, sizeof err), 0) << err;
    EXPECT_NE(stat(tdir, &st), 0);
    // Only the table's directory goes; the database's tables directory stays.
    EXPECT_EQ(stat(KYREL_DATABASES_DIR "/sales/tables", &st), 0);  // only the table's own dir
    EXPECT_EQ(table_find_index("sales__orders"), -1);
    // With the third argument set, a missing table gives 1 instead of -1 and an error.
    EXPECT_EQ(table_drop_internal("sales__orders", 1, err, sizeof err), 1);
    EXPECT_EQ(table_drop_internal("sales__orders", 0, err, sizeof err), -1);
    EXPECT_STREQ(err, "table not found");
    // A table whose directory never existed drops cleanly.
    create("t2", schema_of({{"id", 1}}));
    err[0] = '\0';
    // The drop writes nothing into err when no directory exists.
    EXPECT_EQ(table_drop_internal("t2", 0, err, sizeof err), 0);
    EXPECT_STREQ(err, "");
}

TEST_F(TableTest, DropIndexAndOwnerSearch) {
    Table* a = create("sales__a", schema_of({{"id", 1}, {"x", 1}, {"y", 1}}));
    Table* b = create("sales__b", schema_of({{"id", 1}, {"x", 1}}));
    create("other__c", schema_of({{"id", 1}, {"x", 1}}));
    add_index(a, "ix_x", "x");
    add_index(a, "ix_y", "y");
    add_index(b, "ix_x", "x");
    add_index(&g_tables.slots[table_find_index("other__c")], "only_c", "x");
    // Puts key "1" under value "7" in ix_y's map, slot 1, to check that the entry survives the
    // index shifting down.
    ASSERT_EQ(sec_index_map_set(&a->sec_maps[1], "1", "7"), 0);

    char out[KYREL_INTERNAL_NAME_SIZE];
    // "IX_X" matches ix_x on both sales tables; the empty table name counts as none given.
    EXPECT_EQ(resolve_index_target_db("sales", "IX_X", "", out, sizeof out, err, sizeof err), -1);
    EXPECT_STREQ(err, "index name is ambiguous; use DROP INDEX name ON table");
    // other__c is in another database, so its index is not found from "sales".
    EXPECT_EQ(resolve_index_target_db("sales", "only_c", nullptr, out, sizeof out, err, sizeof err),
              -1);
    EXPECT_STREQ(err, "index not found");
    ASSERT_EQ(resolve_index_target_db("sales", "ix_y", nullptr, out, sizeof out, err, sizeof err),
              0);
    EXPECT_STREQ(out, "sales__a");
    // With a table name given, the index name is not looked up.
    ASSERT_EQ(resolve_index_target_db("sales", "whatever", "b", out, sizeof out, err, sizeof err),
              0);
    EXPECT_STREQ(out, "sales__b");
    // A buffer of 4 cannot hold "sales__a", so the call fails instead of truncating.
    EXPECT_EQ(resolve_index_target_db("sales", "ix_y", nullptr, out, 4, err, sizeof err), -1);
    EXPECT_STREQ(err, "table name too long");

    char tdir[512];
    table_dir_path("sales__a", tdir, sizeof tdir);
    ensure_database_storage_dirs("sales");
    ensure_dir(tdir);
    std::string idx = std::string(tdir) + "/ix_x.idx";
    std::ofstream(idx) << "log\n";
    int skipped = -1;
    // Dropping compacts the list: ix_y moves to position 0 along with its map, and the vacated map
    // at 1 is disabled.
    ASSERT_EQ(table_drop_index_internal("sales__a", "IX_X", 0, &skipped, err, sizeof err), 0)
        << err;
    EXPECT_EQ(skipped, 0);
    EXPECT_NE(access(idx.c_str(), F_OK), 0);
    ASSERT_EQ(a->index_count, 1);
    EXPECT_STREQ(a->indexes[0].name, "ix_y");
    EXPECT_EQ(sec_index_find_value_entry(&a->sec_maps[0], "7")->keys->key, std::string("1"));
    EXPECT_EQ(a->sec_maps[1].enabled, 0u);
    // With the flag set, a missing index returns 0 and reports that it was skipped.
    EXPECT_EQ(table_drop_index_internal("sales__a", "ix_x", 1, &skipped, err, sizeof err), 0);
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(table_drop_index_internal("sales__a", "ix_x", 0, &skipped, err, sizeof err), -1);
    EXPECT_STREQ(err, "index not found");
    // The column check ignores case; x is no longer used by any index after the drop.
    EXPECT_EQ(table_index_uses_column(a, "Y"), 1);
    EXPECT_EQ(table_index_uses_column(a, "x"), 0);
}

TEST_F(TableTest, RemovePathRecursive) {
    ASSERT_EQ(mkdir("tree", 0755), 0);
    ASSERT_EQ(mkdir("tree/sub", 0755), 0);
    std::ofstream("tree/sub/f") << "1";
    std::ofstream("outside") << "keep";
    // The link points outside the tree; removal must delete the link itself and leave its target.
    ASSERT_EQ(symlink("../outside", "tree/link"), 0);
    EXPECT_EQ(remove_path_recursive("tree", err, sizeof err), 0) << err;
    EXPECT_NE(access("tree", F_OK), 0);
    EXPECT_EQ(access("outside", F_OK), 0);  // links are not followed
    // A missing path and an empty path both count as success.
    EXPECT_EQ(remove_path_recursive("missing", err, sizeof err), 0);
    EXPECT_EQ(remove_path_recursive("", err, sizeof err), 0);
}

}  // namespace
