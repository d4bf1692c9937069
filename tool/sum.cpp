/*
 * Adds equally sized images into four floats a pixel and makes those floats ready to be divided
 * into an average. makeRoom allocates the buffers for the first image, add runs per batch, and
 * finish comes after the last add, before the scales are read. add picks its route from the state:
 * the FireflyState with reject above 0, doubles once a weight other than 1 has appeared, otherwise
 * floats, with a slower pass that leaves out samples that are not finite and notes them in
 * missing_. Threads get separate bands of pixels, so the sums need no locks; counts of left-out
 * samples pass through atomics.
 */
#include "tool/sum.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "image/samples.h"
#include "image/weight.h"
#include "tool/accumulate.h"
#include "tool/bands.h"

namespace tvx::tool {

namespace {

// Whether every float of an image is finite; only float images can hold one that is not (RGBE
// and 8- or 16-bit samples cannot).
bool allFinite(const CompactImage& image) {
    if (image.layout != CompactLayout::Float) return true;
    const auto* bits = static_cast<const uint32_t*>(image.pixels);
    const size_t n = 4 * size_t(image.width) * size_t(image.height);
    // Infinities and not-a-numbers are the floats whose exponent bits are all set.
    uint32_t notFinite = 0;
    // 0x7f800000 (infinity) and 0x7fc00000 (a NaN) match; the largest finite float, 0x7f7fffff,
    // does not. Gathering with OR instead of leaving early keeps the loop free of branches, which
    // compilers can vectorise.
    for (size_t i = 0; i < n; ++i) notFinite |= uint32_t((bits[i] & 0x7f800000u) == 0x7f800000u);
    return notFinite == 0;
}

}  // namespace

Sum::Room Sum::makeRoom(int width, int height) {
    if (width <= 0 || height <= 0) return Room::NoPixels;
    if (sized()) return width == width_ && height == height_ ? Room::Ok : Room::OtherSize;
    size_t bytes = 0;
    // 16 is the size of a pixel's four floats, so bytes / 16 below is the pixel count.
    if (!imageBytes(width, height, 16, &bytes)) return Room::NoMemory;
    MallocPtr<float> pixels(static_cast<float*>(mallocPixels(bytes)));
    if (!pixels) return Room::NoMemory;
    // calloc's pages stay untouched, and cost no memory, until a sample is left out there (or
    // an image weighs other than 1).
    MallocPtr<float> missing(static_cast<float*>(std::calloc(bytes / 16, sizeof(float))));
    if (!missing) return Room::NoMemory;
    MallocPtr<double> exact;
    std::unique_ptr<FireflyState> fireflies;
    std::unique_ptr<FireflyResolve> resolve;
    if (rule_.reject > 0.0) {
        FireflyRule fireflyRule;
        fireflyRule.k = rule_.reject;
        fireflies = std::make_unique<FireflyState>(rule_.threads, rule_.kernel);
        resolve = std::make_unique<FireflyResolve>(fireflyRule, rule_.threads);
        if (!fireflies->size(width, height, rule_.weighted, missing.get()) || !resolve->size(width, height))
            return Room::NoMemory;
    } else if (rule_.weighted) {
        exact.reset(static_cast<double*>(std::calloc(bytes / 16, 5 * sizeof(double))));
        if (!exact) return Room::NoMemory;
    }
    std::memset(pixels.get(), 0, bytes);
    // Members change from here on, after the last step that can fail: a NoMemory return leaves the
    // sum unsized, and a later, smaller image may still size it.
    pixels_ = std::move(pixels);
    missing_ = std::move(missing);
    exact_ = std::move(exact);
    fireflies_ = std::move(fireflies);
    resolve_ = std::move(resolve);
    width_ = width;
    height_ = height;
    return Room::Ok;
}

double Sum::weightOf(const CompactImage& image) const {
    return rule_.weighted && acceptedWeight(image.weight) ? image.weight : 1.0;
}

void Sum::add(const CompactImage* images, int count) {
    if (count == 0) return;
    std::vector<double> weights(static_cast<size_t>(count));
    for (int j = 0; j < count; ++j) weights[size_t(j)] = weightOf(images[j]);
    const bool notOne = std::any_of(weights.begin(), weights.end(), [](double w) { return w != 1.0; });
    // This must run before count_ grows below, because beginExact takes count_ as the weight so
    // far. The switch is permanent: later batches go to the doubles even if all their weights are
    // 1. exact_ is null with reject above 0.
    if (exact_ && !exactActive_ && notOne) beginExact();
    if (fireflies_) {
        if (notOne) fireflies_->beginWeighted(pixels_.get());
        nonFinite_ += fireflies_->add(pixels_.get(), images, weights.data(), count, rule_.swapRedBlue);
    } else if (exactActive_) {
        addExactly(images, weights.data(), count);
    } else {
        // Every image weighs 1.
        std::unique_ptr<bool[]> clean(new bool[size_t(count)]);
        bool allClean = true;
        for (int j = 0; j < count; ++j) {
            clean[size_t(j)] = allFinite(images[j]);
            allClean = allClean && clean[size_t(j)];
        }
        if (allClean) {
            // Pixels are independent, so each thread adds its own band of rows.
            inBands(size_t(height_), size_t(width_), rule_.threads, [&](size_t begin, size_t end) {
                addImagesToSum(pixels_.get(), width_, images, count, rule_.swapRedBlue, int32_t(begin),
                               int32_t(end));
            });
        } else {
            addCarefully(images, clean.get(), count);
        }
    }
    // Images count in full even where samples were left out; finish corrects for those per pixel.
    count_ += count;
    for (double w : weights) weight_ += w;
}

void Sum::addCarefully(const CompactImage* images, const bool* clean, int count) {
    // Rows are converted in pieces so that a band's buffer stays at 1024 floats however wide the
    // image: a width of 1000 goes as 256, 256, 256 and 232.
    constexpr int32_t kChunk = 256;
    std::atomic<uint64_t> nonFinite{0};
    inBands(size_t(height_), size_t(width_), rule_.threads, [&](size_t begin, size_t end) {
        std::vector<float> converted(4 * size_t(kChunk));
        uint64_t bandNonFinite = 0;
        for (int j = 0; j < count; ++j) {
            // Clean images take their turn here rather than in a batch of their own, because float
            // addition rounds: another order could change the sum's last bits.
            if (clean[j]) {
                addImagesToSum(pixels_.get(), width_, images + j, 1, rule_.swapRedBlue, int32_t(begin),
                               int32_t(end));
                continue;
            }
            for (size_t y = begin; y < end; ++y)
                for (int32_t x = 0; x < width_; x += kChunk) {
                    const int32_t n = std::min(kChunk, width_ - x);
                    compactRowToFloat(images[j], int32_t(y), x, n, converted.data());
                    const size_t first = y * size_t(width_) + size_t(x);
                    for (int32_t i = 0; i < n; ++i) {
                        const float* c = converted.data() + 4 * i;
                        float* s = pixels_.get() + 4 * (first + size_t(i));
                        // One channel that is not finite, alpha included, drops all four, so the
                        // channels of a pixel share one divisor.
                        if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]) ||
                            !std::isfinite(c[3])) {
                            missing_.get()[first + size_t(i)] += 1.0f;
                            ++bandNonFinite;
                            continue;
                        }
                        const int r = rule_.swapRedBlue ? 2 : 0, b = 2 - r;
                        s[0] += c[r];
                        s[1] += c[1];
                        s[2] += c[b];
                        s[3] += c[3];
                    }
                }
        }
        nonFinite += bandNonFinite;
    });
    nonFinite_ += nonFinite;
}

void Sum::beginExact() {
    exactActive_ = true;
    // So far every image has weighed 1: the floats are the sums, and each pixel's finite samples
    // weigh the images less those left out there.
    const double counted = double(count_);
    const float* pixels = pixels_.get();
    const float* missing = missing_.get();
    double* exact = exact_.get();
    inBands(size_t(height_) * size_t(width_), 1, rule_.threads, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            for (int c = 0; c < 4; ++c) exact[5 * i + size_t(c)] = pixels[4 * i + size_t(c)];
            // With 10 images added and 2 samples left out at a pixel, its weight starts at 8.
            exact[5 * i + 4] = counted - missing[i];
        }
    });
    // The fifth double now carries the per-pixel weight. Nothing may read missing_ after this:
    // finish returns from its exact branch before scaleForMissing.
    missing_.reset();
}

void Sum::addExactly(const CompactImage* images, const double* weights, int count) {
    constexpr int32_t kChunk = 256;
    std::atomic<uint64_t> nonFinite{0};
    inBands(size_t(height_), size_t(width_), rule_.threads, [&](size_t begin, size_t end) {
        std::vector<float> converted(4 * size_t(kChunk));
        uint64_t bandNonFinite = 0;
        const int r = rule_.swapRedBlue ? 2 : 0, b = 2 - r;
        for (int j = 0; j < count; ++j) {
            const double w = weights[j];
            for (size_t y = begin; y < end; ++y)
                for (int32_t x = 0; x < width_; x += kChunk) {
                    const int32_t n = std::min(kChunk, width_ - x);
                    compactRowToFloat(images[j], int32_t(y), x, n, converted.data());
                    double* e = exact_.get() + 5 * (y * size_t(width_) + size_t(x));
                    for (int32_t i = 0; i < n; ++i, e += 5) {
                        const float* c = converted.data() + 4 * i;
                        if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]) ||
                            !std::isfinite(c[3])) {
                            ++bandNonFinite;
                            continue;
                        }
                        e[0] += double(c[r]) * w;
                        e[1] += double(c[1]) * w;
                        e[2] += double(c[b]) * w;
                        e[3] += double(c[3]) * w;
                        e[4] += w;
                    }
                }
        }
        nonFinite += bandNonFinite;
    });
    nonFinite_ += nonFinite;
}

void Sum::finish() {
    if (finished_) return;
    finished_ = true;
    if (fireflies_) {
        // The plain average first, as without -reject; weighted, the floats become the average
        // itself: the run's weight may lie far outside the floats' range.
        if (fireflies_->weighted()) {
            // divisor() returns 1 from here on, which the resolve step below needs because the
            // floats then hold averages, not sums.
            averaged_ = true;
            fireflies_->averages(pixels_.get());
        } else {
            scaleForMissing();
        }
        // A sum can be sized with nothing added; weight_ is then 0 and cannot serve as a divisor.
        if (count_ > 0)
            capped_ = resolve_->run(*fireflies_,
                                    {pixels_.get(), width_, height_, divisor(), rule_.swapRedBlue ? 2 : 0});
        // Their memory is free before the output is made.
        fireflies_.reset();
        resolve_.reset();
        return;
    }
    if (exactActive_) {
        averaged_ = true;
        float* pixels = pixels_.get();
        const double* exact = exact_.get();
        inBands(size_t(height_) * size_t(width_), 1, rule_.threads, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                // Values 2 and 7 with weights 1 and 4 give (2 + 28) / 5 = 6. Where all samples
                // were left out, kept is 0 and the pixel becomes 0 in all four channels, alpha
                // too.
                const double kept = exact[5 * i + 4];
                for (int c = 0; c < 4; ++c)
                    pixels[4 * i + size_t(c)] = kept > 0.0 ? float(exact[5 * i + size_t(c)] / kept) : 0.0f;
            }
        });
        exact_.reset();
        return;
    }
    scaleForMissing();
}

void Sum::scaleForMissing() {
    if (nonFinite_ == 0) return;
    // Where samples were left out, the average divides by what the others weigh: the floats are
    // scaled so that dividing by weight() gives it.
    const size_t pixels = size_t(width_) * size_t(height_);
    for (size_t i = 0; i < pixels; ++i) {
        const double missing = missing_.get()[i];
        if (missing == 0.0) continue;
        const double kept = weight_ - missing;
        // A pixel sum of 16 with weight_ 10 and 2 left out is scaled by 10 / 8 to 20; 20 / 10 is
        // 2, the same as 16 / 8. With nothing kept, the scale 0 clears the pixel.
        const double scale = kept > 0.0 ? weight_ / kept : 0.0;
        for (float* p = pixels_.get() + 4 * i; p != pixels_.get() + 4 * i + 4; ++p) *p = float(*p * scale);
    }
}

void accumulateImage(Sum& sum, const float* pixels, int width, int height) {
    // Null is refused before makeRoom, so it cannot size the sum. A refusal is silent: the caller
    // can tell by count() not growing.
    if (!pixels || sum.makeRoom(width, height) != Sum::Room::Ok) return;
    // pixels must hold 4 * width * height floats and stays the caller's; the cast is there because
    // CompactImage holds a pointer to non-const.
    const CompactImage image{CompactLayout::Float, width, height, const_cast<float*>(pixels)};
    sum.add(&image, 1);
}

}  // namespace tvx::tool
