// The one conversion between the pixel layouts: FloatImage to PackedImage.
#include <cstdlib>

#include "image/image.h"
#include "image/samples.h"
#include "image/util.h"

uint32_t* convertFloatToPacked(ImageInfo info, const float* floatPixels, ImageInfo* outInfo) {
    size_t bytes = 0;
    if (!tvx::imageBytes(info.width, info.height, 4, &bytes)) return nullptr;
    // calloc(0) may return null; one word keeps an empty image distinguishable from failure.
    auto* out = static_cast<uint32_t*>(std::calloc(bytes ? bytes / 4 : 1, 4));
    if (!out) return nullptr;
    const size_t count = bytes / 4;
    for (size_t i = 0; i < count; ++i) {
        const float* p = floatPixels + 4 * i;
        using tvx::floatToByte;
        out[i] =
            floatToByte(p[3]) << 24 | floatToByte(p[0]) << 16 | floatToByte(p[1]) << 8 | floatToByte(p[2]);
    }
    *outInfo = ImageInfo{info.width, info.height, 32, 4, 4};
    return out;
}
