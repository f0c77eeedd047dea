// Database registry: databases.meta load/save, creation rules and internal
// table names.  Each test runs in a fresh temporary working directory.
#include "storage/files/db_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/ddl/table_ddl.h"
#include "storage/files/file_check.h"
#include "storage/files/paths.h"
#include "storage/table/table.h"

namespace {

// Every test here runs inside a new mkdtemp directory that becomes the working directory.
// ensure_parent_dirs() runs only after the chdir, so anything it creates relative to the working
// directory lands in the fresh directory and no test sees another's databases.meta.
struct RegistryTest : ::testing::Test {
    std::string old_cwd, dir;
    void SetUp() override {
        // The starting directory is saved so TearDown can return to it before the temporary tree
        // is deleted.
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        char tmpl[] = "/tmp/kyrel_registry_XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl holds the real directory name
        // afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ensure_parent_dirs();
    }
    void TearDown() override {
        char err[256];
        // Leave the directory before removing it, so later tests do not start from a deleted
        // working directory.
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        // A removal failure is not checked; err is filled and then ignored.
        remove_path_recursive(dir.c_str(), err, sizeof err);
    }
    // Reads the whole databases.meta as text; a missing file gives an empty string.
    static std::string meta() {
        std::ifstream f(KYREL_DATA_ROOT "/databases.meta");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Truncates and replaces the file, so each test can plant exactly the bytes it wants loaded.
    static void write_meta(const std::string& text) {
        std::ofstream f(KYREL_DATA_ROOT "/databases.meta");
        f << text;
    }
};

TEST_F(RegistryTest, FreshDirectoryAndExistingList) {
    char err[256] = "";
    // With no file present, load writes the two built-in databases as a sealed list.
    ASSERT_EQ(databases_load(err, sizeof err), 0) << err;
    EXPECT_EQ(meta(), meta_text_sealed("default\nconfig_db\n"));

    // Surrounding spaces and the blank line are dropped on load. bad__name contains the "__"
    // separator that database_create refuses.
    write_meta("  sales \n\nbad__name\n");
    ASSERT_EQ(databases_load(err, sizeof err), 0) << err;
    // Stored names keep loading even when a client could not create them now.
    EXPECT_EQ(meta(), meta_text_sealed("sales\nbad__name\ndefault\nconfig_db\n"));
    // Four entries: the two stored names first, then the built-ins default and config_db appended
    // after them.
    EXPECT_EQ(g_databases.count, 4);
    struct stat st;
    // Loading also creates the on-disk tables directory for each listed database.
    EXPECT_EQ(stat(KYREL_DATABASES_DIR "/sales/tables", &st), 0);
    EXPECT_NE(access(KYREL_DATA_ROOT "/databases.meta.tmp", F_OK), 0);  // temp file renamed

    // A list that says nothing new is not written again (a full disk must
    // still open): the file keeps its inode.
    struct stat before, after;
    // A rewrite through a temp file and rename would give the file a new inode, so an unchanged
    // inode shows that no write happened.
    ASSERT_EQ(stat(KYREL_DATA_ROOT "/databases.meta", &before), 0);
    ASSERT_EQ(databases_load(err, sizeof err), 0) << err;
    ASSERT_EQ(database_create_if_missing("sales", err, sizeof err), 0) << err;
    ASSERT_EQ(stat(KYREL_DATA_ROOT "/databases.meta", &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// Skipping a name would hide that database's tables: a damaged list is
// refused with the file's name and what is wrong.
TEST_F(RegistryTest, DamagedListIsRefusedWithItsName) {
    // Each text is planted as the whole file. what is a fragment that the error must contain.
    const struct {
        const char* text;
        const char* what;
    } cases[] = {
        {"", "is empty"},
        {"sales\ndefau", "cut short"},
        {"sales\nSALES\n", "line 2: database SALES is listed twice"},
        {"sales\nabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnop\n",
         "line 2: "},  // longer than a name may be
    };
    // The file is rewritten before every case because a refused load must leave it byte for byte
    // as planted.
    for (const auto& c : cases) {
        write_meta(c.text);
        char err[256] = "";
        EXPECT_EQ(databases_load(err, sizeof err), -1) << c.text;
        EXPECT_NE(strstr(err, "databases.meta: "), nullptr) << err;
        EXPECT_NE(strstr(err, c.what), nullptr) << c.text << " -> " << err;
        EXPECT_EQ(meta(), c.text);  // left as it was
    }
}

TEST_F(RegistryTest, UnreadableFileIsAnErrorNotAReset) {
    char err[256] = "";
    // A directory at the file's path makes the name exist but be unreadable as a file. Load must
    // fail rather than treat it as missing and write a fresh list.
    ASSERT_EQ(mkdir(KYREL_DATA_ROOT "/databases.meta", 0755), 0);  // exists, cannot be read
    EXPECT_EQ(databases_load(err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("databases.meta"), std::string::npos) << err;
}

TEST_F(RegistryTest, CreateRules) {
    char err[256] = "";
    ASSERT_EQ(databases_load(err, sizeof err), 0);
    ASSERT_EQ(database_create("sales", err, sizeof err), 0) << err;
    // Lookups ignore case, so "Sales" finds "sales", and creating "SALES" counts as a duplicate.
    EXPECT_EQ(database_exists("Sales"), 1);
    EXPECT_EQ(database_create("SALES", err, sizeof err), -1);
    EXPECT_STREQ(err, "database already exists");
    // "x__y" is refused because "__" is the separator between database and table in internal table
    // names. ".." is refused as well.
    EXPECT_EQ(database_create("x__y", err, sizeof err), -1);
    EXPECT_STREQ(err, "invalid database name");
    EXPECT_EQ(database_create("..", err, sizeof err), -1);
    EXPECT_STREQ(err, "invalid database name");
    // create_if_missing returns 0 for an existing name and leaves the list as it was. The list
    // keeps the built-ins first, then sales.
    EXPECT_EQ(database_create_if_missing("sales", err, sizeof err), 0);
    EXPECT_EQ(meta(), meta_text_sealed("default\nconfig_db\nsales\n"));
    // The loop fills the registry to exactly KYREL_MAX_DATABASES, so the next create must hit the
    // limit.
    for (int i = g_databases.count; i < KYREL_MAX_DATABASES; ++i)
        ASSERT_EQ(database_create(("db" + std::to_string(i)).c_str(), err, sizeof err), 0) << err;
    EXPECT_EQ(database_create("one_more", err, sizeof err), -1);
    EXPECT_STREQ(err, "too many databases");
}

// The database "default", given in any case, or a null or empty one, yields the bare table name.
// Any other database is joined to the table with "__". Quotes and outer spaces are stripped and
// the case written is kept, as in "Sales__orders".
TEST(InternalNames, MakeSplitResolve) {
    struct Case {
        const char *db, *table, *internal;
    } cases[] = {
        {"Default", "orders", "orders"},
        {nullptr, "orders", "orders"},
        {"", "t", "t"},
        {"sales", "orders", "sales__orders"},
        {" 'Sales' ", "\"orders\"", "Sales__orders"},
    };
    for (const auto& c : cases) {
        char out[KYREL_INTERNAL_NAME_SIZE];
        make_internal_table_name(c.db, c.table, out, sizeof out);
        EXPECT_STREQ(out, c.internal);
    }
    // Over-long parts are cut to 63 bytes each, and the whole to the room
    // given, always terminated.
    const std::string long_db(70, 'd'), long_tb(70, 't');
    // Both 70-byte parts are cut to 63, so the full result is 63 + 2 + 63 = 128 bytes before any
    // cut for room.
    const std::string joined = std::string(63, 'd') + "__" + std::string(63, 't');
    struct Cut {
        size_t room;
        std::string internal;
    } cuts[] = {{KYREL_INTERNAL_NAME_SIZE, joined.substr(0, KYREL_INTERNAL_NAME_SIZE - 1)},
                {66, joined.substr(0, 65)},
                {1, ""}};
    for (const Cut& c : cuts) {
        // The buffer is pre-filled with 'x' so a missing terminator would show up as trailing x's
        // in the comparison.
        std::vector<char> out(c.room, 'x');
        make_internal_table_name(long_db.c_str(), long_tb.c_str(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data()), c.internal) << c.room;
    }
    char db[64], tb[64];
    // The split happens at the first "__" only, so the table part keeps its own "__". A name with
    // no separator belongs to "default".
    split_internal_table_name("sales__orders__x", db, sizeof db, tb, sizeof tb);
    EXPECT_STREQ(db, "sales");
    EXPECT_STREQ(tb, "orders__x");
    split_internal_table_name("plain", db, sizeof db, tb, sizeof tb);
    EXPECT_STREQ(db, "default");
    EXPECT_STREQ(tb, "plain");

    TableSchema s{};
    char err[256], out[KYREL_INTERNAL_NAME_SIZE];
    // Two tables are created: Sales__orders in database Sales, and orders2 with no prefix, which
    // is in default.
    ASSERT_EQ(table_create("Sales__orders", &s, err, sizeof err), 0);
    ASSERT_EQ(table_create("orders2", &s, err, sizeof err), 0);
    // The lookup matches "sales"/"ORDERS" to Sales__orders despite the case, but the output is
    // built from the names passed in.
    EXPECT_EQ(resolve_table_for_session("sales", "ORDERS", out, sizeof out), 0);
    EXPECT_STREQ(out, "sales__ORDERS");
    // A missing table in another database does not fall back to "default".
    EXPECT_EQ(resolve_table_for_session("sales", "orders2", out, sizeof out), -1);
    // With no session database the bare name is looked up, so orders2 is found in default.
    EXPECT_EQ(resolve_table_for_session(nullptr, "orders2", out, sizeof out), 0);
}

}  // namespace
