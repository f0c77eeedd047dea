// JsonBuf growth, the reply limit and the small append helpers shared by
// every reply builder of the query engine.
#include "query/json_buf.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/config.h"
#include "base/err.h"
#include "base/json_text.h"
#include "query/work_memory.h"

// Within the reply limit the size still goes to reply_memory_report, which can refuse it against
// the memory limit; the refusal shows the limit in whole MiB, the byte limit shifted down by 20
// bits.
int reply_size_check(uint64_t bytes, char* err, size_t errlen) {
    if (bytes <= g_cfg.max_reply_bytes) return reply_memory_report(bytes, err, errlen);
    set_errf(err, errlen, "reply too large (limit %llu MiB): narrow the query or use a cursor",
             static_cast<unsigned long long>(g_cfg.max_reply_bytes >> 20));
    return -1;
}

int ensure_json_buf_capacity(char** data, uint64_t* capacity, uint64_t needed, char* err,
                             size_t errlen) {
    if (!data || !capacity) return -1;
    // A buffer that is already large enough returns at once, without touching the reply limit or
    // the memory accounting.
    if (*data && *capacity >= needed) return 0;
    // needed counts the NUL after the text.
    if (needed > 0 && reply_size_check(needed - 1, err, errlen) != 0) return -1;
    uint64_t cap = *capacity ? *capacity : JSON_BUF_INITIAL;
    // Doubling starts from the current capacity: with 8192 and needed 20000, cap goes to 16384 and
    // then to 32768.
    while (cap < needed) {
        if (cap > UINT64_MAX / 2) {
            set_err(err, errlen, "oom");
            return -1;
        }
        cap *= 2;
    }
    // Doubling stops at the reply limit: no reply buffer grows past it.
    if (cap > g_cfg.max_reply_bytes + 1) cap = g_cfg.max_reply_bytes + 1;
    if (cap > SIZE_MAX) {
        set_err(err, errlen, "oom");
        return -1;
    }
    // Only bytes already charged count here: a buffer without data has none, so its whole new
    // capacity is charged.
    const uint64_t had = *data ? *capacity : 0;
    // The growth is charged before realloc and refunded if realloc fails, so the accounting
    // follows the memory actually held.
    if (cap > had && reply_memory_grow(cap - had, err, errlen) != 0) return -1;
    char* grown = static_cast<char*>(std::realloc(*data, static_cast<size_t>(cap)));
    if (!grown) {
        if (cap > had) reply_memory_shrink(cap - had);
        set_err(err, errlen, "oom");
        return -1;
    }
    // A fresh buffer gets the empty text, so a later append finds its terminator.
    if (!*data) grown[0] = '\0';
    *data = grown;
    *capacity = cap;
    return 0;
}

int json_buf_init(char** data, uint64_t* capacity, uint64_t* length, uint64_t initial, char* err,
                  size_t errlen) {
    if (!data || !capacity || !length) return -1;
    if (initial == 0) initial = JSON_BUF_INITIAL;
    // The initial size is charged before malloc and refunded if malloc fails; it is not checked
    // against the reply limit as growth is.
    if (reply_memory_grow(initial, err, errlen) != 0) return -1;
    char* p = static_cast<char*>(std::malloc(static_cast<size_t>(initial)));
    if (!p) {
        reply_memory_shrink(initial);
        set_err(err, errlen, "oom");
        return -1;
    }
    p[0] = '\0';
    *data = p;
    *capacity = initial;
    *length = 0;
    return 0;
}

int json_buf_append(char** data, uint64_t* capacity, uint64_t* length, const char* text, size_t n,
                    char* err, size_t errlen) {
    if (!data || !capacity || !length) return -1;
    if (!text) n = 0;
    // The +1 keeps room for the terminator, which is rewritten even when n is 0.
    if (ensure_json_buf_capacity(data, capacity, *length + n + 1, err, errlen) != 0) return -1;
    if (n) std::memcpy(*data + *length, text, n);
    *length += n;
    (*data)[*length] = '\0';
    return 0;
}

int json_buf_append_str(char** data, uint64_t* capacity, uint64_t* length, const char* text,
                        char* err, size_t errlen) {
    return json_buf_append(data, capacity, length, text, text ? std::strlen(text) : 0, err, errlen);
}

int append_json_key_raw(char** data, uint64_t* capacity, uint64_t* length, int* first,
                        const char* key, const char* raw, char* err, size_t errlen) {
    if (!data || !capacity || !length) return -1;
    char* esc = json_escape_string(key ? key : "");
    if (!esc) {
        set_err(err, errlen, "oom");
        return -1;
    }
    const char* value = raw ? raw : "null";
    size_t klen = std::strlen(esc);
    size_t vlen = std::strlen(value);
    // The 10 spare bytes cover the comma, the two quotes, the colon and the terminator, five in
    // all, with room left over.
    int rc = ensure_json_buf_capacity(data, capacity, *length + klen + vlen + 10, err, errlen);
    if (rc == 0) {
        char* out = *data + *length;
        size_t pos = 0;
        // Without a first flag, every member is preceded by a comma.
        if (!(first && *first)) out[pos++] = ',';
        if (first) *first = 0;
        out[pos++] = '"';
        std::memcpy(out + pos, esc, klen);
        pos += klen;
        out[pos++] = '"';
        out[pos++] = ':';
        std::memcpy(out + pos, value, vlen);
        pos += vlen;
        out[pos] = '\0';
        *length += pos;
    }
    // The escaped key is freed on success and on failure alike.
    std::free(esc);
    return rc;
}

int append_raw_row_json_to_result(char** data, uint64_t* capacity, uint64_t* length, int* row_count,
                                  const char* row_json, char* err, size_t errlen) {
    if (!data || !capacity || !length) return -1;
    if (!row_json) return 0;
    size_t rlen = std::strlen(row_json);
    // The 4 spare bytes cover the comma and the terminator.
    if (ensure_json_buf_capacity(data, capacity, *length + rlen + 4, err, errlen) != 0) return -1;
    char* out = *data + *length;
    size_t pos = 0;
    if (row_count && *row_count > 0) out[pos++] = ',';
    std::memcpy(out + pos, row_json, rlen);
    pos += rlen;
    out[pos] = '\0';
    *length += pos;
    if (row_count) *row_count += 1;
    return 0;
}

void json_buf_free(JsonBuf* b) {
    if (!b) return;
    // Capacity is refunded only when text is held, which matches what ensure_json_buf_capacity and
    // json_buf_init charged.
    if (b->data) reply_memory_shrink(b->capacity);
    std::free(b->data);
    b->data = nullptr;
    b->capacity = 0;
    b->length = 0;
}

bool format_reply_number(long double value, char* buf, size_t cap) {
    if (!buf || cap == 0) return false;
    buf[0] = '\0';
    // A long double beyond the largest double would overflow when read back as a double, so it is
    // refused just like infinity and NaN.
    if (!std::isfinite(value) || fabsl(value) > static_cast<long double>(DBL_MAX)) return false;
    snprintf(buf, cap, "%.15Lg", value);
    if (!std::isfinite(strtod(buf, nullptr))) snprintf(buf, cap, "%.17Lg", value);
    return true;
}

void free_select_rows(SelectRow* rows, int count) {
    if (!rows) return;
    // Only the first count rows are freed; the array's spare capacity holds no text.
    for (int i = 0; i < count; ++i) std::free(rows[i].row_json);
    std::free(rows);
}
