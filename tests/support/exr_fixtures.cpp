/*
 * Builds uncompressed scanline OpenEXR files in memory, byte by byte, and takes apart the files
 * that tests look into. exrScanlineFile sorts the channels, has the attributes and header built
 * from them, then adds the offset table and one chunk per line. In the other direction,
 * exrHeaderEnd walks the attributes to find where that table starts, and exrChunkOffsets reads it
 * from there. readFloatTiff stands apart and accepts just one narrow kind of TIFF. Integers are
 * written and read low byte first by shifting, whatever the byte order of the host.
 */
#include "support/exr_fixtures.h"

#include <half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace testsupport {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// The closing zero is what ends a name for a reader, so the text must not contain one; an empty
// name would read as the end of the list it is in.
void putText(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}
uint32_t floatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}
// Starts at the highest byte, so 2a 00 gives 42. There is no bounds check: the caller makes sure
// that at + bytes is within the file.
uint64_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
    return v;
}

}  // namespace

// Keeps the order it is given, so the caller sorts by name first. A channel "R" takes 18 bytes: 2
// of name and 16 of numbers.
std::vector<uint8_t> exrChannelList(const std::vector<ExrChannel>& channels) {
    std::vector<uint8_t> out;
    for (const ExrChannel& c : channels) {
        putText(out, c.name);
        put32(out, uint32_t(c.type));
        put32(out, 0);  // pLinear and three reserved bytes
        put32(out, uint32_t(c.xSampling));
        put32(out, uint32_t(c.ySampling));
    }
    out.push_back(0);
    return out;
}

// Both corners are inside the box; negative coordinates are stored as two's complement.
std::vector<uint8_t> exrBox(const ExrBox& box) {
    std::vector<uint8_t> out;
    for (int32_t v : {box.x0, box.y0, box.x1, box.y1}) put32(out, uint32_t(v));
    return out;
}

std::vector<uint8_t> exrDouble(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    std::vector<uint8_t> out;
    put64(out, bits);
    return out;
}

std::vector<uint8_t> exrHeader(const std::vector<ExrAttribute>& attributes) {
    // The OpenEXR magic number, then version 2 with no flags set.
    std::vector<uint8_t> out = {0x76, 0x2f, 0x31, 0x01, 2, 0, 0, 0};
    for (const ExrAttribute& a : attributes) {
        putText(out, a.name);
        putText(out, a.type);
        // The size lets a reader step over an attribute whose type it does not know, as
        // exrHeaderEnd does.
        put32(out, uint32_t(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
    }
    out.push_back(0);
    return out;
}

// Compression 0 is none and line order 0 is increasing y, which is how exrScanlineFile lays out
// its chunks. The extra attributes are appended and replace nothing.
std::vector<ExrAttribute> exrScanlineAttributes(const std::vector<ExrChannel>& channels, const ExrBox& data,
                                                const ExrBox& display,
                                                const std::vector<ExrAttribute>& extra) {
    std::vector<uint8_t> one;
    put32(one, floatBits(1.0f));
    std::vector<ExrAttribute> attributes = {
        {"channels", "chlist", exrChannelList(channels)},
        {"compression", "compression", {0}},
        {"dataWindow", "box2i", exrBox(data)},
        {"displayWindow", "box2i", exrBox(display)},
        {"lineOrder", "lineOrder", {0}},
        {"pixelAspectRatio", "float", one},
        {"screenWindowCenter", "v2f", std::vector<uint8_t>(8, 0)},
        {"screenWindowWidth", "float", one},
    };
    attributes.insert(attributes.end(), extra.begin(), extra.end());
    return attributes;
}

std::vector<uint8_t> exrScanlineFile(std::vector<ExrChannel> channels, const ExrBox& data,
                                     const ExrBox& display, const ExrSample& sample,
                                     const std::vector<ExrAttribute>& extra) {
    // The file lists and stores channels by name; the sample function knows them by the caller's
    // order.
    std::vector<size_t> order(channels.size());
    // order[k] is the caller's index of the channel stored k-th. For R, G, B it becomes 2, 1, 0:
    // the file holds B, G, R while sample(0, x, y) still means R.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return channels[a].name < channels[b].name; });
    std::vector<ExrChannel> sorted;
    for (size_t i : order) sorted.push_back(channels[i]);
    std::vector<uint8_t> file = exrHeader(exrScanlineAttributes(sorted, data, display, extra));
    const int32_t lines = data.y1 - data.y0 + 1;
    std::vector<std::vector<uint8_t>> chunks;
    for (int32_t y = data.y0; y <= data.y1; ++y) {
        std::vector<uint8_t> samples;
        for (size_t i : order) {
            for (int32_t x = data.x0; x <= data.x1; ++x) {
                const float v = sample(i, x, y);
                if (channels[i].type == EXR_HALF) {
                    const uint16_t bits = half(v).bits();
                    samples.push_back(uint8_t(bits));
                    samples.push_back(uint8_t(bits >> 8));
                } else {
                    // An unsigned sample drops its fraction, 2.7 becoming 2, and must be from 0 to
                    // below 2^32 for the cast to be defined.
                    put32(samples, channels[i].type == EXR_FLOAT ? floatBits(v) : uint32_t(v));
                }
            }
        }
        std::vector<uint8_t> chunk;
        // The line's own coordinate in the data window, not its index from 0, then the size of the
        // samples without these 8 bytes.
        put32(chunk, uint32_t(y));
        put32(chunk, uint32_t(samples.size()));
        chunk.insert(chunk.end(), samples.begin(), samples.end());
        chunks.push_back(std::move(chunk));
    }
    // Offsets count from the start of the file, and the table comes before the chunks. With a
    // 300-byte header and 3 lines the first chunk is at 324. Taken before the loop below makes the
    // file grow.
    uint64_t at = file.size() + 8 * uint64_t(lines);
    for (const auto& chunk : chunks) {
        put64(file, at);
        at += chunk.size();
    }
    for (const auto& chunk : chunks) file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
}

// Returns the offset just past the header, or 0 if the file is not OpenEXR or ends too early; a
// real header is never shorter than 9 bytes.
size_t exrHeaderEnd(const std::vector<uint8_t>& file) {
    size_t at = 8;
    if (file.size() < at || file[0] != 0x76 || file[1] != 0x2f) return 0;
    for (;;) {
        if (at >= file.size()) return 0;
        if (file[at] == 0) return at + 1;
        for (int text = 0; text < 2; ++text) {  // the name, the type
            while (at < file.size() && file[at] != 0) ++at;
            // Steps over the closing zero. If the text ran to the end of the file, this goes past
            // it and the size check below returns 0.
            ++at;
        }
        if (at + 4 > file.size()) return 0;
        at += 4 + size_t(le(file, at, 4));
    }
}

// An empty result means that the header is broken or the table does not fit in the file. The
// caller must know the number of chunks.
std::vector<uint64_t> exrChunkOffsets(const std::vector<uint8_t>& file, size_t chunks) {
    std::vector<uint64_t> offsets;
    const size_t table = exrHeaderEnd(file);
    if (table == 0 || table + 8 * chunks > file.size()) return offsets;
    for (size_t i = 0; i < chunks; ++i) offsets.push_back(le(file, table + 8 * i, 8));
    return offsets;
}

// Accepts little-endian, uncompressed, interleaved RGBA of 32-bit floats in the first directory.
// The outputs are set only after the last check, so a false return leaves them alone.
bool readFloatTiff(const std::string& path, int* width, int* height, std::vector<float>* rgba) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 8 || b[0] != 'I' || b[1] != 'I' || le(b, 2, 2) != 42) return false;
    const size_t ifd = size_t(le(b, 4, 4));
    if (ifd + 2 > b.size()) return false;
    const size_t entries = size_t(le(b, ifd, 2));
    // Planar starts at 1, the TIFF default, since that tag may be absent; compression starts at 0,
    // so a file without that tag is refused.
    uint64_t w = 0, h = 0, samplesPerPixel = 0, compression = 0, planar = 1;
    std::vector<uint64_t> stripOffsets, stripBytes;
    // The values of an entry: inline when they fit in four bytes, else at the offset given.
    auto values = [&](size_t entry) {
        const uint64_t type = le(b, entry + 2, 2), count = le(b, entry + 4, 4);
        const int size = type == 3 ? 2 : 4;
        // Four 16-bit values need 8 bytes and sit elsewhere, while a single width is held in the
        // entry itself.
        size_t at = size * count <= 4 ? entry + 8 : size_t(le(b, entry + 8, 4));
        std::vector<uint64_t> v;
        for (uint64_t i = 0; i < count && at + size_t(size) <= b.size(); ++i, at += size_t(size))
            v.push_back(le(b, at, size));
        return v;
    };
    bool floats = false;
    for (size_t i = 0; i < entries; ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        if (entry + 12 > b.size()) return false;
        const std::vector<uint64_t> v = values(entry);
        if (v.empty()) return false;
        switch (le(b, entry, 2)) {
            case 256:
                w = v[0];
                break;
            case 257:
                h = v[0];
                break;
            case 258:
                floats = std::all_of(v.begin(), v.end(), [](uint64_t bits) { return bits == 32; });
                break;
            case 259:
                compression = v[0];
                break;
            case 273:
                stripOffsets = v;
                break;
            case 277:
                samplesPerPixel = v[0];
                break;
            case 279:
                stripBytes = v;
                break;
            case 284:
                planar = v[0];
                break;
            case 339:
                // Relies on tag 258 having come first, as TIFF sorts entries by tag; format 3 is
                // IEEE floating point.
                floats = floats && v[0] == 3;
                break;
        }
    }
    if (!floats || samplesPerPixel != 4 || compression != 1 || planar != 1 ||
        stripOffsets.size() != stripBytes.size())
        return false;
    std::vector<uint8_t> pixels;
    for (size_t i = 0; i < stripOffsets.size(); ++i) {
        if (stripOffsets[i] + stripBytes[i] > b.size()) return false;
        pixels.insert(pixels.end(), b.begin() + long(stripOffsets[i]),
                      b.begin() + long(stripOffsets[i] + stripBytes[i]));
    }
    // Four samples of 4 bytes: a 2 x 3 image must have exactly 96 bytes in its strips, which also
    // makes the copy below fit.
    if (pixels.size() != w * h * 16) return false;
    rgba->resize(size_t(w * h * 4));
    std::memcpy(rgba->data(), pixels.data(), pixels.size());
    *width = int(w);
    *height = int(h);
    return true;
}

}  // namespace testsupport
