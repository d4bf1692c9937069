// The blending tool's load entry point, beside the public ones of image/image.h.
#pragma once

#include "image/image.h"
#include "image/pixels.h"

namespace tvx {

class MessageSink;

// loadFloatImage's twin: the same result, reason and ImageInfo for every file, with the pixels
// in compact form, taken from the pool when one is given (give them back there; float images of
// formats without a compact form come from malloc, which give() frees). On failure *image is
// untouched. The readers' messages go into the sink when one is given, else to standard error
// as loadFloatImage prints them.
int loadCompactImage(const char* path, CompactImage* image, ImageInfo* info, int* reason,
                     PixelPool* pool = nullptr, MessageSink* sink = nullptr);

}  // namespace tvx
