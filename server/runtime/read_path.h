// Read path: every request kind that is not a write runs here, inline on the
// connection worker that received it, and never waits for the commit thread.
#pragma once

struct Job;

// Builds the reply of one read Job and marks it done (exactly one
// job_mark_done, with the reply or an error object). NULL does nothing.
void execute_read_job(Job* job);

// The read handlers of the request kinds (commands.cpp): each answers its
// Job with exactly one job_mark_done, with the reply or an error object.
void read_ping(Job* job);
void read_show_stats(Job* job);
void read_show_performance(Job* job);
void read_show_memory(Job* job);
void read_show_wal(Job* job);
void read_show_workers(Job* job);
void read_show_cursors(Job* job);
void read_show_databases(Job* job);
void read_use(Job* job);
void read_show_tables(Job* job);
// SHOW TABLE, and SHOW INDEXES (without a table: every table's indexes).
void read_show_table(Job* job);
void read_show_procedures(Job* job);
// SELECT and JOIN: the statement decides which.
void read_select(Job* job);
void read_cursor_open(Job* job);
void read_cursor_fetch(Job* job);
void read_cursor_close(Job* job);
void read_cursor_kill(Job* job);

// Read-worker thread body. No request path fills the read queue, so these
// threads stay blocked; they exist so the queue's depth can be reported.
void* read_worker_thread(void* arg);
