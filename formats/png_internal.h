// Inside the PNG unit, shared by its files (reader, encoder, threaded writer) and declared for
// its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"

namespace tvx {

// The PNG signature's length.
constexpr size_t kPngSignatureSize = 8;

// True when the ImageInfo describes 8-bit samples four bytes a pixel and there are pixels: what
// both packed writers accept. What it refuses is refused before a file is created.
inline bool packedPngWritable(const ImageInfo* info, const uint32_t* pixels) {
    if (info->channels == 0 || uint32_t(info->bitsPerPixel) / uint32_t(info->channels) != 8) return false;
    return info->width > 0 && info->height > 0 && pixels;
}

// The filter libpng 1.6 picks for a row of 8-bit samples by default (0 none, 1 sub, 2 up,
// 3 average, 4 Paeth): the least sum of the filtered bytes taken as signed distances from zero,
// the first in that order on a tie; for a row of one pixel, none or up. prev is the row above
// (zeros for the first row); bpp is the bytes per pixel. A picture one row high is not covered:
// libpng allows it none or sub alone.
int choosePngFilter(const uint8_t* row, const uint8_t* prev, size_t rowBytes, unsigned bpp);
// The row filtered with that filter type as it goes to the compressor: the type byte, then
// rowBytes filtered bytes.
void filterPngRow(int type, const uint8_t* row, const uint8_t* prev, size_t rowBytes, unsigned bpp,
                  uint8_t* out);

}  // namespace tvx
