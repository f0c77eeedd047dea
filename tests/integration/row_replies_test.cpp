// Stored rows answer byte for byte through every reader and every change of
// their storage. Generated tables of every column type (numbers spelt many
// ways, escapes, multi-byte text, keys with blanks and quotes, members in
// any order and spacing, members the schema lacks) are checked against a
// model of each row's stored text after the writes, after a restart that
// replays the log, after ALTER TABLE and its checkpoint, and after a restart
// from the checkpoint plus the log. The answers of the other readers (ORDER
// BY, WHERE, projections, aggregates, GROUP BY, JOIN, cursors) are compared
// across each restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kyrel_test.h"
#include "writes_helpers.h"

using namespace kyrel_test;
using namespace writes_test;

namespace {

constexpr const char* kConfig =
    "AUTO_TUNE=OFF\nAUTO_VACUUM=OFF\nCONNECTION_WORKERS=2\nCOMMIT_GROUP_WAIT_MS=0\n";

// One way to write a value: as an SQL literal, as a JSON value (nullptr
// when JSON has no such spelling), and the canonical text the row stores.
struct Spelling {
    const char* sql;
    const char* json;
    const char* stored;
};

const Spelling kInts[] = {
    {"7", "7", "7"},
    {"007", nullptr, "7"},
    {"+7", nullptr, "7"},
    {"-0", "-0", "0"},
    {"-12", "-12", "-12"},
    {"0012", nullptr, "12"},
    {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
    {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
};
const Spelling kDoubles[] = {
    {"1.50", "1.50", "1.50"},
    {"1e3", "1e3", "1e3"},
    {".5", nullptr, "0.5"},
    {"5.", nullptr, "5"},
    {"-00.250", nullptr, "-0.250"},
    {"1E+2", "1E+2", "1E+2"},
    {"-0.0", "-0.0", "-0.0"},
    {"+2.5", nullptr, "2.5"},
    {"0.000", "0.000", "0.000"},
    {"-1E-2", "-1E-2", "-1E-2"},
    {"12", "12", "12"},
};
const Spelling kBools[] = {
    {"TRUE", "true", "true"},
    {"1", nullptr, "true"},
    {"false", "false", "false"},
    {"0", nullptr, "false"},
};
const Spelling kStamps[] = {
    {"17", "17", "17"},
    {"+0", nullptr, "0"},
    {"1700000000", "1700000000", "1700000000"},
    {"-5", "-5", "-5"},
};
// Texts as raw bytes; the literals are made from them.
const char* const kTexts[] = {
    "a b",         "",
    "x'y",         "q\"uo",
    "back\\slash", "\xc3\xbcn\xc3\xaf \xe2\x98\x83 \xf0\x9f\x98\x80",
    " lead",       "trail ",
    "10",          "9",
    "A",
};
// JSON strings spelt with escapes, kept as written.
const char* const kEscapedJson[] = {
    R"("\u00e9\/\t")",
    R"("tab\tand\nline")",
    R"("\"\\")",
};

std::string sql_text(const std::string& raw) {
    std::string out = "'";
    for (char c : raw) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string json_text(const std::string& raw) {
    std::string out = "\"";
    for (char c : raw) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

enum Type { INT, DOUBLE, TEXT, BOOL, STAMP };

struct Col {
    std::string name;
    Type type;
};

// A chosen value: its SQL literal, JSON literal and stored text.
struct Value {
    std::string sql, json, stored;
};

Value pick(Type t, std::mt19937& rng, bool for_json) {
    auto from = [&](const Spelling* s, size_t n) {
        for (;;) {
            const Spelling& p = s[rng() % n];
            if (!for_json || p.json) return Value{p.sql, p.json ? p.json : "", p.stored};
        }
    };
    switch (t) {
    case INT: return from(kInts, std::size(kInts));
    case DOUBLE: return from(kDoubles, std::size(kDoubles));
    case BOOL: return from(kBools, std::size(kBools));
    case STAMP: return from(kStamps, std::size(kStamps));
    case TEXT: break;
    }
    if (for_json && rng() % 4 == 0) {
        const char* e = kEscapedJson[rng() % std::size(kEscapedJson)];
        return Value{"", e, e};
    }
    const std::string raw = kTexts[rng() % std::size(kTexts)];
    return Value{sql_text(raw), json_text(raw), json_text(raw)};
}

// A stored row as the model knows it: its members in stored order with
// their stored texts, and the row's text.
struct Row {
    std::vector<std::pair<std::string, std::string>> members;
    std::string text;
};

struct Model {
    std::string table;
    std::vector<Col> cols;            // schema order; cols[0] is the key
    std::map<std::string, Row> rows;  // by the key's SQL literal

    // The text a rewrite into schema order gives: the schema's members the
    // row has, in schema order, members the schema lacks dropped.
    void reshape(Row* r) const {
        std::vector<std::pair<std::string, std::string>> out;
        std::string text = "{";
        for (const Col& c : cols)
            for (const auto& m : r->members)
                if (m.first == c.name) {
                    if (!out.empty()) text += ",";
                    text += "\"" + m.first + "\":" + m.second;
                    out.push_back(m);
                }
        r->members = out;
        r->text = text + "}";
    }
};

// The top-level elements of the "rows" array of a reply, each as its text.
std::vector<std::string> rows_of(const std::string& reply) {
    std::vector<std::string> out;
    size_t at = reply.find("\"rows\":[");
    if (at == std::string::npos) return {reply};
    int depth = 0;
    bool in_str = false;
    size_t start = 0;
    for (size_t i = at + 8; i < reply.size(); ++i) {
        const char c = reply[i];
        if (in_str) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_str = false;
            continue;
        }
        if (c == '"')
            in_str = true;
        else if (c == '{' || c == '[') {
            if (depth++ == 0) start = i;
        } else if (c == '}' || c == ']') {
            if (depth == 0) break;  // the end of "rows"
            if (--depth == 0) out.push_back(reply.substr(start, i - start + 1));
        }
    }
    return out;
}

std::string sorted_rows(const std::string& reply) {
    std::vector<std::string> rows = rows_of(reply);
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const std::string& r : rows) out += r + "\n";
    return out;
}

class RowReplies : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_.set_config(kConfig);
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        ASSERT_NO_FATAL_FAILURE(connect());
        r_.table = "r";
        r_.cols = {{"k", TEXT}, {"i", INT}, {"d", DOUBLE}, {"s", TEXT}, {"b", BOOL}, {"ts", STAMP}};
        m_.table = "m";
        m_.cols = {{"id", INT}, {"v", TEXT}, {"w", DOUBLE}};
        must("CREATE TABLE r (k text PRIMARY KEY, i int, d double, s text, b bool, ts timestamp)");
        must("CREATE TABLE m (id int PRIMARY KEY, v text, w double)");
    }
    void connect() {
        c_ = std::make_unique<Client>();
        ASSERT_TRUE(c_->connect(srv_.port()));
        c_->login_ready("admin", "lumen406");
    }
    void restart() {
        ASSERT_TRUE(srv_.restart()) << srv_.last_error();
        ASSERT_NO_FATAL_FAILURE(connect());
    }
    void must(const std::string& sql) {
        const std::string r = c_->sql(sql);
        ASSERT_TRUE(ok(r)) << sql << " -> " << r;
    }
    void must_ask(const std::string& json) {
        const std::string r = c_->ask(json);
        ASSERT_TRUE(ok(r)) << json << " -> " << r;
    }

    // Writes one new row of key `key` (a raw text for r, an int spelling
    // for m): by SQL, with its columns in a random order, or by a JSON
    // insert with random spacing and sometimes a member the schema lacks.
    void write_row(Model* t, const Value& key, std::mt19937& rng) {
        const bool by_json = !key.json.empty() && rng() % 2;
        std::vector<std::pair<std::string, Value>> members{{t->cols[0].name, key}};
        for (size_t c = 1; c < t->cols.size(); ++c)
            if (rng() % 6)
                members.push_back({t->cols[c].name, pick(t->cols[c].type, rng, by_json)});
        std::shuffle(members.begin(), members.end(), rng);
        Row row;
        if (!by_json) {
            std::string names, lits;
            row.text = "{";
            for (const auto& [name, v] : members) {
                if (!names.empty()) names += ", ", lits += ", ", row.text += ",";
                names += name;
                lits += v.sql;
                row.text += "\"" + name + "\":" + v.stored;
                row.members.push_back({name, v.stored});
            }
            row.text += "}";
            ASSERT_NO_FATAL_FAILURE(
                must("INSERT INTO " + t->table + " (" + names + ") VALUES (" + lits + ")"));
        } else {
            const char* const blanks[] = {"", " ", "  "};
            auto blank = [&] { return std::string(blanks[rng() % 3]); };
            std::string data = "{" + blank();
            row.text = data;
            if (rng() % 4 == 0) members.push_back({"extra", Value{"", "[1, {\"a\": 2}]", ""}});
            for (size_t i = 0; i < members.size(); ++i) {
                const auto& [name, v] = members[i];
                const std::string sep = i ? "," + blank() : "";
                const std::string head = sep + "\"" + name + "\"" + blank() + ":" + blank();
                data += head + v.json;
                row.text += head + (v.stored.empty() ? v.json : v.stored);
                if (!v.stored.empty()) row.members.push_back({name, v.stored});
            }
            data += "}";
            row.text += "}";
            ASSERT_NO_FATAL_FAILURE(must_ask(R"({"action":"insert","table":")" + t->table +
                                             R"(","data":)" + data + "}"));
        }
        t->rows[key.sql] = row;
    }

    // Sets a few columns of an existing row by UPDATE; the row is then
    // stored in schema order.
    void update_row(Model* t, const std::string& key_sql, std::mt19937& rng) {
        Row& row = t->rows.at(key_sql);
        std::string set;
        for (size_t c = 1; c < t->cols.size(); ++c) {
            if (rng() % 2) continue;
            const Value v = pick(t->cols[c].type, rng, false);
            if (!set.empty()) set += ", ";
            set += t->cols[c].name + " = " + v.sql;
            bool found = false;
            for (auto& m : row.members)
                if (m.first == t->cols[c].name) m.second = v.stored, found = true;
            if (!found) row.members.push_back({t->cols[c].name, v.stored});
        }
        if (set.empty()) return;
        ASSERT_NO_FATAL_FAILURE(must("UPDATE " + t->table + " SET " + set + " WHERE " +
                                     t->cols[0].name + " = " + key_sql));
        t->reshape(&row);
    }

    void remove_row(Model* t, const std::string& key_sql) {
        ASSERT_NO_FATAL_FAILURE(
            must("DELETE FROM " + t->table + " WHERE " + t->cols[0].name + " = " + key_sql));
        t->rows.erase(key_sql);
    }

    // Every row read by its key, and the table's scan, against the model.
    void expect_model(const Model& t, const std::string& label) {
        std::vector<std::string> want;
        for (const auto& [key_sql, row] : t.rows) {
            const std::string sql =
                "SELECT * FROM " + t.table + " WHERE " + t.cols[0].name + " = " + key_sql;
            EXPECT_EQ(c_->sql(sql),
                      R"({"ok":true,"table":")" + t.table + R"(","rows":[)" + row.text + "]}")
                << label << ": " << sql;
            want.push_back(row.text);
        }
        std::sort(want.begin(), want.end());
        std::string joined;
        for (const std::string& w : want) joined += w + "\n";
        EXPECT_EQ(sorted_rows(c_->sql("SELECT * FROM " + t.table)), joined) << label << ": scan";
    }

    // The answers of the other readers over the columns named.
    std::vector<std::string> answers(const std::string& i, const std::string& d,
                                     const std::string& s, const std::string& b) {
        const std::vector<std::string> sorted = {
            "SELECT * FROM r WHERE " + i + " > 0",
            "SELECT * FROM r WHERE " + d + " <= 1.5",
            "SELECT * FROM r WHERE " + s + " = 'a b'",
            "SELECT * FROM r WHERE " + s + " >= 'q'",
            "SELECT * FROM r WHERE " + b + " = true",
            "SELECT k, " + d + " FROM r WHERE " + d + " > -1000 AND " + i + " != 7",
            "SELECT " + b + ", COUNT(*), MIN(" + i + "), MAX(" + s + ") FROM r WHERE " + b +
                " >= false GROUP BY " + b,
            "SELECT r.k, m.v, m.w FROM r JOIN m ON r." + i + " = m.id",
            "SELECT * FROM m WHERE w > 0",
        };
        const std::vector<std::string> exact = {
            "SELECT * FROM r ORDER BY k",
            "SELECT * FROM r ORDER BY k DESC LIMIT 7",
            "SELECT k, " + s + " FROM r WHERE " + s + " >= '' ORDER BY k",
            "SELECT COUNT(*), SUM(" + i + "), MIN(" + d + "), MAX(" + d + "), MIN(" + s +
                "), MAX(" + b + ") FROM r",
            "SELECT COUNT(" + s + "), COUNT(" + d + ") FROM r",
            "SELECT * FROM m ORDER BY id",
        };
        std::vector<std::string> out;
        for (const std::string& q : sorted) out.push_back(q + "\n" + sorted_rows(c_->sql(q)));
        for (const std::string& q : exact) out.push_back(q + "\n" + c_->sql(q));
        // A cursor over the table, read in small fetches.
        std::string r = c_->ask(R"({"action":"cursor_open","sql":"SELECT * FROM r","fetch":5})");
        EXPECT_TRUE(ok(r)) << r;
        const std::string id = json_get(r, "cursor_id");
        std::vector<std::string> rows = rows_of(r);
        for (int n = 0; ok(r) && json_get(r, "done") != "true" && n < 1000; ++n) {
            r = c_->ask(R"({"action":"cursor_fetch","cursor_id":)" + id + R"(,"fetch":5})");
            EXPECT_TRUE(ok(r)) << r;
            for (const std::string& row : rows_of(r)) rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
        std::string joined = "cursor\n";
        for (const std::string& row : rows) joined += row + "\n";
        out.push_back(joined);
        return out;
    }

    void expect_answers(const std::vector<std::string>& want, const std::vector<std::string>& got,
                        const std::string& label) {
        ASSERT_EQ(want.size(), got.size());
        for (size_t q = 0; q < want.size(); ++q) EXPECT_EQ(got[q], want[q]) << label;
    }

    TestServer srv_;
    std::unique_ptr<Client> c_;
    Model r_, m_;
};

TEST_F(RowReplies, StoredTextsSurviveWritesAlterCheckpointAndRestart) {
    std::mt19937 rng(20261212);
    const char* const heads[] = {"",    " ",  "a b ", "\xc3\xa9", "\xf0\x9f\x98\x80 ",
                                 "q\"", "x'", "\\"};
    const char* const tails[] = {"", " ", "  z", "\xe2\x98\x83"};
    std::vector<std::string> keys, raws;
    for (int n = 0; n < 160; ++n) {
        const std::string raw = heads[n % std::size(heads)] + std::to_string(n) +
                                tails[(n / std::size(heads)) % std::size(tails)];
        keys.push_back(sql_text(raw));
        raws.push_back(raw);
        ASSERT_NO_FATAL_FAILURE(
            write_row(&r_, Value{sql_text(raw), json_text(raw), json_text(raw)}, rng));
    }
    // A string key written with escapes is found by its decoded text.
    ASSERT_NO_FATAL_FAILURE(
        must_ask(R"({"action":"insert","table":"r","data":{"k":"\u00e9sc\u00e2p\u00e9","i":1}})"));
    r_.rows[sql_text("\xc3\xa9sc\xc3\xa2p\xc3\xa9")] =
        Row{{{"k", R"("\u00e9sc\u00e2p\u00e9")"}, {"i", "1"}},
            R"({"k":"\u00e9sc\u00e2p\u00e9","i":1})"};
    // Integer keys spelt several ways name one row each.
    for (int n = 0; n < 40; ++n) {
        const std::string digits = std::to_string(n * 3 - 20);
        std::string spelt = digits;
        if (n % 3 == 1 && n * 3 - 20 >= 0) spelt = "00" + digits;
        if (n % 3 == 2 && n * 3 - 20 >= 0) spelt = "+" + digits;
        ASSERT_NO_FATAL_FAILURE(write_row(&m_, Value{spelt, n % 3 ? "" : digits, digits}, rng));
        // The model names rows by the plain spelling.
        if (spelt != digits) {
            m_.rows[digits] = m_.rows[spelt];
            m_.rows.erase(spelt);
        }
    }
    // Keys and rows of the lengths where a version's layout changes: keys
    // around the longest length a version notes beside its flags, and row
    // texts around the largest block carved from a slab.
    for (const size_t klen : {13, 14, 15, 16, 17, 40, 200}) {
        for (const size_t slen : {0, 440, 460, 470, 480, 490, 500, 520}) {
            std::string raw = "L" + std::to_string(klen) + "_" + std::to_string(slen) + "_";
            raw += std::string(klen - raw.size(), 'k');
            const std::string text(slen, static_cast<char>('a' + slen % 26));
            ASSERT_NO_FATAL_FAILURE(must("INSERT INTO r (k, s) VALUES (" + sql_text(raw) + ", " +
                                         sql_text(text) + ")"));
            r_.rows[sql_text(raw)] =
                Row{{{"k", json_text(raw)}, {"s", json_text(text)}},
                    "{\"k\":" + json_text(raw) + ",\"s\":" + json_text(text) + "}"};
            if (slen % 20 == 0 && klen <= 40) {
                keys.push_back(sql_text(raw));
                raws.push_back(raw);
            }
        }
    }
    for (size_t n = 0; n < keys.size(); ++n) {
        if (n % 7 == 3) {
            ASSERT_NO_FATAL_FAILURE(update_row(&r_, keys[n], rng));
        }
        if (n % 11 == 5) {
            ASSERT_NO_FATAL_FAILURE(remove_row(&r_, keys[n]));
        }
        if (n % 22 == 5) {  // written again after its removal
            ASSERT_NO_FATAL_FAILURE(
                write_row(&r_, Value{keys[n], json_text(raws[n]), json_text(raws[n])}, rng));
        }
    }
    for (int n = 0; n < 40; n += 9)
        ASSERT_NO_FATAL_FAILURE(update_row(&m_, std::to_string(n * 3 - 20), rng));
    ASSERT_NO_FATAL_FAILURE(expect_model(r_, "written"));
    ASSERT_NO_FATAL_FAILURE(expect_model(m_, "written"));
    const std::vector<std::string> written = answers("i", "d", "s", "b");

    // From the log alone.
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(expect_model(r_, "log replayed"));
    ASSERT_NO_FATAL_FAILURE(expect_model(m_, "log replayed"));
    expect_answers(written, answers("i", "d", "s", "b"), "log replayed");

    // ALTER TABLE rewrites every row into schema order, and its checkpoint
    // writes them out.
    ASSERT_NO_FATAL_FAILURE(must("ALTER TABLE r ADD COLUMN n int DEFAULT 0042"));
    r_.cols.push_back({"n", INT});
    for (auto& [key, row] : r_.rows) {
        row.members.push_back({"n", "42"});
        r_.reshape(&row);
    }
    ASSERT_NO_FATAL_FAILURE(must("ALTER TABLE r RENAME COLUMN i TO j"));
    r_.cols[1].name = "j";
    for (auto& [key, row] : r_.rows) {
        for (auto& m : row.members)
            if (m.first == "i") m.first = "j";
        r_.reshape(&row);
    }
    ASSERT_NO_FATAL_FAILURE(must("ALTER TABLE r DROP COLUMN ts"));
    r_.cols.erase(r_.cols.begin() + 5);
    for (auto& [key, row] : r_.rows) r_.reshape(&row);
    ASSERT_NO_FATAL_FAILURE(wait_log_emptied(srv_));
    ASSERT_NO_FATAL_FAILURE(expect_model(r_, "altered"));
    ASSERT_NO_FATAL_FAILURE(expect_model(m_, "altered"));

    // Writes after the checkpoint stay in the log, over the segment's rows.
    for (size_t n = 0; n < keys.size(); n += 5) {
        if (r_.rows.count(keys[n])) {
            ASSERT_NO_FATAL_FAILURE(update_row(&r_, keys[n], rng));
        }
    }
    for (size_t n = 2; n < keys.size(); n += 13) {
        if (r_.rows.count(keys[n])) {
            ASSERT_NO_FATAL_FAILURE(remove_row(&r_, keys[n]));
        }
    }
    for (int n = 0; n < 12; ++n) {
        const std::string raw = "new " + std::to_string(n) + " \xc3\xa9";
        ASSERT_NO_FATAL_FAILURE(
            write_row(&r_, Value{sql_text(raw), json_text(raw), json_text(raw)}, rng));
    }
    ASSERT_NO_FATAL_FAILURE(expect_model(r_, "written after the checkpoint"));
    const std::vector<std::string> later = answers("j", "d", "s", "b");

    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(expect_model(r_, "checkpoint and log replayed"));
    ASSERT_NO_FATAL_FAILURE(expect_model(m_, "checkpoint and log replayed"));
    expect_answers(later, answers("j", "d", "s", "b"), "checkpoint and log replayed");

    // Indexes answer the same: built from the rows, kept through changes,
    // loaded from their files, and dropped again.
    ASSERT_NO_FATAL_FAILURE(must("CREATE INDEX rs ON r (s)"));
    ASSERT_NO_FATAL_FAILURE(must("CREATE INDEX rjd ON r (j, d)"));
    ASSERT_NO_FATAL_FAILURE(must("CREATE INDEX mw ON m (w)"));
    expect_answers(later, answers("j", "d", "s", "b"), "indexed");
    for (size_t n = 1; n < keys.size(); n += 6) {
        if (r_.rows.count(keys[n])) {
            ASSERT_NO_FATAL_FAILURE(update_row(&r_, keys[n], rng));
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_model(r_, "indexed, rows changed"));
    const std::vector<std::string> changed = answers("j", "d", "s", "b");
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(expect_model(r_, "indexes loaded"));
    expect_answers(changed, answers("j", "d", "s", "b"), "indexes loaded");
    for (const char* drop : {"DROP INDEX rs ON r", "DROP INDEX rjd ON r", "DROP INDEX mw ON m"})
        ASSERT_NO_FATAL_FAILURE(must(drop));
    expect_answers(changed, answers("j", "d", "s", "b"), "indexes dropped");
}

}  // namespace
