// JPEG byte streams made with libjpeg for tests, fuzz seeds and benchmarks, and libjpeg's own
// decode of a stream as the reference our readers are compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <string>
#include <vector>

namespace testsupport {

struct JpegSettings {
    int width = 16;
    int height = 16;
    int components = 3;               // 1, 2, 3 or 4
    J_COLOR_SPACE inSpace = JCS_RGB;  // JCS_GRAYSCALE, JCS_RGB, JCS_CMYK, JCS_UNKNOWN (2 components)
    int quality = 85;                 // with baseline-range tables
    bool progressive = false;         // libjpeg's standard progression
    bool arithmetic = false;
    bool optimize = false;              // optimised Huffman tables
    std::vector<jpeg_scan_info> scans;  // a scan script of its own, when not empty
};

// Encodes interleaved samples (width x height x components bytes). Empty on a libjpeg error.
std::vector<uint8_t> makeJpeg(const JpegSettings& settings, const std::vector<uint8_t>& samples);

// Smooth gradients plus noise of the given amplitude: compresses like a photograph, varies in
// every channel.
std::vector<uint8_t> jpegPattern(int width, int height, int components, uint32_t seed = 1, int noise = 24);
// Every sample of every pixel the same.
std::vector<uint8_t> jpegFlat(int width, int height, int components, uint8_t value);

// A progressive grayscale scan script of `scans` scans (64 to 127): the DC scan, then every AC
// coefficient on its own, the first scans - 64 of them split into a first and a refining scan.
std::vector<jpeg_scan_info> jpegProgressiveScript(int scans);

// Offset of the first SOS or SOFn marker (its FF byte), or 0 when there is none.
size_t jpegStartOfScan(const std::vector<uint8_t>& jpeg);
size_t jpegStartOfFrame(const std::vector<uint8_t>& jpeg);
// The stream cut halfway through its entropy-coded data.
std::vector<uint8_t> truncateJpeg(const std::vector<uint8_t>& jpeg);
// Rewrites the size in the stream's SOF marker (the header then claims another size than the
// data holds). False when there is no SOF marker.
bool setJpegSize(std::vector<uint8_t>& jpeg, int width, int height);

// libjpeg's decode with its default output colour space; failure and messages are recorded,
// never fatal.
struct DecodedJpeg {
    bool ok = false;
    int width = 0;
    int height = 0;
    int components = 0;                     // output components
    J_COLOR_SPACE fileSpace = JCS_UNKNOWN;  // jpeg_color_space
    J_COLOR_SPACE outSpace = JCS_UNKNOWN;   // out_color_space
    int scans = 0;                          // SOS markers read
    std::vector<uint8_t> samples;           // width x height x components, top row first
    std::string error;                      // libjpeg's message on failure
};
DecodedJpeg decodeJpegWithLibjpeg(const std::vector<uint8_t>& jpeg);

}  // namespace testsupport
