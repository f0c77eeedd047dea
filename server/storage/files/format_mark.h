// The data directory's format mark: whether every metadata file of the
// directory carries its checksum line (storage/files/file_check.h). The
// form is described at the top of format_mark.cpp.
#pragma once

#include <cstddef>

// "./kyreldb_data/format.meta".
const char* format_mark_path();
// Start-up, before any other file is read: 0 with the mark read (from then
// on a metadata file without its checksum line is refused) or absent (a
// directory written before files were sealed, or a fresh one: such files
// are read as they stand); -1 with "<path>: <what is wrong>" for a damaged
// mark.
int format_mark_load(char* err, size_t errlen);
// Start-up, once everything is loaded and replayed, in a directory without
// the mark: every metadata file read without its checksum line gets it (its
// text kept), then the mark is written. 0 also when the mark was there; -1
// with the message when a write fails (the directory reads as before, and
// the next start tries again).
int format_mark_seal_directory(char* err, size_t errlen);
