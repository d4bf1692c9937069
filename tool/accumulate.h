// The blending tool's inner loops: adding decoded images to the sum and turning the sum into
// output bytes, each giving exactly what the plain one-image, one-pixel-at-a-time loops give.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/pixels.h"

namespace tvx::tool {

// Adds `count` images of width x height to rows [rowBegin, rowEnd) of the sum in one pass:
// every float of the sum takes the images' values one after another, in the given order, so
// the result is bit for bit that of `count` separate passes. With swapRedBlue each image's
// channels 0 and 2 go to the sum's channels 2 and 0.
void addImagesToSum(float* sum, int32_t width, const tvx::CompactImage* images, int count, bool swapRedBlue,
                    int32_t rowBegin, int32_t rowEnd);

// The output byte of one colour channel of the sum, as the plain expression gives it:
// x 255, clamped and truncated, of float(pow(double(float(sum * scale)), double(invGamma))).
class ColorToByte {
public:
    ColorToByte(float scale, float invGamma);
    uint32_t operator()(float x) const {
        if (!fast_ || !(x >= 0.0f) || std::signbit(x)) return exact(x);
        // The byte at the start of x's bucket, then the thresholds passed within it (those not
        // reached are NaN and never pass).
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        uint32_t b = buckets_[bits >> kBucketShift];
        while (b < 255 && thresholds_[b + 1] <= x) ++b;
        return b;
    }
    uint32_t exact(float x) const;

private:
    // Non-negative floats order as their bit patterns; a bucket is 2^15 neighbouring patterns,
    // under 0.4 % of a value, so it holds few byte steps.
    static constexpr int kBucketShift = 15;
    static constexpr size_t kBuckets = (0x7f800000u >> kBucketShift) + 1;

    float scale_;
    float invGamma_;
    bool fast_ = false;
    float thresholds_[256];         // [b]: the smallest non-negative x whose byte is b or more
    std::vector<uint8_t> buckets_;  // the byte of each bucket's smallest value
};

// Normalises pixels [begin, end) of the sum and converts them to packed words, as scaling each
// colour channel and raising it to invGamma, scaling alpha by alphaScale (in double precision,
// rounded to float), then converting with convertFloatToPacked would.
void sumToPacked(const float* sum, size_t begin, size_t end, const ColorToByte& color, double alphaScale,
                 uint32_t* out);

// The same for 16 bits a sample, four to a pixel (red, green, blue, alpha): each colour channel
// x 65535, clamped and truncated, of float(pow(double(float(sum * scale)), double(invGamma))),
// alpha of float(sum * alphaScale): the 8-bit rule scaled to 65535.
void sumToRgba16(const float* sum, size_t begin, size_t end, float scale, float invGamma, double alphaScale,
                 uint16_t* out);

}  // namespace tvx::tool
