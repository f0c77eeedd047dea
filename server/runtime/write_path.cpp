// Write path: leader-style group commit. A connection worker pushes its write
// Job onto the write queue; the one that holds the lead (the committer) takes
// the queued jobs in groups and applies them one after another, each answered
// through job_mark_done, while the others sleep once, on their job. So writes
// are applied in a single order, one group at a time, by whichever worker
// leads, with no thread between the queue and the log.
//
// Every job is applied with g_checkpoint_lock held, so no checkpoint from
// another thread can run between a change reaching memory and its log record
// (or between the log record and a truncation of the log). The row changes
// of a group are logged with one write per log file (exec/row_change.h);
// a group whose records need a sync is handed to the sync stage
// (storage/files/wal.h), which answers its jobs once the sync the rule asks
// for returned, while the leader takes the next group.
//
// Members of a request that do not fit their buffer are refused with
// "<member> too long", never cut.
#include "runtime/write_path.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/err.h"
#include "base/json_text.h"
#include "base/owned.h"
#include "base/stats.h"
#include "exec/row_change.h"
#include "exec/row_statements.h"
#include "runtime/commands.h"
#include "runtime/job_queue.h"
#include "runtime/reply_text.h"
#include "runtime/request_members.h"
#include "runtime/server_state.h"
#include "runtime/spin_budget.h"
#include "storage/ddl/checkpoint.h"
#include "storage/ddl/table_ddl.h"
#include "storage/files/wal.h"

namespace {

constexpr size_t kMsgSize = 256;
constexpr int64_t kSyncPollNs = 50000;  // the sync stage's poll before it sleeps

// ---- row changes ----------------------------------------------------------

bool is_row_change(uint32_t kind) {
    const Command* cmd = command_of(kind);
    return cmd && cmd->road == Road::RowChange;
}

// The row statement of an INSERT, UPDATE or DELETE job, from its request.
RowStatement* read_row_statement(const Job* job) {
    char msg[kMsgSize] = {0};
    if (job->kind == JOB_UPDATE || job->kind == JOB_DELETE) {
        std::string sql;
        const bool update = job->kind == JOB_UPDATE;
        if (job_sql_member(job, update ? 8192 : 4096, &sql, msg, sizeof msg) != 0)
            return row_statement_refused(msg);
        return update ? row_statement_update(sql.c_str()) : row_statement_delete(sql.c_str());
    }
    std::string table;
    MemberRead rt = job_member_text(job, "table", 64, false, &table, msg, sizeof msg);
    if (rt == MEMBER_REFUSED) return row_statement_refused(msg);
    if (rt == MEMBER_ABSENT) {
        if (!job->request.sql) return row_statement_refused("missing sql");
        return row_statement_insert_sql(job->session, job->request.sql, job->request.sql_norm);
    }
    StringArray rows;
    if (job->kind == JOB_BATCH_INSERT) {
        const char* at = job_member(job, "rows").at;
        if (json_value_array_objects_raw(at, &rows.items, &rows.count) != 0 || rows.count < 1)
            return row_statement_refused("missing rows");
    } else {
        char* data = nullptr;
        if (json_value_object_raw(job_member(job, "data").at, &data) != 0 || !data)
            return row_statement_refused("missing data");
        rows.items = static_cast<char**>(malloc(sizeof(char*)));
        if (!rows.items) {
            free(data);
            return row_statement_refused("oom");
        }
        rows.items[0] = data;
        rows.count = 1;
    }
    RowStatement* st =
        row_statement_insert_rows(job->session, table.c_str(), rows.items, rows.count);
    rows.items = nullptr;  // taken over
    rows.count = 0;
    return st;
}

// Runs the job's row statement (read ahead, or read now); with a group, a
// change that waits in it returns nullptr with msg empty.
char* handle_row_change(Job* job, char* msg, size_t msglen, ChangeGroup* group)
    REQUIRES(g_checkpoint_lock) {
    if (!job->request.row) job->request.row = read_row_statement(job);
    char* out = nullptr;
    int rc = exec_row_statement(job->session, job->request.row, group, &out, msg, msglen);
    if (rc == 0) return out;
    free(out);
    if (!msg[0] && (job->kind == JOB_INSERT || job->kind == JOB_BATCH_INSERT))
        set_err(msg, msglen, "insert failed");
    return nullptr;
}

// The committer answers the jobs of its group without waking their workers
// while it holds its locks: it notes them here (when it can) and wakes them
// once it let go (commit_write_job). Any other thread wakes them at once.
thread_local std::vector<void*>* t_wake_later = nullptr;

void answer_job(Job* job, char* reply) {
    void* w = job_mark_done_later(job, reply);
    if (!w) return;
    if (t_wake_later) {
        try {
            t_wake_later->push_back(w);
            return;
        } catch (...) {}
    }
    job_wake(w);
}

// The group's answer to a row change that waited in it.
void finish_row_change(void* owner, char* reply, const char* err) {
    Job* job = static_cast<Job*>(owner);
    answer_job(job, err ? make_error_json(err) : reply);
}

}  // namespace

// Reading ahead only saves the committer work: when it runs out of
// memory, the commit side reads the statement itself and answers.
void write_read_ahead(Job* job) {
    if (!job || !is_row_change(job->kind) || job->request.row) return;
    run_unless_oom([job] { job->request.row = read_row_statement(job); });
}

namespace {

// The job's handler: its reply, or nullptr with the message in msg. Row
// changes all take the change road, which may keep them in the group.
char* run_write_kind(Job* job, char* msg, size_t msglen, ChangeGroup* group)
    REQUIRES(g_checkpoint_lock) {
    const Command* cmd = command_of(job->kind);
    if (cmd && cmd->road == Road::RowChange) return handle_row_change(job, msg, msglen, group);
    if (!cmd || !cmd->write) {
        set_err(msg, msglen, "unsupported action");
        return nullptr;
    }
    return cmd->write(job, msg, msglen);
}

}  // namespace

void apply_write_job(Job* job, ChangeGroup* group) {
    if (!job) return;
    if (group) group->owner = job;
    char msg[kMsgSize] = {0};
    char* out = nullptr;
    // A handler's containers running out of memory end the job with "oom".
    // Nothing that can throw follows a change's log record (exec/row_change),
    // so a change that joined the group is still answered by its flush.
    if (!run_unless_oom([&] {
            g_checkpoint_lock.assert_held();  // by the caller, the committer
            out = run_write_kind(job, msg, sizeof msg, group);
        }))
        set_err(msg, sizeof msg, "oom");
    if (change_group_holds(group, job)) {
        free(out);  // the group's flush answers this job
        return;
    }
    if (!out) out = make_error_json(msg[0] ? msg : "write failed");
    answer_job(job, out);
}

namespace {

// The sync stage's wait before it sleeps (storage/files/wal.h): a short poll while
// a core is free for it and polling pays, as the rings' consumers do.
bool sync_stage_poll(bool (*ready)(void*), void* arg) {
    static thread_local PollHistory history;
    return spin_until([ready, arg] { return ready(arg); }, kSyncPollNs, &history);
}

// Whether the group in hand waits up to commit_group_wait_ms for company:
// only while other writes are arriving (the last group held more than one
// job), so a lone writer is never kept waiting for writers that do not exist,
// and only while the sync stage has groups in hand. Those groups' answers
// wait for a sync, and so, by the sync rule, do this group's: the wait adds
// little to their time and gathers more jobs behind one write and one
// hand-over. With the stage idle the group's answers are sent as soon as it
// is applied, and a wait would only hold them back (and put the leader to
// sleep and wake it again once per group).
struct GroupWaitRule {
    bool company = false;
    bool wait_now(int held) const {
        return company && held < COMMIT_GROUP_MAX && g_cfg.commit_group_wait_ms > 0 &&
               wal_sync_in_flight() > 0;
    }
    void note(int held) { company = held > 1; }  // the size of the group just taken
};

// The committer: the connection worker that holds `lead` takes the queued
// write jobs in groups and applies them. Never destroyed: a worker may still
// lead while the process exits.
struct Committer {
    KyMutex lead;  // lock order: before g_checkpoint_lock (storage/table/lock_order.h)
    ChangeGroup changes GUARDED_BY(lead){finish_row_change};  // its buffers serve every group
    GroupWaitRule group_wait GUARDED_BY(lead);
};
Committer& g_committer = *new Committer;

// Takes one group from the write queue (waiting for company when the rule
// says so) and applies it. The number of jobs taken; *took_own when `own`
// was among them.
int commit_one_group(const Job* own, bool* took_own) REQUIRES(g_committer.lead) {
    Job* group[COMMIT_GROUP_MAX];
    int n = queue_pop_batch(&g_write_queue, group, COMMIT_GROUP_MAX, 0);
    if (n < 1) return 0;
    // A group handed over before is not kept waiting for this one's work.
    wal_sync_settle_wake();
    GroupWaitRule& rule = g_committer.group_wait;
    if (rule.wait_now(n))
        n += queue_pop_batch(&g_write_queue, group + n, COMMIT_GROUP_MAX - n,
                             g_cfg.commit_group_wait_ms);
    rule.note(n);
    // One addition per counter for the whole group. The writes a request
    // running on its worker made (a CALL's statements, a login's record) are
    // no requests of their own: that request was counted where it ran.
    int requests = 0;
    for (int i = 0; i < n; i++) requests += group[i]->inner ? 0 : 1;
    stats_add(&g_stats.counters.total_requests, requests);
    stats_add(&g_stats.counters.write_requests, requests);
    for (int i = 0; i < n && !*took_own; i++) *took_own = group[i] == own;
    // The row changes of the group are logged together. When the sync rule
    // lets their records be answered before a sync, they are linked and
    // answered here; else the sync stage links and answers them once their
    // sync returned, while the next group is prepared. Every other job first
    // has every change before it synced and linked, so each job sees what all
    // earlier ones did. The checkpoint lock is held from the first job to the
    // hand-over (see ChangeGroup); a checkpoint taking it between groups
    // drains the stage first. No job of the group is touched once it is
    // answered: its connection worker frees it.
    ChangeGroup& changes = g_committer.changes;
    KyMutexLock cp(g_checkpoint_lock);
    for (int i = 0; i < n; i++) {
        if (!is_row_change(group[i]->kind)) change_group_flush(&changes);
        apply_write_job(group[i], &changes);
    }
    change_group_hand_over(&changes);
    return n;
}

}  // namespace

void write_path_start(void) { wal_sync_set_idle_poll(sync_stage_poll); }

void write_path_release_idle_room(void) {
    if (!g_committer.lead.try_lock()) return;
    change_group_release_room(&g_committer.changes);
    g_committer.lead.unlock();
    // A worker that found the lead taken meanwhile sleeps on its job: as a
    // leader letting go does, the job at the queue's head is sent to try.
    queue_promote_head(&g_write_queue);
}

void commit_write_job(Job* job) {
    // Pushed already: a worker that finds the lead taken sleeps on its job;
    // the leader takes it, or, letting go of the lead, wakes the owner of the
    // job at the queue's head to lead in its turn. A leader checks the queue
    // only after it let go, so a job pushed while it led is never stranded.
    while (!job_is_done(job)) {
        if (!g_committer.lead.try_lock()) {
            job_wait_done_or_promoted(job);
            continue;
        }
        // While its own job waits (in the queue, or for its sync), the leader
        // goes on with the groups behind it, up to write_workers in a row.
        // The workers its groups answered are woken once it let go of the
        // lead, or before it goes on with another group.
        static thread_local std::vector<void*> wake_later;
        auto wake_all = [] {
            for (void* w : wake_later) job_wake(w);
            wake_later.clear();
        };
        t_wake_later = &wake_later;
        // The groups handed over leave the sync stage asleep: once the lead
        // is let go, this worker syncs them itself when the stage has nothing
        // else in hand, sparing the stage's wake-up and its own sleep on its
        // job (a lone writer's); the next group taken wakes the stage first.
        wal_sync_hold_wake(true);
        bool took_own = false;
        int groups = 0;
        auto go_on = [&] {
            return !job_is_done(job) && (groups < g_cfg.write_workers || !took_own);
        };
        while (go_on()) {
            if (commit_one_group(job, &took_own) < 1) break;
            groups++;
            if (go_on()) wake_all();
        }
        wal_sync_hold_wake(false);
        t_wake_later = nullptr;
        g_committer.lead.unlock();
        wake_all();
        queue_promote_head(&g_write_queue);
        wal_sync_help();
        if (!job_is_done(job)) job_wait_done_or_promoted(job);
    }
}
