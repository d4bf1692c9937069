// The steps of OutlierSum that take a field of every pixel of a block at a time: a chunk's samples
// as planes, the middle's sums, the kept samples, the judgement. Written once for two widths, this
// file is included twice by tool/outliers.cpp, hence no include guard: in namespace lanes4 with
// four lanes (a block in two halves), and in namespace lanes8, compiled for AVX2, with eight.
// Before each, the includer defines N, the vector types F (N floats) and I (N int32s), and
//   I lanesBelow(int valid)                    lanes i < valid set
//   F blend(I m, F a, F b)                     a where m is set, b elsewhere
//   bool allOf(I m), anyOf(I m); int countOf(I m)
//   void channelsOf(const float* rgba, F* c)   N pixels of four floats to four channels
//   void channelsOfWords(I words, F* c)        N Radiance words to four channels (alpha 1)
//   int32_t planesStraight(const CompactImage&, int32_t y, int32_t x0, int32_t n, float* planes,
//                          bool words)         the first pixels of a chunk as planes straight from
//                                              the image's own layout, with the word plane when
//                                              asked (a multiple of N of them; 0 where there is
//                                              no such way)
// and for the judgement, M = N / 2 lanes of doubles: the types D (M doubles) and L (M int64s),
//   D widen(const float*), widen(const int32_t*)   M values as doubles
//   void narrow(float* out, D v)               M floats, each rounded once
//   D blendD(L m, D a, D b); D sqrtD(D v); L lanesBelowD(int valid)
//   bool anyOfD(L m); int countOfD(L m)
// In every lane the steps are addWeighted's with weight 1, in the same order, so both widths give
// the same bits. A mask holds the lanes that take a step; the others pass through unchanged, or
// add +0 to a sum (which is never -0, so that changes nothing).

// Pixels [x0, x0 + n) of row y of an image as planes, with the word plane when `words` (the image
// is then Radiance); `rgba`: room for a chunk's pixels, four floats each. Samples of 8-bit and
// Radiance images have finite channels that are not negative, so 0 x each channel adds +0 to
// their luminance, which changes nothing: only float images need those terms.
inline void planesOf(const CompactImage& image, int32_t y, int32_t x0, int32_t n, float* rgba, float* planes,
                     bool words) {
    const int32_t straight = planesStraight(image, y, x0, n, planes, words);
    if (straight == n) return;
    compactRowToFloat(image, y, x0 + straight, n - straight, rgba);
    const bool mayBeNonFinite = image.layout == CompactLayout::Float;
    for (int32_t i = straight; i < n; i += N) {
        F c[4];
        channelsOf(rgba + 4 * (i - straight), c);
        F l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
        if (mayBeNonFinite) l += c[0] * 0.0f + c[1] * 0.0f + c[2] * 0.0f + c[3] * 0.0f;
        for (int k = 0; k < 4; ++k) store(planes + k * kPlaneStride + size_t(i), c[k]);
        store(planes + 4 * kPlaneStride + size_t(i), l);
    }
    if (!words) return;
    const size_t width = size_t(image.width);
    const uint8_t* r = static_cast<const uint8_t*>(image.pixels) + 4 * size_t(y) * width + size_t(x0);
    auto* word = reinterpret_cast<uint32_t*>(planes + kWordPlane * kPlaneStride);
    for (int32_t i = straight; i < n; ++i)
        word[i] = rgbeWord(r[i], r[width + size_t(i)], r[2 * width + size_t(i)], r[3 * width + size_t(i)]);
}

// The lanes of a block that are still filling take their sample into the kept places (`sample`:
// the image's planes at the lane): an insertion sort after the samples of equal luminance. From
// the top down, each place keeps its sample, takes the one below it or takes the new one; the same
// moves for the luminances and for every colour vector.
template <typename K>
void fill(Block& block, K& kept, int lane, const float* sample, I filling) {
    F l, lum[kKept];
    I n;
    load(l, sample + kLuminancePlane * kPlaneStride), load(n, block.count + lane);
    load(lum[0], block.low + lane), load(lum[1], block.high + lane);
    load(lum[2], kept.luminance[0] + lane), load(lum[3], kept.luminance[1] + lane);
    I fromBelow[kKept], takes[kKept];
    for (int i = 0; i < kKept; ++i) {
        const I at = I{} + i;
        const I stays = (n > at) & (lum[i] <= l);
        fromBelow[i] = i > 0 ? filling & (n >= at) & (lum[i > 0 ? i - 1 : 0] > l) : I{};
        takes[i] = filling & ~stays & ~fromBelow[i] & (n >= at);
    }
    for (int i = kKept - 1; i > 0; --i) lum[i] = blend(fromBelow[i], lum[i - 1], blend(takes[i], l, lum[i]));
    lum[0] = blend(takes[0], l, lum[0]);
    n -= filling;
    store(block.count + lane, n);
    store(block.low + lane, lum[0]), store(block.high + lane, lum[1]);
    store(kept.luminance[0] + lane, lum[2]), store(kept.luminance[1] + lane, lum[3]);
    // A pixel just filled: the high side has its extreme last, so its runs of equals turn round
    // (the luminances are equal, the colours change places).
    const I filled = filling & (n == kKept);
    const I e12 = lum[1] == lum[2], e23 = lum[2] == lum[3];
    const I swap13 = filled & e12 & e23, swap12 = filled & e12 & ~e23, swap23 = filled & ~e12 & e23;
    for (int v = 0; v < Colours<K>::kVectors; ++v) {
        F c, place[kKept];
        load(c, sample + (Colours<K>::kPlane + v) * kPlaneStride);
        for (int i = 0; i < kKept; ++i) load(place[i], Colours<K>::at(kept, i, v) + lane);
        for (int i = kKept - 1; i > 0; --i)
            place[i] = blend(fromBelow[i], place[i - 1], blend(takes[i], c, place[i]));
        place[0] = blend(takes[0], c, place[0]);
        store(Colours<K>::at(kept, 0, v) + lane, place[0]);
        store(Colours<K>::at(kept, 1, v) + lane, blend(swap13, place[3], blend(swap12, place[2], place[1])));
        store(Colours<K>::at(kept, 2, v) + lane, blend(swap12, place[1], blend(swap23, place[3], place[2])));
        store(Colours<K>::at(kept, 3, v) + lane, blend(swap13, place[1], blend(swap23, place[2], place[3])));
    }
}

// The lanes of a full block whose sample is a new extreme: it takes the place of the least extreme
// kept sample on its side, which joins the middle. Above, that is place 1's, and the brighter kept
// samples it passes move down a place. Places that no lane changes are neither read nor written.
template <typename K>
void replace(Block& block, K& kept, int lane, const float* sample, I full) {
    F l, l0, l1, l2, l3, s1, s2, shift;
    I n;
    load(l, sample + kLuminancePlane * kPlaneStride), load(n, block.count + lane);
    load(l0, block.low + lane), load(l1, block.high + lane);
    const I up = full & (l > l1), down = full & ~up;
    const bool anyUp = anyOf(up), anyDown = anyOf(down);
    I past2{}, past3{};
    if (anyUp) {
        load(l2, kept.luminance[0] + lane), load(l3, kept.luminance[1] + lane);
        past2 = up & (l > l2), past3 = up & (l > l3);
        store(block.high + lane, blend(past2, l2, blend(up, l, l1)));
        store(kept.luminance[0] + lane, blend(past3, l3, blend(past2, l, l2)));
        store(kept.luminance[1] + lane, blend(past3, l, l3));
    }
    if (anyDown) store(block.low + lane, blend(down, l, l0));
    const F evictedLuminance = blend(up, l1, l0);
    load(s1, block.s1 + lane), load(s2, block.s2 + lane), load(shift, block.shift + lane);
    shift = blend(full & (n == kKept), evictedLuminance, shift);
    const F d = F(I(evictedLuminance - shift) & full);
    store(block.s1 + lane, F(s1 + d)), store(block.s2 + lane, F(s2 + d * d)),
        store(block.shift + lane, shift);
    store(block.count + lane, I(n - full));
    F evicted[4];
    for (int v = 0; v < Colours<K>::kVectors; ++v) {
        F c, a0{}, a1{}, a2{}, a3{};
        load(c, sample + (Colours<K>::kPlane + v) * kPlaneStride);
        if (anyDown) load(a0, Colours<K>::at(kept, 0, v) + lane);
        if (anyUp) load(a1, Colours<K>::at(kept, 1, v) + lane), load(a2, Colours<K>::at(kept, 2, v) + lane);
        if (anyUp) load(a3, Colours<K>::at(kept, 3, v) + lane);
        evicted[v] = anyUp && anyDown ? blend(up, a1, a0) : anyUp ? a1 : a0;
        if (anyDown) store(Colours<K>::at(kept, 0, v) + lane, blend(down, c, a0));
        if (!anyUp) continue;
        store(Colours<K>::at(kept, 1, v) + lane, blend(past2, a2, blend(up, c, a1)));
        store(Colours<K>::at(kept, 2, v) + lane, blend(past3, a3, blend(past2, c, a2)));
        store(Colours<K>::at(kept, 3, v) + lane, blend(past3, c, a3));
    }
    if (Colours<K>::kVectors == 1) channelsOfWords(I(evicted[0]), evicted);
    for (int k = 0; k < 4; ++k) {
        F sum;
        load(sum, block.sum[k] + lane);
        store(block.sum[k] + lane, F(sum + F(I(evicted[k]) & full)));
    }
}

// The samples of lanes [lane, lane + N) of a block that did not join the middle (`sample`: the
// image's planes at the lane), on the state in memory where the caller left it. Out of line, so
// that the loop over the samples keeps its state in registers. Returns how many were not finite.
template <typename K>
[[gnu::noinline]] uint64_t extremes(Block& block, K& kept, int lane, const float* sample, int valid) {
    const F kMax = F{} + std::numeric_limits<float>::max();
    F l, low, high;
    I n;
    load(l, sample + kLuminancePlane * kPlaneStride), load(n, block.count + lane);
    load(low, block.low + lane), load(high, block.high + lane);
    // The lanes the caller did not add to the middle (those it did have counted one more since).
    const I other = lanesBelow(valid) & ~((l >= low) & (l <= high) & (n >= kKept));
    const I isFinite = (l <= kMax) & (l >= -kMax);
    const I filling = other & isFinite & (n < kKept), full = other & isFinite & (n >= kKept);
    if (anyOf(filling)) fill(block, kept, lane, sample, filling);
    if (anyOf(full)) replace(block, kept, lane, sample, full);
    return uint64_t(countOf(other & ~isFinite));
}

// Lanes [lane, lane + N) of a block take the batch's `count` samples (`samples`: the first
// image's planes at the lane); `valid` of them are pixels. Returns how many samples were not
// finite.
template <typename K>
uint64_t addLanes(Block& block, K& kept, int lane, const float* samples, int count, int valid) {
    const I inside = lanesBelow(valid);
    F sum[4], s1, s2, shift, low, high;
    I n;
    for (int k = 0; k < 4; ++k) load(sum[k], block.sum[k] + lane);
    load(s1, block.s1 + lane), load(s2, block.s2 + lane), load(shift, block.shift + lane);
    load(low, block.low + lane), load(high, block.high + lane), load(n, block.count + lane);
    uint64_t nonFinite = 0;
    for (int j = 0; j < count; ++j) {
        const float* sample = samples + kImageStride * size_t(j);
        F c[4], l;
        for (int k = 0; k < 4; ++k) load(c[k], sample + k * kPlaneStride);
        load(l, sample + kLuminancePlane * kPlaneStride);
        // The lanes whose sample joins the middle take it here, the others out of line.
        const I middle = (l >= low) & (l <= high) & (n >= kKept) & inside;
        shift = blend(middle & (n == kKept), l, shift);
        const F d = F(I(l - shift) & middle);
        s1 += d;
        s2 += d * d;
        n -= middle;
        for (int k = 0; k < 4; ++k) sum[k] += F(I(c[k]) & middle);
        if (allOf(middle | ~inside)) continue;
        for (int k = 0; k < 4; ++k) store(block.sum[k] + lane, sum[k]);
        store(block.s1 + lane, s1), store(block.s2 + lane, s2), store(block.shift + lane, shift);
        store(block.count + lane, n);
        nonFinite += extremes(block, kept, lane, sample, valid);
        // The state again, as the extremes left it.
        for (int k = 0; k < 4; ++k) load(sum[k], block.sum[k] + lane);
        load(s1, block.s1 + lane), load(s2, block.s2 + lane), load(shift, block.shift + lane);
        load(low, block.low + lane), load(high, block.high + lane), load(n, block.count + lane);
    }
    for (int k = 0; k < 4; ++k) store(block.sum[k] + lane, sum[k]);
    store(block.s1 + lane, s1), store(block.s2 + lane, s2), store(block.shift + lane, shift);
    store(block.count + lane, n);
    return nonFinite;
}

// Rows [begin, end) of the pass, chunk by chunk: each image's pixels of the chunk as planes, then
// the blocks take them. `scratch`: room for a chunk's pixels of one image (four floats each) and
// for the planes of every image. Returns how many samples were not finite.
template <typename K>
uint64_t addRows(const Pass& pass, K* keptState, size_t begin, size_t end, float* scratch) {
    float* rgba = scratch;
    float* planes = scratch + 4 * size_t(kChunk);
    const bool words = Colours<K>::kVectors == 1;
    uint64_t nonFinite = 0;
    for (size_t y = begin; y < end; ++y) {
        for (int32_t x0 = 0; x0 < pass.width; x0 += kChunk) {
            const int32_t n = pass.width - x0 < kChunk ? pass.width - x0 : kChunk;
            for (int j = 0; j < pass.count; ++j)
                planesOf(pass.images[j], int32_t(y), x0, n, rgba, planes + kImageStride * size_t(j), words);
            const size_t first = y * pass.blocksPerRow + size_t(x0) / kLanes;
            for (int32_t b = 0; b * kLanes < n; ++b)
                for (int lane = 0; lane < kLanes && b * kLanes + lane < n; lane += N)
                    nonFinite +=
                        addLanes(pass.blocks[first + size_t(b)], keptState[first + size_t(b)], lane,
                                 planes + size_t(b * kLanes + lane), pass.count, n - b * kLanes - lane);
        }
    }
    return nonFinite;
}

// A block's kept words as floats, as the kept samples of a pass that is not all Radiance.
void widenBlock(const KeptWords& words, Kept& kept) {
    for (int lane = 0; lane < kLanes; lane += N) {
        for (int i = 0; i < kKept; ++i) {
            I w;
            F c[4];
            load(w, words.word[i] + lane);
            channelsOfWords(w, c);
            for (int k = 0; k < 4; ++k) store(kept.colour[i][k] + lane, c[k]);
        }
        for (int i = 0; i < kKept - 2; ++i) {
            F l;
            load(l, words.luminance[i] + lane);
            store(kept.luminance[i] + lane, l);
        }
    }
}

// ---- The judgement, M = N / 2 pixels at a time in double precision ----------------------------

// How far kept sample `c` (a place in each lane) lies from the mean of the other samples still in,
// in their standard deviations: deviations() of each lane, as it computes it.
inline D deviationsOf(const D* lum, const L* out, L middle, D shift, D s1, D s2, D remaining, L c) {
    const D base = D(L(shift) & middle);
    D t1 = D(L(s1) & middle), t2 = D(L(s2) & middle), lumC{};
    for (int i = 0; i < kKept; ++i) {
        const L at = c == i;
        const L in = ~at & ~out[i];
        const D d = lum[i] - base;
        t1 += D(L(d) & in);
        t2 += D(L(d * d) & in);
        lumC = blendD(at, lum[i], lumC);
    }
    const D n = remaining - 1.0;
    const D mean = base + t1 / n;
    D variance = (t2 - t1 * t1 / n) / (n - 1.0);
    variance = D(L(variance) & (variance > 0.0));  // fmax(0, v): a v that is not a number gives 0 too
    const D distance = D(L(lumC - mean) & (L{} + std::numeric_limits<int64_t>::max()));  // fabs
    const D sd = sqrtD(variance), infinity = D{} + std::numeric_limits<double>::infinity();
    return blendD(distance == 0.0, D{}, blendD(sd > 0.0, distance / sd, infinity));
}

// Lanes [lane, lane + M) of a block judged and averaged as resolve() does each pixel, into their
// four floats at `pixels` (one pixel after another); `valid` of them are pixels. Returns how many
// samples were left out.
inline uint64_t resolveLanes(const Block& block, const Kept& kept, int lane, int valid, double k,
                             double total, bool swapRedBlue, float* pixels) {
    const D count = widen(block.count + lane), kKeptD = D{} + double(kKept), one = D{} + 1.0;
    const L middle = count > kKeptD;
    const D keptCount = blendD(middle, kKeptD, count);
    D lum[kKept];
    lum[0] = widen(block.low + lane), lum[1] = widen(block.high + lane);
    lum[2] = widen(kept.luminance[0] + lane), lum[3] = widen(kept.luminance[1] + lane);
    const D shift = widen(block.shift + lane), s1 = widen(block.s1 + lane), s2 = widen(block.s2 + lane);
    L left[kKept] = {}, active = lanesBelowD(valid);
    L high = L{} + (kKept - 1), low = L{};
    D remaining = count;
    uint64_t leftOut = 0;
    // Most extreme first while kMinSamples remain: the brightest place still in or the darkest.
    for (;;) {
        active &= remaining >= double(kMinSamples);
        if (!anyOfD(active)) break;
        const D none = D{} - 1.0;
        const D zHigh =
            blendD(high >= kMaxLow, deviationsOf(lum, left, middle, shift, s1, s2, remaining, high), none);
        const D zLow =
            blendD(low < kMaxLow, deviationsOf(lum, left, middle, shift, s1, s2, remaining, low), none);
        const L takeHigh = zHigh >= zLow;
        active &= blendD(takeHigh, zHigh, zLow) > k;
        const L up = active & takeHigh, down = active & ~takeHigh;
        for (int i = 0; i < kKept; ++i) left[i] |= (up & (high == i)) | (down & (low == i));
        high += up;  // a set mask is -1
        low -= down;
        remaining -= D(L(one) & active);
        leftOut += uint64_t(countOfD(active));
    }
    D weight = count - keptCount;
    L in[kKept];
    for (int s = 0; s < kKept; ++s) {
        in[s] = (keptCount > double(s)) & ~left[s];
        weight += D(L(one) & in[s]);
    }
    const D scale = D(L((D{} + total) / weight) & (weight > 0.0));
    alignas(32) float channels[4][M];
    for (int c = 0; c < 4; ++c) {
        D sum = D(L(widen(block.sum[c] + lane)) & middle);
        for (int s = 0; s < kKept; ++s) sum += D(L(widen(kept.colour[s][c] + lane)) & in[s]);
        narrow(channels[swapRedBlue && (c == 0 || c == 2) ? 2 - c : c], sum * scale);
    }
    for (int i = 0; i < valid && i < M; ++i)
        for (int c = 0; c < 4; ++c) pixels[4 * i + c] = channels[c][i];
    return leftOut;
}

// A block judged and averaged; `valid` of its lanes are pixels. Out of line: one call a block.
[[gnu::noinline]] uint64_t resolveBlock(const Block& block, const Kept& kept, int valid, double k,
                                        double total, bool swapRedBlue, float* pixels) {
    uint64_t leftOut = 0;
    for (int lane = 0; lane < valid; lane += M)
        leftOut += resolveLanes(block, kept, lane, valid - lane, k, total, swapRedBlue, pixels + 4 * lane);
    return leftOut;
}

[[gnu::noinline]] uint64_t resolveBlock(const Block& block, const KeptWords& words, int valid, double k,
                                        double total, bool swapRedBlue, float* pixels) {
    alignas(kAlign) Kept kept;
    widenBlock(words, kept);
    return resolveBlock(block, kept, valid, k, total, swapRedBlue, pixels);
}
