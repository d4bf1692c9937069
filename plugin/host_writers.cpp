// Host image writers: one channel of a HostImageSource to one file, one row at a time.
//
// Each writer asks the host for width and height once, asks for whole rows (x 0..width, flag and
// extra 0, trailing arguments 1, 0, 0) in the pixel format below and hands them to its format's
// encoder, the one the library's writer uses too:
//   PNG   8-bit RGBA; host BGRA rows top row first, libpng's BGR transformation makes them RGBA.
//   BMP   24 bits; host BGR rows bottom row first, each padded with zero bytes to a multiple of 4.
//   TGA   type 2, 32 bits, descriptor 0x28 (alpha bits, top row first); host BGRA rows top row
//         first, unchanged.
//   JPEG  quality 85 with baseline tables; host BGR rows reversed into RGB, top row first.
//   HDR   Radiance header (#?RGBE, GAMMA=1, EXPOSURE=1), flat RGBE pixels, top row first; host
//         float RGB rows.
// The host's rows go straight into the encoder's row buffer (JPEG: through one of its own). The
// row buffers are allocated before the file is created, so an image whose rows cannot be held
// leaves no file behind. Every write and the close are checked: a file that did not reach the
// disk is never reported as written. The encoders' outcomes become each writer's own results.

#include "plugin/host_writers.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "dispatch/formats.h"
#include "formats/bmp.h"
#include "formats/jpeg.h"
#include "formats/png.h"
#include "formats/radiance.h"
#include "formats/tga.h"
#include "image/encode.h"
#include "image/image.h"
#include "image/util.h"

namespace {

// Checks that the host's size can be written and gives the bytes of one row, which travel to
// the host as a 32-bit stride.
bool rowBytesFor(int width, int height, int bytesPerPixel, size_t* rowBytes) {
    size_t bytes;
    if (height < 0 || !tvx::imageBytes(width, 1, bytesPerPixel, &bytes)) return false;
    if (bytes > size_t(std::numeric_limits<int32_t>::max())) return false;
    *rowBytes = bytes;
    return true;
}

// Whole rows of one channel, asked of the host in one pixel format.
struct HostRows {
    HostImageSource* host;
    int colorChannel;
    int alphaChannel;
    int width;
    int pixelFormat;
    size_t rowBytes;
    uint8_t* hostRow;  // JPEG: the host's row before it is reversed
};

// A RowSource fill: the host's row as it gives it.
bool fillFromHost(void* context, int32_t y, uint8_t* row) {
    const auto* rows = static_cast<const HostRows*>(context);
    const PixelRegion region = initPixelRegion(0, y, rows->width, y + 1);
    return rows->host->getPixels(rows->colorChannel, rows->alphaChannel, &region, rows->pixelFormat,
                                 int32_t(rows->rowBytes), row, 1, 0, 0) != 0;
}

// A RowSource fill: the host's blue, green, red reversed into red, green, blue.
bool fillRgbFromHost(void* context, int32_t y, uint8_t* row) {
    const auto* rows = static_cast<const HostRows*>(context);
    if (!fillFromHost(context, y, rows->hostRow)) return false;
    for (size_t i = 0; i < rows->rowBytes; i += 3) {
        row[i] = rows->hostRow[i + 2];
        row[i + 1] = rows->hostRow[i + 1];
        row[i + 2] = rows->hostRow[i];
    }
    return true;
}

// The PNG, BMP and JPEG writers' results: 1 written, 0 the host refused a row (and the file was
// closed), -1 anything else.
int resultOf(const tvx::EncodeResult& encoded) {
    if (encoded.written()) return 1;
    if (encoded.status == tvx::Status::SourceGaveUp && !encoded.closeFailed) return 0;
    return -1;
}

// The TGA writer's: 0 is "not written in full", -1 also a refused row.
int tgaResultOf(const tvx::EncodeResult& encoded) {
    switch (encoded.status) {
        case tvx::Status::Ok:
            return encoded.closeFailed ? 0 : 1;
        case tvx::Status::WriteFailed:
            return 0;
        default:
            return -1;
    }
}

constexpr int kNoWriter = -2;

// The writer type for the last four characters of path, or kNoWriter.
int writerTypeForName(const char* path) {
    if (matchesExtension(path, ".PNG")) return HOST_WRITER_PNG;
    if (matchesExtension(path, ".BMP")) return HOST_WRITER_BMP;
    if (matchesExtension(path, ".TGA")) return HOST_WRITER_TGA;
    if (matchesExtension(path, ".JPG")) return HOST_WRITER_JPEG;
    if (matchesExtension(path, ".HDR")) return HOST_WRITER_HDR;
    return kNoWriter;
}

}  // namespace

int writeHostImagePng(const char* path, HostImageSource* host, int colorChannel, int alphaChannel) {
    const int width = host->getWidth();
    const int height = host->getHeight();
    HostRows rows{host, colorChannel, alphaChannel, width, PIXELS_BGRA8, 0, nullptr};
    if (!rowBytesFor(width, height, 4, &rows.rowBytes)) return -1;
    return resultOf(tvx::encodePng(path, width, height, {fillFromHost, &rows}));
}

int writeHostImageBmp(const char* path, HostImageSource* host, int colorChannel) {
    const int width = host->getWidth();
    const int height = host->getHeight();
    HostRows rows{host, colorChannel, -1, width, PIXELS_BGR8, 0, nullptr};
    if (!rowBytesFor(width, height, 3, &rows.rowBytes)) return -1;
    return resultOf(tvx::encodeBmp(path, width, height, {fillFromHost, &rows}));
}

int writeHostImageTga(const char* path, HostImageSource* host, int colorChannel, int alphaChannel) {
    const int width = host->getWidth();
    const int height = host->getHeight();
    HostRows rows{host, colorChannel, alphaChannel, width, PIXELS_BGRA8, 0, nullptr};
    if (!rowBytesFor(width, height, 4, &rows.rowBytes)) return -1;
    return tgaResultOf(tvx::encodeTga(path, width, height, 32, 4, {fillFromHost, &rows}));
}

int writeHostImageJpeg(const char* path, HostImageSource* host, int colorChannel) {
    const int width = host->getWidth();
    const int height = host->getHeight();
    HostRows rows{host, colorChannel, -1, width, PIXELS_BGR8, 0, nullptr};
    if (!rowBytesFor(width, height, 3, &rows.rowBytes)) return -1;
    tvx::MallocPtr<uint8_t> hostRow = tvx::allocateRow(rows.rowBytes);
    if (!hostRow) return -1;
    rows.hostRow = hostRow.get();
    return resultOf(tvx::encodeJpeg(path, width, height, {fillRgbFromHost, &rows}));
}

int writeHostImageHdr(const char* path, HostImageSource* host, int colorChannel) {
    const int width = host->getWidth();
    const int height = host->getHeight();
    HostRows rows{host, colorChannel, -1, width, PIXELS_RGB_FLOAT, 0, nullptr};
    if (!rowBytesFor(width, height, 3 * int(sizeof(float)), &rows.rowBytes)) return 0;
    RadianceHeaderInfo header{};
    header.flags = HAS_PROGRAM_NAME | HAS_GAMMA | HAS_EXPOSURE;
    std::strcpy(header.programName, "RGBE");
    header.gamma = 1.0f;
    header.exposure = 1.0f;
    const tvx::EncodeResult encoded =
        tvx::encodeRadiance(path, width, height, &header, tvx::RadianceRows::Flat, {fillFromHost, &rows});
    // A refused row ends the file early but still counts as written.
    const bool written = encoded.status == tvx::Status::Ok || encoded.status == tvx::Status::SourceGaveUp;
    return written && !encoded.closeFailed ? 1 : 0;
}

int writeHostImage(const char* path, HostImageSource* host, int colorChannel, int alphaChannel,
                   int writerType) {
    if (!path || !host) return 0;
    if (writerType == HOST_WRITER_BY_EXTENSION) writerType = writerTypeForName(path);
    switch (writerType) {
        case HOST_WRITER_PNG:
            return writeHostImagePng(path, host, colorChannel, alphaChannel);
        case HOST_WRITER_BMP:
            return writeHostImageBmp(path, host, colorChannel);
        case HOST_WRITER_TGA:
            return writeHostImageTga(path, host, colorChannel, alphaChannel);
        case HOST_WRITER_JPEG:
            return writeHostImageJpeg(path, host, colorChannel);
        case HOST_WRITER_HDR:
            return writeHostImageHdr(path, host, colorChannel);
        default:
            return 0;
    }
}
