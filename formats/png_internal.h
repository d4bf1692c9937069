// Inside the PNG unit, declared for its tests: the row filters of the threaded writer.
#pragma once

#include <cstddef>
#include <cstdint>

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
