// OpenEXR reader and writer: pictures decoded as oiiotool decodes them (tests/data/exr), the layer
// rule, the windows, luminance/chroma and rip-maps as the library writes them, the library's own
// floats for every kind of file it writes and for damaged chunks, hostile files, and the writer
// read back by the library.
#include "formats/exr.h"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfDoubleAttribute.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfTiledOutputFile.h>
#include <ImfTiledOutputPart.h>
#include <ImfTiledRgbaFile.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch/load.h"
#include "image/messages.h"
#include "support/exr_fixtures.h"
#include "support/files.h"
#include "support/weight_cases.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::ExrBox;
using testsupport::ExrChannel;
using testsupport::TempDir;

// Every fixture path is built from the source directory compiled into the test, so the tests find
// their files whatever directory they are run from.
std::string dataPath(const std::string& name) {
    return std::string(TARVOLUX_SOURCE_DIR) + "/tests/data/exr/" + name;
}

// One read: the result, the picture and what came with it.
struct Read {
    // 0 is success. On a failure only result, info, the messages and the record are filled in and
    // rgba stays empty, so a test has to check result before it indexes rgba.
    int result = 0;
    ImageInfo info{};
    std::vector<float> rgba;
    std::vector<std::string> messages;
    double weight = -1.0;
    float gamma = -1.0f, brightness = -1.0f;
    std::string layer;
};

Read finish(int result, const tvx::CompactImage& image, const ImageInfo& info, const tvx::MessageSink& sink) {
    Read r;
    r.result = result;
    r.info = info;
    r.messages = sink.lines();
    r.weight = image.weight;
    r.gamma = image.gamma;
    r.brightness = image.brightness;
    r.layer = image.layer;
    if (result == 0) {
        EXPECT_EQ(tvx::CompactLayout::Float, image.layout);
        // Four floats a pixel. The sides are widened to size_t before they are multiplied, so a
        // large picture does not overflow int.
        r.rgba.assign(static_cast<float*>(image.pixels),
                      static_cast<float*>(image.pixels) + size_t(info.width) * size_t(info.height) * 4);
        std::free(image.pixels);
    }
    return r;
}

// Reads by path. A null layer leaves the choice to the reader's default rule, while a name is what
// the tool's -layer would pass.
Read readExr(const std::string& path, const char* layer = nullptr) {
    tvx::CompactImage image;
    ImageInfo info{};
    // A value the reader must leave alone. It is checked after successes and refusals alike,
    // because every test that reads by path comes through here.
    int reason = -1;
    tvx::MessageSink sink;
    tvx::ExrReadOptions options;
    options.layer = layer;
    const int result = tvx::readExrCompact(path.c_str(), &image, &info, &reason, nullptr, &sink, options);
    EXPECT_EQ(-1, reason) << "the reason is the caller's";
    return finish(result, image, info, sink);
}

// Reads a file held in memory, which lets a test build or damage its bytes without touching the
// disk. maxPixels is open to the caller so that the cap can be tested with a picture of 100 x 100
// instead of a huge one.
Read decodeExr(const Bytes& bytes, const char* layer = nullptr, int64_t maxPixels = tvx::kMaxPixels) {
    tvx::CompactImage image;
    ImageInfo info{};
    int reason = -1;
    tvx::MessageSink sink;
    tvx::ExrReadOptions options;
    options.layer = layer;
    options.maxPixels = maxPixels;
    const int result =
        tvx::decodeExrCompact(bytes.data(), bytes.size(), &image, &info, &reason, &sink, options);
    return finish(result, image, info, sink);
}

// One message a line. Tests search this text for part of a refusal and also print it when an
// expectation fails.
std::string allMessages(const Read& r) {
    std::string text;
    for (const std::string& m : r.messages) text += m + "\n";
    return text;
}

// Compares the bytes and not the values: with == a NaN would never match itself, and -0 would pass
// for 0. Tests that carry NaN payloads, infinities and subnormals through the reader depend on
// this.
bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The first sample where the picture differs from the expected one, or "".
std::string firstDifference(const std::vector<float>& got, const std::vector<float>& want, int width) {
    // The sizes are compared first so that the loop can index both vectors. Only then is a
    // sample's index turned into a place: with width 6, index 29 is pixel 7, reported as pixel (1,
    // 1) channel 1. The width serves the message alone and does not affect the verdict.
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (!sameBits(got[i], want[i])) {
            const size_t pixel = i / 4;
            std::ostringstream text;
            text << "pixel (" << pixel % size_t(width) << ", " << pixel / size_t(width) << ") channel "
                 << i % 4 << ": " << got[i] << " instead of " << want[i];
            return text.str();
        }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Against oiiotool

TEST(ExrRead, EveryFixtureIsThePictureOiiotoolDecodes) {
    // Each entry is three words: the file, the layer to ask for, and the TIFF of floats that holds
    // the expected picture. They are split at white space, so none of them may contain a space.
    std::ifstream list(dataPath("fixtures.txt"));
    std::string name, layer, dump;
    int fixtures = 0;
    while (list >> name >> layer >> dump) {
        SCOPED_TRACE(name + " layer " + layer);
        int width = 0, height = 0;
        std::vector<float> want;
        ASSERT_TRUE(testsupport::readFloatTiff(dataPath(dump), &width, &height, &want)) << dump;
        // A dash stands for no layer, since an empty field cannot be read with >>.
        const Read r = readExr(dataPath(name), layer == "-" ? nullptr : layer.c_str());
        ASSERT_EQ(0, r.result) << allMessages(r);
        EXPECT_EQ(width, r.info.width);
        EXPECT_EQ(height, r.info.height);
        // Whatever the file stores, the picture comes out as four 32-bit floats a pixel, which
        // makes 128 bits and 16 bytes. Files with greyscale, half or uint samples are held to the
        // same numbers.
        EXPECT_EQ(128, r.info.bitsPerPixel);
        EXPECT_EQ(4, r.info.channels);
        EXPECT_EQ(16, r.info.bytesPerPixel);
        EXPECT_EQ("", firstDifference(r.rgba, want, width));
        EXPECT_TRUE(r.messages.empty()) << allMessages(r);
        ++fixtures;
    }
    // Without this count a missing or shortened list would run the loop fewer times, or not at
    // all, and still pass. Whoever adds a fixture has to raise the number with it.
    EXPECT_EQ(31, fixtures) << "fixtures.txt lists every fixture";
}

// Three ways into the reader, by path, from memory and through the plain float function, must give
// the same bits. The fixture's own correctness is the business of the test before; here only
// agreement counts.
TEST(ExrRead, PathAndBytesAndPlainReaderAgree) {
    const Bytes bytes = testsupport::readFile(dataPath("window-across.exr"));
    const Read fromPath = readExr(dataPath("window-across.exr"));
    const Read fromBytes = decodeExr(bytes);
    ASSERT_EQ(0, fromPath.result);
    ASSERT_EQ(0, fromBytes.result);
    EXPECT_EQ("", firstDifference(fromBytes.rgba, fromPath.rgba, fromPath.info.width));

    float* pixels = nullptr;
    ImageInfo info{};
    int reason = -1;
    // The plain function hands over a bare buffer that the caller releases with std::free. The
    // assertion stops the test on a failure, before the pointer is used.
    ASSERT_EQ(0, readExrFloat(dataPath("window-across.exr").c_str(), &pixels, &info, &reason));
    EXPECT_EQ(-1, reason);
    EXPECT_EQ(0, std::memcmp(&info, &fromPath.info, sizeof info));
    // A bare pointer carries no length, so the count is taken from the read by path. The
    // comparison of info just above is what shows that both have the same size.
    EXPECT_EQ("", firstDifference(std::vector<float>(pixels, pixels + fromPath.rgba.size()), fromPath.rgba,
                                  info.width));
    std::free(pixels);
}

// The library's entry points: loadFloatImage reads an .exr name (the layer rule); loadPackedImage
// still refuses one, clearing the caller's pointer, and the 8-bit save entry points write none.
TEST(ExrRead, ThroughTheEntryPoints) {
    const std::string path = dataPath("layers.exr");
    const Read direct = readExr(path);
    ASSERT_EQ(0, direct.result);
    float* pixels = nullptr;
    ImageInfo info{};
    // Starts at a value other than -1, so that the check below proves loadFloatImage sets it.
    // readExr, by contrast, expects the inner reader to leave the reason as it was.
    int reason = 77;
    ASSERT_EQ(0, loadFloatImage(path.c_str(), &pixels, &info, &reason));
    EXPECT_EQ(-1, reason);
    EXPECT_EQ(0, std::memcmp(&info, &direct.info, sizeof info));
    EXPECT_EQ("", firstDifference(std::vector<float>(pixels, pixels + direct.rgba.size()), direct.rgba,
                                  info.width));
    std::free(pixels);

    // Any address that is not null will do: it is never followed, and is there only so that the
    // refusal can be seen to clear it.
    uint32_t* packed = reinterpret_cast<uint32_t*>(&info);
    EXPECT_EQ(-1, loadPackedImage(path.c_str(), &packed, &info, &reason));
    EXPECT_EQ(nullptr, packed);
    EXPECT_EQ(-1, reason);

    // The tool's loader takes a layer.
    tvx::CompactImage image;
    // The same layer is read through the general loader and straight through the EXR reader, and
    // the two must match bit for bit. This shows that the option reaches the reader and is not
    // dropped on the way.
    tvx::ReadOptions options;
    options.layer = "ViewLayer.Diffuse";
    ASSERT_EQ(0, tvx::loadCompactImage(path.c_str(), &image, &info, &reason, nullptr, nullptr, options));
    const Read diffuse = readExr(path, "ViewLayer.Diffuse");
    EXPECT_EQ("", firstDifference(std::vector<float>(static_cast<float*>(image.pixels),
                                                     static_cast<float*>(image.pixels) + diffuse.rgba.size()),
                                  diffuse.rgba, info.width));
    std::free(image.pixels);
}

// ---------------------------------------------------------------------------------------------
// Which channels are read

// A file of 3 x 2 pixels whose channels each hold one value: 1 + its index in `names`.
Bytes channelsFile(const std::vector<std::string>& names) {
    // The boxes hold inclusive corners, so {0, 0, 2, 1} is 3 x 2 pixels. Values start at 1 so that
    // no channel can be mistaken for one left at zero. For the names B, G, R the file holds 1, 2
    // and 3, and a correct read therefore gives 3, 2, 1 as red, green and blue.
    std::vector<ExrChannel> channels;
    for (const std::string& n : names) channels.push_back({n});
    return testsupport::exrScanlineFile(channels, {0, 0, 2, 1}, {0, 0, 2, 1},
                                        [](size_t c, int32_t, int32_t) { return float(c + 1); });
}

// Each case names the channels of a file and the layer asked for. Since a channel's value gives
// away its position in the list, the four expected numbers say exactly which channels were picked,
// and a refusal is recognised by part of its message.
TEST(ExrRead, LayerRule) {
    struct Case {
        const char* name;
        std::vector<std::string> channels;
        const char* layer;
        // 0, or the error code of a refusal. With 0 the message is not looked at; with an error
        // rgba is not.
        int result;
        float rgba[4];        // of every pixel, on success
        const char* message;  // part of the refusal
    };
    // Taken together the cases fix an order. With no layer asked for, unprefixed colour wins, then
    // a single layer whose last name is Combined; two of those, or none, are refused. With a layer
    // asked for, its full name or its last name will do, an exact spelling goes before one in
    // another case, and two equal candidates are refused. A missing A reads as 1, and Y counts as
    // grey only without X or Z beside it.
    const Case cases[] = {
        {"unprefixed channels", {"B", "G", "R"}, nullptr, 0, {3, 2, 1, 1}, ""},
        {"unprefixed before a layer",
         {"a.R", "a.G", "a.B", "R", "G", "B", "A"},
         nullptr,
         0,
         {4, 5, 6, 7},
         ""},
        {"the one Combined layer",
         {"View.Diffuse.R", "View.Diffuse.G", "View.Diffuse.B", "View.Combined.R", "View.Combined.G",
          "View.Combined.B", "View.Combined.A", "View.Depth.Z"},
         nullptr,
         0,
         {4, 5, 6, 7},
         ""},
        {"Combined alone", {"Combined.R", "Combined.G", "Combined.B"}, nullptr, 0, {1, 2, 3, 1}, ""},
        {"asked for",
         {"diffuse.R", "diffuse.G", "diffuse.B", "specular.R", "specular.G", "specular.B"},
         "specular",
         0,
         {4, 5, 6, 1},
         ""},
        {"asked for, unprefixed there too", {"R", "G", "B", "x.R", "x.G", "x.B"}, "x", 0, {4, 5, 6, 1}, ""},
        {"greyscale Y", {"Y"}, nullptr, 0, {1, 1, 1, 1}, ""},
        {"greyscale Y with alpha", {"Y", "A"}, nullptr, 0, {1, 1, 1, 2}, ""},
        {"RGB before Y", {"Y", "R", "G", "B"}, nullptr, 0, {2, 3, 4, 1}, ""},
        {"no Combined layer",
         {"diffuse.R", "diffuse.G", "diffuse.B", "specular.R", "specular.G", "specular.B"},
         nullptr,
         IMAGE_ERR_VARIANT,
         {},
         "its layers: \"diffuse\", \"specular\""},
        {"two Combined layers",
         {"L1.Combined.R", "L1.Combined.G", "L1.Combined.B", "L2.Combined.R", "L2.Combined.G",
          "L2.Combined.B"},
         nullptr,
         IMAGE_ERR_VARIANT,
         {},
         "\"L1.Combined\", \"L2.Combined\""},
        {"Combined only at the end of a word",
         {"NotCombined.R", "NotCombined.G", "NotCombined.B"},
         nullptr,
         IMAGE_ERR_VARIANT,
         {},
         "\"NotCombined\""},
        {"a layer that is not there",
         {"R", "G", "B"},
         "beauty",
         IMAGE_ERR_VARIANT,
         {},
         "no layer \"beauty\""},
        {"a layer without all of R, G and B",
         {"n.R", "n.G", "R", "G", "B"},
         "n",
         IMAGE_ERR_VARIANT,
         {},
         "no layer \"n\""},
        {"a normal's Y is not grey",
         {"View.Normal.X", "View.Normal.Y", "View.Normal.Z"},
         "View.Normal",
         IMAGE_ERR_VARIANT,
         {},
         "no R, G, B channels, and no Y that is luminance alone"},
        {"motion vectors' Y is not grey",
         {"View.Vector.W", "View.Vector.X", "View.Vector.Y", "View.Vector.Z"},
         "Vector",
         IMAGE_ERR_VARIANT,
         {},
         "no R, G, B channels, and no Y that is luminance alone"},
        {"unprefixed X, Y, Z are data",
         {"X", "Y", "Z"},
         nullptr,
         IMAGE_ERR_VARIANT,
         {},
         "no R, G, B channels, and no Y that is luminance alone"},
        {"a normal beside colour is not a colour layer",
         {"View.Normal.X", "View.Normal.Y", "View.Normal.Z", "View.Combined.R", "View.Combined.G",
          "View.Combined.B"},
         "View.Normal",
         IMAGE_ERR_VARIANT,
         {},
         "no layer \"View.Normal\" with colour channels; its layers: \"View.Combined\""},
        {"an unprefixed Y beside a normal", {"N.X", "N.Y", "N.Z", "Y"}, nullptr, 0, {4, 4, 4, 1}, ""},
        {"a last name one layer has",
         {"View.DiffCol.R", "View.DiffCol.G", "View.DiffCol.B", "View.Combined.R", "View.Combined.G",
          "View.Combined.B"},
         "DiffCol",
         0,
         {1, 2, 3, 1},
         ""},
        {"a last name in another case",
         {"View.DiffCol.R", "View.DiffCol.G", "View.DiffCol.B", "View.Combined.R", "View.Combined.G",
          "View.Combined.B"},
         "diffcol",
         0,
         {1, 2, 3, 1},
         ""},
        {"a full name in another case",
         {"View.DiffCol.R", "View.DiffCol.G", "View.DiffCol.B", "View.Combined.R", "View.Combined.G",
          "View.Combined.B"},
         "view.combined",
         0,
         {4, 5, 6, 1},
         ""},
        {"case decides before it is ignored",
         {"a.diffcol.R", "a.diffcol.G", "a.diffcol.B", "b.DiffCol.R", "b.DiffCol.G", "b.DiffCol.B"},
         "DiffCol",
         0,
         {4, 5, 6, 1},
         ""},
        {"a last name two layers have",
         {"L1.DiffCol.R", "L1.DiffCol.G", "L1.DiffCol.B", "L2.DiffCol.R", "L2.DiffCol.G", "L2.DiffCol.B"},
         "DiffCol",
         IMAGE_ERR_VARIANT,
         {},
         "layer \"DiffCol\" is ambiguous: it may be \"L1.DiffCol\", \"L2.DiffCol\"; give its full name"},
        {"no colour channels",
         {"Z", "depth", "N.x"},
         nullptr,
         IMAGE_ERR_VARIANT,
         {},
         "no R, G, B or Y channels"},
        {"dots without layer names",
         {".R", ".G", ".B"},
         nullptr,
         IMAGE_ERR_VARIANT,
         {},
         "no R, G, B or Y channels"},
        {"names ending in a dot",
         {"R.", "G.", "B."},
         nullptr,
         IMAGE_ERR_VARIANT,
         {},
         "no R, G, B or Y channels"},
    };
    // Every file is built and read in memory. A refusal ends its case once the message is checked,
    // because there are no pixels to look at.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = decodeExr(channelsFile(c.channels), c.layer);
        ASSERT_EQ(c.result, r.result) << allMessages(r);
        if (c.result != 0) {
            // Only a part of the text is searched for, so the wording around it may change. Layer
            // names and their order are inside that part for several cases and may not.
            EXPECT_NE(std::string::npos, allMessages(r).find(c.message)) << allMessages(r);
            continue;
        }
        ASSERT_EQ(3, r.info.width);
        ASSERT_EQ(2, r.info.height);
        // Six pixels, 3 x 2. Plain equality is enough here, because the values are small whole
        // numbers that half and float both hold exactly.
        for (size_t i = 0; i < 6; ++i)
            for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(c.rgba[ch], r.rgba[4 * i + size_t(ch)]) << "pixel " << i;
    }
}

TEST(ExrRead, PartsByNameAndLayer) {
    // The default rule takes the first part with unprefixed channels; -layer names a part.
    const Read first = readExr(dataPath("parts.exr"));
    // Here the name belongs to a part and not to a channel prefix: the reader accepts either in
    // the same option.
    const Read diffuse = readExr(dataPath("parts.exr"), "diffuse");
    ASSERT_EQ(0, first.result);
    ASSERT_EQ(0, diffuse.result);
    // If the option were ignored, both reads would succeed with the same picture. The test needs
    // the two parts to differ for its other checks to mean anything.
    EXPECT_NE(first.rgba, diffuse.rgba);
    // Named as -layer would name them.
    EXPECT_EQ("beauty", first.layer);
    // The reader reports the layer it took in the form the option accepts, so a name reported by
    // one read can be passed to the next.
    EXPECT_EQ("diffuse", diffuse.layer);
    // A name that matches neither a layer nor a part is refused, and the message lists what the
    // file does offer, parts included.
    const Read none = readExr(dataPath("parts.exr"), "specular");
    EXPECT_EQ(IMAGE_ERR_VARIANT, none.result);
    EXPECT_NE(std::string::npos, allMessages(none).find("its layers: \"beauty\", \"diffuse\""))
        << allMessages(none);
    // Without a layer, a Blender-like file gives its Combined layer.
    const Read combined = readExr(dataPath("layers.exr"));
    // Asking for the layer by its full name must give the picture the default rule gives, and both
    // reads must report that same full name.
    const Read asked = readExr(dataPath("layers.exr"), "ViewLayer.Combined");
    ASSERT_EQ(0, combined.result);
    EXPECT_EQ(asked.rgba, combined.rgba);
    EXPECT_EQ("ViewLayer.Combined", combined.layer);
    EXPECT_EQ("ViewLayer.Combined", asked.layer);
    EXPECT_EQ("", readExr(dataPath("window-across.exr")).layer) << "a file without layers names none";
}

// A layer and a part of the same name: the layer is read, wherever it is; a part is found by its
// name only where no layer has it.
TEST(ExrRead, ALayerNameIsMatchedBeforeAPartName) {
    // The library writes this file, since it needs two parts. Every channel holds one value and
    // the nine values differ, so the three colours read back tell which part and which prefix they
    // came from.
    TempDir dir;
    const std::string path = dir.file("parts.exr");
    struct PartOf {
        const char* name;
        std::vector<std::pair<std::string, float>> channels;  // each channel one value
    };
    const PartOf parts[] = {
        {"x", {{"R", 1}, {"G", 2}, {"B", 3}}},
        {"beauty", {{"x.R", 4}, {"x.G", 5}, {"x.B", 6}, {"R", 7}, {"G", 8}, {"B", 9}}},
    };
    {
        // The block around the writing matters: the output file is complete only once its object
        // is destroyed, and the reads below open it by path.
        std::vector<Imf::Header> headers;
        for (const PartOf& p : parts) {
            Imf::Header header(2, 2);
            // In a file of several parts each header needs a name and a type of its own. The name
            // is what the layer option is matched against when no layer has it.
            header.setName(p.name);
            header.setType(Imf::SCANLINEIMAGE);
            for (const auto& [name, value] : p.channels)
                header.channels().insert(name, Imf::Channel(Imf::FLOAT));
            headers.push_back(header);
        }
        Imf::MultiPartOutputFile out(path.c_str(), headers.data(), int(headers.size()));
        for (size_t i = 0; i < std::size(parts); ++i) {
            std::vector<std::vector<float>> planes;
            Imf::FrameBuffer frame;
            for (const auto& [name, value] : parts[i].channels) {
                // One plane of 2 x 2 floats for each channel. The slice keeps a pointer into the
                // plane's heap buffer, which stays where it is when the outer vector grows and
                // moves its elements; planes must only outlive the writing of the part.
                planes.emplace_back(4, value);
                frame.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(planes.back().data()),
                                              sizeof(float), 2 * sizeof(float)));
            }
            Imf::OutputPart part(out, int(i));
            part.setFrameBuffer(frame);
            part.writePixels(2);
        }
    }
    struct Case {
        const char* layer;
        float rgb[3];
    };
    const Case cases[] = {
        {nullptr, {1, 2, 3}},   // the first part with unprefixed channels
        {"x", {4, 5, 6}},       // the layer x of the part beauty, not the part x
        {"beauty", {7, 8, 9}},  // no layer beauty: the part beauty
    };
    // x is both a part's name and a channel prefix in the other part. A reader that looked at part
    // names first would return 1, 2, 3 for it instead of 4, 5, 6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer ? c.layer : "no layer asked for");
        const Read r = readExr(path, c.layer);
        ASSERT_EQ(0, r.result) << allMessages(r);
        ASSERT_EQ(16u, r.rgba.size());
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ((std::vector<float>{c.rgb[0], c.rgb[1], c.rgb[2], 1.0f}),
                      std::vector<float>(r.rgba.begin() + long(4 * i), r.rgba.begin() + long(4 * i + 4)))
                << "pixel " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Windows and samples

// The data window in every position against a display window of 6 x 5: the picture is what the
// data window gives of it (alpha 1: no A channel), zeros elsewhere. Far ones as well as near ones:
// a column range worked out the wrong way round then writes far outside the picture.
TEST(ExrRead, DataWindowInEveryPositionAgainstTheDisplayWindow) {
    // Positions are given relative to the display window, so each one can be tried again with the
    // display window somewhere else.
    struct Case {
        const char* name;
        ExrBox data;  // from the display window's first pixel
    };
    const Case cases[] = {
        {"inside", {2, 1, 4, 2}},
        {"the display window itself", {0, 0, 5, 4}},
        {"around it", {-2, -3, 8, 6}},
        {"a pixel in its last corner", {5, 4, 5, 4}},
        {"left of it, in its rows", {-3, 1, -1, 2}},
        {"far left of it, in its rows", {-100003, 1, -100001, 2}},
        {"right of it, in its rows", {7, 1, 9, 2}},
        {"far right of it, in its rows", {100000, 1, 100002, 2}},
        {"above it, in its columns", {2, -3, 4, -2}},
        {"far below it, in its columns", {2, 100000, 4, 100001}},
        {"apart in rows and columns", {10, 10, 12, 11}},
        {"over its left edge", {-1, 1, 1, 2}},
        {"over its right edge", {4, 1, 6, 2}},
        {"over its top edge", {2, -1, 4, 0}},
        {"over its bottom edge", {2, 4, 4, 5}},
        {"over its top left corner", {-1, -1, 1, 0}},
        {"over its top right corner", {4, -1, 6, 0}},
        {"over its bottom left corner", {-1, 4, 1, 5}},
        {"over its bottom right corner", {4, 4, 6, 5}},
        {"across every column", {-2, 1, 8, 2}},
        {"across every row", {2, -2, 4, 7}},
    };
    // A step of 0.25 a column and 64 a row makes a picture shifted by a single pixel show up. For
    // red at (-7, 13) the value is 1 - 1.75 + 832 = 831.25. The coordinates are those of the file,
    // not of the output.
    const auto sample = [](size_t c, int32_t x, int32_t y) {
        return float(c + 1) + 0.25f * float(x) + 64.0f * float(y);
    };
    const int32_t width = 6, height = 5;
    // Only x0 and y0 of these boxes are used. With the display window at 0, 0 a coordinate in the
    // file equals one in the picture, so mixing them up would go unnoticed; the second origin,
    // negative in x and positive in y, brings it out.
    for (const ExrBox origin : {ExrBox{0, 0, 0, 0}, ExrBox{-7, 13, 0, 0}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", display window at " + std::to_string(origin.x0) + ", " +
                         std::to_string(origin.y0));
            // The last row and column belong to the box, hence the - 1: six columns from -7 end at
            // -2.
            const ExrBox display{origin.x0, origin.y0, origin.x0 + width - 1, origin.y0 + height - 1};
            const ExrBox data{origin.x0 + c.data.x0, origin.y0 + c.data.y0, origin.x0 + c.data.x1,
                              origin.y0 + c.data.y1};
            // The expected picture is worked out one display pixel at a time by asking whether the
            // data window holds it. No overlap is computed, so the test does not share its
            // arithmetic with a reader that clips ranges.
            std::vector<float> want;
            for (int32_t y = display.y0; y <= display.y1; ++y)
                for (int32_t x = display.x0; x <= display.x1; ++x) {
                    const bool held = x >= data.x0 && x <= data.x1 && y >= data.y0 && y <= data.y1;
                    for (size_t ch = 0; ch < 3; ++ch) want.push_back(held ? sample(ch, x, y) : 0.0f);
                    // Alpha is 1 only where the data window has a pixel. Outside it all four
                    // channels are 0, so the area a file does not cover is transparent and not
                    // opaque black.
                    want.push_back(held ? 1.0f : 0.0f);
                }
            const Read r = decodeExr(testsupport::exrScanlineFile(
                {{"R", testsupport::EXR_FLOAT}, {"G", testsupport::EXR_FLOAT}, {"B", testsupport::EXR_FLOAT}},
                data, display, sample));
            // A data window that misses the display window altogether is no error: the read
            // succeeds and the picture is all zeros.
            ASSERT_EQ(0, r.result) << allMessages(r);
            EXPECT_EQ(width, r.info.width);
            EXPECT_EQ(height, r.info.height);
            EXPECT_EQ("", firstDifference(r.rgba, want, width));
        }
    }
}

TEST(ExrRead, SamplesAsTheFileHoldsThem) {
    // Float samples keep every bit (no narrowing to half); NaN and infinity pass unchanged; uint
    // samples become the nearest float.
    const float nanPayload = [] {
        // The bits are copied in, because a NaN with a chosen payload cannot be written as an
        // ordinary float constant. The payload lets the test see whether a sample was moved as it
        // is or went through arithmetic.
        const uint32_t bits = 0x7fc12345;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }();
    // Most of these would not survive a detour through half: 1e-30 would become 0 and 3.4e38
    // infinity, while 0.1 would lose bits. Column x of the file holds values[x] in red.
    const float values[] = {0.1f, 1e-30f, 3.4e38f, -2.5f, std::numeric_limits<float>::infinity(), nanPayload};
    // One row with a different type in each channel, so the reader has to size, place and convert
    // every channel by its own type.
    const Bytes file = testsupport::exrScanlineFile(
        {{"R", testsupport::EXR_FLOAT}, {"G", testsupport::EXR_HALF}, {"B", testsupport::EXR_UINT}},
        {0, 0, 5, 0}, {0, 0, 5, 0}, [&](size_t c, int32_t x, int32_t) {
            if (c == 0) return values[x];
            if (c == 1) return x == 4 ? -std::numeric_limits<float>::infinity() : x == 5 ? NAN : 0.5f;
            return float(x == 5 ? 16777217u : uint32_t(x));
        });
    const Read r = decodeExr(file);
    ASSERT_EQ(0, r.result) << allMessages(r);
    // Red of pixel x sits at index 4 * x. The bits are compared because the last value is a NaN,
    // which is unequal even to itself.
    for (int x = 0; x < 6; ++x) EXPECT_TRUE(sameBits(values[x], r.rgba[4 * size_t(x)])) << x;
    EXPECT_EQ(-std::numeric_limits<float>::infinity(), r.rgba[4 * 4 + 1]);
    EXPECT_TRUE(std::isnan(r.rgba[4 * 5 + 1]));
    EXPECT_EQ(0.5f, r.rgba[1]);
    EXPECT_EQ(3.0f, r.rgba[4 * 3 + 2]);
    EXPECT_EQ(16777216.0f, r.rgba[4 * 5 + 2]);
}

// ---------------------------------------------------------------------------------------------
// What the library's own writers make

// A picture with colour and alpha that vary everywhere, as halves.
Imf::Rgba gradient(int x, int y) {
    // The channels depend on x and y in different ways, so swapped channels or axes do not cancel
    // out: at (10, 5) the colour is about 0.5, 0.4, 1.55 with alpha 0.6. Rgba stores halves, which
    // rounds these numbers, so an expected picture has to go through Rgba as well.
    return Imf::Rgba(0.05f * float(x), 0.3f + 0.02f * float(y), 2.0f - 0.03f * float(x + y),
                     0.5f + 0.01f * float(x));
}

// The library writes luminance and chroma from colours, its own RGBA reader turns them back, and
// the reader under test must give those same floats. The expectation is the library's conversion
// and not the gradient, because the round trip changes the colours.
TEST(ExrRead, LuminanceChromaAsTheLibraryConvertsIt) {
    TempDir dir;
    struct Case {
        const char* name;
        Imf::RgbaChannels channels;
        ExrBox data;
    };
    const Case cases[] = {
        {"Y, RY, BY, A", Imf::WRITE_YCA, {0, 0, 31, 39}},
        {"Y, RY, BY in a window", Imf::WRITE_YC, {4, 2, 19, 29}},
        {"Y alone", Imf::WRITE_Y, {0, 0, 31, 39}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("yca.exr");
        // 24 x 34 pixels. The data window of two cases is 32 x 40 and reaches past it on the right
        // and below, so the picture is cropped; the one in the middle lies inside it and leaves a
        // border of zeros.
        const Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(23, 33));
        const Imath::Box2i data(Imath::V2i(c.data.x0, c.data.y0), Imath::V2i(c.data.x1, c.data.y1));
        const int w = c.data.x1 - c.data.x0 + 1, h = c.data.y1 - c.data.y0 + 1;
        std::vector<Imf::Rgba> pixels(size_t(w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) pixels[size_t(y * w + x)] = gradient(x, y);
        {
            Imf::RgbaOutputFile out(path.c_str(), display, data, c.channels);
            // The library finds pixel (x, y) at base + x + y * w with the file's coordinates, so
            // the base is moved back by the window's origin. For the window that starts at (4, 2)
            // and is 16 wide this is 4 + 32 = 36 pixels, which puts pixel (4, 2) on the first
            // element.
            out.setFrameBuffer(pixels.data() - c.data.x0 - c.data.y0 * w, 1, size_t(w));
            out.writePixels(h);
        }
        Imf::RgbaInputFile in(path.c_str());
        std::vector<Imf::Rgba> back(size_t(w * h));
        in.setFrameBuffer(back.data() - c.data.x0 - c.data.y0 * w, 1, size_t(w));
        in.readPixels(c.data.y0, c.data.y1);
        // Starts as zeros, and only the overlap of both windows is filled in. The limits 33 and 23
        // are the display window's last row and column.
        std::vector<float> want(24 * 34 * 4, 0.0f);
        for (int y = std::max(c.data.y0, 0); y <= std::min(c.data.y1, 33); ++y)
            for (int x = std::max(c.data.x0, 0); x <= std::min(c.data.x1, 23); ++x) {
                const Imf::Rgba& p = back[size_t((y - c.data.y0) * w + x - c.data.x0)];
                float* q = &want[size_t(y * 24 + x) * 4];
                q[0] = p.r;
                q[1] = p.g;
                q[2] = p.b;
                q[3] = p.a;
            }
        const Read r = readExr(path);
        ASSERT_EQ(0, r.result) << allMessages(r);
        EXPECT_EQ("", firstDifference(r.rgba, want, 24));
        // With luminance alone there is no chroma, so red and blue have to be exactly equal and
        // not merely close.
        if (c.channels == Imf::WRITE_Y) {
            for (size_t i = 0; i < want.size(); i += 4) ASSERT_EQ(r.rgba[i], r.rgba[i + 2]);
        }
    }
}

// A rip-map holds every combination of a reduced width and a reduced height. The picture must be
// the one level that is reduced in neither direction.
TEST(ExrRead, RipMapGivesItsFullLevel) {
    TempDir dir;
    const std::string path = dir.file("rip.exr");
    const int w = 21, h = 13;
    {
        Imf::TiledRgbaOutputFile out(path.c_str(), w, h, 8, 4, Imf::RIPMAP_LEVELS, Imf::ROUND_DOWN,
                                     Imf::WRITE_RGBA);
        // Rounded down, 21 columns give 5 levels and 13 rows give 4, so 20 levels are written. All
        // but level (0, 0) are filled with 9, a value the gradient never reaches, and a tile taken
        // from a wrong level shows at once.
        for (int ly = 0; ly < out.numYLevels(); ++ly)
            for (int lx = 0; lx < out.numXLevels(); ++lx) {
                const int lw = out.levelWidth(lx), lh = out.levelHeight(ly);
                std::vector<Imf::Rgba> level(size_t(lw * lh));
                for (int y = 0; y < lh; ++y)
                    for (int x = 0; x < lw; ++x)
                        level[size_t(y * lw + x)] = lx + ly == 0 ? gradient(x, y) : Imf::Rgba(9, 9, 9, 9);
                out.setFrameBuffer(level.data(), 1, size_t(lw));
                out.writeTiles(0, out.numXTiles(lx) - 1, 0, out.numYTiles(ly) - 1, lx, ly);
            }
    }
    const Read r = readExr(path);
    ASSERT_EQ(0, r.result) << allMessages(r);
    std::vector<float> want;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The expected value passes through Rgba's halves just as the written one did.
            // Comparing with the unrounded floats would fail on nearly all samples.
            const Imf::Rgba p = gradient(x, y);
            want.insert(want.end(), {float(p.r), float(p.g), float(p.b), float(p.a)});
        }
    EXPECT_EQ("", firstDifference(r.rgba, want, w));
}

// The weight attribute is outside input: only a double in the accepted range is a weight; an
// attribute of that name that holds none is noted, as the Radiance reader notes its weight line.
TEST(ExrRead, WeightGammaAndBrightnessItRecords) {
    struct Case {
        std::string name;
        std::vector<testsupport::ExrAttribute> extra;
        // What the read must report: 0 stands for no weight, whether the attribute is missing or
        // was turned down. The flag after it tells the two apart by the message.
        double weight;
        bool noted;
        // 1 is what the reader gives when a file records neither value, so most cases leave these
        // alone.
        float gamma = 1.0f, brightness = 1.0f;
    };
    // Attribute values are stored in little-endian order, so the bytes are listed lowest first.
    const std::vector<uint8_t> floatTwo{0, 0, 0, 0x40}, floatHalf{0, 0, 0, 0x3f};
    std::vector<Case> cases = {
        {"none", {}, 0.0, false},
        {"a float, not a double", {{tvx::kExrWeightAttribute, "float", {0, 0, 0x80, 0x3f}}}, 0.0, true},
        {"an int, not a double", {{tvx::kExrWeightAttribute, "int", {16, 0, 0, 0}}}, 0.0, true},
        {"a string", {{tvx::kExrWeightAttribute, "string", {'1', '6'}}}, 0.0, true},
        {"another name", {{"tarvolux:weights", "double", testsupport::exrDouble(16)}}, 0.0, false},
        {"gamma and brightness",
         {{tvx::kExrGammaAttribute, "float", floatTwo}, {tvx::kExrBrightnessAttribute, "float", floatHalf}},
         0.0,
         false,
         2.0f,
         0.5f},
        // Not the type the tool writes: nothing recorded.
        {"gamma as a double", {{tvx::kExrGammaAttribute, "double", testsupport::exrDouble(2)}}, 0.0, false},
    };
    // The accepted and refused weights come from a shared list, which lets one set of limits be
    // applied to more than one format. An accepted weight must come back exactly; a refused one
    // becomes 0 with a message.
    for (const testsupport::WeightCase& w : testsupport::weightCases())
        cases.push_back({w.name,
                         {{tvx::kExrWeightAttribute, "double", testsupport::exrDouble(w.recorded)}},
                         w.accepted ? w.recorded : 0.0,
                         !w.accepted});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = testsupport::exrScanlineFile(
            {{"R"}, {"G"}, {"B"}}, {0, 0, 1, 1}, {0, 0, 1, 1}, [](size_t, int32_t, int32_t) { return 1.0f; },
            c.extra);
        TempDir dir;
        ASSERT_TRUE(testsupport::writeFile(dir.file("w.exr"), file));
        // The file is read from memory and by path, and both must report the same record. A
        // refused weight does not make the read fail: the result is still 0 and the picture is
        // kept.
        for (const Read& r : {decodeExr(file), readExr(dir.file("w.exr"))}) {
            ASSERT_EQ(0, r.result) << allMessages(r);
            EXPECT_EQ(c.weight, r.weight);
            EXPECT_EQ(c.gamma, r.gamma);
            EXPECT_EQ(c.brightness, r.brightness);
            const std::vector<std::string> note{
                "tarvolux:weight ignored: it must be a double from 1e-250 to 1e15"};
            // The whole list is compared, so the note must appear once, with these words and with
            // nothing beside it. A gamma of the wrong type gives no note at all.
            EXPECT_EQ(c.noted ? note : std::vector<std::string>{}, r.messages);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Against the library's own decode

// A file the library writes: its channels (named, typed), compression, windows, scanlines or
// tiles, line order; with `parts` 2, a second part named "second" whose samples differ.
struct LibraryFile {
    // The table in libraryFiles fills these members by position, so a new member belongs at the
    // end. Inserted between the others it would shift the values of the existing entries.
    std::string name;
    Imf::Compression compression;
    std::vector<std::pair<std::string, Imf::PixelType>> channels;
    ExrBox data, display;
    int tileWidth = 0, tileHeight = 0;  // 0: scanlines
    Imf::LineOrder order = Imf::INCREASING_Y;
    bool noise = false;  // samples as random bits: the writer then keeps ZIP chunks as they are
    int parts = 1;
    const char* layer = nullptr;  // what the reader is asked for
};

// Sample (x, y) of channel c as the bytes of its type. Smooth values cover every half over 256 x
// 256 pixels and include, for floats, NaN with a payload, infinities, subnormals and -0; uints
// pass 2^24, where floats round.
void sampleBytes(Imf::PixelType type, bool noise, uint32_t seed, int c, int x, int y, uint8_t* out) {
    // The result depends only on the arguments, so a file can be written again with the same
    // content. x and y count from the data window's corner and not from the file's origin.
    uint32_t bits;
    if (noise) {
        // Mixes seed, channel and position into 32 bits with little pattern left, so that deflate
        // cannot make the chunk smaller. The writer then stores it uncompressed, a path that
        // smooth samples would hardly reach.
        uint32_t h = seed * 0x9e3779b9u ^ uint32_t(c) * 0x85ebca6bu ^ uint32_t(x) * 0xc2b2ae35u ^
                     uint32_t(y) * 0x27d4eb2fu;
        h ^= h >> 15;
        h *= 0x2c1b3c6du;
        bits = h ^ (h >> 12);
    } else if (type == Imf::HALF) {
        // Counts through the bit patterns: 256 x 256 pixels meet each of the 65536 values once.
        // The term with c starts each channel elsewhere, so exchanged channels differ: pixel (3,
        // 2) holds 515 in channel 0 and 515 + 16411 = 16926 in channel 1.
        bits = (uint32_t(y) * 256 + uint32_t(x) + uint32_t(c) * 16411u + seed) & 0xffff;
    } else if (type == Imf::UINT) {
        bits =
            (uint32_t(x) * 977u + uint32_t(y) * 65537u * uint32_t(c + 1) + seed) * (x % 5 == 4 ? 4099u : 1u);
    } else {
        // These replace the smooth value wherever (x + y) % 7 is 3. Pixel (1, 2) of channel 0 has
        // the sum 3 and gets entry 3, the smallest subnormal. The comparison must be by bits for
        // them to count.
        const uint32_t specials[] = {0x7fc12345, 0x7f800000, 0xff800000, 0x00000001, 0x80000000, 0x007fffff};
        const float v = float(x) * 0.37f - float(y) * 1.5f + float(c) + float(seed);
        std::memcpy(&bits, &v, 4);
        if ((x + y) % 7 == 3) bits = specials[size_t(x + y + c) % 6];
    }
    // A half takes the first two bytes of bits, which are its low 16 bits on a little-endian
    // machine; the caller provides room for 2 or 4 bytes according to the type.
    std::memcpy(out, &bits, type == Imf::HALF ? 2 : 4);
}

// Writes the file; every channel of every part holds sampleBytes.
void writeLibraryFile(const std::string& path, const LibraryFile& f) {
    // Builds one header, one set of planes and one frame buffer for each part, then picks one of
    // the library's writers by the number of parts and by tiles. The file is complete on return,
    // since each writer is destroyed at the end of its branch.
    const Imath::Box2i data(Imath::V2i(f.data.x0, f.data.y0), Imath::V2i(f.data.x1, f.data.y1));
    const Imath::Box2i display(Imath::V2i(f.display.x0, f.display.y0),
                               Imath::V2i(f.display.x1, f.display.y1));
    const int w = f.data.x1 - f.data.x0 + 1, h = f.data.y1 - f.data.y0 + 1;
    std::vector<Imf::Header> headers;
    // By part, then by channel, then the bytes of one plane. The slices in frames point into these
    // buffers, so planes has to live until the writing is done. Adding a plane moves the vectors
    // but not their heap buffers, and earlier slices stay valid.
    std::vector<std::vector<std::vector<uint8_t>>> planes(size_t(f.parts));
    std::vector<Imf::FrameBuffer> frames(size_t(f.parts));
    for (int p = 0; p < f.parts; ++p) {
        Imf::Header header(display, data);
        header.compression() = f.compression;
        header.lineOrder() = f.order;
        if (f.tileWidth > 0)
            header.setTileDescription(Imf::TileDescription(unsigned(f.tileWidth), unsigned(f.tileHeight)));
        // Names and types are set only where there is more than one part. The reader is asked for
        // the part by the name second.
        if (f.parts > 1) {
            header.setName(p == 0 ? "first" : "second");
            header.setType(f.tileWidth > 0 ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
        }
        for (size_t c = 0; c < f.channels.size(); ++c) {
            const Imf::PixelType type = f.channels[c].second;
            const size_t size = type == Imf::HALF ? 2 : 4;
            header.channels().insert(f.channels[c].first, Imf::Channel(type));
            std::vector<uint8_t>& plane = planes[size_t(p)].emplace_back(size_t(w) * size_t(h) * size);
            // The seed is 0 for the first part and 7 for the second, so the same pixel differs
            // between them and reading the wrong part is noticed.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    sampleBytes(type, f.noise, uint32_t(p * 7), int(c), x, y,
                                &plane[(size_t(y) * size_t(w) + size_t(x)) * size]);
            // Make is given the data window's origin and works out the base pointer itself, so the
            // plane can start at its first byte even where the window begins at negative
            // coordinates.
            frames[size_t(p)].insert(f.channels[c].first,
                                     Imf::Slice::Make(type, plane.data(), data.min, int64_t(w), int64_t(h),
                                                      size, size * size_t(w)));
        }
        headers.push_back(header);
    }
    // A single part goes through the plain writers, which need neither a name nor a type in the
    // header.
    if (f.parts == 1 && f.tileWidth == 0) {
        Imf::OutputFile out(path.c_str(), headers[0]);
        out.setFrameBuffer(frames[0]);
        out.writePixels(h);
    } else if (f.parts == 1) {
        Imf::TiledOutputFile out(path.c_str(), headers[0]);
        out.setFrameBuffer(frames[0]);
        out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
    } else {
        Imf::MultiPartOutputFile out(path.c_str(), headers.data(), f.parts);
        for (int p = 0; p < f.parts; ++p) {
            if (f.tileWidth > 0) {
                Imf::TiledOutputPart part(out, p);
                part.setFrameBuffer(frames[size_t(p)]);
                part.writeTiles(0, part.numXTiles() - 1, 0, part.numYTiles() - 1);
            } else {
                Imf::OutputPart part(out, p);
                part.setFrameBuffer(frames[size_t(p)]);
                part.writePixels(h);
            }
        }
    }
}

// The picture as the library's C++ interface decodes part `part` of a file into floats (R, G, B
// or Y, and A filled with 1), placed in its display window; false when the library refuses it.
bool libraryPicture(const std::string& path, int part, const std::string& prefix, std::vector<float>* rgba) {
    // The library reports a damaged file by throwing, either on opening it or on reading its
    // pixels. Both become false, so a test can ask whether the reader refuses the same file.
    try {
        Imf::MultiPartInputFile file(path.c_str());
        Imf::InputPart in(file, part);
        const Imath::Box2i data = in.header().dataWindow(), display = in.header().displayWindow();
        const int w = data.max.x - data.min.x + 1, h = data.max.y - data.min.y + 1;
        // Without R under this prefix the file is taken as greyscale, and Y goes where red would
        // go.
        const bool grey = !in.header().channels().findChannel(prefix + "R");
        std::vector<float> pixels(size_t(w) * size_t(h) * 4);
        Imf::FrameBuffer frame;
        const char* names[4] = {grey ? "Y" : "R", "G", "B", "A"};
        // All four channels share one buffer of 16 bytes a pixel, each starting one float further.
        // The last argument is the value the library fills in when the file lacks the channel: 1
        // for alpha, 0 for the others. For a grey file G and B are not asked for and are set from
        // Y further down.
        for (int c = 0; c < 4; ++c)
            if (!(grey && (c == 1 || c == 2)))
                frame.insert(prefix + names[c],
                             Imf::Slice::Make(Imf::FLOAT, pixels.data() + c, data.min, int64_t(w), int64_t(h),
                                              size_t(16), 16 * size_t(w), 1, 1, c == 3 ? 1.0 : 0.0));
        in.setFrameBuffer(frame);
        in.readPixels(data.min.y, data.max.y);
        const int dw = display.max.x - display.min.x + 1, dh = display.max.y - display.min.y + 1;
        rgba->assign(size_t(dw) * size_t(dh) * 4, 0.0f);
        // Only the pixels both windows have are copied; the rest keep the zeros from assign. With
        // no overlap the loops do not run and the picture stays empty.
        for (int y = std::max(data.min.y, display.min.y); y <= std::min(data.max.y, display.max.y); ++y)
            for (int x = std::max(data.min.x, display.min.x); x <= std::min(data.max.x, display.max.x); ++x) {
                const float* from =
                    &pixels[(size_t(y - data.min.y) * size_t(w) + size_t(x - data.min.x)) * 4];
                float* to =
                    &(*rgba)[(size_t(y - display.min.y) * size_t(dw) + size_t(x - display.min.x)) * 4];
                std::memcpy(to, from, 16);
                if (grey) to[1] = to[2] = to[0];
            }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The reader against the library on one file: the same floats, or a refusal where the library
// refuses it. "" when they agree.
std::string againstLibrary(const std::string& path, int part, const std::string& prefix, const char* layer,
                           int displayWidth) {
    // Returns text instead of asserting, so that the caller's EXPECT_EQ prints the reason together
    // with the name of the case.
    std::vector<float> want;
    const bool decodes = libraryPicture(path, part, prefix, &want);
    const Read r = readExr(path, layer);
    // A refusal by the library must be matched by IMAGE_ERR_DATA in particular. Any other error,
    // or a success, is reported as a difference.
    if (!decodes)
        return r.result == IMAGE_ERR_DATA
                   ? ""
                   : "the library refuses it; the reader gives " + std::to_string(r.result);
    if (r.result != 0) return "the library decodes it; the reader refuses it: " + allMessages(r);
    return firstDifference(r.rgba, want, displayWidth);
}

using Types = std::vector<std::pair<std::string, Imf::PixelType>>;

std::vector<LibraryFile> libraryFiles() {
    const Imf::PixelType H = Imf::HALF, F = Imf::FLOAT, U = Imf::UINT;
    const Types rgbaHalf = {{"A", H}, {"B", H}, {"G", H}, {"R", H}};
    // Channels of different sizes, with two that are not read. Each line of a chunk stores channel
    // after channel in the order of their names, so the read ones start at uneven places: in a
    // picture 31 wide, A is at byte 0, B at 62, G at 186 and R at 310.
    const Types mixed = {{"A", H}, {"B", U}, {"G", F}, {"R", H}, {"Z", F}, {"other.X", H}};
    // The sizes are chosen to leave short last chunks and cut tiles: 23 rows do not fill two ZIP
    // chunks of 16 lines, and 36 columns do not divide into tiles of 8. Windows that are offset,
    // nested or overhanging check that the cropping works for every way of storing the samples.
    return {
        {"every half, ZIP", Imf::ZIP_COMPRESSION, rgbaHalf, {0, 0, 255, 255}, {0, 0, 255, 255}},
        {"every half, ZIPS", Imf::ZIPS_COMPRESSION, rgbaHalf, {0, 0, 255, 255}, {0, 0, 255, 255}},
        {"every half, uncompressed", Imf::NO_COMPRESSION, rgbaHalf, {0, 0, 255, 255}, {0, 0, 255, 255}},
        {"halves, ZIP, odd size, no A",
         Imf::ZIP_COMPRESSION,
         {{"B", H}, {"G", H}, {"R", H}},
         {0, 0, 36, 22},
         {0, 0, 36, 22}},
        {"floats, ZIP",
         Imf::ZIP_COMPRESSION,
         {{"A", F}, {"B", F}, {"G", F}, {"R", F}},
         {0, 0, 40, 33},
         {0, 0, 40, 33}},
        {"uints, ZIPS", Imf::ZIPS_COMPRESSION, {{"B", U}, {"G", U}, {"R", U}}, {0, 0, 20, 5}, {0, 0, 20, 5}},
        {"mixed types and channels not read, ZIP",
         Imf::ZIP_COMPRESSION,
         mixed,
         {0, 0, 30, 19},
         {0, 0, 30, 19}},
        {"mixed, uncompressed, windows offset", Imf::NO_COMPRESSION, mixed, {-5, 3, 30, 40}, {0, 0, 24, 30}},
        {"mixed, ZIP, data window inside the display window",
         Imf::ZIP_COMPRESSION,
         mixed,
         {3, 7, 30, 40},
         {-2, 0, 40, 50}},
        {"halves, ZIP, display window inside the data window",
         Imf::ZIP_COMPRESSION,
         rgbaHalf,
         {-10, -20, 50, 60},
         {0, 1, 20, 41}},
        {"halves, ZIP, decreasing y",
         Imf::ZIP_COMPRESSION,
         rgbaHalf,
         {2, 1, 40, 50},
         {0, 0, 44, 55},
         0,
         0,
         Imf::DECREASING_Y},
        {"noise, ZIP: chunks kept as they are",
         Imf::ZIP_COMPRESSION,
         {{"B", F}, {"G", H}, {"R", F}},
         {0, 0, 63, 40},
         {0, 0, 63, 40},
         0,
         0,
         Imf::INCREASING_Y,
         true},
        {"noise, ZIPS",
         Imf::ZIPS_COMPRESSION,
         rgbaHalf,
         {0, 0, 9, 9},
         {0, 0, 9, 9},
         0,
         0,
         Imf::INCREASING_Y,
         true},
        {"one pixel, ZIP", Imf::ZIP_COMPRESSION, rgbaHalf, {7, 7, 7, 7}, {7, 7, 7, 7}},
        {"Y and A, ZIP", Imf::ZIP_COMPRESSION, {{"A", H}, {"Y", H}}, {0, 0, 30, 20}, {0, 0, 30, 20}},
        {"a Combined layer among others, ZIPS",
         Imf::ZIPS_COMPRESSION,
         {{"Depth.Z", F},
          {"ViewLayer.Combined.A", H},
          {"ViewLayer.Combined.B", F},
          {"ViewLayer.Combined.G", H},
          {"ViewLayer.Combined.R", U},
          {"ViewLayer.Diffuse.R", H}},
         {0, 0, 17, 40},
         {0, 0, 17, 40}},
        {"tiled, ZIP, edge tiles", Imf::ZIP_COMPRESSION, mixed, {-3, 2, 33, 24}, {0, 0, 30, 30}, 8, 5},
        {"tiled, uncompressed", Imf::NO_COMPRESSION, rgbaHalf, {0, 0, 20, 12}, {0, 0, 20, 12}, 16, 16},
        {"tiled, ZIPS, tiles larger than the picture",
         Imf::ZIPS_COMPRESSION,
         rgbaHalf,
         {0, 0, 9, 6},
         {0, 0, 9, 6},
         64,
         64},
        {"two parts, the second read, ZIP",
         Imf::ZIP_COMPRESSION,
         mixed,
         {0, 0, 25, 35},
         {0, 0, 25, 35},
         0,
         0,
         Imf::INCREASING_Y,
         false,
         2,
         "second"},
        {"two tiled parts, the second read, ZIPS",
         Imf::ZIPS_COMPRESSION,
         rgbaHalf,
         {1, 1, 25, 35},
         {0, 0, 25, 35},
         8,
         8,
         Imf::INCREASING_Y,
         false,
         2,
         "second"},
        // The other compressions stay the library's.
        {"RLE", Imf::RLE_COMPRESSION, mixed, {0, 0, 30, 19}, {0, 0, 30, 19}},
        {"PIZ", Imf::PIZ_COMPRESSION, mixed, {0, 0, 30, 19}, {0, 0, 30, 19}},
        {"PXR24", Imf::PXR24_COMPRESSION, mixed, {0, 0, 30, 19}, {0, 0, 30, 19}},
        {"B44", Imf::B44_COMPRESSION, rgbaHalf, {0, 0, 30, 19}, {0, 0, 30, 19}},
    };
}

// The library is asked for channels by their full names, so the one file with a Combined layer
// needs its prefix. The size is tested first, which also makes it certain that element 1 exists.
std::string prefixOf(const LibraryFile& f) {
    return f.channels.size() > 4 && f.channels[1].first.rfind("ViewLayer.", 0) == 0 ? "ViewLayer.Combined."
                                                                                    : "";
}

TEST(ExrRead, TheLibrarysFloatsForEveryFileItWrites) {
    TempDir dir;
    for (const LibraryFile& f : libraryFiles()) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.file("library.exr");
        writeLibraryFile(path, f);
        std::vector<float> want;
        // againstLibrary also counts it as agreement when both sides refuse a file. This check
        // rules that out: for the files here the library must decode the picture.
        ASSERT_TRUE(libraryPicture(path, f.parts - 1, prefixOf(f), &want));
        // The last part is the one compared: part 0 of a plain file, part 1 where there are two.
        // The layer in the table has to name that same part.
        EXPECT_EQ("",
                  againstLibrary(path, f.parts - 1, prefixOf(f), f.layer, f.display.x1 - f.display.x0 + 1));
    }
}

// Points one entry of the chunk table somewhere else. The table follows the header directly with 8
// little-endian bytes an entry, so entry 2 is at the header's end + 16. The file is taken by
// value, which leaves the caller's copy as it was and lets calls be nested.
Bytes withOffset(Bytes file, size_t chunk, uint64_t offset) {
    const size_t at = testsupport::exrHeaderEnd(file) + 8 * chunk;
    for (int i = 0; i < 8; ++i) file[at + size_t(i)] = uint8_t(offset >> (8 * i));
    return file;
}

// Put together byte by byte, so it gives the same number on any machine and does not need the
// position to be aligned.
uint32_t le32Of(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void setLe32(Bytes* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The file with its last chunk (a scanline chunk at the end of the file) made of `stream`.
Bytes withLastChunk(Bytes file, uint64_t chunk, const Bytes& stream) {
    // Keeps the chunk's line number, the first 4 bytes of its leader, and replaces the size and
    // all that follows. It may only be used on the chunk at the end of the file: nothing lies
    // behind it, so no entry of the table has to move.
    file.resize(size_t(chunk) + 8);
    setLe32(&file, size_t(chunk) + 4, uint32_t(stream.size()));
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

Bytes zlibOf(const Bytes& raw, int level) {
    // compressBound is the most deflate can need for this input. compress2 takes that capacity in
    // size and leaves the true length there, to which the buffer is then cut.
    uLongf size = compressBound(uLong(raw.size()));
    Bytes out(size);
    EXPECT_EQ(Z_OK, compress2(out.data(), &size, raw.data(), uLong(raw.size()), level));
    out.resize(size);
    return out;
}

// Damaged chunks fail where the library's decode fails, and give its floats where it reads them.
TEST(ExrRead, DamagedChunksAsTheLibraryDecodesThem) {
    // Every case changes a valid file in one respect and asks only that reader and library agree.
    // Whether a file is refused or read is not written down here, because the library decides it.
    TempDir dir;
    // 37 x 40 halves in three ZIP chunks of 16 lines, the last 8 lines; ZIPS and uncompressed; tiles
    // of 16 x 16.
    const Types rgbaHalf = {{"A", Imf::HALF}, {"B", Imf::HALF}, {"G", Imf::HALF}, {"R", Imf::HALF}};
    // lastRow is the last line of the display window, while the data window stays 40 lines high.
    // The file made with 15 therefore still has three chunks, but its picture shows only the lines
    // of the first.
    const auto made = [&](Imf::Compression compression, int tile, int lastRow = 39) {
        const std::string path = dir.file("made.exr");
        writeLibraryFile(path, {"", compression, rgbaHalf, {0, 0, 36, 39}, {0, 0, 36, lastRow}, tile, tile});
        return testsupport::readFile(path);
    };
    const Bytes zip = made(Imf::ZIP_COMPRESSION, 0), zips = made(Imf::ZIPS_COMPRESSION, 0);
    const Bytes none = made(Imf::NO_COMPRESSION, 0), tiled = made(Imf::ZIP_COMPRESSION, 16);
    const Bytes cropped = made(Imf::ZIP_COMPRESSION, 0, 15);  // the first chunk's lines only
    const std::vector<uint64_t> chunks = testsupport::exrChunkOffsets(zip, 3);
    // Tiles of 16 over 37 x 40 pixels make 3 columns and 3 rows, hence 9. Entry 4 is the one in
    // the middle, (1, 1).
    const std::vector<uint64_t> tiles = testsupport::exrChunkOffsets(tiled, 9);
    ASSERT_EQ(3u, chunks.size());
    ASSERT_EQ(9u, tiles.size());
    // A scanline chunk starts with its first line and its size, 4 bytes each. The size is
    // therefore read at + 4 and the stream begins at + 8.
    const size_t first = size_t(chunks[0]), last = size_t(chunks[2]);
    const uint32_t firstSize = le32Of(zip, first + 4), lastSize = le32Of(zip, last + 4);
    // withLastChunk cuts the file at this chunk, so the chunk has to be the last thing in it.
    ASSERT_EQ(zip.size(), last + 8 + lastSize) << "the last chunk ends the file";
    // Eight lines of 37 pixels at 8 bytes are 2368 bytes. A chunk of just that size would be
    // stored uncompressed, and there would be no stream to inflate below.
    ASSERT_LT(lastSize, 37u * 8 * 8) << "the last chunk is compressed";

    // The last chunk's bytes before ZIP's last steps, as zlib inflates them.
    Bytes lastRaw(37 * 8 * 8);
    uLongf rawSize = uLongf(lastRaw.size());
    ASSERT_EQ(Z_OK, uncompress(lastRaw.data(), &rawSize, zip.data() + last + 8, lastSize));
    ASSERT_EQ(lastRaw.size(), rawSize);

    // The mask is applied by exclusive or, so a mask other than 0 is certain to change the byte.
    const auto changed = [](Bytes b, size_t at, uint8_t mask) {
        b[at] ^= mask;
        return b;
    };
    // Writes at chunk + 4, where a scanline chunk has its size. A tile's leader is 20 bytes with
    // the size at + 16, so the tile cases pass the tile's offset + 12.
    const auto sized = [](Bytes b, size_t chunk, uint32_t size) {
        setLe32(&b, chunk + 4, size);
        return b;
    };
    // A whole stream with three bytes behind it that do not belong to it: the chunk's size and the
    // stream's end disagree although the samples are all there.
    Bytes longer = zlibOf(lastRaw, 6);
    longer.insert(longer.end(), {1, 2, 3});
    Bytes moreRaw = lastRaw;
    moreRaw.push_back(0);
    // As long as the samples are uncompressed. A size equal to the full length marks a chunk
    // stored as it is, so these bytes are meant to be taken as samples and not inflated.
    const Bytes junk(lastRaw.size(), 0x55);

    struct Case {
        std::string name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"a byte of a stream changed", changed(zip, first + 8 + firstSize / 2, 0x10)},
        {"a stream's Adler-32 changed", changed(zip, first + 8 + firstSize - 1, 0x01)},
        {"a stream's header changed", changed(zip, first + 8, 0x01)},
        {"a chunk a byte shorter than its stream", sized(zip, first, firstSize - 1)},
        {"a chunk a byte longer than its stream", sized(zip, first, firstSize + 1)},
        {"a chunk's size negative", sized(zip, first, 0x80000000u)},
        {"a chunk's leader naming the next chunk's lines",
         [&] {
             Bytes b = zip;
             setLe32(&b, first, 16);
             return b;
         }()},
        {"two chunk offsets swapped", withOffset(withOffset(zip, 0, chunks[1]), 1, chunks[0])},
        {"a chunk offset 0", withOffset(zip, 1, 0)},
        {"a chunk offset into the table", withOffset(zip, 2, chunks[0] - 8)},
        {"a chunk offset at the file's last byte", withOffset(zip, 1, zip.size() - 1)},
        // The library finds the chunks by walking them from the first where an offset is 0; the
        // walk stops at bytes that are no chunk, before a second chunk of the first lines.
        {"a chunk offset 0, another naming a second chunk of its lines",
         [&] {
             Bytes b = cropped;
             b.insert(b.end(), 5, 0xff);
             const size_t second = b.size();
             const Bytes z = zlibOf(junk, 6);
             b.insert(b.end(), 8, 0);
             setLe32(&b, second + 4, uint32_t(z.size()));
             b.insert(b.end(), z.begin(), z.end());
             return withOffset(withOffset(b, 2, 0), 0, second);
         }()},
        {"bytes between two chunks, the table naming where each is",
         [&] {
             Bytes b = zip;
             // Twelve bytes that belong to nothing go in front of the second chunk. The entries of
             // the second and third chunk are raised by 12, so the table is right, while a reader
             // that assumed one chunk follows the next would lose its place.
             b.insert(b.begin() + long(chunks[1]), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
             return withOffset(withOffset(b, 1, chunks[1] + 12), 2, chunks[2] + 12);
         }()},
        {"the last stream from another encoder", withLastChunk(zip, last, zlibOf(lastRaw, 1))},
        {"the last stream followed by bytes of nothing", withLastChunk(zip, last, longer)},
        {"the last stream a byte short",
         withLastChunk(zip, last, zlibOf(Bytes(lastRaw.begin(), lastRaw.end() - 1), 6))},
        {"the last stream a byte long", withLastChunk(zip, last, zlibOf(moreRaw, 6))},
        {"the last chunk kept as it is", withLastChunk(zip, last, junk)},
        {"the last chunk's bytes as a raw DEFLATE stream",
         [&] {
             const Bytes z = zlibOf(lastRaw, 6);
             // Takes off the two bytes of zlib's header and the four of its Adler-32 at the end,
             // leaving the deflate data alone.
             return withLastChunk(zip, last, Bytes(z.begin() + 2, z.end() - 4));
         }()},
        {"ZIPS: a byte of a stream changed",
         changed(zips, size_t(testsupport::exrChunkOffsets(zips, 40)[5]) + 12, 0x40)},
        {"uncompressed: a chunk a byte short",
         sized(none, size_t(testsupport::exrChunkOffsets(none, 40)[3]), 37 * 8 - 1)},
        {"tiled: a byte of a stream changed", changed(tiled, size_t(tiles[4]) + 20 + 9, 0x08)},
        {"tiled: a tile's leader naming another tile",
         [&] {
             Bytes b = tiled;
             // A tile's leader begins with its column. The middle tile (1, 1) now says it is (2,
             // 1), which contradicts its place in the table.
             setLe32(&b, size_t(tiles[4]), 2);
             return b;
         }()},
        {"tiled: a tile's size a byte short",
         sized(tiled, size_t(tiles[4]) + 12, le32Of(tiled, size_t(tiles[4]) + 16) - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("damaged.exr");
        ASSERT_TRUE(testsupport::writeFile(path, c.bytes));
        // The number is the picture's width, needed to print where a difference lies. The damaged
        // file is written to disk because the library opens it by path.
        EXPECT_EQ("", againstLibrary(path, 0, "", nullptr, 37));
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile files

// A tiled file of 16 x 12 in 4 x 4 tiles, 12 chunks, written by the library; with `skip`, every
// tile but those on the diagonal is left out (its offset stays 0, its chunk is not in the file).
Bytes tiledFile(const TempDir& dir, bool skip = false) {
    // The two variants get different names, so one can be made beside the other in the same
    // directory.
    const std::string path = dir.file(skip ? "holes.exr" : "tiled.exr");
    {
        Imf::Header header(16, 12);
        header.compression() = Imf::ZIP_COMPRESSION;
        Imf::TiledRgbaOutputFile out(path.c_str(), header, Imf::WRITE_RGBA, 4, 4, Imf::ONE_LEVEL);
        std::vector<Imf::Rgba> pixels(16 * 12);
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 16; ++x) pixels[size_t(y * 16 + x)] = gradient(x, y);
        out.setFrameBuffer(pixels.data(), 1, 16);
        if (!skip) {
            out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
        } else {
            // Writes tiles (0, 0), (1, 1) and (2, 2). With 4 tiles in a row these are entries 0, 5
            // and 10 of the table, and the other nine stay 0.
            for (int t = 0; t < 3; ++t) out.writeTile(t, t);
        }
    }
    return testsupport::readFile(path);
}

// A deep file may have any number of samples in a pixel. This one has a single sample everywhere,
// so it is valid and can only be refused for its kind, not for damage.
Bytes deepFile(const TempDir& dir) {
    const std::string path = dir.file("deep.exr");
    Imf::Header header(4, 3);
    header.setType(Imf::DEEPSCANLINE);
    header.compression() = Imf::ZIPS_COMPRESSION;
    for (const char* name : {"R", "G", "B", "A"}) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
    std::vector<unsigned> counts(12, 1);
    std::vector<float> values(12, 0.5f);
    std::vector<float*> pointers(12);
    // A deep slice does not point at samples but at one pointer for each pixel, which leads to
    // that pixel's samples. All four channels share these pointers and so the same values.
    for (size_t i = 0; i < 12; ++i) pointers[i] = &values[i];
    {
        Imf::DeepScanLineOutputFile out(path.c_str(), header);
        Imf::DeepFrameBuffer frame;
        frame.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()),
                                                sizeof(unsigned), 4 * sizeof(unsigned)));
        for (const char* name : {"R", "G", "B", "A"})
            frame.insert(name, Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(pointers.data()),
                                              sizeof(float*), 4 * sizeof(float*), sizeof(float)));
        out.setFrameBuffer(frame);
        out.writePixels(3);
    }
    return testsupport::readFile(path);
}

TEST(ExrRead, HostileFilesAreRefused) {
    TempDir dir;
    const Bytes zip = testsupport::readFile(dataPath("scan-zip-half.exr"));
    const Bytes tiled = tiledFile(dir);
    // The files must be readable before they are cut or altered. Otherwise a refusal further down
    // would prove nothing about the change.
    ASSERT_EQ(0, decodeExr(zip).result);
    ASSERT_EQ(0, decodeExr(tiled).result);
    const std::vector<uint64_t> zipChunks = testsupport::exrChunkOffsets(zip, 3);
    ASSERT_EQ(3u, zipChunks.size());

    // A greyscale header claiming a window, in a file of 300 bytes.
    const auto claim = [](const ExrBox& data, const ExrBox& display, uint8_t compression) {
        // The compression is replaced by its position, so this relies on exrScanlineAttributes
        // returning it second.
        std::vector<testsupport::ExrAttribute> attributes =
            testsupport::exrScanlineAttributes({{"Y"}}, data, display);
        attributes[1].value = {compression};
        Bytes file = testsupport::exrHeader(attributes);
        EXPECT_LT(file.size(), 300u);
        // Zeros follow the header, so whatever the reader takes for chunk offsets is either 0 or
        // beyond the end of the file.
        file.resize(300, 0);
        return file;
    };
    Bytes damaged = zip;
    // Starts 4 bytes into the stream, behind the chunk's 8-byte leader, so the line number and the
    // size stay right and only the compressed data is bad.
    for (size_t i = 0; i < 24; ++i) damaged[size_t(zipChunks[0]) + 12 + i] ^= 0x5a;
    Bytes noChannels =
        testsupport::exrHeader(testsupport::exrScanlineAttributes({}, {0, 0, 3, 3}, {0, 0, 3, 3}));
    // Room for four entries of 8 bytes, one for each line of the window, so that the missing
    // channels are what is wrong and not a missing table.
    noChannels.resize(noChannels.size() + 4 * 8, 0);

    struct Case {
        std::string name;
        Bytes bytes;
        int result;
    };
    // The claimed window of 65536 x 32768 would take 32 GiB as floats. Uncompressed, its table
    // alone would need 256 KiB, far more than the file has; the single line of 2^24 pixels needs
    // just one entry, so a check of the table's size would not be enough for it.
    std::vector<Case> cases = {
        {"empty", {}, IMAGE_ERR_DATA},
        {"not OpenEXR", Bytes(100, 'x'), IMAGE_ERR_DATA},
        {"a data window of 2^31 pixels in 300 bytes, uncompressed",
         claim({0, 0, 65535, 32767}, {0, 0, 9, 9}, 0), IMAGE_ERR_DATA},
        {"the same, ZIP", claim({0, 0, 65535, 32767}, {0, 0, 9, 9}, 3), IMAGE_ERR_DATA},
        {"the same as its display window", claim({0, 0, 65535, 32767}, {0, 0, 65535, 32767}, 3),
         IMAGE_ERR_DATA},
        {"one line of 2^24 pixels in 300 bytes, ZIP", claim({0, 0, (1 << 24) - 1, 0}, {0, 0, 9, 9}, 3),
         IMAGE_ERR_DATA},
        {"a data window the wrong way round", claim({5, 5, 0, 0}, {0, 0, 9, 9}, 0), IMAGE_ERR_DATA},
        {"no channels", noChannels, IMAGE_ERR_DATA},
        {"deep", deepFile(dir), IMAGE_ERR_VARIANT},
        {"a damaged ZIP chunk", damaged, IMAGE_ERR_DATA},
        // The library finds a chunk whose offset is wrong by walking the chunks.
        {"a chunk offset past the end", withOffset(zip, 1, zip.size() + 100), 0},
        {"missing tiles", tiledFile(dir, true), IMAGE_ERR_DATA},
        {"missing tiles, their offsets past the end", withOffset(tiledFile(dir, true), 11, 1u << 20),
         IMAGE_ERR_DATA},
        {"subsampled red",
         testsupport::exrScanlineFile({{"R", testsupport::EXR_HALF, 2, 2}, {"G"}, {"B"}}, {0, 0, 3, 3},
                                      {0, 0, 3, 3}, [](size_t, int32_t, int32_t) { return 1.0f; }),
         IMAGE_ERR_VARIANT},
    };
    // Truncated at every chunk boundary, and inside the chunk table and a chunk's leader.
    const size_t zipTable = testsupport::exrHeaderEnd(zip);
    // Before the end of the header, right at it with no table behind, and after a single entry of
    // the table.
    for (size_t cut : {size_t(8), size_t(40), zipTable - 1, zipTable, zipTable + 8})
        cases.push_back({"ZIP cut at " + std::to_string(cut), Bytes(zip.begin(), zip.begin() + long(cut)),
                         IMAGE_ERR_DATA});
    // Each chunk is cut off at its start, in the middle of its leader and one byte into its data.
    // Earlier chunks are whole in these files, and the read must still fail instead of giving part
    // of a picture.
    for (uint64_t chunk : zipChunks)
        for (uint64_t cut : {chunk, chunk + 4, chunk + 9})
            cases.push_back({"ZIP cut at " + std::to_string(cut), Bytes(zip.begin(), zip.begin() + long(cut)),
                             IMAGE_ERR_DATA});
    cases.push_back({"ZIP without its last byte", Bytes(zip.begin(), zip.end() - 1), IMAGE_ERR_DATA});
    // Cutting at a tile's offset removes that tile and whatever follows it; the cut at the first
    // one leaves the header and the table alone.
    for (uint64_t tile : testsupport::exrChunkOffsets(tiled, 12))
        cases.push_back({"tiled cut at " + std::to_string(tile),
                         Bytes(tiled.begin(), tiled.begin() + long(tile)), IMAGE_ERR_DATA});

    // The peak of a process never goes down, so the difference is what these cases added to it.
    // Where the system gives no figure the value is not positive and the comparison is skipped.
    const long before = testsupport::peakMemoryKiB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = decodeExr(c.bytes);
        EXPECT_EQ(c.result, r.result);
        // Holds in both directions: a refusal must leave a message, and the file that is still
        // readable must leave none.
        EXPECT_EQ(r.result != 0, !r.messages.empty()) << "a refusal says why: " << allMessages(r);
    }
    const long after = testsupport::peakMemoryKiB();
    if (before > 0 && after > 0) {
        EXPECT_LT(after - before, 256 * 1024) << "KiB more at the peak";
    }
}

// Has to match the reader's own wording, because refusals are searched for it. Corners are
// inclusive: {800, 400, 863, 431} becomes 64 x 32 at 800, 400.
std::string windowText(const ExrBox& b) {
    return std::to_string(b.x1 - b.x0 + 1) + " x " + std::to_string(b.y1 - b.y0 + 1) + " at " +
           std::to_string(b.x0) + ", " + std::to_string(b.y0);
}

// A display window is read up to 4096 x 4096 pixels, or four times what the data window fills of
// it; a larger one is refused, naming both windows.
TEST(ExrRead, DisplayWindowAgainstWhatItsDataWindowFills) {
    struct Case {
        const char* name;
        ExrBox display, data;
        int result;
    };
    // One row more than the size that is always read. It has 16781312 pixels, so the data window
    // must fill at least a quarter of them, 4195328.
    const ExrBox frame4k{0, 0, 4095, 4095}, over4k{0, 0, 4095, 4096};
    // With 1025 full rows the data window fills 4198400 pixels, four times which is 16793600 and
    // enough. With 1024 it is 16777216, short by one row, and the file is refused. Only pixels
    // inside the display window count, so the same 1025 rows moved half or wholly aside are
    // refused too.
    const Case cases[] = {
        {"a region of a 1920 x 1080 frame", {0, 0, 1919, 1079}, {800, 400, 863, 431}, 0},
        {"a pixel of a 4096 x 4096 frame", frame4k, {7, 9, 7, 9}, 0},
        {"a pixel of a 4096 x 4097 frame", over4k, {7, 9, 7, 9}, IMAGE_ERR_MEMORY},
        {"a quarter of 4096 x 4097 and a row", over4k, {0, 0, 4095, 1024}, 0},
        {"a quarter of 4096 x 4097", over4k, {0, 0, 4095, 1023}, IMAGE_ERR_MEMORY},
        {"as much, half of it beside the frame", over4k, {2048, 0, 6143, 1024}, IMAGE_ERR_MEMORY},
        {"as much, all of it beside the frame", over4k, {4096, 0, 8191, 1024}, IMAGE_ERR_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = testsupport::exrScanlineFile({{"Y"}}, c.data, c.display,
                                                        [](size_t, int32_t, int32_t) { return 0.5f; });
        tvx::CompactImage image;
        ImageInfo info{};
        int reason = -1;
        tvx::MessageSink sink;
        const int result = tvx::decodeExrCompact(file.data(), file.size(), &image, &info, &reason, &sink);
        ASSERT_EQ(c.result, result);
        if (result != 0) {
            // One message and no more, with both windows in it, so that the user can see how
            // little of the frame the file fills.
            ASSERT_EQ(1u, sink.lines().size());
            EXPECT_NE(std::string::npos,
                      sink.lines()[0].find("display window (" + windowText(c.display) + ")"))
                << sink.lines()[0];
            EXPECT_NE(std::string::npos, sink.lines()[0].find("data window (" + windowText(c.data) + ")"))
                << sink.lines()[0];
            continue;
        }
        // Not copied out: the pictures are large. Zeros where the data window gives nothing.
        const auto* px = static_cast<const float*>(image.pixels);
        ASSERT_EQ(c.display.x1 - c.display.x0 + 1, info.width);
        ASSERT_EQ(c.display.y1 - c.display.y0 + 1, info.height);
        // px moves on with x, row after row without gaps, so both loops must run over the full
        // width and height to stay in step with the coordinates.
        for (int32_t y = 0; y < info.height; ++y)
            for (int32_t x = 0; x < info.width; ++x, px += 4) {
                const bool held = x >= c.data.x0 && x <= c.data.x1 && y >= c.data.y0 && y <= c.data.y1;
                const float v = held ? 0.5f : 0.0f, a = held ? 1.0f : 0.0f;
                if (px[0] != v || px[1] != v || px[2] != v || px[3] != a) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << px[0] << " " << px[3];
                    // The break leaves the inner loop only; setting y to the height ends the outer
                    // one as well. One wrong pixel is reported instead of millions, and the buffer
                    // is still freed below.
                    y = info.height;
                    break;
                }
            }
        std::free(image.pixels);
    }
}

// What a review found taking gigabytes and half a minute: 256 x 192 pixels in a display window of
// 16384 x 16384 (and 20000 x 13000, under the pixel cap too), in every kind of file the library
// writes. Each is refused before its picture is allocated.
struct Hostile {
    // The name tells which kind of file failed. hostileProblems also compares it, to find the one
    // file that has a second part.
    std::string name;
    Bytes bytes;
};

// Returns 13 files that hold the same small picture: ten scanline files, one for each compression,
// a tiled one, a MIP-mapped one and one with two parts. The caller checks this number, so a new
// kind has to change it there too.
std::vector<Hostile> hostileFiles(const TempDir& dir, int displayWidth, int displayHeight) {
    const Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(displayWidth - 1, displayHeight - 1));
    const Imath::Box2i data(Imath::V2i(0, 0), Imath::V2i(255, 191));
    std::vector<Imf::Rgba> pixels(256 * 192);
    for (int y = 0; y < 192; ++y)
        for (int x = 0; x < 256; ++x) pixels[size_t(y * 256 + x)] = gradient(x, y);
    const std::string path = dir.file("hostile.exr");
    std::vector<Hostile> files;
    // Reads back whatever is at path at that moment. Each writer therefore stands in a block of
    // its own and is destroyed, which completes its file, before add is called.
    const auto add = [&](const std::string& name) { files.push_back({name, testsupport::readFile(path)}); };
    const std::pair<Imf::Compression, const char*> compressions[] = {
        {Imf::NO_COMPRESSION, "none"},   {Imf::RLE_COMPRESSION, "RLE"},   {Imf::ZIPS_COMPRESSION, "ZIPS"},
        {Imf::ZIP_COMPRESSION, "ZIP"},   {Imf::PIZ_COMPRESSION, "PIZ"},   {Imf::PXR24_COMPRESSION, "PXR24"},
        {Imf::B44_COMPRESSION, "B44"},   {Imf::B44A_COMPRESSION, "B44A"}, {Imf::DWAA_COMPRESSION, "DWAA"},
        {Imf::DWAB_COMPRESSION, "DWAB"},
    };
    for (const auto& [compression, name] : compressions) {
        {
            Imf::RgbaOutputFile out(path.c_str(), display, data, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1,
                                    Imf::INCREASING_Y, compression);
            out.setFrameBuffer(pixels.data(), 1, 256);
            out.writePixels(192);
        }
        add(std::string("scanline, ") + name);
    }
    for (const Imf::LevelMode levels : {Imf::ONE_LEVEL, Imf::MIPMAP_LEVELS}) {
        {
            Imf::Header header(display, data);
            header.compression() = Imf::ZIP_COMPRESSION;
            Imf::TiledRgbaOutputFile out(path.c_str(), header, Imf::WRITE_RGBA, 64, 64, levels);
            // All levels have to be written for the file to be complete. The smaller ones are
            // plain grey, as the picture in them does not matter here.
            for (int level = 0; level < out.numLevels(); ++level) {
                const int w = out.levelWidth(level), h = out.levelHeight(level);
                std::vector<Imf::Rgba> scaled(size_t(w * h), Imf::Rgba(0.5f, 0.5f, 0.5f, 1));
                out.setFrameBuffer(level == 0 ? pixels.data() : scaled.data(), 1, size_t(w));
                out.writeTiles(0, out.numXTiles(level) - 1, 0, out.numYTiles(level) - 1, level);
            }
        }
        add(levels == Imf::ONE_LEVEL ? "tiled" : "MIP-mapped");
    }
    {
        std::vector<Imf::Header> headers(2, Imf::Header(display, data));
        for (int p = 0; p < 2; ++p) {
            headers[size_t(p)].setName(p == 0 ? "one" : "two");
            headers[size_t(p)].setType(Imf::SCANLINEIMAGE);
            headers[size_t(p)].compression() = Imf::ZIP_COMPRESSION;
            for (const char* c : {"R", "G", "B", "A"})
                headers[size_t(p)].channels().insert(c, Imf::Channel(Imf::HALF));
        }
        Imf::MultiPartOutputFile out(path.c_str(), headers.data(), 2);
        for (int p = 0; p < 2; ++p) {
            Imf::FrameBuffer frame;
            const char* names[4] = {"R", "G", "B", "A"};
            // The planes are taken straight out of the Rgba array: r, g, b and a are four halves
            // in a row, so channel c begins c halves after r and the next pixel is one Rgba
            // further.
            for (int c = 0; c < 4; ++c)
                frame.insert(names[c], Imf::Slice(Imf::HALF, reinterpret_cast<char*>(&pixels[0].r + c),
                                                  sizeof(Imf::Rgba), 256 * sizeof(Imf::Rgba)));
            Imf::OutputPart part(out, p);
            part.setFrameBuffer(frame);
            part.writePixels(192);
        }
    }
    add("multi-part");
    return files;
}

// Each file read, the first part and the second; "" when each is refused naming both windows.
std::string hostileProblems(const std::vector<Hostile>& files, const std::string& display) {
    for (const Hostile& f : files)
        for (const char* layer : {static_cast<const char*>(nullptr), "two"}) {
            // Only the file with two parts has something called two. Asked of the others it would
            // be refused for the missing layer and not for the window.
            if (layer && f.name != "multi-part") continue;
            tvx::CompactImage image;
            ImageInfo info{};
            int reason = -1;
            tvx::MessageSink sink;
            tvx::ExrReadOptions options;
            options.layer = layer;
            const int result =
                tvx::decodeExrCompact(f.bytes.data(), f.bytes.size(), &image, &info, &reason, &sink, options);
            // A picture that was wrongly accepted is several gigabytes large; it is released
            // before the next file is tried.
            if (result == 0) std::free(image.pixels);
            const std::string said = sink.lines().empty() ? "nothing" : sink.lines()[0];
            // Refused for any other reason does not count: the code must be the one for memory,
            // and the message must give both windows, which shows that the size was judged before
            // the pixels were decoded.
            if (result != IMAGE_ERR_MEMORY ||
                said.find("display window (" + display + ")") == std::string::npos ||
                said.find("data window (256 x 192 at 0, 0)") == std::string::npos)
                return f.name + (layer ? " (its second part)" : "") + ": result " + std::to_string(result) +
                       ", said " + said;
        }
    return "";
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// In a child: with the address space limited to what is in use and 256 MiB more, a picture of
// the display window (4 GiB) cannot be allocated, so a reader that tried fails at once.
[[noreturn]] void refuseUnderAddressLimit(const std::vector<Hostile>& files, const std::string& display) {
    // The limit has to be set on top of what the process already uses, and Linux gives that here
    // as VmSize in KiB. The number begins after the 7 characters of the label; atol skips the
    // blanks and stops at the unit.
    std::ifstream status("/proc/self/status");
    std::string line;
    long sizeKiB = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) sizeKiB = std::atol(line.c_str() + 7);
    // Widened before the multiplication, since the limit is given in bytes. The 256 MiB on top
    // leave room for the files' own data but not for 16384 x 16384 pixels of 16 bytes.
    const rlim_t limit = rlim_t(sizeKiB + 256 * 1024) * 1024;
    const rlimit rl{limit, limit};
    // A code of its own, so that a limit that could not be set is not taken for a wrong answer by
    // the reader, which ends with 1.
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    const std::string problem = hostileProblems(files, display);
    // Success prints an empty line and nothing else, and the test expects exactly that. A stray
    // message on standard error thus fails the test as well.
    std::fprintf(stderr, "%s\n", problem.c_str());
    // Ends the child at once, without running destructors or exit handlers under the lowered
    // limit.
    _exit(problem.empty() ? 0 : 1);
}
#endif

TEST(ExrRead, SmallFilesClaimingHugeDisplayWindowsAreRefused) {
    TempDir dir;
    for (const auto& [width, height] : {std::pair{16384, 16384}, std::pair{20000, 13000}}) {
        const std::string display = std::to_string(width) + " x " + std::to_string(height) + " at 0, 0";
        SCOPED_TRACE(display);
        const std::vector<Hostile> files = hostileFiles(dir, width, height);
        ASSERT_EQ(13u, files.size());
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
        // In this style the child starts the test program afresh and runs this test up to the
        // statement below, so it builds the files itself before the limit is set.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(refuseUnderAddressLimit(files, display), testing::ExitedWithCode(0), "^\n$");
#else
        // No address-space limit here: a reader that allocated would still be found by its result.
        EXPECT_EQ("", hostileProblems(files, display));
#endif
    }
}

TEST(ExrRead, SizesOverTheCapAreRefused) {
    // The data window is 2 x 2 and the display window 100 x 100. The cap applies to the picture
    // that would be returned, so it is the 10000 pixels of the display window that count.
    const Bytes file = testsupport::exrScanlineFile({{"R"}, {"G"}, {"B"}}, {0, 0, 1, 1}, {0, 0, 99, 99},
                                                    [](size_t, int32_t, int32_t) { return 1.0f; });
    // Exactly as many pixels as the cap allows are still read; with the cap one lower the same
    // file is refused.
    EXPECT_EQ(0, decodeExr(file, nullptr, 10000).result);
    const Read over = decodeExr(file, nullptr, 9999);
    EXPECT_EQ(IMAGE_ERR_MEMORY, over.result);
    EXPECT_NE(std::string::npos, allMessages(over).find("100 x 100")) << allMessages(over);
}

TEST(ExrRead, FailuresNameTheFileOnStandardError) {
    TempDir dir;
    Bytes damaged = testsupport::readFile(dataPath("scan-zip-half.exr"));
    // Loses its last 40 bytes, so the header and the table are whole and the failure comes only
    // with the pixel data.
    damaged.resize(damaged.size() - 40);
    const std::string path = dir.file("cut.exr");
    ASSERT_TRUE(testsupport::writeFile(path, damaged));
    float* pixels = reinterpret_cast<float*>(&dir);  // a sentinel: must stay as it is
    ImageInfo info{};
    int reason = -1;
    // The plain function has no message sink, so its message goes to standard error and has to be
    // caught there.
    testing::internal::CaptureStderr();
    const int result = readExrFloat(path.c_str(), &pixels, &info, &reason);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(IMAGE_ERR_DATA, result);
    // On a failure the caller's pointer is left as it was. loadPackedImage behaves differently and
    // sets it to null.
    EXPECT_EQ(reinterpret_cast<float*>(&dir), pixels);
    // Position 0 means the message starts with the path, so that with several files it is clear
    // which one failed.
    EXPECT_EQ(0, err.find(path + ": ")) << err;
    // A file that cannot be opened has a code of its own, apart from one that opens and turns out
    // to be damaged.
    EXPECT_EQ(IMAGE_ERR_OPEN, readExrFloat(dir.file("missing.exr").c_str(), &pixels, &info, &reason));
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(ExrWrite, TheLibraryReadsBackEveryFloatAndTheRecord) {
    TempDir dir;
    // ZIP puts 16 lines in a chunk, so 37 lines make chunks of 16, 16 and 5.
    const int w = 7, h = 37;  // three ZIP chunks, the last one short
    std::vector<float> pixels(size_t(w * h * 4));
    // Every third sample is raised by a million, so neighbouring values differ widely in size. A
    // writer that narrowed them to half would turn the large ones into infinity.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = float(i) * 0.37f - 20.0f + (i % 3 == 0 ? 1e6f : 0.0f);
    pixels[5] = std::numeric_limits<float>::infinity();
    const std::string path = dir.file("out.exr");
    // Width, height, bits a pixel, channels and bytes a pixel, the same form in which the reader
    // reports its pictures.
    const ImageInfo info{w, h, 128, 4, 16};
    ASSERT_EQ(0,
              tvx::writeExrFloat(path.c_str(), &info, pixels.data(), tvx::AverageRecord{12.25, 2.2f, 0.5f}));

    // Checked with the library and not only with this project's reader, because a mistake shared
    // by writer and reader would cancel out between them.
    Imf::InputFile in(path.c_str());
    const Imf::Header& header = in.header();
    EXPECT_EQ(Imf::ZIP_COMPRESSION, header.compression());
    EXPECT_EQ(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(w - 1, h - 1)), header.dataWindow());
    EXPECT_EQ(header.dataWindow(), header.displayWindow());
    int channels = 0;
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c, ++channels)
        EXPECT_EQ(Imf::FLOAT, c.channel().type) << c.name();
    EXPECT_EQ(4, channels);
    // Gives null when the attribute is missing and also when it has another type, so the assertion
    // below checks both. The reader accepts the weight only as a double.
    const auto* weight = header.findTypedAttribute<Imf::DoubleAttribute>(tvx::kExrWeightAttribute);
    ASSERT_NE(nullptr, weight);
    EXPECT_EQ(12.25, weight->value());
    const auto* gamma = header.findTypedAttribute<Imf::FloatAttribute>(tvx::kExrGammaAttribute);
    const auto* brightness = header.findTypedAttribute<Imf::FloatAttribute>(tvx::kExrBrightnessAttribute);
    ASSERT_NE(nullptr, gamma);
    ASSERT_NE(nullptr, brightness);
    EXPECT_EQ(2.2f, gamma->value());
    EXPECT_EQ(0.5f, brightness->value());
    // The four channels are read interleaved, 16 bytes from one pixel to the next, so the buffer
    // has the layout of the written one and can be compared sample by sample.
    std::vector<float> back(pixels.size());
    Imf::FrameBuffer frame;
    const char* names[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c)
        frame.insert(names[c],
                     Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(back.data() + c), 16, size_t(w) * 16));
    in.setFrameBuffer(frame);
    in.readPixels(0, h - 1);
    EXPECT_EQ("", firstDifference(back, pixels, w));

    // And the reader gives the record back.
    const Read r = readExr(path);
    EXPECT_EQ(12.25, r.weight);
    EXPECT_EQ(2.2f, r.gamma);
    EXPECT_EQ(0.5f, r.brightness);

    // A linear average records neither.
    ASSERT_EQ(0, tvx::writeExrFloat(path.c_str(), &info, pixels.data(), tvx::AverageRecord{3}));
    // The file was written again with only a weight in the record. The two attributes must then be
    // absent, not present with the value 1.
    Imf::InputFile linear(path.c_str());
    EXPECT_EQ(nullptr, linear.header().findTypedAttribute<Imf::FloatAttribute>(tvx::kExrGammaAttribute));
    EXPECT_EQ(nullptr, linear.header().findTypedAttribute<Imf::FloatAttribute>(tvx::kExrBrightnessAttribute));
}

// Rows of zeros up to `rows`; then the source gives up.
struct SomeRows {
    // width must equal the width given to the encoder, since it decides how many bytes of a row
    // are cleared.
    int32_t rows, width;
};
// A source of rows in the form the encoder calls: it is asked for row y and fills 16 bytes a
// pixel, or returns false to end the writing early. With rows = 20 the rows 0 to 19 are delivered
// and the request for row 20 fails.
bool someRows(void* context, int32_t y, uint8_t* row) {
    const auto* s = static_cast<const SomeRows*>(context);
    if (y >= s->rows) return false;
    std::memset(row, 0, size_t(s->width) * 16);
    return true;
}

// encodeExr into a new file at path.
tvx::FileResult encodeExrFile(const std::string& path, int32_t width, int32_t height, tvx::RowSource rows,
                              double weight) {
    // encodeFile creates the file and passes its sink on. The result therefore tells a file that
    // could not be created from a picture that was refused or a source that gave up.
    return tvx::encodeFile(path.c_str(), [&](tvx::ByteSink& sink) {
        return tvx::encodeExr(sink, width, height, rows, tvx::AverageRecord{weight});
    });
}

TEST(ExrWrite, FailuresAreReported) {
    TempDir dir;
    // More rows than any picture here asks for, so in the cases that use it the failure has to
    // come from the size or from the file.
    SomeRows all{1000, 64};
    EXPECT_EQ(tvx::Status::SizeRefused, encodeExrFile(dir.file("a.exr"), 0, 5, {someRows, &all}, 1).status);
    EXPECT_EQ(tvx::Status::SizeRefused,
              encodeExrFile(dir.file("a.exr"), 1 << 20, 1 << 20, {someRows, &all}, 1).status);
    // Neither refused size may leave a file behind, not even an empty one.
    EXPECT_FALSE(testsupport::fileExists(dir.file("a.exr")));
    const tvx::FileResult missing = encodeExrFile(dir.file("no/such/dir.exr"), 64, 5, {someRows, &all}, 1);
    EXPECT_EQ(tvx::Status::CannotCreate, missing.status);
    EXPECT_EQ(ENOENT, missing.error);
    // Gives 20 rows of the 40 asked for, so the source fails in the middle of the picture. This
    // has to be reported as the source's failure and not as a write error.
    SomeRows twenty{20, 64};
    EXPECT_EQ(tvx::Status::SourceGaveUp,
              encodeExrFile(dir.file("b.exr"), 64, 40, {someRows, &twenty}, 1).status);
    // Empty where the system has no such device, in which case the part is left out. Where there
    // is one, creating works and writing fails, and the system's error must reach the caller.
    const std::string full = testsupport::fullDevice();
    if (!full.empty()) {
        const tvx::FileResult written = encodeExrFile(full, 64, 64, {someRows, &all}, 1);
        EXPECT_FALSE(written.written());
        EXPECT_EQ(ENOSPC, written.error);
    }
}

// A sink that cannot seek, as a pipe: it keeps what it is given and fails from byte failAt on
// (0: never).
class PipeSink final : public tvx::ByteSink {
public:
    explicit PipeSink(size_t failAt = 0) : failAt_(failAt) {}
    std::vector<uint8_t> bytes;

protected:
    int put(const uint8_t* data, size_t n) override {
        // Refuses the whole piece that would reach byte failAt and keeps nothing of it. With
        // failAt 100 and 90 bytes held, a piece of 9 is taken and one of 10 fails. The error is
        // returned as an errno value, 0 meaning success.
        if (failAt_ != 0 && bytes.size() + n >= failAt_) return EPIPE;
        bytes.insert(bytes.end(), data, data + n);
        return 0;
    }

private:
    size_t failAt_;
};

// The offset table follows the pixels it points to: into a sink that cannot go back to it, the
// file is made whole in memory first and then written in one pass, the same bytes as a file gets;
// a failure leaves nothing half-written there.
TEST(ExrWrite, IntoASinkThatCannotSeek) {
    TempDir dir;
    const int w = 37, h = 45;
    std::vector<float> pixels(size_t(w) * h * 4);
    // Sevenths of numbers from 0 to 96 repeat often enough to compress and are mostly not exact in
    // binary, so the files compared below hold real compressed chunks.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(i % 97) / 7.0f;
    const ImageInfo info{w, h, 128, 4, 16};
    ASSERT_EQ(0, tvx::writeExrFloat(dir.file("seekable.exr").c_str(), &info, pixels.data(),
                                    tvx::AverageRecord{2.5}));
    const std::vector<uint8_t> file = testsupport::readFile(dir.file("seekable.exr"));

    PipeSink pipe;
    EXPECT_EQ(tvx::Status::Ok, tvx::writeExrFloat(pipe, &info, pixels.data(), tvx::AverageRecord{2.5}));
    // Compared with == inside EXPECT_TRUE, so a failure prints this sentence instead of the
    // contents of both files.
    EXPECT_TRUE(pipe.bytes == file) << "the bytes differ from the file's";

    // Fails halfway through the length of the file. Had the encoder sent header and chunks in
    // pieces, those before the middle would have been kept; that bytes stays empty shows that
    // nothing goes out before the file is whole.
    PipeSink broken(file.size() / 2);
    EXPECT_EQ(tvx::Status::WriteFailed,
              tvx::writeExrFloat(broken, &info, pixels.data(), tvx::AverageRecord{2.5}));
    // The sink remembers the error of the failed write, so the caller can learn the cause as well
    // as the status.
    EXPECT_EQ(EPIPE, broken.error());
    EXPECT_TRUE(broken.bytes.empty()) << broken.bytes.size() << " bytes of a broken file went out";
}

}  // namespace
