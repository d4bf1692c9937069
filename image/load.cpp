// Loading by the file name's extension: the only place that chooses a reader.
#include "image/load.h"
#include "formats/bmp.h"
#include "formats/jpeg.h"
#include "formats/png.h"
#include "formats/radiance.h"
#include "formats/tga.h"
#include "image/image.h"

namespace {

// An image from a float reader, handed over as it is (called after the reader has run).
int wrapFloat(int result, float* pixels, const ImageInfo& info, tvx::CompactImage* image) {
    // The record is replaced only when the reader succeeded and delivered pixels; any other
    // outcome leaves *image as it was. Fields not listed here take their defaults (weight 0, gamma
    // and brightness 1, no layer), and a buffer the record held before is not released.
    if (result == IMAGE_OK && pixels)
        *image = tvx::CompactImage{tvx::CompactLayout::Float, info.width, info.height, pixels};
    return result;
}

}  // namespace

// Reason and info are set before a reader is picked, so a name that matches no extension returns
// IMAGE_ERR_OPEN with REASON_PRESET, a zero size and *pixelsOut untouched.
int loadFloatImage(const char* path, float** pixelsOut, ImageInfo* info, int* reason) {
    *reason = REASON_PRESET;
    *info = ImageInfo{0, 0, 0, 0, 0};
    if (matchesExtension(path, ".PNG")) return readPngFloat(path, pixelsOut, info, reason);
    if (matchesExtension(path, ".TGA")) return readTgaFloat(path, pixelsOut, info, reason);
    if (matchesExtension(path, ".JPG")) return readJpegFloat(path, pixelsOut, info, reason);
    // The BMP and HDR readers get no reason pointer, so *reason stays REASON_PRESET even when they
    // return IMAGE_OK: judge by the result.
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
    // An EXR name also clears *pixelsOut; other unmatched names, .HDR included, leave it alone.
    if (matchesExtension(path, ".EXR")) {
        *pixelsOut = nullptr;
        return IMAGE_ERR_OPEN;
    }
    return IMAGE_ERR_OPEN;  // no packed Radiance reader
}

namespace tvx {

int loadCompactImage(const char* path, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                     MessageSink* sink) {
    *reason = REASON_PRESET;
    *info = ImageInfo{0, 0, 0, 0, 0};
    float* pixels = nullptr;
    if (matchesExtension(path, ".PNG")) return readPngCompact(path, image, info, reason, pool, sink);
    if (matchesExtension(path, ".TGA")) {
        // The reader runs in its own statement because wrapFloat takes pixels by value: nested as
        // an argument, the call could run after the still null pointer was copied.
        const int result = readTgaFloat(path, &pixels, info, reason);
        return wrapFloat(result, pixels, *info, image);
    }
    if (matchesExtension(path, ".JPG")) return readJpegCompact(path, image, info, reason, pool, sink);
    if (matchesExtension(path, ".BMP")) {
        const int result = readBmpFloat(path, &pixels, info);
        return wrapFloat(result, pixels, *info, image);
    }
    if (matchesExtension(path, ".HDR")) return readHdrCompact(path, image, info, pool, sink);
    return IMAGE_ERR_OPEN;
}

}  // namespace tvx
