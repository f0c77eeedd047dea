// Identifier canonicalisation, the client name rules and lookups.
#include "storage/maps/ident.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/ddl/table_ddl.h"
#include "storage/table/table.h"

namespace {

// canonicalize_ident works in place, so the literal is first copied into a writable 600-byte
// buffer; snprintf cuts anything longer than 599 bytes, which no case here reaches.
std::string canon(const char* in) {
    char buf[600];
    snprintf(buf, sizeof buf, "%s", in);
    canonicalize_ident(buf);
    return buf;
}

// Each case traces one rule of canonicalize_ident. For example, "\" padded \"" loses its matching
// quotes to leave " padded ", which is trimmed again to "padded". In "\"a\"b\"" only the outer
// pair goes, and the inner quote is kept as it is.
TEST(Ident, Canonicalize) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"  \"orders\" ;", "orders"},  // quotes, blanks and semicolon go
        {"'Sales'", "Sales"},          // case kept
        {"\"mixed'", "\"mixed'"},      // unmatched quote pair stays
        {"\"\"", ""},
        {"\" padded \"", "padded"},  // trimmed again after unquoting
        {"\"a\"b\"", "a\"b"},        // one pair only, nothing unescaped
    };
    for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
}

// copy_ident_checked returns -1 with a fixed message in three cases: a name that canonicalises to
// nothing, a null name, and a null destination. The message for a null name takes its words from
// the label.
TEST(Ident, CopyCheckedErrorsAndLengths) {
    char dest[64], err[256];
    EXPECT_EQ(copy_ident_checked(dest, sizeof dest, "\"\"", IDENT_IDENTIFIER, err, sizeof err), -1);
    EXPECT_STREQ(err, "invalid identifier");
    EXPECT_EQ(copy_ident_checked(dest, sizeof dest, nullptr, IDENT_DATABASE_NAME, err, sizeof err),
              -1);
    EXPECT_STREQ(err, "missing database name");
    EXPECT_EQ(copy_ident_checked(nullptr, 0, "x", IDENT_IDENTIFIER, err, sizeof err), -1);
    EXPECT_STREQ(err, "internal identifier error");

    // A 64-byte destination holds 63 characters plus the terminator, so 63 'a's copy through and
    // 64 are refused as too long.
    std::string n63(63, 'a'), n64(64, 'a'), n512(512, 'a');
    EXPECT_EQ(copy_ident_checked(dest, sizeof dest, n63.c_str(), IDENT_TABLE_NAME, err, sizeof err),
              0);
    EXPECT_EQ(std::string(dest), n63);
    EXPECT_EQ(copy_ident_checked(dest, sizeof dest, n64.c_str(), IDENT_TABLE_NAME, err, sizeof err),
              -1);
    EXPECT_STREQ(err, "table name too long");
    // The 512-character column name is refused even into a 600-byte buffer, so the length limit
    // does not come only from the destination's size.
    char big[600];
    EXPECT_EQ(copy_ident_checked(big, sizeof big, n512.c_str(), IDENT_COLUMN_NAME, err, sizeof err),
              -1);
    EXPECT_STREQ(err, "column name too long");
}

// A label carries both its text and its kind, and the refusal rules follow the kind. The error
// message is always "invalid " followed by the label's text, so labels of the same kind still give
// different messages.
TEST(Ident, ClientNameRefusals) {
    struct Case {
        const char* name;
        IdentLabel label;
        bool ok;
    } cases[] = {
        {"orders", IDENT_TABLE_NAME, true},
        {"config_db__kyreldb_users", IDENT_TABLE_NAME, false},  // reaches another database
        {"a__b", IDENT_DATABASE_NAME, false},
        {"sales_", IDENT_DATABASE_NAME, false},
        {"sales_", IDENT_TABLE_NAME, true},  // only databases end-checked
        {"..", IDENT_TABLE_NAME, false},
        {".", IDENT_DATABASE_NAME, false},
        {"../../x", IDENT_TABLE_NAME, false},
        {"a b", IDENT_COLUMN_NAME, false},
        {"a\nb", IDENT_INDEX_NAME, false},
        {"a\x7f", IDENT_COLUMN_NAME, false},
        {"a\\b", IDENT_TABLE_NAME, false},
        {"a`b", IDENT_TABLE_NAME, false},
        {"a@b", IDENT_DATABASE_NAME, false},
        {"a'b", IDENT_INDEX_NAME, false},
        {"caf\xc3\xa9", IDENT_TABLE_NAME, true},  // UTF-8 bytes are fine
        {"x__y", IDENT_COLUMN_NAME, true},        // "__" only matters for db/table
        {"bob@host", IDENT_USERNAME, true},       // other kinds unrestricted
        {"a b", IDENT_PROCEDURE_NAME, true},
        // Every label of a kind takes its rules, whatever its words.
        {"a/b", IDENT_OLD_COLUMN_NAME, false},
        {"a b", IDENT_NEW_COLUMN_NAME, false},
        {"..", IDENT_INDEX_COLUMN, false},
        {"a@b", IDENT_GROUP_BY_COLUMN, false},
        {"a__b", IdentLabel{"shelf", IdentKind::Table}, false},
        {"a b", IdentLabel{"table of contents", IdentKind::Other}, true},
    };
    // err starts empty each round, so a message left over from an earlier case cannot match by
    // chance.
    for (const auto& c : cases) {
        char dest[64], err[256] = "";
        int rc = copy_ident_checked(dest, sizeof dest, c.name, c.label, err, sizeof err);
        EXPECT_EQ(rc, c.ok ? 0 : -1) << c.name << " / " << c.label.text;
        if (!c.ok) {
            EXPECT_EQ(std::string(err), std::string("invalid ") + c.label.text);
        }
        // Names read back from the server's own files are not held to these rules.
        EXPECT_EQ(copy_ident_stored(dest, sizeof dest, c.name, c.label, err, sizeof err), 0)
            << c.name;
    }
}

// schema_get_col matches column names exactly, so "id" misses "Id"; the _ci form ignores case and
// finds both columns.
TEST(Ident, SchemaColumnLookup) {
    TableSchema s{};
    s.column_count = 2;
    snprintf(s.columns[0].name, 64, "Id");
    snprintf(s.columns[1].name, 64, "name");
    EXPECT_EQ(schema_get_col(&s, "Id"), 0);
    EXPECT_EQ(schema_get_col(&s, "id"), -1);
    EXPECT_EQ(schema_get_col_ci(&s, "id"), 0);
    EXPECT_EQ(schema_get_col_ci(&s, "NAME"), 1);
}

// This uses the shared global table list g_tables. Once a slot is marked dropped and its name
// cleared under the write lock, "t" is no longer found. The same name can then be created again in
// a higher slot. The look-ups with "T" and " 't' " show that table_find_index canonicalises its
// argument and ignores case.
TEST(Ident, DroppedTableIsFoundInItsNewSlot) {
    TableSchema s{};
    char err[256];
    ASSERT_EQ(table_create("t", &s, err, sizeof err), 0);
    int first = table_find_index("T");
    ASSERT_GE(first, 0);
    {
        RwWriteGuard g(&g_tables.lock);
        g_tables.slots[first].dropped = 1;
        g_tables.slots[first].schema.name[0] = '\0';
    }
    EXPECT_EQ(table_find_index("t"), -1);
    ASSERT_EQ(table_create("t", &s, err, sizeof err), 0);
    EXPECT_GT(table_find_index(" 't' "), first);
}

}  // namespace
