// Procedure statements: parsers of CREATE / SHOW / DROP PROCEDURE and CALL.
// CREATE PROCEDURE passes its body through the body checks (sp_body.h)
// before it is accepted.
#include "procedures/sp_statements.h"

#include "procedures/sp_body.h"
#include "procedures/sp_util.h"

namespace {

// Splits "name(list) rest" at the first '(' and the last ')' behind it.
// Returns 0 with section (trimmed, cut at '(') and list; has_list tells
// whether a '(' was present.
int split_param_section(std::string& section, std::string& list, bool& has_list, char* err,
                        size_t errlen) {
    // Clearing list and has_list first means a section with no '(' returns 0 with an empty list
    // and the section left as it was. With one, "add(IN q INT)" gives list "IN q INT" and section
    // "add".
    list.clear();
    has_list = false;
    size_t open = section.find('(');
    if (open == std::string::npos) return 0;
    // rfind takes the last ')' in the section, so any ')' inside the list stays in the list.
    // Anything but blanks after it is an error.
    size_t close = section.rfind(')');
    if (close == std::string::npos || close < open)
        return sp_fail(err, errlen, "procedure parameter list is missing ')'");
    if (!sp_trim(section.substr(close + 1)).empty())
        return sp_fail(err, errlen, "unexpected text after procedure parameter list");
    has_list = true;
    list = section.substr(open + 1, close - open - 1);
    section = sp_trim(section.substr(0, open));
    return 0;
}

}  // namespace

int parse_create_procedure_sql(const char* sql, char* proc_name, char* table_name,
                               ProcParamDef* params, int* param_count, char** out_body, char* err,
                               size_t errlen) {
    // The outputs are cleared before the null check, and out_body is set to null. They are written
    // again only after every check passes, so on any failure the caller sees empty buffers and no
    // body.
    sp_clear(proc_name, SP_NAME_SIZE);
    sp_clear(table_name, SP_NAME_SIZE);
    sp_clear_params(params, param_count);
    if (out_body) *out_body = nullptr;
    if (!proc_name || !table_name || !params || !param_count || !out_body)
        return sp_fail(err, errlen, "internal procedure parser error");
    if (!sql || !sql[0]) return sp_fail(err, errlen, "missing sql");
    std::string text = sp_trim(sql);
    if (!sp_ci_starts(text, "CREATE PROCEDURE "))
        return sp_fail(err, errlen, "invalid CREATE PROCEDURE");
    // d1 is the first "$$" in the statement and d2 the next one, so a body can never contain "$$"
    // itself.
    size_t d1 = text.find("$$");
    if (d1 == std::string::npos)
        return sp_fail(err, errlen, "CREATE PROCEDURE requires AS $$ body $$");
    size_t d2 = text.find("$$", d1 + 2);
    if (d2 == std::string::npos)
        return sp_fail(err, errlen, "procedure body terminator $$ is missing");
    // The whole tail must be blank: a statement never continues behind the body.
    if (!sp_trim(text.substr(d2 + 2)).empty())
        return sp_fail(err, errlen, "unexpected text after procedure body");
    // The header limit is checked on the raw offset of the first "$$", before whitespace is
    // normalized.
    if (d1 >= 1024) return sp_fail(err, errlen, "CREATE PROCEDURE header too long");
    std::string header = sp_norm_trim(text.substr(0, d1));
    const char* syntax =
        "CREATE PROCEDURE syntax: CREATE PROCEDURE name[(IN p TYPE,...)] ON table[(IN p "
        "TYPE,...)] AS $$ SQL $$";
    // 17 is the length of "CREATE PROCEDURE ". Both keyword searches start there.
    const size_t prefix = 17;
    // For "CREATE PROCEDURE p(IN a INT) ON t AS", on is 28 and as is 33. The name section is then
    // header[17, 28), "p(IN a INT)", and the table section is header[32, 33), "t". " AS" has no
    // trailing space because the trimmed header ends with the keyword.
    size_t on = sp_ci_find(header, " ON ", prefix);
    size_t as = sp_ci_find(header, " AS", prefix);
    if (on == std::string::npos || as == std::string::npos || as < on)
        return sp_fail(err, errlen, "%s", syntax);
    // Since the header stops at the first "$$", only blanks may follow the " AS" match.
    if (!sp_trim(header.substr(as + 3)).empty())
        return sp_fail(err, errlen, "unexpected text before procedure body");
    if (on < prefix || on - prefix > 511)
        return sp_fail(err, errlen, "procedure name/parameter section too long");
    // Besides the length limit, this also rejects a " AS" match that overlaps " ON ". For example,
    // "p ON AS" puts as at on+3, which leaves no table section.
    if (as < on + 4 || as - (on + 4) >= 512)
        return sp_fail(err, errlen, "procedure table/parameter section too long");
    std::string name_sec = sp_trim(header.substr(prefix, on - prefix));
    std::string table_sec = sp_trim(header.substr(on + 4, as - (on + 4)));

    std::string name_list, table_list;
    bool name_has = false, table_has = false;
    if (split_param_section(name_sec, name_list, name_has, err, errlen) != 0) return -1;
    // A blank "()" after the name does not count as a list, so "p() ON t(IN a INT)" takes its
    // parameters from the table side. A non-blank name list together with any '(' after the table
    // is rejected before the table section is split.
    bool name_list_used = name_has && !sp_trim(name_list).empty();
    if (name_list_used && table_sec.find('(') != std::string::npos)
        return sp_fail(err, errlen,
                       "procedure parameter list can appear after name or table, not both");
    if (split_param_section(table_sec, table_list, table_has, err, errlen) != 0) return -1;
    // When neither side has a list, this is the empty table_list.
    const std::string& list = name_list_used ? name_list : table_list;

    char name[SP_NAME_SIZE], table[SP_NAME_SIZE];
    if (copy_sp_ident_checked(name, sizeof name, name_sec.c_str(), IDENT_PROCEDURE_NAME, err,
                              errlen) != 0)
        return -1;
    if (copy_sp_ident_checked(table, sizeof table, table_sec.c_str(), IDENT_TABLE_NAME, err,
                              errlen) != 0)
        return -1;
    // Parameters are parsed into a local array, so the caller's array stays cleared unless every
    // later check also succeeds.
    ProcParamDef parsed[SP_MAX_PARAMS] = {};
    int n = 0;
    if (sp_parse_param_declaration_list(list.c_str(), parsed, &n, err, errlen) != 0) return -1;

    // The body is the trimmed text between the two markers. It is checked as SQL first and then
    // for placeholders against the parsed parameters.
    std::string body = sp_trim(text.substr(d1 + 2, d2 - d1 - 2));
    if (sp_validate_body(body.c_str(), err, errlen) != 0) return -1;
    if (sp_validate_body_placeholders(body.c_str(), parsed, n, err, errlen) != 0) return -1;
    // The caller owns the body and releases it with free().
    char* owned = sp_dup(body);
    if (!owned) return sp_fail(err, errlen, "oom");
    // Name buffers get the full SP_NAME_SIZE bytes, and params gets all SP_MAX_PARAMS entries,
    // including the zeroed ones past n.
    memcpy(proc_name, name, sizeof name);
    memcpy(table_name, table, sizeof table);
    memcpy(params, parsed, sizeof parsed);
    *param_count = n;
    *out_body = owned;
    return 0;
}

int parse_show_procedures_sql(const char* sql, char* table_filter, char* err, size_t errlen) {
    sp_clear(table_filter, SP_NAME_SIZE);
    if (!table_filter) return sp_fail(err, errlen, "internal procedure parser error");
    // The statement is cut and its whitespace normalized before matching, so keyword spacing does
    // not matter.
    std::string text = sp_norm_trim(sp_cut(sql, 1023));
    if (!sp_ci_starts(text, "SHOW PROCEDURES"))
        return sp_fail(err, errlen, "invalid SHOW PROCEDURES");
    // 15 is the length of "SHOW PROCEDURES". Text joined directly to it, as in "SHOW PROCEDURESX",
    // fails the ON check below.
    std::string rest = sp_trim(text.substr(15));
    // With no ON clause, success returns with an empty filter buffer.
    if (rest.empty()) return 0;
    if (!sp_ci_starts(rest, "ON "))
        return sp_fail(err, errlen, "SHOW PROCEDURES syntax: SHOW PROCEDURES [ON table]");
    return copy_sp_ident_checked(table_filter, SP_NAME_SIZE, rest.substr(3).c_str(),
                                 IDENT_TABLE_NAME, err, errlen);
}

int parse_drop_procedure_sql(const char* sql, char* proc_name, char* table_name, char* err,
                             size_t errlen) {
    sp_clear(proc_name, SP_NAME_SIZE);
    sp_clear(table_name, SP_NAME_SIZE);
    if (!proc_name || !table_name) return sp_fail(err, errlen, "internal procedure parser error");
    std::string text = sp_norm_trim(sp_cut(sql, 1023));
    if (!sp_ci_starts(text, "DROP PROCEDURE "))
        return sp_fail(err, errlen, "invalid DROP PROCEDURE");
    // 15 is the length of "DROP PROCEDURE ". The ON clause is optional, and without it the whole
    // rest is the procedure name.
    std::string rest = text.substr(15);
    std::string proc = rest;
    size_t on = sp_ci_find(rest, " ON ");
    if (on != std::string::npos) {
        proc = rest.substr(0, on);
        // The table name is validated before the procedure name.
        if (copy_sp_ident_checked(table_name, SP_NAME_SIZE, rest.substr(on + 4).c_str(),
                                  IDENT_TABLE_NAME, err, errlen) != 0)
            return -1;
    }
    if (copy_sp_ident_checked(proc_name, SP_NAME_SIZE, proc.c_str(), IDENT_PROCEDURE_NAME, err,
                              errlen) != 0) {
        // The table buffer may already hold a valid name, so it is cleared here to leave no
        // partial result.
        sp_clear(table_name, SP_NAME_SIZE);
        return -1;
    }
    return 0;
}

namespace {

// normalize_sql_ws and trim_ws outside quoted arguments only: the bytes of a
// quoted argument (tabs, line ends, their escapes) reach the argument rules
// unchanged. Quotes open and close as sp_parse_call_args_list reads them.
std::string norm_trim_outside_quotes(const std::string& text) {
    // Unquoted text builds up in plain and is normalized when a quote opens and at the end. Quoted
    // text goes to out byte for byte.
    std::string out, plain;
    auto flush = [&] {
        // normalize_sql_ws works in place on a NUL-terminated buffer, which is why plain is copied
        // out first.
        std::vector<char> buf(plain.begin(), plain.end());
        buf.push_back('\0');
        normalize_sql_ws(buf.data());
        out += buf.data();
        plain.clear();
    };
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            out += c;
            // Inside quotes, a backslash copies the following byte as well, so an escaped quote
            // does not close the argument.
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == quote) {
                quote = 0;
            }
        } else if ((c == '\'' || c == '"') && !(i > 0 && text[i - 1] == '\\')) {
            flush();
            quote = c;
            out += c;
        } else {
            plain += c;
        }
    }
    flush();
    // If a quote never closes, everything after it is kept verbatim.
    return sp_trim(out);
}

}  // namespace

int parse_call_procedure_sql(const char* sql, char* proc_name, ProcCallArgs* args, char* err,
                             size_t errlen) {
    sp_clear(proc_name, SP_NAME_SIZE);
    if (!proc_name || !args) return sp_fail(err, errlen, "internal procedure parser error");
    // args is zeroed before sql is checked, so a failed CALL always leaves zero arguments.
    memset(args, 0, sizeof *args);
    if (!sql) return sp_fail(err, errlen, "invalid CALL");
    if (strlen(sql) >= 4096) return sp_fail(err, errlen, "CALL statement too long");
    std::string text = norm_trim_outside_quotes(sql);
    if (!sp_ci_starts(text, "CALL ")) return sp_fail(err, errlen, "invalid CALL");
    // 5 is the length of "CALL ".
    std::string rest = sp_trim(text.substr(5));
    if (rest.empty()) return sp_fail(err, errlen, "CALL requires a procedure name");
    std::string name = rest;
    // Arguments are parsed into a local copy, and *args is written only after the name also
    // passes.
    ProcCallArgs parsed;
    memset(&parsed, 0, sizeof parsed);
    // Without '(', the whole rest is the name and the CALL has zero arguments. For "CALL add(3,
    // 'x')", rest is "add(3, 'x')", open is 3 and close is 10, so the list is "3, 'x'" and the
    // name is "add".
    size_t open = rest.find('(');
    if (open != std::string::npos) {
        size_t close = rest.rfind(')');
        if (close == std::string::npos || close < open)
            return sp_fail(err, errlen, "CALL syntax: CALL procedure_name([args...])");
        if (!sp_trim(rest.substr(close + 1)).empty())
            return sp_fail(err, errlen, "unexpected text after CALL");
        if (sp_parse_call_args_list(rest.substr(open + 1, close - open - 1).c_str(), &parsed, err,
                                    errlen) != 0)
            return -1;
        name = rest.substr(0, open);
    }
    if (copy_sp_ident_checked(proc_name, SP_NAME_SIZE, name.c_str(), IDENT_PROCEDURE_NAME, err,
                              errlen) != 0)
        return -1;
    *args = parsed;
    return 0;
}
