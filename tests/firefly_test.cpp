// -reject: the per-sample state against the samples taken one at a time, the cap against Student's
// t computed another way, and the whole rule (cap, excess, spread) against a plain model that holds
// every sample; the energy it keeps, the noise it must not move, weights, threads and vector widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "image/pixels.h"
#include "image/samples.h"
#include "tool/firefly_resolve.h"
#include "tool/firefly_state.h"
#include "tool/sum.h"

namespace {

using tvx::CompactImage;
using tvx::CompactLayout;
using tvx::Kernel;
using namespace tvx::tool;

using Colour = std::array<float, 4>;
using ld = long double;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

Colour grey(float v) {
    return {v, v, v, 1.0f};
}

// The luminance a sample is judged by.
float luminanceOf(const float* c) {
    // The state test compares luminances with ==, so the float type, the weights and the order of
    // the additions all matter here; a rewrite that rounds differently would make equal samples
    // look different.
    return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

// Alpha counts as much as colour: a sample with an infinite alpha is dropped whole, even when its
// red, green and blue are ordinary numbers.
bool finite(const Colour& c) {
    return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) && std::isfinite(c[3]);
}

// The kernels this build and processor have.
std::vector<Kernel> kernels() {
    // Scalar is taken without asking and comes first; the wider ones join only if hasKernel
    // reports them, so the tests also run where neither is there.
    std::vector<Kernel> k{Kernel::Scalar};
    for (Kernel wider : {Kernel::Sse2, Kernel::Avx2})
        if (tvx::hasKernel(wider)) k.push_back(wider);
    return k;
}

const char* nameOf(Kernel k) {
    return k == Kernel::Scalar ? "scalar" : k == Kernel::Sse2 ? "SSE2" : "AVX2";
}

// ---- Student's t, another way ------------------------------------------------------------------

// P(T > t) with nu degrees of freedom: the closed form for 2, else Simpson's rule over u in (0, 1]
// of the density at t / u times t / u^2.
ld studentTail(ld t, int nu) {
    // Three others leave 2 degrees of freedom, the heaviest tail asked for here. For large t this
    // is close to 1 / (2 t^2), so a tail of 2.87e-7 (K = 5) puts t near 1321.
    if (nu == 2) return 0.5L * (1.0L - t / std::sqrt(t * t + 2.0L));
    const ld pi = 3.14159265358979323846264338327950288L;
    // The constant of Student's density. Taking the gammas as logarithms gives their ratio without
    // ever forming two very large numbers, which matters at 299 degrees of freedom.
    const ld front = std::exp(std::lgamma((nu + 1) / 2.0L) - std::lgamma(nu / 2.0L)) / std::sqrt(nu * pi);
    // With x = t / u the endless range above t becomes u from 1 down to 0, and dx brings the
    // factor t / u^2. This needs t above 0, which the midpoints of the bisection in studentCap
    // keep.
    auto f = [&](ld u) {
        // The integrand falls to 0 with u, as u^(nu - 1), so 0 is its right value at that end;
        // computing it would divide by zero.
        if (u <= 0.0L) return 0.0L;
        const ld x = t / u;
        return front * std::pow(1.0L + x * x / nu, -(nu + 1) / 2.0L) * t / (u * u);
    };
    // Simpson's rule needs an even number of steps: inner points weigh 4 and 2 in turn, both ends
    // 1, and the sum is multiplied by a third of the step, 1 / (3 * 2000).
    const int steps = 2000;
    ld sum = f(0.0L) + f(1.0L);
    for (int i = 1; i < steps; ++i) sum += (i % 2 ? 4.0L : 2.0L) * f(ld(i) / steps);
    return sum / (3.0L * steps);
}

// The cap in deviations of `others` samples: the t quantile (others - 1 degrees of freedom) of the
// normal's tail beyond K, times sqrt(1 + 1 / others); each one found once.
ld studentCap(double k, int others) {
    // One quantile costs 90 tails of 2000 steps each, and capModel asks for one at each pixel it
    // can cap. In a picture of 12 inputs nearly all the pixels have the same 10 others, so the map
    // leaves only a few to compute. It is not locked: call this from one thread.
    static std::map<std::pair<double, int>, ld> found;
    const auto known = found.find({k, others});
    if (known != found.end()) return known->second;
    // The normal's tail on one side: about 1.35e-3 for K = 3 and 2.87e-7 for K = 5.
    const ld tail = 0.5L * std::erfc(ld(k) / std::sqrt(2.0L));
    // Bisection on a tail that falls as t grows: a tail still above the target means t is too
    // small, so the lower end moves up. The upper end must lie above any quantile asked for, and
    // the largest here is about 1321; 90 halvings shrink 1e7 to below 1e-20.
    ld lo = 0.0L, hi = 1e7L;
    for (int i = 0; i < 90; ++i) {
        const ld mid = 0.5L * (lo + hi);
        (studentTail(mid, others - 1) > tail ? lo : hi) = mid;
    }
    // A new sample differs from the mean of n others by its own noise and by that mean's error,
    // hence the factor. For three others and K = 5: 1321 * sqrt(4 / 3) is about 1525.
    return found[{k, others}] = lo * std::sqrt(1.0L + 1.0L / others);
}

TEST(Fireflies, CapsAreStudentsTQuantiles) {
    for (double k : {3.0, 5.0})
        for (int others : {3, 4, 5, 8, 16, 30, 64, 300}) {
            SCOPED_TRACE("K " + std::to_string(k) + ", " + std::to_string(others) + " others");
            const double want = double(studentCap(k, others));
            EXPECT_NEAR(want, capDeviations(k, others), 1e-7 * want);
        }
    // The figures the documentation gives for K = 5.
    const std::pair<int, double> documented[] = {{3, 1525}, {8, 18}, {16, 8.5}, {30, 6.5}, {64, 5.6}};
    // The tolerance is half a unit of the last digit quoted: 0.05 for figures given to a tenth,
    // 0.5 for whole ones.
    for (const auto& [others, cap] : documented)
        EXPECT_NEAR(cap, capDeviations(5.0, others), cap < 10 ? 0.05 : 0.5) << others << " others";
}

// ---- The rule over every sample ----------------------------------------------------------------

struct Sample {
    Colour colour;
    double weight = 1.0;
};

// One pixel's samples capped as the rule says, over all of them at once, in long double: its
// average, the samples capped and the light taken from it.
struct PixelModel {
    // The average still holds the capped samples' full light; ruleModel subtracts the excess from
    // it.
    ld average[3] = {0, 0, 0};
    int capped = 0;
    ld excess[3] = {0, 0, 0};
};

// The two brightest samples are set aside and the rest, the others, give a mean and a deviation;
// each of the two above the cap made from these gives up what lies beyond it. This is the
// reference that both capPixel and the whole Sum are held to.
PixelModel capModel(const std::vector<Sample>& all, double k) {
    PixelModel m;
    std::vector<std::pair<float, double>> judged;  // luminance, weight
    ld weight = 0;
    for (const Sample& s : all) {
        // A sample that is not finite adds nothing to the average, the weight or the number of
        // others, so it can also bring a pixel below the three others the cap needs.
        if (!finite(s.colour)) continue;
        judged.push_back({luminanceOf(s.colour.data()), s.weight});
        for (int c = 0; c < 3; ++c) m.average[c] += ld(s.colour[size_t(c)]) * s.weight;
        weight += s.weight;
    }
    // Without one finite sample the weight is 0 and the average stays 0 instead of becoming 0 / 0.
    if (weight > 0)
        for (ld& a : m.average) a /= weight;
    const int others = int(judged.size()) - 2;
    // Five finite samples are the fewest that can be capped; with four, two others remain and the
    // average goes back with no excess.
    if (others < 3) return m;
    // Equal luminances keep their input order, so the earlier sample is the one set aside,
    // together with its own weight. StreamPixel's strict comparisons give the same choice.
    std::stable_sort(judged.begin(), judged.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    ld mean = 0, squares = 0;
    // Weights play no part in the mean or the deviation of the others; they count only in the
    // average and in the excess.
    for (size_t i = 2; i < judged.size(); ++i) mean += judged[i].first;
    mean /= others;
    for (size_t i = 2; i < judged.size(); ++i) squares += (judged[i].first - mean) * (judged[i].first - mean);
    // Others of 0.5, 0.5 and 0.4 have mean 0.467 and deviation 0.058, so at K = 5 the cap is about
    // 0.467 + 1525 * 0.058, near 88.5: a sample of 50 stays and one of 1000 is capped.
    const ld cap = mean + studentCap(k, others) * std::sqrt(squares / (others - 1));
    // The excess is shaped like the average and divided by this luminance, so a pixel whose
    // average is black or negative cannot give any up and keeps its samples.
    const ld lit = 0.2126L * m.average[0] + 0.7152L * m.average[1] + 0.0722L * m.average[2];
    ld above = 0;
    // The samples are in falling order, so the loop may stop at the first one within the cap. The
    // comparison is strict: a sample exactly at the cap is kept.
    for (size_t j = 0; j < 2 && judged[j].first > cap && judged[j].first > 0 && lit > 0; ++j) {
        above += (judged[j].first - cap) * judged[j].second;
        ++m.capped;
    }
    // The excess takes the colour of the average, not of the sample, and its luminance comes to
    // above / weight. Capping therefore darkens the pixel without changing its hue.
    for (int c = 0; c < 3; ++c) m.excess[c] = above / weight * m.average[c] / lit * (m.capped > 0);
    return m;
}

ld luminance(const ld* c) {
    return 0.2126L * c[0] + 0.7152L * c[1] + 0.0722L * c[2];
}

// The whole rule on a picture of width x height (each pixel's samples, in input order): every
// pixel capped; each excess spread, from its own pixel, over the tent of the first radius whose box
// holds 8 times its excess luminance (2 times at radius 1, which makes it a cluster and the radius
// 4), else 32, each pixel of the tent taking a share in proportion to the tent and to the guide
// there, the luminance of the average before capping box-filtered over 7 x 7 pixels, plus 0.05 of
// the capped picture's mean luminance. Returns red, green and blue a pixel.
std::vector<ld> ruleModel(int width, int height, const std::vector<std::vector<Sample>>& pixels, double k,
                          uint64_t* capped) {
    const size_t n = size_t(width) * size_t(height);
    std::vector<PixelModel> m(n);
    // out is the capped picture, three values a pixel, and own the luminance each pixel gave up;
    // the guide and the radii below are worked out from these two.
    std::vector<ld> out(3 * n), own(n, 0);
    *capped = 0;
    ld mean = 0;
    for (size_t i = 0; i < n; ++i) {
        m[i] = capModel(pixels[i], k);
        *capped += uint64_t(m[i].capped);
        for (int c = 0; c < 3; ++c) out[3 * i + size_t(c)] = m[i].average[c] - m[i].excess[c];
        own[i] = luminance(m[i].excess);
        mean += luminance(&out[3 * i]);
    }
    mean /= ld(n);
    auto at = [&](int x, int y) { return size_t(y) * size_t(width) + size_t(x); };
    std::vector<ld> raw(n), guide(n, 0);
    // Capped luminance plus excess restores the luminance before capping. The part from the mean
    // keeps the guide above zero in black areas of a lit picture, so they can take light too;
    // negative values are clamped so that no share is negative.
    for (size_t i = 0; i < n; ++i)
        raw[i] =
            std::max(0.0L, luminance(&out[3 * i])) + std::max(0.0L, own[i]) + 0.05L * std::max(0.0L, mean);
    // The sum is divided by 49 even where the box is cut off by the border: a corner pixel adds up
    // 16 values and still divides by 49, so the guide falls towards the edges.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int v = std::max(0, y - 3); v <= std::min(height - 1, y + 3); ++v)
                for (int u = std::max(0, x - 3); u <= std::min(width - 1, x + 3); ++u)
                    guide[at(x, y)] += raw[at(u, v)] / 49;
    // The box is clipped to the picture and includes the pixel itself, so a lone firefly finds
    // exactly its own excess at each radius.
    auto box = [&](int x, int y, int r) {
        ld sum = 0;
        for (int v = std::max(0, y - r); v <= std::min(height - 1, y + r); ++v)
            for (int u = std::max(0, x - r); u <= std::min(width - 1, x + r); ++u) sum += own[at(u, v)];
        return sum;
    };
    // Light is added to a copy, while radii, guide and excesses are settled beforehand; light that
    // has landed never changes a later pixel's share, and the order of the pixels does not matter.
    std::vector<ld> result = out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = at(x, y);
            if (m[i].capped == 0) continue;
            int r = 32;
            // Twice its own excess means that the eight neighbours together hold at least as much
            // as the pixel. In a 2 x 2 square of equal fireflies each finds about four times its
            // own.
            if (box(x, y, 1) >= 2 * own[i])
                r = 4;
            else
                for (int radius : {2, 4, 8, 16})
                    if (box(x, y, radius) >= 8 * own[i]) {
                        // The smallest radius that holds enough wins. A firefly of 20 two pixels
                        // from one of 200 finds about 11 times its own at radius 2 and stops
                        // there; the strong one finds about 1.1 times and keeps 32.
                        r = radius;
                        break;
                    }
            // The tent falls linearly along each axis and would reach zero at r + 1: for radius 4
            // it is 25 at the centre and 1 at the corners of the window.
            auto weight = [&](int u, int v) {
                return ld((r + 1 - std::abs(u - x)) * (r + 1 - std::abs(v - y)));
            };
            // Dividing by the sum over the clipped window makes the shares add up to 1, so a
            // firefly in a corner loses no light over the border. The pixel itself takes a share
            // as well.
            ld z = 0;
            for (int v = std::max(0, y - r); v <= std::min(height - 1, y + r); ++v)
                for (int u = std::max(0, x - r); u <= std::min(width - 1, x + r); ++u)
                    z += weight(u, v) * guide[at(u, v)];
            for (int v = std::max(0, y - r); v <= std::min(height - 1, y + r); ++v)
                for (int u = std::max(0, x - r); u <= std::min(width - 1, x + r); ++u)
                    for (int c = 0; c < 3; ++c)
                        result[3 * at(u, v) + size_t(c)] +=
                            weight(u, v) * guide[at(u, v)] / z * m[i].excess[c];
        }
    return result;
}

// ---- Pictures ------------------------------------------------------------------------------------

// Float images of one size that the test owns, each recording a weight (0: none).
struct Stack {
    int width = 0, height = 0;
    std::vector<std::vector<float>> rgba;
    std::vector<double> weights;

    // The images point into rgba: the stack must outlive them, and its vectors must not be resized
    // while they are in use.
    std::vector<CompactImage> images() {
        std::vector<CompactImage> out;
        for (size_t j = 0; j < rgba.size(); ++j)
            out.push_back({CompactLayout::Float, width, height, rgba[j].data(), weights[j]});
        return out;
    }
    Colour at(size_t j, size_t i) const {
        const float* p = rgba[j].data() + 4 * i;
        return {p[0], p[1], p[2], p[3]};
    }
    void set(size_t j, int x, int y, const Colour& c) {
        std::memcpy(rgba[j].data() + 4 * (size_t(y) * size_t(width) + size_t(x)), c.data(), sizeof c);
    }
    // Each pixel's samples, with the weights a -weighted run gives them.
    std::vector<std::vector<Sample>> samples(bool weighted) const {
        // A recorded weight of 0 means none and counts as 1 in a weighted run; without weighting
        // each sample counts as 1 whatever is recorded.
        std::vector<std::vector<Sample>> out(size_t(width) * size_t(height));
        for (size_t i = 0; i < out.size(); ++i)
            for (size_t j = 0; j < rgba.size(); ++j)
                out[i].push_back({at(j, i), weighted && weights[j] > 0 ? weights[j] : 1.0});
        return out;
    }
};

// `inputs` images of noise about a level of each pixel's own (0.3 to 0.7), each channel within
// +-spread of it.
Stack noiseStack(int width, int height, int inputs, uint32_t seed, float spread = 0.1f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Stack s{width, height, {}, std::vector<double>(size_t(inputs), 0.0)};
    std::vector<float> level(size_t(width) * size_t(height));
    // The level is drawn once a pixel and shared by all inputs, so neighbouring pixels differ
    // while the samples of one pixel stay close together, and only a planted firefly stands out.
    for (float& l : level) l = 0.3f + 0.4f * unit(random);
    for (int j = 0; j < inputs; ++j) {
        std::vector<float> image;
        for (float l : level) {
            for (int c = 0; c < 3; ++c) image.push_back(l + spread * (2 * unit(random) - 1));
            image.push_back(1.0f);
        }
        s.rgba.push_back(std::move(image));
    }
    return s;
}

struct Outcome {
    std::vector<float> average;  // four floats a pixel
    uint64_t capped = 0, nonFinite = 0;
};

// Takes a stack through Sum in the order it needs: make room, add the batches in input order,
// finish, and only then read pixels and counts. The batch size must not change the result.
Outcome blend(Stack& stack, const SumRule& rule, int batch = 3) {
    Sum sum(rule);
    EXPECT_EQ(Sum::Room::Ok, sum.makeRoom(stack.width, stack.height));
    const std::vector<CompactImage> images = stack.images();
    // The last batch may be short: 20 inputs in batches of 7 go in as 7, 7 and 6.
    for (size_t j = 0; j < images.size(); j += size_t(batch))
        sum.add(images.data() + j, int(std::min(images.size() - j, size_t(batch))));
    sum.finish();
    Outcome o;
    // The pixels are still unscaled sums after finish, and colour and alpha each have a scale of
    // their own.
    const float colour = sum.colorScale(1.0f);
    for (size_t k = 0; k < 4 * size_t(stack.width) * size_t(stack.height); ++k)
        o.average.push_back(k % 4 == 3 ? float(sum.pixels()[k] * sum.alphaScale())
                                       : sum.pixels()[k] * colour);
    o.capped = sum.capped();
    o.nonFinite = sum.nonFinite();
    return o;
}

// The first float where two outcomes differ bit for bit, or "".
std::string difference(const Outcome& a, const Outcome& b) {
    // Counts come first: two runs could agree in each pixel and still report different numbers of
    // capped samples.
    if (a.capped != b.capped || a.nonFinite != b.nonFinite)
        return "capped " + std::to_string(a.capped) + " and " + std::to_string(b.capped) + ", not finite " +
               std::to_string(a.nonFinite) + " and " + std::to_string(b.nonFinite);
    for (size_t k = 0; k < a.average.size(); ++k)
        if (std::memcmp(&a.average[k], &b.average[k], sizeof(float)) != 0)
            return "pixel " + std::to_string(k / 4) + " channel " + std::to_string(k % 4) + ": " +
                   std::to_string(a.average[k]) + " and " + std::to_string(b.average[k]);
    return "";
}

// ---- What is capped, and how much ------------------------------------------------------------------

TEST(Fireflies, CapsKnownAnswers) {
    // Greys spread evenly about 0.5: 0.4, 0.5, 0.6, 0.4, ...
    auto noise = [](int n) {
        std::vector<Colour> s;
        for (int i = 0; i < n; ++i) s.push_back(grey(0.5f + 0.1f * float(i % 3 - 1)));
        return s;
    };
    auto with = [](std::vector<Colour> s, std::vector<Colour> more) {
        // The extra samples go into the middle, so the state has already filled its two largest
        // with ordinary samples and must push them out.
        s.insert(s.begin() + long(s.size() / 2), more.begin(), more.end());
        return s;
    };
    struct Case {
        const char* name;
        std::vector<Colour> samples;
        double k;
        int capped;
    };
    // In the case of three equal fireflies the third counts among 31 others: it lifts their mean
    // to about 3.7 and their deviation to about 18, so the cap lies near 120 and 100 passes. For
    // the 0.9 sample the cap is about 0.77 at K 3 but just over 1 at K 5. Others that do not
    // spread have deviation 0, so their cap is their own level.
    const Case cases[] = {
        {"a firefly among 31", with(noise(31), {grey(100)}), 5, 1},
        {"two at one pixel, each above the others' cap", with(noise(30), {grey(100), grey(90)}), 5, 2},
        {"three equal fireflies: the third among the others hides the two",
         with(noise(30), {grey(100), grey(100), grey(100)}), 5, 0},
        {"a colour firefly leaves in the pixel's colour", with(noise(30), {{300, 10, 5, 1}}), 5, 1},
        {"K 3 caps nearer", with(noise(30), {grey(0.9f)}), 3, 1},
        {"K 5 does not", with(noise(30), {grey(0.9f)}), 5, 0},
        // Three others: 1525 of their deviations (0.058 here) above their mean.
        {"three others: 50 is within the cap",
         {grey(0.4f), grey(0.5f), grey(0.6f), grey(0.5f), grey(50)},
         5,
         0},
        {"three others: 1000 is above it",
         {grey(0.4f), grey(0.5f), grey(0.6f), grey(0.5f), grey(1000)},
         5,
         1},
        {"two others: nothing is capped", {grey(0.5f), grey(0.5f), grey(0.5f), grey(1e6f)}, 5, 0},
        {"a sample not finite is not an other",
         {grey(0.5f), grey(0.5f), grey(0.5f), grey(kNaN), grey(1e6f)},
         5,
         0},
        {"an infinite alpha neither",
         {grey(0.5f), grey(0.5f), {0.5f, 0.5f, 0.5f, kInf}, grey(0.5f), grey(1e6f)},
         5,
         0},
        {"others that do not spread cap at their level",
         with(std::vector<Colour>(31, grey(0.7f)), {grey(0.71f)}), 5, 1},
        {"a pixel whose average has no light keeps its samples",
         with(std::vector<Colour>(30, grey(-1.0f)), {grey(20)}), 5, 0},
        {"all equal", std::vector<Colour>(32, grey(0.7f)), 5, 0},
    };
    // One pixel a case, in a row; shorter cases padded with samples that are not finite.
    size_t inputs = 0;
    for (const Case& c : cases) inputs = std::max(inputs, c.samples.size());
    const int width = int(sizeof cases / sizeof cases[0]);
    Stack stack{width, 1, std::vector<std::vector<float>>(inputs), std::vector<double>(inputs, 0.0)};
    for (size_t j = 0; j < inputs; ++j)
        for (const Case& c : cases) {
            const Colour s = j < c.samples.size() ? c.samples[j] : grey(kNaN);
            stack.rgba[j].insert(stack.rgba[j].end(), s.begin(), s.end());
        }
    // Both start at zero and the state adds to them. missing is handed over in size but filled by
    // add, so it must stay where it is between the two calls.
    std::vector<float> sum(4 * size_t(width), 0.0f), missing(size_t(width), 0.0f);
    FireflyState state(1);
    ASSERT_TRUE(state.size(width, 1, false, missing.data()));
    const std::vector<CompactImage> images = stack.images();
    state.add(sum.data(), images.data(), nullptr, int(images.size()), false);
    std::vector<PixelSamples> row(static_cast<size_t>(width));
    state.row(0, row.data());
    const FireflyRule rule;
    for (int x = 0; x < width; ++x) {
        const Case& c = cases[x];
        SCOPED_TRACE(c.name);
        std::vector<Sample> samples;
        for (const Colour& s : c.samples) samples.push_back({s});
        const PixelModel want = capModel(samples, c.k);
        // The hand-written count is checked against the model first, so a failure here points to
        // the case or the model and not to capPixel.
        ASSERT_EQ(c.capped, want.capped) << "the case's own answer";
        double average[3];
        // The padding is counted in missing like any sample that is not finite, so the divisor is
        // the number of finite samples; each case has at least four.
        const double kept = double(inputs) - missing[size_t(x)];
        for (int ch = 0; ch < 3; ++ch) average[ch] = double(sum[4 * size_t(x) + size_t(ch)]) / kept;
        FireflyRule judged = rule;
        judged.k = c.k;
        // row's count includes the two largest. Below three others no deviations are asked for,
        // and capPixel must leave the pixel alone although it is handed 0.
        const int others = row[size_t(x)].count - 2;
        const Capped got =
            capPixel(judged, row[size_t(x)], average, 0, others >= 3 ? capDeviations(c.k, others) : 0.0);
        EXPECT_EQ(c.capped, got.samples);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(double(want.excess[ch]), got.excess[ch],
                        1e-5 * std::fabs(double(want.excess[ch])) + 1e-9)
                << "channel " << ch;
    }
}

// ---- The state against the samples one at a time ------------------------------------------------

// One pixel's state as the samples come: the two largest luminances; each later sample, or the
// one it pushes out, joins the others, whose luminances less the first of them are summed in float.
struct StreamPixel {
    // Minus infinity lets the first two finite samples move in by the ordinary comparisons, with
    // no separate start.
    float top[2] = {-kInf, -kInf};
    float s1 = 0, s2 = 0, shift = kNaN;
    int count = 0;
    float sum[4] = {0, 0, 0, 0};

    void add(const Colour& c, bool swapRedBlue) {
        // With the exchange, red and blue trade places in the sums only; the luminance below is
        // still taken from the colour as it came, so the same samples are capped either way.
        const int r = swapRedBlue ? 2 : 0;
        sum[0] += c[size_t(r)];
        sum[1] += c[1];
        sum[2] += c[size_t(2 - r)];
        sum[3] += c[3];
        const float l = luminanceOf(c.data());
        float out = l;
        // After 5 and 3, a sample of 4 pushes out the 3 and leaves 5 and 4. A tie with the larger
        // goes to second place and a tie with the second goes straight to the others, so the
        // earlier sample keeps its rank.
        if (l > top[0]) {
            out = top[1];
            top[1] = top[0];
            top[0] = l;
        } else if (l > top[1]) {
            out = top[1];
            top[1] = l;
        }
        // The first two samples push out only the starting minus infinities, which must not reach
        // the sums.
        if (++count <= 2) return;
        // The first of the others becomes the zero point, so its own difference is 0. Shifting
        // does not change the spread, and small differences keep more of a float's digits than
        // squares of the full luminances.
        if (count == 3) shift = out;
        const float d = out - shift;
        s1 += d;
        s2 += d * d;
    }
};

// The squares of samples such as 3e38 overflow to infinity, and later arithmetic may give NaN; the
// two states then agree if both are NaN.
bool same(float a, float b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

TEST(Fireflies, StateIsTheSamplesOneAtATime) {
    enum class Kind { Noise, Ties, Specials, Layouts };
    struct Case {
        const char* name;
        Kind kind;
        int width, height, inputs;
    };
    const Case cases[] = {
        {"one pixel, many inputs", Kind::Noise, 1, 1, 70},
        {"rows of 7, a block's tail", Kind::Noise, 7, 2, 40},
        {"rows of 9, a lane past a block", Kind::Noise, 9, 3, 40},
        {"rows past a chunk", Kind::Noise, 131, 3, 12},
        {"two inputs", Kind::Noise, 17, 2, 2},
        {"ties", Kind::Ties, 37, 5, 30},
        {"specials", Kind::Specials, 45, 5, 40},
        {"layouts mixed", Kind::Layouts, 23, 6, 30},
    };
    // Besides values that are not finite there are signed zeros, numbers too small for a normal
    // float (1e-40) and ones whose squares overflow, where vector and scalar code could part.
    const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-40f, -1e-40f, -0.5f, 3e38f, 1e30f};
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(seed++);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        const size_t pixels = size_t(c.width) * size_t(c.height);
        // Float images, or in the mixed case Radiance and 8-bit images too (whose own bytes make
        // their samples).
        std::vector<std::vector<uint8_t>> bytes;
        std::vector<CompactImage> images;
        for (int j = 0; j < c.inputs; ++j) {
            CompactLayout layout = CompactLayout::Float;
            if (c.kind == Kind::Layouts) {
                const CompactLayout layouts[] = {CompactLayout::RgbePlanar, CompactLayout::Float,
                                                 CompactLayout::Rgb8, CompactLayout::Gray8,
                                                 CompactLayout::Rgba8};
                layout = layouts[random() % 5];
            }
            std::vector<uint8_t> b(pixels * tvx::compactPixelBytes(layout));
            if (layout == CompactLayout::Float) {
                std::vector<float> rgba(4 * pixels);
                for (size_t i = 0; i < pixels; ++i) {
                    float* p = rgba.data() + 4 * i;
                    const float level = 0.01f + float(i % 7);
                    for (int ch = 0; ch < 3; ++ch) p[ch] = level * (0.75f + 0.5f * unit(random));
                    p[3] = 1.0f;
                    const float u = unit(random);
                    if (c.kind == Kind::Ties) {
                        const float levels[] = {0.25f, 0.5f, 0.5f, 0.75f, 100.0f};
                        p[0] = p[1] = p[2] = levels[random() % 5];
                    } else if (u < 0.05f) {
                        p[0] = p[1] = p[2] = level * (5 + 200 * unit(random));
                    }
                    // One pixel in ten gets a special value in one channel, alpha included. The
                    // kind is tested first, so the other cases draw no extra random numbers.
                    if (c.kind == Kind::Specials && unit(random) < 0.1f)
                        p[random() % 4] = specials[random() % (sizeof specials / sizeof specials[0])];
                }
                std::memcpy(b.data(), rgba.data(), b.size());
            } else if (layout == CompactLayout::RgbePlanar) {
                // Each row its red, green and blue mantissas, then its exponents.
                for (size_t i = 0; i < b.size(); ++i)
                    b[i] = (i / size_t(c.width)) % 4 == 3 ? uint8_t(120 + random() % 16) : uint8_t(random());
            } else {
                for (uint8_t& v : b) v = uint8_t(random());
            }
            bytes.push_back(std::move(b));
            // The image points into the inner vector's buffer. That buffer stays in place when
            // bytes grows, because growing moves the inner vectors and does not copy them.
            images.push_back({layout, c.width, c.height, bytes.back().data()});
        }
        // The samples as the images hold them.
        std::vector<std::vector<float>> converted(images.size(), std::vector<float>(4 * pixels));
        for (size_t j = 0; j < images.size(); ++j)
            for (int y = 0; y < c.height; ++y)
                tvx::compactRowToFloat(images[j], y, 0, c.width,
                                       converted[j].data() + 4 * size_t(y) * size_t(c.width));
        for (bool swap : {false, true}) {
            std::vector<StreamPixel> want(pixels);
            std::vector<float> wantMissing(pixels, 0.0f);
            uint64_t wantNonFinite = 0;
            for (size_t j = 0; j < images.size(); ++j)
                for (size_t i = 0; i < pixels; ++i) {
                    const float* p = converted[j].data() + 4 * i;
                    const Colour s{p[0], p[1], p[2], p[3]};
                    // A sample that is not finite touches neither the sums nor the luminances,
                    // only the pixel's missing count and the total.
                    if (finite(s)) {
                        want[i].add(s, swap);
                    } else {
                        wantMissing[i] += 1;
                        ++wantNonFinite;
                    }
                }
            for (const Kernel kernel : kernels())
                for (int batch : {1, 3, 11}) {
                    SCOPED_TRACE(std::string(nameOf(kernel)) + ", batches of " + std::to_string(batch) +
                                 (swap ? ", red and blue exchanged" : ""));
                    std::vector<float> sum(4 * pixels, 0.0f), missing(pixels, 0.0f);
                    FireflyState state(2, kernel);
                    ASSERT_TRUE(state.size(c.width, c.height, false, missing.data()));
                    uint64_t nonFinite = 0;
                    // add returns the samples it found not finite in that batch alone, so the test
                    // adds the batches up.
                    for (int j = 0; j < c.inputs; j += batch)
                        nonFinite += state.add(sum.data(), images.data() + j, nullptr,
                                               std::min(batch, c.inputs - j), swap);
                    EXPECT_EQ(wantNonFinite, nonFinite);
                    std::vector<PixelSamples> row(size_t(c.width));
                    for (int y = 0; y < c.height; ++y) {
                        state.row(y, row.data());
                        for (int x = 0; x < c.width; ++x) {
                            const size_t i = size_t(y) * size_t(c.width) + size_t(x);
                            const StreamPixel& w = want[i];
                            const PixelSamples& g = row[size_t(x)];
                            ASSERT_EQ(w.count, g.count) << "pixel " << i;
                            ASSERT_EQ(double(w.count), g.weight) << "pixel " << i;
                            ASSERT_EQ(wantMissing[i], missing[i]) << "pixel " << i;
                            ASSERT_TRUE(same(w.top[0], g.top[0]) && same(w.top[1], g.top[1]))
                                << "pixel " << i << ": " << g.top[0] << ", " << g.top[1] << " against "
                                << w.top[0] << ", " << w.top[1];
                            // With fewer than three samples there are no others, the shift is
                            // unset and the sums mean nothing, so they are not compared.
                            if (w.count >= 3) {
                                ASSERT_TRUE(same(w.s1, g.s1) && same(w.s2, g.s2) && same(w.shift, g.shift))
                                    << "pixel " << i << ": " << g.s1 << ", " << g.s2 << ", " << g.shift
                                    << " against " << w.s1 << ", " << w.s2 << ", " << w.shift;
                            }
                            // Float addition depends on its order, so equal bits require each
                            // pixel's samples to be added in input order, whatever the batches,
                            // the two threads or the kernel.
                            for (int ch = 0; ch < 4; ++ch)
                                ASSERT_EQ(0, std::memcmp(&w.sum[ch], &sum[4 * i + size_t(ch)], sizeof(float)))
                                    << "pixel " << i << " channel " << ch;
                        }
                    }
                }
        }
    }
}

// ---- The whole rule ----------------------------------------------------------------------------

TEST(Fireflies, TheRuleAsAModelThatHoldsEverySample) {
    // 48 x 40 pixels of noise, 12 inputs; fireflies: one alone (radius 32), a weak one two pixels
    // from a strong one (radius 2 for the weak), a square of four (a cluster: radius 4), one in a
    // corner, a red one, two at one pixel (the brighter later, of another weight), and a sample
    // that is not finite.
    struct Firefly {
        int input, x, y;
        Colour colour;
    };
    const Firefly fireflies[] = {
        {3, 30, 20, grey(200)},      {5, 20, 30, grey(20)},    {6, 22, 30, grey(200)}, {1, 8, 8, grey(60)},
        {2, 9, 8, grey(60)},         {7, 8, 9, grey(60)},      {9, 9, 9, grey(60)},    {4, 1, 38, grey(150)},
        {8, 40, 5, {300, 10, 5, 1}}, {10, 12, 30, grey(kNaN)}, {0, 33, 12, grey(120)}, {1, 33, 12, grey(150)},
    };
    struct Case {
        const char* name;
        std::vector<double> weights;  // input j records weights[j % size] (0: none)
        bool weighted;
    };
    // Weights near 1e-200 are zero as floats, and their squares are zero even as doubles; the
    // answer must depend only on the ratios between weights, across the whole range.
    const Case cases[] = {
        {"each input once", {0}, false},
        {"weights", {1, 2, 0.5, 3, 1.5, 1}, true},
        {"tiny weights", {1e-200, 2e-200, 0.5e-200, 3e-200, 1.5e-200, 1e-200}, true},
        {"weights of every magnitude", {1e-250, 1, 1e-40, 1e15, 3e-200, 1e9}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack = noiseStack(48, 40, 12, 11);
        for (const Firefly& f : fireflies) stack.set(size_t(f.input), f.x, f.y, f.colour);
        for (size_t j = 0; j < stack.weights.size(); ++j) stack.weights[j] = c.weights[j % c.weights.size()];
        uint64_t capped = 0;
        const std::vector<ld> want = ruleModel(48, 40, stack.samples(c.weighted), 5.0, &capped);
        // Twelve samples are planted and one is NaN, so the model must cap the other eleven;
        // otherwise the comparison below would prove little.
        ASSERT_GE(capped, 11u);
        const Outcome got = blend(stack, SumRule{false, 2, 5.0, c.weighted});
        EXPECT_EQ(capped, got.capped);
        EXPECT_EQ(1u, got.nonFinite);
        for (size_t i = 0; i < 48 * 40; ++i)
            for (int ch = 0; ch < 3; ++ch) {
                const ld w = want[3 * i + size_t(ch)];
                ASSERT_NEAR(double(w), got.average[4 * i + size_t(ch)], 2e-5 * double(std::fabs(w)) + 1e-6)
                    << "pixel " << i % 48 << ", " << i / 48 << " channel " << ch;
            }
    }
}

TEST(Fireflies, EnergyStaysAndTheLightLandsAroundTheFirefly) {
    // The firefly lies more than 32 pixels from each border, so its whole tent fits in the
    // picture. Being alone, it finds no more than its own excess and takes the largest radius.
    const int width = 160, height = 120, x0 = 70, y0 = 50;
    Stack stack = noiseStack(width, height, 24, 3);
    stack.set(7, x0, y0, grey(500));
    const Outcome plain = blend(stack, SumRule{false, 1});
    const Outcome moved = blend(stack, SumRule{false, 1, 5.0});
    EXPECT_EQ(1u, moved.capped);
    auto luminance = [](const float* c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; };
    double before = 0, after = 0, arrived = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * size_t(width) + size_t(x);
            const double a = luminance(&plain.average[4 * i]), b = luminance(&moved.average[4 * i]);
            before += a;
            after += b;
            // The tent is square, so the distance is the larger of the two offsets; beyond 32 not
            // one bit may change, alpha included.
            if (std::max(std::abs(x - x0), std::abs(y - y0)) > 32) {
                ASSERT_EQ(0, std::memcmp(&plain.average[4 * i], &moved.average[4 * i], 4 * sizeof(float)))
                    << "pixel " << x << ", " << y << " lies beyond the firefly's radius";
            } else if (x != x0 || y != y0) {
                EXPECT_GT(b, a) << "pixel " << x << ", " << y;
                arrived += b - a;
            }
        }
    const size_t firefly = size_t(y0) * size_t(width) + size_t(x0);
    const double left = luminance(&plain.average[4 * firefly]) - luminance(&moved.average[4 * firefly]);
    // The firefly adds 500 / 24, about 20.8, to its pixel's average. A tenth is allowed for the
    // part below the cap and for the share the pixel takes back.
    EXPECT_GT(left, 500.0 / 24 * 0.9) << "most of the firefly's light leaves its pixel";
    EXPECT_NEAR(left, arrived, 1e-5 * left);
    EXPECT_NEAR(before, after, 1e-6 * before);
}

TEST(Fireflies, FewInputsOfGaussianNoiseDoNotMove) {
    // Four inputs leave two others, so nothing can be capped; five leave three, whose cap is 1525
    // deviations. With 65,536 pixels, some have others that lie very close together by chance.
    for (int inputs : {4, 5}) {
        SCOPED_TRACE(std::to_string(inputs) + " inputs");
        std::mt19937 random{uint32_t(inputs)};
        std::normal_distribution<float> noise(0.5f, 0.1f);
        Stack stack{256, 256, {}, std::vector<double>(size_t(inputs), 0.0)};
        for (int j = 0; j < inputs; ++j) {
            std::vector<float> rgba(4 * 256 * 256);
            for (size_t i = 0; i < rgba.size(); ++i)
                rgba[i] = i % 4 == 3 ? 1.0f : std::max(0.0f, noise(random));
            stack.rgba.push_back(std::move(rgba));
        }
        const Outcome plain = blend(stack, SumRule{false, 2});
        const Outcome reject = blend(stack, SumRule{false, 2, 5.0});
        EXPECT_EQ(0u, reject.capped);
        EXPECT_EQ("", difference(plain, reject));
    }
}

TEST(Fireflies, EveryWeightOneIsTheRunWithoutWeights) {
    Stack stack = noiseStack(50, 30, 16, 5);
    stack.set(3, 10, 10, grey(100));
    stack.set(4, 40, 20, {80, 5, 5, 1});
    stack.set(9, 11, 10, grey(kNaN));
    // Odd inputs record 1 and even ones none, which counts as 1, so the weighted run must take its
    // own path to exactly the same bits.
    for (size_t j = 0; j < stack.weights.size(); ++j) stack.weights[j] = j % 2;  // none, or 1
    const Outcome once = blend(stack, SumRule{false, 2, 5.0, false});
    EXPECT_EQ(2u, once.capped);
    EXPECT_EQ("", difference(once, blend(stack, SumRule{false, 2, 5.0, true})));
}

TEST(Fireflies, SameBitsForEveryThreadCountKernelAndBatch) {
    // Rows enough for several bands of work; fireflies here and there, samples that are not finite.
    const int width = 640, height = 420, inputs = 20;
    Stack stack = noiseStack(width, height, inputs, 9, 0.2f);
    std::mt19937 random(4);
    for (int f = 0; f < 300; ++f)
        stack.set(random() % inputs, int(random() % width), int(random() % height),
                  f % 10 == 0 ? grey(kNaN) : grey(20.0f + float(random() % 500)));
    for (size_t j = 0; j < stack.weights.size(); ++j) stack.weights[j] = 0.5 + double(j % 4);
    // Counted from the finished stack because a later draw may land on the same input and pixel as
    // an earlier one, which makes the 30 NaN draws only an upper limit.
    uint64_t nonFinite = 0;
    for (size_t j = 0; j < stack.rgba.size(); ++j)
        for (size_t i = 0; i < size_t(width) * height; ++i) nonFinite += !finite(stack.at(j, i));
    struct Run {
        int threads;
        Kernel kernel;
        int batch;
    };
    std::vector<Run> runs;
    // Threads, kernels and batches are varied in turn, not in every combination. The first run,
    // one thread with the best kernel, is the reference the others are compared with.
    for (int threads : {1, 2, 3, 16}) runs.push_back({threads, tvx::bestKernel(), 4});
    for (Kernel kernel : kernels()) runs.push_back({2, kernel, 3});
    for (int batch : {1, 7, 20}) runs.push_back({1, Kernel::Scalar, batch});
    for (bool weighted : {false, true})
        for (bool swap : {false, true}) {
            Outcome first;
            for (const Run& run : runs) {
                SCOPED_TRACE(std::to_string(run.threads) + " threads, " + nameOf(run.kernel) +
                             ", batches of " + std::to_string(run.batch) + (weighted ? ", weighted" : "") +
                             (swap ? ", red and blue exchanged" : ""));
                const Outcome o =
                    blend(stack, SumRule{swap, run.threads, 5.0, weighted, run.kernel}, run.batch);
                if (first.average.empty()) {
                    first = o;
                    // Up to 270 fireflies are planted; asking for more than 200 capped makes sure
                    // that the runs agree on a picture where the rule has work to do.
                    EXPECT_GT(o.capped, 200u);
                    EXPECT_EQ(nonFinite, o.nonFinite);
                    continue;
                }
                EXPECT_EQ("", difference(first, o));
            }
        }
}

TEST(Fireflies, RefusesAPictureTooLarge) {
    // One float stands in for a whole plane, so size must refuse before it uses the plane. The
    // picture would have 2^40 pixels, a number that does not fit in 32 bits either.
    float missing = 0;
    FireflyState state(1);
    EXPECT_FALSE(state.size(1 << 20, 1 << 20, true, &missing));
    FireflyResolve resolve(FireflyRule{}, 1);
    EXPECT_FALSE(resolve.size(1 << 20, 1 << 20));
}

}  // namespace
