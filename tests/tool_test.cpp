// The tarvolux program end to end: command lines, messages, exit statuses and output pixels.
#include <gtest/gtest.h>
#include <png.h>
#if !defined(_WIN32)
#include <unistd.h>  // symlink
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dispatch/load.h"
#include "formats/radiance.h"
#include "image/image.h"
#include "support/files.h"
#include "support/jpeg_fixtures.h"
#include "support/png_fixtures.h"
#include "support/rgbe_encode.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

// The program under test is started as a separate process from the path in TARVOLUX_TOOL, so the
// tests judge it by its exit status, its two streams and the files it leaves behind.
const std::string kTool = TARVOLUX_TOOL;

// Runs the tool and waits for its status, stdout and stderr. Tests that pass dir.path() as cwd can
// use bare relative names, and expect the same bare names back in the tool's messages. Tests that
// leave cwd out name their files by full path.
ProcessResult run(const std::vector<std::string>& args, const std::string& cwd = "") {
    return testsupport::runProcess(kTool, args, cwd);
}

using Rgbe = std::array<uint8_t, 4>;

// A flat Radiance file of width x height pixels, all the same.
std::vector<uint8_t> flatHdr(int width, int height, Rgbe pixel) {
    // The blank line ends the header, and the resolution line after it gives the height before the
    // width. A 2 x 1 picture thus gets "-Y 1 +X 2".
    const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                               std::to_string(width) + "\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    // Pixels are stored flat, four bytes each, without run-length encoding. That holds as long as
    // no pixel looks like a run marker; the first bytes used here are 128 and up, so none starts
    // with the 2, 2 of an encoded scanline.
    for (int i = 0; i < width * height; ++i) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    return bytes;
}

// RGBE values chosen to be exact: 128 x 2^(127-136) = 0.25, 192 x 2^(128-136) = 0.75.
constexpr Rgbe kQuarterRed{128, 0, 0, 127};
// Averaged with kQuarterRed this gives exactly 0.5, which is written to an 8-bit file as 127. Many
// tests use the pair to tell an average of both (127) from the first alone (63) or the second
// alone (191).
constexpr Rgbe kThreeQuarterRed{192, 0, 0, 128};
// All three channels hold 0.25, so that tests which care about sizes or messages and not about
// colour have a valid picture to read.
constexpr Rgbe kGrey25{128, 128, 128, 127};

// An empty pixels vector with zero sizes stands for a file that could not be read. Callers check
// the size of the vector before they index into it.
struct Rgba {
    std::vector<uint8_t> pixels;  // 4 bytes a pixel
    uint32_t width = 0, height = 0;
};

// Reads a PNG with libpng's own simplified reader, independently of the project's reader.
Rgba readPng(const std::string& path) {
    Rgba out;
    png_image image;
    // The simplified libpng interface requires the control structure to be zeroed and its version
    // set before the first call; otherwise the begin call refuses it.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    // Whatever the file holds is converted to 8-bit RGBA, so a file without alpha reads back with
    // alpha 255. The buffer size macro depends on this format and must come after it is set.
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // By now out.pixels has its full size, so a failed decode returns a fresh empty Rgba instead
    // of a zero-filled picture that could pass for black pixels.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return Rgba{};
    out.width = image.width;
    out.height = image.height;
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own TempDir
// and its wildcards match just the files that it put there itself.
class ToolRun : public ::testing::Test {
protected:
    // ASSERT_TRUE returns from put alone when it fails: the test is marked as failed but its body
    // carries on. Writing to an existing name replaces the file, which DecodingAheadChangesNothing
    // relies on.
    void put(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(testsupport::writeFile(dir.file(name), bytes));
    }
    TempDir dir;
};

// Compared byte for byte with stdout when the tool gets no arguments, so the empty line at the end
// counts too. This text goes with status 254, while --help prints a longer one with status 0.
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

#if defined(_WIN32)
const char* const kEmptyNamePart = "No files match sub/\n";
#else
const char* const kEmptyNamePart = "Invalid filename specification.\n";
#endif

// Pins how failures are split up. Status 254 means that the command line is at fault, with a short
// line on stdout and often a detailed one on stderr. Status 255 means that the command line was
// understood but the inputs could not be listed, with nothing on stdout. Status 1, in later tests,
// is for runs that fail after that.
TEST_F(ToolRun, CommandLineFailures) {
    // These two files exist so that *.hdr would find inputs. A case that uses it must therefore
    // fail because of its options and not for want of files.
    put("a.hdr", flatHdr(1, 1, kGrey25));
    put("b.hdr", flatHdr(1, 1, kGrey25));
    const std::string kQuoteIt =
        " is not an option: if the shell expanded a wildcard, quote it: -filespec=\"renders/*.hdr\"\n";
    // The value is 8 + 280 + 6 = 294 characters long, the count the message has to report. Here
    // the value is a word of its own after -filespec, whereas the 256-character case passes it
    // after the equals sign; both meet the limit of 255.
    const std::string deepPath = "renders/" + std::string(280, 'd') + "/*.hdr";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // The expected texts also fix how words are paired. A bare option takes the next word as its
    // value, even one that starts with a dash: "-BGR -outfile=out.png" leaves no output name.
    // After "-filespec=" with nothing behind it, the next word "a.hdr" draws no complaint, and the
    // error is about the -BGR at the end.
    const Case cases[] = {
        {"no argument prints the usage", {}, 254, kUsage, ""},
        {"a help request among options",
         {"-filespec=*.hdr", "--help"},
         254,
         "Error parsing command line.\n",
         "--help stands alone: tarvolux --help\n"},
        {"both -filespec and -filelist",
         {"-filelist=passes.txt", "-outfile=out.png", "-FileSpec=*.hdr"},
         254,
         "Error parsing command line.\n",
         "-filespec and -filelist both name the inputs: give one, a wildcard or a file that lists them\n"},
        {"-filelist without a value",
         {"-outfile=out.png", "-filelist"},
         254,
         "Error parsing command line.\n",
         "-filelist needs a value: -filelist=passes.txt\n"},
        {"bare option at the end",
         {"-filespec=*.hdr", "-BGR"},
         254,
         "Error parsing command line.\n",
         "-BGR needs a value: -BGR=1\n"},
        {"bare option with its dashes",
         {"-filespec=*.hdr", "--Gamma"},
         254,
         "Error parsing command line.\n",
         "--Gamma needs a value: --Gamma=2.2\n"},
        {"value of 256 characters",
         {"-filespec=" + std::string(256, 'v'), "-outfile=out.png"},
         254,
         "Error parsing command line.\n",
         "-filespec: the value has 256 characters; the limit is 255\n"},
        {"a deep path",
         {"-outfile=out.png", "-filespec", deepPath},
         254,
         "Error parsing command line.\n",
         "-filespec: the value has 294 characters; the limit is 255\n"},
        {"quote never closed",
         {"-outfile=\"out.png", "-filespec=*.hdr"},
         254,
         "Error parsing command line.\n",
         "-outfile: the quote before the value is never closed\n"},
        {"word without a dash",
         {"filespec=*.hdr"},
         254,
         "Error parsing command line.\n",
         "filespec=*.hdr" + kQuoteIt},
        {"wildcard expanded by the shell",
         {"-filespec", "a.hdr", "b.hdr", "-outfile=out.png"},
         254,
         "Error parsing command line.\n",
         "b.hdr" + kQuoteIt},
        {"value after -name= is no stray word",
         {"-filespec=", "a.hdr", "-BGR"},
         254,
         "Error parsing command line.\n",
         "-BGR needs a value: -BGR=1\n"},
        {"-BGR swallows the next option",
         {"-filespec=*.hdr", "-BGR", "-outfile=out.png"},
         254,
         "No output file specified",
         ""},
        {"no input named", {"-outfile=out.png"}, 254, "No input files specified.\n", ""},
        {"an empty file list names none",
         {"-outfile=out.png", "-filelist="},
         254,
         "No input files specified.\n",
         ""},
        {"input checked before output", {"-gamma=2"}, 254, "No input files specified.\n", ""},
        {"no output named", {"-filespec=*.hdr"}, 254, "No output file specified", ""},
        {"nothing matches", {"-filespec=*.png", "-outfile=out.png"}, 255, "", "No files match *.png\n"},
        {"directory missing",
         {"-filespec=nowhere/*.hdr", "-outfile=out.png"},
         255,
         "",
         "No files match nowhere/*.hdr\n"},
        // _findfirst finds nothing for an empty name part; the POSIX enumeration refuses it.
        {"empty name part", {"-filespec=sub/", "-outfile=out.png"}, 255, "", kEmptyNamePart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run(c.args, dir.path());
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        // Whichever way the command line fails, no output may be left behind. This also keeps the
        // cases independent of one another, as they share one directory.
        EXPECT_FALSE(testsupport::fileExists(dir.file("out.png")));
    }
}

// The option list here is kept by hand: a new option that the help should explain has to be added
// to it. The three other spellings of the help request must print exactly the same text as --help.
TEST_F(ToolRun, HelpNamesEveryOptionAndVersionNamesTheLibraries) {
    const ProcessResult help = run({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ("", help.err);
    for (const char* option : {"-filespec=", "-filelist=", "-outfile=", "-gamma=", "-brightness=", "-BGR=",
                               "-threads=", "-reject=", "-weighted=", "-layer=", "-depth=", "-quiet="}) {
        SCOPED_TRACE(option);
        // Each at the start of its own line, with its values, and a default where it has one.
        const size_t at = help.out.find(std::string("\n  ") + option);
        // ASSERT, not EXPECT, because the position is used below to cut out the option's
        // paragraph, and substr throws when it starts at npos.
        ASSERT_NE(std::string::npos, at);
        if (std::string(option) != "-filespec=" && std::string(option) != "-filelist=" &&
            std::string(option) != "-outfile=") {
            // The search starts one past the newline at which this option was found, or it would
            // find the same option again. For the last option next is npos; next - at is then
            // still huge, and substr stops at the end of the text.
            const size_t next = help.out.find("\n  -", at + 1);
            EXPECT_NE(std::string::npos, help.out.substr(at, next - at).find("default")) << "no default";
        }
    }
    for (const char* word : {"-h", "-help", "/?"}) {
        SCOPED_TRACE(word);
        const ProcessResult r = run({word});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(help.out, r.out);
    }

    const ProcessResult version = run({"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("", version.err);
    // Comparing the position with 0 means that the output has to begin with this text. The libpng
    // version comes from the header this test is compiled with, so the tool and the test must be
    // built against the same libpng.
    EXPECT_EQ(0u, version.out.find("tarvolux 1.0\nBuilt with libpng " PNG_LIBPNG_VER_STRING ", libjpeg"))
        << version.out;
    // Just the major versions are fixed here, so minor updates of these libraries do not break the
    // test.
    for (const char* library : {", OpenEXR 3.", ", libdeflate 1.", ", libtiff 4."})
        EXPECT_NE(std::string::npos, version.out.find(library)) << version.out;
}

#if !defined(_WIN32)
TEST_F(ToolRun, EnumerationFailuresGiveTheSystemsReason) {
    // The link points to its own name, so resolving it never ends and the system gives up with
    // ELOOP. The message must carry the system's text for that error rather than claim that no
    // files match.
    ASSERT_EQ(0, symlink("loop", dir.file("loop").c_str()));
    const ProcessResult r = run({"-filespec=loop/*.hdr", "-outfile=out.png"}, dir.path());
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Cannot list loop/*.hdr: Too many levels of symbolic links\n", r.err);
}
#endif

// b.hdr is written before a.hdr, so that a listing in order of creation would show in the output:
// the expected lines are sorted by name.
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

// Every case starts from red 0.25, and the result is truncated rather than rounded. Unchanged it
// gives 0.25 x 255 = 63.75, so 63; gamma 2 gives 0.25^(1/2) = 0.5, so 127; brightness 0.5 gives
// 0.125 x 255 = 31.875, so 31.
TEST_F(ToolRun, GammaBrightnessAndRedBlueExchange) {
    put("a.hdr", flatHdr(1, 1, kQuarterRed));
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::array<uint8_t, 4> pixel;
    };
    // Option names ignore case and the first occurrence wins: "-GAMMA=2" followed by "-gamma=1"
    // gives 127, where a gamma of 1 would give 63. For -BGR the presence of a value is what
    // counts, so "-bgr=0" swaps the channels as well.
    const Case cases[] = {
        {"plain", {}, {63, 0, 0, 255}},
        {"gamma 2 turns 0.25 into 0.5: 127, not 128", {"-gamma=2"}, {127, 0, 0, 255}},
        // Below 1, so that alpha times brightness would show (127 instead of 255).
        {"brightness below 1 leaves alpha alone", {"-brightness=0.5"}, {31, 0, 0, 255}},
        {"brightness above 1 leaves alpha alone", {"-brightness=2"}, {127, 0, 0, 255}},
        {"brightness with a trailing letter still scans", {"-brightness=2x"}, {127, 0, 0, 255}},
        {"gamma that is no number keeps 1", {"-gamma=abc"}, {63, 0, 0, 255}},
        {"-BGR=1 moves red to blue", {"-BGR=1"}, {0, 0, 63, 255}},
        {"-bgr=0 also switches it on", {"-bgr=0"}, {0, 0, 63, 255}},
        {"names ignore case, first occurrence counts", {"-GAMMA=2", "-gamma=1"}, {127, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse one output name, and each run replaces the file of the run before. The
        // status is asserted before the file is read, so a failed run cannot be judged by an older
        // picture.
        std::vector<std::string> args{"-FileSpec=" + dir.file("*.hdr"), "-outfile=" + dir.file("o.png")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = run(args);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        const Rgba png = readPng(dir.file("o.png"));
        // Four bytes are one RGBA pixel. An unreadable PNG gives an empty vector and stops the
        // test here.
        ASSERT_EQ(4u, png.pixels.size());
        EXPECT_EQ(std::vector<uint8_t>(c.pixel.begin(), c.pixel.end()), png.pixels);
    }
}

// A questionable option is reported on stderr but does not stop the run: the status stays 0, the
// progress line stays the same, and the red value shows which setting was really used.
TEST_F(ToolRun, WarnsAboutUnknownOptionsAndUnreadableValues) {
    put("a.hdr", flatHdr(1, 1, kQuarterRed));
    // Follows the name of an unknown option in the warning. The list of options is part of the
    // compared text, so adding or renaming an option in the tool means changing it here.
    const std::string kOptions =
        " is not an option (ignored); the options are -filespec, -filelist, -outfile, -gamma, -brightness, -BGR, "
        "-threads, -reject, -weighted, -layer, -depth, -quiet, -view, -display, -look and -ocio\n";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string err;
        // Starts from 0.25, so 63 means that the value was ignored and 127 that it was read as 2.
        uint8_t red;  // the run goes on as without the warning
    };
    // Values that make no sense are warned about but still applied, and the red value shows it:
    // gamma 0 raises 0.25 to an infinite power and gives 0, gamma -2 gives 0.25^(-1/2) = 2, which
    // is clipped to 255, and brightness -1 gives a negative value clipped to 0. In the first case
    // gamma 2.2 gives 0.25^(1/2.2), about 0.5325, so 135; the later "-gamma=x" is silent because
    // the first occurrence is the one that counts.
    const Case cases[] = {
        {"proper values say nothing",
         {"-gamma=2.2", "-brightness=1", "-threads=3", "-weighted=1", "-gamma=x"},
         "",
         135},
        {"reject not a number",
         {"-reject=many"},
         "Warning: -reject=many is not a number of standard deviations above 0; no sample is left out "
         "(-reject=5 is the usual)\n",
         63},
        {"reject 0",
         {"-reject=0"},
         "Warning: -reject=0 is not a number of standard deviations above 0; "
         "no sample is left out (-reject=5 is the usual)\n",
         63},
        {"reject read in part",
         {"-reject=3x"},
         "Warning: -reject=3x is read as 3\nCapped 0 of 1 samples (0.00 %) as fireflies and spread their light "
         "above the cap over the pixels around them\n",
         63},
        {"weighted 0 is on",
         {"-weighted=0"},
         "Warning: -weighted=0 switches weighting on, as any value does; leave the option out to count every "
         "input once\n",
         63},
        {"misspelt name", {"-gama=2.2"}, "Warning: -gama" + kOptions, 63},
        {"each unknown name once",
         {"-Gama=1", "-gama=2", "-x=1"},
         "Warning: -Gama" + kOptions + "Warning: -x" + kOptions,
         63},
        {"comma read as the end", {"-gamma=2,2"}, "Warning: -gamma=2,2 is read as 2\n", 127},
        {"no number", {"-gamma=abc"}, "Warning: -gamma=abc is not a number; gamma stays 1\n", 63},
        {"gamma 0",
         {"-gamma=0"},
         "Warning: -gamma=0 makes no sense: gamma is a positive number, 2.2 for most screens\n",
         0},
        {"negative gamma",
         {"-GAMMA=-2"},
         "Warning: -GAMMA=-2 makes no sense: gamma is a positive number, 2.2 for most screens\n",
         255},
        {"gamma not a number",
         {"-gamma=nan"},
         "Warning: -gamma=nan makes no sense: gamma is a positive number, 2.2 for most screens\n",
         0},
        {"brightness with a letter", {"-brightness=2x"}, "Warning: -brightness=2x is read as 2\n", 127},
        {"negative brightness",
         {"-brightness=-1"},
         "Warning: -brightness=-1 makes no sense: brightness is a factor of 0 or more\n",
         0},
        {"threads 0",
         {"-threads=0"},
         "Warning: -threads=0 is not a positive count; the default is used\n",
         63},
        {"threads over 16", {"-threads=64"}, "Warning: -threads=64: at most 16 threads are used\n", 63},
        {"depth 12", {"-depth=12"}, "Warning: -depth=12 is not 8 or 16; 8 bits a sample are written\n", 63},
        {"depth 8 says nothing", {"-depth=8", "-layer=x"}, "", 63},
        {"empty layer",
         {"-layer="},
         "Warning: -layer= names no layer; each input's own rule chooses one\n",
         63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-filespec=a.hdr", "-outfile=o.png"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = run(args, dir.path());
        ASSERT_EQ(0, r.status) << r.out << r.err;
        // The warnings must stay out of stdout, so that the progress lines are the same whatever
        // the options are.
        EXPECT_EQ("a.hdr: 1 x 1\n", r.out);
        EXPECT_EQ(c.err, r.err);
        const Rgba png = readPng(dir.file("o.png"));
        ASSERT_EQ(4u, png.pixels.size());
        EXPECT_EQ(c.red, png.pixels[0]);
    }
}

// The name holds a blank and arrives with quote characters inside the argument. The file must
// appear under the name without them.
TEST_F(ToolRun, OutputNameInItsOwnQuotes) {
    put("a.hdr", flatHdr(1, 1, kGrey25));
    // As from tarvolux '-outfile="q out.png"': the quotes reach the program.
    const ProcessResult r = run({"-filespec=a.hdr", "-outfile=\"q out.png\""}, dir.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(testsupport::fileExists(dir.file("q out.png")));
}

// An input that fails to load or has another size must be left out of both the sum and the
// divisor. With a.hdr at 0.25 and d.hdr at 0.75 the average is 0.5, so 127; dividing by five files
// instead of two would give 51.
TEST_F(ToolRun, FailedAndMismatchedInputsAreNotCounted) {
    put("a.hdr", flatHdr(2, 2, kQuarterRed));
    put("b.hdr", std::vector<uint8_t>{'#', '?', 'R', '\n'});  // header never ends
    put("c.hdr", flatHdr(3, 2, kThreeQuarterRed));            // another size
    put("d.hdr", flatHdr(2, 2, kThreeQuarterRed));
    // The wildcard matches by name, so the folder is listed as an input and has to be reported
    // like a file that cannot be loaded.
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("e.hdr")));  // a directory matches too
    const ProcessResult r = run({"-filespec=*.hdr", "-outfile=out.png"}, dir.path());
    // Some inputs failed, yet the status is 0: an output was written from those that did load.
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

// With no input loaded there is nothing to average. The status is then 1, unlike the 255 of a
// wildcard that matches nothing, because the file was found and listed here.
TEST_F(ToolRun, NothingLoadedWritesNothingAndFails) {
    put("a.hdr", std::vector<uint8_t>{'x'});
    const ProcessResult r = run({"-filespec=*.hdr", "-outfile=out.png"}, dir.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("a.hdr: error loading\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("no output file written"));
    EXPECT_FALSE(testsupport::fileExists(dir.file("out.png")));
}

TEST_F(ToolRun, TellsWhenNotEveryInputWasAveraged) {
    // A small odd pass sorts first; the real passes are skipped for their size.
    put("a.hdr", flatHdr(2, 2, kGrey25));
    put("b.hdr", flatHdr(4, 3, kGrey25));
    put("c.hdr", std::vector<uint8_t>{'#'});
    put("d.hdr", flatHdr(4, 3, kGrey25));
    put("e.hdr", flatHdr(5, 5, kGrey25));
    put("f.hdr", flatHdr(2, 2, kGrey25));
    // Two of them in folders of their own (Windows has no [...] to pick them).
    for (const char* folder : {"ab", "af"}) {
        ASSERT_TRUE(testsupport::makeDirectory(dir.file(folder)));
        for (const char* name : {"a.hdr", "b.hdr", "f.hdr"}) {
            // The letters of the folder's name choose its files: "ab" receives a.hdr and b.hdr,
            // "af" receives a.hdr and f.hdr. The first pair differs in size, the second does not.
            if (!std::strchr(folder, name[0])) continue;
            ASSERT_TRUE(testsupport::writeFile(dir.file(std::string(folder) + "/" + name),
                                               testsupport::readFile(dir.file(name))));
        }
    }
    // Run on one thread and on two, as the summary and its order must not depend on which file is
    // decoded first.
    for (const char* threads : {"-threads=1", "-threads=2"}) {
        SCOPED_TRACE(threads);
        ProcessResult r = run({"-filespec=*.hdr", "-outfile=out.png", threads}, dir.path());
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(
            "c.hdr: RGBE read error: file ends too early\n"
            "Averaged 2 of 6 inputs: 1 could not be loaded; 3 differ in size from the first image, 2 x 2 "
            "(4 x 3, 5 x 5).\n",
            r.err);

        // With one odd file the sentence turns to the singular, "1 differs". When every input was
        // averaged, as in af, there is no summary at all.
        r = run({"-filespec=ab/*.hdr", "-outfile=out.png", threads}, dir.path());
        EXPECT_EQ("Averaged 1 of 2 inputs: 1 differs in size from the first image, 2 x 2 (4 x 3).\n", r.err);
        r = run({"-filespec=af/*.hdr", "-outfile=out.png", threads}, dir.path());
        EXPECT_EQ("", r.err) << "said although every input was averaged";
    }
}

TEST_F(ToolRun, OutputAmongTheInputsIsNotAveragedIn) {
    put("a.hdr", flatHdr(2, 1, kQuarterRed));
    put("b.hdr", flatHdr(2, 1, kThreeQuarterRed));
    // On this first run avg.hdr does not exist yet, so the wildcard finds a.hdr and b.hdr alone.
    // The result is the reference that the later runs must reproduce.
    ASSERT_EQ(0, run({"-filespec=*.hdr", "-outfile=avg.hdr"}, dir.path()).status);
    // The whole file is kept, header included, and that matters: 0.25, 0.5 and 0.75 average to 0.5
    // just as 0.25 and 0.75 do, so reading the old output back in would leave the pixels alone.
    // The weight recorded in the header would turn from 2 to 3.
    const std::vector<uint8_t> first = testsupport::readFile(dir.file("avg.hdr"));
    std::string lines =
        "a.hdr: 2 x 1\n"
        "avg.hdr: (the output file, not read)\n"
        "b.hdr: 2 x 1\n";
    // The same file under other names is the output too.
    std::error_code error;
    lines += "hard.hdr: (the output file, not read)\n";
    // Windows lets only privileged users make symbolic links.
    std::filesystem::create_symlink("avg.hdr", dir.file("soft.hdr"), error);
    // The error code still belongs to create_symlink at this point; create_hard_link below
    // overwrites it. The line for soft.hdr is expected only where the link could be made, and it
    // sorts after hard.hdr.
    if (!error) lines += "soft.hdr: (the output file, not read)\n";
    for (const char* threads : {"-threads=1", "-threads=3"}) {
        SCOPED_TRACE(threads);
        // Made again each time: the new output replaces the name avg.hdr, and the other name
        // keeps the file it had.
        std::filesystem::remove(dir.file("hard.hdr"));
        std::filesystem::create_hard_link(dir.file("avg.hdr"), dir.file("hard.hdr"), error);
        ASSERT_FALSE(error) << error.message();
        // Another spelling of the output's path.
        const ProcessResult r = run({"-filespec=*.hdr", "-outfile=./avg.hdr", threads}, dir.path());
        // The output is spelled ./avg.hdr while the wildcard yields avg.hdr, so comparing the two
        // names as text would not recognise them as one file.
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(lines, r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(first, testsupport::readFile(dir.file("avg.hdr")));
    }
}

// stdout and stderr go into one stream here, because the point is the order between them: what a
// decoder says about a file must come right after that file's progress line, also when several
// files are decoded at once.
TEST_F(ToolRun, ReaderMessagesFollowTheirFilesLine) {
    const int w = 16, h = 8;
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("in")));
    // An encoded scanline cut short in its first packet, and a header that never ends: both an
    // early end of the file.
    std::vector<uint8_t> cut = flatHdr(8, 1, kGrey25);
    // Takes off the 8 x 4 = 32 bytes of flat pixels and leaves the header alone. The bytes added
    // next are the marker 2, 2, 0, 8 for a scanline of 8 pixels and a packet that announces 8
    // literal bytes, of which 7 follow.
    cut.resize(cut.size() - 32);
    for (uint8_t b : {2, 2, 0, 8, 8, 1, 2, 3, 4, 5, 6, 7}) cut.push_back(b);
    put("in/a.hdr", cut);
    put("in/b.hdr", std::vector<uint8_t>{'#', '?', 'R', '\n'});
    testsupport::PngImage image;
    image.layout = testsupport::PngLayout{uint32_t(w), uint32_t(h), testsupport::kPngRgb, 8, false};
    image.samples = testsupport::pngPattern(image.layout);
    std::vector<uint8_t> png = testsupport::encodePng(image);
    png.resize(png.size() / 2);
    put("in/c.png", png);
    testsupport::JpegSettings settings;
    // The JPEG has the same size as e.hdr. A shortened JPEG still loads, with a message, so these
    // two are the "2 of 5" that are averaged; any other size would turn one of them into a skipped
    // input.
    settings.width = w;
    settings.height = h;
    put("in/d.jpg",
        testsupport::truncateJpeg(testsupport::makeJpeg(settings, testsupport::jpegPattern(w, h, 3))));
    put("in/e.hdr", flatHdr(w, h, kGrey25));

    for (const char* threads : {"-threads=1", "-threads=2", "-threads=4"}) {
        SCOPED_TRACE(threads);
        // Both streams into one, as a terminal shows them.
        const ProcessResult r = testsupport::runProcessOneStream(
            kTool, {"-filespec=in/*", "-outfile=out.png", threads}, dir.path());
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(
            "in/a.hdr: error loading\n"
            "in/a.hdr: RGBE read error: file ends too early\n"
            "in/b.hdr: error loading\n"
            "in/b.hdr: RGBE read error: file ends too early\n"
            "in/c.png: error loading\n"
            "in/c.png: libpng error: file ends too early\n"
            "in/d.jpg: 16 x 8\n"
            "in/d.jpg: Premature end of JPEG file\n"
            "in/e.hdr: 16 x 8\n"
            "Averaged 2 of 5 inputs: 3 could not be loaded.\n",
            r.out);
    }
}

// The output name is checked first, so that a long run is not spent on a result that cannot be
// saved. That stdout holds just the error line, without one for a.hdr, is the sign that no input
// was processed.
TEST_F(ToolRun, OutputNameRefusedBeforeAnyInputIsRead) {
    put("a.hdr", flatHdr(1, 1, kGrey25));
    // A plain file used as a folder in "file/out.hdr", which gives the system's "Not a directory"
    // rather than "No such file or directory".
    put("file", std::vector<uint8_t>{'x'});
    const std::string kExtensions =
        ": the output name must end in .png, .bmp, .tga, .jpg, .hdr, .exr or .tif";
    struct Case {
        const char* outfile;
        std::string err;
    };
    // The extension test ignores the case of .jpeg for its hint, and the message repeats the name
    // as it was typed. The last two cases have good extensions and fail on the folder instead.
    const Case cases[] = {
        {"out.jpeg", "out.jpeg" + kExtensions + " (.jpeg is not recognised; use .jpg)\n"},
        {"OUT.JPEG", "OUT.JPEG" + kExtensions + " (.jpeg is not recognised; use .jpg)\n"},
        {"out.webp", "out.webp" + kExtensions + "\n"},
        {"out", "out" + kExtensions + "\n"},
        {"missing/out.png", "missing/out.png: cannot write into missing/: No such file or directory\n"},
        {"file/out.hdr", "file/out.hdr: cannot write into file/: Not a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outfile);
        const ProcessResult r = run({"-filespec=*.hdr", std::string("-outfile=") + c.outfile}, dir.path());
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Error writing output file.\n", r.out) << "an input was read";
        EXPECT_EQ(c.err, r.err);
    }
    // Neither refused name may leave an empty file behind.
    EXPECT_FALSE(testsupport::fileExists(dir.file("out.jpeg")));
    EXPECT_FALSE(testsupport::fileExists(dir.file("out")));
}

// The name and its folder pass the earlier checks, and creating the file is what fails. Both a PNG
// and a Radiance name are tried, as they are different output formats.
TEST_F(ToolRun, OutputThatCannotBeCreatedFailsBeforeAnyInputIsRead) {
    put("a.hdr", flatHdr(1, 1, kGrey25));
    for (const char* out : {"taken.png", "taken.hdr"}) {
        SCOPED_TRACE(out);
        ASSERT_TRUE(testsupport::makeDirectory(dir.file(out)));  // a folder where the file should go
        const ProcessResult r = run({"-filespec=a.hdr", std::string("-outfile=") + out}, dir.path());
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Error writing output file.\n", r.out);
        EXPECT_EQ(std::string(out) + ": cannot create: Is a directory\n", r.err);
    }
}

// ---- Radiance output -----------------------------------------------------------------------------

struct FloatPicture {
    // Four floats a pixel, unlike the three a pixel of the pictures the tests build themselves.
    // Code that compares the two has to use different strides.
    std::vector<float> rgba;
    int width = 0, height = 0;
};

// Loads a file through the library's reader.
FloatPicture loadPicture(const std::string& path) {
    FloatPicture out;
    float* pixels = nullptr;
    ImageInfo info{};
    int reason = 0;
    // loadFloatImage returns 0 on success. On failure the caller gets an empty picture of size 0 x
    // 0, which the size checks in the tests then catch.
    if (loadFloatImage(path.c_str(), &pixels, &info, &reason) != 0) return out;
    out.width = info.width;
    out.height = info.height;
    // The width is widened to size_t first, so the whole product is computed in that type and not
    // in int. The pixels are copied into the vector because the buffer itself is released with
    // free right after.
    out.rgba.assign(pixels, pixels + size_t(info.width) * info.height * 4);
    std::free(pixels);
    return out;
}

// A colour as a Radiance file holds it: through RGBE and back.
std::array<float, 3> throughRgbe(float r, float g, float b) {
    // The three channels share one exponent, so small channels lose precision beside a large one.
    // Expected colours have to take the same loss before they can be compared exactly with what a
    // file gives back.
    uint8_t rgbe[4];
    floatToRgbe(r, g, b, rgbe);
    std::array<float, 3> out;
    rgbeToFloat(rgbe, out.data());
    return out;
}

// The largest error RGBE's 8-bit mantissas allow for a pixel (one step of its largest component).
double rgbeStep(const float* rgb) {
    // frexp writes the largest component as m x 2^e with m from 0.5 up to 1, and RGBE keeps m in 8
    // bits, so one unit is 2^(e-8). For 40 = 0.625 x 2^6 that is 2^-2 = 0.25. For a black pixel e
    // is 0 and the step is 1/256.
    int e = 0;
    std::frexp(std::max({rgb[0], rgb[1], rgb[2]}), &e);
    return std::ldexp(1.0, e - 8);
}

// Every pixel of `got` (4 floats each) within RGBE's precision of `want` (3 floats each).
[[maybe_unused]] void expectWithinRgbe(const std::vector<float>& want, const std::vector<float>& got,
                                       int width, size_t gotStride) {
    // Compares pixel counts and not lengths, as want has 3 floats a pixel and got has gotStride.
    // If they differ the function returns here, before the loop could index past the shorter one.
    ASSERT_EQ(want.size() / 3, got.size() / gotStride);
    for (size_t i = 0; i < want.size() / 3; ++i) {
        const double tolerance = rgbeStep(&want[3 * i]);
        for (int c = 0; c < 3; ++c) {
            // The tolerance comes from the pixel's largest channel and is applied to all three,
            // because they share its exponent. The first mismatch is reported with its position
            // and ends the comparison, so a wrong picture does not flood the log.
            if (std::fabs(double(want[3 * i + c]) - got[gotStride * i + c]) > tolerance) {
                ADD_FAILURE() << "pixel (" << i % size_t(width) << ", " << i / size_t(width) << ") channel "
                              << c << ": expected " << want[3 * i + c] << ", got " << got[gotStride * i + c];
                return;
            }
        }
    }
}

TEST_F(ToolRun, HdrOutputKeepsTheLinearAverage) {
    // 9 pixels a row, so that scanlines are run-length encoded. Red 40 and 24 average to 32:
    // above 1, kept.
    const int w = 9, h = 2;
    // Each value is a whole number of RGBE units, so nothing is lost on the way in. Beside red 40
    // a unit is 0.25, so green 0.25 is 1 unit; beside red 24 it is 0.125, so 0.75 is 6 units and
    // blue 1 is 8. The averages are 32, 0.5 and 0.5.
    std::vector<float> a, b;
    for (int i = 0; i < w * h; ++i) {
        a.insert(a.end(), {40.0f, 0.25f, 0.0f});
        b.insert(b.end(), {24.0f, 0.75f, 1.0f});
    }
    put("a.hdr", testsupport::encodeHdrRle(a.data(), w, h));
    put("b.hdr", testsupport::encodeHdrRle(b.data(), w, h));
    // The result goes into a folder of its own. Next to the inputs it would match *.hdr from the
    // second case on and add a line to stdout.
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("out")));
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::array<float, 3> rgb;  // before RGBE
        std::string recorded;      // the header lines that say how it was made
    };
    // A .hdr output stays linear unless gamma is asked for, and what was done is recorded in the
    // header so that a later merge can tell. Values above 1 are not clipped: red stays 32, or 16
    // at half brightness.
    const Case cases[] = {
        {"linear by default", {}, {32.0f, 0.5f, 0.5f}, ""},
        {"gamma given: raised to 1/gamma, and recorded",
         {"-gamma=2"},
         {float(std::sqrt(32.0)), float(std::sqrt(0.5)), float(std::sqrt(0.5))},
         "GAMMA=2\n"},
        {"brightness, recorded as Radiance's exposure",
         {"-brightness=0.5"},
         {16.0f, 0.25f, 0.25f},
         "EXPOSURE=0.5\n"},
        {"a gamma of 1 records none",
         {"-brightness=0.5", "-gamma=1"},
         {16.0f, 0.25f, 0.25f},
         "EXPOSURE=0.5\n"},
        {"red and blue exchanged", {"-BGR=1"}, {0.5f, 0.5f, 32.0f}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-filespec=*.hdr", "-outfile=out/avg.hdr"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = run(args, dir.path());
        ASSERT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ("a.hdr: 9 x 2\nb.hdr: 9 x 2\n", r.out);
        EXPECT_EQ("", r.err);
        const std::vector<uint8_t> file = testsupport::readFile(dir.file("out/avg.hdr"));
        // The whole header is fixed, including the order of its lines: the recorded changes first,
        // then the number of averaged inputs, then the format. A change to the header in the tool
        // must be made here and in secondLine's users too.
        const std::string header =
            "#?RADIANCE\n" + c.recorded + "TARVOLUX_WEIGHT=2\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 9\n";
        // Makes sure that the header and four more bytes exist before the iterators below step
        // that far into the file.
        ASSERT_GT(file.size(), header.size() + 4);
        EXPECT_EQ(header, std::string(file.begin(), file.begin() + long(header.size())));
        EXPECT_EQ(
            (std::vector<uint8_t>{2, 2, 0, 9}),
            std::vector<uint8_t>(file.begin() + long(header.size()), file.begin() + long(header.size()) + 4))
            << "scanline not run-length encoded";
        const FloatPicture back = loadPicture(dir.file("out/avg.hdr"));
        ASSERT_EQ(w, back.width);
        ASSERT_EQ(h, back.height);
        const std::array<float, 3> want = throughRgbe(c.rgb[0], c.rgb[1], c.rgb[2]);
        // Exact comparison is possible because the expected colour went through the same RGBE
        // conversion as the file.
        for (int i = 0; i < w * h; ++i) {
            ASSERT_EQ(want[0], back.rgba[4 * i]) << i;
            ASSERT_EQ(want[1], back.rgba[4 * i + 1]) << i;
            ASSERT_EQ(want[2], back.rgba[4 * i + 2]) << i;
        }
    }
}

// ---- Weights and merges -------------------------------------------------------------------------

// The first line after the program line of a .hdr file ("" when there is none).
std::string secondLine(const std::vector<uint8_t>& file) {
    // The line wanted is close to the start, so 200 bytes are enough, and the rest of the pixels
    // is not copied.
    const std::string text(file.begin(), file.begin() + long(std::min<size_t>(file.size(), 200)));
    // Without a first newline a is npos, and a + 1 wraps round to 0; the second search is then
    // harmless, and the check on a in the next line returns the empty string.
    const size_t a = text.find('\n'), b = text.find('\n', a + 1);
    return a == std::string::npos || b == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
}

// One RGBE step of a pixel: what its last mantissa unit is worth, as its brightest channel sets
// it.
float stepOf(const float* rgb) {
    // The same measure as rgbeStep, in float. For a brightest channel of 20 = 0.625 x 2^5 the step
    // is 2^-3 = 0.125.
    const float most = std::max({rgb[0], rgb[1], rgb[2]});
    int e = 0;
    std::frexp(most, &e);
    return std::ldexp(1.0f, e - 8);
}

// An average of averages equals the average of all passes only if each part counts with its number
// of passes. The tool writes that number into TARVOLUX_WEIGHT, and -weighted=1 makes it use it.
// The test merges 64 passes through three levels and compares the result with one direct average.
TEST_F(ToolRun, WeightedMergesOfMergesMatchTheAverageOfAllPasses) {
    // 64 passes of noise around a bright level. Each level of merging writes a .hdr and reads it
    // back: RGBE truncates, so each level may lose up to one step of the pixel's brightest channel.
    const int w = 9, h = 2, passes = 64;
    std::vector<std::vector<float>> rgb(passes);
    // A fixed seed gives the same noise in every run. Unsigned arithmetic wraps round by
    // definition, and bits 8 to 23 are taken as a fraction from 0 up to 1, so red lies below 40
    // and the other channels between 0.1 and 1.1.
    unsigned seed = 21;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return float((seed >> 8) & 0xffff) / 65536.0f;
    };
    for (auto& pass : rgb)
        for (int i = 0; i < 3 * w * h; ++i) pass.push_back(i % 3 == 0 ? 40.0f * next() : 0.1f + next());
    // Passes 1-8, 9-16, 17-40 and 41-64, each group in a folder of its own, and all in "all".
    const char* groups[] = {"g1", "g2", "g3", "g4"};
    for (const char* g : groups) ASSERT_TRUE(testsupport::makeDirectory(dir.file(g)));
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("all")));
    // Paths put together with snprintf: GCC 12 warns falsely about some string concatenations.
    auto path = [](const char* format, const char* a, int n = 0) {
        char text[64];
        std::snprintf(text, sizeof text, format, a, n);
        return std::string(text);
    };
    for (int p = 0; p < passes; ++p) {
        const std::vector<uint8_t> bytes = testsupport::encodeHdrRle(rgb[size_t(p)].data(), w, h);
        const char* group = p < 8 ? "g1" : p < 16 ? "g2" : p < 40 ? "g3" : "g4";
        put(path("%s/pass_%02d.hdr", group, p + 1), bytes);
        put(path("%s/pass_%02d.hdr", "all", p + 1), bytes);
    }
    // An ASSERT inside a lambda leaves the lambda and not the test, so after a failed run the
    // steps below still execute and may report further errors.
    auto average = [&](const std::string& filespec, const std::string& out, bool weighted) {
        std::vector<std::string> args{"-filespec=" + filespec, "-outfile=" + out};
        if (weighted) args.push_back("-weighted=1");
        const ProcessResult r = run(args, dir.path());
        ASSERT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ("", r.err);
    };
    // One rounding to RGBE lies on this path. It is the reference the merged picture is measured
    // against, and its weight of 64 is the sum the merged file has to reach.
    average("all/*.hdr", "all.hdr", false);
    for (const char* g : groups) average(path("%s/*.hdr", g), path("%s.hdr", g), false);
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("m16")));
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("m48")));
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("top")));
    // Two levels: 8 + 8 and 24 + 24; then three: 16 + 48.
    std::filesystem::copy_file(dir.file("g1.hdr"), dir.file("m16/g1.hdr"));
    std::filesystem::copy_file(dir.file("g2.hdr"), dir.file("m16/g2.hdr"));
    std::filesystem::copy_file(dir.file("g3.hdr"), dir.file("m48/g3.hdr"));
    std::filesystem::copy_file(dir.file("g4.hdr"), dir.file("m48/g4.hdr"));
    // The first weighted level gives 8 + 8 = 16 and 24 + 24 = 48. Both results are written
    // straight into top, where the last merge adds them up to 64.
    average("m16/*.hdr", "top/a16.hdr", true);
    average("m48/*.hdr", "top/b48.hdr", true);
    average("top/*.hdr", "merged.hdr", true);
    // The same four partial averages counted once each: the wrong average, weight 4.
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("flat")));
    for (const char* g : groups)
        std::filesystem::copy_file(dir.file(path("%s.hdr", g)), dir.file(path("flat/%s.hdr", g)));
    // Without -weighted each file counts once, so the result records weight 4, the number of
    // files. A pass in a group of 8 then counts 1/4 x 1/8 = 1/32 and one in a group of 24 counts
    // 1/96, where both should count 1/64.
    average("flat/*.hdr", "unweighted.hdr", false);

    EXPECT_EQ("TARVOLUX_WEIGHT=64", secondLine(testsupport::readFile(dir.file("all.hdr"))));
    EXPECT_EQ("TARVOLUX_WEIGHT=8", secondLine(testsupport::readFile(dir.file("g1.hdr"))));
    EXPECT_EQ("TARVOLUX_WEIGHT=24", secondLine(testsupport::readFile(dir.file("g4.hdr"))));
    EXPECT_EQ("TARVOLUX_WEIGHT=16", secondLine(testsupport::readFile(dir.file("top/a16.hdr"))));
    EXPECT_EQ("TARVOLUX_WEIGHT=48", secondLine(testsupport::readFile(dir.file("top/b48.hdr"))));
    EXPECT_EQ("TARVOLUX_WEIGHT=64", secondLine(testsupport::readFile(dir.file("merged.hdr"))));
    EXPECT_EQ("TARVOLUX_WEIGHT=4", secondLine(testsupport::readFile(dir.file("unweighted.hdr"))));

    const FloatPicture all = loadPicture(dir.file("all.hdr"));
    const FloatPicture merged = loadPicture(dir.file("merged.hdr"));
    const FloatPicture unweighted = loadPicture(dir.file("unweighted.hdr"));
    ASSERT_EQ(w, merged.width);
    ASSERT_EQ(h, merged.height);
    float worstSteps = 0, unweightedSteps = 0;
    for (int i = 0; i < w * h; ++i) {
        // Differences are measured in RGBE steps of the reference pixel, so that the bound is the
        // same for bright and dark pixels. Red can be near 20 while green is near 0.6, and a
        // rounding error in either depends on the larger one.
        const float step = stepOf(&all.rgba[4 * size_t(i)]);
        for (int c = 0; c < 3; ++c) {
            const size_t k = 4 * size_t(i) + size_t(c);
            worstSteps = std::max(worstSteps, std::fabs(merged.rgba[k] - all.rgba[k]) / step);
            unweightedSteps = std::max(unweightedSteps, std::fabs(unweighted.rgba[k] - all.rgba[k]) / step);
        }
    }
    // Three writes on the merged path, one on the direct one.
    EXPECT_LE(worstSteps, 3.0f);
    // A lower bound on the wrong merge shows that the comparison is sharp enough to notice weights
    // that are ignored.
    EXPECT_GT(unweightedSteps, 5.0f) << "the groups' sizes differ, so counting each once must show";
}

TEST_F(ToolRun, ProgressLinesNameTheWeightAndTheLayer) {
    put("a.hdr", flatHdr(2, 1, kQuarterRed));
    put("b.hdr", flatHdr(2, 1, kThreeQuarterRed));
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("p")));
    // one.hdr averages a single input and so has weight 1, while two.exr averages two. The outputs
    // go into p, which keeps them apart from the *.hdr in the directory above.
    ASSERT_EQ(0, run({"-filespec=a.hdr", "-outfile=p/one.hdr"}, dir.path()).status);
    ASSERT_EQ(0, run({"-filespec=*.hdr", "-outfile=p/two.exr"}, dir.path()).status);
    std::filesystem::copy_file(std::string(TARVOLUX_SOURCE_DIR) + "/tests/data/exr/layers.exr",
                               dir.file("l.exr"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    };
    // The weight is named only if it is in use and differs from 1, so one.hdr has no such note
    // even with -weighted=1. The layer is named for the layered file whether the tool or the user
    // chose it.
    const Case cases[] = {
        {"weights other than 1",
         {"-filespec=p/*", "-weighted=1"},
         "p/one.hdr: 2 x 1\np/two.exr: 2 x 1 (weight 2)\n"},
        {"no weights without -weighted", {"-filespec=p/*"}, "p/one.hdr: 2 x 1\np/two.exr: 2 x 1\n"},
        {"the layer the rule chose", {"-filespec=l.exr"}, "l.exr: 9 x 37 (layer ViewLayer.Combined)\n"},
        {"the layer asked for",
         {"-filespec=l.exr", "-layer=ViewLayer.Diffuse"},
         "l.exr: 9 x 37 (layer ViewLayer.Diffuse)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("-outfile=out.png");
        const ProcessResult r = run(args, dir.path());
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ("", r.err);
    }
}

TEST_F(ToolRun, WeightedRefusesAveragesThatAreNotLinear) {
    put("a.hdr", flatHdr(2, 1, kQuarterRed));
    put("b.hdr", flatHdr(2, 1, kThreeQuarterRed));
    const std::pair<const char*, std::vector<std::string>> partials[] = {
        {"lin.hdr", {}},
        {"gam.hdr", {"-gamma=2.2"}},
        {"bri.exr", {"-brightness=0.5"}},
        {"both.exr", {"-gamma=2", "-brightness=3"}},
    };
    std::string list;
    for (const auto& [name, options] : partials) {
        // The pattern ?.hdr matches names with one character before the dot, so a.hdr and b.hdr
        // are found, while the partial results lin.hdr and gam.hdr, written to the same directory,
        // are not.
        std::vector<std::string> args{"-filespec=?.hdr", std::string("-outfile=") + name};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(0, run(args, dir.path()).status) << name;
        list += std::string(name) + "\n";
    }
    ASSERT_TRUE(testsupport::writeFile(dir.file("partials.txt"), list));
    EXPECT_EQ("GAMMA=2.2", secondLine(testsupport::readFile(dir.file("gam.hdr"))));

    // A file list keeps the inputs in the order of partials, where a wildcard would sort them by
    // name. Of the four, lin.hdr alone is averaged, and the merged file takes over its weight of
    // 2.
    ProcessResult r = run({"-filelist=partials.txt", "-outfile=merged.hdr", "-weighted=1"}, dir.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "lin.hdr: 2 x 1 (weight 2)\n"
        "gam.hdr: 2 x 1 (gamma 2.2: not a linear average, skipped)\n"
        "bri.exr: 2 x 1 (brightness 0.5: not a linear average, skipped)\n"
        "both.exr: 2 x 1 (gamma 2 and brightness 3: not a linear average, skipped)\n",
        r.out);
    EXPECT_EQ(
        "Averaged 1 of 4 inputs: 3 are not linear averages.\n"
        "-weighted merges linear averages only: make them without -gamma and -brightness, or leave -weighted "
        "out to average every input once as a picture\n",
        r.err);
    EXPECT_EQ("TARVOLUX_WEIGHT=2", secondLine(testsupport::readFile(dir.file("merged.hdr"))));
    // Without -weighted they are pictures like any other.
    r = run({"-filelist=partials.txt", "-outfile=plain.hdr"}, dir.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ("TARVOLUX_WEIGHT=4", secondLine(testsupport::readFile(dir.file("plain.hdr"))));
}

TEST_F(ToolRun, InputsFromAFileList) {
    put("a.hdr", flatHdr(1, 1, kQuarterRed));
    put("b.hdr", flatHdr(1, 1, kThreeQuarterRed));
    put("out.png", flatHdr(1, 1, kGrey25));  // an earlier output: a list may name it
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("sub")));
    put("sub/c d.hdr", flatHdr(1, 1, kQuarterRed));
    struct Case {
        const char* name;
        std::string list;
        std::string out;
        std::string err;
        uint8_t red;
    };
    // The red values show how often each input counted. One 0.75 and two 0.25 average to 0.4167,
    // so 106; one of each gives 127; 0.25 and twice 0.75 give 0.5833, so 148. In the last case the
    // output file is left out of the count, which is why five lines make "2 of 4 inputs".
    const Case cases[] = {
        {"in the list's order, blanks inside a name kept", "b.hdr\nsub/c d.hdr\na.hdr\n",
         "b.hdr: 1 x 1\nsub/c d.hdr: 1 x 1\na.hdr: 1 x 1\n", "", 106},
        {"CRLF line ends, blank lines and no end at the last", "\xEF\xBB\xBF\r\nb.hdr\r\n\r\n \t\n./a.hdr",
         "b.hdr: 1 x 1\n./a.hdr: 1 x 1\n", "", 127},
        {"a path listed twice counts twice", "a.hdr\nb.hdr\nb.hdr\n",
         "a.hdr: 1 x 1\nb.hdr: 1 x 1\nb.hdr: 1 x 1\n", "", 148},
        {"a missing file, a folder and the output are checked as matches are",
         "a.hdr\nnone.hdr\nsub\nout.png\nb.hdr\n",
         "a.hdr: 1 x 1\nnone.hdr: error loading\nsub: error loading\nout.png: (the output file, not read)\n"
         "b.hdr: 1 x 1\n",
         "none.hdr: cannot open: No such file or directory\nsub: not a regular file\n"
         "Averaged 2 of 4 inputs: 2 could not be loaded.\n",
         127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is rewritten for each case, but out.png stays from the run before, so a list
        // that names it finds an existing file.
        ASSERT_TRUE(testsupport::writeFile(dir.file("list.txt"), c.list));
        const ProcessResult r = run({"-filelist=list.txt", "-outfile=out.png"}, dir.path());
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        const Rgba png = readPng(dir.file("out.png"));
        ASSERT_EQ(4u, png.pixels.size());
        EXPECT_EQ(c.red, png.pixels[0]);
    }
}

// A list that cannot be read or names nothing ends the run with status 255, as a wildcard without
// matches does, and the message says which list it was.
TEST_F(ToolRun, FileListsThatCannotBeRead) {
    put("a.hdr", flatHdr(1, 1, kQuarterRed));
    // Lines with nothing but blanks or a carriage return do not count as paths, so this list is
    // readable but empty.
    ASSERT_TRUE(testsupport::writeFile(dir.file("blank.txt"), std::string("\n \r\n\n")));
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("sub")));
    struct Case {
        const char* list;
        std::string err;
    };
    const Case cases[] = {
        {"none.txt", "Cannot read the file list none.txt: No such file or directory\n"},
        {"blank.txt", "No files listed in blank.txt\n"},
#if !defined(_WIN32)  // a folder cannot be opened as a file there
        {"sub", "Cannot read the file list sub: Is a directory\n"},
#endif
        // An image given for its list: its pixels begin on the fifth line.
        {"a.hdr",
         "Cannot read the file list a.hdr: line 5 holds a NUL byte: this is no list of paths, one a line\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const ProcessResult r = run({std::string("-filelist=") + c.list, "-outfile=out.png"}, dir.path());
        EXPECT_EQ(255, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_FALSE(testsupport::fileExists(dir.file("out.png")));
    }
}

#if !defined(_WIN32)
TEST_F(ToolRun, FileListFromStandardInput) {
    put("a.hdr", flatHdr(1, 1, kQuarterRed));
    put("b.hdr", flatHdr(1, 1, kThreeQuarterRed));
    // The shell receives the tool's path as $0, which keeps blanks in that path intact because the
    // script quotes it. The doubled backslashes leave \n for printf to turn into line ends.
    ProcessResult r = testsupport::runProcess(
        "/bin/sh", {"-c", "printf 'b.hdr\\na.hdr\\n' | \"$0\" -filelist=- -outfile=out.png", kTool},
        dir.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("b.hdr: 1 x 1\na.hdr: 1 x 1\n", r.out);
    // at() throws if the picture could not be read and the vector is empty, so the test fails
    // cleanly instead of reading outside it.
    EXPECT_EQ(127, readPng(dir.file("out.png")).pixels.at(0));
    // An empty input is reported like an empty list file, with "standard input" in place of the
    // file's name.
    r = testsupport::runProcess("/bin/sh", {"-c", "\"$0\" -filelist=- -outfile=none.png < /dev/null", kTool},
                                dir.path());
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("No files listed on standard input\n", r.err);
}
#endif

TEST_F(ToolRun, QuietLeavesOutTheLinesOfInputsAveraged) {
    put("a.hdr", flatHdr(2, 2, kQuarterRed));
    put("b.hdr", std::vector<uint8_t>{'#', '?', 'R', '\n'});
    put("c.hdr", flatHdr(3, 2, kThreeQuarterRed));
    put("d.hdr", flatHdr(2, 2, kThreeQuarterRed));
    // Creates out.hdr beforehand, so that it matches *.hdr in the runs that follow, the loud one
    // as well as the quiet ones. The expected quiet text has no line for it, and the "2 of 4" does
    // not count it.
    ASSERT_EQ(0, run({"-filespec=d.hdr", "-outfile=out.hdr"}, dir.path()).status);
    // The normal run supplies the stderr text the quiet runs are compared with. Quiet drops lines
    // for inputs that were averaged, but not those for failed or skipped ones, nor anything on
    // stderr.
    const ProcessResult loud = run({"-filespec=*.hdr", "-outfile=out.hdr"}, dir.path());
    for (const char* threads : {"-threads=1", "-threads=3"}) {
        SCOPED_TRACE(threads);
        const ProcessResult r = run({"-filespec=*.hdr", "-outfile=out.hdr", "-quiet=1", threads}, dir.path());
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("b.hdr: error loading\nc.hdr: 3 x 2 (size differs from 2 x 2, skipped)\n", r.out);
        EXPECT_EQ(loud.err, r.err) << "warnings and errors as always";
        EXPECT_NE(std::string::npos, r.err.find("Averaged 2 of 4 inputs")) << r.err;
    }
    // Any value switches the option on, "off" included, so stdout stays empty and a warning points
    // out the likely mistake.
    const ProcessResult off = run({"-filespec=a.hdr", "-outfile=o.png", "-quiet=off"}, dir.path());
    EXPECT_EQ(0, off.status);
    EXPECT_EQ("", off.out);
    EXPECT_EQ(
        "Warning: -quiet=off switches quiet on, as any value does; leave the option out for a line about every "
        "input\n",
        off.err);
}

TEST_F(ToolRun, RejectMovesAFireflysLightAndSaysHowMany) {
    // Eight passes of 3 x 2 pixels whose values RGBE holds exactly; pass 5 has a firefly at pixel 4.
    const int w = 3, h = 2;
    // The eight levels add up to 4, so a pixel without a firefly averages exactly 0.5.
    const float levels[] = {0.25f, 0.5f, 0.75f, 0.5f, 0.25f, 0.5f, 0.75f, 0.5f};
    for (int p = 0; p < 8; ++p) {
        std::vector<float> rgb(3 * w * h, levels[p]);
        // Pixel 4 begins at index 3 x 4 = 12. Its level of 0.25 in this pass becomes 512, which
        // lifts its plain average from 0.5 to (3.75 + 512) / 8, about 64.5.
        if (p == 4) rgb[3 * 4] = rgb[3 * 4 + 1] = rgb[3 * 4 + 2] = 512.0f;
        const char name[] = {'p', char('0' + p), '.', 'h', 'd', 'r', '\0'};
        put(name, testsupport::encodeHdrRle(rgb.data(), w, h));
    }
    const ProcessResult plain = run({"-filespec=p*.hdr", "-outfile=plain.exr"}, dir.path());
    ASSERT_EQ(0, plain.status);
    EXPECT_EQ("", plain.err);
    // The comparison is made on .exr files. A .hdr would store a pixel near 0.5 in steps of 1/256,
    // far too coarse for the check on the total light below.
    const FloatPicture mean = loadPicture(dir.file("plain.exr"));
    ASSERT_EQ(w * h * 4, int(mean.rgba.size()));
    std::vector<float> first;
    for (const char* threads : {"-threads=1", "-threads=3"}) {
        SCOPED_TRACE(threads);
        const ProcessResult r =
            run({"-filespec=p*.hdr", "-outfile=avg.exr", "-reject=4", threads}, dir.path());
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(
            "Capped 1 of 48 samples (2.08 %) as fireflies and spread their light above the cap over the pixels "
            "around them\n",
            r.err);
        // A sample is one pixel of one input, so there are 8 x 6 = 48, and one of them is 2.08 %.
        const FloatPicture avg = loadPicture(dir.file("avg.exr"));
        ASSERT_EQ(w * h * 4, int(avg.rgba.size()));
        // The firefly's pixel gives most of its light to the others; none is lost.
        double before = 0, after = 0;
        for (int i = 0; i < w * h; ++i)
            for (int c = 0; c < 3; ++c) {
                // At pixel 4 more than half of the average has to be gone, from about 64.5 to
                // below 32.3. The other five pixels averaged exactly 0.5, so any share of the
                // firefly's light puts them above that.
                const float a = mean.rgba[4 * i + c], b = avg.rgba[4 * i + c];
                before += a;
                after += b;
                if (i == 4)
                    EXPECT_LT(b, a / 2);
                else
                    EXPECT_GT(b, 0.5f) << i;
            }
        // The light is moved and not thrown away, so the totals over the picture agree up to
        // rounding.
        EXPECT_NEAR(before, after, 1e-6 * before);
        if (first.empty())
            first = avg.rgba;
        else
            EXPECT_EQ(first, avg.rgba) << "the same for every thread count";
    }
}

#if !defined(_WIN32)
// vips reads and writes Radiance files with code of its own (taken from Radiance itself).
class HdrWithVips : public ToolRun {
protected:
    void SetUp() override {
        // If the program is missing, the fatal failure in SetUp keeps GoogleTest from running the
        // test body, so the tests fail with the hint and not with errors that follow from it.
        vips = testsupport::findProgram("vips");
        ASSERT_FALSE(vips.empty()) << "vips is needed: scripts/setup.sh installs libvips-tools";
    }
    // Runs vips in the scratch directory.
    void runVips(const std::vector<std::string>& args) {
        // vips runs in the scratch directory, so the tests can pass it bare file names. A failure
        // leaves just this helper; the caller goes on and fails at its own checks.
        const ProcessResult r = testsupport::runProcess(vips, args, dir.path());
        ASSERT_EQ(0, r.status) << "vips " << args[0] << ": " << r.err;
    }
    // RGB floats of a Radiance file as vips decodes it.
    std::vector<float> readWithVips(const std::string& name) {
        // vips first unpacks RGBE to floats, then writes the bare samples without a header, so the
        // file can be copied straight into a vector of floats. If a step failed, the result is
        // empty and the pixel count in expectWithinRgbe does not match.
        runVips({"rad2float", name, "decoded.v"});
        runVips({"rawsave", "decoded.v", "decoded.raw"});
        const std::vector<uint8_t> bytes = testsupport::readFile(dir.file("decoded.raw"));
        std::vector<float> rgb(bytes.size() / 4);
        std::memcpy(rgb.data(), bytes.data(), rgb.size() * 4);
        return rgb;
    }
    std::string vips;
};

// A picture like a render pass: a smooth gradient (runs), noise (literals), a light far above 1,
// black pixels.
std::vector<float> renderLike(int w, int h, unsigned seed) {
    std::vector<float> rgb;
    // The same seed gives the same picture. The top 24 bits of the state become a fraction from 0
    // up to 1, which a float holds exactly.
    uint32_t state = seed;
    auto noise = [&] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1 << 24);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The first six columns are black. The next six are a bright light in the top four
            // rows. Elsewhere red is constant along a row and gives long runs, while blue is
            // noise. Green is noise only beyond column 40, so a picture 40 pixels wide has it at a
            // constant 0.3 outside the light.
            if (x < 6)
                rgb.insert(rgb.end(), {0.0f, 0.0f, 0.0f});
            else if (x < 12 && y < 4)
                rgb.insert(rgb.end(), {116.0f, 90.0f + noise(), 60.0f});
            else
                rgb.insert(rgb.end(), {float(y) / h, x > 40 ? noise() : 0.3f, 0.05f * noise()});
        }
    return rgb;
}

// Checks the tool's .hdr writer against a decoder that shares no code with it: both tool and vips
// must understand the same bytes in the same way.
TEST_F(HdrWithVips, ReadsTheAverage) {
    const int w = 64, h = 12;
    const std::vector<float> a = renderLike(w, h, 1), b = renderLike(w, h, 2);
    put("a.hdr", testsupport::encodeHdrRle(a.data(), w, h));
    put("b.hdr", testsupport::encodeHdrRle(b.data(), w, h));
    const ProcessResult r = run({"-filespec=*.hdr", "-outfile=avg.hdr"}, dir.path());
    ASSERT_EQ(0, r.status) << r.out << r.err;

    // The average of the pixels as the inputs hold them, summed and scaled as the tool does.
    const FloatPicture pa = loadPicture(dir.file("a.hdr")), pb = loadPicture(dir.file("b.hdr"));
    // The expected values are built from the inputs as read back, not from a and b, so the
    // rounding of the inputs does not count as an error. What remains is the single rounding of
    // the output, which is the tolerance that expectWithinRgbe allows.
    std::vector<float> want;
    for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 3; ++c) want.push_back((0.0f + pa.rgba[4 * i + c] + pb.rgba[4 * i + c]) * 0.5f);
    const std::vector<float> got = readWithVips("avg.hdr");
    expectWithinRgbe(want, got, w, 3);
}

// The opposite direction: vips writes the file and the tool reads it. The source passes through
// raw floats, which vips is told to take as 3 bands of the given size.
TEST_F(HdrWithVips, AveragesItsFiles) {
    const int w = 40, h = 5;
    const std::vector<float> source = renderLike(w, h, 3);
    std::vector<uint8_t> raw(source.size() * 4);
    std::memcpy(raw.data(), source.data(), raw.size());
    put("source.raw", raw);
    runVips({"rawload", "source.raw", "source.v", std::to_string(w), std::to_string(h), "3", "--format",
             "float"});
    runVips({"copy", "source.v", "vips.hdr"});
    const std::vector<uint8_t> written = testsupport::readFile(dir.file("vips.hdr"));
    const std::string text(written.begin(), written.end());
    // Skips the blank line that ends the header and then the resolution line; the byte after that
    // line's end is the first of the pixels.
    const size_t pixels = text.find('\n', text.find("\n\n") + 2) + 1;
    // The length 4 is given explicitly because the third byte is a NUL, which would otherwise end
    // the string after two bytes. The last byte, 0x28, is the width of 40.
    ASSERT_EQ(std::string("\2\2\0\x28", 4), text.substr(pixels, 4)) << "vips wrote no encoded scanline";

    // The tool reads what vips wrote, and one input averages to itself: RGBE values come out as
    // they went in.
    const ProcessResult r = run({"-filespec=vips.hdr", "-outfile=avg.hdr"}, dir.path());
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const FloatPicture in = loadPicture(dir.file("vips.hdr")), out = loadPicture(dir.file("avg.hdr"));
    ASSERT_EQ(w, in.width);
    ASSERT_EQ(h, in.height);
    // The picture read back has four floats a pixel and the source three, hence the stride of 4.
    // This compares the tool's reader with the original values, while the line below requires that
    // averaging one file changes nothing at all.
    expectWithinRgbe(source, in.rgba, w, 4);
    EXPECT_EQ(in.rgba, out.rgba);
}
#endif

// The pattern, the output name and the gamma are passed in both forms, after an equals sign and as
// a separate word, and blanks stay part of the value in each. Gamma 2 turns 0.25 into 0.5, so 127
// shows that the separated "2" was read.
TEST_F(ToolRun, PathsWithBlanksSurviveTheShellSplit) {
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("my renders")));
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
        // m runs from 130 to 234 and the exponent from 126 to 129, so the inputs differ in all
        // channels and in magnitude, and a file that is lost, doubled or swapped for another is
        // likely to change the average.
        const uint8_t m = uint8_t(130 + 13 * i);
        std::vector<uint8_t> bytes =
            flatHdr(5, 3, Rgbe{m, uint8_t(255 - m), uint8_t(m / 2 + 20), uint8_t(126 + i % 4)});
        put("in" + std::to_string(i) + ".hdr", bytes);
    }
    // These two replace files written by the loop. The broken one and the odd-sized one sit in the
    // middle, where other files may already have been decoded when they are dealt with.
    put("in4.hdr", std::vector<uint8_t>{'#'});
    put("in6.hdr", flatHdr(4, 4, kGrey25));
    std::vector<uint8_t> firstPng;
    std::string firstOut;
    for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(threads);
        // Each thread count has its own output file. The names end in .png and so do not match
        // *.hdr in the next run.
        const std::string out = std::string("t") + threads + ".png";
        const ProcessResult r =
            run({"-filespec=*.hdr", "-outfile=" + out, "-gamma=2.2", std::string("-threads=") + threads},
                dir.path());
        ASSERT_EQ(0, r.status);
        const std::vector<uint8_t> png = testsupport::readFile(dir.file(out));
        // The first run, on one thread, is the reference. The others must match both its pixels
        // and its progress lines, in the same order.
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
