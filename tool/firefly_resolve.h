// The resolve step of -reject, once every input is in: each pixel's brightest samples capped
// against the others there, the light above the caps taken from the pixel in the colour of its
// average, and every pixel's excess spread over the pixels around it, none of it lost.
//
// It reads what the per-sample step kept (tool/firefly_state.h) through SampleRows, a row at a
// time, and changes the average in place; its parameters are the FireflyRule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/util.h"

namespace tvx::tool {

// -reject given without a number.
constexpr double kDefaultReject = 5.0;

// What the rule is, in one place.
struct FireflyRule {
    // K: a sample is capped at the others' mean plus c of their standard deviations, c the
    // distance that a new sample of the others' distribution exceeds as rarely as a normal
    // sample exceeds K deviations (Student's t with m - 1 degrees of freedom, m the others).
    double k = kDefaultReject;
    // Fewer other samples than this: nothing is capped.
    int minOthers = 3;
    // The radii an excess may spread over, smallest first: the first whose box (2r + 1 pixels
    // square) holds `gather` times the pixel's own excess (its own included), else the last.
    int radii[6] = {1, 2, 4, 8, 16, 32};
    double gather = 8.0;
    // At the first radius the box needs only `clusterGather` times; a pixel that meets it is part
    // of a cluster of fireflies (a highlight, a small caustic) and spreads over `clusterRadius`.
    double clusterGather = 2.0;
    int clusterRadius = 4;
    // Within the radius, each pixel's share goes by a tent's weight times the guide there: the
    // luminance of the average before capping, box-filtered over 2 guideRadius + 1 pixels square,
    // plus guideFloor of the capped picture's mean luminance.
    int guideRadius = 3;
    double guideFloor = 0.05;
};

// The cap in standard deviations of `others` samples for the rule's K (others > 1): the Student's
// t quantile with others - 1 degrees of freedom of the normal's tail beyond K, times
// sqrt(1 + 1 / others), the spread of a new sample's distance from the others' mean.
double capDeviations(double k, int others);

// What the per-sample step kept of one pixel's finite samples, and what they weigh.
struct PixelSamples {
    int32_t count = 0;    // the finite samples
    double weight = 0.0;  // what they weigh: their count, unless -weighted
    // The two largest luminances, top[0] >= top[1], and what those samples weigh.
    float top[2] = {0.0f, 0.0f};
    double topWeight[2] = {0.0, 0.0};
    // The other samples' luminances less shift (the first of them): their sum and sum of squares.
    float s1 = 0.0f, s2 = 0.0f, shift = 0.0f;
};

// Where the resolve reads each row's PixelSamples.
class SampleRows {
public:
    virtual void row(int32_t y, PixelSamples* out) const = 0;

protected:
    ~SampleRows() = default;
};

// How a pixel's brightest samples are capped: how many, and the light taken from its average
// (red, green and blue in the average's channel order).
struct Capped {
    int samples = 0;
    double excess[3] = {0.0, 0.0, 0.0};
};

// The average's channels: four floats a pixel, each the average times `scale`; `red` is the
// channel that holds red (0, or 2 with red and blue exchanged; blue is the other).
struct FireflyPicture {
    float* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    double scale = 1.0;
    int red = 0;
};

// Caps one pixel: `average` its red, green and blue in the picture's order, `deviations` the
// cap for its count of others (capDeviations).
Capped capPixel(const FireflyRule& rule, const PixelSamples& samples, const double* average, int red,
                double deviations);

class FireflyResolve {
public:
    FireflyResolve(const FireflyRule& rule, int threads) : rule_(rule), threads_(threads) {}
    FireflyResolve(const FireflyResolve&) = delete;
    FireflyResolve& operator=(const FireflyResolve&) = delete;

    // Has the memory of its planes for a picture of width x height, untouched until a pixel is
    // capped; false when it does not fit.
    bool size(int32_t width, int32_t height);
    // Caps every pixel and spreads the excess over the picture, whose pixels change where light
    // left or arrives (alpha never); returns the samples capped. The same for every thread count.
    uint64_t run(const SampleRows& samples, const FireflyPicture& picture);

    // Bytes of the planes a pixel has.
    static constexpr size_t kBytesPerPixel = 4 * sizeof(float);

private:
    FireflyRule rule_;
    int threads_;
    // The guide; and the excess spread along rows (red, green, blue), whose first third holds
    // the guide's rows before that.
    MallocPtr<float> guide_, rows_;
};

}  // namespace tvx::tool
