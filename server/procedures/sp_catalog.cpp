// Procedure files and catalog rows: path rule, crash-safe file write, checked
// reads with their SHA-256 digest, create, drop, SHOW PROCEDURES and the
// verified load of a body for CALL.
//
// The row under key "<db>.<proc>" in config_db__kyreldb_stored_procedures is
//   {"proc_key":..,"owner_user":..,"database_name":..,"table_name":..,
//    "procedure_name":..,"file_path":..,"body_sha256":..,"enabled":true,
//    "created_at":N,"updated_at":N,"param_defs":..}
// The file is written (a new temporary file under a random name, fdatasync,
// rename, directory fsync) before the row is inserted; drop removes the row
// first and then the file, and syncs the directory after the unlink. Create
// and drop (on the committer) and the load of a body for CALL (on the
// caller's connection worker) each hold g_sp_files_lock throughout, so a
// load sees a procedure's row and file both before or both after a change.
#include "procedures/sp_catalog.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/json_text.h"
#include "base/sha256.h"
#include "exec/session_scope.h"
#include "exec/system_tables.h"
#include "procedures/sp_body.h"
#include "procedures/sp_statements.h"
#include "procedures/sp_util.h"
#include "query/session.h"
#include "storage/files/db_registry.h"
#include "storage/files/paths.h"
#include "storage/files/roles.h"
#include "storage/maps/ident.h"
#include "storage/maps/row_version.h"
#include "storage/table/table.h"

namespace {

// See the opening comment; lock order: storage/table/lock_order.h.
KyMutex g_sp_files_lock;

// n random bytes from the kernel. 0, or -1 when none could be had.
int random_bytes(void* out, size_t n) {
    // Filling happens in a loop because getrandom may return fewer bytes than asked; p and n
    // advance by each partial count until the buffer is full.
    unsigned char* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // A zero return is treated as a failure too, so a call that yields nothing cannot keep the
        // loop spinning.
        if (r <= 0) return -1;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

// Quotes s as a JSON string token, with null read as empty; if quoting yields nothing, the literal
// "\"\"" is used so the row text stays well formed.
std::string json_tok(const char* s) {
    CStr e(json_quote_token(s ? s : ""));
    return e ? std::string(e.get()) : std::string("\"\"");
}

// The internal catalog table name is rebuilt on each call; callers keep the returned string alive
// while they use its c_str().
std::string procedures_table() {
    char t[KYREL_INTERNAL_NAME_SIZE];
    make_procedures_internal_table(t, sizeof t);
    return t;
}

bool row_field(const char* row, const char* key, char* out, size_t cap) {
    return json_row_string_field(row, key, out, cap) == 0;
}

// Live newest rows of the catalog table, ordered by key.
int catalog_live_rows(std::vector<std::pair<std::string, std::string>>& out, char* err,
                      size_t errlen) {
    // Cleared first, so that any error return leaves the caller an empty list rather than a
    // partial one.
    out.clear();
    // A missing table is an error here; build_show_procedures_json checks the index itself first
    // so that it lists nothing instead.
    int idx = table_find_index(procedures_table().c_str());
    if (idx < 0) return sp_fail(err, errlen, "procedure catalog missing");
    Table* t = &g_tables.slots[idx];
    // The read lock is held for the whole walk and copy, so the version chain cannot change during
    // it.
    RwReadGuard g(&t->lock);
    std::unordered_set<std::string> seen;
    for (VersionedRow* v = t->rows; v; v = v->next) {
        // The key is marked seen before the liveness test, so only the first version met in the
        // chain counts for each key: when that version is a deletion, older live versions of the
        // same key further down are skipped as well.
        if (!seen.insert(versioned_row_key(v)).second) continue;
        if (!versioned_row_live(v)) continue;
        out.emplace_back(versioned_row_key(v), std::string());
        // Any failure to copy the row text is reported as out of memory and empties the list.
        if (versioned_row_append_text(v, &out.back().second) != 0) {
            out.clear();
            set_oom(err, errlen);
            return -1;
        }
    }
    // Pairs sort by key first, so SHOW PROCEDURES lists rows in key order and the case-insensitive
    // scan below meets keys in that order.
    std::sort(out.begin(), out.end());
    return 0;
}

// Finds the live catalog row of database.procedure. The key is written with
// the names as the creator spelled them, while procedure names compare
// case-insensitively, so an exact miss falls back to a case-insensitive scan.
// 1 found (key and row filled), 0 absent, -1 error.
int find_proc_row(const std::string& key, std::string& found_key, std::string& row, char* err,
                  size_t errlen) {
    const std::string table = procedures_table();
    char* json = nullptr;
    int deleted = 0;
    char lerr[128];
    // The exact lookup's own error text in lerr is dropped: a failure or a deleted version falls
    // through to the full scan, which reports its errors through err.
    if (table_get_latest_row_by_key(table.c_str(), key.c_str(), &json, &deleted, lerr,
                                    sizeof lerr) == 0) {
        CStr hold(json);
        if (!deleted && json) {
            found_key = key;
            row = json;
            return 1;
        }
    }
    std::vector<std::pair<std::string, std::string>> rows;
    if (catalog_live_rows(rows, err, errlen) != 0) return -1;
    for (const auto& r : rows) {
        // The whole key, database part included, compares case-insensitively; for example a lookup
        // of "Shop.Total" finds a row stored under "shop.total".
        if (strcasecmp(r.first.c_str(), key.c_str()) == 0) {
            found_key = r.first;
            row = r.second;
            return 1;
        }
    }
    return 0;
}

// Only an authenticated session may create, drop or load; a null session counts as
// unauthenticated.
int check_session(const Session* s, char* err, size_t errlen) {
    if (!s || !s->authenticated) return sp_fail(err, errlen, "authentication required");
    return 0;
}

}  // namespace

// out_hex must hold 65 bytes: 64 lowercase hex digits and a terminator.
void sp_sha256_hex_buf(const void* data, size_t len, char* out_hex) {
    if (!out_hex) return;
    Sha256Context ctx;
    kydb_sha256_init(&ctx);
    // Null or zero-length data hashes as the empty input, so a digest is still written.
    if (data && len) kydb_sha256_update(&ctx, data, len);
    uint8_t digest[32];
    kydb_sha256_final(&ctx, digest);
    static const char hex[] = "0123456789abcdef";
    // Each digest byte becomes two digits, high nibble first; for example 0x3f gives "3f".
    for (int i = 0; i < 32; ++i) {
        out_hex[2 * i] = hex[digest[i] >> 4];
        out_hex[2 * i + 1] = hex[digest[i] & 15];
    }
    out_hex[64] = '\0';
}

int sp_make_proc_key(const char* database, const char* procedure, char* out, size_t cap, char* err,
                     size_t errlen) {
    sp_clear(out, cap);
    if (!database || !procedure || !database[0] || !procedure[0])
        return sp_fail(err, errlen, "invalid procedure key");
    // The key is "<database>.<procedure>" with the names exactly as passed; "shop" and
    // "daily_total" give "shop.daily_total".
    std::string key = std::string(database) + "." + procedure;
    // 192 matches the key[192] buffers of the callers in this file; 191 characters plus the
    // terminator is the longest key accepted.
    if (key.size() >= 192 || !out || key.size() >= cap)
        return sp_fail(err, errlen, "procedure key too long");
    memcpy(out, key.c_str(), key.size() + 1);
    return 0;
}

int sp_make_file_path(const char* owner, const char* database, const char* table,
                      const char* procedure, char* out, size_t cap, char* err, size_t errlen) {
    sp_clear(out, cap);
    // Owner, database, table and procedure become the four dot-separated parts of the file name in
    // this order.
    const char* parts[4] = {owner, database, table, procedure};
    std::string cut[4];
    for (int i = 0; i < 4; ++i) {
        // Each part is cut to 63 characters, so it fits a 64-byte name buffer, before the strict
        // identifier check.
        cut[i] = sp_cut(parts[i], 63);
        // Checked before any directory is made: the names become path parts.
        if (!sp_ident_is_strict(cut[i].c_str()))
            return sp_fail(err, errlen, "procedure metadata contains unsafe identifier");
    }
    char dir[SP_PATH_SIZE];
    // The directory depends on the database part alone; it is created here, before the length
    // check, so it may exist even when the path is then refused.
    db_procedures_dir_path(cut[1].c_str(), dir, sizeof dir);
    ensure_database_storage_dirs(cut[1].c_str());
    ensure_dir(dir);
    // Example: owner alice, database shop, table orders and procedure total give
    // "<dir>/alice.shop.orders.total.sp".
    std::string path =
        std::string(dir) + "/" + cut[0] + "." + cut[1] + "." + cut[2] + "." + cut[3] + ".sp";
    if (path.size() >= SP_PATH_SIZE || !out || path.size() >= cap)
        return sp_fail(err, errlen, "procedure path too long");
    memcpy(out, path.c_str(), path.size() + 1);
    return 0;
}

int sp_expected_path_from_row(const char* row_json, char* out, size_t cap, char* err,
                              size_t errlen) {
    sp_clear(out, cap);
    // The path is rebuilt from these name fields instead of being taken from the row's file_path,
    // so create, validation, drop and load all derive it by one rule.
    static const char* const keys[4] = {"owner_user", "database_name", "table_name",
                                        "procedure_name"};
    char vals[4][64];
    for (int i = 0; i < 4; ++i) {
        if (!row_field(row_json, keys[i], vals[i], sizeof vals[i]))
            return sp_fail(err, errlen, "procedure catalog row is corrupt");
        // Each value is canonicalised before it becomes a path part, as the load does before it
        // compares names.
        canonicalize_ident(vals[i]);
    }
    return sp_make_file_path(vals[0], vals[1], vals[2], vals[3], out, cap, err, errlen);
}

int sp_write_file_atomic(const char* path, const char* body, char* err, size_t errlen) {
    // The size is checked only when body is non-null, ahead of the null checks that follow.
    if (body && strlen(body) > SP_FILE_MAX) return sp_fail(err, errlen, "procedure body too large");
    if (!path || !path[0] || !body) return sp_fail(err, errlen, "invalid procedure file write");
    // The temporary file is new, under a name nobody can guess or plant in
    // advance: O_EXCL refuses anything already there (a file or a link left
    // to redirect the write), O_NOFOLLOW a final link.
    char tmp[1024];
    int fd = -1;
    // Up to eight random names are tried; only EEXIST, a name already taken, leads to another
    // attempt, and any other open error stops at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        uint64_t r[2];
        if (random_bytes(r, sizeof r) != 0)
            return sp_fail(err, errlen, "cannot create procedure file");
        // The name is path, ".tmp." and the 128 random bits as 32 hex digits.
        int n =
            snprintf(tmp, sizeof tmp, "%s.tmp.%016llx%016llx", path,
                     static_cast<unsigned long long>(r[0]), static_cast<unsigned long long>(r[1]));
        if (n < 0 || static_cast<size_t>(n) >= sizeof tmp)
            return sp_fail(err, errlen, "procedure temp path too long");
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return sp_fail(err, errlen, "cannot create procedure file");
    // write may accept fewer bytes than asked, so done advances by each count until all len bytes
    // are out; a signal retries the call.
    size_t len = strlen(body), done = 0;
    while (done < len) {
        ssize_t w = write(fd, body + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            close(fd);
            unlink(tmp);
            return sp_fail(err, errlen, "cannot write procedure file");
        }
        done += static_cast<size_t>(w);
    }
    // The data reaches disk before the rename, so the final name never points at a file whose
    // contents were not yet written; each failure removes the temporary file.
    if (fdatasync(fd) != 0) {
        close(fd);
        unlink(tmp);
        return sp_fail(err, errlen, "cannot sync procedure file");
    }
    if (close(fd) != 0) {
        unlink(tmp);
        return sp_fail(err, errlen, "cannot close procedure file");
    }
    // rename replaces path in one step within the same directory, so a reader sees either the old
    // entry or the complete new file, never a partial write.
    if (rename(tmp, path) != 0) {
        unlink(tmp);
        return sp_fail(err, errlen, "cannot activate procedure file");
    }
    // Make the rename itself durable before the catalog row is acknowledged.
    fsync_dir_of(path);
    return 0;
}

int sp_read_file_body_checked(const char* path, char** out_body, char* out_hex, char* err,
                              size_t errlen) {
    // Outputs are reset first so any failure leaves no body and an empty digest; out_hex must hold
    // 65 bytes.
    if (out_body) *out_body = nullptr;
    sp_clear(out_hex, 65);
    if (!path || !path[0]) return sp_fail(err, errlen, "procedure file path is missing");
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link, which
    // gets its own message.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return sp_fail(err, errlen, "procedure file must not be a symlink");
        return sp_fail(err, errlen, "cannot open procedure file");
    }
    // Closes the descriptor on every return below, errors included.
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) return sp_fail(err, errlen, "cannot stat procedure file");
    if (!S_ISREG(st.st_mode)) return sp_fail(err, errlen, "procedure path is not a regular file");
    // The fstat size is checked first; the read loop checks again because the file can grow
    // between fstat and the reads.
    if (st.st_size > static_cast<off_t>(SP_FILE_MAX))
        return sp_fail(err, errlen, "procedure file is too large");
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return sp_fail(err, errlen, "cannot read procedure file");
        if (r == 0) break;
        data.append(buf, static_cast<size_t>(r));
        if (data.size() > SP_FILE_MAX) return sp_fail(err, errlen, "procedure file is too large");
    }
    // A body with an embedded NUL would be cut short as a C string while its digest covered every
    // byte, so such a file is refused.
    if (memchr(data.data(), '\0', data.size()))
        return sp_fail(err, errlen, "procedure file contains a NUL byte");
    char* owned = sp_dup(data);
    if (!owned) return sp_fail(err, errlen, "oom");
    // The digest covers exactly the bytes read, the same bytes whose copy is returned.
    if (out_hex) sp_sha256_hex_buf(data.data(), data.size(), out_hex);
    // With out_body null the call only checks the file and yields its digest, so the copy is
    // freed.
    if (out_body)
        *out_body = owned;
    else
        free(owned);
    return 0;
}

int sp_sha256_hex_file(const char* path, char* out_hex, char* err, size_t errlen) {
    sp_clear(out_hex, 65);
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is seen and refused before anything is
    // opened.
    if (!path || lstat(path, &st) != 0) return sp_fail(err, errlen, "procedure file is missing");
    if (S_ISLNK(st.st_mode)) return sp_fail(err, errlen, "procedure file must not be a symlink");
    if (!S_ISREG(st.st_mode)) return sp_fail(err, errlen, "procedure path is not a regular file");
    if (st.st_size > static_cast<off_t>(SP_FILE_MAX))
        return sp_fail(err, errlen, "procedure file is too large");
    // O_NOFOLLOW still applies here, since the entry may change between lstat and open.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return sp_fail(err, errlen, "procedure file must not be a symlink");
        return sp_fail(err, errlen, "cannot open procedure file");
    }
    // The file is hashed chunk by chunk as it is read, so the body is never held whole in memory.
    Sha256Context ctx;
    kydb_sha256_init(&ctx);
    size_t total = 0;
    char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            close(fd);
            return sp_fail(err, errlen, "cannot read procedure file");
        }
        if (r == 0) break;
        total += static_cast<size_t>(r);
        // The running total caps the read at SP_FILE_MAX even if the file grew after lstat.
        if (total > SP_FILE_MAX) {
            close(fd);
            return sp_fail(err, errlen, "procedure file is too large");
        }
        kydb_sha256_update(&ctx, buf, static_cast<size_t>(r));
    }
    close(fd);
    uint8_t digest[32];
    kydb_sha256_final(&ctx, digest);
    static const char hex[] = "0123456789abcdef";
    if (out_hex) {
        for (int i = 0; i < 32; ++i) {
            out_hex[2 * i] = hex[digest[i] >> 4];
            out_hex[2 * i + 1] = hex[digest[i] & 15];
        }
        out_hex[64] = '\0';
    }
    return 0;
}

char* sp_build_row_json(const char* proc_key, const char* owner, const char* database,
                        const char* table, const char* procedure, const char* file_path,
                        const char* sha256_hex, uint64_t created_at, uint64_t updated_at,
                        const char* param_defs) {
    // 96 bytes hold both keys and two uint64_t values of up to 20 digits each, 67 characters at
    // most.
    char times[96];
    snprintf(times, sizeof times, "\"created_at\":%llu,\"updated_at\":%llu",
             static_cast<unsigned long long>(created_at),
             static_cast<unsigned long long>(updated_at));
    // Fields follow the order given in the opening comment; every text value passes through
    // json_tok, and a null param_defs is stored as an empty string.
    std::string row =
        "{\"proc_key\":" + json_tok(proc_key) + ",\"owner_user\":" + json_tok(owner) +
        ",\"database_name\":" + json_tok(database) + ",\"table_name\":" + json_tok(table) +
        ",\"procedure_name\":" + json_tok(procedure) + ",\"file_path\":" + json_tok(file_path) +
        ",\"body_sha256\":" + json_tok(sha256_hex) + ",\"enabled\":true," + times +
        ",\"param_defs\":" + json_tok(param_defs ? param_defs : "") + "}";
    // The caller owns the returned copy; null means the copy could not be made.
    return sp_dup(row);
}

int sp_validate_catalog_row_file(const char* row_json, char* status, size_t cap) {
    // Writes the status text, truncated to cap, and returns rc, so each check below ends in one
    // line.
    auto set = [&](const char* s, int rc) {
        if (status && cap) snprintf(status, cap, "%s", s);
        return rc;
    };
    int enabled = 0;
    // A missing or unreadable enabled field counts as disabled; DISABLED returns 0, not an error,
    // but it is not "OK", so the listing shows such a row as not valid.
    if (json_row_bool_field(row_json, "enabled", &enabled) != 0 || !enabled)
        return set("DISABLED", 0);
    char file_path[512], sha[128];
    if (!row_field(row_json, "file_path", file_path, sizeof file_path) ||
        !row_field(row_json, "body_sha256", sha, sizeof sha))
        return set("CATALOG_CORRUPT", -1);
    char expected[SP_PATH_SIZE], msg[128];
    if (sp_expected_path_from_row(row_json, expected, sizeof expected, msg, sizeof msg) != 0)
        return set(msg, -1);
    // The stored file_path must equal, byte for byte, the path the row's names give, so the file
    // hashed next is the one the naming rule points to.
    if (strcmp(expected, file_path) != 0) return set("PATH_MISMATCH", -1);
    char hex[65];
    // A failure to hash passes its own message, such as "procedure file is missing", on as the
    // status.
    if (sp_sha256_hex_file(expected, hex, msg, sizeof msg) != 0) return set(msg, -1);
    // Hex digests compare case-insensitively, so an uppercase stored digest still matches the
    // lowercase one computed here.
    if (strcasecmp(hex, sha) != 0) return set("HASH_MISMATCH", -1);
    return set("OK", 0);
}

int sp_create_procedure(const Session* session, const char* procedure, const char* table,
                        const char* body, const ProcParamDef* params, int param_count, char* reply,
                        size_t reply_cap, char* err, size_t errlen) {
    sp_clear(reply, reply_cap);
    if (check_session(session, err, errlen) != 0) return -1;
    std::string db_text = session_database(session);
    char user[64], db[64], tbl[64], proc[64];
    // All four names are checked and copied into 64-byte buffers before use; a failure has already
    // written err.
    if (copy_sp_ident_checked(user, sizeof user, session->username, IDENT_USERNAME, err, errlen) ||
        copy_sp_ident_checked(db, sizeof db, db_text.c_str(), IDENT_DATABASE_NAME, err, errlen) ||
        copy_sp_ident_checked(tbl, sizeof tbl, table, IDENT_TABLE_NAME, err, errlen) ||
        copy_sp_ident_checked(proc, sizeof proc, procedure, IDENT_PROCEDURE_NAME, err, errlen))
        return -1;
    // A negative count, more than SP_MAX_PARAMS, or a positive count with no array all get the
    // same message.
    if (param_count < 0 || param_count > SP_MAX_PARAMS || (param_count > 0 && !params))
        return sp_fail(err, errlen, "too many procedure parameters");
    // The body checks and the definition text run before the lock is taken, so a refused body
    // never holds it.
    if (sp_validate_body(body, err, errlen) != 0) return -1;
    if (sp_validate_body_placeholders(body, params, param_count, err, errlen) != 0) return -1;
    char defs[SP_PARAM_DEFS_SIZE];
    if (sp_param_defs_to_string(params, param_count, defs, sizeof defs, err, errlen) != 0)
        return -1;
    // The table must resolve for reading in this session; only the success of the lookup is used.
    SessionTable scope;
    char scope_err[128];
    if (session_table_resolve(session, tbl, TableUse::Read, &scope, scope_err, sizeof scope_err) !=
        0)
        return sp_fail(err, errlen, "procedure table scope not found");
    // Held until return, so the duplicate checks, the file write and the row insert cannot
    // interleave with another create, drop or load.
    KyMutexLock files(g_sp_files_lock);
    if (system_procedure_table_create_if_missing(err, errlen) != 0) return -1;
    char key[192];
    if (sp_make_proc_key(db, proc, key, sizeof key, err, errlen) != 0) return -1;
    std::string found_key, found_row;
    // The search is case-insensitive, so "Total" is refused while "total" exists in the same
    // database.
    int found = find_proc_row(key, found_key, found_row, err, errlen);
    if (found < 0) return -1;
    if (found > 0) return sp_fail(err, errlen, "procedure already exists in this database");
    char path[SP_PATH_SIZE];
    if (sp_make_file_path(user, db, tbl, proc, path, sizeof path, err, errlen) != 0) return -1;
    struct stat st;
    // Any entry at the path blocks the create, including a file left by a drop whose unlink
    // failed.
    if (lstat(path, &st) == 0) return sp_fail(err, errlen, "procedure file already exists");
    char hex[65];
    // The digest of the body as passed is stored; the file written below holds exactly these
    // bytes, so a later load compares like with like.
    sp_sha256_hex_buf(body, strlen(body), hex);

    // The reply is built before anything is written, so a reply that does not
    // fit never follows a stored procedure.
    std::string out =
        std::string("{\"ok\":true,\"message\":\"procedure created\",\"database\":\"") +
        json_escaped(db) + "\",\"table\":\"" + json_escaped(tbl) + "\",\"procedure\":\"" +
        json_escaped(proc) + "\",\"params\":\"" + json_escaped(defs) + "\",\"file_path\":\"" +
        json_escaped(path) + "\",\"sha256\":\"" + hex + "\"}";
    if (!reply || out.size() >= reply_cap) return sp_fail(err, errlen, "response too large");

    // The file is durable before the row is written, so a row never refers to a file that was not
    // fully written.
    if (sp_write_file_atomic(path, body, err, errlen) != 0) return -1;
    uint64_t now = now_unix_ts();
    CStr row(sp_build_row_json(key, user, db, tbl, proc, path, hex, now, now, defs));
    // When the row cannot be built or inserted, the new file is unlinked so this call leaves no
    // file without a row.
    if (!row) {
        unlink(path);
        return sp_fail(err, errlen, "oom");
    }
    if (system_insert_row_with_wal(procedures_table().c_str(), key, row.get(), err, errlen) != 0) {
        unlink(path);
        return -1;
    }
    // The reply is copied only once the row is in; its size was checked above.
    memcpy(reply, out.c_str(), out.size() + 1);
    return 0;
}

int sp_drop_procedure(const Session* session, const char* procedure, const char* table, char* reply,
                      size_t reply_cap, char* err, size_t errlen) {
    sp_clear(reply, reply_cap);
    if (check_session(session, err, errlen) != 0) return -1;
    std::string db_text = session_database(session);
    // tbl stays empty when no table is given, which skips the table match below.
    char db[64], proc[64], tbl[64] = "";
    if (copy_sp_ident_checked(db, sizeof db, db_text.c_str(), IDENT_DATABASE_NAME, err, errlen) ||
        copy_sp_ident_checked(proc, sizeof proc, procedure, IDENT_PROCEDURE_NAME, err, errlen))
        return -1;
    if (table && table[0] &&
        copy_sp_ident_checked(tbl, sizeof tbl, table, IDENT_TABLE_NAME, err, errlen) != 0)
        return -1;
    if (system_procedure_table_create_if_missing(err, errlen) != 0) return -1;
    KyMutexLock files(g_sp_files_lock);
    char key[192];
    if (sp_make_proc_key(db, proc, key, sizeof key, err, errlen) != 0) return -1;
    std::string found_key, row;
    // The row is found case-insensitively; found_key is the stored spelling, which the delete must
    // use.
    int found = find_proc_row(key, found_key, row, err, errlen);
    if (found < 0) return -1;
    if (found == 0) return sp_fail(err, errlen, "procedure not found");
    char row_table[64];
    if (!row_field(row.c_str(), "table_name", row_table, sizeof row_table))
        return sp_fail(err, errlen, "procedure catalog row is corrupt");
    // A named table must match the row's table, ignoring case.
    if (tbl[0] && strcasecmp(tbl, row_table) != 0)
        return sp_fail(err, errlen, "procedure exists on a different table");
    char path[SP_PATH_SIZE];
    // The file to remove is derived from the row's names by the path rule, not read from its
    // file_path field.
    if (sp_expected_path_from_row(row.c_str(), path, sizeof path, err, errlen) != 0) return -1;
    // Built before the change: nothing that can throw follows it.
    const std::string out =
        std::string("{\"ok\":true,\"message\":\"procedure dropped\",\"database\":\"") +
        json_escaped(db) + "\",\"procedure\":\"" + json_escaped(proc) + "\"";
    // Row first, then file: if the delete fails nothing has changed, and once it succeeds the
    // procedure is gone even if the unlink fails.
    if (system_delete_row_with_wal(procedures_table().c_str(), found_key.c_str(), err, errlen) != 0)
        return -1;
    // The row is gone, so the procedure is: a file that cannot be removed is
    // unused (a later CREATE of the name is refused until it is gone) and
    // answered as a warning.
    bool removed = unlink(path) == 0 || errno == ENOENT;
    // The removal itself is made durable, so a crash cannot bring the file
    // back without its catalog row.
    if (removed) fsync_dir_of(path);
    // out lacks its closing brace, which is appended here after the optional warning; a reply
    // buffer too small is cut short by snprintf.
    if (reply && reply_cap > 0)
        snprintf(reply, reply_cap, "%s%s}", out.c_str(),
                 removed ? "" : ",\"warning\":\"procedure file could not be removed\"");
    return 0;
}

// Runs on a read worker, without g_checkpoint_lock, so it creates nothing:
// the procedures table is made at start-up (system_bootstrap_security) and
// cannot be dropped; were it missing, no procedure would be listed, as an
// empty table lists none.
int build_show_procedures_json(const char* database, const char* table_filter, char** out_json,
                               char* err, size_t errlen) {
    // With a null out_json there is nowhere to put the listing, so that is an internal error.
    if (out_json) *out_json = nullptr;
    if (!out_json) return sp_fail(err, errlen, "internal procedure listing error");
    char db[64], filter[64] = "";
    // A null or empty database lists the "default" database.
    if (copy_sp_ident_checked(db, sizeof db, (database && database[0]) ? database : "default",
                              IDENT_DATABASE_NAME, err, errlen) != 0)
        return -1;
    if (table_filter && table_filter[0] &&
        copy_sp_ident_checked(filter, sizeof filter, table_filter, IDENT_TABLE_NAME, err, errlen) !=
            0)
        return -1;
    std::vector<std::pair<std::string, std::string>> rows;
    // A missing catalog table leaves rows empty, so the reply is an empty list rather than an
    // error.
    if (table_find_index(procedures_table().c_str()) >= 0 &&
        catalog_live_rows(rows, err, errlen) != 0)
        return -1;
    std::string out = "{\"ok\":true,\"database\":\"" + json_escaped(db) + "\",\"procedures\":[";
    bool first = true;
    for (const auto& r : rows) {
        const char* row = r.second.c_str();
        char rdb[64], rtable[64], rproc[64], owner[64], path[512], sha[128], defs[2048] = "";
        // A row lacking any of these fields is left out silently; param_defs alone is optional.
        if (!row_field(row, "database_name", rdb, sizeof rdb) ||
            !row_field(row, "table_name", rtable, sizeof rtable) ||
            !row_field(row, "procedure_name", rproc, sizeof rproc) ||
            !row_field(row, "owner_user", owner, sizeof owner) ||
            !row_field(row, "file_path", path, sizeof path) ||
            !row_field(row, "body_sha256", sha, sizeof sha))
            continue;
        if (!row_field(row, "param_defs", defs, sizeof defs)) defs[0] = '\0';
        // Database and table filters compare case-insensitively.
        if (strcasecmp(rdb, db) != 0) continue;
        if (filter[0] && strcasecmp(rtable, filter) != 0) continue;
        int enabled = 0;
        if (json_row_bool_field(row, "enabled", &enabled) != 0) enabled = 0;
        char status[160];
        // The file of every listed row is read and hashed here, so status reports the path and
        // digest check as it stands at listing time.
        sp_validate_catalog_row_file(row, status, sizeof status);
        bool valid = strcmp(status, "OK") == 0;
        // Passes a timestamp's raw JSON value through, trimmed; an absent or blank value gives 0.
        auto raw_or_zero = [&](const char* key) {
            char* raw = nullptr;
            if (json_extract_raw(row, key, &raw) != 0 || !raw) return std::string("0");
            CStr hold(raw);
            std::string v = sp_trim(raw);
            return v.empty() ? std::string("0") : v;
        };
        if (!first) out += ',';
        first = false;
        out += "{\"name\":\"" + json_escaped(rproc) + "\",\"table\":\"" + json_escaped(rtable) +
               "\",\"owner\":\"" + json_escaped(owner) + "\",\"params\":\"" + json_escaped(defs) +
               "\",\"file_path\":\"" + json_escaped(path) + "\",\"sha256\":\"" + json_escaped(sha) +
               "\",\"enabled\":" + (enabled ? "true" : "false") +
               ",\"valid\":" + (valid ? "true" : "false") + ",\"status\":\"" +
               json_escaped(status) + "\",\"created_at\":" + raw_or_zero("created_at") +
               ",\"updated_at\":" + raw_or_zero("updated_at") + "}";
    }
    out += "]}";
    char* owned = sp_dup(out);
    if (!owned) return sp_fail(err, errlen, "oom");
    *out_json = owned;
    return 0;
}

int sp_load_procedure_body_checked(const Session* session, const char* procedure, char** out_body,
                                   char* table_name, ProcParamDef* params, int* param_count,
                                   char* err, size_t errlen) {
    // Outputs are reset first so any failure leaves no body, an empty table name and zero
    // parameters; table_name must hold 64 bytes.
    if (out_body) *out_body = nullptr;
    sp_clear(table_name, 64);
    if (param_count) *param_count = 0;
    // The body and table name outputs are required; params and param_count may be null.
    if (!out_body || !table_name) return sp_fail(err, errlen, "internal procedure load error");
    if (check_session(session, err, errlen) != 0) return -1;
    std::string db_text = session_database(session);
    char db[64], proc[64];
    if (copy_sp_ident_checked(db, sizeof db, db_text.c_str(), IDENT_DATABASE_NAME, err, errlen) ||
        copy_sp_ident_checked(proc, sizeof proc, procedure, IDENT_PROCEDURE_NAME, err, errlen))
        return -1;
    // It creates nothing: the procedures table is made at start-up and cannot
    // be dropped; were it missing, no procedure would be found.
    if (table_find_index(procedures_table().c_str()) < 0)
        return sp_fail(err, errlen, "procedure not found");
    char key[192];
    // The key is built before the lock; the lookup, checks and file read that follow all run under
    // it.
    if (sp_make_proc_key(db, proc, key, sizeof key, err, errlen) != 0) return -1;
    KyMutexLock files(g_sp_files_lock);
    std::string found_key, row_text;
    int found = find_proc_row(key, found_key, row_text, err, errlen);
    if (found < 0) return -1;
    if (found == 0) return sp_fail(err, errlen, "procedure not found");
    const char* row = row_text.c_str();
    char owner[64], rdb[64], rtable[64], rproc[64], path[512], sha[128], defs[2048] = "";
    int enabled = 0;
    // A missing required field or an unreadable enabled flag makes the row corrupt; unlike the
    // listing, the load fails instead of skipping it.
    if (!row_field(row, "owner_user", owner, sizeof owner) ||
        !row_field(row, "database_name", rdb, sizeof rdb) ||
        !row_field(row, "table_name", rtable, sizeof rtable) ||
        !row_field(row, "procedure_name", rproc, sizeof rproc) ||
        !row_field(row, "file_path", path, sizeof path) ||
        !row_field(row, "body_sha256", sha, sizeof sha) ||
        json_row_bool_field(row, "enabled", &enabled) != 0)
        return sp_fail(err, errlen, "procedure catalog row is corrupt");
    if (!row_field(row, "param_defs", defs, sizeof defs)) defs[0] = '\0';
    // Names are canonicalised before the comparisons below and before rtable is returned.
    canonicalize_ident(owner);
    canonicalize_ident(rdb);
    canonicalize_ident(rtable);
    canonicalize_ident(rproc);
    // Checked only after the row parses, so a corrupt row reports corrupt rather than disabled.
    if (!enabled) return sp_fail(err, errlen, "procedure is disabled");
    // The row's own names must match the requested database and procedure, ignoring case, so a row
    // found under a key that disagrees with its content is refused.
    if (strcasecmp(rdb, db) != 0 || strcasecmp(rproc, proc) != 0)
        return sp_fail(err, errlen, "procedure catalog metadata mismatch");
    char expected[SP_PATH_SIZE];
    if (sp_expected_path_from_row(row, expected, sizeof expected, err, errlen) != 0) return -1;
    // The stored path must equal the rule's path exactly before any file is opened.
    if (strcmp(expected, path) != 0) return sp_fail(err, errlen, "procedure catalog path mismatch");
    ProcParamDef parsed[SP_MAX_PARAMS] = {};
    int n = 0;
    // Definitions are parsed only when the caller asks for them; otherwise n stays 0 and the
    // placeholder check below is skipped.
    if (params && sp_parse_param_defs_string(defs, parsed, &n, err, errlen) != 0) return -1;
    char* body_raw = nullptr;
    char hex[65];
    if (sp_read_file_body_checked(expected, &body_raw, hex, err, errlen) != 0) return -1;
    CStr body_hold(body_raw);
    // Any change to the file's bytes since create makes its digest differ from the stored one.
    if (strcasecmp(hex, sha) != 0) return sp_fail(err, errlen, "procedure file hash mismatch");
    // The trimmed body is what is checked and returned; the digest covered the untrimmed bytes.
    std::string body = sp_trim(body_raw);
    // The body passes the same structure check as at create, so only a body that passes it now is
    // returned.
    if (sp_validate_body(body.c_str(), err, errlen) != 0) return -1;
    if (params && sp_validate_body_placeholders(body.c_str(), parsed, n, err, errlen) != 0)
        return -1;
    char* owned = sp_dup(body);
    if (!owned) return sp_fail(err, errlen, "oom");
    // Copies all 64 bytes of rtable, so table_name must have room for 64.
    memcpy(table_name, rtable, sizeof rtable);
    // Copies the whole SP_MAX_PARAMS array, so params must have room for that many entries;
    // entries past n are zeroed.
    if (params) memcpy(params, parsed, sizeof parsed);
    if (param_count) *param_count = n;
    *out_body = owned;
    return 0;
}
