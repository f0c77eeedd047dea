// Status reports over the wire: each report answers "ok" first, then one
// member holding exactly its keys in their order; a few figures that are
// fixed by design are checked too.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

// Member names of the object that follows "<member>":{ (flat values, up to
// the first array, whose own objects are not counted).
std::vector<std::string> keys_of(const std::string& reply, const std::string& member) {
    std::vector<std::string> out;
    std::string head = "{\"ok\":true,\"" + member + "\":{";
    // A reply that does not start with ok true followed by this member gives an empty list, so an
    // error reply or a wrong member name fails the comparison instead of being parsed.
    if (reply.rfind(head, 0) != 0) return out;
    std::string body = reply.substr(head.size());
    // Cutting at the first "}" or "[" keeps only the flat part of the object. For example,
    // `"a":1,"tables":[{"name":"t"}]}` is cut to `"a":1,"tables":`, which gives the keys a and
    // tables. A key placed after an array would therefore not be seen.
    body = body.substr(0, body.find_first_of("}["));
    // A quoted lowercase name followed directly by a colon counts as a key. Quoted string values
    // are followed by a comma or a brace instead, so they are not collected.
    std::regex re("\"([a-z_]+)\":");
    for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

std::vector<std::string> split(const std::string& csv) {
    std::vector<std::string> out;
    size_t p = 0;
    // For "a,b": p=0 and q=1 give "a"; then p=2, q is npos and is set to 3, giving "b"; then p=4
    // ends the loop. A trailing comma adds no empty last element, but "a,,b" yields an empty
    // middle element.
    while (p < csv.size()) {
        size_t q = csv.find(',', p);
        if (q == std::string::npos) q = csv.size();
        out.push_back(csv.substr(p, q - p));
        p = q + 1;
    }
    return out;
}

TEST(Reports, EachReportHasItsKeysInOrder) {
    TestServer srv;
    srv.set_config("AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=2\n");
    ASSERT_TRUE(srv.start()) << srv.last_error();
    // Without this login the report actions answer with ok false, as the protocol tests expect for
    // show_stats.
    Client c;
    ASSERT_TRUE(c.connect(srv.port()));
    c.login_ready("admin", "lumen406");

    // Each case pairs an action with the member that wraps its object, and lists the expected keys
    // as one comma-separated string so the order can be checked.
    struct Case {
        const char* action;
        const char* member;
        const char* keys;
    } cases[] = {
        {"show_stats", "stats",
         "total_requests,total_connections,wal_appends,wal_bytes,total_writes,rows_inserted,"
         "rows_updated,rows_deleted,recovery_records,sql_requests,read_requests,write_requests,"
         "memory_bytes,memory_limit_bytes,wal_file_bytes,checkpoint_seq,read_workers,"
         "write_workers,connection_workers,read_queue_depth,write_queue_depth,"
         "commit_queue_depth,auto_vacuum_enabled,auto_vacuum_runs,auto_vacuum_skips,"
         "auto_vacuum_errors,auto_vacuum_last_run,auto_vacuum_idle_seconds,"
         "auto_vacuum_interval_seconds,auto_vacuum_memory_percent,auto_vacuum_wal_bytes,"
         "auto_tune_enabled,wal_sync_every,commit_group_wait_ms,detected_cpu_count,"
         "detected_ram_bytes,detected_wal_fsync_us,detected_disk_class"},
        {"show_performance", "performance",
         "uptime_seconds,total_requests,sql_requests,read_requests,write_requests,"
         "requests_per_second,sql_requests_per_second,read_requests_per_second,"
         "write_requests_per_second,rows_inserted,rows_updated,rows_deleted,total_writes,"
         "wal_appends,wal_bytes,active_memory_bytes,wal_file_bytes,cursor_count,"
         "cursor_memory_bytes,oldest_cursor_snapshot_seq,oldest_cursor_age_seconds"},
        {"show_memory", "memory",
         "used_bytes,limit_bytes,used_percent,flush_percent,hard_stop_percent,"
         "detected_ram_bytes,memory_limit_configured,auto_vacuum_memory_percent,cursor_count,"
         "cursor_memory_bytes,oldest_cursor_snapshot_seq,oldest_cursor_age_seconds,"
         "cursor_held_row_bytes,statement_bytes,reply_bytes,row_shapes,row_shapes_max,"
         "row_shape_name_bytes,row_shape_name_bytes_max,row_shapes_refused,row_shapes_full,"
         "dropped_table_bytes,tables"},
        {"show_wal", "wal",
         "wal_appends,wal_bytes,wal_file_bytes,wal_sync_every,commit_group_wait_ms,"
         "commit_queue_depth,checkpoint_seq,recovery_records,detected_wal_fsync_us,"
         "detected_disk_class,auto_vacuum_wal_bytes,discarded_records,discarded_bytes"},
        {"show_workers", "workers",
         "read_workers,write_workers,connection_workers,read_queue_depth,write_queue_depth,"
         "connection_queue_capacity,configured_read_workers,configured_write_workers,"
         "configured_connection_workers,detected_cpu_count,auto_tune_enabled,scan_threads,"
         "configured_scan_threads,stand_in_workers,stand_in_workers_max"},
    };
    for (const Case& k : cases) {
        // The request is built from the action name, for example {"action":"show_wal"}. A missing,
        // extra or reordered key makes the two lists unequal.
        std::string r = c.ask(std::string("{\"action\":\"") + k.action + "\"}");
        EXPECT_EQ(keys_of(r, k.member), split(k.keys)) << r;
    }

    std::string w = c.ask(R"({"action":"show_workers"})");
    EXPECT_NE(w.find("\"connection_queue_capacity\":1024"), std::string::npos) << w;
    // Only this one client talks to the server, so no read is queued while the report is built.
    EXPECT_NE(w.find("\"read_queue_depth\":0"), std::string::npos) << w;
    // Two connection workers, as set in the config above.
    EXPECT_NE(w.find("\"connection_workers\":2"), std::string::npos) << w;
    EXPECT_NE(w.find("\"configured_connection_workers\":1"), std::string::npos) << w;
    // Rates are counters divided by the uptime (at least one second).
    std::string p = c.ask(R"({"action":"show_performance"})");
    std::smatch m;
    // The counter is taken from the same reply, so the rate below is checked against a counter
    // already above zero.
    ASSERT_TRUE(std::regex_search(p, m, std::regex("\"read_requests\":([0-9]+),")));
    EXPECT_GT(std::stoll(m[1]), 0);
    // The rate must be printed with exactly three decimals. For example, 12 reads over 3 seconds
    // of uptime print as 4.000.
    EXPECT_TRUE(std::regex_search(p, std::regex("\"read_requests_per_second\":[0-9]+\\.[0-9]{3},")))
        << p;
}

}  // namespace
