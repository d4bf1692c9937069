// The blend driver's pieces inside one process: the sum, one file added, the output written, the
// decode-ahead scheduler and the bands of work. The whole program is run in tool_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/formats.h"
#include "image/image.h"
#include "image/pixels.h"
#include "support/files.h"
#include "support/png_fixtures.h"
#include "support/rgbe_encode.h"
#include "tool/bands.h"
#include "tool/decode_ahead.h"
#include "tool/output.h"
#include "tool/run.h"
#include "tool/sum.h"

namespace {

using testsupport::TempDir;
using namespace tvx::tool;

// An expected or input image in the form accumulateImage takes: width x height pixels of four
// floats, red first and alpha last, with nothing between rows. The helpers below keep rgba.size()
// equal to width x height x 4, and sumDifference relies on that.
struct Picture {
    int width = 0, height = 0;
    std::vector<float> rgba;
};

Picture flat(int width, int height, std::array<float, 4> pixel) {
    Picture p{width, height, {}};
    // A width or height of 0 leaves rgba empty, which is how the cases build images without
    // pixels. Their data() may then be null, so such a picture also tests that nothing is read
    // through the pointer.
    for (int i = 0; i < width * height; ++i) p.rgba.insert(p.rgba.end(), pixel.begin(), pixel.end());
    return p;
}

// Every pixel and channel different, so that a pixel added twice, missed or moved shows.
Picture pattern(int width, int height, float offset) {
    // Steps of 1/64 are exact in float, as are the offsets used, so sums of two patterns don't
    // depend on rounding. Values start again after 1021 floats, but at another channel: float 1021
    // is channel 1 of pixel 255. Rows of 600 pixels are 2400 floats, and 2400 % 1021 is 358, so a
    // row shifted by one shows too.
    Picture p{width, height, {}};
    for (int i = 0; i < width * height * 4; ++i) p.rgba.push_back(offset + float(i % 1021) / 64.0f);
    return p;
}

// The first float of the sum that differs from `want` (bit for bit), or "".
std::string sumDifference(const Sum& sum, const Picture& want) {
    // The size goes first because the loop below indexes the sum by the expected picture's length
    // and would read past the end of a smaller sum.
    if (sum.width() != want.width || sum.height() != want.height)
        return "sum is " + std::to_string(sum.width()) + " x " + std::to_string(sum.height());
    // Comparing bytes is stricter than ==: 0.0 and -0.0 differ, and a NaN equals only a NaN with
    // the same bits. Expected values must therefore be computed with the same float operations as
    // the sum.
    for (size_t k = 0; k < want.rgba.size(); ++k)
        if (std::memcmp(&want.rgba[k], &sum.pixels()[k], sizeof(float)) != 0)
            return "float " + std::to_string(k) + ": expected " + std::to_string(want.rgba[k]) + ", got " +
                   std::to_string(sum.pixels()[k]);
    return "";
}

// ---- accumulateImage ---------------------------------------------------------------------------

TEST(Blend, AccumulateImageAllocatesTheSumAndAddsWhatFits) {
    // 600 x 220 is 132000 pixels, just over twice 65536, the least band that the InBands cases
    // show. A smaller picture could be added on one thread and would not test rows shared between
    // bands.
    const Picture big = pattern(600, 220, 0.5f), big2 = pattern(600, 220, 2.0f);
    Picture bigSum = big;
    // Starts from 0.0f and adds in image order, as a zeroed sum does, so that the result can be
    // compared bit for bit.
    for (size_t k = 0; k < bigSum.rgba.size(); ++k) bigSum.rgba[k] = 0.0f + big.rgba[k] + big2.rgba[k];
    struct Case {
        const char* name;
        bool swap;
        int threads;
        std::vector<Picture> images;
        // The images that went into the sum, not the images offered: the case with three sizes
        // offers three and expects 1.
        int count;
        Picture sum;
    };
    const Case cases[] = {
        {"the first call allocates the sum",
         false,
         1,
         {flat(2, 1, {0.25f, 0.5f, 0.75f, 1.0f})},
         1,
         flat(2, 1, {0.25f, 0.5f, 0.75f, 1.0f})},
        {"images add channel by channel",
         false,
         1,
         {flat(2, 1, {0.2f, 0.0f, 0.0f, 1.0f}), flat(2, 1, {0.6f, 0.0f, 0.0f, 1.0f})},
         2,
         flat(2, 1, {0.2f + 0.6f, 0.0f, 0.0f, 2.0f})},
        {"-BGR exchanges red and blue, not alpha",
         true,
         1,
         {flat(1, 2, {0.25f, 0.5f, 0.75f, 0.125f})},
         1,
         flat(1, 2, {0.75f, 0.5f, 0.25f, 0.125f})},
        {"another size is left out",
         false,
         1,
         {flat(2, 1, {1.0f, 1.0f, 1.0f, 1.0f}), flat(3, 2, {5.0f, 5.0f, 5.0f, 5.0f}),
          flat(1, 2, {5.0f, 5.0f, 5.0f, 5.0f})},
         1,
         flat(2, 1, {1.0f, 1.0f, 1.0f, 1.0f})},
        {"an empty image neither counts nor sizes the sum",
         false,
         1,
         {flat(0, 3, {}), flat(3, 0, {}), flat(2, 2, {0.5f, 0.5f, 0.5f, 1.0f})},
         1,
         flat(2, 2, {0.5f, 0.5f, 0.5f, 1.0f})},
        {"rows added in bands on several threads", false, 3, {big, big2}, 2, bigSum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sum sum(c.swap, c.threads);
        for (const Picture& p : c.images) accumulateImage(sum, p.rgba.data(), p.width, p.height);
        // An assertion that ends the test, because sumDifference reads through this pointer.
        ASSERT_NE(nullptr, sum.pixels());
        EXPECT_EQ(c.count, sum.count());
        EXPECT_EQ("", sumDifference(sum, c.sum));
    }
}

// ---- The sum on its own -------------------------------------------------------------------------

TEST(Sum, TheFirstImageWithPixelsSizesItAndLaterOnesMustMatch) {
    Sum sum(true, 2);
    struct Step {
        int width, height;
        Sum::Room room;
        int sumWidth, sumHeight;
    };
    // The steps share one sum, so their order matters. The first three are refused and must leave
    // it 0 x 0, or the 2 x 1 step could not size it. 1 x 2 has as many pixels as 2 x 1 and is
    // still refused, so the shape is compared and not the pixel count. The last step gives
    // NoPixels and not OtherSize: having no pixels is decided before the sizes are compared.
    const Step steps[] = {
        {0, 3, Sum::Room::NoPixels, 0, 0},
        {3, -1, Sum::Room::NoPixels, 0, 0},
        {1 << 15, 1 << 14, Sum::Room::NoMemory, 0, 0},  // over the pixel cap: nothing is allocated
        {2, 1, Sum::Room::Ok, 2, 1},
        {2, 1, Sum::Room::Ok, 2, 1},
        {1, 2, Sum::Room::OtherSize, 2, 1},
        {0, 0, Sum::Room::NoPixels, 2, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
        EXPECT_EQ(s.room, sum.makeRoom(s.width, s.height));
        EXPECT_EQ(s.sumWidth, sum.width());
        EXPECT_EQ(s.sumHeight, sum.height());
        EXPECT_EQ(s.sumWidth > 0, sum.sized());
    }
    EXPECT_EQ(0, sum.count()) << "making room counts nothing";
    // Eight floats are 2 x 1 pixels of four. Adding relies on the new buffer being zero, and two
    // successful makeRoom calls must not have left anything else in it.
    const std::vector<float> zeros(8, 0.0f);
    EXPECT_EQ(0, std::memcmp(zeros.data(), sum.pixels(), sizeof(float) * zeros.size()));

    // Compact images enter converted as their float readers would give them, red and blue exchanged.
    uint8_t rgb[6] = {255, 0, 51, 0, 102, 0};
    // Both entries point at the same six bytes, pixels (255, 0, 51) and (0, 102, 0). The sum
    // exchanges red and blue, so pixel 0 must come out with 51 twice in red and 255 twice in blue.
    // Rgb8 has no alpha, and each image adds 1 there, hence the 2.
    const tvx::CompactImage images[2] = {{tvx::CompactLayout::Rgb8, 2, 1, rgb},
                                         {tvx::CompactLayout::Rgb8, 2, 1, rgb}};
    sum.add(images, 2);
    EXPECT_EQ(2, sum.count());
    // The expected floats multiply by the reciprocal and add one image at a time. Writing 102 * k
    // for 51 * k + 51 * k, or dividing by 255, could round differently and fail the bitwise
    // comparison.
    const float k = 1.0f / 255.0f;
    EXPECT_EQ("", sumDifference(sum, Picture{2,
                                             1,
                                             {0.0f + 51 * k + 51 * k, 0.0f, 0.0f + 255 * k + 255 * k, 2.0f,
                                              0.0f, 0.0f + 102 * k + 102 * k, 0.0f, 2.0f}}));
    // With two images the colour scale is brightness / 2, here 1.5. The alpha scale has no
    // brightness in it and stays 0.5.
    EXPECT_EQ(float(1.0 / 2 * 3.0f), sum.colorScale(3.0f));
    EXPECT_EQ(0.5, sum.alphaScale());
}

TEST(Sum, ASampleThatIsNotFiniteChangesNothingButItsOwnPixel) {
    // Three float images; in the second copy one sample of pixel 5 is not a number (and in the third
    // one is infinite): every other float must come out bit for bit as before, pixel 5 as the
    // average of the other two.
    const int w = 300, h = 300;  // several bands of rows
    std::vector<std::vector<float>> images(3);
    // Image j holds (7i + 13j) % 101 / 17 at float i, so the images differ at every float and are
    // finite throughout.
    for (size_t j = 0; j < images.size(); ++j) {
        for (int i = 0; i < 4 * w * h; ++i) images[j].push_back(float((i * 7 + int(j) * 13) % 101) / 17.0f);
    }
    for (const float bad : {std::nanf(""), -std::numeric_limits<float>::infinity()}) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(bad));
            auto average = [&](const std::vector<std::vector<float>>& in, Sum* sum) {
                // The compact images only point into `in`, which has to live until the adds are
                // done. The const_cast is there because CompactImage holds a pointer that isn't
                // const.
                std::vector<tvx::CompactImage> compact;
                for (const auto& image : in)
                    compact.push_back({tvx::CompactLayout::Float, w, h, const_cast<float*>(image.data())});
                EXPECT_EQ(Sum::Room::Ok, sum->makeRoom(w, h));
                // One image goes in alone and two together, so the bad sample, which is in the
                // second image, reaches a pixel that already holds one sample and has another to
                // come.
                sum->add(compact.data(), 1);
                sum->add(compact.data() + 1, 2);
                // finish() comes after the last add and before the pixels are read: the check of
                // pixel 5 below needs its floats already scaled for the sample that was left out.
                sum->finish();
            };
            Sum clean(false, threads), dirty(false, threads);
            average(images, &clean);
            std::vector<std::vector<float>> withBad = images;
            // Float 21 is the second channel of pixel 5. One bad channel takes the whole pixel of
            // that image out, alpha included, as the loop over four channels below checks.
            withBad[1][4 * 5 + 1] = bad;
            average(withBad, &dirty);
            EXPECT_EQ(0u, clean.nonFinite());
            EXPECT_EQ(1u, dirty.nonFinite());
            // The image still counts although one of its pixels was left out. The scale therefore
            // stays 1/3 for the whole picture, and only the affected pixel has to make up for it.
            EXPECT_EQ(3, dirty.count());
            for (int i = 0; i < 4 * w * h; ++i) {
                if (i / 4 == 5) continue;
                ASSERT_EQ(0, std::memcmp(clean.pixels() + i, dirty.pixels() + i, sizeof(float)))
                    << "float " << i;
            }
            // The pixel's floats are scaled so that the run's scale (1 / 3) gives its own average.
            for (int c = 0; c < 4; ++c) {
                // At channel 1, image 0 holds 46/17 and image 2 holds 72/17, so the average wanted
                // is 59/17, about 3.47. The finished sum must hold three times that, about 10.41,
                // so that the common scale of 1/3 brings it back. Rounding in that extra step is
                // why this is compared with a tolerance.
                const float want = (images[0][4 * 5 + c] + images[2][4 * 5 + c]) / 2;
                EXPECT_NEAR(want, dirty.pixels()[4 * 5 + c] * dirty.alphaScale(), 1e-6f) << c;
            }
        }
    }
}

TEST(Sum, WeightsMakeAMergeOfAveragesTheAverageOfAll) {
    // The averages of passes 1-16 and 17-64, recording 16 and 48, against all 64 passes.
    const int w = 8, h = 2;
    // Pass p holds (31i + 17p) % 97 / 13 at float i, which stays below 7.4. The passes differ, so
    // the two part averages differ as well and a wrong weight shows.
    std::vector<std::vector<float>> passes(64);
    for (size_t p = 0; p < passes.size(); ++p)
        for (int i = 0; i < 4 * w * h; ++i) passes[p].push_back(float((i * 31 + int(p) * 17) % 97) / 13.0f);
    auto averageOf = [&](size_t first, size_t end) {
        std::vector<float> a(4 * w * h, 0.0f);
        for (size_t p = first; p < end; ++p)
            for (size_t i = 0; i < a.size(); ++i) a[i] += passes[p][i];
        for (float& v : a) v /= float(end - first);
        return a;
    };
    std::vector<float> first = averageOf(0, 16), second = averageOf(16, 64), all = averageOf(0, 64);
    // The last value is the weight that the image records. Weighted, the merge is (16 x first + 48
    // x second) / 64: part averages of 1 and 2 give 1.75, where counting each image once gives
    // 1.5.
    const tvx::CompactImage merged[2] = {{tvx::CompactLayout::Float, w, h, first.data(), 16.0},
                                         {tvx::CompactLayout::Float, w, h, second.data(), 48.0}};
    for (bool weighted : {true, false}) {
        for (double reject : {0.0, 3.0}) {
            SCOPED_TRACE(std::string(weighted ? "weighted" : "each once") + (reject > 0 ? ", -reject" : ""));
            Sum sum(SumRule{false, 2, reject, weighted});
            ASSERT_EQ(Sum::Room::Ok, sum.makeRoom(w, h));
            sum.add(merged, 2);
            sum.finish();
            EXPECT_EQ(2, sum.count());
            // The recorded weights are used only when the rule asks for them. Otherwise each image
            // weighs 1 and the total is 2, while count() is 2 both ways.
            EXPECT_EQ(weighted ? 64.0 : 2.0, sum.weight());
            EXPECT_EQ(0u, sum.capped()) << "two samples are never capped";
            for (size_t i = 0; i < all.size(); ++i) {
                const float got = float(sum.pixels()[i] * sum.alphaScale());
                const float want = weighted ? all[i] : (first[i] + second[i]) / 2;
                // The tolerance is absolute up to 1 and relative above it, since a float's
                // rounding error grows with its size: at 7 it is 1.4e-5.
                ASSERT_NEAR(want, got, 2e-6f * std::max(1.0f, want)) << i;
            }
        }
    }
}

// The average as the output makes it from a finished sum: colour times colorScale(1), alpha times
// alphaScale().
float averageOf(const Sum& sum, size_t k) {
    // Every fourth float is alpha, which has a scale of its own. With a brightness of 1 both
    // scales are one over the weight, so this gives the plain average for all four channels.
    return k % 4 == 3 ? float(sum.pixels()[k] * sum.alphaScale()) : sum.pixels()[k] * sum.colorScale(1.0f);
}

// How far a float may lie from the exact average: one step of the float nearest it.
double stepAt(long double want) {
    // Near 1 the step is 2^-23, about 1.2e-7. At 0 it is the smallest float above zero, so an
    // average of 0 must come out practically exact. fabs lets the step upwards serve negative
    // averages too.
    const float f = float(std::fabs(want));
    return double(std::nextafter(f, std::numeric_limits<float>::infinity()) - f);
}

TEST(Sum, WeightsOfEveryAcceptedMagnitudeGiveTheAverageInDouble) {
    // Grey inputs of three pixels with alpha 1, each of one value (NaN: not finite at pixel 1) and
    // recording a weight (0: none, it counts once; outside the accepted range: once too).
    struct Input {
        // Pixel x holds this value times x + 1, so an input of 0.5 gives 0.5, 1.0 and 1.5 and the
        // pixels can't be mistaken for each other.
        float value;
        double weight;
        bool nanAtPixel1 = false;
    };
    struct Case {
        const char* name;
        std::vector<Input> inputs;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1e-250 is zero as a float, so these weights only work in double. Worked: the tiny weights
    // give (0.5 x 1 + 1.0 x 3) / 4 = 0.875, weights too small count once and give 0.75, and
    // weights too large give (0 + 1) / 2 = 0.5. In the case of the heavy sample, pixel 1 loses the
    // weight of 1e15, and the two tiny ones left must still give their own average, 0.5 times 2.
    const Case cases[] = {
        {"tiny weights", {{0.5f, 1e-40}, {1.0f, 3e-40}}},
        {"the smallest weights", {{0.5f, 1e-250}, {1.0f, 3e-250}}},
        {"weights below the smallest count once", {{0.5f, 1e-300}, {1.0f, 3e-320}}},
        {"a merge of 1e9 and 1", {{0.0f, 1e9}, {1.0f, 0}}},
        {"the largest and one", {{0.0f, 1e15}, {1.0f, 1}}},
        {"weights above the largest count once", {{0.0f, 2e15}, {1.0f, 0}}},
        {"fractions", {{0.3f, 0.1}, {0.7f, 0.2}, {1.1f, 0.7}}},
        {"images weighing 1 first, one not finite", {{0.25f, 0}, {0.5f, 0, true}, {1.0f, 3}, {2.0f, 0.5}}},
        {"the heavy sample not finite, the tiny one left",
         {{0.5f, 1e15, true}, {0.75f, 1e-40}, {0.25f, 1e-40}}},
        {"no weight at all", {{0.25f, 0}, {0.5f, 0}, {0.125f, 0}}},
    };
    for (const Case& c : cases) {
        for (double reject : {0.0, 5.0}) {
            // Added one at a time, the first image is summed before later weights are known. Both
            // ways must meet the same bound, so the result may not depend on seeing all weights at
            // once.
            for (bool oneByOne : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (reject > 0 ? ", -reject" : "") +
                             (oneByOne ? ", one image an add" : ", one batch"));
                std::vector<std::vector<float>> pixels;
                std::vector<tvx::CompactImage> images;
                for (const Input& in : c.inputs) {
                    std::vector<float> rgba;
                    for (int x = 0; x < 3; ++x) {
                        // Only the colour of pixel 1 turns into NaN. Its alpha stays 1, so the
                        // alpha expected is 1 whether or not the sample is left out, and pixels 0
                        // and 2 keep the input.
                        const float v = x == 1 && in.nanAtPixel1 ? nan : in.value * float(x + 1);
                        rgba.insert(rgba.end(), {v, v, v, 1.0f});
                    }
                    pixels.push_back(std::move(rgba));
                }
                for (size_t j = 0; j < c.inputs.size(); ++j)
                    images.push_back({tvx::CompactLayout::Float, 3, 1, pixels[j].data(), c.inputs[j].weight});
                Sum sum(SumRule{false, 1, reject, true});
                ASSERT_EQ(Sum::Room::Ok, sum.makeRoom(3, 1));
                if (oneByOne)
                    for (const tvx::CompactImage& image : images) sum.add(&image, 1);
                else
                    sum.add(images.data(), int(images.size()));
                sum.finish();
                EXPECT_EQ(0u, sum.capped());
                // The run's weight includes images with a pixel left out, unlike the weight of
                // each pixel below. It is compared exactly, so the order of adding matters: 0.1 +
                // 0.2 + 0.7 and 0.7 + 0.2 + 0.1 differ in double.
                double total = 0;
                for (const Input& in : c.inputs)
                    total += in.weight >= 1e-250 && in.weight <= 1e15 ? in.weight : 1.0;
                EXPECT_EQ(total, sum.weight());
                for (int x = 0; x < 3; ++x) {
                    // The reference is computed in long double from the same floats the sum got:
                    // the product of value and x + 1 is rounded to float first, as in the input.
                    long double weighted = 0, weight = 0;
                    for (const Input& in : c.inputs) {
                        if (x == 1 && in.nanAtPixel1) continue;
                        const long double w = in.weight >= 1e-250 && in.weight <= 1e15 ? in.weight : 1.0;
                        weighted += (long double)(in.value * float(x + 1)) * w;
                        weight += w;
                    }
                    const long double want = weighted / weight;
                    for (int ch = 0; ch < 4; ++ch) {
                        const long double exact = ch == 3 ? 1.0L : want;
                        EXPECT_LE(std::fabs((long double)averageOf(sum, size_t(4 * x + ch)) - exact),
                                  stepAt(exact))
                            << "pixel " << x << " channel " << ch << ": "
                            << averageOf(sum, size_t(4 * x + ch)) << " against " << double(exact);
                    }
                }
            }
        }
    }
}

// ---- addImageFile --------------------------------------------------------------------------------

TEST(Blend, AddImageFilePrintsTheProgressLineAndAddsTheImage) {
    TempDir dir;
    // 0.25, 0.5 and 0.75 are exact in RGBE.
    const std::vector<float> quarter{0.25f, 0.5f, 0.75f, 0.25f, 0.5f, 0.75f};
    // Nine floats are three pixels of three channels: the encoder takes colour without alpha.
    const std::vector<float> wide(9, 0.5f);
    ASSERT_TRUE(testsupport::writeFile(dir.file("a.hdr"), testsupport::encodeHdrFlat(quarter.data(), 2, 1)));
    ASSERT_TRUE(testsupport::writeFile(dir.file("b.hdr"), testsupport::encodeHdrFlat(wide.data(), 3, 1)));
    ASSERT_TRUE(testsupport::writeFile(dir.file("c.hdr"), std::string("#?RADIANCE\n")));
    struct Step {
        const char* file;
        std::string out, err;
        int count;
    };
    // One sum runs through all the steps, so a file that is skipped or can't be read must leave it
    // as it was: the count stays 1 until a.hdr comes again. Each text follows the path that was
    // passed in. A size mismatch is only a remark on stdout, while a failed load also gives its
    // reason on stderr.
    const Step steps[] = {
        {"a.hdr", ": 2 x 1\n", "", 1},
        {"b.hdr", ": 3 x 1 (size differs from 2 x 1, skipped)\n", "", 1},
        {"c.hdr", ": error loading\n", ": RGBE read error: file ends too early\n", 1},
        {"missing.hdr", ": error loading\n", ": cannot open: No such file or directory\n", 1},
        {"a.hdr", ": 2 x 1\n", "", 2},
    };
    Sum sum;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.file);
        const std::string path = dir.file(s.file);
        // Both streams are captured before the call and read back right after it, so that gtest's
        // own messages about a failure don't end up in the text compared.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        addImageFile(sum, path.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(path + s.out, out);
        EXPECT_EQ(s.err.empty() ? "" : path + s.err, err);
        EXPECT_EQ(s.count, sum.count());
    }
    // a.hdr was added twice and nothing else was: twice 0.25, 0.5 and 0.75, and alpha 2 because
    // each HDR image counts as opaque.
    EXPECT_EQ("", sumDifference(sum, flat(2, 1, {0.5f, 1.0f, 1.5f, 2.0f})));
}

// ---- writeBlendedImage ---------------------------------------------------------------------------

TEST(Blend, WriteBlendedImageAveragesScalesAndRaisesToOneOverGamma) {
    TempDir dir;
    const tvx::FormatRow& png = *tvx::formatWithId(int32_t(tvx::FormatId::Png));
    struct Case {
        const char* name;
        std::vector<std::array<float, 4>> inputs;  // one pixel each
        float gamma, brightness;
        std::array<uint16_t, 4> rgba;
    };
    // Values are cut off, not rounded: 0.5 x 255 = 127.5 gives 127, 0.25 x 0.5 x 255 = 31.875
    // gives 31 and 0.25 x 3 x 255 = 191.25 gives 191. Colour over 1 clamps to 255, as blue does at
    // 2.0 x 3. In the last case alpha averages 0.5 and gives 127; with gamma 2 applied it would be
    // 180.
    const Case cases[] = {
        {"0.2 and 0.6 average 0.4: 102",
         {{0.2f, 0.0f, 0.0f, 1.0f}, {0.6f, 0.0f, 0.0f, 1.0f}},
         1.0f,
         1.0f,
         {102, 0, 0, 255}},
        {"gamma 2 makes 0.25 0.5: 127, not 128",
         {{0.25f, 0.25f, 0.25f, 1.0f}},
         2.0f,
         1.0f,
         {127, 127, 127, 255}},
        // Below 1, so that alpha times brightness would show (127); above 1 alpha would clamp.
        {"brightness below 1 leaves alpha alone",
         {{0.25f, 0.0f, 2.0f, 1.0f}, {0.25f, 0.0f, 2.0f, 1.0f}},
         1.0f,
         0.5f,
         {31, 0, 255, 255}},
        {"brightness above 1 leaves alpha alone",
         {{0.25f, 0.0f, 2.0f, 0.5f}, {0.25f, 0.0f, 2.0f, 0.5f}},
         1.0f,
         3.0f,
         {191, 0, 255, 127}},
        {"alpha averaged, not gamma-corrected",
         {{0.0f, 0.0f, 0.0f, 0.25f}, {0.0f, 0.0f, 0.0f, 0.75f}},
         2.0f,
         1.0f,
         {0, 0, 0, 127}},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            Sum sum(false, threads);
            for (const auto& pixel : c.inputs) accumulateImage(sum, pixel.data(), 1, 1);
            const std::string out = dir.file("out.png");
            OutputFile output;
            // The output is opened before the image is written, and writeBlendedImage gets both
            // the open file and its path.
            ASSERT_TRUE(createOutput(out.c_str(), &output));
            ASSERT_EQ(0, writeBlendedImage(sum, output, out.c_str(), png, c.gamma, c.brightness, threads));
            testsupport::DecodedPng png;
            ASSERT_TRUE(testsupport::decodePngWithLibpng(testsupport::readFile(out), &png));
            // Only one pixel is written, so the samples are its red, green, blue and alpha. The
            // decoder hands out 8-bit values in 16-bit words.
            EXPECT_EQ(std::vector<uint16_t>(c.rgba.begin(), c.rgba.end()), png.samples);
        }
    }
}

TEST(Blend, WriteBlendedImageWithoutAnImageWritesNothing) {
    TempDir dir;
    const std::string out = dir.file("out.png");
    Sum sum;
    OutputFile output;
    ASSERT_TRUE(createOutput(out.c_str(), &output));
    testing::internal::CaptureStderr();
    EXPECT_EQ(1,
              writeBlendedImage(sum, output, out.c_str(), *tvx::formatForName(out.c_str()), 1.0f, 1.0f, 1));
    EXPECT_EQ("No input image could be loaded; no output file written.\n",
              testing::internal::GetCapturedStderr());
    // createOutput succeeded before this, so the failed run must also leave nothing behind under
    // the output's name.
    EXPECT_FALSE(testsupport::fileExists(out));
}

// ---- Decoding ahead ------------------------------------------------------------------------------

struct Expected {
    int result;
    ImageInfo info;
    std::vector<uint8_t> pixels;
    std::vector<std::string> messages;
};

Expected expectedOf(const InputFile& input) {
    DecodedInput d = decodeInput(input, nullptr);
    Expected e{d.result, d.info, {}, d.messages.lines()};
    // A failed decode has no buffer and leaves e.pixels empty. The scheduler test pairs exactly
    // that with a null pointer. The length is taken in bytes, because the layouts differ in bytes
    // per pixel.
    if (d.image.pixels) {
        const auto* bytes = static_cast<const uint8_t*>(d.image.pixels);
        e.pixels.assign(bytes, bytes + size_t(d.image.width) * size_t(d.image.height) *
                                           tvx::compactPixelBytes(d.image.layout));
    }
    // The buffer belongs to the caller and comes from malloc. Freeing a null pointer after a
    // failed decode does nothing.
    std::free(d.image.pixels);
    return e;
}

// Inputs of every kind the run meets: good ones of two sizes and formats, broken, missing, a
// folder, and the output file.
std::vector<InputFile> mixedInputs(const TempDir& dir) {
    std::vector<InputFile> inputs;
    // Indexes 3, 5 and 7 are the special ones; 2, 6 and 10 become PNG files and the other eight
    // become HDR files, number 9 in a smaller size. With the folder at the end that makes 15
    // inputs, with failures between good images, where order is easiest to lose.
    for (int i = 0; i < 14; ++i) {
        const std::string name = dir.file("in" + std::to_string(i));
        if (i == 3) {
            testsupport::writeFile(name + ".hdr", std::string("#?RADIANCE\n"));
            inputs.push_back({name + ".hdr", false});
        } else if (i == 5) {
            inputs.push_back({name + ".hdr", false});  // never written
        } else if (i == 7) {
            inputs.push_back({dir.file("out.png"), true});
        } else if (i % 4 == 2) {
            testsupport::PngImage image;
            image.layout = testsupport::PngLayout{64, 40, testsupport::kPngRgb, 8, false};
            image.samples = testsupport::pngPattern(image.layout, uint32_t(i));
            testsupport::writeFile(name + ".png", testsupport::encodePng(image));
            inputs.push_back({name + ".png", false});
        } else {
            const int width = i == 9 ? 17 : 64, height = i == 9 ? 5 : 40;
            std::vector<float> rgb(size_t(width) * height * 3);
            for (size_t k = 0; k < rgb.size(); ++k) rgb[k] = float((k * 7 + size_t(i)) % 50) / 8.0f;
            testsupport::writeFile(name + ".hdr", testsupport::encodeHdrRle(rgb.data(), width, height));
            inputs.push_back({name + ".hdr", false});
        }
    }
    // The folder itself as an input: it exists, unlike input 5, but is not an image file.
    inputs.push_back({dir.path(), false});
    return inputs;
}

TEST(DecodeAhead, HandsOutEveryInputInOrderAsTheLoaderGivesIt) {
    TempDir dir;
    const std::vector<InputFile> inputs = mixedInputs(dir);
    std::vector<Expected> expected;
    for (const InputFile& input : inputs) expected.push_back(expectedOf(input));
    for (int workers : {0, 1, 2, 4}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        DecodeAhead ahead(inputs, workers);
        // No step in the loop head: wait(k) tells how many inputs from k on are ready, and k moves
        // on by that many. A run of 0 would loop for ever, hence the assertion that it is at least
        // 1.
        for (size_t k = 0; k < inputs.size();) {
            const size_t run = ahead.wait(k);
            ASSERT_GE(run, 1u);
            ASSERT_LE(k + run, inputs.size());
            if (workers == 0) {
                EXPECT_EQ(1u, run) << "one image at a time without workers";
            }
            for (size_t i = k; i < k + run; ++i) {
                SCOPED_TRACE(inputs[i].path);
                const DecodedInput& d = ahead.at(i);
                const Expected& e = expected[i];
                EXPECT_EQ(inputs[i].isOutput, d.isOutput);
                EXPECT_EQ(e.result, d.result);
                EXPECT_EQ(0, std::memcmp(&e.info, &d.info, sizeof e.info));
                EXPECT_EQ(e.messages, d.messages.lines());
                ASSERT_EQ(e.pixels.empty(), d.image.pixels == nullptr);
                if (d.image.pixels) {
                    EXPECT_EQ(0, std::memcmp(e.pixels.data(), d.image.pixels, e.pixels.size()));
                }
            }
            // Released only after the whole run has been compared, since `d` and its pixels are
            // read up to that point.
            for (size_t i = k; i < k + run; ++i) ahead.release(i);
            k += run;
        }
    }
}

TEST(DecodeAhead, EndsWhileInputsAreLeft) {
    TempDir dir;
    std::vector<InputFile> inputs = mixedInputs(dir);
    const std::vector<InputFile> more = inputs;
    // The list twice over gives 30 inputs, of which only the first two are waited for, so the
    // scheduler is destroyed with most of its work not handed out.
    inputs.insert(inputs.end(), more.begin(), more.end());
    for (int workers : {0, 2, 4}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        DecodeAhead ahead(inputs, workers);
        ahead.wait(0);
        ahead.release(0);
        ahead.wait(1);  // taken, never given back: the scheduler frees it
        // Leaving the scope stops the workers; the sanitizer build sees any buffer left behind.
    }
}

// ---- Bands of work -------------------------------------------------------------------------------

TEST(InBands, EveryItemOnceInOneBandPerThread) {
    struct Case {
        size_t count, pixelsPerItem;
        int threads;
        size_t bands;
    };
    // The counts fit the smallest of threads, items and whole times that 65536 goes into the
    // pixels, but at least 1. For 1000000 pixels on 16 threads that is 15, since 1000000 / 65536
    // is 15.3.
    const Case cases[] = {
        {0, 100, 4, 1},        // nothing to do: one empty band
        {1000, 1, 4, 1},       // too little work for a second thread
        {1000, 1000, 4, 4},    // a 1000 x 1000 picture by rows
        {3, 65536, 8, 3},      // no more bands than items
        {1000, 1000, 1, 1},    // one thread: all on the caller's
        {1000000, 1, 16, 15},  // bands of 65536 pixels at the least
        {10, 0, 4, 1},         // items without pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.pixelsPerItem) + " on " +
                     std::to_string(c.threads));
        // The bands run at the same time and record themselves in shared containers, so each takes
        // the lock first. After inBands has returned, the test reads them without it.
        std::mutex mutex;
        std::vector<std::pair<size_t, size_t>> bands;
        std::set<std::thread::id> threads;
        inBands(c.count, c.pixelsPerItem, c.threads, [&](size_t begin, size_t end) {
            std::lock_guard<std::mutex> lock(mutex);
            bands.emplace_back(begin, end);
            threads.insert(std::this_thread::get_id());
        });
        ASSERT_EQ(c.bands, bands.size());
        // The set keeps each thread once, so equal counts mean that no thread took two bands.
        EXPECT_EQ(c.bands, threads.size());
        EXPECT_EQ(1u, threads.count(std::this_thread::get_id())) << "the caller takes a band";
        // Bands arrive in the order the threads get the lock. Sorted by start, each must begin
        // where the one before ended, and the last must end at count, which rules out gaps and
        // overlaps. LE, not LT, lets the empty band of count 0 pass.
        std::sort(bands.begin(), bands.end());
        size_t next = 0;
        for (const auto& band : bands) {
            EXPECT_EQ(next, band.first);
            EXPECT_LE(band.first, band.second);
            next = band.second;
        }
        EXPECT_EQ(c.count, next);
    }
}

}  // namespace
