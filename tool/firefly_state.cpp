/*
 * Keeps, for blocks of pixels in a row, the running statistics from which the resolve step later
 * caps bright samples. The constructor picks one vector step, size allocates the blocks, and each
 * add runs that step over bands of rows, updating the caller's sum, the missing weights and the
 * blocks together. beginWeighted may switch the colour sums to double precision between adds,
 * after which averages turns them into the picture. Once the inputs are in, row unpacks the blocks
 * into one PixelSamples a pixel.
 */
#include "tool/firefly_state.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/lanes.h"
#include "tool/bands.h"
#include "tool/firefly_lanes.h"

namespace tvx::tool {

namespace {

uint64_t stepScalar(const FireflyPass& pass, size_t begin, size_t end) {
    return FireflyLanes<Lanes1>::step(pass, begin, end);
}

uint64_t stepSse2(const FireflyPass& pass, size_t begin, size_t end) {
    return FireflyLanes<Lanes4>::step(pass, begin, end);
}

#if defined(TARVOLUX_AVX2)
// The attribute lets this one function use AVX2 instructions, so it may be called only after
// hasKernel has confirmed the processor has them.
[[gnu::target("avx2")]] uint64_t stepAvx2(const FireflyPass& pass, size_t begin, size_t end) {
    return FireflyLanes<Lanes8>::step(pass, begin, end);
}
#endif

// The kernel asked for where the build and the processor have it, else the next narrower one.
FireflyStep stepFor(Kernel kernel) {
#if defined(TARVOLUX_AVX2)
    if (kernel == Kernel::Avx2 && hasKernel(Kernel::Avx2)) return stepAvx2;
#endif
    // A request for Avx2 that cannot be met lands here too, and falls to the scalar step only when
    // Sse2 is absent as well.
    if (kernel != Kernel::Scalar && hasKernel(Kernel::Sse2)) return stepSse2;
    return stepScalar;
}

}  // namespace

FireflyState::FireflyState(int threads, Kernel kernel) : threads_(threads), step_(stepFor(kernel)) {}

size_t FireflyState::bytesPerPixel(bool weighted) {
    return (sizeof(FireflyBlock) + (weighted ? sizeof(FireflyWeights) : 0)) / kBlock;
}

bool FireflyState::size(int32_t width, int32_t height, bool weighted, float* missing) {
    // Rounded up, so a row's last block may be partly used: with blocks of eight, a width of 17
    // takes 3. A negative width counts as 0.
    const size_t blocksPerRow = (size_t(width > 0 ? width : 0) + kBlock - 1) / kBlock;
    size_t bytes = 0;
    if (!imageBytes(int64_t(blocksPerRow) * kBlock, height, int64_t(bytesPerPixel(weighted)), &bytes))
        return false;
    const size_t blocks = blocksPerRow * size_t(height);
    // Written whole by the first add; the weighted sums only from the first image that weighs
    // other than 1 on, so calloc'd: untouched, they take no memory.
    MallocPtr<FireflyBlock> state(static_cast<FireflyBlock*>(mallocPixels(blocks * sizeof(FireflyBlock))));
    if (!state) return false;
    MallocPtr<FireflyWeights> exact;
    if (weighted) {
        exact.reset(static_cast<FireflyWeights*>(std::calloc(blocks, sizeof(FireflyWeights))));
        if (!exact) return false;
    }
    // Members change only once every allocation has succeeded, so a failed call leaves the earlier
    // state intact. The missing plane is borrowed, and must outlive the calls that use it.
    blocks_ = std::move(state);
    weights_ = std::move(exact);
    width_ = width;
    height_ = height;
    blocksPerRow_ = blocksPerRow;
    missing_ = missing;
    return true;
}

uint64_t FireflyState::add(float* sum, const CompactImage* images, const double* weights, int count,
                           bool swapRedBlue) {
    if (count <= 0) return 0;
    // The blocks start uninitialised, so fresh tells the first pass to write them rather than add
    // to them. Weights are passed on only after beginWeighted.
    const FireflyPass pass{.images = images,
                           .weights = weighted_ ? weights : nullptr,
                           .count = count,
                           .width = width_,
                           .blocksPerRow = blocksPerRow_,
                           .swapRedBlue = swapRedBlue,
                           .fresh = count_ == 0,
                           .sum = sum,
                           .missing = missing_,
                           .blocks = blocks_.get(),
                           .exact = weighted_ ? weights_.get() : nullptr};
    std::atomic<uint64_t> nonFinite{0};
    inBands(size_t(height_), size_t(width_), threads_,
            [&](size_t begin, size_t end) { nonFinite += step_(pass, begin, end); });
    // Advanced only after the bands have run, since fresh and later the sample counts of row
    // derive from it.
    count_ += count;
    return nonFinite;
}

void FireflyState::beginWeighted(const float* sum) {
    // Does nothing when called again, or when size was not asked for the weighted planes.
    if (weighted_ || !weights_) return;
    weighted_ = true;
    // Every image so far weighed 1: a pixel's finite samples weigh the images less those left out.
    inBands(size_t(height_), size_t(width_), threads_, [&](size_t begin, size_t end) {
        for (size_t y = begin; y < end; ++y)
            for (int32_t x = 0; x < width_; ++x) {
                const size_t i = y * size_t(width_) + size_t(x);
                FireflyWeights& w = weights_.get()[y * blocksPerRow_ + size_t(x / kBlock)];
                const int lane = x % kBlock;
                for (int c = 0; c < 4; ++c) w.sum[c][lane] = sum[4 * i + size_t(c)];
                // With 10 images added and 2 left out at this pixel, the weight is 8.
                w.weight[lane] = double(count_) - double(missing_[i]);
                w.top[0][lane] = w.top[1][lane] = 1.0;
            }
    });
}

void FireflyState::averages(float* sum) const {
    inBands(size_t(height_), size_t(width_), threads_, [&](size_t begin, size_t end) {
        for (size_t y = begin; y < end; ++y)
            for (int32_t x = 0; x < width_; ++x) {
                const FireflyWeights& w = weights_.get()[y * blocksPerRow_ + size_t(x / kBlock)];
                const int lane = x % kBlock;
                const double kept = w.weight[lane];
                float* p = sum + 4 * (y * size_t(width_) + size_t(x));
                // A pixel whose samples were all left out has weight 0, and gets zeros instead of
                // a division by zero.
                for (int c = 0; c < 4; ++c) p[c] = kept > 0.0 ? float(w.sum[c][lane] / kept) : 0.0f;
            }
    });
}

void FireflyState::row(int32_t y, PixelSamples* out) const {
    // Before the first add the blocks hold nothing readable, so the pixels report a count of 0,
    // which capPixel leaves uncapped.
    if (count_ == 0) {
        for (int32_t x = 0; x < width_; ++x) out[x] = PixelSamples{};
        return;
    }
    const FireflyBlock* blocks = blocks_.get() + size_t(y) * blocksPerRow_;
    const FireflyWeights* weights = weighted_ ? weights_.get() + size_t(y) * blocksPerRow_ : nullptr;
    const float* missing = missing_ + size_t(y) * size_t(width_);
    for (int32_t x = 0; x < width_; ++x) {
        const FireflyBlock& b = blocks[x / kBlock];
        const int lane = x % kBlock;
        PixelSamples& p = out[x];
        p.count = count_ - int32_t(missing[x]);
        p.weight = weights ? weights[x / kBlock].weight[lane] : double(p.count);
        for (int k = 0; k < 2; ++k) {
            p.top[k] = b.top[k][lane];
            p.topWeight[k] = weights ? weights[x / kBlock].top[k][lane] : 1.0;
        }
        // Sums stay relative to shift, and capPixel adds it back for the mean. Others of 2, 3 and
        // 4 with shift 2 give s1 = 3 and s2 = 5, hence mean 2 + 3/3 = 3 and variance (5 - 9/3)/2 =
        // 1.
        p.s1 = b.s1[lane];
        p.s2 = b.s2[lane];
        p.shift = b.shift[lane];
    }
}

}  // namespace tvx::tool
