/*
 * Builds a TIFF in memory: tiffFile writes the header, the data and a zeroed directory, then fills
 * the directory in and appends the values too long for an entry. Offsets are indexes into the
 * growing byte vector, so they stay right when it reallocates. stripTiff composes the entry list
 * of a plain one-strip image and hands it to tiffFile.
 */
#include "support/tiff_fixtures.h"

#include <algorithm>

namespace testsupport {

namespace {

struct Writer {
    std::vector<uint8_t> bytes;
    bool bigEndian;
    // Writes the low `size` bytes of v: 0x0102 in two bytes gives 01 02 big-endian and 02 01
    // little-endian.
    void put(uint64_t v, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
            bytes.push_back(uint8_t(v >> shift));
        }
    }
    void putAt(size_t at, uint64_t v, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
            bytes[at + size_t(i)] = uint8_t(v >> shift);
        }
    }
};

int sizeOfType(uint16_t type) {
    return type == 3 ? 2 : type == 16 ? 8 : type == 1 ? 1 : 4;
}

}  // namespace

std::vector<uint8_t> tiffFile(std::vector<TiffEntry> entries, const std::vector<uint8_t>& data,
                              bool bigEndian, bool big) {
    std::sort(entries.begin(), entries.end(),
              [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    Writer w{{}, bigEndian};
    w.bytes.push_back(bigEndian ? 'M' : 'I');
    w.bytes.push_back(bigEndian ? 'M' : 'I');
    w.put(big ? 43 : 42, 2);
    if (big) {
        w.put(8, 2);
        w.put(0, 2);
    }
    const int offsetSize = big ? 8 : 4;
    const size_t directoryField = w.bytes.size();
    w.put(0, offsetSize);
    w.bytes.insert(w.bytes.end(), data.begin(), data.end());
    // TIFF wants the directory at an even offset.
    if (w.bytes.size() % 2) w.bytes.push_back(0);
    const size_t directory = w.bytes.size();
    w.putAt(directoryField, directory, offsetSize);
    const int countSize = big ? 8 : 2, entrySize = big ? 20 : 12;
    w.put(entries.size(), countSize);
    const size_t first = w.bytes.size();
    // The zeros left after the last entry are the offset of the next directory, 0 meaning none.
    w.bytes.resize(first + entries.size() * size_t(entrySize) + size_t(offsetSize), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        const TiffEntry& e = entries[i];
        const size_t at = first + i * size_t(entrySize);
        const int size = sizeOfType(e.type);
        w.putAt(at, e.tag, 2);
        w.putAt(at + 2, e.type, 2);
        w.putAt(at + 4, e.values.size(), big ? 8 : 4);
        const size_t field = at + (big ? 12 : 8);
        size_t valueAt = field;
        // Three SHORTs take 6 bytes: too many for the 4-byte field of a classic entry, so they go
        // to the end of the file, while the 8-byte field of BigTIFF holds them.
        if (e.values.size() * size_t(size) > size_t(offsetSize)) {
            valueAt = w.bytes.size();
            w.putAt(field, valueAt, offsetSize);
            w.bytes.resize(valueAt + e.values.size() * size_t(size), 0);
        }
        for (size_t k = 0; k < e.values.size(); ++k) w.putAt(valueAt + k * size_t(size), e.values[k], size);
    }
    return w.bytes;
}

std::vector<uint8_t> stripTiff(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits,
                               uint16_t format, uint16_t photometric, const std::vector<uint8_t>& data,
                               const std::vector<TiffEntry>& extra, bool bigEndian) {
    // One strip holds all rows. Its byte count is the real size of data, even when that does not
    // match the dimensions.
    std::vector<TiffEntry> entries = {
        {256, 4, {width}},
        {257, 4, {height}},
        {258, 3, std::vector<uint64_t>(samples, bits)},
        {259, 3, {1}},
        {262, 3, {photometric}},
        {273, 4, {kTiffData}},
        {277, 3, {samples}},
        {278, 4, {height}},
        {279, 4, {data.size()}},
        {339, 3, std::vector<uint64_t>(samples, format)},
    };
    for (const TiffEntry& e : extra) {
        // Entries added earlier in this loop are searched too, so of two extras with the same tag
        // the later one wins.
        auto same =
            std::find_if(entries.begin(), entries.end(), [&](const TiffEntry& x) { return x.tag == e.tag; });
        if (same != entries.end())
            *same = e;
        else
            entries.push_back(e);
    }
    return tiffFile(entries, data, bigEndian);
}

}  // namespace testsupport
