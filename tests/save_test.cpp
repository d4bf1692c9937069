// The save entries the blending tool writes its output through: the packed save that compresses
// a PNG on several threads, and the Radiance file of floats.
#include "dispatch/save.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dispatch/load.h"
#include "formats/png.h"
#include "formats/radiance.h"
#include "image/image.h"
#include "support/files.h"
#include "support/rgbe_encode.h"

namespace {

using testsupport::TempDir;

// The reference file comes from the writer that each case should match, and the entry under test
// must produce the same bytes: writePngPackedThreaded for a PNG on more than one thread,
// savePackedImage for the rest, including a PNG with 0 or 1 threads.
TEST(SavePackedImageThreaded, PngOnTheThreadsGivenEveryOtherFileAsSavePackedImage) {
    TempDir dir;
    const int width = 97, height = 61;
    std::vector<uint32_t> pixels(size_t(width) * height);
    // The multiplier is odd, so the low 32 bits differ for each of the 5917 pixels and a swapped
    // or repeated pixel changes the file.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint32_t((i + 1) * 2654435761u);
    const ImageInfo info{width, height, 32, 4, 4};
    for (const char* extension : {"png", "bmp", "tga", "jpg", "PNG"}) {
        for (int threads : {0, 1, 2, 4}) {
            SCOPED_TRACE(std::string(extension) + ", threads " + std::to_string(threads));
            const std::string path = dir.file(std::string("out.") + extension);
            const std::string reference = dir.file(std::string("reference.") + extension);
            // The first letter is enough here, as no other extension in the list starts with p;
            // the capital covers "PNG".
            const bool png = extension[0] == 'p' || extension[0] == 'P';
            int reason = 0;
            if (png && threads > 1)
                ASSERT_EQ(0, writePngPackedThreaded(reference.c_str(), &info, pixels.data(), threads));
            else
                ASSERT_EQ(0, savePackedImage(reference.c_str(), &info, pixels.data(), &reason));
            // Set again so that the check below does not read what the reference save left in it.
            reason = 7;
            EXPECT_EQ(0, tvx::savePackedImageThreaded(path.c_str(), &info, pixels.data(), threads, &reason));
            EXPECT_EQ(REASON_PRESET, reason);
            // Compared inside EXPECT_TRUE so that a failure does not print two whole files.
            EXPECT_TRUE(testsupport::readFile(reference) == testsupport::readFile(path));
        }
    }
    // Names that are refused although the pixels are good; "jpeg" is among them while "jpg" is
    // written above. No file may be left behind.
    for (const char* name : {"out.hdr", "out.exr", "out.jpeg"}) {
        SCOPED_TRACE(name);
        int reason = 7;
        EXPECT_EQ(-1, tvx::savePackedImageThreaded(dir.file(name).c_str(), &info, pixels.data(), 4, &reason));
        EXPECT_EQ(REASON_PRESET, reason);
        EXPECT_FALSE(testsupport::fileExists(dir.file(name)));
    }
    int reason = 0;
    EXPECT_EQ(-1, tvx::savePackedImageThreaded(dir.file("missing/out.png").c_str(), &info, pixels.data(), 4,
                                               &reason));
}

TEST(SaveRadianceImage, WritesTheColourChannelsRunLengthEncoded) {
    TempDir dir;
    // Runs and literals, values far above 1, and what RGBE cannot hold.
    const int width = 40, height = 3;
    std::vector<float> rgba;
    for (int i = 0; i < width * height; ++i) {
        // Red repeats 116 for six pixels, then changes for seven. As 40 is 3 x 13 + 1, the pattern
        // starts one step later on each row.
        const float v = i % 13 < 6 ? 116.0f : float(i) / 7.0f;
        rgba.insert(rgba.end(), {v, 0.25f * float(i % 5), float(i % 3), 0.5f});
    }
    rgba[4 * 7] = -2.0f;
    rgba[4 * 8 + 1] = NAN;
    const ImageInfo info{width, height, 128, 4, 16};
    const std::string path = dir.file("avg.hdr");
    ASSERT_EQ(0, writeHdrFloat(path.c_str(), &info, rgba.data()));

    // The test's own encoder, told to write 0 for what RGBE cannot hold, writes the same file.
    std::vector<float> held = rgba;
    // Written as a negated comparison because every comparison with NaN is false: this turns both
    // -2 and NaN into 0, where v < 0 would miss the NaN.
    for (float& v : held)
        if (!(v >= 0.0f)) v = 0.0f;
    EXPECT_TRUE(testsupport::encodeHdrRle(held.data(), width, height, 4) == testsupport::readFile(path));

    // And the library's reader gives back each colour as RGBE holds it.
    float* back = nullptr;
    ImageInfo backInfo;
    int reason = 0;
    ASSERT_EQ(0, loadFloatImage(path.c_str(), &back, &backInfo, &reason));
    ASSERT_EQ(width, backInfo.width);
    ASSERT_EQ(height, backInfo.height);
    // The expected value goes through RGBE too, as the shared exponent loses small channels: pixel
    // 1 has red 116, which forces steps of 0.5, so its green 0.25 cannot come back exactly.
    for (int i = 0; i < width * height; ++i) {
        uint8_t rgbe[4];
        floatToRgbe(held[4 * i], held[4 * i + 1], held[4 * i + 2], rgbe);
        float want[3];
        rgbeToFloat(rgbe, want);
        for (int c = 0; c < 3; ++c) ASSERT_EQ(want[c], back[4 * i + c]) << "pixel " << i << " channel " << c;
    }
    std::free(back);

    struct Refused {
        const char* name;
        ImageInfo info;
        std::string path;
    };
    // The first two have a bad size and a usable path, the last two a good size and a path that
    // cannot be opened as a file.
    const Refused refused[] = {
        {"no width", {0, 3, 128, 4, 16}, dir.file("empty.hdr")},
        {"no height", {40, 0, 128, 4, 16}, dir.file("empty.hdr")},
        {"folder missing", info, dir.file("missing/avg.hdr")},
        {"a folder in the way", info, dir.path()},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(-1, writeHdrFloat(r.path.c_str(), &r.info, rgba.data()));
    }
    EXPECT_FALSE(testsupport::fileExists(dir.file("empty.hdr")));
}

}  // namespace
