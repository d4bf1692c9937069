// The per-sample step of -reject (tool/firefly_state.h), fused into the pass that adds a batch
// of images to the sum: one template over a lanes type of image/lanes.h, N pixels of a block at
// a time, each lane taking every image of the batch in order while the block's state and sums
// stay in registers. Every lane's steps are the ones a pixel takes alone, so every width gives the
// same bits; included by tool/firefly_state.cpp only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "image/lanes.h"
#include "image/pixels.h"
#include "image/samples.h"
#include "tool/firefly_state.h"

namespace tvx::tool {

// Pixels of a block: its state is stored a field after another for eight pixels of a row, so
// that a vector takes a field of four or eight of them.
constexpr int kBlock = 8;

struct FireflyBlock {
    float top[2][kBlock];  // t1 and t2 (-inf while fewer samples have come)
    float s1[kBlock];      // the others' luminances less shift
    float s2[kBlock];      // and their squares
    float shift[kBlock];   // the first of the others (not a number while there is none)
};

struct FireflyWeights {
    double sum[4][kBlock];  // colours and alpha times their weights, in the sum's channel order
    double weight[kBlock];  // what the finite samples weigh
    double top[2][kBlock];  // what t1 and t2 weigh
};

struct FireflyPass {
    const CompactImage* images;
    const double* weights;  // each image's, once weighted
    int count;
    int32_t width;
    size_t blocksPerRow;
    bool swapRedBlue;
    bool fresh;  // nothing has been added yet: the state starts here
    float* sum;
    float* missing;
    FireflyBlock* blocks;
    FireflyWeights* exact;  // non-null once weighted
};

// Pixels converted at a time, a multiple of kBlock: a chunk of every image of a batch stays in
// the cache while the blocks take them.
constexpr int32_t kFireflyChunk = 128;
// Images a pass over the blocks takes at most; a larger batch takes several.
constexpr int kFireflyGroup = 8;

template <class L>
struct FireflyLanes {
    using F = typename L::F;
    using I = typename L::I;
    using D = typename L::D;
    using W = typename L::L;
    static constexpr int N = L::N;

    // One image's sample in every lane: sums and state (and with weights their doubles) take it.
    // `mask`: only samples whose channels are all finite enter (float images may hold others);
    // a lane left out adds +0 to its sums, which are never -0, so that changes nothing.
    // The sums are in the image's channel order here.
    template <bool kWeighted, bool kMask>
    [[gnu::always_inline]] static void take(const F* c, const I& finite, double weight, F* sum, D* exact,
                                            F* top, F& s1, F& s2, F& shift, D* topWeight) {
        const F l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
        const F t1 = top[0], t2 = top[1];
        if constexpr (kWeighted) {
            const D w = D{} + weight;
            for (int k = 0; k < 4; ++k) {
                const D v = __builtin_convertvector(c[k], D) * w;
                exact[k] += kMask ? D(W(v) & __builtin_convertvector(finite, W)) : v;
            }
            exact[4] += kMask ? D(W(w) & __builtin_convertvector(finite, W)) : w;
            I up1 = t1 < l, up2 = t2 < l;
            if constexpr (kMask) up1 &= finite, up2 &= finite;
            const W above1 = __builtin_convertvector(up1, W), above2 = __builtin_convertvector(up2, W);
            topWeight[1] = above1 ? topWeight[0] : above2 ? w : topWeight[1];
            topWeight[0] = above1 ? w : topWeight[0];
        } else {
            for (int k = 0; k < 4; ++k) sum[k] += kMask ? F(I(c[k]) & finite) : c[k];
        }
        // The brightest two stay; the one that falls out (none while t2 is -inf) joins the others.
        const F out = l < t2 ? l : t2;
        const F lesser = l < t1 ? l : t1;
        F n1 = t1 < l ? l : t1, n2 = t2 < lesser ? lesser : t2;
        I joins = out > -std::numeric_limits<float>::infinity();
        if constexpr (kMask) {
            n1 = finite ? n1 : t1, n2 = finite ? n2 : t2;
            joins &= finite;
        }
        top[0] = n1, top[1] = n2;
        shift = (joins & (shift != shift)) ? out : shift;
        const F d = F(I(out - shift) & joins);
        s1 += d;
        s2 += d * d;
    }

    // Lanes [lane, lane + N) of a block take the batch's samples (`converted`: image j's pixels of
    // the chunk from the block's first, 4 kFireflyChunk floats an image); `valid` of the block's
    // pixels are in the picture and `sum` points at its first. Returns the samples not finite.
    template <bool kWeighted>
    [[gnu::always_inline]] static uint64_t addLanes(const FireflyPass& pass, FireflyBlock& block,
                                                    FireflyWeights* weights, float* sum, float* missing,
                                                    const float* converted, int lane, int valid) {
        const int inside = std::min(N, valid - lane);
        F top[2], s1, s2, shift;
        if (pass.fresh) {
            top[0] = top[1] = F{} - std::numeric_limits<float>::infinity();
            s1 = s2 = F{};
            shift = F{} + std::numeric_limits<float>::quiet_NaN();
        } else {
            loadLanes(top[0], block.top[0] + lane), loadLanes(top[1], block.top[1] + lane);
            loadLanes(s1, block.s1 + lane), loadLanes(s2, block.s2 + lane),
                loadLanes(shift, block.shift + lane);
        }
        // The sum's pixels as channels; a row's last pixels through a copy, so that nothing past
        // them is touched.
        float edge[4 * N] = {};
        float* pixels = inside == N ? sum + 4 * lane : edge;
        if (inside < N) std::memcpy(edge, sum + 4 * lane, sizeof(float) * 4 * size_t(inside));
        F channels[4] = {};
        D exact[5] = {}, topWeight[2] = {};
        // Red and blue exchanged: the sums' channels 0 and 2 are the images' 2 and 0.
        const int red = pass.swapRedBlue ? 2 : 0;
        if constexpr (kWeighted) {
            loadLanes(exact[0], weights->sum[red] + lane), loadLanes(exact[1], weights->sum[1] + lane);
            loadLanes(exact[2], weights->sum[2 - red] + lane), loadLanes(exact[3], weights->sum[3] + lane);
            loadLanes(exact[4], weights->weight + lane);
            loadLanes(topWeight[0], weights->top[0] + lane), loadLanes(topWeight[1], weights->top[1] + lane);
        } else {
            L::toChannels(pixels, channels);
            if (red == 2) std::swap(channels[0], channels[2]);
        }
        uint64_t nonFinite = 0;
        for (int j = 0; j < pass.count; ++j) {
            const float* p = converted + 4 * size_t(kFireflyChunk) * size_t(j) + 4 * lane;
            const double w = kWeighted ? pass.weights[j] : 1.0;
            F c[4];
            L::toChannels(p, c);
            if (pass.images[j].layout != CompactLayout::Float) {
                take<kWeighted, false>(c, I{}, w, channels, exact, top, s1, s2, shift, topWeight);
                continue;
            }
            // 0 x a channel is 0 when it is finite, else not a number.
            const F zero = F{};
            const I finite = (c[0] * zero + c[1] * zero + c[2] * zero + c[3] * zero) == zero;
            take<kWeighted, true>(c, finite, w, channels, exact, top, s1, s2, shift, topWeight);
            if (L::all(finite)) continue;
            for (int i = 0; i < inside; ++i) {
                if (finite[i]) continue;
                missing[lane + i] += 1.0f;
                ++nonFinite;
            }
        }
        storeLanes(block.top[0] + lane, top[0]), storeLanes(block.top[1] + lane, top[1]);
        storeLanes(block.s1 + lane, s1), storeLanes(block.s2 + lane, s2),
            storeLanes(block.shift + lane, shift);
        if constexpr (kWeighted) {
            storeLanes(weights->sum[red] + lane, exact[0]), storeLanes(weights->sum[1] + lane, exact[1]);
            storeLanes(weights->sum[2 - red] + lane, exact[2]), storeLanes(weights->sum[3] + lane, exact[3]);
            storeLanes(weights->weight + lane, exact[4]);
            storeLanes(weights->top[0] + lane, topWeight[0]),
                storeLanes(weights->top[1] + lane, topWeight[1]);
        } else {
            if (red == 2) std::swap(channels[0], channels[2]);
            L::toPixels(channels, pixels);
            if (inside < N) std::memcpy(sum + 4 * lane, edge, sizeof(float) * 4 * size_t(inside));
        }
        return nonFinite;
    }

    // Rows [begin, end) of the pass, a chunk of every image at a time (at most kFireflyGroup:
    // `converted` holds their chunks). Returns the samples not finite.
    template <bool kWeighted>
    [[gnu::always_inline]] static uint64_t addRows(const FireflyPass& pass, size_t begin, size_t end,
                                                   float* converted) {
        uint64_t nonFinite = 0;
        const size_t stride = 4 * size_t(kFireflyChunk);
        for (size_t y = begin; y < end; ++y) {
            for (int32_t x0 = 0; x0 < pass.width; x0 += kFireflyChunk) {
                const int32_t n = std::min(kFireflyChunk, pass.width - x0);
                for (int j = 0; j < pass.count; ++j) {
                    float* chunk = converted + stride * size_t(j);
                    compactRowToFloat(pass.images[j], int32_t(y), x0, n, chunk);
                    // A last block's lanes past the picture take zeros, which are finite.
                    const int32_t filled = (n + kBlock - 1) / kBlock * kBlock;
                    std::fill(chunk + 4 * size_t(n), chunk + 4 * size_t(filled), 0.0f);
                }
                const size_t first = y * size_t(pass.width) + size_t(x0);
                for (int32_t b = 0; b * kBlock < n; ++b) {
                    const size_t at = first + size_t(b * kBlock);
                    const size_t index = y * pass.blocksPerRow + size_t(x0 / kBlock + b);
                    FireflyWeights* weights = kWeighted ? pass.exact + index : nullptr;
                    const int valid = std::min(kBlock, n - b * kBlock);
                    for (int lane = 0; lane < valid; lane += N)
                        nonFinite += addLanes<kWeighted>(pass, pass.blocks[index], weights, pass.sum + 4 * at,
                                                         pass.missing + at,
                                                         converted + 4 * size_t(b * kBlock), lane, valid);
                }
            }
        }
        return nonFinite;
    }

    // The step of a batch over rows [begin, end), kFireflyGroup images at a time.
    [[gnu::always_inline]] static uint64_t step(const FireflyPass& pass, size_t begin, size_t end) {
        float converted[4 * kFireflyChunk * kFireflyGroup];
        uint64_t nonFinite = 0;
        for (int j = 0; j < pass.count; j += kFireflyGroup) {
            FireflyPass group = pass;
            group.images += j;
            group.count = std::min(kFireflyGroup, pass.count - j);
            group.fresh = pass.fresh && j == 0;
            if (pass.exact) {
                group.weights += j;
                nonFinite += addRows<true>(group, begin, end, converted);
            } else {
                nonFinite += addRows<false>(group, begin, end, converted);
            }
        }
        return nonFinite;
    }
};

}  // namespace tvx::tool
