// Condition evaluator of IF, ELSEIF and WHILE.
//
//   condition  := or-expr END
//   or-expr    := and-expr { OR and-expr }
//   and-expr   := not-expr { AND not-expr }
//   not-expr   := NOT not-expr | primary
//   primary    := "(" or-expr ")" | operand [ cmp operand ]
//   cmp        := <= >= != <> == = < >     (tried in that order)
//   operand    := :placeholder | 'text' | "text" | true | false | number
//
// Evaluation happens while parsing and never short-circuits, so an error in
// any part of an AND/OR chain fails the whole condition.
#include "procedures/sp_conditions.h"

#include <cerrno>
#include <cmath>
#include <strings.h>

#include "procedures/sp_params.h"
#include "procedures/sp_util.h"
#include "procedures/sp_values.h"

namespace {

constexpr int kMaxCondDepth = 16;

struct CondParser {
    const char* p;
    const ProcRuntimeVar* vars;
    int count;
    char* err;
    size_t errlen;
};

// Skips only the blank characters accepted by sp_is_ws, and stops at the NUL so the cursor never
// passes the end of the condition.
void skip_blanks(CondParser& cp) {
    while (*cp.p && sp_is_ws(*cp.p)) ++cp.p;
}

}  // namespace

// Case-insensitive keyword at the cursor, not followed by a name character.
static int sp_cond_match_keyword(CondParser& cp, const char* kw) {
    // The keyword must be followed by a non-name character, so "ORDER" does not match OR and
    // "notes" does not match NOT; the cursor moves only on a match.
    size_t n = strlen(kw);
    if (strncasecmp(cp.p, kw, n) != 0) return 0;
    if (sp_is_ident_char(cp.p[n])) return 0;
    cp.p += n;
    return 1;
}

// A null value counts as false.
int sp_cond_value_to_bool(const CondValue* v) {
    if (!v) return 0;
    switch (v->type) {
    case COL_TYPE_BOOL: return v->truth ? 1 : 0;
    case COL_TYPE_INT:
    case COL_TYPE_DOUBLE: return v->number != 0 ? 1 : 0;
    case COL_TYPE_STRING:
    case COL_TYPE_TIMESTAMP:
    case COL_TYPE_UNKNOWN: break;
    }
    // Strings, timestamps and unknown types are true when their text is non-empty, so the quoted
    // string 'false' evaluates as true.
    return v->text[0] ? 1 : 0;
}

// Drops the matching outer quotes and decodes \n, \r and \t; any other escaped character stands
// for itself. For example 'a\'b' becomes a'b. A bare quote of the same kind inside the literal is
// rejected.
int sp_cond_unquote_to_buf(const char* text, size_t len, char* out, size_t cap, char* err,
                           size_t errlen) {
    sp_clear(out, cap);
    if (!text || !out || len < 2 || (text[0] != '\'' && text[0] != '"') || text[len - 1] != text[0])
        return sp_fail(err, errlen, "bad condition string literal");
    const char quote = text[0];
    const char* inner = text + 1;
    size_t n = len - 2;
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = inner[i];
        if (c == '\\' && i + 1 < n) {
            char e = inner[++i];
            c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else if (c == quote) {
            return sp_fail(err, errlen, "unescaped quote inside condition string literal");
        }
        // The limit is the smaller of the buffer size and 2047 characters. On overflow, the
        // partial output is cleared before the call fails.
        if (w + 1 >= cap || w >= 2047) {
            sp_clear(out, cap);
            return sp_fail(err, errlen, "condition string literal too long");
        }
        out[w++] = c;
    }
    out[w] = '\0';
    return 0;
}

// Reads a number at s; *consumed receives the bytes read. 0 or -1.
static int sp_cond_numeric_literal(const char* s, CondValue* out, size_t* consumed, char* err,
                                   size_t errlen) {
    char* end = nullptr;
    errno = 0;
    // strtold also accepts "inf" and "nan", so the isfinite check is what rejects them, along with
    // out-of-range values.
    long double v = strtold(s, &end);
    if (end == s || errno == ERANGE || !std::isfinite(static_cast<double>(v)))
        return sp_fail(err, errlen, "bad numeric literal in condition");
    size_t n = static_cast<size_t>(end - s);
    bool is_double = false;
    // The literal is a DOUBLE when it contains '.', 'e' or 'E' and an INT otherwise. For example
    // "10" gives INT and "1e3" gives DOUBLE with number 1000.
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '.' || s[i] == 'e' || s[i] == 'E') is_double = true;
    }
    out->type = is_double ? COL_TYPE_DOUBLE : COL_TYPE_INT;
    out->number = v;
    out->truth = v != 0;
    out->text[0] = '\0';
    *consumed = n;
    return 0;
}

static bool only_blanks_after(const char* p) {
    while (*p && sp_is_ws(*p)) ++p;
    return *p == '\0';
}

// A literal of no declared type: a quoted string, true/false or a number.
static int sp_cond_value_from_untyped_lit(const std::string& t, bool quoted, CondValue* out,
                                          char* err, size_t errlen) {
    // Both quoted forms go through the unquoting rules, so escapes are decoded here as well.
    if (quoted) {
        out->type = COL_TYPE_STRING;
        return sp_cond_unquote_to_buf(t.c_str(), t.size(), out->text, sizeof out->text, err,
                                      errlen);
    }
    if (sp_ci_equal(t, "true") || sp_ci_equal(t, "false")) {
        out->type = COL_TYPE_BOOL;
        out->truth = sp_ci_equal(t, "true") ? 1 : 0;
        out->number = out->truth;
        return 0;
    }
    size_t n = 0;
    char scratch[8];
    // The error message of the numeric parse goes into a throwaway buffer. Any failure here is
    // reported with the single generic message below.
    if (!t.empty() && sp_cond_numeric_literal(t.c_str(), out, &n, scratch, sizeof scratch) == 0 &&
        only_blanks_after(t.c_str() + n))
        return 0;
    // Clears any fields that a failed numeric parse had partly filled in.
    memset(out, 0, sizeof *out);
    return sp_fail(err, errlen, "bad condition literal");
}

// Converts a variable's stored SQL text into a CondValue using the variable's declared type.
// Timestamp and unknown types fall through to untyped literal parsing.
int sp_cond_value_from_sql_lit(const char* literal, ColumnType declared_type, CondValue* out,
                               char* err, size_t errlen) {
    if (!out) return sp_fail(err, errlen, "internal condition error");
    memset(out, 0, sizeof *out);
    std::string t = sp_trim(literal ? literal : "");
    // The 2048 bound matches the 2047-character cap used when unquoting.
    if (t.size() >= 2048) return sp_fail(err, errlen, "condition value too long");
    // The text counts as quoted only when its first and last characters are the same quote
    // character.
    bool quoted = t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0];
    switch (declared_type) {
    case COL_TYPE_STRING:
        out->type = COL_TYPE_STRING;
        if (quoted)
            return sp_cond_unquote_to_buf(t.c_str(), t.size(), out->text, sizeof out->text, err,
                                          errlen);
        // An unquoted STRING value is copied verbatim, with no escape decoding.
        if (t.size() > 2047) return sp_fail(err, errlen, "condition string literal too long");
        memcpy(out->text, t.c_str(), t.size() + 1);
        return 0;
    case COL_TYPE_BOOL:
        out->type = COL_TYPE_BOOL;
        // BOOL accepts true/false in any case, as well as the digits 1 and 0.
        if (sp_ci_equal(t, "true") || t == "1")
            out->truth = 1;
        else if (sp_ci_equal(t, "false") || t == "0")
            out->truth = 0;
        else
            return sp_fail(err, errlen, "bad BOOL condition value");
        out->number = out->truth;
        return 0;
    case COL_TYPE_INT:
    case COL_TYPE_DOUBLE: {
        size_t n = 0;
        if (sp_cond_numeric_literal(t.c_str(), out, &n, err, errlen) != 0) return -1;
        if (!only_blanks_after(t.c_str() + n))
            return sp_fail(err, errlen, "bad numeric condition value");
        // The declared type wins. An INT variable holding "1.5" becomes type INT, but its number
        // keeps the parsed value 1.5.
        out->type = declared_type;
        return 0;
    }
    case COL_TYPE_TIMESTAMP:
    case COL_TYPE_UNKNOWN: break;
    }
    return sp_cond_value_from_untyped_lit(t, quoted, out, err, errlen);
}

static int sp_cond_parse_operand(CondParser& cp, CondValue* out) {
    skip_blanks(cp);
    // Zeroing the value first means that branches which set only some fields, such as false at
    // 278, leave truth and number at 0.
    memset(out, 0, sizeof *out);
    const char* s = cp.p;
    if (!*s) return sp_fail(cp.err, cp.errlen, "missing condition operand");
    // A placeholder whose variable has no value is evaluated from the type's default SQL literal.
    if (s[0] == ':' && sp_is_ident_start(s[1])) {
        const char* e = s + 1;
        while (sp_is_ident_char(*e)) ++e;
        // The name length excludes the colon, so names can be at most 63 characters.
        size_t n = static_cast<size_t>(e - s - 1);
        if (n > 63) return sp_fail(cp.err, cp.errlen, "condition placeholder name too long");
        std::string name(s + 1, n);
        int idx = sp_find_runtime_var(cp.vars, cp.count, name.c_str());
        if (idx < 0)
            return sp_fail(cp.err, cp.errlen,
                           "unknown procedure variable or parameter :%s in condition",
                           name.c_str());
        const ProcRuntimeVar& v = cp.vars[idx];
        const char* lit = v.value ? v.value : sp_default_sql_literal_for_type(v.type);
        cp.p = e;
        return sp_cond_value_from_sql_lit(lit, v.type, out, cp.err, cp.errlen);
    }
    if (s[0] == '\'' || s[0] == '"') {
        const char* e = s + 1;
        // A backslash skips the next character, so an escaped quote does not end the literal.
        // Unquoting then checks the literal again.
        while (*e && *e != s[0]) {
            if (*e == '\\' && e[1]) ++e;
            ++e;
        }
        if (!*e) return sp_fail(cp.err, cp.errlen, "unterminated condition string literal");
        // The length includes both quotes, which is the form the unquote routine expects.
        size_t len = static_cast<size_t>(e - s) + 1;
        cp.p = e + 1;
        out->type = COL_TYPE_STRING;
        return sp_cond_copy_plain_string(s, len, out, cp.err, cp.errlen);
    }
    if (sp_cond_match_keyword(cp, "true")) {
        out->type = COL_TYPE_BOOL;
        out->truth = 1;
        out->number = 1;
        return 0;
    }
    if (sp_cond_match_keyword(cp, "false")) {
        out->type = COL_TYPE_BOOL;
        return 0;
    }
    // Only a sign or a digit starts a number, so ".5" is rejected as an operand.
    if (s[0] == '+' || s[0] == '-' || (s[0] >= '0' && s[0] <= '9')) {
        size_t n = 0;
        if (sp_cond_numeric_literal(s, out, &n, cp.err, cp.errlen) != 0) return -1;
        cp.p = s + n;
        return 0;
    }
    return sp_fail(cp.err, cp.errlen, "condition operands must be literals or :placeholders");
}

int sp_cond_copy_plain_string(const char* quoted, size_t len, CondValue* out, char* err,
                              size_t errlen) {
    return sp_cond_unquote_to_buf(quoted, len, out->text, sizeof out->text, err, errlen);
}

static const char* sp_cond_parse_operator(CondParser& cp) {
    // Longer operators come first, so "<=" is not read as "<" followed by an operand starting with
    // "=".
    static const char* const ops[] = {"<=", ">=", "!=", "<>", "==", "=", "<", ">"};
    skip_blanks(cp);
    for (const char* op : ops) {
        size_t n = strlen(op);
        if (strncmp(cp.p, op, n) == 0) {
            cp.p += n;
            return op;
        }
    }
    return nullptr;
}

static int sp_cond_compare_values(const CondValue& a, const CondValue& b, const char* op,
                                  int* truth, char* err, size_t errlen) {
    int cmp = 0;
    bool a_num = sp_type_is_number(a.type);
    bool b_num = sp_type_is_number(b.type);
    if (a_num && b_num) {
        // Any mix of INT and DOUBLE values is compared as long double, so 2 = 2.0 is true.
        long double d = a.number - b.number;
        cmp = d < 0 ? -1 : d > 0 ? 1 : 0;
    } else if (column_type_info(a.type).stored_quoted && column_type_info(b.type).stored_quoted) {
        int c = strcmp(a.text, b.text);
        cmp = c < 0 ? -1 : c > 0 ? 1 : 0;
    } else if (column_type_info(a.type).boolean && column_type_info(b.type).boolean) {
        cmp = (a.truth ? 1 : 0) - (b.truth ? 1 : 0);
    } else {
        return sp_fail(err, errlen, "condition type mismatch between %s and %s",
                       sp_param_type_name(a.type), sp_param_type_name(b.type));
    }
    if (!strcmp(op, "=") || !strcmp(op, "=="))
        *truth = cmp == 0;
    else if (!strcmp(op, "!=") || !strcmp(op, "<>"))
        *truth = cmp != 0;
    else if (!strcmp(op, "<"))
        *truth = cmp < 0;
    else if (!strcmp(op, "<="))
        *truth = cmp <= 0;
    else if (!strcmp(op, ">"))
        *truth = cmp > 0;
    else
        *truth = cmp >= 0;
    return 0;
}

static int sp_cond_parse_or(CondParser& cp, int depth, int* truth);

static int sp_cond_parse_primary(CondParser& cp, int depth, int* truth) {
    // Depth grows only with parentheses and NOT, so a chain like 17 nested "(" fails here.
    if (depth > kMaxCondDepth) return sp_fail(cp.err, cp.errlen, "condition nesting too deep");
    skip_blanks(cp);
    if (*cp.p == '(') {
        ++cp.p;
        if (sp_cond_parse_or(cp, depth + 1, truth) != 0) return -1;
        skip_blanks(cp);
        if (*cp.p != ')') return sp_fail(cp.err, cp.errlen, "missing ')' in condition");
        ++cp.p;
        return 0;
    }
    CondValue left, right;
    if (sp_cond_parse_operand(cp, &left) != 0) return -1;
    // With no operator after the operand, the cursor goes back to right after it, so trailing text
    // is left for AND, OR or the end check.
    const char* save = cp.p;
    const char* op = sp_cond_parse_operator(cp);
    if (!op) {
        cp.p = save;
        *truth = sp_cond_value_to_bool(&left);
        return 0;
    }
    if (sp_cond_parse_operand(cp, &right) != 0) return -1;
    return sp_cond_compare_values(left, right, op, truth, cp.err, cp.errlen);
}

static int sp_cond_parse_not(CondParser& cp, int depth, int* truth) {
    skip_blanks(cp);
    if (sp_cond_match_keyword(cp, "NOT")) {
        int inner = 0;
        // Each NOT adds a level, so NOT NOT x gives x but still counts toward the depth limit.
        if (sp_cond_parse_not(cp, depth + 1, &inner) != 0) return -1;
        *truth = !inner;
        return 0;
    }
    return sp_cond_parse_primary(cp, depth, truth);
}

static int sp_cond_parse_and(CondParser& cp, int depth, int* truth) {
    if (sp_cond_parse_not(cp, depth, truth) != 0) return -1;
    for (;;) {
        skip_blanks(cp);
        if (!sp_cond_match_keyword(cp, "AND")) return 0;
        int rhs = 0;
        // The right side is always parsed, even when the result is already false, because the
        // cursor has to move past it.
        if (sp_cond_parse_not(cp, depth, &rhs) != 0) return -1;
        *truth = *truth && rhs;
    }
}

static int sp_cond_parse_or(CondParser& cp, int depth, int* truth) {
    if (sp_cond_parse_and(cp, depth, truth) != 0) return -1;
    for (;;) {
        skip_blanks(cp);
        if (!sp_cond_match_keyword(cp, "OR")) return 0;
        int rhs = 0;
        if (sp_cond_parse_and(cp, depth, &rhs) != 0) return -1;
        *truth = *truth || rhs;
    }
}

int sp_eval_condition(const char* cond, const ProcRuntimeVar* vars, int count, int* out_truth,
                      char* err, size_t errlen) {
    // The result is zeroed up front so that any failure reports false.
    if (out_truth) *out_truth = 0;
    if (!cond) return sp_fail(err, errlen, "missing condition expression");
    if (sp_trim(cond).empty()) return sp_fail(err, errlen, "empty condition expression");
    // Blank-only input is rejected first as empty; only after that is the length bound of 4096
    // checked.
    if (strlen(cond) >= 4096) return sp_fail(err, errlen, "condition expression too long");
    CondParser cp{cond, vars, count, err, errlen};
    int truth = 0;
    if (sp_cond_parse_or(cp, 0, &truth) != 0) return -1;
    skip_blanks(cp);
    // Leftover text fails the condition. For example "1 2" stops after 1 and reports the text near
    // '2'.
    if (*cp.p) return sp_fail(err, errlen, "unexpected token in condition near '%.32s'", cp.p);
    if (out_truth) *out_truth = truth ? 1 : 0;
    return 0;
}
