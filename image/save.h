// Save entries for the blending tool's output, beside the public ones in image.h: the same
// dispatch by extension, with what the public entries leave out (a PNG compressed on several
// threads, a Radiance file of floats).
#pragma once

#include <cstdint>

#include "image/image.h"

namespace tvx {

// savePackedImage, but with threads above 1 a PNG is compressed on that many threads: the same
// pixels and header in other deflate bytes. Every other format, and a PNG with threads 1 or
// less, gets savePackedImage's file. 0 or -1; reason as savePackedImage sets it.
int savePackedImageThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads,
                            int* reason);

// Writes the red, green and blue of a FloatImage (alpha dropped) as a Radiance file whatever the
// name: "#?RADIANCE", no GAMMA or EXPOSURE line, run-length encoded scanlines; values RGBE
// cannot hold are written as writeRadiancePixelsRle says. Only info's width and height are read.
// 0, or -1 when the file cannot be created or written.
int saveRadianceImage(const char* path, const ImageInfo* info, const float* pixels);

}  // namespace tvx
