// The JPEG readers.
#include "formats/jpeg.h"
#include "fuzz/harness.h"
#include "fuzz/harness_image.h"

namespace fuzzharness {

namespace {

// A few hundred bytes may claim a few hundred thousand pixels (kJpegMaxPixelsPerByte), and a
// truncated file still decodes in full, three times over; the harness uses a smaller cap so
// that each input runs quickly. The refusals made before it stay within reach.
constexpr tvx::JpegReadOptions kOptions{int64_t(1) << 14};

int decodeFloat(const uint8_t* data, size_t size, float** pixels, ImageInfo* info, int* reason) {
    return tvx::decodeJpegFloat(data, size, pixels, info, reason, kOptions);
}

int decodePacked(const uint8_t* data, size_t size, uint32_t** pixels, ImageInfo* info, int* reason) {
    return tvx::decodeJpegPacked(data, size, pixels, info, reason, kOptions);
}

}  // namespace

// The float, packed and compact readers, each against the others: compact rows converted must
// be the float pixels, and packed words the compact bytes where those are RGB or gray samples.
// A JPEG that loads leaves the reason as the caller set it.
std::string checkJpeg(const uint8_t* data, size_t size) {
    auto compact = [&](const Decoded<float>& f, const Decoded<uint32_t>& p) {
        return checkCompact(
            "jpeg", f,
            [&](tvx::CompactImage* image, ImageInfo* info, int* reason) {
                return tvx::decodeJpegCompact(data, size, image, info, reason, kOptions);
            },
            [&](const tvx::CompactImage& image) { return checkPackedBytes("jpeg", image, p.pixels); });
    };
    return checkReasonReaders("jpeg", decodeFloat, decodePacked, data, size, true, compact);
}

}  // namespace fuzzharness
