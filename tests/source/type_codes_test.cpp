// Type codes are compared only inside the column type table.
//
// Whether a value is stored quoted, compared as a number, takes a length and
// the like is a fact of the type's row in g_column_types; code elsewhere asks
// the row. A comparison of a type code (t == COL_TYPE_STRING, 3 != c.type,
// strcmp(column_type_name(t), "int")) hard-codes such a fact where a new type
// would not find it, so the sources of every program are scanned for one.
// A switch over ColumnType is fine: the build fails on one that misses a code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The source with comments and the contents of string and character
// literals blanked (quotes kept, line ends kept), so neither can hide or fake
// a comparison.
std::string code_only(const std::string& s) {
    std::string out = s;
    size_t i = 0;
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < out.size(); ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    while (i < s.size()) {
        if (s.compare(i, 2, "//") == 0) {
            size_t e = s.find('\n', i);
            if (e == std::string::npos) e = s.size();
            blank(i, e);
            i = e;
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t e = s.find("*/", i + 2);
            e = e == std::string::npos ? s.size() : e + 2;
            blank(i, e);
            i = e;
        } else if (s[i] == 'R' && i + 1 < s.size() && s[i + 1] == '"' &&
                   (i == 0 || !word_char(s[i - 1]))) {
            size_t open = s.find('(', i + 2);
            if (open == std::string::npos) return out;
            const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
            size_t e = s.find(close, open);
            e = e == std::string::npos ? s.size() : e + close.size();
            blank(i + 2, e - 1);
            i = e;
        } else if (s[i] == '"' ||
                   (s[i] == '\'' &&
                    (i == 0 || !std::isxdigit(static_cast<unsigned char>(s[i - 1]))))) {
            // (a quote after a hex digit is a digit separator: 1'000)
            const char q = s[i];
            size_t k = i + 1;
            while (k < s.size() && s[k] != q && s[k] != '\n') k += s[k] == '\\' ? 2 : 1;
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// The comparison operator ending just before `end` (spaces skipped), or "".
std::string op_before(const std::string& s, size_t end) {
    size_t i = end;
    while (i > 0 && std::isspace(static_cast<unsigned char>(s[i - 1]))) --i;
    if (i >= 2) {
        const std::string two = s.substr(i - 2, 2);
        if (two == "==" || two == "!=" || two == "<=" || two == ">=") return two;
    }
    if (i >= 1 && (s[i - 1] == '<' || s[i - 1] == '>')) {
        const char before = i >= 2 ? s[i - 2] : ' ';
        if (before != '<' && before != '>' && before != '-') return std::string(1, s[i - 1]);
    }
    return "";
}

// The comparison operator starting at `from` (spaces skipped), or "".
std::string op_after(const std::string& s, size_t from) {
    size_t i = from;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i + 1 < s.size()) {
        const std::string two = s.substr(i, 2);
        if (two == "==" || two == "!=" || two == "<=" || two == ">=") return two;
        if (two == "<<" || two == ">>" || two == "->") return "";
    }
    if (i < s.size() && (s[i] == '<' || s[i] == '>')) return std::string(1, s[i]);
    return "";
}

// Moves left from `end` over spaces, opening parentheses, a qualification
// (ColumnType::) and casts (static_cast<ColumnType>(, ColumnType(, (int)),
// which may stand between an operator and what it compares.
size_t skip_left(const std::string& s, size_t end) {
    size_t i = end;
    for (;;) {
        const size_t start = i;
        while (i > 0 && (std::isspace(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '('))
            --i;
        if (i >= 2 && s.compare(i - 2, 2, "::") == 0) {
            i -= 2;
            while (i > 0 && word_char(s[i - 1])) --i;
        } else if (i > 0 && s[i - 1] == '>') {
            // static_cast<...>( : the whole cast
            size_t lt = s.rfind('<', i - 1);
            if (lt != std::string::npos && lt >= 5 && s.compare(lt - 5, 5, "_cast") == 0) {
                i = lt - 5;
                while (i > 0 && word_char(s[i - 1])) --i;
            }
        } else if (i > 0 && s[i - 1] == ')') {
            // (int) or (ColumnType): a C cast
            size_t open = s.rfind('(', i - 1);
            if (open != std::string::npos) {
                bool word = open + 1 < i - 1;
                for (size_t k = open + 1; k < i - 1; ++k)
                    word = word && (word_char(s[k]) || s[k] == ':' || s[k] == ' ');
                if (word) i = open;
            }
        } else if (i > 0 && word_char(s[i - 1]) && s[i] == '(') {
            // ColumnType( or int( : a functional cast; a call of anything else
            // is not skipped.
            size_t w = i;
            while (w > 0 && word_char(s[w - 1])) --w;
            const std::string name = s.substr(w, i - w);
            if (name == "ColumnType" || name == "int" || name == "int32_t") i = w;
        }
        if (i == start) return i;
    }
}

// Moves right from `from` over spaces and closing parentheses.
size_t skip_right(const std::string& s, size_t from) {
    size_t i = from;
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ')')) ++i;
    return i;
}

// Moves right from `from` over spaces, opening parentheses and casts to what
// a comparison operator compares.
size_t skip_right_operand(const std::string& s, size_t from) {
    size_t i = from;
    for (;;) {
        const size_t start = i;
        while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '(')) ++i;
        size_t w = i;
        while (w < s.size() && word_char(s[w])) ++w;
        const std::string name = s.substr(i, w - i);
        if (name.size() > 5 && name.compare(name.size() - 5, 5, "_cast") == 0) {
            const size_t gt = s.find('>', w);
            if (gt != std::string::npos) i = gt + 1;
        } else if (name == "ColumnType" || name == "int" || name == "int32_t") {
            size_t k = w;
            while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
            if (k < s.size() && (s[k] == '(' || s[k] == ')')) i = k + 1;
            if (name == "ColumnType" && s.compare(k, 2, "::") == 0) i = k + 2;
        }
        if (i == start) return i;
    }
}

// A name that holds a type code: type, type_, key_type, on_type (any case).
bool type_name(const std::string& name) {
    std::string n;
    for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!n.empty() && n.back() == '_') n.pop_back();
    return n == "type" || (n.size() > 5 && n.compare(n.size() - 5, 5, "_type") == 0);
}

// The position of the bracket opening the one that closes at s[close], or npos.
size_t opening(const std::string& s, size_t close) {
    const char shut = s[close], open = shut == ')' ? '(' : '[';
    int depth = 0;
    for (size_t k = close + 1; k-- > 0;) {
        depth += s[k] == shut ? 1 : s[k] == open ? -1 : 0;
        if (depth == 0) return k;
    }
    return std::string::npos;
}

// The last name of the operand ending just before `end`: c.type, p->key_type,
// tree.type(), on_type[k], (t.type). A call with arguments, f(type), is named
// by its function.
std::string name_before(const std::string& s, size_t end) {
    size_t i = end;
    for (;;) {
        while (i > 0 && std::isspace(static_cast<unsigned char>(s[i - 1]))) --i;
        if (i == 0 || (s[i - 1] != ')' && s[i - 1] != ']')) break;
        const size_t open = opening(s, i - 1);
        if (open == std::string::npos) return "";
        bool empty = true;
        for (size_t k = open + 1; k < i - 1; ++k)
            empty = empty && std::isspace(static_cast<unsigned char>(s[k]));
        size_t w = open;
        while (w > 0 && std::isspace(static_cast<unsigned char>(s[w - 1]))) --w;
        const bool after_name = w > 0 && word_char(s[w - 1]);
        if (s[i - 1] == ']' || empty) {
            i = open;  // on_type[k], type()
        } else if (after_name) {
            i = open;  // f(type): the name is f's
            break;
        } else {
            i -= 1;  // (t.type): the name inside
        }
    }
    size_t w = i;
    while (w > 0 && word_char(s[w - 1])) --w;
    return s.substr(w, i - w);
}

// The last name of the operand starting at `from`: a chain of names joined
// by . or -> (type() counts as type).
std::string name_after(const std::string& s, size_t from) {
    size_t i = from;
    std::string last;
    for (;;) {
        while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '(' ||
                                s[i] == '*' || s[i] == '&'))
            ++i;
        size_t w = i;
        while (w < s.size() && word_char(s[w])) ++w;
        if (w == i) return last;
        last = s.substr(i, w - i);
        i = w;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (s.compare(i, 2, "()") == 0) i += 2;
        if (s.compare(i, 1, ".") == 0) {
            i += 1;
        } else if (s.compare(i, 2, "->") == 0) {
            i += 2;
        } else {
            return last;
        }
    }
}

bool number_at(const std::string& s, size_t i) {
    if (i < s.size() && s[i] == '-') ++i;
    return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

bool number_before(const std::string& s, size_t end) {
    size_t i = end;
    while (i > 0 && (std::isspace(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == ')')) --i;
    size_t w = i;
    while (w > 0 && word_char(s[w - 1])) --w;
    if (w == i || !std::isdigit(static_cast<unsigned char>(s[w]))) return false;
    return w == 0 || (!word_char(s[w - 1]) && s[w - 1] != '.');
}

int line_of(const std::string& s, size_t pos) {
    int line = 1;
    for (size_t k = 0; k < pos && k < s.size(); ++k) line += s[k] == '\n';
    return line;
}

// The lines (1-based) of `source` holding a comparison of a type code.
std::vector<int> type_code_comparisons(const std::string& source) {
    const std::string s = code_only(source);
    std::vector<int> lines;
    auto add = [&](size_t pos) {
        const int l = line_of(s, pos);
        if (lines.empty() || lines.back() != l) lines.push_back(l);
    };
    for (size_t i = 0; i < s.size(); ++i) {
        if (!word_char(s[i]) || (i > 0 && word_char(s[i - 1]))) continue;
        size_t w = i;
        while (w < s.size() && word_char(s[w])) ++w;
        const std::string word = s.substr(i, w - i);
        // A code by name, on either side of a comparison.
        if (word.rfind("COL_TYPE_", 0) == 0) {
            if (!op_before(s, skip_left(s, i)).empty() || !op_after(s, skip_right(s, w)).empty())
                add(i);
        }
        // A type's name compared with a word: strcmp(column_type_name(t), "int").
        if (word == "strcmp" || word == "strcasecmp" || word == "strncmp" ||
            word == "strncasecmp") {
            size_t open = s.find('(', w);
            size_t close = open;
            for (int depth = 0; close != std::string::npos && close < s.size(); ++close) {
                depth += s[close] == '(' ? 1 : s[close] == ')' ? -1 : 0;
                if (depth == 0) break;
            }
            if (open != std::string::npos && close < s.size()) {
                const std::string args = s.substr(open, close - open);
                if (args.find('"') != std::string::npos &&
                    (args.find("column_type_name") != std::string::npos ||
                     args.find("upper_name") != std::string::npos))
                    add(i);
            }
        }
        i = w - 1;
    }
    // A code by number: c.type == 3, 1 != p->key_type.
    for (size_t i = 0; i + 1 < s.size(); ++i) {
        const std::string two = s.substr(i, 2);
        size_t len = 2;
        if (two != "==" && two != "!=" && two != "<=" && two != ">=") {
            // a lone < or >: not <<, >>, ->
            if (s[i] != '<' && s[i] != '>') continue;
            if (s[i + 1] == '<' || s[i + 1] == '>') continue;
            if (i > 0 && (s[i - 1] == '<' || s[i - 1] == '>' || s[i - 1] == '-')) continue;
            len = 1;
        } else if (i > 0 && (s[i - 1] == '<' || s[i - 1] == '>')) {
            continue;  // <<= >>=
        }
        const size_t right = skip_right_operand(s, i + len);
        if ((type_name(name_before(s, i)) && number_at(s, right)) ||
            (number_before(s, i) && type_name(name_after(s, i + len))))
            add(i);
        i += len - 1;
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

TEST(TypeCodes, ScanFindsEverySpellingOfAComparison) {
    struct Case {
        const char* code;
        std::vector<int> lines;
    } cases[] = {
        {"if (t == COL_TYPE_STRING) x();", {1}},
        {"if (COL_TYPE_STRING==t) x();", {1}},
        {"if (t !=\n    COL_TYPE_INT) x();", {2}},
        {"if ((COL_TYPE_DOUBLE) != t) x();", {1}},
        {"if (t == static_cast<ColumnType>(COL_TYPE_INT)) x();", {1}},
        {"if (static_cast<int>(COL_TYPE_INT) == t) x();", {1}},
        {"if (t == ColumnType::COL_TYPE_INT) x();", {1}},
        {"if (t == (int)COL_TYPE_INT) x();", {1}},
        {"return code <= COL_TYPE_TIMESTAMP;", {1}},
        {"ok = COL_TYPE_BOOL > t;", {1}},
        {"if (c.type == 3) x();", {1}},
        {"if (3 != row->type) x();", {1}},
        {"if (tree.type() == 2) x();", {1}},
        {"if (key_type==0) x();", {1}},
        {"if (p->on_type[0] == 1) x();", {1}},
        {"if (1 == p->on_type[k]) x();", {1}},
        {"ok = t->type < 6;", {1}},
        {"if (type_ != static_cast<int>(4)) x();", {1}},
        {"if (strcmp(column_type_name(t), \"string\") == 0) x();", {1}},
        {"if (!strcasecmp(\"INT\", column_type_info(t).upper_name)) x();", {1}},
        {"a();\nb();\nif (x && t == COL_TYPE_INT) y();", {3}},
        // Not comparisons of a code.
        {"switch (t) {\ncase COL_TYPE_STRING: break;\n}", {}},
        {"ColumnType t = COL_TYPE_STRING;\np->type = COL_TYPE_BOOL;", {}},
        {"x = ok ? COL_TYPE_INT : COL_TYPE_DOUBLE;", {}},
        {"f(COL_TYPE_INT, COL_TYPE_STRING);", {}},
        {"switch (static_cast<ColumnType>(type)) {}", {}},
        {"// t == COL_TYPE_STRING\n/* 3 == c.type */", {}},
        {"msg(\"type == COL_TYPE_INT\");\nc = '=';", {}},
        {"auto s = R\"(t == COL_TYPE_INT)\";", {}},
        {"if (a.type == b.type) x();", {}},
        {"if (a->type_count == 3) x();", {}},
        {"if (column_type_is_known(type) != 0) x();", {}},
        {"if ((t.type) == 3) x();", {1}},
        {"if (strcasecmp(word, column_type_name(t)) == 0) x();", {}},
        {"if (n > 1'000 && t->x) x();", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(type_code_comparisons(c.code), c.lines) << c.code;
}

// Every comparison of a type code outside the type table, as file:line and
// the line's text.
TEST(TypeCodes, NoneOutsideTheTypeTable) {
    const fs::path root = KYREL_SOURCE_DIR;
    ASSERT_TRUE(fs::exists(root / "server/storage/maps/column_type.h")) << root;
    const fs::path table = root / "server/storage/maps";
    std::ostringstream found;
    for (const char* dir : {"server", "router", "connector", "client", "kylang", "common"}) {
        if (!fs::exists(root / dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
            if (!entry.is_regular_file()) continue;
            const fs::path& p = entry.path();
            const std::string ext = p.extension().string();
            if (ext != ".c" && ext != ".cc" && ext != ".cpp" && ext != ".h" && ext != ".hpp")
                continue;
            if (p.parent_path() == table && p.stem() == "column_type") continue;
            std::ifstream in(p, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            const std::string source = text.str();
            for (int line : type_code_comparisons(source)) {
                std::istringstream lines(source);
                std::string l;
                for (int k = 0; k < line; ++k) std::getline(lines, l);
                found << fs::relative(p, root).string() << ":" << line << ": " << l << "\n";
            }
        }
    }
    EXPECT_EQ(found.str(), "") << "type codes compared outside the type table; ask the "
                                  "type's row in g_column_types for the fact instead";
}

}  // namespace
