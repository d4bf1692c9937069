// PNG files: the readers and the encoder through libpng (png_read.cpp, png_encode.cpp), and the
// writer that compresses on several threads (png_threaded.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image/encode.h"
#include "image/image.h"
#include "image/pixels.h"

namespace tvx {
class MessageSink;
// The widest and tallest image libpng is told to accept, and writes (its own default limit; the
// total is capped by kMaxPixels).
constexpr uint32_t kPngMaxSide = 1000000;
}  // namespace tvx

// Both readers: 0 on success, -1 on any failure; reason as the loader codes say.
int readPngFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);
int readPngPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);
namespace tvx {
// readPngFloat with 8-bit samples kept as stored (gray of fewer bits expanded to bytes; 16-bit
// files as floats), taken from the pool when one is given. libpng's messages go into the sink
// when one is given.
int readPngCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason,
                   PixelPool* pool = nullptr, MessageSink* sink = nullptr);
// The same over a stream open for reading at the file's start (it is read, not closed); a want of
// memory is noted in the sink.
int readPngCompact(FILE* file, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                   MessageSink* sink);
}  // namespace tvx
// Writes an 8-bit RGBA PNG from packed words; 0 or -1.
int writePngPacked(const char* path, const ImageInfo* info, const uint32_t* pixels);
// Writes a 16-bit RGBA PNG (encodePng16) from info->width x info->height pixels of four 16-bit
// samples, red, green, blue, alpha, in the machine's byte order; 0 or -1.
int writePngRgba16(const char* path, const ImageInfo* info, const uint16_t* pixels);
// The same pixels and IHDR as writePngPacked, compressed on up to `threads` threads: the rows
// filtered by libpng's rule, cut into runs of 1 to 4 MiB, each compressed by libdeflate, joined
// into one zlib stream. The compressed bytes differ from libpng's; with threads below 2, a picture
// of fewer than two runs, runs that cannot get their memory (or a side over libpng's limit of
// 1,000,000) it is writePngPacked. 0 or -1, as writePngPacked.
int writePngPackedThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads);

// The readers' decoding over a PNG file's bytes in memory (for fuzzing and benchmarks): the same
// results, reason codes and ImageInfo as the readers on a file holding those bytes.
int decodePngFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason);
int decodePngPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason);
namespace tvx {
int decodePngCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason);
}

namespace tvx {

// The one PNG encoder (libpng), behind writePngPacked and the plugin's PNG writer: 8-bit RGBA,
// no interlace, libpng's default compression and filters, only IHDR, IDAT and IEND. The rows are
// asked for top row first, each width x 4 bytes blue, green, red, alpha (libpng's BGR
// transformation puts them in file order). After a row the source gives up, the stream is still
// ended; libpng reports an error when no compressed data had been written yet. A negative size
// is refused before the sink begins; libpng refuses a width or height of 0 or over 1,000,000 with
// an error once it has begun. libpng's messages go where the sink's messages go. Ok, SizeRefused,
// NoMemory, CannotCreate, WriteFailed (the sink refused a byte), CodecFailed (libpng's error) or
// SourceGaveUp.
Status encodePng(ByteSink& sink, int32_t width, int32_t height, RowSource rows);
// encodePng at 16 bits a sample: the rows are width x 4 16-bit samples, red, green, blue, alpha,
// in the machine's byte order (RowLayout::Rgba16).
Status encodePng16(ByteSink& sink, int32_t width, int32_t height, RowSource rows);

// writePngPacked and writePngRgba16 into a sink: what they refuse is SizeRefused, before the sink
// begins; then the encoder's cause.
Status writePngPacked(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels);
Status writePngRgba16(ByteSink& sink, const ImageInfo* info, const uint16_t* pixels);
// writePngPackedThreaded into a sink.
Status writePngPackedThreaded(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels, int threads);

// The file writePngPackedThreaded writes from packed words (width x height, rows top to bottom),
// compressed on up to `threads` threads, with encodePng's causes: SizeRefused (a side of 0 or over
// 1,000,000), CannotCreate, WriteFailed; where libpng writes it (fewer than two runs, or runs short
// of memory), encodePng's own.
Status encodePngThreaded(ByteSink& sink, int32_t width, int32_t height, const uint32_t* pixels, int threads);

}  // namespace tvx
