// The bytes of a log file that belong to the log: a running writer (or one
// a crash stopped) keeps zeros written ahead past the log's end, up to the
// file's end; the log ends where they begin, at a record boundary with
// nothing but zeros after it. Tests that look at a log's bytes, or damage
// them as a crash would, take them through log_bytes.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kyrel_test {

// file: a log file's whole content. Its records are walked by their lengths
// alone (damage is the reader's to judge): the prefix before the first
// boundary from which only zeros follow, or the whole file.
inline std::string log_bytes_of(const std::string& file) {
    auto u32 = [&](size_t p) {
        return uint64_t(uint8_t(file[p])) | uint64_t(uint8_t(file[p + 1])) << 8 |
               uint64_t(uint8_t(file[p + 2])) << 16 | uint64_t(uint8_t(file[p + 3])) << 24;
    };
    size_t at = 0;
    while (at < file.size()) {
        if (file.find_first_not_of('\0', at) == std::string::npos) return file.substr(0, at);
        if (file.size() - at < 32) break;
        const uint64_t next = at + 32 + u32(at + 16) + u32(at + 20) + u32(at + 24);
        if (next > file.size()) break;
        at = (size_t)next;
    }
    return file;
}

inline std::string log_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return log_bytes_of(ss.str());
}

}  // namespace kyrel_test
