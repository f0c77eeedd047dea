// Checksums of the stored files whose silent damage would lose data: the
// checksum value itself, the first line that seals a metadata text file, and
// the reading of a sealed (or older, unsealed) metadata file. The form is
// described at the top of file_check.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A checksum computed as bytes go by (a segment written in pieces).
struct FileCheck {
    uint64_t bytes = 0;   // bytes added so far
    uint32_t piece = 0;   // hash of the current, unfinished piece
    uint32_t whole = 0;   // hash of the finished pieces' hashes
};
void file_check_init(FileCheck* c);
void file_check_add(FileCheck* c, const void* data, size_t n);
// The checksum of everything added (the FileCheck is not changed).
uint32_t file_check_value(const FileCheck& c);
// The checksum of a whole buffer, its pieces hashed on several threads.
uint32_t file_check_of(const void* data, uint64_t n);

// The text of a sealed metadata file: the checksum line, then body.
std::string meta_text_sealed(const std::string& body);
// Whether text is sealed (begins with the checksum line's keyword).
bool meta_text_is_sealed(const std::string& text);
// The body of a metadata file's text: a sealed text is checked against its
// checksum line and *body is what follows it; an unsealed one (written
// before files were sealed) is *body whole. -1 with "<path>: <what is
// wrong>" for an empty file (when empty_is_damage), a checksum line that
// does not read, a body cut short or a checksum mismatch.
int meta_text_open(const char* path, const std::string& text, bool empty_is_damage,
                   std::string* body, char* err, size_t errlen);
// read_file_whole, then meta_text_open: 1 when the file does not exist, 0
// with its body, -1 with the message. *sealed (may be nullptr) tells whether
// the file carried a checksum line.
int meta_file_read(const char* path, bool empty_is_damage, std::string* body, bool* sealed,
                   char* err, size_t errlen);
// True when path holds a metadata file whose body is not empty, or one that
// cannot be read or checked (damage counts as content: callers use this to
// decide whether something may be holding data).
bool meta_file_has_body(const char* path);

// Whether a metadata file without its checksum line is refused (the data
// directory carries the format mark, storage/files/format_mark.h) or read
// as it stands (a directory written before files were sealed). Set at
// start-up, before any file is read.
void meta_files_require_seal(bool on);
bool meta_files_seal_required();
// The metadata files read without their checksum line so far (a file read
// twice is named twice), handed over and forgotten.
std::vector<std::string> meta_files_read_unsealed();
