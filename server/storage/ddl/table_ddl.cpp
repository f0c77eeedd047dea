// Table changes as a whole: creation, protected names, ALTER TABLE with the
// rewrite of each key's newest row, DROP TABLE with its directory, DROP INDEX
// and the search for an index's table. They write the log, the catalog and
// the table's files and tell the checkpoint; the slots themselves are
// storage/table/table.cpp.
#include "storage/ddl/table_ddl.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "base/stats.h"
#include "base/text_util.h"
#include "storage/ddl/checkpoint.h"
#include "storage/files/catalog.h"
#include "storage/files/db_registry.h"
#include "storage/files/index_file.h"
#include "storage/files/paths.h"
#include "storage/files/segment.h"
#include "storage/files/wal.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"
#include "storage/table/table_maps.h"
#include "system_table_names.h"

namespace {

// Case-insensitive index lookup by name in a table's definitions.
int find_indexdef_ci(const Table* t, const char* name) REQUIRES_SHARED(t->lock) {
    if (!t || !name) return -1;
    int n = t->index_count < KYREL_MAX_INDEXES ? t->index_count : KYREL_MAX_INDEXES;
    for (int i = 0; i < n; ++i)
        if (strcasecmp(t->indexes[i].name, name) == 0) return i;
    return -1;
}

bool column_is_pk(const TableSchema& s, int col) {
    return s.columns[col].is_primary_key || strcasecmp(s.columns[col].name, s.primary_key) == 0;
}

}  // namespace

namespace {

// Whether a table of that name can be created (g_tables.lock held): 0 with
// the canonical name in canon, or -1 "table already exists" / "invalid table
// name" / "too many tables".
int create_check_unlocked(const char* internal_name, char* canon, size_t cap, char* err,
                          size_t errlen) REQUIRES_SHARED(g_tables.lock) {
    if (table_find_index_unlocked(internal_name) >= 0) {
        set_err(err, errlen, "table already exists");
        return -1;
    }
    snprintf(canon, cap, "%s", internal_name ? internal_name : "");
    canonicalize_ident(canon);
    if (!canon[0]) {
        set_err(err, errlen, "invalid table name");
        return -1;
    }
    if (!table_slot_free_unlocked()) {
        set_err(err, errlen, "too many tables");
        return -1;
    }
    return 0;
}

}  // namespace

int table_create(const char* internal_name, const TableSchema* schema, char* err, size_t errlen) {
    table_free_dropped(true);  // a dropped table's slot may be handed out once its rows are
    RwWriteGuard g(&g_tables.lock);
    char canon[KYREL_INTERNAL_NAME_SIZE];
    if (create_check_unlocked(internal_name, canon, sizeof canon, err, errlen) != 0) return -1;
    int slot = table_alloc_slot_unlocked(canon, schema, err, errlen);
    if (slot < 0) return -1;
    checkpoint_forget_slot(slot);  // a slot handed out again starts afresh
    checkpoint_note_schema_change();
    // Manifest step: manifest_save for the new table (creates its directory); failure ignored.
    {
        char merr[256];
        table_unshared(&g_tables.slots[slot]);  // just handed out
        manifest_save(&g_tables.slots[slot], merr, sizeof merr);
    }
    return 0;
}

namespace {

// A table directory no live table owns was left by an earlier table of that
// name (a DROP whose cleanup failed, or files written before a crash): it is
// removed before a table of the name is created, so the new table never
// adopts an old indexes.meta, index file or segment.
int clear_leftover_table_files(const char* internal_name, char* err, size_t errlen) {
    char dir[512];
    table_dir_path(internal_name, dir, sizeof dir);
    // A checkpoint may still be writing there for the dropped table.
    checkpoint_table_files_wait(internal_name);
    struct stat st;
    if (lstat(dir, &st) != 0) return 0;
    char rmerr[256] = "";
    if (remove_path_recursive(dir, rmerr, sizeof rmerr) == 0) return 0;
    set_errf(err, errlen, "cannot remove files left by an earlier table in %s: %s", dir, rmerr);
    return -1;
}

}  // namespace

int table_create_logged(const char* internal_name, const TableSchema* schema, const char* sql,
                        char* warning, size_t warnlen, char* err, size_t errlen) {
    if (warning && warnlen) warning[0] = '\0';
    char canon[KYREL_INTERNAL_NAME_SIZE];
    table_free_dropped(true);
    {
        RwReadGuard g(&g_tables.lock);
        if (create_check_unlocked(internal_name, canon, sizeof canon, err, errlen) != 0) return -1;
    }
    if (clear_leftover_table_files(canon, err, errlen) != 0) return -1;
    if (wal_append_record(WAL_OP_CREATE_TABLE, next_seq(), canon, "", sql, err, errlen) != 0)
        return -1;
    // Logged: the table exists from here on. The checks above hold because
    // tables are created and dropped only under g_checkpoint_lock.
    char e[256] = "";
    if (table_create(canon, schema, e, sizeof e) != 0) {
        set_err(warning, warnlen, e);
        return 0;
    }
    char db[64], tname[KYREL_INTERNAL_NAME_SIZE];
    split_internal_table_name(canon, db, sizeof db, tname, sizeof tname);
    // A catalog that could not be written is written by the next
    // checkpoint; until then replay creates the table from its record.
    if (catalog_save_db(db, e, sizeof e) != 0) set_err(warning, warnlen, e);
    return 0;
}

int table_is_protected_internal_name(const char* internal_name) {
    if (!internal_name) return 0;
    char db[64], tb[KYREL_INTERNAL_NAME_SIZE];
    split_internal_table_name(internal_name, db, sizeof db, tb, sizeof tb);
    return system_table_is_protected(db, tb);
}

int row_rewrite_for_altered_schema(const char* row_json, const TableSchema* new_schema,
                                   const char* rename_from, const char* rename_to,
                                   const char* added_column, const char* default_text,
                                   char** out_row, char* err, size_t errlen,
                                   const RowMembersKept* keep_also) {
    if (out_row) *out_row = nullptr;
    if (!row_json || !new_schema || !out_row) {
        set_err(err, errlen, "oom");
        return -1;
    }
    std::string out = "{";
    out.reserve(4096);
    bool first = true;
    for (int i = 0; i < new_schema->column_count && i < KYREL_MAX_COLUMNS; ++i) {
        const char* col = new_schema->columns[i].name;
        char* raw = nullptr;
        if (json_extract_raw(row_json, col, &raw) != 0) raw = nullptr;
        if (!raw && rename_from && *rename_from && rename_to && strcasecmp(col, rename_to) == 0 &&
            json_extract_raw(row_json, rename_from, &raw) != 0)
            raw = nullptr;
        std::string val;
        bool have = false;
        if (raw) {
            val = raw;
            have = true;
            free(raw);
        } else if (added_column && *added_column && strcasecmp(col, added_column) == 0 &&
                   default_text && *default_text) {
            val = default_text;
            have = true;
        }
        if (!have) continue;
        json_append_raw_member(&out, &first, col, val);
        if (out.size() > (size_t)LLONG_MAX / 2) {
            set_err(err, errlen, "row rewrite too large");
            return -1;
        }
    }
    for (size_t i = 0; keep_also && i < keep_also->size(); ++i) {
        const auto& [name, from] = (*keep_also)[i];
        char* raw = nullptr;
        if (json_extract_raw(row_json, from.c_str(), &raw) != 0 || !raw) continue;
        json_append_raw_member(&out, &first, name.c_str(), raw);
        free(raw);
    }
    out += "}";
    *out_row = xstrdup(out.c_str());
    if (!*out_row) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

namespace {

// The names of a stored row's top-level members that the schema has no
// column for, in the row's order. A stored row is one JSON object.
std::vector<std::string> row_members_outside(const char* row, const TableSchema* schema) {
    std::vector<std::string> names;
    const char* p = row;
    auto blanks = [&p] {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    };
    blanks();
    if (*p != '{') return names;
    ++p;
    for (;;) {
        blanks();
        const char* end = *p == '"' ? scan_json_string_end(p) : nullptr;
        if (!end) break;
        std::string name(p + 1, (size_t)(end - 1 - (p + 1)));
        if (name.find('\\') != std::string::npos) {
            CStr decoded(json_unescape_fragment(name.c_str()));
            if (!decoded) break;
            name = decoded.get();
        }
        p = end;
        blanks();
        if (*p != ':') break;
        const char* value_end = scan_json_value_end(p + 1);
        if (!value_end) break;
        if (schema_get_col_ci(schema, name.c_str()) < 0) names.push_back(name);
        p = value_end;
        blanks();
        if (*p != ',') break;
        ++p;
    }
    return names;
}

// What a replayed step keeps of a row besides the schema's columns: every
// member the schema does not name, but the column the step drops; the column
// it renames goes under its new name when the schema does not name that one
// either (a later step in the log renames or drops it again).
RowMembersKept replay_kept_members(const char* row, const TableSchema* schema, const char* dropped,
                                   const char* rename_from, const char* rename_to) {
    const std::vector<std::string> outside = row_members_outside(row, schema);
    auto named = [](const std::string& name, const char* what) {
        return what && strcasecmp(name.c_str(), what) == 0;
    };
    // The new name takes the old one's value unless the schema or the row
    // has it already (a row holding both keeps its own value of the new name).
    bool carry = rename_to && schema_get_col_ci(schema, rename_to) < 0;
    for (const std::string& name : outside) carry = carry && !named(name, rename_to);
    RowMembersKept kept;
    for (const std::string& name : outside) {
        if (named(name, dropped)) continue;
        if (named(name, rename_from)) {
            if (carry) kept.emplace_back(rename_to, name);
            continue;
        }
        kept.emplace_back(name, name);
    }
    return kept;
}

}  // namespace

namespace {

// The rows of an ALTER in their new shape, built before anything changes.
struct AlterRewrite {
    std::vector<std::pair<VersionedRow*, char*>> rows;  // newest version of a key, its new text
    ~AlterRewrite() {
        for (auto& r : rows) free(r.second);
    }
};

// Replaying (keep_unknown), each step changes only its own column and a row
// keeps the members the schema has no column for (replay_kept_members): a row
// written before an ALTER that the catalog already has still carries the
// names of that time, and each later step in the log takes care of its own
// column (a projection onto the newest schema would drop a column that a
// later RENAME is still to carry over).
int alter_rewrite_prepare(Table* table, const TableSchema* new_schema, const char* rename_from,
                          const char* rename_to, const char* added_column, const char* default_text,
                          bool keep_unknown, const char* dropped, AlterRewrite* out, char* err,
                          size_t errlen) REQUIRES_SHARED(table->lock) {
    try {
        std::unordered_set<std::string> seen;
        std::string room;  // the text of the row being rewritten, reused for every row
        for (VersionedRow* r = table->rows; r; r = r->next) {
            if (!seen.insert(versioned_row_key(r)).second) continue;  // each key's newest version
            if (!versioned_row_live(r)) continue;
            const char* text = versioned_row_text(r, &room);
            if (!text) {
                set_oom(err, errlen);
                return -1;
            }
            RowMembersKept keep;
            if (keep_unknown)
                keep = replay_kept_members(text, new_schema, dropped, rename_from, rename_to);
            char* shaped = nullptr;
            if (row_rewrite_for_altered_schema(text, new_schema, rename_from,
                                               rename_to, added_column, default_text, &shaped, err,
                                               errlen, keep.empty() ? nullptr : &keep) != 0)
                return -1;
            // The rewritten row is stored, so its typed values (the DEFAULT
            // text included) are made canonical like any inserted row.
            char* canon = nullptr;
            int rc = schema_canonicalize_row_with_schema(new_schema, shaped, &canon, err, errlen);
            free(shaped);
            if (rc != 0) return -1;
            out->rows.emplace_back(r, nullptr);
            out->rows.back().second = canon;
        }
    } catch (...) {
        set_err(err, errlen, "oom");
        return -1;
    }
    return 0;
}

// Cannot fail: the prepared texts replace the rows' and the schema changes.
void alter_rewrite_commit(Table* table, const TableSchema* new_schema, AlterRewrite* rw)
    REQUIRES(table->lock) {
    int64_t delta = 0;
    for (auto& [r, canon] : rw->rows) {
        uint64_t old_size = versioned_row_charge(r);
        versioned_row_set_json(r, canon);
        canon = nullptr;
        delta += (int64_t)versioned_row_charge(r) - (int64_t)old_size;
    }
    // Every field of the schema but the name, which stays: look-ups read it
    // under g_tables.lock alone (table_live_name_listed), so it is not
    // written here, not even with the same bytes.
    table->schema.column_count = new_schema->column_count;
    memcpy(table->schema.columns, new_schema->columns, sizeof table->schema.columns);
    memcpy(table->schema.primary_key, new_schema->primary_key, sizeof table->schema.primary_key);
    table_shapes_changed();
    // Until the indexes are rebuilt from the rewritten rows the maps may not
    // answer lookups.
    sec_index_maps_mark_invalid(table);
    table->row_memory_bytes = (uint64_t)((int64_t)table->row_memory_bytes + delta);
    mem_add(delta);
}

}  // namespace

int table_rewrite_latest_rows_for_alter(Table* table, const TableSchema* new_schema,
                                        const char* rename_from, const char* rename_to,
                                        const char* added_column, const char* default_text,
                                        char* err, size_t errlen) {
    if (!table || !new_schema) {
        set_err(err, errlen, "table not found");
        return -1;
    }
    AlterRewrite rw;
    if (alter_rewrite_prepare(table, new_schema, rename_from, rename_to, added_column, default_text,
                              false, nullptr, &rw, err, errlen) != 0)
        return -1;
    alter_rewrite_commit(table, new_schema, &rw);
    // Index-file step: rebuild_table_indexes(table) (its failure returns -1); a full rebuild clears the flag.
    if (rebuild_table_indexes(table, err, errlen) != 0) return -1;
    return 0;
}

namespace {

// What one ALTER step leaves to do once its checks passed: rewrite the rows
// under the new schema, or nothing (a replayed step that is already applied).
enum class AlterPlan { kRefused, kRewrite, kNothingToDo };

// The changed schema and the names the row rewrite needs.
struct AlterWork {
    TableSchema schema;
    const char* rename_from = nullptr;
    const char* rename_to = nullptr;
    const char* added_name = nullptr;
    const char* dropped = nullptr;  // DROP COLUMN's name
};

AlterPlan plan_add_column(AlterWork& w, const ColumnDef* added, int has_default, int replaying,
                          char* err, size_t errlen) {
    TableSchema& work = w.schema;
    if (!added || !added->name[0]) {
        set_err(err, errlen, "unsupported ALTER TABLE operation");
        return AlterPlan::kRefused;
    }
    int existing = schema_get_col_ci(&work, added->name);
    if (existing < 0) {
        if (work.column_count >= KYREL_MAX_COLUMNS) {
            set_err(err, errlen, "too many columns");
            return AlterPlan::kRefused;
        }
        work.columns[work.column_count] = *added;
        work.columns[work.column_count].name[sizeof added->name - 1] = '\0';
        work.columns[work.column_count].is_primary_key = 0;
        work.column_count++;
    } else if (replaying == ALTER_LIVE) {
        set_err(err, errlen, "column already exists");
        return AlterPlan::kRefused;
    } else if (!has_default && replaying != ALTER_REPLAY_LAST) {
        return AlterPlan::kNothingToDo;  // already applied; a later step shapes the rows
    }
    w.added_name = added->name;
    return AlterPlan::kRewrite;
}

AlterPlan plan_drop_column(AlterWork& w, const Table* t, const char* old_name, int replaying,
                           char* err, size_t errlen) REQUIRES_SHARED(t->lock) {
    TableSchema& work = w.schema;
    w.dropped = old_name;
    int c = schema_get_col_ci(&work, old_name);
    if (c < 0) {
        // Replay after a catalog that already has the change: the rows may
        // still carry the column (their rewrite was not durable yet), so
        // they are brought to the schema's shape all the same.
        if (replaying) return AlterPlan::kRewrite;
        set_err(err, errlen, "column not found");
        return AlterPlan::kRefused;
    }
    if (column_is_pk(work, c)) {
        set_err(err, errlen, "cannot drop primary key column");
        return AlterPlan::kRefused;
    }
    if (table_index_uses_column(t, work.columns[c].name)) {
        set_err(err, errlen, "cannot drop column used by an index");
        return AlterPlan::kRefused;
    }
    for (int i = c; i + 1 < work.column_count; ++i) work.columns[i] = work.columns[i + 1];
    work.column_count--;
    memset(&work.columns[work.column_count], 0, sizeof(ColumnDef));
    return AlterPlan::kRewrite;
}

AlterPlan plan_rename_column(AlterWork& w, const Table* t, const char* old_name,
                             const char* new_name, int replaying, char* err, size_t errlen)
    REQUIRES_SHARED(t->lock) {
    TableSchema& work = w.schema;
    int c = schema_get_col_ci(&work, old_name);
    int target = schema_get_col_ci(&work, new_name);
    if (replaying && (c < 0 || target >= 0)) {
        // A catalog that already has this step, or a later one: the rows
        // carry the old name over to the new one whatever the schema holds
        // (the schema's new name keeps its own value where a row has both);
        // a column of the old name that an earlier replayed step brought
        // back beside the new one goes.
        if (c >= 0 && target >= 0) {
            if (column_is_pk(work, c)) {
                set_err(err, errlen, "cannot rename primary key column");
                return AlterPlan::kRefused;
            }
            for (int i = c; i + 1 < work.column_count; ++i) work.columns[i] = work.columns[i + 1];
            work.column_count--;
            memset(&work.columns[work.column_count], 0, sizeof(ColumnDef));
        }
        w.rename_from = old_name;
        w.rename_to = new_name;
        return AlterPlan::kRewrite;
    }
    if (c < 0) {
        set_err(err, errlen, "column not found");
        return AlterPlan::kRefused;
    }
    if (target >= 0) {
        set_err(err, errlen, "target column already exists");
        return AlterPlan::kRefused;
    }
    if (column_is_pk(work, c)) {
        set_err(err, errlen, "cannot rename primary key column");
        return AlterPlan::kRefused;
    }
    if (table_index_uses_column(t, work.columns[c].name)) {
        set_err(err, errlen, "cannot rename column used by an index");
        return AlterPlan::kRefused;
    }
    if (!new_name || !*new_name) {
        set_err(err, errlen, "invalid column name");
        return AlterPlan::kRefused;
    }
    snprintf(work.columns[c].name, sizeof work.columns[c].name, "%s", new_name);
    w.rename_from = old_name;
    w.rename_to = new_name;
    return AlterPlan::kRewrite;
}

}  // namespace

int table_apply_alter(const char* internal_name, int op, const ColumnDef* added,
                      const char* old_name, const char* new_name, const char* default_text,
                      int has_default, int replaying, char* err, size_t errlen,
                      const AlterLog* log) {
    int slot = table_find_index(internal_name);
    if (slot < 0) {
        if (replaying) return 0;
        set_err(err, errlen, "table not found");
        return -1;
    }
    if (table_is_protected_internal_name(internal_name)) {
        set_err(err, errlen, "cannot alter system table");
        return -1;
    }
    Table* t = &g_tables.slots[slot];
    RwWriteGuard g(&t->lock);
    if (t->dropped || !t->schema.name[0]) {  // dropped between lookup and lock
        if (replaying) return 0;
        set_err(err, errlen, "table not found");
        return -1;
    }
    AlterWork w;
    w.schema = t->schema;
    AlterPlan plan = AlterPlan::kRefused;
    switch (op) {
    case ALTER_OP_ADD_COLUMN:
        plan = plan_add_column(w, added, has_default, replaying, err, errlen);
        break;
    case ALTER_OP_DROP_COLUMN:
        plan = plan_drop_column(w, t, old_name, replaying, err, errlen);
        break;
    case ALTER_OP_RENAME_COLUMN:
        plan = plan_rename_column(w, t, old_name, new_name, replaying, err, errlen);
        break;
    default: set_err(err, errlen, "unsupported ALTER TABLE operation"); return -1;
    }
    if (plan == AlterPlan::kRefused) return -1;
    // Everything that can refuse the change is decided before its record is
    // logged: the plan's checks and every row's new shape.
    AlterRewrite rw;
    const char* deflt = has_default ? default_text : nullptr;
    if (plan == AlterPlan::kRewrite &&
        alter_rewrite_prepare(t, &w.schema, w.rename_from, w.rename_to, w.added_name, deflt,
                              replaying == ALTER_REPLAY, w.dropped, &rw, err, errlen) != 0)
        return -1;
    if (log && log->write(log->ctx, err, errlen) != 0) return -1;
    if (plan == AlterPlan::kNothingToDo) return 0;
    alter_rewrite_commit(t, &w.schema, &rw);
    // Rows rewritten in place link no new version: the next checkpoint is
    // told to write this table all the same.
    checkpoint_note_rows_rewritten(t);
    checkpoint_note_schema_change();
    // The plan refuses a change of an indexed column, so the rebuild finds
    // the same values as before and cannot fail on a unique index.
    char ignored[256];
    rebuild_table_indexes(t, ignored, sizeof ignored);
    return 0;
}

int table_drop_check(const char* internal_name, int if_exists, char* stored, size_t stored_cap,
                     char* err, size_t errlen) {
    if (stored && stored_cap) stored[0] = '\0';
    RwReadGuard list(&g_tables.lock);
    int slot = table_find_index_unlocked(internal_name);
    if (slot < 0) {
        if (if_exists) return 1;
        set_err(err, errlen, "table not found");
        return -1;
    }
    const char* name = table_live_name_listed(g_tables.slots[slot]);
    if (table_is_protected_internal_name(name)) {
        set_err(err, errlen, "cannot drop system table");
        return -1;
    }
    if (stored && stored_cap) snprintf(stored, stored_cap, "%s", name);
    return 0;
}

int table_drop_internal(const char* internal_name, int if_exists, char* err, size_t errlen,
                        char* stored, size_t stored_cap) {
    if (stored && stored_cap)
        snprintf(stored, stored_cap, "%s", internal_name ? internal_name : "");
    {
        RwWriteGuard list(&g_tables.lock);
        int slot = table_find_index_unlocked(internal_name);
        if (slot < 0) {
            if (if_exists) return 1;
            set_err(err, errlen, "table not found");
            return -1;
        }
        if (table_is_protected_internal_name(g_tables.slots[slot].schema.name)) {
            set_err(err, errlen, "cannot drop system table");
            return -1;
        }
        Table* t = &g_tables.slots[slot];
        RwWriteGuard g(&t->lock);
        if (stored && stored_cap) snprintf(stored, stored_cap, "%s", t->schema.name);
        t->dropped = 1;
        t->schema.name[0] = '\0';
        sec_index_maps_clear_all(t);
        t->index_count = 0;
        table_slot_dropped_unlocked(slot);
        table_shapes_changed();
    }
    // The rows go as soon as no reader that found the table can reach them:
    // now, unless one is still at work (storage/table/slot_holds.h).
    table_free_dropped(true);
    checkpoint_note_schema_change();
    return 0;
}

int table_remove_files(const char* internal_name, char* err, size_t errlen) {
    char dir[512];
    table_dir_path(internal_name, dir, sizeof dir);
    // A checkpoint writing there stops at once for a dropped table.
    checkpoint_table_files_wait(internal_name);
    char rmerr[256] = "";
    if (remove_path_recursive(dir, rmerr, sizeof rmerr) == 0) return 0;
    set_errf(err, errlen, "table dropped from catalog; file cleanup warning: %s", rmerr);
    return -1;
}

int table_drop_index_internal(const char* internal_name, const char* index_name, int if_exists,
                              int* out_skipped, char* err, size_t errlen, char* warning,
                              size_t warnlen, int logged) {
    if (out_skipped) *out_skipped = 0;
    if (warning && warnlen) warning[0] = '\0';
    int slot = table_find_index(internal_name);
    if (slot < 0) {
        set_err(err, errlen, "table not found");
        return -1;
    }
    Table* t = &g_tables.slots[slot];
    char idx_path[512];
    {
        RwWriteGuard g(&t->lock);
        int i = t->dropped ? -1 : find_indexdef_ci(t, index_name);
        if (i < 0) {
            if (if_exists) {
                if (out_skipped) *out_skipped = 1;
                return 0;
            }
            set_err(err, errlen, "index not found");
            return -1;
        }
        if (logged && wal_append_record(WAL_OP_INDEX, next_seq(), t->schema.name,
                                        t->indexes[i].name, "", err, errlen) != 0)
            return -1;
        // Logged: the index goes, live and on disk.
        table_index_file_path(t->schema.name, t->indexes[i].name, idx_path, sizeof idx_path);
        SecIndexMap gone = t->sec_maps[i];  // ownership moves with the struct
        for (int j = i; j + 1 < t->index_count; ++j) {
            t->indexes[j] = t->indexes[j + 1];
            t->sec_maps[j] = t->sec_maps[j + 1];
        }
        t->index_count--;
        memset(&t->indexes[t->index_count], 0, sizeof(IndexDef));
        memset(&t->sec_maps[t->index_count], 0, sizeof(SecIndexMap));
        table_shapes_changed();
        sec_index_map_clear(&gone);
        char e[256] = "";
        if (indexes_meta_save(t, e, sizeof e) != 0) {
            // Until a checkpoint writes it, replay drops the index again.
            set_err(warning, warnlen, e);
            checkpoint_note_rows_rewritten(t);
        }
    }
    // A file that stays is unused (and removed by a later CREATE INDEX of
    // that name).
    if (unlink(idx_path) != 0 && errno != ENOENT && !(warning && warnlen && warning[0]))
        set_err(warning, warnlen, "cannot remove old index file");
    return 0;
}

int table_index_put(Table* t, const IndexDef* def, char* err, size_t errlen) {
    int pos = find_indexdef_ci(t, def->name);
    if (pos < 0) {
        if (t->index_count >= KYREL_MAX_INDEXES) {
            set_err(err, errlen, "too many indexes");
            return -1;
        }
        pos = t->index_count++;
    } else {
        sec_index_map_clear(&t->sec_maps[pos]);
    }
    memset(&t->sec_maps[pos], 0, sizeof t->sec_maps[pos]);
    t->indexes[pos] = *def;
    indexdef_ensure_defaults(&t->indexes[pos]);  // stored definitions are kept complete
    table_shapes_changed();
    return pos;
}

int resolve_index_target_db(const char* database, const char* index_name, const char* table_name,
                            char* out, size_t capacity, char* err, size_t errlen) {
    if (out && capacity) out[0] = '\0';
    const char* db = database ? database : "default";
    if (table_name && *table_name) {
        make_internal_table_name(db, table_name, out, capacity);
        return 0;
    }
    char want_db[64];
    snprintf(want_db, sizeof want_db, "%s", db);
    canonicalize_ident(want_db);
    if (!want_db[0]) snprintf(want_db, sizeof want_db, "default");
    int found = 0;
    std::string last;
    {
        RwReadGuard list(&g_tables.lock);
        for (int s = 0; s < g_tables.count; ++s) {
            Table* t = &g_tables.slots[s];
            RwReadGuard g(&t->lock);
            if (t->dropped || !t->schema.name[0]) continue;
            char tdb[64], ttb[KYREL_INTERNAL_NAME_SIZE];
            split_internal_table_name(t->schema.name, tdb, sizeof tdb, ttb, sizeof ttb);
            if (strcasecmp(tdb, want_db) != 0) continue;
            if (find_indexdef_ci(t, index_name) >= 0) {
                found++;
                last = t->schema.name;
            }
        }
    }
    if (found == 0) {
        set_err(err, errlen, "index not found");
        return -1;
    }
    if (found > 1) {
        set_err(err, errlen, "index name is ambiguous; use DROP INDEX name ON table");
        return -1;
    }
    if (!out || last.size() >= capacity) {
        set_err(err, errlen, "table name too long");
        return -1;
    }
    snprintf(out, capacity, "%s", last.c_str());
    return 0;
}
