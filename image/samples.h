// Every conversion of a stored sample to a float and of a float to a byte, each written once: the
// scalar definition, and beside it the SIMD kernels that must give the same floats bit for bit.
// The float readers, the compact images and the blending tool's sums all convert through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/pixels.h"

namespace tvx {

// ---- The definitions, one value at a time -----------------------------------------------------

// An 8-bit sample v is v x (1/255) with the factor rounded to float, so 255 gives exactly 1.0.
constexpr float kByteScale = 1.0f / 255.0f;
inline float byteToFloat(uint8_t v) {
    return float(v) * kByteScale;
}

// A 16-bit sample likewise: v x (1/65535).
constexpr float kWordScale = 1.0f / 65535.0f;
inline float wordToFloat(uint16_t v) {
    return float(v) * kWordScale;
}

// Radiance RGBE: each mantissa byte times 2^(E - 136), 0 for E = 0. The product is exact in float
// for every byte pair, so a table of the 256 scales gives the floats of ldexp(1.0, E - 136) in
// double at table speed.
struct RgbeScales {
    float value[256];
};
constexpr RgbeScales makeRgbeScales() {
    RgbeScales scales{};
    double f = 1.0;
    for (int i = 0; i < 136; ++i) f *= 0.5;
    scales.value[0] = 0.0f;
    for (int e = 1; e < 256; ++e) {
        f *= 2.0;
        scales.value[e] = float(f);
    }
    return scales;
}
inline constexpr RgbeScales kRgbeScales = makeRgbeScales();

inline void rgbeToFloat(uint8_t red, uint8_t green, uint8_t blue, uint8_t exponent, float* rgb) {
    const float f = kRgbeScales.value[exponent];
    rgb[0] = float(red) * f;
    rgb[1] = float(green) * f;
    rgb[2] = float(blue) * f;
}

// A float to a byte: x 255 in double precision, clamped to 0..255 (not-a-number gives 0),
// truncated, so 0.5 gives 127.
inline uint32_t floatToByte(float c) {
    const double v = double(c) * 255.0;
    if (v > 255.0) return 255;
    if (v > 0.0) return uint32_t(v);
    return 0;
}

// The same rule for a 16-bit sample: x 65535, clamped to 0..65535 (not-a-number gives 0),
// truncated, so 0.5 gives 32767.
inline uint32_t floatToWord(float c) {
    const double v = double(c) * 65535.0;
    if (v > 65535.0) return 65535;
    if (v > 0.0) return uint32_t(v);
    return 0;
}

// An OpenEXR half (IEEE 754 binary16) as the float of the same value, bit for bit what OpenEXR's
// own conversion gives: subnormals exact, the sign of zero, infinities and NaN payloads kept.
inline float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    const uint32_t bits = uint32_t(h & 0x7fff) << 13;
    uint32_t out;
    if (bits < (uint32_t(1) << 23)) {
        // Zero and the subnormals: 2^-14 x (1 + m / 1024), less 2^-14, is exact in float.
        const uint32_t biased = bits + (uint32_t(113) << 23), floor = uint32_t(113) << 23;
        float v, f;
        std::memcpy(&v, &biased, 4);
        std::memcpy(&f, &floor, 4);
        v -= f;
        std::memcpy(&out, &v, 4);
    } else {
        out = bits + (uint32_t(112) << 23);
        if (bits >= (uint32_t(31) << 23)) out += uint32_t(112) << 23;  // infinities and NaNs
    }
    out |= sign;
    float f;
    std::memcpy(&f, &out, 4);
    return f;
}

// ---- Rows of FloatImage pixels (red, green, blue, alpha) -------------------------------------

// The implementations of a row conversion. Scalar is the definition; the others are used where
// the build has them and the processor runs them.
enum class Kernel { Scalar, Sse2, Avx2 };
bool hasKernel(Kernel kernel);
// The fastest kernel this build has and this processor runs.
Kernel bestKernel();

// How 8-bit (or 16-bit) samples lie in a row: one grey sample per pixel for red, green and blue,
// or three or four samples in the order named. Alpha is 1.0 where the layout has none.
enum class SampleLayout { Gray, Rgb, Rgba, Bgr, Bgra };

// `count` pixels of 8-bit samples.
void bytesToFloat(SampleLayout layout, const uint8_t* samples, size_t count, float* out, Kernel kernel);
inline void bytesToFloat(SampleLayout layout, const uint8_t* samples, size_t count, float* out) {
    bytesToFloat(layout, samples, count, out, bestKernel());
}

// `count` pixels of 16-bit samples stored most significant byte first (as in PNG); Gray, Rgb or
// Rgba.
void wordsToFloat(SampleLayout layout, const uint8_t* samples, size_t count, float* out);

// Pixels [x, x + count) of one RgbePlanar row of `width` pixels, alpha 1.
void rgbePlanarToFloat(const uint8_t* row, int32_t width, int32_t x, int32_t count, float* out,
                       Kernel kernel);
inline void rgbePlanarToFloat(const uint8_t* row, int32_t width, int32_t x, int32_t count, float* out) {
    rgbePlanarToFloat(row, width, x, count, out, bestKernel());
}

// The sample types of an OpenEXR channel, in the library's numbering.
enum class ExrSample { Uint = 0, Half = 1, Float = 2 };

// `count` little-endian samples of one OpenEXR channel as floats: a half by halfToFloat, a float
// as it is, an unsigned integer rounded to the nearest float.
void exrSamplesToFloat(ExrSample type, const uint8_t* samples, size_t count, float* out, Kernel kernel);
inline void exrSamplesToFloat(ExrSample type, const uint8_t* samples, size_t count, float* out) {
    exrSamplesToFloat(type, samples, count, out, bestKernel());
}

// `count` pixels from four rows of floats, one a channel: red, green, blue, alpha.
void channelsToPixels(const float* red, const float* green, const float* blue, const float* alpha,
                      size_t count, float* out, Kernel kernel);
inline void channelsToPixels(const float* red, const float* green, const float* blue, const float* alpha,
                             size_t count, float* out) {
    channelsToPixels(red, green, blue, alpha, count, out, bestKernel());
}

// Pixels [x, x + count) of row y of a compact image: bit for bit what the float reader of the
// image's file gives.
void compactRowToFloat(const CompactImage& image, int32_t y, int32_t x, int32_t count, float* out);

}  // namespace tvx
