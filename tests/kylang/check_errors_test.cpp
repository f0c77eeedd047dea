// kylang command line and located compile errors (--check).
#include "kylang_harness.h"

namespace {

// Exit statuses seen here: 2 for usage errors (no input, two inputs), 0 for help and for a program
// that passes --check, and 1 when the input cannot be opened.
TEST_F(KylangTest, CommandLineUsageAndStatuses) {
    RunResult none = run({KYLANG_BIN});
    EXPECT_EQ(none.status, 2);
    // rfind with start position 0 can only match at index 0, so comparing its result with 0 checks
    // that stderr begins with the usage banner.
    EXPECT_EQ(
        none.err.rfind(
            "Kyrel Language Phase 4.3 Compiler 0.4.3 Foreach RecordSet Iterator\nusage:\n", 0),
        0u);
    // Options alone still leave no input file, so this is a usage error: the complaint line comes
    // first, then the same banner.
    RunResult options_only = run({KYLANG_BIN, "--check", "--keep-c"});
    EXPECT_EQ(options_only.status, 2);
    EXPECT_EQ(options_only.err.rfind("kylang: no input file\nKyrel Language", 0), 0u)
        << options_only.err;
    // Only the status is checked for -h and --help, not what they print.
    EXPECT_EQ(run({KYLANG_BIN, "-h"}).status, 0);
    EXPECT_EQ(run({KYLANG_BIN, "--help"}).status, 0);
    write_file(path("a.prg"), "");
    RunResult two = run({KYLANG_BIN, "a.prg", "b.prg"});
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(two.err.rfind("kylang: one input file only, got a.prg and b.prg\nKyrel Language", 0),
              0u)
        << two.err;
    // The trailing -o has no name after it, so it is taken as a second input file and the run is a
    // usage error.
    EXPECT_EQ(run({KYLANG_BIN, "a.prg", "-o"}).status, 2);  // trailing -o is a second input

    // With only --check before it, "-o" is the single input, so the failure comes from opening it
    // (status 1) rather than from usage (status 2).
    RunResult trailing = run({KYLANG_BIN, "--check", "-o"});  // "-o" becomes the input file
    EXPECT_EQ(trailing.status, 1);
    EXPECT_EQ(trailing.err.rfind("cannot open -o: ", 0), 0u) << trailing.err;

    // The option may follow the file name, and an empty program passes the check.
    RunResult ok = run({KYLANG_BIN, "a.prg", "--check"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "a.prg: ok\n");
    RunResult missing = run({KYLANG_BIN, "nope.prg", "--check"});
    EXPECT_EQ(missing.status, 1);
    // The message ends with the system's text for a missing file.
    EXPECT_EQ(missing.err, "cannot open nope.prg: No such file or directory\n");
}

// Concatenates n copies of unit, so repeat("NOT ", 3) gives "NOT NOT NOT " and n = 0 gives an
// empty string; reserving the final size first keeps the two-million-copy inputs below from
// regrowing the buffer.
std::string repeat(const std::string& unit, size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; i++) out += unit;
    return out;
}

// One --check case; messages is compared with the whole of stderr, so an extra, missing or
// reordered line fails the case.
struct BadProgram {
    // Label streamed with a failing expectation, to tell the cases apart.
    const char* what;
    std::string source;
    const char* messages;  // expected standard error, every line
};

// Columns are 1-based: in "VAR s = \"abc" the quote is column 9 because "VAR s = " takes eight. In
// the same way, column 265 in the 300-parenthesis case is the 257th '(', and column 1029 is the
// start of the 256th "NOT ". In "VAR a = * 2", the '*' at column 9 is consumed, so parsing resumes
// at the '2' in column 11. Calls to undefined functions and reads of undefined forms carry only
// the file name, not a position.
const BadProgram kBadPrograms[] = {
    {"unclosed string counts as an error", "VAR s = \"abc\nVAR t = 1\n",
     "p.prg:1:9: error: unclosed string literal\n"},
    {"unclosed string at end of input", "VAR s = 'abc",
     "p.prg:1:9: error: unclosed string literal\n"},
    {"undeclared variable", "x = 1\n", "p.prg:1:3: error: variable 'x' is not declared\n"},
    {"redeclared variable, names ignore case", "VAR Total\nVAR TOTAL\n",
     "p.prg:2:5: error: variable 'TOTAL' is already declared\n"},
    {"reserved word char", "VAR char\n", "p.prg:1:5: error: 'char' is a reserved keyword\n"},
    {"three bad lines, three errors", "foo\nVAR\n@ 1, 2 PRINT 3\n",
     "p.prg:1:4: error: expected assignment or method call\n"
     "p.prg:2:4: error: expected variable name\n"
     "p.prg:3:8: error: expected SAY or GET after coordinates\n"},
    {"unknown statement", "THEN\n", "p.prg:1:1: error: unknown statement\n"},
    {"chained comparison leaves the second operator", "VAR a = 1 < 2 < 3\n",
     "p.prg:1:15: error: unknown statement\n"},
    {"expected expression consumes the token", "VAR a = * 2\n",
     "p.prg:1:9: error: expected expression\np.prg:1:11: error: unknown statement\n"},
    {"missing closing parenthesis", "VAR a = (1 + 2\n", "p.prg:1:15: error: expected ')'\n"},
    {"integer literal too large", "VAR a = 9223372036854775808\n",
     "p.prg:1:9: error: integer literal '9223372036854775808' is out of range\n"},
    {"CHAR arity", "VAR a = CHAR(1, 2)\n", "p.prg:1:19: error: CHAR expects exactly 1 argument\n"},
    {"function called but not defined", "CALL f(1)\nCALL g()\n",
     "p.prg: error: function 'f' was called but not defined\n"
     "p.prg: error: function 'g' was called but not defined\n"},
    {"arity mismatch between calls", "CALL f(1)\nCALL F(1, 2)\nFUNCTION f(a)\nENDFUNCTION\n",
     "p.prg:2:1: error: function 'f' called with 2 argument(s), previously expected 1\n"},
    {"call after definition with other count", "FUNCTION f(a)\nENDFUNCTION\nCALL f()\n",
     "p.prg:3:1: error: function 'f' called with 0 argument(s), previously expected 1\n"
     "p.prg:3:1: error: function 'f' expects 1 argument(s), got 0\n"},
    {"definition differs from calls", "CALL f(1)\nFUNCTION f()\nENDFUNCTION\n",
     "p.prg:2:13: error: function 'f' was called with 1 argument(s) but definition has 0\n"},
    {"function defined twice", "FUNCTION f()\nENDFUNCTION\nFUNCTION f()\nRETURN 1\nENDFUNCTION\n",
     "p.prg:3:13: error: function 'f' is already defined\n"},
    {"nested function", "FUNCTION f()\nFUNCTION g()\nENDFUNCTION\n",
     "p.prg:2:1: error: nested FUNCTION definitions are not allowed\n"},
    {"function inside a block", "IF 1 THEN\nFUNCTION g()\nENDFUNCTION\nENDIF\n",
     "p.prg:2:1: error: FUNCTION must be defined at top level\n"
     "p.prg:3:1: error: ENDFUNCTION without matching FUNCTION\n"},
    {"missing ENDFUNCTION and open block inside", "FUNCTION f()\nIF 1 THEN\n",
     "p.prg:3:1: error: unclosed IF, WHILE, or FOREACH block inside function 'f'\n"
     "p.prg:3:1: error: missing ENDFUNCTION for function 'f'\n"},
    {"RETURN at top level", "RETURN 1\n", "p.prg:1:1: error: RETURN outside FUNCTION\n"},
    {"ELSE after WHILE", "WHILE 0\nELSE\nENDWHILE\n",
     "p.prg:2:1: error: ELSE without matching IF\n"},
    {"unmatched end words", "ENDIF\nENDWHILE\nENDFOREACH\n",
     "p.prg:1:6: error: ENDIF without matching block\n"
     "p.prg:2:9: error: ENDWHILE without matching block\n"
     "p.prg:3:11: error: ENDFOREACH without matching block\n"},
    {"missing THEN is reported, line still parsed", "IF 1\nENDIF\n",
     "p.prg:1:5: error: expected THEN after IF condition\n"},
    {"block open at end of input", "IF 1 THEN\nVAR a = 1\n",
     "p.prg:3:1: error: unclosed IF, WHILE, or FOREACH block\n"},
    {"SET READ MASK without =", "SET READ MASK \"w/b\"\n", "p.prg:1:15: error: expected '='\n"},
    {"unknown SET", "SET COLOR 1\n", "p.prg:1:5: error: unknown SET statement\n"},
    {"READ MASK", "READ MASK\n",
     "p.prg:1:6: error: READ MASK is only valid after SET; use READ formName to read a form\n"},
    {"form read but not defined", "READ entry\n",
     "p.prg: error: form 'entry' was read but not defined\n"},
    {"form defined inside a function", "FUNCTION f()\nDEFINE FORM x\nENDFUNCTION\n",
     "p.prg:2:8: error: DEFINE FORM must be at top level\n"},
    {"MASK SPACE out of range", "VAR a\nGET a MASK SPACE(2000)\n",
     "p.prg:2:18: error: SPACE() mask length must be between 0 and 1024\n"},
    {"unknown method", "VAR c\nc.fetch(1)\n",
     "p.prg:2:11: error: unknown KyrelDB method 'fetch'\n"},
    {"method arity", "VAR c\nVAR r = c.execute()\n",
     "p.prg:2:20: error: method 'execute' expects 1 argument(s), got 0\n"},
    {"callback with arguments", "ADD ITEM a TO MENU m PROMPT \"A\" CALL f(1)\n",
     "p.prg:1:42: error: menu and popup callbacks must not take arguments\n"},
    {"CONNECT without USER", "CONNECT TO KYRELDB PASSWORD \"x\" AS c\n",
     "p.prg:1:20: error: expected USER\n"},
    {"popup without closing brace", "DEFINE POPUP p {\nCHOICE \"a\"\n",
     "p.prg:3:1: error: missing '}' at end of popup definition\n"},
    {"too deeply nested expression", "VAR a = " + std::string(300, '(') + "1\n",
     "p.prg:1:265: error: expression is nested too deeply\n"},
    {"deep NOT chain, then the next line is still checked",
     "VAR a = " + repeat("NOT ", 200000) + "1\nVAR a\n",
     "p.prg:1:1029: error: expression is nested too deeply\n"
     "p.prg:2:5: error: variable 'a' is already declared\n"},
    {"deep unary minus chain", "VAR a = " + repeat("- ", 200000) + "1\n",
     "p.prg:1:519: error: expression is nested too deeply\n"},
    {"parentheses, NOT and minus count toward one limit",
     "VAR a = " + repeat("(NOT -", 100000) + "1\n",
     "p.prg:1:520: error: expression is nested too deeply\n"},
};

// Every case must fail with status 1 and produce exactly its listed messages.
TEST_F(KylangTest, BadProgramsReportEveryLocatedError) {
    for (const BadProgram& b : kBadPrograms) {
        RunResult r = kylang(b.source, {"--check"});
        EXPECT_EQ(r.status, 1) << b.what;
        EXPECT_EQ(r.err, b.messages) << b.what;
    }
}

// Nesting right at the limit is still accepted, whichever way it is reached.
TEST_F(KylangTest, NestingUpToTheLimitIsAccepted) {
    // The 85 repetitions of "(NOT -" nest 255 operators, as do the 255 NOTs. Both lines must be
    // accepted, while the deeper forms in the table above fail.
    RunResult r = kylang("VAR a = " + repeat("(NOT -", 85) + "1" + std::string(85, ')') +
                             "\nVAR b = " + repeat("NOT ", 255) + "1\n",
                         {"--check"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Two million terms in one left-associative chain: copying the chain's text
// at every operator would take far longer than the whole test run.
TEST_F(KylangTest, LongOperatorChainsAreChecked) {
    // The program is "1" followed by two million "+1" terms on one line; it must pass the check.
    RunResult r = kylang("VAR a = 1" + repeat("+1", 2000000) + "\n", {"--check"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "p.prg: ok\n");
}

// 1,200,000 variables: searching the declared names one by one at every
// declaration would take far longer than the whole test run. The last name,
// declared again in another case, is still found.
TEST_F(KylangTest, ProgramsWithManyNamesAreChecked) {
    // Builds lines "VAR v0" through "VAR v1199999", one per line.
    std::string src;
    for (int i = 0; i < 1200000; i++) src += "VAR v" + std::to_string(i) + "\n";
    RunResult r = kylang(src + "VAR V1199999\n", {"--check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "p.prg:1200001:5: error: variable 'V1199999' is already declared\n");
}

TEST_F(KylangTest, NothingIsWrittenAfterAnError) {
    // The unclosed string fails before any output is written, so --emit-c must leave no out.c
    // behind.
    RunResult r = kylang("VAR s = \"unclosed\n", {"--emit-c", "-o", "out.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(path("out.c")));
}

}  // namespace
