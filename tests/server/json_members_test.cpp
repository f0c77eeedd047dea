// The member index of a request: every reader answers through it exactly
// what it answers walking the text, over payloads that bend the member rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/json_members.h"
#include "member_readers_diff.h"
#include "runtime/classify.h"
#include "runtime/job_queue.h"
#include "runtime/request_members.h"

namespace {

// More distinct names than the index holds, with "sql" and a repeat of an
// early name past the point where it is full.
std::string many_names() {
    std::string s = "{\"x\":\"first\"";
    for (int i = 0; i < JsonMembers::kNames + 8; ++i)
        s += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    return s + ",\"x\":\"again\",\"sql\":\"late\",\"k3\":\"late\"}";
}

const std::string kPayloads[] = {
    R"({"action":"sql","sql":"SELECT 1"})",
    // nested objects and arrays: the first occurrence at any depth
    R"({"outer":{"sql":"inner","table":{"t":1}},"sql":"outer","table":"top"})",
    R"({"rows":[{"id":1,"name":"a"},{"id":2}],"table":"t","data":{"id":3}})",
    R"([{"table":"in array"},"table",{"table":"second"}])",
    // repeated keys
    R"({"table":"a","table":"b","table":3})",
    // names inside string values never count
    R"({"note":"\"table\":\"x\"","table":"y","s":"sql:","sql":"z"})",
    R"({"a":"table:","b":"\"sql\" : 1","sql":2})",
    // escaped quotes and backslashes, in names and values
    R"({"na\"me":"v","name":"w\"q","x\\":"y\\","\\":"\"\""})",
    R"({"a":"x\\","table":"after escaped backslash"})",
    // \u escapes: names compare as written, values decode or fail
    R"({"t\u0061ble":"x","table":"\u00e9t\u00e9","sql":"\ud83d\ude00"})",
    R"({"table":"\ud800","sql":"\u0000","name":"\uZZZZ","data":"\u12"})",
    // a string value followed by ':' is a name too
    R"({"a":"b":"c","b":"d"})",
    // blanks around ':'
    "{\"table\"  :  \"t\"  ,\"sql\"\n:\t\"s\"\r\n}",
    // truncated and malformed
    R"({"action":"sql","sql":"SELECT)",
    R"({"action":"sq)",
    R"({"a":1,"b)",
    R"({"a")",
    R"({"a" :)",
    R"({"a":)",
    R"({"a":"x\)",
    R"({"table":"t","data":{"id":1)",
    R"({"rows":[{"id":1},{"id":)",
    R"("a":"b")",
    R"(}{"table":"t"{)",
    R"({table:"t","table":"u"})",
    // empty names and values, empty text
    R"({"":"","sql":"","table":""})",
    R"("")",
    "",
    "{}",
    // non-string values
    R"({"cursor_id":42,"fetch":"7","token":-3,"pin_token":9999999999999999999999})",
    R"({"sql":null,"table":true,"name":false,"data":[],"rows":{},"database":1.5e3})",
    R"({"cursor_id": +5,"token":"12","fetch": 0x10})",
    // a name longer than any key can be
    "{\"" + std::string(125, 'k') + "\":1,\"" + std::string(124, 'k') + "\":2}",
    many_names(),
};

TEST(JsonMembers, IndexedReadersMatchTheWalkingReaders) {
    for (const std::string& p : kPayloads)
        EXPECT_EQ(members_diff::first_difference(p.c_str()), "") << p;
}

// The first occurrence wins, wherever it stands; past a full index the rest
// of the text is still searched by the same rule.
TEST(JsonMembers, FirstOccurrenceAndFullIndex) {
    struct Case {
        std::string text;
        const char* key;
        const char* value;  // decoded string, or nullptr: absent or not a string
    };
    const Case cases[] = {
        {R"({"outer":{"sql":"inner"},"sql":"outer"})", "sql", "inner"},
        {R"({"table":"a","table":"b"})", "table", "a"},
        {R"({"note":"\"table\":\"x\"","table":"y"})", "table", "y"},
        {R"({"t\u0061ble":"x","table":"\u00e9t\u00e9"})", "table", "\xc3\xa9t\xc3\xa9"},
        {R"({"action":"sql","sql":"SELECT)", "sql", nullptr},
        {many_names(), "x", "first"},
        {many_names(), "sql", "late"},
        {many_names(), "k3", nullptr},
    };
    for (const Case& c : cases) {
        JsonMembers m;
        json_members_index(&m, c.text.c_str());
        char* v = nullptr;
        const int rc = json_value_string_alloc(json_members_value(&m, c.text.c_str(), c.key), &v);
        if (c.value) {
            EXPECT_EQ(rc, 0) << c.text << " " << c.key;
            EXPECT_STREQ(v ? v : "", c.value) << c.text << " " << c.key;
        } else {
            EXPECT_NE(rc, 0) << c.text << " " << c.key;
        }
        free(v);
    }
    JsonMembers m;
    const std::string full = many_names();
    json_members_index(&m, full.c_str());
    EXPECT_EQ(m.count, JsonMembers::kNames);
    EXPECT_EQ(m.ended, 0);
}

// A Job keeps the index for its own copy of the text; one whose index was
// never made (job_new) finds its members by walking, with the same answers.
TEST(JsonMembers, JobsReadTheirOwnPayload) {
    struct JobDeleter {
        void operator()(Job* j) const { job_free(j); }
    };
    const std::string text =
        R"({"action":"create_table","table":" T1 ","columns":[{"name":"id"}]})";
    std::unique_ptr<Job, JobDeleter> parsed(parse_request(text.c_str()));
    ASSERT_TRUE(parsed);
    std::unique_ptr<Job, JobDeleter> bare(job_new(JOB_CREATE_TABLE));
    ASSERT_TRUE(bare);
    bare->payload = strdup(text.c_str());
    for (const Job* job : {parsed.get(), bare.get()}) {
        std::string out;
        char msg[64] = "";
        EXPECT_EQ(job_member_text(job, "table", 64, true, &out, msg, sizeof msg), MEMBER_PRESENT);
        EXPECT_EQ(out, "T1");  // trimmed; the case is kept
        EXPECT_EQ(job_member_text(job, "table", 3, false, &out, msg, sizeof msg), MEMBER_REFUSED);
        EXPECT_STREQ(msg, "table too long");
        EXPECT_EQ(job_member_text(job, "name", 64, false, &out, msg, sizeof msg), MEMBER_PRESENT);
        EXPECT_EQ(out, "id");
        EXPECT_EQ(job_member_text(job, "sql", 0, false, &out, msg, sizeof msg), MEMBER_ABSENT);
    }
    std::unique_ptr<Job, JobDeleter> none(job_new(JOB_CREATE_TABLE));
    EXPECT_EQ(job_member(none.get(), "table").at, nullptr);
}

}  // namespace
