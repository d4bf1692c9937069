#include "tool/accumulate.h"

#include <cmath>
#include <cstring>

namespace {

// Pixels converted at a time: the chunk of the sum and the converted image stay in L1 while
// every image of a batch is added.
constexpr int32_t kChunk = 256;

// x 255 in double precision, clamped to 0..255 (not-a-number gives 0), truncated: the packed
// conversion's rule.
inline uint32_t toByte(float c) {
    const double v = double(c) * 255.0;
    if (v > 255.0) return 255;
    if (v > 0.0) return uint32_t(v);
    return 0;
}

}  // namespace

void addImagesToSum(float* sum, int32_t width, const tvx::CompactImage* images, int count, bool swapRedBlue,
                    int32_t rowBegin, int32_t rowEnd) {
    alignas(64) float converted[4 * kChunk];
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        float* sumRow = sum + 4 * size_t(y) * size_t(width);
        for (int32_t x = 0; x < width; x += kChunk) {
            const int32_t n = width - x < kChunk ? width - x : kChunk;
            float* s = sumRow + 4 * size_t(x);
            for (int j = 0; j < count; ++j) {
                tvx::compactRowToFloat(images[j], y, x, n, converted);
                if (!swapRedBlue) {
                    for (int32_t k = 0; k < 4 * n; ++k) s[k] += converted[k];
                } else {
                    for (int32_t i = 0; i < n; ++i) {
                        s[4 * i + 0] += converted[4 * i + 2];
                        s[4 * i + 1] += converted[4 * i + 1];
                        s[4 * i + 2] += converted[4 * i + 0];
                        s[4 * i + 3] += converted[4 * i + 3];
                    }
                }
            }
        }
    }
}

uint32_t ColorToByte::exact(float x) const {
    return toByte(float(std::pow(double(x * scale_), double(invGamma_))));
}

ColorToByte::ColorToByte(float scale, float invGamma) : scale_(scale), invGamma_(invGamma) {
    // The thresholds hold when the byte never falls as x grows from 0: true when scale and
    // invGamma are positive and finite, since every step then rounds monotonically. pow's own
    // error (under one double ulp) could only reorder results less than an ulp apart, and the
    // results of two different floats are far more apart than that while invGamma is not tiny.
    fast_ = std::isfinite(scale) && scale > 0.0f && std::isfinite(invGamma) && invGamma >= 1.0f / 1024 &&
            invGamma <= 1024.0f;
    thresholds_[0] = 0.0f;
    if (!fast_) return;
    const uint32_t kInfinity = 0x7f800000u;
    auto byteOf = [&](uint32_t bits) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        return exact(x);
    };
    uint32_t lo = 0;
    for (uint32_t b = 1; b < 256; ++b) {
        if (byteOf(kInfinity) < b) {
            thresholds_[b] = std::nanf("");
            continue;
        }
        // The smallest bit pattern (non-negative floats order as their bits) whose byte is b
        // or more; it is not below the previous threshold.
        uint32_t hi = kInfinity;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (byteOf(mid) >= b)
                hi = mid;
            else
                lo = mid + 1;
        }
        std::memcpy(&thresholds_[b], &lo, sizeof lo);
    }
    buckets_.resize(kBuckets);
    uint32_t b = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        float x;
        const uint32_t bits = uint32_t(i) << kBucketShift;
        std::memcpy(&x, &bits, sizeof x);
        while (b < 255 && thresholds_[b + 1] <= x) ++b;
        buckets_[i] = uint8_t(b);
    }
}

void sumToPacked(const float* sum, size_t begin, size_t end, const ColorToByte& color, double alphaScale,
                 uint32_t* out) {
    for (size_t i = begin; i < end; ++i) {
        const float* p = sum + 4 * i;
        const uint32_t alpha = toByte(float(p[3] * alphaScale));
        out[i] = alpha << 24 | color(p[0]) << 16 | color(p[1]) << 8 | color(p[2]);
    }
}
