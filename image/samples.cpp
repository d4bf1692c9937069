#include "image/samples.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#define TARVOLUX_SSE2 1
#endif
// The AVX2 kernels are compiled for x86-64 only and run where the processor has AVX2; 32-bit
// builds keep the SSE2 (where the compiler targets it) and scalar ones.
#include "image/samples_avx2.h"

namespace tvx {

namespace {

// ---- Scalar: the definitions applied to rows ----

void bytesToFloatScalar(SampleLayout layout, const uint8_t* s, size_t count, float* out) {
    switch (layout) {
        case SampleLayout::Gray:
            for (size_t i = 0; i < count; ++i, out += 4) {
                const float g = byteToFloat(s[i]);
                out[0] = g;
                out[1] = g;
                out[2] = g;
                out[3] = 1.0f;
            }
            break;
        case SampleLayout::Rgb:
            for (size_t i = 0; i < count; ++i, s += 3, out += 4) {
                out[0] = byteToFloat(s[0]);
                out[1] = byteToFloat(s[1]);
                out[2] = byteToFloat(s[2]);
                out[3] = 1.0f;
            }
            break;
        case SampleLayout::Rgba:
            for (size_t i = 0; i < 4 * count; ++i) out[i] = byteToFloat(s[i]);
            break;
        case SampleLayout::Bgr:
            for (size_t i = 0; i < count; ++i, s += 3, out += 4) {
                out[0] = byteToFloat(s[2]);
                out[1] = byteToFloat(s[1]);
                out[2] = byteToFloat(s[0]);
                out[3] = 1.0f;
            }
            break;
        case SampleLayout::Bgra:
            for (size_t i = 0; i < count; ++i, s += 4, out += 4) {
                out[0] = byteToFloat(s[2]);
                out[1] = byteToFloat(s[1]);
                out[2] = byteToFloat(s[0]);
                out[3] = byteToFloat(s[3]);
            }
            break;
    }
}

void rgbePlanarToFloatScalar(const uint8_t* r, const uint8_t* g, const uint8_t* b, const uint8_t* e,
                             int32_t count, float* out) {
    for (int32_t i = 0; i < count; ++i, out += 4) {
        rgbeToFloat(r[i], g[i], b[i], e[i], out);
        out[3] = 1.0f;
    }
}

// ---- SSE2 ----

#if defined(TARVOLUX_SSE2)
// Four pixels at a time. For E of 10 and more the scale 2^(E - 136) is a normal float built from
// its exponent bits, E = 0 gives 0, both equal to the table; the rare E of 1..9 (scales below the
// smallest normal float) go the table's way. Returns the pixels converted.
int32_t rgbePlanarToFloatSse2(const uint8_t* r, const uint8_t* g, const uint8_t* b, const uint8_t* e,
                              int32_t count, float* out) {
    const __m128i zero = _mm_setzero_si128();
    const auto widen = [&](const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), zero), zero);
    };
    int32_t i = 0;
    for (; i + 4 <= count; i += 4, out += 16) {
        const __m128i exponent = widen(e + i);
        const __m128i isZero = _mm_cmpeq_epi32(exponent, zero);
        if (_mm_movemask_epi8(_mm_andnot_si128(isZero, _mm_cmplt_epi32(exponent, _mm_set1_epi32(10)))) != 0) {
            rgbePlanarToFloatScalar(r + i, g + i, b + i, e + i, 4, out);
            continue;
        }
        const __m128 scale = _mm_castsi128_ps(
            _mm_andnot_si128(isZero, _mm_slli_epi32(_mm_sub_epi32(exponent, _mm_set1_epi32(9)), 23)));
        __m128 red = _mm_mul_ps(_mm_cvtepi32_ps(widen(r + i)), scale);
        __m128 green = _mm_mul_ps(_mm_cvtepi32_ps(widen(g + i)), scale);
        __m128 blue = _mm_mul_ps(_mm_cvtepi32_ps(widen(b + i)), scale);
        __m128 alpha = _mm_set1_ps(1.0f);
        _MM_TRANSPOSE4_PS(red, green, blue, alpha);
        _mm_storeu_ps(out, red);
        _mm_storeu_ps(out + 4, green);
        _mm_storeu_ps(out + 8, blue);
        _mm_storeu_ps(out + 12, alpha);
    }
    return i;
}
#endif

// ---- AVX2 ----

#if defined(TARVOLUX_AVX2)
// Returns the pixels converted: all but the last count % 8.
[[gnu::target("avx2")]] int32_t rgbePlanarToFloatAvx2(const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                                      const uint8_t* e, int32_t count, float* out) {
    int32_t i = 0;
    for (; i + 8 <= count; i += 8, out += 32) {
        const avx2::Pixels8 p = avx2::rgbe8(r + i, g + i, b + i, e + i);
        for (int k = 0; k < 4; ++k) _mm256_storeu_ps(out + 8 * k, p.v[k]);
    }
    return i;
}

[[gnu::target("avx2")]] size_t rgbToFloatAvx2(const uint8_t* rgb, size_t count, float* out) {
    const avx2::RgbOrder order = avx2::rgbOrder(false);
    size_t i = 0;
    for (; i + 8 <= count; i += 8, out += 32, rgb += 24) {
        const avx2::Pixels8 p = avx2::rgb8(rgb, order);
        for (int k = 0; k < 4; ++k) _mm256_storeu_ps(out + 8 * k, p.v[k]);
    }
    return i;
}
#endif

}  // namespace

bool hasKernel(Kernel kernel) {
    switch (kernel) {
        case Kernel::Scalar:
            return true;
        case Kernel::Sse2:
#if defined(TARVOLUX_SSE2)
            return true;
#else
            return false;
#endif
        case Kernel::Avx2:
#if defined(TARVOLUX_AVX2)
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

Kernel bestKernel() {
    if (hasKernel(Kernel::Avx2)) return Kernel::Avx2;
    if (hasKernel(Kernel::Sse2)) return Kernel::Sse2;
    return Kernel::Scalar;
}

void bytesToFloat(SampleLayout layout, const uint8_t* samples, size_t count, float* out, Kernel kernel) {
#if defined(TARVOLUX_AVX2)
    if (layout == SampleLayout::Rgb && kernel == Kernel::Avx2 && hasKernel(Kernel::Avx2)) {
        const size_t done = rgbToFloatAvx2(samples, count, out);
        samples += 3 * done;
        out += 4 * done;
        count -= done;
    }
#else
    (void)kernel;
#endif
    bytesToFloatScalar(layout, samples, count, out);
}

void wordsToFloat(SampleLayout layout, const uint8_t* s, size_t count, float* out) {
    const auto word = [](const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); };
    switch (layout) {
        case SampleLayout::Gray:
            for (size_t i = 0; i < count; ++i, s += 2, out += 4) {
                const float g = wordToFloat(word(s));
                out[0] = g;
                out[1] = g;
                out[2] = g;
                out[3] = 1.0f;
            }
            break;
        case SampleLayout::Rgba:
            for (size_t i = 0; i < 4 * count; ++i, s += 2) out[i] = wordToFloat(word(s));
            break;
        default:  // Rgb
            for (size_t i = 0; i < count; ++i, s += 6, out += 4) {
                out[0] = wordToFloat(word(s));
                out[1] = wordToFloat(word(s + 2));
                out[2] = wordToFloat(word(s + 4));
                out[3] = 1.0f;
            }
            break;
    }
}

void rgbePlanarToFloat(const uint8_t* row, int32_t width, int32_t x, int32_t count, float* out,
                       Kernel kernel) {
    const uint8_t* r = row + x;
    const uint8_t* g = r + width;
    const uint8_t* b = g + width;
    const uint8_t* e = b + width;
    int32_t done = 0;
#if defined(TARVOLUX_AVX2)
    if (kernel == Kernel::Avx2 && hasKernel(Kernel::Avx2))
        done = rgbePlanarToFloatAvx2(r, g, b, e, count, out);
#endif
#if defined(TARVOLUX_SSE2)
    // The SSE2 kernel also takes what is left of the AVX2 kernel's eights.
    if (kernel != Kernel::Scalar)
        done += rgbePlanarToFloatSse2(r + done, g + done, b + done, e + done, count - done,
                                      out + 4 * size_t(done));
#endif
    (void)kernel;
    rgbePlanarToFloatScalar(r + done, g + done, b + done, e + done, count - done, out + 4 * size_t(done));
}

void compactRowToFloat(const CompactImage& image, int32_t y, int32_t x, int32_t count, float* out) {
    const size_t width = size_t(image.width);
    const size_t rowStart = size_t(y) * width + size_t(x);
    const auto* bytes = static_cast<const uint8_t*>(image.pixels);
    switch (image.layout) {
        case CompactLayout::Float:
            std::memcpy(out, static_cast<const float*>(image.pixels) + 4 * rowStart, size_t(count) * 16);
            break;
        case CompactLayout::RgbePlanar:
            rgbePlanarToFloat(bytes + 4 * size_t(y) * width, image.width, x, count, out);
            break;
        case CompactLayout::Rgb8:
            bytesToFloat(SampleLayout::Rgb, bytes + 3 * rowStart, size_t(count), out);
            break;
        case CompactLayout::Rgba8:
            bytesToFloat(SampleLayout::Rgba, bytes + 4 * rowStart, size_t(count), out);
            break;
        case CompactLayout::Gray8:
            bytesToFloat(SampleLayout::Gray, bytes + rowStart, size_t(count), out);
            break;
    }
}

}  // namespace tvx
