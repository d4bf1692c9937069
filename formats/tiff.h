// TIFF files through libtiff: read as float images, or as their 8-bit samples where a compact
// layout holds them (tiff_read.cpp); written as 8- or 16-bit RGBA, Deflate with a predictor
// (tiff_encode.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "image/encode.h"
#include "image/image.h"
#include "image/pixels.h"
#include "image/util.h"

namespace tvx {
class MessageSink;
}

// Loads the first image of a TIFF file as a FloatImage, turned upright by its orientation: 0; -1
// (cannot open), -2 (not TIFF, damaged or truncated, or libtiff failed), -4 (a size over the pixel
// cap or more than the file can hold, or no memory), -5 (a variant not read: see tiff_read.cpp).
// ImageInfo {width, height, 128, 4, 16}, filled on success only. The reason is left as the caller
// set it. Why a file is refused, and libtiff's messages, are printed on standard error after its
// name.
int readTiffFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);

// readTiffFloat over a file's bytes in memory (for fuzzing and benchmarks): the same results and
// ImageInfo; never -1.
int decodeTiffFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason);

namespace tvx {

// readTiffFloat with 8-bit grey, RGB and RGBA kept as stored (CompactLayout Gray8, Rgb8, Rgba8),
// everything else as floats, taken from the pool when one is given; the messages go into the
// sink when one is given (without the file's name: the caller names it).
int readTiffCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason,
                    PixelPool* pool = nullptr, MessageSink* sink = nullptr);
// The same from a stream open for reading at the file's start (never -1); name is the file's, for
// messages that no sink takes.
int readTiffCompact(FILE* file, const char* name, CompactImage* image, ImageInfo* info, int* reason,
                    PixelPool* pool, MessageSink* sink);
// The same over bytes in memory; no picture may hold more than maxPixels (kMaxPixels or less).
int decodeTiffCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason,
                      MessageSink* sink = nullptr, int64_t maxPixels = kMaxPixels);

// The one TIFF encoder's codec: a little-endian TIFF of width x height RGBA pixels, 8 or 16 bits a
// sample, alpha unassociated (as PNG has it), Deflate with horizontal differencing, in strips.
// The rows are asked for top row first in `layout`: Bgra8 (as packed words lie in memory) for 8
// bits, Rgba16 for 16. The file's bytes are appended to *file; its causes: SizeRefused (a size
// that is not positive, or over the pixel cap), NoMemory, CodecFailed (libtiff failed),
// SourceGaveUp (the rows before it are in the file, which is complete).
Status encodeTiffBytes(int32_t width, int32_t height, RowLayout layout, RowSource rows,
                       std::vector<uint8_t>* file);

// encodeTiffBytes into a sink: 8 bits a sample from Bgra8 rows, and 16 from Rgba16 rows. A size
// refused, or a buffer that cannot be had, is reported before the sink begins. The file is made
// whole in memory first (libtiff goes back to its directory), so a pipe gets all of it or nothing.
Status encodeTiff(ByteSink& sink, int32_t width, int32_t height, RowSource rows);
Status encodeTiff16(ByteSink& sink, int32_t width, int32_t height, RowSource rows);
// encodeTiff into a new file at path.
FileResult encodeTiff(const char* path, int32_t width, int32_t height, RowSource rows);

// Writers over the encoder: packed words as 8-bit RGBA; info->width x info->height pixels of four
// 16-bit samples (red, green, blue, alpha, the machine's byte order); into a sink, or a new file
// (0 or -1).
Status writeTiffPacked(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels);
Status writeTiffRgba16(ByteSink& sink, const ImageInfo* info, const uint16_t* pixels);
int writeTiffPacked(const char* path, const ImageInfo* info, const uint32_t* pixels);
int writeTiffRgba16(const char* path, const ImageInfo* info, const uint16_t* pixels);

}  // namespace tvx
