// The two-table JOIN read in place (join.h): both tables under their read
// locks for the whole statement, each row read where it is stored, each
// side's WHERE applied to its own rows, the right rows of a left row found
// through the right table's primary key or a hash of the right rows, and the
// pairs written straight into the reply or kept, with their sort keys, only
// as far as the ORDER BY and LIMIT need them.
//
// The pairs and their order are exactly those of the nested loop over the
// rows in scan order (join_copied.cpp is that loop over copies): each left
// row in turn, its matches in right-row order, then for LEFT JOIN an
// unmatched left row alone. Why each short cut keeps that:
// - The WHERE names one side, so a pair passes it exactly when that side's
//   row does, and a row does exactly when the single-table SELECT of its
//   table with that WHERE returns it (JoinWhere: an "=" on the key is a
//   look-up of the one row stored under the literal's key form, found once
//   per statement, which also gives the left rows of such a WHERE on the
//   left); an unmatched LEFT JOIN row has no right row, and a condition
//   on a right column never holds for its null, so such a row is written
//   only when the WHERE is absent or on the left.
// - A primary key of a table is the value its rows compare by (an int key is
//   the decimal text of the number the row holds, a string key the decoded
//   text), so a look-up by key finds every row an equality can match. Each
//   row found is still checked as the loop checks it.
// - An index of an int column holds each row under the decimal text of its
//   number, the text an equality between numbers compares; the rows it
//   lists are put in scan order and checked the same way.
// - The hash holds, in scan order, the right rows that pass their WHERE with
//   a hash of their ON value; a probe compares the values themselves.
//
// A row is read through its text: each side writes the text of the row it
// reads into a room of its own (SideFields), used for one row at a time.
// The right rows a statement holds on to (the hash's, or the list of every
// right row when both ON references name one side) keep their texts in a
// RowTextKeep that lives until the reply is written, its bytes counted with
// the statement's memory. A side knows which row its fields hold by the
// row's version, never by a text's address, as a room holds one row's text
// after another at the same address. Pairs kept for an ORDER BY hold the
// two versions and are read again when they are written.
#include "query/join.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "query/join_rows.h"
#include "query/order_by.h"
#include "query/plain_number.h"
#include "query/row_read.h"
#include "query/row_reply.h"
#include "query/select_exec.h"
#include "storage/maps/column_type.h"
#include "storage/maps/pk_map.h"
#include "storage/maps/row_version.h"
#include "storage/maps/sec_index.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"

namespace {

constexpr char kEmptyReply[] = "{\"ok\":true,\"rows\":[]}";

// The statement resolved against the two schemas: which side each reference
// names, its member and the type it compares under.
struct JoinPlan {
    JoinSides sides{};
    bool where = false;        // a WHERE condition on one side
    bool where_never = false;  // the WHERE names no side: no pair passes it
    int where_side = -1;
    JoinWhere where_read;  // how that side's single-table SELECT reads it
    // The one row a key look-up WHERE can pass (see key_row); NULL none.
    const VersionedRow* where_key_row = nullptr;
    int on_side[2] = {-1, -1};  // side of on_left and on_right; -1 none
    char on_col[2][128] = {{0}, {0}};
    ColumnType on_type[2] = {COL_TYPE_STRING, COL_TYPE_STRING};
    bool sorted = false;  // an ORDER BY column of a side
    int order_side = -1;
    char order_col[128] = {0};
    ColumnType order_type = COL_TYPE_STRING;
};

void plan_join(const JoinQuery* q, const TableSchema* ls, const TableSchema* rs, JoinPlan* p) {
    p->sides = JoinSides{q, ls, rs};
    const char* msg = nullptr;
    if (q->has_where) {
        join_where_prepare(p->sides, &p->where_read);
        p->where_side = p->where_read.side;
        p->where = p->where_side >= 0;
        p->where_never = !p->where;
    }
    const char* refs[2] = {q->on_left, q->on_right};
    for (int k = 0; k < 2; ++k) {
        p->on_side[k] = join_side_of_ref(p->sides, refs[k], p->on_col[k], &msg);
        if (p->on_side[k] >= 0)
            p->on_type[k] = join_column_type(p->on_side[k] == 0 ? ls : rs, p->on_col[k]);
    }
    join_on_types(&p->on_type[0], &p->on_type[1]);
    if (q->order_by[0]) {
        p->order_side = join_side_of_ref(p->sides, q->order_by, p->order_col, &msg);
        p->sorted = p->order_side >= 0;
        if (p->sorted) p->order_type = join_column_type(p->order_side == 0 ? ls : rs, p->order_col);
    }
}

// A row of a side: its version, and its text where the reader has it at
// hand (NULL: written out again when the row is read).
struct RowRef {
    const VersionedRow* v = nullptr;
    const char* text = nullptr;
};

// The members one side's rows are read for, found in one walk of the row.
struct SideFields {
    RowFields fields;
    // The row the fields were read from (NULL none) and its text, which
    // lies in room or in a keeper that lives for the statement; only
    // load() writes room, and it reads what it wrote.
    const VersionedRow* current = nullptr;
    const char* text = nullptr;
    std::string room;
    int where = -1;
    WherePlan where_plan;  // a WHERE on a column of this side's schema
    int on[2] = {-1, -1};

    // Reads version v, its text written into room. false when memory ran
    // out writing it (the side then holds no row).
    bool load(const VersionedRow* v) {
        RowShapeSpans spans;
        const char* t = versioned_row_text_shaped(v, &room, &spans);
        if (!t) {
            current = nullptr;
            text = nullptr;
            return false;
        }
        if (!versioned_row_held_compact(v)) {
            read(RowRef{v, t});
            return true;
        }
        fields.read_shaped(t, spans);
        current = v;
        text = t;
        return true;
    }
    // Reads a row whose text stays as it is for the statement.
    void read(const RowRef& row) {
        fields.read(row.text);
        current = row.v;
        text = row.text;
    }
    // Makes row the one the fields hold, reading it only when they hold
    // another. false when memory ran out.
    bool take(const RowRef& row) {
        if (current == row.v) return true;
        if (!row.text) return load(row.v);
        read(row);
        return true;
    }

    void prepare(const JoinPlan& p, int side) {
        if (p.where && p.where_side == side) {
            const JoinWhere& w = p.where_read;
            if (w.known)
                where_plan.prepare(side == 0 ? p.sides.left : p.sides.right, w.query.get(),
                                   &fields);
            else
                where = fields.add(w.col);
        }
        for (int k = 0; k < 2; ++k)
            if (p.on_side[k] == side) on[k] = fields.add(p.on_col[k]);
    }
    // The row's WHERE test (true when the WHERE is not on this side): what
    // the single-table SELECT of this side's table decides for the row. A
    // key look-up passes only the row stored under the key it looks up.
    bool passes(const JoinPlan& p, int side) {
        if (!p.where || p.where_side != side) return true;
        const JoinWhere& w = p.where_read;
        if (w.key_eq && current != p.where_key_row) return false;
        if (w.known) return where_plan.match(fields, nullptr, 0) == SELECT_MATCH_YES;
        return join_where_unknown_passes(p.sides.q, fields.present(where) ? fields.raw(where)
                                                                          : nullptr);
    }
    // The value ON reference k compares for this row; false when none. A
    // plainly spelt integer compared as a number is its decimal digits, as
    // join_on_text writes them, read without a copy.
    bool on_text(const JoinPlan& p, int k, std::string* out) {
        if (on[k] < 0 || !fields.present(on[k])) return false;
        const ColumnType type = p.on_type[k];
        if (column_type_info(type).integer) {
            const char* b;
            size_t n;
            fields.raw_span(on[k], &b, &n);
            long v;
            if (plain_int(b, plain_trim_end(b, b + n), &v)) {
                char buf[24];
                out->assign(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
                return true;
            }
        }
        return join_on_text(fields.raw(on[k]), type, out);
    }
};

// The output row of a pair, its members read from both rows in one walk of
// each (the walk that read a row's WHERE and ON members, when the row is
// still the one its side read last): what append_join_row_json writes, with
// each member's key escaped once per statement. SELECT * leaves out a column a stored row lacks and
// writes null for each column of a missing right row; a select item that
// names no side, or a column its row lacks, fails the statement with its
// message when a row is written.
class JoinOutput {
  public:
    void prepare(const JoinPlan& p, SideFields* left, SideFields* right) {
        sides_[0] = left;
        sides_[1] = right;
        const JoinQuery* q = p.sides.q;
        if (q->select_all) {
            const char* prefix[2] = {q->left_alias[0] ? q->left_alias : q->left_table,
                                     q->right_alias[0] ? q->right_alias : q->right_table};
            for (int side = 0; side < 2; ++side) {
                const TableSchema* schema = side == 0 ? p.sides.left : p.sides.right;
                for (int i = 0; i < schema->column_count; ++i) {
                    char key[160];
                    snprintf(key, sizeof key, "%s.%s", prefix[side], schema->columns[i].name);
                    add(side, schema->columns[i].name, key, nullptr);
                }
            }
            return;
        }
        for (int i = 0; i < q->column_count; ++i) {
            char col[128];
            const char* msg = nullptr;
            const int side = join_side_of_ref(p.sides, q->columns[i], col, &msg);
            add(side, col, q->columns[i], side < 0 ? msg : nullptr);
        }
        select_all_ = false;
    }

    // Appends the row of the pair (r.v NULL: no right row). 0; -1 with
    // *msg.
    int append(std::string* out, const RowRef& l, const RowRef& r, const char** msg) {
        if (!sides_[0]->take(l) || (r.v && !sides_[1]->take(r))) {
            *msg = "oom";
            return -1;
        }
        out->push_back('{');
        bool first = true;
        for (const Item& item : items_) {
            if (item.side < 0) {
                *msg = item.msg;
                return -1;
            }
            const char* v = "null";
            size_t n = 4;
            if (item.side == 0 || r.v) {
                RowFields& fields = sides_[item.side]->fields;
                if (!fields.present(item.field)) {
                    if (select_all_) continue;  // a column the stored row lacks is left out
                    *msg = "column not found";
                    return -1;
                }
                fields.raw_span(item.field, &v, &n);
            }
            if (!first) out->push_back(',');
            first = false;
            out->append(item.head);
            out->append(v, n);
        }
        out->push_back('}');
        return 0;
    }

  private:
    struct Item {
        int side;
        int field;
        std::string head;  // "<escaped key>":
        const char* msg;   // why the item names no side
    };
    void add(int side, const char* col, const char* key, const char* msg) {
        Item item{side, side >= 0 ? sides_[side]->fields.add(col) : -1,
                  "\"" + json_escaped(key) + "\":", msg};
        items_.push_back(std::move(item));
    }
    SideFields* sides_[2] = {nullptr, nullptr};
    std::vector<Item> items_;
    bool select_all_ = true;
};

// The memory a statement holds besides the reply (hash, row lists, pairs
// kept and their keys), checked with the reply against the reply limit.
struct WorkBytes {
    uint64_t bytes = 0;
    int check(uint64_t reply, char* err, size_t errlen) const {
        return reply_size_check(bytes + reply, err, errlen);
    }
};

// Where the pairs go, in nested-loop order: straight into the reply up to
// the LIMIT, or (ORDER BY) kept with their sort keys, only the first LIMIT
// of the order when there is a LIMIT (the order is total: ties by position).
class PairSink {
  public:
    PairSink(const JoinPlan& p, SideFields* left, SideFields* right, WorkBytes* work, char* err,
             size_t errlen)
        : p_(p), q_(p.sides.q), work_(work), err_(err), errlen_(errlen) {
        output_.prepare(p, left, right);
    }
    ~PairSink() {
        for (Kept& k : kept_) select_sort_key_free(&k.key);
    }
    PairSink(const PairSink&) = delete;
    PairSink& operator=(const PairSink&) = delete;

    // 0 go on, 1 no later pair can be written, -1 error. Both rows come
    // with their texts (r.v NULL: no right row).
    int add(const RowRef& l, const RowRef& r) {
        if (!p_.sorted) {
            if (q_->limit >= 0 && written_ >= q_->limit) return 1;
            if (write(l, r) != 0) return -1;
            return q_->limit >= 0 && written_ >= q_->limit ? 1 : 0;
        }
        const int pos = position_++;
        const char* row = p_.order_side == 0 ? l.text : r.text;
        Kept cand{};
        cand.left = l.v;
        cand.right = r.v;
        int rc =
            row ? select_sort_key_from_row_json(row, p_.order_col, p_.order_type, pos, &cand.key,
                                                err_, errlen_)
                : select_sort_key_from_raw(p_.order_type, nullptr, pos, &cand.key, err_, errlen_);
        if (rc != 0) return -1;
        const bool bounded = q_->limit >= 0;
        if (bounded && kept_.size() >= static_cast<size_t>(q_->limit)) {
            if (kept_.empty() || !before(cand, kept_.front())) {
                select_sort_key_free(&cand.key);
                return 0;
            }
            std::pop_heap(kept_.begin(), kept_.end(), order());
            key_bytes_ -= text_bytes(kept_.back().key);
            select_sort_key_free(&kept_.back().key);
            kept_.pop_back();
        }
        try {
            kept_.push_back(cand);
        } catch (...) {
            select_sort_key_free(&cand.key);
            throw;
        }
        key_bytes_ += text_bytes(cand.key);
        if (bounded) std::push_heap(kept_.begin(), kept_.end(), order());
        return check(0) == 0 ? 0 : -1;
    }

    // The reply. 0; -1.
    int finish(char** out) {
        if (p_.sorted) {
            std::sort(kept_.begin(), kept_.end(), order());
            for (const Kept& k : kept_)
                if (write(RowRef{k.left, nullptr}, RowRef{k.right, nullptr}) != 0) return -1;
        }
        reply_.append("]}");
        return copy_raw_out(reply_, out, err_, errlen_);
    }

  private:
    // A pair in the order's running: its key and its two rows (right NULL:
    // none), whose texts are written out again when the pair is written.
    struct Kept {
        SortKey key;
        const VersionedRow* left;
        const VersionedRow* right;
    };
    bool before(const Kept& a, const Kept& b) const {
        return select_sort_key_compare(&a.key, &b.key, p_.order_type, q_->order_desc) < 0;
    }
    struct Before {
        const PairSink* sink;
        bool operator()(const Kept& a, const Kept& b) const { return sink->before(a, b); }
    };
    Before order() const { return Before{this}; }
    static uint64_t text_bytes(const SortKey& k) { return k.text ? strlen(k.text) + 1 : 0; }
    int check(uint64_t reply) const {
        WorkBytes all = *work_;
        all.bytes += kept_.capacity() * sizeof(Kept) + key_bytes_;
        return all.check(reply, err_, errlen_);
    }
    int write(const RowRef& l, const RowRef& r) {
        if (written_ > 0) reply_.push_back(',');
        const char* msg = nullptr;
        if (output_.append(&reply_, l, r, &msg) != 0) {
            set_err(err_, errlen_, msg ? msg : "oom");
            return -1;
        }
        ++written_;
        return check(reply_.size());
    }

    const JoinPlan& p_;
    const JoinQuery* q_;
    WorkBytes* work_;
    char* err_;
    size_t errlen_;
    std::string reply_ = "{\"ok\":true,\"rows\":[";
    int written_ = 0;
    int position_ = 0;
    std::vector<Kept> kept_;
    uint64_t key_bytes_ = 0;
    JoinOutput output_;
};

// The two tables of a run, their read locks held by the caller.
struct JoinTables {
    Table* lt;
    Table* rt;
};

// The stored form of the key a text addresses when the rows of a key column
// of `type` compare by that text (see the opening comment): an integer
// column's key is its decimal number, a string column's the text itself.
// false when no row of the column can hold it.
bool key_of_text(ColumnType type, const std::string& text, std::string* key) {
    if (column_type_info(type).stored_quoted) {
        *key = text;
        return true;
    }
    size_t i = text[0] == '-' ? 1 : 0;
    if (i >= text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    *key = text;
    return true;
}

// The live newest version stored under the key a WHERE looks up, as the
// single-table SELECT finds it: through the primary-key map, or the first
// version of the key met in the chain when the map is missing. NULL none.
const VersionedRow* key_row(Table* t, const JoinWhere& w) REQUIRES_SHARED(t->lock) {
    if (!w.key_ok) return nullptr;
    const VersionedRow* found = nullptr;
    if (t->pk_map.buckets) {
        found = pk_latest_map_get(t, w.key.c_str());
    } else {
        for (const VersionedRow* v = t->rows; v; v = v->next)
            if (w.key == versioned_row_key(v)) {
                found = v;
                break;
            }
    }
    return found && versioned_row_live(found) ? found : nullptr;
}

// The one-column index on `col` of the table whose in-memory map may
// answer, or -1.
int usable_index(Table* t, const char* col) REQUIRES_SHARED(t->lock) {
    for (int i = 0; i < t->index_count && i < KYREL_MAX_INDEXES; ++i) {
        const IndexDef& d = t->indexes[i];
        const char* first = d.column[0] ? d.column : d.columns[0].name;
        if (d.column_count <= 1 && strcmp(first, col) == 0)
            return sec_index_map_usable(t, i) ? i : -1;
    }
    return -1;
}

// Calls fn(v) for the live newest version v of each key an index value
// lists, in scan order (the primary-key map's walk). 0, or fn's first
// non-zero result.
template <typename Fn>
int visit_index_value(Table* t, int index, const std::string& value,
                      std::vector<PkLatestEntry*>* scratch, Fn&& fn) REQUIRES_SHARED(t->lock) {
    SecIndexValueEntry* e = sec_index_find_value_entry(&t->sec_maps[index], value.c_str());
    if (!e) return 0;
    scratch->clear();
    for (SecIndexKeyNode* n = e->keys; n; n = n->next) {
        PkLatestEntry* pe = pk_map_entry(&t->pk_map, n->key);
        if (pe) scratch->push_back(pe);
    }
    std::sort(scratch->begin(), scratch->end(), pk_walk_before);
    for (PkLatestEntry* pe : *scratch) {
        const VersionedRow* v = pe->row;
        if (!v || !versioned_row_live(v)) continue;
        int r = fn(v);
        if (r != 0) return r;
    }
    return 0;
}

// Visits the left rows in scan order (or the one row a key WHERE names).
int visit_left(const JoinTables& t, const JoinPlan& p,
               const std::function<int(const VersionedRow*)>& fn) REQUIRES_SHARED(t.lt->lock) {
    if (p.where && p.where_side == 0 && p.where_read.key_eq) {
        const VersionedRow* v = key_row(t.lt, p.where_read);
        return v ? fn(v) : 0;
    }
    return select_visit_table_rows(t.lt, fn);
}

// Reads version v into side; -1 with "oom" when memory ran out writing its
// text out.
int load_row(SideFields* side, const VersionedRow* v, char* err, size_t errlen) {
    if (side->load(v)) return 0;
    set_oom(err, errlen);
    return -1;
}

// The row side last read, its text kept in keep until the keeper goes. The
// keeper's memory is checked against the reply limit with `others`, the
// bytes the statement holds besides, whenever it grows. 0; -1 (the reply
// limit, or "oom").
int keep_row(const SideFields& side, RowTextKeep* keep, uint64_t others, RowRef* row, char* err,
             size_t errlen) {
    const uint64_t before = keep->bytes();
    const char* text = keep->text(side.current, side.text);
    if (!text) {
        set_oom(err, errlen);
        return -1;
    }
    if (keep->bytes() != before && reply_size_check(others + keep->bytes(), err, errlen) != 0)
        return -1;
    *row = RowRef{side.current, text};
    return 0;
}

// The right rows that pass their WHERE, with the hash of their ON value, in
// scan order; a value's rows are chained in that order. Their texts are
// kept with the hash.
class RightHash {
  public:
    // 0; -1 (the reply limit, or "oom").
    int build(const JoinTables& t, const JoinPlan& p, int k, SideFields* rf, WorkBytes* work,
              char* err, size_t errlen) REQUIRES_SHARED(t.rt->lock) {
        std::string text;
        int rc = select_visit_table_rows(t.rt, [&](const VersionedRow* v) -> int {
            if (load_row(rf, v, err, errlen) != 0) return -1;
            if (!rf->passes(p, 1) || !rf->on_text(p, k, &text)) return 0;
            if (entries_.size() == entries_.capacity()) {
                const size_t grown = entries_.empty() ? 64 : 2 * entries_.capacity();
                if (reply_size_check(work->bytes + grown * sizeof(Entry) + texts_.bytes(), err,
                                     errlen) != 0)
                    return -1;
                entries_.reserve(grown);
            }
            if (entries_.size() >= UINT32_MAX - 1) throw std::bad_alloc();
            RowRef row;
            if (keep_row(*rf, &texts_, work->bytes + entries_.capacity() * sizeof(Entry), &row,
                         err, errlen) != 0)
                return -1;
            entries_.push_back(Entry{hash(text), row, 0});
            return 0;
        });
        if (rc == -2) set_err(err, errlen, "oom");
        if (rc < 0) return -1;
        size_t n = 64;
        while (n < 2 * entries_.size()) n *= 2;
        work->bytes +=
            entries_.capacity() * sizeof(Entry) + n * sizeof(uint32_t) + texts_.bytes();
        if (reply_size_check(work->bytes, err, errlen) != 0) return -1;
        heads_.assign(n, 0);
        for (size_t i = entries_.size(); i-- > 0;) {
            uint32_t& head = heads_[entries_[i].h & (n - 1)];
            entries_[i].next = head;
            head = static_cast<uint32_t>(i + 1);
        }
        return 0;
    }
    // fn(row) for each row whose hash equals that of text, in scan order.
    template <typename Fn>
    int probe(const std::string& text, Fn&& fn) const {
        const uint64_t h = hash(text);
        for (uint32_t at = heads_[h & (heads_.size() - 1)]; at; at = entries_[at - 1].next) {
            const Entry& e = entries_[at - 1];
            if (e.h != h) continue;
            int r = fn(e.row);
            if (r != 0) return r;
        }
        return 0;
    }

  private:
    struct Entry {
        uint64_t h;
        RowRef row;     // its text in texts_
        uint32_t next;  // the next entry of the chain + 1; 0 ends it
    };
    static uint64_t hash(const std::string& s) { return std::hash<std::string_view>{}(s); }
    std::vector<Entry> entries_;
    std::vector<uint32_t> heads_;
    RowTextKeep texts_;
};

// The run under both read locks. 0 with the reply; -1.
int run_join(const JoinTables& t, const JoinPlan& p, char** out, char* err, size_t errlen)
    REQUIRES_SHARED(t.lt->lock, t.rt->lock) {
    const JoinQuery* q = p.sides.q;
    if (p.where_never || q->limit == 0) return copy_raw_out(kEmptyReply, out, err, errlen);
    SideFields lf, rf;
    lf.prepare(p, 0);
    rf.prepare(p, 1);
    WorkBytes work;
    PairSink sink(p, &lf, &rf, &work, err, errlen);
    const bool unmatched_rows = q->left_join && !(p.where && p.where_side == 1);
    const bool cross = p.on_side[0] >= 0 && p.on_side[1] >= 0 && p.on_side[0] != p.on_side[1];
    const int lk = cross ? (p.on_side[0] == 0 ? 0 : 1) : -1;  // the left reference
    const int rk = 1 - lk;                                    // the right one

    // How the right rows of a left row are found: through the right key,
    // through an index of the right column, else through the hash.
    RightHash hash;
    std::vector<RowRef> right_rows;      // for ON references on one side
    RowTextKeep right_texts;             // their texts
    std::vector<PkLatestEntry*> listed;  // an index value's keys
    bool by_key = false;
    int by_index = -1;
    ColumnType key_type = COL_TYPE_STRING;
    if (cross) {
        const TableSchema* rs = &t.rt->schema;
        key_type = join_column_type(rs, p.on_col[rk]);
        // Numbers compare as numbers only with an integer key, texts only
        // with a string key (a stored int may be spelt 007). An index of an
        // int column holds each value as the decimal text of its number,
        // which is the text numbers compare by.
        const bool numbers = !column_type_info(p.on_type[rk]).stored_quoted;
        by_key = t.rt->pk_map.buckets && t.rt->schema.primary_key[0] &&
                 strcmp(p.on_col[rk], t.rt->schema.primary_key) == 0 &&
                 (numbers ? column_type_info(key_type).integer
                          : column_type_info(key_type).stored_quoted);
        if (!by_key && numbers && column_type_info(key_type).index_digits && t.rt->pk_map.buckets)
            by_index = usable_index(t.rt, p.on_col[rk]);
        if (!by_key && by_index < 0 && hash.build(t, p, rk, &rf, &work, err, errlen) != 0)
            return -1;
    } else if (p.on_side[0] >= 0 && p.on_side[1] >= 0) {
        // Both references on one side: a left row matches every right row or
        // none; a right row is matched by every left row or none.
        const bool on_right = p.on_side[0] == 1;
        std::string a, b;
        int rc = select_visit_table_rows(t.rt, [&](const VersionedRow* v) -> int {
            if (load_row(&rf, v, err, errlen) != 0) return -1;
            if (!rf.passes(p, 1)) return 0;
            if (on_right && !(rf.on_text(p, 0, &a) && rf.on_text(p, 1, &b) && a == b)) return 0;
            if (right_rows.size() == right_rows.capacity()) {
                const size_t grown = right_rows.empty() ? 64 : 2 * right_rows.capacity();
                if (reply_size_check(grown * sizeof(RowRef) + right_texts.bytes(), err, errlen) !=
                    0)
                    return -1;
                right_rows.reserve(grown);
            }
            RowRef row;
            if (keep_row(rf, &right_texts, right_rows.capacity() * sizeof(RowRef), &row, err,
                         errlen) != 0)
                return -1;
            right_rows.push_back(row);
            return 0;
        });
        if (rc == -2) set_err(err, errlen, "oom");
        if (rc < 0) return -1;
        work.bytes += right_rows.capacity() * sizeof(RowRef) + right_texts.bytes();
    }

    std::string ltext, rtext, a, b;
    std::string key;
    int rc = visit_left(t, p, [&](const VersionedRow* lv) -> int {
        t.rt->lock.assert_held_shared();  // run_join holds it
        if (load_row(&lf, lv, err, errlen) != 0) return -1;
        // lf's room holds the left row's text until the next left row.
        const RowRef lrow{lv, lf.text};
        if (!lf.passes(p, 0)) return 0;
        bool matched = false;
        int r = 0;
        auto pair = [&](const RowRef& rrow) -> int {
            matched = true;
            return sink.add(lrow, rrow);
        };
        if (cross) {
            if (lf.on_text(p, lk, &ltext)) {
                const bool hashed = !by_key && by_index < 0;
                // For the right row rf has just read.
                auto check = [&]() -> int {
                    const RowRef rrow{rf.current, rf.text};
                    if (!rf.on_text(p, rk, &rtext) || rtext != ltext) return 0;
                    if (hashed) return pair(rrow);
                    // A right row found by key or index is matched; it
                    // pairs when it passes its WHERE.
                    matched = true;
                    return rf.passes(p, 1) ? sink.add(lrow, rrow) : 0;
                };
                auto check_version = [&](const VersionedRow* rv) -> int {
                    return load_row(&rf, rv, err, errlen) != 0 ? -1 : check();
                };
                if (hashed) {
                    r = hash.probe(ltext, [&](const RowRef& rrow) -> int {
                        rf.read(rrow);
                        return check();
                    });
                } else if (key_of_text(key_type, ltext, &key)) {
                    if (by_index >= 0) {
                        r = visit_index_value(t.rt, by_index, key, &listed, check_version);
                    } else {
                        const VersionedRow* rv = pk_latest_map_get(t.rt, key.c_str());
                        if (rv && versioned_row_live(rv)) r = check_version(rv);
                    }
                }
            }
        } else if (p.on_side[0] == 0 && p.on_side[1] == 0) {
            if (lf.on_text(p, 0, &a) && lf.on_text(p, 1, &b) && a == b)
                for (const RowRef& rrow : right_rows)
                    if ((r = pair(rrow)) != 0) break;
        } else if (p.on_side[0] == 1 && p.on_side[1] == 1) {
            for (const RowRef& rrow : right_rows)
                if ((r = pair(rrow)) != 0) break;
        }
        if (r != 0) return r;
        if (unmatched_rows && !matched) return sink.add(lrow, RowRef{});
        return 0;
    });
    if (rc == -2) set_err(err, errlen, "oom");
    if (rc < 0) return -1;
    return sink.finish(out);
}

}  // namespace

int select_join_rows_json(const JoinQuery* q, char** out, char* err, size_t errlen) {
    if (out) *out = nullptr;
    if (!q || !out) {
        set_err(err, errlen, "invalid SELECT");
        return -1;
    }
    int li = table_find_index(q->left_table);
    int ri = table_find_index(q->right_table);
    if (li < 0 || ri < 0) {
        set_err(err, errlen, "table not found");
        return -1;
    }
    const JoinTables t{&g_tables.slots[li], &g_tables.slots[ri]};
    std::unique_ptr<JoinPlan> plan(new (std::nothrow) JoinPlan);
    if (!plan) {
        set_err(err, errlen, "oom");
        return -1;
    }
    TablePairReadGuard locks(t.lt, t.rt);
    if (t.lt->dropped || !t.lt->schema.name[0] || t.rt->dropped || !t.rt->schema.name[0]) {
        set_err(err, errlen, "table not found");
        return -1;
    }
    // The pairs, keys and reply live in growable containers: running out of
    // memory on the way ends the statement with its message.
    try {
        plan_join(q, &t.lt->schema, &t.rt->schema, plan.get());
        if (!plan->where_read.refused.empty()) {
            set_err(err, errlen, plan->where_read.refused.c_str());
            return -1;
        }
        if (plan->where && plan->where_read.key_eq) {
            const VersionedRow* v = plan->where_side == 0 ? key_row(t.lt, plan->where_read)
                                                          : key_row(t.rt, plan->where_read);
            plan->where_key_row = v;
        }
        return run_join(t, *plan, out, err, errlen);
    } catch (const std::length_error&) {
        set_err(err, errlen, "join result too large");
        return -1;
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
}
