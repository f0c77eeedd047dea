// Building one new index from one walk of the rows (CREATE INDEX): the new
// map and file against what a full rebuild makes of them, the other indexes
// left as they were, and the unique check against the full path's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/owned.h"
#include "base/text_util.h"
#include "storage/files/index_build.h"
#include "storage/files/index_file.h"
#include "storage/files/row_changes.h"
#include "storage/maps/sec_order.h"
#include "storage/table/index_values.h"
#include "storage/table/table_maps.h"
#include "table_fixture.h"

namespace {

std::string read_file(const std::string& path) {
    std::string out;
    FilePtr f(fopen(path.c_str(), "rb"));
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
    return out;
}


class IndexBuildTest : public TableFixture {
  protected:
    // A new table of its own for each case.
    void fresh_table() {
        t_ = make_table({{"id", COL_TYPE_INT, true},
                         {"n", COL_TYPE_INT, false},
                         {"s", COL_TYPE_STRING, false},
                         {"u", COL_TYPE_STRING, false}},
                        &name_);
        ASSERT_NE(t_, nullptr);
    }

    void insert(const std::string& row) {
        ASSERT_EQ(table_apply_insert(name_.c_str(), ++seq_, row.c_str(), err_, sizeof err_), 0)
            << err_ << " " << row;
    }

    // Rows with repeated values, escaped strings and missing columns, each u
    // distinct or missing.
    void load_rows(int count) {
        for (int i = 1; i <= count; i++) {
            std::string row = "{\"id\":" + std::to_string(i);
            if (i % 11) row += ",\"n\":" + std::to_string(i % 37);
            if (i % 13 && i % 5 == 0)
                row += ",\"s\":\"q\\\"" + std::to_string(i % 7) + "\"";
            else if (i % 13)
                row += ",\"s\":\"s" + std::to_string(i % 53) + "\"";
            if (i % 17) row += ",\"u\":\"u" + std::to_string(i) + "\"";
            insert(row + "}");
        }
    }

    // Updates and deletes: keys with several versions in the chain.
    void change_rows(int count) {
        const char* names[] = {"n"};
        for (int i = 3; i <= count; i += 7) {
            const std::string key = std::to_string(i), v = std::to_string(i % 5);
            const char* values[] = {v.c_str()};
            ASSERT_EQ(table_apply_update(name_.c_str(), ++seq_, key.c_str(), names, values, 1, err_,
                                         sizeof err_),
                      0)
                << err_;
        }
        for (int i = 4; i <= count; i += 9)
            ASSERT_EQ(table_apply_delete(name_.c_str(), ++seq_, std::to_string(i).c_str(), err_,
                                         sizeof err_),
                      0)
                << err_;
    }

    // What CREATE INDEX does with the table: check, add, build.
    int create(const IndexDef& def, std::string* err = nullptr) {
        RwWriteGuard g(&t_->lock);
        IndexBuild b;
        char e[256] = "";
        if (index_build_prepare(t_, &def, &b, e, sizeof e) != 0) {
            if (err) *err = e;
            return -1;
        }
        const int pos = t_->index_count;
        t_->indexes[pos] = def;
        memset(&t_->sec_maps[pos], 0, sizeof t_->sec_maps[pos]);
        t_->index_count++;
        return index_build_finish(t_, pos, &b, e, sizeof e);
    }

    std::string idx_path(int pos) {
        char path[512];
        table_index_file_path(t_->schema.name, t_->indexes[pos].name, path, sizeof path);
        return path;
    }

    // Everything of map pos that a walk or look-up sees.
    std::string map_text(int pos) {
        RwReadGuard g(&t_->lock);
        SecIndexMap* m = &t_->sec_maps[pos];
        std::string out = "usable=" + std::to_string(sec_index_map_usable(t_, pos)) +
                          " values=" + std::to_string(m->value_count) +
                          " keys=" + std::to_string(m->key_count) +
                          " escaped=" + std::to_string(m->escaped_values) + "\n";
        for (uint64_t b = 0; b < m->value_bucket_count; b++)
            for (SecIndexValueEntry* v = m->value_buckets[b]; v; v = v->next) {
                out += std::to_string(b) + " " + v->value + ":";
                for (SecIndexKeyNode* k = v->keys; k; k = k->next) {
                    out += std::string(" ") + k->key;
                    if (sec_index_find_value_entry(m, v->value) != v ||
                        strcmp(sec_index_map_get_value(m, k->key), v->value) != 0)
                        out += "(not found)";
                }
                out += "\n";
            }
        if (m->order) {
            const int c = schema_get_col(&t_->schema, t_->indexes[pos].column);
            out +=
                "order usable=" + std::to_string(sec_order_usable(m, t_->schema.columns[c].type)) +
                ":";
            sec_order_visit(m, nullptr, 0, false, [&](SecIndexValueEntry* v) {
                out += std::string(" ") + v->value;
                return 0;
            });
        }
        return out;
    }

    // The map and file of index pos as the full rebuild makes them.
    void expect_as_full_rebuild(int pos, const char* what) {
        const std::string map = map_text(pos), file = read_file(idx_path(pos));
        remove(idx_path(pos).c_str());
        {
            RwWriteGuard g(&t_->lock);
            ASSERT_EQ(rebuild_table_indexes(t_, err_, sizeof err_), 0) << err_;
        }
        EXPECT_EQ(map, map_text(pos)) << what;
        EXPECT_EQ(file, read_file(idx_path(pos))) << what;
    }

    Table* t_ = nullptr;
    std::string name_;
    uint64_t seq_ = 0;
};

// The new index against a full rebuild, over rows loaded once (each key one
// version: the file comes from the values) and over changed rows (older
// versions in the chain: the file comes from the rows), while an index that
// was there keeps its map, with the order its upkeep gave it, and its file.
TEST_F(IndexBuildTest, NewIndexIsWhatAFullRebuildMakesAndTheOthersStay) {
    struct Case {
        const char* name;
        std::vector<const char*> cols;
        bool unique;
    } cases[] = {
        {"by_n", {"n"}, false}, {"by_s", {"s"}, false},      {"by_ns", {"n", "s"}, false},
        {"by_u", {"u"}, true},  {"by_su", {"s", "u"}, true},
    };
    for (bool changed : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(fresh_table());
        const int other = add_index(t_, "other", {"n"}, false);
        ASSERT_NO_FATAL_FAILURE(load_rows(3000));
        {
            RwWriteGuard g(&t_->lock);
            ASSERT_EQ(rebuild_table_indexes(t_, err_, sizeof err_), 0) << err_;
        }
        // Changes after the rebuild: the upkeep moves keys within the map.
        if (changed) {
            ASSERT_NO_FATAL_FAILURE(change_rows(3000));
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (changed ? " changed" : " loaded"));
            const std::string other_map = map_text(other), other_file = read_file(idx_path(other));
            ASSERT_EQ(create(make_index_def(c.name, c.cols, c.unique)), 0);
            const int pos = t_->index_count - 1;
            EXPECT_EQ(t_->index_files_stale, 0);
            EXPECT_EQ(sec_index_map_usable(t_, pos), 1);
            EXPECT_EQ(map_text(other), other_map);
            EXPECT_EQ(read_file(idx_path(other)), other_file);
            ASSERT_NO_FATAL_FAILURE(expect_as_full_rebuild(pos, c.name));
        }
    }
}

// A unique index over duplicates is refused with the message of the full
// path's check, which names the first pair met in map order; rows without a
// value never conflict.
TEST_F(IndexBuildTest, UniqueOverDuplicatesNamesThePairTheFullCheckNames) {
    auto u = [](int i) { return ",\"u\":\"u" + std::to_string(i) + "\""; };
    struct Case {
        const char* what;
        std::vector<const char*> cols;
        std::function<std::string(int)> row;  // the columns of the row of id i
        bool refused;
    } cases[] = {
        {"late duplicates", {"u"}, [&](int i) { return u(i > 1990 ? i - 1900 : i); }, true},
        {"missing values only repeat", {"u"}, [&](int i) { return i % 3 ? "" : u(i); }, false},
        {"composite, a column missing",
         {"n", "u"},
         [&](int i) { return ",\"n\":1" + (i % 2 ? "" : u(0)); },
         true},
        {"composite, distinct or missing",
         {"n", "u"},
         [&](int i) { return ",\"n\":1" + (i % 2 ? "" : u(i)); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(fresh_table());
        for (int i = 1; i <= 2000; i++)
            ASSERT_NO_FATAL_FAILURE(insert("{\"id\":" + std::to_string(i) + c.row(i) + "}"));
        const IndexDef def = make_index_def("uq", c.cols, true);
        char full[256] = "";
        int full_rc;
        {
            RwWriteGuard g(&t_->lock);
            full_rc = unique_index_validate_existing_rows_locked(t_, &def, full, sizeof full);
        }
        std::string err;
        EXPECT_EQ(create(def, &err), full_rc);
        EXPECT_EQ(full_rc, c.refused ? -1 : 0);
        if (c.refused) {
            EXPECT_EQ(err, full);
            EXPECT_EQ(t_->index_count, 0);
        }
    }
}

// The values of one pass, with the rows whose columns held null noted, give
// the unique form too: no value for those rows, the same text for the rest.
TEST_F(IndexBuildTest, OnePassGivesTheUniqueFormToo) {
    ASSERT_NO_FATAL_FAILURE(fresh_table());
    const char* rows[] = {
        R"({"id":1,"s":null,"u":"a"})", R"({"id":2,"s":"x","u":null})",  R"({"id":3,"s":"x"})",
        R"({"id":4,"s":"x","u":"y"})",  R"({"id":5,"s":"nul","u":"l"})", R"({"id":6,"s":null})",
    };
    const TextVersions versions({rows, rows + 6});
    for (const IndexDef& def :
         {make_index_def("one", {"s"}, true), make_index_def("two", {"s", "u"}, true)}) {
        SCOPED_TRACE(def.name);
        IndexValueSet both, unique;
        both.null_flags = true;
        ASSERT_EQ(
            index_values_compute(t_, &def, versions.data(), 6, false, &both, err_, sizeof err_), 0);
        ASSERT_EQ(
            index_values_compute(t_, &def, versions.data(), 6, true, &unique, err_, sizeof err_),
            0);
        for (size_t i = 0; i < 6; i++) {
            const char* want = unique.value(i);
            const char* got = both.value_has_null(i) ? nullptr : both.value(i);
            EXPECT_EQ(std::string(got ? got : "<none>"), std::string(want ? want : "<none>"))
                << rows[i];
        }
    }
}

}  // namespace
