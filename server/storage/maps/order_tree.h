// An ordered tree over map entries that carry a text (a primary key, an
// index value), keyed by that text under a column type's comparison exactly
// as the comparison of row values reads it (compare_json_values): int and
// timestamp by their integer, bool false before true, double by its number,
// string byte-wise. Used by the primary-key order (pk_order.cpp) and the
// index-value order (sec_order.cpp). No lock of its own.
//
// Layout: the entries, in order, in leaves of up to ORDER_TREE_LEAF items
// each (an item names an entry: a pointer to it, or a smaller reference its
// map turns into one, told by an Items type), and one sorted array of the
// leaves with an order code of each leaf's first entry. The code is a 64-bit
// number whose order is the comparison's (the integer, the bool, the
// double's bits turned so, the first eight bytes of a text); equal codes of
// texts are settled by the texts. A leaf that fills up splits in two, or, when the entry goes past its
// end, starts a new leaf with it, so keys that arrive in order fill their
// leaves; an entry that follows the one added last splits its full leaf right
// there, so an ascending run into a gap (batches of keys that arrive out of
// order) fills its leaves as well. A leaf that runs low joins a neighbour. An
// entry costs about one item, and no addition moves more than a leaf and the
// array of leaves.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "base/work_split.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"
#include "storage/maps/int_literal.h"
#include "storage/maps/row_version.h"

// One condition on the ordered text: op is "=", "<", "<=", ">" or ">="; the
// operand is the statement's value text (quoted or not).
struct OrderBound {
    const char* op;
    const char* operand;
};

// Results of OrderTree::visit besides fn's own.
constexpr int ORDER_VISIT_CANNOT_SERVE = 2;  // a bound no order can answer (NaN)

// Entries per leaf.
constexpr uint32_t ORDER_TREE_LEAF = 64;

// How a tree names its entries. An Items type has Item, what a leaf holds,
// whose zero value names no entry, and E* at(Item) const, the entry an item
// other than zero names. These items are pointers to the entries.
template <typename E>
struct OrderTreePointers {
    using Item = E*;
    E* at(Item i) const { return i; }
};

// Text reads an entry's ordered text.
template <typename E, const char* (*Text)(const E*), typename Items = OrderTreePointers<E>>
class OrderTree {
  public:
    using Item = typename Items::Item;
    // quoted: the texts are JSON strings, compared by what is between the quotes.
    OrderTree(int type, bool quoted, Items items = Items{})
        : items_(items), type_(type), quoted_(quoted) {}
    ~OrderTree() { drop_all(); }
    OrderTree(const OrderTree&) = delete;
    OrderTree& operator=(const OrderTree&) = delete;

    static bool supported(int type) { return column_type_is_known(type) != 0; }
    int type() const { return type_; }
    size_t size() const { return size_; }
    size_t leaf_count() const { return leaves_.size(); }
    // Neither a failed addition nor two texts that compare equal.
    bool usable() const { return !off_ && ties_ == 0; }

    void add(Item e) {
        if (off_) return;
        const Key k = key_of(e);
        try {
            if (leaves_.empty()) {
                Leaf* l = new Leaf;
                try {
                    leaves_.push_back({k.code, l});
                } catch (...) {
                    delete l;
                    throw;
                }
                l->n = 1;
                l->items[0] = e;
                size_ = 1;
                if (k.nan) ++ties_;
                return;
            }
            size_t li = leaf_for(k);
            Leaf* l = leaves_[li].leaf;
            // First place whose entry orders after e. Keys mostly arrive in
            // order, so the leaf's last entry is asked first: an entry that
            // orders after it goes at the end without a search.
            const Key last = key_of(last_of(l));
            const int after_last = order(last, k);
            uint32_t pos = 0;
            if (after_last < 0) {
                pos = l->n;
            } else {
                for (uint32_t hi = l->n; pos < hi;) {
                    const uint32_t mid = (pos + hi) / 2;
                    if (order(key_of(l->items[mid]), k) <= 0)
                        pos = mid + 1;
                    else
                        hi = mid;
                }
            }
            if (pos > 0 && (pos == l->n ? after_last : order(key_of(l->items[pos - 1]), k)) == 0)
                return;  // there already
            // Neighbours that compare equal make the order ambiguous.
            bool tie = k.nan;
            if (!tie && pos == l->n)
                tie = compare(last, k) == 0;
            else if (!tie && pos > 0)
                tie = compare(key_of(l->items[pos - 1]), k) == 0;
            else if (!tie && li > 0)
                tie = compare(key_of(last_of(leaves_[li - 1].leaf)), k) == 0;
            const Item after =
                pos < l->n ? l->items[pos]
                           : (li + 1 < leaves_.size() ? leaves_[li + 1].leaf->items[0] : Item{});
            if (!tie && after) tie = compare(key_of(after), k) == 0;
            if (l->n == ORDER_TREE_LEAF) {
                Leaf* fresh = new Leaf;
                try {
                    leaves_.insert(leaves_.begin() + (ptrdiff_t)li + 1, {0, fresh});
                } catch (...) {
                    delete fresh;
                    throw;
                }
                if (pos == l->n) {
                    // Past the end of a full leaf: the entry starts the next.
                    fresh->n = 0;
                    l = fresh;
                    li += 1;
                    pos = 0;
                } else if (pos > 0 && l->items[pos - 1] == last_added_) {
                    // Right after the entry added last: a run of ascending
                    // keys going into a gap (batches that arrive out of
                    // order). The entries past it move to the new leaf, so
                    // the run goes on past the end of this one and fills
                    // its leaves instead of halving each.
                    fresh->n = l->n - pos;
                    memcpy(fresh->items, l->items + pos, sizeof(Item) * fresh->n);
                    l->n = pos;
                    leaves_[li + 1].code = key_of(fresh->items[0]).code;
                } else {
                    const uint32_t keep = ORDER_TREE_LEAF / 2;
                    fresh->n = l->n - keep;
                    memcpy(fresh->items, l->items + keep, sizeof(Item) * fresh->n);
                    l->n = keep;
                    leaves_[li + 1].code = key_of(fresh->items[0]).code;
                    if (pos > keep) {
                        l = fresh;
                        li += 1;
                        pos -= keep;
                    }
                }
            }
            memmove(l->items + pos + 1, l->items + pos, sizeof(Item) * (l->n - pos));
            l->items[pos] = e;
            l->n++;
            if (pos == 0) leaves_[li].code = k.code;
            ++size_;
            if (tie) ++ties_;
            last_added_ = e;
        } catch (...) {
            off_ = true;
            drop_all();
        }
    }

    // add() for every entry of es, in the tree's order: sorted first (on
    // several threads when there are many), each lands past the last entry
    // and fills its leaf, where additions in any order would split leaves
    // and move the array of leaves. The result is the same tree to every
    // visit. es is left reordered; entries are kept as given when one is a
    // NaN, which orders against nothing.
    void add_many(std::vector<Item>* es) {
        if (off_) return;
        try {
            std::vector<Key> keys(es->size());
            work_split_ranges(keys.size(), 4096, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; i++) keys[i] = key_of((*es)[i]);
            });
            for (const Key& k : keys) {
                if (k.nan) {
                    for (Item x : *es) add(x);
                    return;
                }
            }
            sort_keys(&keys);
            const Key* last = nullptr;  // the key of the tree's last entry, when known
            for (const Key& k : keys) {
                if (last && !off_ && order(*last, k) < 0) {
                    append(*last, k);
                } else {
                    add(k.e);
                }
                last =
                    !off_ && !leaves_.empty() && last_of(leaves_.back().leaf) == k.e ? &k : nullptr;
            }
        } catch (...) {
            off_ = true;
            drop_all();
        }
    }

    void remove(Item e) {
        if (off_ || leaves_.empty()) return;
        const Key k = key_of(e);
        const size_t li = leaf_for(k);
        Leaf* l = leaves_[li].leaf;
        uint32_t lo = 0, hi = l->n;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (order(key_of(l->items[mid]), k) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == l->n || order(key_of(l->items[lo]), k) != 0) return;
        if (l->items[lo] == last_added_) last_added_ = Item{};
        memmove(l->items + lo, l->items + lo + 1, sizeof(Item) * (l->n - lo - 1));
        l->n--;
        --size_;
        if (l->n == 0) {
            delete l;
            leaves_.erase(leaves_.begin() + (ptrdiff_t)li);
            return;
        }
        if (lo == 0) leaves_[li].code = key_of(l->items[0]).code;
        // A leaf that runs low takes in the next one when both fit in one.
        if (l->n < ORDER_TREE_LEAF / 4) {
            size_t a = li;
            if (a + 1 >= leaves_.size() ||
                l->n + leaves_[a + 1].leaf->n > ORDER_TREE_LEAF * 3 / 4) {
                if (a == 0 || l->n + leaves_[a - 1].leaf->n > ORDER_TREE_LEAF * 3 / 4) return;
                a -= 1;
            }
            Leaf* into = leaves_[a].leaf;
            Leaf* from = leaves_[a + 1].leaf;
            memcpy(into->items + into->n, from->items, sizeof(Item) * from->n);
            into->n += from->n;
            delete from;
            leaves_.erase(leaves_.begin() + (ptrdiff_t)a + 1);
        }
    }

    // Calls fn for every entry whose text satisfies all bounds, in order
    // (descending when desc). fn returns 0 to go on, 1 to stop, -1 for an
    // error; the result is fn's last non-zero answer, else 0, or
    // ORDER_VISIT_CANNOT_SERVE before anything is visited.
    int visit(const OrderBound* bounds, int n, bool desc, const std::function<int(E*)>& fn) const {
        // The range is [lo, hi) in places counted from the first entry: each
        // lower bound moves lo up, each upper one hi down.
        Pos lo{0, 0}, hi{leaves_.size(), 0};
        for (int i = 0; i < n; ++i) {
            const OrderBound& b = bounds[i];
            // A null operand makes every comparison false.
            if (is_json_null_token(b.operand)) return 0;
            const char* op = b.op;
            Key v;
            std::string s;  // a text key's compared text lives here
            if (column_type_info(type_).integer) {
                // The bound on an integer that holds for the same values
                // (int_literal.h): > 1000.5 is > 1000, = 1000.5 none.
                IntLiteral lit;
                if (int_literal_read(b.operand, &lit) != INT_LITERAL_NUMBER) return 0;
                int64_t n = 0;
                const IntCondition c = int_literal_condition(op, lit, &op, &n);
                if (c == INT_COND_NEVER) return 0;
                if (c == INT_COND_ALWAYS) continue;
                v = Key{(uint64_t)n ^ (uint64_t(1) << 63), nullptr, 0, Item{}, false};
            } else {
                s = b.operand;
                strip_sql_or_json_quotes(s.data());
                s.resize(strlen(s.c_str()));
                v = probe_of(s.c_str(), s.size());
            }
            // NaN compares equal to everything: no range holds those rows.
            if (v.nan) return ORDER_VISIT_CANNOT_SERVE;
            if (!strcmp(op, "=")) {
                lo = std::max(lo, first_not_below(v, false));
                hi = std::min(hi, first_not_below(v, true));
            } else if (!strcmp(op, ">=")) {
                lo = std::max(lo, first_not_below(v, false));
            } else if (!strcmp(op, ">")) {
                lo = std::max(lo, first_not_below(v, true));
            } else if (!strcmp(op, "<=")) {
                hi = std::min(hi, first_not_below(v, true));
            } else if (!strcmp(op, "<")) {
                hi = std::min(hi, first_not_below(v, false));
            }
        }
        if (!(lo < hi)) return 0;
        if (!desc) {
            for (Pos p = lo; p < hi; step(&p))
                if (int r = fn(items_.at(leaves_[p.leaf].leaf->items[p.at]))) return r;
        } else {
            for (Pos p = hi; lo < p;) {
                back(&p);
                if (int r = fn(items_.at(leaves_[p.leaf].leaf->items[p.at]))) return r;
            }
        }
        return 0;
    }

  private:
    struct Leaf {
        uint32_t n = 0;
        Item items[ORDER_TREE_LEAF];
    };
    struct LeafRef {
        uint64_t code;  // order code of the leaf's first entry
        Leaf* leaf;
    };
    // An entry's or a bound's value as the comparison reads it: its order
    // code and, for texts, the compared text (without quotes); e is the
    // entry's item, zero for a bound.
    struct Key {
        uint64_t code;
        const char* text;
        size_t len;
        Item e;
        bool nan;
    };
    // A place: entry `at` of leaf `leaf`, the end being {leaves, 0}. Places
    // are kept in that form (never at == n), so they compare as pairs.
    struct Pos {
        size_t leaf;
        uint32_t at;
        bool operator<(const Pos& o) const { return leaf != o.leaf ? leaf < o.leaf : at < o.at; }
    };

    static uint64_t text_code(const char* s, size_t n) {
        uint64_t c = 0;
        for (size_t i = 0; i < 8; ++i) c = (c << 8) | (i < n ? (unsigned char)s[i] : 0u);
        return c;
    }
    Key value_key(const char* t, size_t n, Item e) const {
        Key k{0, t, n, e, false};
        switch (static_cast<ColumnType>(type_)) {
        case COL_TYPE_STRING: k.code = text_code(t, n); return k;
        case COL_TYPE_BOOL: k.code = (!strcasecmp(t, "true") || !strcmp(t, "1")) ? 1 : 0; return k;
        case COL_TYPE_DOUBLE: {
            double d = strtod(t, nullptr);
            if (std::isnan(d)) {
                k.nan = true;
                return k;
            }
            if (d == 0) d = 0;  // -0 compares as 0
            uint64_t bits;
            memcpy(&bits, &d, sizeof bits);
            k.code = (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
            return k;
        }
        case COL_TYPE_INT:
        case COL_TYPE_TIMESTAMP:
        case COL_TYPE_UNKNOWN: break;
        }
        k.code = (uint64_t)integer_of(t) ^ (uint64_t(1) << 63);
        return k;
    }
    // strtol(t, nullptr, 10). A stored integer is written plainly (an
    // optional minus and its digits), which is read here digit by digit, as
    // it is met at every step of a search; anything else goes to strtol.
    static long integer_of(const char* t) {
        const char* p = t + (*t == '-');
        unsigned long v = 0;
        int digits = 0;
        for (; digits < 19 && *p >= '0' && *p <= '9'; ++p, ++digits)
            v = v * 10 + (unsigned long)(*p - '0');
        if (digits == 0 || digits > 18 || *p) return strtol(t, nullptr, 10);
        return *t == '-' ? -(long)v : (long)v;
    }
    Key key_of(Item e) const {
        const char* t = Text(items_.at(e));
        // only a text reads its length
        if (!column_type_info(type_).stored_quoted) return value_key(t, 0, e);
        size_t n = strlen(t);
        if (quoted_ && n >= 2) return value_key(t + 1, n - 2, e);
        return value_key(t, n, e);
    }
    Key probe_of(const char* s, size_t n) const { return value_key(s, n, Item{}); }

    static int bytes(const char* a, size_t an, const char* b, size_t bn) {
        int c = memcmp(a, b, an < bn ? an : bn);
        if (c == 0) c = an < bn ? -1 : (an > bn ? 1 : 0);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // The comparison of the two values.
    int compare(const Key& a, const Key& b) const {
        if (a.nan || b.nan) return 0;
        if (a.code != b.code) return a.code < b.code ? -1 : 1;
        return column_type_info(type_).stored_quoted ? bytes(a.text, a.len, b.text, b.len) : 0;
    }
    // The tree's order: the comparison, then (texts that compare equal both
    // keep a place) the stored texts byte-wise.
    int order(const Key& a, const Key& b) const {
        if (int c = compare(a, b)) return c;
        const int c = strcmp(Text(items_.at(a.e)), Text(items_.at(b.e)));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    static Item last_of(const Leaf* l) { return l->items[l->n - 1]; }
    // add() of the entry of k, which orders after every entry, the last of
    // which has key last: it ends the last leaf, or starts a new one when
    // that leaf is full. Throws only std::bad_alloc.
    void append(const Key& last, const Key& k) {
        Leaf* l = leaves_.back().leaf;
        if (l->n == ORDER_TREE_LEAF) {
            Leaf* fresh = new Leaf;
            try {
                leaves_.push_back({k.code, fresh});
            } catch (...) {
                delete fresh;
                throw;
            }
            l = fresh;
        }
        l->items[l->n++] = k.e;
        ++size_;
        if (compare(last, k) == 0) ++ties_;
    }

    // Sorts keys by order(): pieces sorted side by side, then merged in
    // rounds. Throws only std::bad_alloc.
    void sort_keys(std::vector<Key>* keys) const {
        auto less = [this](const Key& a, const Key& b) { return order(a, b) < 0; };
        const size_t n = keys->size();
        const size_t piece = 1 << 16;
        if (n <= piece) {
            std::sort(keys->begin(), keys->end(), less);
            return;
        }
        const size_t pieces = (n + piece - 1) / piece;
        work_split_run(pieces, work_split_threads(), [&](size_t p) {
            std::sort(keys->begin() + (ptrdiff_t)(p * piece),
                      keys->begin() + (ptrdiff_t)std::min(n, (p + 1) * piece), less);
        });
        std::vector<Key> merged(n);
        for (size_t width = piece; width < n; width *= 2) {
            const size_t pairs = (n + 2 * width - 1) / (2 * width);
            work_split_run(pairs, work_split_threads(), [&](size_t p) {
                const size_t lo = p * 2 * width, mid = std::min(n, lo + width),
                             hi = std::min(n, lo + 2 * width);
                std::merge(keys->begin() + (ptrdiff_t)lo, keys->begin() + (ptrdiff_t)mid,
                           keys->begin() + (ptrdiff_t)mid, keys->begin() + (ptrdiff_t)hi,
                           merged.begin() + (ptrdiff_t)lo, less);
            });
            keys->swap(merged);
        }
    }

    // The leaf an entry of key k belongs in: the last whose first entry does
    // not order after k (the first leaf when all do).
    size_t leaf_for(const Key& k) const {
        size_t lo = 1, hi = leaves_.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            const LeafRef& r = leaves_[mid];
            int c = r.code < k.code ? -1 : (r.code > k.code ? 1 : 0);
            if (c == 0 || k.nan) c = order(key_of(r.leaf->items[0]), k);
            if (c <= 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo - 1;
    }
    // The first place whose value is not below v (past: not below or equal).
    Pos first_not_below(const Key& v, bool past) const {
        auto below = [&](Item e) {
            const int c = compare(key_of(e), v);
            return past ? c <= 0 : c < 0;
        };
        // The last leaf whose first entry is below v holds the place, or
        // its end does; before every leaf when none is.
        size_t lo = 0, hi = leaves_.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            const LeafRef& r = leaves_[mid];
            const bool b = r.code != v.code ? r.code < v.code : below(r.leaf->items[0]);
            if (b)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == 0) return Pos{0, 0};
        const Leaf* l = leaves_[lo - 1].leaf;
        uint32_t a = 0, z = l->n;
        while (a < z) {
            const uint32_t mid = (a + z) / 2;
            if (below(l->items[mid]))
                a = mid + 1;
            else
                z = mid;
        }
        return a == l->n ? Pos{lo, 0} : Pos{lo - 1, a};
    }
    void step(Pos* p) const {
        if (++p->at == leaves_[p->leaf].leaf->n) {
            p->leaf++;
            p->at = 0;
        }
    }
    void back(Pos* p) const {
        if (p->at == 0) {
            p->leaf--;
            p->at = leaves_[p->leaf].leaf->n;
        }
        p->at--;
    }
    void drop_all() {
        for (LeafRef& r : leaves_) delete r.leaf;
        leaves_.clear();
        leaves_.shrink_to_fit();
        size_ = 0;
        last_added_ = Item{};
    }

    Items items_;
    int type_;
    bool quoted_;
    std::vector<LeafRef> leaves_;
    size_t size_ = 0;
    uint64_t ties_ = 0;  // entries added next to one that compares equal
    bool off_ = false;   // an addition failed: the tree misses entries
    // The entry the last addition placed (not read through): an addition
    // right after it continues an ascending run.
    Item last_added_{};
};
