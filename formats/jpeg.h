// JPEG files through libjpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image/encode.h"
#include "image/image.h"
#include "image/pixels.h"
#include "image/util.h"

// Reads a JPEG file as a FloatImage (RGB and grayscale files; other colour spaces give zeros).
// 0 on success; -1 with reason -1 when the file cannot be opened, -1 with reason -6 when the
// data cannot be decoded or is refused (see the limits below), -4 when the pixel buffer cannot
// be allocated. The reason is untouched on success and on -4; out-parameters only on success.
int readJpegFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);
// The same as PackedImage words (grayscale as R = G = B, other files from their first three
// output samples; bits 24-31 zero).
int readJpegPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);
namespace tvx {
class MessageSink;
// The widest and tallest image a JPEG file holds (libjpeg's JPEG_MAX_DIMENSION).
constexpr int32_t kJpegMaxSide = 65500;
// readJpegFloat with RGB and grayscale samples kept as libjpeg delivers them (other colour spaces
// as floats), taken from the pool when one is given. libjpeg's messages go into the sink when
// one is given.
int readJpegCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason,
                    PixelPool* pool = nullptr, MessageSink* sink = nullptr);
// The same over a stream open for reading at the file's start (it is read, not closed); a want of
// memory is noted in the sink.
int readJpegCompact(FILE* file, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                    MessageSink* sink);
}  // namespace tvx
// Writes the R, G, B bytes of each word as a quality-85 JPEG/JFIF file. 0 on success, -1 on any
// failure (sizes JPEG cannot hold, allocation, creating, writing or closing the file).
int writeJpegPacked(const char* path, const ImageInfo* info, const uint32_t* pixels);

// The readers over bytes in memory, behaving as the readers do on a file holding those bytes.
int decodeJpegFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason);
int decodeJpegPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason);
namespace tvx {
struct JpegReadOptions {
    // A file claiming more pixels than this (kMaxPixels or less) is refused as too large; one
    // too small for its pixel count (kJpegMaxPixelsPerByte) is refused as such first.
    int64_t maxPixels = kMaxPixels;
};
int decodeJpegCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason,
                      const JpegReadOptions& options = {});
// decodeJpegFloat and decodeJpegPacked with the options.
int decodeJpegFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason,
                    const JpegReadOptions& options);
int decodeJpegPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason,
                     const JpegReadOptions& options);
}  // namespace tvx

namespace tvx {
// A file with more scans than this is refused: each scan is a pass over the whole image, so a
// small hostile file could otherwise keep the decoder busy for minutes.
constexpr int kJpegMaxScans = 100;
// Huffman-coded data needs at least two bits per 8 x 8 block (a flat image written with
// optimised tables reaches 256 pixels per byte); a Huffman-coded file claiming more pixels
// per byte than this is refused. Arithmetic-coded files have no such floor (a flat image of
// 4096 x 4096 takes 125 bytes), but the same bound applies to them: only synthetic flat
// pictures are that dense, and without it a few hundred bytes could ask for gigabytes.
constexpr int64_t kJpegMaxPixelsPerByte = 1024;

// The one JPEG encoder (libjpeg), behind writeJpegPacked and the plugin's JPEG writer: a JFIF
// file of three components from JCS_RGB input, libjpeg's defaults at quality 85 with baseline
// tables. The rows are asked for top row first, each width x 3 bytes red, green, blue. After a
// row the source gives up, the compression is abandoned (libjpeg cannot end a short image); the
// sink keeps what libjpeg had handed it. A negative size is refused (SizeRefused) before the sink
// begins; libjpeg refuses a width or height of 0 or over 65500 with an error (CodecFailed, its
// message where the sink's messages go) once it has begun. A write the sink refuses is
// WriteFailed.
Status encodeJpeg(ByteSink& sink, int32_t width, int32_t height, RowSource rows);
// writeJpegPacked into a sink: what it refuses is SizeRefused, before the sink begins.
Status writeJpegPacked(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels);

}  // namespace tvx
