// What -reject keeps of each pixel's samples while the inputs come, and the step each sample
// takes, fused into the pass that adds a batch of images to the sum. Besides the sum a pixel keeps
// its two largest luminances t1 >= t2 and, of its other samples, the sum and sum of squares of
// their luminances less the first of them (which is kept too): 20 bytes, however many inputs.
// With -weighted, from the first image that weighs other than 1, also its colours times their
// weights and what its finite samples weigh in double precision, and what t1 and t2 weigh.
//
// A sample (all channels of one input at one pixel) is judged by its luminance, 0.2126 R +
// 0.7152 G + 0.0722 B of the linear values in float; one with a channel that is not finite is left
// out of its pixel and counted in the pixel's missing weight, as without -reject.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/pixels.h"
#include "image/samples.h"
#include "image/util.h"
#include "tool/firefly_resolve.h"

namespace tvx::tool {

// The state of eight pixels of a row, and their -weighted sums (tool/firefly_lanes.h).
struct FireflyBlock;
struct FireflyWeights;

// The step of a batch over rows [begin, end); the kernel chosen once.
struct FireflyPass;
using FireflyStep = uint64_t (*)(const FireflyPass& pass, size_t begin, size_t end);

class FireflyState final : public SampleRows {
public:
    // threads: the pixels are cut into one band of rows per thread, each pixel taking the images
    // in the order given, so the state is the same for every thread count. kernel: the widest
    // vectors to add with (Scalar, Sse2 or Avx2 where the build and the processor have it, else
    // the best there is); every kernel gives the same bits.
    explicit FireflyState(int threads, Kernel kernel = bestKernel());
    FireflyState(const FireflyState&) = delete;
    FireflyState& operator=(const FireflyState&) = delete;

    // Has the state of width x height pixels (that of -weighted untouched until begun); false
    // when it does not fit. `missing`: the sum's weight left out at each pixel, calloc'd.
    bool size(int32_t width, int32_t height, bool weighted, float* missing);

    // Adds `count` images of that size, in order, to `sum` (four floats a pixel, red and blue
    // exchanged when asked) and to the state: with weights once weighted() has begun, else each
    // once. A sample that is not finite is left out: counted in `missing` at its pixel and in the
    // result.
    uint64_t add(float* sum, const CompactImage* images, const double* weights, int count, bool swapRedBlue);

    // From now on the colour sums are the weighted ones in double: they take the floats of `sum`
    // (each image so far weighed 1), and t1 and t2 weigh 1.
    void beginWeighted(const float* sum);
    bool weighted() const { return weighted_; }
    // Once weighted: the average of each pixel's finite samples, by their weights, into `sum`
    // (zeros where there is none).
    void averages(float* sum) const;

    void row(int32_t y, PixelSamples* out) const override;

    // Bytes of state a pixel has, without and with -weighted (a row's last block of eight pixels
    // may hold fewer).
    static size_t bytesPerPixel(bool weighted);

private:
    int threads_;
    FireflyStep step_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    size_t blocksPerRow_ = 0;
    int count_ = 0;  // images added
    bool weighted_ = false;
    float* missing_ = nullptr;
    MallocPtr<FireflyBlock> blocks_;
    MallocPtr<FireflyWeights> weights_;
};

}  // namespace tvx::tool
