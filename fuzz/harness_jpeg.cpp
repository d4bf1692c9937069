// The JPEG readers.
#include "formats/jpeg.h"
#include "fuzz/harness.h"
#include "fuzz/harness_image.h"

namespace fuzzharness {

// A JPEG that loads leaves the reason as the caller set it.
std::string checkJpeg(const uint8_t* data, size_t size) {
    return checkReasonReaders("jpeg", decodeJpegFloat, decodeJpegPacked, data, size, true);
}

}  // namespace fuzzharness
