// OpenEXR reader and writer: pictures decoded as oiiotool decodes them (tests/data/exr), the layer
// rule, the windows, luminance/chroma and rip-maps as the library writes them, hostile files, and
// the writer read back by the library.
#include "formats/exr.h"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfDoubleAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfTiledOutputFile.h>
#include <ImfTiledRgbaFile.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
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

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::ExrBox;
using testsupport::ExrChannel;
using testsupport::TempDir;

std::string dataPath(const std::string& name) {
    return std::string(TARVOLUX_SOURCE_DIR) + "/tests/data/exr/" + name;
}

// One read: the result, the picture and what came with it.
struct Read {
    int result = 0;
    ImageInfo info{};
    std::vector<float> rgba;
    std::vector<std::string> messages;
    double weight = -1.0;
};

Read finish(int result, const tvx::CompactImage& image, const ImageInfo& info, const tvx::MessageSink& sink) {
    Read r;
    r.result = result;
    r.info = info;
    r.messages = sink.lines();
    r.weight = image.weight;
    if (result == 0) {
        EXPECT_EQ(tvx::CompactLayout::Float, image.layout);
        r.rgba.assign(static_cast<float*>(image.pixels),
                      static_cast<float*>(image.pixels) + size_t(info.width) * size_t(info.height) * 4);
        std::free(image.pixels);
    }
    return r;
}

Read readExr(const std::string& path, const char* layer = nullptr) {
    tvx::CompactImage image;
    ImageInfo info{};
    int reason = -1;
    tvx::MessageSink sink;
    tvx::ExrReadOptions options;
    options.layer = layer;
    const int result = tvx::readExrCompact(path.c_str(), &image, &info, &reason, nullptr, &sink, options);
    EXPECT_EQ(-1, reason) << "the reason is the caller's";
    return finish(result, image, info, sink);
}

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

std::string allMessages(const Read& r) {
    std::string text;
    for (const std::string& m : r.messages) text += m + "\n";
    return text;
}

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The first sample where the picture differs from the expected one, or "".
std::string firstDifference(const std::vector<float>& got, const std::vector<float>& want, int width) {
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
    std::ifstream list(dataPath("fixtures.txt"));
    std::string name, layer, dump;
    int fixtures = 0;
    while (list >> name >> layer >> dump) {
        SCOPED_TRACE(name + " layer " + layer);
        int width = 0, height = 0;
        std::vector<float> want;
        ASSERT_TRUE(testsupport::readFloatTiff(dataPath(dump), &width, &height, &want)) << dump;
        const Read r = readExr(dataPath(name), layer == "-" ? nullptr : layer.c_str());
        ASSERT_EQ(0, r.result) << allMessages(r);
        EXPECT_EQ(width, r.info.width);
        EXPECT_EQ(height, r.info.height);
        EXPECT_EQ(128, r.info.bitsPerPixel);
        EXPECT_EQ(4, r.info.channels);
        EXPECT_EQ(16, r.info.bytesPerPixel);
        EXPECT_EQ("", firstDifference(r.rgba, want, width));
        EXPECT_TRUE(r.messages.empty()) << allMessages(r);
        ++fixtures;
    }
    EXPECT_EQ(31, fixtures) << "fixtures.txt lists every fixture";
}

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
    ASSERT_EQ(0, readExrFloat(dataPath("window-across.exr").c_str(), &pixels, &info, &reason));
    EXPECT_EQ(-1, reason);
    EXPECT_EQ(0, std::memcmp(&info, &fromPath.info, sizeof info));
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
    int reason = 77;
    ASSERT_EQ(0, loadFloatImage(path.c_str(), &pixels, &info, &reason));
    EXPECT_EQ(-1, reason);
    EXPECT_EQ(0, std::memcmp(&info, &direct.info, sizeof info));
    EXPECT_EQ("", firstDifference(std::vector<float>(pixels, pixels + direct.rgba.size()), direct.rgba,
                                  info.width));
    std::free(pixels);

    uint32_t* packed = reinterpret_cast<uint32_t*>(&info);
    EXPECT_EQ(-1, loadPackedImage(path.c_str(), &packed, &info, &reason));
    EXPECT_EQ(nullptr, packed);
    EXPECT_EQ(-1, reason);

    // The tool's loader takes a layer.
    tvx::CompactImage image;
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
    std::vector<ExrChannel> channels;
    for (const std::string& n : names) channels.push_back({n});
    return testsupport::exrScanlineFile(channels, {0, 0, 2, 1}, {0, 0, 2, 1},
                                        [](size_t c, int32_t, int32_t) { return float(c + 1); });
}

TEST(ExrRead, LayerRule) {
    struct Case {
        const char* name;
        std::vector<std::string> channels;
        const char* layer;
        int result;
        float rgba[4];        // of every pixel, on success
        const char* message;  // part of the refusal
    };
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = decodeExr(channelsFile(c.channels), c.layer);
        ASSERT_EQ(c.result, r.result) << allMessages(r);
        if (c.result != 0) {
            EXPECT_NE(std::string::npos, allMessages(r).find(c.message)) << allMessages(r);
            continue;
        }
        ASSERT_EQ(3, r.info.width);
        ASSERT_EQ(2, r.info.height);
        for (size_t i = 0; i < 6; ++i)
            for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(c.rgba[ch], r.rgba[4 * i + size_t(ch)]) << "pixel " << i;
    }
}

TEST(ExrRead, PartsByNameAndLayer) {
    // The default rule takes the first part with unprefixed channels; -layer names a part.
    const Read first = readExr(dataPath("parts.exr"));
    const Read diffuse = readExr(dataPath("parts.exr"), "diffuse");
    ASSERT_EQ(0, first.result);
    ASSERT_EQ(0, diffuse.result);
    EXPECT_NE(first.rgba, diffuse.rgba);
    const Read none = readExr(dataPath("parts.exr"), "specular");
    EXPECT_EQ(IMAGE_ERR_VARIANT, none.result);
    EXPECT_NE(std::string::npos, allMessages(none).find("its layers: \"beauty\", \"diffuse\""))
        << allMessages(none);
    // Without a layer, a Blender-like file gives its Combined layer.
    const Read combined = readExr(dataPath("layers.exr"));
    const Read asked = readExr(dataPath("layers.exr"), "ViewLayer.Combined");
    ASSERT_EQ(0, combined.result);
    EXPECT_EQ(asked.rgba, combined.rgba);
}

// ---------------------------------------------------------------------------------------------
// Windows and samples

TEST(ExrRead, DataWindowOutsideTheDisplayWindowGivesZeros) {
    const Bytes file = testsupport::exrScanlineFile({{"R"}, {"G"}, {"B"}}, {10, 10, 12, 11}, {0, 0, 3, 2},
                                                    [](size_t, int32_t, int32_t) { return 5.0f; });
    const Read r = decodeExr(file);
    ASSERT_EQ(0, r.result) << allMessages(r);
    EXPECT_EQ(4, r.info.width);
    EXPECT_EQ(3, r.info.height);
    EXPECT_EQ(std::vector<float>(4 * 4 * 3, 0.0f), r.rgba);
}

TEST(ExrRead, SamplesAsTheFileHoldsThem) {
    // Float samples keep every bit (no narrowing to half); NaN and infinity pass unchanged; uint
    // samples become the nearest float.
    const float nanPayload = [] {
        const uint32_t bits = 0x7fc12345;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }();
    const float values[] = {0.1f, 1e-30f, 3.4e38f, -2.5f, std::numeric_limits<float>::infinity(), nanPayload};
    const Bytes file = testsupport::exrScanlineFile(
        {{"R", testsupport::EXR_FLOAT}, {"G", testsupport::EXR_HALF}, {"B", testsupport::EXR_UINT}},
        {0, 0, 5, 0}, {0, 0, 5, 0}, [&](size_t c, int32_t x, int32_t) {
            if (c == 0) return values[x];
            if (c == 1) return x == 4 ? -std::numeric_limits<float>::infinity() : x == 5 ? NAN : 0.5f;
            return float(x == 5 ? 16777217u : uint32_t(x));
        });
    const Read r = decodeExr(file);
    ASSERT_EQ(0, r.result) << allMessages(r);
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
    return Imf::Rgba(0.05f * float(x), 0.3f + 0.02f * float(y), 2.0f - 0.03f * float(x + y),
                     0.5f + 0.01f * float(x));
}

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
        const Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(23, 33));
        const Imath::Box2i data(Imath::V2i(c.data.x0, c.data.y0), Imath::V2i(c.data.x1, c.data.y1));
        const int w = c.data.x1 - c.data.x0 + 1, h = c.data.y1 - c.data.y0 + 1;
        std::vector<Imf::Rgba> pixels(size_t(w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) pixels[size_t(y * w + x)] = gradient(x, y);
        {
            Imf::RgbaOutputFile out(path.c_str(), display, data, c.channels);
            out.setFrameBuffer(pixels.data() - c.data.x0 - c.data.y0 * w, 1, size_t(w));
            out.writePixels(h);
        }
        Imf::RgbaInputFile in(path.c_str());
        std::vector<Imf::Rgba> back(size_t(w * h));
        in.setFrameBuffer(back.data() - c.data.x0 - c.data.y0 * w, 1, size_t(w));
        in.readPixels(c.data.y0, c.data.y1);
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
        if (c.channels == Imf::WRITE_Y) {
            for (size_t i = 0; i < want.size(); i += 4) ASSERT_EQ(r.rgba[i], r.rgba[i + 2]);
        }
    }
}

TEST(ExrRead, RipMapGivesItsFullLevel) {
    TempDir dir;
    const std::string path = dir.file("rip.exr");
    const int w = 21, h = 13;
    {
        Imf::TiledRgbaOutputFile out(path.c_str(), w, h, 8, 4, Imf::RIPMAP_LEVELS, Imf::ROUND_DOWN,
                                     Imf::WRITE_RGBA);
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
            const Imf::Rgba p = gradient(x, y);
            want.insert(want.end(), {float(p.r), float(p.g), float(p.b), float(p.a)});
        }
    EXPECT_EQ("", firstDifference(r.rgba, want, w));
}

TEST(ExrRead, WeightItRecords) {
    struct Case {
        const char* name;
        std::vector<testsupport::ExrAttribute> extra;
        double weight;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"none", {}, 0.0},
        {"3.5", {{tvx::kExrWeightAttribute, "double", testsupport::exrDouble(3.5)}}, 3.5},
        {"negative", {{tvx::kExrWeightAttribute, "double", testsupport::exrDouble(-2)}}, 0.0},
        {"not a number", {{tvx::kExrWeightAttribute, "double", testsupport::exrDouble(nan)}}, 0.0},
        {"a float, not a double", {{tvx::kExrWeightAttribute, "float", {0, 0, 0x80, 0x3f}}}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = decodeExr(testsupport::exrScanlineFile(
            {{"R"}, {"G"}, {"B"}}, {0, 0, 1, 1}, {0, 0, 1, 1}, [](size_t, int32_t, int32_t) { return 1.0f; },
            c.extra));
        ASSERT_EQ(0, r.result) << allMessages(r);
        EXPECT_EQ(c.weight, r.weight);
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile files

// A tiled file of 16 x 12 in 4 x 4 tiles, 12 chunks, written by the library; with `skip`, every
// tile but those on the diagonal is left out (its offset stays 0, its chunk is not in the file).
Bytes tiledFile(const TempDir& dir, bool skip = false) {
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
            for (int t = 0; t < 3; ++t) out.writeTile(t, t);
        }
    }
    return testsupport::readFile(path);
}

Bytes deepFile(const TempDir& dir) {
    const std::string path = dir.file("deep.exr");
    Imf::Header header(4, 3);
    header.setType(Imf::DEEPSCANLINE);
    header.compression() = Imf::ZIPS_COMPRESSION;
    for (const char* name : {"R", "G", "B", "A"}) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
    std::vector<unsigned> counts(12, 1);
    std::vector<float> values(12, 0.5f);
    std::vector<float*> pointers(12);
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

Bytes withOffset(Bytes file, size_t chunk, uint64_t offset) {
    const size_t at = testsupport::exrHeaderEnd(file) + 8 * chunk;
    for (int i = 0; i < 8; ++i) file[at + size_t(i)] = uint8_t(offset >> (8 * i));
    return file;
}

TEST(ExrRead, HostileFilesAreRefused) {
    TempDir dir;
    const Bytes zip = testsupport::readFile(dataPath("scan-zip-half.exr"));
    const Bytes tiled = tiledFile(dir);
    ASSERT_EQ(0, decodeExr(zip).result);
    ASSERT_EQ(0, decodeExr(tiled).result);
    const std::vector<uint64_t> zipChunks = testsupport::exrChunkOffsets(zip, 3);
    ASSERT_EQ(3u, zipChunks.size());

    // A greyscale header claiming a window, in a file of 300 bytes.
    const auto claim = [](const ExrBox& data, const ExrBox& display, uint8_t compression) {
        std::vector<testsupport::ExrAttribute> attributes =
            testsupport::exrScanlineAttributes({{"Y"}}, data, display);
        attributes[1].value = {compression};
        Bytes file = testsupport::exrHeader(attributes);
        EXPECT_LT(file.size(), 300u);
        file.resize(300, 0);
        return file;
    };
    Bytes damaged = zip;
    for (size_t i = 0; i < 24; ++i) damaged[size_t(zipChunks[0]) + 12 + i] ^= 0x5a;
    Bytes noChannels =
        testsupport::exrHeader(testsupport::exrScanlineAttributes({}, {0, 0, 3, 3}, {0, 0, 3, 3}));
    noChannels.resize(noChannels.size() + 4 * 8, 0);

    struct Case {
        std::string name;
        Bytes bytes;
        int result;
    };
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
    for (size_t cut : {size_t(8), size_t(40), zipTable - 1, zipTable, zipTable + 8})
        cases.push_back({"ZIP cut at " + std::to_string(cut), Bytes(zip.begin(), zip.begin() + long(cut)),
                         IMAGE_ERR_DATA});
    for (uint64_t chunk : zipChunks)
        for (uint64_t cut : {chunk, chunk + 4, chunk + 9})
            cases.push_back({"ZIP cut at " + std::to_string(cut), Bytes(zip.begin(), zip.begin() + long(cut)),
                             IMAGE_ERR_DATA});
    cases.push_back({"ZIP without its last byte", Bytes(zip.begin(), zip.end() - 1), IMAGE_ERR_DATA});
    for (uint64_t tile : testsupport::exrChunkOffsets(tiled, 12))
        cases.push_back({"tiled cut at " + std::to_string(tile),
                         Bytes(tiled.begin(), tiled.begin() + long(tile)), IMAGE_ERR_DATA});

    const long before = testsupport::peakMemoryKiB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = decodeExr(c.bytes);
        EXPECT_EQ(c.result, r.result);
        EXPECT_EQ(r.result != 0, !r.messages.empty()) << "a refusal says why: " << allMessages(r);
    }
    const long after = testsupport::peakMemoryKiB();
    if (before > 0 && after > 0) {
        EXPECT_LT(after - before, 256 * 1024) << "KiB more at the peak";
    }
}

TEST(ExrRead, SizesOverTheCapAreRefused) {
    const Bytes file = testsupport::exrScanlineFile({{"R"}, {"G"}, {"B"}}, {0, 0, 1, 1}, {0, 0, 99, 99},
                                                    [](size_t, int32_t, int32_t) { return 1.0f; });
    EXPECT_EQ(0, decodeExr(file, nullptr, 10000).result);
    const Read over = decodeExr(file, nullptr, 9999);
    EXPECT_EQ(IMAGE_ERR_MEMORY, over.result);
    EXPECT_NE(std::string::npos, allMessages(over).find("100 x 100")) << allMessages(over);
}

TEST(ExrRead, FailuresNameTheFileOnStandardError) {
    TempDir dir;
    Bytes damaged = testsupport::readFile(dataPath("scan-zip-half.exr"));
    damaged.resize(damaged.size() - 40);
    const std::string path = dir.file("cut.exr");
    ASSERT_TRUE(testsupport::writeFile(path, damaged));
    float* pixels = reinterpret_cast<float*>(&dir);  // a sentinel: must stay as it is
    ImageInfo info{};
    int reason = -1;
    testing::internal::CaptureStderr();
    const int result = readExrFloat(path.c_str(), &pixels, &info, &reason);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(IMAGE_ERR_DATA, result);
    EXPECT_EQ(reinterpret_cast<float*>(&dir), pixels);
    EXPECT_EQ(0, err.find(path + ": ")) << err;
    EXPECT_EQ(IMAGE_ERR_OPEN, readExrFloat(dir.file("missing.exr").c_str(), &pixels, &info, &reason));
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(ExrWrite, TheLibraryReadsBackEveryFloatAndTheWeight) {
    TempDir dir;
    const int w = 7, h = 37;  // three ZIP chunks, the last one short
    std::vector<float> pixels(size_t(w * h * 4));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = float(i) * 0.37f - 20.0f + (i % 3 == 0 ? 1e6f : 0.0f);
    pixels[5] = std::numeric_limits<float>::infinity();
    const std::string path = dir.file("out.exr");
    const ImageInfo info{w, h, 128, 4, 16};
    ASSERT_EQ(0, tvx::writeExrFloat(path.c_str(), &info, pixels.data(), 12.25));

    Imf::InputFile in(path.c_str());
    const Imf::Header& header = in.header();
    EXPECT_EQ(Imf::ZIP_COMPRESSION, header.compression());
    EXPECT_EQ(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(w - 1, h - 1)), header.dataWindow());
    EXPECT_EQ(header.dataWindow(), header.displayWindow());
    int channels = 0;
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c, ++channels)
        EXPECT_EQ(Imf::FLOAT, c.channel().type) << c.name();
    EXPECT_EQ(4, channels);
    const auto* weight = header.findTypedAttribute<Imf::DoubleAttribute>(tvx::kExrWeightAttribute);
    ASSERT_NE(nullptr, weight);
    EXPECT_EQ(12.25, weight->value());
    std::vector<float> back(pixels.size());
    Imf::FrameBuffer frame;
    const char* names[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c)
        frame.insert(names[c],
                     Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(back.data() + c), 16, size_t(w) * 16));
    in.setFrameBuffer(frame);
    in.readPixels(0, h - 1);
    EXPECT_EQ("", firstDifference(back, pixels, w));

    // And the reader gives the weight back.
    EXPECT_EQ(12.25, readExr(path).weight);
}

// Rows of zeros up to `rows`; then the source gives up.
struct SomeRows {
    int32_t rows, width;
};
bool someRows(void* context, int32_t y, uint8_t* row) {
    const auto* s = static_cast<const SomeRows*>(context);
    if (y >= s->rows) return false;
    std::memset(row, 0, size_t(s->width) * 16);
    return true;
}

// encodeExr into a new file at path.
tvx::FileResult encodeExrFile(const std::string& path, int32_t width, int32_t height, tvx::RowSource rows,
                              double weight) {
    return tvx::encodeFile(
        path.c_str(), [&](tvx::ByteSink& sink) { return tvx::encodeExr(sink, width, height, rows, weight); });
}

TEST(ExrWrite, FailuresAreReported) {
    TempDir dir;
    SomeRows all{1000, 64};
    EXPECT_EQ(tvx::Status::SizeRefused, encodeExrFile(dir.file("a.exr"), 0, 5, {someRows, &all}, 1).status);
    EXPECT_EQ(tvx::Status::SizeRefused,
              encodeExrFile(dir.file("a.exr"), 1 << 20, 1 << 20, {someRows, &all}, 1).status);
    EXPECT_FALSE(testsupport::fileExists(dir.file("a.exr")));
    const tvx::FileResult missing = encodeExrFile(dir.file("no/such/dir.exr"), 64, 5, {someRows, &all}, 1);
    EXPECT_EQ(tvx::Status::CannotCreate, missing.status);
    EXPECT_EQ(ENOENT, missing.error);
    SomeRows twenty{20, 64};
    EXPECT_EQ(tvx::Status::SourceGaveUp,
              encodeExrFile(dir.file("b.exr"), 64, 40, {someRows, &twenty}, 1).status);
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
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(i % 97) / 7.0f;
    const ImageInfo info{w, h, 128, 4, 16};
    ASSERT_EQ(0, tvx::writeExrFloat(dir.file("seekable.exr").c_str(), &info, pixels.data(), 2.5));
    const std::vector<uint8_t> file = testsupport::readFile(dir.file("seekable.exr"));

    PipeSink pipe;
    EXPECT_EQ(tvx::Status::Ok, tvx::writeExrFloat(pipe, &info, pixels.data(), 2.5));
    EXPECT_TRUE(pipe.bytes == file) << "the bytes differ from the file's";

    PipeSink broken(file.size() / 2);
    EXPECT_EQ(tvx::Status::WriteFailed, tvx::writeExrFloat(broken, &info, pixels.data(), 2.5));
    EXPECT_EQ(EPIPE, broken.error());
    EXPECT_TRUE(broken.bytes.empty()) << broken.bytes.size() << " bytes of a broken file went out";
}

}  // namespace
