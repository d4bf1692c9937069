#include <cstdlib>

#include "image/image.h"
#include "image/util.h"

namespace {

// x 255 in double precision, clamped to 0..255 (not-a-number gives 0), truncated.
inline uint32_t toByte(float c) {
    const double v = double(c) * 255.0;
    if (v > 255.0) return 255;
    if (v > 0.0) return uint32_t(v);
    return 0;
}

}  // namespace

uint32_t* convertFloatToPacked(ImageInfo info, const float* floatPixels, ImageInfo* outInfo) {
    size_t bytes = 0;
    if (!tvx::imageBytes(info.width, info.height, 4, &bytes)) return nullptr;
    // calloc(0) may return null; one word keeps an empty image distinguishable from failure.
    auto* out = static_cast<uint32_t*>(std::calloc(bytes ? bytes / 4 : 1, 4));
    if (!out) return nullptr;
    const size_t count = bytes / 4;
    for (size_t i = 0; i < count; ++i) {
        const float* p = floatPixels + 4 * i;
        out[i] = toByte(p[3]) << 24 | toByte(p[0]) << 16 | toByte(p[1]) << 8 | toByte(p[2]);
    }
    *outInfo = ImageInfo{info.width, info.height, 32, 4, 4};
    return out;
}
