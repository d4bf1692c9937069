/*
 * Turns float pixels into Radiance files held in memory. The encodeHdr functions convert through
 * floatToRgbe from formats/radiance.h, then hdrFromRgbe writes the text header and appends the
 * pixels either as they are or scanline by scanline. rleScanline splits a row into its four byte
 * planes, and appendRlePlane packs each one as runs and literals.
 */
#include "support/rgbe_encode.h"

#include <algorithm>

#include "formats/radiance.h"

namespace testsupport {

namespace {

constexpr size_t kMinRun = 4;  // shorter repeats cost less inside a literal
// A run's count byte is 128 plus its length, so 127 reaches 255, the largest a byte holds; literal
// counts stop at 128, which keeps the two ranges apart.
constexpr size_t kMaxRun = 127;
constexpr size_t kMaxLiteral = 128;

bool encodable(int width) {
    return width >= 8 && width <= 0x7fff;
}

}  // namespace

std::string radianceHeader(int width, int height, const HdrHeader& header) {
    std::string text;
    if (!header.program.empty()) text += "#?" + header.program + "\n";
    // Each line gets its newline here; an empty one would end the header before FORMAT.
    for (const auto& line : header.lines) text += line + "\n";
    text += "FORMAT=32-bit_rle_rgbe\n\n";
    text += "-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
    return text;
}

std::vector<uint8_t> rgbeFromFloats(const float* pixels, size_t pixelCount, int channels) {
    std::vector<uint8_t> rgbe(4 * pixelCount);
    for (size_t i = 0; i < pixelCount; ++i) {
        const float* p = pixels + i * size_t(channels);
        floatToRgbe(p[0], p[1], p[2], &rgbe[4 * i]);
    }
    return rgbe;
}

// The bytes 7 7 9 9 9 9 9 give 2 7 7 and then 133 9: the pair is too short for a run and goes into
// a literal, the five nines become one run.
void appendRlePlane(std::vector<uint8_t>& out, const uint8_t* values, size_t count, size_t stride) {
    auto at = [&](size_t i) { return values[i * stride]; };
    size_t i = 0;
    while (i < count) {
        // Find where the next run worth a packet starts.
        size_t runStart = i, runLength = 0;
        // A repeat too short for a run is skipped whole; with no run left, runStart reaches count
        // and the rest becomes literals.
        while (runStart < count) {
            runLength = 1;
            while (runStart + runLength < count && runLength < kMaxRun &&
                   at(runStart + runLength) == at(runStart))
                ++runLength;
            if (runLength >= kMinRun) break;
            runStart += runLength;
        }
        while (i < runStart) {
            const size_t n = std::min(kMaxLiteral, runStart - i);
            out.push_back(uint8_t(n));
            for (size_t k = 0; k < n; ++k) out.push_back(at(i + k));
            i += n;
        }
        if (runStart < count) {
            out.push_back(uint8_t(128 + runLength));
            out.push_back(at(runStart));
            i = runStart + runLength;
        }
    }
}

std::vector<uint8_t> rleScanline(const uint8_t* rgbe, int width) {
    std::vector<uint8_t> out = {2, 2, uint8_t(width >> 8), uint8_t(width & 0xff)};
    for (int plane = 0; plane < 4; ++plane) appendRlePlane(out, rgbe + plane, size_t(width), 4);
    return out;
}

std::vector<uint8_t> hdrFromRgbe(const std::vector<uint8_t>& rgbe, int width, int height, bool rle,
                                 const HdrHeader& header) {
    const std::string text = radianceHeader(width, height, header);
    std::vector<uint8_t> out(text.begin(), text.end());
    if (!rle || !encodable(width)) {
        out.insert(out.end(), rgbe.begin(), rgbe.end());
        return out;
    }
    for (int y = 0; y < height; ++y) {
        // rgbe must hold 4 * width * height bytes here; the flat branch copies whatever it is
        // given.
        const auto line = rleScanline(rgbe.data() + 4 * size_t(y) * size_t(width), width);
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

std::vector<uint8_t> encodeHdrRle(const float* pixels, int width, int height, int channels,
                                  const HdrHeader& header) {
    return hdrFromRgbe(rgbeFromFloats(pixels, size_t(width) * size_t(height), channels), width, height, true,
                       header);
}

std::vector<uint8_t> encodeHdrFlat(const float* pixels, int width, int height, int channels,
                                   const HdrHeader& header) {
    return hdrFromRgbe(rgbeFromFloats(pixels, size_t(width) * size_t(height), channels), width, height, false,
                       header);
}

}  // namespace testsupport
