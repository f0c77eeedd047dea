// The examples of the language guides, run as they are written.
//
// docs/sql.md shows its examples as sessions: indented lines holding a
// statement (or a JSON request), each optionally followed by "-> reply". A
// line that opens a procedure body ("$$" without its closing "$$") goes on,
// line breaks included, up to the line that closes it.
// This test runs every such line, in the order of the page, on a fresh
// server whose administrator password is "my password", and checks each
// reply shown against the one the server gives ("..." stands for any text).
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "doc_blocks.h"
#include "writes_helpers.h"

namespace {

struct Step {
    int line;             // in docs/sql.md, for the failure message
    std::string request;  // a statement, or a JSON request when it starts with '{'
    std::string reply;    // the reply shown, or "" when none is shown
};

// The lines of every code block, in page order.
std::vector<Step> doc_steps(const std::string& path) {
    std::vector<Step> steps;
    for (const doc_test::CodeBlock& b : doc_test::code_blocks(path)) {
        for (size_t k = 0; k < b.lines.size(); k++) {
            const std::string& text = b.lines[k];
            if (text.rfind("-> ", 0) == 0 && !steps.empty()) {
                steps.back().reply = text.substr(3);
                continue;
            }
            Step st{b.line + static_cast<int>(k), text, ""};
            size_t open = text.find("$$");
            if (open != std::string::npos && text.find("$$", open + 2) == std::string::npos) {
                while (k + 1 < b.lines.size()) {
                    st.request += "\n" + b.lines[++k];
                    if (b.lines[k].find("$$") != std::string::npos) break;
                }
            }
            steps.push_back(st);
        }
    }
    return steps;
}

TEST(SqlDoc, ShownRepliesAreTheServersReplies) {
    std::vector<Step> steps = doc_steps(KYREL_DOCS_DIR "/sql.md");
    ASSERT_GT(steps.size(), 20u);

    kyrel_test::TestServer srv;
    ASSERT_TRUE(srv.start()) << srv.last_error();
    kyrel_test::FrameClient c;
    ASSERT_TRUE(c.connect(srv.port()));
    std::string reply;
    ASSERT_TRUE(
        c.request(R"({"action":"login","username":"admin","password":"lumen406"})", &reply));
    ASSERT_TRUE(c.request(R"({"action":"change_password","new_password":"my password"})", &reply));
    ASSERT_EQ(kyrel_test::json_get(reply, "ok"), "true") << reply;

    for (const Step& s : steps) {
        std::string req = s.request[0] == '{'
                              ? s.request
                              : "{\"action\":\"sql\",\"sql\":" + writes_test::jstr(s.request) + "}";
        ASSERT_TRUE(c.request(req, &reply)) << "sql.md:" << s.line << ": " << s.request;
        if (s.reply.empty()) continue;
        EXPECT_TRUE(doc_test::matches(s.reply, reply))
            << "sql.md:" << s.line << ": " << s.request << "\n shown: " << s.reply
            << "\n   got: " << reply;
    }
}

// docs/kylang.md shows whole programs, shell sessions ("$ command" lines,
// each followed by what it prints), the compiler's command forms ("kylang
// ARGS", then a description after two blanks) and shell lines that run an
// example program. This test runs every one of them as written, in page
// order, in one directory holding build/bin/kylang and build/examples, with
// "kylang" on PATH and standard input from /dev/null: a program is built and
// run in line mode, and a SAY whose line ends in "# value" must show that
// value. The page's server on port 9191 is a fresh one here, its admin
// password "my-password", with a table items in its default database.
struct Shell {
    std::string dir, path_env;
    // Runs text through bash in dir; its output and errors together.
    int run(const std::string& text, std::string* out) const {
        std::ofstream(dir + "/.cmd") << text << "\n";
        std::string cmd = "cd '" + dir + "' && PATH='" + path_env + "' bash .cmd > .out 2>&1 < /dev/null";
        int st = std::system(cmd.c_str());
        std::ifstream in(dir + "/.out");
        out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

TEST(KylangDoc, EveryExampleBuildsAndRunsAsWritten) {
    std::vector<doc_test::CodeBlock> blocks = doc_test::code_blocks(KYREL_DOCS_DIR "/kylang.md");
    ASSERT_GT(blocks.size(), 5u);

    kyrel_test::TestServer srv;
    ASSERT_TRUE(srv.start()) << srv.last_error();
    kyrel_test::FrameClient c;
    ASSERT_TRUE(c.connect(srv.port()));
    std::string reply;
    for (const char* req :
         {R"({"action":"login","username":"admin","password":"lumen406"})",
          R"({"action":"change_password","new_password":"my-password"})",
          R"j({"action":"sql","sql":"CREATE TABLE items (id int PRIMARY KEY, name string, qty int, price double)"})j",
          R"j({"action":"sql","sql":"INSERT INTO items VALUES (1, 'bolt', 5, 0.25)"})j"}) {
        ASSERT_TRUE(c.request(req, &reply)) << req;
        ASSERT_EQ(kyrel_test::json_get(reply, "ok"), "true") << req << "\n" << reply;
    }
    const std::string port = std::to_string(srv.port());

    char tmpl[] = "/tmp/kyrel_kylang_doc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    namespace fs = std::filesystem;
    struct RemoveDir {
        std::string dir;
        ~RemoveDir() { fs::remove_all(dir); }
    } remove_dir{tmpl};
    Shell sh{tmpl, std::string(tmpl) + "/build/bin:/usr/bin:/bin"};
    fs::create_directories(sh.dir + "/build/bin");
    fs::create_symlink(KYLANG_BIN, sh.dir + "/build/bin/kylang");
    fs::create_directory_symlink(KYREL_EXAMPLES_BIN_DIR, sh.dir + "/build/examples");

    std::string first_program;
    for (const doc_test::CodeBlock& b : blocks) {
        const std::string where = "kylang.md:" + std::to_string(b.line);
        std::string out;
        if (b.lines[0].rfind("$ ", 0) == 0) {
            // A session: each command, then the lines it prints.
            for (size_t k = 0; k < b.lines.size();) {
                std::string cmd = b.lines[k++].substr(2), shown;
                while (k < b.lines.size() && b.lines[k].rfind("$ ", 0) != 0)
                    shown += b.lines[k++] + "\n";
                EXPECT_EQ(sh.run(cmd, &out), 0) << where << ": " << cmd << "\n" << out;
                if (!shown.empty()) {
                    EXPECT_EQ(out, shown) << where << ": " << cmd;
                }
            }
        } else if (b.lines[0].rfind("kylang ", 0) == 0) {
            // The command forms, on the page's first program as input.prg.
            std::ofstream(sh.dir + "/input.prg") << first_program;
            for (const std::string& l : b.lines) {
                std::string cmd = l.substr(0, l.find("  "));
                EXPECT_EQ(sh.run(cmd, &out), 0) << where << ": " << cmd << "\n" << out;
            }
        } else if (b.lines[0].find("build/examples/") != std::string::npos) {
            // An example program fed its answers: it shows the table's row.
            for (const std::string& l : b.lines) {
                EXPECT_EQ(sh.run(replace_all(l, "9191", port), &out), 0) << where << ": " << l;
                EXPECT_NE(out.find("bolt"), std::string::npos) << where << ": " << l << "\n" << out;
            }
        } else {
            std::string text;
            for (const std::string& l : b.lines) text += l + "\n";
            if (first_program.empty()) first_program = text;
            // A program named by its first line ("# hello.prg") is left for
            // the session that builds it.
            if (b.lines[0].size() > 6 && b.lines[0].rfind("# ", 0) == 0 &&
                b.lines[0].compare(b.lines[0].size() - 4, 4, ".prg") == 0) {
                std::ofstream(sh.dir + "/" + b.lines[0].substr(2)) << text;
                continue;
            }
            std::ofstream(sh.dir + "/doc.prg") << replace_all(text, "9191", port);
            if (sh.run("kylang doc.prg -o doc && ./doc", &out) != 0) {
                ADD_FAILURE() << where << ": does not build or run\n" << out;
                continue;
            }
            EXPECT_EQ(out.find("runtime error"), std::string::npos) << where << "\n" << out;
            for (const std::string& l : b.lines) {
                size_t hash = l.rfind("# ");
                if (l.find(" SAY ") == std::string::npos || hash == std::string::npos) continue;
                std::string value = l.substr(hash + 2);
                EXPECT_NE(out.find(value), std::string::npos) << where << ": " << l << "\n" << out;
            }
        }
    }
    // The guide's first program, fed from a pipe, ends at once with its greeting.
    std::string out;
    ASSERT_EQ(sh.run("echo Ann | ./hello", &out), 0) << out;
    EXPECT_NE(out.find("Hello, Ann!"), std::string::npos) << out;
}

}  // namespace
