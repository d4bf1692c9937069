// Checks every image reader's call must pass, whatever its format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/pixels.h"
#include "image/samples.h"
#include "image/util.h"

// The harness's own loops over every pixel teach libFuzzer nothing; without coverage
// instrumentation they no longer call the comparison tracer once a byte.
#if defined(__clang__)
#define FUZZ_HARNESS_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_HARNESS_NO_COVERAGE
#endif

namespace fuzzharness {

// Reads every byte of a returned buffer, so that a buffer smaller than the ImageInfo claims
// is an AddressSanitizer report rather than a silent overrun in the caller. Eight bytes a read
// once aligned: an aligned read is checked for each of its bytes.
FUZZ_HARNESS_NO_COVERAGE inline uint8_t touchBytes(const void* buffer, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint64_t sum = 0;
    size_t i = 0;
    for (; i < bytes && reinterpret_cast<uintptr_t>(p + i) % 8 != 0; ++i) sum += p[i];
    for (; bytes - i >= 8; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        sum += word;
    }
    for (; i < bytes; ++i) sum += p[i];
    return uint8_t(sum ^ sum >> 8 ^ sum >> 16 ^ sum >> 24 ^ sum >> 32);
}

// One reader's outcome. `sentinel` is what *pixelsOut held before the call.
template <typename Pixel>
struct Decoded {
    int result = 0;
    Pixel* pixels = nullptr;
    Pixel* sentinel = nullptr;
    ImageInfo info{};
    int reason = 0;

    bool ok() const { return result == 0; }
    bool handedOut() const { return pixels != sentinel; }
    ~Decoded() {
        if (handedOut()) std::free(pixels);
    }
};

// Calls decode(data, size, &pixels, &info) (plus any extra arguments), with a sentinel in the
// pixel pointer and garbage in the ImageInfo.
template <typename Pixel, typename Decode, typename... Extra>
void runDecoder(Decoded<Pixel>& out, Decode decode, const uint8_t* data, size_t size, Extra... extra) {
    static Pixel sentinelStorage;  // only its address is used
    out.sentinel = &sentinelStorage;
    out.pixels = out.sentinel;
    std::memset(&out.info, 0x5a, sizeof out.info);
    out.result = decode(data, size, &out.pixels, &out.info, extra...);
}

// Every reader: success hands out a buffer of width x height pixels of `perPixel` elements
// (null only for an empty image); failure is a negative code and leaves the pixel pointer alone.
// handsOutOnFailure: the reader's documented exception, a buffer (or null) stored as soon as it
// is allocated (or fails to be), which the caller then frees.
template <typename Pixel>
std::string checkDecoded(const char* what, Decoded<Pixel>& d, size_t perPixel, volatile uint8_t* sink,
                         bool handsOutOnFailure = false) {
    const std::string name(what);
    if (d.result > 0) return name + ": positive result " + std::to_string(d.result);
    if (!d.ok()) {
        if (d.handedOut() && !handsOutOnFailure)
            return name + ": failed with " + std::to_string(d.result) + " but wrote the pixel pointer";
        return "";
    }
    if (!d.handedOut()) return name + ": succeeded without handing out a buffer";
    size_t bytes = 0;
    if (!tvx::imageBytes(d.info.width, d.info.height, int64_t(perPixel * sizeof(Pixel)), &bytes))
        return name + ": succeeded with impossible size " + std::to_string(d.info.width) + " x " +
               std::to_string(d.info.height);
    if (bytes != 0 && d.pixels == nullptr) return name + ": succeeded with a null buffer";
    if (bytes != 0) *sink = touchBytes(d.pixels, bytes);
    return "";
}

// Float readers describe their buffer: 128 bits, 4 channels, 16 bytes per pixel.
inline std::string checkFloatInfo(const char* what, const ImageInfo& info) {
    if (info.bitsPerPixel == 128 && info.channels == 4 && info.bytesPerPixel == 16) return "";
    return std::string(what) + ": float ImageInfo is " + std::to_string(info.bitsPerPixel) + "/" +
           std::to_string(info.channels) + "/" + std::to_string(info.bytesPerPixel);
}

// A float and a packed reader of the same format that both succeed must agree on the size.
template <typename A, typename B>
std::string checkSameSize(const char* what, const Decoded<A>& a, const Decoded<B>& b) {
    if (!a.ok() || !b.ok()) return "";
    if (a.info.width == b.info.width && a.info.height == b.info.height) return "";
    return std::string(what) + ": float reader gives " + std::to_string(a.info.width) + " x " +
           std::to_string(a.info.height) + ", packed reader " + std::to_string(b.info.width) + " x " +
           std::to_string(b.info.height);
}

// A packed reader that keeps 8-bit samples as they are must give the compact reader's bytes: R,
// G and B in bits 16-23, 8-15 and 0-7 (a gray sample in all three), zero above. Only compact
// images of 8-bit samples without alpha are compared; `packed` holds their width x height words.
FUZZ_HARNESS_NO_COVERAGE inline std::string checkPackedBytes(const char* what, const tvx::CompactImage& image,
                                                             const uint32_t* packed) {
    if (image.layout != tvx::CompactLayout::Rgb8 && image.layout != tvx::CompactLayout::Gray8) return "";
    const bool gray = image.layout == tvx::CompactLayout::Gray8;
    const auto* s = static_cast<const uint8_t*>(image.pixels);
    const size_t count = size_t(image.width) * size_t(image.height);
    for (size_t i = 0; i < count; ++i, s += gray ? 1 : 3) {
        const uint32_t expected = gray ? s[0] * 0x010101u : uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
        if (packed[i] != expected) {
            char text[64];
            std::snprintf(text, sizeof text, " (0x%08x, the compact bytes 0x%08x)", unsigned(packed[i]),
                          unsigned(expected));
            return std::string(what) + " packed: pixel (" + std::to_string(i % size_t(image.width)) + ", " +
                   std::to_string(i / size_t(image.width)) + ") differs from the compact reader's" + text;
        }
    }
    return "";
}

// A format's compact reader must give what its float reader gave for the same bytes: the same
// result, reason and ImageInfo, the image untouched on failure, and on success rows that
// convert bit for bit to the float pixels. `decode` calls the compact reader, storing its
// reason (if it takes one) in *reason. `more`, when given, checks a compact image that passed.
template <typename Decode>
std::string checkCompact(const char* what, const Decoded<float>& f, Decode decode,
                         const std::function<std::string(const tvx::CompactImage&)>& more = {}) {
    static uint8_t sentinel;  // only its address is used
    tvx::CompactImage image{tvx::CompactLayout::Float, -77, -77, &sentinel};
    ImageInfo info;
    std::memset(&info, 0x5a, sizeof info);
    int reason = -1;
    const int result = decode(&image, &info, &reason);
    struct Release {
        void* p;
        ~Release() {
            if (p != &sentinel) std::free(p);
        }
    } release{image.pixels};

    const std::string name = std::string(what) + " compact";
    if (result != f.result)
        return name + " gives " + std::to_string(result) + ", the float reader " + std::to_string(f.result);
    if (reason != f.reason)
        return name + " gives reason " + std::to_string(reason) + ", the float reader " +
               std::to_string(f.reason);
    if (std::memcmp(&info, &f.info, sizeof info) != 0)
        return name + ": ImageInfo differs from the float reader's";
    if (result != 0) {
        if (image.pixels != &sentinel || image.width != -77 || image.height != -77)
            return name + ": failed but wrote the image";
        return "";
    }
    if (image.pixels == &sentinel) return name + ": succeeded without handing out pixels";
    if (image.width != info.width || image.height != info.height)
        return name + ": image size differs from ImageInfo";
    size_t bytes = 0;
    if (!tvx::imageBytes(image.width, image.height, int64_t(tvx::compactPixelBytes(image.layout)), &bytes))
        return name + ": impossible size";
    if (bytes == 0) return "";
    if (!image.pixels) return name + ": succeeded with null pixels";
    volatile uint8_t sink = touchBytes(image.pixels, bytes);
    (void)sink;

    const size_t width = size_t(image.width);
    std::vector<float> row(width * 4);
    const int32_t from = image.width / 3;  // also a range that starts inside the row
    for (int32_t y = 0; y < image.height; ++y) {
        const float* expected = f.pixels + size_t(y) * width * 4;
        tvx::compactRowToFloat(image, y, 0, image.width, row.data());
        if (std::memcmp(row.data(), expected, width * 4 * sizeof(float)) != 0)
            return name + ": row " + std::to_string(y) + " differs from the float reader's";
        tvx::compactRowToFloat(image, y, from, image.width - from, row.data());
        if (std::memcmp(row.data(), expected + size_t(from) * 4,
                        (width - size_t(from)) * 4 * sizeof(float)) != 0)
            return name + ": row " + std::to_string(y) + " from pixel " + std::to_string(from) +
                   " differs from the float reader's";
    }
    return more ? more(image) : "";
}

// Readers that take a reason: on success it is `okReason` (or, with keepsReason, the value the
// caller put there), and both entries must accept or refuse the same files.
// `compact`, when given, checks the format's compact reader against the float and packed
// readers' outcomes.
template <typename FloatDecode, typename PackedDecode>
std::string checkReasonReaders(
    const char* format, FloatDecode decodeFloat, PackedDecode decodePacked, const uint8_t* data, size_t size,
    bool keepsReason,
    const std::function<std::string(const Decoded<float>&, const Decoded<uint32_t>&)>& compact = {}) {
    constexpr int kPreset = -1;  // what the load entry points put there
    Decoded<float> f;
    Decoded<uint32_t> p;
    f.reason = kPreset;
    p.reason = kPreset;
    runDecoder(f, decodeFloat, data, size, &f.reason);
    runDecoder(p, decodePacked, data, size, &p.reason);
    const std::string floatName = std::string(format) + " float";
    const std::string packedName = std::string(format) + " packed";
    volatile uint8_t sink = 0;
    std::string problem = checkDecoded(floatName.c_str(), f, 4, &sink);
    if (problem.empty()) problem = checkDecoded(packedName.c_str(), p, 1, &sink);
    if (problem.empty() && f.ok()) problem = checkFloatInfo(floatName.c_str(), f.info);
    if (problem.empty()) problem = checkSameSize(format, f, p);
    if (!problem.empty()) return problem;
    if (f.ok() != p.ok())
        return std::string(format) + ": float reader gives " + std::to_string(f.result) + ", packed reader " +
               std::to_string(p.result);
    const int okReason = keepsReason ? kPreset : REASON_OK;
    if (f.ok() && f.reason != okReason)
        return floatName + ": success with reason " + std::to_string(f.reason);
    if (p.ok() && p.reason != okReason)
        return packedName + ": success with reason " + std::to_string(p.reason);
    return compact ? compact(f, p) : "";
}

}  // namespace fuzzharness
