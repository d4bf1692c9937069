// OutlierSum's vector steps bit for bit against the same sum taken one sample at a time: each
// pixel a plain record, each sample through the rule's steps in input order, in the float and
// double arithmetic the sum must keep. Whatever layout, batching, vector width or thread count
// OutlierSum uses, its floats and counts must be these. (The -weighted steps, in double precision,
// are held against the rule itself in outliers_test.cpp.)
#include "tool/outliers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "image/pixels.h"
#include "image/samples.h"

namespace {

using tvx::CompactImage;
using tvx::CompactLayout;
using tvx::Kernel;
using tvx::tool::kMaxHigh;
using tvx::tool::kMaxLow;
using tvx::tool::kMinSamples;
using tvx::tool::OutlierSum;

constexpr int kKept = kMaxHigh + kMaxLow;

// ---- The sum one sample at a time -------------------------------------------------------------

// The luminance a sample is judged by, made not-a-number by a channel that is not finite.
float judgedLuminance(const float* c) {
    return tvx::tool::sampleLuminance(c) + (c[0] * 0.0f + c[1] * 0.0f + c[2] * 0.0f + c[3] * 0.0f);
}

// One pixel: the kept samples in ascending luminance (the darkest kMaxLow first; of equals the
// more extreme one outward), and sums of the others, their luminances less the first one's.
struct Pixel {
    float sum[4] = {};
    float s1 = 0, s2 = 0, shift = 0;
    uint32_t count = 0;
    float colour[kKept][4] = {};
    float luminance[kKept] = {};

    float lowBound() const { return luminance[kMaxLow - 1]; }
    float highBound() const { return luminance[kMaxLow]; }

    void toMiddle(const float* c, float l) {
        if (count == uint32_t(kKept)) shift = l;
        const float d = l - shift;
        s1 += d;
        s2 += d * d;
        ++count;
        for (int k = 0; k < 4; ++k) sum[k] += c[k];
    }
    void place(int i, const float* c, float l) {
        std::memcpy(colour[i], c, sizeof colour[i]);
        luminance[i] = l;
    }
    void move(int from, int to) { place(to, colour[from], luminance[from]); }

    // False for a sample that is not finite (left out).
    bool add(const float* c) {
        const float l = judgedLuminance(c);
        if (count >= uint32_t(kKept) && l >= lowBound() && l <= highBound()) {
            toMiddle(c, l);
            return true;
        }
        if (!(std::fabs(l) <= std::numeric_limits<float>::max())) return false;
        if (count < uint32_t(kKept)) {
            int i = int(count);
            for (; i > 0 && luminance[i - 1] > l; --i) move(i - 1, i);
            place(i, c, l);
            if (++count == uint32_t(kKept)) {
                // The high side's runs of equals turn round: its latest is its most extreme.
                for (int begin = kMaxLow; begin < kKept;) {
                    int end = begin + 1;
                    while (end < kKept && luminance[end] == luminance[begin]) ++end;
                    for (int a = begin, b = end - 1; a < b; ++a, --b) std::swap(colour[a], colour[b]);
                    begin = end;
                }
            }
            return true;
        }
        const bool high = l > highBound();
        const int out = high ? kMaxLow : kMaxLow - 1;
        float evicted[4];
        std::memcpy(evicted, colour[out], sizeof evicted);
        const float evictedLuminance = luminance[out];
        int i = out;
        if (high)
            for (; i + 1 < kKept && luminance[i + 1] < l; ++i) move(i + 1, i);
        else
            for (; i > 0 && luminance[i - 1] > l; --i) move(i - 1, i);
        place(i, c, l);
        toMiddle(evicted, evictedLuminance);
        return true;
    }

    double deviations(const bool* out, uint32_t remaining, int c) const {
        const bool middle = count > uint32_t(kKept);
        const double base = middle ? shift : 0.0;
        double t1 = middle ? s1 : 0.0, t2 = middle ? s2 : 0.0;
        for (int i = 0; i < kKept; ++i) {
            if (i == c || out[i]) continue;
            const double d = double(luminance[i]) - base;
            t1 += d;
            t2 += d * d;
        }
        const double n = double(remaining - 1);
        const double mean = base + t1 / n;
        const double variance = std::fmax(0.0, (t2 - t1 * t1 / n) / (n - 1.0));
        const double distance = std::fabs(double(luminance[c]) - mean);
        if (distance == 0.0) return 0.0;
        const double sd = std::sqrt(variance);
        return sd > 0.0 ? distance / sd : std::numeric_limits<double>::infinity();
    }

    // Four floats: the kept samples' sum scaled to totalWeight; returns how many were left out.
    int resolve(double k, double totalWeight, bool swapRedBlue, float* o) const {
        bool out[kKept] = {};
        uint32_t remaining = count;
        int high = kKept - 1, low = 0, leftOut = 0;
        while (remaining >= uint32_t(kMinSamples)) {
            const double zHigh = high >= kMaxLow ? deviations(out, remaining, high) : -1.0;
            const double zLow = low < kMaxLow ? deviations(out, remaining, low) : -1.0;
            const bool takeHigh = zHigh >= zLow;
            if (!((takeHigh ? zHigh : zLow) > k)) break;
            out[takeHigh ? high-- : low++] = true;
            --remaining;
            ++leftOut;
        }
        const uint32_t keptCount = std::min(count, uint32_t(kKept));
        const bool middle = count > uint32_t(kKept);
        double total[4], w = double(count - keptCount);
        for (int c = 0; c < 4; ++c) total[c] = middle ? sum[c] : 0.0;
        for (uint32_t s = 0; s < keptCount; ++s) {
            if (out[s]) continue;
            for (int c = 0; c < 4; ++c) total[c] += double(colour[s][c]);
            w += 1.0;
        }
        const double scale = w > 0.0 ? totalWeight / w : 0.0;
        for (int c = 0; c < 4; ++c) o[c] = float(total[c] * scale);
        if (swapRedBlue) std::swap(o[0], o[2]);
        return leftOut;
    }
};

struct Outcome {
    std::vector<float> out;
    uint64_t samples = 0, leftOut = 0, nonFinite = 0;
};

Outcome oneAtATime(const std::vector<CompactImage>& images, double k, bool swapRedBlue) {
    const int width = images[0].width, height = images[0].height;
    std::vector<Pixel> pixels(size_t(width) * size_t(height));
    Outcome r;
    std::vector<float> row(4 * size_t(width));
    const double total = double(images.size());
    for (size_t j = 0; j < images.size(); ++j) {
        for (int y = 0; y < height; ++y) {
            tvx::compactRowToFloat(images[j], y, 0, width, row.data());
            for (int x = 0; x < width; ++x) {
                if (pixels[size_t(y) * size_t(width) + size_t(x)].add(row.data() + 4 * x))
                    ++r.samples;
                else
                    ++r.nonFinite;
            }
        }
    }
    r.out.resize(4 * pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i)
        r.leftOut += uint64_t(pixels[i].resolve(k, total, swapRedBlue, r.out.data() + 4 * i));
    return r;
}

// ---- Fixtures ---------------------------------------------------------------------------------

// What the samples of a fixture are like.
enum class Kind {
    Noise,     // every brightness, a few fireflies and dark drop-outs
    Ties,      // a few levels, so that many samples share a luminance (and differ in colour)
    Specials,  // NaN, infinities, zeros of both signs, subnormals, negatives, luminances past float
    Layouts,   // Radiance, 8-bit and float images mixed
    Level,     // levels far above their spread, lost in rounding but for the shift of the sums
    Radiance,  // Radiance pixels: exponents from 0 through the subnormal scales to the largest,
               // mantissas of a few values (ties) or any
};

// Images the test owns; CompactImages point into them.
struct Images {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<CompactImage> compact;
};

float noiseSample(std::mt19937& random, float level, int channel) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    if (channel == 3) return 1.0f;
    return std::max(0.0f, level * (0.75f + 0.5f * unit(random)));
}

// Images from `floatFrom` on are float images with special values, whatever the kind.
Images makeImages(Kind kind, int width, int height, int count, uint32_t seed, int floatFrom) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const size_t pixels = size_t(width) * size_t(height);
    // Each pixel's own brightness, from 0.01 to 100, so that sums of every magnitude occur.
    std::vector<float> level(pixels);
    for (float& l : level) l = std::pow(10.0f, 4 * unit(random) - 2);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float specials[] = {nan, inf, -inf, 0.0f, -0.0f, 1e-40f, -1e-40f, -0.5f, 3e38f, 1e30f};
    Images images;
    for (int j = 0; j < count; ++j) {
        CompactLayout layout = kind == Kind::Radiance ? CompactLayout::RgbePlanar : CompactLayout::Float;
        if (kind == Kind::Layouts) {
            const CompactLayout layouts[] = {CompactLayout::RgbePlanar, CompactLayout::Float,
                                             CompactLayout::Rgb8, CompactLayout::Gray8, CompactLayout::Rgba8};
            layout = layouts[random() % 5];
        }
        if (j >= floatFrom) layout = CompactLayout::Float;
        std::vector<uint8_t> bytes(pixels * tvx::compactPixelBytes(layout));
        if (layout == CompactLayout::Float) {
            std::vector<float> rgba(4 * pixels);
            for (size_t i = 0; i < pixels; ++i) {
                float* c = rgba.data() + 4 * i;
                const float u = unit(random);
                for (int ch = 0; ch < 4; ++ch) c[ch] = noiseSample(random, level[i], ch);
                if (kind == Kind::Level) {
                    c[0] = c[1] = c[2] = 1e6f * level[i] + unit(random);
                } else if (kind == Kind::Ties) {
                    const float levels[] = {0.25f, 0.5f, 0.5f, 0.75f, 0.75f, 0.75f, 100.0f};
                    const float v = levels[random() % 7];
                    // Equal greys with alphas of their own: which one is kept shows in the alpha.
                    c[0] = c[1] = c[2] = v;
                    c[3] = float(random() % 4) * 0.25f;
                } else if (u < 0.05f) {
                    c[0] = c[1] = c[2] = level[i] * (5 + 200 * unit(random));
                } else if (u > 0.97f) {
                    c[0] = c[1] = c[2] = 0.0f;
                }
                if ((kind == Kind::Specials || j >= floatFrom) && unit(random) < 0.08f)
                    c[random() % 4] = specials[random() % (sizeof specials / sizeof specials[0])];
            }
            std::memcpy(bytes.data(), rgba.data(), bytes.size());
        } else if (layout == CompactLayout::RgbePlanar && kind == Kind::Radiance) {
            const uint8_t exponents[] = {0, 1, 5, 9, 10, 100, 255};
            const uint8_t mantissas[] = {0, 1, 128, 200, 255};
            for (size_t i = 0; i < bytes.size(); ++i) {
                const bool exponent = (i / size_t(width)) % 4 == 3;
                const uint32_t u = random() % 64;
                if (exponent)
                    bytes[i] = u < 7 ? exponents[u] : uint8_t(128 + u % 3);
                else
                    bytes[i] = u < 40 ? mantissas[u % 5] : uint8_t(random());
            }
        } else if (layout == CompactLayout::RgbePlanar) {
            // Each row: its red, green and blue mantissas, then its exponents.
            for (size_t i = 0; i < bytes.size(); ++i) {
                const bool exponent = (i / size_t(width)) % 4 == 3;
                bytes[i] = exponent ? uint8_t(120 + random() % 16) : uint8_t(random());
            }
        } else {
            for (uint8_t& b : bytes) b = uint8_t(random() % 8 == 0 ? 255 : 100 + random() % 40);
        }
        images.bytes.push_back(std::move(bytes));
        images.compact.push_back({layout, width, height, images.bytes.back().data()});
    }
    return images;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b, std::string* where) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            *where = "pixel " + std::to_string(i / 4) + " channel " + std::to_string(i % 4) + ": " +
                     std::to_string(a[i]) + " against " + std::to_string(b[i]) + " one at a time";
            return false;
        }
    }
    return true;
}

TEST(OutliersExact, SameBitsAsOneSampleAtATime) {
    struct Case {
        const char* name;
        Kind kind;
        int width, height, inputs;
        double k;
        std::vector<int> threads;
        std::vector<int> batches;
        int floatFrom = 1 << 30;
    };
    // Widths on both sides of a vector's width, a tail of one pixel, rows cut into bands for
    // several threads; from too few samples to judge to more than a pixel keeps.
    const Case cases[] = {
        {"one pixel, 70 inputs", Kind::Noise, 1, 1, 70, 3, {1}, {1, 7}},
        {"a row of 7", Kind::Noise, 7, 2, 40, 3, {1}, {1, 3}},
        {"a row of 9", Kind::Noise, 9, 3, 40, 2, {1}, {2, 64}},
        {"three inputs, none judged", Kind::Noise, 17, 4, 3, 2, {1}, {1, 3}},
        {"five inputs", Kind::Noise, 17, 4, 5, 2, {1}, {1, 2, 5}},
        {"noise, K 3", Kind::Noise, 61, 13, 64, 3, {1, 2}, {1, 4, 9}},
        {"noise, K 5", Kind::Noise, 64, 8, 64, 5, {1}, {2, 16}},
        {"ties", Kind::Ties, 37, 9, 48, 2, {1}, {1, 5}},
        {"specials", Kind::Specials, 45, 7, 50, 2.5, {1}, {1, 4, 50}},
        {"layouts mixed", Kind::Layouts, 23, 11, 40, 2, {1}, {1, 6}},
        {"levels far above their spread", Kind::Level, 31, 7, 32, 2, {1}, {1, 3}},
        {"Radiance", Kind::Radiance, 43, 9, 48, 2, {1, 2}, {1, 4}},
        {"Radiance, then float while filling", Kind::Radiance, 19, 6, 30, 2, {1}, {1, 2}, 2},
        {"Radiance, then float", Kind::Radiance, 19, 6, 30, 2, {1}, {1, 3}, 13},
        {"bands of rows", Kind::Noise, 515, 300, 24, 3, {1, 2, 3}, {1, 5}},
        {"bands of rows, specials", Kind::Specials, 300, 450, 12, 3, {2, 3}, {4}},
    };
    // Eight lanes where the processor has AVX2, four on every x86 processor.
    std::vector<Kernel> kernels{Kernel::Sse2};
    if (tvx::hasKernel(Kernel::Avx2)) kernels.push_back(Kernel::Avx2);
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Images images = makeImages(c.kind, c.width, c.height, c.inputs, seed++, c.floatFrom);
        const double total = c.inputs;
        for (bool swap : {false, true}) {
            const Outcome want = oneAtATime(images.compact, c.k, swap);
            if (c.inputs >= kMinSamples && c.kind != Kind::Layouts) {
                EXPECT_GT(want.leftOut, 0u);
            }
            for (int threads : c.threads) {
                for (int batch : c.batches) {
                    for (const Kernel kernel : kernels) {
                        SCOPED_TRACE(std::to_string(threads) + " threads, batches of " +
                                     std::to_string(batch) + (swap ? ", red and blue exchanged" : "") +
                                     (kernel == Kernel::Avx2 ? ", AVX2" : ", SSE2"));
                        OutlierSum sum(c.k, false, threads, kernel);
                        ASSERT_TRUE(sum.size(c.width, c.height));
                        for (int j = 0; j < c.inputs; j += batch)
                            sum.add(images.compact.data() + j, nullptr, std::min(batch, c.inputs - j));
                        std::vector<float> out(want.out.size());
                        sum.resolve(out.data(), total, swap);
                        std::string where;
                        EXPECT_TRUE(sameBits(want.out, out, &where)) << where;
                        EXPECT_EQ(want.samples, sum.samples());
                        EXPECT_EQ(want.leftOut, sum.leftOut());
                        EXPECT_EQ(want.nonFinite, sum.nonFinite());
                    }
                }
            }
        }
    }
}

}  // namespace
