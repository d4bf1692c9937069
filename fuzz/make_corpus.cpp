// Writes the seed corpus of every fuzz target: small valid files of each variant the readers
// know, made with the test suite's encoders (libpng, libjpeg and the project's own RGBE, BMP
// and TGA builders), plus a few files each reader must refuse.
//
//   fuzz_make_corpus <directory>     writes <directory>/<target>/<name> for every target
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/jpeg_fixtures.h"
#include "support/png_fixtures.h"
#include "support/raster_fixtures.h"
#include "support/rgbe_encode.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace testsupport;

std::string root;
int written = 0;
int failures = 0;

void save(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = root + "/" + target;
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
            f.descriptor = topLeft ? 0x20 : 0;
            const Bytes pixels = tgaPixels(5, 3, depth, topLeft, fixtureColor);
            const std::string tag = std::to_string(depth) + (topLeft ? "_top" : "_bottom");
            save("tga", "type2_" + tag, tgaFile(f, pixels));
            f.imageType = 10;
            save("tga", "type10_" + tag, tgaFile(f, tgaRle(pixels, depth / 8)));
        }
    }
    TgaFields grey;
    grey.imageType = 10;
    grey.width = 7;
    grey.height = 2;
    grey.depth = 8;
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
    base.width = 17;
    base.height = 9;
    cases.push_back({"rgb_baseline", base});
    JpegSettings s = base;
    s.components = 1;
    s.inSpace = JCS_GRAYSCALE;
    cases.push_back({"gray", s});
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
    s.inSpace = JCS_UNKNOWN;
    cases.push_back({"two_components", s});
    for (const auto& c : cases) {
        const JpegSettings& js = c.settings;
        save("jpeg", c.name, makeJpeg(js, jpegPattern(js.width, js.height, js.components)));
    }
    const Bytes whole = makeJpeg(base, jpegPattern(base.width, base.height, 3));
    save("jpeg", "truncated", truncateJpeg(whole));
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
    std::printf("make_corpus: %d files in %s\n", written, root.c_str());
    return failures ? 1 : 0;
}
