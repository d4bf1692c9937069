// TIFF files through libtiff: the one encoder and the packed and 16-bit writers over it.
//
// A little-endian TIFF of one directory: RGB with one extra sample, unassociated alpha (as the PNG
// output has it), 8 or 16 bits a sample, contiguous, in strips of about 256 KiB compressed with
// Deflate after horizontal differencing. libtiff writes the whole file through its client
// procedures into memory (it seeks back to link the directory); the caller puts the bytes where
// they go.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "formats/tiff.h"
#include "image/status.h"
#include "image/util.h"

namespace {

using tvx::Status;

static_assert(std::endian::native == std::endian::little, "packed words lie in memory as B, G, R, A bytes");

constexpr size_t kStripTarget = size_t(256) << 10;

// ---- libtiff's procedures over a growing buffer ----

// The file begins at `base` in the buffer (after what it held before); offsets are the file's.
struct MemoryFile {
    std::vector<uint8_t>* bytes;
    uint64_t base = 0;
    uint64_t at = 0;
    bool failed = false;  // a write could not get its memory
    uint64_t size() const { return bytes->size() - base; }
};

tmsize_t writeMemory(thandle_t handle, void* data, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(handle);
    if (n < 0) return -1;
    const uint64_t end = f->at + uint64_t(n);
    try {
        if (end > f->size()) f->bytes->resize(size_t(f->base + end));
    } catch (const std::bad_alloc&) {
        f->failed = true;
        return -1;
    } catch (const std::length_error&) {
        f->failed = true;
        return -1;
    }
    if (n > 0) std::memcpy(f->bytes->data() + f->base + f->at, data, size_t(n));
    f->at = end;
    return n;
}

tmsize_t readMemory(thandle_t handle, void* data, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(handle);
    if (n <= 0 || f->at >= f->size()) return 0;
    const uint64_t take = std::min<uint64_t>(uint64_t(n), f->size() - f->at);
    std::memcpy(data, f->bytes->data() + f->base + f->at, size_t(take));
    f->at += take;
    return tmsize_t(take);
}

toff_t seekMemory(thandle_t handle, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(handle);
    const uint64_t base = whence == SEEK_CUR ? f->at : whence == SEEK_END ? f->size() : 0;
    if (offset > uint64_t(std::numeric_limits<int64_t>::max()) - base) return toff_t(-1);
    f->at = base + offset;  // past the end: the gap is zeros once something is written there
    return f->at;
}

int closeNothing(thandle_t) {
    return 0;
}

toff_t sizeOfMemory(thandle_t handle) {
    return static_cast<MemoryFile*>(handle)->size();
}

int mapNothing(thandle_t, void**, toff_t*) {
    return 0;
}

void unmapNothing(thandle_t, void*, toff_t) {}

// libtiff's messages while writing are not shown: what failed is the result.
int dropMessage(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFreer {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Bgra8 rows as TIFF's red, green, blue, alpha bytes; Rgba16 rows as they are.
void toFileOrder(tvx::RowLayout layout, uint8_t* row, size_t width) {
    if (layout != tvx::RowLayout::Bgra8) return;
    for (size_t x = 0; x < width; ++x, row += 4) std::swap(row[0], row[2]);
}

}  // namespace

namespace tvx {

Status encodeTiffBytes(int32_t width, int32_t height, RowLayout layout, RowSource rows,
                       std::vector<uint8_t>* file) {
    const int bits = layout == RowLayout::Rgba16 ? 16 : 8;
    if (layout != RowLayout::Bgra8 && layout != RowLayout::Rgba16) return Status::Unsupported;
    size_t rowBytes = 0, imageSize = 0;
    if (width <= 0 || height <= 0 || !imageBytes(width, height, bits / 2, &imageSize) ||
        !imageBytes(width, 1, bits / 2, &rowBytes))
        return Status::SizeRefused;
    const uint32_t rowsPerStrip = uint32_t(std::clamp<size_t>(kStripTarget / rowBytes, 1, size_t(height)));
    MallocPtr<uint8_t> strip(static_cast<uint8_t*>(std::calloc(rowBytes * rowsPerStrip, 1)));
    if (!strip) return Status::NoMemory;

    std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options) return Status::NoMemory;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), dropMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropMessage, nullptr);
    MemoryFile memory{file, file->size()};  // appended
    // "l": little-endian whatever the machine; "m": no mapping of a file being written.
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("TIFF", "wlm", &memory, readMemory, writeMemory,
                                                            seekMemory, closeNothing, sizeOfMemory,
                                                            mapNothing, unmapNothing, options.get()));
    if (!tif) return memory.failed ? Status::NoMemory : Status::CodecFailed;
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFF* t = tif.get();
    const bool tagged = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width)) &&
                        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height)) &&
                        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(bits)) &&
                        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(4)) &&
                        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_UINT)) &&
                        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB)) &&
                        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra) &&
                        TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
                        TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT)) &&
                        TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE)) &&
                        TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL)) &&
                        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    if (!tagged) return Status::CodecFailed;

    Status status = Status::Ok;
    for (uint32_t y0 = 0; y0 < uint32_t(height) && status == Status::Ok; y0 += rowsPerStrip) {
        const uint32_t n = std::min(rowsPerStrip, uint32_t(height) - y0);
        uint32_t filled = 0;
        for (; filled < n; ++filled) {
            uint8_t* row = strip.get() + size_t(filled) * rowBytes;
            if (!rows.fill(rows.context, int32_t(y0 + filled), row)) break;
            toFileOrder(layout, row, size_t(width));
        }
        if (filled < n) status = Status::SourceGaveUp;
        // The rows before a source that gave up are kept; the strip ends there.
        if (filled > 0 && TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y0, 0), strip.get(),
                                                tmsize_t(size_t(filled) * rowBytes)) < 0)
            return memory.failed ? Status::NoMemory : Status::CodecFailed;
    }
    // The directory goes out here; the close that follows reports nothing.
    if (!TIFFFlush(t)) return memory.failed ? Status::NoMemory : Status::CodecFailed;
    tif.reset();
    if (memory.failed) return Status::NoMemory;
    return status;
}

namespace {

Status encodeInto(ByteSink& sink, int32_t width, int32_t height, RowLayout layout, RowSource rows) {
    std::vector<uint8_t> bytes;
    const Status status = encodeTiffBytes(width, height, layout, rows, &bytes);
    if (status == Status::SizeRefused || status == Status::NoMemory || status == Status::CodecFailed)
        return status;
    if (!sink.begin()) return Status::CannotCreate;
    if (!bytes.empty() && !sink.write(bytes.data(), bytes.size())) return Status::WriteFailed;
    return status;
}

}  // namespace

Status encodeTiff(ByteSink& sink, int32_t width, int32_t height, RowSource rows) {
    return encodeInto(sink, width, height, RowLayout::Bgra8, rows);
}

Status encodeTiff16(ByteSink& sink, int32_t width, int32_t height, RowSource rows) {
    return encodeInto(sink, width, height, RowLayout::Rgba16, rows);
}

FileResult encodeTiff(const char* path, int32_t width, int32_t height, RowSource rows) {
    return encodeFile(path, [&](ByteSink& sink) { return encodeTiff(sink, width, height, rows); });
}

Status writeTiffPacked(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels) {
    size_t bytes = 0;
    if (!pixels || !imageBytes(info->width, info->height, 4, &bytes)) return Status::SizeRefused;
    // A packed word's bytes lie in memory as B, G, R, A: the encoder's row layout.
    MemoryRows image{pixels, size_t(info->width) * 4};
    return encodeTiff(sink, info->width, info->height, {copyMemoryRow, &image});
}

Status writeTiffRgba16(ByteSink& sink, const ImageInfo* info, const uint16_t* pixels) {
    size_t bytes = 0;
    if (!pixels || !imageBytes(info->width, info->height, 8, &bytes)) return Status::SizeRefused;
    MemoryRows image{pixels, size_t(info->width) * 8};
    return encodeTiff16(sink, info->width, info->height, {copyMemoryRow, &image});
}

int writeTiffPacked(const char* path, const ImageInfo* info, const uint32_t* pixels) {
    return encodeFile(path, [&](ByteSink& sink) { return writeTiffPacked(sink, info, pixels); }).written()
               ? 0
               : -1;
}

int writeTiffRgba16(const char* path, const ImageInfo* info, const uint16_t* pixels) {
    return encodeFile(path, [&](ByteSink& sink) { return writeTiffRgba16(sink, info, pixels); }).written()
               ? 0
               : -1;
}

}  // namespace tvx
