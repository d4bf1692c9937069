// The image records' conversion, the load and save entry points' dispatch by extension, and the
// byte reader under every decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/formats.h"
#include "dispatch/load.h"
#include "dispatch/save.h"
#include "image/image.h"
#include "image/messages.h"
#include "image/samples.h"
#include "image/util.h"
#include "support/files.h"
#include "support/jpeg_fixtures.h"
#include "support/png_fixtures.h"
#include "support/rgbe_encode.h"

namespace {

using testsupport::TempDir;

// Packs a single pixel and frees the buffer, so callers can compare plain words. If the conversion
// returns null, the failure is recorded and 0 is returned instead of reading through the pointer.
uint32_t convertOne(float r, float g, float b, float a) {
    const float px[4] = {r, g, b, a};
    ImageInfo out{};
    // Bits, channels and bytes per pixel are passed as 0: the conversion has to work from width
    // and height alone.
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
    // The product is truncated, not rounded: 0.5 * 255 = 127.5 gives 127 and 0.999 * 255 = 254.745
    // gives 254. The huge, infinite and NaN inputs need handling before the cast, because
    // converting a float that does not fit the integer type is undefined in C++. NaN must come out
    // as 0.
    const Case cases[] = {{1.0f, 255}, {2.0f, 255}, {1e30f, 255}, {inf, 255}, {0.5f, 127},    {0.999f, 254},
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

// The 16-bit output's rule is the 8-bit one scaled to 65535: multiply, clamp, truncate.
TEST(FloatToWord, ScalesClampsAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Worked values: 0.5 * 65535 = 32767.5 gives 32767, 0.25 gives 16383.75 and so 16383, and 0.75
    // gives 49151.25 and so 49151.
    const struct {
        float value;
        uint32_t word;
    } cases[] = {{1.0f, 65535},  {2.0f, 65535}, {inf, 65535}, {0.5f, 32767}, {0.25f, 16383},
                 {0.75f, 49151}, {0.0f, 0},     {-0.5f, 0},   {-inf, 0},     {nan, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.word, tvx::floatToWord(c.value)) << c.value;
}

TEST(ConvertFloatToPacked, EveryByteSurvivesTheRoundTrip) {
    const float scale = 1.0f / 255;
    // With truncation, a product landing just under v would come back as v - 1, so all 256 values
    // are tried. Blue is the lowest byte, which makes the whole word equal to v.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(uint32_t(v), convertOne(0, 0, float(v) * scale, 0)) << v;
}

TEST(ConvertFloatToPacked, MemoryOrderAndInfo) {
    const float px[8] = {1.0f, 0.5f, 0.0f, 1.0f, 0, 0, 0, 0};
    ImageInfo out{};
    // The 999, 7 and 3 are nonsense that must not reach the output info, which describes the
    // packed result: 32 bits, 4 channels, 4 bytes.
    uint32_t* packed = convertFloatToPacked(ImageInfo{2, 1, 999, 7, 3}, px, &out);
    ASSERT_NE(nullptr, packed);
    uint8_t bytes[4];
    // The first pixel is the word 0xFFFF7F00; on a little-endian machine it lies in memory as blue
    // 0, green 127, red 255, alpha 255.
    std::memcpy(bytes, packed, 4);
    EXPECT_EQ((std::vector<uint8_t>{0, 127, 255, 255}), std::vector<uint8_t>(bytes, bytes + 4));
    // The second pixel has alpha 0, so its word is entirely zero: alpha is converted like the
    // colours and not forced to opaque.
    EXPECT_EQ(0u, packed[1]);
    EXPECT_EQ((std::vector<int>{2, 1, 32, 4, 4}),
              (std::vector<int>{out.width, out.height, out.bitsPerPixel, out.channels, out.bytesPerPixel}));
    std::free(packed);

    // With no pixels the source may be null, yet the result must not be, because callers take a
    // null result for a failure. The size 0 x 5 is still reported.
    uint32_t* empty = convertFloatToPacked(ImageInfo{0, 5, 0, 0, 0}, nullptr, &out);
    EXPECT_NE(nullptr, empty);
    EXPECT_EQ(0, out.width);
    EXPECT_EQ(5, out.height);
    std::free(empty);
}

// The same bytes and the same failure from memory, from a stream through a buffer smaller than
// the data, and from a stream without a buffer, which takes no byte from the stream before it
// is asked for.
TEST(ByteReader, SameBytesFromMemoryAndFromStreams) {
    const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    tvx::FilePtr f(std::tmpfile());
    ASSERT_TRUE(f);
    ASSERT_EQ(sizeof data, std::fwrite(data, 1, sizeof data, f.get()));
    struct Case {
        const char* name;
        bool fromStream;
        size_t bufferSize;
    };
    // Five bytes of buffer for twelve bytes of data force refills in the middle of the calls
    // below, including ones that cross a buffer boundary.
    for (const Case& c : {Case{"memory", false, 0}, Case{"stream, 5-byte buffer", true, 5},
                          Case{"stream, no buffer", true, 0}}) {
        SCOPED_TRACE(c.name);
        // All cases share one file, and the stream readers start from its current position, so it
        // goes back to the start for each.
        std::rewind(f.get());
        std::unique_ptr<tvx::ByteReader> in(c.fromStream ? new tvx::ByteReader(f.get(), c.bufferSize)
                                                         : new tvx::ByteReader(data, sizeof data));
        // Only the reader without a buffer can promise that the file position equals the bytes
        // consumed; one with a buffer reads ahead, and the one over memory never moves the file.
        const bool straight = c.fromStream && c.bufferSize == 0;
        auto expectStreamAtConsumed = [&] {
            if (straight) {
                EXPECT_EQ(long(in->consumed()), std::ftell(f.get()));
            }
        };
        // The calls use up the data in order: u8 takes 1, read takes 2 to 4, skip passes 5 and 6,
        // and le32 takes 7 to 10, lowest byte first, as 0x0a090807. That leaves 11 and 12.
        EXPECT_EQ(12, in->totalSize());
        EXPECT_EQ(1, in->u8());
        expectStreamAtConsumed();
        uint8_t three[3] = {};
        EXPECT_TRUE(in->read(three, 3));
        EXPECT_EQ((std::vector<uint8_t>{2, 3, 4}), std::vector<uint8_t>(three, three + 3));
        expectStreamAtConsumed();
        EXPECT_TRUE(in->skip(2));
        expectStreamAtConsumed();
        EXPECT_EQ(0x0a090807u, in->le32());
        expectStreamAtConsumed();
        EXPECT_EQ(2, in->remaining());
        if (straight) {
            // Peeking would mean taking bytes from the stream early, so without a buffer the
            // answer is null, and this is not counted as a failure: the read below still delivers
            // both bytes.
            EXPECT_EQ(nullptr, in->peek(2));
        } else {
            ASSERT_NE(nullptr, in->peek(2));
            // Peeking twice gives the same byte, and consumed() stays at 10 afterwards.
            EXPECT_EQ(11, in->peek(2)[0]);
        }
        EXPECT_EQ(10u, in->consumed());

        // Three asked, two there: the two are copied and the failure stays.
        uint8_t last[3] = {0, 0, 0};
        EXPECT_FALSE(in->read(last, 3));
        EXPECT_EQ((std::vector<uint8_t>{11, 12, 0}), std::vector<uint8_t>(last, last + 3));
        EXPECT_TRUE(in->failed());
        // Running out of data is kept apart from an I/O error reported by the stream.
        EXPECT_FALSE(in->ioError());
        // A failure is permanent: u8 gives -1 and even a skip of nothing is refused, while
        // consumed() stays at the 12 bytes really delivered.
        EXPECT_EQ(-1, in->u8());
        EXPECT_FALSE(in->skip(0));
        EXPECT_EQ(12u, in->consumed());
    }
}

// Exactly four characters are compared. "photo.jpeg" ends in "jpeg" and "a.pngx" in "pngx", so
// neither matches, and a name shorter than four characters never does.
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

// A name's format is decided by the one table: the row whose ending (or other ending) the name
// ends in, ignoring case.
TEST(FormatTable, ANameChoosesTheRowOfItsEnding) {
    using tvx::FormatId;
    struct Case {
        const char* name;
        const char* ending;  // of the row chosen; null: none
    };
    // Only the end of the name counts, so "a.tif.png" is a PNG. "b.TIFF" reaches the .tif row
    // through its other ending, but "c.xtiff" and "tiff" do not, because the dot belongs to the
    // ending. ".jpeg" has no row.
    const Case cases[] = {
        {"a.png", ".png"},       {"A.BMP", ".bmp"},     {"x/y.tGa", ".tga"},   {"p.jpg", ".jpg"},
        {"r.hdr", ".hdr"},       {"scene.EXR", ".exr"}, {"a.tif.png", ".png"}, {".png", ".png"},
        {"photo.jpeg", nullptr}, {"png", nullptr},      {"a.png.tif", ".tif"}, {"", nullptr},
        {"b.TIFF", ".tif"},      {"c.xtiff", nullptr},  {"tiff", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tvx::FormatRow* row = tvx::formatForName(c.name);
        // Checks that a row is found exactly when one is expected; it has to stop here, as the
        // comparison below needs both sides to be present.
        ASSERT_EQ(c.ending != nullptr, row != nullptr);
        if (row) {
            EXPECT_STREQ(c.ending, row->extension);
        }
    }
    // Hosts and messages know the formats by their place in the table, the writable ones in this order.
    std::string writable;
    const auto table = tvx::formatTable();
    for (size_t i = 0; i < table.size(); ++i) {
        // Each id equals its row's index, and formatWithId returns the address of that very row.
        // Inserting or moving a row without matching the ids fails here.
        EXPECT_EQ(int32_t(i), int32_t(table[i].id));
        EXPECT_EQ(&table[i], tvx::formatWithId(int32_t(i)));
        if (table[i].writable()) writable += table[i].extension;
    }
    // Pins the order as well as the set of writable formats; a reordered table would change what a
    // stored number means.
    EXPECT_EQ(".png.bmp.tga.jpg.hdr.exr.tif", writable);
    // The ids just outside the table at both ends give null instead of a row.
    EXPECT_EQ(nullptr, tvx::formatWithId(-1));
    EXPECT_EQ(nullptr, tvx::formatWithId(int32_t(table.size())));
    EXPECT_EQ(FormatId::Radiance, tvx::formatForName("avg.hdr")->id);
}

TEST(LoadEntryPoints, NamesWithoutAReader) {
    // A made-up address that is only compared and never read through, so any write to the output
    // pointer shows up.
    float* sentinel = reinterpret_cast<float*>(uintptr_t(0x1234));
    for (const char* name : {"photo.jpeg", "a", "image.webp"}) {
        SCOPED_TRACE(name);
        float* pixels = sentinel;
        ImageInfo info{1, 2, 3, 4, 5};
        int reason = 77;
        EXPECT_EQ(-1, loadFloatImage(name, &pixels, &info, &reason));
        EXPECT_EQ(-1, reason);
        EXPECT_EQ(sentinel, pixels);
        // The or of the five fields is 0 only if each of them is 0: the info is cleared although
        // the pixel pointer is left alone.
        EXPECT_EQ(0, info.width | info.height | info.bitsPerPixel | info.channels | info.bytesPerPixel);
    }
    uint32_t* packed = reinterpret_cast<uint32_t*>(uintptr_t(0x1234));
    ImageInfo info{};
    int reason = 0;
    // The two formats without a packed reader differ in what they leave behind: for .hdr the
    // pointer keeps its value, for .exr it is set to null. Callers must therefore go by the result
    // and not by the pointer.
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
    for (const char* name : {"out.jpeg", "out.webp", "out.exr", "out.hdr", "out"}) {
        SCOPED_TRACE(name);
        int reason = 5;
        // The packed save refuses .exr and .hdr too, and here the reason is reset to -1 for every
        // name, unlike in the float save of an EXR at the end.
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
    // Only width and height are filled in, which has to be enough for the float save.
    const ImageInfo info{1, 1, 0, 0, 0};
    for (const char* name : {"out.png", "OUT.PNG", "out.Png", "out.tga", "out.jpg", "out.bmp"}) {
        SCOPED_TRACE(name);
        int reason = 5;
        EXPECT_EQ(0, saveFloatImage(dir.file(name).c_str(), &info, px, &reason));
        EXPECT_EQ(-1, reason);  // writers never set a reason, not even on success
        ASSERT_TRUE(testsupport::fileExists(dir.file(name)));

        uint32_t* back = nullptr;
        ImageInfo backInfo{};
        // Stops on failure, because the lines below read back[0].
        ASSERT_EQ(0, loadPackedImage(dir.file(name).c_str(), &back, &backInfo, &reason));
        EXPECT_EQ(1, backInfo.width);
        EXPECT_EQ(1, backInfo.height);
        // The top byte is masked off, since the formats do not agree on whether alpha is kept.
        const uint32_t rgb = back[0] & 0xFFFFFFu;
        std::free(back);
        // JPEG is lossy, so its channels may be off by 8. The other formats must return exactly
        // 0xFF7F00, where 0.5 became 127 = 0x7F on the way out.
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
    // 18 header bytes and 4 for the one pixel: nothing may follow the image data.
    ASSERT_EQ(22u, tga.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 127, 255, 255}), std::vector<uint8_t>(tga.begin() + 18, tga.end()));
}

// The tool collects each input's messages to print them beside its progress line; every other
// caller keeps getting them on standard error.
TEST(LoadCompactImage, ReaderMessagesGoToTheSinkWhenGiven) {
    TempDir dir;
    const std::string header = testsupport::radianceHeader(8, 1);
    const std::vector<uint8_t> goodJpeg =
        testsupport::makeJpeg(testsupport::JpegSettings{}, testsupport::jpegPattern(16, 16, 3));
    // Keeps what comes before the frame header and then adds a frame header whose length of 2
    // covers only the length field itself. The reader first notices that the data ends and warns,
    // and then fails on the length.
    std::vector<uint8_t> brokenJpeg(goodJpeg.begin(),
                                    goodJpeg.begin() + long(testsupport::jpegStartOfFrame(goodJpeg)));
    for (uint8_t b : {0xFF, 0xC0, 0x00, 0x02}) brokenJpeg.push_back(b);  // a frame header of length 2
    testsupport::PngImage image;
    image.samples = testsupport::pngPattern(image.layout);
    std::vector<uint8_t> png = testsupport::encodePng(image);
    // The closing IEND chunk takes 12 bytes, so dropping 20 removes it and cuts 8 bytes into what
    // precedes it.
    png.resize(png.size() - 20);
    struct Case {
        const char* name;
        std::string file;
        std::vector<uint8_t> bytes;
        int result;
        std::vector<std::string> messages;  // in the sink, in order: each line's start
    };
    const std::vector<uint8_t> cut = [&] {
        std::vector<uint8_t> b(header.begin(), header.end());
        // Long enough for the size check, but the red plane's literal of 8 has 7 bytes.
        for (uint8_t v : {2, 2, 0, 8, 8, 1, 2, 3, 4, 5, 6, 7}) b.push_back(v);
        return b;
    }();
    const Case cases[] = {
        {"header without end",
         "a.hdr",
         {'#', '?', 'R', '\n'},
         IMAGE_ERR_DATA,
         {"RGBE read error: file ends too early"}},
        {"scanline cut short", "b.hdr", cut, IMAGE_ERR_DATA, {"RGBE read error: file ends too early"}},
        {"wrong scanline width",
         "c.hdr",
         [&] {
             std::vector<uint8_t> b(header.begin(), header.end());
             // Each group of four starts a run-length scanline of width 9, while the header says
             // 8. Eight groups make 32 bytes, as many as 8 pixels of 4 bytes.
             for (int i = 0; i < 8; ++i) b.insert(b.end(), {2, 2, 0, 9});
             return b;
         }(),
         IMAGE_ERR_DATA,
         {"RGBE bad file format: wrong scanline width"}},
        {"truncated PNG", "d.png", png, -1, {"libpng error: file ends too early"}},
        {"undecodable JPEG: a warning, then the error",
         "e.jpg",
         brokenJpeg,
         -1,
         {"Premature end of JPEG file", "Bogus marker length"}},
        {"truncated JPEG loads with a warning",
         "f.jpg",
         testsupport::truncateJpeg(goodJpeg),
         0,
         {"Premature end of JPEG file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.file);
        ASSERT_TRUE(testsupport::writeFile(path, c.bytes));
        // A new sink for each case, so that the messages of earlier files are not counted.
        tvx::MessageSink sink;
        tvx::CompactImage compact;
        ImageInfo info{};
        int reason = 0;
        testing::internal::CaptureStderr();
        const int result = tvx::loadCompactImage(path.c_str(), &compact, &info, &reason, nullptr, &sink);
        // With a sink given, nothing at all may reach standard error.
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        // Freed before the assertions that can leave the test; free accepts the null of a failed
        // load.
        std::free(compact.pixels);
        EXPECT_EQ(c.result, result);
        // The counts must agree before the loop indexes both lists; the lines themselves are then
        // matched by their beginning only.
        ASSERT_EQ(c.messages.size(), sink.lines().size());
        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(0u, sink.lines()[i].find(c.messages[i])) << sink.lines()[i];

        // Without a sink, as loadFloatImage, on standard error.
        float* pixels = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, loadFloatImage(path.c_str(), &pixels, &info, &reason));
        const std::string err = testing::internal::GetCapturedStderr();
        std::free(pixels);
        // The Radiance codec's own words there name errno, whatever it holds.
        EXPECT_NE(std::string::npos, err.find(c.messages.back().substr(0, 16))) << err;
    }
}

}  // namespace
