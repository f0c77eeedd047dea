// Stored rows read in place (see row_read.h).
#include "query/row_read.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/err.h"
#include "base/json_text.h"
#include "base/text_util.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"

namespace {

const char* skip_blanks(const char* p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
    return p;
}

// The operators of eval_compare; index 0 stands for any other text.
const char* const kOps[] = {"", "=", "!=", "<>", "<", "<=", ">", ">="};

// Unknown operator text gives 0, which op_holds never satisfies, so such a predicate matches no
// row.
int op_index(const char* op) {
    for (int i = 1; i < static_cast<int>(sizeof kOps / sizeof kOps[0]); ++i)
        if (strcmp(op, kOps[i]) == 0) return i;
    return 0;
}

bool op_holds(int op, int c) {
    switch (op) {
    case 1: return c == 0;
    case 2:
    case 3: return c != 0;
    case 4: return c < 0;
    case 5: return c <= 0;
    case 6: return c > 0;
    case 7: return c >= 0;
    default: return false;
    }
}

// Only "true" in any case and "1" give 1; "false", "yes" and everything else give 0.
int truth_of(const char* s) { return (!strcasecmp(s, "true") || !strcmp(s, "1")) ? 1 : 0; }

}  // namespace

// ---- members ----------------------------------------------------------------

int RowFields::add(const char* name) {
    const char* n = name ? name : "";
    // A repeated name returns its first index, so every parallel vector below keeps one entry per
    // distinct name.
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == n) return static_cast<int>(i);
    names_.emplace_back(n);
    // The cached member_ table has no entry for the new name, so read_shaped must rebuild it.
    shape_ = kNoShape;
    begin_.push_back(nullptr);
    end_.push_back(nullptr);
    state_.push_back(UNSEEN);
    raw_.emplace_back();
    trim_.emplace_back();
    have_raw_.push_back(0);
    have_trim_.push_back(0);
    return static_cast<int>(names_.size() - 1);
}

void RowFields::read_shaped(const char* json, const RowShapeSpans& spans) {
    // read resets the copy caches and p_ first; the loop below then sets every state, so the text
    // is never walked.
    read(json);
    const size_t n = names_.size();
    // The name-to-member table is rebuilt only when the shape differs from the previous row's, so
    // rows of one shape share it.
    if (shape_ != spans.shape) {
        member_.assign(n, -1);
        for (size_t f = 0; f < n; ++f)
            if (names_[f].size() <= 124)  // as the walk: longer names are never found
                member_[f] = row_shape_member(spans.shape, names_[f].data(), names_[f].size());
        shape_ = spans.shape;
    }
    for (size_t f = 0; f < n; ++f) {
        const int m = member_[f];
        if (m < 0) {
            state_[f] = ABSENT;
            continue;
        }
        state_[f] = FOUND;
        begin_[f] = json + spans.at[m];
        end_[f] = begin_[f] + spans.len[m];
    }
}

void RowFields::read(const char* json) {
    const size_t n = names_.size();
    for (size_t f = 0; f < n; ++f) {
        // A null row makes every member absent at once, so present() never steps.
        state_[f] = json ? UNSEEN : ABSENT;
        have_raw_[f] = have_trim_[f] = 0;
    }
    p_ = json;
}

// The walk of json_find_key, once for every wanted name: string by string,
// each one skipped whole, a name counting where ':' follows it.
void RowFields::step() {
    const char* p = p_;
    while (*p && *p != '"') p++;
    const char* end = *p ? scan_json_string_end(p) : nullptr;
    // When no further string exists, or one has no end, the walk is over: every member still
    // unseen becomes absent, which ends the loop in present().
    if (!end) {
        for (State& st : state_)
            if (st == UNSEEN) st = ABSENT;
        p_ = p;
        return;
    }
    const char* after = skip_blanks(end);
    if (*after == ':') {
        // end lies past the closing quote, so taking both quotes off end - p gives the name's
        // length.
        const size_t body = static_cast<size_t>(end - p) - 2;
        for (size_t f = 0; f < names_.size(); ++f) {
            // Only unseen members are compared, so the first occurrence of a name wins and later
            // duplicates are ignored.
            if (state_[f] != UNSEEN || names_[f].size() != body || body > 124 ||
                memcmp(p + 1, names_[f].data(), body) != 0)
                continue;
            const char* v = skip_blanks(after + 1);
            const char* ve = scan_json_value_end(v);
            // A value without an end makes the member absent, and since it is no longer unseen it
            // is not looked for again.
            state_[f] = ve ? FOUND : ABSENT;
            begin_[f] = v;
            end_[f] = ve;
            break;
        }
    }
    // The walk resumes right after the name, not after its value, so names inside a nested object
    // value are found too, at any depth.
    p_ = end;
}

void RowFields::raw_span(int f, const char** begin, size_t* len) const {
    *begin = begin_[f];
    *len = static_cast<size_t>(end_[f] - begin_[f]);
}

const char* RowFields::raw(int f) {
    // The value is copied once per row on first use, and the copy holds until read() clears
    // have_raw_.
    if (!have_raw_[f]) {
        raw_[f].assign(begin_[f], static_cast<size_t>(end_[f] - begin_[f]));
        have_raw_[f] = 1;
    }
    return raw_[f].c_str();
}

const char* RowFields::trimmed(int f) {
    if (!have_trim_[f]) {
        trim_[f].assign(begin_[f], static_cast<size_t>(end_[f] - begin_[f]));
        trim_ws(trim_[f].data());
        have_trim_[f] = 1;
    }
    return trim_[f].c_str();
}

// ---- WHERE ------------------------------------------------------------------

void WherePlan::prepare(const TableSchema* schema, const SelectQuery* query, RowFields* fields) {
    preds_.clear();
    active_ = query && query->has_where;
    may_fail_ = false;
    if (!active_) return;
    // A pred_count of 0 with a WHERE means the single where_col/where_op/where_value form, and
    // more than SELECT_MAX_PREDICATES are cut to that many.
    int n = query->pred_count > 0 ? query->pred_count : 1;
    if (n > SELECT_MAX_PREDICATES) n = SELECT_MAX_PREDICATES;
    for (int k = 0; k < n; ++k) {
        const char* col = query->pred_count > 0 ? query->pred_col[k] : query->where_col;
        const char* op = query->pred_count > 0 ? query->pred_op[k] : query->where_op;
        const char* val = query->pred_count > 0 ? query->pred_value[k] : query->where_value;
        Pred p;
        int c = schema ? schema_get_col(schema, col) : -1;
        // An unknown column stays in order as a Pred with known false, so match() reports it only
        // when a row passes every earlier predicate.
        if (c < 0) {
            may_fail_ = true;
            preds_.push_back(std::move(p));
            continue;
        }
        p.known = true;
        p.type = schema->columns[c].type;
        p.field = fields->add(col);
        p.op = op_index(op);
        p.value_null = is_json_null_token(val) != 0;
        p.value = val;
        strip_sql_or_json_quotes(p.value.data());
        p.value.resize(strlen(p.value.c_str()));
        // Every conversion is done once here, whatever the column type, and compare() picks the
        // one its type needs.
        p.real = strtod(p.value.c_str(), nullptr);
        p.is_number =
            int_literal_parse(p.value.c_str(), p.value.c_str() + p.value.size(), &p.number);
        p.truth = truth_of(p.value.c_str());
        preds_.push_back(std::move(p));
    }
}

int WherePlan::Pred::compare(const char* x, bool* comparable) const {
    *comparable = true;
    switch (type) {
    case COL_TYPE_STRING: return strcmp(x, value.c_str());
    case COL_TYPE_BOOL: {
        int t = truth_of(x);
        return t < truth ? -1 : (t > truth ? 1 : 0);
    }
    case COL_TYPE_DOUBLE: {
        double d = strtod(x, nullptr);
        // A NaN on either side compares as equal, so = holds and < does not.
        if (std::isnan(d) || std::isnan(real)) return 0;
        return d < real ? -1 : (d > real ? 1 : 0);
    }
    case COL_TYPE_INT:
    case COL_TYPE_TIMESTAMP:
    case COL_TYPE_UNKNOWN: break;
    }
    // The exact numbers, as compare_json_values orders them.
    IntLiteral v;
    // Integer, timestamp and unknown columns compare as exact integers; when only one side is a
    // number it sorts above the other, but comparable is false, so match() rejects the row.
    const bool number = int_literal_parse(x, x + strlen(x), &v);
    *comparable = number && is_number;
    if (number != is_number) return number ? 1 : -1;
    return number ? int_literal_order(v, this->number) : 0;
}

SelectMatch WherePlan::match(RowFields& fields, char* err, size_t errlen) {
    if (!active_) return SELECT_MATCH_YES;
    for (const Pred& p : preds_) {
        if (!p.known) {
            set_err(err, errlen, "unknown WHERE column");
            return SELECT_MATCH_ERROR;
        }
        if (!fields.present(p.field)) return SELECT_MATCH_NO;
        // eval_compare with the predicate side converted once.
        const char* a = fields.raw(p.field);
        // An unknown operator or a JSON null on either side matches nothing.
        if (p.op == 0 || p.value_null || is_json_null_token(a)) return SELECT_MATCH_NO;
        // work_ is reused across rows, so it allocates only while growing.
        work_.assign(a);
        strip_sql_or_json_quotes(work_.data());
        bool comparable;
        const int c = p.compare(work_.c_str(), &comparable);
        if (!comparable || !op_holds(p.op, c)) return SELECT_MATCH_NO;
    }
    return SELECT_MATCH_YES;
}
