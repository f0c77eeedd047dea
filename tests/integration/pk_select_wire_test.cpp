// The look-up by primary key over the wire: a statement of the form the
// read path answers without the parser (SELECT * FROM t WHERE c = literal)
// and the same statement with a trailing " ;", which only the parser takes,
// get the same reply bytes: table names in any case, in the current
// database and in another, system tables, a dropped table, missing and
// deleted keys, and texts at the parser's bounds (a literal just within and
// just past the WHERE clause's, names of 63 and 64 bytes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

TEST(PkSelectWire, FormAndParsedStatementGiveTheSameReply) {
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=4\nCOMMIT_GROUP_WAIT_MS=0\n");
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client c;
    ASSERT_TRUE(c.connect(srv.port()));
    c.login_ready("admin", "lumen406");
    auto must = [&](const std::string& sql) {
        std::string r = c.sql(sql);
        EXPECT_TRUE(ok(r)) << sql << " -> " << r;
    };
    must("CREATE DATABASE shop");
    must("CREATE TABLE d1 (id int PRIMARY KEY, v string)");
    must("INSERT INTO d1 VALUES (1, 'in default')");
    must("USE shop");
    must("CREATE TABLE items (id string PRIMARY KEY, qty int)");
    must("CREATE TABLE nums (id int PRIMARY KEY, qty int)");
    must("CREATE TABLE gone (id int PRIMARY KEY)");
    must("INSERT INTO items VALUES ('a', 1)");
    must("INSERT INTO items VALUES ('a b', 2)");
    must("INSERT INTO items VALUES ('x', 3)");
    must("DELETE FROM items WHERE id = 'x'");
    must("INSERT INTO nums VALUES (7, 70)");
    must("INSERT INTO gone VALUES (1)");
    must("DROP TABLE gone");
    // "id = '<key>'" of 1,023 bytes: the longest WHERE clause there is.
    const std::string at_bound(1016, 'k'), past_bound(1017, 'k');
    must("INSERT INTO items VALUES ('" + at_bound + "', 4)");
    must("INSERT INTO items VALUES ('" + past_bound + "', 5)");

    const std::vector<std::string> sqls = {
        "SELECT * FROM items WHERE id = 'a'",
        "SELECT * FROM items WHERE id = a",
        "SELECT * FROM items WHERE id = \"a\"",
        "SELECT * FROM items WHERE id = 'a b'",
        "SELECT * FROM items WHERE id = 'x'",
        "SELECT * FROM items WHERE id = 'nope'",
        "SELECT * FROM items WHERE qty = 2",
        "SELECT * FROM items WHERE ID = 'a'",
        "SELECT * FROM ITEMS WHERE id = 'a'",
        "select * from Items where id = 'a'",
        "SELECT * FROM nums WHERE id = 7",
        "SELECT * FROM nums WHERE id = '7'",
        "SELECT * FROM nums WHERE id = 07",
        "SELECT * FROM nums WHERE id = seven",
        "SELECT * FROM d1 WHERE id = 1",
        "SELECT * FROM gone WHERE id = 1",
        "SELECT * FROM absent WHERE id = 1",
        "SELECT * FROM users WHERE name = admin",
        "SELECT * FROM default__d1 WHERE id = 1",
        "SELECT * FROM items WHERE id = '" + at_bound + "'",
        "SELECT * FROM items WHERE id = '" + past_bound + "'",
        "SELECT * FROM items WHERE id = '" + std::string(1900, 'k') + "'",
        "SELECT * FROM items WHERE " + std::string(63, 'c') + " = 1",
        "SELECT * FROM items WHERE " + std::string(64, 'c') + " = 1",
        "SELECT * FROM " + std::string(64, 'i') + " WHERE id = 1",
    };
    int rows = 0;
    for (const std::string& sql : sqls) {
        const std::string fast = c.sql(sql);
        const std::string parsed = c.sql(sql + " ;");
        EXPECT_EQ(fast, parsed) << sql.substr(0, 80);
        if (fast.find("\"rows\":[{") != std::string::npos) ++rows;
    }
    EXPECT_GE(rows, 7);
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
