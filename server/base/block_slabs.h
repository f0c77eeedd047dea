// Small blocks carved from slabs of one size class, for objects that are
// many and small (row versions): a block costs its size rounded up to 8
// bytes, with no allocator header of its own, where the heap allocator adds
// a header word and rounds to 16.
//
// A slab is SLAB_BYTES of memory mapped on its own at an address that is a
// multiple of SLAB_BYTES, so a block finds its slab from its own address.
// The slab's first SLAB_HEADER_BYTES hold its header (size class, blocks in
// use, never-used tail, list of freed blocks); its blocks follow. A slab
// whose last block is freed is unmapped at once, so deleted rows give their
// memory back to the system. Any thread may allocate or free: each size class
// is split in a few shards with a lock each, and a thread allocates from one
// shard.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SLAB_GRANULE = 8;
constexpr size_t SLAB_BLOCK_MAX = 512;  // larger blocks come from the heap
constexpr size_t SLAB_BYTES = size_t(256) << 10;
constexpr size_t SLAB_HEADER_BYTES = 64;

// The bytes a block of n bytes takes in its slab (n rounded up to
// SLAB_GRANULE, SLAB_GRANULE at least), or 0 when n is above SLAB_BLOCK_MAX.
inline size_t slab_block_size(size_t n) {
    if (n > SLAB_BLOCK_MAX) return 0;
    const size_t s = (n + SLAB_GRANULE - 1) & ~(SLAB_GRANULE - 1);
    return s ? s : SLAB_GRANULE;
}
// A block of slab_block_size(n) bytes, aligned to SLAB_GRANULE; NULL when n
// is 0 or above SLAB_BLOCK_MAX, or when no slab can be mapped.
void* slab_block_alloc(size_t n);
// The bytes the block p of slab_block_alloc takes (its slab's class).
size_t slab_block_size_of(const void* p);
// Gives back a block of slab_block_alloc; NULL is ignored.
void slab_block_free(void* p);
// Slabs mapped now (for tests).
uint64_t slab_count();
