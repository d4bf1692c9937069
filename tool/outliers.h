// The sum that leaves out outlying samples (-reject=K), in memory bounded by the picture. A sample
// is all channels of one input at one pixel, judged by its luminance: at each pixel a sample whose
// luminance lies more than K standard deviations from the mean of the other samples still kept
// there is left out, the most extreme first, at most kMaxHigh above and kMaxLow below, and never
// while fewer than kMinSamples would be judged.
//
// One reading of the inputs: each pixel keeps the kMaxHigh brightest and kMaxLow darkest samples
// seen so far in full, and only sums of the others (their colours, and their luminances and
// squared luminances about a shift for the statistics). A sample that is not kept is never more
// extreme than the kept ones, so once every input is in, the leave-one-out test runs exactly on
// the kept samples in order, whatever the number of inputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/pixels.h"
#include "image/samples.h"
#include "image/util.h"

namespace tvx::tool {

// At most this many samples of one pixel are left out above its mean, and below it.
constexpr int kMaxHigh = 3;
constexpr int kMaxLow = 1;
// A pixel is judged only while this many samples remain (the one judged and three others).
constexpr int kMinSamples = 4;
// -reject given without a number.
constexpr double kDefaultReject = 5.0;

// The luminance a sample is judged by: the Rec. 709 weights of linear red, green and blue, in
// float. A sample whose luminance is not finite is left out like one with a channel that is not.
float sampleLuminance(const float* rgba);

class OutlierSum {
public:
    // k: the number of standard deviations; weighted: images may count more than once (the
    // average is weighted; the test judges each input once). threads: the pixels are cut into one
    // band of rows per thread; each pixel takes its samples in the order given, so the result is
    // the same for every thread count. kernel: the widest vectors to add with (Avx2 where the
    // build and the processor have it, else four lanes); every kernel gives the same bits.
    OutlierSum(double k, bool weighted, int threads, Kernel kernel = bestKernel());
    OutlierSum(const OutlierSum&) = delete;
    OutlierSum& operator=(const OutlierSum&) = delete;

    // Allocates the state for width x height pixels; false when it does not fit in memory.
    bool size(int width, int height);
    // Adds `count` images of that size in the given order; weights[j] is image j's weight (null:
    // 1 each). Samples with a channel that is not finite are left out and counted.
    void add(const CompactImage* images, const double* weights, int count);

    // Judges every pixel and writes four floats a pixel into `out`: the weighted sum of the
    // samples kept there times totalWeight / their weight, so that dividing every pixel by
    // totalWeight gives each pixel's own average. A pixel without a finite sample gets zeros.
    // With swapRedBlue channels 0 and 2 are exchanged. Call once, after the last add.
    void resolve(float* out, double totalWeight, bool swapRedBlue);

    // Finite samples added, samples left out as outliers (known after resolve), and samples left
    // out for a channel that is not finite.
    uint64_t samples() const { return samples_; }
    uint64_t leftOut() const { return leftOut_; }
    uint64_t nonFinite() const { return nonFinite_; }

    // Bytes of state one pixel takes while every input is Radiance or not (a row's last block of
    // eight pixels may hold fewer).
    static size_t bytesPerPixel(bool weighted, bool radiance);

    struct Block;
    struct Kept;
    struct KeptWords;
    struct Weights;

private:
    double k_;
    bool weighted_;
    int threads_;
    Kernel kernel_;
    int width_ = 0;
    int height_ = 0;
    size_t blocksPerRow_ = 0;
    // The kept samples as words until an input is not Radiance, then as floats.
    void useFloats();

    MallocPtr<char> blockMemory_, keptMemory_, wordsMemory_;  // records at a multiple of 64 bytes
    Block* blocks_ = nullptr;
    Kept* kept_ = nullptr;
    KeptWords* words_ = nullptr;  // null once the kept samples are floats
    bool begun_ = false;          // add() has been called
    MallocPtr<Weights> weights_;
    uint64_t samples_ = 0;
    uint64_t leftOut_ = 0;
    uint64_t nonFinite_ = 0;
};

}  // namespace tvx::tool
