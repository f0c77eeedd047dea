// The logs across a kill and damage: an index of a table made again after a
// DROP TABLE of its name survives the kill, damage that intact records follow
// stops the start with the file and the offset named (the log untouched), a
// torn tail is cut and counted in SHOW WAL with a line that says what is
// known of it, answered records zeroed at the end of a log are reported, and
// a database log deleted after a checkpoint stops the start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "wal_log_bytes.h"
#include "fault_injection.h"
#include "kyrel_test.h"
#include "writes_helpers.h"

namespace {

namespace fs = std::filesystem;
using kyrel_test::json_get;
using kyrel_test::TestServer;
using writes_test::Client;
using writes_test::error_of;
using writes_test::ok;

constexpr const char* kPassword = "log faults pw";

using writes_test::slurp;
using writes_test::spill;

using kyrel_test::log_record_offsets;

class LogFaults : public ::testing::Test {
  protected:
    fs::path data() const { return fs::path(srv_.dir()) / "kyreldb_data"; }
    fs::path shop() const { return data() / "databases" / "shop"; }

    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>();
        EXPECT_TRUE(c->connect(srv_.port()));
        writes_test::login_admin_as(*c, kPassword);
        writes_test::use_or_create_database(*c, "shop");
        return c;
    }
    void must(Client& c, const std::string& statement) {
        const std::string r = c.sql(statement);
        ASSERT_TRUE(ok(r)) << statement << " -> " << r;
    }
    // Table `items` with n rows, each its own record in shop's log.
    void items(Client& c, int n) {
        must(c, "CREATE TABLE items (id int PRIMARY KEY, name string)");
        for (int i = 1; i <= n; ++i)
            must(c, "INSERT INTO items VALUES (" + std::to_string(i) + ", 'item" +
                        std::to_string(i) + "')");
    }
    int count_items(Client& c) {
        const std::string r = c.sql("SELECT * FROM items");
        EXPECT_TRUE(ok(r)) << r;
        int n = 0;
        for (size_t p = r.find("\"id\":"); p != std::string::npos; p = r.find("\"id\":", p + 1))
            n++;
        return n;
    }
    // Starting must fail with status 1 and a message holding every part.
    void expect_refused(const std::vector<std::string>& parts) {
        const std::string said = writes_test::start_refused(srv_);
        for (const std::string& part : parts)
            EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    }
    // Starts and gives what the start said on standard error.
    std::string start_saying() {
        const size_t seen = srv_.stderr_text().size();
        EXPECT_TRUE(srv_.start()) << srv_.last_error() << srv_.stderr_text();
        return srv_.stderr_text().substr(seen);
    }
    std::string discarded_records(Client& c) {
        return json_get(json_get(c.sql("SHOW WAL"), "wal"), "discarded_records");
    }

    TestServer srv_;
};

// DROP TABLE t, CREATE TABLE t, a unique index on it, a row, then a kill
// before any checkpoint has cut the log: the old table's records, its DROP
// included, must not touch the new table or its index.
TEST_F(LogFaults, IndexOfATableMadeAgainSurvivesAKill) {
    kyrel_test::FaultInjection faults(srv_);
    if (!faults.available()) GTEST_SKIP() << faults.why_unavailable();
    ASSERT_TRUE(srv_.start()) << srv_.last_error();
    auto c = connect();
    must(*c, "CREATE TABLE keep (id int PRIMARY KEY)");
    must(*c, "INSERT INTO keep VALUES (1)");
    // The checkpoint DROP TABLE asks for stalls at its first segment: the log
    // keeps every record below.
    faults.set("sync seg_ hold\n");
    must(*c, "CREATE TABLE t (id int PRIMARY KEY, e string)");
    must(*c, "INSERT INTO t VALUES (7, 'old')");
    must(*c, "DROP TABLE t");
    must(*c, "CREATE TABLE t (id int PRIMARY KEY, e string)");
    must(*c, "CREATE UNIQUE INDEX ue ON t (e)");
    must(*c, "CREATE INDEX gone ON t (id)");
    must(*c, "DROP INDEX gone ON t");
    must(*c, "INSERT INTO t VALUES (1, 'x')");
    for (int i = 0; i < 500 && faults.log().find("hold") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(faults.log().find("hold"), std::string::npos) << "no checkpoint was held";
    srv_.kill9();
    faults.clear();

    ASSERT_TRUE(srv_.start()) << srv_.last_error() << srv_.stderr_text();
    c = connect();
    const std::string shown = c->sql("SHOW INDEXES ON t");
    EXPECT_NE(shown.find("\"ue\""), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\"gone\""), std::string::npos) << shown;
    const std::string dup = c->sql("INSERT INTO t VALUES (2, 'x')");
    EXPECT_NE(error_of(dup).find("unique index"), std::string::npos) << dup;
    EXPECT_EQ(json_get(c->sql("SELECT * FROM t"), "rows"), R"([{"id":1,"e":"x"}])");
}

// A flipped bit, or a magic zeroed, in a record that intact records follow:
// the start is refused naming the log and the offset, and the log is left as
// it was (the records behind the damage are still there to be saved). A bit
// flipped in the last record is a torn tail: the start cuts it, SHOW WAL
// counts it, and the line says the records were not synced at the crash
// (and, while answers may go before their sync, that answered ones may be
// among them).
TEST_F(LogFaults, DamageIsNamedAndKeptATornTailIsCutAndCounted) {
    srv_.set_config("WAL_SYNC_EVERY=16\n");
    ASSERT_TRUE(srv_.start()) << srv_.last_error();
    {
        auto c = connect();
        items(*c, 30);
    }
    srv_.kill9();
    const fs::path log = shop() / "main.wal";
    const std::string good = kyrel_test::log_bytes(log);
    const std::vector<size_t> at = log_record_offsets(good);
    ASSERT_GE(at.size(), 31u);
    ASSERT_EQ(at.back(), good.size());

    // A row text in the middle, a length field that leaves no boundary to
    // follow, and a magic read back as zeros.
    const size_t mid = at[at.size() / 2];
    const std::pair<size_t, size_t> damages[] = {
        {at[at.size() / 2 + 1] - 3, 1}, {mid + 26, 1}, {mid, 4}};
    for (const auto& [offset, zeroed] : damages) {
        SCOPED_TRACE(std::to_string(offset) + (zeroed > 1 ? " zeroed" : " flipped"));
        std::string bad = good;
        if (zeroed > 1)
            bad.replace(offset, zeroed, zeroed, '\0');
        else
            bad[offset] ^= 0x01;
        spill(log, bad);
        expect_refused(
            {log.string().substr(srv_.dir().size()),
             "damaged record at offset " + std::to_string(mid),
             "intact records follow at offset " + std::to_string(at[at.size() / 2 + 1])});
        EXPECT_EQ(slurp(log), bad) << "the damaged log was changed";
    }

    std::string torn = good;
    const size_t last = at[at.size() - 2];
    torn[good.size() - 2] ^= 0x01;
    spill(log, torn);
    std::string said = start_saying();
    EXPECT_NE(said.find("torn tail at the end of ./kyreldb_data/databases/shop/main.wal"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("1 record(s), not synced at the crash; with WAL_SYNC_EVERY 16 answered "
                        "records may be among them"),
              std::string::npos)
        << said;
    auto c = connect();
    EXPECT_EQ(count_items(*c), 29);
    const std::string wal = json_get(c->sql("SHOW WAL"), "wal");
    EXPECT_EQ(json_get(wal, "discarded_records"), "1") << wal;
    EXPECT_EQ(json_get(wal, "discarded_bytes"), std::to_string(good.size() - last)) << wal;
    must(*c, "INSERT INTO items VALUES (30, 'again')");
    ASSERT_TRUE(srv_.restart()) << srv_.last_error() << srv_.stderr_text();
    c = connect();
    EXPECT_EQ(count_items(*c), 30);

    // With every answer after its sync, nothing says answered records may
    // have been torn.
    srv_.set_config("WAL_SYNC_EVERY=1\n");
    ASSERT_TRUE(srv_.restart()) << srv_.last_error() << srv_.stderr_text();
    c = connect();
    must(*c, "INSERT INTO items VALUES (31, 'more')");
    srv_.kill9();
    torn = kyrel_test::log_bytes(log);
    torn[torn.size() - 2] ^= 0x01;
    spill(log, torn);
    said = start_saying();
    EXPECT_NE(said.find("record(s), not synced at the crash\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("answered"), std::string::npos) << said;
}

// Answered records read back as zeros with nothing intact after them (4 KiB
// zeroed from a record's start, the first 4 KiB, the whole log): the start
// goes on without them, but says so with a line naming the log, and SHOW WAL
// counts them; the log is cut there and takes records again.
TEST_F(LogFaults, ZeroedRecordsWithNothingAfterThemAreReported) {
    ASSERT_TRUE(srv_.start()) << srv_.last_error();
    {
        auto c = connect();
        items(*c, 30);
    }
    srv_.kill9();
    const fs::path log = shop() / "main.wal";
    const std::string file = slurp(log);
    const std::vector<size_t> at = log_record_offsets(kyrel_test::log_bytes(log));
    ASSERT_EQ(at.size(), 32u);  // CREATE TABLE, 30 rows, the end
    ASSERT_LT(at.back() + 4096, file.size()) << "the log is followed by little space";
    const struct {
        const char* name;
        size_t from, len;
        int rows_left;
    } cases[] = {
        {"4 KiB from the 21st record's start", at[21], 4096, 20},
        {"the first 4 KiB", 0, 4096, 0},
        {"the whole log", 0, file.size(), 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string zeroed = file;
        zeroed.replace(k.from, k.len, k.len, '\0');
        spill(log, zeroed);
        const std::string said = start_saying();
        EXPECT_NE(said.find("records lost to zeros at the end of "
                            "./kyreldb_data/databases/shop/main.wal"),
                  std::string::npos)
            << said;
        auto c = connect();
        EXPECT_EQ(count_items(*c), k.rows_left);
        EXPECT_NE(discarded_records(*c), "0");
        must(*c, "INSERT INTO items VALUES (100, 'after')");
        srv_.kill9();
        ASSERT_TRUE(srv_.start()) << srv_.last_error() << srv_.stderr_text();
        c = connect();
        EXPECT_EQ(count_items(*c), k.rows_left + 1);
        EXPECT_EQ(discarded_records(*c), "0");
        srv_.kill9();
    }
}

// A database log deleted after a checkpoint took the changes made since with
// it: the start is refused naming it, and the restored log starts with all.
TEST_F(LogFaults, DeletedDatabaseLogAfterACheckpointRefusesToStart) {
    ASSERT_TRUE(srv_.start()) << srv_.last_error();
    {
        auto c = connect();
        must(*c, "CREATE TABLE early (id int PRIMARY KEY)");
        must(*c, "INSERT INTO early VALUES (1)");
        // DROP TABLE asks for a checkpoint (on its own thread: waited for).
        must(*c, "CREATE TABLE scratch (id int PRIMARY KEY)");
        must(*c, "DROP TABLE scratch");
        for (int i = 0; i < 1000 && !(fs::exists(shop() / "checkpoint.meta") &&
                                      fs::file_size(shop() / "main.wal") == 0);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(shop() / "checkpoint.meta")) << "no checkpoint happened";
        items(*c, 30);
    }
    srv_.kill9();
    const fs::path log = shop() / "main.wal";
    const std::string kept = slurp(log);
    fs::remove(log);
    expect_refused({"shop/main.wal: is missing", "shop/checkpoint.meta"});
    EXPECT_FALSE(fs::exists(log));

    spill(log, kept);
    ASSERT_TRUE(srv_.start()) << srv_.last_error() << srv_.stderr_text();
    auto c = connect();
    EXPECT_EQ(count_items(*c), 30);
}

}  // namespace
