// Exact sums of doubles, in any order. Every finite double is a whole
// multiple of 2^-1074 below 2^1024, so a fixed-point number whose lowest bit
// is worth 2^-1074 holds any sum of them without loss. The accumulator keeps
// that number in chunks of 32 bits, each in a 64-bit word so that carries
// wait: a value adds into three neighbouring words, and the carries are
// pushed up only once 2^29 values have gone in. Two accumulators add up word
// by word, so sums made apart (the parts of a split scan, in any order)
// merge into the one exact sum; the total is rounded once, to the nearest
// long double (ties to even).
//
// Most columns hold values of a few neighbouring magnitudes, so the words
// live in a window of kWindow chunks inside the object; a value outside it
// moves the sum to all kChunks chunks on the heap.
//
// An infinity or a NaN is kept apart: a sum with a NaN, or with both
// infinities, is a NaN; with one infinity, that infinity.
#pragma once

#include <cstdint>
#include <memory>

class ExactSum {
  public:
    ExactSum() = default;
    ExactSum(const ExactSum& o) { *this = o; }
    ExactSum& operator=(const ExactSum& o);
    ExactSum(ExactSum&&) noexcept = default;
    ExactSum& operator=(ExactSum&&) noexcept = default;

    // False when memory ran out moving the sum to the heap (the value is
    // then not in the sum).
    bool add(double v) noexcept;
    // Adds another accumulator's sum; false when memory ran out (this one
    // is then to be dropped).
    bool merge(const ExactSum& other) noexcept;
    // The sum rounded once to the nearest long double (0 when empty).
    long double total() const noexcept;
    // Bytes held on the heap.
    uint64_t heap_bytes() const { return wide_ ? kChunks * sizeof(int64_t) + 16 : 0; }

    // 2^-1074 .. 2^1024, and 64 bits for the count of values and carries.
    static constexpr int kChunks = 70;
    static constexpr int kWindow = 5;

  private:
    // The word of chunk c, moving the sum to the heap when c lies outside
    // the window; nullptr when memory ran out.
    int64_t* word(int c) noexcept;
    bool widen() noexcept;
    // All chunks' words, carries pushed up: each below the top in [0, 2^32).
    void spread(int64_t* out) const noexcept;
    int64_t w_[kWindow] = {};
    int16_t base_ = -1;  // the window's first chunk; -1 before the first value
    uint32_t pending_ = 0;
    uint8_t inf_pos_ = 0, inf_neg_ = 0, nan_ = 0;
    std::unique_ptr<int64_t[]> wide_;  // all kChunks words, once the window did not do
};
