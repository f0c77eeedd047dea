// Row versions: latest and snapshot reads, row validation with canonical
// typed values, primary-key extraction, column merge and value comparison.
#include "storage/maps/row_version.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/block_slabs.h"
#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "base/text_util.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/int_literal.h"
#include "storage/maps/row_shape.h"
#include "storage/maps/schema.h"

namespace {

// The size malloc gives a request of n bytes: a header word, rounded up to
// 16 bytes, 32 at least.
uint64_t alloc_charge(uint64_t n) {
    const uint64_t c = (n + sizeof(size_t) + 15) & ~uint64_t(15);
    return c < 32 ? 32 : c;
}

uint8_t* flags_in_block(VersionedRow* v) { return reinterpret_cast<uint8_t*>(v + 1); }
char* key_in_block(VersionedRow* v) { return reinterpret_cast<char*>(v + 1) + 1; }

// A heap block starts with its charge, one word before the header.
uint64_t* heap_charge_word(VersionedRow* v) { return reinterpret_cast<uint64_t*>(v) - 1; }

// The row text of a version held whole (inline or set apart); NULL in a
// tombstone and when the text is held compact.
const char* whole_text(const VersionedRow* v) {
    const uint8_t f = versioned_row_flags(v);
    if (f & (VROW_DELETED | VROW_COMPACT)) return nullptr;
    if (f & VROW_JSON_APART) return *versioned_row_apart_slot(v);
    return versioned_row_key(v) + versioned_row_key_len(v) + 1;
}

// How a version's row text is held: whole (jlen bytes and a NUL), compact
// (plan, when *compact), or none in a tombstone.
struct TextLayout {
    bool compact = false;
    uint64_t bytes = 0;  // bytes of the text in the block
    RowShapePlan plan;
};

void plan_layout(const char* key, size_t klen, const char* json, size_t jlen, TextLayout* out) {
    out->compact = false;
    out->bytes = json ? jlen + 1 : 0;
    if (json && row_shape_plan(key, klen, json, jlen, &out->plan) &&
        out->plan.compact_bytes < out->bytes) {
        out->compact = true;
        out->bytes = out->plan.compact_bytes;
    }
}

// A version's block from its header on: the header, the flags byte, the key
// and its NUL, the row text as it is held, with room at least for the
// aligned address of a row text set apart later (versioned_row_set_json,
// versioned_row_apart_slot), a tombstone's too. The header's size is a
// multiple of the pointer's alignment, and so is the block's address.
uint64_t block_bytes(size_t klen, uint64_t text) {
    static_assert(sizeof(VersionedRow) % alignof(char*) == 0, "header keeps pointer alignment");
    const uint64_t before_text = sizeof(VersionedRow) + 1 + klen + 1;
    const uint64_t pad = (alignof(char*) - before_text % alignof(char*)) % alignof(char*);
    if (text < pad + sizeof(char*)) text = pad + sizeof(char*);
    return before_text + text;
}

// The charge of a version's block of n bytes: its slab block, else its heap
// block with the charge word before it.
uint64_t block_charge(uint64_t n) {
    const size_t slab = slab_block_size(n);
    return slab ? slab : alloc_charge(n + sizeof(uint64_t));
}

}  // namespace

uint64_t versioned_row_mem_size(const char* key, const char* json) {
    if (!key) key = "";
    const size_t klen = strlen(key);
    TextLayout layout;
    plan_layout(key, klen, json, json ? strlen(json) : 0, &layout);
    return block_charge(block_bytes(klen, layout.bytes));
}

uint64_t versioned_row_charge(const VersionedRow* v) {
    const uint8_t f = versioned_row_flags(v);
    uint64_t charge = (f & VROW_IN_SLAB) ? slab_block_size_of(v)
                                         : *heap_charge_word(const_cast<VersionedRow*>(v));
    if ((f & VROW_JSON_APART) && !(f & VROW_DELETED))
        charge += alloc_charge(strlen(whole_text(v)) + 1);
    return charge;
}

VersionedRow* versioned_row_new(uint64_t seq, const char* key, const char* json, int deleted) {
    if (!key) key = "";
    return versioned_row_new_n(seq, key, strlen(key), json, json ? strlen(json) : 0, deleted);
}

VersionedRow* versioned_row_new_n(uint64_t seq, const char* key, size_t klen, const char* json,
                                  size_t jlen, int deleted) {
    if (deleted) json = nullptr;
    TextLayout layout;
    plan_layout(key, klen, json, jlen, &layout);
    const uint64_t bytes = block_bytes(klen, layout.bytes);
    const uint64_t charge = block_charge(bytes);
    if (charge > UINT32_MAX) return nullptr;
    const bool in_slab = slab_block_size(bytes) != 0;
    VersionedRow* r;
    if (in_slab) {
        r = static_cast<VersionedRow*>(slab_block_alloc(bytes));
        if (!r) return nullptr;
    } else {
        auto* word = static_cast<uint64_t*>(malloc(sizeof(uint64_t) + bytes));
        if (!word) return nullptr;
        *word = charge;
        r = reinterpret_cast<VersionedRow*>(word + 1);
    }
    r->seq = seq;
    r->next = nullptr;
    uint8_t f = (deleted || !json ? VROW_DELETED : 0) | (layout.compact ? VROW_COMPACT : 0) |
                (in_slab ? VROW_IN_SLAB : 0);
    f |= (uint8_t)((klen < VROW_KEY_LEN_LONG ? klen : VROW_KEY_LEN_LONG) << VROW_KEY_LEN_SHIFT);
    *flags_in_block(r) = f;
    char* k = key_in_block(r);
    memcpy(k, key, klen);
    k[klen] = '\0';
    if (layout.compact) {
        row_shape_write_compact(layout.plan, json, k + klen + 1);
    } else if (json) {
        memcpy(k + klen + 1, json, jlen);
        k[klen + 1 + jlen] = '\0';
    }
    return r;
}

void versioned_row_free(VersionedRow* row) {
    if (!row) return;
    const uint8_t f = versioned_row_flags(row);
    if (f & VROW_JSON_APART) free(*versioned_row_apart_slot(row));
    if (f & VROW_IN_SLAB)
        slab_block_free(row);
    else
        free(heap_charge_word(row));
}

void versioned_row_set_json(VersionedRow* row, char* json) {
    if (!row) return;
    uint8_t* f = flags_in_block(row);
    if (*f & VROW_JSON_APART) free(*versioned_row_apart_slot(row));
    *versioned_row_apart_slot(row) = json;
    *f = (uint8_t)((*f & ~(VROW_DELETED | VROW_COMPACT)) | VROW_JSON_APART |
                   (json ? 0 : VROW_DELETED));
}

// ---- reading row texts ---------------------------------------------------------

namespace {

// The text of a version held compact: its length (its NUL not counted), and
// write() puts it and a NUL at out.
struct CompactText {
    const char* key;
    size_t klen;
    const char* compact;
    size_t len;

    explicit CompactText(const VersionedRow* v)
        : key(versioned_row_key(v)),
          klen(versioned_row_key_len(v)),
          compact(key + klen + 1),
          len(row_shape_text_len(klen, compact)) {}
    void write(char* out, RowShapeSpans* spans = nullptr) const {
        row_shape_write_text(key, klen, compact, out, spans);
    }
};

}  // namespace

const char* versioned_row_text(const VersionedRow* v, std::string* room) noexcept {
    return versioned_row_text_shaped(v, room, nullptr);
}

const char* versioned_row_text_shaped(const VersionedRow* v, std::string* room,
                                      RowShapeSpans* spans) noexcept {
    if (!versioned_row_held_compact(v)) return whole_text(v);
    const CompactText t(v);
    // The room only grows: a text shorter than the last one is written over
    // its start, NUL included, without the room being cut to it.
    if (room->size() <= t.len) {
        try {
            room->resize(t.len + 1);
        } catch (...) {
            return nullptr;
        }
    }
    t.write(room->data(), spans);
    return room->data();
}

int versioned_row_append_text(const VersionedRow* v, std::string* out) noexcept {
    if (!versioned_row_live(v)) return -1;
    try {
        if (!versioned_row_held_compact(v)) {
            out->append(whole_text(v));
            return 0;
        }
        const CompactText t(v);
        const size_t at = out->size();
        out->resize(at + t.len);
        t.write(out->data() + at);
    } catch (...) {
        return -1;
    }
    return 0;
}

char* versioned_row_text_dup(const VersionedRow* v) noexcept {
    if (!versioned_row_live(v)) return nullptr;
    if (!versioned_row_held_compact(v)) return strdup(whole_text(v));
    const CompactText t(v);
    char* out = static_cast<char*>(malloc(t.len + 1));
    if (out) t.write(out);
    return out;
}

char* RowTextKeep::room_for(size_t n) noexcept {
    if (n > left_) {
        const size_t chunk = n > (size_t(64) << 10) ? n : (size_t(64) << 10);
        try {
            chunks_.emplace_back(new char[chunk]);
        } catch (...) {
            return nullptr;
        }
        at_ = chunks_.back().get();
        left_ = chunk;
        bytes_ += chunk;
    }
    char* out = at_;
    at_ += n;
    left_ -= n;
    return out;
}

const char* RowTextKeep::text(const VersionedRow* v) noexcept {
    if (!versioned_row_held_compact(v)) return whole_text(v);
    const CompactText t(v);
    char* out = room_for(t.len + 1);
    if (out) t.write(out);
    return out;
}

const char* RowTextKeep::text(const VersionedRow* v, const char* written) noexcept {
    if (!versioned_row_held_compact(v)) return whole_text(v);
    const size_t n = strlen(written) + 1;
    char* out = room_for(n);
    if (out) memcpy(out, written, n);
    return out;
}

void RowTextKeep::clear() noexcept {
    chunks_.clear();
    at_ = nullptr;
    left_ = 0;
    bytes_ = 0;
}

// ---- row validation ---------------------------------------------------------

namespace {

// Where a member's raw value lies in the row text: the same first occurrence
// json_extract_raw reads.
bool find_member_value(const char* json, const char* name, const char** start, const char** end) {
    const char* p = json_member_value(json, name);
    if (!p) return false;
    const char* e = scan_json_value_end(p);
    if (!e) return false;
    while (e > p && isspace((unsigned char)e[-1])) --e;  // a scalar keeps trailing blanks
    *start = p;
    *end = e;
    return true;
}

// Canonical integer text (plain decimal, no sign for zero, no leading zeros);
// accepts what strtol base 10 reads in full.  Out-of-range values are refused.
bool canonical_int(const std::string& v, std::string& out) {
    if (v.empty()) return false;
    const char* s = v.c_str();
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(s, &end, 10);
    if (end == s || errno == ERANGE) return false;
    while (*end && isspace((unsigned char)*end)) ++end;
    if (*end) return false;
    out = std::to_string(n);
    return true;
}

// Canonical JSON number for a double column: decimal mantissa with optional
// fraction and exponent; '+', leading zeros, a bare '.' edge are normalised.
// Hex, inf, nan and values that overflow to infinity are refused.
bool canonical_double(const std::string& v, std::string& out) {
    size_t i = 0, n = v.size();
    std::string sign;
    if (i < n && (v[i] == '+' || v[i] == '-')) {
        if (v[i] == '-') sign = "-";
        ++i;
    }
    size_t int_start = i;
    while (i < n && isdigit((unsigned char)v[i])) ++i;
    std::string ipart = v.substr(int_start, i - int_start);
    std::string fpart;
    if (i < n && v[i] == '.') {
        ++i;
        size_t fs = i;
        while (i < n && isdigit((unsigned char)v[i])) ++i;
        fpart = v.substr(fs, i - fs);
    }
    if (ipart.empty() && fpart.empty()) return false;
    std::string exp;
    if (i < n && (v[i] == 'e' || v[i] == 'E')) {
        size_t es = i++;
        if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
        size_t ds = i;
        while (i < n && isdigit((unsigned char)v[i])) ++i;
        if (i == ds) return false;
        exp = v.substr(es, i - es);
    }
    if (i != n) return false;
    errno = 0;
    double d = strtod(v.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    size_t z = 0;
    while (z + 1 < ipart.size() && ipart[z] == '0') ++z;
    ipart = ipart.substr(z);
    if (ipart.empty()) ipart = "0";
    out = sign + ipart;
    if (!fpart.empty()) out += "." + fpart;
    out += exp;
    return true;
}

}  // namespace

bool schema_canonical_value(ColumnType type, const std::string& v, std::string* canon) {
    switch (type) {
    case COL_TYPE_STRING:
        *canon = v;
        return !v.empty() && v[0] == '"' && scan_json_string_end(v.c_str()) == v.c_str() + v.size();
    case COL_TYPE_BOOL:
        if (!strcasecmp(v.c_str(), "true") || v == "1") {
            *canon = "true";
            return true;
        }
        if (!strcasecmp(v.c_str(), "false") || v == "0") {
            *canon = "false";
            return true;
        }
        return false;
    case COL_TYPE_DOUBLE: return canonical_double(v, *canon);
    case COL_TYPE_INT:
    case COL_TYPE_TIMESTAMP:
    case COL_TYPE_UNKNOWN: break;
    }
    return canonical_int(v, *canon);
}

namespace {

struct Splice {
    size_t start, end;
    std::string text;
};

// Shared by validation and canonicalisation: checks every column and collects
// the replacements that make typed values canonical.
int check_row(const TableSchema* schema, const char* row, std::vector<Splice>* splices, char* err,
              size_t errlen) {
    if (!schema || !row) {
        set_err(err, errlen, "missing primary key");
        return -1;
    }
    const TableSchema& s = *schema;
    for (int i = 0; i < s.column_count && i < KYREL_MAX_COLUMNS; ++i) {
        const ColumnDef& c = s.columns[i];
        const char *vs = nullptr, *ve = nullptr;
        if (!find_member_value(row, c.name, &vs, &ve)) {
            if (c.is_primary_key) {
                set_err(err, errlen, "missing primary key");
                return -1;
            }
            continue;
        }
        std::string v(vs, (size_t)(ve - vs));
        std::string canon;
        if (!schema_canonical_value(c.type, v, &canon)) {
            set_errf(err, errlen, "bad value type for column '%s'", c.name);
            return -1;
        }
        if (splices && canon != v)
            splices->push_back({(size_t)(vs - row), (size_t)(ve - row), canon});
    }
    return 0;
}

}  // namespace

int schema_validate_row_with_schema(const TableSchema* schema, const char* row_json, char* err,
                                    size_t errlen) {
    return check_row(schema, row_json, nullptr, err, errlen);
}

int schema_canonicalize_row_with_schema(const TableSchema* schema, const char* row_json,
                                        char** out_row, char* err, size_t errlen) {
    if (out_row) *out_row = nullptr;
    std::vector<Splice> splices;
    if (check_row(schema, row_json, &splices, err, errlen) != 0) return -1;
    std::sort(splices.begin(), splices.end(),
              [](const Splice& a, const Splice& b) { return a.start < b.start; });
    std::string out;
    size_t pos = 0, len = strlen(row_json);
    for (const Splice& sp : splices) {
        if (sp.start < pos) continue;  // spans of scalars never overlap; be safe
        out.append(row_json + pos, sp.start - pos);
        out += sp.text;
        pos = sp.end;
    }
    out.append(row_json + pos, len - pos);
    if (!out_row) return 0;
    *out_row = xstrdup(out.c_str());
    if (!*out_row) return set_oom(err, errlen);
    return 0;
}

namespace {

// Shortest decimal text that reads back as d (-0 reads as 0).
std::string shortest_double(double d) {
    if (d == 0) return "0";
    char buf[64];
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
        snprintf(buf, sizeof buf, "%.0f", d);
        return buf;
    }
    for (int prec = 1; prec <= 17; ++prec) {
        snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (strtod(buf, nullptr) == d) break;
    }
    return buf;
}

// The JSON string that spans all of raw, decoded; false when raw is not one
// (json_is_one_string: an escape JSON does not know would let two texts
// decode alike).
bool decode_json_string(const std::string& raw, std::string* out) {
    if (!json_is_one_string(raw.c_str())) return false;
    std::string inner = raw.substr(1, raw.size() - 2);
    char* d = json_unescape_fragment(inner.c_str());
    if (!d) return false;
    out->assign(d);
    free(d);
    return true;
}

}  // namespace

int pk_key_form(int type, const char* text, PkKeySource source, std::string* key) {
    if (!text || !key) return -1;
    std::string v(text);
    trim_ws(v.data());
    v.resize(strlen(v.c_str()));
    std::string decoded;
    switch (source) {
    case PK_FROM_ROW_VALUE:
        if (column_type_info(type).stored_quoted) {
            // A stored key is the exact decoded text of its JSON string.
            if (!decode_json_string(v, &decoded)) return -1;
        } else {
            decoded = v;
        }
        break;
    case PK_FROM_LITERAL:
        if (is_json_null_token(v.c_str())) return -1;
        strip_sql_or_json_quotes(v.data());
        decoded.assign(v.c_str());
        break;
    }
    try {
        switch (static_cast<ColumnType>(type)) {
        case COL_TYPE_STRING: *key = decoded; return 0;
        case COL_TYPE_BOOL:
            if (!strcasecmp(decoded.c_str(), "true") || decoded == "1") {
                *key = "true";
                return 0;
            }
            if (!strcasecmp(decoded.c_str(), "false") || decoded == "0") {
                *key = "false";
                return 0;
            }
            return -1;
        case COL_TYPE_DOUBLE: {
            std::string canon;
            if (!canonical_double(decoded, canon)) return -1;
            *key = shortest_double(strtod(canon.c_str(), nullptr));
            return 0;
        }
        case COL_TYPE_INT:
        case COL_TYPE_TIMESTAMP:
        case COL_TYPE_UNKNOWN: break;
        }
        if (source == PK_FROM_LITERAL) {
            // A literal addresses the key equal to its exact value: 1e3 and
            // 1000.0 the key 1000, 1000.5 none.
            IntLiteral v;
            const char* op = nullptr;
            int64_t n = 0;
            if (!int_literal_parse(decoded.c_str(), decoded.c_str() + decoded.size(), &v) ||
                int_literal_condition("=", v, &op, &n) != INT_COND_SOME)
                return -1;
            *key = std::to_string(n);
            return 0;
        }
        return canonical_int(decoded, *key) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int schema_row_pk_value(const TableSchema* schema, const char* row_json, std::string* key,
                        char* err, size_t errlen) {
    key->clear();
    if (!schema || !schema->primary_key[0]) {
        set_err(err, errlen, "table has no primary key");
        return -1;
    }
    char* raw = nullptr;
    if (!row_json || json_extract_raw(row_json, schema->primary_key, &raw) != 0 || !raw) {
        set_err(err, errlen, "missing primary key value");
        return -1;
    }
    CStr hold(raw);
    const int c = schema_get_col(schema, schema->primary_key);
    const ColumnType type = c >= 0 ? schema->columns[c].type : COL_TYPE_STRING;
    if (pk_key_form(type, raw, PK_FROM_ROW_VALUE, key) != 0) {
        if (err && errlen)
            set_errf(err, errlen, "bad value type for column '%s'", schema->primary_key);
        return -1;
    }
    return 0;
}

int schema_pk_value_text(const TableSchema* schema, const char* row_json, char* out,
                         size_t capacity, char* err, size_t errlen) {
    if (out && capacity) out[0] = '\0';
    std::string key;
    if (schema_row_pk_value(schema, row_json, &key, err, errlen) != 0) return -1;
    if (out && capacity) {
        size_t k = key.size() < capacity - 1 ? key.size() : capacity - 1;
        memcpy(out, key.data(), k);
        out[k] = '\0';
    }
    return 0;
}

int json_object_upsert(const TableSchema* schema, const char* row_json, const char* const* names,
                       const char* const* values, int count, char** out_row) {
    if (out_row) *out_row = nullptr;
    if (!schema || !out_row) return -1;
    std::string out = "{";
    out.reserve(4096);
    bool first = true;
    for (int i = 0; i < schema->column_count && i < KYREL_MAX_COLUMNS; ++i) {
        const char* col = schema->columns[i].name;
        std::string val;
        bool have = false;
        for (int j = 0; j < count && names && values; ++j) {
            if (names[j] && values[j] && strcmp(names[j], col) == 0) {
                val = values[j];
                have = true;
                break;
            }
        }
        if (!have && row_json) {
            char* raw = nullptr;
            if (json_extract_raw(row_json, col, &raw) == 0 && raw) {
                val = raw;
                have = true;
            }
            free(raw);
        }
        if (!have) continue;
        json_append_raw_member(&out, &first, col, val);
    }
    out += "}";
    *out_row = xstrdup(out.c_str());
    return *out_row ? 0 : -1;
}

// ---- escapes and comparison -------------------------------------------------

namespace {

// The integer-column order of two trimmed, unquoted texts: by their exact
// numbers; a text that is no number before every number. *numbers tells
// whether both were numbers.
int integer_order(const char* x, const char* y, bool* numbers) {
    IntLiteral a, b;
    const bool na = int_literal_parse(x, x + strlen(x), &a);
    const bool nb = int_literal_parse(y, y + strlen(y), &b);
    *numbers = na && nb;
    if (na != nb) return na ? 1 : -1;
    return na ? int_literal_order(a, b) : 0;
}

// The comparison of two non-null values: negative, 0 or positive, and
// whether it is one an operator may hold on (false for an integer column's
// text that is no number).
int compare_present(int type, const char* a, const char* b, bool* comparable) {
    *comparable = true;
    std::string sa(a), sb(b);
    strip_sql_or_json_quotes(sa.data());
    strip_sql_or_json_quotes(sb.data());
    const char *x = sa.c_str(), *y = sb.c_str();
    switch (static_cast<ColumnType>(type)) {
    case COL_TYPE_STRING: return strcmp(x, y);
    case COL_TYPE_BOOL: {
        int tx = (!strcasecmp(x, "true") || !strcmp(x, "1")) ? 1 : 0;
        int ty = (!strcasecmp(y, "true") || !strcmp(y, "1")) ? 1 : 0;
        return tx < ty ? -1 : (tx > ty ? 1 : 0);
    }
    case COL_TYPE_DOUBLE: {
        double dx = strtod(x, nullptr), dy = strtod(y, nullptr);
        if (std::isnan(dx) || std::isnan(dy)) return 0;
        return dx < dy ? -1 : (dx > dy ? 1 : 0);
    }
    case COL_TYPE_INT:
    case COL_TYPE_TIMESTAMP:
    case COL_TYPE_UNKNOWN: break;
    }
    return integer_order(x, y, comparable);
}

}  // namespace

int compare_json_values(int type, const char* a, const char* b) {
    bool an = is_json_null_token(a), bn = is_json_null_token(b);
    if (an && bn) return 0;
    if (an) return 1;
    if (bn) return -1;
    bool comparable;
    return compare_present(type, a, b, &comparable);
}

int eval_compare(int type, const char* a, const char* op, const char* b) {
    if (!op || is_json_null_token(a) || is_json_null_token(b)) return 0;
    bool comparable;
    int c = compare_present(type, a, b, &comparable);
    if (!comparable) return 0;
    if (!strcmp(op, "=")) return c == 0;
    if (!strcmp(op, "!=") || !strcmp(op, "<>")) return c != 0;
    if (!strcmp(op, "<")) return c < 0;
    if (!strcmp(op, "<=")) return c <= 0;
    if (!strcmp(op, ">")) return c > 0;
    if (!strcmp(op, ">=")) return c >= 0;
    return 0;
}
