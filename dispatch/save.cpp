// Saving by the file name's format: the writer comes from the format table and writes into a new
// file made when it begins.
#include "dispatch/save.h"

#include "dispatch/formats.h"
#include "image/encode.h"
#include "image/util.h"

namespace {

// A packed writer of the table into a new file at path: 0 or -1.
int writeFile(const char* path, tvx::PackedWriter write, const ImageInfo* info, const uint32_t* pixels) {
    return tvx::encodeFile(path, [&](tvx::ByteSink& sink) { return write(sink, info, pixels); }).written()
               ? 0
               : -1;
}

}  // namespace

int savePackedImage(const char* path, const ImageInfo* info, const uint32_t* pixels, int* reason) {
    *reason = REASON_PRESET;
    const tvx::FormatRow* format = tvx::formatForName(path);
    if (!format || !format->writePacked) return -1;
    return writeFile(path, format->writePacked, info, pixels);
}

int saveFloatImage(const char* path, const ImageInfo* info, const float* floatPixels, int* reason) {
    // An EXR name is refused before anything else, the reason as the caller left it.
    const tvx::FormatRow* format = tvx::formatForName(path);
    if (format && format->id == tvx::FormatId::OpenExr) return -1;
    *reason = REASON_PRESET;
    ImageInfo packedInfo;
    tvx::MallocPtr<uint32_t> packed(convertFloatToPacked(*info, floatPixels, &packedInfo));
    if (!packed) return -1;
    return format && format->writePacked ? writeFile(path, format->writePacked, &packedInfo, packed.get())
                                         : -1;
}

namespace tvx {

Status savePackedImageAs(const FormatRow& format, ByteSink& sink, const ImageInfo* info,
                         const uint32_t* pixels, int threads) {
    if (threads > 1 && format.writePackedThreaded)
        return format.writePackedThreaded(sink, info, pixels, threads);
    return format.writePacked ? format.writePacked(sink, info, pixels) : Status::Unsupported;
}

int savePackedImageThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads,
                            int* reason) {
    *reason = REASON_PRESET;
    const FormatRow* format = formatForName(path);
    if (!format || !format->writePacked) return -1;
    return encodeFile(
               path,
               [&](ByteSink& sink) {
                   return savePackedImageAs(*format, sink, info, pixels, threads);
               }).written()
               ? 0
               : -1;
}

}  // namespace tvx
