// Fuzz target: the INSERT parser, against a schema of every column type. The
// stored rows read straight from a statement (the one-pass reader, or the
// general reader it leaves a statement to) must be those of the row-object
// road, value for value and refusal for refusal: a difference aborts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/owned.h"
#include "base/text_util.h"
#include "fuzz_input.h"
#include "query/insert_parse.h"
#include "sql_forms.h"
#include "storage/files/row_changes.h"
#include "storage/table/table.h"

namespace {

TableSchema make_schema() {
    TableSchema s{};
    snprintf(s.name, sizeof s.name, "t");
    const struct {
        const char* name;
        int type;
        int max_length;
    } cols[] = {{"id", 1, 0}, {"name", 3, 8}, {"d", 2, 0}, {"b", 4, 0}, {"ts", 5, 0}, {"s", 3, 0}};
    for (const auto& c : cols) {
        ColumnDef& d = s.columns[s.column_count++];
        snprintf(d.name, sizeof d.name, "%s", c.name);
        d.type = static_cast<ColumnType>(c.type);
        d.max_length = c.max_length;
    }
    s.columns[0].is_primary_key = 1;
    snprintf(s.primary_key, sizeof s.primary_key, "id");
    return s;
}

// "error: <message>", or "key|row;" per row: through row objects made
// canonical and keyed one by one.
std::string through_row_objects(const char* text, const TableSchema* schema) {
    char err[256] = "", table[130];
    StringArray rows;
    if (parse_insert_sql_multi_normalized(text, table, sizeof table, &rows.items, &rows.count,
                                          schema, err, sizeof err) != 0)
        return std::string("error: ") + err;
    std::string out, canon, key;
    for (int i = 0; i < rows.count; i++) {
        if (row_canonical_with_key(schema, rows.items[i], &canon, &key, err, sizeof err) != 0)
            return std::string("error: ") + err;
        out += key + "|" + canon + ";";
    }
    return out;
}

// The same, read straight into stored rows; the value spans, when the
// reader hands them over, must lie on each row's members.
std::string straight(const char* text, const TableSchema* schema) {
    char err[256] = "";
    InsertVersions v;
    if (parse_insert_versions_normalized(text, schema, &v, err, sizeof err) != 0)
        return std::string("error: ") + err;
    std::string out, room;
    for (size_t r = 0; r < v.rows.size(); r++) {
        const char* row = versioned_row_text(v.rows[r], &room);
        if (!row) abort();
        for (size_t c = 0; !v.spans.empty() && c < (size_t)schema->column_count; c++) {
            const RowValueSpan& sp = v.spans[r * (size_t)schema->column_count + c];
            if (sp.len == RowValueSpan::kAbsent) continue;
            const std::string member = std::string("\"") + schema->columns[c].name + "\":";
            if (sp.at < member.size() || sp.at + sp.len > strlen(row) ||
                std::string(row + sp.at - member.size(), member.size()) != member)
                abort();
        }
        out += std::string(versioned_row_key(v.rows[r])) + "|" + row + ";";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TableSchema schema = make_schema();
    for (const std::string& sql : kyrel_fuzz::sql_forms(kyrel_fuzz::text(data, size))) {
        char table[64], err[256];
        char** rows = nullptr;
        int count = 0;
        if (parse_insert_sql_multi(sql.c_str(), table, sizeof table, &rows, &count, &schema, err,
                                   sizeof err) == 0)
            free_string_array(rows, count);
        char* row = nullptr;
        if (parse_insert_sql(sql.c_str(), table, sizeof table, &row, &schema, err, sizeof err) == 0)
            free(row);
        parse_insert_table_name_sql(sql.c_str(), table, sizeof table, err, sizeof err);
        free(sql_string_literal_to_json(sql.c_str()));
        CStr norm(sql_dup_normalized_dynamic(sql.c_str(), err, sizeof err));
        if (norm && straight(norm.get(), &schema) != through_row_objects(norm.get(), &schema))
            abort();
    }
    return 0;
}
