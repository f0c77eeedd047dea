// The CREATE [UNIQUE] INDEX parser:
//   CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table [USING btree]
//     (column [ASC|DESC] [NULLS FIRST|LAST], ...) [WITH (option = value, ...)]
// read with the keyword scanner into an IndexDef; names go through
// copy_ident_checked.
#include "query/create_index_parse.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/owned.h"
#include "base/sql_scan.h"
#include "query/sql_keyword.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"

namespace {

// Splits text at commas outside quotes and parentheses; pieces are trimmed.
std::vector<std::string> split_top_level(const std::string& text) {
    // Builds pieces one character at a time and splits at each comma outside quotes and
    // parentheses. For "a, (b,c), 'x,y'" the pieces are "a", "(b,c)" and "'x,y'". The result
    // always holds at least one piece: empty text gives a single empty piece, which the callers
    // check for.
    std::vector<std::string> pieces;
    std::string cur;
    int depth = 0;
    const char* p = text.c_str();
    while (*p) {
        // A quoted string is copied whole, so its commas and parentheses neither split nor change
        // depth. An unterminated quote takes the rest of the text.
        if (*p == '\'' || *p == '"') {
            const char* end = sql_skip_quoted_string(p);
            if (!end) end = p + strlen(p);
            cur.append(p, static_cast<size_t>(end - p));
            p = end;
            continue;
        }
        if (*p == '(') depth++;
        // Depth never goes below zero, so a stray ")" cannot make later commas count as nested.
        if (*p == ')' && depth > 0) depth--;
        if (*p == ',' && depth == 0) {
            pieces.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
        p++;
    }
    // The last piece is pushed even when empty, so "a," ends in an empty piece and callers report
    // it.
    pieces.push_back(cur);
    for (auto& s : pieces) {
        size_t b = 0, e = s.size();
        while (b < e && sql_keyword_blank(s[b])) b++;
        while (e > b && sql_keyword_blank(s[e - 1])) e--;
        s = s.substr(b, e - b);
    }
    return pieces;
}

// 1 true-like, 0 false-like, -1 neither.
int index_parse_bool_option(const char* v) {
    // The words are compared case-insensitively, the digits exactly: "TRUE" and "On" give 1, "2"
    // and "" give -1.
    if (!strcasecmp(v, "true") || !strcasecmp(v, "on") || !strcasecmp(v, "yes") || !strcmp(v, "1"))
        return 1;
    if (!strcasecmp(v, "false") || !strcasecmp(v, "off") || !strcasecmp(v, "no") || !strcmp(v, "0"))
        return 0;
    return -1;
}

// Lets a column item whose first token is an ordering keyword be rejected instead of taken as a
// column name.
bool is_order_word(const char* t) {
    return !strcasecmp(t, "ASC") || !strcasecmp(t, "DESC") || !strcasecmp(t, "NULLS") ||
           !strcasecmp(t, "FIRST") || !strcasecmp(t, "LAST");
}

// The first token is the column name. Then ASC, DESC and NULLS FIRST/LAST follow in any order, and
// a later word overrides an earlier one: "a DESC ASC NULLS FIRST" ends ascending with nulls first.
int parse_index_column_item(const std::string& piece, IndexColumn* col, char* err, size_t errlen) {
    // A writable copy, because the token reader advances a mutable cursor through it.
    std::string buf = piece;
    char* cur = buf.data();
    char name[64];
    if (sql_read_simple_token(&cur, name, sizeof name, "index column", err, errlen) != 0) return -1;
    // A lone "DESC" is reported as a missing name, not as a column called DESC.
    if (is_order_word(name)) {
        set_err(err, errlen, "missing column name in index column definition");
        return -1;
    }
    if (copy_ident_checked(col->name, sizeof col->name, name, IDENT_INDEX_COLUMN, err, errlen) != 0)
        return -1;
    // Defaults are set per item, so each column starts ascending with nulls last unless its own
    // words say otherwise.
    col->ascending = 1;
    col->nulls_first = 0;
    while (!sql_at_end_mut(cur)) {
        char opt[64];
        if (sql_read_simple_token(&cur, opt, sizeof opt, "index column option", err, errlen) != 0)
            return -1;
        if (!strcasecmp(opt, "ASC")) {
            col->ascending = 1;
        } else if (!strcasecmp(opt, "DESC")) {
            col->ascending = 0;
        } else if (!strcasecmp(opt, "NULLS")) {
            // NULLS must be followed by a token; the reader's error is returned when it is not.
            char which[64];
            if (sql_read_simple_token(&cur, which, sizeof which, "NULLS option", err, errlen) != 0)
                return -1;
            if (!strcasecmp(which, "FIRST")) {
                col->nulls_first = 1;
            } else if (!strcasecmp(which, "LAST")) {
                col->nulls_first = 0;
            } else {
                set_err(err, errlen, "NULLS must be FIRST or LAST");
                return -1;
            }
        } else {
            set_errf(err, errlen, "unknown index column option '%s'", opt);
            return -1;
        }
    }
    return 0;
}

int parse_index_column_list(const std::string& list, IndexDef* def, char* err, size_t errlen) {
    std::vector<std::string> pieces = split_top_level(list);
    // Only "()" or blank text reaches this case; an empty piece among others, as in "a,,b", is
    // reported by the loop instead.
    if (pieces.size() == 1 && pieces[0].empty()) {
        set_err(err, errlen, "missing index column");
        return -1;
    }
    int n = 0;
    for (const auto& piece : pieces) {
        if (piece.empty()) {
            set_err(err, errlen, "empty index column definition");
            return -1;
        }
        // Checked before parsing, so no item is written past KYREL_MAX_INDEX_COLUMNS entries of
        // def->columns.
        if (n >= KYREL_MAX_INDEX_COLUMNS) {
            set_err(err, errlen, "too many index columns");
            return -1;
        }
        if (parse_index_column_item(piece, &def->columns[n], err, errlen) != 0) return -1;
        n++;
    }
    def->column_count = n;
    // def->column mirrors the first column's name, truncated to its buffer. At least one column is
    // always parsed by this point.
    snprintf(def->column, sizeof def->column, "%s", def->columns[0].name);
    return 0;
}

int parse_index_with_options(const std::string& text, IndexDef* def, char* err, size_t errlen) {
    for (const auto& piece : split_top_level(text)) {
        if (piece.empty()) {
            set_err(err, errlen, "empty index option");
            return -1;
        }
        // The first '=' the helper finds splits the option into name and value; a piece without
        // one is an error.
        const char* eq = sql_find_top_level_char(piece.c_str(), '=');
        if (!eq) {
            set_err(err, errlen, "index option requires =");
            return -1;
        }
        char name[64], value[128];
        if (sql_copy_span_trim(name, sizeof name, piece.c_str(), eq, "index option name", err,
                               errlen) != 0)
            return -1;
        if (sql_copy_span_trim(value, sizeof value, eq + 1, piece.c_str() + piece.size(),
                               "index option value", err, errlen) != 0)
            return -1;
        // Quotes are stripped, so fillfactor = '70' reads the same as fillfactor = 70.
        strip_sql_or_json_quotes(value);
        if (!strcasecmp(name, "fillfactor")) {
            errno = 0;
            char* end = nullptr;
            long v = strtol(value, &end, 10);
            // Rejects empty text, trailing characters and out-of-range values. "70" passes; "70%"
            // stops strtol at '%'; "0" fails v < 1; a huge number sets ERANGE.
            if (!value[0] || *end != '\0' || errno == ERANGE || v < 1 || v > 100) {
                set_err(err, errlen, "fillfactor must be between 1 and 100");
                return -1;
            }
            def->fillfactor = static_cast<int32_t>(v);
        } else if (!strcasecmp(name, "deduplicate_items")) {
            int b = index_parse_bool_option(value);
            if (b < 0) {
                set_err(err, errlen, "deduplicate_items must be true or false");
                return -1;
            }
            def->deduplicate_items = b;
        } else {
            // Unknown option names are errors, not ignored.
            set_errf(err, errlen, "unsupported index option '%s'", name);
            return -1;
        }
    }
    return 0;
}

// CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table [USING method], with
// the cursor left after it.
int parse_create_index_head(char** cur, char* table_out, size_t table_cap, IndexDef* index_def,
                            int* if_not_exists_out, char* err, size_t errlen) {
    // Keywords are consumed in a fixed order: CREATE, optional UNIQUE, INDEX, optional IF NOT
    // EXISTS, then the name, ON and the table.
    if (!sql_consume_keyword_mut(cur, "CREATE")) {
        set_err(err, errlen, "invalid CREATE INDEX");
        return -1;
    }
    // Without UNIQUE the value from indexdef_init is kept.
    if (sql_consume_keyword_mut(cur, "UNIQUE")) index_def->unique = 1;
    if (!sql_consume_keyword_mut(cur, "INDEX")) {
        set_err(err, errlen, "invalid CREATE INDEX");
        return -1;
    }
    if (sql_consume_keyword_mut(cur, "IF")) {
        if (!sql_consume_keyword_mut(cur, "NOT") || !sql_consume_keyword_mut(cur, "EXISTS")) {
            set_err(err, errlen, "expected IF NOT EXISTS");
            return -1;
        }
        // The flag is only written when the caller passed somewhere to put it.
        if (if_not_exists_out) *if_not_exists_out = 1;
    }
    char tok[64];
    if (sql_read_simple_token(cur, tok, sizeof tok, "index name", err, errlen) != 0) return -1;
    if (copy_ident_checked(index_def->name, sizeof index_def->name, tok, IDENT_INDEX_NAME, err,
                           errlen) != 0)
        return -1;
    if (!sql_consume_keyword_mut(cur, "ON")) {
        set_err(err, errlen, "missing ON");
        return -1;
    }
    if (sql_read_simple_token(cur, tok, sizeof tok, "table name", err, errlen) != 0) return -1;
    if (copy_ident_checked(table_out, table_cap, tok, IDENT_TABLE_NAME, err, errlen) != 0)
        return -1;
    // Without USING, the method stays as initialised; indexdef_ensure_defaults later fills any
    // default.
    if (!sql_consume_keyword_mut(cur, "USING")) return 0;
    char method[16];
    if (sql_read_simple_token(cur, method, sizeof method, "index method", err, errlen) != 0)
        return -1;
    // The method is matched case-insensitively, but the def always stores the lowercase "btree".
    if (strcasecmp(method, "btree") != 0) {
        set_err(err, errlen, "unsupported index method; only btree is supported");
        return -1;
    }
    snprintf(index_def->method, sizeof index_def->method, "btree");
    return 0;
}

// The parenthesised column list, with the cursor left after its ")".
int parse_create_index_columns(char** cur, IndexDef* index_def, char* err, size_t errlen) {
    sql_skip_ws_mut(cur);
    // The "(" must come next after whitespace. A missing "(" and an unbalanced list give the same
    // error.
    const char* close = (**cur == '(') ? sql_find_matching_rparen(*cur) : nullptr;
    if (!close) {
        set_err(err, errlen, "missing index column list");
        return -1;
    }
    // The length excludes both parentheses: "(a)" gives 1.
    size_t list_len = static_cast<size_t>(close - *cur - 1);
    if (list_len >= 2048) {
        set_err(err, errlen, "index column list too long");
        return -1;
    }
    if (parse_index_column_list(std::string(*cur + 1, list_len), index_def, err, errlen) != 0)
        return -1;
    *cur = const_cast<char*>(close) + 1;
    return 0;
}

// What may follow the column list: nothing, or WITH (options) and nothing.
int parse_create_index_tail(char* cur, IndexDef* index_def, char* err, size_t errlen) {
    // The cursor is taken by value; only success or failure reaches the caller.
    if (sql_at_end_mut(cur)) return 0;
    if (!sql_consume_keyword_mut(&cur, "WITH")) {
        set_err(err, errlen, "unexpected text after CREATE INDEX");
        return -1;
    }
    sql_skip_ws_mut(&cur);
    if (*cur != '(') {
        set_err(err, errlen, "WITH requires option list");
        return -1;
    }
    // The option list needs its own matching ")", found the same way as the column list's.
    const char* wclose = sql_find_matching_rparen(cur);
    if (!wclose) {
        set_err(err, errlen, "unterminated WITH option list");
        return -1;
    }
    // As with the column list, the parentheses are excluded from the length, and an overlong list
    // is refused before it is copied.
    size_t opt_len = static_cast<size_t>(wclose - cur - 1);
    if (opt_len >= 1024) {
        set_err(err, errlen, "index options too long");
        return -1;
    }
    if (parse_index_with_options(std::string(cur + 1, opt_len), index_def, err, errlen) != 0)
        return -1;
    cur = const_cast<char*>(wclose) + 1;
    // After the WITH list only blanks may remain.
    if (!sql_at_end_mut(cur)) {
        set_err(err, errlen, "unexpected text after CREATE INDEX");
        return -1;
    }
    return 0;
}

}  // namespace

int parse_create_index_def(const char* sql, char* table_out, size_t table_cap, IndexDef* index_def,
                           int* if_not_exists_out, char* err, size_t errlen) {
    // These outputs are required; the if-not-exists flag may be null.
    if (!index_def || !table_out || table_cap == 0) {
        set_err(err, errlen, "internal CREATE INDEX parser error");
        return -1;
    }
    // The def and outputs are reset before any further check, so a refused statement leaves them
    // empty.
    indexdef_init(index_def);
    table_out[0] = '\0';
    if (if_not_exists_out) *if_not_exists_out = 0;
    // The length check only runs for non-null sql; the keyword copy that follows reports its own
    // failure.
    if (sql && strlen(sql) > 4095) {
        set_err(err, errlen, "CREATE INDEX statement too long");
        return -1;
    }
    // A mutable copy owned by CStr and released on every return; the cursor walks through it.
    CStr copy = sql_keyword_copy(sql, err, errlen);
    if (!copy) return -1;
    char* cur = copy.get();
    // The three stages share one cursor in order: head, column list, tail. The first failure stops
    // the chain and keeps its message.
    if (parse_create_index_head(&cur, table_out, table_cap, index_def, if_not_exists_out, err,
                                errlen) != 0 ||
        parse_create_index_columns(&cur, index_def, err, errlen) != 0 ||
        parse_create_index_tail(cur, index_def, err, errlen) != 0)
        return -1;
    // Defaults are filled only after the whole statement parsed.
    indexdef_ensure_defaults(index_def);
    return 0;
}

// Gives only the index name, the table and the first column, each copied through the identifier
// check into the caller's buffer.
int parse_create_index_sql(const char* sql, char* index_out, size_t index_cap, char* table_out,
                           size_t table_cap, char* column_out, size_t column_cap, char* err,
                           size_t errlen) {
    // The def lives on the heap and is freed on every return.
    auto def = std::make_unique<IndexDef>();
    char table[64];
    int ine = 0;
    if (parse_create_index_def(sql, table, sizeof table, def.get(), &ine, err, errlen) != 0)
        return -1;
    // Each copy is checked against the caller's capacity, so a buffer smaller than the name gives
    // an error even though parsing succeeded.
    if (copy_ident_checked(index_out, index_cap, def->name, IDENT_INDEX_NAME, err, errlen) != 0 ||
        copy_ident_checked(table_out, table_cap, table, IDENT_TABLE_NAME, err, errlen) != 0 ||
        copy_ident_checked(column_out, column_cap, def->column, IDENT_COLUMN_NAME, err, errlen) !=
            0)
        return -1;
    return 0;
}
