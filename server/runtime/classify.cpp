// Request classification: action names and SQL statement prefixes to Jobs,
// both read from the table of request kinds (commands.cpp); a statement's
// kind is the statement recognizer's (query/sql_statement.h).
#include "runtime/classify.h"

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

// Kind and road of a normalised statement; false when the recognizer knows
// no such statement.
bool classify_sql(const char* sql, uint32_t* kind, int* is_write) {
    const Command* c = command_of_statement(sql_statement_of(sql));
    if (!c) return false;
    *kind = c->kind;
    *is_write = c->road != Road::Read;
    if (c->kind == JOB_SELECT && sql_find_top_level_ci(sql, " JOIN ")) *kind = JOB_SELECT_JOIN;
    return true;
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

// The normalised form of a decoded "sql" member; nullptr when out of memory.
char* normalized_copy(const char* sql) {
    char* norm = xstrdup(sql);
    if (!norm) return nullptr;
    normalize_sql_ws(norm);
    trim_ws(norm);
    return norm;
}

// The request text being classified: the text, and the heap block holding
// it when the caller hands that over (then the Job keeps it as its payload
// instead of a copy; nullptr once taken, or when there is none).
struct RequestText {
    const char* json;
    char* owned;
};

// job_new_payload with the "sql" member already read: sql (owned, taken over,
// may be nullptr) and its normalised form norm (owned, taken over; built here
// when nullptr); members is the index of the text, which the Job keeps for
// its payload.
Job* job_with_request(uint32_t kind, RequestText* text, const JsonMembers* members, int is_write,
                      char* sql, char* norm) {
    CStr raw(sql), normal(norm);
    Job* job = job_new(kind);
    if (!job) return nullptr;
    job->is_write = is_write ? 1u : 0u;
    if (text->json) {
        if (text->owned) {
            job->payload = text->owned;
            text->owned = nullptr;
        } else {
            job->payload = xstrdup(text->json);
        }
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
Job* job_from_members(uint32_t kind, RequestText* text, const JsonMembers* members,
                      int is_write) {
    char* sql = nullptr;
    const char* json = text->json;
    if (!json || json_value_string_alloc(json_members_value(members, json, "sql"), &sql) != 0) {
        free(sql);
        sql = nullptr;
    }
    return job_with_request(kind, text, members, is_write, sql, nullptr);
}

}  // namespace

Job* job_new_payload(uint32_t kind, const char* json, int is_write) {
    JsonMembers members;
    json_members_index(&members, json);
    RequestText text{json, nullptr};
    return job_from_members(kind, &text, &members, is_write);
}

namespace {

// parse_request for an SQL action: the statement in "sql" decides the kind.
Job* parse_sql_request(RequestText* text, const JsonMembers* members, const char** refusal) {
    const char* json = text->json;
    char* raw = nullptr;
    if (json_value_string_alloc(json_members_value(members, json, "sql"), &raw) != 0)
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
    Job* job = job_with_request(kind, text, members, is_write, sql.release(), norm.release());
    // The JOIN search above ran over the normalised text; it tells the
    // statement's run only when normalising changed nothing.
    if (job && (kind == JOB_SELECT || kind == JOB_SELECT_JOIN) &&
        strcmp(job->request.sql, job->request.sql_norm) == 0)
        job->request.sql_join = kind == JOB_SELECT_JOIN ? SELECT_JOIN_TOP : SELECT_JOIN_NONE;
    return job;
}

}  // namespace

namespace {

Job* parse_request_text(RequestText* text, const char** refusal) {
    if (refusal) *refusal = nullptr;
    const char* json = text->json;
    if (!json) return nullptr;
    // One walk of the request finds every member that classification and the
    // handlers read.
    JsonMembers members;
    json_members_index(&members, json);
    char action[64];
    if (json_value_string(json_members_value(&members, json, "action"), action, sizeof action) != 0)
        return nullptr;

    // The SQL actions first: they carry nearly every request, and no row of
    // the command table answers to their names.
    if (is_sql_action(action)) return parse_sql_request(text, &members, refusal);
    if (const Command* cmd = command_for_action(action)) {
        const int is_write = cmd->road != Road::Read;
        switch (cmd->carry) {
        case Carry::None: return job_new(cmd->kind);
        case Carry::Copy: return job_from_members(cmd->kind, text, &members, is_write);
        case Carry::CopyTable: {
            Job* job = job_from_members(cmd->kind, text, &members, is_write);
            if (job && json_value_string(json_members_value(&members, json, "table"), job->table,
                                         sizeof job->table) != 0)
                job->table[0] = '\0';
            return job;
        }
        }
        return nullptr;
    }
    return nullptr;
}

}  // namespace

Job* parse_request(const char* json, const char** refusal) {
    RequestText text{json, nullptr};
    return parse_request_text(&text, refusal);
}

Job* parse_request_taking(char* json, const char** refusal) {
    RequestText text{json, json};
    Job* job = parse_request_text(&text, refusal);
    free(text.owned);  // not taken: no Job, or one that carries no copy
    return job;
}
