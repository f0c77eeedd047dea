// The data directory's format mark.
//
// ./kyreldb_data/format.meta is a sealed metadata file (a checksum line,
// storage/files/file_check.cpp) whose body is the one line "SEALED 1\n":
// every metadata file of the directory (catalog.meta, indexes.meta,
// manifest.meta, databases.meta, the checkpoint files) carries its checksum
// line. Once it is there, a metadata file without the line is refused
// naming it: the line was removed, or the file replaced by one that is not
// checked, and reading it as it stands would let a change go unnoticed (a
// unique index turned plain, a checkpoint number raised, a segment's check
// taken away). A directory without the mark was written before files were
// sealed: its files are read as they stand, and the first start that loads
// it upgrades it, giving every file it read without the line its line (the
// text kept) and then writing the mark. A fresh directory gets the mark at
// its first start. A mark that is damaged, or that holds another text,
// stops start-up; a missing one only makes the next start look again.
#include "storage/files/format_mark.h"

#include <string>
#include <vector>

#include "base/err.h"
#include "storage/files/db_registry.h"
#include "storage/files/file_check.h"
#include "storage/files/paths.h"

namespace {

constexpr char kBody[] = "SEALED 1\n";

}  // namespace

const char* format_mark_path() { return KYREL_DATA_ROOT "/format.meta"; }

int format_mark_load(char* err, size_t errlen) {
    const char* path = format_mark_path();
    meta_file_remove_leftover(path);
    meta_files_require_seal(false);
    std::string text, body;
    const int got = read_file_whole(path, &text, err, errlen);
    if (got == 1) return 0;
    if (got < 0) return -1;
    // The mark is there, and is itself sealed.
    meta_files_require_seal(true);
    if (meta_text_open(path, text, true, &body, err, errlen) != 0) return -1;
    if (body != kBody) {
        set_errf(err, errlen, "%s: is not a format mark this server writes", path);
        return -1;
    }
    return 0;
}

int format_mark_seal_directory(char* err, size_t errlen) {
    if (meta_files_seal_required()) return 0;
    for (const std::string& path : meta_files_read_unsealed()) {
        std::string text;
        const int got = read_file_whole(path.c_str(), &text, err, errlen);
        if (got == 1) continue;
        if (got < 0) return -1;
        if (meta_text_is_sealed(text)) continue;  // rewritten since it was read
        if (meta_file_write_sealed(path.c_str(), text, err, errlen) != 0) return -1;
    }
    if (meta_file_write_sealed(format_mark_path(), kBody, err, errlen) != 0) return -1;
    meta_files_require_seal(true);
    return 0;
}
