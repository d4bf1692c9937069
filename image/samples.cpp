/*
 * Turns rows of stored samples into floats, four to a pixel except where the OpenEXR reader gives
 * one per sample. A public conversion lets a vector kernel take whole groups of eight or four,
 * learns from its return value how many it did, and moves its pointers past them before a narrower
 * kernel or the scalar loop finishes the row. The kernels must agree with the scalar code bit for
 * bit, so the split point never shows in the output. The caller's kernel is a request: AVX2 code
 * runs only after hasKernel confirms the processor has it. No state is kept between calls.
 */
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
            // Input and output have the same order and the same four values a pixel, so the row is
            // treated as one flat run of 4 * count samples.
            for (size_t i = 0; i < 4 * count; ++i) out[i] = byteToFloat(s[i]);
            break;
        case SampleLayout::Bgr:
            for (size_t i = 0; i < count; ++i, s += 3, out += 4) {
                // Blue is stored first, so red comes from byte 2: the bytes 10, 20, 255 give red
                // 1.0.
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

// Also finishes the rows of the vector kernels and converts the groups that the SSE2 kernel passes
// on. rgbeToFloat writes three floats, so alpha is set here. A count of zero does nothing.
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
    // Loads exactly four bytes, through memcpy because p may have any alignment, and interleaves
    // them twice with zeros to get four 32-bit integers. A wider load could read past the end of
    // the last plane.
    const auto widen = [&](const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), zero), zero);
    };
    int32_t i = 0;
    // Stops before a group that would run past count, leaving at most three pixels to the caller.
    for (; i + 4 <= count; i += 4, out += 16) {
        const __m128i exponent = widen(e + i);
        const __m128i isZero = _mm_cmpeq_epi32(exponent, zero);
        // The mask is nonzero when at least one lane has an exponent of 1..9: below 10 and not
        // zero. One such pixel sends its whole group of four through the scalar code, and the
        // continue still advances i and out.
        if (_mm_movemask_epi8(_mm_andnot_si128(isZero, _mm_cmplt_epi32(exponent, _mm_set1_epi32(10)))) != 0) {
            rgbePlanarToFloatScalar(r + i, g + i, b + i, e + i, 4, out);
            continue;
        }
        // E - 9 goes into the exponent field, whose bias is 127. E = 137 gives 128 there, which is
        // 2.0 = 2^(137 - 136); E = 10 gives 1, the smallest normal float. For E = 0 the
        // subtraction goes negative and leaves meaningless bits, which the andnot clears to 0.0.
        const __m128 scale = _mm_castsi128_ps(
            _mm_andnot_si128(isZero, _mm_slli_epi32(_mm_sub_epi32(exponent, _mm_set1_epi32(9)), 23)));
        __m128 red = _mm_mul_ps(_mm_cvtepi32_ps(widen(r + i)), scale);
        __m128 green = _mm_mul_ps(_mm_cvtepi32_ps(widen(g + i)), scale);
        __m128 blue = _mm_mul_ps(_mm_cvtepi32_ps(widen(b + i)), scale);
        __m128 alpha = _mm_set1_ps(1.0f);
        // Turns four channel registers into four pixels in place. From here on the names no longer
        // fit: red holds pixel 0 (R, G, B, A), green pixel 1, blue pixel 2 and alpha pixel 3.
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
        // Each register holds two whole pixels in order, eight floats, so the four stores fill the
        // 32 floats by which out advances.
        for (int k = 0; k < 4; ++k) _mm256_storeu_ps(out + 8 * k, p.v[k]);
    }
    return i;
}

// Returns the pixels converted, a multiple of eight, so that the caller can step over three bytes
// and four floats for each. The order passed as false keeps red first; it is built once because it
// is the same for every group.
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

// ---- OpenEXR samples ----

uint32_t le32At(const uint8_t* p) {
    // Assembling from single bytes works at any alignment and host byte order. Each byte is
    // widened to uint32_t before the shift, since a byte of 0x80 or more shifted by 24 would
    // overflow a signed int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes one float per sample, not four: these are single channels, which channelsToPixels can
// interleave afterwards.
void exrSamplesToFloatScalar(ExrSample type, const uint8_t* s, size_t count, float* out) {
    switch (type) {
        case ExrSample::Half:
            // The low byte comes first: 0x00, 0x3c is the half 0x3c00, which is 1.0.
            for (size_t i = 0; i < count; ++i, s += 2) out[i] = halfToFloat(uint16_t(s[0] | s[1] << 8));
            break;
        case ExrSample::Float:
            for (size_t i = 0; i < count; ++i, s += 4) {
                // The bits are copied rather than converted, so infinities and NaN payloads come
                // through unchanged.
                const uint32_t bits = le32At(s);
                std::memcpy(out + i, &bits, 4);
            }
            break;
        case ExrSample::Uint:
            // A float has 24 significant bits, so large integers are rounded: 16777217 becomes
            // 16777216.
            for (size_t i = 0; i < count; ++i, s += 4) out[i] = float(le32At(s));
            break;
    }
}

#if defined(TARVOLUX_AVX2)
// halfToFloat on eight halves at a time; returns the samples converted.
[[gnu::target("avx2")]] size_t halvesToFloatAvx2(const uint8_t* s, size_t count, float* out) {
    const __m256i magnitude = _mm256_set1_epi32(0x7fff), signBit = _mm256_set1_epi32(0x8000);
    // Half exponents have bias 15 and float exponents 127, so a normal value needs 112 added to
    // its exponent field. 113 << 23 is the float 2^-14, the smallest normal half.
    const __m256i normalBias = _mm256_set1_epi32(112 << 23);
    const __m256i smallest = _mm256_set1_epi32(1 << 23), special = _mm256_set1_epi32(31 << 23);
    const __m256 floor = _mm256_castsi256_ps(_mm256_set1_epi32(113 << 23));
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i)));
        const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(h, signBit), 16);
        // Shifting by 13 lines the ten mantissa bits up with the top of the float's 23 and puts
        // the exponent at bit 23. For 0x3c00 this gives 0x07800000, and adding normalBias gives
        // 0x3f800000, which is 1.0.
        const __m256i bits = _mm256_slli_epi32(_mm256_and_si256(h, magnitude), 13);
        __m256i normal = _mm256_add_epi32(bits, normalBias);
        // bits >= 31 << 23, and (as 1 << 23 > bits) bits < 1 << 23, by signed compares: bits < 2^28.
        const __m256i isSpecial = _mm256_cmpgt_epi32(bits, _mm256_sub_epi32(special, _mm256_set1_epi32(1)));
        // Infinities and NaNs have exponent 31, which the first addition made 143. A second 112
        // makes it 255, the float's own special exponent, with the mantissa untouched.
        normal = _mm256_add_epi32(normal, _mm256_and_si256(isSpecial, normalBias));
        // A subnormal has no implicit leading one. Placing its bits in the mantissa of 2^-14 and
        // subtracting 2^-14 lets the hardware normalise it: 0x0001 becomes 2^-14 + 2^-24, then
        // 2^-24.
        const __m256i subnormal = _mm256_castps_si256(
            _mm256_sub_ps(_mm256_castsi256_ps(_mm256_add_epi32(bits, _mm256_castps_si256(floor))), floor));
        const __m256i isSubnormal = _mm256_cmpgt_epi32(smallest, bits);
        // Both results are computed for all lanes and the right one is picked per lane. The sign
        // is joined last, so 0x8000 ends as -0.0.
        const __m256i value = _mm256_blendv_epi8(normal, subnormal, isSubnormal);
        _mm256_storeu_ps(out + i, _mm256_castsi256_ps(_mm256_or_si256(value, sign)));
    }
    return i;
}

[[gnu::target("avx2")]] size_t channelsToPixelsAvx2(const float* r, const float* g, const float* b,
                                                    const float* a, size_t count, float* out) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8, out += 32) {
        const __m256 red = _mm256_loadu_ps(r + i), green = _mm256_loadu_ps(g + i);
        const __m256 blue = _mm256_loadu_ps(b + i), alpha = _mm256_loadu_ps(a + i);
        // The unpacks work inside each 128-bit half, so rgLo holds r0 g0 r1 g1 and then r4 g4 r5
        // g5. Hence the pixels come out of order until the final permutes.
        const __m256 rgLo = _mm256_unpacklo_ps(red, green), rgHi = _mm256_unpackhi_ps(red, green);
        const __m256 baLo = _mm256_unpacklo_ps(blue, alpha), baHi = _mm256_unpackhi_ps(blue, alpha);
        // Joining the pairs completes the pixels: p0 holds pixels 0 and 4, p1 1 and 5, p2 2 and 6,
        // p3 3 and 7.
        const __m256 p0 = _mm256_shuffle_ps(rgLo, baLo, 0x44), p1 = _mm256_shuffle_ps(rgLo, baLo, 0xee);
        const __m256 p2 = _mm256_shuffle_ps(rgHi, baHi, 0x44), p3 = _mm256_shuffle_ps(rgHi, baHi, 0xee);
        // Selector 0x20 joins the low halves, giving pixels 0 and 1 here and 2 and 3 next; 0x31
        // joins the high halves for pixels 4 to 7.
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(p0, p1, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(p2, p3, 0x20));
        _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(p0, p1, 0x31));
        _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(p2, p3, 0x31));
    }
    return i;
}
#endif

}  // namespace

// SSE2 is settled when the code is compiled, while AVX2 also depends on the processor the program
// runs on. The return after the switch covers a value outside the enum.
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

// Tested from widest to narrowest, so the first hit is the answer; Scalar needs no test.
Kernel bestKernel() {
    if (hasKernel(Kernel::Avx2)) return Kernel::Avx2;
    if (hasKernel(Kernel::Sse2)) return Kernel::Sse2;
    return Kernel::Scalar;
}

void bytesToFloat(SampleLayout layout, const uint8_t* samples, size_t count, float* out, Kernel kernel) {
#if defined(TARVOLUX_AVX2)
    // Only Rgb has a vector kernel; the other layouts take the scalar loop whatever kernel is
    // asked for. With 19 pixels the kernel does 16, samples moves 48 bytes and out 64 floats, and
    // three pixels remain.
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
    // Most significant byte first: 0x80, 0x01 is 32769.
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

// A row is four planes of width bytes each, one after another. Adding x once to the red pointer
// carries it into the other three: with width 10 and x 3 they start at bytes 3, 13, 23 and 33. x +
// count must not exceed width, or a plane would be read into the next one.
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
    // Takes what the vector kernels left, or the whole span for Kernel::Scalar. With AVX2 and 15
    // pixels the split is 8, 4 and 3. done is widened before the multiplication by four so that
    // the offset cannot overflow 32 bits.
    rgbePlanarToFloatScalar(r + done, g + done, b + done, e + done, count - done, out + 4 * size_t(done));
}

void compactRowToFloat(const CompactImage& image, int32_t y, int32_t x, int32_t count, float* out) {
    const size_t width = size_t(image.width);
    // Widened to size_t before multiplying, since a pixel index in a large image can exceed 32
    // bits. Rows follow each other without padding.
    const size_t rowStart = size_t(y) * width + size_t(x);
    const auto* bytes = static_cast<const uint8_t*>(image.pixels);
    switch (image.layout) {
        case CompactLayout::Float:
            // Already four floats a pixel, so 16 bytes each are copied as they are.
            std::memcpy(out, static_cast<const float*>(image.pixels) + 4 * rowStart, size_t(count) * 16);
            break;
        case CompactLayout::RgbePlanar:
            // Gets the start of the row and x separately, because x counts within each plane and
            // not in whole pixels. With width 10, row 2 starts at byte 80.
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

void exrSamplesToFloat(ExrSample type, const uint8_t* samples, size_t count, float* out, Kernel kernel) {
    size_t done = 0;
#if defined(TARVOLUX_AVX2)
    if (type == ExrSample::Half && kernel == Kernel::Avx2 && hasKernel(Kernel::Avx2))
        done = halvesToFloatAvx2(samples, count, out);
#endif
    (void)kernel;
    // Only halves have a vector kernel, so done stays 0 for the other types. The input offset uses
    // the stored size, two bytes for a half and four otherwise; the output offset is one float per
    // sample.
    exrSamplesToFloatScalar(type, samples + done * (type == ExrSample::Half ? 2 : 4), count - done,
                            out + done);
}

void channelsToPixels(const float* red, const float* green, const float* blue, const float* alpha,
                      size_t count, float* out, Kernel kernel) {
    size_t i = 0;
#if defined(TARVOLUX_AVX2)
    if (kernel == Kernel::Avx2 && hasKernel(Kernel::Avx2))
        i = channelsToPixelsAvx2(red, green, blue, alpha, count, out);
#endif
    (void)kernel;
    // Finishes the last count % 8 pixels after the AVX2 kernel, or does all of them without it.
    for (; i < count; ++i) {
        out[4 * i] = red[i];
        out[4 * i + 1] = green[i];
        out[4 * i + 2] = blue[i];
        out[4 * i + 3] = alpha[i];
    }
}

}  // namespace tvx
