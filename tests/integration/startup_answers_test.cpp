// Start-up keeps every answer: a server with several tables and indexes,
// rows in segments and in the logs (updates, deletions, missing values),
// gives the same reply bytes to every query after a SIGKILL and restart and
// after a clean stop and restart as it gave before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

constexpr const char* kConfig =
    "AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=4\nWRITE_WORKERS=2\n"
    "COMMIT_GROUP_WAIT_MS=0\nMEMORY_LIMIT_MB=4096\n";
constexpr const char* kPassword = "startup admin pw";

class StartupAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_.set_config(kConfig);
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        c_ = std::make_unique<Client>();
        ASSERT_TRUE(c_->connect(srv_.port()));
        ASSERT_TRUE(ok(c_->login("admin", "lumen406")));
        ASSERT_TRUE(ok(c_->ask(R"({"action":"change_password","new_password":)" +
                               jstr(kPassword) + "}")));
        must("CREATE DATABASE shop");
        must("USE shop");
        must("CREATE TABLE items (id int PRIMARY KEY, name string, qty int, price double, note string)");
        must("CREATE TABLE tags (tag string PRIMARY KEY, n int)");
        must("CREATE TABLE small (k int PRIMARY KEY, v int)");
        must("CREATE INDEX items_qty ON items (qty)");
        must("CREATE INDEX items_name_qty ON items (name, qty)");
        must("CREATE UNIQUE INDEX tags_n ON tags (n)");
    }

    void reconnect() {
        c_ = std::make_unique<Client>();
        ASSERT_TRUE(c_->connect(srv_.port()));
        ASSERT_TRUE(ok(c_->login("admin", kPassword)));
        ASSERT_TRUE(ok(c_->sql("USE shop")));
    }

    std::string must(const std::string& s) {
        std::string r = c_->sql(s);
        EXPECT_TRUE(ok(r)) << s << " -> " << r;
        return r;
    }

    // Rows first..first+n-1 of items (every 13th without a qty), and tags.
    void insert_rows(int first, int n) {
        for (int b = first; b < first + n; b += 100) {
            std::string s, bare, t;
            for (int i = b; i < b + 100 && i < first + n; i++) {
                const std::string id = std::to_string(i);
                const std::string name = "'n" + std::to_string(i % 37) + "'";
                // A long note: the logs pass the size a clean stop checkpoints at.
                const std::string price = std::to_string(i % 7) + ".5, '" + std::string(1000, 'x') + "'";
                if (i % 13 == 0)
                    bare += (bare.empty() ? "(" : ", (") + id + ", " + name + ", " + price + ")";
                else
                    s += (s.empty() ? "(" : ", (") + id + ", " + name + ", " +
                         std::to_string(i % 50) + ", " + price + ")";
                t += (t.empty() ? "('t" : ", ('t") + id + "', " + id + ")";
            }
            if (!s.empty()) must("INSERT INTO items VALUES " + s);
            if (!bare.empty()) must("INSERT INTO items (id, name, price, note) VALUES " + bare);
            must("INSERT INTO tags VALUES " + t);
        }
    }

    // Updates and deletions; a row an earlier round deleted answers "row not
    // found", which changes nothing.
    void change_rows(int first, int last) {
        for (int i = first; i <= last; i += 7)
            c_->sql("UPDATE items SET qty = " + std::to_string(i % 11) + " WHERE id = " +
                    std::to_string(i));
        for (int i = first + 3; i <= last; i += 19) {
            must("DELETE FROM items WHERE id = " + std::to_string(i));
            must("DELETE FROM tags WHERE tag = 't" + std::to_string(i) + "'");
        }
    }

    // The reply bytes of every query.
    std::vector<std::string> answers() {
        const std::vector<std::string> queries = {
            "SELECT * FROM items ORDER BY id",
            "SELECT * FROM tags ORDER BY tag",
            "SELECT * FROM small ORDER BY k",
            "SELECT id FROM items WHERE qty = 7 ORDER BY id",
            "SELECT id, qty FROM items WHERE qty > 40 ORDER BY id",
            "SELECT id FROM items WHERE qty < 3 ORDER BY id",
            "SELECT id FROM items WHERE name = 'n5' ORDER BY id",
            "SELECT tag FROM tags WHERE n = 1234",
            "SELECT tag FROM tags WHERE n >= 1990 ORDER BY tag",
            "SELECT COUNT(*) FROM items",
            "SELECT COUNT(*) FROM items WHERE qty = 3",
        };
        std::vector<std::string> out;
        for (const std::string& q : queries) out.push_back(q + " -> " + c_->sql(q));
        // A unique index still refuses a taken value and takes a free one.
        out.push_back(c_->sql("INSERT INTO tags VALUES ('dup', 1000)"));
        out.push_back(c_->sql("SELECT * FROM tags WHERE tag = 'dup'"));
        return out;
    }

    void expect_same(const std::vector<std::string>& before, const std::string& when) {
        const std::vector<std::string> after = answers();
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(before[i], after[i]) << when;
    }

    TestServer srv_;
    std::unique_ptr<Client> c_;
};

TEST_F(StartupAnswers, EveryAnswerSurvivesKillAndCleanStop) {
    insert_rows(1, 2000);
    must("INSERT INTO small VALUES (1, 1), (2, 2)");
    // ALTER TABLE checkpoints every table: these rows are in segments now.
    must("ALTER TABLE small ADD COLUMN w int");
    insert_rows(2001, 600);
    change_rows(1, 2600);
    must("UPDATE small SET v = 9 WHERE k = 2");
    must("DELETE FROM tags WHERE tag = 'dup'");
    const std::vector<std::string> before = answers();
    must("DELETE FROM tags WHERE tag = 'dup'");

    srv_.kill9();
    ASSERT_TRUE(srv_.start()) << srv_.last_error();
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_NO_FATAL_FAILURE(expect_same(before, "after SIGKILL"));
    must("DELETE FROM tags WHERE tag = 'dup'");

    // A clean stop leaves the rows in segments and little to replay: it
    // checkpoints when the logs hold 1 MiB or more. (The checkpoint the ALTER
    // asked for runs beside the writes that follow it, so how much of them
    // the log still holds at the stop depends on when that one ran.)
    EXPECT_EQ(srv_.stop(), 0);
    {
        struct stat st;
        ASSERT_EQ(stat((srv_.dir() + "/kyreldb_data/databases/shop/main.wal").c_str(), &st), 0);
        EXPECT_LT(st.st_size, 1 << 20) << "the clean stop left its log";
    }
    ASSERT_TRUE(srv_.start()) << srv_.last_error();
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_NO_FATAL_FAILURE(expect_same(before, "after a clean stop"));
    must("DELETE FROM tags WHERE tag = 'dup'");

    // And again, with more rows in the log on top of those segments.
    insert_rows(3001, 300);
    change_rows(2500, 2600);
    change_rows(3001, 3300);
    const std::vector<std::string> later = answers();
    must("DELETE FROM tags WHERE tag = 'dup'");
    srv_.kill9();
    ASSERT_TRUE(srv_.start()) << srv_.last_error();
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_NO_FATAL_FAILURE(expect_same(later, "segments, log, SIGKILL"));
    must("DELETE FROM tags WHERE tag = 'dup'");
    EXPECT_EQ(srv_.stop(), 0);
    ASSERT_TRUE(srv_.start()) << srv_.last_error();
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_NO_FATAL_FAILURE(expect_same(later, "segments, log, clean stop"));
}

}  // namespace
