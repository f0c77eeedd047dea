// Request classification: action names and SQL statement prefixes to Jobs,
// both read from the table of request kinds (commands.cpp); for statements
// the first matching row decides.
#include "runtime/classify.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/json_text.h"
#include "base/owned.h"
#include "base/sql_scan.h"
#include "base/stats.h"
#include "base/text_util.h"
#include "runtime/job_queue.h"

namespace {

// The actions whose "sql" member carries the statement that decides the kind.
constexpr const char* kSqlActions[] = {"sql", "execute", "query"};

bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_'; }

bool sql_prefix_matches(const char* sql, const SqlPrefix& p) {
    return p.second ? sql_starts_keywords2(sql, p.first, p.second) != 0
                    : ci_starts(sql, p.first) != 0;
}

// Kind and road of a normalised statement; false when no prefix matches.
bool classify_sql(const char* sql, uint32_t* kind, int* is_write) {
    size_t count = 0;
    const Command* rows = command_table(&count);
    for (size_t i = 0; i < count; i++) {
        const Command& c = rows[i];
        for (const SqlPrefix& p : c.sql) {
            if (!p.first || !sql_prefix_matches(sql, p)) continue;
            *kind = c.kind;
            *is_write = c.road != Road::Read;
            if (c.kind == JOB_SELECT && sql_find_top_level_ci(sql, " JOIN "))
                *kind = JOB_SELECT_JOIN;
            return true;
        }
    }
    return false;
}

// The row one of whose action names is exactly action, or nullptr.
const Command* command_for_action(const char* action) {
    size_t count = 0;
    const Command* rows = command_table(&count);
    for (size_t i = 0; i < count; i++)
        for (const char* name : rows[i].actions)
            if (name && strcmp(action, name) == 0) return &rows[i];
    return nullptr;
}

bool is_sql_action(const char* action) {
    for (const char* name : kSqlActions)
        if (strcmp(action, name) == 0) return true;
    return false;
}

}  // namespace

Job* job_new(uint32_t kind) {
    Job* job = static_cast<Job*>(calloc(1, sizeof(Job)));
    if (!job) return nullptr;
    job->kind = kind;
    job->client_fd = -1;
    return job;
}

namespace {

// The normalised form of a decoded "sql" member; nullptr when out of memory.
char* normalized_copy(const char* sql) {
    char* norm = xstrdup(sql);
    if (!norm) return nullptr;
    normalize_sql_ws(norm);
    trim_ws(norm);
    return norm;
}

// job_new_payload with the "sql" member already read: sql (owned, taken over,
// may be nullptr) and its normalised form norm (owned, taken over; built here
// when nullptr); members is the index of json, which the Job keeps for its
// copy of the text.
Job* job_with_request(uint32_t kind, const char* json, const JsonMembers* members, int is_write,
                      char* sql, char* norm) {
    CStr raw(sql), normal(norm);
    Job* job = job_new(kind);
    if (!job) return nullptr;
    job->is_write = is_write ? 1u : 0u;
    if (json) {
        job->payload = xstrdup(json);
        if (!job->payload) {
            job_free(job);
            return nullptr;
        }
        job->request.members = *members;
    }
    if (raw && !normal) {
        normal.reset(normalized_copy(raw.get()));
        if (!normal) {
            job_free(job);
            return nullptr;
        }
    }
    job->request.sql = raw.release();
    job->request.sql_norm = normal.release();
    return job;
}

// job_new_payload for a text already indexed.
Job* job_from_members(uint32_t kind, const char* json, const JsonMembers* members, int is_write) {
    char* sql = nullptr;
    if (!json || json_value_string_alloc(json_members_value(members, json, "sql"), &sql) != 0) {
        free(sql);
        sql = nullptr;
    }
    return job_with_request(kind, json, members, is_write, sql, nullptr);
}

}  // namespace

Job* job_new_payload(uint32_t kind, const char* json, int is_write) {
    JsonMembers members;
    json_members_index(&members, json);
    return job_from_members(kind, json, &members, is_write);
}

Job* parse_request(const char* json, const char** refusal) {
    if (refusal) *refusal = nullptr;
    if (!json) return nullptr;
    // One walk of the request finds every member that classification and the
    // handlers read.
    JsonMembers members;
    json_members_index(&members, json);
    char action[64];
    if (json_value_string(json_members_value(&members, json, "action"), action, sizeof action) != 0)
        return nullptr;

    if (const Command* cmd = command_for_action(action)) {
        const int is_write = cmd->road != Road::Read;
        switch (cmd->carry) {
        case Carry::None: return job_new(cmd->kind);
        case Carry::Copy: return job_from_members(cmd->kind, json, &members, is_write);
        case Carry::CopyTable: {
            Job* job = job_from_members(cmd->kind, json, &members, is_write);
            if (job && json_value_string(json_members_value(&members, json, "table"), job->table,
                                         sizeof job->table) != 0)
                job->table[0] = '\0';
            return job;
        }
        }
        return nullptr;
    }
    if (!is_sql_action(action)) return nullptr;

    char* raw = nullptr;
    if (json_value_string_alloc(json_members_value(&members, json, "sql"), &raw) != 0)
        return nullptr;
    CStr sql(raw);
    CStr norm(normalized_copy(sql.get()));
    if (!norm) return nullptr;
    stats_add(&g_stats.counters.sql_requests, 1);
    uint32_t kind = 0;
    int is_write = 0;
    bool known = classify_sql(norm.get(), &kind, &is_write);
    // A request carries one statement: a second one after the first ';'
    // would be silently dropped by every statement parser.
    if (sql_text_after_statement(norm.get()) != nullptr) {
        if (refusal) *refusal = ONE_STATEMENT_ONLY;
        return nullptr;
    }
    if (!known) return nullptr;
    Job* job = job_with_request(kind, json, &members, is_write, sql.release(), norm.release());
    // The JOIN search above ran over the normalised text; it tells the
    // statement's run only when normalising changed nothing.
    if (job && (kind == JOB_SELECT || kind == JOB_SELECT_JOIN) &&
        strcmp(job->request.sql, job->request.sql_norm) == 0)
        job->request.sql_join = kind == JOB_SELECT_JOIN ? SELECT_JOIN_TOP : SELECT_JOIN_NONE;
    return job;
}

int sql_keyword_match_start(const char** p, const char* kw) {
    if (!p || !*p || !kw) return 0;
    const char* s = *p;
    while (*s && std::isspace(static_cast<unsigned char>(*s))) s++;
    size_t n = strlen(kw);
    for (size_t i = 0; i < n; i++) {
        if (!s[i] || std::toupper(static_cast<unsigned char>(s[i])) !=
                         std::toupper(static_cast<unsigned char>(kw[i])))
            return 0;
    }
    s += n;
    if (*s && is_word_char(static_cast<unsigned char>(*s))) return 0;
    while (*s && std::isspace(static_cast<unsigned char>(*s))) s++;
    *p = s;
    return 1;
}

int sql_starts_keywords2(const char* sql, const char* kw1, const char* kw2) {
    const char* p = sql;
    return sql_keyword_match_start(&p, kw1) && sql_keyword_match_start(&p, kw2);
}
