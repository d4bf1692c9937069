// The JPEG readers.
#include <cstdlib>

#include "formats/jpeg.h"
#include "fuzz/harness.h"
#include "fuzz/harness_image.h"

namespace fuzzharness {

namespace {

// True when the bytes hold an arithmetic-coded frame header (SOF9 to SOF15) whose size exceeds
// the pixels-per-byte bound that Huffman-coded files get.
bool largeArithmeticFrame(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 9 <= size; ++i) {
        if (data[i] != 0xFF || data[i + 1] < 0xC9 || data[i + 1] > 0xCF || data[i + 1] == 0xCC) continue;
        const int64_t height = data[i + 5] << 8 | data[i + 6], width = data[i + 7] << 8 | data[i + 8];
        if (width * height > int64_t(size) * tvx::kJpegMaxPixelsPerByte) return true;
    }
    return false;
}

}  // namespace

// A JPEG that loads leaves the reason as the caller set it. With TVX_FUZZ_SKIP_ARITHMETIC set,
// large arithmetic-coded frames are passed over, so that a long run can go on past that known
// fault while it waits for its fix.
std::string checkJpeg(const uint8_t* data, size_t size) {
    if (std::getenv("TVX_FUZZ_SKIP_ARITHMETIC") && largeArithmeticFrame(data, size)) return "";
    auto compact = [&](const Decoded<float>& f) {
        return checkCompact("jpeg", f, [&](tvx::CompactImage* image, ImageInfo* info, int* reason) {
            return tvx::decodeJpegCompact(data, size, image, info, reason);
        });
    };
    return checkReasonReaders("jpeg", decodeJpegFloat, decodeJpegPacked, data, size, true, compact);
}

}  // namespace fuzzharness
