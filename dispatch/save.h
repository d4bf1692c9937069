// Saving by the format a file name ends in (dispatch/formats.h): the library's two public save
// entry points, and the blending tool's, which also compresses a PNG on several threads.
#pragma once

#include <cstdint>

#include "image/image.h"

// Writes a PackedImage (info from convertFloatToPacked: 32 bits, 4 channels, 4 bytes) as PNG,
// TGA, JPEG or BMP by the name's extension. 0 on success, -1 on failure; reason is set to -1.
int savePackedImage(const char* path, const ImageInfo* info, const uint32_t* pixels, int* reason);

// Converts a FloatImage to packed pixels and saves it as savePackedImage does.
int saveFloatImage(const char* path, const ImageInfo* info, const float* floatPixels, int* reason);

namespace tvx {

struct FormatRow;

// savePackedImage in the format given, whatever the name: with threads above 1 a format that
// can compress on several threads does (a PNG: the same pixels and header in other deflate
// bytes); every other file is savePackedImage's. 0 or -1; reason as savePackedImage sets it.
int savePackedImageAs(const FormatRow& format, const char* path, const ImageInfo* info,
                      const uint32_t* pixels, int threads, int* reason);

// savePackedImageAs in the format the name ends in; -1 for a name without an 8-bit writer.
int savePackedImageThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads,
                            int* reason);

}  // namespace tvx
