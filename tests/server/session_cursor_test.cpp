// Session cursors over real tables: batching and exhaustion, the snapshot
// seen after later writes, refusals, slot and pin limits, kill rules,
// time-outs, SHOW CURSORS, and that every path gives back pins and memory.
#include "exec/row_statements.h"
#include "query/session_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/stats.h"
#include "query/session.h"
#include "storage/files/wal.h"
#include "storage/table/cursor_pins.h"
#include "suite_data_dir.h"

namespace {

// Value of a top-level number/bool member (enough for cursor replies).
std::string member(const std::string& json, const std::string& key) {
    size_t p = json.find("\"" + key + "\":");
    if (p == std::string::npos) return "";
    p += key.size() + 3;
    size_t e = json.find_first_of(",}]", p);
    return json.substr(p, e - p);
}

int count_rows(const std::string& reply) {
    int n = 0;
    for (size_t p = reply.find("{\"id\":"); p != std::string::npos;
         p = reply.find("{\"id\":", p + 1))
        ++n;
    return n;
}

class Cursors : public SuiteDataDir {
  protected:
    static void SetUpTestSuite() {
        enter_data_dir("/tmp/kyrel_cursor_XXXXXX");
        make("big");
        for (int i = 1; i <= 2500; ++i) insert("big", i, i % 2 ? "odd" : "even");
        make("small");
        for (int i = 1; i <= 3; ++i) insert("small", i, "s");
    }
    static void TearDownTestSuite() { leave_data_dir(); }
    void SetUp() override {
        memset(&s_, 0, sizeof s_);
        snprintf(s_.current_database, sizeof s_.current_database, "default");
        mem_before_ = mem_current();
        saved_cfg_ = g_cfg;
        g_cfg.cursor_idle_timeout_seconds = 300;
        g_cfg.cursor_max_lifetime_seconds = 0;
    }
    void TearDown() override {
        session_cursors_free_all(&s_);
        g_cfg = saved_cfg_;
        EXPECT_EQ(mem_current(), mem_before_) << "cursor memory not given back";
        EXPECT_EQ(g_cursor_registry.pin_count.load(), 0) << "pins left behind";
    }

    static void make(const char* name) {
        create_table(name, {{"id", COL_TYPE_INT}, {"tag", COL_TYPE_STRING}});
    }
    static void insert(const char* table, int id, const char* tag) {
        std::string row = "{\"id\":" + std::to_string(id) + ",\"tag\":\"" + tag + "\"}";
        insert_row(table, row.c_str());
    }

    // Reply text or "ERR:<message>".
    static std::string take(int rc, char* out, const char* err) {
        std::string s = rc == 0 ? std::string(out ? out : "") : std::string("ERR:") + err;
        if (rc != 0) {
            EXPECT_EQ(out, nullptr);
        }
        free(out);
        return s;
    }
    std::string open(const char* sql, int batch = 1000) {
        char* out = nullptr;
        char err[256] = "";
        int rc = session_cursor_open_select(&s_, sql, batch, &out, err, sizeof err);
        return take(rc, out, err);
    }
    std::string fetch(uint64_t id, int batch = 1000) {
        char* out = nullptr;
        char err[256] = "";
        int rc = session_cursor_fetch(&s_, id, batch, &out, err, sizeof err);
        return take(rc, out, err);
    }
    std::string kill(Session* s, uint64_t id, uint64_t token) {
        char* out = nullptr;
        char err[256] = "";
        int rc = session_cursor_kill_request(s, id, token, &out, err, sizeof err);
        return take(rc, out, err);
    }

    // A logged-in user's session in the default database.
    static Session user(const char* name) {
        Session s{};
        snprintf(s.current_database, sizeof s.current_database, "default");
        snprintf(s.username, sizeof s.username, "%s", name);
        return s;
    }
    static std::string open_in(Session* s, const char* sql, int batch) {
        char* out = nullptr;
        char err[256] = "";
        int rc = session_cursor_open_select(s, sql, batch, &out, err, sizeof err);
        return take(rc, out, err);
    }

    Session s_;
    uint64_t mem_before_ = 0;
    ServerConfig saved_cfg_{};
};

// The snapshot is charged at what it occupies, its keys' bytes and a few
// more, and that charge is in the row-memory count while the cursor is open.
TEST_F(Cursors, SnapshotIsChargedAtItsSize) {
    ASSERT_EQ(member(open("SELECT * FROM big", 1), "ok"), "true");
    const SessionCursor& c = s_.cursors[0];
    std::shared_ptr<const CursorKeys> keys = cursor_registry_keys(c.pin_token);
    ASSERT_TRUE(keys);
    size_t text = 0;
    for (int i = 1; i <= 2500; ++i) text += std::to_string(i).size() + 1;
    EXPECT_EQ(keys->count, 2500);
    EXPECT_EQ(keys->bytes, text);
    EXPECT_EQ(keys->charge, c.memory_bytes);
    EXPECT_GE(c.memory_bytes, text);
    EXPECT_LE(c.memory_bytes, text + 256);
    EXPECT_EQ(mem_current(), mem_before_ + c.memory_bytes);
}

// One user's cursors stop at the user's share of the memory limit while
// another user's still open; a closed cursor makes room again.
TEST_F(Cursors, OneUsersCursorsStopAtTheirShare) {
    Session flood = user("flood"), other = user("other");
    ASSERT_EQ(member(open_in(&flood, "SELECT * FROM big", 1), "ok"), "true");
    const uint64_t charge = flood.cursors[0].memory_bytes;
    // 1% of the limit holds three and a half such cursors.
    g_cfg.cursor_user_share_percent = 1;
    g_cfg.memory_limit_bytes = charge * 350;
    ASSERT_LT(mem_current() + 10 * charge, g_cfg.memory_limit_bytes);
    ASSERT_EQ(member(open_in(&flood, "SELECT * FROM big", 1), "ok"), "true");
    ASSERT_EQ(member(open_in(&flood, "SELECT * FROM big", 1), "ok"), "true");
    const std::string refused = open_in(&flood, "SELECT * FROM big", 1);
    EXPECT_EQ(refused.rfind("ERR:cursor would exceed the per-user cursor share (", 0), 0u)
        << refused;
    EXPECT_NE(refused.find(", 1% of the memory the rows and the other users' cursors leave): "
                           "close cursors or narrow the query"),
              std::string::npos)
        << refused;
    EXPECT_EQ(member(open_in(&other, "SELECT * FROM big", 1), "ok"), "true");
    EXPECT_EQ(g_cursor_registry.pin_count.load(), 4);

    char* out = nullptr;
    char err[64] = "";
    ASSERT_EQ(session_cursor_close(&flood, 2, &out, err, sizeof err), 0) << err;
    free(out);
    EXPECT_EQ(member(open_in(&flood, "SELECT * FROM big", 1), "ok"), "true");
    session_cursors_free_all(&flood);
    session_cursors_free_all(&other);

    // The same share of the registry's slots: 1% of 4096 is 40 cursors,
    // however small.
    g_cfg.memory_limit_bytes = saved_cfg_.memory_limit_bytes;
    Session many[3] = {user("flood"), user("flood"), user("flood")};
    int opened = 0;
    std::string last;
    for (Session& s : many)
        for (int i = 0; i < SESSION_CURSOR_SLOTS; ++i) {
            last = open_in(&s, "SELECT * FROM small", 1);
            if (member(last, "ok") == "true") ++opened;
        }
    EXPECT_EQ(opened, 40);
    EXPECT_EQ(last,
              "ERR:cursor would exceed the per-user cursor share (40 cursors, 1% of 4096): close "
              "cursors");
    EXPECT_EQ(member(open_in(&other, "SELECT * FROM small", 1), "ok"), "true");
    for (Session& s : many) session_cursors_free_all(&s);
    session_cursors_free_all(&other);
}

// Whatever ends a pin frees its snapshot and gives the charge back at once,
// while the owning session does nothing: an administrator's kill, and a
// time-out found by the registry's expiry pass. The owner learns of it at
// its next fetch.
TEST_F(Cursors, EndedPinsGiveTheirChargeBackWithoutTheSession) {
    for (bool kill_it : {true, false}) {
        const std::string r = open("SELECT * FROM big", 1);
        ASSERT_EQ(member(r, "ok"), "true") << r;
        const SessionCursor& c = s_.cursors[0];
        const uint64_t id = c.cursor_id;
        EXPECT_EQ(mem_current(), mem_before_ + c.memory_bytes);
        if (kill_it) {
            ASSERT_EQ(cursor_registry_kill_token(c.pin_token), 1);
        } else {
            g_cfg.cursor_idle_timeout_seconds = 5;
            {
                KyMutexLock g(g_cursor_registry.lock);
                for (auto& p : g_cursor_registry.pins)
                    if (p.in_use && p.pin_token == c.pin_token) p.last_fetch_at -= 10;
            }
            ASSERT_EQ(cursor_registry_expire_timed_out(), 1);
        }
        EXPECT_EQ(mem_current(), mem_before_) << (kill_it ? "kill" : "time-out");
        EXPECT_EQ(fetch(id), "ERR:cursor " + std::to_string(id) + " was killed or expired");
        g_cfg.cursor_idle_timeout_seconds = 300;
    }
}

// The keys a cursor pins count with the rows in memory: with the memory
// limit just above what is held now, a small cursor opens and a large one is
// refused with nothing left pinned or accounted; an administrator, who has
// no share, is refused by the limit itself, a user by the share of what is
// left.
TEST_F(Cursors, PinnedKeysCountAgainstTheMemoryLimit) {
    const uint64_t saved = g_cfg.memory_limit_bytes;
    g_cfg.memory_limit_bytes = mem_current() + 1024;
    s_.is_admin = 1;
    std::string small = open("SELECT * FROM small", 1);  // stays open
    std::string big = open("SELECT * FROM big");
    Session user_session = user("reader");
    std::string user_big = open_in(&user_session, "SELECT * FROM big", 1);
    g_cfg.memory_limit_bytes = saved;
    EXPECT_EQ(member(small, "ok"), "true") << small.substr(0, 200);
    EXPECT_EQ(big.rfind("ERR:cursor would exceed the memory limit (", 0), 0u) << big.substr(0, 200);
    EXPECT_EQ(user_big.rfind("ERR:cursor would exceed the per-user cursor share (", 0), 0u)
        << user_big.substr(0, 200);
    EXPECT_EQ(g_cursor_registry.pin_count.load(), 1);
}

// Shares shrink as users hold cursors, so users at their share never fill
// the memory: four users who open cursors until they are refused leave room
// for a fifth user under the share, and for the administrator, whatever
// the limit's size (today's rule let four users at 25% fill it all).
TEST_F(Cursors, UsersAtTheirShareLeaveRoomForOthersAndTheAdministrator) {
    Session probe = user("probe");
    ASSERT_EQ(member(open_in(&probe, "SELECT * FROM big", 1), "ok"), "true");
    const uint64_t charge = probe.cursors[0].memory_bytes;
    session_cursors_free_all(&probe);
    g_cfg.cursor_user_share_percent = 25;
    g_cfg.memory_limit_bytes = mem_current() + 12 * charge;
    std::vector<Session> users;
    for (const char* name : {"u1", "u2", "u3", "u4"}) users.push_back(user(name));
    int opened = 0;
    for (int round = 0; round < SESSION_CURSOR_SLOTS; ++round)
        for (Session& u : users)
            if (member(open_in(&u, "SELECT * FROM big", 1), "ok") == "true") ++opened;
    EXPECT_GE(opened, 4);
    EXPECT_LT(mem_current(), g_cfg.memory_limit_bytes - charge);
    Session fifth = user("u5");
    EXPECT_EQ(member(open_in(&fifth, "SELECT * FROM small", 1), "ok"), "true");
    s_.is_admin = 1;
    EXPECT_EQ(member(open("SELECT * FROM big", 1), "ok"), "true");
    for (Session& u : users) session_cursors_free_all(&u);
    session_cursors_free_all(&fifth);
}

TEST_F(Cursors, BatchesUntilDoneThenTheCursorIsGone) {
    std::string r = open("SELECT * FROM big");
    ASSERT_EQ(member(r, "ok"), "true") << r.substr(0, 200);
    EXPECT_EQ(r.rfind("{\"ok\":true,\"cursor_id\":1,\"table\":\"big\",\"snapshot_seq\":2500,"
                      "\"offset\":0,\"rows\":[{",
                      0),
              0u)
        << r.substr(0, 200);
    EXPECT_EQ(count_rows(r), 1000);
    EXPECT_NE(r.find("],\"fetched\":1000,\"next_offset\":1000,\"total\":2500,\"done\":false}"),
              std::string::npos);
    EXPECT_GT(mem_current(), mem_before_);  // the key snapshot is accounted
    EXPECT_EQ(g_cursor_registry.pin_count.load(), 1);

    r = fetch(1);
    EXPECT_EQ(count_rows(r), 1000);
    EXPECT_EQ(member(r, "offset"), "1000");
    r = fetch(1);
    EXPECT_EQ(count_rows(r), 500);
    EXPECT_NE(r.find("\"fetched\":500,\"next_offset\":2500,\"total\":2500,\"done\":true}"),
              std::string::npos);
    EXPECT_EQ(fetch(1), "ERR:cursor not found");
    EXPECT_EQ(g_cursor_registry.pin_count.load(), 0);

    // A small result is done in its first batch; ids keep counting.
    r = open("SELECT * FROM small", 10);
    EXPECT_EQ(member(r, "cursor_id"), "2");
    EXPECT_EQ(member(r, "done"), "true");
    EXPECT_EQ(count_rows(r), 3);
    EXPECT_EQ(fetch(2), "ERR:cursor not found");
}

TEST_F(Cursors, SnapshotIgnoresLaterWrites) {
    make("snap");
    for (int i = 1; i <= 4; ++i) insert("snap", i, "old");
    mem_before_ = mem_current();
    std::string r = open("SELECT * FROM snap", 1);
    ASSERT_EQ(member(r, "fetched"), "1") << r;
    std::string first =
        r.substr(r.find("\"rows\":["), r.find("],\"fetched\"") - r.find("\"rows\":["));
    // Change every row after the open: delete one, update the others, add one.
    char e[256] = "";
    const char* names[] = {"tag"};
    const char* vals[] = {"\"new\""};
    for (int i = 1; i <= 4; ++i) {
        std::string key = std::to_string(i);
        if (first.find("{\"id\":" + key + ",") != std::string::npos) continue;
        if (i % 2) {
            ASSERT_EQ(table_apply_delete("snap", ++seq_, key.c_str(), e, sizeof e), 0) << e;
        } else {
            ASSERT_EQ(table_apply_update("snap", ++seq_, key.c_str(), names, vals, 1, e, sizeof e),
                      0)
                << e;
        }
    }
    insert("snap", 5, "new");
    r = fetch(1, 100);
    EXPECT_EQ(member(r, "fetched"), "3") << r;
    EXPECT_EQ(member(r, "done"), "true");
    EXPECT_EQ(r.find("new"), std::string::npos) << r;
    EXPECT_EQ(r.find("\"id\":5"), std::string::npos) << r;
    EXPECT_EQ(g_cursor_registry.pin_count.load(), 0);
    mem_before_ = mem_current();  // the later writes added row memory
}

// A group that waits on the sync stage, its sequence numbers from first_seq
// up, until release(); then link() runs on the stage, as the group's own
// linking would.
class WaitingGroup {
  public:
    WaitingGroup(uint64_t first_seq, std::function<void()> link) : link_(std::move(link)) {
        ticket_.first_seq = first_seq;
        ticket_.complete = [](WalSyncTicket* t) {
            auto* self = static_cast<WaitingGroup*>(t->context);
            std::unique_lock<std::mutex> l(self->mu_);
            self->cv_.wait(l, [self] { return self->go_; });
            self->link_();
        };
        ticket_.context = this;
        wal_sync_hand_over(&ticket_);
    }
    ~WaitingGroup() { release(); }
    void release() {
        {
            std::lock_guard<std::mutex> l(mu_);
            go_ = true;
        }
        cv_.notify_all();
        wal_sync_drain();
    }

  private:
    std::function<void()> link_;
    WalSyncTicket ticket_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool go_ = false;
};

// The rows of a reply as "id:tag" texts, sorted.
std::string shown(const std::string& reply) {
    std::vector<std::string> rows;
    for (size_t at = 0; (at = reply.find("{\"id\":", at)) != std::string::npos; ++at) {
        const size_t id = at + 6, comma = reply.find(',', id);
        const size_t tag = reply.find("\"tag\":\"", comma) + 7;
        rows.push_back(reply.substr(id, comma - id) + ":" +
                       reply.substr(tag, reply.find('"', tag) - tag));
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const std::string& r : rows) out += (out.empty() ? "" : " ") + r;
    return out;
}

// While a group waits for its sync, later changes of the same table may be
// linked already. A cursor opened then keeps the newest sequence number it
// saw as its snapshot, waits until the earlier group is linked, and reads
// every key as of that snapshot: the waiting group's change is in, and of the
// changes linked while it waited none is (an updated key shows its row as it
// was, a deleted one too, an inserted one not at all).
TEST_F(Cursors, OpenWaitsForAnEarlierGroupAndReadsItsSnapshot) {
    make("held");
    char e[256] = "";
    auto set_tag = [&e](const char* key, const char* tag) {
        const char* names[] = {"tag"};
        const std::string value = std::string("\"") + tag + "\"";
        const char* vals[] = {value.c_str()};
        ASSERT_EQ(table_apply_update("held", ++seq_, key, names, vals, 1, e, sizeof e), 0) << e;
    };
    for (int i = 1; i <= 5; ++i) insert("held", i, "old");
    ASSERT_EQ(table_apply_delete("held", ++seq_, "5", e, sizeof e), 0) << e;
    const uint64_t waiting = ++seq_;
    set_tag("2", "later");  // linked before the waiting group
    insert("held", 6, "later");
    const std::string snapshot = std::to_string(seq_);
    const struct {
        const char* sql;
        const char* rows;
    } cases[] = {
        {"SELECT * FROM held", "1:held 2:later 3:old 4:old 6:later"},
        {"SELECT * FROM held WHERE tag = 'old'", "3:old 4:old"},
        {"SELECT * FROM held WHERE tag = 'after'", ""},
        {"SELECT * FROM held WHERE id >= 3", "3:old 4:old 6:later"},
    };
    constexpr int kCases = sizeof cases / sizeof cases[0];
    Session sessions[kCases];
    std::string replies[kCases];
    {
        WaitingGroup group(waiting, [&] {
            const char* names[] = {"tag"};
            const char* vals[] = {"\"held\""};
            char le[256] = "";
            EXPECT_EQ(table_apply_update("held", waiting, "1", names, vals, 1, le, sizeof le), 0);
            // Linked while the cursors wait, above their snapshot.
            set_tag("3", "after");
            EXPECT_EQ(table_apply_delete("held", ++seq_, "4", le, sizeof le), 0) << le;
            insert("held", 7, "after");
        });
        std::vector<std::thread> openers;
        for (int i = 0; i < kCases; i++) {
            sessions[i] = user("reader");
            openers.emplace_back(
                [&, i] { replies[i] = open_in(&sessions[i], cases[i].sql, 100); });
        }
        // Each open holds its snapshot with a pin while it waits.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (g_cursor_registry.pin_count.load() < kCases &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(g_cursor_registry.pin_count.load(), kCases) << "the opens did not wait";
        group.release();
        for (std::thread& t : openers) t.join();
    }
    for (int i = 0; i < kCases; i++) {
        EXPECT_EQ(shown(replies[i]), cases[i].rows) << cases[i].sql << ": " << replies[i];
        EXPECT_EQ(member(replies[i], "snapshot_seq"), snapshot) << cases[i].sql;
        EXPECT_EQ(member(replies[i], "done"), "true") << cases[i].sql;
        session_cursors_free_all(&sessions[i]);
    }
    mem_before_ = mem_current();  // the rows written here
}

TEST_F(Cursors, KeysWithoutASnapshotVersionAreSkipped) {
    make("gone");
    for (int i = 10; i <= 21; ++i) insert("gone", i, "g");
    char e[256] = "";
    for (const char* key : {"16", "17", "18", "19", "20", "21"})
        ASSERT_EQ(table_apply_delete("gone", ++seq_, key, e, sizeof e), 0) << e;
    mem_before_ = mem_current();
    std::string r = open("SELECT * FROM gone", 1);
    ASSERT_EQ(member(r, "fetched"), "1");
    const uint64_t before_later = mem_current();
    insert("gone", 21, "later");
    insert("gone", 22, "later");
    mem_before_ += mem_current() - before_later;  // the later rows stay
    // Keys 2 to 5 of the snapshot (two digits each, so rewritten in place)
    // name rows the snapshot does not see: deleted before it (20), deleted
    // before it and inserted again after (21), inserted after it (22), never
    // written (23). They are passed over without counting toward the batch,
    // and the batch of one goes on to the snapshot's last key.
    std::shared_ptr<const CursorKeys> keys = cursor_registry_keys(s_.cursors[0].pin_token);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->bytes, 18u);
    char* text = const_cast<char*>(keys->text);
    const std::string last = text + 15;
    const char* unseen[] = {"20", "21", "22", "23"};
    for (int i = 1; i <= 4; ++i) memcpy(text + 3 * i, unseen[i - 1], 2);
    r = fetch(1, 1);
    EXPECT_EQ(member(r, "fetched"), "1") << r;
    EXPECT_EQ(member(r, "next_offset"), "6") << r;
    EXPECT_NE(r.find("\"rows\":[{\"id\":" + last + ",\"tag\":\"g\"}]"), std::string::npos) << r;
}

TEST_F(Cursors, WhereFiltersAndLimitDoesNotCut) {
    std::string r = open("SELECT * FROM big WHERE tag = 'odd' LIMIT 5", 10000);
    EXPECT_EQ(member(r, "total"), "1250") << r.substr(0, 200);
    EXPECT_EQ(count_rows(r), 1250);
    EXPECT_EQ(r.find("even"), std::string::npos);
}

TEST_F(Cursors, RefusedStatements) {
    const char* kMsg =
        "ERR:cursor_open currently supports SELECT * without ORDER BY, GROUP BY, aggregates or "
        "window functions";
    EXPECT_EQ(open("SELECT id FROM big"), kMsg);
    EXPECT_EQ(open("SELECT * FROM big ORDER BY id"), kMsg);
    EXPECT_EQ(open("SELECT COUNT(*) FROM big"), kMsg);
    EXPECT_EQ(open("SELECT * FROM nosuch"), "ERR:table not found");
    EXPECT_EQ(open(""), "ERR:missing sql");
    char* out = nullptr;
    char err[64] = "";
    EXPECT_EQ(session_cursor_open_select(nullptr, "SELECT * FROM big", 5, &out, err, sizeof err),
              -1);
    EXPECT_STREQ(err, "session required");
    EXPECT_EQ(g_cursor_registry.pin_count.load(), 0);  // failed opens register nothing
}

TEST_F(Cursors, SixteenSlotsPerSession) {
    for (int i = 0; i < SESSION_CURSOR_SLOTS; ++i)
        ASSERT_EQ(member(open("SELECT * FROM big", 1), "ok"), "true");
    EXPECT_EQ(open("SELECT * FROM big", 1), "ERR:too many open cursors");
    EXPECT_EQ(g_cursor_registry.pin_count.load(), SESSION_CURSOR_SLOTS);
    char* out = nullptr;
    char err[64] = "";
    ASSERT_EQ(session_cursor_close(&s_, 5, &out, err, sizeof err), 0);
    EXPECT_STREQ(out, "{\"ok\":true,\"cursor_id\":5,\"closed\":true}");
    free(out);
    EXPECT_EQ(member(open("SELECT * FROM big", 1), "cursor_id"), "17");
    EXPECT_EQ(session_cursor_close(&s_, 5, &out, err, sizeof err), -1);
    EXPECT_STREQ(err, "cursor not found");
}

TEST_F(Cursors, ParseKillCursor) {
    struct Case {
        const char* sql;
        uint64_t id, token;
        const char* msg;
    } cases[] = {
        {"KILL CURSOR 3", 3, 0, nullptr},
        {"KILL CURSOR PIN 17", 0, 17, nullptr},
        {"kill  cursor token 17 ", 0, 17, nullptr},
        {"KILL CURSOR 0", 0, 0, "cursor id or pin token must be greater than zero"},
        {"KILL CURSOR abc", 0, 0, "bad cursor id or pin token"},
        {"KILL CURSOR 12x", 0, 0, "bad cursor id or pin token"},
        {"KILL CURSOR 99999999999999999999999", 0, 0, "bad cursor id or pin token"},
        {"KILL CURSOR", 0, 0, "invalid KILL CURSOR"},
        {"KILL CURSOR PIN ", 0, 0, "bad cursor id or pin token"},
        {"KILL CURSOR TOKEN x", 0, 0, "bad cursor id or pin token"},
    };
    for (const Case& c : cases) {
        uint64_t id = 9, token = 9;
        char err[128] = "";
        int rc = parse_kill_cursor_sql(c.sql, &id, &token, err, sizeof err);
        if (c.msg) {
            EXPECT_EQ(rc, -1) << c.sql;
            EXPECT_STREQ(err, c.msg) << c.sql;
        } else {
            EXPECT_EQ(rc, 0) << c.sql << ": " << err;
            EXPECT_EQ(id, c.id) << c.sql;
            EXPECT_EQ(token, c.token) << c.sql;
        }
    }
    uint64_t id, token;
    char err[128] = "";
    EXPECT_EQ(parse_kill_cursor_sql(std::string(1100, ' ').c_str(), &id, &token, err, sizeof err),
              -1);
    EXPECT_STREQ(err, "KILL CURSOR statement too long");
}

TEST_F(Cursors, KillOwnOtherAndRegistryPins) {
    ASSERT_EQ(member(open("SELECT * FROM big", 1), "ok"), "true");
    const uint64_t token = s_.cursors[0].pin_token;
    Session other{};
    snprintf(other.current_database, sizeof other.current_database, "default");
    EXPECT_EQ(kill(&other, 0, token), "ERR:permission denied");
    EXPECT_EQ(kill(&other, 1, 0), "ERR:cursor not found");
    EXPECT_EQ(kill(&other, 0, 0), "ERR:missing cursor_id or pin_token");
    other.is_admin = 1;
    EXPECT_EQ(kill(&other, 0, token),
              "{\"ok\":true,\"cursor_id\":0,\"pin_token\":" + std::to_string(token) +
                  ",\"killed\":true,\"scope\":\"registry\"}");
    EXPECT_EQ(kill(&other, 0, token), "ERR:cursor pin not found");
    EXPECT_EQ(fetch(1), "ERR:cursor 1 was killed or expired");
    EXPECT_FALSE(s_.cursors[0].in_use);

    // The session's own cursor, by id and by its token.
    ASSERT_EQ(member(open("SELECT * FROM big", 1), "ok"), "true");
    ASSERT_EQ(member(open("SELECT * FROM big", 1), "ok"), "true");
    const uint64_t t2 = s_.cursors[0].pin_token;
    const uint64_t t3 = s_.cursors[1].pin_token;
    EXPECT_EQ(kill(&s_, 2, 99999),
              "{\"ok\":true,\"cursor_id\":2,\"pin_token\":" + std::to_string(t2) +
                  ",\"killed\":true,\"scope\":\"session\"}");
    EXPECT_EQ(kill(&s_, 0, t3), "{\"ok\":true,\"cursor_id\":3,\"pin_token\":" + std::to_string(t3) +
                                    ",\"killed\":true,\"scope\":\"session\"}");
    EXPECT_EQ(g_cursor_registry.pin_count.load(), 0);
}

TEST_F(Cursors, IdleAndLifetimeTimeouts) {
    ASSERT_EQ(member(open("SELECT * FROM big", 1), "ok"), "true");
    s_.cursors[0].opened_at -= 301;  // not fetched since the first batch
    s_.cursors[0].last_fetch_at -= 301;
    EXPECT_EQ(fetch(1), "ERR:cursor 1 expired: idle_timeout");
    EXPECT_FALSE(s_.cursors[0].in_use);

    g_cfg.cursor_max_lifetime_seconds = 60;
    ASSERT_EQ(member(open("SELECT * FROM big", 1), "ok"), "true");
    s_.cursors[0].opened_at -= 61;
    s_.cursors[0].last_fetch_at = time(nullptr);
    EXPECT_EQ(fetch(2), "ERR:cursor 2 expired: max_lifetime_timeout");

    // Idle time-out 0: never expires for idleness; the expiry pass keeps it.
    g_cfg.cursor_max_lifetime_seconds = 0;
    g_cfg.cursor_idle_timeout_seconds = 0;
    ASSERT_EQ(member(open("SELECT * FROM big", 1), "ok"), "true");
    s_.cursors[0].opened_at -= 100000;
    s_.cursors[0].last_fetch_at -= 100000;
    EXPECT_EQ(session_cursors_expire_timed_out(&s_), 0);
    EXPECT_EQ(member(fetch(3, 1), "fetched"), "1");

    // The expiry pass clears slots whose pin the registry dropped.
    cursor_registry_kill_token(s_.cursors[0].pin_token);
    EXPECT_EQ(session_cursors_expire_timed_out(&s_), 1);
    EXPECT_FALSE(s_.cursors[0].in_use);
}

TEST_F(Cursors, FetchLimitFromPayload) {
    // A whole number below 1 gives the default, one above 10000 gives 10000;
    // what is not a whole number is refused.
    const char* kWhole = "fetch must be a whole number";
    struct Case {
        const char* payload;
        int expect;           // batch size when accepted
        const char* refused;  // message when refused
    } cases[] = {
        {"{}", 1000, nullptr},
        {"{\"fetch\":1}", 1, nullptr},
        {"{\"fetch\":10000}", 10000, nullptr},
        {"{\"fetch\":0}", 1000, nullptr},
        {"{\"fetch\":-4}", 1000, nullptr},
        {"{\"fetch\":-99999999999999999999}", 1000, nullptr},
        {"{\"fetch\":10001}", 10000, nullptr},
        {"{\"fetch_size\":50000}", 10000, nullptr},
        {"{\"fetch\":99999999999999999999}", 10000, nullptr},
        {"{\"fetch\":2.5}", 0, kWhole},
        {"{\"fetch\":1e3}", 0, kWhole},
        {"{\"fetch\":\"7\"}", 0, kWhole},
        {"{\"fetch\":-}", 0, kWhole},
        {"{\"batch_size\":7}", 7, nullptr},
        {"{\"fetch\":3,\"batch_size\":7}", 3, nullptr},
        {"{\"fetch\":\"x\",\"fetch_size\":5}", 0, kWhole},
        {"{\"batch_size\":true}", 0, "batch_size must be a whole number"},
        {"{\"fetch\" : 12 }", 12, nullptr},
    };
    for (const Case& c : cases) {
        int n = -1;
        char err[128] = "";
        const int rc = cursor_fetch_limit_from_payload(c.payload, 1000, &n, err, sizeof err);
        if (c.refused) {
            EXPECT_EQ(rc, -1) << c.payload;
            EXPECT_STREQ(err, c.refused) << c.payload;
        } else {
            EXPECT_EQ(rc, 0) << c.payload << ": " << err;
            EXPECT_EQ(n, c.expect) << c.payload;
        }
    }
    int n = -1;
    char err[128] = "";
    EXPECT_EQ(cursor_fetch_limit_from_payload(nullptr, 1000, &n, err, sizeof err), 0);
    EXPECT_EQ(n, 1000);
}

TEST_F(Cursors, ShowCursorsListsSessionAndRegistry) {
    ASSERT_EQ(member(open("SELECT * FROM small", 1), "ok"), "true");
    char* out = nullptr;
    char err[64] = "";
    ASSERT_EQ(build_show_cursors_json(&s_, &out, err, sizeof err), 0) << err;
    std::string r = out;
    free(out);
    const SessionCursor& c = s_.cursors[0];
    const std::string tok = std::to_string(c.pin_token);
    const std::string mem = std::to_string(c.memory_bytes);
    EXPECT_EQ(r.rfind("{\"ok\":true,\"cursors\":{\"scope\":\"session\",\"items\":[{\"cursor_id\":1,"
                      "\"pin_token\":" +
                          tok +
                          ",\"table\":\"small\",\"internal_table\":\"small\","
                          "\"snapshot_seq\":" +
                          std::to_string(c.snapshot_seq) +
                          ",\"offset\":1,\"total\":3,\"remaining\":2,\"memory_bytes\":" + mem + ",",
                      0),
              0u)
        << r;
    EXPECT_NE(
        r.find("\"fetch_calls\":1,\"rows_fetched\":1}],\"session_cursor_count\":1,"
               "\"session_cursor_memory_bytes\":" +
               mem + ",\"registry_cursor_count\":1,\"registry_cursor_memory_bytes\":" + mem + ","),
        std::string::npos)
        << r;
    EXPECT_NE(r.find("\"cursor_idle_timeout_seconds\":300,\"cursor_max_lifetime_seconds\":0,"
                     "\"registry_items\":[{\"pin_token\":" +
                     tok + ",\"cursor_id\":1,\"table\":\"small\""),
              std::string::npos)
        << r;
    EXPECT_EQ(r.substr(r.size() - 4), "}]}}");
    EXPECT_EQ(build_show_cursors_json(nullptr, &out, err, sizeof err), -1);
    EXPECT_STREQ(err, "session required");
}

TEST_F(Cursors, CursorIdsSkipZeroWhenWrapping) {
    Session s{};
    EXPECT_EQ(session_next_cursor_id(&s), 1u);
    EXPECT_EQ(session_next_cursor_id(&s), 2u);
    s.next_cursor_id = UINT64_MAX;
    EXPECT_EQ(session_next_cursor_id(&s), UINT64_MAX);
    EXPECT_EQ(session_next_cursor_id(&s), 1u);
}

}  // namespace
