// kyreldb_server entry: start-up in a fixed order, the accept loop, and an
// orderly shutdown. Exit status 0 after --about or a signal-driven shutdown,
// 1 for a command-line or start-up failure.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/config.h"
#include "base/err.h"
#include "base/mem_trim.h"
#include "exec/system_tables.h"
#include "query/scan_slots.h"
#include "runtime/auto_vacuum.h"
#include "runtime/conn_events.h"
#include "runtime/connection.h"
#include "runtime/job_queue.h"
#include "runtime/memory_upkeep.h"
#include "runtime/read_path.h"
#include "runtime/server.h"
#include "runtime/wal_replay.h"
#include "runtime/write_path.h"
#include "storage/ddl/checkpoint.h"
#include "storage/ddl/startup_check.h"
#include "storage/files/catalog.h"
#include "storage/files/format_mark.h"
#include "storage/files/data_lock.h"
#include "storage/files/db_registry.h"
#include "storage/files/index_file.h"
#include "storage/files/paths.h"
#include "storage/files/segment.h"
#include "storage/files/wal.h"

namespace {

// Logs smaller than this are replayed at the next start in a few
// milliseconds: a clean stop leaves them, and stays prompt.
constexpr uint64_t kStopCheckpointLogBytes = 1u << 20;

struct ThreadPool {
    std::unique_ptr<pthread_t[]> handles;
    int count = 0;
};

// Starts n threads of body; a failed pthread_create leaves that slot unused.
ThreadPool start_pool(int n, void* (*body)(void*)) {
    ThreadPool pool;
    pool.handles.reset(new (std::nothrow) pthread_t[n > 0 ? n : 1]);
    if (!pool.handles) return pool;
    for (int i = 0; i < n; i++) {
        if (pthread_create(&pool.handles[pool.count], nullptr, body, nullptr) == 0) {
            pthread_detach(pool.handles[pool.count]);
            pool.count++;
        }
    }
    return pool;
}

// Takes g_checkpoint_lock at the stop and never lets go of it. The analysis
// expects every hold it sees taken to end, so this one is declared as a
// hold that is there from here on, and its body is not checked.
void hold_checkpoint_lock_for_good()
    ASSERT_CAPABILITY(g_checkpoint_lock) NO_THREAD_SAFETY_ANALYSIS {
    g_checkpoint_lock.lock();
}

// Loads what the data directory holds, replays the logs, bootstraps security
// and opens the log writers. -1 after its message on standard error.
int load_data() {
    // The directory's format mark first (whether every metadata file must
    // carry its checksum line), then the storage loaders, in this order:
    // databases_load, checkpoint_meta_load, db_checkpoint_load_all,
    // catalog_load, manifests_load, load_indexes_meta, load_segments; then
    // the directory-wide checks. A
    // file that cannot be read whole stops start-up with its name and what
    // is wrong: serving around it would lose rows, tables or constraints.
    {
        char err[512] = {0};
        size_t n = sizeof err;
        if (format_mark_load(err, n) != 0 || databases_load(err, n) != 0 ||
            checkpoint_meta_load(err, n) != 0 || db_checkpoint_load_all(err, n) != 0 ||
            catalog_load(err, n) != 0 || manifests_load(err, n) != 0 ||
            load_indexes_meta(err, n) != 0 || load_segments(err, n) != 0 ||
            data_dir_check_consistency(err, n) != 0) {
            fprintf(stderr, "refusing to start: %s\n",
                    err[0] ? err : "cannot load the data directory");
            return -1;
        }
    }
    // WAL replay. Damage in a log is refused, never served around: records
    // acknowledged behind it would be missing.
    {
        char err[512] = {0};
        if (replay_wal(err, sizeof err) != 0) {
            fprintf(stderr, "refusing to start: %s\n", err);
            return -1;
        }
    }
    // Security bootstrap: config_db, its system tables and the default
    // administrator, written through the change road as the group commit
    // writes, so with g_checkpoint_lock held.
    {
        KyMutexLock cp(g_checkpoint_lock);
        char err[256] = {0};
        if (system_bootstrap_security(err, sizeof err) != 0) {
            fprintf(stderr, "security bootstrap failed: %s\n", err);
            return -1;
        }
    }
    // Index rebuild: rebuild_all_indexes.
    {
        char err[256] = {0};
        rebuild_all_indexes(err, sizeof err);
    }
    // A directory written before its metadata files were sealed is sealed
    // now that it is loaded, and marked so; a failure leaves it as it was.
    {
        char err[512] = {0};
        if (format_mark_seal_directory(err, sizeof err) != 0)
            fprintf(stderr,
                    "cannot give every metadata file its checksum line: %s (tried again at the "
                    "next start)\n",
                    err);
    }
    // WAL writers: wal_writer_open, on failure "wal open failed: %s\n", exit 1.
    {
        char err[256] = {0};
        if (wal_writer_open(err, sizeof err) != 0) {
            fprintf(stderr, "wal open failed: %s\n", err);
            return -1;
        }
    }
    return 0;
}

// Starts the write path, the worker pools, the memory upkeep thread and,
// when configured, the auto-vacuum thread. -1 after its message on standard
// error.
int start_threads(pthread_t* vacuum, bool* vacuum_started, pthread_t* upkeep,
                  bool* upkeep_started) {
    // Writes are committed by the connection workers (write_path.h).
    write_path_start();
    // Read workers: g_cfg.read_workers threads of read_worker_thread.
    ThreadPool read_pool = start_pool(g_cfg.read_workers, read_worker_thread);
    if (!read_pool.handles) {
        fprintf(stderr, "oom while creating worker arrays\n");
        return -1;
    }

    ThreadPool conn_pool = start_pool(g_cfg.connection_workers, connection_worker_thread);
    if (!conn_pool.handles) {
        fprintf(stderr, "oom while creating worker arrays\n");
        return -1;
    }
    conn_queue_set_stand_in(connection_stand_in_thread);
    // As many walks of whole tables at once as there are processors; the
    // workers of the others are away meanwhile (stand-ins serve on).
    scan_slots_set(static_cast<unsigned>(g_runtime.cpu_count > 0 ? g_runtime.cpu_count : 1),
                   conn_worker_away);

    // Memory upkeep: cursor time-outs and freed memory back to the system.
    *upkeep_started = pthread_create(upkeep, nullptr, memory_upkeep_thread, nullptr) == 0;
    if (!*upkeep_started) fprintf(stderr, "cannot start memory upkeep thread\n");

    // Auto-vacuum: when g_cfg.auto_vacuum, start auto_vacuum_thread and join
    // it at shutdown.
    if (g_cfg.auto_vacuum) {
        *vacuum_started = pthread_create(vacuum, nullptr, auto_vacuum_thread, nullptr) == 0;
        if (!*vacuum_started) fprintf(stderr, "cannot start auto-vacuum thread\n");
    }

    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_server_start_ts = static_cast<int64_t>(time(nullptr));

    int cli = parse_cli_args(argc, argv);
    if (cli == 1) return 0;
    if (cli < 0) return 1;

    mem_map_large_blocks_alone();
    server_install_signals();
    conn_raise_fd_limit();
    // Nothing the server creates is readable by other users: WAL and tables
    // hold every row and the password hashes.
    data_dir_private_umask();
    ensure_parent_dirs();
    // One server per data directory: a second one would answer from its own
    // memory and its checkpoints would drop what the first acknowledged.
    {
        char err[512] = {0};
        if (data_dir_lock_acquire(err, sizeof err) != 0) {
            fprintf(stderr, "%s\n", err);
            return 1;
        }
    }
    if (long n = data_dir_tighten_modes())
        fprintf(stderr,
                "data directory %s: removed group and other access from %ld files and "
                "directories (now 0700/0600)\n",
                KYREL_DATA_ROOT, n);
    load_config_file();
    detect_runtime_resources(KYREL_DATA_ROOT);
    if (g_cfg.auto_tune) auto_tune_runtime_config();

    if (load_data() != 0) return 1;
    pthread_t vacuum{};
    bool vacuum_started = false;
    pthread_t upkeep{};
    bool upkeep_started = false;
    if (start_threads(&vacuum, &vacuum_started, &upkeep, &upkeep_started) != 0) return 1;

    int listen_fd = server_listen(g_server_port);
    if (listen_fd < 0) return 1;

    printf(
        "KyrelDB v5 tuned listening on %s:%d read_workers=%d write_workers=%d conn_workers=%d "
        "mem_limit=%llu bytes auto_vacuum=%s auto_tune=%s wal_sync_every=%d "
        "commit_group_wait_ms=%d cpus=%ld ram=%llu\n",
        "0.0.0.0", g_server_port, g_cfg.read_workers, g_cfg.write_workers, g_cfg.connection_workers,
        static_cast<unsigned long long>(g_cfg.memory_limit_bytes), g_cfg.auto_vacuum ? "on" : "off",
        g_cfg.auto_tune ? "on" : "off", g_cfg.wal_sync_every, g_cfg.commit_group_wait_ms,
        static_cast<long>(g_runtime.cpu_count),
        static_cast<unsigned long long>(g_runtime.ram_bytes));
    fflush(stdout);

    server_accept_loop(listen_fd);

    close(listen_fd);
    server_unblock_signals();
    if (vacuum_started) pthread_join(vacuum, nullptr);
    if (upkeep_started) pthread_join(upkeep, nullptr);
    // A clean stop leaves little to replay: once the logs hold more than a
    // start replays in a moment, every table is checkpointed when no new
    // write can be applied any more. The leading connection worker applies
    // each group under g_checkpoint_lock, and no job is queued once
    // g_running is 0; the lock is taken here for good, so nothing is applied after the
    // checkpoint or after the log writers close. A failed checkpoint loses
    // nothing: the logs still hold every change and the next start replays
    // them.
    // The checkpoint thread ends first: it may be waiting for the lock.
    checkpoint_thread_stop();
    hold_checkpoint_lock_for_good();
    if (wal_total_file_bytes() >= kStopCheckpointLogBytes) {
        char err[256] = {0};
        int rc = -1;
        if (!run_unless_oom([&] {
                g_checkpoint_lock.assert_held();
                rc = checkpoint_all_tables(err, sizeof err);
            }))
            snprintf(err, sizeof err, "oom");
        if (rc != 0) fprintf(stderr, "checkpoint at stop failed: %s\n", err);
    }
    // WAL writers: wal_writer_close.
    wal_writer_close();
    // Worker pools are not joined: they end with the process.
    return 0;
}
