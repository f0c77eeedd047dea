// DDL parsers: DROP TABLE, DROP INDEX, ALTER TABLE and DEFAULT values
// (CREATE INDEX is in create_index_parse.cpp). Statements are read token by
// token from a normalised copy with the keyword scanner of sql_keyword.h;
// names go through copy_ident_checked.
#include "query/ddl_parse.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/owned.h"
#include "base/sql_scan.h"
#include "query/insert_parse.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"

namespace {

// Reads IF EXISTS after DROP ... when present.
int read_if_exists(char** cur, int* if_exists, char* err, size_t errlen) {
    // When IF is absent, the cursor and *if_exists are left as they were and the call succeeds. IF
    // followed by anything other than EXISTS is an error, and by then the cursor has already moved
    // past IF.
    if (!sql_consume_keyword_mut(cur, "IF")) return 0;
    if (!sql_consume_keyword_mut(cur, "EXISTS")) {
        set_err(err, errlen, "expected IF EXISTS");
        return -1;
    }
    *if_exists = 1;
    return 0;
}

// Text after trimming, without trailing blanks.
std::string trimmed(const char* s) {
    // A null pointer is treated as empty text, so the callers below never see null.
    std::string t = s ? s : "";
    size_t b = 0, e = t.size();
    while (b < e && sql_keyword_blank(t[b])) b++;
    while (e > b && sql_keyword_blank(t[e - 1])) e--;
    return t.substr(b, e - b);
}

// Whole text is one base-10 integer (blanks allowed after it) within range.
bool is_integer_text(const char* s) {
    std::string t = trimmed(s);
    if (t.empty()) return false;
    // A sign is allowed only as the first byte. A sign with no digits after it, such as "-" or
    // "+", is refused.
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i >= t.size()) return false;
    for (size_t k = i; k < t.size(); k++)
        if (t[k] < '0' || t[k] > '9') return false;
    // strtoll sets errno only on error, so it is cleared first. Because the text was already
    // checked to be digits only, ERANGE can only mean overflow: "9223372036854775808" is refused
    // and "9223372036854775807" passes.
    errno = 0;
    (void)strtoll(t.c_str(), nullptr, 10);
    return errno != ERANGE;
}

// A finite decimal number: digits with an optional fraction and exponent (no
// hexadecimal, infinities or NaN, which a stored row could not hold).
bool is_decimal_text(const char* s) {
    std::string t = trimmed(s);
    if (t.empty()) return false;
    // Letters other than e/E fail this filter, so words such as "inf" or "nan" and hexadecimal
    // forms never reach strtod.
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
            return false;
    bool digit = false;
    for (char c : t) digit = digit || (c >= '0' && c <= '9');
    if (!digit) return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(t.c_str(), &end);
    // The filter alone lets malformed text through, so strtod must consume the whole string. "1e"
    // stops at 'e' and "1.2.3" stops at the second '.', so both are refused. "1e999" parses fully
    // but overflows to infinity, which isfinite refuses.
    return end && *end == '\0' && std::isfinite(v);
}

}  // namespace

// ---- DROP TABLE / DROP INDEX ----------------------------------------------

int parse_drop_table_sql(const char* sql, char* table_out, size_t table_cap, int* if_exists_out,
                         char* err, size_t errlen) {
    int if_exists = 0;
    // The outputs are cleared before parsing, so any failure leaves *if_exists_out at 0 and
    // table_out empty.
    if (if_exists_out) *if_exists_out = 0;
    if (table_out && table_cap) table_out[0] = '\0';
    // Parsing works on the normalised copy, never on sql itself. CStr frees the copy on every
    // return path.
    CStr copy = sql_keyword_copy(sql, err, errlen);
    if (!copy) return -1;
    char* cur = copy.get();
    if (!sql_consume_keyword_mut(&cur, "DROP") || !sql_consume_keyword_mut(&cur, "TABLE")) {
        set_err(err, errlen, "invalid DROP TABLE");
        return -1;
    }
    if (read_if_exists(&cur, &if_exists, err, errlen) != 0) return -1;
    char tok[64];
    if (sql_read_simple_token(&cur, tok, sizeof tok, "table name", err, errlen) != 0) return -1;
    // Trailing text is checked before the name is copied, so a refused statement never writes
    // table_out.
    if (!sql_at_end_mut(cur)) {
        set_err(err, errlen, "unexpected text after DROP TABLE");
        return -1;
    }
    // The token is checked as a table name and copied here. A rejected name fails the whole
    // statement.
    if (copy_ident_checked(table_out, table_cap, tok, IDENT_TABLE_NAME, err, errlen) != 0)
        return -1;
    // *if_exists_out is written only once the statement has been fully accepted.
    if (if_exists_out) *if_exists_out = if_exists;
    return 0;
}

int parse_drop_index_sql(const char* sql, char* index_out, size_t index_cap, char* table_out,
                         size_t table_cap, int* if_exists_out, char* err, size_t errlen) {
    int if_exists = 0;
    if (if_exists_out) *if_exists_out = 0;
    if (table_out && table_cap) table_out[0] = '\0';
    if (index_out && index_cap) index_out[0] = '\0';
    CStr copy = sql_keyword_copy(sql, err, errlen);
    if (!copy) return -1;
    char* cur = copy.get();
    if (!sql_consume_keyword_mut(&cur, "DROP") || !sql_consume_keyword_mut(&cur, "INDEX")) {
        set_err(err, errlen, "invalid DROP INDEX");
        return -1;
    }
    if (read_if_exists(&cur, &if_exists, err, errlen) != 0) return -1;
    char tok[64];
    if (sql_read_simple_token(&cur, tok, sizeof tok, "index name", err, errlen) != 0) return -1;
    // ON is optional. When present, its table name is validated and written to table_out straight
    // away.
    if (sql_consume_keyword_mut(&cur, "ON")) {
        char tab[64];
        if (sql_read_simple_token(&cur, tab, sizeof tab, "table name", err, errlen) != 0) return -1;
        if (copy_ident_checked(table_out, table_cap, tab, IDENT_TABLE_NAME, err, errlen) != 0)
            return -1;
    }
    if (!sql_at_end_mut(cur)) {
        // The ON branch may already have filled table_out, so it is emptied again to keep the rule
        // that failure leaves the outputs empty.
        if (table_out && table_cap) table_out[0] = '\0';
        set_err(err, errlen, "unexpected text after DROP INDEX");
        return -1;
    }
    if (copy_ident_checked(index_out, index_cap, tok, IDENT_INDEX_NAME, err, errlen) != 0)
        return -1;
    if (if_exists_out) *if_exists_out = if_exists;
    return 0;
}

// ---- ALTER TABLE ----------------------------------------------------------

namespace {

// cur is the caller's pointer taken by value, so this function alone finishes the statement,
// including its end check. For ADD, the COLUMN keyword is optional.
int parse_alter_add(char* cur, AlterTableCmd* cmd, char* err, size_t errlen) {
    sql_consume_keyword_mut(&cur, "COLUMN");
    char name[64];
    if (sql_read_simple_token(&cur, name, sizeof name, "column name", err, errlen) != 0) return -1;
    char type_word[128];
    if (sql_read_simple_token(&cur, type_word, sizeof type_word, "column type", err, errlen) != 0)
        return -1;
    // varchar(N): the parenthesised length belongs to the type word.
    bool has_len = false;
    std::string len_text;
    // For a length, add counts both parentheses. Example: "varchar" (7) plus "(20)" (4) gives 11,
    // which must stay below the 128-byte buffer so the NUL still fits.
    if (*cur == '(') {
        const char* close = sql_find_matching_rparen(cur);
        if (!close) {
            set_err(err, errlen, "unsupported type");
            return -1;
        }
        size_t add = static_cast<size_t>(close - cur + 1);
        if (strlen(type_word) + add >= sizeof type_word) {
            set_err(err, errlen, "column type too long");
            return -1;
        }
        // len_text holds only the text between the parentheses, for example "20" or " 20 ". The
        // surrounding blanks are trimmed when it is read below.
        len_text.assign(cur + 1, static_cast<size_t>(close - cur - 1));
        has_len = true;
        // The whole parenthesised text is appended, so column_type_parse sees "varchar(20)".
        // Parsing then resumes just past ')'.
        strncat(type_word, cur, add);
        cur = const_cast<char*>(close) + 1;
    }
    cmd->op = ALTER_OP_ADD_COLUMN;
    if (copy_ident_checked(cmd->column.name, sizeof cmd->column.name, name, IDENT_COLUMN_NAME, err,
                           errlen) != 0)
        return -1;
    const ColumnType type = column_type_parse(type_word);
    if (!column_type_is_known(type)) {
        set_err(err, errlen, "unsupported type");
        return -1;
    }
    cmd->column.type = type;
    cmd->column.is_primary_key = 0;
    // The type's default length applies unless the type takes a length and the parentheses hold
    // non-blank text.
    cmd->column.max_length = column_type_info(type).default_max_length;
    if (column_type_info(type).takes_length && has_len && !trimmed(len_text.c_str()).empty()) {
        // strtol reads only the leading digits, and any value outside 1..COLUMN_STRING_MAX_LENGTH
        // becomes COLUMN_STRING_MAX_LENGTH. So varchar(0), varchar(-5) and varchar(abc), which
        // reads as 0, all get the maximum length.
        long n = strtol(trimmed(len_text.c_str()).c_str(), nullptr, 10);
        cmd->column.max_length = (n < 1 || n > COLUMN_STRING_MAX_LENGTH) ? COLUMN_STRING_MAX_LENGTH
                                                                         : static_cast<int32_t>(n);
    }
    // After DEFAULT, the rest of the statement is taken as the value, so no end check follows it.
    // ddl_sql_value_to_json decides whether that text is acceptable.
    if (sql_consume_keyword_mut(&cur, "DEFAULT")) {
        sql_skip_ws_mut(&cur);
        if (!*cur) {
            set_err(err, errlen, "missing DEFAULT value");
            return -1;
        }
        if (ddl_sql_value_to_json(type, cur, cmd->default_json, sizeof cmd->default_json, err,
                                  errlen) != 0)
            return -1;
        cmd->has_default = 1;
        return 0;
    }
    if (!sql_at_end_mut(cur)) {
        set_err(err, errlen, "unexpected text after ALTER TABLE ADD COLUMN");
        return -1;
    }
    return 0;
}

// As with ADD, COLUMN is optional for DROP. Only the column name is stored, in old_name.
int parse_alter_drop(char* cur, AlterTableCmd* cmd, char* err, size_t errlen) {
    sql_consume_keyword_mut(&cur, "COLUMN");
    char name[64];
    if (sql_read_simple_token(&cur, name, sizeof name, "column name", err, errlen) != 0) return -1;
    if (!sql_at_end_mut(cur)) {
        set_err(err, errlen, "unexpected text after ALTER TABLE DROP COLUMN");
        return -1;
    }
    cmd->op = ALTER_OP_DROP_COLUMN;
    return copy_ident_checked(cmd->old_name, sizeof cmd->old_name, name, IDENT_COLUMN_NAME, err,
                              errlen);
}

int parse_alter_rename(char* cur, AlterTableCmd* cmd, char* err, size_t errlen) {
    // Unlike ADD and DROP, RENAME requires the COLUMN keyword.
    if (!sql_consume_keyword_mut(&cur, "COLUMN")) {
        set_err(err, errlen, "expected COLUMN after RENAME");
        return -1;
    }
    char old_name[64], new_name[64];
    if (sql_read_simple_token(&cur, old_name, sizeof old_name, "old column name", err, errlen) != 0)
        return -1;
    if (!sql_consume_keyword_mut(&cur, "TO")) {
        set_err(err, errlen, "expected TO in RENAME COLUMN");
        return -1;
    }
    if (sql_read_simple_token(&cur, new_name, sizeof new_name, "new column name", err, errlen) != 0)
        return -1;
    if (!sql_at_end_mut(cur)) {
        set_err(err, errlen, "unexpected text after ALTER TABLE RENAME COLUMN");
        return -1;
    }
    cmd->op = ALTER_OP_RENAME_COLUMN;
    // The old and new names are checked as different identifier kinds. If the old name fails,
    // new_name is left untouched.
    if (copy_ident_checked(cmd->old_name, sizeof cmd->old_name, old_name, IDENT_OLD_COLUMN_NAME,
                           err, errlen) != 0)
        return -1;
    return copy_ident_checked(cmd->new_name, sizeof cmd->new_name, new_name, IDENT_NEW_COLUMN_NAME,
                              err, errlen);
}

}  // namespace

int parse_alter_table_sql(const char* sql, AlterTableCmd* cmd, char* err, size_t errlen) {
    if (!cmd) {
        set_err(err, errlen, "internal ALTER TABLE parser error");
        return -1;
    }
    // Zeroing the command starts has_default at 0 and default_json empty, so a successful ADD
    // without DEFAULT carries no default.
    memset(cmd, 0, sizeof *cmd);
    CStr copy = sql_keyword_copy(sql, err, errlen);
    if (!copy) return -1;
    char* cur = copy.get();
    if (!sql_consume_keyword_mut(&cur, "ALTER") || !sql_consume_keyword_mut(&cur, "TABLE")) {
        set_err(err, errlen, "invalid ALTER TABLE");
        return -1;
    }
    char tok[64];
    if (sql_read_simple_token(&cur, tok, sizeof tok, "table name", err, errlen) != 0) return -1;
    // The table name is stored before the operation is parsed. It is the only field that survives
    // a failed parse.
    if (copy_ident_checked(cmd->table, sizeof cmd->table, tok, IDENT_TABLE_NAME, err, errlen) != 0)
        return -1;
    int rc;
    // Each sub-parser is handed cur by value and reads to the end of the statement itself.
    if (sql_consume_keyword_mut(&cur, "ADD"))
        rc = parse_alter_add(cur, cmd, err, errlen);
    else if (sql_consume_keyword_mut(&cur, "DROP"))
        rc = parse_alter_drop(cur, cmd, err, errlen);
    else if (sql_consume_keyword_mut(&cur, "RENAME"))
        rc = parse_alter_rename(cur, cmd, err, errlen);
    else {
        set_err(err, errlen, "unsupported ALTER TABLE operation");
        rc = -1;
    }
    if (rc != 0) {
        // A failed parse leaves no half-filled command behind.
        char table[64];
        // The table name is saved, the whole command wiped, and then the name restored.
        memcpy(table, cmd->table, sizeof table);
        memset(cmd, 0, sizeof *cmd);
        memcpy(cmd->table, table, sizeof table);
    }
    return rc;
}

// ---- DEFAULT values -------------------------------------------------------

int ddl_sql_value_to_json(int type, const char* sql_value, char* out, size_t out_cap, char* err,
                          size_t errlen) {
    if (!sql_value) {
        set_err(err, errlen, "missing value");
        return -1;
    }
    // The limit is measured on the raw text before trimming: 2048 bytes or more is refused, even
    // if most of it is blanks.
    if (strlen(sql_value) >= 2048) {
        set_err(err, errlen, "value too long");
        return -1;
    }
    std::string value = trimmed(sql_value);
    std::string json;
    // For types stored quoted, the text must be exactly one complete SQL literal, which is turned
    // into a JSON string. Every other type passes its trimmed text through unchanged and is judged
    // by type afterwards.
    if (column_type_info(type).stored_quoted) {
        CStr lit(sql_string_literal_to_json(value.c_str()));
        if (!lit) {
            set_err(err, errlen, "bad string default literal");
            return -1;
        }
        json = lit.get();
    } else {
        json = value;
    }
    // The JSON text and its terminating NUL must fit in out. For default_json that is 2047 bytes
    // of text.
    if (!out || json.size() >= out_cap) {
        set_err(err, errlen, "default value too long");
        return -1;
    }
    memcpy(out, json.c_str(), json.size() + 1);
    // The value is checked after it is copied into out, so on failure out still holds the rejected
    // text.
    return ddl_validate_raw_for_type(type, out, err, errlen);
}

int ddl_validate_raw_for_type(int type, const char* value, char* err, size_t errlen) {
    if (!value) {
        set_err(err, errlen, "missing value");
        return -1;
    }
    switch (static_cast<ColumnType>(type)) {
    case COL_TYPE_STRING:
        // Only the first byte is checked. A JSON string made by the literal conversion always
        // starts with '"'.
        if (value[0] != '"') {
            set_err(err, errlen, "string default must be quoted");
            return -1;
        }
        return 0;
    case COL_TYPE_BOOL: {
        std::string t = trimmed(value);
        // After trimming, true and false are accepted in any letter case, along with "1" and "0".
        if (strcasecmp(t.c_str(), "true") && strcasecmp(t.c_str(), "false") && t != "1" &&
            t != "0") {
            set_err(err, errlen, "bad boolean default");
            return -1;
        }
        return 0;
    }
    case COL_TYPE_DOUBLE:
        if (!is_decimal_text(value)) {
            set_err(err, errlen, "bad double default");
            return -1;
        }
        return 0;
    case COL_TYPE_INT:
    // Timestamps use the same check as integers: base-10 text that fits a long long.
    case COL_TYPE_TIMESTAMP:
        if (!is_integer_text(value)) {
            set_err(err, errlen, "bad integer default");
            return -1;
        }
        return 0;
    // COL_TYPE_UNKNOWN, and any int outside the enum, ends up at the error below.
    case COL_TYPE_UNKNOWN: break;
    }
    set_err(err, errlen, "unsupported default type");
    return -1;
}

// ---- applying ALTER TABLE -------------------------------------------------

int ddl_alter_table_from_sql(const char* internal_name, const char* sql, int replaying, char* err,
                             size_t errlen, const AlterLog* log) {
    // The command lives on the heap, and unique_ptr frees it on both return paths.
    auto cmd = std::make_unique<AlterTableCmd>();
    if (parse_alter_table_sql(sql, cmd.get(), err, errlen) != 0) return -1;
    // Only the parsed fields are passed on. cmd->table is not used here, since the table is looked
    // up by internal_name.
    return table_apply_alter(internal_name, cmd->op, &cmd->column, cmd->old_name, cmd->new_name,
                             cmd->default_json, cmd->has_default, replaying, err, errlen, log);
}
