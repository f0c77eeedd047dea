// JSON rows at the door: a row that is not JSON, that names a member twice
// or that nests deeper than start-up reads back is refused with its message
// and leaves nothing behind; every row taken, also one at the nesting limit,
// is read back from its segment after a checkpoint and a clean stop, and
// every answer stays valid JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

constexpr const char* kConfig = "AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCOMMIT_GROUP_WAIT_MS=0\n";
constexpr const char* kPassword = "lumen406";  // the first login's, kept

std::string insert_of(const std::string& row) {
    return R"({"action":"insert","table":"u","data":)" + row + "}";
}

// A row keyed id whose member x nests levels levels, the row counted.
std::string nested_row(int id, int levels) {
    return R"({"id":)" + std::to_string(id) + R"(,"x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
}

// Whether the manifest of table u names a segment (its checkpoint is done).
bool has_segment(const TestServer& srv) {
    const std::string m =
        slurp(srv.dir() + "/kyreldb_data/databases/default/tables/u/manifest.meta");
    const size_t at = m.find("ACTIVE_SEGMENT=");
    return at != std::string::npos && m.compare(at, 17, "ACTIVE_SEGMENT=0\n") != 0;
}

TEST(JsonRows, RefusedAtTheDoorAndLoadedAfterACheckpoint) {
    TestServer srv;
    srv.set_config(kConfig);
    ASSERT_TRUE(srv.start()) << srv.last_error();
    Client c;
    ASSERT_TRUE(c.connect(srv.port()));
    ASSERT_NO_FATAL_FAILURE(c.login_ready("admin", kPassword));
    ASSERT_TRUE(ok(c.sql("CREATE TABLE u (id int PRIMARY KEY, s string)")));

    // Each of these was once answered ok and stored as sent; the first four
    // made every start after the next checkpoint fail, the last one too.
    const struct {
        std::string request;
        std::string error;
    } refused[] = {
        {insert_of(R"({"id":1,"s":"a\qb"})"), "invalid request"},
        {insert_of(R"({"id":2,"s":"{"j":1}"})"), "invalid request"},
        {insert_of("{\"id\":3,\"s\":\"a\tb\"}"), "invalid request"},
        {insert_of(R"({"id":4,"s":"x","s":"y"})"), "repeated member \"s\""},
        {insert_of(R"({"id":5,"\u0073":"x","s":"y"})"), "repeated member \"s\""},
        {insert_of(nested_row(6, 70)), "request nested too deep (more than 65 levels)"},
        {R"({"action":"batch_insert","table":"u","rows":[{"id":7},{"id":8,"id":9}]})",
         "repeated member \"id\""},
        {R"({"action":"batch_insert","table":"u","rows":[)" + nested_row(10, 64) + "]}",
         "request nested too deep (more than 65 levels)"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(error_of(c.ask(r.request)), r.error) << r.request.substr(0, 120);

    // Taken: a row at the nesting limit, escapes of every kind, a batch, and
    // through SQL a double-quoted literal holding an escape of half a
    // character (stored as the SQL literal reads it, not as that escape).
    for (const std::string& r :
         {insert_of(nested_row(20, 64)),
          insert_of(R"({"id":21,"s":"\u00e9\ud834\udd1e \"\\\/\b\f\n\r\t\u0000"})"),
          std::string(R"({"action":"batch_insert","table":"u","rows":[{"id":22,"s":"b"},)"
                      R"({"id":23,"s":"c","extra":{"k":[1,2.5e-3,true,null]}}]})"),
          std::string(R"J({"action":"sql","sql":"INSERT INTO u VALUES (24, \"\\ud800\")"})J")})
        EXPECT_TRUE(ok(c.ask(r))) << r.substr(0, 120);

    const std::string rows = c.sql("SELECT * FROM u ORDER BY id");
    ASSERT_TRUE(ok(rows)) << rows;
    EXPECT_TRUE(json_strict_valid(rows)) << rows;
    const std::string ids = json_get(c.sql("SELECT id FROM u ORDER BY id"), "rows");
    EXPECT_EQ(ids, R"([{"id":20},{"id":21},{"id":22},{"id":23},{"id":24}])");
    EXPECT_EQ(json_get(c.sql("SELECT s FROM u WHERE id = 24"), "rows"), R"([{"s":"ud800"}])");

    // ALTER TABLE (of another table) checkpoints every table; once u's
    // segment is named, a clean stop and a start read its rows back from it.
    ASSERT_TRUE(ok(c.sql("CREATE TABLE other (id int PRIMARY KEY)")));
    ASSERT_TRUE(ok(c.sql("ALTER TABLE other ADD COLUMN w int")));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!has_segment(srv) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(has_segment(srv)) << "no checkpoint wrote the table";
    const std::string before = c.sql("SELECT * FROM u ORDER BY id");
    EXPECT_EQ(srv.stop(), 0);
    ASSERT_TRUE(srv.start()) << srv.last_error() << srv.stderr_text();
    Client again;
    ASSERT_TRUE(again.connect(srv.port()));
    ASSERT_NO_FATAL_FAILURE(again.login_ready("admin", kPassword));
    const std::string after = again.sql("SELECT * FROM u ORDER BY id");
    EXPECT_EQ(after, before);
    EXPECT_TRUE(json_strict_valid(after)) << after;
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
