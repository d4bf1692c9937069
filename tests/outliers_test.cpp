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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pixel twice, beside a pixel of plain noise that must come out untouched.
        Stack stack = stackOf({c.samples, noise(int(c.samples.size())), c.samples});
        const Result r = run(stack, c.k);
        EXPECT_EQ(2 * c.leftOut, r.leftOut);
        EXPECT_EQ(2 * c.nonFinite, r.nonFinite);
        EXPECT_EQ(3 * c.samples.size() - 2 * c.nonFinite, r.samples);
        for (int x : {0, 2})
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_NEAR(c.average[ch], r.average[x][ch], 1e-5f * std::max(1.0f, std::fabs(c.average[ch])))
                    << "channel " << ch;
        double plain = 0;
        for (const Sample& s : noise(int(c.samples.size()))) plain += s[0] / double(c.samples.size());
        EXPECT_NEAR(plain, r.average[1][0], 1e-6);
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
