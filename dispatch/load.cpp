// Loading by the file name's format: the reader comes from the format table.
#include "dispatch/load.h"

#include "dispatch/formats.h"
#include "image/util.h"

int loadFloatImage(const char* path, float** pixelsOut, ImageInfo* info, int* reason) {
    *reason = REASON_PRESET;
    *info = ImageInfo{0, 0, 0, 0, 0};
    const tvx::FormatRow* format = tvx::formatForName(path);
    // *pixelsOut is not written on this way out, so the caller must check the result before using
    // the pointer.
    if (!format || !format->readFloat) return IMAGE_ERR_OPEN;
    return format->readFloat(path, pixelsOut, info, reason);
}

int loadPackedImage(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason) {
    *reason = REASON_PRESET;
    *info = ImageInfo{0, 0, 0, 0, 0};
    const tvx::FormatRow* format = tvx::formatForName(path);
    // Names ending in .hdr, .exr, .tif or .tiff have a row but no packed reader, so they fall
    // through to the same code as an unknown ending, without the file being opened.
    if (format && format->readPacked) return format->readPacked(path, pixelsOut, info, reason);
    // An EXR name has always cleared the caller's pointer; any other name leaves it alone.
    if (format && format->id == tvx::FormatId::OpenExr) *pixelsOut = nullptr;
    return IMAGE_ERR_OPEN;
}

namespace tvx {

int loadCompactImage(const char* path, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                     MessageSink* sink, const ReadOptions& options) {
    *reason = REASON_PRESET;
    *info = ImageInfo{0, 0, 0, 0, 0};
    const FormatRow* format = formatForName(path);
    // The name is judged before the file is opened, so an unknown ending is refused whether or not
    // the file exists.
    if (!format || !format->readCompact) return IMAGE_ERR_OPEN;
    FilePtr file(std::fopen(path, "rb"));
    if (!file) return IMAGE_ERR_OPEN;
    // The reader only borrows the stream; file keeps it open until the reader has returned.
    return format->readCompact(file.get(), path, image, info, reason, pool, sink, options);
}

int loadCompactImage(FILE* file, const char* path, CompactImage* image, ImageInfo* info, int* reason,
                     PixelPool* pool, MessageSink* sink, const ReadOptions& options) {
    *reason = REASON_PRESET;
    *info = ImageInfo{0, 0, 0, 0, 0};
    const FormatRow* format = formatForName(path);
    // At this point the code speaks of the name alone: the caller's stream is already open and
    // nothing has been read from it.
    if (!format || !format->readCompact) return IMAGE_ERR_OPEN;
    return format->readCompact(file, path, image, info, reason, pool, sink, options);
}

}  // namespace tvx
