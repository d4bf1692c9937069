// Writes the seed corpus of every fuzz target: small valid files of each variant the readers
// know, made with the test suite's encoders (libpng, libjpeg, the OpenEXR library and the
// project's own RGBE, BMP, TGA and OpenEXR builders), plus a few files each reader must refuse.
//
//   fuzz_make_corpus <directory>     writes <directory>/<target>/<name> for every target
#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfTiledOutputFile.h>
#include <ImfTiledRgbaFile.h>
#include <half.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/exr_fixtures.h"
#include "support/files.h"
#include "support/jpeg_fixtures.h"
#include "support/png_fixtures.h"
#include "support/raster_fixtures.h"
#include "support/rgbe_encode.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace testsupport;

// Set once by main before any seeds are made; save and exrSeed build their paths from it.
std::string root;
int written = 0;
int failures = 0;

// An empty vector counts as an encoder that failed. Failures are counted and the run goes on, so
// one bad seed does not cost the others.
void save(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = root + "/" + target;
    // The results go unchecked because the directories already exist on later calls; if one truly
    // cannot be made, fopen fails below and that is reported.
    mkdir(root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    if (bytes.empty()) {
        std::fprintf(stderr, "make_corpus: %s/%s could not be made\n", target.c_str(), name.c_str());
        ++failures;
        return;
    }
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, so the handle is not leaked, and its result counts
    // because buffered bytes may be written only then. Testing f first keeps a null handle from
    // fclose.
    if (!f || std::fclose(f) != 0 || !ok) {
        std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
        ++failures;
        return;
    }
    ++written;
}

void save(const std::string& target, const std::string& name, const std::string& text) {
    save(target, name, Bytes(text.begin(), text.end()));
}

// Words of a command line as the commandline target reads them: separated by NUL bytes.
Bytes words(const std::vector<std::string>& list) {
    Bytes out;
    for (size_t i = 0; i < list.size(); ++i) {
        // The separator stands between words, not after the last, so {"-outfile", ""} becomes the
        // 8 characters of -outfile and one NUL: an empty last word shows only as that trailing
        // byte.
        if (i) out.push_back(0);
        out.insert(out.end(), list[i].begin(), list[i].end());
    }
    return out;
}

void optionSeeds() {
    const char* texts[] = {
        "-filespec=renders/*.hdr -outfile=avg.png -gamma=2.2",
        "-gamma=2.2 -outfile=\"my out.png\"",
        "--gamma 2.2 -brightness = 1.5 -BGR==1",
        "-BGR -outfile=x.png",
        "-BGR= -outfile=x.png",
        "-a=\"x\"-b=y",
        "-a=\"x\"z",
        "filespec=x.hdr",
        "-filespec=a -filespec=b -FILESPEC=c -f=1 -g=2 -h=3 -i=4",
        "-abcdefghijklmnopqrstuvwxyz0123456789=long",
        "-a=\"unclosed",
        "-BGR   ",
    };
    int i = 0;
    for (const char* t : texts) save("options", "text" + std::to_string(i++), std::string(t));
    // One value of 255 characters after the three of -a=, so the file is 258 bytes long.
    save("options", "value255", "-a=" + std::string(255, 'v'));
}

void commandLineSeeds() {
    const std::vector<std::vector<std::string>> lines = {
        {"-filespec=renders/*.hdr", "-outfile=avg.png", "-gamma=2.2"},
        {"-filespec=renders/my pass *.hdr", "-outfile", "out dir/avg.png", "-BGR="},
        {"-outfile", ""},
        {"--outfile=a b", "-gamma", "2.2"},
        {"-out file=x", "plain"},
        {"-a=\"quoted\"", "-b=x\ty"},
    };
    int i = 0;
    for (const auto& l : lines) save("commandline", "line" + std::to_string(i++), words(l));
}

// Floats with a range of exponents, so the RGBE bytes vary.
std::vector<float> hdrPixels(int width, int height) {
    std::vector<float> out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // x picks the mantissa, 1.0 to 1.8 in steps of 0.2, and x and y together the exponent,
            // -6 to 5. At x = 7, y = 2 the mantissa is 1.4 and the exponent 13 % 12 - 6 = -5,
            // giving 0.04375.
            const float base = std::ldexp(1.0f + float(x % 5) / 5.0f, (x + 3 * y) % 12 - 6);
            out.push_back(base);
            out.push_back(base * 0.5f);
            out.push_back(y % 3 == 0 ? 0.0f : base * 0.25f);
        }
    return out;
}

void radianceSeeds() {
    struct Case {
        const char* name;
        int width, height;
        bool rle;
        HdrHeader header;
    };
    // Width 130 is more than one run-length packet can cover (127 repeated or 128 literal bytes),
    // so a channel needs at least two. Radiance's per-channel encoding starts at width 8, which
    // puts 7 just below the limit and 8 on it.
    const std::vector<Case> cases = {
        {"rle_9x3", 9, 3, true, {}},
        {"rle_130x2", 130, 2, true, {}},
        {"flat_9x3", 9, 3, false, {}},
        {"narrow_7x4", 7, 4, true, {}},
        {"gamma_exposure", 8, 2, true, {"RGBE", {"GAMMA=2.2", "EXPOSURE=0.5", "# a comment"}}},
        {"weight", 8, 2, true, {"RADIANCE", {"TARVOLUX_WEIGHT=48"}}},
        {"no_program_line", 8, 1, true, {"", {}}},
    };
    for (const auto& c : cases) {
        const auto pixels = hdrPixels(c.width, c.height);
        const Bytes file = c.rle ? encodeHdrRle(pixels.data(), c.width, c.height, 3, c.header)
                                 : encodeHdrFlat(pixels.data(), c.width, c.height, 3, c.header);
        save("radiance", c.name, file);
        save("hdr", c.name, file);
    }
    // X before Y, and two encoded scanlines followed by flat ones.
    const auto pixels = hdrPixels(8, 4);
    Bytes xFirst = encodeHdrFlat(pixels.data(), 8, 4);
    const std::string from = "-Y 4 +X 8", to = "+X 4 -Y 8";
    // Only the resolution line changes. Both spellings are 9 characters, so the pixel bytes keep
    // their offsets, and the picture still has 32 pixels. The encoder must write the line exactly
    // as in from: if find misses it, replace throws.
    std::string text(xFirst.begin(), xFirst.end());
    text.replace(text.find(from), from.size(), to);
    save("radiance", "x_first", text);
    save("hdr", "x_first", text);
    const Bytes rgbe = rgbeFromFloats(pixels.data(), 32);
    const std::string header = radianceHeader(8, 4);
    Bytes mixed(header.begin(), header.end());
    for (int y = 0; y < 2; ++y) {
        const Bytes line = rleScanline(&rgbe[size_t(32 * y)], 8);
        mixed.insert(mixed.end(), line.begin(), line.end());
    }
    // A scanline is 8 pixels of 4 bytes, so byte 64 is where the third one starts; rows 2 and 3
    // follow as plain RGBE and complete the 4 rows.
    mixed.insert(mixed.end(), rgbe.begin() + 64, rgbe.end());
    save("radiance", "rle_then_flat", mixed);
    save("hdr", "rle_then_flat", mixed);
}

void pngSeeds() {
    struct Kind {
        int colorType;
        std::vector<int> depths;
    };
    const Kind kinds[] = {{kPngGray, {1, 2, 4, 8, 16}},
                          {kPngRgb, {8, 16}},
                          {kPngRgba, {8, 16}},
                          {kPngPalette, {1, 8}},
                          {kPngGrayAlpha, {8}}};
    for (const auto& k : kinds) {
        for (int depth : k.depths) {
            for (bool interlaced : {false, true}) {
                if (interlaced && depth != 8 && depth != 16) continue;
                PngImage image;
                image.layout = {5, 3, k.colorType, depth, interlaced};
                image.samples = pngPattern(image.layout);
                // One entry for every index the depth can hold, 2 at depth 1 and 256 at depth 8,
                // so no sample can point past the palette. Red carries the index, which tells the
                // entries apart.
                if (k.colorType == kPngPalette)
                    for (int i = 0; i < (1 << depth); ++i)
                        image.palette.insert(image.palette.end(), {uint8_t(i), 7, 9});
                save("png",
                     "type" + std::to_string(k.colorType) + "_depth" + std::to_string(depth) +
                         (interlaced ? "_interlaced" : ""),
                     encodePng(image));
            }
        }
    }
}

void bmpSeeds() {
    for (int bits : {24, 32}) {
        for (bool topDown : {false, true}) {
            BmpFields f;
            f.width = 5;
            // A negative height marks a BMP whose first stored row is the top one. bmpPixelRows
            // takes a positive height and a flag instead, and the two must agree.
            f.height = topDown ? -3 : 3;
            f.bitCount = uint16_t(bits);
            save("bmp", "bits" + std::to_string(bits) + (topDown ? "_topdown" : ""),
                 bmpFile(f, {}, bmpPixelRows(5, 3, bits, topDown, fixtureColor)));
        }
    }
    for (uint32_t used : {0u, 16u}) {
        BmpFields f;
        f.width = 6;
        f.height = 2;
        f.bitCount = 8;
        // Zero in this field stands for the full 256 colours of an 8-bit BMP, so the palette below
        // gets 256 entries in that case and 16 in the other.
        f.clrUsed = used;
        std::vector<uint32_t> palette;
        for (uint32_t i = 0; i < (used ? used : 256); ++i)
            palette.push_back(bmpPaletteEntry(uint8_t(i), uint8_t(3 * i), 40));
        save("bmp", "bits8_palette" + std::to_string(used ? used : 256),
             bmpFile(f, palette, bmpIndexRows(6, 2, false, [](int x, int y) { return uint8_t(x * 3 + y); })));
    }
    BmpFields gap;
    gap.width = 4;
    gap.height = 2;
    // With a 14-byte file header and a 40-byte info header the pixels could start at 54; 70 leaves
    // 16 bytes between, so a reader has to follow the offset.
    gap.offBits = 70;
    save("bmp", "gap_before_pixels", bmpFile(gap, {}, bmpPixelRows(4, 2, 24, false, fixtureColor)));
}

void tgaSeeds() {
    for (int depth : {24, 32}) {
        for (bool topLeft : {false, true}) {
            TgaFields f;
            f.width = 5;
            f.height = 3;
            f.depth = uint8_t(depth);
            // Bit 5 of the descriptor says the first stored row is the top one; it has to match
            // the row order asked of tgaPixels.
            f.descriptor = topLeft ? 0x20 : 0;
            const Bytes pixels = tgaPixels(5, 3, depth, topLeft, fixtureColor);
            const std::string tag = std::to_string(depth) + (topLeft ? "_top" : "_bottom");
            save("tga", "type2_" + tag, tgaFile(f, pixels));
            // The raw file is saved before this changes the type to run-length encoded true
            // colour. The same pixels then go through tgaRle, which is told the pixel size, 3 or 4
            // bytes.
            f.imageType = 10;
            save("tga", "type10_" + tag, tgaFile(f, tgaRle(pixels, depth / 8)));
        }
    }
    TgaFields grey;
    grey.imageType = 10;
    grey.width = 7;
    grey.height = 2;
    grey.depth = 8;
    // A TGA's ID field lies between its header and its pixels, so a reader must skip these 5 bytes
    // to find the first packet.
    grey.idLength = 5;
    save("tga", "type10_8_id",
         tgaFile(grey, tgaRle(tgaPixels(7, 2, 8, false,
                                        [](int, int) {
                                            return Rgba{1, 2, 3, 4};
                                        }),
                              1)));
}

void jpegSeeds() {
    struct Case {
        const char* name;
        JpegSettings settings;
    };
    std::vector<Case> cases;
    JpegSettings base;
    // 17 x 9 is one more than a multiple of 8 each way, so the last column and row of blocks are
    // only partly covered by the picture.
    base.width = 17;
    base.height = 9;
    cases.push_back({"rgb_baseline", base});
    JpegSettings s = base;
    s.components = 1;
    s.inSpace = JCS_GRAYSCALE;
    cases.push_back({"gray", s});
    // Starting again from base keeps one variation per seed; without it the settings would add up
    // from case to case.
    s = base;
    s.progressive = true;
    cases.push_back({"rgb_progressive", s});
    s = base;
    s.arithmetic = true;
    cases.push_back({"rgb_arithmetic", s});
    s = base;
    s.optimize = true;
    cases.push_back({"rgb_optimized", s});
    s = base;
    s.components = 4;
    s.inSpace = JCS_CMYK;
    cases.push_back({"cmyk", s});
    s = base;
    s.components = 2;
    // libjpeg has no named colour space for two components; JCS_UNKNOWN makes it store them
    // without conversion.
    s.inSpace = JCS_UNKNOWN;
    cases.push_back({"two_components", s});
    for (const auto& c : cases) {
        const JpegSettings& js = c.settings;
        save("jpeg", c.name, makeJpeg(js, jpegPattern(js.width, js.height, js.components)));
    }
    const Bytes whole = makeJpeg(base, jpegPattern(base.width, base.height, 3));
    save("jpeg", "truncated", truncateJpeg(whole));
}

// OpenEXR files 5 x 20 (two ZIP chunks), written by the library.
constexpr int kExrWidth = 5, kExrHeight = 20;

// Runs from about -0.85 (red at x = 0, y = 19) to 1.4 (alpha at x = 4, y = 0), so the files hold
// negative values and values above 1.
float exrSample(int c, int x, int y) {
    return 0.1f * float(c + 1) + 0.25f * float(x) - 0.05f * float(y);
}

// The image's R, G, B and A as one FrameBuffer of `type` over `pixels`.
Imf::FrameBuffer exrFrame(std::vector<uint8_t>& pixels, Imf::PixelType type, const std::string& prefix = "") {
    // Serves HALF and FLOAT only: a UINT slice would get the bits of floats where integers are
    // expected.
    const size_t size = type == Imf::HALF ? 2 : 4;
    // The slices returned below point into this vector, so the caller must keep it alive and
    // unresized until the pixels are written.
    pixels.resize(size_t(kExrWidth * kExrHeight * 4) * size);
    for (int y = 0; y < kExrHeight; ++y)
        for (int x = 0; x < kExrWidth; ++x)
            for (int c = 0; c < 4; ++c) {
                // Channels are interleaved: for HALF, channel 3 at x = 1, y = 2 is sample (2 * 5 +
                // 1) * 4 + 3 = 47, at byte 94.
                uint8_t* at = pixels.data() + size_t((y * kExrWidth + x) * 4 + c) * size;
                const float v = exrSample(c, x, y);
                if (type == Imf::HALF) {
                    const half h(v);
                    std::memcpy(at, &h, 2);
                } else {
                    std::memcpy(at, &v, 4);
                }
            }
    Imf::FrameBuffer frame;
    const char* names[4] = {"R", "G", "B", "A"};
    // Each slice starts at its own channel in the first pixel, and the strides step over the other
    // three. For HALF that is 8 bytes per pixel and 40 per row.
    for (int c = 0; c < 4; ++c)
        frame.insert(prefix + names[c],
                     Imf::Slice(type, reinterpret_cast<char*>(pixels.data() + size_t(c) * size), 4 * size,
                                4 * size * kExrWidth));
    return frame;
}

// Writes one seed with the library, which throws on failure.
void exrSeed(const std::string& name, const std::function<void(const char* path)>& write) {
    // The library opens the path itself, so save is not used and the directories have to be made
    // here too.
    const std::string dir = root + "/exr";
    mkdir(root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    try {
        write(path.c_str());
        ++written;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_corpus: exr/%s: %s\n", name.c_str(), e.what());
        ++failures;
    }
}

void exrSeeds() {
    const Imf::Compression compressions[] = {
        Imf::NO_COMPRESSION,   Imf::RLE_COMPRESSION,   Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,
        Imf::PIZ_COMPRESSION,  Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION,  Imf::B44A_COMPRESSION,
        Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION};
    const char* compressionNames[] = {"none",  "rle", "zips", "zip",  "piz",
                                      "pxr24", "b44", "b44a", "dwaa", "dwab"};
    // The two arrays are matched by index, so a new method must go in the same place in both. 10
    // methods in 2 sample types make 20 files.
    for (size_t i = 0; i < std::size(compressions); ++i)
        for (Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
            const std::string name =
                std::string(compressionNames[i]) + (type == Imf::HALF ? "_half" : "_float");
            exrSeed(name, [&](const char* path) {
                Imf::Header header(kExrWidth, kExrHeight);
                header.compression() = compressions[i];
                for (const char* c : {"R", "G", "B", "A"}) header.channels().insert(c, Imf::Channel(type));
                std::vector<uint8_t> pixels;
                Imf::OutputFile out(path, header, 0);
                out.setFrameBuffer(exrFrame(pixels, type));
                out.writePixels(kExrHeight);
            });
        }
    exrSeed("tiled_zip", [](const char* path) {
        Imf::Header header(kExrWidth, kExrHeight);
        header.setTileDescription(Imf::TileDescription(4, 4, Imf::ONE_LEVEL));
        for (const char* c : {"R", "G", "B", "A"}) header.channels().insert(c, Imf::Channel(Imf::HALF));
        std::vector<uint8_t> pixels;
        Imf::TiledOutputFile out(path, header, 0);
        out.setFrameBuffer(exrFrame(pixels, Imf::HALF));
        // Tile ranges include both ends, hence the - 1. With 4 x 4 tiles the image has 2 across
        // and 5 down, and the second column is one pixel wide.
        out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
    });
    exrSeed("mipmap", [](const char* path) {
        Imf::TiledRgbaOutputFile out(path, kExrWidth, kExrHeight, 4, 4, Imf::MIPMAP_LEVELS);
        std::vector<Imf::Rgba> pixels(size_t(kExrWidth * kExrHeight), Imf::Rgba(0.5f, 1, 2, 1));
        out.setFrameBuffer(pixels.data(), 1, kExrWidth);
        // Halving 5 x 20 and rounding down gives 5 levels: 5 x 20, 2 x 10, 1 x 5, 1 x 2 and 1 x 1.
        // They share one constant buffer, sized for the largest.
        for (int level = 0; level < out.numLevels(); ++level)
            out.writeTiles(0, out.numXTiles(level) - 1, 0, out.numYTiles(level) - 1, level);
    });
    exrSeed("luminance_chroma", [](const char* path) {
        // Chroma is stored at half resolution both ways, and OpenEXR wants the window's sides
        // divisible by that sampling, so the width is 6 rather than kExrWidth; 20 rows already
        // fit.
        Imf::RgbaOutputFile out(path, 6, kExrHeight, Imf::WRITE_YCA);
        std::vector<Imf::Rgba> pixels(size_t(6 * kExrHeight));
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = Imf::Rgba(0.01f * float(i), 0.5f, 1.0f, 1.0f);
        out.setFrameBuffer(pixels.data(), 1, 6);
        out.writePixels(kExrHeight);
    });
    exrSeed("layers", [](const char* path) {
        Imf::Header header(kExrWidth, kExrHeight);
        for (const char* c : {"R", "G", "B", "A"}) {
            header.channels().insert(std::string("View.Combined.") + c, Imf::Channel(Imf::HALF));
            header.channels().insert(std::string("a.") + c, Imf::Channel(Imf::FLOAT));
        }
        header.channels().insert("View.Depth.Z", Imf::Channel(Imf::FLOAT));  // left to its fill value
        std::vector<uint8_t> combined, a;
        Imf::FrameBuffer frame = exrFrame(combined, Imf::HALF, "View.Combined.");
        const Imf::FrameBuffer other = exrFrame(a, Imf::FLOAT, "a.");
        // Setting a second frame buffer would replace the first, so the slices of both layers are
        // merged into one. The prefixes keep their names distinct.
        for (auto slice = other.begin(); slice != other.end(); ++slice)
            frame.insert(slice.name(), slice.slice());
        Imf::OutputFile out(path, header, 0);
        out.setFrameBuffer(frame);
        out.writePixels(kExrHeight);
    });
    exrSeed("parts", [](const char* path) {
        std::vector<Imf::Header> headers(2, Imf::Header(kExrWidth, kExrHeight));
        const char* names[2] = {"beauty", "a"};
        for (int p = 0; p < 2; ++p) {
            // OpenEXR requires a distinct name and a type in each header of a multi-part file.
            headers[size_t(p)].setName(names[p]);
            headers[size_t(p)].setType(Imf::SCANLINEIMAGE);
            for (const char* c : {"R", "G", "B", "A"})
                headers[size_t(p)].channels().insert(c, Imf::Channel(Imf::HALF));
        }
        Imf::MultiPartOutputFile out(path, headers.data(), 2);
        for (int p = 0; p < 2; ++p) {
            std::vector<uint8_t> pixels;
            Imf::OutputPart part(out, p);
            part.setFrameBuffer(exrFrame(pixels, Imf::HALF));
            part.writePixels(kExrHeight);
        }
    });
    exrSeed("windows", [](const char* path) {
        // The data window, x from -2 to 2 and y from -3 to 16, is still 5 x 20, so exrFrame's
        // buffer fits, but it reaches past the display window on the left, top and bottom.
        Imf::Header header(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(7, 15)),
                           Imath::Box2i(Imath::V2i(-2, -3), Imath::V2i(kExrWidth - 3, kExrHeight - 4)));
        for (const char* c : {"R", "G", "B", "A"}) header.channels().insert(c, Imf::Channel(Imf::HALF));
        std::vector<uint8_t> pixels;
        const Imf::FrameBuffer whole = exrFrame(pixels, Imf::HALF);
        Imf::FrameBuffer frame;
        for (auto slice = whole.begin(); slice != whole.end(); ++slice) {
            Imf::Slice s = slice.slice();
            // OpenEXR finds a pixel at base + x * 8 + y * 40 in absolute coordinates. The first
            // one, (-2, -3), would fall 136 bytes too early, so base moves forward by 136.
            s.base -= (-2 * 8) + (-3 * 8 * kExrWidth);
            frame.insert(slice.name(), s);
        }
        Imf::OutputFile out(path, header, 0);
        out.setFrameBuffer(frame);
        out.writePixels(kExrHeight);
    });
    exrSeed("deep", [](const char* path) {
        Imf::Header header(kExrWidth, 2);
        header.setType(Imf::DEEPSCANLINE);
        header.compression() = Imf::ZIPS_COMPRESSION;
        header.channels().insert("R", Imf::Channel(Imf::FLOAT));
        std::vector<unsigned> counts(size_t(kExrWidth * 2), 1);
        std::vector<float> values(counts.size(), 0.5f);
        std::vector<float*> pointers(counts.size());
        // Deep data is reached through one pointer per pixel, so values must not be resized once
        // these are taken.
        for (size_t i = 0; i < counts.size(); ++i) pointers[i] = &values[i];
        Imf::DeepScanLineOutputFile out(path, header);
        Imf::DeepFrameBuffer frame;
        frame.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()),
                                                sizeof(unsigned), kExrWidth * sizeof(unsigned)));
        // The first two strides step between the pointers of neighbouring pixels and rows, the
        // last between the samples of one pixel.
        frame.insert("R", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(pointers.data()), sizeof(float*),
                                         kExrWidth * sizeof(float*), sizeof(float)));
        out.setFrameBuffer(frame);
        out.writePixels(2);
    });
    // Made byte by byte: greyscale with alpha, half, float and uint samples with NaN and infinity.
    save("exr", "grey_alpha",
         exrScanlineFile({{"Y"}, {"A"}}, {0, 0, 3, 3}, {0, 0, 3, 3},
                         [](size_t c, int32_t x, int32_t y) { return float(c) + 0.1f * float(x + y); }));
    save("exr", "samples",
         exrScanlineFile({{"R", EXR_FLOAT}, {"G", EXR_HALF}, {"B", EXR_UINT}}, {0, 0, 2, 1}, {0, 0, 2, 1},
                         [](size_t c, int32_t x, int32_t) {
                             // R and G are NaN in column 0 and infinite in columns 1 and 2. B is a
                             // uint channel, which can hold neither, so it gets the column number.
                             return c == 2 ? float(x) : x == 0 ? NAN : INFINITY;
                         }));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    optionSeeds();
    commandLineSeeds();
    radianceSeeds();
    pngSeeds();
    bmpSeeds();
    tgaSeeds();
    jpegSeeds();
    exrSeeds();
    std::printf("make_corpus: %d files in %s\n", written, root.c_str());
    // Seeds that were written stay on disk even when others failed; status 2 is kept for wrong
    // usage.
    return failures ? 1 : 0;
}
