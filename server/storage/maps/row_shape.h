// Row shapes: the member names of stored row texts, kept once for every row
// that has them, and the compact form of a row text that refers to one.
//
// A stored row text is a JSON object. Most rows of a table have the same
// members in the same order, the same members holding strings, and the same
// member holding the row's key: that skeleton is a shape. A shape is
// registered once for the life of the process and named by a 16-bit number,
// so a row version needs to hold only the shape's number and the values.
//
// A text has a compact form when it is written without blanks, as
//   {"name":value,"name":value,...}
// with 1 to ROW_SHAPE_MEMBERS_MAX members, each name free of '"' and '\',
// and each value a JSON string or a run of letters, digits, '.', '+' and '-'
// (numbers, true, false, null). Anything else is held whole. In such a text
// the members are the names in order, each value ending at its ',' or '}',
// as any reader of JSON text finds them.
//
// The compact form, after the version's key and its NUL:
//   shape number   2 bytes, low byte first
//   for each member of the shape, in order, except the key member:
//     length       LEB128: 7 bits a byte, low bits first, high bit set on
//                  every byte but the last
//     value        its bytes as the text holds them, without the quotes
//                  of a string
// The key member (if the shape has one) is the first member whose value is
// the version's key text exactly (a string member: its text between the
// quotes); its value is the key and is not held twice.
//
// The text is written out again as, for each member in order: `{` for the
// first and `,` for the others, `"name":`, `"` for a string, the value, `"`
// for a string; then `}`. That is byte for byte the text the form was made
// from.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned ROW_SHAPE_MEMBERS_MAX = 64;
// Shape numbers run from 0 to ROW_SHAPES_MAX - 1; once that many shapes, or
// ROW_SHAPE_BYTES_MAX bytes of their names, are registered, a row of a new
// shape is held whole.
constexpr unsigned ROW_SHAPES_MAX = 65535;
constexpr size_t ROW_SHAPE_BYTES_MAX = size_t(4) << 20;
// A shape whose names take more bytes than this is not registered either.
constexpr size_t ROW_SHAPE_ONE_MAX = 4096;
constexpr unsigned ROW_SHAPE_NONE = 0xFF;  // a shape without a key member

// What a text's compact form needs, found by row_shape_plan: its shape, and
// where each stored value lies in the text.
struct RowShapePlan {
    uint16_t shape = 0;
    uint32_t compact_bytes = 0;  // bytes of the compact form
    unsigned values = 0;         // values held (members less the key member)
    uint32_t at[ROW_SHAPE_MEMBERS_MAX];
    uint32_t len[ROW_SHAPE_MEMBERS_MAX];
};

// 1 and *plan when json[0..jlen) has a compact form for the key
// key[0..klen) (registering its shape if it is new), else 0: the text is held
// whole. Any thread. The registry is shared by every table and never shrinks,
// so its bounds keep what rows of ever new member names can make it hold.
int row_shape_plan(const char* key, size_t klen, const char* json, size_t jlen,
                   RowShapePlan* plan);
// Writes the compact form of plan's text to out (plan->compact_bytes bytes).
void row_shape_write_compact(const RowShapePlan& plan, const char* json, char* out);
// Bytes of the text that the compact form at compact writes out, its NUL
// not counted.
size_t row_shape_text_len(size_t klen, const char* compact);
// Where each member's value lies in a text written out: bytes [at[i], at[i]
// + len[i]) of the text for member i (a string with its quotes), and the
// shape's number.
struct RowShapeSpans {
    uint16_t shape = 0;
    uint32_t at[ROW_SHAPE_MEMBERS_MAX];
    uint32_t len[ROW_SHAPE_MEMBERS_MAX];
};
// Writes that text to out (row_shape_text_len bytes, then a NUL), and, when
// spans is not NULL, where its values lie.
void row_shape_write_text(const char* key, size_t klen, const char* compact, char* out,
                          RowShapeSpans* spans = nullptr);
// Where each member's stored bytes lie in a compact form, without writing
// the text out: member i's are [at[i], at[i] + len[i]) (a string's without
// its quotes; the key member's are the key's), for the members below `upto`
// (all of them when upto is larger). The shape's number too.
struct RowShapeValues {
    uint16_t shape = 0;
    unsigned members = 0;  // members read
    const char* at[ROW_SHAPE_MEMBERS_MAX];
    uint32_t len[ROW_SHAPE_MEMBERS_MAX];
};
void row_shape_read_values(const char* key, size_t klen, const char* compact, unsigned upto,
                           RowShapeValues* out);
// The number of the shape of a compact form.
inline unsigned row_shape_number(const char* compact) {
    return (uint8_t)compact[0] | (unsigned)(uint8_t)compact[1] << 8;
}
// 1 when member m of the shape numbered `shape` holds a string (its stored
// bytes are without the quotes of the text), 0 when not, -1 when the shape
// has no such member.
int row_shape_member_quoted(unsigned shape, unsigned m);
// The first member of the shape numbered `shape` whose name is
// name[0..len), or -1 (no such member, or no such shape).
int row_shape_member(unsigned shape, const char* name, size_t len);
// Shapes registered so far (for tests and reports).
unsigned row_shape_count();
// What the registry holds, for the memory report: its shapes, the bytes of
// their names (against ROW_SHAPES_MAX and ROW_SHAPE_BYTES_MAX), and how many
// times a new shape was turned away because the registry was full (each
// thread asks once per shape it meets; the rows of such a shape are held
// whole, at the cost of their member names in every row).
struct RowShapeFigures {
    unsigned count = 0;
    size_t name_bytes = 0;
    uint64_t refused = 0;
};
RowShapeFigures row_shape_figures();
