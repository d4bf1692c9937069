// The AVX2 kernels of the sample conversions (image/samples.h), eight pixels at a time, inline so
// that the blending tool's sums add what they give while it is still in registers. Compiled for
// x86-64 only (TARVOLUX_AVX2 is defined where they are); call them only where
// hasKernel(Kernel::Avx2). Each gives bit for bit the floats of the scalar definition.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define TARVOLUX_AVX2 1

#include <immintrin.h>

#include <cstdint>

#include "image/samples.h"

namespace tvx::avx2 {

// Eight FloatImage pixels (R, G, B, A), two to a register, in pixel order.
struct Pixels8 {
    __m256 v[4];
};

[[gnu::target("avx2")]] inline __m256i widen8(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The scales 2^(E - 136) of eight RGBE exponents, from their bits: (E - 9) << 23 for a normal
// float, 1 << (E + 13) for the subnormal ones of E = 1..9, 0 for E = 0: the floats of kRgbeScales.
[[gnu::target("avx2")]] inline __m256 rgbeScales8(__m256i exponent) {
    const __m256i zero = _mm256_setzero_si256(), nine = _mm256_set1_epi32(9);
    const __m256i normal = _mm256_slli_epi32(_mm256_sub_epi32(exponent, nine), 23);
    const __m256i subnormal =
        _mm256_sllv_epi32(_mm256_set1_epi32(1), _mm256_add_epi32(exponent, _mm256_set1_epi32(13)));
    __m256i bits = _mm256_blendv_epi8(subnormal, normal, _mm256_cmpgt_epi32(exponent, nine));
    bits = _mm256_andnot_si256(_mm256_cmpeq_epi32(exponent, zero), bits);
    return _mm256_castsi256_ps(bits);
}

// Eight RGBE pixels' red, green and blue, a channel to a register.
struct Channels8 {
    __m256 red, green, blue;
};
[[gnu::target("avx2")]] inline Channels8 rgbeChannels8(const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                                       const uint8_t* e) {
    const __m256 scale = rgbeScales8(widen8(e));
    return {_mm256_mul_ps(_mm256_cvtepi32_ps(widen8(r)), scale),
            _mm256_mul_ps(_mm256_cvtepi32_ps(widen8(g)), scale),
            _mm256_mul_ps(_mm256_cvtepi32_ps(widen8(b)), scale)};
}
// The same from eight pixels of four bytes each, red in the lowest and the exponent in the highest.
[[gnu::target("avx2")]] inline Channels8 rgbeWordChannels8(__m256i words) {
    const __m256i byte = _mm256_set1_epi32(0xff);
    const __m256 scale = rgbeScales8(_mm256_srli_epi32(words, 24));
    const __m256 red = _mm256_cvtepi32_ps(_mm256_and_si256(words, byte));
    const __m256 green = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(words, 8), byte));
    const __m256 blue = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(words, 16), byte));
    return {_mm256_mul_ps(red, scale), _mm256_mul_ps(green, scale), _mm256_mul_ps(blue, scale)};
}

// Eight RGBE pixels from the four planes, alpha 1.
[[gnu::target("avx2")]] inline Pixels8 rgbe8(const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                             const uint8_t* e) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const Channels8 c = rgbeChannels8(r, g, b, e);
    const __m256 red = c.red, green = c.green, blue = c.blue;
    // Channels to pixels: rg and ba pairs, then whole pixels, then the 128-bit halves.
    const __m256 rgLo = _mm256_unpacklo_ps(red, green), rgHi = _mm256_unpackhi_ps(red, green);
    const __m256 baLo = _mm256_unpacklo_ps(blue, one), baHi = _mm256_unpackhi_ps(blue, one);
    const __m256 p0 = _mm256_shuffle_ps(rgLo, baLo, 0x44), p1 = _mm256_shuffle_ps(rgLo, baLo, 0xee);
    const __m256 p2 = _mm256_shuffle_ps(rgHi, baHi, 0x44), p3 = _mm256_shuffle_ps(rgHi, baHi, 0xee);
    // p0 holds pixels 0 and 4, p1 1 and 5, p2 2 and 6, p3 3 and 7.
    return {{_mm256_permute2f128_ps(p0, p1, 0x20), _mm256_permute2f128_ps(p2, p3, 0x20),
             _mm256_permute2f128_ps(p0, p1, 0x31), _mm256_permute2f128_ps(p2, p3, 0x31)}};
}

// Where the samples of two 8-bit RGB pixels lie in 16 bytes: for the pixels at bytes 0..5 and
// at bytes 6..11, red and blue exchanged when asked.
struct RgbOrder {
    __m128i first, second;
};
[[gnu::target("avx2")]] inline RgbOrder rgbOrder(bool swapRedBlue) {
    const char r = swapRedBlue ? 2 : 0, b = swapRedBlue ? 0 : 2;
    const __m128i first =
        _mm_setr_epi8(r, 1, b, -1, char(3 + r), 4, char(3 + b), -1, -1, -1, -1, -1, -1, -1, -1, -1);
    return {first, _mm_add_epi8(first, _mm_setr_epi8(6, 6, 6, 0, 6, 6, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0))};
}

// Two pixels' six bytes, picked by `order`, as eight floats with alpha 1.
[[gnu::target("avx2")]] inline __m256 rgbPair(__m128i bytes, __m128i order) {
    const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(bytes, order))),
                                   _mm256_set1_ps(kByteScale));
    return _mm256_blend_ps(v, _mm256_set1_ps(1.0f), 0x88);
}

// Eight 8-bit RGB pixels (24 bytes, read in two loads that stay inside them).
[[gnu::target("avx2")]] inline Pixels8 rgb8(const uint8_t* rgb, const RgbOrder& order) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb));
    const __m128i high =
        _mm_alignr_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rgb + 16)), low, 12);
    return {{rgbPair(low, order.first), rgbPair(low, order.second), rgbPair(high, order.first),
             rgbPair(high, order.second)}};
}

}  // namespace tvx::avx2

#endif
