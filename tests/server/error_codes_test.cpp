// Failures told apart by their code, never by their message: the statement
// table check of a procedure body reports a refused table name, and only
// that, whatever its message says; and no source compares a text with a
// message the sources write, which is how a decision by message would creep
// back in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/text_util.h"
#include "exec/row_statements.h"
#include "query/insert_parse.h"
#include "query/select_parse.h"
#include "query/update_delete_parse.h"
#include "storage/files/db_registry.h"
#include "storage/maps/ident.h"

namespace {

int select_rc(const std::string& sql, char* e, size_t n) {
    SelectQuery q;
    char table[KYREL_IDENT_SIZE];
    return parse_select_sql(sql.c_str(), table, sizeof table, &q, e, n);
}
int insert_rc(const std::string& sql, char* e, size_t n) {
    char table[KYREL_INTERNAL_NAME_SIZE];
    return parse_insert_table_name_sql(sql.c_str(), table, sizeof table, e, n);
}
int update_rc(const std::string& sql, char* e, size_t n) {
    char table[KYREL_INTERNAL_NAME_SIZE], key[256], col[KYREL_IDENT_SIZE];
    char** cols = nullptr;
    char** vals = nullptr;
    int count = 0;
    int rc = parse_update_sql(sql.c_str(), table, sizeof table, key, sizeof key, &cols, &vals,
                              &count, col, e, n);
    free_string_array(cols, count);
    free_string_array(vals, count);
    return rc;
}
int delete_rc(const std::string& sql, char* e, size_t n) {
    char table[KYREL_INTERNAL_NAME_SIZE], key[256], col[KYREL_IDENT_SIZE];
    return parse_delete_sql(sql.c_str(), table, sizeof table, key, sizeof key, col, sizeof col, e,
                            n);
}

}  // namespace

// Each parser gives ERR_TABLE_NAME exactly when it stops at the table name,
// with the message clients read; the body check reports those failures and
// lets every other one pass, to be answered when the statement runs.
TEST(ErrorCodes, ARefusedTableNameIsToldByItsCode) {
    using Parse = int (*)(const std::string&, char*, size_t);
    struct Case {
        Parse parse;  // nullptr: the body check alone (a JOIN's sides)
        std::string sql;
        int rc;           // the parser's result
        const char* msg;  // the message; the body check reports it when rc is ERR_TABLE_NAME
    };
    const Case cases[] = {
        {select_rc, "SELECT * FROM a__b", ERR_TABLE_NAME, "invalid table name"},
        {select_rc, "SELECT * FROM ''", ERR_TABLE_NAME, "invalid table name"},
        {select_rc, "SELECT * FROM " + std::string(64, 'n'), ERR_TABLE_NAME, "table name too long"},
        {select_rc, "SELECT * FROM " + std::string(300, 't'), ERR_TABLE_NAME,
         "table name too long"},
        {select_rc, "SELECT * FROM t WHERE a ~ 1", ERR_FAILED, nullptr},
        {select_rc, "SELECT a", ERR_FAILED, "missing FROM"},
        {insert_rc, "INSERT INTO x__y VALUES (1)", ERR_TABLE_NAME, "invalid table name"},
        {insert_rc, "INSERT INTO " + std::string(140, 'n') + " VALUES (1)", ERR_TABLE_NAME,
         "table name too long"},
        {insert_rc, "INSERT INTO t (a VALUES (1)", ERR_FAILED, nullptr},
        {update_rc, "UPDATE x__y SET a = 1 WHERE id = 1", ERR_TABLE_NAME, "invalid table name"},
        {update_rc, "UPDATE t SET a = 1", ERR_FAILED, "UPDATE requires SET and WHERE"},
        {delete_rc, "DELETE FROM '' WHERE id = 1", ERR_TABLE_NAME, "invalid table name"},
        {delete_rc, "DELETE FROM t", ERR_FAILED, "DELETE requires WHERE"},
        {nullptr, "SELECT * FROM a JOIN b__c ON a.id = b__c.id", ERR_TABLE_NAME,
         "invalid table name"},
        {nullptr, "SELECT * FROM a__x JOIN b ON a__x.id = b.id", ERR_TABLE_NAME,
         "invalid table name"},
        {nullptr, "SELECT * FROM a JOIN b ON a.id = b.id", 0, nullptr},
        {nullptr, "CALL p()", 0, nullptr},
    };
    for (const Case& c : cases) {
        const std::string shown = c.sql.substr(0, 60);
        char e[256] = "";
        if (c.parse) {
            EXPECT_EQ(c.parse(c.sql, e, sizeof e), c.rc) << shown;
            if (c.msg) {
                EXPECT_STREQ(e, c.msg) << shown;
            }
        }
        char checked[256] = "";
        const bool refused = c.rc == ERR_TABLE_NAME;
        EXPECT_EQ(exec_check_statement_tables(c.sql.c_str(), checked, sizeof checked),
                  refused ? -1 : 0)
            << shown;
        if (refused) {
            EXPECT_STREQ(checked, c.msg) << shown;
        }
    }
}

namespace {

const std::vector<std::string> kScanned = {"server",    "router", "client",
                                           "connector", "kylang", "common"};

// The helpers that write a message, and which argument (from 0) it is.
struct Writer {
    const char* name;
    int arg;
};
const Writer kWriters[] = {{"set_err", 2}, {"set_errf", 2},        {"sql_fail", 2},
                           {"sp_fail", 2}, {"make_error_json", 0}, {"set_verrf", 2}};
const char* const kComparers[] = {"strcmp", "strncmp", "strcasecmp", "strncasecmp", "strstr"};

struct Source {
    std::string path;
    std::string text;
};

std::vector<Source> sources() {
    std::vector<Source> out;
    namespace fs = std::filesystem;
    for (const std::string& dir : kScanned) {
        const fs::path root = fs::path(KYREL_SOURCE_ROOT) / dir;
        if (!fs::exists(root)) continue;
        for (const auto& f : fs::recursive_directory_iterator(root)) {
            const std::string ext = f.path().extension().string();
            if (!f.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
            std::ifstream in(f.path());
            std::stringstream ss;
            ss << in.rdbuf();
            out.push_back({f.path().string(), ss.str()});
        }
    }
    return out;
}

bool word_at(const std::string& s, size_t at, const char* word) {
    const size_t n = strlen(word);
    if (s.compare(at, n, word) != 0) return false;
    auto ident = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    return (at == 0 || !ident(s[at - 1])) && (at + n >= s.size() || !ident(s[at + n]));
}

// The literal opening at s[at] == '"', its end left in *end.
std::string literal_at(const std::string& s, size_t at, size_t* end) {
    std::string lit;
    size_t i = at + 1;
    for (; i < s.size() && s[i] != '"'; i++) {
        if (s[i] == '\\' && i + 1 < s.size()) lit += s[i++];
        lit += s[i];
    }
    *end = i + 1;
    return lit;
}

// The arguments of the call whose '(' is at open, split at top-level commas.
std::vector<std::string> call_args(const std::string& s, size_t open) {
    std::vector<std::string> args(1);
    int depth = 0;
    for (size_t i = open + 1; i < s.size(); i++) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
            args.back().append(s, i, j + 1 - i);
            i = j;
            continue;
        }
        if (c == '(') depth++;
        if (c == ')' && depth-- == 0) return args;
        if (c == ',' && depth == 0)
            args.emplace_back();
        else
            args.back() += c;
    }
    return args;
}

std::vector<std::string> literals_in(const std::string& arg) {
    std::vector<std::string> out;
    for (size_t i = 0; i < arg.size(); i++) {
        if (arg[i] == '\'') {
            i = arg.find('\'', i + (arg[i + 1] == '\\' ? 3 : 2));
            if (i == std::string::npos) break;
            continue;
        }
        if (arg[i] != '"') continue;
        size_t end = 0;
        out.push_back(literal_at(arg, i, &end));
        i = end - 1;
    }
    return out;
}

// Each call of one of the names, with its '(' position.
template <typename Fn>
void each_call(const std::string& s, const char* name, Fn fn) {
    for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + 1)) {
        if (!word_at(s, at, name)) continue;
        size_t open = at + strlen(name);
        while (open < s.size() && isspace(static_cast<unsigned char>(s[open]))) open++;
        if (open < s.size() && s[open] == '(') fn(open);
    }
}

int line_of(const std::string& s, size_t at) {
    return 1 + static_cast<int>(std::count(s.begin(), s.begin() + static_cast<long>(at), '\n'));
}

}  // namespace

// No comparison in the sources names a text that the sources write as a
// message: a decision taken on a message breaks silently when the message
// is reworded, so the failure's code decides instead.
TEST(ErrorCodes, NoComparisonNamesAMessage) {
    const std::vector<Source> files = sources();
    ASSERT_GT(files.size(), 50u) << "sources not found under " << KYREL_SOURCE_ROOT;
    std::set<std::string> messages = {"oom"};
    for (const Source& f : files)
        for (const Writer& w : kWriters)
            each_call(f.text, w.name, [&](size_t open) {
                std::vector<std::string> args = call_args(f.text, open);
                if (static_cast<int>(args.size()) <= w.arg) return;
                std::vector<std::string> lits = literals_in(args[static_cast<size_t>(w.arg)]);
                // Only a whole message: a format names values and compares with nothing.
                if (lits.size() == 1 && lits[0].find('%') == std::string::npos)
                    messages.insert(lits[0]);
            });
    ASSERT_TRUE(messages.count("invalid request")) << "no message writers found";
    std::vector<std::string> found;
    auto check = [&](const Source& f, size_t at, const std::string& lit) {
        if (messages.count(lit))
            found.push_back(f.path + ":" + std::to_string(line_of(f.text, at)) + ": \"" + lit +
                            "\"");
    };
    for (const Source& f : files) {
        for (const char* cmp : kComparers)
            each_call(f.text, cmp, [&](size_t open) {
                for (const std::string& arg : call_args(f.text, open))
                    for (const std::string& lit : literals_in(arg)) check(f, open, lit);
            });
        const std::string& s = f.text;
        for (size_t at = s.find('"'); at != std::string::npos; at = s.find('"', at)) {
            if (at > 0 && s[at - 1] == '\'') {  // the character '"'
                at++;
                continue;
            }
            size_t end = 0;
            const std::string lit = literal_at(s, at, &end);
            size_t before = at;
            while (before > 0 && isspace(static_cast<unsigned char>(s[before - 1]))) before--;
            size_t after = end;
            while (after < s.size() && isspace(static_cast<unsigned char>(s[after]))) after++;
            const bool compared_before = before >= 2 && (s.compare(before - 2, 2, "==") == 0 ||
                                                         s.compare(before - 2, 2, "!=") == 0);
            const bool compared_after = after + 2 <= s.size() && (s.compare(after, 2, "==") == 0 ||
                                                                  s.compare(after, 2, "!=") == 0);
            if (compared_before || compared_after) check(f, at, lit);
            at = end;
        }
    }
    EXPECT_TRUE(found.empty()) << [&] {
        std::string all;
        for (const std::string& x : found) all += x + "\n";
        return all;
    }();
}
