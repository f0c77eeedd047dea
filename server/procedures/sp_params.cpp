// Procedure parameters and arguments: strict identifiers, parameter types,
// declaration lists and the stored metadata text, CALL argument lists and the
// conversion of one argument into a SQL literal of its parameter's type.
#include "procedures/sp_params.h"

#include <cerrno>
#include <cmath>
#include <strings.h>

#include "procedures/sp_util.h"
#include "storage/maps/ident.h"

// A null text fails. Otherwise the first byte must be an identifier start and each byte after it
// an identifier character.
int sp_ident_is_strict(const char* text) {
    if (!text || !sp_is_ident_start(text[0])) return 0;
    for (const char* p = text + 1; *p; ++p) {
        if (!sp_is_ident_char(*p)) return 0;
    }
    return 1;
}

// The general identifier rules run first, then the stricter character set. dest is cleared on
// every failure, so no partial name remains.
int copy_sp_ident_checked(char* dest, size_t cap, const char* source, IdentLabel label, char* err,
                          size_t errlen) {
    const char* what = (label.text && label.text[0]) ? label.text : "identifier";
    sp_clear(dest, cap);
    if (copy_ident_checked(dest, cap, source, label, err, errlen) != 0) {
        sp_clear(dest, cap);
        return -1;
    }
    if (!sp_ident_is_strict(dest)) {
        sp_clear(dest, cap);
        return sp_fail(err, errlen,
                       "%s must contain only A-Z, a-z, 0-9 and underscore, and must not start "
                       "with a digit",
                       what);
    }
    return 0;
}

int sp_parse_param_type_token(const char* token, ColumnType* out_type, char* err, size_t errlen) {
    if (out_type) *out_type = COL_TYPE_UNKNOWN;
    // The token is cut to 63 bytes and trimmed before parsing, but the error quotes the token as
    // given.
    const std::string t = sp_trim(sp_cut(token, 63));
    const ColumnType type = column_type_parse_proc(t.c_str());
    if (!column_type_is_known(type)) {
        return sp_fail(err, errlen, "unsupported procedure parameter type '%s'",
                       token ? token : "");
    }
    if (out_type) *out_type = type;
    return 0;
}

// An unknown type prints as STRING, so metadata written from it always holds a known name.
const char* sp_param_type_name(int32_t type) {
    const ColumnTypeInfo& row = column_type_info(type);
    if (!column_type_is_known(type)) return column_type_info(COL_TYPE_STRING).upper_name;
    return row.upper_name;
}

// Names match case-insensitively; the first match's index is returned, and -1 for no match or null
// input.
int sp_find_param(const ProcParamDef* params, int count, const char* name) {
    if (!params || !name) return -1;
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(params[i].name, name) == 0) return i;
    }
    return -1;
}

namespace {

// Splits on every separator with no regard for quotes and keeps empty pieces. Example: "a,,b"
// gives "a", "", "b", and "a," gives "a", "".
std::vector<std::string> split_plain(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        if (pos == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

}  // namespace

void sp_clear_params(ProcParamDef* params, int* count) {
    // All SP_MAX_PARAMS entries are cleared whatever the old count was.
    if (params) memset(params, 0, sizeof(ProcParamDef) * SP_MAX_PARAMS);
    if (count) *count = 0;
}

// Parses a list like "IN a INT, b STRING". Results build in a local array, so on any failure
// params stays cleared and *count stays 0.
int sp_parse_param_declaration_list(const char* text, ProcParamDef* params, int* count, char* err,
                                    size_t errlen) {
    sp_clear_params(params, count);
    if (!params || !count) return sp_fail(err, errlen, "internal procedure parameter error");
    if (!text) return 0;
    if (strlen(text) >= 2048)
        return sp_fail(err, errlen, "procedure parameter declaration list too long");
    std::string all = sp_trim(text);
    if (all.empty()) return 0;
    ProcParamDef parsed[SP_MAX_PARAMS] = {};
    int n = 0;
    for (const std::string& raw : split_plain(all, ',')) {
        std::string item = sp_trim(raw);
        // An empty piece from the split fails, so "a INT," and "a INT,,b INT" are rejected.
        if (item.empty()) return sp_fail(err, errlen, "empty procedure parameter declaration");
        if (n >= SP_MAX_PARAMS) return sp_fail(err, errlen, "too many procedure parameters");
        if (item.size() > 2047)
            return sp_fail(err, errlen, "procedure parameter declaration too long");
        // The IN prefix is optional, case-insensitive, and needs a following space.
        if (sp_ci_starts(item, "IN ")) item = sp_trim(item.substr(3));
        size_t ws = 0;
        while (ws < item.size() && !sp_is_ws(item[ws])) ++ws;
        // A name with no type after it, such as "x", fails here.
        if (ws >= item.size()) return sp_fail(err, errlen, "parameter syntax: IN name TYPE");
        std::string name = item.substr(0, ws);
        size_t p = ws;
        while (p < item.size() && sp_is_ws(item[p])) ++p;
        size_t type_end = p;
        while (type_end < item.size() && !sp_is_ws(item[type_end])) ++type_end;
        std::string type_word = item.substr(p, type_end - p);
        // Anything after the type word fails, so "x INT NOT" is rejected.
        if (type_word.empty() || !sp_trim(item.substr(type_end)).empty())
            return sp_fail(err, errlen, "parameter syntax: IN name TYPE");
        ProcParamDef def = {};
        if (copy_sp_ident_checked(def.name, sizeof def.name, name.c_str(), IDENT_PARAMETER_NAME,
                                  err, errlen) != 0)
            return -1;
        // Duplicates compare case-insensitively: "a INT, A STRING" fails.
        if (sp_find_param(parsed, n, def.name) >= 0)
            return sp_fail(err, errlen, "duplicate procedure parameter '%s'", def.name);
        if (sp_parse_param_type_token(type_word.c_str(), &def.type, err, errlen) != 0) return -1;
        parsed[n++] = def;
    }
    // The whole local array is copied, zeroed unused entries included.
    memcpy(params, parsed, sizeof parsed);
    *count = n;
    return 0;
}

// Reads the stored "name:TYPE,name:TYPE" text that sp_param_defs_to_string writes; the name and
// type are each trimmed around the first colon.
int sp_parse_param_defs_string(const char* text, ProcParamDef* params, int* count, char* err,
                               size_t errlen) {
    sp_clear_params(params, count);
    if (!params || !count) return sp_fail(err, errlen, "internal procedure parameter error");
    if (!text) return 0;
    if (strlen(text) >= 2048) return sp_fail(err, errlen, "procedure parameter metadata too long");
    std::string all = sp_trim(text);
    if (all.empty()) return 0;
    ProcParamDef parsed[SP_MAX_PARAMS] = {};
    int n = 0;
    for (const std::string& item : split_plain(all, ',')) {
        size_t colon = item.find(':');
        if (sp_trim(item).empty() || colon == std::string::npos)
            return sp_fail(err, errlen, "corrupt procedure parameter metadata");
        if (n >= SP_MAX_PARAMS) return sp_fail(err, errlen, "too many procedure parameters");
        std::string name = sp_trim(item.substr(0, colon));
        std::string type_word = sp_trim(item.substr(colon + 1));
        ProcParamDef def = {};
        if (copy_sp_ident_checked(def.name, sizeof def.name, name.c_str(), IDENT_PARAMETER_NAME,
                                  err, errlen) != 0)
            return -1;
        if (sp_find_param(parsed, n, def.name) >= 0)
            return sp_fail(err, errlen, "duplicate procedure parameter metadata");
        if (sp_parse_param_type_token(type_word.c_str(), &def.type, err, errlen) != 0) return -1;
        parsed[n++] = def;
    }
    memcpy(params, parsed, sizeof parsed);
    *count = n;
    return 0;
}

// Writes "a:INT,b:STRING" with no spaces. The text plus its terminator must fit in cap: with cap
// 11, "a:INT,b:INT" (11 characters) fails.
int sp_param_defs_to_string(const ProcParamDef* params, int count, char* out, size_t cap, char* err,
                            size_t errlen) {
    sp_clear(out, cap);
    if (!out || cap == 0) return sp_fail(err, errlen, "procedure parameter definition too long");
    if (count < 0 || count > SP_MAX_PARAMS || (count > 0 && !params))
        return sp_fail(err, errlen, "too many procedure parameters");
    std::string s;
    for (int i = 0; i < count; ++i) {
        if (i > 0) s += ',';
        s += params[i].name;
        s += ':';
        s += sp_param_type_name(params[i].type);
    }
    if (s.size() >= cap) return sp_fail(err, errlen, "procedure parameter definition too long");
    memcpy(out, s.c_str(), s.size() + 1);
    return 0;
}

// Splits at commas outside quotes and keeps each argument's quotes for sp_arg_to_sql_literal.
// Example: 'a,b', 3 gives the items 'a,b' and 3. On failure args stays zeroed.
int sp_parse_call_args_list(const char* text, ProcCallArgs* args, char* err, size_t errlen) {
    if (!args) return sp_fail(err, errlen, "internal procedure parser error");
    memset(args, 0, sizeof *args);
    if (!text) return 0;
    if (strlen(text) >= 4096) return sp_fail(err, errlen, "CALL argument list too long");
    std::string all = sp_trim(text);
    if (all.empty()) return 0;
    std::vector<std::string> items;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        char c = all[i];
        if (quote) {
            // Skipping the byte after a backslash keeps an escaped quote from ending the string.
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if ((c == '\'' || c == '"') && !(i > 0 && all[i - 1] == '\\')) {
            quote = c;
        } else if (c == ',') {
            items.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    if (quote) return sp_fail(err, errlen, "unterminated quoted CALL argument");
    items.push_back(all.substr(start));
    ProcCallArgs parsed;
    memset(&parsed, 0, sizeof parsed);
    for (const std::string& raw : items) {
        std::string item = sp_trim(raw);
        // An empty piece fails, as in "1,,2" or a trailing comma.
        if (item.empty()) return sp_fail(err, errlen, "empty CALL argument");
        if (parsed.count >= SP_MAX_PARAMS) return sp_fail(err, errlen, "too many CALL arguments");
        // Each argument plus its terminator must fit in one SP_ARG_SIZE slot.
        if (item.size() >= SP_ARG_SIZE) return sp_fail(err, errlen, "CALL argument too long");
        memcpy(parsed.args[parsed.count++], item.c_str(), item.size() + 1);
    }
    *args = parsed;
    return 0;
}

// Both ends must carry the same quote. Inside, \n, \r and \t become control bytes, any other
// escaped byte is kept as itself, and a bare quote of the opening kind fails. Example: 'it\'s'
// becomes it's; a lone backslash just before the closing quote is kept literally.
int sp_sql_string_arg_to_plain(const char* arg, char** out_plain, char* err, size_t errlen) {
    if (out_plain) *out_plain = nullptr;
    if (!out_plain) return sp_fail(err, errlen, "internal procedure argument error");
    size_t len = arg ? strlen(arg) : 0;
    if (len < 2 || (arg[0] != '\'' && arg[0] != '"') || arg[len - 1] != arg[0])
        return sp_fail(err, errlen, "STRING procedure arguments must be quoted");
    if (len >= 2048) return sp_fail(err, errlen, "string argument too long");
    const char quote = arg[0];
    const char* inner = arg + 1;
    size_t n = len - 2;
    std::string plain;
    for (size_t i = 0; i < n; ++i) {
        char c = inner[i];
        if (c == '\\' && i + 1 < n) {
            char e = inner[++i];
            switch (e) {
            case 'n': plain += '\n'; break;
            case 'r': plain += '\r'; break;
            case 't': plain += '\t'; break;
            default: plain += e; break;
            }
        } else if (c == quote) {
            return sp_fail(err, errlen, "unescaped quote inside STRING argument");
        } else {
            plain += c;
        }
    }
    char* owned = sp_dup(plain);
    if (!owned) return sp_fail(err, errlen, "oom");
    *out_plain = owned;
    return 0;
}

char* sp_plain_string_to_sql_literal(const char* plain) {
    // A JSON string in which every control byte is a \u escape: the SQL
    // normaliser turns tabs and line ends, and their two-character escapes,
    // into blanks, but leaves \u00XX alone, and INSERT and UPDATE store a
    // value that is one JSON string as it is.
    std::string out = "\"";
    // Null becomes an empty string, giving "" as the literal; bytes from 0x80 up pass through
    // unchanged.
    for (const char* p = plain ? plain : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return sp_dup(out);
}

namespace {

// True when only whitespace remains, including at the terminator, so trailing blanks after a
// number are accepted.
bool only_blanks(const char* p) {
    while (*p && sp_is_ws(*p)) ++p;
    return *p == '\0';
}

// The literal of an argument of a type that is not a string in *lit. 0; -1
// when the text does not read as the type or the type takes no such argument.
int scalar_arg_literal(const ProcParamDef& param, const std::string& text, std::string* lit,
                       char* err, size_t errlen) {
    const char* s = text.c_str();
    char* end = nullptr;
    char buf[64];
    switch (param.type) {
    case COL_TYPE_INT: {
        errno = 0;
        // Base 10 only: "12abc" and "0x10" fail because text remains after the digits.
        long long v = strtoll(s, &end, 10);
        if (end == s || !only_blanks(end))
            return sp_fail(err, errlen, "bad INT argument for parameter '%s'", param.name);
        snprintf(buf, sizeof buf, "%lld", v);  // strtoll saturates at the bounds
        *lit = buf;
        return 0;
    }
    case COL_TYPE_DOUBLE: {
        long double v = strtold(s, &end);
        // A value that is not finite as a double fails, so "inf" and "nan" are rejected; %.17Lg
        // keeps enough digits to round-trip a double.
        if (end == s || !only_blanks(end) || !std::isfinite(static_cast<double>(v)))
            return sp_fail(err, errlen, "bad DOUBLE argument for parameter '%s'", param.name);
        snprintf(buf, sizeof buf, "%.17Lg", v);
        *lit = buf;
        return 0;
    }
    case COL_TYPE_BOOL:
        // Only true, false (any case), 1 and 0 are accepted; "yes" fails, and the literal is
        // always lowercase.
        if (sp_ci_equal(text, "true") || text == "1")
            *lit = "true";
        else if (sp_ci_equal(text, "false") || text == "0")
            *lit = "false";
        else
            return sp_fail(err, errlen, "bad BOOL argument for parameter '%s'", param.name);
        return 0;
    case COL_TYPE_STRING:     // quoted by sp_arg_to_sql_literal
    case COL_TYPE_TIMESTAMP:  // no procedure parameter holds one
    case COL_TYPE_UNKNOWN: break;
    }
    return sp_fail(err, errlen, "unsupported parameter type for '%s'", param.name);
}

}  // namespace

int sp_arg_to_sql_literal(const ProcParamDef* param, const char* arg, char** out_literal, char* err,
                          size_t errlen) {
    if (out_literal) *out_literal = nullptr;
    if (!param || !out_literal) return sp_fail(err, errlen, "internal procedure argument error");
    std::string text = sp_trim(sp_cut(arg, 2047));
    if (column_type_info(param->type).stored_quoted) {
        char* plain = nullptr;
        if (sp_sql_string_arg_to_plain(text.c_str(), &plain, err, errlen) != 0) return -1;
        char* quoted = sp_plain_string_to_sql_literal(plain);
        free(plain);
        if (!quoted) return sp_fail(err, errlen, "oom");
        *out_literal = quoted;
        return 0;
    }
    std::string lit;
    if (scalar_arg_literal(*param, text, &lit, err, errlen) != 0) return -1;
    char* owned = sp_dup(lit);
    if (!owned) return sp_fail(err, errlen, "oom");
    *out_literal = owned;
    return 0;
}
