// Decoded images kept as their files store the samples, for the blending tool: each pixel
// converts to exactly the floats the FloatImage readers deliver, at a quarter of the memory or
// less, and the conversion happens inside the pass that adds the image to the sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "image/image.h"

namespace tvx {

class MessageSink;

enum class CompactLayout : int {
    Float,       // a FloatImage: formats and variants without a compact form
    RgbePlanar,  // Radiance: each row is its red, green and blue mantissas, then its exponents
    Rgb8,        // 8-bit R, G, B; alpha 1
    Rgba8,       // 8-bit R, G, B, A
    Gray8,       // one 8-bit sample for R, G and B; alpha 1
};

// Pixel buffers handed out again once given back, so that decoding many images of one size
// writes into memory already in place instead of new pages each time, and the memory held
// follows the images alive at once. Safe to share between threads; owned by its user.
class PixelPool {
public:
    PixelPool() = default;
    ~PixelPool();
    PixelPool(const PixelPool&) = delete;
    PixelPool& operator=(const PixelPool&) = delete;

    // A buffer of at least `bytes`: the smallest given-back one that fits, else a new one
    // (null when it cannot be allocated).
    void* take(size_t bytes);
    // Takes back a buffer from take() for reuse; any other pointer is freed.
    void give(void* pixels);

private:
    struct Buffer {
        void* pixels;
        size_t bytes;
        bool inUse;
    };
    std::mutex mutex_;
    std::vector<Buffer> buffers_;
};

// From the pool when there is one, else from malloc; and back.
void* allocatePixels(PixelPool* pool, size_t bytes);
void releasePixels(PixelPool* pool, void* pixels);

// Holds a buffer from allocatePixels until released; gives it back on every early return.
class PixelsHolder {
public:
    PixelsHolder(PixelPool* pool, size_t bytes) : pool_(pool), pixels_(allocatePixels(pool, bytes)) {}
    ~PixelsHolder() { releasePixels(pool_, pixels_); }
    PixelsHolder(const PixelsHolder&) = delete;
    PixelsHolder& operator=(const PixelsHolder&) = delete;
    void* get() const { return pixels_; }
    void* release() {
        void* p = pixels_;
        pixels_ = nullptr;
        return p;
    }

private:
    PixelPool* pool_;
    void* pixels_;
};

// Bytes one pixel takes in a layout.
size_t compactPixelBytes(CompactLayout layout);

struct CompactImage {
    CompactLayout layout = CompactLayout::Float;
    int32_t width = 0;
    int32_t height = 0;
    void* pixels = nullptr;  // from malloc; the caller frees it
};

// Pixels [x, x + count) of row y as FloatImage pixels, bit for bit what the float reader of
// the image's file gives.
void compactRowToFloat(const CompactImage& image, int32_t y, int32_t x, int32_t count, float* out);

// One RgbePlanar row's pixels [x, x + count) as FloatImage pixels (the Radiance reader's
// conversion: mantissa x 2^(exponent - 136), alpha 1).
void rgbePlanarRowToFloat(const uint8_t* row, int32_t width, int32_t x, int32_t count, float* out);

// loadFloatImage's twin: the same result, reason and ImageInfo for every file, with the pixels
// in compact form, taken from the pool when one is given (give them back there; float images of
// formats without a compact form come from malloc, which give() frees). On failure *image is
// untouched. The readers' messages go into the sink when one is given, else to standard error
// as loadFloatImage prints them.
int loadCompactImage(const char* path, CompactImage* image, ImageInfo* info, int* reason,
                     PixelPool* pool = nullptr, MessageSink* sink = nullptr);

// The compact readers behind it; each returns what its float reader returns for the same file.
int readHdrCompact(const char* path, CompactImage* image, ImageInfo* info, PixelPool* pool = nullptr,
                   MessageSink* sink = nullptr);
int readPngCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason,
                   PixelPool* pool = nullptr, MessageSink* sink = nullptr);
int readJpegCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason,
                    PixelPool* pool = nullptr, MessageSink* sink = nullptr);

// The same over bytes in memory, as decodeHdrFloat, decodePngFloat and decodeJpegFloat.
int decodeHdrCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info);
int decodePngCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason);
int decodeJpegCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason);

}  // namespace tvx
