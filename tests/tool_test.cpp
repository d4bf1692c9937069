// The tarvolux program end to end: command lines, messages, exit statuses and output pixels.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/png_fixtures.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

const std::string kTool = std::string(TARVOLUX_BINARY_DIR) + "/tarvolux";

ProcessResult run(const std::vector<std::string>& args, const std::string& cwd = "") {
    return testsupport::runProcess(kTool, args, cwd);
}

using Rgbe = std::array<uint8_t, 4>;

// A flat Radiance file of width x height pixels, all the same.
std::vector<uint8_t> flatHdr(int width, int height, Rgbe pixel) {
    const std::string header =
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    for (int i = 0; i < width * height; ++i) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    return bytes;
}

// RGBE values chosen to be exact: 128 x 2^(127-136) = 0.25, 192 x 2^(128-136) = 0.75.
constexpr Rgbe kQuarterRed{128, 0, 0, 127};
constexpr Rgbe kThreeQuarterRed{192, 0, 0, 128};
constexpr Rgbe kGrey25{128, 128, 128, 127};

struct Rgba {
    std::vector<uint8_t> pixels;  // 4 bytes a pixel
    uint32_t width = 0, height = 0;
};

// Reads a PNG with libpng's own simplified reader, independently of the project's reader.
Rgba readPng(const std::string& path) {
    Rgba out;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return Rgba{};
    out.width = image.width;
    out.height = image.height;
    return out;
}

class ToolRun : public ::testing::Test {
protected:
    void put(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(testsupport::writeFile(dir.file(name), bytes));
    }
    TempDir dir;
};

const char* const kUsage =
    "Blends all images matching a given filespec into a single image.\n"
    "tarvolux 1.0: averages renders and exposure series into one displayable image.\n"
    "\n"
    "Usage:\n"
    "  tarvolux <option> <option> ...\n"
    "\n"
    "Options:\n"
    "  -filespec=\"<filespec>\" The filespec of the input files.\n"
    "  -outfile=\"<outfile>\" The output image file.\n"
    "  -gamma=<gamma> Correct the output image for this gamma (e.g. 2.2)\n"
    "  -brightness=<brightness> Adjust the brightness of the output image\n"
    "  -BGR Swap the red and blue components of the output image.\n"
    "\n"
    "Examples:\n"
    "  tarvolux -filespec=\"*.hdr\" -outfile=\"out.png\" -gamma=1.8 -brightness=0.5\n"
    "\n";

TEST_F(ToolRun, CommandLineFailures) {
    put("a.hdr", flatHdr(1, 1, kGrey25));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"no argument prints the usage", {}, 254, kUsage, ""},
        {"bare option at the end", {"-filespec=*.hdr", "-BGR"}, 254, "Error parsing command line.\n", ""},
        {"word without a dash", {"filespec=*.hdr"}, 254, "Error parsing command line.\n", ""},
        {"-BGR swallows the next option",
         {"-filespec=*.hdr", "-BGR", "-outfile=out.png"}, 254, "No output file specified", ""},
        {"no input named", {"-outfile=out.png"}, 254, "No input files specified.\n", ""},
        {"input checked before output", {"-gamma=2"}, 254, "No input files specified.\n", ""},
        {"no output named", {"-filespec=*.hdr"}, 254, "No output file specified", ""},
        {"nothing matches", {"-filespec=*.png", "-outfile=out.png"}, 255, "", "No files match *.png\n"},
        {"directory missing", {"-filespec=nowhere/*.hdr", "-outfile=out.png"}, 255, "",
         "No files match nowhere/*.hdr\n"},
        {"empty name part", {"-filespec=sub/", "-outfile=out.png"}, 255, "", "Invalid filename specification.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run(c.args, dir.path());
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_FALSE(testsupport::fileExists(dir.file("out.png")));
    }
}

TEST_F(ToolRun, AveragesInEnumerationOrderAndReportsEachFile) {
    put("b.hdr", flatHdr(2, 1, kThreeQuarterRed));
    put("a.hdr", flatHdr(2, 1, kQuarterRed));
    const ProcessResult r = run({"-filespec=" + dir.path() + "/*.hdr", "-outfile=" + dir.file("avg.png")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(dir.file("a.hdr") + ": 2 x 1\n" + dir.file("b.hdr") + ": 2 x 1\n", r.out);
    const Rgba png = readPng(dir.file("avg.png"));
    ASSERT_EQ(2u, png.width);
    ASSERT_EQ(1u, png.height);
    // (0.25 + 0.75) / 2 = 0.5, x 255 = 127.5, truncated.
    EXPECT_EQ((std::vector<uint8_t>{127, 0, 0, 255, 127, 0, 0, 255}), png.pixels);
}

TEST_F(ToolRun, GammaBrightnessAndRedBlueExchange) {
    put("a.hdr", flatHdr(1, 1, kQuarterRed));
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::array<uint8_t, 4> pixel;
    };
    const Case cases[] = {
        {"plain", {}, {63, 0, 0, 255}},
        {"gamma 2 turns 0.25 into 0.5: 127, not 128", {"-gamma=2"}, {127, 0, 0, 255}},
        {"brightness leaves alpha alone", {"-brightness=2"}, {127, 0, 0, 255}},
        {"brightness with a trailing letter still scans", {"-brightness=2x"}, {127, 0, 0, 255}},
        {"gamma that is no number keeps 1", {"-gamma=abc"}, {63, 0, 0, 255}},
        {"-BGR=1 moves red to blue", {"-BGR=1"}, {0, 0, 63, 255}},
        {"-bgr=0 also switches it on", {"-bgr=0"}, {0, 0, 63, 255}},
        {"names ignore case, first occurrence counts", {"-GAMMA=2", "-gamma=1"}, {127, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-FileSpec=" + dir.file("*.hdr"), "-outfile=" + dir.file("o.png")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = run(args);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        const Rgba png = readPng(dir.file("o.png"));
        ASSERT_EQ(4u, png.pixels.size());
        EXPECT_EQ(std::vector<uint8_t>(c.pixel.begin(), c.pixel.end()), png.pixels);
    }
}

TEST_F(ToolRun, FailedAndMismatchedInputsAreNotCounted) {
    put("a.hdr", flatHdr(2, 2, kQuarterRed));
    put("b.hdr", std::vector<uint8_t>{'#', '?', 'R', '\n'});  // header never ends
    put("c.hdr", flatHdr(3, 2, kThreeQuarterRed));           // another size
    put("d.hdr", flatHdr(2, 2, kThreeQuarterRed));
    ASSERT_EQ(0, mkdir(dir.file("e.hdr").c_str(), 0755));  // a directory matches too
    const ProcessResult r = run({"-filespec=*.hdr", "-outfile=out.png"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(
        "a.hdr: 2 x 2\n"
        "b.hdr: error loading\n"
        "c.hdr: 3 x 2 (size differs from 2 x 2, skipped)\n"
        "d.hdr: 2 x 2\n"
        "e.hdr: error loading\n",
        r.out);
    const Rgba png = readPng(dir.file("out.png"));
    ASSERT_EQ(16u, png.pixels.size());
    EXPECT_EQ(127, png.pixels[0]);  // averaged over the two that loaded
}

TEST_F(ToolRun, NothingLoadedWritesNothingAndFails) {
    put("a.hdr", std::vector<uint8_t>{'x'});
    const ProcessResult r = run({"-filespec=*.hdr", "-outfile=out.png"}, dir.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("a.hdr: error loading\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("no output file written"));
    EXPECT_FALSE(testsupport::fileExists(dir.file("out.png")));
}

TEST_F(ToolRun, OutputThatCannotBeWrittenFails) {
    put("a.hdr", flatHdr(1, 1, kGrey25));
    for (const char* out : {"missing/out.png", "out.exr", "out.jpeg"}) {
        SCOPED_TRACE(out);
        const ProcessResult r = run({"-filespec=*.hdr", std::string("-outfile=") + out}, dir.path());
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("a.hdr: 1 x 1\nError writing output file.\n", r.out);
    }
}

TEST_F(ToolRun, PathsWithBlanksSurviveTheShellSplit) {
    ASSERT_EQ(0, mkdir(dir.file("my renders").c_str(), 0755));
    put("my renders/a b.hdr", flatHdr(1, 1, kGrey25));
    const ProcessResult r =
        run({"-filespec=my renders/*.hdr", "-outfile", "my out.png", "-gamma", "2"}, dir.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("my renders/a b.hdr: 1 x 1\n", r.out);
    EXPECT_EQ((std::vector<uint8_t>{127, 127, 127, 255}), readPng(dir.file("my out.png")).pixels);
}

TEST_F(ToolRun, DecodingAheadChangesNothing) {
    // Many inputs of varied values, one broken and one of another size in the middle.
    for (int i = 0; i < 9; ++i) {
        const uint8_t m = uint8_t(130 + 13 * i);
        std::vector<uint8_t> bytes = flatHdr(5, 3, Rgbe{m, uint8_t(255 - m), uint8_t(m / 2 + 20), uint8_t(126 + i % 4)});
        put("in" + std::to_string(i) + ".hdr", bytes);
    }
    put("in4.hdr", std::vector<uint8_t>{'#'});
    put("in6.hdr", flatHdr(4, 4, kGrey25));
    std::vector<uint8_t> firstPng;
    std::string firstOut;
    for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(threads);
        const std::string out = std::string("t") + threads + ".png";
        const ProcessResult r =
            run({"-filespec=*.hdr", "-outfile=" + out, "-gamma=2.2", std::string("-threads=") + threads}, dir.path());
        ASSERT_EQ(0, r.status);
        const std::vector<uint8_t> png = testsupport::readFile(dir.file(out));
        if (firstPng.empty()) {
            firstPng = png;
            firstOut = r.out;
            EXPECT_NE(std::string::npos, firstOut.find("in4.hdr: error loading\n"));
        } else {
            // Written on several threads, the PNG holds the same pixels in other deflate bytes.
            testsupport::DecodedPng first, other;
            ASSERT_TRUE(testsupport::decodePngWithLibpng(firstPng, &first));
            ASSERT_TRUE(testsupport::decodePngWithLibpng(png, &other));
            EXPECT_TRUE(first.samples == other.samples);
            EXPECT_EQ(firstOut, r.out);
        }
    }
}

}  // namespace
