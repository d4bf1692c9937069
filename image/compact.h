// Decoded images kept as their files store the samples, for the blending tool: each pixel
// converts to exactly the floats the FloatImage readers deliver, at a quarter of the memory or
// less, and the conversion happens inside the pass that adds the image to the sum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"

namespace tvx {

enum class CompactLayout : int {
    Float,       // a FloatImage: formats and variants without a compact form
    RgbePlanar,  // Radiance: each row is its red, green and blue mantissas, then its exponents
    Rgb8,        // 8-bit R, G, B; alpha 1
    Rgba8,       // 8-bit R, G, B, A
    Gray8,       // one 8-bit sample for R, G and B; alpha 1
};

// Bytes one pixel takes in a layout.
size_t compactPixelBytes(CompactLayout layout);

struct CompactImage {
    CompactLayout layout = CompactLayout::Float;
    int32_t width = 0;
    int32_t height = 0;
    void* pixels = nullptr;  // from malloc; the caller frees it
};

// Pixels [x, x + count) of row y as FloatImage pixels, bit for bit what the float reader of
// the image's file gives.
void compactRowToFloat(const CompactImage& image, int32_t y, int32_t x, int32_t count, float* out);

// One RgbePlanar row's pixels [x, x + count) as FloatImage pixels (the Radiance reader's
// conversion: mantissa x 2^(exponent - 136), alpha 1).
void rgbePlanarRowToFloat(const uint8_t* row, int32_t width, int32_t x, int32_t count, float* out);

// loadFloatImage's twin: the same result, reason and ImageInfo for every file, with the pixels
// in compact form. On failure *image is untouched.
int loadCompactImage(const char* path, CompactImage* image, ImageInfo* info, int* reason);

// The compact readers behind it; each returns what its float reader returns for the same file.
int readHdrCompact(const char* path, CompactImage* image, ImageInfo* info);
int readPngCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason);
int readJpegCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason);

// The same over bytes in memory, as decodeHdrFloat, decodePngFloat and decodeJpegFloat.
int decodeHdrCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info);
int decodePngCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason);
int decodeJpegCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason);

}  // namespace tvx
