// Saving by the file name's format: the writer comes from the format table.
#include "dispatch/save.h"

#include "dispatch/formats.h"
#include "image/util.h"

int savePackedImage(const char* path, const ImageInfo* info, const uint32_t* pixels, int* reason) {
    *reason = REASON_PRESET;
    const tvx::FormatRow* format = tvx::formatForName(path);
    if (!format || !format->writePacked) return -1;
    return format->writePacked(path, info, pixels);
}

int saveFloatImage(const char* path, const ImageInfo* info, const float* floatPixels, int* reason) {
    // An EXR name is refused before anything else, the reason as the caller left it.
    const tvx::FormatRow* format = tvx::formatForName(path);
    if (format && format->id == tvx::FormatId::OpenExr) return -1;
    *reason = REASON_PRESET;
    ImageInfo packedInfo;
    tvx::MallocPtr<uint32_t> packed(convertFloatToPacked(*info, floatPixels, &packedInfo));
    if (!packed) return -1;
    return format && format->writePacked ? format->writePacked(path, &packedInfo, packed.get()) : -1;
}

namespace tvx {

int savePackedImageAs(const FormatRow& format, const char* path, const ImageInfo* info,
                      const uint32_t* pixels, int threads, int* reason) {
    *reason = REASON_PRESET;
    if (threads > 1 && format.writePackedThreaded)
        return format.writePackedThreaded(path, info, pixels, threads);
    return format.writePacked ? format.writePacked(path, info, pixels) : -1;
}

int savePackedImageThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads,
                            int* reason) {
    *reason = REASON_PRESET;
    const FormatRow* format = formatForName(path);
    if (!format) return -1;
    return savePackedImageAs(*format, path, info, pixels, threads, reason);
}

}  // namespace tvx
