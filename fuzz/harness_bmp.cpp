// The BMP readers.
#include "formats/bmp.h"
#include "fuzz/harness.h"
#include "fuzz/harness_image.h"

namespace fuzzharness {

// The BMP readers accept different variants (8-bit files packed only, planes other than 1 float
// only), so only the sizes are compared. The packed reader hands out its buffer as soon as it
// is allocated, also when a row then fails, and stores null when the allocation fails.
std::string checkBmp(const uint8_t* data, size_t size) {
    Decoded<float> f;
    Decoded<uint32_t> p;
    runDecoder(f, decodeBmpFloat, data, size);
    runDecoder(p, decodeBmpPacked, data, size);
    if (f.result < IMAGE_ERR_VARIANT || f.result == IMAGE_ERR_OPEN)
        return "bmp float gives " + std::to_string(f.result);
    if (p.result < IMAGE_ERR_VARIANT || p.result == IMAGE_ERR_OPEN)
        return "bmp packed gives " + std::to_string(p.result);
    volatile uint8_t sink = 0;
    std::string problem = checkDecoded("bmp float", f, 4, &sink);
    if (problem.empty()) problem = checkDecoded("bmp packed", p, 1, &sink, true);
    if (problem.empty() && p.result == IMAGE_ERR_MEMORY && p.handedOut() && p.pixels)
        problem = "bmp packed: -4 with a buffer";
    if (problem.empty()) problem = checkSameSize("bmp", f, p);
    return problem;
}

}  // namespace fuzzharness
