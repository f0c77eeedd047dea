// Aggregates (COUNT, SUM, AVG, MEAN, MIN, MAX, MED, MEDIAN, VAR, STDDEV) and
// GROUP BY: the reply of an aggregate query, one row over all collected rows
// or one row per group.
//
// Rows whose GROUP BY values are equal under each column's comparison
// (compare_json_values) form one group: the int 1 and 1.0, the doubles 1.5
// and 1.50, the strings "é" and "\u00e9". JSON null forms its own group. A
// group shows the values of its first row as stored. Groups keep the order of
// their first row unless ORDER BY (a GROUP BY column) reorders them.
//
// Two ways to the same reply: the builders over collected rows
// (build_grouped_rows_json, build_aggregate_rows_json), and AggregateScan,
// which is fed each row as it is read and keeps no row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/exact_sum.h"
#include "query/row_read.h"

#include "query/json_buf.h"
#include "query/select_parse.h"
#include "query/work_memory.h"
#include "storage/maps/column_type.h"

struct TableSchema;

// One group. The row pointers are shared with the collected SelectRow array.
struct GroupBucket {
    std::string key;
    std::vector<std::string> values;  // trimmed raw value of each GROUP BY column
    std::vector<const char*> rows;    // row_json of the group's rows, collection order
};

// ---- one aggregate, fed value by value -------------------------------------

// A select item of an aggregate query resolved against the schema.
struct AggPlan {
    int kind = 0;
    ColumnType type = COL_TYPE_UNKNOWN;
    bool star = false;   // COUNT(*)
    std::string member;  // the member each row is read for
    int field = -1;      // its index in a scan's RowFields
    std::string error;   // raised when the item is written; empty when valid
};

// The running state of one aggregate. SUM, AVG and MEAN add exactly, so
// that their result never depends on the order the rows come in: a double
// column's values (the doubles their texts name) in an ExactSum, an integer
// column's in 128 bits. The total is rounded once, when it is written.
struct AggAcc {
    long long n = 0;                  // values (rows for COUNT(*); 1 once MIN/MAX holds one)
    ExactSum dsum;                    // SUM, AVG, MEAN of a double column
    __extension__ __int128 isum = 0;  // SUM, AVG, MEAN of an integer column
    std::string held;                 // MIN, MAX: the value as stored
    uint64_t held_at = 0;             // MIN, MAX: the position of the held value's row
    std::vector<long double> values;  // MED, MEDIAN, VAR, STDDEV
};

void agg_plan_item(const TableSchema* schema, int kind, const char* arg, AggPlan* plan);
// One row's value of the item: trimmed raw text, NULL when the member is
// absent or JSON null; `at` is the row's position in the order the rows are
// given in (MIN and MAX keep the value of the earliest row of equal values,
// whatever order the rows come in). 0; -1 "oom".
int agg_feed(const AggPlan& plan, AggAcc* acc, const char* value, uint64_t at, char* err,
             size_t errlen);
// 0 and *out (heap raw JSON); -1 with the plan's error or "oom". MED and
// MEDIAN sort acc's values.
int agg_finish(const AggPlan& plan, AggAcc* acc, char** out, char* err, size_t errlen);

// Aggregate `kind` of `arg` (a column name, or * for COUNT) over the rows.
// 0 and *out (heap raw JSON); -1 and a message.
int compute_aggregate_expr_raw(const TableSchema* schema, int kind, const char* arg,
                               const SelectRow* rows, int count, char** out, char* err,
                               size_t errlen);

// Present, non-null values of a numeric column in row order. *out is a heap
// array (malloc, at least one slot) owned by the caller. 0; -1 "unknown
// selected column" / "function supports numeric columns only" / "oom".
int collect_numeric_values(const TableSchema* schema, const char* column, const SelectRow* rows,
                           int count, long double** out, int* out_count, char* err, size_t errlen);

// qsort comparator over long double: -1, 0, +1 ascending.
int cmp_long_double_for_qsort(const void* a, const void* b);

// Appends to *key the part of a group key for one trimmed value of a column
// of `type`: equal parts exactly for values compare_json_values finds equal.
// -1 "oom" (no message).
int group_key_append(ColumnType type, const char* value, std::string* key);

// Group key and group values of one row. 0; -1 "unknown GROUP BY column" /
// "missing GROUP BY column value".
int make_group_key_and_values(const TableSchema* schema, const SelectQuery* query,
                              const char* row_json, std::string* key,
                              std::vector<std::string>* values, char* err, size_t errlen);

// Index of `column` among the GROUP BY columns (case-insensitive) with its
// schema type in *type; -1 when it is not grouped or not in the schema.
int group_order_col_index(const TableSchema* schema, const SelectQuery* query, const char* column,
                          int* type);

// Reply of a GROUP BY query (LIMIT counts groups). 0 and *out; -1. In both
// builders table_name goes into the reply as given (already escaped).
int build_grouped_rows_json(const TableSchema* schema, const char* table_name,
                            const SelectQuery* query, const SelectRow* rows, int count, char** out,
                            char* err, size_t errlen);

// Reply of an aggregate query without GROUP BY: exactly one row (none with
// LIMIT 0). 0 and *out; -1.
int build_aggregate_rows_json(const TableSchema* schema, const char* table_name,
                              const SelectQuery* query, const SelectRow* rows, int count,
                              char** out, char* err, size_t errlen);

// Aggregation while scanning: each matching row, its members read into the
// RowFields given to prepare(), is fed once into the accumulators of its
// group (or of the single row without GROUP BY). The reply equals the
// builders' above over the same rows in the same order, errors included.
// The groups and accumulators count against the memory limit while they
// live (work_memory.h): a grouping that would take the server past it is
// refused with "grouping would exceed the memory limit (N MiB): narrow the
// query".
class AggregateScan {
  public:
    // Registers the members the items and GROUP BY columns read.
    void prepare(const TableSchema* schema, const SelectQuery* query, RowFields* fields);
    // False when no row can change the reply (LIMIT 0 without GROUP BY).
    bool needs_rows() const;
    // 0; -1 "unknown GROUP BY column", "missing GROUP BY column value", "oom".
    // The rows come in walk order, each one after the one before.
    int add(RowFields& fields, char* err, size_t errlen) {
        return add_at(fields, next_at_++, err, errlen);
    }
    // The same for a row met at position `at` of the walk, the rows coming
    // in any order (parallel_scan.h, the walk in memory order): groups keep
    // the order, and show the values, of their earliest row, MIN and MAX
    // the earliest of equal values. Only for a scan whose items are
    // order_free.
    int add_at(RowFields& fields, uint64_t at, char* err, size_t errlen);
    // False when an item's answer hangs on the order of its values beyond
    // what positions settle (VAR and STDDEV add them up in row order).
    bool order_free() const;
    // The reply (table_name as given, already escaped). 0 and *out; -1.
    int finish(const char* table_name, char** out, char* err, size_t errlen);

    // A split scan (parallel_scan.h): one AggregateScan per part, each made
    // a part (before its first row) and fed its part's rows, and one, not a
    // part, into which the parts are merged in walk order. The merged scan's
    // reply is the one-walk reply to the last digit: its groups come in the
    // order of their first row, counts and exact sums add up, MIN and MAX
    // keep the earliest of equal values and the values of MED, VAR and
    // STDDEV follow in row order. The parts' memory is reserved together in
    // `shared`.
    // A part of a walk in order whose rows come after those of every part
    // with a lower number gives `number`.
    void make_part(SharedWorkMemory* shared, uint64_t number = 0);
    // 0; -1 "oom" or the memory limit's message.
    int merge(AggregateScan& part, char* err, size_t errlen);
    // The memory limit refused this scan's groups (add or merge failed so).
    // A split scan holds more than one walk (a sum's values), so a refused
    // split is answered by one walk, which refuses only what one walk would.
    bool refused() const { return refused_; }

  private:
    struct Group {
        std::vector<std::string> values;  // trimmed values of the first row
        std::vector<AggAcc> accs;         // one per select item
        std::string key;                  // group key (group_key_append's parts)
        uint64_t hash = 0;                // of key
        uint64_t first = 0;               // the position of its first row
    };
    int feed(RowFields& fields, Group* group, uint64_t at, char* err, size_t errlen);
    // Adds a new group (values, key and hash given) and indexes it; its
    // index. Throws std::bad_alloc.
    size_t add_group(Group&& group);
    // The group of key_ (hash h): its index, or groups_.size() when new.
    size_t find_group(uint64_t h) const;
    // GROUP BY one integer column (int_key_): the group of a plain value,
    // or groups_.size() when unknown; and its entry.
    size_t find_int_group(long value) const;
    void index_int_group(long value, size_t index);  // throws std::bad_alloc
    static size_t int_slot_of(long value) {
        return static_cast<size_t>((static_cast<uint64_t>(value) * 0x9E3779B97F4A7C15ull) >> 20);
    }
    struct IntSlot {
        long value = 0;
        uint32_t group = 0;  // group index + 1; 0 empty
    };
    // Enters group `index` (hash h) into slots_, doubling them past half full.
    void index_group(size_t index, uint64_t h);
    // The memory the groups hold, plus `more`, reserved. 0; -1.
    int account(uint64_t more, char* err, size_t errlen);
    const TableSchema* schema_ = nullptr;
    const SelectQuery* query_ = nullptr;
    std::vector<AggPlan> plans_;
    std::vector<int> group_type_;  // -1: not a column of the schema
    std::vector<int> group_field_;
    // Open addressing over the groups: 0 is empty, else group index + 1;
    // the size is a power of two (or zero before the first group).
    std::vector<uint32_t> slots_;
    std::vector<Group> groups_;
    bool int_key_ = false;
    std::vector<IntSlot> int_slots_;  // open addressing, a power of two
    size_t int_count_ = 0;
    std::string key_;
    uint64_t heap_ = 0;  // the groups' own allocations, as estimated when they grow
    WorkMemory memory_;
    SharedWorkMemory* shared_ = nullptr;  // a part's: the reservation of all parts
    uint64_t shared_held_ = 0;            // the bytes this part counts in shared_
    bool refused_ = false;
    uint64_t next_at_ = 0;  // the position add() gives the next row
};
