// The ordered tree against a plain sorted list under the comparison of row
// values: after random additions and removals that split, empty and join
// many leaves, every range of one or two bounds is visited in the same
// order, both ways, and a visit stopped early gives the same first entries.
#include "storage/maps/order_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct Entry {
    char* text;
    std::string hold;
};

const char* entry_text(const Entry* e) { return e->text; }

using Tree = OrderTree<Entry, entry_text>;

struct Case {
    const char* name;
    int type;
    bool quoted;
    bool wide = false;  // integers of every width up to 19 digits
};

// A value text of the case's type; distinct draws may compare equal only
// where the type has few values (bool).
std::string draw(const Case& c, std::mt19937& rng) {
    switch (c.type) {
    case COL_TYPE_STRING: {
        // Shared prefixes longer than eight bytes, and texts of every length.
        static const char* stems[] = {"", "a", "prefix_shared_", "prefix_shared_x", "zz"};
        std::string s = stems[rng() % 5];
        for (unsigned n = rng() % 6; n; --n) s += (char)('a' + rng() % 4);
        return c.quoted ? "\"" + s + "\"" : s;
    }
    case COL_TYPE_DOUBLE: {
        char buf[64];
        snprintf(buf, sizeof buf, "%.17g", ((double)(rng() % 200001) - 100000) / 64.0);
        return buf;
    }
    case COL_TYPE_BOOL: return rng() % 2 ? "true" : "false";
    default:
        if (c.wide) {
            // Every width, the longest ones near the ends of the range.
            const unsigned width = 1 + rng() % 19;
            std::string s = width == 19 ? (rng() % 2 ? "9223372036854775" : "8") : "";
            while (s.size() < width) s += (char)('0' + rng() % 10);
            if (s.size() > 1 && s[0] == '0') s[0] = '1';
            if (s == "9223372036854775808" || s > "9223372036854775807") s = "9223372036854775807";
            return (rng() % 2 && s != "0" ? "-" : "") + s;
        }
        return std::to_string((long)(rng() % 2000001) - 1000000);
    }
}

// A bound's operand as a statement writes it.
std::string operand_of(const Case& c, const std::string& value) {
    if (c.type != COL_TYPE_STRING) return value;
    std::string inner = c.quoted ? value.substr(1, value.size() - 2) : value;
    return "'" + inner + "'";
}

// An integer bound spelled as a statement may write a number: as it is,
// with an exponent or a point (the same integer), or between two integers,
// or beyond the 64-bit range.
std::string spelled(const Case& c, const std::string& v, std::mt19937& rng) {
    if (c.type != COL_TYPE_INT && c.type != COL_TYPE_TIMESTAMP) return v;
    switch (rng() % 8) {
    case 0: return v + "e0";
    case 1: return v + ".0";
    case 2: return v + ".5";
    case 3: return v + "9e-1";
    case 4: return rng() % 2 ? "1e30" : "-1e30";
    default: return v;
    }
}

struct Model {
    const Case& c;
    std::vector<std::unique_ptr<Entry>> live;

    // The live entries in the comparison's order.
    std::vector<Entry*> sorted() const {
        std::vector<Entry*> out;
        for (const auto& e : live) out.push_back(e.get());
        std::sort(out.begin(), out.end(), [this](Entry* a, Entry* b) {
            return compare_json_values(c.type, a->text, b->text) < 0;
        });
        return out;
    }
    // Those of sorted within the bounds, in order (reversed when desc).
    std::vector<Entry*> expected(const std::vector<Entry*>& sorted,
                                 const std::vector<OrderBound>& bounds, bool desc) const {
        std::vector<Entry*> out;
        for (Entry* e : sorted) {
            bool ok = true;
            for (const OrderBound& b : bounds)
                ok = ok && eval_compare(c.type, e->text, b.op, b.operand);
            if (ok) out.push_back(e);
        }
        if (desc) std::reverse(out.begin(), out.end());
        return out;
    }
};

std::vector<Entry*> visited(const Tree& t, const std::vector<OrderBound>& bounds, bool desc,
                            size_t stop_after = SIZE_MAX) {
    std::vector<Entry*> out;
    t.visit(bounds.data(), (int)bounds.size(), desc, [&](Entry* e) {
        out.push_back(e);
        return out.size() >= stop_after ? 1 : 0;
    });
    return out;
}

void check_ranges(const Tree& t, const Model& m, std::mt19937& rng) {
    ASSERT_TRUE(t.usable());
    ASSERT_EQ(t.size(), m.live.size());
    static const char* ops[] = {"=", "<", "<=", ">", ">="};
    const std::vector<Entry*> sorted = m.sorted();
    ASSERT_EQ(visited(t, {}, false), m.expected(sorted, {}, false));
    ASSERT_EQ(visited(t, {}, true), m.expected(sorted, {}, true));
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> operands;
        std::vector<OrderBound> bounds;
        const int n = 1 + (int)(rng() % 2);
        for (int i = 0; i < n; ++i) {
            const std::string v = !m.live.empty() && rng() % 2
                                      ? std::string(m.live[rng() % m.live.size()]->text)
                                      : draw(m.c, rng);
            operands.push_back(operand_of(m.c, spelled(m.c, v, rng)));
        }
        for (int i = 0; i < n; ++i) bounds.push_back({ops[rng() % 5], operands[(size_t)i].c_str()});
        const bool desc = rng() % 2;
        const std::vector<Entry*> want = m.expected(sorted, bounds, desc);
        ASSERT_EQ(visited(t, bounds, desc), want) << bounds[0].op << " " << bounds[0].operand;
        const size_t k = 1 + rng() % 5;
        ASSERT_EQ(
            visited(t, bounds, desc, k),
            std::vector<Entry*>(want.begin(), want.begin() + (ptrdiff_t)std::min(k, want.size())));
    }
}

TEST(OrderTree, RangesMatchTheSortedRowsThroughAdditionsAndRemovals) {
    const Case cases[] = {
        {"int", COL_TYPE_INT, false},       {"timestamp", COL_TYPE_TIMESTAMP, false},
        {"string", COL_TYPE_STRING, false}, {"quoted string", COL_TYPE_STRING, true},
        {"double", COL_TYPE_DOUBLE, false}, {"bool", COL_TYPE_BOOL, false},
        {"wide int", COL_TYPE_INT, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(11);
        Tree t(c.type, c.quoted);
        Model m{c, {}};
        std::set<std::string> seen;
        const int target = c.type == COL_TYPE_BOOL ? 2 : 3000;
        // Fill, thin out to a few, fill again: leaves split, empty and join.
        for (int phase = 0; phase < 3; ++phase) {
            const size_t goal = phase == 1 ? 40 : (size_t)target;
            for (int step = 0; step < 20000 && m.live.size() != goal; ++step) {
                if (m.live.size() < goal) {
                    std::string v = draw(c, rng);
                    if (!seen.insert(v).second) continue;
                    auto e = std::make_unique<Entry>();
                    e->hold = v;
                    e->text = e->hold.data();
                    t.add(e.get());
                    t.add(e.get());  // a second addition of an entry changes nothing
                    m.live.push_back(std::move(e));
                } else {
                    const size_t i = rng() % m.live.size();
                    t.remove(m.live[i].get());
                    seen.erase(m.live[i]->hold);
                    m.live.erase(m.live.begin() + (ptrdiff_t)i);
                }
            }
            check_ranges(t, m, rng);
            if (HasFatalFailure()) return;
        }
        // Entries arriving in order fill their leaves, both ways.
        Tree ordered(c.type, c.quoted);
        std::vector<Entry*> sorted = m.sorted();
        for (Entry* e : sorted) ordered.add(e);
        check_ranges(ordered, m, rng);
        Tree reversed(c.type, c.quoted);
        for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) reversed.add(*it);
        check_ranges(reversed, m, rng);
        // Many entries at once, given in any order: into an empty tree, and
        // into one holding a third of them (some of the rest order before
        // its entries, some after).
        std::vector<Entry*> shuffled = sorted;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        Tree many(c.type, c.quoted);
        std::vector<Entry*> all = shuffled;
        many.add_many(&all);
        check_ranges(many, m, rng);
        Tree topped(c.type, c.quoted);
        const size_t third = shuffled.size() / 3;
        for (size_t i = 0; i < third; ++i) topped.add(shuffled[i]);
        std::vector<Entry*> rest(shuffled.begin() + (ptrdiff_t)third, shuffled.end());
        topped.add_many(&rest);
        check_ranges(topped, m, rng);
    }
}

// Batches of ascending keys that arrive in any order (several writers'
// multi-row inserts) fill their leaves: a batch going into the gap its
// neighbours left splits a full leaf where it goes in, not at half.
TEST(OrderTree, AscendingBatchesInAnyOrderFillTheirLeaves) {
    const Case c{"int", COL_TYPE_INT, false};
    constexpr int kBatch = 1000, kBatches = 40;
    std::mt19937 rng(5);
    std::vector<int> order(kBatches);
    for (int b = 0; b < kBatches; ++b) order[(size_t)b] = b;
    std::shuffle(order.begin(), order.end(), rng);
    Tree t(c.type, c.quoted);
    Model m{c, {}};
    for (int b : order)
        for (int i = 0; i < kBatch; ++i) {
            auto e = std::make_unique<Entry>();
            e->hold = std::to_string(b * kBatch + i);
            e->text = e->hold.data();
            t.add(e.get());
            m.live.push_back(std::move(e));
        }
    check_ranges(t, m, rng);
    // Full leaves, but for one part-filled leaf at each batch's edges.
    EXPECT_LE(t.leaf_count(), (size_t)(kBatch * kBatches) / ORDER_TREE_LEAF + 2 * kBatches);
}

// Two texts that compare equal leave no single order: the tree says so.
TEST(OrderTree, TextsThatCompareEqualMakeItUnusable) {
    struct TieCase {
        int type;
        bool quoted;
        const char* a;
        const char* b;
    } cases[] = {{COL_TYPE_INT, false, "7", "07"},
                 {COL_TYPE_DOUBLE, false, "0", "-0"},
                 {COL_TYPE_DOUBLE, false, "1.5", "1.50"},
                 {COL_TYPE_BOOL, false, "true", "1"}};
    for (const TieCase& c : cases) {
        Tree t(c.type, c.quoted);
        Entry a{const_cast<char*>(c.a), ""}, b{const_cast<char*>(c.b), ""};
        t.add(&a);
        EXPECT_TRUE(t.usable()) << c.a;
        t.add(&b);
        EXPECT_FALSE(t.usable()) << c.a << " " << c.b;
        EXPECT_EQ(t.size(), 2u);
        Tree at_once(c.type, c.quoted);
        std::vector<Entry*> both{&b, &a};
        at_once.add_many(&both);
        EXPECT_FALSE(at_once.usable()) << c.a << " " << c.b << " at once";
        EXPECT_EQ(at_once.size(), 2u);
    }
    // NaN compares equal to everything: a bound of it is refused.
    Tree t(COL_TYPE_DOUBLE, false);
    Entry one{const_cast<char*>("1"), ""};
    t.add(&one);
    OrderBound nan{">", "nan"};
    EXPECT_EQ(t.visit(&nan, 1, false, [](Entry*) { return 0; }), ORDER_VISIT_CANNOT_SERVE);
}

}  // namespace
