// The blending tool's inner loops: adding decoded images to the sum and turning the sum into
// output bytes, each giving exactly what the plain one-image, one-pixel-at-a-time loops give.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "image/compact.h"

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
        // The byte is the number of thresholds at or below x (unreachable ones are NaN).
        uint32_t b = 0;
        for (uint32_t step = 128; step != 0; step >>= 1)
            if (thresholds_[b + step] <= x) b += step;
        return b;
    }
    uint32_t exact(float x) const;

private:
    float scale_;
    float invGamma_;
    bool fast_ = false;
    float thresholds_[256];  // [b]: the smallest non-negative x whose byte is b or more
};

// Normalises pixels [begin, end) of the sum and converts them to packed words, as scaling each
// colour channel and raising it to invGamma, scaling alpha by alphaScale (in double precision,
// rounded to float), then converting with convertFloatToPacked would.
void sumToPacked(const float* sum, size_t begin, size_t end, const ColorToByte& color, double alphaScale,
                 uint32_t* out);
