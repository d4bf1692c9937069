#include "tool/accumulate.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "image/samples.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && defined(__GNUC__)
#define TARVOLUX_AVX2 1

// The two common layouts converted and added in registers, eight floats at a time, for
// processors with AVX2. Each float receives exactly what compactRowToFloat gives, by the same
// single rounding of the same product.

[[gnu::target("avx2")]] inline __m256i load8(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// RGBE: the scale 2^(E - 136) from its bits, (E - 9) << 23 for a normal float and 1 << (E + 13)
// for the subnormal ones of E = 1..9, 0 for E = 0: the floats of the Radiance reader's table.
[[gnu::target("avx2")]] void addRgbeAvx2(float* s, const uint8_t* row, int32_t width, int32_t x, int32_t n,
                                         bool swap) {
    const uint8_t* r = row + x;
    const uint8_t* g = r + width;
    const uint8_t* b = g + width;
    const uint8_t* e = b + width;
    if (swap) std::swap(r, b);
    const __m256i zero = _mm256_setzero_si256(), nine = _mm256_set1_epi32(9), ten = _mm256_set1_epi32(10);
    const __m256 one = _mm256_set1_ps(1.0f);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8, s += 32) {
        const __m256i exponent = load8(e + i);
        const __m256i normal = _mm256_slli_epi32(_mm256_sub_epi32(exponent, nine), 23);
        const __m256i subnormal =
            _mm256_sllv_epi32(_mm256_set1_epi32(1), _mm256_add_epi32(exponent, _mm256_set1_epi32(13)));
        __m256i bits = _mm256_blendv_epi8(
            subnormal, normal, _mm256_cmpgt_epi32(exponent, _mm256_sub_epi32(ten, _mm256_set1_epi32(1))));
        bits = _mm256_andnot_si256(_mm256_cmpeq_epi32(exponent, zero), bits);
        const __m256 scale = _mm256_castsi256_ps(bits);
        const __m256 red = _mm256_mul_ps(_mm256_cvtepi32_ps(load8(r + i)), scale);
        const __m256 green = _mm256_mul_ps(_mm256_cvtepi32_ps(load8(g + i)), scale);
        const __m256 blue = _mm256_mul_ps(_mm256_cvtepi32_ps(load8(b + i)), scale);
        // Channels to pixels: rg and ba pairs, then whole pixels, then the 128-bit halves.
        const __m256 rgLo = _mm256_unpacklo_ps(red, green), rgHi = _mm256_unpackhi_ps(red, green);
        const __m256 baLo = _mm256_unpacklo_ps(blue, one), baHi = _mm256_unpackhi_ps(blue, one);
        const __m256 p0 = _mm256_shuffle_ps(rgLo, baLo, 0x44), p1 = _mm256_shuffle_ps(rgLo, baLo, 0xee);
        const __m256 p2 = _mm256_shuffle_ps(rgHi, baHi, 0x44), p3 = _mm256_shuffle_ps(rgHi, baHi, 0xee);
        // p0 holds pixels 0 and 4, p1 1 and 5, p2 2 and 6, p3 3 and 7.
        const __m256 q0 = _mm256_permute2f128_ps(p0, p1, 0x20), q1 = _mm256_permute2f128_ps(p2, p3, 0x20);
        const __m256 q2 = _mm256_permute2f128_ps(p0, p1, 0x31), q3 = _mm256_permute2f128_ps(p2, p3, 0x31);
        _mm256_storeu_ps(s, _mm256_add_ps(_mm256_loadu_ps(s), q0));
        _mm256_storeu_ps(s + 8, _mm256_add_ps(_mm256_loadu_ps(s + 8), q1));
        _mm256_storeu_ps(s + 16, _mm256_add_ps(_mm256_loadu_ps(s + 16), q2));
        _mm256_storeu_ps(s + 24, _mm256_add_ps(_mm256_loadu_ps(s + 24), q3));
    }
    if (i < n) {
        float rest[32];
        tvx::rgbePlanarToFloat(row, width, x + i, n - i, rest);
        for (int32_t k = 0; k < n - i; ++k) {
            s[4 * k + 0] += rest[4 * k + (swap ? 2 : 0)];
            s[4 * k + 1] += rest[4 * k + 1];
            s[4 * k + 2] += rest[4 * k + (swap ? 0 : 2)];
            s[4 * k + 3] += rest[4 * k + 3];
        }
    }
}

// 8-bit R, G, B: eight pixels (24 bytes, read in two loads that stay inside them) at a time,
// each pair's six bytes moved into eight 32-bit lanes.
[[gnu::target("avx2")]] inline void addRgbPair(float* s, __m128i bytes, __m128i order) {
    const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(bytes, order))),
                                   _mm256_set1_ps(1.0f / 255.0f));
    _mm256_storeu_ps(s, _mm256_add_ps(_mm256_loadu_ps(s), _mm256_blend_ps(v, _mm256_set1_ps(1.0f), 0x88)));
}

[[gnu::target("avx2")]] void addRgb8Avx2(float* s, const uint8_t* rgb, int32_t n, bool swap) {
    const int r = swap ? 2 : 0, b = swap ? 0 : 2;
    const __m128i at0 = _mm_setr_epi8(char(r), 1, char(b), -1, char(3 + r), 4, char(3 + b), -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1);
    const __m128i at6 = _mm_add_epi8(at0, _mm_setr_epi8(6, 6, 6, 0, 6, 6, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    int32_t i = 0;
    for (; i + 8 <= n; i += 8, s += 32, rgb += 24) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb));
        const __m128i high =
            _mm_alignr_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rgb + 16)), low, 12);
        addRgbPair(s, low, at0);
        addRgbPair(s + 8, low, at6);
        addRgbPair(s + 16, high, at0);
        addRgbPair(s + 24, high, at6);
    }
    for (; i < n; ++i, s += 4, rgb += 3) {
        s[0] += float(rgb[r]) * (1.0f / 255.0f);
        s[1] += float(rgb[1]) * (1.0f / 255.0f);
        s[2] += float(rgb[b]) * (1.0f / 255.0f);
        s[3] += 1.0f;
    }
}
#endif

}  // namespace

void addImagesToSum(float* sum, int32_t width, const tvx::CompactImage* images, int count, bool swapRedBlue,
                    int32_t rowBegin, int32_t rowEnd) {
    alignas(64) float converted[4 * kChunk];
#if defined(TARVOLUX_AVX2)
    const bool avx2 = __builtin_cpu_supports("avx2");
#endif
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        float* sumRow = sum + 4 * size_t(y) * size_t(width);
        for (int32_t x = 0; x < width; x += kChunk) {
            const int32_t n = width - x < kChunk ? width - x : kChunk;
            float* s = sumRow + 4 * size_t(x);
            for (int j = 0; j < count; ++j) {
#if defined(TARVOLUX_AVX2)
                const tvx::CompactImage& image = images[j];
                if (avx2 && image.layout == tvx::CompactLayout::RgbePlanar) {
                    addRgbeAvx2(s, static_cast<const uint8_t*>(image.pixels) + 4 * size_t(y) * size_t(width),
                                width, x, n, swapRedBlue);
                    continue;
                }
                if (avx2 && image.layout == tvx::CompactLayout::Rgb8) {
                    addRgb8Avx2(
                        s, static_cast<const uint8_t*>(image.pixels) + 3 * (size_t(y) * size_t(width) + x), n,
                        swapRedBlue);
                    continue;
                }
#endif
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
