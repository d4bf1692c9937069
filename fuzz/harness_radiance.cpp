// The Radiance codec over a stream and over bytes, and the .hdr reader.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats/radiance.h"
#include "formats/radiance_internal.h"
#include "fuzz/harness.h"
#include "fuzz/harness_image.h"

namespace fuzzharness {

namespace {

// The codec fills a caller's buffer of the header's size and puts no bound on it; the harness
// allocates one only for sizes the data could hold (an encoded scanline takes at least 8 bytes
// per 127 pixels and 4 more), and at most this many pixels.
constexpr int64_t kMaxHarnessPixels = int64_t(1) << 20;

bool sameHeaderInfo(const RadianceHeaderInfo& a, const RadianceHeaderInfo& b) {
    return a.flags == b.flags && std::strncmp(a.programName, b.programName, sizeof a.programName) == 0 &&
           std::memcmp(&a.gamma, &b.gamma, sizeof a.gamma) == 0 &&
           std::memcmp(&a.exposure, &b.exposure, sizeof a.exposure) == 0;
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// A read-only stream over the bytes: fmemopen, or on Windows, which has none, a temporary file
// that is deleted when it is closed.
FILE* openBytesAsStream(const uint8_t* data, size_t size) {
#if defined(_WIN32)
    char* name = _tempnam(nullptr, "tvx");
    if (!name) return nullptr;
    FILE* f = std::fopen(name, "w+bD");
    std::free(name);
    if (f && (std::fwrite(data, 1, size, f) != size || std::fseek(f, 0, SEEK_SET) != 0)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
#else
    return fmemopen(const_cast<uint8_t*>(data), size, "rb");
#endif
}

}  // namespace

// The header and pixels read from a stream (a memory-backed FILE) and from the same bytes must
// agree in every result, size, header value and pixel; the stream must stand where the byte
// decoder says the header ended; the pixels decoded without alpha must be the RGB of those with.
std::string checkRadiance(const uint8_t* data, size_t size) {
    int width = 0, height = 0;
    size_t headerSize = 0;
    RadianceHeaderInfo info;
    const int headerResult = decodeRadianceHeader(data, size, &headerSize, &width, &height, &info);
    if (headerResult != 0 && headerResult != -1)
        return "decodeRadianceHeader gives " + std::to_string(headerResult);
    if (headerResult == 0 && headerSize > size) return "header longer than the data";

    // fmemopen refuses an empty buffer, and the stream is compared only when it can be made.
    FILE* stream = size ? openBytesAsStream(data, size) : nullptr;
    tvx::FilePtr closer(stream);
    if (stream) {
        int streamWidth = 0, streamHeight = 0;
        RadianceHeaderInfo streamInfo;
        const int streamResult = readRadianceHeader(stream, &streamWidth, &streamHeight, &streamInfo);
        if (streamResult != headerResult)
            return "header: stream gives " + std::to_string(streamResult) + ", bytes " +
                   std::to_string(headerResult);
        if (headerResult == 0) {
            if (streamWidth != width || streamHeight != height)
                return "header size: stream " + sizeText(streamWidth, streamHeight) + ", bytes " +
                       sizeText(width, height);
            if (!sameHeaderInfo(info, streamInfo)) return "header values differ between stream and bytes";
            const long at = std::ftell(stream);
            if (at < 0 || size_t(at) != headerSize)
                return "stream stands at " + std::to_string(at) + " after the header, bytes say " +
                       std::to_string(headerSize);
        }
    }
    if (headerResult != 0) return "";

    // Non-positive sizes read nothing; the codec must not touch the destination then.
    size_t floats = 0;
    if (width > 0 && height > 0) {
        size_t pixels = 0;
        if (!tvx::imageBytes(width, height, 1, &pixels) || int64_t(pixels) > kMaxHarnessPixels ||
            pixels > 16 * (size - headerSize) + 64)
            return "";
        floats = pixels * 4;
    }
    const uint8_t* body = data + headerSize;
    const size_t bodySize = size - headerSize;
    std::vector<float> withAlpha(floats + 1), fromStream(floats + 1), noAlpha(floats / 4 * 3 + 1);
    const int result = decodeRadiancePixels(body, bodySize, withAlpha.data(), width, height, 1);
    if (result != 0 && result != -1) return "decodeRadiancePixels gives " + std::to_string(result);
    if (stream) {
        const int streamResult = readRadiancePixels(stream, fromStream.data(), width, height, 1);
        if (streamResult != result)
            return "pixels: stream gives " + std::to_string(streamResult) + ", bytes " +
                   std::to_string(result);
        if (result == 0 && std::memcmp(withAlpha.data(), fromStream.data(), floats * sizeof(float)) != 0)
            return "pixels differ between stream and bytes";
    }
    const int rgbResult = decodeRadiancePixels(body, bodySize, noAlpha.data(), width, height, 0);
    if (rgbResult != result)
        return "pixels without alpha give " + std::to_string(rgbResult) + ", with alpha " +
               std::to_string(result);
    if (result != 0) return "";
    for (size_t i = 0; i < floats / 4; ++i) {
        if (withAlpha[4 * i + 3] != 1.0f) return "alpha of pixel " + std::to_string(i) + " is not 1";
        if (std::memcmp(&withAlpha[4 * i], &noAlpha[3 * i], 3 * sizeof(float)) != 0)
            return "pixel " + std::to_string(i) + " differs with and without alpha";
    }
    return "";
}

// The .hdr reader: 0, -2 or -4; on success an ImageInfo of 32/4/16, alpha 1.0 everywhere, and
// the same pixels the codec gives for the same bytes. Its compact twin gives the same.
std::string checkHdr(const uint8_t* data, size_t size) {
    Decoded<float> d;
    d.reason = -1;  // the reader takes none; the compact check compares this preset
    runDecoder(d, decodeHdrFloat, data, size);
    const std::string compactProblem =
        checkCompact("hdr", d, [&](tvx::CompactImage* image, ImageInfo* info, int*) {
            return tvx::decodeHdrCompact(data, size, image, info);
        });
    if (!compactProblem.empty()) return compactProblem;
    if (d.result != 0 && d.result != IMAGE_ERR_DATA && d.result != IMAGE_ERR_MEMORY)
        return "decodeHdrFloat gives " + std::to_string(d.result);
    volatile uint8_t sink = 0;
    std::string problem = checkDecoded("decodeHdrFloat", d, 4, &sink);
    if (!problem.empty() || !d.ok()) return problem;
    if (d.info.bitsPerPixel != 32 || d.info.channels != 4 || d.info.bytesPerPixel != 16)
        return "decodeHdrFloat ImageInfo is " + std::to_string(d.info.bitsPerPixel) + "/" +
               std::to_string(d.info.channels) + "/" + std::to_string(d.info.bytesPerPixel);

    int width = 0, height = 0;
    size_t headerSize = 0;
    if (decodeRadianceHeader(data, size, &headerSize, &width, &height, nullptr) != 0)
        return "decodeHdrFloat succeeded where the header does not decode";
    if (width != d.info.width || height != d.info.height)
        return "decodeHdrFloat gives " + sizeText(d.info.width, d.info.height) + ", the header " +
               sizeText(width, height);
    const size_t floats = size_t(width) * size_t(height) * 4;
    std::vector<float> again(floats + 1);
    if (decodeRadiancePixels(data + headerSize, size - headerSize, again.data(), width, height, 1) != 0)
        return "decodeHdrFloat succeeded where the pixels do not decode";
    if (floats && std::memcmp(again.data(), d.pixels, floats * sizeof(float)) != 0)
        return "decodeHdrFloat's pixels differ from the codec's";
    return "";
}

}  // namespace fuzzharness
