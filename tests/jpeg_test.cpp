// JPEG reading and writing, checked against libjpeg's own decode of the same bytes.
#include "formats/jpeg.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "dispatch/load.h"
#include "image/image.h"
#include "image/messages.h"
#include "image/pixels.h"
#include "image/sink.h"
#include "image/util.h"
#include "support/files.h"
#include "support/jpeg_fixtures.h"

namespace {

using testsupport::DecodedJpeg;
using testsupport::JpegSettings;
using testsupport::TempDir;

// Expected floats are compared for exact equality, so they are built by this multiplication;
// dividing by 255 could differ in the last bit.
constexpr float kScale = 1.0f / 255.0f;
constexpr int kReasonPreset = 77;  // what the caller left in reason; success must not touch it
// Values no reader would report, so an info that still equals this was not written.
const ImageInfo kInfoSentinel{-7, -7, -7, -7, -7};

// Each reader exists in two forms, one opening a path and one taking bytes in memory. Most tests
// run both, because they must give the same results and failures.
enum class Entry { Path, Bytes };
const Entry kEntries[] = {Entry::Path, Entry::Bytes};
const char* entryName(Entry e) {
    return e == Entry::Path ? "path reader" : "bytes decoder";
}

// Compares field by field; infoText prints the same five fields when the comparison fails.
bool sameInfo(const ImageInfo& a, const ImageInfo& b) {
    return a.width == b.width && a.height == b.height && a.bitsPerPixel == b.bitsPerPixel &&
           a.channels == b.channels && a.bytesPerPixel == b.bytesPerPixel;
}

std::string infoText(const ImageInfo& i) {
    return std::to_string(i.width) + "x" + std::to_string(i.height) + " " + std::to_string(i.bitsPerPixel) +
           "/" + std::to_string(i.channels) + "/" + std::to_string(i.bytesPerPixel);
}

// What one reader call did. T is float (FloatImage) or uint32_t (PackedImage).
template <typename T>
struct ReadResult {
    // The fields start at the values the caller presets, so after a failed read a test can tell
    // what the reader wrote from what it left alone.
    int result = 0;
    int reason = kReasonPreset;
    ImageInfo info = kInfoSentinel;
    bool pointerTouched = false;
    std::vector<T> pixels;
    std::string err;  // what was printed on standard error
};

// Calls the reader that T and entry select and records everything it did. The pixel pointer starts
// out at a local array, so pointerTouched is simply whether it points elsewhere afterwards. On
// success the pixels are copied into the result and the reader's buffer is freed, so callers own
// nothing.
template <typename T>
ReadResult<T> readJpeg(Entry entry, const std::vector<uint8_t>& bytes) {
    constexpr bool kFloat = std::is_same_v<T, float>;
    ReadResult<T> r;
    T sentinel[1];
    T* pixels = sentinel;
    std::string path;
    TempDir dir;
    if (entry == Entry::Path) {
        path = dir.file("in.jpg");
        EXPECT_TRUE(testsupport::writeFile(path, bytes));
    }
    // Started after the file is written and ended right after the call, so err holds only the
    // reader's output. GoogleTest allows one capture of standard error at a time, so callers must
    // not have one open.
    testing::internal::CaptureStderr();
    if (entry == Entry::Path) {
        // Has to be if constexpr: the float and packed readers take different pointer types, and
        // the branch not chosen would not compile.
        if constexpr (kFloat)
            r.result = readJpegFloat(path.c_str(), &pixels, &r.info, &r.reason);
        else
            r.result = readJpegPacked(path.c_str(), &pixels, &r.info, &r.reason);
    } else {
        if constexpr (kFloat)
            r.result = decodeJpegFloat(bytes.data(), bytes.size(), &pixels, &r.info, &r.reason);
        else
            r.result = decodeJpegPacked(bytes.data(), bytes.size(), &pixels, &r.info, &r.reason);
    }
    r.err = testing::internal::GetCapturedStderr();
    r.pointerTouched = pixels != sentinel;
    // All three conditions matter: an untouched pointer still refers to the local array, which
    // must never reach free.
    if (r.result == 0 && r.pointerTouched && pixels) {
        // Floats come four to a pixel and packed pixels one word each, so 16 x 16 pixels are 1024
        // floats or 256 words.
        const size_t n = size_t(r.info.width) * size_t(r.info.height) * (kFloat ? 4 : 1);
        r.pixels.assign(pixels, pixels + n);
        std::free(pixels);
    }
    return r;
}

// "(x, y)" of pixel index i in a row of `width` pixels.
std::string at(size_t i, int width) {
    std::string text = "(";  // appended to, as in firstDifference
    // Index 40 at width 37 gives 40 % 37 = 3 and 40 / 37 = 1, so "(3, 1)".
    text += std::to_string(i % size_t(width));
    text += ", ";
    text += std::to_string(i / size_t(width));
    return text + ")";
}

// Counts occurrences, resuming one character after each match, so overlapping ones count too: "aa"
// is found twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What the float reader must give for libjpeg's decode: RGB output scaled, grayscale spread
// over R, G, B, anything else zeros with alpha 0.
std::vector<float> expectedFloats(const DecodedJpeg& d) {
    // Starting from zeros settles the CMYK case: neither branch below runs for it, and colour and
    // alpha all stay 0.
    std::vector<float> out(size_t(d.width) * size_t(d.height) * 4, 0.0f);
    for (size_t p = 0; p < size_t(d.width) * size_t(d.height); ++p) {
        const uint8_t* s = &d.samples[p * size_t(d.components)];
        // Tests the colour space libjpeg delivered, while the grayscale branch tests the one in
        // the file.
        if (d.outSpace == JCS_RGB) {
            for (int c = 0; c < 3; ++c) out[p * 4 + size_t(c)] = float(s[c]) * kScale;
            out[p * 4 + 3] = 1.0f;
        } else if (d.fileSpace == JCS_GRAYSCALE) {
            for (int c = 0; c < 3; ++c) out[p * 4 + size_t(c)] = float(s[0]) * kScale;
            out[p * 4 + 3] = 1.0f;
        }
    }
    return out;
}

// Words for libjpeg's decode: grayscale g in all three bytes, else the first three samples.
std::vector<uint32_t> expectedWords(const DecodedJpeg& d) {
    std::vector<uint32_t> out(size_t(d.width) * size_t(d.height));
    for (size_t p = 0; p < out.size(); ++p) {
        const uint8_t* s = &d.samples[p * size_t(d.components)];
        // Multiplying by 0x010101 copies the byte into the three lower ones: 200 = 0xC8 becomes
        // 0xC8C8C8. For CMYK the fourth sample is dropped, and the top byte is 0 in both cases.
        out[p] = d.components == 1 ? uint32_t(s[0]) * 0x010101u
                                   : uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | uint32_t(s[2]);
    }
    return out;
}

// The first pixel where the buffers differ, as "(x, y) channel c: got vs want", or "".
template <typename T>
std::string firstDifference(const std::vector<T>& got, const std::vector<T>& want, int width, int perPixel) {
    std::string text;  // appended piece by piece: GCC 12 (32-bit) warns wrongly on long chains of +
    // Comparing the sizes first keeps want[i] within range in the loop.
    if (got.size() != want.size()) {
        text += "size " + std::to_string(got.size());
        text += " vs " + std::to_string(want.size());
        return text;
    }
    // With 4 values to a pixel, index 9 is pixel 2, channel 1; words use perPixel = 1 and so
    // report channel 0.
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        text += at(i / size_t(perPixel), width);
        text += " channel " + std::to_string(i % size_t(perPixel));
        text += ": got " + std::to_string(got[i]);
        text += ", want " + std::to_string(want[i]);
        return text;
    }
    return "";
}

// Checks both readers through one entry against libjpeg's decode of the same bytes.
void expectDecodesLikeLibjpeg(Entry entry, const std::vector<uint8_t>& jpeg) {
    SCOPED_TRACE(entryName(entry));
    // The reference is decoded from the very same bytes, so lossy coding plays no part and the
    // comparisons can demand equality. An ASSERT that fails here leaves only this helper, and the
    // calling test continues with its next case.
    const DecodedJpeg ref = testsupport::decodeJpegWithLibjpeg(jpeg);
    ASSERT_TRUE(ref.ok) << ref.error;

    const auto f = readJpeg<float>(entry, jpeg);
    ASSERT_EQ(0, f.result) << f.err;
    EXPECT_EQ(kReasonPreset, f.reason);
    // The float reader describes its output, which is four floats to a pixel whatever the file
    // holds: 128 bits, 4 channels, 16 bytes.
    EXPECT_TRUE(sameInfo(ImageInfo{ref.width, ref.height, 128, 4, 16}, f.info)) << infoText(f.info);
    EXPECT_EQ("", firstDifference(f.pixels, expectedFloats(ref), ref.width, 4));

    const auto w = readJpeg<uint32_t>(entry, jpeg);
    ASSERT_EQ(0, w.result) << w.err;
    EXPECT_EQ(kReasonPreset, w.reason);
    // The packed reader describes the file instead: three components give 24/3/3 and grayscale
    // gives 8/1/1, although each pixel still takes a 32-bit word.
    const int c = ref.components;
    EXPECT_TRUE(sameInfo(ImageInfo{ref.width, ref.height, 8 * c, c, c}, w.info)) << infoText(w.info);
    EXPECT_EQ("", firstDifference(w.pixels, expectedWords(ref), ref.width, 1));
}

// Both readers through both entries fail with -1 / -6, print `message` and leave their
// out-parameters alone.
void expectRefused(const std::vector<uint8_t>& bytes, const std::string& message) {
    // All four combinations are run before anything is compared, and the message is searched for
    // within the output, so further lines beside it are allowed.
    for (Entry entry : kEntries) {
        SCOPED_TRACE(entryName(entry));
        const auto f = readJpeg<float>(entry, bytes);
        const auto w = readJpeg<uint32_t>(entry, bytes);
        for (const auto* r : {&f.result, &w.result}) EXPECT_EQ(IMAGE_ERR_OPEN, *r);
        EXPECT_EQ(REASON_JPEG_DECODE, f.reason);
        EXPECT_EQ(REASON_JPEG_DECODE, w.reason);
        // Together with the infos below this shows that a refusal writes only the reason and
        // leaves pixel pointer and image info as the caller set them.
        EXPECT_FALSE(f.pointerTouched);
        EXPECT_FALSE(w.pointerTouched);
        EXPECT_TRUE(sameInfo(kInfoSentinel, f.info));
        EXPECT_TRUE(sameInfo(kInfoSentinel, w.info));
        EXPECT_NE(std::string::npos, f.err.find(message)) << f.err;
        EXPECT_NE(std::string::npos, w.err.find(message)) << w.err;
    }
}

// A colour JPEG with default settings and a pattern that depends on the seed; most tests cut or
// patch its bytes to get a damaged file.
std::vector<uint8_t> rgbJpeg(int width, int height, uint32_t seed = 1) {
    JpegSettings s;
    s.width = width;
    s.height = height;
    return testsupport::makeJpeg(s, testsupport::jpegPattern(width, height, 3, seed));
}

std::string dataFile(const char* name) {
    return std::string(TARVOLUX_SOURCE_DIR) + "/tests/data/jpeg/" + name;
}

// ---- Reading ----

TEST(JpegRead, VariantsDecodeAsLibjpegDoes) {
    struct Case {
        const char* name;
        JpegSettings settings;
    };
    // Fills in only the shape and colour space; everything else keeps the fixture's defaults.
    auto settings = [](int w, int h, int components, J_COLOR_SPACE space) {
        JpegSettings s;
        s.width = w;
        s.height = h;
        s.components = components;
        s.inSpace = space;
        return s;
    };
    Case cases[] = {
        {"rgb", settings(37, 23, 3, JCS_RGB)},
        {"rgb progressive", settings(40, 33, 3, JCS_RGB)},
        {"rgb arithmetic", settings(19, 9, 3, JCS_RGB)},
        {"rgb taller than one read", settings(5, 71, 3, JCS_RGB)},
        {"rgb 1 x 1", settings(1, 1, 3, JCS_RGB)},
        {"grayscale", settings(30, 20, 1, JCS_GRAYSCALE)},
        {"grayscale progressive", settings(17, 40, 1, JCS_GRAYSCALE)},
        {"cmyk", settings(24, 18, 4, JCS_CMYK)},
        {"cmyk progressive", settings(9, 30, 4, JCS_CMYK)},
    };
    // These four lines address the table by position: 1, 6 and 8 are the progressive rows and 2
    // the arithmetic one. A row inserted earlier in the table shifts them.
    cases[1].settings.progressive = true;
    cases[2].settings.arithmetic = true;
    cases[6].settings.progressive = true;
    cases[8].settings.progressive = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto jpeg = testsupport::makeJpeg(
            c.settings, testsupport::jpegPattern(c.settings.width, c.settings.height, c.settings.components));
        // An empty fixture means the encoder failed, which would otherwise show up as a puzzling
        // decode error.
        ASSERT_FALSE(jpeg.empty());
        for (Entry entry : kEntries) expectDecodesLikeLibjpeg(entry, jpeg);
    }
}

TEST(JpegRead, KnownValues) {
    // Grayscale 200 decodes to exactly 200: R = G = B = 200/255 and alpha 1; packed 0x00C8C8C8.
    JpegSettings gray;
    gray.components = 1;
    gray.inSpace = JCS_GRAYSCALE;
    const auto grayJpeg = testsupport::makeJpeg(gray, testsupport::jpegFlat(16, 16, 1, 200));
    // CMYK: floats are all zero, alpha included; words hold C, M, Y with a zero top byte.
    JpegSettings cmyk;
    cmyk.components = 4;
    cmyk.inSpace = JCS_CMYK;
    std::vector<uint8_t> cmykSamples;
    // One CMYK quadruple for each of the 256 pixels; a flat colour keeps the loss small enough for
    // the narrow tolerance below.
    for (int i = 0; i < 16 * 16; ++i) cmykSamples.insert(cmykSamples.end(), {10, 100, 180, 250});
    const auto cmykJpeg = testsupport::makeJpeg(cmyk, cmykSamples);

    for (Entry entry : kEntries) {
        SCOPED_TRACE(entryName(entry));
        const auto gf = readJpeg<float>(entry, grayJpeg);
        ASSERT_EQ(0, gf.result);
        // Every fourth float is alpha and must be exactly 1; the others must equal 200 * kScale to
        // the last bit.
        for (size_t i = 0; i < gf.pixels.size(); ++i)
            ASSERT_EQ(i % 4 == 3 ? 1.0f : 200 * kScale, gf.pixels[i]) << at(i / 4, 16);
        const auto gw = readJpeg<uint32_t>(entry, grayJpeg);
        ASSERT_EQ(0, gw.result);
        EXPECT_TRUE(sameInfo(ImageInfo{16, 16, 8, 1, 1}, gw.info)) << infoText(gw.info);
        for (size_t i = 0; i < gw.pixels.size(); ++i) ASSERT_EQ(0x00C8C8C8u, gw.pixels[i]) << at(i, 16);

        const auto cf = readJpeg<float>(entry, cmykJpeg);
        ASSERT_EQ(0, cf.result);
        EXPECT_TRUE(sameInfo(ImageInfo{16, 16, 128, 4, 16}, cf.info)) << infoText(cf.info);
        for (size_t i = 0; i < cf.pixels.size(); ++i) ASSERT_EQ(0.0f, cf.pixels[i]) << at(i / 4, 16);
        const auto cw = readJpeg<uint32_t>(entry, cmykJpeg);
        ASSERT_EQ(0, cw.result);
        EXPECT_TRUE(sameInfo(ImageInfo{16, 16, 32, 4, 4}, cw.info)) << infoText(cw.info);
        for (size_t i = 0; i < cw.pixels.size(); ++i) {
            const uint32_t v = cw.pixels[i];
            // Cyan, magenta and yellow lie where red, green and blue would, and the black value
            // 250 must not turn up in the top byte. The other three allow a difference of 2 for
            // the lossy coding.
            ASSERT_EQ(0u, v >> 24) << at(i, 16);
            ASSERT_NEAR(10, int(v >> 16 & 0xFF), 2) << at(i, 16);
            ASSERT_NEAR(100, int(v >> 8 & 0xFF), 2) << at(i, 16);
            ASSERT_NEAR(180, int(v & 0xFF), 2) << at(i, 16);
        }
    }
}

TEST(JpegRead, FilesFromOtherEncoders) {
    struct Case {
        const char* file;
        bool gray;
        bool cmyk;
    };
    const Case cases[] = {
        {"cjpeg_baseline.jpg", false, false},   {"cjpeg_progressive_422_restart.jpg", false, false},
        {"cjpeg_arithmetic.jpg", false, false}, {"cjpeg_gray.jpg", true, false},
        {"magick_cmyk.jpg", false, true},
    };
    // The quadrants the files were made from, sampled at their centres.
    struct Spot {
        // A position in the 32 x 32 picture and the colour that was drawn there.
        int x, y;
        int rgb[3];
    };
    const Spot spots[] = {
        {8, 8, {220, 30, 30}}, {24, 8, {30, 200, 60}}, {8, 24, {40, 60, 210}}, {24, 24, {200, 200, 200}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto jpeg = testsupport::readFile(dataFile(c.file));
        ASSERT_FALSE(jpeg.empty());
        for (Entry entry : kEntries) expectDecodesLikeLibjpeg(entry, jpeg);
        // The float reader gives only zeros for CMYK, so there are no colours to hold against the
        // spots.
        if (c.cmyk) continue;
        const auto f = readJpeg<float>(Entry::Path, jpeg);
        ASSERT_EQ(0, f.result);
        // The index below assumes rows of 32 pixels, so another width has to stop the test.
        ASSERT_EQ(32, f.info.width);
        for (const auto& s : spots) {
            // Spot (24, 8) is pixel 8 * 32 + 24 = 280, so its floats begin at index 1120.
            const float* px = &f.pixels[(size_t(s.y) * 32 + size_t(s.x)) * 4];
            // The weights JPEG files use to turn RGB into luminance: the red quadrant (220, 30,
            // 30) gives 65.78 + 17.61 + 3.42 = 86.81, which the grayscale file must show in all
            // three channels.
            const double luma = 0.299 * s.rgb[0] + 0.587 * s.rgb[1] + 0.114 * s.rgb[2];
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(c.gray ? luma : s.rgb[ch], px[ch] * 255.0, 6.0)
                    << "(" << s.x << ", " << s.y << ") channel " << ch;
            EXPECT_EQ(1.0f, px[3]);
        }
    }
}

TEST(JpegRead, TruncatedFileDecodesWithOneWarning) {
    const auto jpeg = testsupport::truncateJpeg(rgbJpeg(64, 64));
    ASSERT_FALSE(jpeg.empty());
    for (Entry entry : kEntries) {
        SCOPED_TRACE(entryName(entry));
        const auto f = readJpeg<float>(entry, jpeg);
        // A cut file counts as a success with a warning, so a caller that looks only at the result
        // will not learn that part of the picture is missing.
        EXPECT_EQ(0, f.result);
        EXPECT_EQ(1, countOf(f.err, "Premature end of JPEG file")) << f.err;
        const auto w = readJpeg<uint32_t>(entry, jpeg);
        EXPECT_EQ(0, w.result);
        EXPECT_EQ(1, countOf(w.err, "Premature end of JPEG file")) << w.err;
        // The part without data must also match what libjpeg fills in for it, not just the rows
        // that were present.
        expectDecodesLikeLibjpeg(entry, jpeg);
    }
}

TEST(JpegRead, UndecodableDataFailsAndTheProcessGoesOn) {
    // A complete PNG signature and IHDR chunk. The refusal quotes the first two bytes, 0x89 0x50,
    // which tells the user what kind of file it really is.
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,    0,    0,
                                      13,   'I', 'H', 'D', 'R',  0,    0,    0,    1,    0,    0,
                                      0,    1,   8,   2,   0,    0,    0,    0x90, 0x77, 0x53, 0xDE};
    const auto good = rgbJpeg(16, 16);
    // Everything before the start of scan, closed by the end-of-image marker FF D9: the size is
    // known but there is no pixel data. tablesOnly stops earlier, before the frame header, so not
    // even a size is present.
    std::vector<uint8_t> noScan(good.begin(), good.begin() + long(testsupport::jpegStartOfScan(good)));
    noScan.insert(noScan.end(), {0xFF, 0xD9});
    std::vector<uint8_t> tablesOnly(good.begin(), good.begin() + long(testsupport::jpegStartOfFrame(good)));
    tablesOnly.insert(tablesOnly.end(), {0xFF, 0xD9});
    std::vector<uint8_t> zeroWidth = good;
    // Patches only the frame header; the rest of the file still belongs to the 16 x 16 picture.
    ASSERT_TRUE(testsupport::setJpegSize(zeroWidth, 0, 16));
    // A second scan in a single-scan file: fatal only once every row is decoded, so the
    // pixel buffer has to be released on the way out.
    std::vector<uint8_t> secondScan(good.begin(), good.end() - 2);
    // The copy above lost its last two bytes, the end-of-image marker, so this scan follows the
    // first one directly and brings the marker along again.
    secondScan.insert(secondScan.end(), good.begin() + long(testsupport::jpegStartOfScan(good)), good.end());

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const Case cases[] = {
        {"a PNG file", png, "Not a JPEG file: starts with 0x89 0x50"},
        {"an empty file", {}, "Empty input file"},
        {"SOI alone", {0xFF, 0xD8}, "JPEG datastream contains no image"},
        {"tables but no image", tablesOnly, "JPEG datastream contains no image"},
        {"a frame without a scan", noScan, "Invalid JPEG file structure: missing SOS marker"},
        {"width 0", zeroWidth, "Empty JPEG image"},
        {"a second scan after the image", secondScan, "Didn't expect more than one scan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.bytes, c.message);
    }

    // Through the load entry point, as the tool calls it.
    TempDir dir;
    const std::string path = dir.file("photo.jpg");
    ASSERT_TRUE(testsupport::writeFile(path, png));
    // Starts as null so that the check below can show that nothing was handed over.
    float* pixels = nullptr;
    ImageInfo info{};
    int reason = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, loadFloatImage(path.c_str(), &pixels, &info, &reason));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(REASON_JPEG_DECODE, reason);
    EXPECT_EQ(nullptr, pixels);
    // Compares all of the output: one line, ended by a newline, with no prefix and nothing from
    // other parts of the loader.
    EXPECT_EQ("Not a JPEG file: starts with 0x89 0x50\n", err);
}

TEST(JpegRead, MissingFile) {
    TempDir dir;
    const std::string path = dir.file("missing.jpg");
    float sentinel[1];
    float* floats = sentinel;
    uint32_t word[1];
    uint32_t* words = word;
    ImageInfo info = kInfoSentinel;
    int reason = kReasonPreset;
    testing::internal::CaptureStderr();
    // A file that cannot be opened gives the same result, -1, as bad data, but the reason is
    // REASON_PRESET and nothing is printed. The reason is what tells the two apart.
    EXPECT_EQ(-1, readJpegFloat(path.c_str(), &floats, &info, &reason));
    EXPECT_EQ(REASON_PRESET, reason);
    // Set again so that the packed reader has to write the reason itself.
    reason = kReasonPreset;
    EXPECT_EQ(-1, readJpegPacked(path.c_str(), &words, &info, &reason));
    EXPECT_EQ(REASON_PRESET, reason);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(sentinel, floats);
    EXPECT_EQ(word, words);
    EXPECT_TRUE(sameInfo(kInfoSentinel, info));
}

TEST(JpegRead, TwoComponentFilesAreRefused) {
    JpegSettings s;
    s.components = 2;
    // With an unknown colour space libjpeg stores the two components as they are, without a
    // conversion.
    s.inSpace = JCS_UNKNOWN;
    const auto jpeg = testsupport::makeJpeg(s, testsupport::jpegPattern(16, 16, 2));
    ASSERT_FALSE(jpeg.empty());
    // Shows that the refusal is the reader's own rule and not an error from libjpeg.
    ASSERT_TRUE(testsupport::decodeJpegWithLibjpeg(jpeg).ok);  // libjpeg itself decodes it
    expectRefused(jpeg, "JPEG files with 2 components are not supported");
}

TEST(JpegRead, SizeAndScanLimits) {
    // Takes the JPEG by value, so the shared small file stays intact, and changes only the size it
    // claims. The data stays tiny, which makes huge images cheap to test.
    auto withSize = [](std::vector<uint8_t> jpeg, int w, int h) {
        EXPECT_TRUE(testsupport::setJpegSize(jpeg, w, h));
        return jpeg;
    };
    // A flat of 0 asks for the pattern instead of a single colour, and scans of 0 leaves the
    // default scan layout in place.
    auto gray = [](int w, int h, uint8_t flat, bool optimize, bool arithmetic, int scans) {
        JpegSettings s;
        s.width = w;
        s.height = h;
        s.components = 1;
        s.inSpace = JCS_GRAYSCALE;
        s.optimize = optimize;
        s.arithmetic = arithmetic;
        if (scans) s.scans = testsupport::jpegProgressiveScript(scans);
        return testsupport::makeJpeg(
            s, flat ? testsupport::jpegFlat(w, h, 1, flat) : testsupport::jpegPattern(w, h, 1));
    };
    const auto small = rgbJpeg(16, 16);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* refusal;  // null: decodes
    };
    // 16384 x 16385 is 268451840 pixels and over the fixed cap, while 16000 x 16000 is 256000000
    // and under it, so that row reaches the second limit, on pixels for each byte of file. Flat
    // colour compresses hardest and so tests that ratio: the Huffman-coded file must still be
    // accepted, while the arithmetic-coded one goes past it and is refused.
    const Case cases[] = {
        {"far past the pixel cap", withSize(small, 65000, 65000), "Image too large: 65000 x 65000 pixels"},
        {"one row past the pixel cap", withSize(small, 16384, 16385),
         "Image too large: 16384 x 16385 pixels"},
        {"more pixels than the file can hold", withSize(small, 16000, 16000),
         "JPEG file too small for an image of 16000 x 16000 pixels"},
        {"flat image with optimised Huffman tables", gray(1024, 512, 90, true, false, 0), nullptr},
        {"flat arithmetic-coded image denser than the bound", gray(1024, 1024, 90, false, true, 0),
         "JPEG file too small for an image of 1024 x 1024 pixels"},
        {"arithmetic-coded pattern", gray(256, 256, 0, false, true, 0), nullptr},
        {"100 scans", gray(16, 16, 0, false, false, 100), nullptr},
        {"101 scans", gray(16, 16, 0, false, false, 101), "JPEG file has more than 100 scans"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        // A null refusal means the image must decode, and then to the same pixels as libjpeg's.
        if (c.refusal) {
            expectRefused(c.bytes, c.refusal);
        } else {
            for (Entry entry : kEntries) expectDecodesLikeLibjpeg(entry, c.bytes);
        }
    }
    // The scan fixtures hold what they claim, and libjpeg alone would take the 101st.
    EXPECT_EQ(101, testsupport::decodeJpegWithLibjpeg(cases[7].bytes).scans);
    // The rows are addressed by position here, 6 for the 100 scans and 7 for the 101, and 4 below
    // for the dense flat file, so a new row belongs at the end of the table.
    EXPECT_EQ(100, testsupport::decodeJpegWithLibjpeg(cases[6].bytes).scans);
    // The flat files are denser than a Huffman-coded file can be at the refusal's ratio.
    EXPECT_GT(int64_t(1024) * 1024, int64_t(cases[4].bytes.size()) * tvx::kJpegMaxPixelsPerByte);
}

// A caller's smaller pixel cap (the fuzz harness's) refuses as the size limit does, after the
// refusals made before it, in each decoder over bytes; an image at the cap decodes unchanged.
TEST(JpegRead, SmallerPixelCap) {
    const auto image = rgbJpeg(64, 32);
    auto tooLargeForItsBytes = image;
    ASSERT_TRUE(testsupport::setJpegSize(tooLargeForItsBytes, 16000, 16000));
    float* reference = nullptr;
    ImageInfo referenceInfo{};
    int reason = kReasonPreset;
    // Decoded without a cap to get the values the capped decoder must reproduce. The buffer is
    // copied, 64 * 32 * 4 = 8192 floats, and freed at once.
    ASSERT_EQ(0, decodeJpegFloat(image.data(), image.size(), &reference, &referenceInfo, &reason));
    const std::vector<float> expected(reference, reference + 64 * 32 * 4);
    std::free(reference);

    struct Case {
        const char* name;
        // A reference to one of the vectors above, which outlive the table.
        const std::vector<uint8_t>& bytes;
        int64_t maxPixels;
        const char* refusal;  // null: decodes
    };
    // The cap is inclusive: 64 x 32 = 2048 pixels pass at 2048 and fail at 2047. The last row
    // breaks both limits, and its message shows that the one on file size is checked first.
    const Case cases[] = {
        {"at the cap", image, 64 * 32, nullptr},
        {"one pixel past the cap", image, 64 * 32 - 1, "Image too large: 64 x 32 pixels"},
        {"more pixels than the file can hold", tooLargeForItsBytes, 64 * 32 - 1,
         "JPEG file too small for an image of 16000 x 16000 pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tvx::JpegReadOptions options{c.maxPixels};
        float sentinel[1];
        float* floats = sentinel;
        uint32_t word[1];
        uint32_t* words = word;
        // Filled with values a decoder would not produce, so that a write to a field checked below
        // is noticed.
        tvx::CompactImage compact{tvx::CompactLayout::Float, -7, -7, sentinel};
        ImageInfo infos[3] = {kInfoSentinel, kInfoSentinel, kInfoSentinel};
        int reasons[3] = {kReasonPreset, kReasonPreset, kReasonPreset};
        testing::internal::CaptureStderr();
        // Elements of a braced list are evaluated from left to right, so the three decoders run
        // one after the other within a single capture.
        const int results[3] = {
            tvx::decodeJpegFloat(c.bytes.data(), c.bytes.size(), &floats, &infos[0], &reasons[0], options),
            tvx::decodeJpegPacked(c.bytes.data(), c.bytes.size(), &words, &infos[1], &reasons[1], options),
            tvx::decodeJpegCompact(c.bytes.data(), c.bytes.size(), &compact, &infos[2], &reasons[2],
                                   options)};
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.refusal) {
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(IMAGE_ERR_OPEN, results[i]);
                EXPECT_EQ(REASON_JPEG_DECODE, reasons[i]);
                EXPECT_TRUE(sameInfo(kInfoSentinel, infos[i]));
            }
            EXPECT_TRUE(floats == sentinel && words == word && compact.pixels == sentinel &&
                        compact.width == -7);
            // One message from each of the three decoders.
            EXPECT_EQ(3, countOf(err, c.refusal)) << err;
            // Nothing was allocated and the pointers still refer to local variables, so the frees
            // below must be skipped.
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(0, results[i]) << err;
            EXPECT_EQ(64, infos[i].width);
            EXPECT_EQ(32, infos[i].height);
        }
        // Checked again because the EXPECT above does not stop the test: only after a success does
        // the pointer own a buffer that may be read and freed.
        if (results[0] == 0) {
            EXPECT_EQ("", firstDifference(std::vector<float>(floats, floats + 64 * 32 * 4), expected, 64, 4));
            std::free(floats);
        }
        if (results[1] == 0) std::free(words);
        if (results[2] == 0) std::free(compact.pixels);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer through this macro, while Clang is asked through __has_feature.
// The second test is nested because a compiler without __has_feature could not parse the call in
// the same condition.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#if !defined(_WIN32)
// The first number in statm is the total virtual size in pages, which is the quantity RLIMIT_AS
// restricts; it is turned into bytes at 4096 a page. If the file cannot be opened or parsed the
// answer is 0.
long addressSpaceInUse() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    if (f) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * 4096;
}

// In a child process: decodes with the address space barely above what is in use. 0 when the
// decoder reported the failed allocation and left its out-parameters alone.
int decodeWithLittleMemory(const std::vector<uint8_t>& jpeg) {
    // The limit is absolute, so the 64 MiB (64 << 20 = 67108864 bytes) are added to what the
    // process already occupies.
    const rlim_t limit = rlim_t(addressSpaceInUse()) + (64 << 20);
    const rlimit rl{limit, limit};
    // The code 2 sets a limit that could not be installed apart from 1, a decoder that behaved
    // wrongly.
    if (setrlimit(RLIMIT_AS, &rl) != 0) return 2;
    float* pixels = nullptr;
    ImageInfo info = kInfoSentinel;
    int reason = kReasonPreset;
    const int result = decodeJpegFloat(jpeg.data(), jpeg.size(), &pixels, &info, &reason);
    // Running out of memory leaves the reason at its preset too, whereas a refused file sets it to
    // REASON_JPEG_DECODE.
    const bool untouched = pixels == nullptr && sameInfo(kInfoSentinel, info) && reason == kReasonPreset;
    return result == IMAGE_ERR_MEMORY && untouched ? 0 : 1;
}
#endif

TEST(JpegRead, PixelBufferThatCannotBeAllocated) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator does not fail under an address-space limit";
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no per-process address-space limit (setrlimit) to make the allocation fail";
#else
    // 4096 x 4096 floats need 256 MiB; the child may grow by 64 MiB.
    JpegSettings s;
    // A flat grayscale picture keeps the file small while its decoded form stays large, since the
    // float output has four channels even for gray.
    s.width = 4096;
    s.height = 4096;
    s.components = 1;
    s.inSpace = JCS_GRAYSCALE;
    const auto jpeg = testsupport::makeJpeg(s, testsupport::jpegFlat(4096, 4096, 1, 50));
    ASSERT_FALSE(jpeg.empty());
    // The statement runs in a child process, so the lowered limit cannot affect later tests. _Exit
    // passes the code on directly, without running exit handlers or static destructors while
    // memory is short.
    EXPECT_EXIT(std::_Exit(decodeWithLittleMemory(jpeg)), testing::ExitedWithCode(0), "");
#endif
}

// ---- Writing ----

std::vector<uint32_t> packWords(const std::vector<uint8_t>& rgb, uint32_t alphaSeed) {
    // Turns RGB bytes into words whose alpha changes from pixel to pixel: with seed 5, pixel 1
    // gets 37 + 5 = 42. A writer that let alpha into the colours would then produce a different
    // file.
    std::vector<uint32_t> words(rgb.size() / 3);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint32_t((i * 37 + alphaSeed) & 0xFF) << 24 | uint32_t(rgb[i * 3]) << 16 |
                   uint32_t(rgb[i * 3 + 1]) << 8 | rgb[i * 3 + 2];
    return words;
}

TEST(JpegWrite, OnePixelIgnoringAlpha) {
    TempDir dir;
    const std::string path = dir.file("one.jpg");
    const ImageInfo info{1, 1, 32, 4, 4};
    // Alpha 0x12, red 255, green 128, blue 0.
    const uint32_t word = 0x12FF8000u;
    ASSERT_EQ(0, writeJpegPacked(path.c_str(), &info, &word));
    const auto bytes = testsupport::readFile(path);
    const DecodedJpeg d = testsupport::decodeJpegWithLibjpeg(bytes);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(1, d.width);
    EXPECT_EQ(1, d.height);
    EXPECT_EQ(3, d.components);
    EXPECT_EQ(JCS_YCbCr, d.fileSpace);
    EXPECT_NEAR(255, d.samples[0], 3);
    EXPECT_NEAR(128, d.samples[1], 3);
    EXPECT_NEAR(0, d.samples[2], 3);

    const uint32_t otherAlpha = 0xFFFF8000u;
    ASSERT_EQ(0, writeJpegPacked(path.c_str(), &info, &otherAlpha));
    // The files must be identical byte for byte when only alpha differs, which is stricter than
    // comparing decoded colours.
    EXPECT_EQ(bytes, testsupport::readFile(path));
}

TEST(JpegWrite, SameFileAsLibjpegAtQuality85AndRoundTrips) {
    struct Case {
        int width, height;
    };
    // 37 x 23 and 17 x 70 do not fill whole 8 x 8 blocks, so the padding at the right and bottom
    // edges is covered; 64 x 48 has none.
    const Case cases[] = {{37, 23}, {64, 48}, {17, 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto rgb = testsupport::jpegPattern(c.width, c.height, 3, uint32_t(c.width), 0);
        const auto words = packWords(rgb, 5);
        TempDir dir;
        const std::string path = dir.file("out.jpg");
        const ImageInfo info{c.width, c.height, 32, 4, 4};
        ASSERT_EQ(0, writeJpegPacked(path.c_str(), &info, words.data()));
        const auto bytes = testsupport::readFile(path);

        JpegSettings s;
        s.width = c.width;
        s.height = c.height;
        // Requires the same bytes and not merely similar pixels, so any change to the writer's
        // settings shows here. EXPECT_TRUE keeps a failure from printing both files in full.
        EXPECT_TRUE(bytes == testsupport::makeJpeg(s, rgb)) << "differs from libjpeg's quality-85 file";

        // Read back with our packed reader: quality-85 error, alpha dropped.
        uint32_t* back = nullptr;
        ImageInfo backInfo{};
        int reason = kReasonPreset;
        ASSERT_EQ(0, readJpegPacked(path.c_str(), &back, &backInfo, &reason));
        // Takes ownership at once, because the ASSERTs below can leave the test early.
        const tvx::MallocPtr<uint32_t> owned(back);
        ASSERT_EQ(c.width, backInfo.width);
        ASSERT_EQ(c.height, backInfo.height);
        double sum = 0;
        int worst = 0;
        for (size_t i = 0; i < words.size(); ++i) {
            ASSERT_EQ(0u, back[i] >> 24) << at(i, c.width);
            // Compares red, green and blue one at a time by shifting each down to the low byte;
            // alpha was checked above and is left out.
            for (int shift : {16, 8, 0}) {
                const int d = std::abs(int(back[i] >> shift & 0xFF) - int(words[i] >> shift & 0xFF));
                sum += d;
                worst = std::max(worst, d);
            }
        }
        // The mean is taken over all samples, three to a pixel. It catches a small error
        // everywhere, while the limit on the worst sample catches a large one in a few places.
        EXPECT_LT(sum / double(words.size() * 3), 2.5);
        EXPECT_LT(worst, 16);
    }
}

TEST(JpegWrite, Failures) {
    TempDir dir;
    // Enough for 2 x 2 pixels only. The row of 65501 has to be refused before its pixels are read,
    // or the writer would run past this array.
    const uint32_t words[4] = {0, 0, 0, 0};
    struct Case {
        const char* name;
        std::string path;
        ImageInfo info;
    };
    // libjpeg's largest dimension is 65500, so 65501 is the first width that fails.
    const Case cases[] = {
        {"directory that does not exist", dir.file("missing/out.jpg"), {2, 2, 32, 4, 4}},
        {"width 0", dir.file("w0.jpg"), {0, 2, 32, 4, 4}},
        {"negative height", dir.file("hneg.jpg"), {2, -2, 32, 4, 4}},
        {"wider than JPEG allows", dir.file("wide.jpg"), {65501, 1, 32, 4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, writeJpegPacked(c.path.c_str(), &c.info, words));
        // A failed write must leave no file behind, not even an empty one.
        EXPECT_FALSE(testsupport::fileExists(c.path));
    }
}

TEST(JpegWrite, FullDiskIsAFailure) {
    const std::string full = testsupport::fullDevice();
    if (full.empty()) GTEST_SKIP() << "no device that is always full on this system";
    // Small: the data reaches the file at the final flush; large: while rows are still coming.
    for (int side : {2, 512}) {
        SCOPED_TRACE(side);
        const auto words = packWords(testsupport::jpegPattern(side, side, 3), 0);
        const ImageInfo info{side, side, 32, 4, 4};
        testing::internal::CaptureStderr();
        // The small picture fails only when buffered data is flushed, so the writer has to check
        // that last step as well as the writes made while rows are coming in.
        EXPECT_EQ(-1, writeJpegPacked(full.c_str(), &info, words.data()));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                         "Output file write error --- out of disk space?"));

        // A caller that takes the messages gets the system's reason from the sink instead of
        // libjpeg's guess.
        tvx::MessageSink messages;
        tvx::FileSink file(full.c_str());
        file.setMessages(&messages);
        testing::internal::CaptureStderr();
        EXPECT_EQ(tvx::Status::WriteFailed, tvx::writeJpegPacked(file, &info, words.data()));
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        // The index into lines() is evaluated only when the expectation fails, and then there is
        // at least one line.
        EXPECT_TRUE(messages.lines().empty()) << messages.lines()[0];
        // The sink keeps the system's error code, so the caller can word its own message from it.
        EXPECT_EQ(ENOSPC, file.error());
    }
}

// ---- libjpeg's errors while compressing ----

// libjpeg's error comes back from the encoder the plugin shares with libjpeg's message, on
// standard error or into the sink's messages where a caller takes them, and the process goes on.
TEST(JpegWrite, LibjpegErrorReturnsWithItsMessage) {
    TempDir dir;
    const std::string path = dir.file("empty.jpg");
    // A picture without columns has no rows worth asking for, so any call to this function is
    // itself a failure.
    const tvx::RowSource noRows{[](void*, int32_t, uint8_t*) {
                                    ADD_FAILURE() << "a row asked of an empty image";
                                    return false;
                                },
                                nullptr};
    testing::internal::CaptureStderr();
    // Calls the encoder directly with width 0 and height 3, so that libjpeg itself raises the
    // error. The status must be CodecFailed, which separates it from WriteFailed for a full disk.
    const tvx::FileResult encoded = tvx::encodeFile(
        path.c_str(), [&](tvx::ByteSink& sink) { return tvx::encodeJpeg(sink, 0, 3, noRows); });
    EXPECT_EQ("Empty JPEG image (DNL not supported)\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(tvx::Status::CodecFailed, encoded.status);

    tvx::MessageSink messages;
    tvx::FileSink file(path.c_str());
    file.setMessages(&messages);
    // The second run shows that an error in the first one left the encoder usable.
    testing::internal::CaptureStderr();
    EXPECT_EQ(tvx::Status::CodecFailed, tvx::encodeJpeg(file, 0, 3, noRows));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // The sink receives the message without the newline that ends it on standard error, and
    // exactly once.
    EXPECT_EQ(std::vector<std::string>{"Empty JPEG image (DNL not supported)"}, messages.lines());
}

}  // namespace
