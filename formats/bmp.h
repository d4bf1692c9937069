// Windows bitmap files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image/encode.h"
#include "image/image.h"

int readBmpFloat(const char* path, float** pixelsOut, ImageInfo* info);
int readBmpPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info);
int writeBmpPacked(const char* path, const ImageInfo* info, const uint32_t* pixels);

// The readers over a file's bytes held in memory: the same results, codes and out-parameters
// as the path readers give for a file holding those bytes (but never -1).
int decodeBmpFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info);
int decodeBmpPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info);

namespace tvx {

class MessageSink;

// readBmpFloat over a stream open for reading at the file's start (it is read, not closed); a
// want of memory is noted in the sink when one is given.
int readBmpFloat(FILE* file, float** pixelsOut, ImageInfo* info, MessageSink* sink);

// The one BMP encoder, behind writeBmpPacked and the plugin's BMP writer: the 14-byte file
// header and 40-byte info header of a 24-bit bitmap stored bottom row first, then the rows, asked
// for bottom row first, each width x 3 bytes blue, green, red, written with zero bytes up to a
// multiple of 4. A negative size, or a file over 4 GiB, is refused (SizeRefused) before the sink
// begins.
Status encodeBmp(ByteSink& sink, int32_t width, int32_t height, RowSource rows);
// writeBmpPacked into a sink: Ok, or the encoder's cause (SizeRefused also for missing pixels).
Status writeBmpPacked(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels);

}  // namespace tvx
