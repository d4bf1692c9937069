// Loading a file by the format its name ends in (dispatch/formats.h): the library's two public
// load entry points and the blending tool's.
#pragma once

#include <cstdint>
#include <cstdio>

#include "image/image.h"
#include "image/pixels.h"

// Loads any supported file as a FloatImage. Returns 0 on success (the caller owns *pixelsOut)
// or a negative code; reason carries the reader's cause.
int loadFloatImage(const char* path, float** pixelsOut, ImageInfo* info, int* reason);

// Loads any supported file but Radiance as a PackedImage.
int loadPackedImage(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);

namespace tvx {

class MessageSink;

// loadFloatImage's twin: the same result, reason and ImageInfo for every file, with the pixels
// in compact form, taken from the pool when one is given (give them back there; float images of
// formats without a compact form come from malloc, which give() frees). On failure *image is
// untouched. The readers' messages go into the sink when one is given, else to standard error
// as loadFloatImage prints them. A file with layers gives the one the options name (without one,
// its format's rule: what loadFloatImage gives).
int loadCompactImage(const char* path, CompactImage* image, ImageInfo* info, int* reason,
                     PixelPool* pool = nullptr, MessageSink* sink = nullptr, const ReadOptions& options = {});
// The same over a file the caller has opened for reading (at its start; read, not closed): path
// names its format and, in the readers' messages, the file. The caller, which opened it, says why
// one would not open. A want of memory is noted in the sink.
int loadCompactImage(FILE* file, const char* path, CompactImage* image, ImageInfo* info, int* reason,
                     PixelPool* pool = nullptr, MessageSink* sink = nullptr, const ReadOptions& options = {});

}  // namespace tvx
