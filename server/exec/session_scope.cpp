// Session scope: the role lookup behind request authorisation and the
// per-statement checks of procedures, and the resolution of the table names
// a client writes.
#include "exec/session_scope.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/err.h"

#include "query/session.h"
#include "storage/ddl/table_ddl.h"
#include "storage/table/table.h"

int session_is_local_admin(const Session* s) {
    return s && s->authenticated && s->is_admin && s->from_localhost ? 1 : 0;
}

int session_db_role(const Session* session, const char* database, UserRole* out_role, char* msg,
                    size_t msglen) {
    if (out_role) *out_role = ROLE_NONE;
    if (!session || !session->authenticated) {
        set_err(msg, msglen, "not authenticated");
        return -1;
    }
    if (session->is_admin) {
        if (out_role) *out_role = ROLE_FULL;
        return 0;
    }
    UserRole role = ROLE_NONE;
    const char* db = (database && *database) ? database : "default";
    if (role_lookup(&role, session->username, db) != 0) {
        set_err(msg, msglen, "role lookup failed");
        return -1;
    }
    if (out_role) *out_role = role;
    return 0;
}

int session_table_name(const Session* s, const char* written, SessionTable* out, char* err,
                       size_t errlen) {
    *out = SessionTable();
    if (copy_ident_checked(out->name, sizeof out->name, written, IDENT_TABLE_NAME, err, errlen) !=
        0)
        return ERR_TABLE_NAME;
    make_internal_table_name(session_database(s), out->name, out->internal, sizeof out->internal);
    return 0;
}

namespace {

// One table this thread resolved: its internal name as looked up, the slot,
// and its shape once asked for, all valid at `generation`.
struct KeptTable {
    char internal[KYREL_INTERNAL_NAME_SIZE] = "";
    Table* table = nullptr;
    uint64_t generation = 0;  // 0: a free entry
    std::shared_ptr<const TableShape> shape;
};

constexpr int kKeptTables = 8;

struct KeptTables {
    KeptTable items[kKeptTables];
    int next = 0;  // the entry replaced next (round robin)
};

thread_local KeptTables t_kept;

KeptTable* kept_by_name(const char* internal, uint64_t generation) {
    for (KeptTable& k : t_kept.items)
        if (k.generation == generation && strcmp(k.internal, internal) == 0) return &k;
    return nullptr;
}

KeptTable* kept_by_slot(const Table* t, uint64_t generation) {
    for (KeptTable& k : t_kept.items)
        if (k.generation == generation && k.table == t) return &k;
    return nullptr;
}

KeptTable* kept_new(const char* internal, Table* t, uint64_t generation) {
    KeptTable& k = t_kept.items[t_kept.next];
    t_kept.next = (t_kept.next + 1) % kKeptTables;
    snprintf(k.internal, sizeof k.internal, "%s", internal);
    k.table = t;
    k.generation = generation;
    k.shape.reset();
    return &k;
}

// The live slot of an internal name: the one kept while the generation read
// before the look-up holds (a slot found live then is live until it moves).
Table* find_live_kept(const char* internal, char* err, size_t errlen) {
    const uint64_t generation = table_shapes_generation();
    if (KeptTable* k = kept_by_name(internal, generation)) return k->table;
    Table* t = table_find_live(internal, err, errlen);
    if (t) kept_new(internal, t, generation);
    return t;
}

}  // namespace

std::shared_ptr<const TableShape> session_table_shape(Table* t) {
    if (!t) return nullptr;
    if (KeptTable* k = kept_by_slot(t, table_shapes_generation()))
        if (k->shape) return k->shape;
    std::shared_ptr<TableShape> shape;
    try {
        shape = std::make_shared<TableShape>();
    } catch (...) {
        return nullptr;
    }
    {
        RwReadGuard g(&t->lock);
        // Read under the lock, with what it stands for: every change of
        // the shape is made under the write lock and raises it afterwards.
        shape->generation = table_shapes_generation();
        shape->schema = t->schema;
        shape->index_count = t->index_count;
        memcpy(shape->indexes, t->indexes, sizeof shape->indexes);
    }
    if (KeptTable* k = kept_by_slot(t, shape->generation)) k->shape = shape;
    return shape;
}

int session_table_resolve(const Session* s, const char* written, TableUse use, SessionTable* out,
                          char* err, size_t errlen) {
    if (session_table_name(s, written, out, err, errlen) != 0) return -1;
    Table* t = find_live_kept(out->internal, err, errlen);
    if (!t) return -1;
    // The system tables' rows are changed by the statements made for them
    // (CREATE USER, GRANT, CREATE PROCEDURE); by hand only with the rights of
    // user management, never through a grant on config_db.
    if (use == TableUse::Change && table_is_protected_internal_name(out->internal) &&
        !session_is_local_admin(s)) {
        set_err(err, errlen, "cannot change system table");
        return -1;
    }
    out->table = t;
    return 0;
}
