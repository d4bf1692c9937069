// Radiance codec and .hdr reader: header lines, scanline decoding, pixel conversion, the writer,
// and the reader's refusal of sizes a file cannot hold. Fixtures are bytes built here.
#include "formats/radiance.h"
#include "formats/radiance_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image/messages.h"
#include "image/util.h"
#include "support/files.h"
#include "support/rgbe_encode.h"
#include "support/weight_cases.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::HdrHeader;

// Each char becomes one byte, NULs and newlines included, so a header text and the byte-for-byte
// comparisons built from it have the same length.
Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The left operand is taken by value, so it is a copy that can grow while the right one is read.
// That is why a sum like packets + packets works although both sides name the same vector.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A read stream holding these bytes, at their start.
tvx::FilePtr streamOf(const Bytes& bytes) {
    // tmpfile opens the file for binary reading and writing and removes it when it is closed, so
    // no test has to clean up after a stream.
    tvx::FilePtr f(std::tmpfile());
    // An empty vector may give a null data pointer, so nothing is written for it. The stream is
    // then simply at end of file on its first read.
    if (f && !bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    // C requires a repositioning between writing and reading on one stream. Without it the reader
    // under test would also begin behind the last byte.
    if (f) std::rewind(f.get());
    return f;
}

// Everything written to a stream so far.
Bytes contentsOf(FILE* f) {
    // The stream was last written to, so the bytes are flushed and the position moved before
    // reading. The call leaves the stream at its end: a test that goes on to read it must rewind
    // first.
    std::fflush(f);
    std::rewind(f);
    Bytes out;
    // Held as int, because EOF must stay distinct from the byte 0xff, which is a valid RGBE value.
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(uint8_t(c));
    return out;
}

// The conversion as defined: mantissa x 2^(E-136) in double, stored as float; black for E = 0.
float referenceComponent(int mantissa, int exponent) {
    // Exponent byte 0 marks black, so the mantissas do not count: 255, 255, 255, 0 gives three
    // zeros.
    if (exponent == 0) return 0.0f;
    // Mantissa 128 with exponent byte 129 gives 128 x 2^-7 = 1.0. An 8-bit mantissa at these
    // scales fits a float exactly, so tests can compare bits instead of allowing a tolerance.
    return float(mantissa * std::ldexp(1.0, exponent - 136));
}

// Compares representations, not values: 0.0 and -0.0 count as different, and a NaN equals itself
// when the bits match. Operator == would decide both cases the other way.
bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Expected floats (4 per pixel, alpha 1) of RGBE bytes.
std::vector<float> expectedFloats(const Bytes& rgbe) {
    std::vector<float> out;
    // The bound is written as i + 3 < size, so an empty vector does not underflow and an
    // incomplete last pixel is dropped.
    for (size_t i = 0; i + 3 < rgbe.size(); i += 4) {
        for (int c = 0; c < 3; ++c) out.push_back(referenceComponent(rgbe[i + c], rgbe[i + 3]));
        out.push_back(1.0f);
    }
    return out;
}

// Reports the first differing pixel with its coordinates.
void expectSamePixels(const std::vector<float>& expected, const float* actual, int width, int channels) {
    // The actual array must hold at least as many floats as expected does, since only the expected
    // length is known here.
    for (size_t i = 0; i < expected.size(); ++i) {
        if (!sameBits(expected[i], actual[i])) {
            // The float index is turned back into a position. For width 8 and 4 channels, index 37
            // is pixel 9, which is reported as (1, 1), channel 1.
            const size_t pixel = i / size_t(channels);
            ADD_FAILURE() << "pixel (" << pixel % size_t(width) << ", " << pixel / size_t(width)
                          << ") channel " << i % size_t(channels) << ": expected " << expected[i] << ", got "
                          << actual[i];
            // Stops after one report, because a decoder that slips by one byte would otherwise
            // report nearly the whole picture.
            return;
        }
    }
}

// Packets of a scanline.
Bytes run(int count, uint8_t value) {
    // The count must be 1 to 127. A run of 5 is written as count byte 133; a count of 0 would give
    // 128, which readers take as a literal of 128 values.
    return {uint8_t(128 + count), value};
}
Bytes literal(const Bytes& values) {
    // The count byte of a literal is its length, 1 to 128. The braces matter: they make a vector
    // holding that one byte, where parentheses would make a vector of that many zeros.
    return Bytes{uint8_t(values.size())} + values;
}
Bytes scanlineStart(int width) {
    // Two bytes of 2, then the width with its high byte first: width 300 gives 2, 2, 1, 44. From
    // width 32768 on the third byte has its top bit set, and it no longer marks an encoded
    // scanline.
    return {2, 2, uint8_t(width >> 8), uint8_t(width & 0xff)};
}

// ---- Header ----------------------------------------------------------------------------------

struct HeaderResult {
    int rc = 0;
    // A value no header in these tests contains, so a case expecting -99 shows that a failed read
    // left the caller's width and height alone.
    int width = -99, height = -99;
    RadianceHeaderInfo info{};
    std::string err;
    long position = -1;  // where the stream stands, or the header size of the bytes version
};

// The readers report errors on stderr, so the text is captured around the one call and returned
// with the results. Passing withRecord as false hands the reader a null record.
HeaderResult readHeaderFromStream(const Bytes& bytes, bool withRecord) {
    HeaderResult r;
    tvx::FilePtr f = streamOf(bytes);
    testing::internal::CaptureStderr();
    r.rc = readRadianceHeader(f.get(), &r.width, &r.height, withRecord ? &r.info : nullptr);
    r.err = testing::internal::GetCapturedStderr();
    // Taken after the read, so a test can tell whether the reader consumed more or fewer bytes
    // than the header has.
    r.position = std::ftell(f.get());
    return r;
}

HeaderResult readHeaderFromBytes(const Bytes& bytes, bool withRecord) {
    HeaderResult r;
    // Starts at 0, so the position is defined in the result even if the decoder reports no header
    // size.
    size_t headerSize = 0;
    testing::internal::CaptureStderr();
    r.rc = decodeRadianceHeader(bytes.data(), bytes.size(), &headerSize, &r.width, &r.height,
                                withRecord ? &r.info : nullptr);
    r.err = testing::internal::GetCapturedStderr();
    // Kept in the same field as the stream position, so one expectation, the length of the header,
    // serves both readers.
    r.position = long(headerSize);
    return r;
}

// A read error's message ends in the system's text for errno, which is not ours to fix.
std::string messageKind(const std::string& err) {
    const std::string read = "RGBE read error: ";
    // A message that starts with the prefix is reduced to the prefix, and any other is returned
    // whole. Format errors are therefore still compared to the last character.
    return err.compare(0, read.size(), read) == 0 ? read : err;
}

struct HeaderCase {
    const char* name;
    std::string text;
    int rc;
    int width, height;
    // The bits as the cases use them: 1 for a program name, 2 for gamma, 4 for exposure. A header
    // with a name and a gamma line therefore expects 3, and one with all three expects 7.
    int32_t flags;
    const char* program;
    // Both are 1 when the header has no usable line for them, which is how a line that was passed
    // over shows up in the table.
    float gamma, exposure;
    std::string err;  // exact, or "RGBE read error: " for any read error
};

// Ends in its own newline, so adding one more "\n" makes the empty line that closes the header.
const std::string kFormat = "FORMAT=32-bit_rle_rgbe\n";
const std::string kReadError = "RGBE read error: ";

// Each text goes through the stream reader, whose results are checked against the table, and then
// through the bytes reader, which is checked against the stream reader. The flags, name, gamma and
// exposure are also checked for failed reads, since lines read before the error have already been
// recorded.
TEST(RadianceHeader, ReadsHeaderLines) {
    const std::string comment127(127, 'c');
    const HeaderCase cases[] = {
        {"typical", "#?RADIANCE\n" + kFormat + "\n-Y 2 +X 3\n", 0, 3, 2, 1, "RADIANCE", 1.0f, 1.0f, ""},
        {"no program line", kFormat + "\n-Y 2 +X 3\n", 0, 3, 2, 0, "", 1.0f, 1.0f, ""},
        {"name cut to 15", "#?ABCDEFGHIJKLMNOPQRST\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "ABCDEFGHIJKLMNO", 1, 1, ""},
        {"empty name", "#?\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "", 1, 1, ""},
        {"name ends at a blank", "#?RADIANCE extra words\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "RADIANCE", 1, 1, ""},
        {"gamma", "#?R\nGAMMA=2.2\n" + kFormat + "\n-Y 1 +X 1\n", 0, 1, 1, 3, "R", 2.2f, 1, ""},
        {"lower-case gamma passed over", "#?R\ngamma=2.2\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "R", 1, 1, ""},
        {"gamma after a blank passed over", "#?R\n GAMMA=2.2\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "R", 1, 1, ""},
        {"gamma without a number passed over", "#?R\nGAMMA=abc\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "R", 1, 1, ""},
        {"later values replace earlier", "#?R\nGAMMA=1.5\nEXPOSURE=0.5\nGAMMA=2\n\n-Y 1 +X 1\n", 0, 1, 1, 7,
         "R", 2.0f, 0.5f, ""},
        {"other format accepted", "#?R\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "R", 1, 1, ""},
        {"comments and variables passed over",
         "#?R\n# made by hand\nPRIMARIES=0 0 0 0 0 0 0 0\n\n-Y 4 +X 5\n", 0, 5, 4, 1, "R", 1, 1, ""},
        // A long line is one line: a tail that looks like a variable is not taken for one.
        {"tail of a long line is no variable", "#?R\n" + comment127 + "GAMMA=3\n\n-Y 1 +X 1\n", 0, 1, 1, 1,
         "R", 1, 1, ""},
        {"newline after 127 bytes ends the line only",
         "#?R\n" + comment127 + "\n" + kFormat + "\n-Y 1 +X 1\n", 0, 1, 1, 1, "R", 1, 1, ""},
        {"first number counts scanlines", "#?R\n\n+Y 10 -X 20\n", 0, 20, 10, 1, "R", 1, 1, ""},
        {"X first: still scanlines first", "#?R\n\n+X 20 +Y 10\n", 0, 10, 20, 1, "R", 1, 1, ""},
        {"zero and negative as read", "#?R\n\n-Y 0 +X -5\n", 0, -5, 0, 1, "R", 1, 1, ""},
        {"no sign characters", "#?R\n\nY 10 X 20\n", -1, -99, -99, 1, "R", 1, 1,
         "RGBE bad file format: missing image size specifier\n"},
        {"line beginning with NUL", std::string("#?R\n\0abc\n\n-Y 1 +X 1\n", 19), -1, -99, -99, 1, "R", 1, 1,
         "RGBE bad file format: no FORMAT specifier found\n"},
        {"empty stream", "", -1, -99, -99, 0, "", 1, 1, kReadError},
        {"program line only", "#?R\n", -1, -99, -99, 1, "R", 1, 1, kReadError},
        {"no empty line", "#?R\n" + kFormat, -1, -99, -99, 1, "R", 1, 1, kReadError},
        {"no resolution line", "#?R\n" + kFormat + "\n", -1, -99, -99, 1, "R", 1, 1, kReadError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = bytesOf(c.text);
        const HeaderResult r = readHeaderFromStream(bytes, true);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.width, r.width);
        EXPECT_EQ(c.height, r.height);
        EXPECT_EQ(c.flags, r.info.flags);
        EXPECT_STREQ(c.program, r.info.programName);
        EXPECT_EQ(c.gamma, r.info.gamma);
        EXPECT_EQ(c.exposure, r.info.exposure);
        EXPECT_EQ(c.err, messageKind(r.err));
        if (c.rc == 0) {
            // The texts end with the resolution line, so a correct reader stands exactly at their
            // end. This matters because the pixel bytes follow directly. Failed reads have no
            // promised position and are left out.
            EXPECT_EQ(long(bytes.size()), r.position) << "stream not left after the resolution line";
        }

        // The bytes version reads the same header the same way.
        const HeaderResult m = readHeaderFromBytes(bytes, true);
        EXPECT_EQ(r.rc, m.rc);
        EXPECT_EQ(r.width, m.width);
        EXPECT_EQ(r.height, m.height);
        // Compares all bytes of the two records, so fields the table does not list, such as the
        // weight, must agree as well.
        EXPECT_EQ(0, std::memcmp(&r.info, &m.info, sizeof r.info));
        EXPECT_EQ(messageKind(r.err), messageKind(m.err));
        if (c.rc == 0) {
            EXPECT_EQ(r.position, m.position);
        }
    }
}

// Renderers write their command lines and views into the header, often longer than a line
// buffer. A line of any length is one line, whatever falls at a multiple of the old 127-byte
// pieces; the whole header is bounded.
TEST(RadianceHeader, LongLinesAreReadWhole) {
    // Length counts the tail but not the newline, so line(127 + 9, "-Y 1 +X 1") has 127 filler
    // bytes and then the tail. The tail must not be longer than the length, as the subtraction is
    // unsigned.
    const auto line = [](size_t length, const std::string& tail = "") {
        return std::string(length - tail.size(), 'v') + tail + "\n";
    };
    const std::string head = "#?RADIANCE\n";
    // Follows the long line with values the checks can recognise. If part of a long line were
    // taken for a header line, the size would no longer be 9 x 3, or the exposure no longer 1.
    const std::string tail = kFormat + "GAMMA=2\n\n-Y 3 +X 9\n";
    struct Case {
        const char* name;
        std::string text;
        int rc;
        std::string err;
    };
    // The bound counts the whole header. The line helper adds a newline, so 65535 less the head
    // and the tail makes a text of exactly 65536 bytes, which is still read; one filler byte more
    // is refused.
    const Case cases[] = {
        {"126", head + line(126) + tail, 0, ""},
        {"127", head + line(127) + tail, 0, ""},
        {"128", head + line(128) + tail, 0, ""},
        {"254", head + line(254) + tail, 0, ""},
        {"255", head + line(255) + tail, 0, ""},
        {"381", head + line(381) + tail, 0, ""},
        {"several long lines", head + line(127) + line(254) + line(5000) + tail, 0, ""},
        {"a resolution-like tail after 127", head + line(127 + 9, "-Y 1 +X 1") + tail, 0, ""},
        {"a FORMAT tail after 127", head + line(127 + 22, "FORMAT=32-bit_rle_xyze") + tail, 0, ""},
        {"an EXPOSURE tail after 254", head + line(254 + 11, "EXPOSURE=8") + tail, 0, ""},
        {"a long resolution line", head + tail.substr(0, tail.size() - 1) + std::string(200, ' ') + "\n", 0,
         ""},
        {"header at the bound", head + line(65535 - head.size() - tail.size()) + tail, 0, ""},
        {"header one byte over the bound", head + line(65536 - head.size() - tail.size()) + tail, -1,
         "RGBE bad file format: header longer than 65536 bytes\n"},
        {"one endless line", head + std::string(100000, 'v'), -1,
         "RGBE bad file format: header longer than 65536 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = bytesOf(c.text);
        // Both readers have finished before the loop body starts, because the braced list is built
        // first. Their stderr captures follow one another and do not overlap.
        for (const HeaderResult& r : {readHeaderFromStream(bytes, true), readHeaderFromBytes(bytes, true)}) {
            EXPECT_EQ(c.rc, r.rc);
            EXPECT_EQ(c.err, r.err);
            // A refused header has no size or values to check, only its code and message.
            if (c.rc != 0) continue;
            EXPECT_EQ(9, r.width);
            EXPECT_EQ(3, r.height);
            EXPECT_EQ(HAS_PROGRAM_NAME | HAS_GAMMA, r.info.flags);
            EXPECT_STREQ("RADIANCE", r.info.programName);
            EXPECT_EQ(2.0f, r.info.gamma);
            // Stays at the default because the only EXPOSURE text in the cases is the end of a
            // longer line.
            EXPECT_EQ(1.0f, r.info.exposure);
            EXPECT_EQ(long(bytes.size()), r.position) << "not left after the resolution line";
        }
    }
}

// With no record to fill, the reader has nowhere to store the program name or gamma, but it must
// still pass over both lines and find the size after the empty line.
TEST(RadianceHeader, WithoutRecordTakesProgramLineAsHeaderLine) {
    const Bytes bytes = bytesOf("#?RADIANCE\nGAMMA=2\n" + kFormat + "\n-Y 7 +X 9\n");
    for (const auto& r : {readHeaderFromStream(bytes, false), readHeaderFromBytes(bytes, false)}) {
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(9, r.width);
        EXPECT_EQ(7, r.height);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(long(bytes.size()), r.position);
    }
}

TEST(RadianceHeader, ResetsRecordBeforeReading) {
    // Each field starts with a value different from its default, so a field the reader forgets to
    // reset is noticed. The text has no header lines at all, only the empty line and the size.
    RadianceHeaderInfo info{7, "OLD", 5.0f, 6.0f};
    tvx::FilePtr f = streamOf(bytesOf("\n-Y 1 +X 1\n"));
    int w = 0, h = 0;
    ASSERT_EQ(0, readRadianceHeader(f.get(), &w, &h, &info));
    EXPECT_EQ(0, info.flags);
    EXPECT_STREQ("", info.programName);
    EXPECT_EQ(1.0f, info.gamma);
    EXPECT_EQ(1.0f, info.exposure);
}

TEST(RadianceHeader, WritesHeaderText) {
    struct Case {
        const char* name;
        bool withRecord;
        RadianceHeaderInfo info;
        std::string text;
    };
    // A value is written only when its flag is set. Flags 2 with the name NAME give the program
    // line #?RGBE and a GAMMA line, but no EXPOSURE line although the record holds 3. The FORMAT
    // line comes last, just before the empty line.
    const Case cases[] = {
        {"no record", false, {}, "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n"},
        {"host writers' record",
         true,
         {7, "RGBE", 1.0f, 1.0f},
         "#?RGBE\nGAMMA=1\nEXPOSURE=1\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n"},
        {"name flag clear",
         true,
         {2, "NAME", 2.2f, 3.0f},
         "#?RGBE\nGAMMA=2.2\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n"},
        {"name and exposure",
         true,
         {5, "PROG", 2.2f, 0.25f},
         "#?PROG\nEXPOSURE=0.25\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n"},
        {"a weight, every digit a double needs",
         true,
         {HAS_PROGRAM_NAME | HAS_WEIGHT, "RADIANCE", 1.0f, 1.0f, 0.1 + 0.2},
         "#?RADIANCE\nTARVOLUX_WEIGHT=0.30000000000000004\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n"},
        {"weight flag clear",
         true,
         {HAS_PROGRAM_NAME, "RADIANCE", 1.0f, 1.0f, 64},
         "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvx::FilePtr f(std::tmpfile());
        ASSERT_TRUE(f);
        // The arguments are width, then height, while the line in the file has the height first:
        // 3, 2 must come out as -Y 2 +X 3.
        EXPECT_EQ(0, writeRadianceHeader(f.get(), 3, 2, c.withRecord ? &c.info : nullptr));
        EXPECT_EQ(bytesOf(c.text), contentsOf(f.get()));
    }
}

// The weight line is outside input: only a plain number in range, written once, is a weight.
TEST(RadianceHeader, ReadsTheWeightLineStrictly) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        double weight;  // 0: none recorded
    };
    // A vector rather than an array, because the cases of the bounds table are added below.
    std::vector<Case> cases = {
        {"none", {}, 0},
        {"a count", {"TARVOLUX_WEIGHT=64"}, 64},
        {"a fraction, among other lines",
         {"GAMMA=2", "TARVOLUX_WEIGHT=0.30000000000000004", "VIEW= -vtv"},
         0.1 + 0.2},
        {"an exponent", {"TARVOLUX_WEIGHT=1.5e3"}, 1500},
        {"zero", {"TARVOLUX_WEIGHT=0"}, 0},
        {"negative", {"TARVOLUX_WEIGHT=-16"}, 0},
        {"empty", {"TARVOLUX_WEIGHT="}, 0},
        {"a blank before", {"TARVOLUX_WEIGHT= 16"}, 0},
        {"a blank after", {"TARVOLUX_WEIGHT=16 "}, 0},
        {"a letter after", {"TARVOLUX_WEIGHT=16x"}, 0},
        {"hexadecimal", {"TARVOLUX_WEIGHT=0x10"}, 0},
        {"infinity", {"TARVOLUX_WEIGHT=inf"}, 0},
        {"not a number", {"TARVOLUX_WEIGHT=nan"}, 0},
        {"overflowing", {"TARVOLUX_WEIGHT=1e999"}, 0},
        {"lower case key", {"tarvolux_weight=16"}, 0},
        {"twice, even alike", {"TARVOLUX_WEIGHT=16", "TARVOLUX_WEIGHT=16"}, 0},
        {"a bad one, then a good one", {"TARVOLUX_WEIGHT=x", "TARVOLUX_WEIGHT=16"}, 0},
        {"very long", {"TARVOLUX_WEIGHT=" + std::string(40, '1')}, 0},
    };
    // Each weight of the bounds' table as the tool writes a weight.
    for (const testsupport::WeightCase& w : testsupport::weightCases()) {
        // The key takes 16 characters and a double printed with %.17g at most 24, so the buffer
        // has room for both and the closing NUL.
        char line[64];
        std::snprintf(line, sizeof line, "TARVOLUX_WEIGHT=%.17g", w.recorded);
        // A weight outside the bounds is expected as 0, like a malformed one: the reader makes no
        // difference between them.
        cases.push_back({w.name, {line}, w.accepted ? w.recorded : 0});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HdrHeader header;
        header.lines = c.lines;
        const std::vector<float> rgb(3 * 2 * 3, 0.5f);
        const Bytes bytes = testsupport::encodeHdrFlat(rgb.data(), 3, 2, 3, header);
        for (const HeaderResult& r : {readHeaderFromStream(bytes, true), readHeaderFromBytes(bytes, true)}) {
            // A bad weight line does not make the file unreadable. The header readers return 0 and
            // print nothing, and only the missing weight tells.
            ASSERT_EQ(0, r.rc) << r.err;
            EXPECT_EQ("", r.err);
            EXPECT_EQ(c.weight, r.info.weight);
            // The flag and the value must agree: callers may test either one to learn whether a
            // weight was recorded.
            EXPECT_EQ(c.weight > 0, (r.info.flags & HAS_WEIGHT) != 0);
            EXPECT_EQ(3, r.width);
        }
        // The tool's reader hands the weight on, and notes a line that holds none.
        testsupport::TempDir dir;
        const std::string path = dir.file("w.hdr");
        ASSERT_TRUE(testsupport::writeFile(path, bytes));
        tvx::CompactImage image;
        ImageInfo info{};
        tvx::MessageSink sink;
        ASSERT_EQ(0, tvx::readHdrCompact(path.c_str(), &image, &info, nullptr, &sink));
        EXPECT_EQ(c.weight, image.weight);
        std::free(image.pixels);
        const bool noted = !sink.lines().empty();
        // A note is due when the last line has the key in capitals and no weight came out of it.
        // The lower-case key is just another variable, so it gives no weight and no note. The test
        // for an empty list comes first because back() needs an element.
        EXPECT_EQ(!c.lines.empty() && c.lines.back().rfind("TARVOLUX_WEIGHT", 0) == 0 && c.weight == 0,
                  noted);
        if (noted) {
            EXPECT_EQ(
                "TARVOLUX_WEIGHT line ignored: it must be written once, as a number from 1e-250 to 1e15",
                sink.lines()[0]);
        }
    }
}

// The tool's reader hands on how the picture was made: Radiance's GAMMA= and EXPOSURE= lines.
TEST(RadianceHeader, CompactReaderHandsOnGammaAndExposure) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        float gamma, brightness;
    };
    // The numbers are handed on as the header has them, and a line without a number counts as if
    // it were not there: GAMMA=high leaves 1.
    const Case cases[] = {
        {"neither", {"TARVOLUX_WEIGHT=4"}, 1.0f, 1.0f},
        {"gamma", {"GAMMA=2.2", "TARVOLUX_WEIGHT=4"}, 2.2f, 1.0f},
        {"exposure", {"EXPOSURE=0.5"}, 1.0f, 0.5f},
        {"both", {"GAMMA=1.8", "EXPOSURE=2"}, 1.8f, 2.0f},
        {"no number", {"GAMMA=high"}, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HdrHeader header;
        header.lines = c.lines;
        const std::vector<float> rgb(3 * 2 * 3, 0.5f);
        testsupport::TempDir dir;
        const std::string path = dir.file("g.hdr");
        ASSERT_TRUE(testsupport::writeFile(path, testsupport::encodeHdrFlat(rgb.data(), 3, 2, 3, header)));
        tvx::CompactImage image;
        ImageInfo info{};
        // Called without a message sink here, so the reader must also work when nobody collects
        // its notes.
        ASSERT_EQ(0, tvx::readHdrCompact(path.c_str(), &image, &info));
        EXPECT_EQ(c.gamma, image.gamma);
        EXPECT_EQ(c.brightness, image.brightness);
        // The pixels belong to the caller and are released with free, not delete.
        std::free(image.pixels);
    }
}

TEST(RadianceHeader, WriteFailureIsReported) {
    // The stream is opened for reading only, so a write fails at once in the C library, whatever
    // the buffering. Opened for writing, the null device would accept everything.
    tvx::FilePtr readOnly(std::fopen("/dev/null", "rb"));  // every write fails
    ASSERT_TRUE(readOnly);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, writeRadianceHeader(readOnly.get(), 3, 2, nullptr));
    const float rgb[3] = {1, 1, 1};
    EXPECT_EQ(-1, writeRadiancePixels(readOnly.get(), rgb, 1));
    const std::string err = testing::internal::GetCapturedStderr();
    // The first message must stand at the very start, the second after a newline. Together they
    // show that both writers reported, each on a line of its own.
    EXPECT_EQ(0u, err.find("RGBE write error: ")) << err;
    EXPECT_NE(std::string::npos, err.find("\nRGBE write error: ")) << err;
}

// ---- Pixel conversion ------------------------------------------------------------------------

TEST(RadianceConversion, WritesRgbeBytes) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    struct Case {
        const char* name;
        float rgb[3];
        uint8_t rgbe[4];
    };
    // In the first case the largest component, 1.0, is 0.5 x 2^1. The exponent byte is therefore 1
    // + 128 = 129 and each component is multiplied by 128, giving 128, 64, 32. In the negative
    // case -0.5 x 128 is -64, whose low 8 bits are 192.
    const Case cases[] = {
        {"example", {1.0f, 0.5f, 0.25f}, {128, 64, 32, 129}},
        {"grey 0.75", {0.75f, 0.75f, 0.75f}, {192, 192, 192, 128}},
        {"largest component is blue", {0.0f, 0.0f, 3.0f}, {0, 0, 192, 130}},
        {"just below 1 truncates to 255", {0.9999999f, 0.0f, 0.0f}, {255, 0, 0, 128}},
        {"bright", {1000.0f, 1.0f, 0.0f}, {250, 0, 0, 138}},
        {"below 1e-32", {1e-33f, 5e-33f, 0.0f}, {0, 0, 0, 0}},
        {"all zero", {0.0f, 0.0f, 0.0f}, {0, 0, 0, 0}},
        {"all negative", {-1.0f, -2.0f, -3.0f}, {0, 0, 0, 0}},
        {"red not a number", {nan, 5.0f, 5.0f}, {0, 0, 0, 0}},
        // Not clamped: the low 8 bits of the truncated value.
        {"negative component", {1.0f, -0.5f, 0.0f}, {128, 192, 0, 129}},
        {"huge negative component", {1.0f, -1e30f, 0.0f}, {128, 0, 0, 129}},
        {"not a number beside a value", {1.0f, nan, 0.25f}, {128, 0, 32, 129}},
        {"infinity written black", {inf, 1.0f, 1.0f}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvx::FilePtr f(std::tmpfile());
        ASSERT_TRUE(f);
        ASSERT_EQ(0, writeRadiancePixels(f.get(), c.rgb, 1));
        EXPECT_EQ(Bytes(c.rgbe, c.rgbe + 4), contentsOf(f.get()));
    }
}

TEST(RadianceConversion, WritesEveryPixelAndNothingForNoCount) {
    std::vector<float> rgb;
    // The red value grows with the index, so a pixel that is lost, doubled or moved changes the
    // bytes that follow.
    for (int i = 0; i < 2500; ++i) rgb.insert(rgb.end(), {float(i), 0.5f, float(i % 7)});
    Bytes expected;
    for (int i = 0; i < 2500; ++i) {
        uint8_t b[4];
        // The expected bytes come from converting pixel by pixel, so this test checks how the
        // writer walks through its input; the conversion itself is checked by the table above.
        floatToRgbe(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], b);
        expected.insert(expected.end(), b, b + 4);
    }
    tvx::FilePtr f(std::tmpfile());
    ASSERT_EQ(0, writeRadiancePixels(f.get(), rgb.data(), 2500));
    // A count of zero or less is success with nothing written. The comparison at the end proves
    // it, as any extra byte would make the contents longer than expected.
    EXPECT_EQ(0, writeRadiancePixels(f.get(), rgb.data(), 0));
    EXPECT_EQ(0, writeRadiancePixels(f.get(), rgb.data(), -3));
    EXPECT_EQ(expected, contentsOf(f.get()));
}

TEST(RadianceConversion, RoundTripLosesLessThanOneMantissaStep) {
    // The fixed seed gives the same values in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::vector<float> rgb;
    for (int i = 0; i < 1000; ++i) {
        // Scales run from 2^-20 to 2^19. The remainder is made an int before 20 is subtracted,
        // because the generator's result is unsigned and would wrap around.
        const float scale = std::ldexp(1.0f, int(rng() % 40) - 20);
        rgb.insert(rgb.end(), {value(rng) * scale, value(rng) * scale, value(rng) * scale});
    }
    tvx::FilePtr f(std::tmpfile());
    ASSERT_EQ(0, writeRadianceHeader(f.get(), 1000, 1, nullptr));
    ASSERT_EQ(0, writeRadiancePixels(f.get(), rgb.data(), 1000));
    // The same stream is now read, which needs a repositioning after the writes.
    std::rewind(f.get());
    int w = 0, h = 0;
    ASSERT_EQ(0, readRadianceHeader(f.get(), &w, &h, nullptr));
    ASSERT_EQ(1000, w);
    std::vector<float> back(3 * 1000);
    // The last argument asks for no alpha, so the buffer needs three floats per pixel, laid out
    // like the input.
    ASSERT_EQ(0, readRadiancePixels(f.get(), back.data(), w, h, 0));
    for (int i = 0; i < 1000; ++i) {
        const float* in = &rgb[3 * i];
        int e = 0;
        std::frexp(std::max({in[0], in[1], in[2]}), &e);
        // All three components share the exponent of the largest, and so its step. For a largest
        // value of 1.0, frexp gives e = 1 and the step is 2^-7, the distance between mantissas 128
        // and 129.
        const double step = std::ldexp(1.0, e - 8);
        for (int c = 0; c < 3; ++c) {
            // The writer truncates, so a value read back is equal or lower. A rounding writer
            // would fail here even though it stays within the step.
            ASSERT_LE(back[3 * i + c], in[c]) << "pixel " << i;
            ASSERT_LT(in[c] - back[3 * i + c], step) << "pixel " << i;
        }
    }
}

// ---- Run-length encoded writing ---------------------------------------------------------------

// What writeRadiancePixelsRle stores for a component RGBE cannot hold.
float inRgbeRange(float v) {
    // Written as a negated comparison so that a NaN, for which each comparison is false, also
    // becomes 0 together with negatives.
    if (!(v > 0.0f)) return 0.0f;
    // The largest float below 2^127. Its exponent byte is 127 + 128 = 255, the highest there is;
    // one float further up would need 256. Infinity is brought down to this value too.
    return std::min(v, 0x1.fffffep126f);
}

TEST(RadianceRleWriter, ScanlinesAreTheTestEncodersAndReadBack) {
    const float nan = std::nanf("");
    std::mt19937 rng(5);
    struct Case {
        const char* name;
        int width, height;
        std::vector<float> rgb;
    };
    std::vector<Case> cases;
    // The function is called with the component index, not the pixel index: i % 3 is the channel
    // and i / 3 the pixel. The "runs between literals" case depends on that.
    auto add = [&](const char* name, int width, int height, auto&& value) {
        Case c{name, width, height, {}};
        for (int i = 0; i < width * height * 3; ++i) c.rgb.push_back(value(i));
        cases.push_back(c);
    };
    add("smooth: runs of 127 and less", 300, 2, [](int i) { return i % 3 == 0 ? 40.0f : 0.5f; });
    add("noise: literals of 128 and less", 300, 3, [&](int) { return float(rng() % 1000) / 100.0f; });
    add("runs between literals", 40, 2, [](int i) { return (i / 3) % 12 < 5 ? 1.0f : float(i % 7) + 0.25f; });
    add("narrowest encoded width", 8, 1, [](int i) { return float(i); });
    // The width is stored in 15 bits, since the top bit of its high byte must stay clear, so 32767
    // is the last width that can be encoded.
    add("widest encoded width", 32767, 1, [](int i) { return float(i % 5); });
    add("out of RGBE's range", 9, 1, [&](int i) {
        const float v[] = {-1.0f, nan, INFINITY, 1e38f, -INFINITY, 0.5f, 2.0f, 1e-40f, 3.0f};
        return v[i % 9];
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> clamped;
        for (float v : c.rgb) clamped.push_back(inRgbeRange(v));
        // The expected bytes are made from clamped values while the writer gets the raw ones, so
        // the file only matches if the writer does the same clamping itself.
        const Bytes rgbe = testsupport::rgbeFromFloats(clamped.data(), clamped.size() / 3);
        // The program name is RGBE because the header below is written without a record and then
        // carries that name. Any other name would make the files differ before the first pixel.
        const Bytes file =
            testsupport::hdrFromRgbe(rgbe, c.width, c.height, true, {.program = "RGBE", .lines = {}});

        tvx::FilePtr f(std::tmpfile());
        ASSERT_EQ(0, writeRadianceHeader(f.get(), c.width, c.height, nullptr));
        ASSERT_EQ(0, writeRadiancePixelsRle(f.get(), c.rgb.data(), c.width, c.height));
        const Bytes written = contentsOf(f.get());
        EXPECT_EQ(file, written) << "not the packets the test encoder chooses";

        // Collecting the contents has left the stream at its end.
        std::rewind(f.get());
        int w = 0, h = 0;
        ASSERT_EQ(0, readRadianceHeader(f.get(), &w, &h, nullptr));
        ASSERT_EQ(c.width, w);
        std::vector<float> back(size_t(w) * h * 4);
        ASSERT_EQ(0, readRadiancePixels(f.get(), back.data(), w, h, 1));
        expectSamePixels(expectedFloats(rgbe), back.data(), w, 4);
        // Reading one byte more must hit the end, which shows that reader and writer agree on the
        // length of the last scanline.
        EXPECT_EQ(EOF, std::fgetc(f.get())) << "bytes after the last scanline";
    }
}

TEST(RadianceRleWriter, PacketsOfOneScanline) {
    // Red: 1, a run of four 2s, 3, 4, 5. Green all 0 (one run of 8). Blue distinct. Exponent 129.
    std::vector<float> rgb;
    // The red values lie between 1 and 2 and are the largest of their pixels, so the exponent byte
    // is 129 throughout and a mantissa is the component times 128. Dividing by 128 below therefore
    // puts exactly these numbers into the file.
    const int red[8] = {128, 129, 129, 129, 129, 130, 131, 132};
    for (int x = 0; x < 8; ++x) rgb.insert(rgb.end(), {red[x] / 128.0f, 0.0f, float(x) / 128.0f});
    tvx::FilePtr f(std::tmpfile());
    ASSERT_EQ(0, writeRadiancePixelsRle(f.get(), rgb.data(), 8, 1));
    // The planes follow one another in the order red, green, blue, exponent. The packets of each
    // must add up to the width: for red, 1 + 4 + 3 = 8.
    const Bytes expected = scanlineStart(8) + literal({128}) + run(4, 129) + literal({130, 131, 132}) +
                           run(8, 0) + literal({0, 1, 2, 3, 4, 5, 6, 7}) + run(8, 129);
    EXPECT_EQ(expected, contentsOf(f.get()));
}

TEST(RadianceRleWriter, NarrowEmptyAndFailedWrites) {
    // Seven pixels are too few to encode: flat, as readers expect.
    const std::vector<float> rgb(7 * 2 * 3, 0.75f);
    tvx::FilePtr f(std::tmpfile());
    ASSERT_EQ(0, writeRadiancePixelsRle(f.get(), rgb.data(), 7, 2));
    // An empty width or height is success without output. Both calls use the stream that already
    // holds the flat pixels, so a stray scanline start would show in the comparison.
    EXPECT_EQ(0, writeRadiancePixelsRle(f.get(), rgb.data(), 0, 2));
    EXPECT_EQ(0, writeRadiancePixelsRle(f.get(), rgb.data(), 8, 0));
    Bytes flat;
    for (int i = 0; i < 14; ++i) flat.insert(flat.end(), {192, 192, 192, 128});
    EXPECT_EQ(flat, contentsOf(f.get()));

    tvx::FilePtr readOnly(std::fopen("/dev/null", "rb"));
    ASSERT_TRUE(readOnly);
    // Width 7 goes through the flat path and width 8 through the encoded one, and each has to
    // notice the failed write and report it.
    for (int width : {7, 8}) {
        SCOPED_TRACE(width);
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, writeRadiancePixelsRle(readOnly.get(), rgb.data(), width, 1));
        EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find("RGBE write error: "));
    }
}

// ---- The row-fed encoder -------------------------------------------------------------------------

// Rows handed out from a whole RGB float image; gives up at row `refuse` (-1: never).
struct FloatRows {
    const std::vector<float>* rgb;
    int width;
    int refuse;
    // Counts the calls, the refused one included, so a test can see whether the encoder stops
    // asking after a refusal.
    int asked = 0;
};

// Has the shape the encoder expects of a row source: the context is the FloatRows given with it,
// and row points to space for width x 12 bytes. Returning false tells the encoder that no more
// rows will come.
bool fillFloatRow(void* context, int32_t y, uint8_t* row) {
    auto* rows = static_cast<FloatRows*>(context);
    ++rows->asked;
    if (y == rows->refuse) return false;
    // With no pixels the image vector is empty and its data pointer may be null, so the copy is
    // skipped, but the row still counts as delivered.
    if (rows->width > 0)
        std::memcpy(row, rows->rgb->data() + size_t(y) * rows->width * 3, size_t(rows->width) * 12);
    return true;
}

TEST(RadianceEncoder, WritesWhatTheStreamWritersWriteAndReportsItsCauses) {
    testsupport::TempDir dir;
    RadianceHeaderInfo header{HAS_PROGRAM_NAME | HAS_GAMMA | HAS_EXPOSURE, "RGBE", 1.0f, 1.0f};
    struct Case {
        const char* name;
        int width, height;
        const RadianceHeaderInfo* header;
        tvx::RadianceRows scanlines;
        int refuse;
        tvx::Status status;
        // How many rows end up in the file. It differs from the height when the source gives up,
        // while the header keeps the full height, because it is written before the rows.
        int rowsWritten;
    };
    const Case cases[] = {
        {"flat, the plugin's header", 40, 3, &header, tvx::RadianceRows::Flat, -1, tvx::Status::Ok, 3},
        {"run-length encoded, no header values", 40, 3, nullptr, tvx::RadianceRows::RunLength, -1,
         tvx::Status::Ok, 3},
        {"too narrow to encode: flat", 7, 2, nullptr, tvx::RadianceRows::RunLength, -1, tvx::Status::Ok, 2},
        {"no pixels in a row: the rows are still asked for", 0, 2, &header, tvx::RadianceRows::Flat, -1,
         tvx::Status::Ok, 2},
        {"a row given up keeps the rows before it", 40, 4, nullptr, tvx::RadianceRows::RunLength, 2,
         tvx::Status::SourceGaveUp, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> rgb;
        // Sprinkles in negatives at multiples of 11 and infinities at other multiples of 17, so
        // the encoder has to clamp in the flat form as well as in the encoded one.
        for (int i = 0; i < c.width * c.height * 3; ++i)
            rgb.push_back(i % 11 == 0 ? -3.0f : i % 17 == 0 ? INFINITY : float(i % 23) / 4.0f);
        std::vector<float> clamped;
        for (float v : rgb) clamped.push_back(inRgbeRange(v));

        const std::string path = dir.file("out.hdr");
        FloatRows rows{&rgb, c.width, c.refuse};
        // The callback receives the sink for the open file, and its status comes back in the
        // result along with what happened on closing.
        const tvx::FileResult encoded = tvx::encodeFile(path.c_str(), [&](tvx::ByteSink& sink) {
            return tvx::encodeRadiance(sink, c.width, c.height, c.header, c.scanlines, {fillFloatRow, &rows});
        });
        EXPECT_EQ(c.status, encoded.status);
        EXPECT_FALSE(encoded.closeFailed);
        // A source refusing row 2 has been asked for rows 0, 1 and 2, hence refuse + 1. More calls
        // would mean that the encoder went on after the refusal.
        EXPECT_EQ(c.refuse < 0 ? c.height : c.refuse + 1, rows.asked);

        tvx::FilePtr expected(std::tmpfile());
        ASSERT_EQ(0, writeRadianceHeader(expected.get(), c.width, c.height, c.header));
        // The flat stream writer does not clamp, so it gets values clamped beforehand. The
        // run-length writer clamps by itself and gets the raw ones. Swapping the inputs would hide
        // a difference in the first case.
        if (c.scanlines == tvx::RadianceRows::Flat)
            ASSERT_EQ(0, writeRadiancePixels(expected.get(), clamped.data(), c.width * c.rowsWritten));
        else
            ASSERT_EQ(0, writeRadiancePixelsRle(expected.get(), rgb.data(), c.width, c.rowsWritten));
        // Compared inside EXPECT_TRUE, so a mismatch does not print both files byte by byte.
        EXPECT_TRUE(contentsOf(expected.get()) == testsupport::readFile(path));
    }

    std::vector<float> rgb(8 * 3, 0.5f);
    FloatRows rows{&rgb, 8, -1};
    const tvx::RowSource source{fillFloatRow, &rows};
    const auto encodeInto = [&](const std::string& target, int32_t width) {
        return tvx::encodeFile(target.c_str(), [&](tvx::ByteSink& sink) {
            return tvx::encodeRadiance(sink, width, 1, nullptr, tvx::RadianceRows::Flat, source);
        });
    };
    EXPECT_EQ(tvx::Status::SizeRefused, encodeInto(dir.file("negative.hdr"), -1).status);
    // A refused size must leave nothing on the disk, not even an empty file.
    EXPECT_FALSE(testsupport::fileExists(dir.file("negative.hdr")));
    EXPECT_EQ(tvx::Status::CannotCreate, encodeInto(dir.file("missing/out.hdr"), 8).status);
    const std::string full = testsupport::fullDevice();
    // An empty name means that this system offers no such device, and the check is passed over.
    if (!full.empty()) {
        testing::internal::CaptureStderr();
        const tvx::FileResult encoded = encodeInto(full, 8);
        // Ends the capture and drops the text: what counts here is the result, and the message
        // should not clutter the test output.
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(encoded.written()) << "a file that did not reach the disk is not written";
        EXPECT_EQ(ENOSPC, encoded.error);
    }
}

// ---- Pixel decoding --------------------------------------------------------------------------

struct DecodeResult {
    int rc = 0;
    std::vector<float> pixels;
    std::string err;
};

// Decodes through the stream operation and through the reader over memory; both must agree.
DecodeResult decodePixels(const Bytes& bytes, int width, int height, bool withAlpha = true) {
    // The signs are tested before the casts, since a negative int would become a huge size_t.
    // Empty sizes get an empty buffer.
    const size_t count = width > 0 && height > 0 ? size_t(width) * size_t(height) * (withAlpha ? 4 : 3) : 0;
    DecodeResult s;
    // RGBE holds no negative values, so a float the decoder did not write stays recognisable as
    // -7.
    s.pixels.assign(count, -7.0f);
    tvx::FilePtr f = streamOf(bytes);
    testing::internal::CaptureStderr();
    s.rc = readRadiancePixels(f.get(), s.pixels.data(), width, height, withAlpha);
    s.err = testing::internal::GetCapturedStderr();

    DecodeResult m;
    m.pixels.assign(count, -7.0f);
    testing::internal::CaptureStderr();
    m.rc = decodeRadiancePixels(bytes.data(), bytes.size(), m.pixels.data(), width, height, withAlpha);
    m.err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(s.rc, m.rc) << "stream and memory decoding differ";
    EXPECT_EQ(messageKind(s.err), messageKind(m.err));
    // Pixels are compared only after success. A failed decode may have filled any part of its
    // buffer, and the two ways need not stop at the same place.
    if (s.rc == 0 && count > 0) {
        EXPECT_EQ(0, std::memcmp(s.pixels.data(), m.pixels.data(), count * sizeof(float)));
    }
    return s;
}

// RGBE bytes of width pixels with distinct values.
Bytes distinctPixels(int count, int seed = 1) {
    Bytes rgbe;
    for (int i = 0; i < count; ++i) {
        // Red is at least 128, so no pixel begins with 2, 2 and a flat picture cannot be mistaken
        // for an encoded one. The exponent stays within 120 to 135, so none is black. Pixel 0 with
        // seed 1 is 129, 1, 1, 121.
        rgbe.insert(rgbe.end(), {uint8_t(128 + (i * 7 + seed) % 128), uint8_t(i * 3 + seed),
                                 uint8_t(i + seed), uint8_t(120 + (i + seed) % 16)});
    }
    return rgbe;
}

TEST(RadiancePixels, DecodesEncodedAndFlatData) {
    // Width 8 scanline: red one run, green literal 8, blue a run of 5 then a literal of 3,
    // exponent runs of 1 (count 129) and 7.
    const Bytes line8 = scanlineStart(8) + run(8, 200) + literal({1, 2, 3, 4, 5, 6, 7, 8}) + run(5, 9) +
                        literal({10, 11, 12}) + run(1, 130) + run(7, 131);
    Bytes rgbe8;
    const uint8_t green[8] = {1, 2, 3, 4, 5, 6, 7, 8}, blue[8] = {9, 9, 9, 9, 9, 10, 11, 12};
    for (int i = 0; i < 8; ++i)
        rgbe8.insert(rgbe8.end(), {200, green[i], blue[i], uint8_t(i == 0 ? 130 : 131)});

    // Width 128: literals of exactly 128 (count byte 128) and runs of 127 and 1.
    const Bytes rgbe128 = distinctPixels(128);
    // The interleaved pixels are split into one vector per component, the order in which an
    // encoded scanline stores them.
    Bytes planes128[4];
    for (int i = 0; i < 128; ++i)
        for (int c = 0; c < 4; ++c) planes128[c].push_back(rgbe128[4 * i + c]);
    Bytes rgbe128runs = rgbe128;
    // Green is replaced so that it compresses into exactly two runs, 127 times 50 and once 51,
    // between the literal planes.
    for (int i = 0; i < 128; ++i) rgbe128runs[4 * i + 1] = i < 127 ? 50 : 51;
    const Bytes line128 = scanlineStart(128) + literal(planes128[0]) + run(127, 50) + run(1, 51) +
                          literal(planes128[2]) + literal(planes128[3]);

    const Bytes three = distinctPixels(24, 5);
    // The 24 pixels are three rows of 8, so the rows begin at bytes 0, 32 and 64. The first two
    // are encoded, and the third is copied as it is.
    const Bytes flatAfterTwo = testsupport::rleScanline(three.data(), 8) +
                               testsupport::rleScanline(three.data() + 32, 8) +
                               Bytes(three.begin() + 64, three.end());
    // Once flat, later scanlines are not looked at: a 2, 2, 0, 8 there is a pixel.
    Bytes flatLater = distinctPixels(16, 9);
    flatLater[32] = 2, flatLater[33] = 2, flatLater[34] = 0, flatLater[35] = 8;

    // Bit 7 of the third byte set: not an encoded scanline.
    Bytes highBit = distinctPixels(8, 3);
    highBit[0] = 2, highBit[1] = 2, highBit[2] = 128, highBit[3] = 130;
    // Narrow and wide scanlines are flat even when they begin like encoded ones.
    Bytes narrow = distinctPixels(14, 4);
    narrow[0] = 2, narrow[1] = 2, narrow[2] = 0, narrow[3] = 7;
    Bytes wide = distinctPixels(32768, 2);
    // The third and fourth bytes are 32768 split into its two halves, so only the set top bit
    // tells the decoder that this is no scanline start.
    wide[0] = 2, wide[1] = 2, wide[2] = 0x80, wide[3] = 0;
    // Exponent 0 is black whatever the mantissas; 128, 64, 32, 129 is (1, 0.5, 0.25).
    const Bytes encodedFile = testsupport::hdrFromRgbe(distinctPixels(300 * 4), 300, 4, true);
    // The pixel decoder takes no header, so the header is cut off. Its length comes from building
    // the same header again, which holds as long as both calls use the default lines.
    const Bytes encodedRows(encodedFile.begin() + long(testsupport::radianceHeader(300, 4).size()),
                            encodedFile.end());
    const Bytes blackAndExample = {255, 255, 255, 0, 128, 64, 32, 129, 1, 2, 3, 0};

    struct Case {
        const char* name;
        Bytes data;
        int width, height;
        Bytes rgbe;  // what the pixels are
    };
    const Case cases[] = {
        {"runs and literals", line8, 8, 1, rgbe8},
        {"count 128 literal, 129 run of one", line128, 128, 1, rgbe128runs},
        {"two encoded scanlines then flat", flatAfterTwo, 8, 3, three},
        {"flat scanlines never examined", flatLater, 8, 2, flatLater},
        {"start 2, 2, 128 read flat", highBit, 8, 1, highBit},
        {"width 7 read flat", narrow, 7, 2, narrow},
        {"width 32768 read flat", wide, 32768, 1, wide},
        {"exponent 0 black", blackAndExample, 3, 1, blackAndExample},
        {"encoded by the test encoder", encodedRows, 300, 4, distinctPixels(300 * 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeResult r = decodePixels(c.data, c.width, c.height);
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ("", r.err);
        expectSamePixels(expectedFloats(c.rgbe), r.pixels.data(), c.width, 4);
    }
}

TEST(RadiancePixels, ExampleValuesAndLayoutWithoutAlpha) {
    const Bytes data = {128, 64, 32, 129, 255, 255, 255, 0};
    const DecodeResult r = decodePixels(data, 2, 1, false);
    ASSERT_EQ(0, r.rc);
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ((std::vector<float>{1.0f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f}), r.pixels);
}

TEST(RadiancePixels, NothingToReadForEmptySizes) {
    for (const auto& [w, h] : {std::pair{8, 0}, {0, 8}, {3, 0}, {8, -1}, {-2, -3}}) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        // There are no bytes at all, so a decoder that tried to read even one would report an
        // error instead of success.
        const DecodeResult r = decodePixels({}, w, h);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ("", r.err);
    }
}

TEST(RadiancePixels, RefusesBadScanlines) {
    // Two bytes that fill a whole plane of width 8, so the cases can place the damage in a chosen
    // plane.
    const Bytes okPlane = run(8, 128);
    const Bytes threePixels = distinctPixels(3);
    struct Case {
        const char* name;
        Bytes data;
        int width, height;
        std::string err;
    };
    const std::string bad = "RGBE bad file format: bad scanline data\n";
    // The packets of a plane must end exactly at the width. A run of 5 after a literal of 5 would
    // make 10 of 8. A run of 16 is refused too, although two full planes would use those values.
    // Input that ends early is a read error and not bad data.
    const Case cases[] = {
        {"count byte 0", scanlineStart(8) + Bytes{0, 0}, 8, 1, bad},
        {"run past the plane's end", scanlineStart(8) + literal({1, 2, 3, 4, 5}) + run(5, 1), 8, 1, bad},
        {"literal past the plane's end", scanlineStart(8) + run(5, 1) + literal({1, 2, 3, 4}), 8, 1, bad},
        {"run spanning two planes", scanlineStart(8) + run(16, 1), 8, 1, bad},
        {"bad data in the exponent plane", scanlineStart(8) + okPlane + okPlane + okPlane + Bytes{0, 0}, 8, 1,
         bad},
        {"width other than the header's", scanlineStart(9) + okPlane, 8, 1,
         "RGBE bad file format: wrong scanline width\n"},
        {"second scanline's width wrong",
         scanlineStart(8) + okPlane + okPlane + okPlane + okPlane + scanlineStart(16), 8, 2,
         "RGBE bad file format: wrong scanline width\n"},
        {"no scanline", {}, 8, 1, kReadError},
        {"scanline start cut", {2, 2, 0}, 8, 1, kReadError},
        {"packet cut", scanlineStart(8) + Bytes{0x88}, 8, 1, kReadError},
        {"literal cut", scanlineStart(8) + Bytes{8, 1, 2, 3}, 8, 1, kReadError},
        {"plane missing", scanlineStart(8) + okPlane + okPlane + okPlane, 8, 1, kReadError},
        {"second scanline missing", scanlineStart(8) + okPlane + okPlane + okPlane + okPlane, 8, 2,
         kReadError},
        {"flat pixels cut", Bytes(threePixels.begin(), threePixels.end() - 1), 3, 1, kReadError},
        {"flat after a switch cut", Bytes(32 - 1, 0x80), 8, 1, kReadError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeResult r = decodePixels(c.data, c.width, c.height);
        EXPECT_EQ(-1, r.rc);
        EXPECT_EQ(c.err, messageKind(r.err));
    }
}

// A caller may go on reading the stream after the pixels: the codec takes no byte past them.
TEST(RadiancePixels, StreamIsLeftJustPastThePixels) {
    // Sixteen pixels are two rows of 8, and the second begins at byte 32. The cases encode either
    // row or leave the second flat.
    const Bytes rgbe = distinctPixels(16, 6);
    const Bytes encoded = testsupport::rleScanline(rgbe.data(), 8);
    struct Case {
        const char* name;
        Bytes pixels;
        int width, height;
    };
    const Case cases[] = {
        {"flat", distinctPixels(6), 3, 2},
        {"encoded", encoded + testsupport::rleScanline(rgbe.data() + 32, 8), 8, 2},
        {"encoded, then flat", encoded + Bytes(rgbe.begin() + 32, rgbe.end()), 8, 2},
    };
    const Bytes next = bytesOf("#?RADIANCE\n");  // the next picture, say
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvx::FilePtr f = streamOf(c.pixels + next);
        std::vector<float> rgb(size_t(c.width) * size_t(c.height) * 3);
        ASSERT_EQ(0, readRadiancePixels(f.get(), rgb.data(), c.width, c.height, 0));
        // The bytes of the next picture are available, so a decoder reading ahead would not fail
        // but would stand too far on. Flat 3 x 2 must end at 24.
        EXPECT_EQ(long(c.pixels.size()), std::ftell(f.get()));
    }
}

// ---- Whole files -----------------------------------------------------------------------------

struct LoadResult {
    int rc = 0;
    // Owned by this struct once a reader has set it.
    float* pixels = nullptr;
    // Stays -1 when a load fails before the header gave a size, which sets that apart from a
    // header stating 0.
    ImageInfo info{-1, -1, -1, -1, -1};
    std::string err;
    // Frees what the readers allocated. The struct is passed by reference and must not be copied,
    // because two copies would free the same block.
    ~LoadResult() { std::free(pixels); }
};

class ScratchFile {
public:
    // The stream is local to the constructor, so the bytes are written out and the file closed
    // before anyone opens the path.
    explicit ScratchFile(const Bytes& bytes) : path_(dir_.file("scratch.hdr")) {
        tvx::FilePtr f(std::fopen(path_.c_str(), "wb"));
        if (f && !bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    }
    // Runs before the members are destroyed, so the file is gone when the directory's own
    // destructor starts.
    ~ScratchFile() { std::remove(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    // Must stay declared before path_: members are initialised in this order, and path_ is made
    // from the directory.
    testsupport::TempDir dir_;
    std::string path_;
};

// An address that is neither null nor allocated, used to see whether a reader wrote to the
// pointer. It must not be dereferenced or freed.
float* const kUntouched = reinterpret_cast<float*>(uintptr_t(0x1234));

// Loads through readHdrFloat from a file and through decodeHdrFloat from memory; both must agree.
void loadBoth(const Bytes& bytes, LoadResult& file, LoadResult& memory) {
    {
        ScratchFile scratch(bytes);
        file.pixels = kUntouched;
        testing::internal::CaptureStderr();
        file.rc = readHdrFloat(scratch.path(), &file.pixels, &file.info);
        file.err = testing::internal::GetCapturedStderr();
        // Replaced by null before the result is destroyed, since the destructor would pass the
        // marker to free.
        if (file.pixels == kUntouched) file.pixels = nullptr;
    }
    memory.pixels = kUntouched;
    testing::internal::CaptureStderr();
    memory.rc = decodeHdrFloat(bytes.data(), bytes.size(), &memory.pixels, &memory.info);
    memory.err = testing::internal::GetCapturedStderr();
    if (memory.pixels == kUntouched) memory.pixels = nullptr;

    EXPECT_EQ(file.rc, memory.rc);
    EXPECT_EQ(messageKind(file.err), messageKind(memory.err));
    // Holds for failures as well: both ways must report the same size for a refused picture, or
    // leave the same -1 values.
    EXPECT_EQ(0, std::memcmp(&file.info, &memory.info, sizeof file.info));
    if (file.rc == 0 && memory.rc == 0) {
        const size_t floats = size_t(file.info.width) * size_t(file.info.height) * 4;
        EXPECT_EQ(0, std::memcmp(file.pixels, memory.pixels, floats * sizeof(float)));
    }
}

TEST(RadianceFile, LoadsAsFloatImage) {
    const Bytes rgbe = distinctPixels(6);
    const Bytes rgbeWide = distinctPixels(40 * 3, 11);
    struct Case {
        const char* name;
        Bytes file;
        int width, height;
        Bytes rgbe;
    };
    // The first number of the size line counts scanlines whatever its letter says, so +X 3 -Y 2 is
    // 2 wide and 3 high. Gamma and exposure leave the pixels as stored; applying them is up to the
    // caller.
    const Case cases[] = {
        {"flat 3 x 2", bytesOf("#?RADIANCE\n" + kFormat + "\n-Y 2 +X 3\n") + rgbe, 3, 2, rgbe},
        {"X first: 2 wide, 3 high", bytesOf("#?RADIANCE\n" + kFormat + "\n+X 3 -Y 2\n") + rgbe, 2, 3, rgbe},
        {"gamma and exposure not applied",
         bytesOf("#?RADIANCE\nGAMMA=2.2\nEXPOSURE=4\n" + kFormat + "\n-Y 2 +X 3\n") + rgbe, 3, 2, rgbe},
        {"encoded 40 x 3", testsupport::hdrFromRgbe(rgbeWide, 40, 3, true), 40, 3, rgbeWide},
        {"trailing bytes ignored", testsupport::hdrFromRgbe(rgbeWide, 40, 3, true) + Bytes(5, 0), 40, 3,
         rgbeWide},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadResult file, memory;
        loadBoth(c.file, file, memory);
        ASSERT_EQ(0, file.rc) << file.err;
        EXPECT_EQ("", file.err);
        EXPECT_EQ(c.width, file.info.width);
        EXPECT_EQ(c.height, file.info.height);
        // This field holds the bits of one channel: 32 for a float, while the whole pixel takes 4
        // channels x 4 bytes = 16 bytes.
        EXPECT_EQ(32, file.info.bitsPerPixel);
        EXPECT_EQ(4, file.info.channels);
        EXPECT_EQ(16, file.info.bytesPerPixel);
        expectSamePixels(expectedFloats(c.rgbe), file.pixels, c.width, 4);
    }
}

// A file whose header carries a long line loads with the pixels of the same file without it.
TEST(RadianceFile, LongHeaderLineLoadsTheSamePixels) {
    const Bytes rgbe = distinctPixels(9 * 3);
    const std::vector<float> expected = expectedFloats(rgbe);
    // Lengths around 127 and its multiples, where a reader working in pieces of that size would
    // split the line, and one far longer.
    for (size_t length : {126, 127, 128, 254, 255, 381, 20000}) {
        SCOPED_TRACE(length);
        // The "# " counts as part of the length, hence the 2 taken off.
        const std::string header =
            "#?RADIANCE\n# " + std::string(length - 2, 'x') + "\n" + kFormat + "\n-Y 3 +X 9\n";
        LoadResult file, memory;
        loadBoth(bytesOf(header) + rgbe, file, memory);  // flat pixels
        ASSERT_EQ(0, file.rc);
        EXPECT_EQ(9, file.info.width);
        EXPECT_EQ(3, file.info.height);
        EXPECT_EQ("", file.err);
        expectSamePixels(expected, file.pixels, 9, 4);
    }
}

TEST(RadianceFile, ReadsFromPipe) {
    // No size to check against: the pixels are still read and checked as they come.
    const Bytes rgbe = distinctPixels(40 * 3, 11);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole file" : "truncated file");
        Bytes file = testsupport::hdrFromRgbe(rgbe, 40, 3, true);
        // Cuts into the last scanline, so the header and the rows before it are still good and
        // only the pixel decoder can notice.
        if (!whole) file.resize(file.size() - 10);
        LoadResult r;
        testing::internal::CaptureStderr();
        r.rc = testsupport::readThroughPipe(
            file, [&](const char* path) { return readHdrFloat(path, &r.pixels, &r.info); });
        r.err = testing::internal::GetCapturedStderr();
        // The helper's own code for a pipe that could not be set up. The readers return 0, -1 or
        // -2, so the two cannot be confused.
        ASSERT_NE(1000, r.rc) << "no pipe";
        if (whole) {
            ASSERT_EQ(0, r.rc) << r.err;
            expectSamePixels(expectedFloats(rgbe), r.pixels, 40, 4);
        } else {
            // The file was opened and its contents failed, which is -2; -1 is kept for a file that
            // cannot be opened.
            EXPECT_EQ(-2, r.rc);
            EXPECT_EQ(kReadError, messageKind(r.err));
        }
    }
}

TEST(RadianceFile, MissingFileIsCodeOneAndSilent) {
    float* pixels = kUntouched;
    ImageInfo info{9, 9, 9, 9, 9};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, readHdrFloat("/nonexistent/dir/none.hdr", &pixels, &info));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Neither the pointer nor the info is touched when there is no file, so callers keep what they
    // had.
    EXPECT_EQ(kUntouched, pixels);
    EXPECT_EQ(9, info.width);
}

// The least bytes an encoded scanline of width 255 takes: its start and runs of 127, 127 and 1
// in each plane.
Bytes minimalScanline255() {
    // Each plane takes three runs of 2 bytes, so the line has 4 + 4 x 6 = 28 bytes, where flat
    // pixels would take 1020.
    Bytes line = scanlineStart(255);
    for (const uint8_t value : {1, 2, 3, 130})
        line = line + run(127, value) + run(127, value) + run(1, value);
    return line;
}

TEST(RadianceFile, RefusesBadAndImpossibleSizes) {
    const auto header = [](const std::string& resolution) {
        return bytesOf("#?RADIANCE\n" + kFormat + "\n" + resolution + "\n");
    };
    // Three such lines make 84 bytes, the least a 255 x 3 picture can take. The flat 7 x 3 picture
    // below is also 84 bytes, because its width is too small for encoding.
    const Bytes minimal = minimalScanline255() + minimalScanline255() + minimalScanline255();
    const Bytes flat7x3 = distinctPixels(21);
    const Bytes literalLine = testsupport::rleScanline(distinctPixels(255).data(), 255);
    struct Case {
        const char* name;
        Bytes file;
        int rc;
        std::string err;
        int infoWidth, infoHeight;  // the header's numbers are reported even on failure
    };
    const std::string tooShort = "RGBE bad file format: file too short for image size\n";
    // The checks come in order: sign and zero, then the pixel cap, then the file length. 16000 x
    // 16000 is under the cap and fails on length. The truncated cases hold at least the least
    // size, 100 bytes against 84 and 56 against 56, so they pass that check and fail only while
    // decoding.
    const Case cases[] = {
        {"malformed header", bytesOf("#?RADIANCE\n\nsize unknown\n"), -2,
         "RGBE bad file format: missing image size specifier\n", -1, -1},
        {"header cut", bytesOf("#?RADIANCE\n" + kFormat), -2, kReadError, -1, -1},
        {"zero width", header("-Y 5 +X 0"), -2, "RGBE bad file format: invalid image size\n", 0, 5},
        {"zero height", header("-Y 0 +X 5"), -2, "RGBE bad file format: invalid image size\n", 5, 0},
        {"negative size", header("-Y -2 +X -3") + Bytes(24, 128), -2,
         "RGBE bad file format: invalid image size\n", -3, -2},
        {"more pixels than the cap", header("-Y 16385 +X 16384"), -2,
         "RGBE bad file format: image too large\n", 16384, 16385},
        {"product overflows", header("-Y 2147483647 +X 2147483647"), -2,
         "RGBE bad file format: image too large\n", 2147483647, 2147483647},
        {"huge claim, few bytes", header("-Y 16000 +X 16000") + minimalScanline255(), -2, tooShort, 16000,
         16000},
        {"one byte short of the least encoded size",
         header("-Y 3 +X 255") + Bytes(minimal.begin(), minimal.end() - 1), -2, tooShort, 255, 3},
        {"one byte short of a flat image", header("-Y 3 +X 7") + Bytes(flat7x3.begin(), flat7x3.end() - 1),
         -2, tooShort, 7, 3},
        {"least encoded size loads", header("-Y 3 +X 255") + minimal, 0, "", 255, 3},
        {"exact flat size loads", header("-Y 3 +X 7") + flat7x3, 0, "", 7, 3},
        {"truncated encoded data",
         header("-Y 3 +X 255") + Bytes(literalLine.begin(), literalLine.begin() + 100), -2, kReadError, 255,
         3},
        {"truncated inside a scanline",
         header("-Y 2 +X 255") + minimalScanline255() + scanlineStart(255) + run(127, 1) + run(127, 1) +
             Bytes(20, 0x81),
         -2, kReadError, 255, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadResult file, memory;
        loadBoth(c.file, file, memory);
        EXPECT_EQ(c.rc, file.rc);
        EXPECT_EQ(c.err, messageKind(file.err));
        EXPECT_EQ(c.infoWidth, file.info.width);
        EXPECT_EQ(c.infoHeight, file.info.height);
        if (c.rc != 0) {
            EXPECT_EQ(nullptr, file.pixels) << "pixel pointer changed on failure";
        }
    }
}

TEST(RadianceFile, EncodedRoundTripThroughTheReader) {
    // A picture with smooth areas (runs), noise (literals) and values far above 1, larger than
    // the reader's buffer.
    const int w = 1000, h = 100;
    std::mt19937 rng(3);
    std::vector<float> rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Noise begins right of x = 300, so each row has a part that packs into runs and a
            // part that does not.
            const float noise = x > 300 ? float(rng() % 1000) / 1000.0f : 0.0f;
            rgb.insert(rgb.end(), {x < 20 ? 500.0f : 0.2f + noise, float(y) / h, noise * 0.01f});
        }
    const Bytes file =
        testsupport::encodeHdrRle(rgb.data(), w, h, 3, {.program = "RADIANCE", .lines = {"EXPOSURE=1"}});
    // Compared with 4 bytes per pixel, the flat size: a file that is not smaller would mean the
    // test never reached the run decoder.
    EXPECT_LT(file.size(), size_t(w * h * 4)) << "runs were not used";
    LoadResult fromFile, memory;
    loadBoth(file, fromFile, memory);
    ASSERT_EQ(0, fromFile.rc) << fromFile.err;
    expectSamePixels(expectedFloats(testsupport::rgbeFromFloats(rgb.data(), size_t(w) * h)), fromFile.pixels,
                     w, 4);

    // The flat form of the same picture gives the same floats.
    LoadResult flatFile, flatMemory;
    loadBoth(testsupport::encodeHdrFlat(rgb.data(), w, h), flatFile, flatMemory);
    ASSERT_EQ(0, flatFile.rc);
    // Both forms hold the same RGBE bytes, so the floats must match bit for bit, 16 bytes per
    // pixel.
    EXPECT_EQ(0, std::memcmp(fromFile.pixels, flatFile.pixels, size_t(w) * h * 16));
}

// ---- Files written by other tools -------------------------------------------------------------

std::string dataPath(const std::string& name) {
    // The source directory is a string fixed by the build, so the data is found from any working
    // directory.
    return std::string(TARVOLUX_SOURCE_DIR) + "/tests/data/radiance/" + name;
}

Bytes readBytes(const std::string& path) {
    Bytes out;
    tvx::FilePtr f(std::fopen(path.c_str(), "rb"));
    // A missing file gives an empty vector, which the callers then reject through their own
    // checks.
    if (!f) return out;
    int c;
    while ((c = std::fgetc(f.get())) != EOF) out.push_back(uint8_t(c));
    return out;
}

// A little-endian RGB PFM as rows top to bottom (the file stores the bottom row first).
bool readPfm(const std::string& path, int* width, int* height, std::vector<float>* rgb) {
    const Bytes bytes = readBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    size_t at = 0;
    std::vector<std::string> fields;
    // Collects the magic, the width, the height and the scale, separated by blanks or newlines.
    // The loop ends with the position just past the one separator after the scale, which is where
    // the floats begin.
    while (fields.size() < 4) {
        const size_t end = text.find_first_of(" \n", at);
        if (end == std::string::npos) return false;
        if (end > at) fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // A negative scale marks little-endian floats, which is what the plain memcpy below expects.
    // "PF" is the three-channel form.
    if (fields[0] != "PF" || std::stod(fields[3]) >= 0) return false;
    *width = std::stoi(fields[1]);
    *height = std::stoi(fields[2]);
    const size_t rowFloats = size_t(*width) * 3;
    // The rest must be exactly width x height x 12 bytes, which also keeps the copies below within
    // the data.
    if (bytes.size() - at != rowFloats * size_t(*height) * 4) return false;
    rgb->resize(rowFloats * size_t(*height));
    // Row 0 of the file goes to the last row of the result, so index 0 is the top left as in the
    // .hdr reader's pixels.
    for (int y = 0; y < *height; ++y)
        std::memcpy(rgb->data() + rowFloats * size_t(*height - 1 - y),
                    bytes.data() + at + rowFloats * 4 * size_t(y), rowFloats * 4);
    return true;
}

TEST(RadianceFile, ReadsFilesOfOtherTools) {
    struct Case {
        const char* file;
        const char* source;
        int width, height;  // of the file; the source may be wider
    };
    const Case cases[] = {
        {"oiio-300x4.hdr", "source.pfm", 300, 4},  // values far above 1
        {"im-300x4.hdr", "source-low.pfm", 300, 4},
        {"im-flat-5x4.hdr", "source-low.pfm", 5, 4},  // too narrow to encode: flat
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        int sw = 0, sh = 0;
        std::vector<float> source;
        ASSERT_TRUE(readPfm(dataPath(c.source), &sw, &sh, &source));
        LoadResult r;
        r.rc = readHdrFloat(dataPath(c.file).c_str(), &r.pixels, &r.info);
        ASSERT_EQ(0, r.rc);
        ASSERT_EQ(c.width, r.info.width);
        ASSERT_EQ(c.height, r.info.height);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                // Indexed with the source's own width, not the file's: the 5 x 4 picture is
                // compared with the left part of a wider source.
                const float* want = &source[(size_t(y) * sw + x) * 3];
                const float* got = r.pixels + (size_t(y) * c.width + x) * 4;
                // Within one mantissa step of the pixel's largest component, whichever way the
                // writer rounded, plus the 16-bit steps ImageMagick keeps its samples in.
                int e = 0;
                std::frexp(std::max({want[0], want[1], want[2]}), &e);
                // For a largest component of 1.0 this is 2^-7 + 1/65535. A truncating writer may
                // be almost a full step below the source, so half a step would be too strict.
                const double tolerance = std::ldexp(1.0, e - 8) + 1.0 / 65535;
                for (int ch = 0; ch < 3; ++ch) {
                    ASSERT_NEAR(want[ch], got[ch], tolerance)
                        << "pixel (" << x << ", " << y << ") channel " << ch;
                }
                ASSERT_EQ(1.0f, got[3]);
            }
        }
    }
}

// ---- Sample renders ----------------------------------------------------------------------------

TEST(SampleRenders, AreNoisyEncodedPassesOfOneScene) {
    const int kPasses = 6, w = 160, h = 120;
    std::vector<std::vector<float>> passes;
    for (int pass = 1; pass <= kPasses; ++pass) {
        char name[64];
        std::snprintf(name, sizeof name, "%s/samples/renders/pass_%02d.hdr", TARVOLUX_SOURCE_DIR, pass);
        SCOPED_TRACE(name);
        const Bytes bytes = readBytes(name);
        int fw = 0, fh = 0;
        size_t headerSize = 0;
        ASSERT_EQ(0, decodeRadianceHeader(bytes.data(), bytes.size(), &headerSize, &fw, &fh, nullptr));
        // Makes sure the four bytes compared next exist.
        ASSERT_GE(bytes.size(), headerSize + 4);
        EXPECT_EQ(scanlineStart(w),
                  Bytes(bytes.begin() + long(headerSize), bytes.begin() + long(headerSize) + 4));
        // Flat pixels would take 4 bytes each, so fewer than 3 on average shows that encoding
        // really saved space.
        EXPECT_LT(bytes.size(), size_t(w) * h * 3) << "not run-length encoded";
        LoadResult r;
        r.rc = readHdrFloat(name, &r.pixels, &r.info);
        ASSERT_EQ(0, r.rc);
        ASSERT_EQ(w, r.info.width);
        ASSERT_EQ(h, r.info.height);
        // The floats are copied, because the result frees its own at the end of this pass of the
        // loop.
        passes.emplace_back(r.pixels, r.pixels + size_t(w) * h * 4);
        EXPECT_GT(*std::max_element(passes.back().begin(), passes.back().end()), 10.0f) << "no bright light";
    }
    // Noise is independent per pass: the difference of two 3-pass averages is clearly smaller
    // than that of two single passes (1/sqrt(3) for pure noise).
    double single = 0, averaged = 0;
    for (size_t i = 0; i < passes[0].size(); ++i) {
        // Alpha is 1 in each pass, so its difference would add nothing.
        if (i % 4 == 3) continue;
        // The two averages share no pass. With a common pass part of the noise would cancel and
        // the averaged difference would look smaller than it should.
        const double a = (passes[0][i] + passes[1][i] + passes[2][i]) / 3;
        const double b = (passes[3][i] + passes[4][i] + passes[5][i]) / 3;
        single += std::fabs(passes[0][i] - passes[3][i]);
        averaged += std::fabs(a - b);
    }
    // Identical files would give 0 here, and the comparison of the two sums would say nothing
    // about noise.
    EXPECT_GT(single, 0.0);
    // 1/sqrt(3) is about 0.58, so 0.7 leaves some room for noise that is not ideal.
    EXPECT_LT(averaged, 0.7 * single);
}

// ---- Test encoder ----------------------------------------------------------------------------

TEST(RleEncoder, PacketsChosenAndDecodable) {
    struct Case {
        const char* name;
        Bytes plane;
        Bytes packets;  // empty: only check that it decodes back
    };
    // 300 splits into 127 + 127 + 46, so the count bytes are 0xff, 0xff and 0xae = 128 + 46.
    Bytes longRun(300, 7);
    Bytes noise;
    // Neighbours differ by 37 modulo 251 and so are never equal. The encoder finds no run and has
    // to split the plane into literals of at most 128.
    for (int i = 0; i < 300; ++i) noise.push_back(uint8_t(i * 37 % 251));
    const Case cases[] = {
        {"one run", Bytes(8, 5), {0x88, 5}},
        {"one literal", {1, 2, 3, 4, 5, 6, 7, 8}, {8, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"three equal stay literal", {1, 1, 1, 2, 3, 4, 5, 6}, {8, 1, 1, 1, 2, 3, 4, 5, 6}},
        {"four equal become a run", {1, 2, 2, 2, 2, 3, 4, 5}, {1, 1, 0x84, 2, 3, 3, 4, 5}},
        {"run longer than 127", longRun, {0xff, 7, 0xff, 7, 0xae, 7}},
        {"literal longer than 128", noise, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packets;
        testsupport::appendRlePlane(packets, c.plane.data(), c.plane.size());
        if (!c.packets.empty()) {
            EXPECT_EQ(c.packets, packets);
        }
        // Four copies of the plane make a scanline the decoder must read back.
        const int width = int(c.plane.size());
        // The planes here are 8 or 300 values long, and a scanline is read as encoded only from
        // width 8 on. A shorter plane would have its packets taken for flat pixels.
        const Bytes line = scanlineStart(width) + packets + packets + packets + packets;
        const DecodeResult r = decodePixels(line, width, 1);
        ASSERT_EQ(0, r.rc) << r.err;
        Bytes rgbe;
        // The same plane was used for all four components, the exponent included, so a plane value
        // v stands for the pixel v, v, v, v.
        for (uint8_t v : c.plane) rgbe.insert(rgbe.end(), {v, v, v, v});
        expectSamePixels(expectedFloats(rgbe), r.pixels.data(), width, 4);
    }
}

}  // namespace
