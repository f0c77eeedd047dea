// The strict check of a request text (see json_check.h): simdjson's DOM
// parser decides the grammar, and a walk over the tree it built refuses an
// object that names a member twice.
//
// Each thread keeps one parser for requests of up to kKeepParserBytes, so a
// small request allocates nothing; a larger one gets a parser of its own,
// freed once it is checked (a parser holds about 14 bytes per byte of text).
// The larger checks share one budget of text bytes (kLargeCheckBudget, the
// largest frame): beyond it a check waits for others to end, so however
// many clients send large requests at once, their parsers together hold at
// most about 14 times the largest frame.
#include "base/json_check.h"

#include <pthread.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "base/err.h"
#include "base/locks.h"
#include "base/json_text.h"
#include "base/text_util.h"

static_assert(kJsonReadPadding >= simdjson::SIMDJSON_PADDING,
              "the parser reads up to SIMDJSON_PADDING bytes past a text");

namespace {

namespace dom = simdjson::dom;

constexpr size_t kKeepParserBytes = 16 * 1024;
constexpr size_t kLargeCheckBudget = size_t(8) << 20;

// The text bytes of the larger checks under way; a leaf lock.
KyPthreadMutex g_large_lock = {PTHREAD_MUTEX_INITIALIZER};
pthread_cond_t g_large_done = PTHREAD_COND_INITIALIZER;
size_t g_large_bytes GUARDED_BY(g_large_lock) = 0;

// Holds n bytes of the budget from construction to the end of its scope; a
// check larger than the whole budget waits until it runs alone.
class LargeCheckTurn {
  public:
    explicit LargeCheckTurn(size_t n) : n_(n) {
        KyPthreadMutexLock g(&g_large_lock);
        while (g_large_bytes > 0 && g_large_bytes + n_ > kLargeCheckBudget)
            pthread_cond_wait(&g_large_done, g_large_lock.native());
        g_large_bytes += n_;
    }
    ~LargeCheckTurn() {
        KyPthreadMutexLock g(&g_large_lock);
        g_large_bytes -= n_;
        pthread_cond_broadcast(&g_large_done);
    }
    LargeCheckTurn(const LargeCheckTurn&) = delete;
    LargeCheckTurn& operator=(const LargeCheckTurn&) = delete;

  private:
    const size_t n_;
};
// Objects with more members than this are checked through a hash set.
constexpr size_t kPairwiseNames = 16;
constexpr size_t kNameShown = 64;

// The first member name of o that an earlier member of o has too, when
// there is one.
bool repeated_in(dom::object o, std::string_view* name) {
    if (o.size() <= kPairwiseNames) {
        // Left uninitialised: only the first n are ever read.
        const char* seen_at[kPairwiseNames];
        size_t seen_len[kPairwiseNames];
        size_t n = 0;
        for (dom::key_value_pair kv : o) {
            for (size_t i = 0; i < n; ++i) {
                if (seen_len[i] == kv.key.size() &&
                    memcmp(seen_at[i], kv.key.data(), seen_len[i]) == 0) {
                    *name = kv.key;
                    return true;
                }
            }
            if (n < kPairwiseNames) {
                seen_at[n] = kv.key.data();
                seen_len[n++] = kv.key.size();
            }
        }
        return false;
    }
    std::unordered_set<std::string_view> seen;  // may throw bad_alloc
    seen.reserve(o.size());
    for (dom::key_value_pair kv : o) {
        if (!seen.insert(kv.key).second) {
            *name = kv.key;
            return true;
        }
    }
    return false;
}

// A repeated member name anywhere in e: each object's names, then its values.
// The parser bounded the depth, and so this recursion.
bool repeated_name(dom::element e, std::string_view* name) {
    switch (e.type()) {
    case dom::element_type::OBJECT: {
        dom::object o;
        if (e.get(o) != simdjson::SUCCESS) return false;
        if (repeated_in(o, name)) return true;
        for (dom::key_value_pair kv : o) {
            const dom::element_type t = kv.value.type();
            if ((t == dom::element_type::OBJECT || t == dom::element_type::ARRAY) &&
                repeated_name(kv.value, name))
                return true;
        }
        return false;
    }
    case dom::element_type::ARRAY: {
        dom::array a;
        if (e.get(a) != simdjson::SUCCESS) return false;
        for (dom::element x : a) {
            const dom::element_type t = x.type();
            if ((t == dom::element_type::OBJECT || t == dom::element_type::ARRAY) &&
                repeated_name(x, name))
                return true;
        }
        return false;
    }
    default: return false;
    }
}

// The longest start of name, at most kNameShown bytes, that ends between
// two UTF-8 characters.
size_t shown_length(std::string_view name) {
    if (name.size() <= kNameShown) return name.size();
    size_t n = kNameShown;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The message of a text the parser refused: the UTF-8 refusal of the
// connection loop comes first, as its byte offset is worth telling.
int refusal(const char* text, size_t len, simdjson::error_code code, char* err, size_t errlen) {
    size_t bad_at = 0;
    if (!utf8_valid(text, len, &bad_at) || !json_surrogates_paired(text, len, &bad_at)) {
        set_errf(err, errlen, "request is not valid UTF-8 (byte %zu)", bad_at);
        return -1;
    }
    switch (code) {
    case simdjson::DEPTH_ERROR:
        set_errf(err, errlen, "request nested too deep (more than %d levels)",
                 kJsonRequestMaxDepth);
        return -1;
    case simdjson::MEMALLOC: return set_oom(err, errlen);
    default: set_err(err, errlen, "invalid request"); return -1;
    }
}

int check_with(dom::parser& parser, const char* text, size_t len, size_t room, char* err,
               size_t errlen) {
    if (parser.max_depth() != kJsonRequestMaxDepth || parser.capacity() < len) {
        if (parser.allocate(len < 4096 ? 4096 : len, kJsonRequestMaxDepth) != simdjson::SUCCESS)
            return set_oom(err, errlen);
    }
    const bool in_place = room >= len && room - len >= simdjson::SIMDJSON_PADDING;
    dom::element root;
    if (simdjson::error_code code = parser.parse(text, len, !in_place).get(root))
        return refusal(text, len, code, err, errlen);
    std::string_view name;
    if (!repeated_name(root, &name)) return 0;
    set_errf(err, errlen, "repeated member \"%.*s\"", static_cast<int>(shown_length(name)),
             name.data());
    return -1;
}

}  // namespace

int json_request_check(const char* text, size_t len, size_t room, char* err, size_t errlen) {
    if (!text) {
        set_err(err, errlen, "invalid request");
        return -1;
    }
    try {
        if (len > kKeepParserBytes) {
            LargeCheckTurn turn(len);
            dom::parser own;
            return check_with(own, text, len, room, err, errlen);
        }
        thread_local dom::parser kept;
        return check_with(kept, text, len, room, err, errlen);
    } catch (...) {  // the name set ran out of memory
        return set_oom(err, errlen);
    }
}
