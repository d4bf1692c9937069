// TGA readers and writer: variants read, run-length packets, refusals and their reasons, the
// writer's bytes, and files made by other tools.
#include "formats/tga.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/files.h"
#include "support/image_checks.h"
#include "support/raster_fixtures.h"

using namespace testsupport;

namespace {

// Maps an 8-bit sample to the range 0 to 1: 255 gives 1.
constexpr float kScale = 1.0f / 255.0f;
// Put in before each read; a refused file must leave these values in place, and -7 is no valid
// size or depth.
const ImageInfo kUntouched{-7, -7, -7, -7, -7};

// What one call of a reader left behind. reason starts at 12345 and info at kUntouched, so a value
// the reader never wrote can be told from one it did.
template <typename T>
struct Read {
    int result = 0;
    int reason = 12345;
    ImageInfo info = kUntouched;
    bool handedOut = false;
    bool null = false;
    std::vector<T> pixels;
};

// Reads bytes through the path reader (from a file holding them) and the bytes decoder; both
// must agree in everything.
template <typename T, typename PathReader, typename BytesReader>
Read<T> readBoth(const std::vector<uint8_t>& bytes, PathReader pathReader, BytesReader bytesReader) {
    TempDir dir;
    const std::string path = dir.file("in.tga");
    EXPECT_TRUE(writeFile(path, bytes));
    Read<T> reads[2];
    for (int i = 0; i < 2; ++i) {
        // The pointer starts at a local variable, which no reader can hand out. That tells a
        // pointer left alone from one set to null, which a start value of nullptr could not.
        T sentinel{};
        T* pixels = &sentinel;
        Read<T>& r = reads[i];
        r.result = i == 0 ? pathReader(path.c_str(), &pixels, &r.info, &r.reason)
                          : bytesReader(bytes.data(), bytes.size(), &pixels, &r.info, &r.reason);
        r.handedOut = pixels != &sentinel;
        r.null = pixels == nullptr;
        // Pixels are copied only after success, when info holds the real size. A float image has
        // four values a pixel, a packed one a single word.
        if (r.handedOut && r.result == 0) {
            const size_t count =
                size_t(r.info.width) * size_t(r.info.height) * (std::is_floating_point_v<T> ? 4 : 1);
            r.pixels.assign(pixels, pixels + count);
        }
        // Freed whatever the result, so a buffer handed out together with a failure would not
        // leak; free accepts null.
        if (r.handedOut) std::free(pixels);
    }
    EXPECT_EQ(reads[0].result, reads[1].result) << "path reader and bytes decoder differ";
    EXPECT_EQ(reads[0].reason, reads[1].reason);
    EXPECT_EQ(reads[0].info, reads[1].info);
    EXPECT_EQ(reads[0].handedOut, reads[1].handedOut);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both pixel vectors.
    EXPECT_TRUE(reads[0].pixels == reads[1].pixels);
    return reads[0];
}

Read<float> readFloat(const std::vector<uint8_t>& bytes) {
    return readBoth<float>(bytes, readTgaFloat, decodeTgaFloat);
}
Read<uint32_t> readPacked(const std::vector<uint8_t>& bytes) {
    return readBoth<uint32_t>(bytes, readTgaPacked, decodeTgaPacked);
}

::testing::AssertionResult floatImageIs(const Read<float>& got, int width, int height,
                                        const std::function<FloatPixel(int, int)>& want) {
    return testsupport::floatImageIs(got.pixels, width, height, want);
}

::testing::AssertionResult packedImageIs(const Read<uint32_t>& got, int width, int height,
                                         const std::function<uint32_t(int, int)>& want) {
    return testsupport::packedImageIs(got.pixels, width, height, want);
}

// Blue is the lowest byte, then green and red: {200, 10, 20} with top 0 gives 0x00C80A14. The top
// byte is a separate argument because the packed reader drops alpha for some variants, whatever
// c.a holds.
uint32_t word(const Rgba& c, uint8_t top) {
    return uint32_t(c.b) | uint32_t(c.g) << 8 | uint32_t(c.r) << 16 | uint32_t(top) << 24;
}

// Colours in bands of four pixels along the file, so that runs cross rows of width 5.
Rgba bandColor(int x, int y) {
    // At width 5 the first row has bands 0 0 0 0 1 and the second 1 1 1 2 2, so band 1 starts on
    // the last pixel of one row and ends on the third of the next.
    return fixtureColor((x + 5 * y) / 4, 0);
}

// Sizes are cut to the 16 bits of the header, so 65535 is the largest that keeps its value. Fields
// not set here keep the defaults of TgaFields.
TgaFields fields(uint8_t type, int width, int height, uint8_t depth, uint8_t descriptor) {
    TgaFields f;
    f.imageType = type;
    f.width = uint16_t(width);
    f.height = uint16_t(height);
    f.depth = depth;
    f.descriptor = descriptor;
    return f;
}

// The picture expected is given by x and y from the top left corner, whatever the row order in the
// file. A reader that ignored the descriptor would therefore show the rows upside down.
TEST(TgaRead, VariantsGiveTheSamePictureToBothReaders) {
    struct Variant {
        const char* name;
        uint8_t type, depth, descriptor;
        ColorFn color = fixtureColor;
        uint8_t idLength = 0;
        bool colorMap = false;
    };
    const Variant variants[] = {
        {"type 2, 24-bit, bottom row first", 2, 24, 0x00},
        {"type 2, 24-bit, top row first", 2, 24, 0x20},
        {"type 2, 32-bit, top row first", 2, 32, 0x28},
        {"type 2, 32-bit, bottom row first", 2, 32, 0x08},
        {"type 2, descriptor bits other than 5 ignored", 2, 24, 0x3F},
        {"type 10, 24-bit, bottom row first", 10, 24, 0x00, bandColor},
        {"type 10, 32-bit, top row first", 10, 32, 0x28, bandColor},
        {"type 10, 32-bit, bottom row first", 10, 32, 0x08, bandColor},
        {"type 10, 8-bit grey", 10, 8, 0x20, bandColor},
        {"type 10, raw packets only", 10, 24, 0x20},
        {"identification field of 5 bytes skipped", 2, 24, 0x20, fixtureColor, 5},
        {"identification field of 255 bytes, type 10", 10, 32, 0x28, bandColor, 255},
        {"colour map in a true-colour file skipped", 2, 32, 0x28, fixtureColor, 0, true},
    };
    const int width = 5, height = 4;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        TgaFields f = fields(v.type, width, height, v.depth, v.descriptor);
        f.idLength = v.idLength;
        // Three entries of 24 bits are 9 bytes between the header and the pixels; a reader that
        // did not step over them would shift every pixel.
        if (v.colorMap) f.colorMapType = 1, f.colorMapLength = 3, f.colorMapEntryBits = 24;
        // Bit 5 (0x20) of the descriptor puts the top row first. 0x3F has it set as well, so that
        // variant must read like 0x20.
        auto pixels = tgaPixels(width, height, v.depth, v.descriptor & 0x20, v.color);
        // The whole pixel sequence is encoded at once, after the rows are in file order, so runs
        // may cross from one row to the next.
        if (v.type == 10) pixels = tgaRle(pixels, v.depth / 8);
        const auto bytes = tgaFile(f, pixels);

        const auto floats = readFloat(bytes);
        ASSERT_EQ(0, floats.result);
        EXPECT_EQ(0, floats.reason);
        // The float reader gives four 32-bit floats whatever the file's depth: 128 bits, 4
        // channels and 16 bytes a pixel.
        EXPECT_EQ((ImageInfo{width, height, 128, 4, 16}), floats.info);
        EXPECT_TRUE(floatImageIs(floats, width, height, [&](int x, int y) {
            const Rgba c = v.color(x, y);
            // The expected grey is the green component of the fixture colour, repeated in all
            // three channels with alpha 1.
            if (v.depth == 8) return FloatPixel{c.g * kScale, c.g * kScale, c.g * kScale, 1.0f};
            return FloatPixel{c.r * kScale, c.g * kScale, c.b * kScale, v.depth == 32 ? c.a * kScale : 1.0f};
        }));

        const auto packed = readPacked(bytes);
        ASSERT_EQ(0, packed.result);
        EXPECT_EQ(0, packed.reason);
        // The packed reader reports the depth of the file, not of its output: a 24-bit file gives
        // 24, 3 and 3, although each pixel comes back as a 32-bit word.
        EXPECT_EQ((ImageInfo{width, height, v.depth, v.depth / 8, v.depth / 8}), packed.info);
        // Only run-length encoded 32-bit pixels keep alpha in the top byte; grey spreads to all three.
        EXPECT_TRUE(packedImageIs(packed, width, height, [&](int x, int y) {
            const Rgba c = v.color(x, y);
            if (v.depth == 8) return word(Rgba{c.g, c.g, c.g, 0}, 0);
            return word(c, v.type == 10 && v.depth == 32 ? c.a : 0);
        }));
    }
}

// The packets are written by hand, so the expected pixels do not depend on the encoder of the
// fixtures. The top bit of a packet's first byte marks a run, and the low seven bits hold the
// count less one: 0x83 is a run of four, 0x03 four raw pixels.
TEST(TgaRead, RunLengthPackets) {
    const Rgba red{200, 10, 20, 0}, green{30, 210, 40, 0}, blue{50, 60, 220, 0}, grey{90, 90, 90, 0};
    // Pixels are stored blue first in the file.
    auto px = [](const Rgba& c) { return std::vector<uint8_t>{c.b, c.g, c.r}; };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        int width, height;
        uint8_t descriptor;
        std::vector<uint8_t> data;
        std::vector<Rgba> want;  // image rows top first
    };
    // Two raw pixels (0x01), a run of five (0x84) and three raw (0x02) make the ten pixels of a 5
    // x 2 image. The run covers file pixels 2 to 6, so it takes the last three of the first row
    // and two of the next.
    const std::vector<uint8_t> crossing =
        join({{0x01}, px(red), px(green), {0x84}, px(blue), {0x02}, px(grey), px(red), px(green)});
    // With the bottom row first, the first five pixels of the file become the lower row, so the
    // two halves of the expected list change places. The last packets may promise more than the
    // image holds: 0x89 repeats ten times for three pixels, and 0x07 announces eight raw pixels
    // where only the three needed are present.
    const Case cases[] = {
        {"run 0x83 gives four equal pixels", 4, 1, 0x20, join({{0x83}, px(red)}), {red, red, red, red}},
        {"raw 0x03 gives four pixels in turn",
         4,
         1,
         0x20,
         join({{0x03}, px(red), px(green), px(blue), px(grey)}),
         {red, green, blue, grey}},
        {"a run starting three pixels before a row's end continues in the next row",
         5,
         2,
         0x20,
         crossing,
         {red, green, blue, blue, blue, blue, blue, grey, red, green}},
        {"the same packets with the bottom row first",
         5,
         2,
         0x00,
         crossing,
         {blue, blue, grey, red, green, red, green, blue, blue, blue}},
        {"a last run longer than the image is cut",
         3,
         1,
         0x20,
         join({{0x89}, px(green)}),
         {green, green, green}},
        {"a last raw packet longer than the image: its missing pixels are not needed",
         3,
         1,
         0x20,
         join({{0x07}, px(red), px(green), px(blue)}),
         {red, green, blue}},
        {"a run of 128 across rows", 100, 2, 0x20, join({{0xFF}, px(grey), {0xC7}, px(red)}),
         [&] {
             // 0xFF is a run of 128 and 0xC7 one of 72, together the 200 pixels of 100 x 2. The
             // grey run fills the first row and 28 pixels of the second.
             std::vector<Rgba> v(200, grey);
             std::fill(v.begin() + 128, v.end(), red);
             return v;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = tgaFile(fields(10, c.width, c.height, 24, c.descriptor), c.data);
        const auto packed = readPacked(bytes);
        ASSERT_EQ(0, packed.result);
        EXPECT_TRUE(packedImageIs(packed, c.width, c.height,
                                  [&](int x, int y) { return word(c.want[size_t(y * c.width + x)], 0); }));
        const auto floats = readFloat(bytes);
        ASSERT_EQ(0, floats.result);
        EXPECT_TRUE(floatImageIs(floats, c.width, c.height, [&](int x, int y) {
            const Rgba p = c.want[size_t(y * c.width + x)];
            return FloatPixel{p.r * kScale, p.g * kScale, p.b * kScale, 1.0f};
        }));
    }
}

// A refusal must return -1, give the reason listed, leave info as it was and hand out no buffer,
// in both readers and for both pixel types. The images of 65535 x 65535 expect REASON_TGA_DATA and
// not REASON_TGA_MEMORY: the lack of data has to be noticed before the size of the image is held
// against the memory limit.
TEST(TgaRead, RefusalsAndTheirReasons) {
    auto cut = [](std::vector<uint8_t> bytes, size_t keep) {
        bytes.resize(keep);
        return bytes;
    };
    // For an uncompressed 3 x 2 image the 24 bytes are enough at any depth up to 32 bits, so those
    // refusals come from the type or depth and not from missing data.
    auto file = [](uint8_t type, uint8_t depth, int width = 3, int height = 2) {
        return tgaFile(fields(type, width, height, depth, 0x20), std::vector<uint8_t>(24, 0x40));
    };
    const auto good = tgaFile(fields(2, 3, 2, 24, 0x20), tgaPixels(3, 2, 24, true, fixtureColor));  // 18 + 18
    const auto rle = tgaFile(fields(10, 3, 2, 24, 0x20), tgaRle(tgaPixels(3, 2, 24, true, fixtureColor), 3));
    TgaFields longId = fields(2, 3, 2, 24, 0x20);
    // Forty bytes are announced, but the case below cuts the file at 30: the 18-byte header and 12
    // bytes of the field.
    longId.idLength = 40;
    TgaFields longMap = fields(2, 3, 2, 24, 0x20);
    // The map would take 1000 x 4 = 4000 bytes, far beyond the 500 at which its case is cut.
    longMap.colorMapType = 1, longMap.colorMapLength = 1000, longMap.colorMapEntryBits = 32;

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Files shorter than the 18-byte header are refused with REASON_OK, so the result and not
        // the reason tells a failure.
        int reason;
    };
    // In the case of the run without its pixel, the first 0x82 gives three of six pixels and the
    // second has only two of the three bytes it needs. The raw packet 0x05 announces six pixels,
    // 18 bytes, and 12 follow. In the last case 5000 bytes hold 1000 runs of 128 pixels, 128,000
    // in all, against more than four thousand million.
    const Case cases[] = {
        {"empty file", {}, REASON_OK},
        {"10-byte file", cut(good, 10), REASON_OK},
        {"17-byte file", cut(good, 17), REASON_OK},
        {"identification field past the end", cut(tgaFile(longId, {}), 30), REASON_TGA_DATA},
        {"colour map past the end", cut(tgaFile(longMap, {}), 500), REASON_TGA_DATA},
        {"type 0 (no image)", file(0, 24), REASON_TGA_DATA},
        {"type 1 (colour-mapped)", file(1, 8), REASON_TGA_DATA},
        {"type 3 (grey)", file(3, 8), REASON_TGA_DATA},
        {"type 9 (colour-mapped, run-length)", file(9, 8), REASON_TGA_DATA},
        {"type 11 (grey, run-length)", file(11, 8), REASON_TGA_DATA},
        {"type 2, 8-bit", file(2, 8), REASON_TGA_DATA},
        {"type 2, 16-bit", file(2, 16), REASON_TGA_DATA},
        {"type 10, 16-bit", file(10, 16), REASON_TGA_DATA},
        {"type 10, 40-bit: more than a word holds", file(10, 40), REASON_TGA_DATA},
        {"type 10, 0-bit", file(10, 0), REASON_TGA_DATA},
        {"type 2 data a byte short", cut(good, good.size() - 1), REASON_TGA_DATA},
        {"type 2 data a row short", cut(good, good.size() - 9), REASON_TGA_DATA},
        {"type 10 data ends before the image is full", cut(rle, rle.size() - 4), REASON_TGA_DATA},
        {"type 10 run packet without its pixel",
         tgaFile(fields(10, 3, 2, 24, 0x20), {0x82, 1, 2, 3, 0x82, 1, 2}), REASON_TGA_DATA},
        {"type 10 raw packet reaching past the data",
         tgaFile(fields(10, 3, 2, 24, 0x20), {0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), REASON_TGA_DATA},
        {"type 2, 65535 x 65535 in a small file", file(2, 24, 0xFFFF, 0xFFFF), REASON_TGA_DATA},
        {"type 10, 65535 x 65535 in a small file",
         tgaFile(fields(10, 0xFFFF, 0xFFFF, 32, 0), std::vector<uint8_t>(5000, 0xFF)), REASON_TGA_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool asFloat : {true, false}) {
            SCOPED_TRACE(asFloat ? "float reader" : "packed reader");
            // The two readers give different Read types; the tuple brings them to one type, so the
            // checks below are written once.
            const auto got = [&] {
                if (asFloat) {
                    const auto r = readFloat(c.bytes);
                    return std::make_tuple(r.result, r.reason, r.info, r.handedOut);
                }
                const auto r = readPacked(c.bytes);
                return std::make_tuple(r.result, r.reason, r.info, r.handedOut);
            }();
            EXPECT_EQ(-1, std::get<0>(got));
            EXPECT_EQ(c.reason, std::get<1>(got));
            EXPECT_EQ(kUntouched, std::get<2>(got));
            EXPECT_FALSE(std::get<3>(got));
        }
    }
}

// Only the path readers are called here, since without readable bytes there is nothing to give the
// decoders.
TEST(TgaRead, FilesThatCannotBeReadGiveTheirReason) {
    TempDir dir;
    float* floats = nullptr;
    uint32_t* words = nullptr;
    ImageInfo info = kUntouched;
    int reason = 12345;
    EXPECT_EQ(-1, readTgaFloat(dir.file("missing.tga").c_str(), &floats, &info, &reason));
    EXPECT_EQ(REASON_PRESET, reason);
    // Set back before each call, so that the reason of the call before cannot pass for this one's.
    reason = 12345;
    EXPECT_EQ(-1, readTgaPacked(dir.file("missing.tga").c_str(), &words, &info, &reason));
    EXPECT_EQ(REASON_PRESET, reason);

    // A folder opens for reading, but reading it fails: the stream reports an error. Windows
    // opens no folder as a file: it cannot be opened at all.
#if defined(_WIN32)
    const int folderReason = REASON_PRESET;
#else
    const int folderReason = REASON_STREAM_ERROR;
#endif
    const std::string folder = dir.file("folder.tga");
    ASSERT_TRUE(testsupport::makeDirectory(folder));
    reason = 12345;
    EXPECT_EQ(-1, readTgaFloat(folder.c_str(), &floats, &info, &reason));
    EXPECT_EQ(folderReason, reason);
    reason = 12345;
    EXPECT_EQ(-1, readTgaPacked(folder.c_str(), &words, &info, &reason));
    EXPECT_EQ(folderReason, reason);
    // Checked once for all four calls: none may have set a pointer or changed info.
    EXPECT_EQ(nullptr, floats);
    EXPECT_EQ(nullptr, words);
    EXPECT_EQ(kUntouched, info);
}

TEST(TgaRead, EmptyAndWideImages) {
    struct Case {
        const char* name;
        uint8_t type;
        int width, height;
    };
    // Read as signed 16-bit numbers, 40000 would be -25536 and 65535 would be -1. The empty images
    // have one side of 0 each, one uncompressed and one run-length encoded.
    const Case cases[] = {
        {"height 0", 2, 5, 0},
        {"width 0", 10, 0, 3},
        {"width 40000, above the signed 16-bit range", 10, 40000, 2},
        {"width 65535", 2, 65535, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pixels = tgaPixels(c.width, c.height, 24, true, bandColor);
        if (c.type == 10) pixels = tgaRle(pixels, 3);
        const auto bytes = tgaFile(fields(c.type, c.width, c.height, 24, 0x20), pixels);
        const auto floats = readFloat(bytes);
        ASSERT_EQ(0, floats.result);
        // handedOut alone would not do, because a pointer set to null also differs from the
        // sentinel.
        EXPECT_TRUE(floats.handedOut && !floats.null) << "an empty image still gets a buffer";
        EXPECT_EQ((ImageInfo{c.width, c.height, 128, 4, 16}), floats.info);
        EXPECT_TRUE(floatImageIs(floats, c.width, c.height, [](int x, int y) {
            const Rgba p = bandColor(x, y);
            return FloatPixel{p.r * kScale, p.g * kScale, p.b * kScale, 1.0f};
        }));
        const auto packed = readPacked(bytes);
        ASSERT_EQ(0, packed.result);
        EXPECT_TRUE(packed.handedOut && !packed.null);
        EXPECT_TRUE(
            packedImageIs(packed, c.width, c.height, [](int x, int y) { return word(bandColor(x, y), 0); }));
    }
}

TEST(TgaRead, MorePixelsThanMayBeAllocatedGiveReasonMinus4) {
    // 20000 x 20000 single-pixel runs would fit in this much data; the pixel cap is lower.
    std::vector<uint8_t> data(size_t(20000) * 20000 / 128 * 4, 0);
    // Each packet is a 0xFF and three zero bytes: a run of 128 black pixels. The 400,000,000
    // pixels take 3,125,000 packets, 12,500,000 bytes, which fill the image exactly, so missing
    // data cannot be the reason for the refusal.
    for (size_t i = 0; i < data.size(); i += 4) data[i] = 0xFF;
    const auto got = readPacked(tgaFile(fields(10, 20000, 20000, 24, 0x20), data));
    EXPECT_EQ(-1, got.result);
    EXPECT_EQ(REASON_TGA_MEMORY, got.reason);
    EXPECT_FALSE(got.handedOut);
}

// A pipe cannot be measured or rewound, so the reader finds the end of the data only by reaching
// it. The reasons must be the same as for a file: REASON_OK when the header is incomplete,
// REASON_TGA_DATA when the packets are.
TEST(TgaRead, StreamsOfUnknownSize) {
    const auto whole = tgaFile(fields(10, 5, 4, 32, 0x28), tgaRle(tgaPixels(5, 4, 32, true, bandColor), 4));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result, reason;
    };
    const Case cases[] = {
        {"whole file", whole, 0, REASON_OK},
        {"ends inside the packets", std::vector<uint8_t>(whole.begin(), whole.end() - 3), -1,
         REASON_TGA_DATA},
        {"ends inside the header", std::vector<uint8_t>(whole.begin(), whole.begin() + 12), -1, REASON_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t* words = nullptr;
        ImageInfo info = kUntouched;
        int reason = 12345;
        // The path exists only while readThroughPipe runs, so the reader is called inside it and
        // its result is passed through; words, info and reason come out by reference.
        EXPECT_EQ(c.result, testsupport::readThroughPipe(c.bytes, [&](const char* p) {
                      return readTgaPacked(p, &words, &info, &reason);
                  }));
        EXPECT_EQ(c.reason, reason);
        EXPECT_EQ(c.result == 0, words != nullptr);
        if (words) {
            Read<uint32_t> got;
            // 20 words are the 5 x 4 pixels. The file is run-length encoded with 32 bits, so alpha
            // is expected in the top byte.
            got.pixels.assign(words, words + 20);
            EXPECT_TRUE(packedImageIs(got, 5, 4,
                                      [](int x, int y) { return word(bandColor(x, y), bandColor(x, y).a); }));
        }
        std::free(words);
    }
}

// Rows go top first, with alpha in the top byte. In little-endian memory each word is blue, green,
// red, alpha, the order in which the file stores a pixel. A height of 0 gives an empty vector.
std::vector<uint32_t> packedFixture(int width, int height) {
    std::vector<uint32_t> words;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) words.push_back(word(fixtureColor(x, y), fixtureColor(x, y).a));
    return words;
}

TEST(TgaWrite, WritesTheHeaderAndPixelsExactly) {
    struct Case {
        const char* name;
        int width, height, bits, bytesPerPixel;
        uint8_t descriptor;
    };
    // The descriptor is 0x20 for the top row first, plus the number of alpha bits: 8 at 32 bits,
    // which makes 0x28, and none at 24.
    const Case cases[] = {
        {"32 bits: descriptor 0x28, width 300 as 0x2C 0x01", 300, 2, 32, 4, 0x28},
        {"24 bits: descriptor 0x20", 3, 2, 24, 3, 0x20},
        {"height 0: header only", 7, 0, 32, 4, 0x28},
        {"width 0: header only, no pixel buffer", 0, 2, 32, 4, 0x28},
        {"width 65535", 65535, 1, 32, 4, 0x28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("out.tga");
        std::vector<uint8_t> pixels(size_t(c.width) * size_t(c.height) * size_t(c.bytesPerPixel));
        // i * 7 alone repeats every 256 bytes. The added i / 251 breaks that: byte 0 is 0 and byte
        // 256 is 1, so a block lost or written twice shows.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + i / 251);
        const ImageInfo info{c.width, c.height, c.bits, c.bits / 8, c.bytesPerPixel};
        // Null is passed when there are no pixels: the writer must still produce the header and
        // succeed.
        ASSERT_EQ(0, writeTgaPacked(path.c_str(), &info, pixels.empty() ? nullptr : pixels.data()));
        const auto bytes = readFile(path);
        // The 2 is the type for uncompressed true colour. Sizes are stored low byte first: 300 is
        // 0x012C and becomes 0x2C 0x01.
        const std::vector<uint8_t> header = {0,
                                             0,
                                             2,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             uint8_t(c.width),
                                             uint8_t(c.width >> 8),
                                             uint8_t(c.height),
                                             uint8_t(c.height >> 8),
                                             uint8_t(c.bits),
                                             c.descriptor};
        // An ASSERT, because the two ranges below reach 18 bytes into the vector and need them to
        // be there.
        ASSERT_EQ(18 + pixels.size(), bytes.size());
        EXPECT_EQ(header, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 18));
        EXPECT_TRUE(pixels == std::vector<uint8_t>(bytes.begin() + 18, bytes.end()))
            << "pixels written unchanged";
    }
}

// The writer makes an uncompressed file, so the two readers differ on alpha: the float reader
// returns it, while the packed reader leaves the top byte 0 even though the words written had it
// set.
TEST(TgaWrite, RoundTripThroughBothReaders) {
    const int width = 7, height = 5;
    TempDir dir;
    const std::string path = dir.file("round.tga");
    const ImageInfo info{width, height, 32, 4, 4};
    ASSERT_EQ(0, writeTgaPacked(path.c_str(), &info, packedFixture(width, height).data()));
    const auto bytes = readFile(path);
    const auto floats = readFloat(bytes);
    ASSERT_EQ(0, floats.result);
    EXPECT_TRUE(floatImageIs(floats, width, height, [](int x, int y) {
        const Rgba p = fixtureColor(x, y);
        return FloatPixel{p.r * kScale, p.g * kScale, p.b * kScale, p.a * kScale};
    }));
    const auto packed = readPacked(bytes);
    ASSERT_EQ(0, packed.result);
    EXPECT_TRUE(
        packedImageIs(packed, width, height, [](int x, int y) { return word(fixtureColor(x, y), 0); }));
}

// fileMade tells the two kinds of failure apart. Sizes the header cannot hold must be refused
// before the file is created, so that no empty or broken file stays behind; the full device exists
// before and after.
TEST(TgaWrite, ReportsFailuresAndRefusesSizesTheHeaderCannotHold) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        int width, height, bytesPerPixel;
        bool fileMade;
    };
    // 2 x 2 pixels and the header are 34 bytes, which can sit in a stream's buffer until the
    // close; 700 x 300 pixels are 840,000 bytes, so the failure comes earlier. 65536 is one more
    // than the 16-bit width field can hold.
    const Case cases[] = {
        {"full device, seen at the close", testsupport::fullDevice(), 2, 2, 4, true},
        {"full device, seen while writing", testsupport::fullDevice(), 700, 300, 4, true},
        {"folder that does not exist", "/nonexistent/dir/out.tga", 2, 2, 4, false},
        {"width 65536", dir.file("wide.tga"), 65536, 1, 4, false},
        {"negative height", dir.file("negative.tga"), 2, -1, 4, false},
        {"0 bytes per pixel", dir.file("zero.tga"), 2, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path.empty()) continue;  // no full device on this system
        const ImageInfo info{c.width, c.height, 32, 4, c.bytesPerPixel};
        // A negative height gives no pixels at all, so the writer has to refuse it from info
        // alone.
        const auto pixels = packedFixture(c.width, c.height > 0 ? c.height : 0);
        EXPECT_EQ(-1, writeTgaPacked(c.path.c_str(), &info, pixels.data()));
        EXPECT_EQ(c.fileMade, fileExists(c.path));
    }
}

// Files made by other tools from source.ppm and source-alpha.pam (see tests/data/tga/README).
TEST(TgaRead, FilesMadeByOtherTools) {
    const std::string dir = std::string(TARVOLUX_SOURCE_DIR) + "/tests/data/tga/";
    struct Case {
        const char* file;
        const char* source;
        bool rle;
    };
    // rle must match how the file is encoded, because the expected top byte of the packed pixels
    // depends on it.
    const Case cases[] = {
        {"ppmtotga-rgb.tga", "source.ppm", false}, {"ppmtotga-rgb-rle.tga", "source.ppm", true},
        {"im-24.tga", "source.ppm", false},        {"im-24-rle.tga", "source.ppm", true},
        {"im-32.tga", "source-alpha.pam", false},  {"im-32-rle.tga", "source-alpha.pam", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        int width = 0, height = 0;
        std::vector<Rgba> source;
        // The expected colours come from the source picture itself, so a reader and a writer that
        // share a mistake cannot hide it here as they could in a round trip.
        ASSERT_TRUE(readNetpbm(dir + c.source, &width, &height, &source));
        const bool alpha = std::string(c.source) == "source-alpha.pam";
        const auto bytes = readFile(dir + c.file);
        ASSERT_FALSE(bytes.empty());
        auto at = [&](int x, int y) { return source[size_t(y) * size_t(width) + size_t(x)]; };

        const auto floats = readFloat(bytes);
        ASSERT_EQ(0, floats.result);
        EXPECT_TRUE(floatImageIs(floats, width, height, [&](int x, int y) {
            const Rgba p = at(x, y);
            // This also holds for the 24-bit files, where the reader gives alpha 1, as long as
            // readNetpbm sets alpha to 255 for a source without it.
            return FloatPixel{p.r * kScale, p.g * kScale, p.b * kScale, p.a * kScale};
        }));
        const auto packed = readPacked(bytes);
        ASSERT_EQ(0, packed.result);
        EXPECT_EQ((ImageInfo{width, height, alpha ? 32 : 24, alpha ? 4 : 3, alpha ? 4 : 3}), packed.info);
        EXPECT_TRUE(packedImageIs(packed, width, height, [&](int x, int y) {
            // Alpha is expected only in im-32-rle.tga; im-32.tga has it in the file, but the
            // packed reader leaves the top byte 0 for uncompressed pixels.
            return word(at(x, y), c.rle && alpha ? at(x, y).a : 0);
        }));
    }
}

}  // namespace
