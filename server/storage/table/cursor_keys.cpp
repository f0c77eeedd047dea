// Key snapshots of cursors: building one buffer of keys, its charge, and
// giving the charge back when it is freed.
#include "storage/table/cursor_keys.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/err.h"
#include "base/mem_trim.h"
#include "base/stats.h"

namespace {

constexpr size_t kFirstCapacity = 4096;
// What the allocator keeps beside each block it hands out.
constexpr uint64_t kBlockHeader = 2 * sizeof(size_t);
// The record with its shared count, in a block of its own.
constexpr uint64_t kRecordBytes = sizeof(CursorKeys) + 2 * sizeof(long) + kBlockHeader;

// The bytes a block of asked bytes at p occupies.
uint64_t block_bytes(void* p, size_t asked) {
    if (!p) return 0;
#if defined(__GLIBC__)
    (void)asked;
    return static_cast<uint64_t>(malloc_usable_size(p)) + kBlockHeader;
#else
    return static_cast<uint64_t>(asked) + kBlockHeader;
#endif
}

}  // namespace

CursorKeys::~CursorKeys() {
    free(text);
    if (accounted) mem_add(-static_cast<int64_t>(charge));
    mem_trim_note_freed(charge);
}

CursorKeysBuilder::~CursorKeysBuilder() { free(buf_); }

int CursorKeysBuilder::add(const char* key, char* err, size_t errlen) {
    if (count_ == INT32_MAX) {
        set_err(err, errlen, "cursor snapshot too large");
        return -1;
    }
    const size_t n = strlen(key) + 1;
    // The charge the snapshot would have with this key, if cut to its size.
    if (used_ + n + kBlockHeader + kRecordBytes > limit_) return CURSOR_KEYS_OVER_LIMIT;
    if (n > cap_ - used_) {
        size_t cap = cap_ ? cap_ : kFirstCapacity;
        while (n > cap - used_) {
            if (cap > SIZE_MAX / 2) {
                set_err(err, errlen, "cursor snapshot too large");
                return -1;
            }
            cap *= 2;
        }
        char* grown = static_cast<char*>(realloc(buf_, cap));
        if (!grown) {
            set_err(err, errlen, "oom");
            return -1;
        }
        buf_ = grown;
        cap_ = cap;
    }
    memcpy(buf_ + used_, key, n);
    used_ += n;
    ++count_;
    return 0;
}

std::shared_ptr<CursorKeys> CursorKeysBuilder::finish(char* err, size_t errlen) {
    std::shared_ptr<CursorKeys> keys;
    try {
        keys = std::make_shared<CursorKeys>();
    } catch (...) {
        set_err(err, errlen, "oom");
        return nullptr;
    }
    // The unused tail goes back: a shrink that fails keeps the larger block.
    if (buf_ && used_ < cap_) {
        if (char* cut = static_cast<char*>(realloc(buf_, used_ ? used_ : 1))) {
            buf_ = cut;
            cap_ = used_;
        }
    }
    keys->text = buf_;
    keys->bytes = used_;
    keys->count = count_;
    keys->charge = block_bytes(buf_, cap_) + kRecordBytes;
    buf_ = nullptr;
    used_ = cap_ = 0;
    count_ = 0;
    return keys;
}

void cursor_keys_account(CursorKeys* keys) {
    if (!keys || keys->accounted) return;
    keys->accounted = true;
    mem_add(static_cast<int64_t>(keys->charge));
}
