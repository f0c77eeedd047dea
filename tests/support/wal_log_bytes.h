// The bytes of a log file that belong to the log: a running writer (or one
// a crash stopped) keeps space laid down past the log's end, up to the
// file's end: filler, the text "kyrel:unwritten\n" repeated on the file's
// 16-byte boundaries (a log an earlier version wrote holds zeros there
// instead). The log ends where it begins, at a record boundary with nothing
// but filler or zeros after it. Tests that look at a log's bytes, or damage
// them as a crash would, take them through log_bytes.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kyrel_test {

// The filler byte at file offset `at`.
inline char log_filler_at(size_t at) { return "kyrel:unwritten\n"[at % 16]; }

// Whether bytes [at, end of file) are filler or zeros only.
inline bool log_space_from(const std::string& file, size_t at) {
    for (size_t i = at; i < file.size(); i++)
        if (file[i] != '\0' && file[i] != log_filler_at(i)) return false;
    return true;
}

// file: a log file's whole content. Its records are walked by their lengths
// alone (damage is the reader's to judge): the prefix before the first
// boundary from which only filler or zeros follow, or the whole file.
inline std::string log_bytes_of(const std::string& file) {
    auto u32 = [&](size_t p) {
        return uint64_t(uint8_t(file[p])) | uint64_t(uint8_t(file[p + 1])) << 8 |
               uint64_t(uint8_t(file[p + 2])) << 16 | uint64_t(uint8_t(file[p + 3])) << 24;
    };
    size_t at = 0;
    while (at < file.size()) {
        if (log_space_from(file, at)) return file.substr(0, at);
        if (file.size() - at < 32) break;
        const uint64_t next = at + 32 + u32(at + 16) + u32(at + 20) + u32(at + 24);
        if (next > file.size()) break;
        at = (size_t)next;
    }
    return file;
}

// The offset of every whole record of a log's bytes (log_bytes), then the
// end of the last one.
inline std::vector<size_t> log_record_offsets(const std::string& log) {
    auto u32 = [&](size_t p) {
        return size_t(uint8_t(log[p])) | size_t(uint8_t(log[p + 1])) << 8 |
               size_t(uint8_t(log[p + 2])) << 16 | size_t(uint8_t(log[p + 3])) << 24;
    };
    std::vector<size_t> at;
    size_t p = 0;
    while (p + 32 <= log.size()) {
        const size_t end = p + 32 + u32(p + 16) + u32(p + 20) + u32(p + 24);
        if (end > log.size()) break;
        at.push_back(p);
        p = end;
    }
    at.push_back(p);
    return at;
}

inline std::string log_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return log_bytes_of(ss.str());
}

}  // namespace kyrel_test
