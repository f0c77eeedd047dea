// The read handlers of the request kinds, named by the command table
// (runtime/commands.cpp) and run by the read road (runtime/read_path.h) on
// the connection worker that received the Job.
#pragma once

struct Job;

// Each answers its Job with exactly one job_mark_done, with the reply or an
// error object.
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
