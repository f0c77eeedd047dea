// Tables' directories on disk: the directory of every live table, and the
// removal of a file or a whole directory tree.
#pragma once

#include <cstddef>
#include <set>
#include <string>

// Removes path, a file or a directory with everything below it: 0 when it is
// gone (or was never there), else -1 with the reason.
int remove_path_recursive(const char* path, char* err, size_t errlen);
// The directory of every live table (table_dir_path of its stored name).
// Throws std::bad_alloc.
std::set<std::string> live_table_dirs();
