// The TIFF reader against oiiotool's reads of files that oiiotool, ImageMagick and tiffcp wrote
// (tests/data/tiff), on sample values and variants built byte by byte, on hostile files; the
// writer against libtiff's own reading.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/load.h"
#include "formats/tiff.h"
#include "image/messages.h"
#include "image/samples.h"
#include "support/exr_fixtures.h"
#include "support/files.h"
#include "support/tiff_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::ProcessResult;
using testsupport::stripTiff;
using testsupport::TempDir;
using testsupport::TiffEntry;

std::string dataPath(const std::string& name) {
    return std::string(TARVOLUX_SOURCE_DIR) + "/tests/data/tiff/" + name;
}

// Owns the pixel buffer that decoding allocates with the C allocator. The destructor frees it, so
// copying is deleted: two copies would free the same buffer twice. Tests therefore create a Read
// in place and pass its address to decode.
struct Read {
    int result = 0;
    tvx::CompactImage image;
    ImageInfo info{};
    std::vector<std::string> messages;
    Read() = default;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read() { std::free(image.pixels); }
    // Expands the compact image to four floats a pixel whatever its layout, one row at a time. The
    // sizes are widened to size_t before they are multiplied, so a large image can't overflow
    // 32-bit arithmetic. An image that was never filled relies on its width and height for an
    // empty result.
    std::vector<float> floats() const {
        std::vector<float> out(size_t(image.width) * size_t(image.height) * 4);
        for (int32_t y = 0; y < image.height; ++y)
            tvx::compactRowToFloat(image, y, 0, image.width,
                                   out.data() + size_t(y) * size_t(image.width) * 4);
        return out;
    }
    // Joins the messages with a newline after each, so a test can search the whole text at once.
    // No messages give "", which the fixture test compares against to prove a silent read.
    std::string allMessages() const {
        std::string all;
        for (const std::string& m : messages) all += m + "\n";
        return all;
    }
};

// Decodes from memory and records everything a test looks at in r. The reason starts at 77, a
// value the test can recognise, so a decoder that writes to it is caught on success and on failure
// alike.
void decode(const Bytes& bytes, Read* r, int64_t maxPixels = tvx::kMaxPixels) {
    tvx::MessageSink sink;
    int reason = 77;
    r->result =
        tvx::decodeTiffCompact(bytes.data(), bytes.size(), &r->image, &r->info, &reason, &sink, maxPixels);
    EXPECT_EQ(77, reason) << "the reason is left as it was";
    // The sink lives only as long as this call, so its lines are kept in r for the checks that
    // follow.
    r->messages = sink.lines();
}

// The first float that differs, with its pixel and channel; "" when none does. Samples of
// 32-bit integers may differ by one unit in the last place (oiiotool converts in float).
std::string firstDifference(const std::vector<float>& got, const std::vector<float>& want, int width,
                            float tolerance = 0.0f) {
    // This must come before the loop, which indexes both vectors by the size of got.
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " not " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Comparing the bits makes a NaN equal to an identical NaN and tells -0.0 from 0.0,
        // neither of which == would do. With the default tolerance of 0 the bits are the whole
        // test; otherwise the allowance is relative to the wanted value.
        const bool same = std::memcmp(&got[i], &want[i], 4) == 0 ||
                          (tolerance > 0.0f && std::fabs(got[i] - want[i]) <= tolerance * std::fabs(want[i]));
        if (!same) {
            std::ostringstream text;
            // The index is taken apart as four floats a pixel: with width 37, i = 150 is pixel 37,
            // so column 0 of row 1, channel 2.
            text << "pixel (" << (i / 4) % size_t(width) << ", " << (i / 4) / size_t(width) << ") channel "
                 << i % 4 << ": " << got[i] << " instead of " << want[i];
            return text.str();
        }
    }
    return "";
}

struct Fixture {
    std::string name, dump;
};

// Each entry is two words split by white space, the TIFF's name and the name of its float dump, so
// neither name may contain a space. A list that can't be opened gives an empty vector rather than
// an error, which callers have to notice themselves.
std::vector<Fixture> fixtures() {
    std::vector<Fixture> list;
    std::ifstream in(dataPath("fixtures.txt"));
    Fixture f;
    while (in >> f.name >> f.dump) list.push_back(f);
    return list;
}

// Whether this build's libtiff decodes the file's compression (the Windows builds' has no LZMA,
// Zstandard, WebP or LERC).
bool libtiffDecodes(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    // Stands for a file without the tag. The value is copied out before the handle is closed, and
    // the codec query after that needs nothing but the number.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFClose(tif);
    return TIFFIsCODECConfigured(compression) != 0;
}

TEST(TiffRead, EveryFixtureAsOiiotoolReadsIt) {
    const std::vector<Fixture> list = fixtures();
    // Without this floor a missing or truncated list would let the loop below run over few or no
    // files and still pass.
    ASSERT_GE(list.size(), 30u);
    for (const Fixture& f : list) {
        SCOPED_TRACE(f.name);
        // Which fixtures can be decoded depends on the libtiff linked in. One it can't decode
        // isn't skipped silently: the reader must still answer with the variant error instead of a
        // data error.
        if (!libtiffDecodes(dataPath(f.name))) {
            Read refused;
            decode(testsupport::readFile(dataPath(f.name)), &refused);
            EXPECT_EQ(IMAGE_ERR_VARIANT, refused.result) << "a compression this libtiff lacks is a variant";
            continue;
        }
        int width = 0, height = 0;
        std::vector<float> want;
        ASSERT_TRUE(testsupport::readFloatTiff(dataPath(f.dump), &width, &height, &want)) << f.dump;
        // The allowance is chosen by the fixture's file name, so a new 32-bit integer fixture
        // needs "-u32-" in its name; all others must match bit for bit.
        const float tolerance = f.name.find("-u32-") != std::string::npos ? 1e-7f : 0.0f;

        float* pixels = nullptr;
        ImageInfo info{};
        int reason = 5;
        ASSERT_EQ(0, readTiffFloat(dataPath(f.name).c_str(), &pixels, &info, &reason));
        // The pixels are copied and the C buffer freed at once, so none of the checks below can
        // leave it behind.
        const std::vector<float> got(pixels, pixels + size_t(info.width) * size_t(info.height) * 4);
        std::free(pixels);
        EXPECT_EQ(5, reason);
        EXPECT_EQ(width, info.width);
        EXPECT_EQ(height, info.height);
        // Four 32-bit floats a pixel, whatever depth the file stored.
        EXPECT_EQ(128, info.bitsPerPixel);
        EXPECT_EQ("", firstDifference(got, want, width, tolerance));

        // The compact image converts to the float reader's pixels bit for bit, 8-bit samples kept.
        Read compact;
        // The same file goes through the in-memory decoder and is held against got, not against
        // the dump. Both results come from this project's code, so no tolerance applies here, even
        // for the 32-bit integers.
        decode(testsupport::readFile(dataPath(f.name)), &compact);
        ASSERT_EQ(0, compact.result) << compact.allMessages();
        EXPECT_EQ("", firstDifference(compact.floats(), got, width));
        // The expected layout also follows from the name: "-u8-" means the samples stay bytes,
        // except for grey with alpha, which is expected to come back as floats.
        const bool bytes =
            f.name.find("-u8-") != std::string::npos && f.name.find("greyalpha") == std::string::npos;
        EXPECT_EQ(bytes, compact.image.layout != tvx::CompactLayout::Float);
        EXPECT_EQ("", compact.allMessages());
    }
}

// One pixel of samples, and the floats it must give: 8 and 16-bit integers as the other readers
// take them, 32-bit integers to 1 at their largest, halves exactly (infinity, NaN, subnormals,
// negative zero), either byte order.
TEST(TiffRead, SampleValuesAsTheOtherReadersTakeThem) {
    // Writes the low size bytes of each value in the chosen order. With size 2, 0x8000 becomes 00
    // 80 little-endian and 80 00 big-endian.
    auto le = [](const std::vector<uint64_t>& values, int size, bool big) {
        Bytes out;
        for (uint64_t v : values)
            for (int i = 0; i < size; ++i) out.push_back(uint8_t(v >> (big ? 8 * (size - 1 - i) : 8 * i)));
        return out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        uint16_t bits, format;
        std::vector<uint64_t> samples;  // red, green, blue, alpha
        std::vector<float> want;
    };
    // The integer cases take their middle values from byteToFloat and wordToFloat, so they follow
    // those functions if these change. The half patterns cover the edges: 0x0001 is the smallest
    // subnormal, 2^-24; 0x03ff the largest, 1023 x 2^-24; 0x7bff the largest finite value, 65504.
    const Case cases[] = {
        {"8-bit", 8, 1, {0, 1, 128, 255}, {0.0f, tvx::byteToFloat(1), tvx::byteToFloat(128), 1.0f}},
        {"16-bit", 16, 1, {0, 1, 0x8000, 65535}, {0.0f, tvx::wordToFloat(1), tvx::wordToFloat(0x8000), 1.0f}},
        {"32-bit",
         32,
         1,
         {0, 1, 0x80000000u, 0xffffffffu},
         {0.0f, float(1.0 / 4294967295.0), float(2147483648.0 / 4294967295.0), 1.0f}},
        {"half", 16, 3, {0x3c00, 0x7c00, 0x8000, 0x0001}, {1.0f, inf, -0.0f, 0x1p-24f}},
        {"half NaN and largest",
         16,
         3,
         {0x7e00, 0x7bff, 0xfbff, 0x03ff},
         {nan, 65504.0f, -65504.0f, 0x3ffp-24f}},
        {"float", 32, 3, {0x3f800000, 0xbf000000, 0x7f800000, 0x00000001}, {1.0f, -0.5f, inf, 0x1p-149f}},
        {"double",
         64,
         3,
         {0x3ff0000000000000, 0x3fd0000000000000, 0xc000000000000000, 0x7ff0000000000000},
         {1.0f, 0.25f, -2.0f, inf}},
    };
    for (const Case& c : cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big-endian" : " little-endian"));
            // Tag 338 (ExtraSamples) with the value 2 declares the fourth sample as unassociated
            // alpha. The same byte order is passed for the samples and for the file around them;
            // if the two differed, the values would be read back swapped.
            const Bytes file =
                stripTiff(1, 1, 4, c.bits, c.format, 2, le(c.samples, c.bits / 8, big), {{338, 3, {2}}}, big);
            Read r;
            decode(file, &r);
            ASSERT_EQ(0, r.result) << r.allMessages();
            const std::vector<float> got = r.floats();
            for (int k = 0; k < 4; ++k) {
                // A NaN need only stay a NaN, since its payload may change in conversion. The
                // other values are compared by their bits, which is what tells -0.0 from 0.0.
                if (std::isnan(c.want[size_t(k)]))
                    EXPECT_TRUE(std::isnan(got[size_t(k)])) << k;
                else
                    EXPECT_EQ(0, std::memcmp(&got[size_t(k)], &c.want[size_t(k)], 4))
                        << k << ": " << got[size_t(k)];
            }
        }
    }
}

TEST(TiffRead, VariantsAreRefusedWithTheirReason) {
    // Sixteen bytes cover the one row of each case below, the largest being three 24-bit samples,
    // 9 bytes. A refusal therefore can't come from missing data.
    const Bytes pixel(16, 0x40);
    struct Case {
        const char* name;
        Bytes file;
        const char* why;
    };
    // Each file departs from a plain strip TIFF in its photometric value, sample depth, sample
    // format or compression. The last column is a piece of the message that must name that
    // departure.
    const Case cases[] = {
        {"palette", stripTiff(1, 1, 1, 8, 1, 3, pixel, {{320, 3, std::vector<uint64_t>(3 * 256, 0x4000)}}),
         "palette"},
        {"MinIsWhite", stripTiff(1, 1, 1, 8, 1, 0, pixel), "MinIsWhite"},
        {"CMYK", stripTiff(1, 1, 4, 8, 1, 5, pixel), "CMYK"},
        {"YCbCr, uncompressed", stripTiff(1, 1, 3, 8, 1, 6, pixel), "YCbCr"},
        {"LogLuv", stripTiff(1, 1, 3, 8, 1, 32845, pixel), "LogLuv"},
        {"1-bit grey", stripTiff(8, 1, 1, 1, 1, 1, pixel), "1-bit"},
        {"12-bit RGB", stripTiff(1, 1, 3, 12, 1, 2, pixel), "12-bit"},
        {"signed 16-bit", stripTiff(1, 1, 3, 16, 2, 2, pixel), "signed"},
        {"24-bit float", stripTiff(1, 1, 3, 24, 3, 2, pixel), "24-bit floating-point"},
        {"an unknown compression", stripTiff(1, 1, 3, 8, 1, 2, pixel, {{259, 3, {12345}}}),
         "compression 12345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read r;
        decode(c.file, &r);
        EXPECT_EQ(IMAGE_ERR_VARIANT, r.result);
        // The cause is looked for in the message text, because the numeric result is the same for
        // all these cases.
        EXPECT_NE(std::string::npos, r.allMessages().find(c.why)) << r.allMessages();
        EXPECT_EQ(nullptr, r.image.pixels);
    }
}

// Sizes a header claims are held against the pixel cap and the file's size before anything is
// allocated by them; damaged data fails with libtiff's word for it.
TEST(TiffRead, HostileFilesFailWithinBoundedMemory) {
    // Exactly one 2 x 2 RGB image at 8 bits, so any larger size claimed below isn't backed by
    // data.
    const Bytes rgb(3 * 4, 0x55);
    // Where the sample data starts in the built file; the cases that write their own strip or tile
    // offsets count from here.
    const uint64_t d = testsupport::kTiffData;
    struct Case {
        std::string name;
        Bytes file;
        int result;
        const char* why;  // in the messages
    };
    // Claims are far beyond the contents: 16384 x 16384 RGB would be 805,306,368 bytes out of 12,
    // more than Deflate could expand them to, and a 65536 x 65536 RGB tile would take about 12.9
    // GB for a 2 x 2 picture. Going over the pixel cap gives the memory error, while sizes the
    // file can't back give the data error. With one row a strip, four rows need four strips, but
    // the file lists one.
    std::vector<Case> cases = {
        {"empty", {}, IMAGE_ERR_DATA, "not a TIFF"},
        {"a PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, IMAGE_ERR_DATA, "not a TIFF"},
        {"header only", {'I', 'I', 42, 0, 8, 0, 0, 0}, IMAGE_ERR_DATA, "libtiff error"},
        {"directory past the end", {'I', 'I', 42, 0, 0xff, 0xff, 0, 0}, IMAGE_ERR_DATA, "libtiff error"},
        {"over the pixel cap", stripTiff(20000, 20000, 3, 8, 1, 2, rgb), IMAGE_ERR_MEMORY, "20000 x 20000"},
        {"at the cap, in a small file", stripTiff(16384, 16384, 3, 8, 1, 2, rgb), IMAGE_ERR_DATA, "can hold"},
        {"Deflate claiming 16384 x 16384",
         stripTiff(16384, 16384, 3, 8, 1, 2, rgb, {{259, 3, {8}}, {279, 4, {12}}}), IMAGE_ERR_DATA,
         "can hold"},
        {"thousands of extra samples", stripTiff(64, 64, 4000, 8, 1, 2, rgb), IMAGE_ERR_DATA, "can hold"},
        {"a huge tile in a small file",
         stripTiff(2, 2, 3, 8, 1, 2, rgb,
                   {{322, 4, {1u << 16}}, {323, 4, {1u << 16}}, {324, 4, {d}}, {325, 4, {12}}}),
         IMAGE_ERR_DATA, "tile"},
        {"a strip past the end", stripTiff(2, 2, 3, 8, 1, 2, rgb, {{259, 3, {8}}, {273, 4, {1u << 30}}}),
         IMAGE_ERR_DATA, "past the file's end"},
        {"a byte count past the end", stripTiff(2, 2, 3, 8, 1, 2, rgb, {{259, 3, {8}}, {279, 4, {1u << 30}}}),
         IMAGE_ERR_DATA, "past the file's end"},
        {"fewer strips than rows need", stripTiff(2, 4, 3, 8, 1, 2, rgb, {{278, 4, {1}}}), IMAGE_ERR_DATA,
         "strip"},
        // Two strips of two rows, the second with one row's bytes.
        {"a strip shorter than its rows",
         stripTiff(2, 4, 3, 8, 1, 2, Bytes(18, 0x22),
                   {{273, 4, {d, d + 12}}, {278, 4, {2}}, {279, 4, {12, 6}}}),
         IMAGE_ERR_DATA, "libtiff error"},
        {"no width", stripTiff(0, 2, 3, 8, 1, 2, rgb), IMAGE_ERR_DATA, ""},
        {"no samples", stripTiff(2, 2, 0, 8, 1, 2, rgb), IMAGE_ERR_DATA, ""},
        // A Deflate strip that ends after its zlib header.
        {"Deflate cut short", stripTiff(2, 2, 3, 8, 1, 2, {0x78, 0x9c, 0x01}, {{259, 3, {8}}}),
         IMAGE_ERR_DATA, "libtiff error"},
    };
    // Measured around the whole loop: a peak never falls, so one case that allocates by its
    // header's claim raises the figure for good.
    const long before = testsupport::peakMemoryKiB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read r;
        decode(c.file, &r);
        EXPECT_EQ(c.result, r.result) << r.allMessages();
        EXPECT_EQ(nullptr, r.image.pixels);
        EXPECT_FALSE(r.messages.empty()) << "a refusal says why";
        // An empty why is found in any string, so for "no width" and "no samples" the check above,
        // that some message exists, is the one that counts.
        EXPECT_NE(std::string::npos, r.allMessages().find(c.why)) << r.allMessages();
    }
    const long after = testsupport::peakMemoryKiB();
    // Figures of zero or less count as no measurement and skip the check. The limit is 96 MiB,
    // well under the 768 MiB that the 16384 x 16384 cases claim.
    if (before > 0 && after > 0) {
        EXPECT_LT(after - before, 96 * 1024) << "KiB more at the peak";
    }
}

TEST(TiffRead, FailuresNameTheFileOnStandardError) {
    TempDir dir;
    // A Deflate strip that ends after its zlib header.
    const std::string path = dir.file("cut.tif");
    ASSERT_TRUE(
        testsupport::writeFile(path, stripTiff(2, 2, 3, 8, 1, 2, {0x78, 0x9c, 0x01}, {{259, 3, {8}}})));
    float* pixels = reinterpret_cast<float*>(&dir);  // a sentinel: must stay as it is
    ImageInfo info{};
    int reason = -1;
    // Capturing ends before the first expectation, so the test's own failure output can't get
    // mixed into the text that is checked.
    testing::internal::CaptureStderr();
    const int result = readTiffFloat(path.c_str(), &pixels, &info, &reason);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(IMAGE_ERR_DATA, result);
    EXPECT_EQ(reinterpret_cast<float*>(&dir), pixels);
    // Position 0 means the output begins with the path, not merely that it contains it.
    EXPECT_EQ(0u, err.find(path + ": ")) << err;

    // A file that can't be opened has its own result, distinct from one that opens and proves
    // damaged.
    EXPECT_EQ(IMAGE_ERR_OPEN, readTiffFloat(dir.file("missing.tif").c_str(), &pixels, &info, &reason));
}

// ---- The writer ----

struct LibtiffRead {
    // The zeros remain for any tag the file lacks, so a missing tag shows up as a mismatch in the
    // test.
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, compression = 0, predictor = 0, extra = 0;
    std::vector<uint8_t> rows;  // as stored, rows top to bottom
};

// The file as libtiff reads it, scanline by scanline, without this project's reader.
bool readWithLibtiff(const std::string& path, LibtiffRead* out) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &out->width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &out->height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &out->bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &out->samples);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &out->compression);
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &out->predictor);
    // libtiff keeps the array that kinds points to, so the value is copied before the handle is
    // closed. With no extra samples, or more than one, extra stays 0.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count == 1) out->extra = kinds[0];
    const size_t line = size_t(TIFFScanlineSize(tif));
    out->rows.resize(line * out->height);
    // Rows are asked for from the top down because compressed strips are decoded in sequence. The
    // first failure ends the loop, and the handle is closed either way.
    bool ok = true;
    for (uint32_t y = 0; y < out->height && ok; ++y)
        ok = TIFFReadScanline(tif, out->rows.data() + y * line, y) == 1;
    TIFFClose(tif);
    return ok;
}

TEST(TiffWrite, RowsAsLibtiffReadsThem) {
    TempDir dir;
    struct Case {
        int32_t width, height;
        bool wide;
    };
    // One strip, several strips with a short last one (256 KiB strips), 16 bits.
    const Case cases[] = {{7, 5, false}, {3000, 70, false}, {5, 9, true}, {2000, 40, true}};
    // At 12000 bytes a row, 21 whole rows fit in 256 KiB, so 70 rows leave a last strip of 7. At
    // 16000 bytes a row 16 fit, and 40 rows leave 8.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) +
                     (c.wide ? " 16-bit" : " 8-bit"));
        const size_t n = size_t(c.width) * size_t(c.height) * 4;
        const std::string path = dir.file("out.tif");
        std::vector<uint8_t> want(n * (c.wide ? 2 : 1));
        int result;
        if (c.wide) {
            std::vector<uint16_t> words(n);
            // Multiplying the index scatters the values, so a shifted row or swapped channel shows
            // up. The cast keeps 16 bits of the shifted product: i = 1 gives 0x6EF3.
            for (size_t i = 0; i < n; ++i) words[i] = uint16_t(i * 2654435761u >> 7);
            // Copied in the machine's byte order, which is also how libtiff hands back 16-bit
            // samples.
            std::memcpy(want.data(), words.data(), want.size());
            const ImageInfo info{c.width, c.height, 64, 4, 8};
            result = tvx::writeTiffRgba16(path.c_str(), &info, words.data());
        } else {
            std::vector<uint32_t> packed(n / 4);
            for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint32_t(i * 2654435761u);
            // A packed pixel holds alpha in its top byte, then red, green and blue, while the file
            // stores red, green, blue, alpha. For i = 1, 0x9E3779B1 must be stored as 37 79 B1 9E.
            for (size_t i = 0; i < packed.size(); ++i) {
                want[4 * i] = uint8_t(packed[i] >> 16);
                want[4 * i + 1] = uint8_t(packed[i] >> 8);
                want[4 * i + 2] = uint8_t(packed[i]);
                want[4 * i + 3] = uint8_t(packed[i] >> 24);
            }
            const ImageInfo info{c.width, c.height, 32, 4, 4};
            result = tvx::writeTiffPacked(path.c_str(), &info, packed.data());
        }
        ASSERT_EQ(0, result);
        LibtiffRead r;
        ASSERT_TRUE(readWithLibtiff(path, &r));
        EXPECT_EQ(uint32_t(c.width), r.width);
        EXPECT_EQ(uint32_t(c.height), r.height);
        EXPECT_EQ(c.wide ? 16 : 8, r.bits);
        EXPECT_EQ(4, r.samples);
        EXPECT_EQ(COMPRESSION_ADOBE_DEFLATE, r.compression);
        EXPECT_EQ(PREDICTOR_HORIZONTAL, r.predictor);
        // Unassociated alpha means the colours aren't multiplied by it; readers would otherwise
        // divide them or show them wrongly.
        EXPECT_EQ(EXTRASAMPLE_UNASSALPHA, r.extra);
        EXPECT_TRUE(r.rows == want) << "the samples differ";
    }
}

// The codec appends the file to what its buffer held: the file there reads back as written.
TEST(TiffWrite, BytesAppendedToABuffer) {
    const uint32_t packed[6] = {0xff102030, 0x80405060, 0x00708090, 0xffa0b0c0, 0x01d0e0f0, 0xfe000000};
    // The stride is three pixels of four bytes. The encoder gets a pointer to this object, so it
    // has to outlive the call.
    tvx::MemoryRows rows{packed, 3 * 4};
    std::vector<uint8_t> buffer = {'a', 'b', 'c'};
    ASSERT_EQ(tvx::Status::Ok,
              tvx::encodeTiffBytes(3, 2, tvx::RowLayout::Bgra8, {tvx::copyMemoryRow, &rows}, &buffer));
    EXPECT_EQ('a', buffer[0]);
    Read r;
    // TIFF offsets count from the start of the file. Decoding from byte 3 on works only if the
    // encoder counted them from where the file begins in the buffer and not from the buffer's own
    // start.
    decode(Bytes(buffer.begin() + 3, buffer.end()), &r);
    ASSERT_EQ(0, r.result) << r.allMessages();
    // Must hold before the pixels are read as bytes below; a float layout would make that cast
    // meaningless.
    ASSERT_EQ(tvx::CompactLayout::Rgba8, r.image.layout);
    const auto* bytes = static_cast<const uint8_t*>(r.image.pixels);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // The first pixel, 0xff102030, must read back as 10 20 30 ff. The third has alpha 0 and
        // must still keep its colour, 70 80 90.
        EXPECT_EQ(uint8_t(packed[i] >> 16), bytes[4 * i]);
        EXPECT_EQ(uint8_t(packed[i] >> 8), bytes[4 * i + 1]);
        EXPECT_EQ(uint8_t(packed[i]), bytes[4 * i + 2]);
        EXPECT_EQ(uint8_t(packed[i] >> 24), bytes[4 * i + 3]);
    }
}

TEST(TiffWrite, RefusedSizesLeaveNoFileAndAGivenUpSourceIsSaid) {
    TempDir dir;
    const std::string path = dir.file("out.tif");
    // Fills 16 bytes, one row of four 8-bit RGBA pixels, so it suits images 4 wide. It supplies
    // rows 0 to 2 and reports failure from row 3 on.
    auto row = [](void*, int32_t y, uint8_t* out) {
        std::memset(out, 0x33, 16);
        return y < 3;
    };
    // A zero width, a negative height, and 2^40 pixels. The size must be judged before the file is
    // created, or the existence check below would find one.
    for (auto [w, h] : {std::pair{0, 4}, {4, -1}, {1 << 20, 1 << 20}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        EXPECT_EQ(tvx::Status::SizeRefused, tvx::encodeTiff(path.c_str(), w, h, {row, nullptr}).status);
        EXPECT_FALSE(testsupport::fileExists(path));
    }
    // Six rows are asked for, so the source fails at row 3, halfway through. The status must say
    // so, and not blame the closing of the file.
    const tvx::FileResult r = tvx::encodeTiff(path.c_str(), 4, 6, {row, nullptr});
    EXPECT_EQ(tvx::Status::SourceGaveUp, r.status);
    EXPECT_FALSE(r.closeFailed);
    // Two rows are fewer than the source can supply, so the missing directory is the one thing
    // that can fail here.
    EXPECT_EQ(tvx::Status::CannotCreate,
              tvx::encodeTiff(dir.file("missing/out.tif").c_str(), 4, 2, {row, nullptr}).status);
}

// ---- The tool ----

ProcessResult runTool(const std::vector<std::string>& args, const std::string& cwd) {
    return testsupport::runProcess(TARVOLUX_TOOL, args, cwd);
}

// The paths of the progress lines "path: W x H", in the order the tool added them.
std::vector<std::string> addedInOrder(const std::string& out) {
    std::vector<std::string> paths;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Searching from the right passes over a colon inside the path, such as one after a drive
        // letter. " x " must follow that colon, so other lines are left out: "in/a.tif: 9 x 37"
        // gives "in/a.tif".
        const size_t colon = line.rfind(": ");
        if (colon != std::string::npos && line.find(" x ", colon) != std::string::npos)
            paths.push_back(line.substr(0, colon));
    }
    return paths;
}

TEST(TiffTool, AveragesTheFixturesAsOiiotoolReadsThem) {
    TempDir dir;
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("in")));
    std::map<std::string, std::vector<float>> dumps;
    int width = 0, height = 0;
    for (const Fixture& f : fixtures()) {
        int w = 0, h = 0;
        std::vector<float> rgba;
        ASSERT_TRUE(testsupport::readFloatTiff(dataPath(f.dump), &w, &h, &rgba));
        // One size (the turned ones are 37 x 9); 32-bit integers are a unit in the last place
        // off oiiotool's.
        if (w != 9 || f.name.find("-u32-") != std::string::npos || !libtiffDecodes(dataPath(f.name)))
            continue;
        width = w;
        height = h;
        // Keyed by the bare file name, which is how the tool's progress lines are matched to the
        // expected pixels below.
        dumps[f.name] = rgba;
        ASSERT_TRUE(
            testsupport::writeFile(dir.file("in/" + f.name), testsupport::readFile(dataPath(f.name))));
    }
    const ProcessResult r = runTool({"-filespec=in/*.tif", "-outfile=avg.exr"}, dir.path());
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.err);
    std::vector<float> sum(size_t(width) * size_t(height) * 4, 0.0f);
    size_t added = 0;
    // Float addition depends on its order, so the sum is replayed in the order the tool reports;
    // any other order could differ in the last bits and fail the exact comparison.
    for (const std::string& path : addedInOrder(r.out)) {
        // Cuts the directory off at either kind of slash. A name that was not copied in makes at()
        // throw, which fails the test.
        const std::vector<float>& rgba = dumps.at(path.substr(path.find_last_of("/\\") + 1));
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += rgba[i];
        ++added;
    }
    ASSERT_EQ(dumps.size(), added) << r.out;
    // The rounding is part of what is expected. Colours are multiplied by a scale already rounded
    // to float, while alpha is multiplied in double and rounded afterwards, and the two ways can
    // differ in the last bit.
    const float scale = float(1.0 / double(added) * 1.0f);
    for (size_t i = 0; i < sum.size(); ++i)
        sum[i] = i % 4 == 3 ? float(sum[i] * (1.0 / double(added))) : sum[i] * scale;
    float* pixels = nullptr;
    ImageInfo info{};
    int reason = 0;
    ASSERT_EQ(0, loadFloatImage(dir.file("avg.exr").c_str(), &pixels, &info, &reason));
    const std::vector<float> got(pixels, pixels + sum.size());
    std::free(pixels);
    EXPECT_EQ("", firstDifference(got, sum, width));
}

// Decodes an RGBA PNG from an open file into samples (16-bit ones as numbers); false when libpng
// fails. libpng jumps back here on an error: this frame holds nothing to release.
bool decodePngSamples(FILE* file, std::vector<uint16_t>* samples) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 on the first pass and something else when libpng jumps back, so this block
    // runs only after an error.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    // The identity transform leaves the samples as the file stores them. Nothing is expanded to
    // RGBA, which is why the loop below needs a file that already has four channels.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    const int depth = png_get_bit_depth(png, info);
    png_bytepp rows = png_get_rows(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    // PNG stores 16-bit samples with the high byte first, so 12 34 becomes 0x1234 on any machine.
    for (png_uint_32 y = 0; y < height; ++y)
        for (png_uint_32 i = 0; i < width * 4; ++i)
            samples->push_back(depth == 16 ? uint16_t(rows[y][2 * i] << 8 | rows[y][2 * i + 1]) : rows[y][i]);
    // This also frees the rows, so the samples have to be copied out before it.
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// An empty result stands for a file that couldn't be opened or decoded; the caller has to check
// for it.
std::vector<uint16_t> pngSamples(const std::string& path) {
    std::vector<uint16_t> samples;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return samples;
    if (!decodePngSamples(file, &samples)) samples.clear();
    std::fclose(file);
    return samples;
}

// The same run written as PNG and as TIFF: the same samples, 8 and 16 bits.
TEST(TiffTool, TiffOutputHasThePngOutputsPixels) {
    TempDir dir;
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("in")));
    for (const char* name : {"o-u16-rgba-zip.tif", "m-float-rgba-msb.tif", "o-u8-rgb-jpeg.tif"})
        ASSERT_TRUE(testsupport::writeFile(dir.file(std::string("in/") + name),
                                           testsupport::readFile(dataPath(name))));
    for (const char* depth : {"8", "16"}) {
        SCOPED_TRACE(std::string(depth) + " bits");
        const std::vector<std::string> options = {"-filespec=in/*.tif", "-gamma=2.2", "-brightness=0.8",
                                                  std::string("-depth=") + depth};
        // The capitals in "avg.TIFF" also test that the format is picked from the extension
        // whatever its case. Both outputs land beside "in", so the second depth's run doesn't take
        // them as input.
        for (const char* out : {"avg.png", "avg.TIFF"}) {
            std::vector<std::string> args = options;
            args.push_back(std::string("-outfile=") + out);
            const ProcessResult r = runTool(args, dir.path());
            ASSERT_EQ(0, r.status) << r.out << r.err;
            EXPECT_EQ("", r.err);
        }
        const std::vector<uint16_t> png = pngSamples(dir.file("avg.png"));
        LibtiffRead tiff;
        ASSERT_TRUE(readWithLibtiff(dir.file("avg.TIFF"), &tiff));
        EXPECT_EQ(std::string(depth) == "16" ? 16 : 8, tiff.bits);
        std::vector<uint16_t> samples;
        // Steps by one sample, 1 or 2 bytes. The 16-bit ones are copied in the machine's byte
        // order, as libtiff returns them, which makes them comparable with the numbers built from
        // the PNG.
        for (size_t i = 0; i < tiff.rows.size(); i += tiff.bits / 8) {
            uint16_t v = tiff.rows[i];
            if (tiff.bits == 16) std::memcpy(&v, &tiff.rows[i], 2);
            samples.push_back(v);
        }
        ASSERT_FALSE(png.empty());
        EXPECT_TRUE(png == samples) << "the samples differ";
    }
}

}  // namespace
