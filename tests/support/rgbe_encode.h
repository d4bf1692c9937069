// Radiance file builders for tests, fuzz seeds, benchmarks and the sample renders: RGBE
// conversion, a run-length scanline encoder and whole .hdr files, encoded or flat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Header lines of a built file.
struct HdrHeader {
    std::string program = "RADIANCE";  // first line "#?<program>"; empty: no such line
    std::vector<std::string> lines;    // more lines before FORMAT, each without its '\n'
};

// "#?program\n", the extra lines, "FORMAT=32-bit_rle_rgbe\n\n-Y <height> +X <width>\n".
std::string radianceHeader(int width, int height, const HdrHeader& header = {});

// RGBE bytes of pixelCount pixels of `channels` floats each (3, or 4 with a fourth value that
// is ignored), converted as the library's writer converts them.
std::vector<uint8_t> rgbeFromFloats(const float* pixels, size_t pixelCount, int channels = 3);

// Appends the packets of one plane of `count` bytes taken every `stride` bytes: runs of 4 or
// more equal bytes become runs (at most 127 each), the rest literals of at most 128.
void appendRlePlane(std::vector<uint8_t>& out, const uint8_t* values, size_t count, size_t stride = 1);

// One encoded scanline of `width` RGBE pixels (width 8..32767): 2, 2, the width's high and
// low bytes, then the red, green, blue and exponent planes.
std::vector<uint8_t> rleScanline(const uint8_t* rgbe, int width);

// A whole file from RGBE bytes (width x height pixels, rows top to bottom). With rle set, every
// scanline is encoded, except where the width is outside 8..32767 and the format allows
// only flat scanlines.
std::vector<uint8_t> hdrFromRgbe(const std::vector<uint8_t>& rgbe, int width, int height, bool rle,
                                 const HdrHeader& header = {});

// A whole file from float pixels of `channels` floats each (3 or 4), run-length encoded or flat.
std::vector<uint8_t> encodeHdrRle(const float* pixels, int width, int height, int channels = 3,
                                  const HdrHeader& header = {});
std::vector<uint8_t> encodeHdrFlat(const float* pixels, int width, int height, int channels = 3,
                                   const HdrHeader& header = {});

}  // namespace testsupport
