// OpenEXR inputs and outputs and 16-bit PNG output, end to end: the tool's average of oiiotool's
// fixtures (tests/data/exr) against the average of oiiotool's own float dumps of them, sample
// for sample, as .exr, .hdr, 8-bit and 16-bit PNG; the layer option; the depth option's warnings.
#include <ImfDoubleAttribute.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/load.h"
#include "formats/exr.h"
#include "formats/radiance.h"
#include "image/messages.h"
#include "image/samples.h"
#include "support/exr_fixtures.h"
#include "support/files.h"
#include "support/rgbe_encode.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

const std::string kTool = TARVOLUX_TOOL;

ProcessResult run(const std::vector<std::string>& args, const std::string& cwd) {
    return testsupport::runProcess(kTool, args, cwd);
}

std::string dataPath(const std::string& name) {
    return std::string(TARVOLUX_SOURCE_DIR) + "/tests/data/exr/" + name;
}

// The dump of each fixture as the default layer rule reads it (fixtures.txt).
std::map<std::string, std::string> defaultDumps() {
    std::map<std::string, std::string> dumps;
    std::ifstream list(dataPath("fixtures.txt"));
    std::string name, layer, dump;
    while (list >> name >> layer >> dump)
        if (layer == "-" || layer == "ViewLayer.Combined") dumps[name] = dump;
    return dumps;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<float> rgba;
};

Picture readDump(const std::string& dump) {
    Picture p;
    EXPECT_TRUE(testsupport::readFloatTiff(dataPath(dump), &p.width, &p.height, &p.rgba)) << dump;
    return p;
}

Picture readExrFile(const std::string& path) {
    Picture p;
    float* pixels = nullptr;
    ImageInfo info{};
    int reason = -1;
    EXPECT_EQ(0, readExrFloat(path.c_str(), &pixels, &info, &reason)) << path;
    if (!pixels) return p;
    p.width = info.width;
    p.height = info.height;
    p.rgba.assign(pixels, pixels + size_t(info.width) * size_t(info.height) * 4);
    std::free(pixels);
    return p;
}

// The paths of the progress lines "path: W x H", in the order the tool added them.
std::vector<std::string> addedInOrder(const std::string& out) {
    std::vector<std::string> paths;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.rfind(": ");
        if (colon != std::string::npos && line.find(" x ", colon) != std::string::npos)
            paths.push_back(line.substr(0, colon));
    }
    return paths;
}

// The sum of the pictures in the order given, each float as the tool adds it.
std::vector<float> sumOf(const std::vector<Picture>& pictures) {
    std::vector<float> sum(pictures.at(0).rgba.size(), 0.0f);
    for (const Picture& p : pictures)
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += p.rgba[i];
    return sum;
}

std::string firstDifference(const std::vector<float>& got, const std::vector<float>& want, int width) {
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " not " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], 4) != 0) {
            std::ostringstream text;
            text << "pixel (" << (i / 4) % size_t(width) << ", " << (i / 4) / size_t(width) << ") channel "
                 << i % 4 << ": " << got[i] << " instead of " << want[i];
            return text.str();
        }
    return "";
}

// Decodes an RGBA PNG from an open file into samples (16-bit ones as numbers); false when libpng
// fails. libpng jumps back here on an error: this frame holds nothing to release.
bool decodePngSamples(FILE* file, std::vector<uint32_t>* samples, int* depth) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    *depth = png_get_bit_depth(png, info);
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB_ALPHA) {
        png_bytepp rows = png_get_rows(png, info);
        const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
        for (png_uint_32 y = 0; y < height; ++y)
            for (png_uint_32 i = 0; i < width * 4; ++i)
                samples->push_back(*depth == 16 ? uint32_t(rows[y][2 * i] << 8 | rows[y][2 * i + 1])
                                                : rows[y][i]);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// A PNG's samples as libpng reads them without transformations.
std::vector<uint32_t> pngSamples(const std::string& path, int* depth) {
    std::vector<uint32_t> samples;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return samples;
    if (!decodePngSamples(file, &samples, depth)) samples.clear();
    std::fclose(file);
    return samples;
}

class ExrTool : public ::testing::Test {
protected:
    void copyFixture(const std::string& name, const std::string& as) {
        ASSERT_TRUE(testsupport::writeFile(dir.file(as), testsupport::readFile(dataPath(name))));
    }
    TempDir dir;
};

TEST_F(ExrTool, AveragesAsOiiotoolDecodesIntoEveryOutput) {
    // Every compression, lossy ones too, tiled and MIP-mapped, windows, no alpha, a layered file.
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("in")));
    const std::map<std::string, std::string> dumps = defaultDumps();
    int copied = 0;
    for (const auto& [name, dump] : dumps) {
        if (name == "window-around.exr") continue;  // a display window of another size
        copyFixture(name, "in/" + name);
        ++copied;
    }
    const float gamma = 2.2f;
    const float invGamma = float(1.0 / gamma);
    struct Output {
        std::string name;
        std::vector<std::string> options;
    };
    const Output outputs[] = {
        {"avg.exr", {}},
        {"avg.hdr", {}},
        {"avg.png", {"-gamma=2.2"}},
        {"avg16.png", {"-gamma=2.2", "-depth=16"}},
    };
    for (const Output& o : outputs) {
        SCOPED_TRACE(o.name);
        std::vector<std::string> args = {"-filespec=in/*.exr", "-outfile=" + o.name};
        args.insert(args.end(), o.options.begin(), o.options.end());
        const ProcessResult r = run(args, dir.path());
        ASSERT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ("", r.err);
        std::vector<Picture> pictures;
        for (const std::string& path : addedInOrder(r.out)) {
            const std::string name = path.substr(path.find_last_of("/\\") + 1);
            ASSERT_EQ(1u, dumps.count(name)) << path;
            pictures.push_back(readDump(dumps.at(name)));
        }
        ASSERT_EQ(size_t(copied), pictures.size()) << r.out;
        const std::vector<float> sum = sumOf(pictures);
        const int width = pictures[0].width;
        const float scale = float(1.0 / double(pictures.size()) * 1.0f);
        const double alphaScale = 1.0 / double(pictures.size());
        // The average as the tool computes it: colour times the scale (then raised to 1 / gamma),
        // alpha times 1 / count.
        auto colour = [&](size_t i, bool gamma) {
            const float v = sum[i] * scale;
            return gamma ? float(std::pow(double(v), double(invGamma))) : v;
        };
        auto alpha = [&](size_t i) { return float(sum[i] * alphaScale); };

        if (o.name == "avg.exr") {
            std::vector<float> want(sum.size());
            for (size_t i = 0; i < sum.size(); ++i) want[i] = i % 4 == 3 ? alpha(i) : colour(i, false);
            EXPECT_EQ("", firstDifference(readExrFile(dir.file(o.name)).rgba, want, width));
            Imf::InputFile in(dir.file(o.name).c_str());
            const auto* weight =
                in.header().findTypedAttribute<Imf::DoubleAttribute>(tvx::kExrWeightAttribute);
            ASSERT_NE(nullptr, weight);
            EXPECT_EQ(double(copied), weight->value());
        } else if (o.name == "avg.hdr") {
            float* pixels = nullptr;
            ImageInfo info{};
            ASSERT_EQ(0, readHdrFloat(dir.file(o.name).c_str(), &pixels, &info));
            for (size_t p = 0; p < sum.size() / 4; ++p) {
                uint8_t rgbe[4];
                float rgb[3];
                floatToRgbe(tvx::rgbeRange(colour(4 * p, false)), tvx::rgbeRange(colour(4 * p + 1, false)),
                            tvx::rgbeRange(colour(4 * p + 2, false)), rgbe);
                rgbeToFloat(rgbe, rgb);
                for (int c = 0; c < 3; ++c) ASSERT_EQ(rgb[c], pixels[4 * p + size_t(c)]) << "pixel " << p;
            }
            std::free(pixels);
        } else {
            int depth = 0;
            const std::vector<uint32_t> samples = pngSamples(dir.file(o.name), &depth);
            const bool sixteen = o.name == "avg16.png";
            ASSERT_EQ(sixteen ? 16 : 8, depth);
            ASSERT_EQ(sum.size(), samples.size());
            for (size_t i = 0; i < sum.size(); ++i) {
                const float v = i % 4 == 3 ? alpha(i) : colour(i, true);
                ASSERT_EQ(sixteen ? tvx::floatToWord(v) : tvx::floatToByte(v), samples[i]) << "sample " << i;
            }
        }
    }
}

#if !defined(_WIN32)
// Independent readers of what the tool wrote: oiiotool for the .exr file, the Python decoder for
// the 16-bit PNG.
TEST_F(ExrTool, IndependentReadersAgree) {
    const std::string oiiotool = testsupport::findProgram("oiiotool");
    ASSERT_FALSE(oiiotool.empty()) << "oiiotool is needed: scripts/setup.sh installs openimageio-tools";
    copyFixture("scan-zip-float.exr", "a.exr");
    copyFixture("window-across.exr", "b.exr");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-filespec=?.exr", "-outfile=avg.exr"},
          std::vector<std::string>{"-filespec=?.exr", "-outfile=avg16.png", "-depth=16",
                                   "-brightness=0.4"}}) {
        const ProcessResult r = run(args, dir.path());
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    const ProcessResult dumped =
        testsupport::runProcess(oiiotool,
                                {"avg.exr", "--ch", "R,G,B,A", "-d", "float", "--compression", "none",
                                 "--scanline", "-o", "dump.tif"},
                                dir.path());
    ASSERT_EQ(0, dumped.status) << dumped.err;
    Picture byOiiotool;
    ASSERT_TRUE(testsupport::readFloatTiff(dir.file("dump.tif"), &byOiiotool.width, &byOiiotool.height,
                                           &byOiiotool.rgba));
    const Picture ours = readExrFile(dir.file("avg.exr"));
    EXPECT_EQ("", firstDifference(byOiiotool.rgba, ours.rgba, ours.width));
    const ProcessResult info = testsupport::runProcess(oiiotool, {"--info", "-v", "avg.exr"}, dir.path());
    EXPECT_NE(std::string::npos, info.out.find("tarvolux:weight: 2")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("compression: \"zip\"")) << info.out;

#ifdef TARVOLUX_PYTHON3
    const ProcessResult decoded = testsupport::runProcess(
        TARVOLUX_PYTHON3,
        {std::string(TARVOLUX_SOURCE_DIR) + "/tests/support/decode_png.py", "avg16.png", "avg16.rgba"},
        dir.path());
    ASSERT_EQ(0, decoded.status) << decoded.err;
    const std::vector<uint8_t> bytes = testsupport::readFile(dir.file("avg16.rgba"));
    int depth = 0;
    const std::vector<uint32_t> samples = pngSamples(dir.file("avg16.png"), &depth);
    ASSERT_EQ(samples.size() * 2, bytes.size());
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], uint32_t(bytes[2 * i] << 8 | bytes[2 * i + 1])) << "sample " << i;
#endif
}
#endif

#if !defined(_WIN32)
// The words of a command line without quotes.
std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Display and data windows as oiiotool writes them: a region of a frame, a data window beside the
// display window in its rows, overscan. The average of one file is its picture, which must be
// oiiotool's own read of the file cropped to the display window.
TEST_F(ExrTool, WindowsAsOiiotoolCropsThem) {
    const std::string oiiotool = testsupport::findProgram("oiiotool");
    ASSERT_FALSE(oiiotool.empty()) << "oiiotool is needed: scripts/setup.sh installs openimageio-tools";
    struct Case {
        std::string name, size, origin, fullsize;
    };
    const Case cases[] = {
        {"region", "64x32", "+800+400", "1920x1080+0+0"},
        {"right", "3x3", "+100000+0", "4x3+0+0"},
        {"overscan", "40x30", "-4-3", "32x24+0+0"},
    };
    std::string line;  // one run of oiiotool makes every file and its crop
    for (const Case& c : cases)
        line +=
            " --pattern fill:topleft=0,0,0,1:topright=4,0,0,0.5:bottomleft=0,2,0,1:bottomright=0,0,8,0.25 " +
            c.size + " 4 --chnames R,G,B,A -d float --origin " + c.origin + " --fullsize " + c.fullsize +
            " --compression zip -o " + c.name + ".exr " + c.name +
            ".exr --croptofull --compression none -o " + c.name + ".tif";
    const ProcessResult made = testsupport::runProcess(oiiotool, wordsOf(line), dir.path());
    ASSERT_EQ(0, made.status) << made.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture want;
        ASSERT_TRUE(
            testsupport::readFloatTiff(dir.file(c.name + ".tif"), &want.width, &want.height, &want.rgba));
        const ProcessResult r = run({"-filespec=" + c.name + ".exr", "-outfile=avg.exr"}, dir.path());
        ASSERT_EQ(0, r.status) << r.out << r.err;
        const Picture got = readExrFile(dir.file("avg.exr"));
        EXPECT_EQ(want.width, got.width);
        EXPECT_EQ("", firstDifference(got.rgba, want.rgba, want.width));
    }
}

// 256 x 192 pixels in a display window of 16384 x 16384, in scanline files of every compression,
// a tiled file and a multi-part file: each is refused, naming both windows, under an address-space
// limit of 512 MiB where one can be set (a tool that allocated the picture would fail without
// saying so).
TEST_F(ExrTool, HugeDisplayWindowsOfSmallFilesAreRefused) {
    const std::string oiiotool = testsupport::findProgram("oiiotool");
    ASSERT_FALSE(oiiotool.empty()) << "oiiotool is needed: scripts/setup.sh installs openimageio-tools";
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("in")));
    std::string line =
        "--pattern fill:topleft=0,0,0,1:topright=1,0,0,1:bottomleft=0,1,0,1:bottomright=0,0,1,1 256x192 4 "
        "--chnames R,G,B,A -d half --fullsize 16384x16384+0+0";
    int files = 0;
    for (const char* c : {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"}) {
        line += std::string(" --compression ") + c + " -o in/" + c + ".exr";
        ++files;
    }
    line += " --tile 64 64 --compression zip -o in/tiled.exr --scanline --dup --siappend -o in/parts.exr";
    files += 2;
    const ProcessResult made = testsupport::runProcess(oiiotool, wordsOf(line), dir.path());
    ASSERT_EQ(0, made.status) << made.err;

    std::vector<std::string> words = {"-filespec=in/*.exr", "-outfile=avg.png", "-threads=2"};
#if !defined(__SANITIZE_ADDRESS__)
    words.insert(words.begin(), {"-c", "ulimit -v 524288 && exec \"$0\" \"$@\"", kTool});
    const ProcessResult r = testsupport::runProcess("/bin/sh", words, dir.path());
#else
    const ProcessResult r = run(words, dir.path());
#endif
    EXPECT_EQ(1, r.status) << r.out << r.err;
    std::istringstream lines(r.err);
    int refused = 0;
    for (std::string said; std::getline(lines, said);)
        if (said.find("display window (16384 x 16384 at 0, 0)") != std::string::npos &&
            said.find("data window (256 x 192 at 0, 0)") != std::string::npos)
            ++refused;
    EXPECT_EQ(files, refused) << r.err;
    const std::string count = std::to_string(files);
    EXPECT_NE(std::string::npos,
              r.err.find("Averaged 0 of " + count + " inputs: " + count + " could not be loaded."))
        << r.err;
}
#endif

TEST_F(ExrTool, LayerOption) {
    copyFixture("layers.exr", "layers.exr");
    copyFixture("parts.exr", "parts.exr");
    struct Case {
        std::vector<std::string> args;
        std::string dump;
    };
    const Case cases[] = {
        {{"-filespec=layers.exr", "-outfile=out.exr"}, "scan-none-half.tif"},
        {{"-filespec=layers.exr", "-outfile=out.exr", "-layer=ViewLayer.Diffuse"},
         "layers-ViewLayer.Diffuse.tif"},
        {{"-filespec=parts.exr", "-outfile=out.exr", "-layer=diffuse"}, "parts-diffuse.tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProcessResult r = run(c.args, dir.path());
        ASSERT_EQ(0, r.status) << r.out << r.err;
        const Picture want = readDump(c.dump);
        EXPECT_EQ("", firstDifference(readExrFile(dir.file("out.exr")).rgba, want.rgba, want.width));
    }
    // A layer the first OpenEXR input does not have fails the run once, before any input is read,
    // with the layers it has; so does a last name that several layers have. A later input
    // without the layer is an input that cannot be loaded.
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("runs")));
    for (const char* name : {"runs/a.exr", "runs/b.exr", "runs/c.exr"}) copyFixture("layers.exr", name);
    const ProcessResult r = run({"-filespec=runs/*.exr", "-outfile=out2.exr", "-layer=Beauty"}, dir.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    const std::string why =
        "a.exr: no layer \"Beauty\" with colour channels; its layers: \"ViewLayer.Combined\", "
        "\"ViewLayer.Diffuse\"\nNo input is averaged: -layer=Beauty is no layer of the first "
        "OpenEXR input.\n";
    ASSERT_GE(r.err.size(), why.size()) << r.err;
    EXPECT_EQ(why, r.err.substr(r.err.size() - why.size())) << r.err;
    EXPECT_EQ(1u, std::count(r.err.begin(), r.err.end(), '\n') - 1) << r.err;
    EXPECT_FALSE(testsupport::fileExists(dir.file("out2.exr")));
    copyFixture("parts.exr", "runs/d.exr");
    const ProcessResult later =
        run({"-filespec=runs/*.exr", "-outfile=out2.exr", "-layer=Diffuse"}, dir.path());
    EXPECT_EQ(0, later.status) << later.err;
    EXPECT_NE(std::string::npos, later.out.find("d.exr: error loading\n")) << later.out;
}

// An .exr output records its weight; -weighted counts it back: averages merge into the average of
// all their inputs (values exact in RGBE and in float sums, so the merge is exact too).
TEST_F(ExrTool, WeightedMergeOfExrAverages) {
    auto flat = [&](const std::string& name, uint8_t mantissa, uint8_t exponent) {
        const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n";
        std::vector<uint8_t> bytes(header.begin(), header.end());
        for (int i = 0; i < 6; ++i) bytes.insert(bytes.end(), {mantissa, mantissa, mantissa, exponent});
        ASSERT_TRUE(testsupport::writeFile(dir.file(name), bytes));
    };
    // Names that select the two partial sets with the wildcards of every platform (Windows has no [12]).
    flat("a1.hdr", 128, 127);  // 0.25
    flat("a2.hdr", 128, 128);  // 0.5
    flat("b3.hdr", 192, 128);  // 0.75
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("partial")));
    ASSERT_EQ(0, run({"-filespec=a?.hdr", "-outfile=partial/a.exr"}, dir.path()).status);
    ASSERT_EQ(0, run({"-filespec=b3.hdr", "-outfile=partial/b.exr"}, dir.path()).status);
    ASSERT_EQ(0, run({"-filespec=partial/*.exr", "-outfile=merged.exr", "-weighted=1"}, dir.path()).status);
    ASSERT_EQ(0, run({"-filespec=*.hdr", "-outfile=all.exr"}, dir.path()).status);
    const Picture merged = readExrFile(dir.file("merged.exr")), all = readExrFile(dir.file("all.exr"));
    EXPECT_EQ(0.5f, all.rgba.at(0));
    EXPECT_EQ("", firstDifference(merged.rgba, all.rgba, all.width));
    for (const char* name : {"partial/a.exr", "partial/b.exr", "merged.exr"}) {
        Imf::InputFile in(dir.file(name).c_str());
        const auto* weight = in.header().findTypedAttribute<Imf::DoubleAttribute>(tvx::kExrWeightAttribute);
        ASSERT_NE(nullptr, weight) << name;
        EXPECT_EQ(std::string(name) == "partial/a.exr" ? 2.0
                  : std::string(name) == "merged.exr"  ? 3.0
                                                       : 1.0,
                  weight->value())
            << name;
    }
}

// A file the tool wrote, as its own readers take it back: the pixels, the weight it records and
// the readers' notes.
struct ReadBack {
    int result = -1;
    std::vector<float> rgba;
    double weight = -1;
    std::vector<std::string> notes;
};

ReadBack readBack(const std::string& path) {
    ReadBack r;
    tvx::CompactImage image;
    ImageInfo info{};
    int reason = 0;
    tvx::MessageSink sink;
    r.result = tvx::loadCompactImage(path.c_str(), &image, &info, &reason, nullptr, &sink);
    r.notes = sink.lines();
    if (r.result != 0) return r;
    r.weight = image.weight;
    r.rgba.resize(4 * size_t(info.width) * size_t(info.height));
    for (int y = 0; y < info.height; ++y)
        tvx::compactRowToFloat(image, y, 0, info.width, r.rgba.data() + 4 * size_t(y) * size_t(info.width));
    std::free(image.pixels);
    return r;
}

// Partial averages recording weights of every magnitude, .hdr and .exr, merged with -weighted into
// .hdr and .exr: the average against the weighted mean in long double, the weight each output
// records read back by the tool's own readers, and the notes on weights outside the range.
TEST_F(ExrTool, WeightedMergesOfEveryMagnitude) {
    struct Input {
        const char* name;  // its ending says its format
        float value;       // every channel, exact in RGBE and in half floats
        double weight;     // recorded; 0: none
    };
    struct Case {
        const char* name;
        std::vector<Input> inputs;
    };
    const Case cases[] = {
        {"float subnormals as weights", {{"a.hdr", 0.5f, 1e-40}, {"b.hdr", 1.0f, 3e-40}}},
        {"the smallest float subnormal", {{"a.hdr", 0.5f, 1e-45}, {"b.exr", 1.0f, 1e-45}}},
        {"the smallest weight", {{"a.exr", 0.5f, 1e-250}, {"b.hdr", 1.0f, 3e-250}}},
        {"below the smallest: each once", {{"a.hdr", 0.5f, 1e-300}, {"b.exr", 1.0f, 1e-320}}},
        {"1e9 and 1", {{"a.exr", 0.0f, 1e9}, {"b.hdr", 1.0f, 0}}},
        {"the largest total", {{"a.exr", 0.5f, 5e14}, {"b.hdr", 1.0f, 5e14}}},
        {"a total above the largest", {{"a.hdr", 0.0f, 1e15}, {"b.exr", 1.0f, 1}}},
        {"above the largest: once", {{"a.exr", 0.25f, 1e300}, {"b.hdr", 0.75f, 0}}},
    };
    // The documented range.
    auto accepted = [](double weight) { return weight >= 1e-250 && weight <= 1e15; };
    int folder = 0;
    for (const Case& c : cases) {
        const std::string in = "in" + std::to_string(folder++);
        ASSERT_TRUE(testsupport::makeDirectory(dir.file(in)));
        long double weighted = 0, total = 0;
        std::vector<std::string> notes;
        for (const Input& i : c.inputs) {
            const std::string path = in + "/" + i.name;
            char number[40];
            std::snprintf(number, sizeof number, "%.17g", i.weight);
            if (std::string(i.name).find(".hdr") != std::string::npos) {
                const float rgb[6] = {i.value, i.value, i.value, i.value, i.value, i.value};
                testsupport::HdrHeader header;
                if (i.weight != 0) header.lines.push_back(std::string("TARVOLUX_WEIGHT=") + number);
                ASSERT_TRUE(
                    testsupport::writeFile(dir.file(path), testsupport::encodeHdrFlat(rgb, 2, 1, 3, header)));
                if (i.weight != 0 && !accepted(i.weight))
                    notes.push_back(path +
                                    ": TARVOLUX_WEIGHT line ignored: it must be written once, as a number "
                                    "from 1e-250 to 1e15");
            } else {
                std::vector<testsupport::ExrAttribute> extra;
                if (i.weight != 0)
                    extra.push_back({tvx::kExrWeightAttribute, "double", testsupport::exrDouble(i.weight)});
                const float value = i.value;
                ASSERT_TRUE(testsupport::writeFile(
                    dir.file(path), testsupport::exrScanlineFile(
                                        {{"R"}, {"G"}, {"B"}}, {0, 0, 1, 0}, {0, 0, 1, 0},
                                        [value](size_t, int32_t, int32_t) { return value; }, extra)));
                if (i.weight != 0 && !accepted(i.weight))
                    notes.push_back(path +
                                    ": tarvolux:weight ignored: it must be a double from 1e-250 to 1e15");
            }
            const long double w = accepted(i.weight) ? i.weight : 1.0;
            weighted += (long double)i.value * w;
            total += w;
        }
        const long double want = weighted / total;
        const double recorded = double(total);
        for (const char* ending : {".exr", ".hdr"}) {
            SCOPED_TRACE(std::string(c.name) + ", into " + ending);
            const std::string out = in + "/merged" + ending;
            const ProcessResult r =
                run({"-filespec=" + in + "/?.*", "-outfile=" + out, "-weighted=1"}, dir.path());
            ASSERT_EQ(0, r.status) << r.out << r.err;
            std::string err;
            for (const std::string& note : notes) {
                EXPECT_NE(std::string::npos, r.err.find(note + "\n")) << r.err;
                err += note + "\n";
            }
            if (!accepted(recorded)) {
                char number[40];
                std::snprintf(number, sizeof number, "%.17g", recorded);
                err += "Warning: " + out + " records no weight: its inputs weigh " + number +
                       ", more than the 1e15 a file may record\n";
            }
            EXPECT_EQ(err.size(), r.err.size()) << r.err;
            const ReadBack back = readBack(dir.file(out));
            ASSERT_EQ(0, back.result);
            EXPECT_EQ(std::vector<std::string>{}, back.notes) << "every weight the tool writes is read back";
            EXPECT_EQ(accepted(recorded) ? recorded : 0.0, back.weight);
            // An .exr holds the average's floats; RGBE truncates to 8 bits under the pixel's exponent.
            int exponent = 0;
            std::frexp(double(want), &exponent);
            const double allowed = std::string(ending) == ".exr"
                                       ? double(std::nextafter(float(want), 2.0f) - float(want))
                                       : std::ldexp(1.0, exponent - 8);
            ASSERT_EQ(8u, back.rgba.size());
            for (size_t k = 0; k < back.rgba.size(); ++k) {
                const long double exact = k % 4 == 3 ? 1.0L : want;
                EXPECT_LE(std::fabs(back.rgba[k] - exact), k % 4 == 3 ? 0.0 : allowed)
                    << "float " << k << ": " << back.rgba[k] << " against " << double(exact);
            }
        }
    }
}

TEST_F(ExrTool, DepthSixteenIsForPng) {
    copyFixture("scan-zip-half.exr", "a.exr");
    struct Case {
        const char* outfile;
        std::string warning;
    };
    const Case cases[] = {
        {"out.jpg",
         "Warning: -depth=16 is for a PNG or TIFF output; out.jpg is written as 8 bits a sample\n"},
        {"out.exr", "Warning: -depth=16 is for a PNG or TIFF output; out.exr is written as floats\n"},
        {"out.png", ""},
        {"out.tif", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outfile);
        const ProcessResult r =
            run({"-filespec=a.exr", std::string("-outfile=") + c.outfile, "-depth=16"}, dir.path());
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.warning, r.err);
        EXPECT_TRUE(testsupport::fileExists(dir.file(c.outfile)));
    }
    // Without -depth every byte is as before: 8-bit samples.
    ASSERT_EQ(0, run({"-filespec=a.exr", "-outfile=eight.png"}, dir.path()).status);
    int depth = 0;
    EXPECT_FALSE(pngSamples(dir.file("eight.png"), &depth).empty());
    EXPECT_EQ(8, depth);
}

}  // namespace
