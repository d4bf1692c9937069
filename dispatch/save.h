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

class ByteSink;
enum class Status;
struct FormatRow;

// savePackedImage in the format given, whatever the name, into a sink: with threads above 1 a
// format that can compress on several threads does (a PNG: the same pixels and header in other
// deflate bytes); every other file is savePackedImage's. The writer's cause; Unsupported for a
// format without an 8-bit writer.
Status savePackedImageAs(const FormatRow& format, ByteSink& sink, const ImageInfo* info,
                         const uint32_t* pixels, int threads);

// savePackedImageAs into a new file named path, in the format the name ends in; 0, or -1 (also
// for a name without an 8-bit writer); reason as savePackedImage sets it.
int savePackedImageThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads,
                            int* reason);

}  // namespace tvx
