// Row shapes: the registry of shapes, and the reading and writing of compact
// row texts (storage/maps/row_shape.h has the form).
#include "storage/maps/row_shape.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "thread_annotations.h"

namespace {

// A registered shape. Never freed: a version names its shape by number for
// as long as it lives, and shapes are few.
struct RowShape {
    unsigned members = 0;
    unsigned key_member = ROW_SHAPE_NONE;
    // The text between the values: piece i comes before value i, piece
    // `members` after the last; pieces[off[i], off[i + 1]) is piece i.
    std::string pieces;
    std::vector<uint32_t> off;
    // Member i's name is pieces[name_at[i], name_at[i] + name_len[i]), and
    // its value in the text starts quote[i] (1 for a string) bytes before
    // the value's stored bytes.
    std::vector<uint32_t> name_at, name_len;
    std::vector<uint8_t> quote;
};

// What names a shape: for each member, 's' for a string or 'v' for another
// value ('S' and 'V' for the key member), the name, then '"' (which no name
// holds).
using ShapeIdentity = std::string;

std::atomic<const RowShape*> g_row_shapes[ROW_SHAPES_MAX];

struct ShapeRegistry {
    KyMutex mu;
    std::unordered_map<ShapeIdentity, uint16_t> numbers GUARDED_BY(mu);
    size_t bytes GUARDED_BY(mu) = 0;
    std::atomic<unsigned> count{0};
    std::atomic<uint64_t> refused{0};  // new shapes turned away: the registry was full
};
ShapeRegistry& registry() {
    static ShapeRegistry* r = new ShapeRegistry;  // outlives every thread that writes rows
    return *r;
}

struct Member {
    uint32_t name_at, name_len;
    uint32_t value_at, value_len;  // a string's text between its quotes
    bool string;
};

// The bytes a value other than a string may hold in a compact text: those of
// numbers, true, false and null. A value's text then ends exactly where a
// reader of JSON text ends it (at its ',' or '}').
bool token_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '+' || c == '-';
}

// Splits json[0..jlen) into its members, or false when the text has no
// compact form (row_shape.h says which texts have one).
bool split_members(const char* json, size_t jlen, Member* m, unsigned* count) {
    if (jlen < 2 || jlen > UINT32_MAX || json[0] != '{' || json[jlen - 1] != '}') return false;
    size_t i = 1;
    unsigned n = 0;
    for (;;) {
        if (n == ROW_SHAPE_MEMBERS_MAX || i >= jlen || json[i] != '"') return false;
        const size_t name_at = ++i;
        while (i < jlen && json[i] != '"' && json[i] != '\\') ++i;
        if (i + 1 >= jlen || json[i] != '"' || json[i + 1] != ':') return false;
        Member& cur = m[n++];
        cur.name_at = (uint32_t)name_at;
        cur.name_len = (uint32_t)(i - name_at);
        i += 2;
        if (i >= jlen) return false;
        if (json[i] == '"') {
            const size_t at = ++i;
            while (i < jlen && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
            if (i >= jlen) return false;
            cur.value_at = (uint32_t)at;
            cur.value_len = (uint32_t)(i - at);
            cur.string = true;
            ++i;
        } else {
            const size_t at = i;
            while (i < jlen && json[i] != ',' && json[i] != '}') {
                if (!token_byte(json[i])) return false;
                ++i;
            }
            if (i == at || i >= jlen) return false;
            cur.value_at = (uint32_t)at;
            cur.value_len = (uint32_t)(i - at);
            cur.string = false;
        }
        if (i >= jlen) return false;
        if (json[i] == '}') {
            if (i + 1 != jlen) return false;
            *count = n;
            return true;
        }
        if (json[i] != ',') return false;  // a string followed by anything else
        ++i;
    }
}

void identity_of(const char* json, const Member* m, unsigned n, unsigned key_member,
                 ShapeIdentity* out) {
    out->clear();
    for (unsigned i = 0; i < n; i++) {
        if (i == key_member)
            out->push_back(m[i].string ? 'S' : 'V');
        else
            out->push_back(m[i].string ? 's' : 'v');
        out->append(json + m[i].name_at, m[i].name_len);
        out->push_back('"');
    }
}

RowShape* shape_from(const char* json, const Member* m, unsigned n, unsigned key_member) {
    auto* s = new RowShape;
    s->members = n;
    s->key_member = key_member;
    s->off.reserve(n + 2);
    for (unsigned i = 0; i < n; i++) {
        s->off.push_back((uint32_t)s->pieces.size());
        if (i > 0 && m[i - 1].string) s->pieces.push_back('"');
        s->pieces.push_back(i == 0 ? '{' : ',');
        s->pieces.push_back('"');
        s->name_at.push_back((uint32_t)s->pieces.size());
        s->name_len.push_back(m[i].name_len);
        s->quote.push_back(m[i].string ? 1 : 0);
        s->pieces.append(json + m[i].name_at, m[i].name_len);
        s->pieces.append("\":");
        if (m[i].string) s->pieces.push_back('"');
    }
    s->off.push_back((uint32_t)s->pieces.size());
    if (m[n - 1].string) s->pieces.push_back('"');
    s->pieces.push_back('}');
    s->off.push_back((uint32_t)s->pieces.size());
    return s;
}

// The number of the shape with this identity, registered now if it is new;
// -1 when the registry is full (or memory ran out).
int shape_number(const ShapeIdentity& id, const char* json, const Member* m, unsigned n,
                 unsigned key_member) {
    ShapeRegistry& r = registry();
    try {
        KyMutexLock lock(r.mu);
        auto it = r.numbers.find(id);
        if (it != r.numbers.end()) return it->second;
        const unsigned count = r.count.load(std::memory_order_relaxed);
        if (count >= ROW_SHAPES_MAX || r.bytes + id.size() > ROW_SHAPE_BYTES_MAX) {
            r.refused.fetch_add(1, std::memory_order_relaxed);
            return -1;
        }
        std::unique_ptr<RowShape> shape(shape_from(json, m, n, key_member));
        r.numbers.emplace(id, (uint16_t)count);
        g_row_shapes[count].store(shape.release(), std::memory_order_release);
        r.bytes += id.size();
        r.count.store(count + 1, std::memory_order_release);
        return (int)count;
    } catch (...) {
        return -1;
    }
}

// Each thread remembers the last few shapes it met (and shapes the registry
// refused, as -1), so that a run of rows of one table finds its shape
// without the registry's lock.
struct ShapeCache {
    static constexpr unsigned kWays = 8;
    static constexpr int kEmpty = -2;
    ShapeIdentity id[kWays];
    int number[kWays] = {kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty};
    unsigned next = 0;
    ShapeIdentity scratch;
};
thread_local ShapeCache t_shapes;

int cached_shape_number(const char* json, const Member* m, unsigned n, unsigned key_member) {
    ShapeCache& c = t_shapes;
    try {
        identity_of(json, m, n, key_member, &c.scratch);
    } catch (...) {
        return -1;
    }
    for (unsigned w = 0; w < ShapeCache::kWays; w++)
        if (c.number[w] != ShapeCache::kEmpty && c.id[w] == c.scratch) return c.number[w];
    const int number = c.scratch.size() > ROW_SHAPE_ONE_MAX
                           ? -1
                           : shape_number(c.scratch, json, m, n, key_member);
    const unsigned w = c.next++ % ShapeCache::kWays;
    try {
        c.id[w] = c.scratch;
        c.number[w] = number;
    } catch (...) {
        c.number[w] = ShapeCache::kEmpty;
    }
    return number;
}

unsigned varint_bytes(uint32_t v) {
    unsigned n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

char* put_varint(char* out, uint32_t v) {
    while (v >= 0x80) {
        *out++ = (char)(0x80 | (v & 0x7F));
        v >>= 7;
    }
    *out++ = (char)v;
    return out;
}

const char* get_varint(const char* in, uint32_t* v) {
    uint32_t r = 0;
    unsigned shift = 0;
    for (;;) {
        const uint8_t b = (uint8_t)*in++;
        r |= (uint32_t)(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
        shift += 7;
    }
    *v = r;
    return in;
}

// Copies n bytes and moves out past them. The pieces and values of a row
// are mostly a few bytes long: those are copied in two overlapping words
// rather than by a call.
inline void put_bytes(char*& out, const char* in, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t a, b;
        memcpy(&a, in, 8);
        memcpy(&b, in + n - 8, 8);
        memcpy(out, &a, 8);
        memcpy(out + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t a, b;
        memcpy(&a, in, 4);
        memcpy(&b, in + n - 4, 4);
        memcpy(out, &a, 4);
        memcpy(out + n - 4, &b, 4);
    } else if (n > 0 && n < 4) {
        out[0] = in[0];
        out[n / 2] = in[n / 2];
        out[n - 1] = in[n - 1];
    } else if (n > 16) {
        memcpy(out, in, n);
    }
    out += n;
}

const RowShape* shape_of(const char* compact) {
    const unsigned number = (uint8_t)compact[0] | (unsigned)(uint8_t)compact[1] << 8;
    return g_row_shapes[number].load(std::memory_order_acquire);
}

}  // namespace

int row_shape_plan(const char* key, size_t klen, const char* json, size_t jlen,
                   RowShapePlan* plan) {
    Member m[ROW_SHAPE_MEMBERS_MAX];
    unsigned n = 0;
    if (!split_members(json, jlen, m, &n)) return 0;
    unsigned key_member = ROW_SHAPE_NONE;
    for (unsigned i = 0; i < n; i++)
        if (m[i].value_len == klen && memcmp(json + m[i].value_at, key, klen) == 0) {
            key_member = i;
            break;
        }
    const int number = cached_shape_number(json, m, n, key_member);
    if (number < 0) return 0;
    plan->shape = (uint16_t)number;
    plan->values = 0;
    uint64_t bytes = 2;
    for (unsigned i = 0; i < n; i++) {
        if (i == key_member) continue;
        plan->at[plan->values] = m[i].value_at;
        plan->len[plan->values] = m[i].value_len;
        plan->values++;
        bytes += varint_bytes(m[i].value_len) + m[i].value_len;
    }
    if (bytes > UINT32_MAX) return 0;
    plan->compact_bytes = (uint32_t)bytes;
    return 1;
}

void row_shape_write_compact(const RowShapePlan& plan, const char* json, char* out) {
    *out++ = (char)(plan.shape & 0xFF);
    *out++ = (char)(plan.shape >> 8);
    for (unsigned i = 0; i < plan.values; i++) {
        out = put_varint(out, plan.len[i]);
        memcpy(out, json + plan.at[i], plan.len[i]);
        out += plan.len[i];
    }
}

size_t row_shape_text_len(size_t klen, const char* compact) {
    const RowShape* s = shape_of(compact);
    size_t total = s->pieces.size();
    const char* p = compact + 2;
    for (unsigned i = 0; i < s->members; i++) {
        if (i == s->key_member) {
            total += klen;
            continue;
        }
        uint32_t len;
        p = get_varint(p, &len);
        p += len;
        total += len;
    }
    return total;
}

void row_shape_write_text(const char* key, size_t klen, const char* compact, char* out,
                          RowShapeSpans* spans) {
    const RowShape* s = shape_of(compact);
    char* const start = out;
    const char* pieces = s->pieces.data();
    const uint32_t* off = s->off.data();
    const char* p = compact + 2;
    for (unsigned i = 0; i < s->members; i++) {
        put_bytes(out, pieces + off[i], off[i + 1] - off[i]);
        const uint32_t at = (uint32_t)(out - start);
        uint32_t len = (uint32_t)klen;
        if (i == s->key_member) {
            put_bytes(out, key, klen);
        } else {
            p = get_varint(p, &len);
            put_bytes(out, p, len);
            p += len;
        }
        if (spans) {
            spans->at[i] = at - s->quote[i];
            spans->len[i] = len + 2 * s->quote[i];
        }
    }
    put_bytes(out, pieces + off[s->members], off[s->members + 1] - off[s->members]);
    *out = '\0';
    if (spans) spans->shape = (uint16_t)((uint8_t)compact[0] | (unsigned)(uint8_t)compact[1] << 8);
}

void row_shape_read_values(const char* key, size_t klen, const char* compact, unsigned upto,
                           RowShapeValues* out) {
    const RowShape* s = shape_of(compact);
    out->shape = (uint16_t)row_shape_number(compact);
    const unsigned n = upto < s->members ? upto : s->members;
    const char* p = compact + 2;
    for (unsigned i = 0; i < n; i++) {
        if (i == s->key_member) {
            out->at[i] = key;
            out->len[i] = (uint32_t)klen;
            continue;
        }
        uint32_t len;
        p = get_varint(p, &len);
        out->at[i] = p;
        out->len[i] = len;
        p += len;
    }
    out->members = n;
}

int row_shape_member_quoted(unsigned shape, unsigned m) {
    const RowShape* s = shape < ROW_SHAPES_MAX ? g_row_shapes[shape].load(std::memory_order_acquire)
                                               : nullptr;
    if (!s || m >= s->members) return -1;
    return s->quote[m];
}

int row_shape_member(unsigned shape, const char* name, size_t len) {
    const RowShape* s = shape < ROW_SHAPES_MAX ? g_row_shapes[shape].load(std::memory_order_acquire)
                                               : nullptr;
    if (!s) return -1;
    for (unsigned i = 0; i < s->members; i++)
        if (s->name_len[i] == len && memcmp(s->pieces.data() + s->name_at[i], name, len) == 0)
            return (int)i;
    return -1;
}

unsigned row_shape_count() { return registry().count.load(std::memory_order_acquire); }

RowShapeFigures row_shape_figures() {
    ShapeRegistry& r = registry();
    RowShapeFigures f;
    {
        KyMutexLock lock(r.mu);
        f.name_bytes = r.bytes;
    }
    f.count = r.count.load(std::memory_order_acquire);
    f.refused = r.refused.load(std::memory_order_relaxed);
    return f;
}
