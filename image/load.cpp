#include <strings.h>

#include <cstring>

#include "formats/bmp.h"
#include "formats/jpeg.h"
#include "formats/png.h"
#include "formats/radiance.h"
#include "formats/tga.h"
#include "image/image.h"

bool matchesExtension(const char* path, const char* extension) {
    const size_t length = std::strlen(path);
    if (length < 4) return false;
    return strcasecmp(path + length - 4, extension) == 0;
}

int loadFloatImage(const char* path, float** pixelsOut, ImageInfo* info, int* reason) {
    *reason = REASON_PRESET;
    *info = ImageInfo{0, 0, 0, 0, 0};
    if (matchesExtension(path, ".PNG")) return readPngFloat(path, pixelsOut, info, reason);
    if (matchesExtension(path, ".TGA")) return readTgaFloat(path, pixelsOut, info, reason);
    if (matchesExtension(path, ".JPG")) return readJpegFloat(path, pixelsOut, info, reason);
    if (matchesExtension(path, ".BMP")) return readBmpFloat(path, pixelsOut, info);
    if (matchesExtension(path, ".HDR")) return readHdrFloat(path, pixelsOut, info);
    return IMAGE_ERR_OPEN;
}

int loadPackedImage(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason) {
    *reason = REASON_PRESET;
    *info = ImageInfo{0, 0, 0, 0, 0};
    if (matchesExtension(path, ".PNG")) return readPngPacked(path, pixelsOut, info, reason);
    if (matchesExtension(path, ".TGA")) return readTgaPacked(path, pixelsOut, info, reason);
    if (matchesExtension(path, ".JPG")) return readJpegPacked(path, pixelsOut, info, reason);
    if (matchesExtension(path, ".BMP")) return readBmpPacked(path, pixelsOut, info);
    if (matchesExtension(path, ".EXR")) {
        *pixelsOut = nullptr;
        return IMAGE_ERR_OPEN;
    }
    return IMAGE_ERR_OPEN;  // no packed Radiance reader
}
