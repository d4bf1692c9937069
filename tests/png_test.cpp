// PNG reading and writing: every accepted variant against its samples, refused and damaged files,
// size limits, and our written files checked by libpng itself.
#include "formats/png.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/messages.h"
#include "image/sink.h"
#include "support/files.h"
#include "support/png_fixtures.h"

namespace {

using testsupport::DecodedPng;
using testsupport::PngChunk;
using testsupport::PngImage;
using testsupport::PngLayout;
using testsupport::TempDir;

// Must differ from the REASON_ codes a reader can store; otherwise expectLibpngFailure could not
// tell a reason that was left alone from one that was written.
constexpr int kCallerReason = 77;  // what a caller left in reason before the call

// 0..255 value of a stored sample, by the definition of each depth: low-depth gray is scaled to
// the full byte range, 16-bit samples keep their more significant byte.
uint32_t byteOf(uint32_t v, int depth) {
    if (depth == 16) return v >> 8;
    // The maxima of depths 1, 2 and 4 are 1, 3 and 15, which all divide 255, so the scaling is
    // exact: a 2-bit 2 gives 2 * 255 / 3 = 170, a 4-bit 7 gives 119.
    if (depth < 8) return v * 255 / ((1u << depth) - 1);
    return v;
}

// Float value of a stored sample: v x (1/255) or v x (1/65535), the constant in single
// precision, the product worked out in double and rounded once.
float floatOf(uint32_t v, int depth) {
    // A 16-bit integer times a 24-bit significand needs at most 40 bits, so the double product is
    // exact and the cast is the only rounding. Starting from a double 1/65535 could land on a
    // neighbouring float, and floatMismatch compares without tolerance.
    if (depth == 16) return float(double(v) * double(1.0f / 65535.0f));
    // Low-depth gray goes through the byte range first: a 4-bit 7 becomes 119 and then 119 *
    // (1/255).
    return float(double(byteOf(v, depth)) * double(1.0f / 255.0f));
}

// A reader call's outcome, with the out-parameters as they were left.
template <typename T>
struct Read {
    // The initial values matter little for result, reason and info, since finish overwrites them
    // with what the call left behind.
    int result = 0;
    int reason = kCallerReason;
    ImageInfo info = {-9, -9, -9, -9, -9};
    // True as soon as the reader stored anything in the caller's pointer, even null. The refusal
    // tests need it to be false.
    bool pixelsTouched = false;
    // Filled only when result is 0, so tests assert success before indexing into it.
    std::vector<T> pixels;
};

// Selects the reader's entry point: by path through a real file, or straight from memory. Most
// reading tests run both, because the two must agree on result, reason and untouched outputs.
enum class Source { File, Bytes };

// Collects a reader's out-parameters into a Read. The sentinel is the address the pointer held
// before the call; it belongs to a local variable and must not be freed. Any other pointer is
// taken over here: copied on success, then freed whatever the result. count is in elements of T
// and is used on success only, so it may be meaningless after a failure: with info still at -9 the
// float count comes to 324.
template <typename T>
Read<T> finish(int result, int reason, const ImageInfo& info, T* pixels, T* sentinel, size_t count) {
    Read<T> r;
    r.result = result;
    r.reason = reason;
    r.info = info;
    r.pixelsTouched = pixels != sentinel;
    if (result == 0 && pixels) r.pixels.assign(pixels, pixels + count);
    if (r.pixelsTouched) std::free(pixels);
    return r;
}

// Runs the float reader on the bytes. For Source::File they are first stored as in.png in dir; for
// Source::Bytes dir is not used. The -9 fields and the sentinel address let a test prove that a
// failed call wrote neither info nor the pixel pointer.
Read<float> readFloat(const std::vector<uint8_t>& bytes, Source source, const TempDir& dir) {
    float sentinel = 0;
    float* pixels = &sentinel;
    int reason = kCallerReason;
    ImageInfo info = {-9, -9, -9, -9, -9};
    int result;
    if (source == Source::File) {
        const std::string path = dir.file("in.png");
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns something.
        EXPECT_TRUE(testsupport::writeFile(path, bytes));
        result = readPngFloat(path.c_str(), &pixels, &info, &reason);
    } else {
        result = decodePngFloat(bytes.data(), bytes.size(), &pixels, &info, &reason);
    }
    // Four floats per pixel, whatever the file's own channel count is.
    return finish(result, reason, info, pixels, &sentinel, size_t(info.width) * size_t(info.height) * 4);
}

// The counterpart of readFloat for the packed reader. The pixel count has no factor of 4, since a
// whole pixel sits in one 32-bit word.
Read<uint32_t> readPacked(const std::vector<uint8_t>& bytes, Source source, const TempDir& dir) {
    uint32_t sentinel = 0;
    uint32_t* pixels = &sentinel;
    int reason = kCallerReason;
    ImageInfo info = {-9, -9, -9, -9, -9};
    int result;
    if (source == Source::File) {
        const std::string path = dir.file("in.png");
        EXPECT_TRUE(testsupport::writeFile(path, bytes));
        result = readPngPacked(path.c_str(), &pixels, &info, &reason);
    } else {
        result = decodePngPacked(bytes.data(), bytes.size(), &pixels, &info, &reason);
    }
    return finish(result, reason, info, pixels, &sentinel, size_t(info.width) * size_t(info.height));
}

const char* sourceName(Source s) {
    return s == Source::File ? "file" : "bytes";
}

// "" when the float pixels are what the image's samples define, else the first difference.
std::string floatMismatch(const PngImage& image, const std::vector<float>& got) {
    const PngLayout& l = image.layout;
    const int channels = testsupport::pngChannels(l.colorType);
    // Checked before the loops so that the indexing below stays inside got.
    if (got.size() != size_t(l.width) * l.height * 4) return "wrong pixel count";
    for (uint32_t y = 0; y < l.height; ++y) {
        for (uint32_t x = 0; x < l.width; ++x) {
            const size_t pixel = size_t(y) * l.width + x;
            // The samples are interleaved without row padding, so pixel (x, y) starts at (y *
            // width + x) * channels. For RGB 13 pixels wide, pixel (2, 1) is number 15 and starts
            // at sample 45.
            const uint16_t* s = &image.samples[pixel * size_t(channels)];
            float want[4];
            // One channel means gray, whose single sample is expected in red, green and blue. Any
            // other count must be at least 3 here, so gray with alpha must not be passed in; the
            // readers refuse it anyway.
            for (int c = 0; c < 3; ++c) want[c] = floatOf(s[channels == 1 ? 0 : c], l.bitDepth);
            // Files without an alpha channel are expected to read as fully opaque.
            want[3] = channels == 4 ? floatOf(s[3], l.bitDepth) : 1.0f;
            for (int c = 0; c < 4; ++c) {
                // An exact comparison on purpose: floatOf defines the result down to the last bit,
                // so a reader that rounds in another way is reported.
                if (got[pixel * 4 + size_t(c)] != want[c]) {
                    std::ostringstream m;
                    m << "pixel (" << x << ", " << y << ") channel " << c << ": expected " << want[c]
                      << ", got " << got[pixel * 4 + size_t(c)];
                    return m.str();
                }
            }
        }
    }
    return "";
}

// The same check for packed pixels: "" when they agree, else the first difference. The expected
// word is 0x00RRGGBB, with the top byte 0 even for RGBA files because the packed reader drops
// alpha.
std::string packedMismatch(const PngImage& image, const std::vector<uint32_t>& got) {
    const PngLayout& l = image.layout;
    const int channels = testsupport::pngChannels(l.colorType);
    if (got.size() != size_t(l.width) * l.height) return "wrong pixel count";
    for (uint32_t y = 0; y < l.height; ++y) {
        for (uint32_t x = 0; x < l.width; ++x) {
            const size_t pixel = size_t(y) * l.width + x;
            const uint16_t* s = &image.samples[pixel * size_t(channels)];
            const uint32_t r = byteOf(s[0], l.bitDepth);
            const uint32_t g = byteOf(s[channels == 1 ? 0 : 1], l.bitDepth);
            const uint32_t b = byteOf(s[channels == 1 ? 0 : 2], l.bitDepth);
            const uint32_t want = r << 16 | g << 8 | b;
            if (got[pixel] != want) {
                std::ostringstream m;
                m << "pixel (" << x << ", " << y << "): expected 0x" << std::hex << want << ", got 0x"
                  << got[pixel];
                return m.str();
            }
        }
    }
    return "";
}

// Builds an image with generated samples. The seed comes from the size alone, 13 x 7 giving 13 *
// 31 + 7 = 410, so the interlaced and non-interlaced images of one shape are meant to hold the
// same samples. The first reading test relies on that when it compares the two.
PngImage patternImage(int colorType, int depth, uint32_t width, uint32_t height, bool interlaced) {
    PngImage image;
    image.layout = PngLayout{width, height, colorType, depth, interlaced};
    image.samples = testsupport::pngPattern(image.layout, width * 31 + height);
    return image;
}

// A small RGB file for the tests that cut or damage it. DamagedFilesFailCleanly builds its raw
// rows and layout with the same 5 x 4 size and depth, so change both together.
std::vector<uint8_t> validFile(bool interlaced = false) {
    return testsupport::encodePng(patternImage(testsupport::kPngRgb, 8, 5, 4, interlaced));
}

// Peak memory of this process in KiB: an allocation of gigabytes shows here even when its pages
// are never touched.
long peakVirtualKiB() {
    return testsupport::peakMemoryKiB();
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(PngRead, EveryAcceptedVariantGivesItsSamples) {
    struct Variant {
        int colorType;
        int depth;
    };
    // Palette and gray with alpha are left out because the readers refuse them; a later test
    // covers that.
    const Variant variants[] = {
        {testsupport::kPngGray, 1}, {testsupport::kPngGray, 2},  {testsupport::kPngGray, 4},
        {testsupport::kPngGray, 8}, {testsupport::kPngGray, 16}, {testsupport::kPngRgb, 8},
        {testsupport::kPngRgb, 16}, {testsupport::kPngRgba, 8},  {testsupport::kPngRgba, 16}};
    // Odd widths leave padding bits in low-depth rows; 1 x 1 leaves most interlace passes empty.
    const uint32_t shapes[][2] = {{1, 1}, {13, 7}, {33, 9}};
    TempDir dir;
    for (const auto& v : variants) {
        const int channels = testsupport::pngChannels(v.colorType);
        for (const auto& shape : shapes) {
            // Holds the floats of the non-interlaced read for the interlaced round to compare
            // with. The loop below must therefore go through false before true.
            std::vector<float> progressive;
            for (bool interlaced : {false, true}) {
                const PngImage image = patternImage(v.colorType, v.depth, shape[0], shape[1], interlaced);
                const std::vector<uint8_t> bytes = testsupport::encodePng(image);
                // An empty result means the fixture could not encode the image, which would make
                // the reads below pointless.
                ASSERT_FALSE(bytes.empty());
                for (Source source : {Source::File, Source::Bytes}) {
                    SCOPED_TRACE(testing::Message()
                                 << "colour type " << v.colorType << ", depth " << v.depth << ", " << shape[0]
                                 << " x " << shape[1] << (interlaced ? ", interlaced" : "") << ", from "
                                 << sourceName(source));
                    const Read<float> f = readFloat(bytes, source, dir);
                    ASSERT_EQ(0, f.result);
                    EXPECT_EQ(REASON_OK, f.reason);
                    EXPECT_EQ(int32_t(shape[0]), f.info.width);
                    EXPECT_EQ(int32_t(shape[1]), f.info.height);
                    // The float reader describes its own output and not the file: 4 channels of 32
                    // bits make 128 bits or 16 bytes, even for 1-bit gray.
                    EXPECT_EQ(128, f.info.bitsPerPixel);
                    EXPECT_EQ(4, f.info.channels);
                    EXPECT_EQ(16, f.info.bytesPerPixel);
                    EXPECT_EQ("", floatMismatch(image, f.pixels));
                    if (!interlaced)
                        progressive = f.pixels;
                    else
                        EXPECT_TRUE(progressive == f.pixels) << "interlaced differs from non-interlaced";

                    const Read<uint32_t> p = readPacked(bytes, source, dir);
                    ASSERT_EQ(0, p.result);
                    EXPECT_EQ(REASON_OK, p.reason);
                    EXPECT_EQ(int32_t(shape[0]), p.info.width);
                    EXPECT_EQ(int32_t(shape[1]), p.info.height);
                    // The packed reader describes the file's pixels; fewer than 8 bits give 0 bytes.
                    EXPECT_EQ(v.depth * channels, p.info.bitsPerPixel);
                    EXPECT_EQ(channels, p.info.channels);
                    // Integer division: 16-bit RGB has 48 bits and 6 bytes, while 4-bit gray has 4
                    // bits and 0 bytes.
                    EXPECT_EQ(v.depth * channels / 8, p.info.bytesPerPixel);
                    EXPECT_EQ("", packedMismatch(image, p.pixels));
                }
            }
        }
    }
}

TEST(PngRead, SixteenBitSamplesUseTheirFirstByteOrTheFullScale) {
    TempDir dir;
    PngImage image;
    image.layout = PngLayout{2, 1, testsupport::kPngRgba, 16, false};
    // The first pixel tells truncation from rounding: 0x12AB must become 0x12 and 0x00FF must
    // become 0x00, where rounding to the nearest byte would give 0x13 and 0x01. The second pixel
    // is full scale in all four channels.
    image.samples = {0x12AB, 0xFF00, 0x00FF, 0x8000, 65535, 65535, 65535, 65535};
    const std::vector<uint8_t> bytes = testsupport::encodePng(image);

    const Read<uint32_t> p = readPacked(bytes, Source::Bytes, dir);
    ASSERT_EQ(0, p.result);
    EXPECT_EQ(0x0012FF00u, p.pixels[0]);  // alpha is not carried over
    EXPECT_EQ(0x00FFFFFFu, p.pixels[1]);

    const Read<float> f = readFloat(bytes, Source::Bytes, dir);
    ASSERT_EQ(0, f.result);
    // Index 4 is where the second pixel starts. The largest 16-bit sample must come out as exactly
    // 1.0f and not a value just below it.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(1.0f, f.pixels[4 + size_t(c)]) << c;
}

TEST(PngRead, GrayValueGoesToAllThreeChannels) {
    TempDir dir;
    PngImage image;
    image.layout = PngLayout{1, 1, testsupport::kPngGray, 8, false};
    image.samples = {128};
    const std::vector<uint8_t> bytes = testsupport::encodePng(image);
    const Read<float> f = readFloat(bytes, Source::File, dir);
    ASSERT_EQ(0, f.result);
    // 128 is a power of two, so this single-precision product is exact and equals the one floatOf
    // works out in double.
    const float v = 128 * (1.0f / 255);
    EXPECT_EQ((std::vector<float>{v, v, v, 1.0f}), f.pixels);
    const Read<uint32_t> p = readPacked(bytes, Source::File, dir);
    ASSERT_EQ(0, p.result);
    EXPECT_EQ(0x00808080u, p.pixels[0]);
}

TEST(PngRead, PaletteAndGrayAlphaAreRefused) {
    PngImage palette;
    palette.layout = PngLayout{4, 3, testsupport::kPngPalette, 8, false};
    // All 12 pixels (4 x 3) use index 1, the second of the two palette entries. The index also
    // fits in one bit, so the 1-bit case below can copy this image and change only the depth.
    palette.samples = std::vector<uint16_t>(12, 1);
    palette.palette = {0, 0, 0, 255, 255, 255};
    PngImage palette1 = palette;
    palette1.layout.bitDepth = 1;
    const PngImage grayAlpha8 = patternImage(testsupport::kPngGrayAlpha, 8, 4, 3, false);
    const PngImage grayAlpha16 = patternImage(testsupport::kPngGrayAlpha, 16, 4, 3, true);
    struct Case {
        const char* name;
        const PngImage* image;
    };
    const Case cases[] = {{"palette, 8 bits", &palette},
                          {"palette, 1 bit", &palette1},
                          {"gray alpha, 8 bits", &grayAlpha8},
                          {"gray alpha, 16 bits, interlaced", &grayAlpha16}};
    TempDir dir;
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = testsupport::encodePng(*c.image);
        ASSERT_FALSE(bytes.empty()) << c.name;
        for (Source source : {Source::File, Source::Bytes}) {
            SCOPED_TRACE(testing::Message() << c.name << ", from " << sourceName(source));
            const Read<float> f = readFloat(bytes, source, dir);
            EXPECT_EQ(-1, f.result);
            // A refused colour type has a reason of its own, unlike a libpng error, which leaves
            // the caller's reason in place.
            EXPECT_EQ(REASON_PNG_COLOR_TYPE, f.reason);
            EXPECT_FALSE(f.pixelsTouched);
            // info still holds the caller's -9, so a refusal must come before the reader fills it
            // in.
            EXPECT_EQ(-9, f.info.width);
            const Read<uint32_t> p = readPacked(bytes, source, dir);
            EXPECT_EQ(-1, p.result);
            EXPECT_EQ(REASON_PNG_COLOR_TYPE, p.reason);
            EXPECT_FALSE(p.pixelsTouched);
        }
    }
}

TEST(PngRead, WithoutTheSignatureItIsNoPng) {
    std::vector<uint8_t> lastByteWrong = validFile();
    // Offset 7 is the last of the signature's 8 bytes. With the first seven still right, the case
    // fails only if the comparison covers the full length.
    lastByteWrong[7] = 0;
    const std::vector<uint8_t> valid = validFile();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The first two inputs are shorter than the signature. They must be reported as no PNG and not
    // as an unopened file, and in the empty case the pointer given to the decoder may be null with
    // size 0.
    const Case cases[] = {
        {"empty", {}},
        {"seven bytes of the signature", std::vector<uint8_t>(valid.begin(), valid.begin() + 7)},
        {"signature's last byte wrong", lastByteWrong},
        {"a BMP header", {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 40, 0}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        for (Source source : {Source::File, Source::Bytes}) {
            SCOPED_TRACE(testing::Message() << c.name << ", from " << sourceName(source));
            const Read<float> f = readFloat(c.bytes, source, dir);
            EXPECT_EQ(-1, f.result);
            EXPECT_EQ(REASON_NOT_PNG, f.reason);
            EXPECT_FALSE(f.pixelsTouched);
            const Read<uint32_t> p = readPacked(c.bytes, source, dir);
            EXPECT_EQ(-1, p.result);
            EXPECT_EQ(REASON_NOT_PNG, p.reason);
            EXPECT_FALSE(p.pixelsTouched);
        }
    }
}

TEST(PngRead, FileThatCannotBeReadIsReportedAsUnopened) {
    TempDir dir;
    // A directory opens on Linux but reads fail: treated like a file that cannot be opened.
    for (const std::string& path : {dir.file("missing.png"), dir.path()}) {
        SCOPED_TRACE(path);
        float* fp = nullptr;
        uint32_t* pp = nullptr;
        ImageInfo info = {-9, -9, -9, -9, -9};
        int reason = kCallerReason;
        EXPECT_EQ(-1, readPngFloat(path.c_str(), &fp, &info, &reason));
        // Here the reader does write a reason, REASON_PRESET, in place of the 77 the caller had
        // left.
        EXPECT_EQ(REASON_PRESET, reason);
        // Reset so that the second check cannot pass on the value the first call stored.
        reason = kCallerReason;
        EXPECT_EQ(-1, readPngPacked(path.c_str(), &pp, &info, &reason));
        EXPECT_EQ(REASON_PRESET, reason);
        EXPECT_EQ(nullptr, fp);
        EXPECT_EQ(nullptr, pp);
        EXPECT_EQ(-9, info.width);
    }
}

// A libpng error is a failed load: -1, reason as the caller left it, nothing handed out.
template <typename T>
void expectLibpngFailure(const Read<T>& r) {
    EXPECT_EQ(-1, r.result);
    EXPECT_EQ(kCallerReason, r.reason);
    EXPECT_FALSE(r.pixelsTouched);
    EXPECT_EQ(-9, r.info.width);
}

// Cuts a good file after each possible length from 8 bytes on. Shorter pieces lack the full
// signature and get REASON_NOT_PNG instead, which another test covers. The longest piece lacks
// just the last byte of IEND's CRC, so a reader that stopped once it had all rows would fail here.
TEST(PngRead, EveryTruncationFailsCleanly) {
    TempDir dir;
    for (bool interlaced : {false, true}) {
        const std::vector<uint8_t> whole = validFile(interlaced);
        for (size_t length = 8; length < whole.size(); ++length) {
            const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(length));
            for (Source source : {Source::File, Source::Bytes}) {
                SCOPED_TRACE(testing::Message()
                             << (interlaced ? "interlaced, " : "") << "first " << length << " of "
                             << whole.size() << " bytes, from " << sourceName(source));
                expectLibpngFailure(readFloat(cut, source, dir));
                expectLibpngFailure(readPacked(cut, source, dir));
            }
        }
    }
}

TEST(PngRead, DamagedFilesFailCleanly) {
    using testsupport::makePngChunk;
    std::vector<PngChunk> chunks;
    // The cases below are made by taking a good file apart into chunks, changing one thing and
    // joining it again.
    ASSERT_TRUE(testsupport::splitPngChunks(validFile(), &chunks));
    ASSERT_EQ("IHDR", chunks.front().type);
    ASSERT_EQ("IEND", chunks.back().type);
    const PngChunk ihdr = chunks.front(), iend = chunks.back();
    // Everything between the header and the end chunk. Index 0 here is index 1 in chunks, which is
    // why the edits below address chunks[1].
    std::vector<PngChunk> idats(chunks.begin() + 1, chunks.end() - 1);
    ASSERT_EQ("IDAT", idats[0].type);

    // Puts the given bytes in place of all the image data, between the good header and end chunks.
    auto withIdat = [&](std::vector<uint8_t> data) {
        return testsupport::joinPngChunks({ihdr, makePngChunk("IDAT", std::move(data)), iend});
    };
    // Keeps the image data and swaps only the header, so such a file differs from a good one in
    // its IHDR chunk alone.
    auto withIhdr = [&](const PngLayout& layout) {
        std::vector<PngChunk> c = chunks;
        c.front() = makePngChunk("IHDR", testsupport::pngIhdrData(layout));
        return testsupport::joinPngChunks(c);
    };
    std::vector<PngChunk> badIdatCrc = chunks, badIhdrCrc = chunks;
    // Only the stored checksum changes. The data would still inflate to the right pixels, so the
    // case fails to load only if the CRC is really checked.
    badIdatCrc[1].crc ^= 1;
    badIhdrCrc[0].crc ^= 0x80000000u;
    std::vector<PngChunk> flipped = chunks;
    flipped[1].data[flipped[1].data.size() / 2] ^= 0x10;  // CRC now wrong as well

    const PngLayout layout{5, 4, testsupport::kPngRgb, 8, false};
    PngImage image = patternImage(testsupport::kPngRgb, 8, 5, 4, false);
    std::vector<uint8_t> raw = testsupport::pngRawScanlines(image);
    std::vector<uint8_t> badFilter = raw;
    // A scanline starts with its filter type, so byte 0 of the raw data is the filter of the first
    // row.
    badFilter[0] = 5;  // filter types end at 4
    // The raw data is 4 rows of 1 + 5 * 3 = 16 bytes, 64 in all, so half of it is exactly two
    // complete rows. The stream itself is well formed but ends too early for the header.
    const std::vector<uint8_t> halfRaw(raw.begin(), raw.begin() + long(raw.size() / 2));
    std::vector<uint8_t> zlibHeaderWrong = testsupport::pngDeflate(raw);
    // The low four bits of the first zlib byte name the compression method. 8 is deflate; 0x79
    // makes it 9, which does not exist.
    zlibHeaderWrong[0] = 0x79;

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // In the invalid block case 0x78 0x9C is a good zlib header, and the low three bits of 0x07
    // are all set: a final block of type 3, which deflate reserves. The header cases break the PNG
    // rules themselves: gray has no 3-bit depth, RGB no 4-bit depth, and both dimensions must lie
    // between 1 and 2^31 - 1.
    const Case cases[] = {
        {"IDAT CRC wrong", testsupport::joinPngChunks(badIdatCrc)},
        {"IHDR CRC wrong", testsupport::joinPngChunks(badIhdrCrc)},
        {"IDAT byte flipped", testsupport::joinPngChunks(flipped)},
        {"IDAT holds an invalid deflate block type", withIdat({0x78, 0x9C, 0x07, 0x00, 0x00, 0x00})},
        {"zlib header wrong", withIdat(zlibHeaderWrong)},
        {"filter type 5", testsupport::pngFromRaw(layout, badFilter)},
        {"half the rows", testsupport::pngFromRaw(layout, halfRaw)},
        {"no IDAT", testsupport::joinPngChunks({ihdr, iend})},
        {"no IEND", testsupport::joinPngChunks({ihdr, idats[0]})},
        {"IDAT before IHDR", testsupport::joinPngChunks({idats[0], ihdr, iend})},
        {"gray of 3 bits", withIhdr(PngLayout{5, 4, testsupport::kPngGray, 3, false})},
        {"RGB of 4 bits", withIhdr(PngLayout{5, 4, testsupport::kPngRgb, 4, false})},
        {"width 0", withIhdr(PngLayout{0, 4, testsupport::kPngRgb, 8, false})},
        {"height 2^31", withIhdr(PngLayout{5, 0x80000000u, testsupport::kPngRgb, 8, false})},
    };
    TempDir dir;
    for (const auto& c : cases) {
        for (Source source : {Source::File, Source::Bytes}) {
            SCOPED_TRACE(testing::Message() << c.name << ", from " << sourceName(source));
            expectLibpngFailure(readFloat(c.bytes, source, dir));
            expectLibpngFailure(readPacked(c.bytes, source, dir));
        }
    }
}

TEST(PngRead, HugeHeadersAreRefusedWithoutAllocating) {
    using testsupport::kPngGray;
    using testsupport::kPngRgba;
    // Stands for the image data of files whose header promises far more: 16384 x 16384 RGBA at 16
    // bits is 2 GiB of raw rows, and its float output would be 4 GiB.
    const std::vector<uint8_t> someZeros(64, 0);
    // A file that is all there but holds more pixels than the cap: 16385 x 16384 one-bit gray
    // deflates to about 33 KB.
    const PngLayout overCap{16385, 16384, kPngGray, 1, false};
    // A row is 16385 bits, rounded up to 2049 bytes, plus its filter byte: 2050 * 16384 is about
    // 33.6 million bytes. Because the data is complete, this case cannot be refused for having too
    // little of it; only the pixel count is left as a reason.
    const std::vector<uint8_t> overCapRaw(size_t(overCap.height) * (testsupport::pngRowBytes(overCap) + 1),
                                          0);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"16384 x 16384 RGBA 16 bits in a few bytes",
         testsupport::pngFromRaw(PngLayout{16384, 16384, kPngRgba, 16, false}, someZeros)},
        {"interlaced, likewise",
         testsupport::pngFromRaw(PngLayout{16384, 16384, kPngRgba, 16, true}, someZeros)},
        {"wider than libpng is allowed",
         testsupport::pngFromRaw(PngLayout{1000001, 1, kPngGray, 8, false}, someZeros)},
        {"over the pixel cap", testsupport::pngFromRaw(overCap, overCapRaw)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        for (Source source : {Source::File, Source::Bytes}) {
            SCOPED_TRACE(testing::Message() << c.name << ", from " << sourceName(source));
            // Taken anew for each case and source. A peak does not fall again, so the difference
            // is what the two reads below added, and memory they had already released still
            // counts. The bound of 256 * 1024 KiB is 256 MiB, well below the 1 GiB a packed 16384
            // x 16384 output would take.
            const long before = peakVirtualKiB();
            expectLibpngFailure(readFloat(c.bytes, source, dir));
            expectLibpngFailure(readPacked(c.bytes, source, dir));
            // Had any of these been allocated, the peak would have grown by gigabytes.
            EXPECT_LT(peakVirtualKiB() - before, 256 * 1024);
        }
    }
}

TEST(PngRead, MostCompressibleImageStillLoads) {
    // All zeros at the strongest compression comes close to deflate's limit of 1032:1; the
    // size check must not refuse it.
    const PngLayout layout{2048, 2048, testsupport::kPngGray, 8, false};
    // Each row is 2048 pixel bytes plus one filter byte, all zero, so the rows use filter type 0.
    const std::vector<uint8_t> raw(size_t(layout.height) * (layout.width + 1), 0);
    const std::vector<uint8_t> bytes = testsupport::pngFromRaw(layout, raw, 9);
    // Guards the premise of the test: 4194304 pixels must be more than 1000 times the file size,
    // so the file has to stay below 4195 bytes. With a weaker compressor the test would no longer
    // reach the limit.
    ASSERT_GT(size_t(layout.width) * layout.height, bytes.size() * 1000);
    TempDir dir;
    for (Source source : {Source::File, Source::Bytes}) {
        SCOPED_TRACE(sourceName(source));
        const Read<uint32_t> p = readPacked(bytes, source, dir);
        ASSERT_EQ(0, p.result);
        EXPECT_EQ(std::vector<uint32_t>(size_t(layout.width) * layout.height, 0), p.pixels);
    }
}

#if !defined(_WIN32)
// Runs in a child process: with the address space limited to what the process uses plus
// 160 MiB, the 256 MiB float output of the image cannot be allocated but the 64 MiB packed one can.
[[noreturn, maybe_unused]] void loadUnderAddressLimit(const std::vector<uint8_t>& bytes) {
    std::ifstream status("/proc/self/status");
    std::string line;
    long sizeKiB = 0;
    // "VmSize:" has 7 characters. atol skips the blanks after it and stops at the unit, which
    // leaves the size in KiB.
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) sizeKiB = std::atol(line.c_str() + 7);
    // The limit is relative to what the process already has mapped, because the test binary and
    // its libraries count towards RLIMIT_AS too. The sum is in KiB and the last factor turns it
    // into bytes.
    const rlim_t limit = rlim_t(sizeKiB + 160 * 1024) * 1024;
    const rlimit rl{limit, limit};
    // The exit status is how the child reports: 0 when both loads behave as expected, 1 when the
    // float load does not fail cleanly, 2 when the packed load fails, 3 when the limit cannot be
    // set. _exit ends the child at once, without running the exit handlers it shares with the test
    // program.
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    float* fp = nullptr;
    ImageInfo info{};
    int reason = kCallerReason;
    // Running out of memory must look like a libpng error: -1, with both reason and pointer left
    // as they were.
    if (decodePngFloat(bytes.data(), bytes.size(), &fp, &info, &reason) != -1 || reason != kCallerReason ||
        fp != nullptr)
        _exit(1);
    // The packed output (64 MiB) fits under the same limit.
    uint32_t* pp = nullptr;
    // Succeeding here shows that the limit leaves room for decoding as such, so the failure above
    // came from the size of the float output.
    if (decodePngPacked(bytes.data(), bytes.size(), &pp, &info, &reason) != 0) _exit(2);
    std::free(pp);
    _exit(0);
}
#endif

TEST(PngRead, OutputThatCannotBeAllocatedIsAFailedLoad) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves a huge range of addresses for its shadow memory, far beyond the
    // limit this test sets.
    GTEST_SKIP() << "an address-space limit does not mix with AddressSanitizer";
#elif defined(_WIN32)
    GTEST_SKIP() << "Windows has no per-process address-space limit (setrlimit) to make the allocation fail";
#else
    // 4096 x 4096 gray: the file and libpng's row are small, the float output is 256 MiB.
    const PngLayout layout{4096, 4096, testsupport::kPngGray, 8, false};
    const std::vector<uint8_t> raw(size_t(layout.height) * (layout.width + 1), 0);
    const std::vector<uint8_t> bytes = testsupport::pngFromRaw(layout, raw, 9);
    // In this style the child starts the test binary afresh and runs this test up to the
    // EXPECT_EXIT, so it builds the file bytes again itself. It also keeps the lowered address
    // limit out of the main test process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loadUnderAddressLimit(bytes), testing::ExitedWithCode(0), "");
#endif
}

// ---------------------------------------------------------------------------------------------
// Writing

const ImageInfo kPackedInfo32 = {0, 0, 32, 4, 4};

// Describes pixels of one 32-bit word with four 8-bit channels, the form the writing tests hand
// over.
ImageInfo packedInfo(int width, int height) {
    ImageInfo info = kPackedInfo32;
    info.width = width;
    info.height = height;
    return info;
}

// Every 8-bit value in every channel, the channels differing from each other.
std::vector<uint32_t> allByteValues() {
    std::vector<uint32_t> words(256);
    for (uint32_t v = 0; v < 256; ++v) {
        // 37 and 101 are odd, so multiplying by them modulo 256 only reorders the byte values and
        // each channel takes all 256 once. For v = 1 the channels are r 1, g 254, b 37 and a 108,
        // which make the word 0x6C01FE25. A swapped pair of channels therefore shows up.
        const uint32_t r = v, g = 255 - v, b = (v * 37) & 255, a = (v * 101 + 7) & 255;
        words[v] = a << 24 | r << 16 | g << 8 | b;
    }
    return words;
}

TEST(PngWrite, HeaderIsEightBitRgbaWithDefaultMethodsAndNoOtherChunks) {
    TempDir dir;
    const std::string path = dir.file("out.png");
    const std::vector<uint32_t> pixels(6, 0x80FF0000u);
    const ImageInfo info = packedInfo(3, 2);
    ASSERT_EQ(0, writePngPacked(path.c_str(), &info, pixels.data()));
    DecodedPng d;
    std::string error;
    // libpng decodes the file here and not our reader, so an error shared by our writer and reader
    // cannot hide.
    ASSERT_TRUE(testsupport::decodePngWithLibpng(testsupport::readFile(path), &d, &error)) << error;
    EXPECT_EQ(3u, d.layout.width);
    EXPECT_EQ(2u, d.layout.height);
    EXPECT_EQ(8, d.layout.bitDepth);
    EXPECT_EQ(testsupport::kPngRgba, d.layout.colorType);
    EXPECT_EQ(0, d.compressionMethod);
    EXPECT_EQ(0, d.filterMethod);
    EXPECT_FALSE(d.layout.interlaced);
    ASSERT_GE(d.chunkTypes.size(), 3u);
    EXPECT_EQ("IHDR", d.chunkTypes.front());
    EXPECT_EQ("IEND", d.chunkTypes.back());
    // Checks everything between the first and last chunk, so an extra one such as a gamma or text
    // chunk would fail the test.
    for (size_t i = 1; i + 1 < d.chunkTypes.size(); ++i) EXPECT_EQ("IDAT", d.chunkTypes[i]);
}

TEST(PngWrite, LibpngReadsBackEveryByteValue) {
    TempDir dir;
    const std::string path = dir.file("values.png");
    const std::vector<uint32_t> words = allByteValues();
    const ImageInfo info = packedInfo(16, 16);
    ASSERT_EQ(0, writePngPacked(path.c_str(), &info, words.data()));
    DecodedPng d;
    std::string error;
    ASSERT_TRUE(testsupport::decodePngWithLibpng(testsupport::readFile(path), &d, &error)) << error;
    ASSERT_EQ(words.size() * 4, d.samples.size());
    for (size_t i = 0; i < words.size(); ++i) {
        const uint32_t w = words[i];
        // The words hold alpha in the top byte, then red, green and blue, while PNG stores red,
        // green, blue, alpha. Word 0x6C01FE25 must read back as 1, 254, 37, 108.
        const uint16_t want[4] = {uint16_t(w >> 16 & 255), uint16_t(w >> 8 & 255), uint16_t(w & 255),
                                  uint16_t(w >> 24)};
        for (int c = 0; c < 4; ++c) {
            ASSERT_EQ(want[c], d.samples[i * 4 + size_t(c)])
                << "first difference at pixel (" << i % 16 << ", " << i / 16 << ") channel " << c;
        }
    }
}

TEST(PngWrite, OurReadersGetBackWhatWasWritten) {
    TempDir dir;
    const std::string path = dir.file("values.png");
    const std::vector<uint32_t> words = allByteValues();
    const ImageInfo info = packedInfo(16, 16);
    ASSERT_EQ(0, writePngPacked(path.c_str(), &info, words.data()));

    float* fp = nullptr;
    ImageInfo got{};
    int reason = kCallerReason;
    ASSERT_EQ(0, readPngFloat(path.c_str(), &fp, &got, &reason));
    // Copied so that the reader's buffer can be freed at once, before any check could leave the
    // test.
    const std::vector<float> floats(fp, fp + words.size() * 4);
    std::free(fp);
    uint32_t* pp = nullptr;
    ASSERT_EQ(0, readPngPacked(path.c_str(), &pp, &got, &reason));
    const std::vector<uint32_t> packed(pp, pp + words.size());
    std::free(pp);

    const float scale = 1.0f / 255;
    for (size_t i = 0; i < words.size(); ++i) {
        const uint32_t w = words[i];
        SCOPED_TRACE(testing::Message() << "pixel (" << i % 16 << ", " << i / 16 << ")");
        EXPECT_EQ(float(w >> 16 & 255) * scale, floats[i * 4 + 0]);
        EXPECT_EQ(float(w >> 8 & 255) * scale, floats[i * 4 + 1]);
        EXPECT_EQ(float(w & 255) * scale, floats[i * 4 + 2]);
        // Alpha survives the trip through the float reader, whereas the packed reader clears it,
        // as the mask below expects.
        EXPECT_EQ(float(w >> 24) * scale, floats[i * 4 + 3]);
        EXPECT_EQ(w & 0x00FFFFFFu, packed[i]);
        // The EXPECTs above report all differing channels of the first bad pixel; stopping here
        // keeps one fault from producing hundreds of messages.
        if (HasFailure()) return;
    }
}

TEST(PngWrite, RefusesWhatTheRowsCannotHold) {
    struct Case {
        const char* name;
        ImageInfo info;
    };
    const Case cases[] = {
        {"no channels", {2, 2, 32, 0, 4}},       {"16 bits per sample", {2, 2, 64, 4, 8}},
        {"4 bits per sample", {2, 2, 16, 4, 2}}, {"width 0", {0, 2, 32, 4, 4}},
        {"negative height", {2, -1, 32, 4, 4}},
    };
    TempDir dir;
    // 16 words are 64 bytes, more than the 32 bytes the largest of these descriptions (2 x 2 at 64
    // bits) covers.
    const std::vector<uint32_t> pixels(16, 0xFFFFFFFFu);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("refused.png");
        EXPECT_EQ(-1, writePngPacked(path.c_str(), &c.info, pixels.data()));
        // The refusal must come before the file is created, so that a bad description leaves no
        // empty file behind.
        EXPECT_FALSE(testsupport::fileExists(path));
    }
}

TEST(PngWrite, FailuresToCreateOrWriteTheFileAreReported) {
    TempDir dir;
    const std::string path = dir.file("no-such-dir/out.png");
    const std::vector<uint32_t> small(4, 0xFF102030u);
    const ImageInfo info = packedInfo(2, 2);
    EXPECT_EQ(-1, writePngPacked(path.c_str(), &info, small.data()));
    EXPECT_FALSE(testsupport::fileExists(path));

    const std::string full = testsupport::fullDevice();
    // The part above has already run by now; only the checks that need a full device are skipped.
    if (full.empty()) GTEST_SKIP() << "no device that is always full on this system";
    // A small file stays in the stream's buffer until the close fails; a large one fails inside
    // libpng's own writes.
    EXPECT_EQ(-1, writePngPacked(full.c_str(), &info, small.data()));
    const ImageInfo big = packedInfo(512, 512);
    // Noise hardly compresses, so the 512 x 512 words, 1 MiB, give an output too large to wait in
    // a buffer. The generator starts from a fixed value, which makes the data the same in each
    // run; its unsigned overflow simply wraps.
    const std::vector<uint32_t> noise = [] {
        std::vector<uint32_t> v(512 * 512);
        uint32_t s = 1;
        for (auto& w : v) w = s = s * 1664525u + 1013904223u;
        return v;
    }();
    EXPECT_EQ(-1, writePngPacked(full.c_str(), &big, noise.data()));

    // Into a sink whose messages go to the caller: libpng's "Write Error" stays out of them, the
    // sink keeps the system's reason, seen at the write or at the close.
    struct Case {
        const ImageInfo* info;
        const uint32_t* pixels;
        tvx::Status status;
    };
    // With the small image the write reports Ok, because its few bytes are still buffered and the
    // device has not yet refused them. The big one overflows the buffer and fails during the
    // write.
    const Case cases[] = {{&info, small.data(), tvx::Status::Ok},
                          {&big, noise.data(), tvx::Status::WriteFailed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info->width);
        tvx::MessageSink messages;
        tvx::FileSink file(full.c_str());
        file.setMessages(&messages);
        // Captured to show that nothing is printed: libpng's default error handler would write to
        // stderr.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.status, tvx::writePngPacked(file, c.info, c.pixels));
        // close must run first, since for the small image it is what sends the bytes out. The
        // failure may show in its result or in failed(), and either one is enough.
        EXPECT_FALSE(file.close() && !file.failed());
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        // The message after << is evaluated only when the check fails, so lines()[0] is not
        // touched while the list is empty.
        EXPECT_TRUE(messages.lines().empty()) << messages.lines()[0];
        // The system's error has to outlast the close, so that a caller can still say the disk was
        // full.
        EXPECT_EQ(ENOSPC, file.error());
    }
}

// Rows of packed words handed to the encoder, noting the order they are asked in.
struct WordRows {
    // Borrowed, so the vector must outlive the encoding.
    const std::vector<uint32_t>* words;
    uint32_t width;
    // The row expected next. It is one more than the last row asked for, so after a complete run
    // it equals the height.
    uint32_t nextRow = 0;
    // The row to refuse. The default lies beyond any int32_t row number, so by default no row is
    // refused.
    uint32_t failAt = UINT32_MAX;
    bool outOfOrder = false;
};

// The encoder's row callback; context is the WordRows given along with it. It copies one row of
// width * 4 bytes and returns false to give up.
bool supplyRow(void* context, int32_t y, uint8_t* row) {
    auto* s = static_cast<WordRows*>(context);
    if (uint32_t(y) != s->nextRow) s->outOfOrder = true;
    // Updated before the refusal below, so a refused row still counts as asked for. The test reads
    // this to see where the encoder stopped.
    s->nextRow = uint32_t(y) + 1;
    if (uint32_t(y) == s->failAt) return false;
    // The words are copied as they lie in memory. Bringing the channels into PNG order is left to
    // the encoder.
    std::memcpy(row, s->words->data() + size_t(y) * s->width, s->width * 4);
    return true;
}

// The encoder the plugin shares, fed one row at a time, writes the file writePngPacked writes.
TEST(PngWrite, RowByRowWritesTheSameFile) {
    TempDir dir;
    const std::vector<uint32_t> words = allByteValues();
    const ImageInfo info = packedInfo(16, 16);
    const std::string whole = dir.file("whole.png"), rows = dir.file("rows.png");
    ASSERT_EQ(0, writePngPacked(whole.c_str(), &info, words.data()));
    WordRows source{&words, 16};
    // Encodes the 16 x 16 image from the given source into rows.png. Both runs below share that
    // path.
    const auto encodeRows = [&](WordRows* from) {
        return tvx::encodeFile(rows.c_str(), [&](tvx::ByteSink& sink) {
            return tvx::encodePng(sink, 16, 16, {supplyRow, from});
        });
    };
    ASSERT_TRUE(encodeRows(&source).written());
    EXPECT_FALSE(source.outOfOrder);
    EXPECT_EQ(16u, source.nextRow);
    // Byte for byte, so the two routes must also agree on filters, compression settings and chunk
    // sizes, not just on pixels.
    EXPECT_TRUE(testsupport::readFile(whole) == testsupport::readFile(rows));

    // Given up before any compressed data was out: libpng cannot end the stream.
    WordRows failing{&words, 16};
    // Rows 0 to 4 are supplied and row 5 is refused.
    failing.failAt = 5;
    // Keeps messages about the abandoned stream out of the test's output; the captured text is
    // dropped unchecked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(encodeRows(&failing).written());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(6u, failing.nextRow);  // no row asked for after the refusal
}

}  // namespace
