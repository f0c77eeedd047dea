// Size-class slabs: mapping, carving and freeing of small blocks
// (base/block_slabs.h has the layout).
#include "base/block_slabs.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "thread_annotations.h"

#if defined(__SANITIZE_ADDRESS__)
#define SLAB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SLAB_ASAN 1
#endif
#endif

#if defined(SLAB_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define SLAB_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SLAB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SLAB_POISON(p, n) ((void)(p), (void)(n))
#define SLAB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

static_assert((SLAB_BYTES & (SLAB_BYTES - 1)) == 0, "slabs are aligned to their size");
static_assert(SLAB_BLOCK_MAX % SLAB_GRANULE == 0, "the largest class is a whole granule count");

// A slab's header, at its start. The slab is on its class's list of slabs
// with room while it has a freed block or a never-used tail.
struct Slab {
    Slab* prev;
    Slab* next;
    void* freed;      // the freed blocks, each holding the address of the next
    uint32_t block;   // the class's block size
    uint32_t live;    // blocks handed out and not freed
    uint32_t tail;    // offset of the first never-used block
    uint16_t listed;  // 1 while on the class's list of slabs with room
    uint16_t shard;   // the class's shard the slab belongs to
};
static_assert(sizeof(Slab) <= SLAB_HEADER_BYTES, "the header fits before the first block");

struct SlabClass {
    KyMutex mu;
    Slab* room GUARDED_BY(mu) = nullptr;  // slabs with room, most recently given room first
};

// Each class is split in shards, each with slabs and a lock of its own;
// a thread allocates from the shard it was given first, so threads that load
// rows side by side rarely wait for one another. A block goes back to the
// shard of its slab, whichever thread frees it.
constexpr unsigned SLAB_SHARDS = 8;
SlabClass g_slab_classes[SLAB_SHARDS][SLAB_BLOCK_MAX / SLAB_GRANULE + 1];
std::atomic<uint64_t> g_slabs{0};
std::atomic<unsigned> g_next_shard{0};

unsigned thread_shard() {
    thread_local const unsigned shard =
        g_next_shard.fetch_add(1, std::memory_order_relaxed) % SLAB_SHARDS;
    return shard;
}

bool has_room(const Slab* s) { return s->freed || s->tail + s->block <= SLAB_BYTES; }

void list_push(SlabClass& c, Slab* s) REQUIRES(c.mu) {
    s->prev = nullptr;
    s->next = c.room;
    if (c.room) c.room->prev = s;
    c.room = s;
    s->listed = 1;
}

void list_remove(SlabClass& c, Slab* s) REQUIRES(c.mu) {
    if (s->prev)
        s->prev->next = s->next;
    else
        c.room = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    s->listed = 0;
}

// A new slab at an address that is a multiple of SLAB_BYTES: twice the size
// is mapped and the parts before and after the aligned stretch given back.
Slab* map_slab(uint32_t block, unsigned shard) {
    void* m =
        mmap(nullptr, 2 * SLAB_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    const uintptr_t at = (base + SLAB_BYTES - 1) & ~uintptr_t(SLAB_BYTES - 1);
    if (at > base) munmap(m, at - base);
    if (base + 2 * SLAB_BYTES > at + SLAB_BYTES)
        munmap(reinterpret_cast<void*>(at + SLAB_BYTES), base + 2 * SLAB_BYTES - (at + SLAB_BYTES));
    Slab* s = reinterpret_cast<Slab*>(at);
    memset(s, 0, sizeof *s);
    s->block = block;
    s->shard = static_cast<uint16_t>(shard);
    s->tail = SLAB_HEADER_BYTES;
#if defined(SLAB_ASAN)
    // Blocks hold addresses of heap memory (texts kept apart): the leak
    // check reads the slab as it reads the heap. Blocks not handed out are
    // off limits.
    __lsan_register_root_region(s, SLAB_BYTES);
    SLAB_POISON(reinterpret_cast<char*>(s) + SLAB_HEADER_BYTES, SLAB_BYTES - SLAB_HEADER_BYTES);
#endif
    g_slabs.fetch_add(1, std::memory_order_relaxed);
    return s;
}

void unmap_slab(Slab* s) {
#if defined(SLAB_ASAN)
    SLAB_UNPOISON(s, SLAB_BYTES);
    __lsan_unregister_root_region(s, SLAB_BYTES);
#endif
    munmap(s, SLAB_BYTES);
    g_slabs.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void* slab_block_alloc(size_t n) {
    if (n == 0) return nullptr;
    const size_t size = slab_block_size(n);
    if (!size) return nullptr;
    const unsigned shard = thread_shard();
    SlabClass& c = g_slab_classes[shard][size / SLAB_GRANULE];
    KyMutexLock g(c.mu);
    Slab* s = c.room;
    if (!s) {
        s = map_slab(static_cast<uint32_t>(size), shard);
        if (!s) return nullptr;
        list_push(c, s);
    }
    char* p;
    if (s->freed) {
        p = static_cast<char*>(s->freed);
        SLAB_UNPOISON(p, size);
        memcpy(&s->freed, p, sizeof(void*));
    } else {
        p = reinterpret_cast<char*>(s) + s->tail;
        SLAB_UNPOISON(p, size);
        s->tail += static_cast<uint32_t>(size);
    }
    s->live++;
    if (!has_room(s)) list_remove(c, s);
    return p;
}

namespace {

Slab* slab_of(const void* p) {
    return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(SLAB_BYTES - 1));
}

}  // namespace

size_t slab_block_size_of(const void* p) { return slab_of(p)->block; }

void slab_block_free(void* p) {
    if (!p) return;
    Slab* s = slab_of(p);
    SlabClass& c = g_slab_classes[s->shard][s->block / SLAB_GRANULE];
    bool empty = false;
    {
        KyMutexLock g(c.mu);
        memcpy(p, &s->freed, sizeof(void*));
        SLAB_POISON(p, s->block);
        s->freed = p;
        if (--s->live == 0) {
            if (s->listed) list_remove(c, s);
            empty = true;
        } else if (!s->listed) {
            list_push(c, s);
        }
    }
    // Unlinked under the class's lock, so no allocation reaches it now.
    if (empty) unmap_slab(s);
}

uint64_t slab_count() { return g_slabs.load(std::memory_order_relaxed); }
