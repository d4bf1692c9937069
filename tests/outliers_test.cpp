// The sum that leaves out outliers: small fixtures whose answers are known by hand, and random
// pixels against a reference that holds every sample and follows the rule literally.
#include "tool/outliers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "image/pixels.h"
#include "image/samples.h"

namespace {

using tvx::CompactImage;
using tvx::CompactLayout;
using tvx::tool::OutlierSum;

using Sample = std::array<float, 4>;

Sample grey(float v) {
    return {v, v, v, 1.0f};
}

// Images of one pixel row each, as Float compact images over vectors the caller keeps.
struct Stack {
    int width = 0;
    std::vector<std::vector<float>> rgba;  // one per image

    std::vector<CompactImage> images() {
        std::vector<CompactImage> out;
        for (auto& image : rgba) out.push_back({CompactLayout::Float, width, 1, image.data()});
        return out;
    }
};

// Each pixel's samples in input order: columns of the images.
Stack stackOf(const std::vector<std::vector<Sample>>& pixels) {
    Stack s;
    s.width = int(pixels.size());
    size_t inputs = 0;
    for (const auto& p : pixels) inputs = std::max(inputs, p.size());
    s.rgba.assign(inputs, std::vector<float>(4 * pixels.size(), 0.0f));
    for (size_t x = 0; x < pixels.size(); ++x)
        for (size_t j = 0; j < inputs; ++j)
            for (int c = 0; c < 4; ++c) s.rgba[j][4 * x + c] = pixels[x][j][c];
    return s;
}

struct Result {
    std::vector<Sample> average;
    uint64_t samples = 0, leftOut = 0, nonFinite = 0;
};

Result run(Stack& stack, double k, int threads = 1, const std::vector<double>& weights = {},
           int imagesPerAdd = 3) {
    OutlierSum sum(k, !weights.empty(), threads);
    const int height = 1;
    EXPECT_TRUE(sum.size(stack.width, height));
    std::vector<CompactImage> images = stack.images();
    double total = 0;
    for (size_t j = 0; j < images.size(); j += size_t(imagesPerAdd)) {
        const int n = int(std::min(images.size() - j, size_t(imagesPerAdd)));
        sum.add(images.data() + j, weights.empty() ? nullptr : weights.data() + j, n);
    }
    for (size_t j = 0; j < images.size(); ++j) total += weights.empty() ? 1.0 : weights[j];
    std::vector<float> out(4 * size_t(stack.width));
    sum.resolve(out.data(), total, false);
    Result r;
    for (int x = 0; x < stack.width; ++x) {
        Sample a;
        for (int c = 0; c < 4; ++c) a[c] = float(out[4 * x + c] / total);
        r.average.push_back(a);
    }
    r.samples = sum.samples();
    r.leftOut = sum.leftOut();
    r.nonFinite = sum.nonFinite();
    return r;
}

// Greys spread evenly about 0.5: 0.4, 0.5, 0.6, 0.4, ... (mean 0.5 for a multiple of three).
std::vector<Sample> noise(int n, float centre = 0.5f, float step = 0.1f) {
    std::vector<Sample> s;
    for (int i = 0; i < n; ++i) s.push_back(grey(centre + step * float(i % 3 - 1)));
    return s;
}

// `more` inserted in the middle of `s`.
std::vector<Sample> with(std::vector<Sample> s, std::vector<Sample> more) {
    s.insert(s.begin() + long(s.size() / 2), more.begin(), more.end());
    return s;
}

// The rule followed literally, on every sample of a pixel.
struct Reference {
    uint64_t leftOut = 0;
    Sample average{};
};

Reference judgeLiterally(const std::vector<Sample>& samples, double k) {
    std::vector<double> lum;
    for (const Sample& s : samples) lum.push_back(tvx::tool::sampleLuminance(s.data()));
    std::vector<bool> out(samples.size(), false);
    int high = 0, low = 0;
    size_t remaining = samples.size();
    auto deviations = [&](size_t c) {
        double mean = 0, m2 = 0;
        size_t n = 0;
        for (size_t i = 0; i < samples.size(); ++i)
            if (!out[i] && i != c) mean += lum[i], ++n;
        mean /= double(n);
        for (size_t i = 0; i < samples.size(); ++i)
            if (!out[i] && i != c) m2 += (lum[i] - mean) * (lum[i] - mean);
        const double sd = std::sqrt(m2 / double(n - 1)), d = std::fabs(lum[c] - mean);
        return d == 0 ? 0.0 : sd == 0 ? std::numeric_limits<double>::infinity() : d / sd;
    };
    while (remaining >= size_t(tvx::tool::kMinSamples)) {
        // The brightest and the darkest still in, the earlier of equals.
        size_t hi = samples.size(), lo = samples.size();
        for (size_t i = 0; i < samples.size(); ++i) {
            if (out[i]) continue;
            if (hi == samples.size() || lum[i] > lum[hi]) hi = i;
            if (lo == samples.size() || lum[i] < lum[lo]) lo = i;
        }
        const double zHigh = high < tvx::tool::kMaxHigh ? deviations(hi) : -1;
        const double zLow = low < tvx::tool::kMaxLow ? deviations(lo) : -1;
        const bool takeHigh = zHigh >= zLow;
        if (!((takeHigh ? zHigh : zLow) > k)) break;
        out[takeHigh ? hi : lo] = true;
        (takeHigh ? high : low)++;
        --remaining;
    }
    Reference r;
    r.leftOut = samples.size() - remaining;
    for (size_t i = 0; i < samples.size(); ++i)
        if (!out[i])
            for (int c = 0; c < 4; ++c) r.average[c] += float(double(samples[i][c]) / double(remaining));
    return r;
}

TEST(Outliers, FixturesWithKnownAnswers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        double k;
        uint64_t leftOut;
        Sample average;
        uint64_t nonFinite = 0;
    };
    // 21 of noise have mean 0.5 and standard deviation sqrt(0.14 / 20) = 0.084 (27 and 30: 0.083).
    const Case cases[] = {
        {"one firefly among 8, K 3", with(noise(6), {grey(100)}), 3, 1, grey(0.5f)},
        {"one firefly among 8, K 5", with(noise(6), {grey(100)}), 5, 1, grey(0.5f)},
        {"one firefly among 8, K 1000", with(noise(6), {grey(100)}), 1000, 1, grey(0.5f)},
        // 99.5 / 0.0894 = 1113 deviations of the other six.
        {"one firefly among 8, K 2000", with(noise(6), {grey(100)}), 2000, 0, grey((3 + 100) / 7.0f)},
        {"one firefly among 32, K 3", with(noise(30), {grey(20)}), 3, 1, grey(0.5f)},
        {"one firefly among 32, K 100", with(noise(30), {grey(20)}), 100, 1, grey(0.5f)},
        {"one firefly among 32, K 300", with(noise(30), {grey(20)}), 300, 0, grey((15 + 20) / 31.0f)},
        // The brighter one judged first, the other among its peers: about sqrt(30) deviations.
        {"two fireflies at one pixel, K 3", with(noise(30), {grey(100), grey(90)}), 3, 2, grey(0.5f)},
        {"two fireflies at one pixel, K 5", with(noise(30), {grey(100), grey(90)}), 5, 2, grey(0.5f)},
        {"two fireflies hide each other at K 8", with(noise(30), {grey(100), grey(90)}), 8, 0,
         grey((15 + 190) / 32.0f)},
        {"three fireflies: the bound above is 3", with(noise(30), {grey(100), grey(100), grey(100)}), 2.5, 3,
         grey(0.5f)},
        {"four fireflies: three left out at most", with(noise(60), {grey(9), grey(8), grey(7), grey(6)}), 3,
         3, grey((30 + 6) / 61.0f)},
        {"a low outlier", with(noise(30, 10.0f, 0.1f), {grey(0.0f)}), 3, 1, grey(10.0f)},
        {"one low outlier at most", with(noise(30, 10.0f, 0.1f), {grey(0.0f), grey(0.0f)}), 3, 1,
         grey(300 / 31.0f)},
        // Luminance 0.4967, among greys of 0.5 +- 0.1: a colour of its own, kept.
        {"a colour firefly of ordinary luminance",
         with(noise(30), {{2.0f, 0.1f, 0.0f, 1.0f}}),
         3,
         0,
         {(15 + 2.0f) / 31, (15 + 0.1f) / 31, 15 / 31.0f, 1.0f}},
        {"three samples are not judged", {grey(0.5f), grey(0.5f), grey(100)}, 3, 0, grey(101 / 3.0f)},
        {"four are, against three that do not spread",
         {grey(0.5f), grey(0.5f), grey(100), grey(0.5f)},
         3,
         1,
         grey(0.5f)},
        {"four, against three that spread",
         {grey(0.4f), grey(0.5f), grey(100), grey(0.6f)},
         3,
         1,
         grey(0.5f)},
        {"all samples equal", std::vector<Sample>(32, grey(0.7f)), 3, 0, grey(0.7f)},
        {"all equal but one, a little brighter", with(std::vector<Sample>(31, grey(0.7f)), {grey(0.71f)}),
         1000, 1, grey(0.7f)},
        // Of equal luminance the earlier input is judged first: the last of four stays.
        {"four equal fireflies, the last stays",
         with(noise(30), {{100, 100, 100, 0.25f},
                          {100, 100, 100, 0.5f},
                          {100, 100, 100, 0.75f},
                          {100, 100, 100, 0.125f}}),
         2.5,
         3,
         {115 / 31.0f, 115 / 31.0f, 115 / 31.0f, 30.125f / 31}},
        // The others do not spread at all: their spread must not come out of the rounding of sums
        // of squares near 2^48.
        {"a step above equals at a high level",
         with(std::vector<Sample>(31, grey(16777215)), {grey(16777216)}), 1000, 1, grey(16777215)},
        {"a NaN sample is left out and counted", with(noise(6), {{0.5f, nan, 0.5f, 1.0f}}), 3, 0, grey(0.5f),
         1},
        {"an infinite alpha too", with(noise(6), {{0.5f, 0.5f, 0.5f, inf}}), 3, 0, grey(0.5f), 1},
        {"a NaN does not count towards the minimum",
         {grey(0.5f), grey(0.5f), grey(100), grey(nan)},
         3,
         0,
         grey(101 / 3.0f),
         1},
        // The brightest and the darkest lie equally far out (the greys are symmetric about 5, and
        // exactly so in float: 10's luminance is twice 5's): the brightest is judged first. It
        // leaves out a 10 (1.55 deviations), then the other 10 (2.56), then a 0 (1.5); judged
        // first, a 0 would have left the 10s at 1.41 and so kept them.
        {"a tie between the sides goes to the bright one",
         {grey(0), grey(5), grey(10), grey(10), grey(5), grey(5), grey(0)},
         1.45,
         3,
         grey(3.75f)},
        // Both sides up to their bounds: once three are out above, the dark side is judged alone.
        {"three above and one below", with(noise(30), {grey(90), grey(100), grey(95), grey(-100)}), 3, 4,
         grey(0.5f)},
    };
    for (const Case& c : cases) {
        // Unweighted (the vector steps), and every weight 1 (the scalar steps of -weighted).
        for (bool weighted : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (weighted ? ", weighted" : ""));
            // The pixel twice, beside a pixel of noise that must come out as the rule has it alone.
            const std::vector<Sample> beside = noise(int(c.samples.size()));
            Stack stack = stackOf({c.samples, beside, c.samples});
            const Result r = run(
                stack, c.k, 1, weighted ? std::vector<double>(c.samples.size(), 1.0) : std::vector<double>{});
            const Reference plain = judgeLiterally(beside, c.k);
            EXPECT_EQ(2 * c.leftOut + plain.leftOut, r.leftOut);
            EXPECT_EQ(2 * c.nonFinite, r.nonFinite);
            EXPECT_EQ(3 * c.samples.size() - 2 * c.nonFinite, r.samples);
            for (int x : {0, 2})
                for (int ch = 0; ch < 4; ++ch)
                    EXPECT_NEAR(c.average[ch], r.average[x][ch],
                                1e-5f * std::max(1.0f, std::fabs(c.average[ch])))
                        << "channel " << ch;
            EXPECT_NEAR(plain.average[0], r.average[1][0], 1e-6);
        }
    }
}

TEST(Outliers, NoFiniteSampleGivesZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Stack stack = stackOf({{grey(nan), grey(nan)}});
    const Result r = run(stack, 3);
    EXPECT_EQ(0u, r.samples);
    EXPECT_EQ(2u, r.nonFinite);
    for (float v : r.average[0]) EXPECT_EQ(0.0f, v);
}

TEST(Outliers, WeightsCountInTheAverageNotInTheTest) {
    // Eight merged averages of 0.5 +- 0.1, one weighing 48; a firefly of weight 1.
    std::vector<Sample> samples = with(noise(9), {grey(50)});
    std::vector<double> weights(samples.size(), 1.0);
    weights[0] = 48;  // a 0.4
    Stack stack = stackOf({samples});
    const Result r = run(stack, 3, 1, weights);
    EXPECT_EQ(1u, r.leftOut);
    const double want = (48 * 0.4 + 2 * 0.4 + 3 * 0.5 + 3 * 0.6) / 56;
    EXPECT_NEAR(want, r.average[0][0], 1e-6);
}

TEST(Outliers, SameAsHoldingEverySample) {
    // Noisy pixels of every brightness, a few fireflies and dark drop-outs anywhere in the order.
    std::mt19937 random(21);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const int width = 400;
    std::vector<std::vector<Sample>> pixels(width);
    for (int x = 0; x < width; ++x) {
        const int n = 1 + x % 70;
        const float level = std::pow(10.0f, 4 * unit(random) - 2), spread = level * unit(random) * 0.5f;
        for (int j = 0; j < n; ++j) {
            Sample s;
            for (int c = 0; c < 3; ++c) s[c] = std::max(0.0f, level + spread * (unit(random) - 0.5f));
            s[3] = 1.0f;
            const float u = unit(random);
            if (u < 0.06f) s[0] = s[1] = s[2] = level * (5 + 200 * unit(random));
            if (u > 0.97f) s[0] = s[1] = s[2] = 0.0f;
            pixels[x].push_back(s);
        }
    }
    // Pixels with fewer inputs are padded with NaN, which are left out like absent samples.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<Sample>> padded = pixels;
    for (auto& p : padded) p.resize(70, grey(nan));
    for (double k : {2.0, 3.0, 4.0, 6.0}) {
        SCOPED_TRACE("K " + std::to_string(k));
        Stack stack = stackOf(padded);
        const Result r = run(stack, k);
        uint64_t leftOut = 0;
        for (int x = 0; x < width; ++x) {
            const Reference want = judgeLiterally(pixels[x], k);
            leftOut += want.leftOut;
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(want.average[c], r.average[x][c], 2e-5 * std::max(1.0f, want.average[c]))
                    << "pixel " << x << " channel " << c;
        }
        EXPECT_EQ(leftOut, r.leftOut);
        EXPECT_GT(r.leftOut, 0u);
    }
}

// ---- -weighted against the rule over every sample ---------------------------------------------

// The rule as the README states it, taken afresh on every finite sample of a pixel for each
// decision, in long double: the luminance of the linear values in float; the brightest still in and
// the darkest (of equal luminance the earlier input), each measured in sample standard deviations
// of all the others still in from their mean; the one further out is left out while it lies more
// than K out, at most three above and one below, while four samples remain; the average is what
// the kept samples weigh, each colour times its weight. Nothing of the sum's kept places, shifted
// sums or pass order.
struct WeightedSample {
    Sample colour;
    double weight;
};

struct Judged {
    uint64_t leftOut = 0, nonFinite = 0;
    Sample average{};
    long double scale = 0;  // the weighted mean of the kept samples' largest magnitudes
    // A decision within a relative 1e-9 of K, or between sides that lie as far out within it: the
    // sum's rounding may take it either way.
    bool close = false;
};

Judged judgeOverEverySample(const std::vector<WeightedSample>& samples, double k) {
    constexpr long double kMargin = 1e-9L;
    struct In {
        long double luminance;
        const WeightedSample* sample;
    };
    Judged j;
    std::vector<In> in;  // in input order
    for (const WeightedSample& s : samples) {
        const float l = 0.2126f * s.colour[0] + 0.7152f * s.colour[1] + 0.0722f * s.colour[2];
        bool finite = std::isfinite(l);
        for (float c : s.colour) finite = finite && std::isfinite(c);
        if (!finite) {
            ++j.nonFinite;
            continue;
        }
        in.push_back({l, &s});
    }
    // Ascending luminance; the sort is stable, so of equals the earlier input comes first.
    std::stable_sort(in.begin(), in.end(),
                     [](const In& a, const In& b) { return a.luminance < b.luminance; });
    auto deviations = [&](size_t c) {
        long double mean = 0, squares = 0;
        const long double n = (long double)(in.size() - 1);
        for (size_t i = 0; i < in.size(); ++i)
            if (i != c) mean += in[i].luminance;
        mean /= n;
        for (size_t i = 0; i < in.size(); ++i)
            if (i != c) squares += (in[i].luminance - mean) * (in[i].luminance - mean);
        const long double sd = std::sqrt(squares / (n - 1)), distance = std::fabs(in[c].luminance - mean);
        return distance == 0 ? 0.0L : sd == 0 ? std::numeric_limits<long double>::infinity() : distance / sd;
    };
    int above = 0, below = 0;
    while (in.size() >= size_t(tvx::tool::kMinSamples)) {
        size_t brightest = in.size() - 1;
        while (brightest > 0 && in[brightest - 1].luminance == in[brightest].luminance) --brightest;
        const long double zHigh = above < tvx::tool::kMaxHigh ? deviations(brightest) : -1.0L;
        const long double zLow = below < tvx::tool::kMaxLow ? deviations(0) : -1.0L;
        const bool high = zHigh >= zLow;
        const long double z = high ? zHigh : zLow;
        if (std::fabs(z - k) <= kMargin * k ||
            (z > k && std::fabs(zHigh - zLow) <= kMargin * std::max(zHigh, zLow)))
            j.close = true;
        if (!(z > k)) break;
        in.erase(in.begin() + long(high ? brightest : 0));
        ++(high ? above : below);
        ++j.leftOut;
    }
    long double sum[4] = {}, weight = 0;
    for (const In& i : in) {
        const long double w = i.sample->weight;
        long double largest = 0;
        for (int c = 0; c < 4; ++c) {
            sum[c] += (long double)i.sample->colour[c] * w;
            largest = std::max(largest, (long double)std::fabs(i.sample->colour[c]));
        }
        weight += w;
        j.scale += largest * w;
    }
    for (int c = 0; c < 4; ++c) j.average[c] = weight > 0 ? float(sum[c] / weight) : 0.0f;
    if (weight > 0) j.scale /= weight;
    return j;
}

TEST(Outliers, WeightedSameAsTheRuleOverEverySample) {
    enum class Kind { Noise, Ties, Specials, Layouts };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<double> weights;  // input j weighs weights[j % size]
        double k;
    };
    const std::vector<double> about1{1, 16, 48, 0.5, 3, 0.1, 1, 7};
    auto times = [&](double scale) {
        std::vector<double> w;
        for (double v : about1) w.push_back(v * scale);
        return w;
    };
    const Case cases[] = {
        {"noise, weights about 1", Kind::Noise, about1, 3},
        {"noise, float subnormal weights", Kind::Noise, times(1e-40), 3},
        {"noise, the smallest weights", Kind::Noise, times(1e-249), 2},
        {"noise, the largest weights", Kind::Noise, times(1e15 / 48), 3},
        {"noise, weights of every magnitude",
         Kind::Noise,
         {1e-250, 1, 1e-40, 1e15, 3e-200, 1e9, 0.5, 1e-100},
         3},
        {"ties", Kind::Ties, about1, 2},
        {"ties, tiny weights", Kind::Ties, times(1e-200), 2},
        {"specials", Kind::Specials, times(1e-30), 2.5},
        {"8-bit and float images", Kind::Layouts, times(1e-40), 2},
    };
    const int width = 150, height = 3, inputs = 40;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float specials[] = {nan, inf, -inf, 0.0f, -0.0f, 1e-40f, -1e-40f, -0.5f, 1e-45f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> rgba(inputs, std::vector<float>(4 * size_t(width) * height));
        std::vector<double> weights;
        for (int j = 0; j < inputs; ++j) weights.push_back(c.weights[size_t(j) % c.weights.size()]);
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            const float level = std::pow(10.0f, 4 * unit(random) - 2);
            for (auto& image : rgba) {
                float* p = image.data() + 4 * i;
                for (int ch = 0; ch < 3; ++ch) p[ch] = level * (0.75f + 0.5f * unit(random));
                p[3] = 1.0f;
                const float u = unit(random);
                if (c.kind == Kind::Ties) {
                    const float levels[] = {0.25f, 0.5f, 0.5f, 0.75f, 0.75f, 0.75f, 100.0f};
                    p[0] = p[1] = p[2] = levels[random() % 7];
                    p[3] = float(random() % 4) * 0.25f;  // which of equals is left out shows here
                } else if (u < 0.05f) {
                    p[0] = p[1] = p[2] = level * (5 + 200 * unit(random));
                } else if (u > 0.97f) {
                    p[0] = p[1] = p[2] = 0.0f;
                }
                if (c.kind == Kind::Specials && unit(random) < 0.08f)
                    p[random() % 4] = specials[random() % (sizeof specials / sizeof specials[0])];
            }
        }
        // Every third image 8-bit, made from its floats' low bits.
        std::vector<std::vector<uint8_t>> bytes(inputs);
        std::vector<CompactImage> images;
        for (int j = 0; j < inputs; ++j) {
            auto& image = rgba[size_t(j)];
            if (c.kind != Kind::Layouts || j % 3 != 0) {
                images.push_back({CompactLayout::Float, width, height, image.data()});
                continue;
            }
            for (size_t i = 0; i < size_t(width) * height * 3; ++i)
                bytes[size_t(j)].push_back(uint8_t(random()));
            images.push_back({CompactLayout::Rgb8, width, height, bytes[size_t(j)].data()});
        }
        // The samples as the images hold them.
        std::vector<std::vector<float>> converted(inputs, std::vector<float>(4 * size_t(width) * height));
        for (int j = 0; j < inputs; ++j)
            for (int y = 0; y < height; ++y)
                tvx::compactRowToFloat(images[size_t(j)], y, 0, width,
                                       converted[size_t(j)].data() + 4 * size_t(y) * width);
        OutlierSum sum(c.k, true, 1);
        ASSERT_TRUE(sum.size(width, height));
        for (int j = 0; j < inputs; j += 3)
            sum.add(images.data() + j, weights.data() + j, std::min(3, inputs - j));
        std::vector<float> out(4 * size_t(width) * height);
        sum.resolve(out.data(), 1.0, false);  // each pixel's average itself, as the tool asks for it
        uint64_t leftOut = 0, nonFinite = 0, close = 0;
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            std::vector<WeightedSample> samples;
            for (int j = 0; j < inputs; ++j) {
                const float* p = converted[size_t(j)].data() + 4 * i;
                samples.push_back({{p[0], p[1], p[2], p[3]}, weights[size_t(j)]});
            }
            const Judged want = judgeOverEverySample(samples, c.k);
            leftOut += want.leftOut;
            nonFinite += want.nonFinite;
            if (want.close) {
                ++close;
                continue;
            }
            for (int ch = 0; ch < 4; ++ch) {
                const float got = out[4 * i + size_t(ch)], exact = want.average[size_t(ch)];
                // The nearest float, or its neighbour: the sum divides in double, the rule in long
                // double; with samples of both signs the sums cancel, so a relative 1e-12 of what
                // they add up.
                const double allowed = double(std::nextafter(std::fabs(exact), inf) - std::fabs(exact)) +
                                       1e-12 * double(want.scale);
                ASSERT_LE(std::fabs(double(got) - double(exact)), allowed)
                    << "pixel " << i << " channel " << ch << ": " << got << " against " << exact;
            }
        }
        EXPECT_LE(close, uint64_t(width) * height / 100) << "too many pixels the rule leaves to rounding";
        if (close == 0) {
            EXPECT_EQ(leftOut, sum.leftOut());
        }
        EXPECT_GT(sum.leftOut(), 0u);
        EXPECT_EQ(nonFinite, sum.nonFinite());
    }
}

TEST(Outliers, SameForEveryThreadCountAndBatch) {
    // Enough rows for several bands of work.
    const int width = 512, height = 300, inputs = 6;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::vector<float>> rgba(inputs, std::vector<float>(4 * size_t(width) * height));
    for (auto& image : rgba)
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = i % 4 == 3 ? 1.0f : unit(random) < 0.002f ? 100 * unit(random) : unit(random);
    std::vector<CompactImage> images;
    for (auto& image : rgba) images.push_back({CompactLayout::Float, width, height, image.data()});
    std::vector<float> first;
    uint64_t firstLeftOut = 0;
    for (int threads : {1, 2, 3}) {
        for (int batch : {1, 4}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, batches of " + std::to_string(batch));
            OutlierSum sum(3.0, false, threads);
            ASSERT_TRUE(sum.size(width, height));
            for (int j = 0; j < inputs; j += batch)
                sum.add(images.data() + j, nullptr, std::min(batch, inputs - j));
            std::vector<float> out(4 * size_t(width) * height);
            sum.resolve(out.data(), inputs, true);
            if (first.empty()) {
                first = out;
                firstLeftOut = sum.leftOut();
                EXPECT_GT(firstLeftOut, 0u);
                continue;
            }
            EXPECT_EQ(firstLeftOut, sum.leftOut());
            EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin(),
                                   [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }));
        }
    }
}

TEST(Outliers, RefusesAPictureTooLarge) {
    OutlierSum sum(3.0, false, 1);
    EXPECT_FALSE(sum.size(1 << 20, 1 << 20));
}

}  // namespace
