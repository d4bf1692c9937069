// The blending tool's fast paths against the plain implementation they replace: compact
// decoding against the float readers, one-pass addition of several images against one pass
// per image, the threshold byte mapping against the expression, and the whole tool against a
// one-image-at-a-time reference built from the library's entry points.
#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dispatch/load.h"
#include "dispatch/save.h"
#include "formats/bmp.h"
#include "formats/jpeg.h"
#include "formats/png.h"
#include "formats/radiance.h"
#include "formats/tga.h"
#include "image/image.h"
#include "image/pixels.h"
#include "image/samples.h"
#include "support/files.h"
#include "support/jpeg_fixtures.h"
#include "support/png_fixtures.h"
#include "support/rgbe_encode.h"
#include "tool/accumulate.h"

namespace {

using testsupport::TempDir;
using tvx::tool::addImagesToSum;
using tvx::tool::ColorToByte;
using tvx::tool::sumToPacked;

// Works on the stored bits, not with ==: two NaNs with the same bits count as equal, while 0.0 and
// -0.0 count as different. The tests in this document promise identical results, so no tolerance
// is allowed here.
bool sameFloat(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Floats of width x height RGBA pixels compared bit for bit; the first difference, or "".
std::string firstDifference(const float* expected, const float* actual, int width, int height) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c) {
                // The cast comes first so that the whole product is computed in size_t. With width
                // 37, pixel (2, 1) channel 3 is (1 * 37 + 2) * 4 + 3 = 159.
                const size_t k = (size_t(y) * width + x) * 4 + c;
                if (!sameFloat(expected[k], actual[k]))
                    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                           std::to_string(c) + ": expected " + std::to_string(expected[k]) + ", got " +
                           std::to_string(actual[k]);
            }
    return "";
}

// Brings a compact image of any tested layout to four floats per pixel, one row at a time, so that
// it can be laid beside a float reader's buffer. It needs a successfully decoded image, which is
// why the decoding tests call it only when the result is 0.
std::vector<float> expandCompact(const tvx::CompactImage& image) {
    std::vector<float> out(size_t(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y)
        tvx::compactRowToFloat(image, y, 0, image.width, out.data() + size_t(y) * image.width * 4);
    return out;
}

// ---- Compact decoding ------------------------------------------------------------------------

struct Fixture {
    // Goes into SCOPED_TRACE, so a failure inside the loop over fixtures says which input caused
    // it.
    std::string name;
    std::vector<uint8_t> bytes;
};

// Makes width * height RGB triples that are the same on each run for a given seed. The periods 7
// and 11 share no factor with 3, so the bright values and the zeros wander over all three channels
// instead of staying in one.
std::vector<float> noisyRadiance(int width, int height, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = unit(random) * (i % 7 == 0 ? 50.0f : 1.5f);
    // Runs after the fill, so zero wins where both patterns meet, as at indices 0 and 77.
    for (size_t i = 0; i < rgb.size(); i += 11) rgb[i] = 0.0f;
    return rgb;
}

// Builds Radiance files that decode, followed by ones that are damaged or incomplete. Order
// matters inside the function: the truncated case is cut from out[0], so the plain run-length file
// has to stay first.
std::vector<Fixture> radianceFixtures() {
    std::vector<Fixture> out;
    const std::vector<float> rgb = noisyRadiance(37, 9, 1);
    out.push_back({"rle", testsupport::encodeHdrRle(rgb.data(), 37, 9)});
    out.push_back({"flat", testsupport::encodeHdrFlat(rgb.data(), 37, 9)});
    // Radiance's run-length form starts at a width of 8, so 5 pixels per row have to be stored
    // flat even by the run-length encoder. The call reads just the first 45 triples of the 37 x 9
    // buffer.
    out.push_back({"narrow, always flat", testsupport::encodeHdrRle(rgb.data(), 5, 9)});
    // Every exponent byte, the tiny ones (scales below the smallest normal float) included.
    std::vector<uint8_t> rgbe;
    // Gives 256 pixels of four bytes with the exponent last; e = 3 yields 252, 3, 128, 3. Red and
    // green add up to 255, so no pixel begins with the bytes 2, 2 that mark an encoded scanline,
    // and flat data cannot be mistaken for one.
    for (int e = 0; e < 256; ++e) rgbe.insert(rgbe.end(), {uint8_t(255 - e), uint8_t(e), 128, uint8_t(e)});
    out.push_back({"every exponent, rle", testsupport::hdrFromRgbe(rgbe, 64, 4, true)});
    // 16 x 16 uses up the same 256 pixels as 64 x 4 above, so both storage forms cover the full
    // exponent range.
    out.push_back({"every exponent, flat", testsupport::hdrFromRgbe(rgbe, 16, 16, false)});
    // Encoded scanlines, then flat pixels from the third on.
    const std::vector<uint8_t> encoded = testsupport::hdrFromRgbe(rgbe, 64, 2, true);
    const std::string header = testsupport::radianceHeader(64, 4);
    std::vector<uint8_t> m(header.begin(), header.end());
    // The two encoded rows are taken without their own header, since that one gives a height of 2
    // and the file built here announces 4.
    m.insert(m.end(), encoded.begin() + long(testsupport::radianceHeader(64, 2).size()), encoded.end());
    // Two rows of 64 pixels at 4 bytes, 512 bytes in all, stored raw. They repeat the pixels of
    // the first two rows, so the reader has to change its way of reading in the middle of the
    // image.
    m.insert(m.end(), rgbe.begin(), rgbe.begin() + 64 * 4 * 2);
    out.push_back({"rle then flat", m});
    std::vector<uint8_t> cut = out[0].bytes;
    // Takes bytes off the end only, so the header stays whole and the data runs out while the last
    // rows are being read.
    cut.resize(cut.size() - 40);
    out.push_back({"truncated", cut});
    out.push_back({"no header", {'#', '?', 'X', '\n'}});
    // Announces 10,000,000,000 pixels, more than 32 bits can count, and supplies no pixel data at
    // all. Both decoders have to answer this in the same way.
    std::string huge = testsupport::radianceHeader(100000, 100000);
    out.push_back({"size beyond the file", std::vector<uint8_t>(huge.begin(), huge.end())});
    return out;
}

TEST(CompactDecoding, RadianceGivesTheFloatReadersPixels) {
    for (const Fixture& f : radianceFixtures()) {
        SCOPED_TRACE(f.name);
        float* floats = nullptr;
        // Both info structures start from the same odd values. If a decoder leaves a field alone
        // when it fails, the memcmp below still demands that the other one leaves it alone too.
        ImageInfo floatInfo{9, 9, 9, 9, 9};
        const int floatResult = decodeHdrFloat(f.bytes.data(), f.bytes.size(), &floats, &floatInfo);
        tvx::CompactImage image;
        ImageInfo info{9, 9, 9, 9, 9};
        const int result = tvx::decodeHdrCompact(f.bytes.data(), f.bytes.size(), &image, &info);
        // Stops the test on a mismatch, because the branches below use one result to decide
        // whether both buffers may be read.
        ASSERT_EQ(floatResult, result);
        EXPECT_EQ(0, std::memcmp(&floatInfo, &info, sizeof info));
        if (result == 0) {
            EXPECT_EQ(tvx::CompactLayout::RgbePlanar, image.layout);
            EXPECT_EQ("", firstDifference(floats, expandCompact(image).data(), info.width, info.height));
        } else {
            // A refused file must leave no buffer behind, so the caller has nothing to read or
            // release.
            EXPECT_EQ(nullptr, image.pixels);
        }
        // The caller owns both buffers and releases them with free, so the decoders must allocate
        // with malloc or a relative of it. After a failure the pointer may be null, which free
        // accepts.
        std::free(floats);
        std::free(image.pixels);
    }
}

// Encodes one small PNG per variant and adds two damaged inputs. Position 5, the plain 8-bit RGB
// file, is used by index both for the truncated case below and by the loader test, so new variants
// belong after it.
std::vector<Fixture> pngFixtures() {
    std::vector<Fixture> out;
    struct Variant {
        const char* name;
        int colorType, depth;
        bool interlaced;
    };
    const Variant variants[] = {
        {"gray 1", testsupport::kPngGray, 1, false},
        {"gray 2", testsupport::kPngGray, 2, false},
        {"gray 4", testsupport::kPngGray, 4, true},
        {"gray 8", testsupport::kPngGray, 8, false},
        {"gray 16", testsupport::kPngGray, 16, false},
        {"rgb 8", testsupport::kPngRgb, 8, false},
        {"rgb 8 interlaced", testsupport::kPngRgb, 8, true},
        {"rgb 16", testsupport::kPngRgb, 16, false},
        {"rgba 8", testsupport::kPngRgba, 8, false},
        {"rgba 16", testsupport::kPngRgba, 16, true},
        {"palette (refused)", testsupport::kPngPalette, 8, false},
    };
    for (const Variant& v : variants) {
        testsupport::PngImage image;
        // Rows of 13 pixels end inside a byte at the low depths: 13 bits at depth 1, 26 at depth 2
        // and 52 at depth 4. A reader that unpacks only whole bytes would lose the last pixels.
        image.layout = {13, 7, v.colorType, v.depth, v.interlaced};
        image.samples = testsupport::pngPattern(image.layout, 3);
        // Supplies all 256 palette entries of three bytes, so that any 8-bit index is valid and
        // the colour type is the only thing that sets this file apart.
        if (v.colorType == testsupport::kPngPalette) image.palette.assign(3 * 256, 77);
        out.push_back({v.name, testsupport::encodePng(image)});
    }
    std::vector<uint8_t> cut = out[5].bytes;
    cut.resize(cut.size() / 2);
    out.push_back({"truncated", cut});
    // Begins with the two letters of a BMP file, so the PNG signature check has to turn it down.
    out.push_back({"not a png", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}});
    return out;
}

TEST(CompactDecoding, PngGivesTheFloatReadersPixels) {
    for (const Fixture& f : pngFixtures()) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(f.bytes.empty());
        float* floats = nullptr;
        ImageInfo floatInfo{9, 9, 9, 9, 9};
        // Starts at the same value as its counterpart below, so the comparison also shows when
        // just one of the decoders writes a reason.
        int floatReason = 99;
        const int floatResult =
            decodePngFloat(f.bytes.data(), f.bytes.size(), &floats, &floatInfo, &floatReason);
        tvx::CompactImage image;
        ImageInfo info{9, 9, 9, 9, 9};
        int reason = 99;
        const int result = tvx::decodePngCompact(f.bytes.data(), f.bytes.size(), &image, &info, &reason);
        ASSERT_EQ(floatResult, result);
        EXPECT_EQ(floatReason, reason);
        EXPECT_EQ(0, std::memcmp(&floatInfo, &info, sizeof info));
        if (result == 0) {
            EXPECT_EQ("", firstDifference(floats, expandCompact(image).data(), info.width, info.height));
        }
        std::free(floats);
        std::free(image.pixels);
    }
}

// Covers gray, RGB and CMYK files, with the three-component one stored progressively, and compares
// result, reason, info and pixels. The size 29 x 19 is no multiple of 8 in either direction, so
// the last blocks of rows and columns are only partly used.
TEST(CompactDecoding, JpegGivesTheFloatReadersPixels) {
    std::vector<Fixture> fixtures;
    for (int components : {1, 3, 4}) {
        testsupport::JpegSettings settings;
        settings.width = 29;
        settings.height = 19;
        settings.components = components;
        settings.inSpace = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
        settings.progressive = components == 3;
        fixtures.push_back(
            {std::to_string(components) + " components",
             testsupport::makeJpeg(settings, testsupport::jpegPattern(29, 19, components, 5))});
    }
    // Index 1 is the three-component file, because the loop above runs in the order 1, 3, 4. The
    // cut therefore hits a progressive image.
    fixtures.push_back({"truncated", testsupport::truncateJpeg(fixtures[1].bytes)});
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(f.bytes.empty());
        float* floats = nullptr;
        ImageInfo floatInfo{9, 9, 9, 9, 9};
        int floatReason = 99;
        const int floatResult =
            decodeJpegFloat(f.bytes.data(), f.bytes.size(), &floats, &floatInfo, &floatReason);
        tvx::CompactImage image;
        ImageInfo info{9, 9, 9, 9, 9};
        int reason = 99;
        const int result = tvx::decodeJpegCompact(f.bytes.data(), f.bytes.size(), &image, &info, &reason);
        ASSERT_EQ(floatResult, result);
        EXPECT_EQ(floatReason, reason);
        EXPECT_EQ(0, std::memcmp(&floatInfo, &info, sizeof info));
        if (result == 0) {
            EXPECT_EQ("", firstDifference(floats, expandCompact(image).data(), info.width, info.height));
        }
        std::free(floats);
        std::free(image.pixels);
    }
}

// Goes through files on disk, so that the choice of reader is compared as well as the decoding.
// Besides five valid formats it tries a PNG name with three meaningless bytes in it, and two names
// for which no file is written.
TEST(CompactDecoding, LoaderAgreesWithTheFloatLoaderOnEveryExtension) {
    TempDir dir;
    const std::vector<float> rgb = noisyRadiance(11, 6, 2);
    testsupport::writeFile(dir.file("a.hdr"), testsupport::encodeHdrRle(rgb.data(), 11, 6));
    testsupport::writeFile(dir.file("b.png"), pngFixtures()[5].bytes);
    testsupport::JpegSettings settings;
    testsupport::writeFile(dir.file("c.jpg"),
                           testsupport::makeJpeg(settings, testsupport::jpegPattern(16, 16, 3)));
    std::vector<uint32_t> packed(11 * 6);
    // The product is formed in size_t and cut to its low 32 bits, which gives the four bytes of a
    // pixel differing values.
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint32_t(i * 2654435761u);
    const ImageInfo packedInfo{11, 6, 32, 4, 4};
    ASSERT_EQ(0, writeBmpPacked(dir.file("d.bmp").c_str(), &packedInfo, packed.data()));
    ASSERT_EQ(0, writeTgaPacked(dir.file("e.tga").c_str(), &packedInfo, packed.data()));
    testsupport::writeFile(dir.file("f.png"), std::vector<uint8_t>{1, 2, 3});
    for (const char* name : {"a.hdr", "b.png", "c.jpg", "d.bmp", "e.tga", "f.png", "missing.hdr", "g.exr"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        float* floats = nullptr;
        ImageInfo floatInfo;
        int floatReason = 99;
        const int floatResult = loadFloatImage(path.c_str(), &floats, &floatInfo, &floatReason);
        tvx::CompactImage image;
        ImageInfo info;
        int reason = 99;
        const int result = tvx::loadCompactImage(path.c_str(), &image, &info, &reason);
        ASSERT_EQ(floatResult, result);
        EXPECT_EQ(floatReason, reason);
        EXPECT_EQ(0, std::memcmp(&floatInfo, &info, sizeof info));
        if (result == 0) {
            ASSERT_NE(nullptr, image.pixels);
            EXPECT_EQ("", firstDifference(floats, expandCompact(image).data(), info.width, info.height));
        }
        std::free(floats);
        std::free(image.pixels);
    }
}

// ---- One-pass addition -------------------------------------------------------------------

TEST(AddImagesToSum, OnePassEqualsOnePassPerImage) {
    // 301 is 37 * 8 + 5, so a loop that handles eight pixels at a time has five left over in each
    // row.
    const int width = 301, height = 3;  // wider than one chunk, odd, not a multiple of 8
    const size_t n = size_t(width) * height;
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> storage;
    std::vector<tvx::CompactImage> images;
    const tvx::CompactLayout layouts[] = {tvx::CompactLayout::RgbePlanar, tvx::CompactLayout::Rgb8,
                                          tvx::CompactLayout::Rgba8,      tvx::CompactLayout::Gray8,
                                          tvx::CompactLayout::Float,      tvx::CompactLayout::RgbePlanar};
    for (tvx::CompactLayout layout : layouts) {
        std::vector<uint8_t> bytes(n * tvx::compactPixelBytes(layout));
        for (auto& b : bytes) b = uint8_t(random());
        if (layout == tvx::CompactLayout::Float) {
            auto* f = reinterpret_cast<float*>(bytes.data());
            // Random bytes read as floats could be NaN or infinite and would hide later
            // differences in the sum. These replacements run from about -19.5 to 78.1, negative
            // values included.
            for (size_t i = 0; i < 4 * n; ++i) f[i] = std::ldexp(float(random() % 100000) - 20000.0f, -10);
        }
        // The buffer is moved, not copied, and the image then points at it through storage. When
        // storage grows, the inner vectors are moved and keep their heap blocks, so the pointers
        // taken earlier stay valid.
        storage.push_back(std::move(bytes));
        images.push_back({layout, width, height, storage.back().data()});
    }
    std::vector<float> start(4 * n);
    // A sum that already holds inexact values such as 1/7 shows whether the call adds to it or
    // overwrites it, and makes a changed order of additions visible through rounding.
    for (auto& v : start) v = float(random() % 1000) / 7.0f;
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "red and blue exchanged" : "plain");
        std::vector<float> expected = start;
        for (const auto& image : images) {
            const std::vector<float> f = expandCompact(image);
            // With swap set, channel 0 reads source channel 2 and channel 2 reads 0, by way of 2 -
            // c; green and alpha stay in place.
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < 4; ++c)
                    expected[4 * i + c] += f[4 * i + (swap && c != 1 && c != 3 ? 2 - c : c)];
        }
        std::vector<float> actual = start;
        // The first two images go over all rows, then the other four over row 0 and over rows 1
        // and 2 separately. The end row is exclusive, and the sum pointer is that of the whole
        // image in each call, not of the band.
        addImagesToSum(actual.data(), width, images.data(), 2, swap, 0, height);
        addImagesToSum(actual.data(), width, images.data() + 2, int(images.size()) - 2, swap, 0, 1);
        addImagesToSum(actual.data(), width, images.data() + 2, int(images.size()) - 2, swap, 1, height);
        EXPECT_EQ("", firstDifference(expected.data(), actual.data(), width, height));
    }
}

// ---- Sum to bytes ----------------------------------------------------------------------------

uint32_t plainByte(float x, float scale, float invGamma) {
    const float c = float(std::pow(double(x * scale), double(invGamma)));
    const double v = double(c) * 255.0;
    // The fraction is cut off, so 0.5 gives 127.5 and then 127. NaN fails both comparisons and
    // ends up as 0, and infinity becomes 255, so the conversion to an integer never sees a value
    // it cannot hold.
    return v > 255.0 ? 255 : v > 0.0 ? uint32_t(v) : 0;
}

// Copies the bits instead of casting a pointer, which would break the aliasing rules. It lets the
// test step through floats by their bit patterns.
float fromBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Checks each setting in stages: special values, a sweep with the exact steps located, values in
// the range of real sums, and arbitrary bit patterns. Testing all floats with pow for every
// setting would take far longer.
TEST(ColorToByte, EqualsThePlainExpressionEverywhere) {
    struct Setting {
        int count;
        float brightness, gamma;
    };
    // The later settings bend the curve on purpose: zero, negative, NaN and infinite brightness, a
    // negative gamma that makes the curve fall, and a gamma of 0 whose inverse is infinite.
    const Setting settings[] = {{1, 1.0f, 1.0f},   {64, 1.0f, 2.2f},   {3, 0.5f, 1.8f}, {7, 3.0f, 0.45f},
                                {100, 1.0f, 2.0f}, {2, 1e-6f, 2.2f},   {5, 1e6f, 2.2f}, {9, 0.0f, 2.2f},
                                {4, -1.0f, 2.2f},  {6, 1.0f, -2.2f},   {8, 1.0f, 0.0f}, {3, 1.0f, 1e-4f},
                                {3, 1.0f, 5000.f}, {1000, 2.5f, 2.4f}, {1, NAN, 2.2f},  {2, INFINITY, 1.0f}};
    std::mt19937 random(11);
    const float specials[] = {0.0f, -0.0f, FLT_MIN, FLT_TRUE_MIN,  FLT_MAX, INFINITY, -INFINITY,
                              NAN,  -NAN,  -1.0f,   -FLT_TRUE_MIN, 1.0f,    0.5f};
    for (const Setting& s : settings) {
        // Computed in double and narrowed once; a count of 3 with brightness 0.5 gives the float
        // nearest to 1/6. The tests of the packed conversion and of the whole tool form their
        // scale in the same way.
        const float scale = float(1.0 / s.count * s.brightness);
        const float invGamma = float(1.0 / s.gamma);
        SCOPED_TRACE("count " + std::to_string(s.count) + ", brightness " + std::to_string(s.brightness) +
                     ", gamma " + std::to_string(s.gamma));
        const ColorToByte color(scale, invGamma);
        // Reports one mismatch and returns false. The long loops below leave the test at that
        // point, since one wrong threshold could otherwise produce thousands of messages.
        auto check = [&](float x) {
            if (color(x) != plainByte(x, scale, invGamma)) {
                ADD_FAILURE() << "x = " << x << " (" << std::hexfloat << x << std::defaultfloat
                              << "): " << color(x) << " instead of " << plainByte(x, scale, invGamma);
                return false;
            }
            return true;
        };
        for (float x : specials) check(x);
        // A sweep over every magnitude; where the byte changes between two neighbours of the
        // sweep, the exact step is found by bisection and checked on both sides.
        uint32_t previous = 0;
        // For floats from zero upwards, a larger bit pattern means a larger value, so counting
        // bits visits the magnitudes in order up to infinity. A power of two spans 8,388,608
        // patterns, so a stride of 9973 takes about 841 samples from each.
        for (uint64_t bits = 0; bits <= 0x7f800000u; bits += 9973) {
            const uint32_t b = uint32_t(bits);
            if (!check(fromBits(b))) return;
            if (bits > 0 &&
                plainByte(fromBits(b), scale, invGamma) != plainByte(fromBits(previous), scale, invGamma)) {
                uint32_t lo = previous, hi = b;
                // Throughout the loop, lo maps to the same byte as the previous sample and hi to
                // another one. About 14 halvings shrink a gap of 9973 to two adjacent floats with
                // the step between them. If the gap holds several steps, one of them is found.
                while (hi - lo > 1) {
                    const uint32_t mid = lo + (hi - lo) / 2;
                    (plainByte(fromBits(mid), scale, invGamma) == plainByte(fromBits(lo), scale, invGamma)
                         ? lo
                         : hi) = mid;
                }
                if (!check(fromBits(lo)) || !check(fromBits(hi))) return;
            }
            previous = b;
        }
        // Values a real sum holds: up to count times an input's range, densely.
        std::uniform_real_distribution<float> range(0.0f, float(s.count) * 2.0f);
        for (int i = 0; i < 100000; ++i)
            if (!check(range(random))) return;
        // Any of the 32 bits may be set here, so negative numbers and NaNs with unusual contents
        // turn up too, which the sweep does not reach.
        for (int i = 0; i < 20000; ++i)
            if (!check(fromBits(uint32_t(random())))) return;
    }
}

// Compares the direct route from sum to packed pixels with the long one: scale and raise the
// colours, scale alpha, then convert with the library function.
TEST(SumToPacked, EqualsScalingPowAndThePackedConversion) {
    const int count = 3;
    const float brightness = 0.8f, gamma = 2.2f;
    const float scale = float(1.0 / count * brightness);
    // Alpha is only averaged, without brightness or gamma, and its factor stays a double.
    // Narrowing it to float could change the rounded product.
    const double alphaScale = 1.0 / count;
    const float invGamma = float(1.0 / gamma);
    std::mt19937 random(5);
    // The range goes below zero and above the count of 3, so averages outside 0 to 1 occur at both
    // ends.
    std::uniform_real_distribution<float> value(-0.5f, 4.0f);
    const int width = 41, height = 5;
    std::vector<float> sum(size_t(width) * height * 4);
    for (auto& v : sum) v = value(random);
    // Elements 3 and 7 are the alphas of the first two pixels: one is NaN, the other averages to 3
    // * 1/3 = 1, which is full opacity.
    sum[3] = NAN;
    sum[7] = 3.0f;

    std::vector<float> plain = sum;
    for (size_t i = 0; i < plain.size(); i += 4) {
        for (int c = 0; c < 3; ++c)
            plain[i + c] = float(std::pow(double(plain[i + c] * scale), double(invGamma)));
        plain[i + 3] = float(plain[i + 3] * alphaScale);
    }
    ImageInfo outInfo;
    uint32_t* expected = convertFloatToPacked(ImageInfo{width, height, 0, 0, 0}, plain.data(), &outInfo);
    ASSERT_NE(nullptr, expected);
    std::vector<uint32_t> actual(size_t(width) * height);
    const ColorToByte color(scale, invGamma);
    // The split at pixel 100 falls in the middle of a row, as 100 is 2 * 41 + 18. Both calls get
    // the same base pointers, so the range counts pixels from the start of the image for input and
    // output alike.
    sumToPacked(sum.data(), 0, 100, color, alphaScale, actual.data());
    sumToPacked(sum.data(), 100, actual.size(), color, alphaScale, actual.data());
    for (size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i]) {
            ADD_FAILURE() << "pixel (" << i % width << ", " << i / width << "): " << std::hex << actual[i]
                          << " instead of " << expected[i];
            // Leaves the loop instead of the test, so the buffer below is still released.
            break;
        }
    std::free(expected);
}

// ---- The whole tool ----------------------------------------------------------------------

const std::string kTool = TARVOLUX_TOOL;

// The paths of the progress lines, in the order the tool took them.
std::vector<std::string> progressPaths(const std::string& out) {
    std::vector<std::string> paths;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        // Searches from the right, so a path that itself contains ": " stays whole: "a: b: done"
        // gives "a: b". Lines without the separator are skipped.
        const size_t colon = line.rfind(": ");
        if (colon != std::string::npos) paths.push_back(line.substr(0, colon));
        // A last line without a newline ends the loop here; adding 1 to npos would wrap round to 0
        // and start again from the top.
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return paths;
}

// The plain implementation: each file loaded as floats and added on its own, then scaled,
// raised to 1 / gamma, converted and saved by the library's entry points.
void writeReference(const std::string& dir, const std::vector<std::string>& paths, float gamma,
                    float brightness, bool swap, const std::string& outPath) {
    // An empty sum means that no image has been accepted yet. The first one that loads fixes the
    // size, so the order of the paths decides which later files count as having the wrong size.
    std::vector<float> sum;
    int width = 0, height = 0, count = 0;
    for (const std::string& path : paths) {
        float* pixels = nullptr;
        ImageInfo info;
        int reason = 0;
        if (loadFloatImage((dir + "/" + path).c_str(), &pixels, &info, &reason) == 0 && pixels &&
            info.width > 0 && info.height > 0 &&
            (sum.empty() || (info.width == width && info.height == height))) {
            if (sum.empty()) {
                width = info.width;
                height = info.height;
                sum.assign(size_t(width) * height * 4, 0.0f);
            }
            for (size_t i = 0; i < sum.size(); i += 4) {
                sum[i + 0] += pixels[i + (swap ? 2 : 0)];
                sum[i + 1] += pixels[i + 1];
                sum[i + 2] += pixels[i + (swap ? 0 : 2)];
                sum[i + 3] += pixels[i + 3];
            }
            // Counts accepted images only. Files that fail to load or differ in size do not enter
            // the average: ten good ones out of eleven are divided by 10.
            ++count;
        }
        std::free(pixels);
    }
    ASSERT_GT(count, 0);
    const float scale = float(1.0 / count * brightness);
    const double alphaScale = 1.0 / count;
    const float invGamma = float(1.0 / gamma);
    for (size_t i = 0; i < sum.size(); i += 4) {
        for (int c = 0; c < 3; ++c)
            sum[i + c] = float(std::pow(double(sum[i + c] * scale), double(invGamma)));
        sum[i + 3] = float(sum[i + 3] * alphaScale);
    }
    ImageInfo packedInfo;
    uint32_t* packed = convertFloatToPacked(ImageInfo{width, height, 0, 0, 0}, sum.data(), &packedInfo);
    ASSERT_NE(nullptr, packed);
    int reason = 0;
    EXPECT_EQ(0, savePackedImage(outPath.c_str(), &packedInfo, packed, &reason));
    std::free(packed);
}

// Runs the real executable on directories of generated inputs and compares its output file with
// writeReference. Each workload is tried with four sets of options, and each set with several
// thread counts, which must change neither the order of the progress lines nor the pixels.
TEST(WholeTool, WritesWhatThePlainImplementationWrites) {
    struct Workload {
        const char* name;
        std::function<std::vector<uint8_t>(int)> make;  // input i
        const char* extension;
        int width = 70, height = 12;  // wider than one conversion chunk
    };
    // The generators below hold these by reference and read them when called, so both have to be
    // set for a workload before its make function runs.
    int width = 0, height = 0;  // of the workload being made
    auto png = [&](int colorType, int depth) {
        // The colour type and depth are captured by value because they are parameters that end
        // with the outer call, while the size must be seen as it is later.
        return [=, &width, &height](int i) {
            testsupport::PngImage image;
            image.layout = {uint32_t(width), uint32_t(height), colorType, depth, false};
            image.samples = testsupport::pngPattern(image.layout, uint32_t(i + 1));
            return testsupport::encodePng(image);
        };
    };
    // makeMixed picks entries 0, 2 and 5 by position for its hdr, png and jpg inputs, so adding or
    // moving an entry means adjusting those indices.
    const Workload workloads[] = {
        {"radiance",
         [&](int i) {
             const std::vector<float> rgb = noisyRadiance(width, height, uint32_t(i));
             return testsupport::encodeHdrRle(rgb.data(), width, height);
         },
         "hdr"},
        // Large enough for the sum to be shared by three threads in bands of rows.
        {"radiance, rows added on several threads",
         [&](int i) {
             const std::vector<float> rgb = noisyRadiance(width, height, uint32_t(i));
             return testsupport::encodeHdrRle(rgb.data(), width, height);
         },
         "hdr", 520, 390},
        {"png rgb 8", png(testsupport::kPngRgb, 8), "png"},
        {"png rgba 16", png(testsupport::kPngRgba, 16), "png"},
        {"png gray 8", png(testsupport::kPngGray, 8), "png"},
        {"jpeg",
         [&](int i) {
             testsupport::JpegSettings settings;
             settings.width = width;
             settings.height = height;
             settings.quality = 90;
             return testsupport::makeJpeg(settings,
                                          testsupport::jpegPattern(width, height, 3, uint32_t(i + 1)));
         },
         "jpg"},
        // Every layout in one run, so that one pass adds images of different kinds.
        {"mixed formats", {}, "*"},
    };
    const char* const mixedExtensions[] = {"hdr", "png", "jpg", "bmp", "tga"};
    // Takes the format from i % 5, the same rule that the caller uses for the file extension; the
    // two must stay in step. With eleven inputs each format appears at least twice.
    auto makeMixed = [&](int i, const std::string& scratch) -> std::vector<uint8_t> {
        const std::string ext = mixedExtensions[i % 5];
        if (ext == "hdr") return workloads[0].make(i);
        if (ext == "png") return workloads[2].make(i);
        if (ext == "jpg") return workloads[5].make(i);
        std::vector<uint32_t> packed(size_t(width) * height);
        for (size_t k = 0; k < packed.size(); ++k)
            packed[k] = uint32_t((k + 1) * 2654435761u * uint32_t(i + 1));
        const ImageInfo info{width, height, 32, 4, 4};
        // These writers take a path, not a buffer, so the file goes to a scratch name and is read
        // back. That name does not match in*, which keeps it out of the tool's inputs.
        const int rc = ext == "bmp" ? writeBmpPacked(scratch.c_str(), &info, packed.data())
                                    : writeTgaPacked(scratch.c_str(), &info, packed.data());
        // An empty result signals a failed write and is caught by the caller's check on the bytes.
        return rc == 0 ? testsupport::readFile(scratch) : std::vector<uint8_t>{};
    };
    struct Options {
        const char* output;
        float gamma, brightness;
        bool swap;
    };
    const Options optionSets[] = {{"out.png", 2.2f, 1.0f, false},
                                  {"out.tga", 1.8f, 0.7f, true},
                                  {"out.bmp", 1.0f, 1.5f, false},
                                  {"out.jpg", 2.4f, 1.0f, true}};
    for (const Workload& w : workloads) {
        SCOPED_TRACE(w.name);
        width = w.width;
        height = w.height;
        TempDir dir;
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("out")));
        const int inputs = 11;
        for (int i = 0; i < inputs; ++i) {
            const bool mixed = std::string(w.extension) == "*";
            // The zero keeps names the same length, so in02 sorts before in10 when names are
            // compared as text.
            const std::string name = std::string(i < 10 ? "in0" : "in") + std::to_string(i) + "." +
                                     (mixed ? mixedExtensions[i % 5] : w.extension);
            const std::vector<uint8_t> bytes = mixed ? makeMixed(i, dir.file("scratch")) : w.make(i);
            ASSERT_FALSE(bytes.empty());
            ASSERT_TRUE(testsupport::writeFile(dir.file(name), bytes));
        }
        // A broken file and one of another size among them.
        const std::string broken = std::string("in03.") + (w.extension[0] == '*' ? "jpg" : w.extension);
        testsupport::writeFile(dir.file(broken), std::vector<uint8_t>{1, 2});
        const std::vector<float> small = noisyRadiance(9, 9, 3);
        if (std::string(w.extension) == "hdr")
            testsupport::writeFile(dir.file("in07.hdr"), testsupport::encodeHdrRle(small.data(), 9, 9));
        for (const Options& o : optionSets) {
            SCOPED_TRACE(o.output);
            // Results go into a subdirectory, where the pattern in*. cannot pick them up as inputs
            // for the next run.
            const std::string output = std::string("out/") + o.output;
            const std::string reference = dir.file(std::string("out/reference_") + o.output);
            std::vector<std::string> order;
            // "" leaves -threads out: as many as the machine has.
            for (const char* threads : {"1", "2", "3", ""}) {
                SCOPED_TRACE(std::string("threads ") + threads);
                // to_string writes six decimals, so the tool receives a rounded text and not the
                // float itself. The reference parses its values back from these same strings to
                // start from the same numbers.
                std::vector<std::string> args = {std::string("-filespec=in*.") + w.extension,
                                                 "-outfile=" + output, "-gamma=" + std::to_string(o.gamma),
                                                 "-brightness=" + std::to_string(o.brightness)};
                if (*threads) args.push_back(std::string("-threads=") + threads);
                // Goes in at the front, so the places of gamma and brightness counted from the end
                // do not change.
                if (o.swap) args.insert(args.begin(), {"-BGR", "1"});
                const testsupport::ProcessResult r = testsupport::runProcess(kTool, args, dir.path());
                ASSERT_EQ(0, r.status) << r.out << r.err;
                // True only for the first thread count. The order seen there and the one reference
                // built from it then serve the other three runs as well.
                if (order.empty()) {
                    order = progressPaths(r.out);
                    ASSERT_GE(order.size(), size_t(inputs)) << r.out;
                    // In this first run -threads=1 is the last argument, so gamma is third from
                    // the end and brightness second. Cutting 7 and 12 characters removes "-gamma="
                    // and "-brightness=", leaving "2.200000" and the like.
                    writeReference(dir.path(), order, std::stof(args[args.size() - 3].substr(7)),
                                   std::stof(args[args.size() - 2].substr(12)), o.swap, reference);
                }
                EXPECT_EQ(order, progressPaths(r.out));
                const std::vector<uint8_t> expected = testsupport::readFile(reference);
                const std::vector<uint8_t> actual = testsupport::readFile(dir.file(output));
                // Also catches a reference that was never written: a failed ASSERT inside
                // writeReference returns from that function alone, not from this test.
                ASSERT_FALSE(expected.empty());
                // With one thread the PNG must match byte for byte, like the other formats. The
                // empty string counts as several threads, since the number then depends on the
                // machine.
                if (std::string(o.output) == "out.png" && std::string(threads) != "1") {
                    // Compressed on several threads: libpng's pixels, other deflate bytes.
                    testsupport::DecodedPng e, a;
                    ASSERT_TRUE(testsupport::decodePngWithLibpng(expected, &e));
                    ASSERT_TRUE(testsupport::decodePngWithLibpng(actual, &a));
                    EXPECT_EQ(e.layout.width, a.layout.width);
                    EXPECT_EQ(e.layout.height, a.layout.height);
                    EXPECT_TRUE(e.samples == a.samples) << "the PNG's pixels differ from the reference";
                } else if (expected != actual) {
                    // Finds the first differing byte; if one file is a prefix of the other, this
                    // is the length of the shorter one.
                    size_t at = 0;
                    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
                    ADD_FAILURE() << "output differs from the reference at byte " << at << " of "
                                  << expected.size();
                }
            }
        }
    }
}

}  // namespace
