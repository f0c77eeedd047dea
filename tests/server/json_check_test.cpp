// The strict check of a request text, and its limit against the loader of
// stored rows: a table of requests and the answer each gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_check.h"
#include "base/json_text.h"

namespace {

// "" when the check passes, else its message.
std::string check(const std::string& text) {
    char err[256] = "";
    return json_request_check(text.data(), text.size(), text.size(), err, sizeof err) == 0 ? ""
                                                                                           : err;
}

std::string insert_of(const std::string& row) {
    return R"({"action":"insert","table":"u","data":)" + row + "}";
}

// A member x nested in `levels` levels of arrays.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonCheck, RefusesWhatIsNotStrictJson) {
    const std::string long_name(100, 'n');
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {insert_of(R"({"id":1,"s":"a"})"), ""},
        {insert_of(R"({"id":1,"s":"\u00e9\ud834\udd1e\\\/\b\f\n\r\t\u0000"})"), ""},
        {insert_of(R"({"id":-0,"d":-1.5e-3,"e":1E+2,"b":true,"n":null,"a":[],"o":{}})"), ""},
        {" \t\r\n{\"action\":\"ping\"}\n ", ""},
        {"[]", ""},  // JSON, though no request: classification answers it
        // The issue's examples: an unknown escape, an unescaped quote, a raw
        // tab, a repeated member.
        {insert_of(R"({"id":1,"s":"a\qb"})"), "invalid request"},
        {insert_of(R"({"id":1,"s":"{"j":1}"})"), "invalid request"},
        {insert_of("{\"id\":1,\"s\":\"a\tb\"}"), "invalid request"},
        {insert_of(R"({"id":1,"s":"x","s":"y"})"), "repeated member \"s\""},
        // Names are compared decoded, at any depth, in arrays too.
        {insert_of(R"({"id":1,"\u0073":"x","s":"y"})"), "repeated member \"s\""},
        {R"({"action":"batch_insert","rows":[{"id":1},{"id":2,"v":{"a":1,"a":2}}]})",
         "repeated member \"a\""},
        {R"({"action":"ping","action":"sql"})", "repeated member \"action\""},
        {R"({"a":{"x":1},"b":{"x":1}})", ""},  // the same name in two objects
        {"{\"" + long_name + "\":1,\"" + long_name + "\":2}",
         "repeated member \"" + long_name.substr(0, 64) + "\""},
        // Grammar: numbers, words, structure, what follows the value.
        {R"({"a":01})", "invalid request"},
        {R"({"a":1.})", "invalid request"},
        {R"({"a":+1})", "invalid request"},
        {R"({"a":.5})", "invalid request"},
        {R"({"a":0x10})", "invalid request"},
        {R"({"a":18446744073709551616})", "invalid request"},  // beyond 64 bits
        {R"({"a":1e400})", "invalid request"},                 // beyond a double
        {R"({"a":tru})", "invalid request"},
        {R"({"a":[1,]})", "invalid request"},
        {R"({"a":1,})", "invalid request"},
        {R"({a:1})", "invalid request"},
        {R"({'a':1})", "invalid request"},
        {R"({"a":"\u12"})", "invalid request"},
        {R"({"action":"ping"} trailing)", "invalid request"},
        {R"({"action":"ping"}{"action":"ping"})", "invalid request"},
        {std::string("{\"action\":\"ping\"}\0", 18), "invalid request"},
        {"x", "invalid request"},
        {"", "invalid request"},
        {"{\"a\":\"\x7f\"}", ""},  // DEL is no control character to JSON
        // Text that is not UTF-8 gets the offset of the first bad byte,
        // before any other fault.
        {"{\"a\":\"\xc3\"", "request is not valid UTF-8 (byte 6)"},
        {"{\"a\":\"\xed\xa0\x80\"}", "request is not valid UTF-8 (byte 6)"},
        {R"({"a":"\ud800"})", "request is not valid UTF-8 (byte 6)"},
        {R"({"a":"\udc00\ud800"} x)", "request is not valid UTF-8 (byte 6)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.request), c.answer) << testing::PrintToString(c.request);
}

// A request nests one level more than a stored row may, so that whatever
// row it carries is one the segment loader reads: the row of an insert at
// the loader's limit passes both, one level more is refused at the door.
TEST(JsonCheck, NestingLimitKeepsEveryRowLoadable) {
    const std::string too_deep =
        "request nested too deep (more than " + std::to_string(kJsonRequestMaxDepth) + " levels)";
    for (int row_levels : {kJsonMaxDepth - 1, kJsonMaxDepth, kJsonMaxDepth + 1, 70, 100000}) {
        // The row object is level 1, its member's arrays the rest.
        const std::string row = R"({"id":1,"x":)" + nested(row_levels - 1) + "}";
        const bool loadable = json_text_is_object(row.data(), row.size());
        EXPECT_EQ(loadable, row_levels <= kJsonMaxDepth) << row_levels;
        EXPECT_EQ(check(insert_of(row)), loadable ? "" : too_deep) << row_levels;
        // In a batch the row stands a level deeper: never beyond the loader.
        const std::string batch = R"({"action":"batch_insert","table":"u","rows":[)" + row + "]}";
        if (check(batch).empty()) {
            EXPECT_TRUE(loadable) << row_levels;
        }
    }
    // Any member may nest as deep, no deeper.
    EXPECT_EQ(check(R"({"action":"ping","x":)" + nested(kJsonMaxDepth) + "}"), "");
    EXPECT_EQ(check(R"({"action":"ping","x":)" + nested(kJsonMaxDepth + 1) + "}"), too_deep);
}

// A text read where it lies, with the padding after it that the frame
// reader leaves, gets the answers of a copied one.
TEST(JsonCheck, ReadInPlaceWithRoomAfterTheText) {
    for (const std::string& text : {insert_of(R"({"id":1,"s":"a"})"), std::string(R"({"a":tru)"),
                                    std::string("{\"a\":\"\xc3\"")}) {
        std::vector<char> framed(text.begin(), text.end());
        framed.resize(text.size() + 1 + kJsonReadPadding, '\0');
        char err[256] = "";
        const int rc =
            json_request_check(framed.data(), text.size(), framed.size(), err, sizeof err);
        EXPECT_EQ(rc == 0 ? std::string() : std::string(err), check(text)) << text;
    }
}

}  // namespace
