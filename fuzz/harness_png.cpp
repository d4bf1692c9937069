// The PNG readers.
#include <zlib.h>

#include <cstring>

#include "formats/png.h"
#include "fuzz/harness.h"
#include "fuzz/harness_image.h"

namespace fuzzharness {

namespace {

// libpng refuses a critical chunk whose CRC is wrong, so nearly every mutation of a chunk
// would end there. The input is also tried with every whole chunk's CRC set right.
bool fixChunkCrcs(std::vector<uint8_t>& file) {
    constexpr size_t kSignature = 8;
    bool changed = false;
    size_t at = kSignature;
    while (file.size() >= at + 12) {
        const uint8_t* p = file.data() + at;
        const uint64_t length = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
        if (length > file.size() - at - 12) break;
        const uLong crc = crc32(0L, p + 4, uInt(4 + length));
        uint8_t* stored = file.data() + at + 8 + length;
        const uint8_t want[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
        if (std::memcmp(stored, want, 4) != 0) {
            std::memcpy(stored, want, 4);
            changed = true;
        }
        at += 12 + length;
    }
    return changed;
}

std::string checkBytes(const uint8_t* data, size_t size) {
    auto compact = [&](const Decoded<float>& f, const Decoded<uint32_t>&) {
        return checkCompact("png", f, [&](tvx::CompactImage* image, ImageInfo* info, int* reason) {
            return tvx::decodePngCompact(data, size, image, info, reason);
        });
    };
    return checkReasonReaders("png", decodePngFloat, decodePngPacked, data, size, false, compact);
}

}  // namespace

// The float, packed and compact readers on the input, and again with its CRCs set right.
std::string checkPng(const uint8_t* data, size_t size) {
    std::string problem = checkBytes(data, size);
    if (!problem.empty()) return problem;
    std::vector<uint8_t> fixed(data, data + size);
    if (!fixChunkCrcs(fixed)) return "";
    problem = checkBytes(fixed.data(), fixed.size());
    return problem.empty() ? "" : "with CRCs set right: " + problem;
}

}  // namespace fuzzharness
