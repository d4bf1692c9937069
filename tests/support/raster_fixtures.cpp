/*
 * Builds BMP and TGA byte streams in memory and reads Netpbm images back as RGBA pixels. The pixel
 * builders ask a callback for each pixel in storage order and return bare bytes, which tgaRle can
 * then pack; bmpFile and tgaFile put headers in front of them. Neither compares its header fields
 * with the pixel bytes, so a well-formed file needs the same size, depth and row order passed to
 * both steps.
 */
#include "support/raster_fixtures.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v);
    put16(out, v >> 16);
}

// Counts from the row's own start, so what out already holds does not matter: a row of three
// 24-bit pixels is 9 bytes and gets 3 zeros.
void padRow(std::vector<uint8_t>& out, size_t rowStart) {
    while ((out.size() - rowStart) % 4 != 0) out.push_back(0);
}

}  // namespace

// The casts wrap modulo 256: pixel (2, 0) has i = 2 and gives red 85, green 318 - 256 = 62, blue
// 209 and alpha 194.
Rgba fixtureColor(int x, int y) {
    const int i = x + 7 * y;
    return Rgba{uint8_t(i * 37 + 11), uint8_t(i * 59 + 200), uint8_t(255 - i * 23),
                uint8_t(i % 3 == 0   ? 255
                        : i % 3 == 1 ? 0
                                     : i * 97)};
}

std::vector<uint8_t> bmpPixelRows(int width, int height, int bitCount, bool topDown, const ColorFn& color) {
    std::vector<uint8_t> out;
    for (int i = 0; i < height; ++i) {
        // The callback gets y counted from the top in both orders; for a bottom-up image of height
        // 3 it is asked for rows 2, 1, 0.
        const int y = topDown ? i : height - 1 - i;
        const size_t rowStart = out.size();
        for (int x = 0; x < width; ++x) {
            const Rgba c = color(x, y);
            out.insert(out.end(), {c.b, c.g, c.r});
            if (bitCount == 32) out.push_back(c.a);
        }
        padRow(out, rowStart);
    }
    return out;
}

std::vector<uint8_t> bmpIndexRows(int width, int height, bool topDown,
                                  const std::function<uint8_t(int, int)>& index) {
    std::vector<uint8_t> out;
    for (int i = 0; i < height; ++i) {
        const int y = topDown ? i : height - 1 - i;
        const size_t rowStart = out.size();
        for (int x = 0; x < width; ++x) out.push_back(index(x, y));
        padRow(out, rowStart);
    }
    return out;
}

std::vector<uint8_t> bmpFile(const BmpFields& f, const std::vector<uint32_t>& palette,
                             const std::vector<uint8_t>& pixelData) {
    // The fixed fields take 40 bytes, so a smaller infoSize changes only the stored size field,
    // not the bytes written.
    const uint32_t infoSize = f.infoSize < 40 ? 40 : f.infoSize;
    const size_t headersAndPalette = 14 + infoSize + 4 * palette.size();
    const size_t offBits = f.offBits < 0 ? headersAndPalette : size_t(f.offBits);
    // With a 40-byte info header and two palette entries the headers end at 62: offBits 70 puts 8
    // filler bytes before the pixels, while offBits 20 is stored as given and the pixels still
    // start at 62.
    const size_t dataStart = f.fillGap && offBits > headersAndPalette ? offBits : headersAndPalette;

    std::vector<uint8_t> out;
    out.push_back(uint8_t(f.magic[0]));
    out.push_back(uint8_t(f.magic[1]));
    put32(out, uint32_t(dataStart + pixelData.size()));
    put32(out, 0);
    put32(out, uint32_t(offBits));
    put32(out, f.infoSize);
    put32(out, uint32_t(f.width));
    put32(out, uint32_t(f.height));
    put16(out, f.planes);
    put16(out, f.bitCount);
    put32(out, f.compression);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, f.clrUsed);
    put32(out, 0);
    out.resize(14 + infoSize, 0);
    for (uint32_t entry : palette) put32(out, entry);
    out.resize(dataStart, f.gapFill);
    out.insert(out.end(), pixelData.begin(), pixelData.end());
    return out;
}

std::vector<uint8_t> tgaPixels(int width, int height, int depth, bool topLeft, const ColorFn& color) {
    std::vector<uint8_t> out;
    for (int i = 0; i < height; ++i) {
        const int y = topLeft ? i : height - 1 - i;
        for (int x = 0; x < width; ++x) {
            const Rgba c = color(x, y);
            if (depth == 8) {
                out.push_back(c.g);
                continue;
            }
            out.insert(out.end(), {c.b, c.g, c.r});
            if (depth == 32) out.push_back(c.a);
        }
    }
    return out;
}

std::vector<uint8_t> tgaRle(const std::vector<uint8_t>& pixels, int bytesPerPixel) {
    const size_t bpp = size_t(bytesPerPixel);
    const size_t count = pixels.size() / bpp;
    auto same = [&](size_t a, size_t b) { return std::memcmp(&pixels[a * bpp], &pixels[b * bpp], bpp) == 0; };
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < count) {
        size_t run = 1;
        while (i + run < count && run < 128 && same(i, i + run)) ++run;
        if (run >= 2) {
            // The top bit marks a run and the low seven bits hold the length less one, so 5 equal
            // pixels give 0x84 and a single copy of the pixel.
            out.push_back(uint8_t(0x80 | (run - 1)));
            out.insert(out.end(), pixels.begin() + i * bpp, pixels.begin() + (i + 1) * bpp);
            i += run;
            continue;
        }
        // A raw packet up to the next pair of equal pixels.
        size_t raw = 1;
        while (i + raw < count && raw < 128 && !(i + raw + 1 < count && same(i + raw, i + raw + 1))) ++raw;
        // Pixels A B C C end the raw packet at 2, since the next two match: 0x01 A B, then the run
        // 0x81 C.
        out.push_back(uint8_t(raw - 1));
        out.insert(out.end(), pixels.begin() + i * bpp, pixels.begin() + (i + raw) * bpp);
        i += raw;
    }
    return out;
}

std::vector<uint8_t> tgaFile(const TgaFields& f, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    out.push_back(f.idLength);
    out.push_back(f.colorMapType);
    out.push_back(f.imageType);
    put16(out, 0);
    put16(out, f.colorMapLength);
    out.push_back(f.colorMapEntryBits);
    put16(out, 0);
    put16(out, 0);
    put16(out, f.width);
    put16(out, f.height);
    out.push_back(f.depth);
    out.push_back(f.descriptor);
    for (int i = 0; i < f.idLength; ++i) out.push_back(uint8_t('a' + i % 26));
    // For a colorMapType other than 1 the length is still stored in the header, but no map bytes
    // follow.
    if (f.colorMapType == 1)
        out.resize(out.size() + size_t(f.colorMapLength) * ((f.colorMapEntryBits + 7) / 8), 0x5A);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The outputs are written only once everything has been read, so a false return leaves them as
// they were.
bool readNetpbm(const std::string& path, int* width, int* height, std::vector<Rgba>* pixels) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    if (!(in >> magic)) return false;
    int w = 0, h = 0, maxval = 0, depth = 3;
    if (magic == "P6") {
        if (!(in >> w >> h >> maxval)) return false;
        // Exactly one whitespace byte separates maxval from the samples; skipping more could
        // swallow a first sample that happens to look like whitespace.
        in.get();
    } else if (magic == "P7") {
        std::string line;
        // The first getline returns the rest of the P7 line, normally empty, which matches no key.
        // Reading the ENDHDR line also takes its newline, leaving the stream at the first sample.
        while (std::getline(in, line) && line != "ENDHDR") {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "WIDTH") fields >> w;
            if (key == "HEIGHT") fields >> h;
            if (key == "DEPTH") fields >> depth;
            if (key == "MAXVAL") fields >> maxval;
        }
        if (depth != 3 && depth != 4) return false;
    } else {
        return false;
    }
    if (w <= 0 || h <= 0 || maxval != 255) return false;
    std::vector<uint8_t> bytes(size_t(w) * size_t(h) * size_t(depth));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) return false;
    pixels->clear();
    for (size_t i = 0; i < bytes.size(); i += size_t(depth))
        pixels->push_back(
            Rgba{bytes[i], bytes[i + 1], bytes[i + 2], depth == 4 ? bytes[i + 3] : uint8_t(255)});
    *width = w;
    *height = h;
    return true;
}

}  // namespace testsupport
