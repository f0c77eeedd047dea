// Login and password change (see login.h): the stored hash compared, the
// Session marked logged in and the outcome told to the throttle that paces
// the attempts, on the login's connection worker; the login time recorded
// on the committer.
#include "runtime/login.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "exec/system_tables.h"
#include "query/session.h"
#include "query/simple_parse.h"
#include "runtime/job_kind.h"
#include "runtime/job_queue.h"
#include "runtime/login_throttle.h"
#include "runtime/reply_text.h"
#include "runtime/request_members.h"
#include "storage/files/db_registry.h"
#include "storage/files/roles.h"

namespace {

// What looking a user up found.
enum class UserLookup { kFound, kNoLiveRow, kNoPasswordHash };

// The user's live row and its stored password hash: kFound; kNoLiveRow
// (*row stays empty); kNoPasswordHash when the row has no password_hash.
UserLookup read_user_hash(const char* user, CStr* row, char* hash, size_t cap) {
    char* row_p = nullptr;
    int deleted = 0;
    char lookup_err[128];
    int found = user_lookup_row(user, &row_p, &deleted, lookup_err, sizeof lookup_err) == 0;
    row->reset(row_p);
    if (!found || !*row || deleted) return UserLookup::kNoLiveRow;
    if (json_row_string_field(row->get(), "password_hash", hash, cap) != 0)
        return UserLookup::kNoPasswordHash;
    return UserLookup::kFound;
}

// The password check of a login: on success the Session is marked logged in.
int check_password(Session* session, const char* user, const char* password, char* warning,
                   size_t warning_cap, char* err, size_t errlen) {
    CStr row;
    char stored_hash[128];
    UserLookup looked = read_user_hash(user, &row, stored_hash, sizeof stored_hash);
    if (looked == UserLookup::kNoLiveRow) {
        set_err(err, errlen, "invalid username or password");
        return -1;
    }
    if (looked != UserLookup::kFound) {
        set_err(err, errlen, "corrupt user record");
        return -1;
    }
    int active = 0;
    int must_change = 0;
    if (json_row_bool_field(row.get(), "active", &active) != 0) active = 0;
    if (json_row_bool_field(row.get(), "must_change_password", &must_change) != 0) must_change = 0;
    if (!active) {
        set_err(err, errlen, "user is inactive");
        return -1;
    }
    char hash[64];
    hash_password_string(user, password, hash, sizeof hash);
    if (strcmp(hash, stored_hash) != 0) {
        set_err(err, errlen, "invalid username or password");
        return -1;
    }
    if (session) {
        session->authenticated = 1;
        session->must_change_password = must_change ? 1u : 0u;
        session->is_admin = strcasecmp(user, DEFAULT_ADMIN_USER) == 0 ? 1u : 0u;
        snprintf(session->username, sizeof session->username, "%s", user);
    }
    if (warning && warning_cap && must_change)
        snprintf(warning, warning_cap, "%s", PASSWORD_CHANGE_WARNING);
    return 0;
}

// The user name and password of a login request: the members, or the LOGIN
// statement. 0, or -1 with the message.
int read_login_credentials(const Job* job, std::string* user, std::string* password, char* msg,
                           size_t msglen) {
    MemberRead ru = job_member_text(job, "username", 64, true, user, msg, msglen);
    MemberRead rp = job_member_text(job, "password", 256, false, password, msg, msglen);
    if (ru == MEMBER_REFUSED || rp == MEMBER_REFUSED) return -1;
    if (ru == MEMBER_ABSENT || rp == MEMBER_ABSENT) {
        std::string sql;
        MemberRead rs = job_sql_text(job, SIMPLE_SQL_MAX, &sql, msg, msglen);
        if (rs == MEMBER_REFUSED) return -1;
        if (rs == MEMBER_ABSENT) {
            set_err(msg, msglen, "missing login payload");
            return -1;
        }
        char ubuf[64], pbuf[256];
        if (parse_login_sql(sql.c_str(), ubuf, sizeof ubuf, pbuf, sizeof pbuf, msg, msglen) != 0)
            return -1;
        *user = ubuf;
        *password = pbuf;
    }
    return 0;
}

// The user name of a login Job from a client, as the throttle counts it;
// false for any other Job, and for a login the handler will refuse anyway.
bool throttled_login_user(const Job* job, std::string* user) {
    if (!job || job->kind != JOB_LOGIN || !job->session || job->inner) return false;
    std::string password;
    char msg[256];
    return read_login_credentials(job, user, &password, msg, sizeof msg) == 0;
}

// Hands the record of a login's time to the committer and waits for it; its
// outcome does not matter to the login.
void record_login(Session* session, const char* user, InnerWrite inner_write) {
    std::string payload = "{\"username\":\"" + json_escaped(user) + "\"}";
    Job* job = job_new(JOB_LOGIN);
    if (!job) return;
    job->payload = xstrdup(payload.c_str());
    job->session = session;
    char* reply = nullptr;
    char ignored[256];
    if (!job->payload) {
        job_free(job);
        return;
    }
    inner_write(job, &reply, ignored, sizeof ignored);
    free(reply);
}

}  // namespace

int login_check(Session* session, const char* user, const char* password, char* warning,
                size_t warning_cap, char* err, size_t errlen) {
    if (warning && warning_cap) warning[0] = '\0';
    if (!user || !password) {
        set_err(err, errlen, "invalid username or password");
        return -1;
    }
    // Attempts are counted per client address and user name (each asked
    // the throttle for its turn first); without a Session (start-up, tests)
    // there is no client to count.
    const char* address = session ? session->peer_address : nullptr;
    int rc = check_password(session, user, password, warning, warning_cap, err, errlen);
    if (address) login_throttle_note(address, user, rc == 0);
    return rc;
}

void login_record_time(const char* user) {
    CStr row;
    char stored_hash[128];
    if (!user ||
        read_user_hash(user, &row, stored_hash, sizeof stored_hash) == UserLookup::kNoLiveRow)
        return;  // dropped meanwhile: nothing to record
    char ts[32];
    snprintf(ts, sizeof ts, "%llu", (unsigned long long)now_unix_ts());
    const char* names[1] = {"last_login_at"};
    const char* values[1] = {ts};
    char ignored[256];
    char users[KYREL_INTERNAL_NAME_SIZE];
    make_users_internal_table(users, sizeof users);
    system_update_row_with_wal(users, user, names, values, 1, ignored, sizeof ignored);
}

int system_authenticate(Session* session, const char* user, const char* password, char* warning,
                        size_t warning_cap, char* err, size_t errlen) {
    if (login_check(session, user, password, warning, warning_cap, err, errlen) != 0) return -1;
    login_record_time(user);
    return 0;
}

int64_t login_turn(Job* job) {
    std::string user;
    if (!throttled_login_user(job, &user)) return 0;
    if (job->login_asked_ms == 0) job->login_asked_ms = login_throttle_now_ms();
    return login_throttle_admit(job->session->peer_address, user.c_str(), job->login_asked_ms);
}

void login_run(Job* job, InnerWrite inner_write) {
    char msg[256] = "";
    std::string user, password;
    char warning[256];
    if (read_login_credentials(job, &user, &password, msg, sizeof msg) != 0 ||
        login_check(job->session, user.c_str(), password.c_str(), warning, sizeof warning, msg,
                    sizeof msg) != 0) {
        job_mark_done(job, make_error_json(msg[0] ? msg : "write failed"));
        return;
    }
    record_login(job->session, user.c_str(), inner_write);
    std::string out = "{\"ok\":true,\"message\":\"login successful\",\"username\":\"" +
                      json_escaped(user.c_str()) + "\",\"must_change_password\":";
    if (!warning[0])
        out += "false}";
    else
        out += "true,\"warning\":\"" + json_escaped(warning) + "\"}";
    job_mark_done(job, reply_copy(out));
}

char* write_login_record(Job* job, char* msg, size_t msglen) {
    std::string user;
    if (job_member_text(job, "username", 64, false, &user, msg, msglen) != MEMBER_PRESENT) {
        if (!msg[0]) set_err(msg, msglen, "missing username");
        return nullptr;
    }
    login_record_time(user.c_str());
    return reply_copy("{\"ok\":true}");
}

int system_change_password(Session* session, const char* new_password, char* err, size_t errlen) {
    if (!session || !session->authenticated || !session->username[0]) {
        set_err(err, errlen, "not authenticated");
        return -1;
    }
    if (!new_password || !*new_password) {
        set_err(err, errlen, "new password cannot be empty");
        return -1;
    }
    char hash[64];
    hash_password_string(session->username, new_password, hash, sizeof hash);
    // Keeping the current password is no change: above all, a forced change
    // from the default password must not leave that known password in place.
    {
        CStr row;
        char stored_hash[128];
        if (read_user_hash(session->username, &row, stored_hash, sizeof stored_hash) ==
                UserLookup::kFound &&
            strcmp(hash, stored_hash) == 0) {
            set_err(err, errlen, "new password must differ from the current password");
            return -1;
        }
    }
    CStr quoted(json_quote_token(hash));
    if (!quoted) {
        set_err(err, errlen, "oom");
        return -1;
    }
    const char* names[2] = {"password_hash", "must_change_password"};
    const char* values[2] = {quoted.get(), "false"};
    char users[KYREL_INTERNAL_NAME_SIZE];
    make_users_internal_table(users, sizeof users);
    if (system_update_row_with_wal(users, session->username, names, values, 2, err, errlen) != 0)
        return -1;
    session->must_change_password = 0;
    return 0;
}
