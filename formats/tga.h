// Targa true-colour files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image/encode.h"
#include "image/image.h"

int readTgaFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);
int readTgaPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);
// Writes info->bytesPerPixel bytes of each pixel unchanged, depth info->bitsPerPixel; 0 or -1.
int writeTgaPacked(const char* path, const ImageInfo* info, const void* pixels);

// The readers over a file's bytes held in memory: the same results, reasons and out-parameters
// as the path readers give for a file holding those bytes.
int decodeTgaFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason);
int decodeTgaPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason);

namespace tvx {

class MessageSink;

// readTgaFloat over a stream open for reading at the file's start (it is read, not closed); a
// want of memory is noted in the sink when one is given.
int readTgaFloat(FILE* file, float** pixelsOut, ImageInfo* info, int* reason, MessageSink* sink);

// The widest and tallest image a TGA file holds: width and height are 16-bit fields.
constexpr int32_t kTgaMaxSide = 0xFFFF;

// writeTgaPacked into a sink: Ok, or the encoder's cause (SizeRefused also for pixels that are
// missing or do not fit in memory's sizes).
Status writeTgaPacked(ByteSink& sink, const ImageInfo* info, const void* pixels);

// The one TGA encoder, behind writeTgaPacked and the plugin's TGA writer: the 18-byte header of
// an uncompressed true-colour image stored top row first (depth bitsPerPixel; descriptor 0x28,
// eight alpha bits, for 32 bits, else 0x20), then the rows, asked for top row first, each
// width x bytesPerPixel bytes written as given. A size outside 0..65535, or a pixel size that
// is not positive for an image with pixels, is refused (SizeRefused) before the sink begins.
Status encodeTga(ByteSink& sink, int32_t width, int32_t height, int32_t bitsPerPixel, int32_t bytesPerPixel,
                 RowSource rows);

}  // namespace tvx
