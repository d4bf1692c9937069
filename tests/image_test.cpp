// The image records' conversion and the load and save entry points' dispatch by extension.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image/image.h"
#include "support/files.h"

namespace {

using testsupport::TempDir;

uint32_t convertOne(float r, float g, float b, float a) {
    const float px[4] = {r, g, b, a};
    ImageInfo out{};
    uint32_t* packed = convertFloatToPacked(ImageInfo{1, 1, 0, 0, 0}, px, &out);
    EXPECT_NE(nullptr, packed);
    const uint32_t word = packed ? packed[0] : 0;
    std::free(packed);
    return word;
}

TEST(ConvertFloatToPacked, ScalesClampsAndTruncates) {
    struct Case {
        float value;
        uint32_t byte;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {{1.0f, 255}, {2.0f, 255}, {1e30f, 255}, {inf, 255}, {0.5f, 127}, {0.999f, 254},
                          {0.0f, 0},   {-0.5f, 0},  {-inf, 0},    {nan, 0},   {1.0f / 255, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Each channel lands in its own byte: alpha 24-31, red 16-23, green 8-15, blue 0-7.
        EXPECT_EQ(c.byte << 16, convertOne(c.value, 0, 0, 0));
        EXPECT_EQ(c.byte << 8, convertOne(0, c.value, 0, 0));
        EXPECT_EQ(c.byte, convertOne(0, 0, c.value, 0));
        EXPECT_EQ(c.byte << 24, convertOne(0, 0, 0, c.value));
    }
}

TEST(ConvertFloatToPacked, EveryByteSurvivesTheRoundTrip) {
    const float scale = 1.0f / 255;
    for (int v = 0; v < 256; ++v) EXPECT_EQ(uint32_t(v), convertOne(0, 0, float(v) * scale, 0)) << v;
}

TEST(ConvertFloatToPacked, MemoryOrderAndInfo) {
    const float px[8] = {1.0f, 0.5f, 0.0f, 1.0f, 0, 0, 0, 0};
    ImageInfo out{};
    uint32_t* packed = convertFloatToPacked(ImageInfo{2, 1, 999, 7, 3}, px, &out);
    ASSERT_NE(nullptr, packed);
    uint8_t bytes[4];
    std::memcpy(bytes, packed, 4);
    EXPECT_EQ((std::vector<uint8_t>{0, 127, 255, 255}), std::vector<uint8_t>(bytes, bytes + 4));
    EXPECT_EQ(0u, packed[1]);
    EXPECT_EQ((std::vector<int>{2, 1, 32, 4, 4}),
              (std::vector<int>{out.width, out.height, out.bitsPerPixel, out.channels, out.bytesPerPixel}));
    std::free(packed);

    uint32_t* empty = convertFloatToPacked(ImageInfo{0, 5, 0, 0, 0}, nullptr, &out);
    EXPECT_NE(nullptr, empty);
    EXPECT_EQ(0, out.width);
    EXPECT_EQ(5, out.height);
    std::free(empty);
}

TEST(MatchesExtension, LastFourCharactersIgnoringCase) {
    EXPECT_TRUE(matchesExtension("picture.png", ".PNG"));
    EXPECT_TRUE(matchesExtension("PICTURE.PNG", ".PNG"));
    EXPECT_TRUE(matchesExtension("picture.PnG", ".PNG"));
    EXPECT_TRUE(matchesExtension(".png", ".PNG"));
    EXPECT_FALSE(matchesExtension("photo.jpeg", ".JPG"));
    EXPECT_FALSE(matchesExtension("png", ".PNG"));
    EXPECT_FALSE(matchesExtension("", ".PNG"));
    EXPECT_FALSE(matchesExtension("a.pngx", ".PNG"));
}

TEST(LoadEntryPoints, NamesWithoutAReader) {
    float* sentinel = reinterpret_cast<float*>(uintptr_t(0x1234));
    for (const char* name : {"photo.jpeg", "a", "scene.exr", "image.tiff"}) {
        SCOPED_TRACE(name);
        float* pixels = sentinel;
        ImageInfo info{1, 2, 3, 4, 5};
        int reason = 77;
        EXPECT_EQ(-1, loadFloatImage(name, &pixels, &info, &reason));
        EXPECT_EQ(-1, reason);
        EXPECT_EQ(sentinel, pixels);
        EXPECT_EQ(0, info.width | info.height | info.bitsPerPixel | info.channels | info.bytesPerPixel);
    }
    uint32_t* packed = reinterpret_cast<uint32_t*>(uintptr_t(0x1234));
    ImageInfo info{};
    int reason = 0;
    EXPECT_EQ(-1, loadPackedImage("scene.hdr", &packed, &info, &reason));
    EXPECT_EQ(reinterpret_cast<uint32_t*>(uintptr_t(0x1234)), packed);
    EXPECT_EQ(-1, loadPackedImage("scene.exr", &packed, &info, &reason));
    EXPECT_EQ(nullptr, packed);
    EXPECT_EQ(-1, reason);
}

TEST(SaveEntryPoints, NamesWithoutAWriterCreateNothing) {
    TempDir dir;
    const uint32_t pixel = 0xFF0080FFu;
    const ImageInfo info{1, 1, 32, 4, 4};
    for (const char* name : {"out.jpeg", "out.tif", "out.exr", "out.hdr", "out"}) {
        SCOPED_TRACE(name);
        int reason = 5;
        EXPECT_EQ(-1, savePackedImage(dir.file(name).c_str(), &info, &pixel, &reason));
        EXPECT_EQ(-1, reason);
        EXPECT_FALSE(testsupport::fileExists(dir.file(name)));
    }
    const float px[4] = {1.0f, 0.5f, 0.0f, 1.0f};
    int reason = 5;
    EXPECT_EQ(-1, saveFloatImage(dir.file("out.exr").c_str(), &info, px, &reason));
    EXPECT_EQ(5, reason);  // the EXR refusal comes before the reason is touched
}

TEST(SaveEntryPoints, EveryWriterByExtension) {
    TempDir dir;
    const float px[4] = {1.0f, 0.5f, 0.0f, 1.0f};
    const ImageInfo info{1, 1, 0, 0, 0};
    for (const char* name : {"out.png", "OUT.PNG", "out.Png", "out.tga", "out.jpg", "out.bmp"}) {
        SCOPED_TRACE(name);
        int reason = 5;
        EXPECT_EQ(0, saveFloatImage(dir.file(name).c_str(), &info, px, &reason));
        EXPECT_EQ(-1, reason);  // writers never set a reason, not even on success
        ASSERT_TRUE(testsupport::fileExists(dir.file(name)));

        uint32_t* back = nullptr;
        ImageInfo backInfo{};
        ASSERT_EQ(0, loadPackedImage(dir.file(name).c_str(), &back, &backInfo, &reason));
        EXPECT_EQ(1, backInfo.width);
        EXPECT_EQ(1, backInfo.height);
        const uint32_t rgb = back[0] & 0xFFFFFFu;
        std::free(back);
        if (matchesExtension(name, ".JPG")) {
            EXPECT_NEAR(255, int(rgb >> 16), 8);
            EXPECT_NEAR(127, int((rgb >> 8) & 0xFF), 8);
            EXPECT_NEAR(0, int(rgb & 0xFF), 8);
        } else {
            EXPECT_EQ(0xFF7F00u, rgb);
        }
    }
    // The TGA bytes of that pixel: blue, green, red, alpha after the 18-byte header.
    const std::vector<uint8_t> tga = testsupport::readFile(dir.file("out.tga"));
    ASSERT_EQ(22u, tga.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 127, 255, 255}), std::vector<uint8_t>(tga.begin() + 18, tga.end()));
}

}  // namespace
