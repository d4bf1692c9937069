/*
 * Loads a picture into a CompactImage, whose layout says how its pixels are stored, and turns
 * stretches of its rows into four floats per pixel on demand. loadCompactImage picks a reader by
 * file extension, and compactRowToFloat later decodes by the layout. Pixel memory can come from a
 * PixelPool, which keeps returned buffers for the next image and guards its list with a mutex.
 */
#include "image/compact.h"

#include <cstdlib>
#include <cstring>

#include "formats/bmp.h"
#include "formats/tga.h"
#include "image/util.h"

namespace tvx {

namespace {

constexpr float kByteScale = 1.0f / 255.0f;  // as the 8-bit readers scale their samples

// An image from a float reader, handed over as it is (called after the reader has run).
int wrapFloat(int result, float* pixels, const ImageInfo& info, CompactImage* image) {
    // A failed read leaves *image as it was.
    if (result == IMAGE_OK && pixels)
        *image = CompactImage{CompactLayout::Float, info.width, info.height, pixels};
    return result;
}

}  // namespace

// Frees buffers still in use as well, so the pool must outlive the images that draw on it.
PixelPool::~PixelPool() {
    for (const Buffer& b : buffers_) std::free(b.pixels);
}

void* PixelPool::take(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Buffer* best = nullptr;
    // Best fit: with idle buffers of 100, 300 and 500 bytes, a request for 250 gets the 300.
    for (Buffer& b : buffers_)
        if (!b.inUse && b.bytes >= bytes && (!best || b.bytes < best->bytes)) best = &b;
    if (best) {
        best->inUse = true;
        return best->pixels;
    }
    // Nothing fits: the smaller idle buffers are of no use for this size of image.
    for (size_t i = buffers_.size(); i-- > 0;)
        if (!buffers_[i].inUse) {
            // Walking from the end keeps the indices still to be visited valid across the erase.
            std::free(buffers_[i].pixels);
            buffers_.erase(buffers_.begin() + long(i));
        }
    // A zero-size allocation may return null, which would look like running out of memory, so one
    // byte is asked for.
    void* pixels = mallocPixels(bytes ? bytes : 1);
    if (pixels) buffers_.push_back({pixels, bytes, true});
    return pixels;
}

void PixelPool::give(void* pixels) {
    if (!pixels) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Buffer& b : buffers_)
            if (b.pixels == pixels) {
                b.inUse = false;
                return;
            }
    }
    // Not from this pool: loadCompactImage's TGA and BMP readers, for instance, are given no pool.
    std::free(pixels);
}

void* allocatePixels(PixelPool* pool, size_t bytes) {
    return pool ? pool->take(bytes) : mallocPixels(bytes);
}

// A pooled buffer must come back with its pool: freed directly, it would leave the pool a dangling
// pointer to hand out or free again.
void releasePixels(PixelPool* pool, void* pixels) {
    if (pool)
        pool->give(pixels);
    else
        std::free(pixels);
}

size_t compactPixelBytes(CompactLayout layout) {
    switch (layout) {
        case CompactLayout::Float:
            return 16;
        case CompactLayout::RgbePlanar:
        case CompactLayout::Rgba8:
            return 4;
        case CompactLayout::Rgb8:
            return 3;
        case CompactLayout::Gray8:
            return 1;
    }
    return 16;
}

void compactRowToFloat(const CompactImage& image, int32_t y, int32_t x, int32_t count, float* out) {
    const size_t width = size_t(image.width);
    // Widened before multiplying, since y * width can pass the 32-bit range.
    const size_t rowStart = size_t(y) * width + size_t(x);
    const auto* bytes = static_cast<const uint8_t*>(image.pixels);
    switch (image.layout) {
        case CompactLayout::Float:
            std::memcpy(out, static_cast<const float*>(image.pixels) + 4 * rowStart, size_t(count) * 16);
            break;
        case CompactLayout::RgbePlanar:
            // x is passed separately, so the address stays at the start of the row.
            rgbePlanarRowToFloat(bytes + 4 * size_t(y) * width, image.width, x, count, out);
            break;
        case CompactLayout::Rgb8: {
            const uint8_t* s = bytes + 3 * rowStart;
            for (int32_t i = 0; i < count; ++i, s += 3, out += 4) {
                out[0] = float(s[0]) * kByteScale;
                out[1] = float(s[1]) * kByteScale;
                out[2] = float(s[2]) * kByteScale;
                out[3] = 1.0f;
            }
            break;
        }
        case CompactLayout::Rgba8: {
            const uint8_t* s = bytes + 4 * rowStart;
            for (int32_t i = 0; i < 4 * count; ++i) out[i] = float(s[i]) * kByteScale;
            break;
        }
        case CompactLayout::Gray8: {
            const uint8_t* s = bytes + rowStart;
            for (int32_t i = 0; i < count; ++i, out += 4) {
                const float g = float(s[i]) * kByteScale;
                out[0] = g;
                out[1] = g;
                out[2] = g;
                out[3] = 1.0f;
            }
            break;
        }
    }
}

// info and reason are set before the extension is looked at, so they hold defined values even when
// no reader matches and IMAGE_ERR_OPEN is returned.
int loadCompactImage(const char* path, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                     MessageSink* sink) {
    *reason = REASON_PRESET;
    *info = ImageInfo{0, 0, 0, 0, 0};
    float* pixels = nullptr;
    if (matchesExtension(path, ".PNG")) return readPngCompact(path, image, info, reason, pool, sink);
    if (matchesExtension(path, ".TGA")) {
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
