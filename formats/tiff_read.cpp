// TIFF files through libtiff: the readers.
//
// A file is a header ("II*\0" or "MM\0*", BigTIFF "II+\0" or "MM\0+") and a chain of image
// directories; the first one is the picture. Its pixels lie in strips (runs of whole rows) or
// tiles (rectangles, those at the right and bottom edges cut by the picture), each compressed on
// its own and found by an offset and a byte count; with separate planes every sample of a pixel
// has strips or tiles of its own. libtiff reads the directory, decompresses a strip or tile and
// undoes a predictor; everything else is done here.
//
// What is read: grey (MinIsBlack) and RGB samples of 8, 16 or 32-bit unsigned integers or of 16
// (half), 32 or 64-bit floats, followed by any number of extra samples: the first is alpha when
// it is marked associated or unassociated alpha, the others are passed over; RGB stored as
// YCbCr under JPEG compression, which libjpeg turns back into RGB. Samples are delivered as
// stored: an integer v of n bits is v / (2^n - 1) (8-bit as v x (1/255) and 16-bit as
// v x (1/65535) with the factor rounded to float, as the other readers do; 32-bit in double
// precision), colour with associated alpha stays premultiplied as in OpenEXR, with unassociated
// alpha straight as in PNG. The orientation tag turns the picture upright (its width and height
// trade places for orientations 5 to 8). Refused as variants: palette, MinIsWhite, CMYK, Lab,
// LogLuv and other photometric interpretations; samples of other sizes (1 to 4 bits, 12, 24),
// signed integers; YCbCr without JPEG compression; compressions this libtiff was built without.
//
// The file is read from memory through libtiff's client procedures, the memory mapped so that
// libtiff decodes straight from it. Before anything is allocated by a size the file claims, the
// picture is held to the pixel cap, the decompressed samples to what a file of this size can
// hold at its compression's largest ratio, each strip and tile to the file's end; libtiff's own
// allocations are capped on the handle. libtiff's messages go to this decode's list, never to
// its global handlers.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "formats/tiff.h"
#include "image/messages.h"
#include "image/samples.h"
#include "image/status.h"
#include "image/util.h"

namespace {

using tvx::CompactLayout;
using tvx::Status;

// The readers' result for each cause; the reason stays as the caller set it.
constexpr tvx::Outcome kOutcomes[] = {
    {Status::Ok, IMAGE_OK},
    {Status::CannotOpen, IMAGE_ERR_OPEN},
    {Status::SizeRefused, IMAGE_ERR_MEMORY},
    {Status::NoMemory, IMAGE_ERR_MEMORY},
    {Status::Unsupported, IMAGE_ERR_VARIANT},
    {tvx::kOtherCauses, IMAGE_ERR_DATA},  // not TIFF, damaged, truncated, libtiff failed
};

// The most bytes of samples one byte of compressed data can give, by compression: a run of 128
// from 2 bytes (PackBits); a code of 9 bits or more for at most 4096 bytes (LZW); zlib's 1032:1
// (Deflate), over 16-bit values that may become 32-bit floats (PixarLog); 64 samples in two bits,
// three components and subsampling (JPEG). LZMA, Zstandard, WebP and LERC store a constant
// picture in next to nothing: they, and any other, get the largest.
constexpr uint64_t kLargestRatio = 65536;
uint64_t largestRatio(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
            return 1;
        case COMPRESSION_PACKBITS:
            return 64;
        case COMPRESSION_LZW:
            return 4096;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return 1032;
        case COMPRESSION_PIXARLOG:
            return 2064;
        case COMPRESSION_JPEG:
        case COMPRESSION_OJPEG:
            return 1536;
        default:
            return kLargestRatio;
    }
}

// A strip or tile may take this much whatever the file's size (a small file may hold a tile
// larger than its picture); libtiff's own buffers the same.
constexpr uint64_t kBlockFloor = uint64_t(64) << 20;

// Messages kept from one file; a damaged file can say the same thing for every strip.
constexpr size_t kMaxMessages = 12;

uint64_t saturatingMul(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

// ---- libtiff's procedures over bytes in memory ----

struct MemorySource {
    const uint8_t* data;
    uint64_t size;
    uint64_t at = 0;
};

tmsize_t readMemory(thandle_t handle, void* buffer, tmsize_t n) {
    auto* s = static_cast<MemorySource*>(handle);
    if (n <= 0 || s->at >= s->size) return 0;
    const uint64_t take = std::min<uint64_t>(uint64_t(n), s->size - s->at);
    std::memcpy(buffer, s->data + s->at, size_t(take));
    s->at += take;
    return tmsize_t(take);
}

tmsize_t writeNothing(thandle_t, void*, tmsize_t) {
    return 0;
}

toff_t seekMemory(thandle_t handle, toff_t offset, int whence) {
    auto* s = static_cast<MemorySource*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = s->at;
    else if (whence == SEEK_END)
        base = s->size;
    else if (whence != SEEK_SET)
        return toff_t(-1);
    if (offset > std::numeric_limits<uint64_t>::max() - base) return toff_t(-1);
    s->at = base + offset;  // past the end is allowed; reads there give nothing
    return s->at;
}

int closeNothing(thandle_t) {
    return 0;
}

toff_t sizeOfMemory(thandle_t handle) {
    return static_cast<MemorySource*>(handle)->size;
}

// libtiff never writes through a map it opened for reading.
int mapMemory(thandle_t handle, void** base, toff_t* size) {
    auto* s = static_cast<MemorySource*>(handle);
    *base = const_cast<uint8_t*>(s->data);
    *size = s->size;
    return 1;
}

void unmapNothing(thandle_t, void*, toff_t) {}

// ---- Messages ----

struct Messages {
    std::vector<std::string> lines;
    size_t dropped = 0;

    void add(const char* kind, const char* module, const char* format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        if (lines.size() == kMaxMessages) {
            ++dropped;
            return;
        }
        try {
            std::string line = std::string("libtiff ") + kind + ": ";
            if (module && *module) line += std::string(module) + ": ";
            lines.push_back(line + text);
        } catch (...) {
            ++dropped;  // no memory for it: the result says what matters
        }
    }
};

int keepError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    static_cast<Messages*>(user)->add("error", module, format, args);
    return 1;  // handled: libtiff's global handlers are not called
}

int keepWarning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    static_cast<Messages*>(user)->add("warning", module, format, args);
    return 1;
}

// ---- The picture's layout ----

enum class Sample { U8, U16, U32, F16, F32, F64 };

int bytesOf(Sample s) {
    switch (s) {
        case Sample::U8:
            return 1;
        case Sample::U16:
        case Sample::F16:
            return 2;
        case Sample::U32:
        case Sample::F32:
            return 4;
        case Sample::F64:
            return 8;
    }
    return 1;
}

struct Shape {
    uint32_t width = 0, height = 0;  // as stored
    uint16_t samples = 0;            // per pixel, extra samples included
    int colour = 0;                  // 1 (grey) or 3 (RGB)
    bool alpha = false;              // the first extra sample is alpha
    Sample sample = Sample::U8;
    bool separate = false;  // planar configuration 2: each sample in its own strips or tiles
    bool tiled = false;
    uint32_t blockWidth = 0, blockHeight = 0;  // a tile, or a strip's width and rows
    uint16_t orientation = ORIENTATION_TOPLEFT;
    uint16_t compression = COMPRESSION_NONE;

    bool transposed() const {
        return orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
    }
    uint32_t outWidth() const { return transposed() ? height : width; }
    uint32_t outHeight() const { return transposed() ? width : height; }
    int planes() const { return separate ? samples : 1; }
    // Bytes of one pixel in a block of one plane.
    uint64_t pixelBytes() const { return uint64_t(separate ? 1 : samples) * uint64_t(bytesOf(sample)); }
    // Saturates rather than wraps: a block claimed that large is refused.
    uint64_t blockBytes() const {
        return saturatingMul(saturatingMul(blockWidth, blockHeight), pixelBytes());
    }
};

// Why a file is refused, as its message says it.
struct Refusal {
    Status status = Status::Ok;
    std::string message;
};

Refusal refuse(Status status, std::string message) {
    return {status, std::move(message)};
}

std::string photometricName(uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
            return "MinIsWhite grey";
        case PHOTOMETRIC_PALETTE:
            return "a palette";
        case PHOTOMETRIC_MASK:
            return "a transparency mask";
        case PHOTOMETRIC_SEPARATED:
            return "separated (CMYK) colour";
        case PHOTOMETRIC_YCBCR:
            return "YCbCr without JPEG compression";
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
            return "Lab colour";
        case PHOTOMETRIC_LOGL:
        case PHOTOMETRIC_LOGLUV:
            return "LogLuv colour";
        default:
            return "photometric interpretation " + std::to_string(photometric);
    }
}

// Reads the first directory's fields into *shape and judges them.
Refusal readShape(TIFF* tif, Shape* shape) {
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
        return refuse(Status::Truncated, "the picture's size is missing");
    uint16_t bits = 1, format = SAMPLEFORMAT_UINT, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE, orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric =
            samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;  // as libtiff's own RGBA reader guesses

    if (!TIFFIsCODECConfigured(compression))
        return refuse(Status::Unsupported,
                      "compression " + std::to_string(compression) + ", which this libtiff does not decode");
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        // libjpeg turns the samples back into RGB, upsampled; the sizes below are then RGB's.
        if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            return refuse(Status::CodecFailed, "JPEG's YCbCr cannot be read as RGB");
        photometric = PHOTOMETRIC_RGB;
    }
    if (photometric == PHOTOMETRIC_MINISBLACK)
        shape->colour = 1;
    else if (photometric == PHOTOMETRIC_RGB)
        shape->colour = 3;
    else
        return refuse(Status::Unsupported, photometricName(photometric) + ": only grey and RGB are read");
    if (samples < shape->colour)
        return refuse(Status::Truncated, std::to_string(samples) + " samples a pixel are too few for " +
                                             (shape->colour == 1 ? "grey" : "RGB"));

    const bool integer = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID;
    if (integer && bits == 8)
        shape->sample = Sample::U8;
    else if (integer && bits == 16)
        shape->sample = Sample::U16;
    else if (integer && bits == 32)
        shape->sample = Sample::U32;
    else if (format == SAMPLEFORMAT_IEEEFP && bits == 16)
        shape->sample = Sample::F16;
    else if (format == SAMPLEFORMAT_IEEEFP && bits == 32)
        shape->sample = Sample::F32;
    else if (format == SAMPLEFORMAT_IEEEFP && bits == 64)
        shape->sample = Sample::F64;
    else
        return refuse(
            Status::Unsupported,
            std::to_string(bits) + "-bit " +
                (format == SAMPLEFORMAT_INT      ? "signed integer"
                 : format == SAMPLEFORMAT_IEEEFP ? "floating-point"
                 : integer                       ? "integer"
                                                 : "complex") +
                " samples: 8, 16 and 32-bit unsigned integers and 16, 32 and 64-bit floats are read");

    // The first extra sample is alpha when it is marked so; an unspecified one is not (the
    // standard's rule, and OpenImageIO's).
    uint16_t extras = 0;
    uint16_t* kinds = nullptr;
    if (samples > shape->colour && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds) && extras > 0 &&
        kinds)
        shape->alpha = kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA;
    shape->width = width;
    shape->height = height;
    shape->samples = samples;
    shape->separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    shape->compression = compression;
    shape->orientation = orientation >= ORIENTATION_TOPLEFT && orientation <= ORIENTATION_LEFTBOT
                             ? orientation
                             : uint16_t(ORIENTATION_TOPLEFT);
    shape->tiled = TIFFIsTiled(tif) != 0;
    if (shape->tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &shape->blockWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &shape->blockHeight);
        if (shape->blockWidth == 0 || shape->blockHeight == 0)
            return refuse(Status::Truncated, "a tile of " + std::to_string(shape->blockWidth) + " x " +
                                                 std::to_string(shape->blockHeight) + " pixels");
    } else {
        uint32_t rows = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        shape->blockWidth = width;
        shape->blockHeight = std::max<uint32_t>(1, std::min(rows, height));
    }
    return {};
}

// The sizes of a judged shape against the pixel cap, the file's size and libtiff's own idea of
// a block, and every strip or tile against the file's end.
Refusal checkSizes(TIFF* tif, const Shape& shape, uint64_t fileSize, int64_t maxPixels) {
    const int64_t pixels = int64_t(shape.width) * int64_t(shape.height);
    size_t bytes = 0;
    if (shape.width == 0 || shape.height == 0)
        return refuse(Status::Truncated, "a picture of " + std::to_string(shape.width) + " x " +
                                             std::to_string(shape.height) + " pixels");
    if (pixels > maxPixels || !tvx::imageBytes(shape.width, shape.height, 16, &bytes))
        return refuse(Status::SizeRefused, std::to_string(shape.width) + " x " +
                                               std::to_string(shape.height) +
                                               " pixels are more than the pixel cap allows");
    const uint64_t ratio = largestRatio(shape.compression);
    const uint64_t stored =
        saturatingMul(uint64_t(pixels), uint64_t(shape.samples) * uint64_t(bytesOf(shape.sample)));
    const uint64_t holdable = saturatingMul(fileSize, ratio);
    if (stored > holdable)
        return refuse(Status::Truncated, std::to_string(stored) +
                                             " bytes of samples are more than a file of " +
                                             std::to_string(fileSize) + " bytes can hold");
    const uint64_t block = shape.blockBytes();
    if (block > std::max(holdable, kBlockFloor))
        return refuse(Status::Truncated, "a " + std::string(shape.tiled ? "tile" : "strip") + " of " +
                                             std::to_string(shape.blockWidth) + " x " +
                                             std::to_string(shape.blockHeight) +
                                             " pixels is more than the file can hold");
    // libtiff's own size of a block must be the one the rows are read by.
    const uint64_t libtiffBlock =
        shape.tiled ? uint64_t(TIFFTileSize64(tif)) : uint64_t(TIFFVStripSize64(tif, shape.blockHeight));
    if (libtiffBlock != block)
        return refuse(Status::Unsupported, "a " + std::string(shape.tiled ? "tile" : "strip") + " of " +
                                               std::to_string(libtiffBlock) + " bytes where " +
                                               std::to_string(block) + " were expected");

    const uint64_t across =
        shape.tiled ? (uint64_t(shape.width) + shape.blockWidth - 1) / shape.blockWidth : 1;
    const uint64_t down = (uint64_t(shape.height) + shape.blockHeight - 1) / shape.blockHeight;
    const uint64_t blocks = across * down * uint64_t(shape.planes());
    const uint64_t listed = shape.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (listed < blocks)
        return refuse(Status::Truncated, std::to_string(listed) + " " + (shape.tiled ? "tiles" : "strips") +
                                             " listed where the picture has " + std::to_string(blocks));
    for (uint64_t i = 0; i < blocks; ++i) {
        int failed = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, uint32_t(i), &failed);
        const uint64_t count = failed ? 0 : TIFFGetStrileByteCountWithErr(tif, uint32_t(i), &failed);
        if (failed || offset > fileSize || count > fileSize - offset)
            return refuse(Status::Truncated, std::string(shape.tiled ? "tile " : "strip ") +
                                                 std::to_string(i) + " lies past the file's end");
    }
    return {};
}

// ---- Samples to pixels ----

float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
    if (exponent == 0) {
        const float magnitude = float(mantissa) * 0x1p-24f;  // zero, or a subnormal half
        return sign ? -magnitude : magnitude;
    }
    const uint32_t bits =
        exponent == 31 ? sign | 0x7f800000u | mantissa << 13 : sign | (exponent + 112) << 23 | mantissa << 13;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

template <Sample S>
inline float valueOf(const uint8_t* p) {
    if constexpr (S == Sample::U8) {
        return tvx::byteToFloat(*p);
    } else if constexpr (S == Sample::U16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return tvx::wordToFloat(v);
    } else if constexpr (S == Sample::U32) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return float(double(v) / 4294967295.0);
    } else if constexpr (S == Sample::F16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return halfToFloat(v);
    } else if constexpr (S == Sample::F32) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    } else {
        double v;
        std::memcpy(&v, p, 8);
        return float(v);
    }
}

// Which sample of a block's pixel goes to which channel of the output: up to four pairs, and
// whether the output's alpha is 1 (no alpha sample).
struct Routing {
    int count = 0;
    int sample[4] = {0, 0, 0, 0};  // index within the block's pixel
    int channel[4] = {0, 0, 0, 0};
    bool opaque = false;
};

// The routing of plane `plane` (0 for contiguous samples) into float pixels or compact bytes.
Routing routingOf(const Shape& shape, int plane, bool bytes) {
    Routing r;
    auto add = [&](int sample, int channel) {
        r.sample[r.count] = sample;
        r.channel[r.count] = channel;
        ++r.count;
    };
    if (!shape.separate) {
        if (shape.colour == 1 && !bytes) {
            for (int c = 0; c < 3; ++c) add(0, c);
        } else {
            for (int c = 0; c < shape.colour; ++c) add(c, c);
        }
        if (shape.alpha) add(shape.colour, bytes ? shape.colour : 3);
        r.opaque = !shape.alpha && !bytes;
        return r;
    }
    if (plane < shape.colour) {
        if (shape.colour == 1 && !bytes) {
            for (int c = 0; c < 3; ++c) add(0, c);
        } else {
            add(0, plane);
        }
        r.opaque = plane == 0 && !shape.alpha && !bytes;
    } else if (plane == shape.colour && shape.alpha) {
        add(0, bytes ? shape.colour : 3);
    }
    return r;
}

// Where a stored pixel goes: output index base + x * step for the pixels of stored row y.
struct Placement {
    int64_t base;
    int64_t step;
};

Placement placementOf(const Shape& shape, uint32_t y) {
    const int64_t w = shape.width, h = shape.height, row = y;
    switch (shape.orientation) {
        case ORIENTATION_TOPRIGHT:
            return {row * w + w - 1, -1};
        case ORIENTATION_BOTRIGHT:
            return {(h - 1 - row) * w + w - 1, -1};
        case ORIENTATION_BOTLEFT:
            return {(h - 1 - row) * w, 1};
        case ORIENTATION_LEFTTOP:
            return {row, h};
        case ORIENTATION_RIGHTTOP:
            return {h - 1 - row, h};
        case ORIENTATION_RIGHTBOT:
            return {(w - 1) * h + h - 1 - row, -h};
        case ORIENTATION_LEFTBOT:
            return {(w - 1) * h + row, -h};
        default:
            return {row * w, 1};
    }
}

// `count` pixels of one stored row, starting at stored column x0, into the output.
template <Sample S>
void placeFloats(const uint8_t* src, size_t pixelBytes, uint32_t count, const Routing& r, float* out,
                 Placement at, uint32_t x0) {
    const size_t sampleBytes = size_t(bytesOf(S));
    for (uint32_t i = 0; i < count; ++i, src += pixelBytes) {
        float* d = out + 4 * (at.base + int64_t(x0 + i) * at.step);
        for (int k = 0; k < r.count; ++k)
            d[r.channel[k]] = valueOf<S>(src + size_t(r.sample[k]) * sampleBytes);
        if (r.opaque) d[3] = 1.0f;
    }
}

void placeBytes(const uint8_t* src, size_t pixelBytes, uint32_t count, const Routing& r, uint8_t* out,
                size_t outPixelBytes, Placement at, uint32_t x0) {
    for (uint32_t i = 0; i < count; ++i, src += pixelBytes) {
        uint8_t* d = out + outPixelBytes * size_t(at.base + int64_t(x0 + i) * at.step);
        for (int k = 0; k < r.count; ++k) d[r.channel[k]] = src[r.sample[k]];
    }
}

struct Output {
    CompactLayout layout;
    void* pixels;
};

void placeRow(const Shape& shape, const Routing& r, const uint8_t* src, uint32_t count, uint32_t x0,
              uint32_t y, const Output& out) {
    const Placement at = placementOf(shape, y);
    const size_t pixelBytes = size_t(shape.pixelBytes());
    if (out.layout != CompactLayout::Float) {
        placeBytes(src, pixelBytes, count, r, static_cast<uint8_t*>(out.pixels),
                   tvx::compactPixelBytes(out.layout), at, x0);
        return;
    }
    auto* f = static_cast<float*>(out.pixels);
    switch (shape.sample) {
        case Sample::U8:
            return placeFloats<Sample::U8>(src, pixelBytes, count, r, f, at, x0);
        case Sample::U16:
            return placeFloats<Sample::U16>(src, pixelBytes, count, r, f, at, x0);
        case Sample::U32:
            return placeFloats<Sample::U32>(src, pixelBytes, count, r, f, at, x0);
        case Sample::F16:
            return placeFloats<Sample::F16>(src, pixelBytes, count, r, f, at, x0);
        case Sample::F32:
            return placeFloats<Sample::F32>(src, pixelBytes, count, r, f, at, x0);
        case Sample::F64:
            return placeFloats<Sample::F64>(src, pixelBytes, count, r, f, at, x0);
    }
}

// Every strip or tile of the planes that hold a channel, decompressed into one block buffer
// and placed.
Status decodeBlocks(TIFF* tif, const Shape& shape, const Output& out, Messages* messages) {
    const size_t blockBytes = size_t(shape.blockBytes());
    tvx::MallocPtr<uint8_t> block(static_cast<uint8_t*>(std::malloc(blockBytes ? blockBytes : 1)));
    if (!block) return Status::NoMemory;
    const bool bytes = out.layout != CompactLayout::Float;
    const uint32_t across = shape.tiled ? (shape.width + shape.blockWidth - 1) / shape.blockWidth : 1;
    const uint32_t down = uint32_t((uint64_t(shape.height) + shape.blockHeight - 1) / shape.blockHeight);
    const size_t rowBytes = size_t(uint64_t(shape.blockWidth) * shape.pixelBytes());
    for (int plane = 0; plane < shape.planes(); ++plane) {
        const Routing routing = routingOf(shape, plane, bytes);
        if (routing.count == 0 && !routing.opaque) continue;  // an extra sample past alpha
        for (uint32_t by = 0; by < down; ++by) {
            for (uint32_t bx = 0; bx < across; ++bx) {
                const uint32_t x0 = bx * shape.blockWidth, y0 = by * shape.blockHeight;
                const uint32_t w = std::min(shape.blockWidth, shape.width - x0);
                const uint32_t h = std::min(shape.blockHeight, shape.height - y0);
                // libtiff 4.5's WebP decoder reports a strip whose data ends early as whole, the
                // rows it never reached left as they were: zeros, then, not the last block's.
                std::memset(block.get(), 0, blockBytes);
                tmsize_t got;
                size_t want;
                if (shape.tiled) {
                    const uint32_t tile = TIFFComputeTile(tif, x0, y0, 0, uint16_t(plane));
                    got = TIFFReadEncodedTile(tif, tile, block.get(), tmsize_t(blockBytes));
                    want = blockBytes;
                } else {
                    const uint32_t strip = TIFFComputeStrip(tif, y0, uint16_t(plane));
                    got = TIFFReadEncodedStrip(tif, strip, block.get(), tmsize_t(blockBytes));
                    want = size_t(h) * rowBytes;
                }
                if (got < 0) {
                    if (messages->lines.empty())
                        messages->lines.push_back(std::string("libtiff cannot decode ") +
                                                  (shape.tiled ? "a tile" : "a strip"));
                    return Status::CodecFailed;
                }
                if (size_t(got) < want) {
                    messages->lines.push_back(std::string(shape.tiled ? "a tile" : "a strip") + " holds " +
                                              std::to_string(got) + " bytes of " + std::to_string(want));
                    return Status::Truncated;
                }
                for (uint32_t row = 0; row < h; ++row)
                    placeRow(shape, routing, block.get() + size_t(row) * rowBytes, w, x0, y0 + row, out);
            }
        }
    }
    return Status::Ok;
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFreer {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

bool hasTiffHeader(const uint8_t* data, size_t size) {
    if (size < 8) return false;
    const bool little = data[0] == 'I' && data[1] == 'I', big = data[0] == 'M' && data[1] == 'M';
    const unsigned version = little ? unsigned(data[2] | data[3] << 8) : unsigned(data[2] << 8 | data[3]);
    return (little || big) && (version == 42 || version == 43);
}

struct Decoded {
    tvx::CompactImage image;
    ImageInfo info{};
};

Status decode(const uint8_t* data, size_t size, tvx::PixelKind kind, int64_t maxPixels, tvx::PixelPool* pool,
              Decoded* out, Messages* messages) {
    if (!hasTiffHeader(data, size)) {
        messages->lines.push_back("not a TIFF file");
        return Status::NotThisFormat;
    }
    std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options) return Status::NoMemory;
    // libtiff's own buffers are held to what a block may take.
    const uint64_t ownBuffers = std::max(saturatingMul(size, kLargestRatio), kBlockFloor);
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        options.get(),
        tmsize_t(std::min<uint64_t>(ownBuffers, uint64_t(std::numeric_limits<tmsize_t>::max()))));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepError, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), keepWarning, messages);
    MemorySource source{data, size};
    // "O": strip and tile offsets are read as they are asked for, so that a directory claiming
    // millions of them costs nothing until they are.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("TIFF", "rO", &source, readMemory, writeNothing,
                                                            seekMemory, closeNothing, sizeOfMemory, mapMemory,
                                                            unmapNothing, options.get()));
    if (!tif) {
        // An offset of 0 for the first directory says there is none, and libtiff says nothing.
        if (messages->lines.empty())
            messages->lines.push_back("the file has no image directory libtiff can read");
        return Status::CodecFailed;
    }

    Shape shape;
    Refusal refused = readShape(tif.get(), &shape);
    if (refused.status == Status::Ok) refused = checkSizes(tif.get(), shape, size, maxPixels);
    if (refused.status != Status::Ok) {
        messages->lines.push_back(std::move(refused.message));
        return refused.status;
    }

    CompactLayout layout = CompactLayout::Float;
    if (kind == tvx::PixelKind::Compact && shape.sample == Sample::U8)
        layout = shape.colour == 3 ? (shape.alpha ? CompactLayout::Rgba8 : CompactLayout::Rgb8)
                 : shape.alpha     ? CompactLayout::Float  // no compact layout holds grey with alpha
                                   : CompactLayout::Gray8;
    const uint32_t width = shape.outWidth(), height = shape.outHeight();
    size_t bytes = 0;
    tvx::imageBytes(width, height, int64_t(tvx::compactPixelBytes(layout)), &bytes);  // checked above
    tvx::PixelsHolder pixels(pool, bytes ? bytes : 1);
    if (!pixels.get()) return Status::NoMemory;
    const Status status = decodeBlocks(tif.get(), shape, {layout, pixels.get()}, messages);
    if (status != Status::Ok) return status;
    out->info = ImageInfo{int32_t(width), int32_t(height), 128, 4, 16};
    out->image = tvx::CompactImage{layout, int32_t(width), int32_t(height), pixels.release()};
    return Status::Ok;
}

// Hands a decoded image out; the messages go to the sink, or with the file's name to standard
// error (warnings of a file read whole too).
int handOutImage(Status status, const Decoded& d, const Messages& messages, tvx::CompactImage* image,
                 ImageInfo* info, tvx::MessageSink* sink, const char* path) {
    for (const std::string& line : messages.lines)
        tvx::reportMessage(sink, sink || !path ? line : std::string(path) + ": " + line);
    if (messages.dropped > 0) {
        const std::string more = "libtiff: " + std::to_string(messages.dropped) + " more messages";
        tvx::reportMessage(sink, sink || !path ? more : std::string(path) + ": " + more);
    }
    if (status == Status::Ok) {
        *info = d.info;
        *image = d.image;
    }
    return tvx::resultOf(status, kOutcomes);
}

// The whole file in memory: libtiff reads it in any order.
Status readWholeFile(FILE* file, tvx::MallocPtr<uint8_t>* bytes, size_t* size) {
    const int64_t known = tvx::fileSize(file);
    if (known >= 0 && uint64_t(known) >= SIZE_MAX) return Status::NoMemory;
    // One byte over a known size, so that the first read meets the end.
    size_t capacity = known >= 0 ? size_t(known) + 1 : size_t(1) << 16;
    tvx::MallocPtr<uint8_t> buffer(static_cast<uint8_t*>(std::malloc(capacity)));
    if (!buffer) return Status::NoMemory;
    size_t used = 0;
    for (;;) {
        used += std::fread(buffer.get() + used, 1, capacity - used, file);
        if (used < capacity) break;
        if (capacity > SIZE_MAX / 2) return Status::NoMemory;
        auto* grown = static_cast<uint8_t*>(std::realloc(buffer.get(), capacity * 2));
        if (!grown) return Status::NoMemory;
        (void)buffer.release();
        buffer.reset(grown);
        capacity *= 2;
    }
    if (std::ferror(file)) return used == 0 ? Status::CannotOpen : Status::ReadError;
    *bytes = std::move(buffer);
    *size = used;
    return Status::Ok;
}

// name: the file's, put before libtiff's messages where no sink takes them.
int readStream(FILE* file, const char* name, tvx::PixelKind kind, tvx::CompactImage* image, ImageInfo* info,
               tvx::PixelPool* pool, tvx::MessageSink* sink) {
    Decoded d;
    Messages messages;
    tvx::MallocPtr<uint8_t> bytes;
    size_t size = 0;
    Status status = readWholeFile(file, &bytes, &size);
    if (status == Status::Ok) status = decode(bytes.get(), size, kind, tvx::kMaxPixels, pool, &d, &messages);
    tvx::noteNoMemory(status, sink);
    return handOutImage(status, d, messages, image, info, sink, name);
}

int readFile(const char* path, tvx::PixelKind kind, tvx::CompactImage* image, ImageInfo* info,
             tvx::PixelPool* pool, tvx::MessageSink* sink) {
    tvx::FilePtr file(std::fopen(path, "rb"));
    if (!file) return tvx::resultOf(Status::CannotOpen, kOutcomes);
    return readStream(file.get(), path, kind, image, info, pool, sink);
}

}  // namespace

int decodeTiffFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int*) {
    Decoded d;
    Messages messages;
    const Status status = decode(data, size, tvx::PixelKind::Float, tvx::kMaxPixels, nullptr, &d, &messages);
    tvx::CompactImage image;
    const int result = handOutImage(status, d, messages, &image, info, nullptr, nullptr);
    if (result == IMAGE_OK) *pixelsOut = static_cast<float*>(image.pixels);
    return result;
}

int readTiffFloat(const char* path, float** pixelsOut, ImageInfo* info, int*) {
    tvx::CompactImage image;
    const int result = readFile(path, tvx::PixelKind::Float, &image, info, nullptr, nullptr);
    if (result == IMAGE_OK) *pixelsOut = static_cast<float*>(image.pixels);
    return result;
}

namespace tvx {

int readTiffCompact(const char* path, CompactImage* image, ImageInfo* info, int*, PixelPool* pool,
                    MessageSink* sink) {
    return readFile(path, PixelKind::Compact, image, info, pool, sink);
}

int readTiffCompact(FILE* file, const char* name, CompactImage* image, ImageInfo* info, int*, PixelPool* pool,
                    MessageSink* sink) {
    return readStream(file, name, PixelKind::Compact, image, info, pool, sink);
}

int decodeTiffCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int*,
                      MessageSink* sink, int64_t maxPixels) {
    Decoded d;
    Messages messages;
    const Status status =
        decode(data, size, PixelKind::Compact, std::min(maxPixels, kMaxPixels), nullptr, &d, &messages);
    return handOutImage(status, d, messages, image, info, sink, nullptr);
}

}  // namespace tvx
