// JPEG files through libjpeg.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "image/image.h"

// Reads a JPEG file as a FloatImage (RGB and grayscale files; other colour spaces give zeros).
// 0 on success; -1 with reason -1 when the file cannot be opened, -1 with reason -6 when the
// data cannot be decoded or is refused (see the limits below), -4 when the pixel buffer cannot
// be allocated. The reason is untouched on success and on -4; out-parameters only on success.
int readJpegFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);
// The same as PackedImage words (grayscale as R = G = B, other files from their first three
// output samples; bits 24-31 zero).
int readJpegPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);
// Writes the R, G, B bytes of each word as a quality-85 JPEG/JFIF file. 0 on success, -1 on any
// failure (sizes JPEG cannot hold, allocation, creating, writing or closing the file).
int writeJpegPacked(const char* path, const ImageInfo* info, const uint32_t* pixels);

// The readers over bytes in memory, behaving as the readers do on a file holding those bytes.
int decodeJpegFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason);
int decodeJpegPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason);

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
}  // namespace tvx

namespace tvx {
class MessageSink;
}

// libjpeg error handling shared with the host JPEG writer: libjpeg's message is printed on
// standard error as the standard manager does (or kept in `sink` when one is set), then control
// returns through `jump` instead of ending the process.
struct JpegErrorTrap {
    jpeg_error_mgr manager;
    jmp_buf jump;
    tvx::MessageSink* sink;
};

// Sets up the trap; assign the result to cinfo.err before creating the libjpeg object, and
// call setjmp(trap->jump) before any libjpeg call that may fail. Messages, warnings included,
// go into the sink when one is given, else to standard error.
jpeg_error_mgr* initJpegErrorTrap(JpegErrorTrap* trap, tvx::MessageSink* sink = nullptr);
