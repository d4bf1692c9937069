// OpenEXR files made byte by byte, for the cases no writer makes (hostile headers, chosen channel
// names, NaN samples), and what the tests need to take files apart; and the float TIFF files
// oiiotool dumps its decoded pictures into.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

enum ExrType : int32_t { EXR_UINT = 0, EXR_HALF = 1, EXR_FLOAT = 2 };

struct ExrChannel {
    std::string name;
    int32_t type = EXR_HALF;
    int32_t xSampling = 1, ySampling = 1;
};

struct ExrBox {
    int32_t x0, y0, x1, y1;
};

// One header attribute: its name, type name and value bytes as the file holds them.
struct ExrAttribute {
    std::string name, type;
    std::vector<uint8_t> value;
};

std::vector<uint8_t> exrChannelList(const std::vector<ExrChannel>& channels);
std::vector<uint8_t> exrBox(const ExrBox& box);
std::vector<uint8_t> exrDouble(double v);

// The magic number, version 2 (flags 0), the attributes and the header's end.
std::vector<uint8_t> exrHeader(const std::vector<ExrAttribute>& attributes);
// The required attributes of an uncompressed scanline part, then `extra`.
std::vector<ExrAttribute> exrScanlineAttributes(const std::vector<ExrChannel>& channels, const ExrBox& data,
                                                const ExrBox& display,
                                                const std::vector<ExrAttribute>& extra = {});

// A single-part uncompressed scanline file: one chunk per line, each line's channels in the order
// of their names. sample(channel index in `channels`, x, y) gives each sample (stored as the
// channel's type: half rounded by Imath, uint truncated).
using ExrSample = std::function<float(size_t channel, int32_t x, int32_t y)>;
std::vector<uint8_t> exrScanlineFile(std::vector<ExrChannel> channels, const ExrBox& data,
                                     const ExrBox& display, const ExrSample& sample,
                                     const std::vector<ExrAttribute>& extra = {});

// Where a single-part file's header ends (its chunk offset table starts), or 0 when the bytes
// are not such a header.
size_t exrHeaderEnd(const std::vector<uint8_t>& file);
// The chunk offsets of a single-part file with `chunks` chunks.
std::vector<uint64_t> exrChunkOffsets(const std::vector<uint8_t>& file, size_t chunks);

// An uncompressed little-endian TIFF of 32-bit float samples, four to a pixel, in strips (what
// oiiotool writes with -d float --compression none): its size and RGBA floats, rows top to
// bottom. False for anything else.
bool readFloatTiff(const std::string& path, int* width, int* height, std::vector<float>* rgba);

}  // namespace testsupport
