// Procedure runtime variables, placeholder substitution and the expressions of
// DECLARE defaults and SET.
#include "procedures/sp_values.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <strings.h>

#include "procedures/sp_params.h"
#include "procedures/sp_util.h"

// Every check runs before the slot is written and count is raised, so a failure leaves the table
// unchanged. The stored value is a heap copy of literal, or of the type's default when literal is
// null. sp_free_runtime_vars releases it.
int sp_add_runtime_var(ProcRuntimeVar* vars, int* count, const char* name, int32_t type,
                       const char* literal, int is_param, char* err, size_t errlen) {
    if (!vars || !count) return sp_fail(err, errlen, "internal procedure variable error");
    if (*count >= SP_MAX_VARS) return sp_fail(err, errlen, "too many procedure variables");
    char checked[64];
    if (copy_sp_ident_checked(checked, sizeof checked, name, IDENT_VARIABLE_NAME, err, errlen) != 0)
        return -1;
    // Variables and parameters share one case-insensitive namespace, so "Qty" clashes with an
    // existing "qty".
    if (sp_find_runtime_var(vars, *count, checked) >= 0)
        return sp_fail(err, errlen, "duplicate procedure variable or parameter '%s'", checked);
    char* value = sp_dup(literal ? literal : sp_default_sql_literal_for_type(type));
    if (!value) return sp_fail(err, errlen, "oom");
    ProcRuntimeVar& v = vars[*count];
    memset(&v, 0, sizeof v);
    memcpy(v.name, checked, sizeof checked);
    v.type = static_cast<ColumnType>(type);
    v.value = value;
    v.is_param = is_param ? 1 : 0;
    ++*count;
    return 0;
}

// This is a linear scan that returns the first index whose name matches case-insensitively, or -1.
int sp_find_runtime_var(const ProcRuntimeVar* vars, int count, const char* name) {
    if (!vars || !name) return -1;
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(vars[i].name, name) == 0) return i;
    }
    return -1;
}

// The table is only read here. On success the caller receives the target's index and a new heap
// literal, and storing that literal and freeing the old one is left to the caller.
int sp_eval_set(const ProcRuntimeVar* vars, int count, const char* name, const char* expr,
                int* index, char** literal, char* err, size_t errlen) {
    *literal = nullptr;
    int v = sp_find_runtime_var(vars, count, name);
    if (v < 0) return sp_fail(err, errlen, "SET target variable '%s' is not declared", name);
    // Entries added with is_param set cannot be SET targets.
    if (vars[v].is_param) return sp_fail(err, errlen, "cannot SET input parameter '%s'", name);
    if (sp_expr_to_sql_literal(expr, vars[v].type, name, vars, count, literal, err, errlen) != 0)
        return -1;
    *index = v;
    return 0;
}

int sp_declare_runtime_var(ProcRuntimeVar* vars, int* count, const char* name, ColumnType type,
                           const char* expr, char* err, size_t errlen) {
    char* lit = nullptr;
    // The default is evaluated against the variables that exist before this one, so a default that
    // names its own variable fails as unknown.
    if (sp_expr_to_sql_literal(expr, type, name, vars, *count, &lit, err, errlen) != 0) return -1;
    CStr hold(lit);
    // sp_add_runtime_var stores its own copy of lit.
    return sp_add_runtime_var(vars, count, name, type, lit, 0, err, errlen);
}

// Values are freed and nulled and count is reset, while names and types are left in place.
void sp_free_runtime_vars(ProcRuntimeVar* vars, int* count) {
    if (!vars || !count) return;
    for (int i = 0; i < *count; ++i) {
        free(vars[i].value);
        vars[i].value = nullptr;
    }
    *count = 0;
}

const char* sp_default_sql_literal_for_type(int32_t type) {
    return column_type_info(type).proc_default;
}

// A target whose type info is both fractional and numeric accepts any numeric source. Every other
// target needs exactly the same type.
int sp_type_assignable(int32_t target, int32_t source) {
    // A number variable that holds fractions takes any number.
    return (target == source || (column_type_info(target).fractional && sp_type_is_number(target) &&
                                 sp_type_is_number(source)))
               ? 1
               : 0;
}

// A type counts only if it is numeric and has at least one procedure word.
int sp_type_is_number(int32_t type) {
    // A numeric type a procedure variable can hold.
    return column_type_info(type).numeric && column_type_info(type).proc_words[0] ? 1 : 0;
}

// A variable with no value reads as its type's default literal.
static const char* var_literal(const ProcRuntimeVar& v) {
    return v.value ? v.value : sp_default_sql_literal_for_type(v.type);
}

// This returns 1 only when the whole trimmed text is ':' followed by one identifier, and the name
// is stored without the colon. ":qty " gives "qty", while "qty" and ":qty+1" give 0. The memcpy
// also copies the terminating NUL.
int sp_parse_placeholder_expr(const char* expr, char* name, size_t cap) {
    sp_clear(name, cap);
    std::string t = sp_trim(expr ? expr : "");
    if (t.size() < 2 || t[0] != ':' || !sp_is_ident_start(t[1])) return 0;
    for (size_t i = 2; i < t.size(); ++i) {
        if (!sp_is_ident_char(t[i])) return 0;
    }
    if (!name || t.size() - 1 >= cap) return 0;
    memcpy(name, t.c_str() + 1, t.size());
    return 1;
}

// Quoted text is copied unchanged, backslash escapes included, so ":x" inside a string literal is
// left alone. Outside quotes each ":name" becomes the variable's literal, and "WHERE q > :qty"
// with qty "5" becomes "WHERE q > 5". A ':' that is not followed by an identifier start, as in
// "::", is copied as is.
int sp_substitute_runtime_placeholders(const char* sql, const ProcRuntimeVar* vars, int count,
                                       char** out_sql, char* err, size_t errlen) {
    if (out_sql) *out_sql = nullptr;
    if (!sql || !out_sql) return sp_fail(err, errlen, "internal procedure substitution error");
    std::string out;
    out.reserve(strlen(sql) + 256);
    char quote = 0;
    for (const char* p = sql; *p;) {
        char c = *p;
        if (quote) {
            out += c;
            if (c == '\\' && p[1]) {
                out += p[1];
                p += 2;
                continue;
            }
            if (c == quote) quote = 0;
            ++p;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out += c;
            ++p;
            continue;
        }
        if (c == ':' && sp_is_ident_start(p[1])) {
            const char* s = p + 1;
            const char* e = s;
            while (sp_is_ident_char(*e)) ++e;
            size_t n = static_cast<size_t>(e - s);
            if (n > 63) return sp_fail(err, errlen, "procedure placeholder name too long");
            std::string name(s, n);
            int idx = sp_find_runtime_var(vars, count, name.c_str());
            if (idx < 0)
                return sp_fail(err, errlen, "unknown procedure variable or parameter :%s",
                               name.c_str());
            out += var_literal(vars[idx]);
            p = e;
            continue;
        }
        out += c;
        ++p;
    }
    char* owned = sp_dup(out);
    if (!owned) return sp_fail(err, errlen, "oom");
    *out_sql = owned;
    return 0;
}

// This finds the first '+' or '-' outside quotes that has non-blank text on both sides. A leading
// sign is skipped, and so is a sign right after 'e' or 'E', which keeps "1e-5" whole. In "3 - -2"
// it finds the first '-' at position 2.
int sp_expr_find_numeric_binary_op(const char* expr, size_t* out_pos, char* out_op) {
    if (!expr) return 0;
    char quote = 0;
    size_t len = strlen(expr);
    for (size_t i = 0; i < len; ++i) {
        if (sp_skip_quoted(expr, i, quote)) continue;
        char c = expr[i];
        if (c != '+' && c != '-') continue;
        size_t b = i;
        while (b > 0 && sp_is_ws(expr[b - 1])) --b;
        if (b == 0) continue;
        char before = expr[b - 1];
        if (before == 'e' || before == 'E') continue;
        size_t a = i + 1;
        while (a < len && sp_is_ws(expr[a])) ++a;
        if (a >= len) continue;
        if (out_pos) *out_pos = i;
        if (out_op) *out_op = c;
        return 1;
    }
    return 0;
}

// Only a bare number with optional surrounding blanks is accepted. Quoted text, true and false,
// trailing text, ERANGE and non-finite results such as "inf" are all rejected.
int sp_sql_numeric_literal_to_ld(const char* literal, long double* out, char* err, size_t errlen) {
    if (out) *out = 0;
    if (!literal) return sp_fail(err, errlen, "empty numeric expression operand");
    if (strlen(literal) >= 2048) return sp_fail(err, errlen, "numeric expression operand too long");
    std::string t = sp_trim(literal);
    if (t.empty()) return sp_fail(err, errlen, "empty numeric expression operand");
    if (t[0] == '\'' || t[0] == '"')
        return sp_fail(err, errlen, "numeric expression operand must be INT or DOUBLE");
    if (sp_ci_equal(t, "true") || sp_ci_equal(t, "false"))
        return sp_fail(err, errlen, "numeric expression operand must not be BOOL");
    const char* s = t.c_str();
    char* end = nullptr;
    errno = 0;
    long double v = strtold(s, &end);
    bool range = errno == ERANGE;
    const char* r = end;
    while (r && *r && sp_is_ws(*r)) ++r;
    if (end == s || range || (r && *r))
        return sp_fail(err, errlen, "bad numeric expression operand '%s'", s);
    if (!std::isfinite(v) || fabsl(v) > LDBL_MAX)
        return sp_fail(err, errlen, "numeric expression result is not finite");
    if (out) *out = v;
    return 0;
}

// A placeholder operand is replaced by its variable's literal, and only numeric variables are
// allowed. Any other operand is parsed as a number directly.
int sp_expr_operand_to_number(const char* operand, const ProcRuntimeVar* vars, int count,
                              long double* out, char* err, size_t errlen) {
    if (out) *out = 0;
    if (!operand) return sp_fail(err, errlen, "empty numeric expression operand");
    if (strlen(operand) >= 2048) return sp_fail(err, errlen, "numeric expression operand too long");
    std::string t = sp_trim(operand);
    if (t.empty()) return sp_fail(err, errlen, "empty numeric expression operand");
    char name[64];
    if (sp_parse_placeholder_expr(t.c_str(), name, sizeof name)) {
        int idx = sp_find_runtime_var(vars, count, name);
        if (idx < 0)
            return sp_fail(err, errlen, "unknown procedure variable or parameter :%s", name);
        if (!sp_type_is_number(vars[idx].type))
            return sp_fail(err, errlen, "numeric expression variable '%s' must be INT or DOUBLE",
                           name);
        return sp_sql_numeric_literal_to_ld(var_literal(vars[idx]), out, err, errlen);
    }
    return sp_sql_numeric_literal_to_ld(t.c_str(), out, err, errlen);
}

// This returns 0 when the target is not numeric or no operator is found, and the caller then tries
// other forms. It returns 1 with a literal, or -1 on error. Only one operator is split off, so in
// "1 + 2 + 3" the right operand "2 + 3" fails.
int sp_expr_numeric_binary_to_sql_literal(const char* expr, int32_t target_type,
                                          const ProcRuntimeVar* vars, int count, char** out_literal,
                                          char* err, size_t errlen) {
    if (out_literal) *out_literal = nullptr;
    if (!expr || !out_literal || !sp_type_is_number(target_type)) return 0;
    size_t pos = 0;
    char op = 0;
    if (!sp_expr_find_numeric_binary_op(expr, &pos, &op)) return 0;
    std::string left(expr, pos);
    std::string right(expr + pos + 1);
    if (left.size() >= 2048 || right.size() >= 2048)
        return sp_fail(err, errlen, "numeric SET expression too long");
    left = sp_trim(left);
    right = sp_trim(right);
    if (left.empty() || right.empty())
        return sp_fail(err, errlen, "numeric SET expression requires left and right operands");
    long double a = 0, b = 0;
    if (sp_expr_operand_to_number(left.c_str(), vars, count, &a, err, errlen) != 0) return -1;
    if (sp_expr_operand_to_number(right.c_str(), vars, count, &b, err, errlen) != 0) return -1;
    long double r = (op == '+') ? a + b : a - b;
    if (!std::isfinite(r) || fabsl(r) > LDBL_MAX)
        return sp_fail(err, errlen, "numeric expression result is not finite");
    char buf[64];
    // For an integer target the result must be whole within 1e-12 and fit in a long long. "2.5 +
    // 2.5" gives "5", while "7 - 2.5" fails.
    if (column_type_info(target_type).integer) {
        long double ip = 0;
        long double frac = modfl(r, &ip);
        if (fabsl(frac) > 1e-12L)
            return sp_fail(err, errlen, "INT SET expression must produce a whole number");
        if (r < -9223372036854775808.0L || r > 9223372036854775807.0L)
            return sp_fail(err, errlen, "INT SET expression result out of range");
        if (fabsl(r) < 1e-12L) r = 0;
        snprintf(buf, sizeof buf, "%lld", static_cast<long long>(r));
    } else {
        // Results below 1e-18 in magnitude are written as 0. Others are printed with 17
        // significant digits.
        if (fabsl(r) < 1e-18L) r = 0;
        snprintf(buf, sizeof buf, "%.17Lg", r);
    }
    char* owned = sp_dup(buf);
    if (!owned) return sp_fail(err, errlen, "oom");
    *out_literal = owned;
    return 1;
}

int sp_expr_to_sql_literal(const char* expr, int32_t target_type, const char* target_name,
                           const ProcRuntimeVar* vars, int count, char** out_literal, char* err,
                           size_t errlen) {
    if (out_literal) *out_literal = nullptr;
    if (!out_literal) return sp_fail(err, errlen, "internal procedure expression error");
    // The steps run in order: empty text gives the type's default, then numeric targets try
    // arithmetic, then a non-placeholder is converted as a literal, and last a placeholder copies
    // its variable's literal.
    std::string t = sp_trim(sp_cut(expr, 2047));
    if (t.empty()) {
        char* owned = sp_dup(sp_default_sql_literal_for_type(target_type));
        if (!owned) return sp_fail(err, errlen, "oom");
        *out_literal = owned;
        return 0;
    }
    if (sp_type_is_number(target_type)) {
        int r = sp_expr_numeric_binary_to_sql_literal(t.c_str(), target_type, vars, count,
                                                      out_literal, err, errlen);
        if (r != 0) return r > 0 ? 0 : -1;
    }
    char name[64];
    if (!sp_parse_placeholder_expr(t.c_str(), name, sizeof name)) {
        // A literal is checked against the target type through a stand-alone parameter definition
        // named "value".
        ProcParamDef as_value = {};
        snprintf(as_value.name, sizeof as_value.name, "value");
        as_value.type = static_cast<ColumnType>(target_type);
        return sp_arg_to_sql_literal(&as_value, t.c_str(), out_literal, err, errlen);
    }
    int idx = sp_find_runtime_var(vars, count, name);
    if (idx < 0) return sp_fail(err, errlen, "unknown procedure variable or parameter :%s", name);
    // This applies sp_type_assignable, so for example a target that is not fractional rejects a
    // source of a different type.
    if (!sp_type_assignable(target_type, vars[idx].type))
        return sp_fail(err, errlen, "cannot assign %s to %s variable '%s'",
                       sp_param_type_name(vars[idx].type), sp_param_type_name(target_type),
                       target_name ? target_name : "");
    char* owned = sp_dup(var_literal(vars[idx]));
    if (!owned) return sp_fail(err, errlen, "oom");
    *out_literal = owned;
    return 0;
}
