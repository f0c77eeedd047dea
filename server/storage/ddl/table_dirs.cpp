// Tables' directories on disk: listing the live tables' directories and
// removing a directory tree.
#include "storage/ddl/table_dirs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/err.h"
#include "base/locks.h"
#include "storage/files/paths.h"
#include "storage/table/table.h"

// Works depth first, since rmdir needs an empty directory; lstat does not follow a symbolic link,
// so a link to a directory is unlinked itself and its target is left alone.
int remove_path_recursive(const char* path, char* err, size_t errlen) {
    if (!path || !*path) return 0;
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) return 0;
        set_err(err, errlen, "cannot stat path for removal");
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path) == 0 || errno == ENOENT) return 0;
        set_err(err, errlen, "cannot remove file");
        return -1;
    }
    DIR* d = opendir(path);
    if (!d) {
        set_err(err, errlen, "cannot open directory for removal");
        return -1;
    }
    int rc = 0;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string child = std::string(path) + "/" + e->d_name;
        // A child path of 1024 bytes or more stops the walk with -1; entries already removed stay
        // removed.
        if (child.size() >= 1024) {
            set_err(err, errlen, "path too long during removal");
            rc = -1;
            break;
        }
        // The first failing child ends the loop with its message left in err; the directory handle
        // is still closed below.
        if (remove_path_recursive(child.c_str(), err, errlen) != 0) {
            rc = -1;
            break;
        }
    }
    closedir(d);
    if (rc != 0) return rc;
    // ENOENT counts as gone, the same as for a file above.
    if (rmdir(path) == 0 || errno == ENOENT) return 0;
    set_err(err, errlen, "cannot remove directory");
    return -1;
}

std::set<std::string> live_table_dirs() {
    std::set<std::string> dirs;
    // The read lock keeps slots from being created or dropped while they are listed.
    RwReadGuard g(&g_tables.lock);
    for (int i = 0; i < g_tables.count && i < KYREL_MAX_TABLES; ++i) {
        // A slot with no listed live name gives null and is skipped.
        const char* name = table_live_name_listed(g_tables.slots[i]);
        if (!name) continue;
        char dir[512];
        table_dir_path(name, dir, sizeof dir);
        dirs.insert(dir);
    }
    return dirs;
}
