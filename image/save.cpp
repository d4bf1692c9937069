/*
 * Saves an image by handing it to the format writer that the path's extension selects. Float
 * images are first converted to packed pixels and then take the same route, except in the Radiance
 * entry, which streams the floats row by row and ignores the extension. An extension with no
 * writer gives -1.
 */
#include "image/save.h"

#include <cstdlib>
#include <cstring>

#include "formats/bmp.h"
#include "formats/jpeg.h"
#include "formats/png.h"
#include "formats/radiance.h"
#include "formats/tga.h"
#include "image/image.h"
#include "image/util.h"

// reason is set before the extension is looked at, so it has its preset value even when no writer
// is found.
int savePackedImage(const char* path, const ImageInfo* info, const uint32_t* pixels, int* reason) {
    *reason = REASON_PRESET;
    if (matchesExtension(path, ".PNG")) return writePngPacked(path, info, pixels);
    if (matchesExtension(path, ".TGA")) return writeTgaPacked(path, info, pixels);
    if (matchesExtension(path, ".JPG")) return writeJpegPacked(path, info, pixels);
    if (matchesExtension(path, ".BMP")) return writeBmpPacked(path, info, pixels);
    return -1;
}

int saveFloatImage(const char* path, const ImageInfo* info, const float* floatPixels, int* reason) {
    // Refused before reason is touched, so the caller's value stays.
    if (matchesExtension(path, ".EXR")) return -1;
    *reason = REASON_PRESET;
    ImageInfo packedInfo;
    // The writer gets packedInfo, which belongs to the converted pixels, and not the float image's
    // info. The buffer is freed after the writer returns.
    tvx::MallocPtr<uint32_t> packed(convertFloatToPacked(*info, floatPixels, &packedInfo));
    if (!packed) return -1;
    return savePackedImage(path, &packedInfo, packed.get(), reason);
}

namespace tvx {

int savePackedImageThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads,
                            int* reason) {
    if (threads > 1 && matchesExtension(path, ".PNG")) {
        *reason = REASON_PRESET;
        return writePngPackedThreaded(path, info, pixels, threads);
    }
    return savePackedImage(path, info, pixels, reason);
}

int saveRadianceImage(const char* path, const ImageInfo* info, const float* pixels) {
    const int width = info->width, height = info->height;
    size_t bytes = 0;
    // The size checks and the row allocation come before fopen because mode "wb" truncates: a
    // refused size leaves an existing file as it was.
    if (width <= 0 || height <= 0 || !imageBytes(width, height, 16, &bytes)) return -1;
    MallocPtr<float> row(static_cast<float*>(std::malloc(size_t(width) * 12)));
    if (!row) return -1;
    FilePtr file(std::fopen(path, "wb"));
    if (!file) return -1;
    // "#?RADIANCE" is the first line other programs look for to tell a Radiance file.
    RadianceHeaderInfo header{HAS_PROGRAM_NAME, "RADIANCE", 1.0f, 1.0f};
    if (writeRadianceHeader(file.get(), width, height, &header) != 0) return -1;
    const float* in = pixels;
    for (int y = 0; y < height; ++y) {
        float* out = row.get();
        // Copies three floats, 12 bytes, and steps over the fourth, which drops alpha.
        for (int x = 0; x < width; ++x, in += 4, out += 3) std::memcpy(out, in, 12);
        if (writeRadiancePixelsRle(file.get(), row.get(), width, 1) != 0) return -1;
    }
    // Buffered bytes reach the disk only here: a full disk shows up as a failed close.
    return std::fclose(file.release()) == 0 ? 0 : -1;
}

}  // namespace tvx
