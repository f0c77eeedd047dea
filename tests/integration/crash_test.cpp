// Crash recovery of the real server: every acknowledged insert, update,
// delete, table creation, user, grant and password change is still there
// after SIGKILL and restart, after a checkpoint and restart, after a
// checkpoint followed by more writes and a SIGKILL, and after the tail of a
// log was torn or its checksum damaged (only the damaged record's own write
// may be lost, never a later one).
//
// The state each test expects is kept in a Model that changes only when the
// server acknowledged a request, and is compared with what SELECT returns.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wal_log_bytes.h"
#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

// WAL_SYNC_EVERY well above the number of writes in a round: a record must
// reach the file before its write is acknowledged, not at the next sync.
constexpr const char* kConfig =
    "AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=4\nWRITE_WORKERS=2\n"
    "COMMIT_GROUP_WAIT_MS=0\nWAL_SYNC_EVERY=1000\nMEMORY_LIMIT_MB=4096\n";
constexpr const char* kAdminPassword = "crash admin pw";
constexpr int kSentinel = 9999;

// A log's bytes, without the zeros its writer keeps written ahead.
std::string slurp(const std::string& path) { return kyrel_test::log_bytes(path); }

// Offset of the last whole record of a log file, or -1 when it has none.
long last_record_offset(const std::string& path) {
    const std::string d = slurp(path);
    auto u32 = [&](size_t p) {
        return uint32_t(uint8_t(d[p])) | uint32_t(uint8_t(d[p + 1])) << 8 |
               uint32_t(uint8_t(d[p + 2])) << 16 | uint32_t(uint8_t(d[p + 3])) << 24;
    };
    long last = -1;
    size_t p = 0;
    while (p + 32 <= d.size()) {
        size_t end = p + 32 + size_t(u32(p + 16)) + u32(p + 20) + u32(p + 24);
        if (end > d.size()) break;
        last = long(p);
        p = end;
    }
    return last;
}

// True when the file is whole records back to back, with nothing after them.
bool only_whole_records(const std::string& path) {
    const std::string d = slurp(path);
    const long last = last_record_offset(path);
    if (last < 0) return d.empty();
    auto u32 = [&](size_t p) {
        return uint32_t(uint8_t(d[p])) | uint32_t(uint8_t(d[p + 1])) << 8 |
               uint32_t(uint8_t(d[p + 2])) << 16 | uint32_t(uint8_t(d[p + 3])) << 24;
    };
    const size_t p = size_t(last);
    return p + 32 + u32(p + 16) + u32(p + 20) + u32(p + 24) == d.size();
}

std::vector<std::string> segment_files(const std::string& table_dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir((table_dir + "/segments").c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("seg_", 0) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

struct User {
    std::string name, password, role;  // role "read" or "write" on shop
};

// What the server has acknowledged.
struct Model {
    std::map<int, std::pair<std::string, int>> items;          // id -> name, qty
    std::map<std::string, std::map<std::string, int>> tables;  // extra table -> k -> v
    std::vector<User> users;
};

class Crash : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_.set_config(kConfig);
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        admin_ = std::make_unique<Client>();
        ASSERT_TRUE(admin_->connect(srv_.port()));
        std::string r = admin_->login("admin", "lumen406");
        ASSERT_TRUE(ok(r)) << r;
        r = admin_->ask(R"({"action":"change_password","new_password":)" + jstr(kAdminPassword) +
                        "}");
        ASSERT_TRUE(ok(r)) << r;
        must("CREATE DATABASE shop");
        must("USE shop");
        must("CREATE TABLE items (id int PRIMARY KEY, name string, qty int)");
    }

    // A fresh administrator session on shop, after a (re)start.
    void reconnect() {
        admin_ = std::make_unique<Client>();
        ASSERT_TRUE(admin_->connect(srv_.port()));
        std::string r = admin_->login("admin", kAdminPassword);
        ASSERT_TRUE(ok(r)) << "admin password change lost: " << r;
        ASSERT_EQ(json_get(r, "must_change_password"), "false") << r;
        r = admin_->sql("USE shop");
        ASSERT_TRUE(ok(r)) << "database lost: " << r;
    }
    void crash_and_start() {
        srv_.kill9();
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_NO_FATAL_FAILURE(reconnect());
    }
    void stop_and_start() {
        EXPECT_EQ(srv_.stop(), 0);
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_NO_FATAL_FAILURE(reconnect());
    }

    std::string must(const std::string& s) {
        std::string r = admin_->sql(s);
        EXPECT_TRUE(ok(r)) << s << " -> " << r;
        return r;
    }
    // Applies s to the model only when the server acknowledged it.
    bool write(const std::string& s) {
        std::string r = admin_->sql(s);
        EXPECT_TRUE(ok(r)) << s << " -> " << r;
        return ok(r);
    }

    std::string shop_dir() const { return srv_.dir() + "/kyreldb_data/databases/shop"; }
    std::string shop_wal() const { return shop_dir() + "/main.wal"; }

    // One round of changes; keys of round n are n*100+1 .. n*100+12. Later
    // rounds also update and delete rows of earlier rounds.
    void write_round(int n) {
        const int b = n * 100;
        std::string multi = "INSERT INTO items VALUES ";
        for (int i = 1; i <= 6; i++) {
            multi += (i > 1 ? ", (" : "(") + std::to_string(b + i) + ", 'm" +
                     std::to_string(b + i) + "', " + std::to_string(i) + ")";
        }
        if (write(multi))
            for (int i = 1; i <= 6; i++) m_.items[b + i] = {"m" + std::to_string(b + i), i};
        for (int i = 7; i <= 12; i++) {
            std::string name = "it's " + std::to_string(b + i);
            if (write("INSERT INTO items VALUES (" + std::to_string(b + i) + ", 'it\\'s " +
                      std::to_string(b + i) + "', " + std::to_string(i) + ")"))
                m_.items[b + i] = {name, i};
        }
        auto update = [&](int id, int qty) {
            if (!m_.items.count(id)) return;
            if (write("UPDATE items SET qty = " + std::to_string(qty) + ", name = 'u" +
                      std::to_string(qty) + "' WHERE id = " + std::to_string(id)))
                m_.items[id] = {"u" + std::to_string(qty), qty};
        };
        auto remove = [&](int id) {
            if (!m_.items.count(id)) return;
            if (write("DELETE FROM items WHERE id = " + std::to_string(id))) m_.items.erase(id);
        };
        update(b + 2, 1000 + b);
        update(b + 2, 2000 + b);  // twice: the newest version wins
        remove(b + 3);
        if (n > 0) {
            update(b - 100 + 4, 3000 + b);  // rows of the previous round
            remove(b - 100 + 5);
            update(b - 100 + 2, 4000 + b);
        }
        remove(b + 11);
        if (write("INSERT INTO items VALUES (" + std::to_string(b + 11) + ", 'again', 11)"))
            m_.items[b + 11] = {"again", 11};

        const std::string t = "t" + std::to_string(n);
        if (write("CREATE TABLE " + t + " (k string PRIMARY KEY, v int)")) m_.tables[t];
        if (write("INSERT INTO " + t + " VALUES ('a', 1), ('b', 2)"))
            m_.tables[t] = {{"a", 1}, {"b", 2}};
        if (write("UPDATE " + t + " SET v = 20 WHERE k = 'b'")) m_.tables[t]["b"] = 20;

        // A user per round, alternately read and write on shop, who has made
        // the forced first password change.
        User u{"user" + std::to_string(n), "first-" + std::to_string(n), n % 2 ? "write" : "read"};
        if (!write("CREATE USER " + u.name + " IDENTIFIED BY '" + u.password + "'")) return;
        if (!write("GRANT " + u.role + " ON shop TO " + u.name)) return;
        Client c;
        ASSERT_TRUE(c.connect(srv_.port()));
        std::string r = c.login(u.name, u.password);
        ASSERT_TRUE(ok(r)) << r;
        EXPECT_EQ(json_get(r, "must_change_password"), "true") << r;
        const std::string changed = "second-" + std::to_string(n);
        r = c.ask(R"({"action":"change_password","new_password":)" + jstr(changed) + "}");
        ASSERT_TRUE(ok(r)) << r;
        u.password = changed;
        m_.users.push_back(u);
    }

    // The last change written to shop's log: the row kSentinel.
    void write_sentinel() {
        if (write("INSERT INTO items VALUES (" + std::to_string(kSentinel) + ", 'last', 1)"))
            m_.items[kSentinel] = {"last", 1};
    }

    static std::string items_rows(const Model& m) {
        std::string rows;
        for (const auto& [id, row] : m.items) {
            if (!rows.empty()) rows += ",";
            rows += "{\"id\":" + std::to_string(id) + ",\"name\":" + jstr(row.first) +
                    ",\"qty\":" + std::to_string(row.second) + "}";
        }
        return "[" + rows + "]";
    }

    // Everything in the model, and nothing else, is on the server.
    void verify(const std::string& when) {
        SCOPED_TRACE(when);
        std::string r = admin_->sql("SELECT * FROM items ORDER BY id");
        ASSERT_TRUE(ok(r)) << r;
        EXPECT_EQ(json_get(r, "rows"), items_rows(m_));
        for (const auto& [t, rows] : m_.tables) {
            std::string want;
            for (const auto& [k, v] : rows)
                want += (want.empty() ? "" : ",") + std::string("{\"k\":") + jstr(k) +
                        ",\"v\":" + std::to_string(v) + "}";
            r = admin_->sql("SELECT * FROM " + t + " ORDER BY k");
            EXPECT_TRUE(ok(r)) << t << ": " << r;
            EXPECT_EQ(json_get(r, "rows"), "[" + want + "]") << t;
        }
        for (const User& u : m_.users) {
            Client c;
            ASSERT_TRUE(c.connect(srv_.port()));
            r = c.login(u.name, u.password);
            ASSERT_TRUE(ok(r)) << u.name << ": " << r;
            EXPECT_EQ(json_get(r, "must_change_password"), "false") << u.name;
            ASSERT_TRUE(ok(c.sql("USE shop"))) << u.name;
            // The role decides (WRITE does not include reading); the update
            // names a missing row so that an allowed one changes nothing.
            const bool writer = u.role == "write";
            r = c.sql("SELECT * FROM items WHERE id = 1");
            EXPECT_EQ(ok(r), !writer) << u.name << ": " << r;
            EXPECT_EQ(error_of(c.sql("UPDATE items SET qty = 0 WHERE id = -1")),
                      writer ? "row not found" : "permission denied")
                << u.name;
        }
    }

    // Drops the sentinel from the model when the server does not have it:
    // the write of a damaged record may be lost, but only that one.
    void forget_sentinel_if_lost() {
        std::string r = admin_->sql("SELECT * FROM items WHERE id = " + std::to_string(kSentinel));
        ASSERT_TRUE(ok(r)) << r;
        if (json_get(r, "rows") == "[]") m_.items.erase(kSentinel);
    }

    // A checkpoint, the way every schema change asks for one: create and
    // drop a scratch table, then wait until the checkpoint thread is done.
    void force_checkpoint() {
        must("CREATE TABLE scratch (id int PRIMARY KEY)");
        must("DROP TABLE scratch");
        for (int i = 0; i < 3000 && !read_wal(shop_wal()).empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(read_wal(shop_wal()).empty()) << "log not truncated by the checkpoint";
        EXPECT_FALSE(segment_files(shop_dir() + "/tables/items").empty());
    }

    TestServer srv_;
    std::unique_ptr<Client> admin_;
    Model m_;
};

TEST_F(Crash, SigkillKeepsEveryAcknowledgedChange) {
    ASSERT_NO_FATAL_FAILURE(write_round(0));
    ASSERT_NO_FATAL_FAILURE(write_round(1));
    ASSERT_NO_FATAL_FAILURE(crash_and_start());
    verify("after the first SIGKILL");

    // Writes after a replay are numbered above the replayed ones, so a second
    // replay keeps them all.
    ASSERT_NO_FATAL_FAILURE(write_round(2));
    ASSERT_NO_FATAL_FAILURE(crash_and_start());
    verify("after the second SIGKILL");
    ASSERT_NO_FATAL_FAILURE(stop_and_start());
    verify("after a clean restart");
}

TEST_F(Crash, CheckpointThenMoreWritesThenSigkill) {
    ASSERT_NO_FATAL_FAILURE(write_round(0));
    ASSERT_NO_FATAL_FAILURE(write_round(1));
    ASSERT_NO_FATAL_FAILURE(force_checkpoint());
    ASSERT_NO_FATAL_FAILURE(stop_and_start());
    verify("checkpoint, restart");

    // Updates and deletes of checkpointed rows, then a crash: replay must not
    // take the new records for checkpointed ones.
    ASSERT_NO_FATAL_FAILURE(write_round(2));
    ASSERT_NO_FATAL_FAILURE(crash_and_start());
    verify("checkpoint, restart, writes, SIGKILL");

    ASSERT_NO_FATAL_FAILURE(force_checkpoint());
    ASSERT_NO_FATAL_FAILURE(crash_and_start());
    verify("second checkpoint, SIGKILL");
    ASSERT_NO_FATAL_FAILURE(write_round(3));
    ASSERT_NO_FATAL_FAILURE(crash_and_start());
    verify("second checkpoint, SIGKILL, writes, SIGKILL");
}

// Damages the last record of shop's log while the server is down.
struct Damage {
    const char* name;
    void (*apply)(const std::string& wal, long last);
    const char* stderr_line;
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage kDamages[] = {
    {"TornTail",
     [](const std::string& wal, long) {
         const std::string log = slurp(wal);
         ASSERT_GE(log.size(), 3u);
         ASSERT_EQ(truncate(wal.c_str(), (off_t)log.size() - 3), 0);
     },
     "torn tail at the end of"},
    {"FlippedChecksum",
     [](const std::string& wal, long last) {
         std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
         ASSERT_TRUE(f.is_open());
         f.seekg(last + 28);
         char c = 0;
         f.read(&c, 1);
         c = static_cast<char>(c ^ 0x5a);
         f.seekp(last + 28);
         f.write(&c, 1);
         ASSERT_TRUE(f.good());
     },
     "WAL checksum mismatch"},
};

class DamagedLog : public Crash, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedLog, LaterWritesSurviveTheNextRestart) {
    const Damage& dmg = GetParam();
    ASSERT_NO_FATAL_FAILURE(write_round(0));
    ASSERT_NO_FATAL_FAILURE(write_sentinel());
    srv_.kill9();
    const long last = last_record_offset(shop_wal());
    ASSERT_GE(last, 0);
    ASSERT_EQ(read_wal(shop_wal()).back().op, 2) << "the sentinel insert is not the last record";
    ASSERT_NO_FATAL_FAILURE(dmg.apply(shop_wal(), last));

    ASSERT_TRUE(srv_.start()) << srv_.last_error();
    EXPECT_NE(srv_.stderr_text().find(dmg.stderr_line), std::string::npos) << srv_.stderr_text();
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_NO_FATAL_FAILURE(forget_sentinel_if_lost());
    verify("restart after the damage");

    // New records go where the damaged one began, not behind its bytes.
    if (!m_.items.count(kSentinel)) {
        ASSERT_NO_FATAL_FAILURE(write_sentinel());
    }
    ASSERT_NO_FATAL_FAILURE(write_round(1));
    EXPECT_TRUE(only_whole_records(shop_wal())) << "damaged bytes left inside the log";
    ASSERT_NO_FATAL_FAILURE(crash_and_start());
    verify("SIGKILL after the writes that followed the damage");

    ASSERT_NO_FATAL_FAILURE(write_round(2));
    ASSERT_NO_FATAL_FAILURE(stop_and_start());
    verify("clean restart");
}

INSTANTIATE_TEST_SUITE_P(Crash, DamagedLog, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Start-up time with a 64 MiB log, printed rather than asserted. Run by hand:
//   crash_test --gtest_also_run_disabled_tests --gtest_filter='*StartupWith64MiB*'
// KYREL_STARTUP_PAD sets the bytes of padding per row (default 4000).
TEST_F(Crash, DISABLED_StartupWith64MiBLog) {
    const char* pad_env = getenv("KYREL_STARTUP_PAD");
    const size_t pad_bytes = pad_env && atoi(pad_env) > 0 ? size_t(atoi(pad_env)) : 4000;
    const std::string pad(pad_bytes, 'p');
    const int per_batch = int(std::max<size_t>(100, 400000 / (pad_bytes + 40)));
    int id = 0;
    struct stat st {};
    while (stat(shop_wal().c_str(), &st) != 0 || st.st_size < 64ll * 1024 * 1024) {
        std::string stmt = "INSERT INTO items VALUES ";
        for (int i = 0; i < per_batch; i++, id++)
            stmt += (i ? ", (" : "(") + std::to_string(id) + ", '" + pad + "', " +
                    std::to_string(id) + ")";
        ASSERT_TRUE(ok(admin_->sql(stmt)));
    }
    srv_.kill9();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv_.start(std::chrono::seconds(600))) << srv_.last_error();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    printf("start-up with a %lld-byte log of %d rows (%zu-byte pad): %lld ms\n",
           (long long)st.st_size, id, pad_bytes, (long long)ms);
    ASSERT_NO_FATAL_FAILURE(reconnect());
    std::string r = admin_->sql("SELECT id FROM items WHERE id = " + std::to_string(id - 1));
    EXPECT_EQ(json_get(r, "rows"), "[{\"id\":" + std::to_string(id - 1) + "}]") << r.substr(0, 200);
}

}  // namespace
