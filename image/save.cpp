#include <cstdlib>

#include "formats/bmp.h"
#include "formats/jpeg.h"
#include "formats/png.h"
#include "formats/tga.h"
#include "image/image.h"
#include "image/util.h"

int savePackedImage(const char* path, const ImageInfo* info, const uint32_t* pixels, int* reason) {
    *reason = REASON_PRESET;
    if (matchesExtension(path, ".PNG")) return writePngPacked(path, info, pixels);
    if (matchesExtension(path, ".TGA")) return writeTgaPacked(path, info, pixels);
    if (matchesExtension(path, ".JPG")) return writeJpegPacked(path, info, pixels);
    if (matchesExtension(path, ".BMP")) return writeBmpPacked(path, info, pixels);
    return -1;
}

int saveFloatImage(const char* path, const ImageInfo* info, const float* floatPixels, int* reason) {
    if (matchesExtension(path, ".EXR")) return -1;
    *reason = REASON_PRESET;
    ImageInfo packedInfo;
    tvx::MallocPtr<uint32_t> packed(convertFloatToPacked(*info, floatPixels, &packedInfo));
    if (!packed) return -1;
    return savePackedImage(path, &packedInfo, packed.get(), reason);
}
