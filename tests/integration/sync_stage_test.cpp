// The sync stage and the sync rule's bound. With WAL_SYNC_EVERY=1 a row
// change is answered, and seen by readers, only once the sync its group's
// records need has returned, while the committer writes the groups behind
// it; a failed sync refuses its group and every later group written to that
// log, and none of them comes back at a restart, while the changes answered
// before stay. With WAL_SYNC_EVERY=N, changes are answered while a sync is
// held as long as at most N - 1 answered records are unsynced, never more;
// when the held sync fails, the refused changes are neither applied nor
// replayed and no answered one is lost.
//
// The fault library holds the default database's log sync ("hold") so that
// the test can look at the server while a sync is in flight.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_injection.h"
#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

constexpr const char* kPassword = "sync stage pw";
constexpr const char* kLogPart = "databases/default/main.wal";

// Waits for cond, checking every few milliseconds; false when it did not
// hold within the deadline (a fault in the server, not a slow machine).
bool wait_for(const std::function<bool()>& cond,
              std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Bytes waiting on the socket right now.
bool reply_waiting(const FrameClient& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

std::string insert_request(int id, const std::string& v) {
    return "{\"action\":\"sql\",\"sql\":" +
           jstr("INSERT INTO t VALUES (" + std::to_string(id) + ", '" + v + "')") + "}";
}

class SyncStage : public ::testing::Test {
  protected:
    virtual int sync_every() const { return 1; }
    virtual int connection_workers() const { return 8; }
    void SetUp() override {
        srv_.set_config("AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nWAL_SYNC_EVERY=" +
                        std::to_string(sync_every()) +
                        "\nCOMMIT_GROUP_WAIT_MS=0\nCONNECTION_WORKERS=" +
                        std::to_string(connection_workers()) + "\n");
        if (!faults_.available()) GTEST_SKIP() << faults_.why_unavailable();
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_TRUE(reader_.connect(srv_.port()));
        login_admin_as(reader_, kPassword);
        ASSERT_TRUE(ok(reader_.sql("CREATE TABLE t (id int PRIMARY KEY, v string)")));
        ASSERT_TRUE(ok(reader_.sql("INSERT INTO t VALUES (1, 'before')")));
        for (FrameClient* w : {&first_, &second_}) connect_and_login(*w);
    }

    void connect_and_login(FrameClient& c) {
        ASSERT_TRUE(c.connect(srv_.port()));
        std::string r;
        ASSERT_TRUE(c.request("{\"action\":\"login\",\"username\":\"admin\",\"password\":" +
                                  jstr(kPassword) + "}",
                              &r));
        ASSERT_TRUE(ok(r)) << r;
    }

    std::string log_path() const { return srv_.dir() + "/kyreldb_data/" + kLogPart; }
    // Whether the log holds a record of the key that replay would apply
    // (a voided record, sequence number 0, is never applied).
    bool logged(const std::string& key) const {
        for (const auto& rec : read_wal(log_path()))
            if (rec.key == key && rec.seq != 0) return true;
        return false;
    }
    bool logged_voided(const std::string& key) const {
        for (const auto& rec : read_wal(log_path()))
            if (rec.key == key && rec.seq == 0) return true;
        return false;
    }
    size_t holds() const {
        const std::string log = faults_.log();
        size_t n = 0;
        for (size_t p = 0; (p = log.find("hold ", p)) != std::string::npos; p++) n++;
        return n;
    }

    // Sends INSERT held_id on first_ while the log's sync is held, then
    // INSERT behind_id on second_ once the first one's sync is in flight,
    // and returns once the committer has written the second one too.
    void send_two_behind_a_held_sync(int held_id, int behind_id) {
        const size_t before = holds();
        faults_.set(std::string("sync ") + kLogPart + " hold\n");
        ASSERT_TRUE(first_.send_frame(insert_request(held_id, "held")));
        ASSERT_TRUE(wait_for([&] { return holds() > before; })) << faults_.log();
        ASSERT_TRUE(second_.send_frame(insert_request(behind_id, "behind")));
        ASSERT_TRUE(wait_for([&] { return logged(std::to_string(behind_id)); }))
            << "the committer wrote nothing while a sync was in flight";
    }

    // Runs check over the table's rows now, then after a kill and a
    // restart, with reader_ logged in again to the new server.
    void check_rows_and_after_kill(const std::function<void(const std::string&)>& check) {
        check(reader_.sql("SELECT id, v FROM t"));
        srv_.kill9();
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_TRUE(reader_.connect(srv_.port()));
        login_admin_as(reader_, kPassword);
        check(reader_.sql("SELECT id, v FROM t"));
    }

    TestServer srv_;
    FaultInjection faults_{srv_};
    Client reader_;
    FrameClient first_, second_;
};

// Written but not synced: neither answered nor visible; the groups behind it
// wait for it; once the sync returns both are answered and seen.
TEST_F(SyncStage, NoAnswerAndNoReaderSeesAChangeBeforeItsSyncReturned) {
    send_two_behind_a_held_sync(2, 3);
    EXPECT_FALSE(reply_waiting(first_)) << "answered before its sync returned";
    EXPECT_FALSE(reply_waiting(second_)) << "answered before the earlier group's sync returned";
    std::string rows = reader_.sql("SELECT id, v FROM t");
    EXPECT_NE(rows.find("before"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("held"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("behind"), std::string::npos) << rows;
    EXPECT_FALSE(reply_waiting(first_));
    EXPECT_FALSE(reply_waiting(second_));

    faults_.clear();
    std::string r;
    ASSERT_TRUE(first_.read_frame(&r));
    EXPECT_TRUE(ok(r)) << r;
    ASSERT_TRUE(second_.read_frame(&r));
    EXPECT_TRUE(ok(r)) << r;
    rows = reader_.sql("SELECT id, v FROM t");
    EXPECT_NE(rows.find("held"), std::string::npos) << rows;
    EXPECT_NE(rows.find("behind"), std::string::npos) << rows;
}

// The held sync fails: its group and the one written behind it are refused
// (the later one although its own sync would work), cut from the log, and
// applied neither now nor after a crash; what was answered before stays, and
// the log takes new changes at once.
TEST_F(SyncStage, AFailedSyncRefusesItsGroupAndEveryLaterOneOfThatLog) {
    send_two_behind_a_held_sync(2, 3);
    faults_.set(std::string("sync ") + kLogPart + " EIO 0 1\n");
    std::string r;
    ASSERT_TRUE(first_.read_frame(&r));
    EXPECT_EQ(error_of(r), "cannot sync WAL") << r;
    ASSERT_TRUE(second_.read_frame(&r));
    EXPECT_EQ(error_of(r), "cannot sync WAL") << r;
    EXPECT_FALSE(logged("2"));
    EXPECT_FALSE(logged("3"));

    faults_.clear();
    EXPECT_TRUE(ok(reader_.sql("INSERT INTO t VALUES (4, 'after')")));
    // The refused keys are free: nothing of them was linked.
    EXPECT_TRUE(ok(reader_.sql("INSERT INTO t VALUES (3, 'again')")));
    auto check = [](const std::string& rows) {
        EXPECT_NE(rows.find("before"), std::string::npos) << rows;
        EXPECT_NE(rows.find("after"), std::string::npos) << rows;
        EXPECT_NE(rows.find("again"), std::string::npos) << rows;
        EXPECT_EQ(rows.find("held"), std::string::npos) << rows;
        EXPECT_EQ(rows.find("behind"), std::string::npos) << rows;
    };
    check_rows_and_after_kill(check);
}

// The sync of a group written behind a held one begins on its own while the
// held group is linked once its sync returned; when that sync fails, the
// group behind is refused and cut from the log exactly as when the stage
// syncs it after linking, and the group before stays answered.
TEST_F(SyncStage, ASyncBegunWhileTheGroupBeforeIsLinkedFailsLikeAnyOther) {
    Client side;
    ASSERT_TRUE(side.connect(srv_.port()));
    login_admin_as(side, kPassword);
    send_two_behind_a_held_sync(2, 3);
    auto queued = [&] {
        return json_get(json_get(side.ask("{\"action\":\"show_stats\"}"), "stats"),
                        "commit_queue_depth");
    };
    // Both groups are handed to the stage: the second one's sync is the one
    // begun while the first is linked.
    ASSERT_TRUE(wait_for([&] { return queued() == "2"; })) << queued();
    // The held sync goes on; the next one fails.
    faults_.set(std::string("sync ") + kLogPart + " EIO 1 1\n");
    std::string r;
    ASSERT_TRUE(first_.read_frame(&r));
    EXPECT_TRUE(ok(r)) << r;
    ASSERT_TRUE(second_.read_frame(&r));
    EXPECT_EQ(error_of(r), "cannot sync WAL") << r;
    EXPECT_TRUE(logged("2"));
    EXPECT_FALSE(logged("3"));
    faults_.clear();
    EXPECT_TRUE(ok(reader_.sql("INSERT INTO t VALUES (3, 'again')"))) << "the refused key is free";
    auto check = [](const std::string& rows) {
        EXPECT_NE(rows.find("held"), std::string::npos) << rows;
        EXPECT_NE(rows.find("again"), std::string::npos) << rows;
        EXPECT_EQ(rows.find("behind"), std::string::npos) << rows;
    };
    check_rows_and_after_kill(check);
}

// As many connection workers as writes held: both sleep on their writes,
// and the connections that ask meanwhile are still served (a read, and a
// write that joins the next group); the held writes are answered once their
// sync returned.
class SyncStageFewWorkers : public SyncStage {
  protected:
    int connection_workers() const override { return 2; }
};

TEST_F(SyncStageFewWorkers, ConnectionsAreServedWhileEveryWorkerSleepsOnAWrite) {
    FrameClient reads, writes;
    for (FrameClient* c : {&reads, &writes}) connect_and_login(*c);
    send_two_behind_a_held_sync(2, 3);
    ASSERT_TRUE(reads.send_frame("{\"action\":\"sql\",\"sql\":\"SELECT id, v FROM t\"}"));
    ASSERT_TRUE(wait_for([&] { return reply_waiting(reads); }))
        << "a read waited for the workers asleep on held writes";
    std::string r;
    ASSERT_TRUE(reads.read_frame(&r));
    EXPECT_NE(r.find("before"), std::string::npos) << r;
    EXPECT_EQ(r.find("held"), std::string::npos) << r;
    ASSERT_TRUE(writes.send_frame(insert_request(4, "third")));
    ASSERT_TRUE(wait_for([&] { return logged("4"); }))
        << "a write waited for the workers asleep on held writes";
    for (FrameClient* c : {&first_, &second_, &writes})
        EXPECT_FALSE(reply_waiting(*c)) << "answered before its sync returned";

    faults_.clear();
    for (FrameClient* c : {&first_, &second_, &writes}) {
        ASSERT_TRUE(c->read_frame(&r));
        EXPECT_TRUE(ok(r)) << r;
    }
    r = reader_.sql("SELECT id, v FROM t");
    for (const char* v : {"held", "behind", "third"})
        EXPECT_NE(r.find(v), std::string::npos) << v << ": " << r;
}

// WAL_SYNC_EVERY=4: at most 3 answered records may be unsynced.
class SyncBound : public SyncStage {
  protected:
    int sync_every() const override { return 4; }

    std::string login_request() const {
        return "{\"action\":\"login\",\"username\":\"admin\",\"password\":" + jstr(kPassword) +
               "}";
    }
    void connect_more() {
        for (auto& c : more_) {
            ASSERT_TRUE(c.connect(srv_.port()));
            std::string r;
            ASSERT_TRUE(c.request(login_request(), &r));
            ASSERT_TRUE(ok(r)) << r;
        }
    }
    // A reply on c within the deadline.
    std::string reply_of(FrameClient& c) {
        std::string r;
        if (!wait_for([&] { return reply_waiting(c); })) return "no reply";
        if (!c.read_frame(&r)) return "connection lost";
        return r;
    }

    // With the log's sync held, first_ sends four rows in one request (more
    // than the bound: it waits for the held sync); then three single rows
    // from three other clients are answered at once although that sync is
    // in flight (3 answered unsynced records: the bound); a fourth, from
    // second_, is written but waits: a fourth answered record would exceed
    // it.
    void fill_the_bound_behind_a_held_sync() {
        connect_more();
        // With the row of SetUp, four records: synced before the answer, so
        // no answered record is unsynced from here.
        ASSERT_TRUE(ok(reader_.sql("INSERT INTO t VALUES (2, 'before'), (3, 'before'), (4, 'before')")));
        const size_t before = holds();
        faults_.set(std::string("sync ") + kLogPart + " hold\n");
        ASSERT_TRUE(first_.send_frame(
            "{\"action\":\"sql\",\"sql\":" +
            jstr("INSERT INTO t VALUES (20, 'held'), (21, 'held'), (22, 'held'), (23, 'held')") +
            "}"));
        ASSERT_TRUE(wait_for([&] { return holds() > before; })) << faults_.log();
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(more_[i].send_frame(insert_request(30 + i, "answered")));
            const std::string r = reply_of(more_[i]);
            ASSERT_TRUE(ok(r)) << "a change within the bound waited for the held sync: " << r;
        }
        ASSERT_TRUE(second_.send_frame(insert_request(40, "beyond")));
        ASSERT_TRUE(wait_for([&] { return logged("40"); })) << "the fourth row was not written";
        EXPECT_FALSE(reply_waiting(second_)) << "answered beyond the bound";
        EXPECT_FALSE(reply_waiting(first_)) << "answered before its sync returned";
        const std::string rows = reader_.sql("SELECT id, v FROM t");
        EXPECT_EQ(rows.find("held"), std::string::npos) << rows;
        EXPECT_EQ(rows.find("beyond"), std::string::npos) << rows;
        EXPECT_NE(rows.find("answered"), std::string::npos) << rows;
    }

    FrameClient more_[3];
};

TEST_F(SyncBound, AnswersWithinTheBoundDoNotWaitForAHeldSyncAndNoneGoesBeyondIt) {
    fill_the_bound_behind_a_held_sync();
    faults_.clear();
    EXPECT_TRUE(ok(reply_of(first_)));
    EXPECT_TRUE(ok(reply_of(second_)));
    const std::string rows = reader_.sql("SELECT id, v FROM t");
    for (const char* v : {"held", "answered", "beyond"})
        EXPECT_NE(rows.find(v), std::string::npos) << v << ": " << rows;
}

// The held sync fails with answered records behind the refused ones: those
// are not cut away; the refused rows (the held request and the one beyond
// the bound) are neither applied nor replayed, and the log takes nothing
// more until a restart.
TEST_F(SyncBound, AFailedSyncKeepsTheAnsweredAndAppliesNoRefusedChange) {
    fill_the_bound_behind_a_held_sync();
    faults_.set(std::string("sync ") + kLogPart + " EIO 0 1\n");
    EXPECT_EQ(error_of(reply_of(first_)), "cannot sync WAL");
    EXPECT_EQ(error_of(reply_of(second_)), "cannot sync WAL");
    faults_.clear();
    for (const char* key : {"20", "23", "40"}) {
        EXPECT_FALSE(logged(key)) << key;
        EXPECT_TRUE(logged_voided(key)) << key;
    }
    for (const char* key : {"30", "31", "32"}) EXPECT_TRUE(logged(key)) << key;
    EXPECT_EQ(error_of(reader_.sql("INSERT INTO t VALUES (50, 'closed')")),
              "WAL closed for writing after a failed sync (a restart reopens it)");
    auto check = [](const std::string& rows) {
        EXPECT_NE(rows.find("before"), std::string::npos) << rows;
        for (const char* id : {"30", "31", "32"})
            EXPECT_NE(rows.find(std::string("\"id\":") + id), std::string::npos) << rows;
        EXPECT_EQ(rows.find("held"), std::string::npos) << rows;
        EXPECT_EQ(rows.find("beyond"), std::string::npos) << rows;
        EXPECT_EQ(rows.find("closed"), std::string::npos) << rows;
    };
    check_rows_and_after_kill(check);
    EXPECT_TRUE(ok(reader_.sql("INSERT INTO t VALUES (21, 'again')"))) << "the refused key is free";
}

// The rows of cursor replies as "id:v" texts, sorted.
std::string rows_shown(const std::string& rows) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = rows.find("{\"id\":", at)) != std::string::npos; ++at) {
        const size_t id = at + 6, comma = rows.find(',', id);
        const size_t v = rows.find("\"v\":\"", comma) + 5;
        out.push_back(rows.substr(id, comma - id) + ":" + rows.substr(v, rows.find('"', v) - v));
    }
    std::sort(out.begin(), out.end());
    std::string text;
    for (const std::string& r : out) text += (text.empty() ? "" : " ") + r;
    return text;
}

// A group held on the sync stage is linked after a later group of the same
// table that the bound let through at once. A cursor opened between the two
// shows one moment, in every batch: both groups (the later one was answered,
// so the earlier one is waited for), nothing written after the open.
//
// The held group updates rows: it takes four requests in one group, which
// queue while the committer waits for a change in another database, whose
// log sync is held first.
TEST_F(SyncBound, ACursorOpenedBeforeAnEarlierGroupIsLinkedShowsOneMoment) {
    ASSERT_TRUE(ok(reader_.sql("INSERT INTO t VALUES (2, 'before'), (3, 'before'), (4, 'before')")));
    Client side;
    ASSERT_TRUE(side.connect(srv_.port()));
    login_admin_as(side, kPassword);
    use_or_create_database(side, "other");
    ASSERT_TRUE(ok(side.sql("CREATE TABLE o (id int PRIMARY KEY, v string)")));
    FrameClient other[2], held[4], later, cursor;
    for (FrameClient* c :
         {&other[0], &other[1], &held[0], &held[1], &held[2], &held[3], &later, &cursor}) {
        ASSERT_TRUE(c->connect(srv_.port()));
        std::string r;
        ASSERT_TRUE(c->request(login_request(), &r));
        ASSERT_TRUE(ok(r)) << r;
    }
    for (FrameClient& c : other) {
        std::string r;
        ASSERT_TRUE(c.request("{\"action\":\"sql\",\"sql\":\"USE other\"}", &r));
        ASSERT_TRUE(ok(r)) << r;
    }
    auto stat = [&](const char* key) {
        return std::atoll(json_get(json_get(side.ask("{\"action\":\"show_stats\"}"), "stats"), key)
                              .c_str());
    };
    auto sql_request = [](const std::string& sql) {
        return "{\"action\":\"sql\",\"sql\":" + jstr(sql) + "}";
    };

    // The other database's log sync is held under four rows; a change to one
    // of them keeps the committer waiting, so the next requests queue.
    size_t before = holds();
    faults_.set("sync databases/other/main.wal hold\n");
    ASSERT_TRUE(other[0].send_frame(
        sql_request("INSERT INTO o VALUES (1, 'a'), (2, 'a'), (3, 'a'), (4, 'a')")));
    ASSERT_TRUE(wait_for([&] { return holds() > before; })) << faults_.log();
    const long long taken = stat("write_requests");
    ASSERT_TRUE(other[1].send_frame(sql_request("UPDATE o SET v = 'b' WHERE id = 1")));
    ASSERT_TRUE(wait_for([&] { return stat("write_requests") > taken; }));
    const char* changes[] = {"UPDATE t SET v = 'held' WHERE id = 1",
                             "UPDATE t SET v = 'held' WHERE id = 2",
                             "UPDATE t SET v = 'held' WHERE id = 3",
                             "INSERT INTO t VALUES (24, 'held')"};
    for (int i = 0; i < 4; i++) ASSERT_TRUE(held[i].send_frame(sql_request(changes[i])));
    ASSERT_TRUE(wait_for([&] { return stat("write_queue_depth") == 4; }));

    // Moving the hold to this database's log lets the other one go on; the
    // four requests, one group of four records, then wait for their sync.
    before = holds();
    faults_.set(std::string("sync ") + kLogPart + " hold\n");
    ASSERT_TRUE(ok(reply_of(other[0])));
    ASSERT_TRUE(ok(reply_of(other[1])));
    ASSERT_TRUE(wait_for([&] { return holds() > before; })) << faults_.log();
    // A later change within the bound is linked at once.
    ASSERT_TRUE(later.send_frame(insert_request(30, "later")));
    ASSERT_TRUE(ok(reply_of(later)));
    for (FrameClient& c : held) EXPECT_FALSE(reply_waiting(c)) << "answered before its sync";

    ASSERT_TRUE(cursor.send_frame(R"({"action":"cursor_open","sql":"SELECT * FROM t","fetch":1})"));
    // The open holds its snapshot with a pin while the held group waits.
    ASSERT_TRUE(wait_for([&] {
        return side.sql("SHOW CURSORS").find("\"registry_cursor_count\":1") != std::string::npos;
    })) << side.sql("SHOW CURSORS");
    EXPECT_FALSE(reply_waiting(cursor)) << "opened before the earlier group was linked";
    faults_.clear();
    for (FrameClient& c : held) EXPECT_TRUE(ok(reply_of(c)));
    std::string r = reply_of(cursor);
    ASSERT_TRUE(ok(r)) << r;
    std::string rows = json_get(r, "rows");
    ASSERT_TRUE(ok(reader_.sql("UPDATE t SET v = 'after' WHERE id = 4")));
    ASSERT_TRUE(ok(reader_.sql("DELETE FROM t WHERE id = 30")));
    ASSERT_TRUE(ok(reader_.sql("INSERT INTO t VALUES (25, 'after')")));
    const std::string id = json_get(r, "cursor_id");
    while (json_get(r, "done") == "false") {
        ASSERT_TRUE(
            cursor.request(R"({"action":"cursor_fetch","fetch":1,"cursor_id":)" + id + "}", &r));
        ASSERT_TRUE(ok(r)) << r;
        rows += json_get(r, "rows");
    }
    EXPECT_EQ(rows_shown(rows), "1:held 24:held 2:held 30:later 3:held 4:before") << rows;
}

}  // namespace
