#include "tool/outliers.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "image/samples.h"
#include "tool/bands.h"

namespace tvx::tool {

namespace {

constexpr int kKept = kMaxHigh + kMaxLow;
static_assert(kMaxLow >= 1 && kMaxHigh >= 1 && kKept <= kMinSamples,
              "a pixel judged has every kept place filled");

// Pixels converted at a time: their state and the converted rows stay in the cache while every
// image of a batch is added.
constexpr int32_t kChunk = 128;

// The luminance a sample is judged by, as sampleLuminance gives it.
inline float luminanceOf(const float* c) {
    return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

// The same, made not-a-number when a channel is not finite (0 x a channel is 0, or not a number).
inline float judgedLuminance(const float* c) {
    return luminanceOf(c) + (c[0] * 0.0f + c[1] * 0.0f + c[2] * 0.0f + c[3] * 0.0f);
}

}  // namespace

float sampleLuminance(const float* rgba) {
    return luminanceOf(rgba);
}

// The state of one pixel, in two parts: what every sample touches, and the kept samples, touched
// only by a sample that is among the most extreme so far. Once kKept samples have come, the kept
// ones are the kMaxLow darkest (first) and the kMaxHigh brightest, in ascending luminance; of
// equal luminance the earlier input counts as the more extreme (the first on the low side, the
// last on the high side). The others, the middle, are only summed: their luminances less `shift`
// (the first of them), so that their spread is not lost in the rounding of large sums. Float sums
// suffice: the shift is one of the middle samples, so the spread is never much smaller than what
// the shift takes away.
//
// What every sample touches is stored for four pixels of a row at a time, a field after another,
// so that four pixels take a sample in a few vector operations; the colours beside it four floats
// a pixel, as the images' pixels come. Pixel is one pixel's part of it, for the rarer paths.
struct OutlierSum::Pixel {
    float sum[4];  // the middle's colours (times their weights)
    float s1;      // the middle's luminances less shift
    float s2;      // their squares
    float shift;
    float lowBound;   // the brightest low sample's luminance: a darker sample takes its place
    float highBound;  // the darkest high sample's luminance: a brighter sample takes its place
    uint32_t count;   // samples in all; the first kKept are kept, the rest reach the middle
};

struct OutlierSum::Stats4 {
    float s1[4];
    float s2[4];
    float shift[4];
    float lowBound[4];
    float highBound[4];
    int32_t count[4];
};

struct OutlierSum::Kept {
    float colour[kKept][4];
    float luminance[kKept];
};

// With -weighted: the middle's weight and each kept sample's.
struct OutlierSum::Weights {
    float middle;
    float kept[kKept];
};

namespace {

using Pixel = OutlierSum::Pixel;
using Stats4 = OutlierSum::Stats4;
using Kept = OutlierSum::Kept;
using Weights = OutlierSum::Weights;

void toMiddle(Pixel& p, Weights* pw, const float* c, float luminance, float w) {
    if (p.count == uint32_t(kKept)) p.shift = luminance;
    const float d = luminance - p.shift;
    p.s1 += d;
    p.s2 += d * d;
    ++p.count;
    if (!pw) {
        for (int k = 0; k < 4; ++k) p.sum[k] += c[k];
        return;
    }
    for (int k = 0; k < 4; ++k) p.sum[k] += c[k] * w;
    pw->middle += w;
}

void setBounds(Pixel& p, const Kept& kept) {
    p.lowBound = kept.luminance[kMaxLow - 1];
    p.highBound = kept.luminance[kMaxLow];
}

void place(Kept& kept, Weights* pw, int i, const float* c, float luminance, float w) {
    std::memcpy(kept.colour[i], c, 4 * sizeof(float));
    kept.luminance[i] = luminance;
    if (pw) pw->kept[i] = w;
}

void move(Kept& kept, Weights* pw, int from, int to) {
    std::memcpy(kept.colour[to], kept.colour[from], 4 * sizeof(float));
    kept.luminance[to] = kept.luminance[from];
    if (pw) pw->kept[to] = pw->kept[from];
}

// A sample that is not for the middle: one of the first kKept, or a new extreme.
void addExtreme(Pixel& p, Kept& kept, Weights* pw, const float* c, float luminance, float w) {
    if (p.count < uint32_t(kKept)) {
        // Still filling: an insertion sort, after the samples of equal luminance.
        int i = int(p.count);
        while (i > 0 && kept.luminance[i - 1] > luminance) {
            move(kept, pw, i - 1, i);
            --i;
        }
        place(kept, pw, i, c, luminance, w);
        if (++p.count < uint32_t(kKept)) return;
        // The high side has its extreme last, so its runs of equals turn round.
        for (int begin = kMaxLow; begin < kKept;) {
            const float level = kept.luminance[begin];
            int end = begin + 1;
            while (end < kKept && kept.luminance[end] == level) ++end;
            for (int a = begin, b = end - 1; a < b; ++a, --b) {
                float colour[4];
                std::memcpy(colour, kept.colour[a], sizeof colour);
                const float weight = pw ? pw->kept[a] : 1.0f;
                move(kept, pw, b, a);
                place(kept, pw, b, colour, level, weight);
            }
            begin = end;
        }
        setBounds(p, kept);
        return;
    }
    // A new extreme takes the place of the least extreme kept sample on its side, which joins the
    // middle.
    const bool high = luminance > p.highBound;
    const int out = high ? kMaxLow : kMaxLow - 1;
    float evicted[4];
    std::memcpy(evicted, kept.colour[out], sizeof evicted);
    const float evictedLuminance = kept.luminance[out];
    const float evictedWeight = pw ? pw->kept[out] : 1.0f;
    int i = out;
    if (high) {
        while (i + 1 < kKept && kept.luminance[i + 1] < luminance) {
            move(kept, pw, i + 1, i);
            ++i;
        }
    } else {
        while (i > 0 && kept.luminance[i - 1] > luminance) {
            move(kept, pw, i - 1, i);
            --i;
        }
    }
    place(kept, pw, i, c, luminance, w);
    setBounds(p, kept);
    toMiddle(p, pw, evicted, evictedLuminance, evictedWeight);
}

// How far kept sample `c` lies from the mean of the other samples still in, in their standard
// deviations (infinite when they do not spread and it differs).
double deviations(const Pixel& p, const Kept& kept, const bool* out, uint32_t remaining, int c) {
    const bool middle = p.count > uint32_t(kKept);
    const double shift = middle ? p.shift : 0.0;
    double s1 = middle ? p.s1 : 0.0, s2 = middle ? p.s2 : 0.0;
    for (int i = 0; i < kKept; ++i) {
        if (i == c || out[i]) continue;
        const double d = double(kept.luminance[i]) - shift;
        s1 += d;
        s2 += d * d;
    }
    const double n = double(remaining - 1);
    const double mean = shift + s1 / n;
    const double variance = std::fmax(0.0, (s2 - s1 * s1 / n) / (n - 1.0));
    const double distance = std::fabs(double(kept.luminance[c]) - mean);
    if (distance == 0.0) return 0.0;
    const double sd = std::sqrt(variance);
    return sd > 0.0 ? distance / sd : std::numeric_limits<double>::infinity();
}

// Leaves out the pixel's outliers, most extreme first; returns how many.
int judge(const Pixel& p, const Kept& kept, double k, bool* out) {
    uint32_t remaining = p.count;
    int high = kKept - 1, low = 0;  // the next candidates
    int leftOut = 0;
    while (remaining >= uint32_t(kMinSamples)) {
        const double zHigh = high >= kMaxLow ? deviations(p, kept, out, remaining, high) : -1.0;
        const double zLow = low < kMaxLow ? deviations(p, kept, out, remaining, low) : -1.0;
        const bool takeHigh = zHigh >= zLow;
        if (!((takeHigh ? zHigh : zLow) > k)) break;
        out[takeHigh ? high-- : low++] = true;
        --remaining;
        ++leftOut;
    }
    return leftOut;
}

}  // namespace

OutlierSum::OutlierSum(double k, bool weighted, int threads)
    : k_(k), weighted_(weighted), threads_(threads) {}

size_t OutlierSum::bytesPerPixel(bool weighted) {
    return 4 * sizeof(float) + sizeof(Stats4) / 4 + sizeof(Kept) + (weighted ? sizeof(Weights) : 0);
}

Pixel OutlierSum::pixel(size_t x, size_t y) const {
    const Stats4& st = stats_.get()[y * blocksPerRow_ + x / 4];
    const size_t lane = x % 4;
    Pixel p;
    std::memcpy(p.sum, sums_.get() + 4 * (y * size_t(width_) + x), sizeof p.sum);
    p.s1 = st.s1[lane];
    p.s2 = st.s2[lane];
    p.shift = st.shift[lane];
    p.lowBound = st.lowBound[lane];
    p.highBound = st.highBound[lane];
    p.count = uint32_t(st.count[lane]);
    return p;
}

void OutlierSum::setPixel(size_t x, size_t y, const Pixel& p) {
    Stats4& st = stats_.get()[y * blocksPerRow_ + x / 4];
    const size_t lane = x % 4;
    std::memcpy(sums_.get() + 4 * (y * size_t(width_) + x), p.sum, sizeof p.sum);
    st.s1[lane] = p.s1;
    st.s2[lane] = p.s2;
    st.shift[lane] = p.shift;
    st.lowBound[lane] = p.lowBound;
    st.highBound[lane] = p.highBound;
    st.count[lane] = int32_t(p.count);
}

namespace {

// Zeroed memory for `count` records, or null. calloc's fresh pages come zeroed from the system,
// without a pass of our own over them.
template <typename T>
MallocPtr<T> zeroed(size_t count) {
    return MallocPtr<T>(static_cast<T*>(std::calloc(count, sizeof(T))));
}

}  // namespace

bool OutlierSum::size(int width, int height) {
    size_t bytes = 0;
    if (!imageBytes(width, height, int64_t(bytesPerPixel(weighted_)), &bytes)) return false;
    const size_t pixels = size_t(width) * size_t(height), blocksPerRow = (size_t(width) + 3) / 4;
    MallocPtr<float> sums = zeroed<float>(4 * pixels);
    MallocPtr<Stats4> stats = sums ? zeroed<Stats4>(blocksPerRow * size_t(height)) : nullptr;
    MallocPtr<Kept> kept = stats ? zeroed<Kept>(pixels) : nullptr;
    MallocPtr<Weights> weights = kept && weighted_ ? zeroed<Weights>(pixels) : nullptr;
    if (!kept || (weighted_ && !weights)) return false;
    sums_ = std::move(sums);
    stats_ = std::move(stats);
    kept_ = std::move(kept);
    weights_ = std::move(weights);
    width_ = width;
    height_ = height;
    blocksPerRow_ = blocksPerRow;
    return true;
}

namespace {

// One sample of one pixel, with everything a sample can meet; false when it is not finite.
inline bool addOne(Pixel& p, Kept& kept, Weights* pw, const float* c, float l, float w) {
    if (l >= p.lowBound && l <= p.highBound && p.count >= uint32_t(kKept)) {
        toMiddle(p, pw, c, l, w);
        return true;
    }
    if (!(std::fabs(l) <= std::numeric_limits<float>::max())) return false;
    addExtreme(p, kept, pw, c, l, w);
    return true;
}

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

inline F4 loadF4(const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline I4 loadI4(const int32_t* p) {
    I4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline bool allSet(I4 m) {
    m &= __builtin_shufflevector(m, m, 2, 3, 0, 1);
    m &= __builtin_shufflevector(m, m, 1, 0, 3, 2);
    return m[0] == -1;
}

// Lane `k` of m in every lane.
template <int k>
inline I4 broadcast(I4 m) {
    return __builtin_shufflevector(m, m, k, k, k, k);
}

}  // namespace

void OutlierSum::add(const CompactImage* images, const double* weights, int count) {
    if (count <= 0) return;
    std::vector<float> imageWeights(size_t(count), 1.0f);
    if (weights)
        for (int j = 0; j < count; ++j) imageWeights[size_t(j)] = float(weights[j]);
    std::atomic<uint64_t> samples{0}, nonFinite{0};
    inBands(size_t(height_), size_t(width_), threads_, [&](size_t begin, size_t end) {
        // Each image's pixels of one chunk of a row, then the pixels take them in order.
        std::vector<float> converted(4 * size_t(kChunk) * size_t(count));
        uint64_t bandSamples = 0, bandNonFinite = 0;
        auto rgbaOf = [&](int j) { return converted.data() + 4 * size_t(kChunk) * size_t(j); };
        // Pixel x of the row, every image through the paths for one pixel.
        auto onePixel = [&](size_t x, size_t y, int32_t i) {
            Pixel p = pixel(x, y);
            Kept& kept = kept_.get()[y * size_t(width_) + x];
            Weights* pw = weights_ ? weights_.get() + y * size_t(width_) + x : nullptr;
            for (int j = 0; j < count; ++j) {
                const float* c = rgbaOf(j) + 4 * i;
                if (!addOne(p, kept, pw, c, judgedLuminance(c), imageWeights[size_t(j)])) ++bandNonFinite;
            }
            setPixel(x, y, p);
        };
        for (size_t y = begin; y < end; ++y) {
            for (int32_t x0 = 0; x0 < width_; x0 += kChunk) {
                const int32_t n = width_ - x0 < kChunk ? width_ - x0 : kChunk;
                // The kept samples are touched here and there, too sparsely for the processor to
                // see a stream: ask for the chunk's while its pixels are converted.
                const char* keptBytes =
                    reinterpret_cast<const char*>(kept_.get() + y * size_t(width_) + size_t(x0));
                for (size_t at = 0; at < size_t(n) * sizeof(Kept); at += 64)
                    __builtin_prefetch(keptBytes + at);
                for (int j = 0; j < count; ++j) compactRowToFloat(images[j], int32_t(y), x0, n, rgbaOf(j));
                bandSamples += uint64_t(n) * uint64_t(count);
                int32_t i = 0;
                // Four pixels at a time while every one of them takes the image's sample into
                // the middle; otherwise, and with weights, pixel by pixel.
                for (; !weights_ && i + 4 <= n; i += 4) {
                    const size_t x = size_t(x0 + i);
                    Stats4& st = stats_.get()[y * blocksPerRow_ + x / 4];
                    float* sum = sums_.get() + 4 * (y * size_t(width_) + x);
                    F4 s1 = loadF4(st.s1), s2 = loadF4(st.s2), shift = loadF4(st.shift);
                    F4 low = loadF4(st.lowBound), high = loadF4(st.highBound);
                    I4 n4 = loadI4(st.count);
                    F4 sum0 = loadF4(sum), sum1 = loadF4(sum + 4), sum2 = loadF4(sum + 8),
                       sum3 = loadF4(sum + 12);
                    for (int j = 0; j < count; ++j) {
                        const float* c = rgbaOf(j) + 4 * i;
                        const F4 c0 = loadF4(c), c1 = loadF4(c + 4), c2 = loadF4(c + 8), c3 = loadF4(c + 12);
                        // Four pixels' channels to four channels' pixels.
                        const F4 t0 = __builtin_shufflevector(c0, c1, 0, 4, 1, 5);
                        const F4 t1 = __builtin_shufflevector(c2, c3, 0, 4, 1, 5);
                        const F4 t2 = __builtin_shufflevector(c0, c1, 2, 6, 3, 7);
                        const F4 t3 = __builtin_shufflevector(c2, c3, 2, 6, 3, 7);
                        const F4 r = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
                        const F4 g = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
                        const F4 b = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
                        const F4 a = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
                        // judgedLuminance, four at a time.
                        const F4 l = 0.2126f * r + 0.7152f * g + 0.0722f * b +
                                     (r * 0.0f + g * 0.0f + b * 0.0f + a * 0.0f);
                        // The pixels whose sample joins the middle take it here, the others below.
                        const I4 middle = (l >= low) & (l <= high) & (n4 >= kKept);
                        shift = (middle & (n4 == kKept)) ? l : shift;
                        const F4 d = middle ? l - shift : F4{};
                        s1 += d;
                        s2 += d * d;
                        n4 -= middle;
                        sum0 += (broadcast<0>(middle) ? c0 : F4{});
                        sum1 += (broadcast<1>(middle) ? c1 : F4{});
                        sum2 += (broadcast<2>(middle) ? c2 : F4{});
                        sum3 += (broadcast<3>(middle) ? c3 : F4{});
                        if (allSet(middle)) continue;
                        // A pixel meets an extreme or a sample that is not finite.
                        std::memcpy(st.s1, &s1, sizeof s1);
                        std::memcpy(st.s2, &s2, sizeof s2);
                        std::memcpy(st.shift, &shift, sizeof shift);
                        std::memcpy(st.count, &n4, sizeof n4);
                        std::memcpy(sum, &sum0, sizeof sum0);
                        std::memcpy(sum + 4, &sum1, sizeof sum1);
                        std::memcpy(sum + 8, &sum2, sizeof sum2);
                        std::memcpy(sum + 12, &sum3, sizeof sum3);
                        for (int32_t lane = 0; lane < 4; ++lane) {
                            if (middle[lane]) continue;
                            const size_t at = y * size_t(width_) + x + size_t(lane);
                            Pixel p = pixel(x + size_t(lane), y);
                            if (!addOne(p, kept_.get()[at], nullptr, c + 4 * lane, l[lane], 1.0f))
                                ++bandNonFinite;
                            setPixel(x + size_t(lane), y, p);
                        }
                        s1 = loadF4(st.s1), s2 = loadF4(st.s2), shift = loadF4(st.shift);
                        low = loadF4(st.lowBound), high = loadF4(st.highBound);
                        n4 = loadI4(st.count);
                        sum0 = loadF4(sum), sum1 = loadF4(sum + 4), sum2 = loadF4(sum + 8),
                        sum3 = loadF4(sum + 12);
                    }
                    std::memcpy(st.s1, &s1, sizeof s1);
                    std::memcpy(st.s2, &s2, sizeof s2);
                    std::memcpy(st.shift, &shift, sizeof shift);
                    std::memcpy(st.count, &n4, sizeof n4);
                    std::memcpy(sum, &sum0, sizeof sum0);
                    std::memcpy(sum + 4, &sum1, sizeof sum1);
                    std::memcpy(sum + 8, &sum2, sizeof sum2);
                    std::memcpy(sum + 12, &sum3, sizeof sum3);
                }
                for (; i < n; ++i) onePixel(size_t(x0 + i), y, i);
            }
        }
        samples += bandSamples - bandNonFinite;
        nonFinite += bandNonFinite;
    });
    samples_ += samples;
    nonFinite_ += nonFinite;
}

void OutlierSum::resolve(float* out, double totalWeight, bool swapRedBlue) {
    std::atomic<uint64_t> leftOut{0};
    inBands(size_t(height_), size_t(width_), threads_, [&](size_t begin, size_t end) {
        uint64_t bandLeftOut = 0;
        for (size_t y = begin; y < end; ++y)
            for (size_t x = 0; x < size_t(width_); ++x) {
                const size_t i = y * size_t(width_) + x;
                const Pixel p = pixel(x, y);
                const Kept& kept = kept_.get()[i];
                const Weights* pw = weights_ ? weights_.get() + i : nullptr;
                bool rejected[kKept] = {};
                bandLeftOut += uint64_t(judge(p, kept, k_, rejected));
                const uint32_t keptCount = p.count < uint32_t(kKept) ? p.count : uint32_t(kKept);
                const bool middle = p.count > uint32_t(kKept);
                double sum[4], weight = pw ? double(pw->middle) : double(p.count - keptCount);
                for (int c = 0; c < 4; ++c) sum[c] = middle ? p.sum[c] : 0.0;
                for (uint32_t s = 0; s < keptCount; ++s) {
                    if (rejected[s]) continue;
                    const float w = pw ? pw->kept[s] : 1.0f;
                    for (int c = 0; c < 4; ++c)
                        sum[c] += pw ? double(kept.colour[s][c] * w) : double(kept.colour[s][c]);
                    weight += w;
                }
                float* o = out + 4 * i;
                const double scale = weight > 0.0 ? totalWeight / weight : 0.0;
                for (int c = 0; c < 4; ++c) o[c] = float(sum[c] * scale);
                if (swapRedBlue) std::swap(o[0], o[2]);
            }
        leftOut += bandLeftOut;
    });
    leftOut_ = leftOut;
}

}  // namespace tvx::tool
