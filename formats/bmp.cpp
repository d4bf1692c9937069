// Windows bitmap files, as this code reads and writes them. All fields little-endian.
//
//   offset  size  field
//   0       2     "BM"
//   2       4     file size              (written, not read)
//   10      4     offset of the pixel data
//   14      4     info header size       (40 written; only the palette reader looks past 40)
//   18      4     width                  (negative: refused)
//   22      4     height                 (positive: bottom row first; negative: top row first)
//   26      2     planes                 (1; the packed reader refuses anything else)
//   28      2     bits per pixel         (float: 24 or 32; packed: 8, 24 or 32)
//   30      4     compression            (float: 0 only; packed: not read)
//   46      4     palette entries used   (8-bit: 0 means 256)
//   54...         palette of 4-byte entries blue, green, red, reserved (8-bit files), then the
//                 rows, each padded with bytes to a multiple of 4.
//
// Both readers read exactly 40 bytes of info header; the float reader then goes to the pixel
// offset, the packed reader reads the palette and skips what lies between it and the pixels.
#include "formats/bmp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image/samples.h"
#include "image/status.h"
#include "image/util.h"

namespace {

constexpr uint16_t BMP_MAGIC = 19778;  // "BM"
constexpr uint32_t BMP_HEADER_SIZE = 54;
constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
constexpr int kPaletteSize = 256;
// The least part of a one-row image's pixel bytes the packed reader wants present (1/1024): at
// most 1024 pixels, 4 KiB of words, per byte of such a file.
constexpr uint64_t kOneRowPresentPart = 1024;

using tvx::le16;
using tvx::le32;
using tvx::Status;

struct BmpHeader {
    uint32_t offBits;
    uint32_t infoSize;
    int64_t width;
    int64_t rows;  // the height's magnitude
    bool topDown;  // negative height: the first row in the file is the top row
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t clrUsed;
};

BmpHeader parseHeader(const uint8_t* file, const uint8_t* info) {
    BmpHeader h;
    h.offBits = le32(file + 10);
    h.infoSize = le32(info + 0);
    h.width = int32_t(le32(info + 4));
    const int64_t height = int32_t(le32(info + 8));
    h.rows = height < 0 ? -height : height;
    h.topDown = height < 0;
    h.planes = le16(info + 12);
    h.bitCount = le16(info + 14);
    h.compression = le32(info + 16);
    h.clrUsed = le32(info + 32);
    return h;
}

// Bytes of one stored row: the pixels padded to a multiple of 4.
inline uint64_t paddedRowBytes(int64_t width, int bytesPerPixel) {
    return (uint64_t(width) * uint64_t(bytesPerPixel) + 3) & ~uint64_t(3);
}

// True when a source of `available` bytes (-1: unknown) can hold `skip` bytes, rows - 1 whole
// rows and then `lastRow` bytes. Decided before any pixel buffer is allocated, so a header
// cannot ask for more memory than its file could fill.
bool fileHoldsRows(int64_t available, uint64_t skip, int64_t rows, uint64_t rowBytes, uint64_t lastRow) {
    if (available < 0 || rows == 0 || rowBytes == 0) return true;
    uint64_t left = uint64_t(available);
    if (skip > left) return false;
    left -= skip;
    if (lastRow > left) return false;
    left -= lastRow;
    return uint64_t(rows - 1) <= left / rowBytes;
}

inline int64_t imageRow(const BmpHeader& h, int64_t fileRow) {
    return h.topDown ? fileRow : h.rows - 1 - fileRow;
}

// The two kinds of pixels have a decoder each: the readers accept different variants (the float
// reader refuses compression and 8-bit files, the packed reader reads palettes and checks the
// planes) and hand their buffer out at different times.
Status decodeFloat(tvx::ByteReader& in, float** pixelsOut, ImageInfo* info) {
    uint8_t fileHeader[kFileHeaderSize], infoHeader[kInfoHeaderSize];
    if (!in.read(fileHeader, sizeof fileHeader)) return Status::ShortHeader;
    if (le16(fileHeader) != BMP_MAGIC) return Status::NotThisFormat;
    // This reader has always taken an info header cut short for a variant it does not read.
    if (!in.read(infoHeader, sizeof infoHeader)) return Status::Unsupported;
    const BmpHeader h = parseHeader(fileHeader, infoHeader);
    if (h.compression != 0 || (h.bitCount != 24 && h.bitCount != 32) || h.width < 0 || h.rows > INT32_MAX)
        return Status::Unsupported;

    // The record is filled once the headers are accepted, so it also describes the file
    // after a failure in the pixel data.
    if (info) *info = ImageInfo{int32_t(h.width), int32_t(h.rows), h.bitCount, h.bitCount / 8, 0};

    const int bytesPerPixel = h.bitCount / 8;
    const uint64_t rowBytes = paddedRowBytes(h.width, bytesPerPixel);
    const uint64_t pixelBytes = uint64_t(h.width) * uint64_t(bytesPerPixel);
    // An offset pointing into the headers cannot be meant: the pixels then follow the headers.
    const uint64_t skip = h.offBits > BMP_HEADER_SIZE ? h.offBits - BMP_HEADER_SIZE : 0;
    // The last row's padding may be missing.
    if (!fileHoldsRows(in.remaining(), skip, h.rows, rowBytes, pixelBytes)) return Status::Truncated;

    size_t bytes = 0;
    if (!tvx::imageBytes(h.width, h.rows, 16, &bytes)) return Status::SizeRefused;
    tvx::MallocPtr<float> pixels(static_cast<float*>(std::malloc(bytes ? bytes : 1)));
    tvx::MallocPtr<uint8_t> row(static_cast<uint8_t*>(std::malloc(bytes ? pixelBytes : 1)));
    if (!pixels || !row) return Status::NoMemory;
    if (!in.skip(skip)) return Status::Truncated;

    for (int64_t fileRow = 0; fileRow < h.rows && h.width > 0; ++fileRow) {
        if (fileRow > 0 && !in.skip(rowBytes - pixelBytes)) return Status::Truncated;
        if (!in.read(row.get(), pixelBytes)) return Status::Truncated;
        float* out = pixels.get() + size_t(imageRow(h, fileRow)) * size_t(h.width) * 4;
        tvx::bytesToFloat(bytesPerPixel == 4 ? tvx::SampleLayout::Bgra : tvx::SampleLayout::Bgr, row.get(),
                          size_t(h.width), out);
    }
    *pixelsOut = pixels.release();
    return Status::Ok;
}

Status decodePacked(tvx::ByteReader& in, uint32_t** pixelsOut, ImageInfo* info) {
    uint8_t fileHeader[kFileHeaderSize], infoHeader[kInfoHeaderSize];
    if (!in.read(fileHeader, 2)) return Status::ShortHeader;
    if (le16(fileHeader) != BMP_MAGIC) return Status::NotThisFormat;
    if (!in.read(fileHeader + 2, sizeof fileHeader - 2) || !in.read(infoHeader, sizeof infoHeader))
        return Status::ShortHeader;
    const BmpHeader h = parseHeader(fileHeader, infoHeader);
    if ((h.bitCount != 8 && h.bitCount != 24 && h.bitCount != 32) || h.planes != 1 || h.width < 0 ||
        h.rows > INT32_MAX)
        return Status::Unsupported;

    // Palette entries beyond the count stay zero and so come out opaque black, which is what an
    // index at or past the count maps to. Entries past 256 cannot be addressed by an 8-bit index
    // and are skipped.
    uint32_t palette[kPaletteSize] = {};
    const uint64_t count = h.bitCount == 8 ? (h.clrUsed == 0 ? kPaletteSize : h.clrUsed) : 0;
    uint64_t headerEnd = BMP_HEADER_SIZE;
    // Longer info headers (108 or 124 bytes from many tools) put the palette after their end;
    // honoured only when the pixel offset leaves room for it.
    if (count > 0 && h.infoSize > kInfoHeaderSize &&
        kFileHeaderSize + uint64_t(h.infoSize) + 4 * count <= h.offBits) {
        headerEnd = kFileHeaderSize + h.infoSize;
        if (!in.skip(headerEnd - BMP_HEADER_SIZE)) return Status::Truncated;
    }
    for (uint64_t i = 0; i < count && i < kPaletteSize; ++i) {
        palette[i] = in.le32();
    }
    if (count > kPaletteSize) in.skip(4 * (count - kPaletteSize));
    if (in.failed()) return Status::Truncated;
    const int64_t gap = int64_t(h.offBits) - int64_t(headerEnd) - int64_t(4 * count);
    const uint64_t skip = gap > 0 ? uint64_t(gap) : 0;

    const int bytesPerPixel = h.bitCount / 8;
    const uint64_t rowBytes = paddedRowBytes(h.width, bytesPerPixel);
    // A last row held only in part is accepted, anything less is refused before allocating. The
    // full rows before it vouch for the width; a one-row image has none, so there at least
    // 1/kOneRowPresentPart of its pixel bytes must be present, and a small file cannot claim a
    // huge buffer.
    const uint64_t lastRow =
        h.rows == 1
            ? std::max<uint64_t>(1, (uint64_t(h.width) * uint64_t(bytesPerPixel) + kOneRowPresentPart - 1) /
                                        kOneRowPresentPart)
            : 1;
    if (!fileHoldsRows(in.remaining(), skip, h.rows, rowBytes, lastRow)) return Status::Truncated;

    size_t bytes = 0;
    uint32_t* pixels = nullptr;
    tvx::MallocPtr<uint8_t> row;
    if (tvx::imageBytes(h.width, h.rows, 4, &bytes)) {
        row.reset(static_cast<uint8_t*>(std::malloc(bytes ? rowBytes : 1)));
        if (row) pixels = static_cast<uint32_t*>(std::calloc(bytes ? bytes / 4 : 1, 4));
    }
    // Callers rely on getting the buffer as soon as it exists: after a failed row it holds the
    // rows read so far and is theirs to free.
    *pixelsOut = pixels;
    if (!pixels) return Status::NoMemory;
    if (!in.skip(skip)) return Status::Truncated;

    for (int64_t fileRow = 0; fileRow < h.rows && h.width > 0; ++fileRow) {
        const uint64_t before = in.consumed();
        in.read(row.get(), rowBytes);
        const uint64_t got = in.consumed() - before;
        if (got == 0) return Status::Truncated;
        // Pixels a short last row does not hold in full come out opaque black.
        const int64_t complete = int64_t(got / uint64_t(bytesPerPixel));
        uint32_t* out = pixels + size_t(imageRow(h, fileRow)) * size_t(h.width);
        const uint8_t* px = row.get();
        for (int64_t x = 0; x < h.width; ++x, px += bytesPerPixel) {
            if (x >= complete)
                out[x] = 0xFF000000u;
            else if (bytesPerPixel == 1)
                out[x] = palette[px[0]] - 0x01000000u;  // reserved byte 0 gives alpha 255
            else
                out[x] = uint32_t(px[0]) | uint32_t(px[1]) << 8 | uint32_t(px[2]) << 16 | 0xFF000000u;
        }
    }
    if (info) *info = ImageInfo{int32_t(h.width), int32_t(h.rows), h.bitCount, h.bitCount / 8, 0};
    return Status::Ok;
}

}  // namespace

int decodeBmpFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info) {
    tvx::ByteReader in(data, size);
    return tvx::resultOf(decodeFloat(in, pixelsOut, info), tvx::kLoaderCodes);
}

int decodeBmpPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info) {
    tvx::ByteReader in(data, size);
    return tvx::resultOf(decodePacked(in, pixelsOut, info), tvx::kLoaderCodes);
}

int readBmpFloat(const char* path, float** pixelsOut, ImageInfo* info) {
    tvx::FilePtr file(std::fopen(path, "rb"));
    if (!file) return tvx::resultOf(Status::CannotOpen, tvx::kLoaderCodes);
    return tvx::readBmpFloat(file.get(), pixelsOut, info, nullptr);
}

int readBmpPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info) {
    tvx::FilePtr file(std::fopen(path, "rb"));
    if (!file) return tvx::resultOf(Status::CannotOpen, tvx::kLoaderCodes);
    tvx::ByteReader in(file.get());
    return tvx::resultOf(decodePacked(in, pixelsOut, info), tvx::kLoaderCodes);
}

int writeBmpPacked(const char* path, const ImageInfo* info, const uint32_t* pixels) {
    return tvx::encodeFile(path, [&](tvx::ByteSink& sink) { return tvx::writeBmpPacked(sink, info, pixels); })
                   .written()
               ? 0
               : -1;
}

namespace tvx {

int readBmpFloat(FILE* file, float** pixelsOut, ImageInfo* info, MessageSink* sink) {
    ByteReader in(file);
    const Status status = decodeFloat(in, pixelsOut, info);
    noteNoMemory(status, sink);
    return resultOf(status, kLoaderCodes);
}

Status writeBmpPacked(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels) {
    size_t bytes = 0;
    if (!imageBytes(info->width, info->height, 4, &bytes) || (bytes > 0 && !pixels))
        return Status::SizeRefused;
    MemoryRows image{pixels, size_t(info->width) * 4};
    return encodeBmp(sink, info->width, info->height, {packedRowToBgr, &image});
}

Status encodeBmp(ByteSink& sink, int32_t width, int32_t height, RowSource rows) {
    const int64_t columns = width < 0 ? 0 : width;
    const uint64_t rowBytes = paddedRowBytes(columns, 3);
    const uint64_t fileSize = BMP_HEADER_SIZE + rowBytes * uint64_t(height < 0 ? 0 : height);
    // bfSize is 32 bits; a larger file could not say its own size.
    if (width < 0 || height < 0 || fileSize > UINT32_MAX) return Status::SizeRefused;
    uint8_t header[BMP_HEADER_SIZE] = {};
    putLe16(header + 0, BMP_MAGIC);
    putLe32(header + 2, uint32_t(fileSize));
    putLe32(header + 10, BMP_HEADER_SIZE);
    putLe32(header + 14, kInfoHeaderSize);
    putLe32(header + 18, uint32_t(width));
    putLe32(header + 22, uint32_t(height));  // positive: bottom row first
    putLe16(header + 26, 1);
    putLe16(header + 28, 24);  // compression and the rest stay 0
    const RawLayout layout{header, sizeof header, height, true, size_t(columns) * 3, size_t(rowBytes)};
    return writeRawImage(sink, layout, rows);
}

}  // namespace tvx
