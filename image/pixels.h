// Where decoded pixels live: pixel buffers that are handed out again once given back, and the
// compact image record, an image kept as its file stores the samples. The readers allocate
// here; nothing here calls a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tvx {

// The kind of pixels a caller wants from a reader: a FloatImage, a PackedImage (image/image.h), or
// a CompactImage below, the samples as the file stores them.
enum class PixelKind { Float, Packed, Compact };

enum class CompactLayout : int {
    Float,       // a FloatImage: formats and variants without a compact form
    RgbePlanar,  // Radiance: each row is its red, green and blue mantissas, then its exponents
    Rgb8,        // 8-bit R, G, B; alpha 1
    Rgba8,       // 8-bit R, G, B, A
    Gray8,       // one 8-bit sample for R, G and B; alpha 1
};

// Bytes one pixel takes in a layout.
size_t compactPixelBytes(CompactLayout layout);

// What one of tarvolux's averages records about how it was made, where its format has a place
// for it (.hdr, .exr): how many images it averages, and the gamma and brightness of its colour
// channels.
struct AverageRecord {
    double weight = 0.0;      // 0: none recorded
    float gamma = 1.0f;       // raised to 1 / gamma; 1: linear, nothing recorded
    float brightness = 1.0f;  // multiplied by this; 1: nothing recorded
};

// An image in one of the layouts above. Each pixel converts to exactly the floats the FloatImage
// reader of its file delivers (compactRowToFloat, image/samples.h), at a quarter of the memory
// or less.
struct CompactImage {
    CompactLayout layout = CompactLayout::Float;
    int32_t width = 0;
    int32_t height = 0;
    void* pixels = nullptr;  // from allocatePixels: freed, or given back to the pool it came from
    // How many images the file says it averages (tarvolux's own outputs record it), 0 when it
    // records none.
    double weight = 0.0;
    // The gamma and brightness the file says its colour channels were made with (AverageRecord);
    // 1 when it records none.
    float gamma = 1.0f;
    float brightness = 1.0f;
    // The layer read from a file with named layers, as ReadOptions::layer would name it; empty
    // for a file without.
    std::string layer = {};
};

// What a caller asks of a reader beyond the kind of pixels.
struct ReadOptions {
    // The layer to read from a file that holds several (OpenEXR: its channels NAME.R, NAME.G, ...);
    // null or empty: the format's own rule. Readers of formats without layers pass it over.
    const char* layer = nullptr;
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

}  // namespace tvx
