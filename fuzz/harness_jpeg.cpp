// The JPEG readers.
#include "formats/jpeg.h"
#include "fuzz/harness.h"
#include "fuzz/harness_image.h"

namespace fuzzharness {

// The float, packed and compact readers. A JPEG that loads leaves the reason as the caller set it.
std::string checkJpeg(const uint8_t* data, size_t size) {
    auto compact = [&](const Decoded<float>& f) {
        return checkCompact("jpeg", f, [&](tvx::CompactImage* image, ImageInfo* info, int* reason) {
            return tvx::decodeJpegCompact(data, size, image, info, reason);
        });
    };
    return checkReasonReaders("jpeg", decodeJpegFloat, decodeJpegPacked, data, size, true, compact);
}

}  // namespace fuzzharness
