#include "tool/outliers.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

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

bool finite(const float* c) {
    return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) && std::isfinite(c[3]);
}

}  // namespace

float sampleLuminance(const float* rgba) {
    const double y = 0.2126 * double(rgba[0]) + 0.7152 * double(rgba[1]) + 0.0722 * double(rgba[2]);
    const double most = std::numeric_limits<float>::max();
    return float(y > most ? most : y < -most ? -most : y);
}

// The state of one pixel. Once kKept samples have come, the kept ones are the kMaxLow darkest
// (first) and the kMaxHigh brightest, in ascending luminance; of equal luminance the earlier
// input counts as the more extreme (the first on the low side, the last on the high side).
// The others, the middle, are only summed: their luminances less `shift` (the first of them), so
// that the spread is not lost in the rounding of large sums.
struct OutlierSum::Pixel {
    float sum[4];  // the middle's colours (times their weights)
    double s1;     // the middle's luminances less shift
    double s2;     // their squares
    float shift;
    float lowBound;   // the brightest low sample's luminance: a darker sample takes its place
    float highBound;  // the darkest high sample's luminance: a brighter sample takes its place
    uint32_t middle;  // samples in the middle
    uint32_t kept;    // samples kept, up to kKept
    float keptColour[kKept][4];
};

// With -weighted: the middle's weight and each kept sample's.
struct OutlierSum::Weights {
    float middle;
    float kept[kKept];
};

namespace {

using Pixel = OutlierSum::Pixel;
using Weights = OutlierSum::Weights;

void toMiddle(Pixel& p, Weights* pw, const float* c, float luminance, float w) {
    if (p.middle == 0) p.shift = luminance;
    const double d = double(luminance) - double(p.shift);
    p.s1 += d;
    p.s2 += d * d;
    ++p.middle;
    if (!pw) {
        for (int k = 0; k < 4; ++k) p.sum[k] += c[k];
        return;
    }
    for (int k = 0; k < 4; ++k) p.sum[k] += c[k] * w;
    pw->middle += w;
}

void setBounds(Pixel& p) {
    p.lowBound = sampleLuminance(p.keptColour[kMaxLow - 1]);
    p.highBound = sampleLuminance(p.keptColour[kMaxLow]);
}

void place(Pixel& p, Weights* pw, int i, const float* c, float w) {
    std::memcpy(p.keptColour[i], c, 4 * sizeof(float));
    if (pw) pw->kept[i] = w;
}

void move(Pixel& p, Weights* pw, int from, int to) {
    std::memcpy(p.keptColour[to], p.keptColour[from], 4 * sizeof(float));
    if (pw) pw->kept[to] = pw->kept[from];
}

void addSample(Pixel& p, Weights* pw, const float* c, float w) {
    const float luminance = sampleLuminance(c);
    if (p.kept < uint32_t(kKept)) {
        // Still filling: an insertion sort, after the samples of equal luminance.
        int i = int(p.kept);
        while (i > 0 && sampleLuminance(p.keptColour[i - 1]) > luminance) {
            move(p, pw, i - 1, i);
            --i;
        }
        place(p, pw, i, c, w);
        if (++p.kept < uint32_t(kKept)) return;
        // Of equal luminance the earlier sample is the more extreme, on either side: the high
        // side has its extreme last, so its runs of equals turn round.
        for (int begin = kMaxLow; begin < kKept;) {
            const float level = sampleLuminance(p.keptColour[begin]);
            int end = begin + 1;
            while (end < kKept && sampleLuminance(p.keptColour[end]) == level) ++end;
            for (int a = begin, b = end - 1; a < b; ++a, --b) {
                float colour[4];
                std::memcpy(colour, p.keptColour[a], sizeof colour);
                const float weight = pw ? pw->kept[a] : 1.0f;
                move(p, pw, b, a);
                place(p, pw, b, colour, weight);
            }
            begin = end;
        }
        setBounds(p);
        return;
    }
    if (!(luminance > p.highBound) && !(luminance < p.lowBound)) {
        toMiddle(p, pw, c, luminance, w);
        return;
    }
    // A new extreme takes the place of the least extreme kept sample on its side, which joins the
    // middle.
    const int out = luminance > p.highBound ? kMaxLow : kMaxLow - 1;
    float evicted[4];
    std::memcpy(evicted, p.keptColour[out], sizeof evicted);
    const float evictedWeight = pw ? pw->kept[out] : 1.0f;
    int i = out;
    if (luminance > p.highBound) {
        while (i + 1 < kKept && sampleLuminance(p.keptColour[i + 1]) < luminance) {
            move(p, pw, i + 1, i);
            ++i;
        }
    } else {
        while (i > 0 && sampleLuminance(p.keptColour[i - 1]) > luminance) {
            move(p, pw, i - 1, i);
            --i;
        }
    }
    place(p, pw, i, c, w);
    setBounds(p);
    toMiddle(p, pw, evicted, sampleLuminance(evicted), evictedWeight);
}

// How far kept sample `c` lies from the mean of the other samples still in, in their standard
// deviations (infinite when they do not spread and it differs).
double deviations(const Pixel& p, const bool* out, uint32_t remaining, int c) {
    const double shift = p.shift;
    double s1 = p.s1, s2 = p.s2;
    for (int i = 0; i < kKept; ++i) {
        if (i == c || out[i]) continue;
        const double d = double(sampleLuminance(p.keptColour[i])) - shift;
        s1 += d;
        s2 += d * d;
    }
    const double n = double(remaining - 1);
    const double mean = shift + s1 / n;
    const double variance = std::fmax(0.0, (s2 - s1 * s1 / n) / (n - 1.0));
    const double distance = std::fabs(double(sampleLuminance(p.keptColour[c])) - mean);
    if (distance == 0.0) return 0.0;
    const double sd = std::sqrt(variance);
    return sd > 0.0 ? distance / sd : std::numeric_limits<double>::infinity();
}

// Leaves out the pixel's outliers, most extreme first; returns how many.
int judge(const Pixel& p, double k, bool* out) {
    uint32_t remaining = p.middle + p.kept;
    int high = kKept - 1, low = 0;  // the next candidates
    int leftOut = 0;
    while (remaining >= uint32_t(kMinSamples)) {
        const double zHigh = high >= kMaxLow ? deviations(p, out, remaining, high) : -1.0;
        const double zLow = low < kMaxLow ? deviations(p, out, remaining, low) : -1.0;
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
    return sizeof(Pixel) + (weighted ? sizeof(Weights) : 0);
}

bool OutlierSum::size(int width, int height) {
    size_t bytes = 0, weightBytes = 0;
    if (!imageBytes(width, height, sizeof(Pixel), &bytes)) return false;
    if (weighted_ && !imageBytes(width, height, sizeof(Weights), &weightBytes)) return false;
    // Zero bytes are an empty state; calloc leaves untouched pages to the system.
    MallocPtr<Pixel> pixels(static_cast<Pixel*>(std::calloc(bytes / sizeof(Pixel), sizeof(Pixel))));
    if (!pixels) return false;
    MallocPtr<Weights> weights;
    if (weighted_) {
        weights.reset(static_cast<Weights*>(std::calloc(weightBytes / sizeof(Weights), sizeof(Weights))));
        if (!weights) return false;
    }
    pixels_ = std::move(pixels);
    weights_ = std::move(weights);
    width_ = width;
    height_ = height;
    return true;
}

void OutlierSum::add(const CompactImage* images, const double* weights, int count) {
    if (count == 0) return;
    std::atomic<uint64_t> samples{0}, nonFinite{0};
    inBands(size_t(height_), size_t(width_), threads_, [&](size_t begin, size_t end) {
        alignas(64) float converted[4 * kChunk];
        uint64_t bandSamples = 0, bandNonFinite = 0;
        for (size_t y = begin; y < end; ++y) {
            for (int32_t x = 0; x < width_; x += kChunk) {
                const int32_t n = width_ - x < kChunk ? width_ - x : kChunk;
                const size_t first = y * size_t(width_) + size_t(x);
                Pixel* p = pixels_.get() + first;
                Weights* pw = weights_ ? weights_.get() + first : nullptr;
                for (int j = 0; j < count; ++j) {
                    compactRowToFloat(images[j], int32_t(y), x, n, converted);
                    const float w = weights ? float(weights[j]) : 1.0f;
                    for (int32_t i = 0; i < n; ++i) {
                        const float* c = converted + 4 * i;
                        if (!finite(c)) {
                            ++bandNonFinite;
                            continue;
                        }
                        addSample(p[i], pw ? pw + i : nullptr, c, w);
                    }
                    bandSamples += uint64_t(n);
                }
            }
        }
        samples += bandSamples - bandNonFinite;
        nonFinite += bandNonFinite;
    });
    samples_ += samples;
    nonFinite_ += nonFinite;
}

void OutlierSum::resolve(float* out, double totalWeight, bool swapRedBlue) {
    const size_t count = size_t(width_) * size_t(height_);
    std::atomic<uint64_t> leftOut{0};
    inBands(count, 1, threads_, [&](size_t begin, size_t end) {
        uint64_t bandLeftOut = 0;
        for (size_t i = begin; i < end; ++i) {
            const Pixel& p = pixels_.get()[i];
            const Weights* pw = weights_ ? weights_.get() + i : nullptr;
            bool rejected[kKept] = {};
            bandLeftOut += uint64_t(judge(p, k_, rejected));
            double sum[4], weight = pw ? double(pw->middle) : double(p.middle);
            for (int c = 0; c < 4; ++c) sum[c] = p.sum[c];
            for (uint32_t s = 0; s < p.kept; ++s) {
                if (rejected[s]) continue;
                const float w = pw ? pw->kept[s] : 1.0f;
                for (int c = 0; c < 4; ++c)
                    sum[c] += pw ? double(p.keptColour[s][c] * w) : p.keptColour[s][c];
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
