// Targa true-colour files, as this code reads and writes them. All fields little-endian.
//
//   offset  size  field
//   0       1     identification field length (the field follows the header and is skipped)
//   1       1     colour map type             (1: a colour map follows the field and is skipped)
//   2       1     image type                  (2 uncompressed, 10 run-length encoded; no other)
//   5       2     colour map length
//   7       1     colour map entry bits
//   12      2     width                       (0 to 65535)
//   14      2     height                      (0 to 65535)
//   16      1     bits per pixel              (type 2: 24 or 32; type 10: 8, 24 or 32)
//   17      1     descriptor                  (bit 5 set: top row first; written 0x20, | 8 for 32 bits)
//   18...         identification field, colour map, pixel data
//
// Pixels are blue, green, red[, alpha], or one grey byte. A run-length packet starts with a
// byte h: h >= 128 repeats the one pixel that follows h - 127 times, h < 128 is followed by
// h + 1 literal pixels; packets run on across rows and decoding stops once the image is full.
// Data that ends before the image is full is refused, never padded.
#include "formats/tga.h"

#include <algorithm>
#include <cstdlib>

#include "image/pixels.h"
#include "image/samples.h"
#include "image/status.h"
#include "image/util.h"

namespace {

constexpr size_t kHeaderSize = 18;
constexpr int32_t kMaxSide = tvx::kTgaMaxSide;
constexpr uint8_t TGA_TRUECOLOR = 2;
constexpr uint8_t TGA_TRUECOLOR_RLE = 10;
constexpr uint8_t kTopLeftOrigin = 0x20;
constexpr uint8_t kAlphaBits8 = 0x08;
constexpr uint32_t kMaxPacket = 128;

using tvx::PixelKind;
using tvx::Status;

// The readers' result and reason for each cause: every failure is -1, the reason tells which.
constexpr tvx::Outcome kOutcomes[] = {
    {Status::Ok, 0, REASON_OK},
    {Status::CannotOpen, -1, REASON_PRESET},
    {Status::ReadError, -1, REASON_STREAM_ERROR},
    {Status::ShortHeader, -1, REASON_OK},  // a header that ends early has always given reason 0
    {Status::SizeRefused, -1, REASON_TGA_MEMORY},
    {Status::NoMemory, -1, REASON_TGA_MEMORY},
    {tvx::kOtherCauses, -1, REASON_TGA_DATA},  // data that ends early, a variant not decoded
};

struct TgaHeader {
    uint8_t idLength;
    uint8_t colorMapType;
    uint8_t imageType;
    uint16_t colorMapLength;
    uint8_t colorMapEntryBits;
    int64_t width;
    int64_t height;
    uint8_t depth;
    bool topLeftOrigin;
};

TgaHeader parseHeader(const uint8_t* p) {
    TgaHeader h;
    h.idLength = p[0];
    h.colorMapType = p[1];
    h.imageType = p[2];
    h.colorMapLength = tvx::le16(p + 5);
    h.colorMapEntryBits = p[7];
    // Read unsigned: the format allows up to 65535, and the pixel cap bounds what is allocated.
    h.width = tvx::le16(p + 12);
    h.height = tvx::le16(p + 14);
    h.depth = p[16];
    h.topLeftOrigin = (p[17] & kTopLeftOrigin) != 0;
    return h;
}

// Converts file pixels and places them one after the other, from the first column of the
// first image row the file gives, along the rows in the file's row order.
class PixelPlacer {
public:
    PixelPlacer(float* floats, uint32_t* words, const TgaHeader& h)
        : floats_(floats),
          words_(words),
          width_(h.width),
          height_(h.height),
          bytesPerPixel_(h.depth / 8),
          topLeft_(h.topLeftOrigin),
          keepAlpha_(h.imageType == TGA_TRUECOLOR_RLE) {
        startRow();
    }

    // Makes px (bytesPerPixel bytes) the pixel the next store() places.
    void convert(const uint8_t* px) {
        const uint8_t b = px[0];
        const uint8_t g = bytesPerPixel_ == 1 ? b : px[1];
        const uint8_t r = bytesPerPixel_ == 1 ? b : px[2];
        const uint8_t a = bytesPerPixel_ == 4 ? px[3] : 255;
        if (floats_) {
            value_[0] = tvx::byteToFloat(r);
            value_[1] = tvx::byteToFloat(g);
            value_[2] = tvx::byteToFloat(b);
            value_[3] = tvx::byteToFloat(a);
        } else {
            // Only run-length encoded 32-bit pixels keep their alpha in the top byte; pixels
            // without alpha get 0 there, as uncompressed ones do.
            const uint32_t top = keepAlpha_ && bytesPerPixel_ == 4 ? a : 0;
            word_ = uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | top << 24;
        }
    }

    // Places the converted pixel count times.
    void store(uint64_t count) {
        for (; count > 0; --count) {
            if (floats_)
                std::copy(value_, value_ + 4, floats_ + 4 * (rowStart_ + x_));
            else
                words_[rowStart_ + x_] = word_;
            if (++x_ == width_) {
                x_ = 0;
                ++fileRow_;
                startRow();
            }
        }
    }

private:
    void startRow() {
        const int64_t row = topLeft_ ? fileRow_ : height_ - 1 - fileRow_;
        rowStart_ = size_t(row) * size_t(width_);
    }

    float* floats_;
    uint32_t* words_;
    int64_t width_, height_;
    int bytesPerPixel_;
    bool topLeft_, keepAlpha_;
    int64_t x_ = 0, fileRow_ = 0;
    size_t rowStart_ = 0;
    float value_[4] = {};
    uint32_t word_ = 0;
};

Status decodePixels(tvx::ByteReader& in, const TgaHeader& h, PixelPlacer& out) {
    const size_t bytesPerPixel = h.depth / 8;
    const uint64_t total = uint64_t(h.width) * uint64_t(h.height);
    if (h.imageType == TGA_TRUECOLOR) {
        const size_t rowBytes = size_t(h.width) * bytesPerPixel;
        tvx::MallocPtr<uint8_t> row(static_cast<uint8_t*>(std::malloc(rowBytes ? rowBytes : 1)));
        if (!row) return Status::NoMemory;
        for (int64_t y = 0; y < h.height && total > 0; ++y) {
            if (!in.read(row.get(), rowBytes)) return Status::Truncated;
            for (size_t i = 0; i < rowBytes; i += bytesPerPixel) {
                out.convert(row.get() + i);
                out.store(1);
            }
        }
        return Status::Ok;
    }
    for (uint64_t placed = 0; placed < total;) {
        const int packet = in.u8();
        if (packet < 0) return Status::Truncated;
        // The last packet may hold more pixels than the image has left; they are not read.
        const uint64_t count = std::min<uint64_t>((packet & 0x7F) + 1, total - placed);
        const bool run = packet & 0x80;
        const uint8_t* px = in.peek(run ? bytesPerPixel : count * bytesPerPixel);
        if (!px) return Status::Truncated;
        if (run) {
            out.convert(px);
            out.store(count);
            in.advance(bytesPerPixel);
        } else {
            for (uint64_t i = 0; i < count; ++i) {
                out.convert(px + i * bytesPerPixel);
                out.store(1);
            }
            in.advance(count * bytesPerPixel);
        }
        placed += count;
    }
    return Status::Ok;
}

// Reads a whole file into a FloatImage or a PackedImage.
Status decode(tvx::ByteReader& in, PixelKind kind, void** pixelsOut, ImageInfo* info) {
    const bool asFloat = kind == PixelKind::Float;
    uint8_t header[kHeaderSize];
    if (!in.read(header, sizeof header)) return in.ioError() ? Status::ReadError : Status::ShortHeader;
    const TgaHeader h = parseHeader(header);
    // A colour map is of no use to a true-colour image, but its bytes come before the pixels.
    const uint64_t colorMapBytes =
        h.colorMapType == 1 ? h.colorMapLength * ((h.colorMapEntryBits + 7) / 8) : 0;
    if (!in.skip(h.idLength) || !in.skip(colorMapBytes))
        return in.ioError() ? Status::ReadError : Status::Truncated;

    const bool rle = h.imageType == TGA_TRUECOLOR_RLE;
    const bool known = (h.imageType == TGA_TRUECOLOR && (h.depth == 24 || h.depth == 32)) ||
                       (rle && (h.depth == 8 || h.depth == 24 || h.depth == 32));
    if (!known) return Status::Unsupported;
    // The least data that could fill the image: every pixel once, or every packet a full run.
    const uint64_t bytesPerPixel = h.depth / 8;
    const uint64_t total = uint64_t(h.width) * uint64_t(h.height);
    const uint64_t least =
        rle ? (total + kMaxPacket - 1) / kMaxPacket * (1 + bytesPerPixel) : total * bytesPerPixel;
    if (in.remaining() >= 0 && uint64_t(in.remaining()) < least) return Status::Truncated;

    size_t bytes = 0;
    if (!tvx::imageBytes(h.width, h.height, asFloat ? 16 : 4, &bytes)) return Status::SizeRefused;
    tvx::MallocPtr<void> pixels(std::malloc(bytes ? bytes : 1));
    if (!pixels) return Status::NoMemory;
    PixelPlacer placer(asFloat ? static_cast<float*>(pixels.get()) : nullptr,
                       asFloat ? nullptr : static_cast<uint32_t*>(pixels.get()), h);
    if (const Status decoded = decodePixels(in, h, placer); decoded != Status::Ok) return decoded;

    if (info) {
        const int32_t w = int32_t(h.width), ht = int32_t(h.height), depth = h.depth, bpp = h.depth / 8;
        *info = asFloat ? ImageInfo{w, ht, 128, 4, 16} : ImageInfo{w, ht, depth, bpp, bpp};
    }
    *pixelsOut = pixels.release();
    return Status::Ok;
}

Status readPath(const char* path, PixelKind kind, void** pixelsOut, ImageInfo* info) {
    tvx::FilePtr file(std::fopen(path, "rb"));
    if (!file) return Status::CannotOpen;
    tvx::ByteReader in(file.get());
    return decode(in, kind, pixelsOut, info);
}

}  // namespace

int decodeTgaFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason) {
    tvx::ByteReader in(data, size);
    void* pixels = nullptr;
    const Status status = decode(in, PixelKind::Float, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int decodeTgaPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason) {
    tvx::ByteReader in(data, size);
    void* pixels = nullptr;
    const Status status = decode(in, PixelKind::Packed, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int readTgaFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason) {
    void* pixels = nullptr;
    const Status status = readPath(path, PixelKind::Float, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int readTgaPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason) {
    void* pixels = nullptr;
    const Status status = readPath(path, PixelKind::Packed, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int writeTgaPacked(const char* path, const ImageInfo* info, const void* pixels) {
    return tvx::encodeFile(path, [&](tvx::ByteSink& sink) { return tvx::writeTgaPacked(sink, info, pixels); })
                   .written()
               ? 0
               : -1;
}

namespace tvx {

int readTgaFloat(FILE* file, float** pixelsOut, ImageInfo* info, int* reason, MessageSink* sink) {
    ByteReader in(file);
    void* pixels = nullptr;
    const Status status = decode(in, PixelKind::Float, &pixels, info);
    noteNoMemory(status, sink);
    return handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

Status writeTgaPacked(ByteSink& sink, const ImageInfo* info, const void* pixels) {
    const int64_t width = info->width, height = info->height, bytesPerPixel = info->bytesPerPixel;
    size_t bytes = 0;
    if (width > 0 && height > 0 &&
        (bytesPerPixel <= 0 || !pixels || !imageBytes(width, height, bytesPerPixel, &bytes)))
        return Status::SizeRefused;
    // Rows are asked for only once the encoder has accepted the size.
    MemoryRows image{pixels, size_t(width) * size_t(bytesPerPixel)};
    return encodeTga(sink, info->width, info->height, info->bitsPerPixel, info->bytesPerPixel,
                     {copyMemoryRow, &image});
}

Status encodeTga(ByteSink& sink, int32_t width, int32_t height, int32_t bitsPerPixel, int32_t bytesPerPixel,
                 RowSource rows) {
    size_t rowBytes = 0;
    // The header holds 16-bit sizes; a larger image would be stored with a wrong size. Only an
    // image with pixels needs a pixel size.
    if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide ||
        (width > 0 && height > 0 && (bytesPerPixel <= 0 || !imageBytes(width, 1, bytesPerPixel, &rowBytes))))
        return Status::SizeRefused;
    uint8_t header[kHeaderSize] = {};
    header[2] = TGA_TRUECOLOR;
    putLe16(header + 12, uint32_t(width));
    putLe16(header + 14, uint32_t(height));
    header[16] = uint8_t(bitsPerPixel);
    header[17] = bitsPerPixel == 32 ? kTopLeftOrigin | kAlphaBits8 : kTopLeftOrigin;
    return writeRawImage(sink, RawLayout{header, sizeof header, height, false, rowBytes, rowBytes}, rows);
}

}  // namespace tvx
