// The running sum of a run's inputs, which the average is made from.
#pragma once

#include <cstdint>
#include <memory>

#include "image/pixels.h"
#include "image/util.h"
#include "tool/firefly_resolve.h"
#include "tool/firefly_state.h"

namespace tvx::tool {

// How images are added: every input once or as often as it says, and whether the light of
// fireflies moves to the pixels around them.
struct SumRule {
    bool swapRedBlue = false;      // each image's channels 0 and 2 enter as the sum's 2 and 0
    int threads = 1;               // adding is cut into one band of rows per thread
    double reject = 0.0;           // above 0: -reject's K (tool/firefly_resolve.h)
    bool weighted = false;         // an image counts as often as its weight says (0: once)
    Kernel kernel = bestKernel();  // the widest vectors -reject's step takes (every one gives the same bits)
};

// Four floats a pixel (red, green, blue, alpha; rows top to bottom), the size of the first image
// that enters, and how many images have entered. Images enter whole, one pass for a batch of
// them; each pixel takes them in the order given, so the sum is the same for every thread count.
//
// Each float adds the images' values in order; a sample (all channels of one image at one pixel)
// with a channel that is not finite is left out of its pixel, whose average then divides by what
// the others weigh. With -reject the same pass also gives each sample to a FireflyState, and
// finish() caps each pixel's brightest samples and spreads their excess (FireflyResolve).
//
// Weights other than 1 are summed in double precision: from the first image that weighs other
// than 1 on, each pixel keeps its colours times their weights and the weight of its finite samples
// as doubles (with -reject the FireflyState keeps them), and finish() divides them into the
// pixel's average, so that no weight of the accepted range (image/weight.h) underflows or
// overflows on the way. The floats then hold the average itself, and the scales below are those
// of a sum of weight 1.
class Sum {
public:
    explicit Sum(bool swapRedBlue = false, int threads = 1) : Sum(SumRule{swapRedBlue, threads}) {}
    explicit Sum(const SumRule& rule) : rule_(rule) {}
    Sum(const Sum&) = delete;
    Sum& operator=(const Sum&) = delete;

    // Whether an image of width x height can enter: the first one with pixels sizes the sum (all
    // zero); every later one must have that size.
    enum class Room { Ok, NoPixels, OtherSize, NoMemory };
    Room makeRoom(int width, int height);

    // Adds images that found room, in the given order, and counts them.
    void add(const CompactImage* images, int count);
    // After the last add: each pixel's share of what was left out comes back into its floats, so
    // that the scales below give every pixel its own average. Once; later calls do nothing.
    void finish();

    // The average is the sum with its colour channels times colorScale(brightness) and its alpha
    // times alphaScale(), each computed in double precision: every pixel holds weight() images,
    // unless finish() has already made the floats the average.
    float colorScale(float brightness) const { return float(1.0 / divisor() * brightness); }
    double alphaScale() const { return 1.0 / divisor(); }

    bool sized() const { return pixels_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    int count() const { return count_; }
    // What the images added weigh: their count, unless weighted.
    double weight() const { return weight_; }
    int threads() const { return rule_.threads; }
    const SumRule& rule() const { return rule_; }
    const float* pixels() const { return pixels_.get(); }
    // The floats to normalise in place once every image is in.
    float* pixels() { return pixels_.get(); }

    // Samples of the images added (count() x the pixels), those capped by -reject (known after
    // finish), and those left out for a channel that is not finite.
    uint64_t samples() const { return uint64_t(count_) * uint64_t(width_) * uint64_t(height_); }
    uint64_t capped() const { return capped_; }
    uint64_t nonFinite() const { return nonFinite_; }

    // The weight an image counts with: what it records under -weighted, else 1.
    double weightOf(const CompactImage& image) const;

private:
    // Adds images[0, count) in order where some hold samples that are not finite: each float takes
    // them one after another as add() does.
    void addCarefully(const CompactImage* images, const bool* clean, int count);
    // From now on the sum is kept in doubles (exact_), which take what the floats hold so far.
    void beginExact();
    // Adds images[0, count) of the given weights to the doubles, in order.
    void addExactly(const CompactImage* images, const double* weights, int count);
    // Where samples were left out for not being finite, scales the floats so that dividing by
    // weight() gives each pixel the average of the others.
    void scaleForMissing();
    // What the floats are divided by to give the average.
    double divisor() const { return averaged_ ? 1.0 : weight_; }

    SumRule rule_;
    MallocPtr<float> pixels_;
    // What the samples left out at each pixel weigh (with -reject: how many), allocated untouched
    // with the sum and written only where a sample is not finite.
    MallocPtr<float> missing_;
    // With -weighted and without -reject: five doubles a pixel, its colours and alpha times their
    // weights and what its finite samples weigh; allocated untouched with the sum, written once an
    // image weighs other than 1 (exactActive_).
    MallocPtr<double> exact_;
    bool exactActive_ = false;
    bool averaged_ = false;  // finish() has made the floats the average
    // With -reject: what each pixel keeps of its samples, and the step that resolves it.
    std::unique_ptr<FireflyState> fireflies_;
    std::unique_ptr<FireflyResolve> resolve_;
    int width_ = 0;
    int height_ = 0;
    int count_ = 0;
    double weight_ = 0.0;
    uint64_t capped_ = 0;
    uint64_t nonFinite_ = 0;
    bool finished_ = false;
};

// Adds one FloatImage to the sum and counts it, as the run adds each input: the first image with
// pixels sizes the sum; an image without pixels, of another size, or that finds no memory for the
// sum is left out.
void accumulateImage(Sum& sum, const float* pixels, int width, int height);

}  // namespace tvx::tool
