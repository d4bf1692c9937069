// BMP readers and writer: variants read, refusals and their codes, the writer's bytes, and
// files made by other tools.
#include "formats/bmp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Expected floats are the byte times this reciprocal. Dividing by 255 can differ in the last bit,
// so the tests keep to the one form.
constexpr float kScale = 1.0f / 255.0f;
// A record no successful read can give, since sizes aren't negative. Finding it after a call shows
// that the reader did not touch the record.
const ImageInfo kUntouched{-7, -7, -7, -7, -7};

// What a reader gave: its result, the record, and the buffer when one was handed out.
template <typename T>
struct Read {
    int result = 0;
    ImageInfo info = kUntouched;
    bool handedOut = false;  // *pixelsOut was written
    bool null = false;       // ... with a null pointer
    std::vector<T> pixels;   // width x height x (4 floats or 1 word) when handed out on success
};

// Runs one file through both ways in, a path on disk and bytes in memory, and fails the test where
// they differ in result, record or pixels. Every test that uses readFloat or readPacked thus
// checks both, and only the path reader's outcome is returned.
template <typename T, typename PathReader, typename BytesReader>
Read<T> readBoth(const std::vector<uint8_t>& bytes, PathReader pathReader, BytesReader bytesReader) {
    TempDir dir;
    const std::string path = dir.file("in.bmp");
    EXPECT_TRUE(writeFile(path, bytes));
    Read<T> reads[2];
    for (int i = 0; i < 2; ++i) {
        // The pointer starts at a local variable, so three outcomes can be told apart afterwards:
        // still there means the reader wrote nothing, null means it wrote a null pointer, and
        // anything else is a buffer.
        T sentinel{};
        T* pixels = &sentinel;
        Read<T>& r = reads[i];
        r.result = i == 0 ? pathReader(path.c_str(), &pixels, &r.info)
                          : bytesReader(bytes.data(), bytes.size(), &pixels, &r.info);
        r.handedOut = pixels != &sentinel;
        r.null = pixels == nullptr;
        // Copied only on success: after a failure the record may still hold -7 or describe pixels
        // that were never read, and the count below comes from it.
        if (r.handedOut && r.result == 0) {
            const size_t count =
                size_t(r.info.width) * size_t(r.info.height) * (std::is_floating_point_v<T> ? 4 : 1);
            r.pixels.assign(pixels, pixels + count);
        }
        // The buffer is the caller's to free. Without the check, a reader that handed out nothing
        // would leave the address of the local variable here, which must not go to free.
        if (r.handedOut) std::free(pixels);
    }
    EXPECT_EQ(reads[0].result, reads[1].result) << "path reader and bytes decoder differ";
    EXPECT_EQ(reads[0].info, reads[1].info);
    EXPECT_EQ(reads[0].handedOut, reads[1].handedOut);
    EXPECT_TRUE(reads[0].pixels == reads[1].pixels);
    return reads[0];
}

// T is given by hand, and it decides how many elements a pixel has: four floats here, one word in
// readPacked.
Read<float> readFloat(const std::vector<uint8_t>& bytes) {
    return readBoth<float>(bytes, readBmpFloat, decodeBmpFloat);
}
Read<uint32_t> readPacked(const std::vector<uint8_t>& bytes) {
    return readBoth<uint32_t>(bytes, readBmpPacked, decodeBmpPacked);
}

::testing::AssertionResult floatImageIs(const Read<float>& got, int width, int height,
                                        const std::function<FloatPixel(int, int)>& want) {
    return testsupport::floatImageIs(got.pixels, width, height, want);
}

::testing::AssertionResult packedImageIs(const Read<uint32_t>& got, int width, int height,
                                         const std::function<uint32_t(int, int)>& want) {
    return testsupport::packedImageIs(got.pixels, width, height, want);
}

// The packed reader's word for a true-colour pixel: alpha on top, then red, green and blue, so (1,
// 2, 3) gives 0xFF010203. The fixture's own alpha is left out, because that reader gives 0xFF even
// for 32-bit files.
uint32_t opaqueWord(const Rgba& c) {
    return uint32_t(c.b) | uint32_t(c.g) << 8 | uint32_t(c.r) << 16 | 0xFF000000u;
}

// A well-formed file with rows bottom first. Its pixels start at byte 54 and each row is filled up
// to a multiple of 4 bytes, sizes that the tests count with when they cut files short.
std::vector<uint8_t> plainFile(int width, int height, int bitCount = 24) {
    BmpFields f;
    f.width = width;
    f.height = height;
    f.bitCount = uint16_t(bitCount);
    return bmpFile(f, {}, bmpPixelRows(width, height, bitCount, false, fixtureColor));
}

TEST(BmpRead, TrueColourVariantsGiveTheSamePictureToBothReaders) {
    struct Variant {
        const char* name;
        int width, height, bitCount;
        bool topDown;
        uint32_t infoSize;
        int64_t offBits;  // -1: right after the headers
    };
    // All variants hold the fixture's picture for their size, so one expectation serves them all.
    // Rows end on 4 bytes: 4 pixels take 12 bytes as they are, and 5 pixels take 15 and are filled
    // to 16. An offset of 60 leaves a gap of 6 after the 54 header bytes, while an offset of 0
    // can't be meant and the pixels follow the headers.
    const Variant variants[] = {
        {"24-bit, width 4: rows of 12 bytes, no padding", 4, 3, 24, false, 40, -1},
        {"24-bit, width 5: rows of 16 bytes", 5, 3, 24, false, 40, -1},
        {"24-bit, width 1: three padding bytes", 1, 3, 24, false, 40, -1},
        {"32-bit: fourth byte is alpha for the float reader only", 5, 3, 32, false, 40, -1},
        {"24-bit top-down (negative height)", 5, 3, 24, true, 40, -1},
        {"32-bit top-down (negative height)", 3, 4, 32, true, 40, -1},
        {"pixel offset 6 bytes past the headers", 5, 2, 24, false, 40, 60},
        {"124-byte info header", 5, 2, 32, false, 124, -1},
        {"pixel offset inside the headers: pixels follow them", 2, 2, 24, false, 40, 0},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        BmpFields f;
        f.width = v.width;
        // A negative height marks rows stored top first. The record must still give the height as
        // positive, which is why `info` below is built from v.height.
        f.height = v.topDown ? -v.height : v.height;
        f.bitCount = uint16_t(v.bitCount);
        f.infoSize = v.infoSize;
        f.offBits = v.offBits;
        const auto bytes =
            bmpFile(f, {}, bmpPixelRows(v.width, v.height, v.bitCount, v.topDown, fixtureColor));
        const ImageInfo info{v.width, v.height, v.bitCount, v.bitCount / 8, 0};

        const auto floats = readFloat(bytes);
        ASSERT_EQ(0, floats.result);
        EXPECT_EQ(info, floats.info);
        EXPECT_TRUE(floatImageIs(floats, v.width, v.height, [&](int x, int y) {
            const Rgba c = fixtureColor(x, y);
            // The fourth byte of a 32-bit pixel reaches the float reader's alpha. With 24 bits
            // there is none, and alpha is 1.
            return FloatPixel{c.r * kScale, c.g * kScale, c.b * kScale,
                              v.bitCount == 32 ? c.a * kScale : 1.0f};
        }));

        const auto packed = readPacked(bytes);
        ASSERT_EQ(0, packed.result);
        EXPECT_EQ(info, packed.info);
        EXPECT_TRUE(packedImageIs(packed, v.width, v.height,
                                  [](int x, int y) { return opaqueWord(fixtureColor(x, y)); }));
    }
}

TEST(BmpRead, AlphaByteExtremesAndFullScale) {
    // 255 must give exactly 1.0 and 0 exactly 0.0, in colour and in alpha.
    BmpFields f;
    f.width = 2;
    f.bitCount = 32;
    // The bytes are in file order, blue, green, red, alpha: one magenta pixel with alpha 0 and one
    // green pixel with alpha 255. Two 32-bit pixels fill 8 bytes, so no padding follows.
    const auto bytes = bmpFile(f, {}, {255, 0, 255, 0, 0, 255, 0, 255});
    const auto floats = readFloat(bytes);
    ASSERT_EQ(0, floats.result);
    EXPECT_EQ((std::vector<float>{1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f}), floats.pixels);
    const auto packed = readPacked(bytes);
    ASSERT_EQ(0, packed.result);
    // Both words are opaque although the first pixel's alpha byte is 0.
    EXPECT_EQ((std::vector<uint32_t>{0xFFFF00FFu, 0xFF00FF00u}), packed.pixels);
}

TEST(BmpRead, EightBitPalettes) {
    // The longer palette repeats the 256 entries and adds 44 that no index byte can reach. A
    // reader that didn't skip those 176 bytes would take them for pixels.
    std::vector<uint32_t> palette256, palette300;
    for (int i = 0; i < 300; ++i) {
        const uint32_t entry = bmpPaletteEntry(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3));
        if (i < 256) palette256.push_back(entry);
        palette300.push_back(i < 256 ? entry : 0x00123456u);
    }
    const std::vector<uint32_t> palette16(palette256.begin(), palette256.begin() + 16);
    const std::vector<uint32_t> palette4(palette256.begin(), palette256.begin() + 4);
    const std::vector<uint32_t> reserved = {bmpPaletteEntry(10, 20, 30, 7), bmpPaletteEntry(40, 50, 60, 0)};
    // The index patterns choose what a case reaches: `wide` goes far into a full palette, low16
    // stays inside 16 entries, upTo7 runs past a palette of 4, and `alternate` uses just entries 0
    // and 1.
    auto wide = [](int x, int y) { return uint8_t((x * 13 + y * 71) % 256); };
    auto low16 = [](int x, int y) { return uint8_t((x * 5 + y * 3) % 16); };
    auto upTo7 = [](int x, int y) { return uint8_t((x + y) % 8); };
    auto alternate = [](int x, int y) { return uint8_t((x + y) % 2); };
    auto fromTable = [](const std::vector<uint32_t>& table) {
        // Taking one from the top byte wraps 0 to 0xFF, so an ordinary entry 0x00RRGGBB becomes
        // opaque. A reserved byte of 7 leaves 6, as the case with 0x060A141E expects. The table is
        // captured by value, because the returned function outlives the call.
        return [table](uint8_t i) { return i < table.size() ? table[i] - 0x01000000u : 0xFF000000u; };
    };

    struct Case {
        const char* name;
        uint32_t clrUsed;
        std::vector<uint32_t> palette;
        std::function<uint8_t(int, int)> index;
        std::function<uint32_t(uint8_t)> word;  // the word an index gives
        bool topDown = false;
        uint32_t infoSize = 40;
        int gap = 0;  // bytes between the palette and the pixels
    };
    const Case cases[] = {
        {"biClrUsed 0 reads 256 entries", 0, palette256, wide, fromTable(palette256)},
        {"biClrUsed 16 reads 16 entries and skips the gap", 16, palette16, low16, fromTable(palette16), false,
         40, 10},
        {"an index at or past the count is opaque black", 4, palette4, upTo7, fromTable(palette4)},
        {"biClrUsed above 256: entries past 256 skipped", 300, palette300, wide, fromTable(palette256)},
        {"the top byte is the reserved byte minus one", 2, reserved, alternate,
         [&](uint8_t i) { return i == 0 ? 0x060A141Eu : 0xFF28323Cu; }},
        {"top-down 8-bit", 16, palette16, low16, fromTable(palette16), true},
        {"palette after a 124-byte info header", 16, palette16, low16, fromTable(palette16), false, 124, 0},
    };
    const int width = 5, height = 3;  // rows of 8 bytes: 3 of them padding
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpFields f;
        f.width = width;
        f.height = c.topDown ? -height : height;
        f.bitCount = 8;
        f.clrUsed = c.clrUsed;
        f.infoSize = c.infoSize;
        // With a gap the offset has to be written out: 14 + 40 + 4 x 16 + 10 = 128 for the case
        // with 16 entries. Without one, BmpFields keeps its default.
        if (c.gap) f.offBits = 14 + c.infoSize + 4 * c.palette.size() + c.gap;
        const auto bytes = bmpFile(f, c.palette, bmpIndexRows(width, height, c.topDown, c.index));

        const auto packed = readPacked(bytes);
        ASSERT_EQ(0, packed.result);
        EXPECT_EQ((ImageInfo{width, height, 8, 1, 0}), packed.info);
        // Going through the index function and then the table gives the word for each place, so
        // the rows' order and the palette are checked together.
        EXPECT_TRUE(
            packedImageIs(packed, width, height, [&](int x, int y) { return c.word(c.index(x, y)); }));
        // The float reader refuses 8-bit files whatever their palette.
        EXPECT_EQ(IMAGE_ERR_VARIANT, readFloat(bytes).result);
    }
}

TEST(BmpRead, RefusalsAndTheirCodes) {
    auto header = [](auto change) {
        BmpFields f;
        f.width = 3;
        f.height = 2;
        change(f);
        return f;
    };
    // The pixel data is that of a 3 x 2 picture whatever the header claims, so a case can change
    // the width or height and get a header that promises far more than the 24 bytes that follow.
    auto withFields = [&](auto change) {
        const BmpFields f = header(change);
        return bmpFile(f, {}, bmpPixelRows(3, 2, f.bitCount == 32 ? 32 : 24, false, fixtureColor));
    };
    auto cut = [](std::vector<uint8_t> bytes, size_t keep) {
        bytes.resize(keep);
        return bytes;
    };
    // The file is 78 bytes long. Its first stored row, at 54 to 65, is the bottom of the picture,
    // and the second holds 9 bytes of pixels and 3 of padding.
    const auto good = plainFile(3, 2);  // 54 + 2 rows of 12 bytes
    std::vector<uint8_t> eightBit =
        bmpFile(header([](BmpFields& f) { f.bitCount = 8; }), std::vector<uint32_t>(256, 0),
                bmpIndexRows(3, 2, false, [](int, int) { return uint8_t(0); }));

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // The two readers check different things, so each case has a result for each of them.
        int floatResult, packedResult;
        // The float reader fills the record once the headers pass, so it also describes
        // a file whose pixel data fails.
        ImageInfo floatInfoOnFailure = kUntouched;
    };
    const ImageInfo header3x2{3, 2, 24, 3, 0};
    // Where a cut falls decides the outcome. 12 + 8 bytes lack one byte of colour in the last row,
    // which only the packed reader accepts; 12 + 9 lack just padding, which both accept. A file
    // with a single row needs at least 1/1024 of it: 40000 pixels take 120000 bytes, a 1024th is
    // 117.2, so 117 bytes are refused and 118 are enough. The huge sizes must fail as missing data
    // (IMAGE_ERR_DATA) and not as a failed allocation, so the size is compared with the file
    // before memory is asked for.
    const Case cases[] = {
        {"empty file", {}, IMAGE_ERR_DATA, IMAGE_ERR_DATA},
        {"13 bytes starting with BM", cut(good, 13), IMAGE_ERR_DATA, IMAGE_ERR_DATA},
        {"starts with MB", withFields([](BmpFields& f) { f.magic[0] = 'M', f.magic[1] = 'B'; }),
         IMAGE_ERR_NOT_BMP, IMAGE_ERR_NOT_BMP},
        {"5 bytes starting with MB: the float reader wants 14 first",
         {'M', 'B', 0, 0, 0},
         IMAGE_ERR_DATA,
         IMAGE_ERR_NOT_BMP},
        {"ends inside the info header", cut(good, 30), IMAGE_ERR_VARIANT, IMAGE_ERR_DATA},
        {"compression 1: read by the packed reader as uncompressed",
         withFields([](BmpFields& f) { f.compression = 1; }), IMAGE_ERR_VARIANT, IMAGE_OK},
        {"planes 2: refused by the packed reader only", withFields([](BmpFields& f) { f.planes = 2; }),
         IMAGE_OK, IMAGE_ERR_VARIANT},
        {"8 bits: packed reader only", eightBit, IMAGE_ERR_VARIANT, IMAGE_OK},
        {"16 bits", withFields([](BmpFields& f) { f.bitCount = 16; }), IMAGE_ERR_VARIANT, IMAGE_ERR_VARIANT},
        {"negative width", withFields([](BmpFields& f) { f.width = -3; }), IMAGE_ERR_VARIANT,
         IMAGE_ERR_VARIANT},
        {"height -2^31", withFields([](BmpFields& f) { f.height = INT32_MIN; }), IMAGE_ERR_VARIANT,
         IMAGE_ERR_VARIANT},
        {"a whole row missing", cut(good, 54 + 12), IMAGE_ERR_DATA, IMAGE_ERR_DATA, header3x2},
        {"last row lacks its last byte: the packed reader accepts it", cut(good, 54 + 12 + 8), IMAGE_ERR_DATA,
         IMAGE_OK, header3x2},
        {"one-row image lacks its last byte: the packed reader accepts it", cut(plainFile(3, 1), 54 + 8),
         IMAGE_ERR_DATA, IMAGE_OK, ImageInfo{3, 1, 24, 3, 0}},
        {"one-row image holding less than 1/1024 of its row", cut(plainFile(40000, 1), 54 + 117),
         IMAGE_ERR_DATA, IMAGE_ERR_DATA, ImageInfo{40000, 1, 24, 3, 0}},
        {"one-row image holding 1/1024 of its row", cut(plainFile(40000, 1), 54 + 118), IMAGE_ERR_DATA,
         IMAGE_OK, ImageInfo{40000, 1, 24, 3, 0}},
        {"last row lacks only its padding", cut(good, 54 + 12 + 9), IMAGE_OK, IMAGE_OK},
        {"30000 x 30000 in a 78-byte file", withFields([](BmpFields& f) { f.width = f.height = 30000; }),
         IMAGE_ERR_DATA, IMAGE_ERR_DATA, ImageInfo{30000, 30000, 24, 3, 0}},
        {"3 x 2^31-1 top-down in a 78-byte file", withFields([](BmpFields& f) { f.height = -INT32_MAX; }),
         IMAGE_ERR_DATA, IMAGE_ERR_DATA, ImageInfo{3, INT32_MAX, 24, 3, 0}},
        {"2^31-1 x 1 in a 78-byte file", withFields([](BmpFields& f) { f.width = INT32_MAX, f.height = 1; }),
         IMAGE_ERR_DATA, IMAGE_ERR_DATA, ImageInfo{INT32_MAX, 1, 24, 3, 0}},
        {"pixel offset past the end",
         withFields([](BmpFields& f) { f.offBits = 0x7FFFFFF0, f.fillGap = false; }), IMAGE_ERR_DATA,
         IMAGE_ERR_DATA, header3x2},
        {"biClrUsed 2^32-1 in a small file",
         bmpFile(header([](BmpFields& f) { f.bitCount = 8, f.clrUsed = 0xFFFFFFFFu; }), {},
                 std::vector<uint8_t>(8)),
         IMAGE_ERR_VARIANT, IMAGE_ERR_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto floats = readFloat(c.bytes);
        EXPECT_EQ(c.floatResult, floats.result);
        // Cases that succeed are held to their result alone here; their pixels and records are the
        // business of the other tests.
        if (floats.result != IMAGE_OK) {
            EXPECT_FALSE(floats.handedOut);
            EXPECT_EQ(c.floatInfoOnFailure, floats.info);
        }
        const auto packed = readPacked(c.bytes);
        EXPECT_EQ(c.packedResult, packed.result);
        if (packed.result != IMAGE_OK) {
            EXPECT_FALSE(packed.handedOut);
            // Unlike the float reader, the packed reader leaves the record alone on each of these
            // failures.
            EXPECT_EQ(kUntouched, packed.info);
        }
    }
}

TEST(BmpRead, ShortLastRowGivesOpaqueBlackForMissingPixels) {
    // The file's last row is the image's top row; it keeps one whole pixel and two bytes of the next.
    auto bytes = plainFile(3, 2);
    // The bottom row is whole. Of the top row 5 bytes are left: pixel 0 and two of the three bytes
    // of pixel 1, which must come out black and not half coloured.
    bytes.resize(54 + 12 + 5);
    const auto packed = readPacked(bytes);
    ASSERT_EQ(0, packed.result);
    EXPECT_TRUE(packedImageIs(packed, 3, 2, [](int x, int y) {
        return y == 1 || x == 0 ? opaqueWord(fixtureColor(x, y)) : 0xFF000000u;
    }));
}

TEST(BmpRead, ShortOnlyRowGivesOpaqueBlackForMissingPixels) {
    // Both readers' rule for a last row held in part applies to the packed reader's only row too.
    auto bytes = plainFile(5, 1);
    // Seven of the row's 15 bytes: two whole pixels and one byte of the third.
    bytes.resize(54 + 7);
    const auto packed = readPacked(bytes);
    ASSERT_EQ(0, packed.result);
    EXPECT_TRUE(packedImageIs(
        packed, 5, 1, [](int x, int y) { return x < 2 ? opaqueWord(fixtureColor(x, y)) : 0xFF000000u; }));
}

TEST(BmpRead, EmptyAndWideImages) {
    struct Case {
        const char* name;
        int width, height;
    };
    // 40000 would turn negative in a signed 16-bit number, so those two cases show that sizes are
    // kept wider. With width or height 0 the file is its 54 header bytes, and both readers still
    // succeed.
    const Case cases[] = {
        {"height 0", 5, 0},
        {"width 0", 0, 3},
        {"width 40000, above the 16-bit range", 40000, 2},
        {"height 40000", 1, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = plainFile(c.width, c.height);
        const ImageInfo info{c.width, c.height, 24, 3, 0};
        const auto floats = readFloat(bytes);
        ASSERT_EQ(0, floats.result);
        // The caller can free the buffer without asking for the size first, since even an image of
        // no pixels gives a pointer that isn't null.
        EXPECT_TRUE(floats.handedOut && !floats.null) << "an empty image still gets a buffer";
        EXPECT_EQ(info, floats.info);
        EXPECT_TRUE(floatImageIs(floats, c.width, c.height, [](int x, int y) {
            const Rgba p = fixtureColor(x, y);
            return FloatPixel{p.r * kScale, p.g * kScale, p.b * kScale, 1.0f};
        }));
        const auto packed = readPacked(bytes);
        ASSERT_EQ(0, packed.result);
        EXPECT_TRUE(packed.handedOut && !packed.null);
        EXPECT_EQ(info, packed.info);
        EXPECT_TRUE(packedImageIs(packed, c.width, c.height,
                                  [](int x, int y) { return opaqueWord(fixtureColor(x, y)); }));
    }
}

TEST(BmpRead, MorePixelsThanMayBeAllocatedGiveMinus4) {
    // A sparse file large enough to hold 20000 x 20000 24-bit pixels, more than the pixel cap.
    TempDir dir;
    const std::string path = dir.file("huge.bmp");
    BmpFields f;
    f.width = f.height = 20000;
    ASSERT_TRUE(writeFile(path, bmpFile(f, {}, {})));
    std::error_code error;
    // 60000 bytes a row, already a multiple of 4, times 20000 rows. The file really has to be that
    // long: with only the headers the readers would report missing data before they came to
    // allocating. On a file system with sparse files the 1.2 GB takes hardly any space.
    std::filesystem::resize_file(path, 54 + uintmax_t(60000) * 20000, error);
    ASSERT_FALSE(error) << error.message();

    float* floats = nullptr;
    ImageInfo info = kUntouched;
    EXPECT_EQ(IMAGE_ERR_MEMORY, readBmpFloat(path.c_str(), &floats, &info));
    EXPECT_EQ(nullptr, floats);
    // The float reader has filled the record by the time the allocation is refused, while the
    // packed reader below leaves it untouched.
    EXPECT_EQ((ImageInfo{20000, 20000, 24, 3, 0}), info);

    uint32_t sentinel = 0;
    // Starts at a local variable, so that a null pointer afterwards must have been written by the
    // reader.
    uint32_t* words = &sentinel;
    info = kUntouched;
    EXPECT_EQ(IMAGE_ERR_MEMORY, readBmpPacked(path.c_str(), &words, &info));
    EXPECT_EQ(nullptr, words) << "the packed reader sets the pointer to null when it cannot allocate";
    EXPECT_EQ(kUntouched, info);
}

// A file that can't be opened is told from a damaged one by its own code, and neither reader
// touches the record.
TEST(BmpRead, MissingFileGivesMinus1) {
    float* floats = nullptr;
    uint32_t* words = nullptr;
    ImageInfo info = kUntouched;
    EXPECT_EQ(IMAGE_ERR_OPEN, readBmpFloat("/nonexistent/dir/a.bmp", &floats, &info));
    EXPECT_EQ(IMAGE_ERR_OPEN, readBmpPacked("/nonexistent/dir/a.bmp", &words, &info));
    EXPECT_EQ(kUntouched, info);
}

TEST(BmpRead, StreamEndingInsideTheRows) {
    // Without a known size the rows are read until the stream ends. The packed reader then
    // hands out the buffer with the rows it read (bottom first); the rest stay zero.
    auto bytes = plainFile(3, 4);
    // Two of the four rows, 24 of 48 bytes. From disk such a file would be refused on its size;
    // through a pipe the end is only found while reading.
    bytes.resize(54 + 2 * 12);

    uint32_t* words = nullptr;
    ImageInfo info = kUntouched;
    ASSERT_EQ(IMAGE_ERR_DATA, testsupport::readThroughPipe(
                                  bytes, [&](const char* p) { return readBmpPacked(p, &words, &info); }));
    // The one failure in these tests that comes with a buffer. The caller still has to free it, as
    // is done below.
    ASSERT_NE(nullptr, words);
    Read<uint32_t> got;
    got.pixels.assign(words, words + 12);
    std::free(words);
    EXPECT_EQ(kUntouched, info);
    // Rows 2 and 3, the bottom of the picture, were read. The words of the missing rows are 0 and
    // not the opaque black that pixels missing from a short last row get.
    EXPECT_TRUE(
        packedImageIs(got, 3, 4, [](int x, int y) { return y >= 2 ? opaqueWord(fixtureColor(x, y)) : 0u; }));

    float* floats = nullptr;
    ASSERT_EQ(IMAGE_ERR_DATA, testsupport::readThroughPipe(
                                  bytes, [&](const char* p) { return readBmpFloat(p, &floats, &info); }));
    // The float reader hands out nothing for the same stream, but has already filled the record.
    EXPECT_EQ(nullptr, floats);
    EXPECT_EQ((ImageInfo{3, 4, 24, 3, 0}), info);

    // A whole file through a pipe reads as from disk.
    info = kUntouched;
    ASSERT_EQ(0, testsupport::readThroughPipe(
                     plainFile(3, 4), [&](const char* p) { return readBmpFloat(p, &floats, &info); }));
    Read<float> whole;
    // 3 x 4 pixels of four floats are 48. The result was asserted to be 0 first, so the pointer is
    // valid here.
    whole.pixels.assign(floats, floats + 48);
    std::free(floats);
    EXPECT_TRUE(floatImageIs(whole, 3, 4, [](int x, int y) {
        const Rgba p = fixtureColor(x, y);
        return FloatPixel{p.r * kScale, p.g * kScale, p.b * kScale, 1.0f};
    }));
}

// The writer's input, top row first, in words of alpha, red, green and blue. It keeps the
// fixture's alpha, unlike opaqueWord, so that a writer that let alpha into the file would be
// noticed.
std::vector<uint32_t> packedFixture(int width, int height) {
    std::vector<uint32_t> words;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgba c = fixtureColor(x, y);
            words.push_back(uint32_t(c.a) << 24 | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
        }
    return words;
}

TEST(BmpWrite, WritesTheHeadersAndPaddedRowsExactly) {
    struct Case {
        const char* name;
        int width, height;
        size_t rowBytes;
    };
    // A row is three bytes a pixel, filled to a multiple of 4: 5 pixels take 15 and become 16.
    // With height 0 the row size of 24 is multiplied by 0, so the file is the 54 header bytes
    // alone.
    const Case cases[] = {
        {"width 5: rows of 16 bytes", 5, 3, 16},
        {"width 4: rows of 12 bytes", 4, 2, 12},
        {"width 1: rows of 4 bytes", 1, 3, 4},
        {"height 0: headers only", 7, 0, 24},
        {"width 0: headers only, no pixel buffer", 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("out.bmp");
        // The record describes the pixels in memory, 32 bits in 4 bytes, while the file written
        // has 24 bits a pixel.
        const ImageInfo info{c.width, c.height, 32, 4, 4};
        const auto pixels = packedFixture(c.width, c.height);
        // A picture without pixels comes with a null pointer, and the writer must still write the
        // headers and succeed.
        ASSERT_EQ(0, writeBmpPacked(path.c_str(), &info, pixels.empty() ? nullptr : pixels.data()));
        const auto bytes = readFile(path);

        const uint32_t fileSize = uint32_t(54 + c.rowBytes * size_t(c.height));
        ASSERT_EQ(fileSize, bytes.size());
        const std::vector<uint8_t> header(bytes.begin(), bytes.begin() + 54);
        // Numbers are stored low byte first. The largest file here has 54 + 48 = 102 bytes and the
        // sizes are below 256, so the upper bytes can stand as plain zeros. The image size field
        // is among the zeros at the end.
        const std::vector<uint8_t> want = {'B',
                                           'M',
                                           uint8_t(fileSize),
                                           uint8_t(fileSize >> 8),
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           54,
                                           0,
                                           0,
                                           0,  // file header
                                           40,
                                           0,
                                           0,
                                           0,
                                           uint8_t(c.width),
                                           0,
                                           0,
                                           0,
                                           uint8_t(c.height),
                                           0,
                                           0,
                                           0,
                                           1,
                                           0,
                                           24,
                                           0,  // size, w, h, planes, bits
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0};  // the rest zero
        EXPECT_EQ(want, header);
        // Rows bottom first, blue green red, padding zero; the alpha byte is dropped.
        EXPECT_EQ(bmpPixelRows(c.width, c.height, 24, false, fixtureColor),
                  std::vector<uint8_t>(bytes.begin() + 54, bytes.end()));
    }
}

TEST(BmpWrite, RoundTripThroughBothReaders) {
    const int width = 7, height = 5;
    TempDir dir;
    const std::string path = dir.file("round.bmp");
    const ImageInfo info{width, height, 32, 4, 4};
    // Seven pixels make rows of 21 bytes filled to 24, so padding is part of the round trip. The
    // vector is a temporary that lasts until the call has returned.
    ASSERT_EQ(0, writeBmpPacked(path.c_str(), &info, packedFixture(width, height).data()));
    const auto bytes = readFile(path);
    const auto floats = readFloat(bytes);
    ASSERT_EQ(0, floats.result);
    EXPECT_TRUE(floatImageIs(floats, width, height, [](int x, int y) {
        const Rgba p = fixtureColor(x, y);
        // Alpha comes back as 1 whatever went in, because the file written has no place for it.
        return FloatPixel{p.r * kScale, p.g * kScale, p.b * kScale, 1.0f};
    }));
    const auto packed = readPacked(bytes);
    ASSERT_EQ(0, packed.result);
    EXPECT_TRUE(
        packedImageIs(packed, width, height, [](int x, int y) { return opaqueWord(fixtureColor(x, y)); }));
}

TEST(BmpWrite, ReportsFailedWritesAndOpens) {
    struct Case {
        const char* name;
        std::string path;  // empty: the system has no such device
        int width, height;
    };
    // A small picture of 54 + 16 bytes can sit in the stream's buffer, and the full device then
    // shows only when the file is closed. At 700 x 300 the rows are 630000 bytes, so a write fails
    // long before that. Both must be reported, so the writer has to check the close as well.
    const Case cases[] = {
        {"full device, seen at the close", testsupport::fullDevice(), 2, 2},
        {"full device, seen while writing rows", testsupport::fullDevice(), 700, 300},
        {"folder that does not exist", "/nonexistent/dir/out.bmp", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without such a device the case is skipped and the others still run.
        if (c.path.empty()) continue;
        const ImageInfo info{c.width, c.height, 32, 4, 4};
        EXPECT_EQ(-1, writeBmpPacked(c.path.c_str(), &info, packedFixture(c.width, c.height).data()));
    }
}

// Files made by other tools from source.ppm and source-alpha.pam (see tests/data/bmp/README).
TEST(BmpRead, FilesMadeByOtherTools) {
    const std::string dir = std::string(TARVOLUX_SOURCE_DIR) + "/tests/data/bmp/";
    struct Case {
        const char* file;
        const char* source;
        int floatResult;  // the float reader refuses 8-bit and bit-field files
        bool floatAlpha;  // the float reader takes alpha from the file
    };
    // Of the two 32-bit files the float reader takes only the first, so the alpha flag of the
    // second never comes into play. The packed reader must read all eight, bit fields and palettes
    // included.
    const Case cases[] = {
        {"ppmtobmp-24.bmp", "source.ppm", IMAGE_OK, false},
        {"ppmtobmp-8.bmp", "source.ppm", IMAGE_ERR_VARIANT, false},
        {"im-bmp3-24.bmp", "source.ppm", IMAGE_OK, false},
        {"im-bmp3-8.bmp", "source.ppm", IMAGE_ERR_VARIANT, false},
        {"im-bmp3-32-alpha.bmp", "source-alpha.pam", IMAGE_OK, true},
        {"im-v5-24.bmp", "source.ppm", IMAGE_OK, false},
        {"im-v5-8.bmp", "source.ppm", IMAGE_ERR_VARIANT, false},
        {"im-v5-32-alpha.bmp", "source-alpha.pam", IMAGE_ERR_VARIANT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        int width = 0, height = 0;
        std::vector<Rgba> source;
        ASSERT_TRUE(readNetpbm(dir + c.source, &width, &height, &source));
        const auto bytes = readFile(dir + c.file);
        // readFile gives no bytes for a file that isn't there, and stopping here names that cause
        // before a reader's error code can hide it.
        ASSERT_FALSE(bytes.empty());
        // The source pictures are kept top row first, the order in which both readers hand out
        // theirs, so x and y mean the same on both sides.
        auto at = [&](int x, int y) { return source[size_t(y) * size_t(width) + size_t(x)]; };

        const auto floats = readFloat(bytes);
        ASSERT_EQ(c.floatResult, floats.result);
        if (floats.result == IMAGE_OK) {
            EXPECT_TRUE(floatImageIs(floats, width, height, [&](int x, int y) {
                const Rgba p = at(x, y);
                return FloatPixel{p.r * kScale, p.g * kScale, p.b * kScale,
                                  c.floatAlpha ? p.a * kScale : 1.0f};
            }));
        }
        const auto packed = readPacked(bytes);
        ASSERT_EQ(IMAGE_OK, packed.result);
        EXPECT_EQ(width, packed.info.width);
        EXPECT_EQ(height, packed.info.height);
        // Compared as opaque for the alpha files too: the packed reader drops the alpha that the
        // float reader keeps.
        EXPECT_TRUE(packedImageIs(packed, width, height, [&](int x, int y) { return opaqueWord(at(x, y)); }));
    }
}

}  // namespace
