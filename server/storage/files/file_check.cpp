// Checksums of the stored files.
//
// The checksum of a run of bytes: the bytes are cut into pieces of 1 MiB
// (the last one shorter); each piece gets its CRC-32C (Castagnoli polynomial,
// reflected, initial value and final xor 0xffffffff), and the pieces' CRCs,
// each as 4 little-endian bytes, get a CRC-32C of their own, which is the
// checksum. No bytes give 0. Pieces let a large segment be checked on
// several threads; any burst of damage up to 32 bits long changes the value.
//
// Sealed metadata files (manifest.meta, catalog.meta, indexes.meta,
// databases.meta and the checkpoint files) begin with one line of their own:
//   "CHECKSUM %08x %llu\n"   the checksum of the rest of the file, and how
//                            many bytes the rest holds
// followed by the file's lines in the form its owner describes. The count
// makes a cut visible at any point, also one that falls between two lines
// and would leave a file that still reads. A file whose first line differs
// from the keyword in one byte, or is cut inside it, is taken for a sealed
// file whose checksum line is damaged, not for an old one.
//
// A file without that line was written before files were sealed, and is
// read as it stands only in a directory without the format mark
// (storage/files/format_mark.cpp); with the mark it is refused naming it.
#include "storage/files/file_check.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/err.h"
#include "base/locks.h"
#include "base/work_split.h"
#include "storage/files/paths.h"

namespace {

constexpr uint64_t kPiece = 1u << 20;

// Whether metadata files without their checksum line are refused (the
// directory's format mark was read or written). Set at start-up, before any
// other thread.
std::atomic<bool> g_sealed{false};
// The metadata files read without their checksum line while there was no
// mark, for meta_format_seal_directory.
KyMutex g_unsealed_mu;  // a leaf lock
std::vector<std::string> g_unsealed GUARDED_BY(g_unsealed_mu);
constexpr char kKeyword[] = "CHECKSUM ";
constexpr size_t kKeywordLen = sizeof kKeyword - 1;

// CRC-32C tables for eight bytes a step: v[0] is the byte table, v[k] the
// same byte seen k bytes further back.
struct CrcTables {
    uint32_t v[8][256];
    constexpr CrcTables() : v() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            v[0][i] = c;
        }
        for (int t = 1; t < 8; t++)
            for (uint32_t i = 0; i < 256; i++) v[t][i] = (v[t - 1][i] >> 8) ^ v[0][v[t - 1][i] & 0xFF];
    }
};
constexpr CrcTables kCrc;

// The running CRC state (before the final xor) after data.
uint32_t crc_update(uint32_t state, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const auto& t = kCrc.v;
    for (; n >= 8; p += 8, n -= 8) {
        const uint32_t lo = state ^ ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                                     (uint32_t)p[3] << 24);
        const uint32_t hi =
            (uint32_t)p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16 | (uint32_t)p[7] << 24;
        state = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^
                t[4][lo >> 24] ^ t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^
                t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; p++, n--) state = t[0][(state ^ *p) & 0xFF] ^ (state >> 8);
    return state;
}
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

uint32_t fold_piece(uint32_t whole, uint32_t piece) {
    const uint32_t crc = piece ^ kCrcStart;
    unsigned char b[4] = {(unsigned char)crc, (unsigned char)(crc >> 8),
                          (unsigned char)(crc >> 16), (unsigned char)(crc >> 24)};
    return crc_update(whole, b, sizeof b);
}

bool is_hex8(const char* p) {
    for (int i = 0; i < 8; i++)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
    return true;
}

// "CHECKSUM <8 hex> <digits>": 0 with the two numbers, -1 otherwise.
int parse_seal_line(const std::string& line, uint32_t* sum, uint64_t* count) {
    if (line.size() < kKeywordLen + 10 || line.compare(0, kKeywordLen, kKeyword) != 0) return -1;
    const char* p = line.c_str() + kKeywordLen;
    if (!is_hex8(p) || p[8] != ' ') return -1;
    const char* digits = p + 9;
    const size_t n = strspn(digits, "0123456789");
    if (n == 0 || n > 19 || digits[n] != '\0') return -1;
    *sum = (uint32_t)strtoul(std::string(p, 8).c_str(), nullptr, 16);
    *count = strtoull(digits, nullptr, 10);
    return 0;
}

}  // namespace

void file_check_init(FileCheck* c) {
    c->bytes = 0;
    c->piece = kCrcStart;
    c->whole = kCrcStart;
}

void file_check_add(FileCheck* c, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const uint64_t room = kPiece - c->bytes % kPiece;
        const size_t take = n < room ? n : (size_t)room;
        c->piece = crc_update(c->piece, p, take);
        c->bytes += take;
        p += take;
        n -= take;
        if (c->bytes % kPiece == 0) {
            c->whole = fold_piece(c->whole, c->piece);
            c->piece = kCrcStart;
        }
    }
}

uint32_t file_check_value(const FileCheck& c) {
    return (c.bytes % kPiece ? fold_piece(c.whole, c.piece) : c.whole) ^ kCrcStart;
}

uint32_t file_check_of(const void* data, uint64_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const size_t pieces = (size_t)((n + kPiece - 1) / kPiece);
    std::vector<uint32_t> hashes;
    try {
        hashes.assign(pieces, 0);
    } catch (...) {
        // No room for the list: the same value, one piece after another.
        FileCheck c;
        file_check_init(&c);
        file_check_add(&c, p, (size_t)n);
        return file_check_value(c);
    }
    work_split_ranges(pieces, 4, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; i++) {
            const uint64_t at = (uint64_t)i * kPiece;
            const uint64_t len = n - at < kPiece ? n - at : kPiece;
            hashes[i] = crc_update(kCrcStart, p + at, (size_t)len);
        }
    });
    uint32_t whole = kCrcStart;
    for (uint32_t h : hashes) whole = fold_piece(whole, h);
    return whole ^ kCrcStart;
}

std::string meta_text_sealed(const std::string& body) {
    char line[64];
    snprintf(line, sizeof line, "%s%08x %llu\n", kKeyword,
             (unsigned)file_check_of(body.data(), body.size()), (unsigned long long)body.size());
    return line + body;
}

bool meta_text_is_sealed(const std::string& text) {
    const size_t nl = text.find('\n');
    const std::string first = text.substr(0, nl);
    // Cut inside the keyword.
    if (nl == std::string::npos && !first.empty() && first.size() < kKeywordLen &&
        strncasecmp(first.c_str(), kKeyword, first.size()) == 0)
        return true;
    if (first.size() < kKeywordLen) return false;
    int differ = 0;
    for (size_t i = 0; i < kKeywordLen; i++)
        if (first[i] != kKeyword[i]) differ++;
    if (differ == 0) return true;
    // One damaged byte in the keyword: the rest still has the line's shape.
    if (differ > 1) return false;
    const char* rest = first.c_str() + kKeywordLen;
    const size_t n = strlen(rest);
    return n > 9 && is_hex8(rest) && rest[8] == ' ' && strspn(rest + 9, "0123456789") == n - 9;
}

int meta_text_open(const char* path, const std::string& text, bool empty_is_damage,
                   std::string* body, char* err, size_t errlen) {
    body->clear();
    if (text.empty()) {
        if (!empty_is_damage) return 0;
        set_errf(err, errlen, "%s: is empty (0 bytes)", path);
        return -1;
    }
    if (!meta_text_is_sealed(text)) {
        if (g_sealed) {
            set_errf(err, errlen,
                     "%s: has no checksum line, though every metadata file of this data directory "
                     "carries one (%s): the line was removed, or the file replaced by one that is "
                     "not checked",
                     path, KYREL_DATA_ROOT "/format.meta");
            return -1;
        }
        try {
            *body = text;
        } catch (...) {
            set_errf(err, errlen, "%s: cannot read: out of memory", path);
            return -1;
        }
        return 0;
    }
    const size_t nl = text.find('\n');
    if (nl == std::string::npos) {
        set_errf(err, errlen, "%s: is cut short (inside its checksum line, %zu bytes)", path,
                 text.size());
        return -1;
    }
    uint32_t sum = 0;
    uint64_t count = 0;
    if (parse_seal_line(text.substr(0, nl), &sum, &count) != 0) {
        set_errf(err, errlen, "%s: its first line is not a whole checksum line (the file is damaged)",
                 path);
        return -1;
    }
    const uint64_t have = text.size() - nl - 1;
    if (have < count) {
        set_errf(err, errlen,
                 "%s: is cut short (holds %llu of the %llu bytes its checksum line counts)", path,
                 (unsigned long long)have, (unsigned long long)count);
        return -1;
    }
    if (have > count) {
        set_errf(err, errlen,
                 "%s: holds %llu bytes where its checksum line counts %llu (the file is damaged)",
                 path, (unsigned long long)have, (unsigned long long)count);
        return -1;
    }
    const uint32_t got = file_check_of(text.data() + nl + 1, have);
    if (got != sum) {
        set_errf(err, errlen,
                 "%s: checksum mismatch (the file is damaged: its checksum line says %08x, its "
                 "content gives %08x)",
                 path, (unsigned)sum, (unsigned)got);
        return -1;
    }
    try {
        body->assign(text, nl + 1, std::string::npos);
    } catch (...) {
        set_errf(err, errlen, "%s: cannot read: out of memory", path);
        return -1;
    }
    return 0;
}

int meta_file_read(const char* path, bool empty_is_damage, std::string* body, bool* sealed,
                   char* err, size_t errlen) {
    if (sealed) *sealed = false;
    std::string text;
    const int got = read_file_whole(path, &text, err, errlen);
    if (got != 0) return got;
    const bool is_sealed = meta_text_is_sealed(text);
    if (sealed) *sealed = is_sealed;
    if (meta_text_open(path, text, empty_is_damage, body, err, errlen) != 0) return -1;
    if (!is_sealed) {
        // Read as written before files were sealed: sealed when the
        // directory gets its mark.
        KyMutexLock g(g_unsealed_mu);
        if (!run_unless_oom([&] {
                g_unsealed_mu.assert_held();  // g, above
                g_unsealed.emplace_back(path);
            })) {
            set_errf(err, errlen, "%s: cannot read: out of memory", path);
            return -1;
        }
    }
    return 0;
}

bool meta_file_has_body(const char* path) {
    std::string body;
    const int got = meta_file_read(path, false, &body, nullptr, nullptr, 0);
    return got < 0 || (got == 0 && !body.empty());
}

void meta_files_require_seal(bool on) { g_sealed = on; }

bool meta_files_seal_required() { return g_sealed; }

std::vector<std::string> meta_files_read_unsealed() {
    std::vector<std::string> files;
    KyMutexLock g(g_unsealed_mu);
    files.swap(g_unsealed);
    return files;
}
