// PNG builders for tests, fuzz seeds and benchmarks: whole files of any colour type, bit depth
// and interlacing encoded by libpng; files assembled chunk by chunk (to forge or damage them);
// and an independent libpng decode to check what our writer produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// IHDR colour types.
enum : int { kPngGray = 0, kPngRgb = 2, kPngPalette = 3, kPngGrayAlpha = 4, kPngRgba = 6 };

// Samples per pixel of a colour type (palette: 1, the index); 0 for an unknown type.
int pngChannels(int colorType);

// What IHDR says about an image.
struct PngLayout {
    uint32_t width = 1;
    uint32_t height = 1;
    int colorType = kPngRgb;
    int bitDepth = 8;
    bool interlaced = false;
};

// Bytes of one stored row (without its filter byte).
size_t pngRowBytes(const PngLayout& layout);

// An image as its samples: width x height x channels values, rows top first, each below
// 2^bitDepth (palette indices for kPngPalette).
struct PngImage {
    PngLayout layout;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> palette;  // R, G, B triples for kPngPalette
};

// Deterministic samples for a layout: every channel takes 0 and its maximum somewhere, and the
// values in between vary from pixel to pixel and channel to channel.
std::vector<uint16_t> pngPattern(const PngLayout& layout, uint32_t seed = 1);

// Encodes with libpng (compression level -1: libpng's default). Empty when libpng refuses.
std::vector<uint8_t> encodePng(const PngImage& image, int compressionLevel = -1);

// A PNG decoded by libpng with no transformation, low bit depths unpacked to one sample each.
struct DecodedPng {
    PngLayout layout;
    int compressionMethod = 0;
    int filterMethod = 0;
    std::vector<uint16_t> samples;
    std::vector<std::string> chunkTypes;  // in file order
};

// False (with libpng's message in *error when given) when libpng cannot decode the bytes.
bool decodePngWithLibpng(const std::vector<uint8_t>& bytes, DecodedPng* out, std::string* error = nullptr);

// One chunk; crc is what is (or will be) stored, so a wrong one can be kept on purpose.
struct PngChunk {
    std::string type;
    std::vector<uint8_t> data;
    uint32_t crc = 0;
};

// A chunk with the correct CRC.
PngChunk makePngChunk(const std::string& type, std::vector<uint8_t> data);
uint32_t pngChunkCrc(const std::string& type, const std::vector<uint8_t>& data);
// The chunks after the signature; false when the bytes do not split cleanly into chunks.
bool splitPngChunks(const std::vector<uint8_t>& file, std::vector<PngChunk>* chunks);
// The signature followed by the chunks, each with its stored crc.
std::vector<uint8_t> joinPngChunks(const std::vector<PngChunk>& chunks);

// The 13 bytes of IHDR for a layout (methods 0, interlace as the layout says).
std::vector<uint8_t> pngIhdrData(const PngLayout& layout);
// What IDAT inflates to for a non-interlaced image: each row as filter byte 0 and its samples.
std::vector<uint8_t> pngRawScanlines(const PngImage& image);
// A zlib stream of the bytes.
std::vector<uint8_t> pngDeflate(const std::vector<uint8_t>& raw, int level = 9);
// Signature, IHDR of the layout, one IDAT holding the deflated raw bytes, IEND. The raw bytes
// need not fit the layout: that is how forged and damaged files are made.
std::vector<uint8_t> pngFromRaw(const PngLayout& layout, const std::vector<uint8_t>& raw, int level = 9);

}  // namespace testsupport
