// The write handlers of the request kinds that are not row changes:
// password changes, users and grants, CREATE DATABASE and the JSON form of
// CREATE TABLE. Each runs on the committer with g_checkpoint_lock held
// (runtime/write_path.h). Members of a request that do not fit their buffer
// are refused with "<member> too long", never cut.
#include "runtime/write_handlers.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "exec/session_scope.h"
#include "exec/system_tables.h"
#include "query/session.h"
#include "query/simple_parse.h"
#include "runtime/job_kind.h"
#include "runtime/job_queue.h"
#include "runtime/reply_text.h"
#include "runtime/login.h"
#include "runtime/request_members.h"
#include "storage/ddl/table_ddl.h"
#include "storage/files/db_registry.h"
#include "storage/files/roles.h"
#include "storage/files/wal.h"
#include "storage/maps/column_type.h"
#include "storage/maps/ident.h"

namespace {

constexpr size_t kMsgSize = 256;

// Registered spelling of a database name, or "" when it is not registered.
std::string registered_database(const char* name) {
    RwReadGuard g(&g_databases.lock);
    int i = database_find_index_unlocked(name);
    return i >= 0 ? std::string(g_databases.names[i]) : std::string();
}

}  // namespace

char* write_change_password(Job* job, char* msg, size_t msglen) {
    std::string password;
    MemberRead r = job_member_text(job, "new_password", 256, false, &password, msg, msglen);
    if (r == MEMBER_ABSENT)
        r = job_member_text(job, "password", 256, false, &password, msg, msglen);
    if (r == MEMBER_REFUSED) return nullptr;
    if (r == MEMBER_ABSENT) {
        std::string sql;
        MemberRead rs = job_sql_text(job, SIMPLE_SQL_MAX, &sql, msg, msglen);
        if (rs == MEMBER_REFUSED) return nullptr;
        if (rs == MEMBER_ABSENT) {
            set_err(msg, msglen, "missing new_password or sql");
            return nullptr;
        }
        char pbuf[256];
        if (parse_change_password_sql(sql.c_str(), pbuf, sizeof pbuf, msg, msglen) != 0)
            return nullptr;
        password = pbuf;
    }
    if (system_change_password(job->session, password.c_str(), msg, msglen) != 0) return nullptr;
    return reply_copy("{\"ok\":true,\"message\":\"password changed\"}");
}

namespace {

// A user name must be usable as a row key, a grant-key part and a Session
// name: not empty, no '@' (grant keys "a@b"+"c" and "a"+"b@c" would collide),
// no control bytes, and shorter than the Session's 64-byte field.
bool valid_user_name(const std::string& name) {
    if (name.empty() || name.size() >= 64) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '@') return false;
    return true;
}

}  // namespace

char* write_create_user(Job* job, char* msg, size_t msglen) {
    std::string user, password;
    MemberRead ru = job_member_text(job, "username", 64, true, &user, msg, msglen);
    MemberRead rp = job_member_text(job, "password", 256, false, &password, msg, msglen);
    if (ru == MEMBER_REFUSED || rp == MEMBER_REFUSED) return nullptr;
    if (ru == MEMBER_ABSENT || rp == MEMBER_ABSENT) {
        std::string sql;
        if (job_sql_member(job, SIMPLE_SQL_MAX, &sql, msg, msglen) != 0) return nullptr;
        char ubuf[64], pbuf[256];
        if (parse_create_user_sql(sql.c_str(), ubuf, sizeof ubuf, pbuf, sizeof pbuf, msg, msglen) !=
            0)
            return nullptr;
        user = ubuf;
        password = pbuf;
    }
    if (!valid_user_name(user)) {
        set_err(msg, msglen, "invalid username");
        return nullptr;
    }
    if (password.empty()) {
        set_err(msg, msglen, "missing password");
        return nullptr;
    }
    // Any spelling of the administrator's name logs in as administrator.
    if (strcasecmp(user.c_str(), DEFAULT_ADMIN_USER) == 0) {
        set_err(msg, msglen, "user already exists");
        return nullptr;
    }
    // Built before the change: nothing that can throw follows it.
    const std::string done = "{\"ok\":true,\"message\":\"user created\",\"username\":\"" +
                             json_escaped(user.c_str()) + "\"}";
    if (system_create_user_record(user.c_str(), password.c_str(), 1, 1, msg, msglen) != 0)
        return nullptr;
    return reply_copy(done);
}

char* write_grant_role(Job* job, char* msg, size_t msglen) {
    std::string role, database, user;
    MemberRead rr = job_member_text(job, "role", 16, true, &role, msg, msglen);
    MemberRead rd = rr == MEMBER_REFUSED
                        ? MEMBER_ABSENT
                        : job_member_text(job, "database", 64, true, &database, msg, msglen);
    MemberRead ru = (rr == MEMBER_REFUSED || rd == MEMBER_REFUSED)
                        ? MEMBER_ABSENT
                        : job_member_text(job, "username", 64, true, &user, msg, msglen);
    if (rr == MEMBER_REFUSED || rd == MEMBER_REFUSED || ru == MEMBER_REFUSED) return nullptr;
    if (rr == MEMBER_ABSENT || rd == MEMBER_ABSENT || ru == MEMBER_ABSENT) {
        std::string sql;
        if (job_sql_member(job, SIMPLE_SQL_MAX, &sql, msg, msglen) != 0) return nullptr;
        char rbuf[16], dbuf[64], ubuf[64];
        if (parse_grant_sql(sql.c_str(), rbuf, sizeof rbuf, dbuf, sizeof dbuf, ubuf, sizeof ubuf,
                            msg, msglen) != 0)
            return nullptr;
        role = rbuf;
        database = dbuf;
        user = ubuf;
    }
    // Only the words GRANT accepts: anything else would be stored and then
    // act as no access at all.
    if (parse_user_role_name(role.c_str()) == ROLE_NONE) {
        set_err(msg, msglen, "unknown role");
        return nullptr;
    }
    std::string db = registered_database(database.c_str());
    if (db.empty()) {
        set_err(msg, msglen, "database not found");
        return nullptr;
    }
    {
        char* row_p = nullptr;
        int deleted = 0;
        char lookup_err[128];
        int found =
            user_lookup_row(user.c_str(), &row_p, &deleted, lookup_err, sizeof lookup_err) == 0;
        CStr row(row_p);
        if (!found || !row || deleted) {
            set_err(msg, msglen, "user not found");
            return nullptr;
        }
    }
    // Built before the change: nothing that can throw follows it.
    const std::string done = "{\"ok\":true,\"message\":\"role granted\",\"username\":\"" +
                             json_escaped(user.c_str()) + "\",\"database\":\"" +
                             json_escaped(db.c_str()) + "\",\"role\":\"" +
                             json_escaped(role.c_str()) + "\"}";
    if (system_grant_role_record(user.c_str(), db.c_str(), role.c_str(), msg, msglen) != 0)
        return nullptr;
    return reply_copy(done);
}

// ---- databases and tables -------------------------------------------------

char* write_create_database(Job* job, char* msg, size_t msglen) {
    std::string name;
    MemberRead r = job_member_text(job, "database", 64, true, &name, msg, msglen);
    if (r == MEMBER_REFUSED) return nullptr;
    if (r == MEMBER_ABSENT) {
        std::string sql;
        if (job_sql_member(job, SIMPLE_SQL_MAX, &sql, msg, msglen) != 0) return nullptr;
        char dbuf[64];
        if (parse_create_database_sql(sql.c_str(), dbuf, sizeof dbuf, msg, msglen) != 0)
            return nullptr;
        name = dbuf;
    }
    // Decided first, logged next, created last: a record that cannot be
    // written leaves no database behind, live or in databases.meta.
    char db[64];
    if (database_create_check(name.c_str(), db, sizeof db, msg, msglen) != 0) return nullptr;
    // Built before the change: nothing that can throw follows it.
    const std::string done =
        "{\"ok\":true,\"message\":\"database created\",\"database\":\"" + json_escaped(db) + "\"}";
    if (wal_append_record(WAL_OP_CREATE_DATABASE, next_seq(), db, "", "", msg, msglen) != 0)
        return nullptr;
    // Logged: a databases.meta that cannot be written is written by the next
    // checkpoint, and replay creates the database until then.
    char warning[kMsgSize] = "";
    database_create(db, warning, sizeof warning);
    return reply_with_warning(done, warning);
}

namespace {

// Reads the "columns" array of a JSON create_table request into schema. Each
// column's members are read from its own object only.
int json_columns_to_schema(const Job* job, TableSchema* schema, char* msg, size_t msglen) {
    const char* columns = job_member(job, "columns").at;
    if (!columns) {
        set_err(msg, msglen, "missing columns");
        return -1;
    }
    StringArray cols;
    if (json_value_array_objects_raw(columns, &cols.items, &cols.count) != 0) {
        set_err(msg, msglen, "invalid columns");
        return -1;
    }
    if (cols.count < 1) {
        set_err(msg, msglen, "missing columns");
        return -1;
    }
    if (cols.count > KYREL_MAX_COLUMNS) {
        set_err(msg, msglen, "too many columns");
        return -1;
    }
    int pk_count = 0;
    for (int i = 0; i < cols.count; i++) {
        const char* obj = cols.items[i];
        std::string name, type, pk;
        if (member_text(obj, "name", 64, false, &name, msg, msglen) == MEMBER_REFUSED) return -1;
        if (name.empty()) {
            set_err(msg, msglen, "missing column name");
            return -1;
        }
        if (ident_check_client_name(name.c_str(), IDENT_COLUMN_NAME, msg, msglen) != 0) return -1;
        // Unique ignoring case, as in CREATE TABLE.
        for (int j = 0; j < schema->column_count; j++) {
            if (strcasecmp(name.c_str(), schema->columns[j].name) == 0) {
                set_errf(msg, msglen, "duplicate column name '%s'", name.c_str());
                return -1;
            }
        }
        if (member_text(obj, "type", 64, false, &type, msg, msglen) == MEMBER_REFUSED) return -1;
        const ColumnType t = column_type_parse(type.c_str());
        if (!column_type_is_known(t)) {
            set_err(msg, msglen, "unsupported type");
            return -1;
        }
        ColumnDef& c = schema->columns[schema->column_count];
        snprintf(c.name, sizeof c.name, "%s", name.c_str());
        c.type = t;
        c.max_length = column_type_info(t).default_max_length;
        // Only a string "true" (any case) or "1" marks the key column.
        if (member_text(obj, "primary_key", 16, false, &pk, msg, msglen) == MEMBER_REFUSED)
            return -1;
        if (strcasecmp(pk.c_str(), "true") == 0 || pk == "1") {
            if (++pk_count > 1) {
                set_err(msg, msglen, "only one primary key column is allowed");
                return -1;
            }
            c.is_primary_key = 1;
            snprintf(schema->primary_key, sizeof schema->primary_key, "%s", c.name);
        }
        schema->column_count++;
    }
    if (pk_count == 0) {
        set_err(msg, msglen, "primary key required");
        return -1;
    }
    return 0;
}

}  // namespace

char* write_create_table(Job* job, char* msg, size_t msglen) {
    const std::string db = session_database(job->session);
    auto schema = std::make_unique<TableSchema>();
    memset(schema.get(), 0, sizeof *schema);
    std::string sql;
    MemberRead rs = job_sql_text(job, 8192, &sql, msg, msglen);
    if (rs == MEMBER_REFUSED) return nullptr;
    std::string wal_text;
    if (rs == MEMBER_PRESENT) {
        if (parse_create_table_sql(sql.c_str(), schema.get(), msg, msglen) != 0) return nullptr;
        wal_text = sql;
    } else {
        std::string table;
        MemberRead rt = job_member_text(job, "table", 130, false, &table, msg, msglen);
        if (rt == MEMBER_REFUSED) return nullptr;
        if (copy_ident_checked(schema->name, KYREL_IDENT_SIZE, table.c_str(), IDENT_TABLE_NAME, msg,
                               msglen) != 0)
            return nullptr;
        if (json_columns_to_schema(job, schema.get(), msg, msglen) != 0) return nullptr;
        wal_text = std::string("CREATE TABLE ") + schema->name + " (";
        for (int i = 0; i < schema->column_count; i++) {
            const ColumnDef& c = schema->columns[i];
            if (i) wal_text += ", ";
            wal_text += c.name;
            wal_text += " ";
            wal_text += column_type_name(c.type);
            if (c.is_primary_key) wal_text += " PRIMARY KEY";
        }
        wal_text += ")";
        // Replay parses this text again; a statement it would refuse must
        // not be logged (the table would vanish at the next start).
        if (wal_text.size() >= CREATE_TABLE_SQL_MAX) {
            set_err(msg, msglen, "CREATE TABLE statement too long");
            return nullptr;
        }
    }
    SessionTable st;
    if (session_table_name(job->session, schema->name, &st, msg, msglen) != 0) return nullptr;
    const char* internal = st.internal;
    // Built before the change: nothing that can throw follows it.
    const std::string done = "{\"ok\":true,\"message\":\"table created\",\"database\":\"" +
                             json_escaped(db.c_str()) + "\"}";
    char warning[kMsgSize] = "";
    if (table_create_logged(internal, schema.get(), wal_text.c_str(), warning, sizeof warning, msg,
                            msglen) != 0)
        return nullptr;
    return reply_with_warning(done, warning);
}
