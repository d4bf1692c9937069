#include "tool/accumulate.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "image/samples.h"
#include "image/samples_avx2.h"

namespace tvx::tool {

namespace {

// Pixels converted at a time: the chunk of the sum and the converted image stay in L1 while
// every image of a batch is added.
constexpr int32_t kChunk = 256;

// Adds `count` converted pixels to the sum, their red and blue exchanged when asked.
inline void addPixels(float* s, const float* converted, int32_t count, bool swapRedBlue) {
    if (!swapRedBlue) {
        for (int32_t k = 0; k < 4 * count; ++k) s[k] += converted[k];
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        s[4 * i + 0] += converted[4 * i + 2];
        s[4 * i + 1] += converted[4 * i + 1];
        s[4 * i + 2] += converted[4 * i + 0];
        s[4 * i + 3] += converted[4 * i + 3];
    }
}

#if defined(TARVOLUX_AVX2)
// The two common layouts added to the sum in the registers of their AVX2 conversion, eight
// pixels at a time; the rest of the chunk through the row conversion.

[[gnu::target("avx2")]] inline void addPixels8(float* s, const tvx::avx2::Pixels8& p) {
    for (int k = 0; k < 4; ++k)
        _mm256_storeu_ps(s + 8 * k, _mm256_add_ps(_mm256_loadu_ps(s + 8 * k), p.v[k]));
}

[[gnu::target("avx2")]] void addRgbeAvx2(float* s, const uint8_t* row, int32_t width, int32_t x, int32_t n,
                                         bool swap) {
    const uint8_t* r = row + x;
    const uint8_t* g = r + width;
    const uint8_t* b = g + width;
    const uint8_t* e = b + width;
    if (swap) std::swap(r, b);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8, s += 32) addPixels8(s, tvx::avx2::rgbe8(r + i, g + i, b + i, e + i));
    if (i < n) {
        float rest[32];
        tvx::rgbePlanarToFloat(row, width, x + i, n - i, rest);
        addPixels(s, rest, n - i, swap);
    }
}

[[gnu::target("avx2")]] void addRgb8Avx2(float* s, const uint8_t* rgb, int32_t n, bool swap) {
    const tvx::avx2::RgbOrder order = tvx::avx2::rgbOrder(swap);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8, s += 32, rgb += 24) addPixels8(s, tvx::avx2::rgb8(rgb, order));
    if (i < n) {
        float rest[32];
        tvx::bytesToFloat(tvx::SampleLayout::Rgb, rgb, size_t(n - i), rest);
        addPixels(s, rest, n - i, swap);
    }
}
#endif

}  // namespace

void addImagesToSum(float* sum, int32_t width, const tvx::CompactImage* images, int count, bool swapRedBlue,
                    int32_t rowBegin, int32_t rowEnd) {
    alignas(64) float converted[4 * kChunk];
#if defined(TARVOLUX_AVX2)
    const bool avx2 = tvx::hasKernel(tvx::Kernel::Avx2);
#endif
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        float* sumRow = sum + 4 * size_t(y) * size_t(width);
        for (int32_t x = 0; x < width; x += kChunk) {
            const int32_t n = width - x < kChunk ? width - x : kChunk;
            float* s = sumRow + 4 * size_t(x);
            for (int j = 0; j < count; ++j) {
                const tvx::CompactImage& image = images[j];
#if defined(TARVOLUX_AVX2)
                const auto* bytes = static_cast<const uint8_t*>(image.pixels);
                if (avx2 && image.layout == tvx::CompactLayout::RgbePlanar) {
                    addRgbeAvx2(s, bytes + 4 * size_t(y) * size_t(width), width, x, n, swapRedBlue);
                    continue;
                }
                if (avx2 && image.layout == tvx::CompactLayout::Rgb8) {
                    addRgb8Avx2(s, bytes + 3 * (size_t(y) * size_t(width) + size_t(x)), n, swapRedBlue);
                    continue;
                }
#endif
                tvx::compactRowToFloat(image, y, x, n, converted);
                addPixels(s, converted, n, swapRedBlue);
            }
        }
    }
}

uint32_t ColorToByte::exact(float x) const {
    return tvx::floatToByte(float(std::pow(double(x * scale_), double(invGamma_))));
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
        const uint32_t alpha = tvx::floatToByte(float(p[3] * alphaScale));
        out[i] = alpha << 24 | color(p[0]) << 16 | color(p[1]) << 8 | color(p[2]);
    }
}

void sumToRgba16(const float* sum, size_t begin, size_t end, float scale, float invGamma, double alphaScale,
                 uint16_t* out) {
    for (size_t i = begin; i < end; ++i) {
        const float* p = sum + 4 * i;
        for (int c = 0; c < 3; ++c)
            out[4 * i + size_t(c)] =
                uint16_t(tvx::floatToWord(float(std::pow(double(p[c] * scale), double(invGamma)))));
        out[4 * i + 3] = uint16_t(tvx::floatToWord(float(p[3] * alphaScale)));
    }
}

}  // namespace tvx::tool
