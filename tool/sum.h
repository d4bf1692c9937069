// The running sum of a run's inputs, which the average is made from.
#pragma once

#include <cstdint>

#include "image/pixels.h"
#include "image/util.h"

namespace tvx::tool {

// Four floats a pixel (red, green, blue, alpha; rows top to bottom), the size of the first image
// that enters, and how many images have entered. Images enter whole, one pass for a batch of
// them; each float takes them in the order given, so the sum is the same for every thread count.
class Sum {
public:
    // swapRedBlue: each image's channels 0 and 2 enter as the sum's 2 and 0. threads: adding is cut
    // into one band of rows per thread.
    explicit Sum(bool swapRedBlue = false, int threads = 1) : swapRedBlue_(swapRedBlue), threads_(threads) {}
    Sum(const Sum&) = delete;
    Sum& operator=(const Sum&) = delete;

    // Whether an image of width x height can enter: the first one with pixels sizes the sum (all
    // zero); every later one must have that size.
    enum class Room { Ok, NoPixels, OtherSize, NoMemory };
    Room makeRoom(int width, int height);

    // Adds images that found room, in the given order, and counts them.
    void add(const CompactImage* images, int count);

    // The average is the sum with its colour channels times colorScale(brightness) and its alpha
    // times alphaScale(), each computed in double precision: every pixel holds count() images.
    float colorScale(float brightness) const { return float(1.0 / count_ * brightness); }
    double alphaScale() const { return 1.0 / count_; }

    bool sized() const { return pixels_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    int count() const { return count_; }
    int threads() const { return threads_; }
    const float* pixels() const { return pixels_.get(); }
    // The floats to normalise in place once every image is in.
    float* pixels() { return pixels_.get(); }

private:
    bool swapRedBlue_;
    int threads_;
    MallocPtr<float> pixels_;
    int width_ = 0;
    int height_ = 0;
    int count_ = 0;
};

// Adds one FloatImage to the sum and counts it, as the run adds each input: the first image with
// pixels sizes the sum; an image without pixels, of another size, or that finds no memory for the
// sum is left out.
void accumulateImage(Sum& sum, const float* pixels, int width, int height);

}  // namespace tvx::tool
