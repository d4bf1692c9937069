/*
 * Sizes compact pixels and recycles pixel buffers between threads. A pooled buffer switches
 * between in use and idle under the pool's mutex and is found by its address when it comes back.
 * Allocation and release must name the same pool, or both none, since a pool still lists a buffer
 * that was freed behind its back.
 */
#include "image/pixels.h"

#include <cstdlib>

#include "image/util.h"

namespace tvx {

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

PixelPool::~PixelPool() {
    // Buffers still in use are freed too, so the pool must outlive the images that borrow from it.
    for (const Buffer& b : buffers_) std::free(b.pixels);
}

void* PixelPool::take(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Buffer* best = nullptr;
    // With idle buffers of 100 and 400 bytes, a request for 90 gets the 100.
    for (Buffer& b : buffers_)
        if (!b.inUse && b.bytes >= bytes && (!best || b.bytes < best->bytes)) best = &b;
    if (best) {
        best->inUse = true;
        return best->pixels;
    }
    // Nothing fits: the smaller idle buffers are of no use for this size of image.
    for (size_t i = buffers_.size(); i-- > 0;)
        if (!buffers_[i].inUse) {
            std::free(buffers_[i].pixels);
            // Walking backwards keeps the indices still to visit valid after an erase.
            buffers_.erase(buffers_.begin() + long(i));
        }
    // A request for 0 bytes still allocates 1, so null means failure.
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
    std::free(pixels);
}

void* allocatePixels(PixelPool* pool, size_t bytes) {
    return pool ? pool->take(bytes) : mallocPixels(bytes);
}

void releasePixels(PixelPool* pool, void* pixels) {
    if (pool)
        pool->give(pixels);
    else
        std::free(pixels);
}

}  // namespace tvx
