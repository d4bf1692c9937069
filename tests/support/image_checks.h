// Comparisons of decoded images that name the first differing pixel.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "image/image.h"

// Records compare field by field.
bool operator==(const ImageInfo& a, const ImageInfo& b);
std::ostream& operator<<(std::ostream& os, const ImageInfo& i);

namespace testsupport {

using FloatPixel = std::array<float, 4>;

// pixels holds width x height x 4 floats equal to want(x, y), exactly.
::testing::AssertionResult floatImageIs(const std::vector<float>& pixels, int width, int height,
                                        const std::function<FloatPixel(int, int)>& want);
// pixels holds width x height words equal to want(x, y).
::testing::AssertionResult packedImageIs(const std::vector<uint32_t>& pixels, int width, int height,
                                         const std::function<uint32_t(int, int)>& want);

}  // namespace testsupport
