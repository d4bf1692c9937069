// Image records shared by every reader and writer, their result and reason codes, and the
// float-to-packed conversion. The load and save entry points that pick a reader or writer by the
// file name are the dispatch layer's (dispatch/load.h, dispatch/save.h).
#pragma once

#include <cstdint>

// Size and pixel format of an image. width and height always give the image size; the other
// three fields describe the buffer or, for some readers, the pixels of the file that was read.
struct ImageInfo {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;
    int32_t channels;
    int32_t bytesPerPixel;
};

// A FloatImage is width x height pixels of four floats (red, green, blue, alpha), rows top to
// bottom. A PackedImage is width x height 32-bit words: alpha in bits 24-31, red 16-23, green
// 8-15, blue 0-7. Buffers handed out by the library come from malloc; release them with free.

// Converts float pixels to packed 8-bit words (x 255, clamped, truncated). Only info.width and
// info.height are read. Returns a new buffer (never null for an empty image) or null when it
// cannot be allocated; outInfo is untouched on failure.
uint32_t* convertFloatToPacked(ImageInfo info, const float* floatPixels, ImageInfo* outInfo);

// Result codes of the readers and entry points.
enum : int {
    IMAGE_OK = 0,
    IMAGE_ERR_OPEN = -1,     // also: no reader for the extension; any PNG, TGA or JPEG failure
    IMAGE_ERR_DATA = -2,     // the file ends too early or cannot be read as its format
    IMAGE_ERR_NOT_BMP = -3,  // the file does not begin with "BM"
    IMAGE_ERR_MEMORY = -4,   // the pixel buffer cannot be allocated
    IMAGE_ERR_VARIANT = -5,  // the BMP variant is not supported
};

// Reason codes carried beside a result.
enum : int {
    REASON_PRESET = -1,  // the entry point's preset; also "cannot open"
    REASON_OK = 0,
    REASON_NOT_PNG = -2,         // no PNG signature
    REASON_PNG_COLOR_TYPE = -3,  // colour type other than grey, RGB or RGBA
    REASON_TGA_MEMORY = -4,      // TGA pixels cannot be allocated, or exceed the pixel cap
    REASON_TGA_DATA = -5,        // TGA data cannot be read in full, or is not a variant we decode
    REASON_JPEG_DECODE = -6,     // the JPEG data cannot be decoded
    REASON_STREAM_ERROR = 32,    // the stream reported a read error (TGA header)
};
