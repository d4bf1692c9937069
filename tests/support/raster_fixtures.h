// Builders of BMP and TGA byte streams for tests and fuzz seeds. They write exactly the fields
// they are given, so a test can make any malformed file as easily as a good one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct Rgba {
    uint8_t r, g, b, a;
};
using ColorFn = std::function<Rgba(int x, int y)>;

// A colour for every pixel of a fixture image: red, green, blue and alpha all differ from
// pixel to pixel and from one another, and alpha is 255, 0 or another value in turn.
Rgba fixtureColor(int x, int y);

// ---- BMP

struct BmpFields {
    char magic[2] = {'B', 'M'};
    int32_t width = 1;
    int32_t height = 1;  // negative: rows stored top row first
    uint16_t planes = 1;
    uint16_t bitCount = 24;
    uint32_t compression = 0;
    uint32_t clrUsed = 0;
    uint32_t infoSize = 40;  // an info header of this many bytes is written (at least 40)
    int64_t offBits = -1;    // -1: the pixels follow the headers and the palette
    uint8_t gapFill = 0xEE;  // fills the bytes between the palette and offBits
    bool fillGap = true;     // false: offBits is written but the pixels follow the palette
};

// Pixel rows as a BMP file stores them: bitCount 24 (blue, green, red) or 32 (blue, green,
// red, alpha) bytes per pixel, each row padded with zeros to a multiple of 4 bytes, bottom row
// first unless topDown.
std::vector<uint8_t> bmpPixelRows(int width, int height, int bitCount, bool topDown, const ColorFn& color);

// 8-bit rows of palette indices, padded and ordered as above.
std::vector<uint8_t> bmpIndexRows(int width, int height, bool topDown,
                                  const std::function<uint8_t(int, int)>& index);

// A palette entry as the file stores it, read as a little-endian word.
inline uint32_t bmpPaletteEntry(uint8_t r, uint8_t g, uint8_t b, uint8_t reserved = 0) {
    return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(reserved) << 24;
}

// A whole file: the file header (bfSize = the file's length), the info header, the palette
// entries, filler up to offBits, then pixelData.
std::vector<uint8_t> bmpFile(const BmpFields& fields, const std::vector<uint32_t>& palette,
                             const std::vector<uint8_t>& pixelData);

// ---- TGA

struct TgaFields {
    uint8_t idLength = 0;
    uint8_t colorMapType = 0;
    uint8_t imageType = 2;
    uint16_t colorMapLength = 0;
    uint8_t colorMapEntryBits = 0;
    uint16_t width = 1;
    uint16_t height = 1;
    uint8_t depth = 24;
    uint8_t descriptor = 0x20;
};

// Pixels in file order: rows top first when topLeft, else bottom first; depth 24 (blue, green,
// red), 32 (blue, green, red, alpha) or 8 (the green value as grey).
std::vector<uint8_t> tgaPixels(int width, int height, int depth, bool topLeft, const ColorFn& color);

// Run-length encodes pixels given in file order: runs of equal pixels become run packets,
// everything else raw packets, at most 128 pixels each, running on across rows.
std::vector<uint8_t> tgaRle(const std::vector<uint8_t>& pixels, int bytesPerPixel);

// A whole file: the header, idLength bytes of identification field, the colour map bytes the
// fields imply when colorMapType is 1, then data.
std::vector<uint8_t> tgaFile(const TgaFields& fields, const std::vector<uint8_t>& data);

// ---- Sources of the files made by other tools

// Reads a binary PPM (P6) or an RGB or RGB_ALPHA PAM (P7) of 8-bit samples, rows top first;
// alpha is 255 for a PPM. False when the file is missing or not of that kind.
bool readNetpbm(const std::string& path, int* width, int* height, std::vector<Rgba>* pixels);

}  // namespace testsupport
