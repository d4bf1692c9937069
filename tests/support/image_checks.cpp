/*
 * Compares decoded pixels with a function that gives the expected ones, and lets ImageInfo values
 * be compared and printed. Both image checks test the buffer's size first, since the loops index
 * it without further checks, then walk row by row from the top and stop at the first difference,
 * whose position goes into the failure message.
 */
#include "support/image_checks.h"

bool operator==(const ImageInfo& a, const ImageInfo& b) {
    return a.width == b.width && a.height == b.height && a.bitsPerPixel == b.bitsPerPixel &&
           a.channels == b.channels && a.bytesPerPixel == b.bytesPerPixel;
}

std::ostream& operator<<(std::ostream& os, const ImageInfo& i) {
    return os << "{" << i.width << ", " << i.height << ", " << i.bitsPerPixel << ", " << i.channels << ", "
              << i.bytesPerPixel << "}";
}

namespace testsupport {

::testing::AssertionResult floatImageIs(const std::vector<float>& pixels, int width, int height,
                                        const std::function<FloatPixel(int, int)>& want) {
    if (pixels.size() != size_t(width) * size_t(height) * 4)
        return ::testing::AssertionFailure() << "buffer of " << pixels.size() << " floats";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const FloatPixel w = want(x, y);
            // Four floats to a pixel: at width 10, the pixel at x 3, y 2 starts at float (20 + 3)
            // * 4 = 92.
            const float* g = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
            // A NaN differs from everything under !=, so one on either side fails the check even
            // where want gives NaN too; 0.0 and -0.0 count as equal.
            for (int c = 0; c < 4; ++c)
                if (g[c] != w[c])
                    return ::testing::AssertionFailure()
                           << "first difference at x " << x << ", y " << y << ", channel " << c << ": "
                           << g[c] << " instead of " << w[c];
        }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult packedImageIs(const std::vector<uint32_t>& pixels, int width, int height,
                                         const std::function<uint32_t(int, int)>& want) {
    if (pixels.size() != size_t(width) * size_t(height))
        return ::testing::AssertionFailure() << "buffer of " << pixels.size() << " words";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t g = pixels[size_t(y) * size_t(width) + size_t(x)], w = want(x, y);
            if (g != w)
                return ::testing::AssertionFailure() << "first difference at x " << x << ", y " << y << ": "
                                                     << std::hex << g << " instead of " << w;
        }
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
