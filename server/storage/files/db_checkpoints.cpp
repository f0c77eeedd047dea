// Each database's last checkpoint sequence number in memory: the list, its
// look-up by database name and its update.
#include "storage/files/db_checkpoints.h"

#include <strings.h>

#include "storage/files/paths.h"
#include "storage/maps/ident.h"

// Entries are only ever added at the end of the list and never removed, so count stays at or below
// DB_CHECKPOINT_SLOTS.
DbCheckpointList g_db_checkpoints;

void db_checkpoint_name(const char* db, char* out, size_t cap) {
    path_copy_component(out, cap, db ? db : "default");
    canonicalize_ident(out);
}

int db_checkpoint_find_index_unlocked(const char* db) {
    char name[64];
    db_checkpoint_name(db, name, sizeof name);
    for (int i = 0; i < g_db_checkpoints.count && i < DB_CHECKPOINT_SLOTS; ++i)
        if (strcasecmp(g_db_checkpoints.items[i].database, name) == 0) return i;
    return -1;
}

uint64_t db_checkpoint_get(const char* db) {
    int i = db_checkpoint_find_index_unlocked(db);
    // A database without an entry reads as checkpoint 0, so replay of its log skips no record with
    // a positive seq.
    return i < 0 ? 0 : g_db_checkpoints.items[i].checkpoint_seq;
}

void db_checkpoint_set(const char* db, uint64_t seq) {
    int i = db_checkpoint_find_index_unlocked(db);
    if (i < 0) {
        // Once all DB_CHECKPOINT_SLOTS entries are used, a new name is not recorded, and
        // db_checkpoint_get returns 0 for it.
        if (g_db_checkpoints.count >= DB_CHECKPOINT_SLOTS) return;
        i = g_db_checkpoints.count++;
        // The entry is keyed by the canonical name, so later look-ups that differ only in case
        // still find it through strcasecmp.
        db_checkpoint_name(db, g_db_checkpoints.items[i].database,
                           sizeof g_db_checkpoints.items[i].database);
    }
    g_db_checkpoints.items[i].checkpoint_seq = seq;
}
