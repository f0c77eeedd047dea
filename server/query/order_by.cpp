// ORDER BY sorting: one typed key per row, a bottom-up merge sort over the
// keys, then one permutation of the collected rows.
#include "query/order_by.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/err.h"
#include "base/json_text.h"
#include "base/text_util.h"
#include "query/plain_number.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"

namespace {

// Only the keys' texts are freed; the rows the items point to belong to the caller's array.
void free_items(std::vector<SortItem>& items) {
    for (SortItem& it : items) select_sort_key_free(&it.key);
}

// One merge pass over runs of `width` items from src into dst.
void merge_pass(const SortItem* src, SortItem* dst, int n, int width, ColumnType type, int desc) {
    // Each step merges src[lo, mid) with src[mid, hi); with n 5 and width 2, the last step has lo
    // 4 and mid = hi = 5, so item 4 is copied through alone.
    for (int lo = 0; lo < n; lo += 2 * width) {
        int mid = lo + width < n ? lo + width : n;
        int hi = lo + 2 * width < n ? lo + 2 * width : n;
        int i = lo, j = mid, k = lo;
        while (i < mid && j < hi) {
            // The right item goes first only when it is strictly smaller, so equal items keep
            // their order; with the position tie-break, two distinct items never compare equal
            // anyway.
            if (select_sort_key_compare(&src[j].key, &src[i].key, type, desc) < 0)
                dst[k++] = src[j++];
            else
                dst[k++] = src[i++];
        }
        while (i < mid) dst[k++] = src[i++];
        while (j < hi) dst[k++] = src[j++];
    }
}

// Two non-null keys of a column of `type`: <0, 0 or >0.
int sort_key_values_compare(const SortKey& a, const SortKey& b, ColumnType type) {
    switch (type) {
    // Strings compare byte by byte; a missing text counts as empty.
    case COL_TYPE_STRING: return strcmp(a.text ? a.text : "", b.text ? b.text : "");
    case COL_TYPE_BOOL: return (a.bool_value > b.bool_value) - (a.bool_value < b.bool_value);
    case COL_TYPE_DOUBLE: return (a.real_value > b.real_value) - (a.real_value < b.real_value);
    case COL_TYPE_INT:
    case COL_TYPE_TIMESTAMP:
    case COL_TYPE_UNKNOWN: break;
    }
    // Int, timestamp and unknown columns all compare as 64-bit integers.
    return (a.int_value > b.int_value) - (a.int_value < b.int_value);
}

}  // namespace

void select_sort_key_from_text(ColumnType type, char* text, int64_t position, SortKey* out) {
    *out = SortKey{};
    out->position = position;
    // A null value sets only is_null and position; the other fields stay zero.
    if (is_json_null_token(text)) {
        out->is_null = 1;
        return;
    }
    strip_sql_or_json_quotes(text);
    switch (type) {
    case COL_TYPE_STRING: out->text = text; return;
    case COL_TYPE_BOOL:
        // Any other text, "false", "yes" and "0" among them, gives 0.
        out->bool_value = (strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0) ? 1 : 0;
        return;
    // Text that is not a number gives 0 here.
    case COL_TYPE_DOUBLE: out->real_value = strtold(text, nullptr); return;
    case COL_TYPE_INT:
    case COL_TYPE_TIMESTAMP:
    case COL_TYPE_UNKNOWN: break;
    }
    // strtol reads up to the first character that is not a digit, so "12.7" gives 12 and "abc"
    // gives 0.
    out->int_value = static_cast<int64_t>(strtol(text, nullptr, 10));
}

void select_sort_key_from_fields(ColumnType type, RowFields& fields, int f, int64_t position,
                                 std::string* scratch, SortKey* out) {
    const bool present = fields.present(f);
    // The direct parse serves only types that are stored unquoted and are not boolean; a value
    // that is not a plain number falls through to the text path below.
    if (present && !column_type_info(type).stored_quoted && !column_type_info(type).boolean) {
        const char* b;
        size_t len;
        fields.raw_span(f, &b, &len);
        const char* e = plain_trim_end(b, b + len);
        long double real = 0;
        long integer = 0;
        if (column_type_info(type).fractional ? plain_decimal(b, e, &real)
                                              : plain_int(b, e, &integer)) {
            *out = SortKey{};
            out->position = position;
            if (column_type_info(type).fractional)
                out->real_value = real;
            else
                out->int_value = static_cast<int64_t>(integer);
            return;
        }
    }
    // An absent member becomes the text null, so its key is null.
    scratch->assign(present ? fields.trimmed(f) : "null");
    select_sort_key_from_text(type, scratch->data(), position, out);
}

int select_sort_key_from_raw(ColumnType type, const char* raw, int64_t position, SortKey* out,
                             char* err, size_t errlen) {
    if (!out) return -1;
    *out = SortKey{};
    out->position = position;
    // A NULL raw value reads as the token null and gives a null key.
    char* copy = xstrdup(raw ? raw : "null");
    if (!copy) {
        set_err(err, errlen, "oom");
        return -1;
    }
    trim_ws(copy);
    select_sort_key_from_text(type, copy, position, out);
    // A string key keeps the copy as its own text, which select_sort_key_free releases later;
    // every other key frees the copy here.
    if (out->text != copy) free(copy);  // a string key owns its text
    return 0;
}

int select_sort_key_from_row_json(const char* row_json, const char* column, ColumnType type,
                                  int64_t position, SortKey* out, char* err, size_t errlen) {
    char* raw = nullptr;
    // A failed extraction reads as a missing member, so the key is null.
    if (json_extract_raw(row_json, column, &raw) != 0) raw = nullptr;
    int rc = select_sort_key_from_raw(type, raw, position, out, err, errlen);
    free(raw);
    return rc;
}

int select_sort_key_compare(const SortKey* a, const SortKey* b, ColumnType type, int desc) {
    bool an = !a || a->is_null, bn = !b || b->is_null;
    int c = 0;
    if (an && bn) {
        c = 0;
    } else if (an) {
        c = 1;
    } else if (bn) {
        c = -1;
    } else {
        c = sort_key_values_compare(*a, *b, type);
    }
    // The flip comes before the tie-break, so ties keep position order when descending too: two
    // keys of 5 at positions 0 and 1 give -1 in both directions.
    if (desc && c != 0) c = -c;
    if (c == 0) {
        int64_t pa = a ? a->position : 0, pb = b ? b->position : 0;
        c = (pa > pb) - (pa < pb);
    }
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void select_sort_key_free(SortKey* key) {
    if (!key) return;
    free(key->text);
    key->text = nullptr;
}

int select_sort_rows_by_order(const TableSchema* schema, const SelectQuery* query, SelectRow* rows,
                              int count, char* err, size_t errlen) {
    // With nothing to sort, the function returns 0 without looking up the column.
    if (!schema || !query || !rows || count < 2 || query->order_by[0] == '\0') return 0;
    int col = schema_get_col_ci(schema, query->order_by);
    if (col < 0) {
        set_err(err, errlen, "unknown ORDER BY column");
        return -1;
    }
    const ColumnType type = schema->columns[col].type;
    const char* name = schema->columns[col].name;
    const int desc = query->order_desc ? 1 : 0;
    // b is the second buffer of the merge passes; items are copied between a and b, so both hold
    // the same text pointers.
    std::vector<SortItem> a, b;
    std::vector<int32_t> target;
    SelectRow* tmp = nullptr;
    // Every merge pass writes all n items, so `a` always holds each key exactly
    // once: freeing the keys of `a` releases every text once.
    struct KeyGuard {
        std::vector<SortItem>& items;
        SelectRow*& tmp;
        // The guard frees the keys and the spare row on every return, the error returns included.
        ~KeyGuard() {
            free_items(items);
            delete tmp;
        }
    } guard{a, tmp};
    try {
        // resize value-initializes each SortKey, so a key not yet built has a null text and the
        // guard can free it.
        a.resize(static_cast<size_t>(count));
        b.resize(static_cast<size_t>(count));
        target.resize(static_cast<size_t>(count));
        // The spare row lives on the heap because SelectRow carries a 2048-byte key.
        tmp = new SelectRow;
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    // A key that fails makes the function return before any row is moved, so the rows are left
    // untouched.
    for (int i = 0; i < count; ++i) {
        a[i].row_index = i;
        if (select_sort_key_from_row_json(rows[i].row_json, name, type, i, &a[i].key, err,
                                          errlen) != 0)
            return -1;
    }
    SortItem* src = a.data();
    SortItem* dst = b.data();
    // After each pass src and dst swap, so src holds the latest merged order; with count 5 the
    // widths are 1, 2 and 4, and the loop stops after width 4.
    for (int width = 1; width < count; width *= 2) {
        merge_pass(src, dst, count, width, type, desc);
        SortItem* t = src;
        src = dst;
        dst = t;
        if (width > count / 2) break;  // keeps width * 2 from overflowing
    }
    // rows[k] becomes the old rows[src[k].row_index]; the permutation is applied
    // in place by following its cycles with one spare row.
    for (int k = 0; k < count; ++k) target[k] = src[k].row_index;
    // With target [2,0,1], k 0 saves rows[0], copies rows[2] to slot 0 and rows[1] to slot 2, then
    // puts the saved row in slot 1; each slot visited is marked -1, so every cycle is applied only
    // once.
    for (int k = 0; k < count; ++k) {
        if (target[k] < 0 || target[k] == k) continue;
        *tmp = rows[k];
        int cur = k;
        while (true) {
            int from = target[cur];
            target[cur] = -1;
            if (from == k) {
                rows[cur] = *tmp;
                break;
            }
            rows[cur] = rows[from];
            cur = from;
        }
    }
    return 0;
}
