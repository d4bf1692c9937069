// TIFF files built byte by byte, for the shapes and damage no tool writes.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// One directory entry: a tag, its type (3 SHORT, 4 LONG, 16 LONG8 in BigTIFF) and its values,
// placed after the directory when they do not fit in the entry.
struct TiffEntry {
    uint16_t tag;
    uint16_t type;
    std::vector<uint64_t> values;
};

// A classic TIFF (BigTIFF with big) in the byte order asked for: the header, `data` at offset 8
// (16 in BigTIFF), then one directory of the entries (sorted by tag) and their values. Entries
// whose values are offsets into the data must add 8 (16) themselves; kTiffData is that offset.
std::vector<uint8_t> tiffFile(std::vector<TiffEntry> entries, const std::vector<uint8_t>& data,
                              bool bigEndian = false, bool big = false);
inline constexpr uint64_t kTiffData = 8;

// An uncompressed TIFF of one strip holding `data`: width x height, `samples` samples of `bits`
// bits a pixel in `format` (1 unsigned, 2 signed, 3 float), with the photometric interpretation
// given; `extra` entries are added (or replace those of the same tag).
std::vector<uint8_t> stripTiff(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits,
                               uint16_t format, uint16_t photometric, const std::vector<uint8_t>& data,
                               const std::vector<TiffEntry>& extra = {}, bool bigEndian = false);

}  // namespace testsupport
