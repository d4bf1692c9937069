// PNG files through libpng.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"

// Both readers: 0 on success, -1 on any failure; reason as the loader codes say.
int readPngFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);
int readPngPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);
// Writes an 8-bit RGBA PNG from packed words; 0 or -1.
int writePngPacked(const char* path, const ImageInfo* info, const uint32_t* pixels);
// The same pixels and IHDR as writePngPacked, compressed on up to `threads` threads: one run of
// rows per thread, filtered by libpng's rule and deflated at its default settings, joined into
// one zlib stream. The compressed bytes differ from libpng's; with threads below 2 (or a side
// over libpng's limit of 1,000,000) it is writePngPacked. 0 or -1, as writePngPacked.
int writePngPackedThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads);

// The readers' decoding over a PNG file's bytes in memory (for fuzzing and benchmarks): the same
// results, reason codes and ImageInfo as the readers on a file holding those bytes.
int decodePngFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason);
int decodePngPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason);

// Fills row y (top row first) with width x 4 bytes in the order B, G, R, A (a PackedImage row as
// it lies in memory). Returns 0, or non-zero to abandon the file.
using PngRowSource = int (*)(void* context, uint32_t y, uint8_t* row);

// Writes an 8-bit RGBA PNG with writePngPacked's settings, pulling one row at a time from source
// into a buffer of width x 4 bytes. Returns 0, or -1 when the file cannot be created or written
// (including a failed close) or the source gives up; a partly written file is left in place.
int writePngRows(const char* path, int32_t width, int32_t height, PngRowSource source, void* context);

namespace tvx {

// The filter libpng 1.6 picks for a row of 8-bit samples by default (0 none, 1 sub, 2 up,
// 3 average, 4 Paeth): the least sum of the filtered bytes taken as signed distances from zero,
// the first in that order on a tie. prev is the row above (zeros for the first row); bpp is the
// bytes per pixel.
int choosePngFilter(const uint8_t* row, const uint8_t* prev, size_t rowBytes, unsigned bpp);
// The row filtered with that filter type as it goes to the compressor: the type byte, then
// rowBytes filtered bytes.
void filterPngRow(int type, const uint8_t* row, const uint8_t* prev, size_t rowBytes, unsigned bpp,
                  uint8_t* out);

}  // namespace tvx
