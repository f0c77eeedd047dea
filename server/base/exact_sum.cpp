// Exact sums of doubles (see exact_sum.h).
#include "base/exact_sum.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

// Pushes the carries of words[0, n) up: each word below the last ends in
// [0, 2^32), the last holds the signed rest.
void push_carries(int64_t* words, int n) {
    for (int i = 0; i + 1 < n; ++i) {
        const int64_t c = words[i] >> 32;  // floor, for negative words too
        words[i] -= c * (int64_t(1) << 32);
        words[i + 1] += c;
    }
}

constexpr uint32_t kCarryEvery = uint32_t(1) << 29;

}  // namespace

ExactSum& ExactSum::operator=(const ExactSum& o) {
    if (this == &o) return *this;
    memcpy(w_, o.w_, sizeof w_);
    base_ = o.base_;
    pending_ = o.pending_;
    inf_pos_ = o.inf_pos_;
    inf_neg_ = o.inf_neg_;
    nan_ = o.nan_;
    wide_.reset();
    if (o.wide_) {
        wide_.reset(new int64_t[kChunks]);  // throws std::bad_alloc, as a copy may
        memcpy(wide_.get(), o.wide_.get(), kChunks * sizeof(int64_t));
    }
    return *this;
}

bool ExactSum::widen() noexcept {
    int64_t* all = new (std::nothrow) int64_t[kChunks]();
    if (!all) return false;
    if (base_ >= 0)
        for (int i = 0; i < kWindow; ++i) all[base_ + i] = w_[i];
    wide_.reset(all);
    return true;
}

int64_t* ExactSum::word(int c) noexcept {
    if (wide_) return &wide_[c];
    if (base_ < 0) {
        // The first value: the window starts a chunk below it, so that
        // values a chunk smaller or larger fit too.
        base_ = static_cast<int16_t>(c > 0 ? c - 1 : 0);
        if (base_ + kWindow > kChunks) base_ = kChunks - kWindow;
    }
    if (c >= base_ && c < base_ + kWindow) return &w_[c - base_];
    if (!widen()) return nullptr;
    return &wide_[c];
}

bool ExactSum::add(double v) noexcept {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    const bool neg = bits >> 63;
    const unsigned exp = static_cast<unsigned>(bits >> 52) & 0x7FF;
    uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    if (exp == 0x7FF) {
        if (m) nan_ = 1;
        else if (neg) inf_neg_ = 1;
        else inf_pos_ = 1;
        return true;
    }
    if (exp != 0) m |= uint64_t(1) << 52;
    if (m == 0) return true;
    // v = m * 2^(p - 1074): p is the place of m's lowest bit.
    const unsigned p = exp ? exp - 1 : 0;
    const int c = static_cast<int>(p >> 5);
    __extension__ const unsigned __int128 x = static_cast<unsigned __int128>(m) << (p & 31);
    const int64_t part[3] = {static_cast<int64_t>(static_cast<uint32_t>(x)),
                             static_cast<int64_t>(static_cast<uint32_t>(x >> 32)),
                             static_cast<int64_t>(static_cast<uint64_t>(x >> 64))};
    // The window's place is decided by the lowest word; the two above it
    // must fit as well.
    int64_t* w0 = word(c);
    int64_t* w2 = w0 ? word(c + 2) : nullptr;
    if (!w2) return false;
    w0 = word(c);  // the sum may have moved to the heap for c + 2
    int64_t* w1 = word(c + 1);
    if (neg) {
        *w0 -= part[0];
        *w1 -= part[1];
        *w2 -= part[2];
    } else {
        *w0 += part[0];
        *w1 += part[1];
        *w2 += part[2];
    }
    if (++pending_ >= kCarryEvery) {
        if (wide_)
            push_carries(wide_.get(), kChunks);
        else
            push_carries(w_, kWindow);
        pending_ = 0;
    }
    return true;
}

void ExactSum::spread(int64_t* out) const noexcept {
    if (wide_) {
        memcpy(out, wide_.get(), kChunks * sizeof(int64_t));
    } else {
        memset(out, 0, kChunks * sizeof(int64_t));
        if (base_ >= 0)
            for (int i = 0; i < kWindow; ++i) out[base_ + i] = w_[i];
    }
    push_carries(out, kChunks);
}

bool ExactSum::merge(const ExactSum& other) noexcept {
    nan_ |= other.nan_;
    inf_pos_ |= other.inf_pos_;
    inf_neg_ |= other.inf_neg_;
    if (other.base_ < 0 && !other.wide_) return true;
    int64_t theirs[kChunks];
    other.spread(theirs);
    // Our own carries first, so that each word stays far from overflow.
    if (wide_)
        push_carries(wide_.get(), kChunks);
    else if (base_ >= 0)
        push_carries(w_, kWindow);
    pending_ = 0;
    for (int c = 0; c < kChunks; ++c) {
        if (theirs[c] == 0) continue;
        int64_t* w = word(c);
        if (!w) return false;
        *w += theirs[c];
    }
    // Each word may now reach 2^33: the carries go up at once.
    if (wide_)
        push_carries(wide_.get(), kChunks);
    else
        push_carries(w_, kWindow);
    pending_ = 0;
    return true;
}

long double ExactSum::total() const noexcept {
    if (nan_ || (inf_pos_ && inf_neg_)) return NAN;
    if (inf_pos_) return HUGE_VALL;
    if (inf_neg_) return -HUGE_VALL;
    if (!wide_ && base_ < 0) return 0.0L;
    // The words, from chunk `base` on, with two more above them so that once
    // the carries are pushed up every word holds 32 bits, the top one too.
    int64_t w[kChunks + 2] = {};
    const int base = wide_ ? 0 : base_;
    const int n = (wide_ ? kChunks : kWindow) + 2;
    memcpy(w, wide_ ? wide_.get() : w_, (n - 2) * sizeof(int64_t));
    push_carries(w, n);
    const bool neg = w[n - 1] < 0;
    if (neg) {
        for (int i = 0; i < n; ++i) w[i] = -w[i];
        push_carries(w, n);
    }
    int h = n - 1;
    while (h >= 0 && w[h] == 0) --h;
    if (h < 0) return 0.0L;
    // The top 128 bits from the words h .. h - 3, the rest as a sticky bit.
    __extension__ unsigned __int128 top = 0;
    for (int i = h; i >= h - 3; --i) {
        top <<= 32;
        if (i >= 0) top |= static_cast<uint32_t>(w[i]);
    }
    bool sticky = false;
    for (int i = h - 4; i >= 0; --i) sticky = sticky || w[i] != 0;
    const uint64_t hi = static_cast<uint64_t>(top >> 64);
    const int lz = hi ? __builtin_clzll(hi) : 64 + __builtin_clzll(static_cast<uint64_t>(top));
    top <<= lz;
    uint64_t mant = static_cast<uint64_t>(top >> 64);
    const uint64_t rest = static_cast<uint64_t>(top);
    const bool round = rest >> 63;
    sticky = sticky || (rest << 1) != 0;
    // top's lowest bit is worth 2^(32 (base + h - 3) - 1074); mant's, 64
    // bits up less lz.
    int e = 32 * (base + h - 3) - 1074 + 64 - lz;
    if (round && (sticky || (mant & 1))) {
        if (++mant == 0) {
            mant = uint64_t(1) << 63;
            ++e;
        }
    }
    const long double r = ldexpl(static_cast<long double>(mant), e);
    return neg ? -r : r;
}
