// The threaded PNG writer against libpng's own: the filter chosen for every row must be the one
// libpng picks, and the file must be the same byte for byte, whatever the picture.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "formats/png.h"
#include "image/image.h"
#include "support/files.h"
#include "support/png_fixtures.h"

namespace {

using testsupport::TempDir;

struct Picture {
    const char* name;
    int width;
    int height;
    // The packed word of pixel (x, y), 0xAARRGGBB.
    std::function<uint32_t(int x, int y, std::mt19937& random)> pixel;
};

void PrintTo(const Picture& p, std::ostream* os) {
    *os << p.name;
}

uint32_t word(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// Few distinct levels make equal sums, so the order in which ties are broken shows.
const Picture kPictures[] = {
    {"noisy gradient", 300, 120,
     [](int x, int y, std::mt19937& r) {
         const uint32_t n = r() % 9;
         return word(255, (x + n) & 255, (y * 2 + n) & 255, (x + y + n) & 255);
     }},
    {"random", 97, 61, [](int, int, std::mt19937& r) { return uint32_t(r()); }},
    {"two levels", 64, 64,
     [](int, int, std::mt19937& r) { return r() % 2 ? word(255, 1, 1, 1) : word(255, 0, 0, 0); }},
    {"three levels with alpha", 33, 40,
     [](int, int, std::mt19937& r) {
         const uint32_t v = r() % 3;
         return word(v * 127, v, 2 - v, v);
     }},
    {"constant", 50, 50, [](int, int, std::mt19937&) { return word(255, 200, 100, 50); }},
    {"vertical stripes", 128, 30,
     [](int x, int, std::mt19937&) { return x % 2 ? word(255, 255, 255, 255) : 0u; }},
    {"horizontal stripes", 30, 128,
     [](int, int y, std::mt19937&) { return y % 3 ? word(255, 10, 20, 30) : 0u; }},
    {"large values wrap", 40, 40,
     [](int x, int y, std::mt19937& r) { return word(255, 250 + r() % 6, (x * 37) & 255, (y * 91) & 255); }},
    {"two pixels wide", 2, 70, [](int, int, std::mt19937& r) { return uint32_t(r()) | 0xff000000u; }},
    {"two rows", 90, 2, [](int, int, std::mt19937& r) { return uint32_t(r()) | 0xff000000u; }},
    {"one pixel wide", 1, 30, [](int, int y, std::mt19937&) { return word(255, y, y, y); }},
    {"one row", 30, 1, [](int x, int, std::mt19937&) { return word(255, x, x, x); }},
};

std::vector<uint32_t> paint(const Picture& p) {
    std::mt19937 random(7);
    std::vector<uint32_t> pixels(size_t(p.width) * size_t(p.height));
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            pixels[size_t(y) * size_t(p.width) + size_t(x)] = p.pixel(x, y, random);
    return pixels;
}

// The inflated IDAT stream of a PNG file.
std::vector<uint8_t> inflateIdat(const std::vector<uint8_t>& file, size_t expected) {
    std::vector<testsupport::PngChunk> chunks;
    if (!testsupport::splitPngChunks(file, &chunks)) return {};
    std::vector<uint8_t> stream;
    for (const auto& c : chunks)
        if (c.type == "IDAT") stream.insert(stream.end(), c.data.begin(), c.data.end());
    std::vector<uint8_t> raw(expected);
    uLongf size = uLongf(raw.size());
    if (uncompress(raw.data(), &size, stream.data(), uLong(stream.size())) != Z_OK || size != expected)
        return {};
    return raw;
}

class PngWriteTest : public ::testing::TestWithParam<Picture> {};

TEST_P(PngWriteTest, ChoosesLibpngsFilterForEveryRow) {
    const Picture& p = GetParam();
    if (p.width < 2 || p.height < 2) GTEST_SKIP() << "libpng narrows the filters itself";
    const std::vector<uint32_t> pixels = paint(p);
    TempDir dir;
    const std::string path = dir.file("plain.png");
    const ImageInfo info{p.width, p.height, 32, 4, 4};
    ASSERT_EQ(writePngPacked(path.c_str(), &info, pixels.data()), 0);
    const size_t rowBytes = size_t(p.width) * 4;
    const std::vector<uint8_t> raw =
        inflateIdat(testsupport::readFile(path), size_t(p.height) * (rowBytes + 1));
    ASSERT_FALSE(raw.empty());
    const std::vector<uint8_t> zeros(rowBytes, 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pixels.data());
    for (int y = 0; y < p.height; ++y) {
        const uint8_t* row = bytes + size_t(y) * rowBytes;
        const uint8_t* prev = y > 0 ? row - rowBytes : zeros.data();
        ASSERT_EQ(tvx::choosePngFilter(row, prev, rowBytes, 4), raw[size_t(y) * (rowBytes + 1)])
            << "row " << y;
    }
}

TEST_P(PngWriteTest, ThreadedFileIsLibpngsFile) {
    const Picture& p = GetParam();
    const std::vector<uint32_t> pixels = paint(p);
    TempDir dir;
    const ImageInfo info{p.width, p.height, 32, 4, 4};
    const std::string plain = dir.file("plain.png"), threaded = dir.file("threaded.png");
    ASSERT_EQ(writePngPacked(plain.c_str(), &info, pixels.data()), 0);
    for (int threads : {1, 2, 4}) {
        ASSERT_EQ(writePngPackedThreaded(threaded.c_str(), &info, pixels.data(), threads), 0);
        const std::vector<uint8_t> a = testsupport::readFile(plain), b = testsupport::readFile(threaded);
        ASSERT_FALSE(a.empty());
        size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
        EXPECT_TRUE(a == b) << threads << " threads: first difference at byte " << at << " of " << a.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, PngWriteTest, ::testing::ValuesIn(kPictures), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

TEST(PngWriteThreaded, RefusesWhatThePlainWriterRefuses) {
    TempDir dir;
    const uint32_t pixels[4] = {};
    struct Case {
        const char* what;
        ImageInfo info;
        const uint32_t* pixels;
    };
    const Case cases[] = {
        {"no channels", {2, 2, 32, 0, 4}, pixels},
        {"16-bit samples", {2, 2, 64, 4, 8}, pixels},
        {"zero width", {0, 2, 32, 4, 4}, pixels},
        {"no pixels", {2, 2, 32, 4, 4}, nullptr},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("refused.png");
        EXPECT_EQ(writePngPackedThreaded(path.c_str(), &c.info, c.pixels, 2), -1) << c.what;
        EXPECT_FALSE(testsupport::fileExists(path)) << c.what;
    }
    const ImageInfo info{2, 2, 32, 4, 4};
    EXPECT_EQ(writePngPackedThreaded((dir.path() + "/missing/x.png").c_str(), &info, pixels, 2), -1);
}

}  // namespace
