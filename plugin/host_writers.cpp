// Host image writers: one channel of a HostImageSource to one file, one row at a time.
//
// Each writer asks the host for width and height once, asks for whole rows (x 0..width, flag and
// extra 0, trailing arguments 1, 0, 0) in the pixel format its format's encoder takes rows in
// (the format table's encoder and row layout; Radiance: the same encoder with the plugin's own
// header) and hands them to that encoder, the one the library's writer uses too, writing into a
// file sink at the path:
//   PNG   8-bit RGBA; host BGRA rows top row first, libpng's BGR transformation makes them RGBA.
//   BMP   24 bits; host BGR rows bottom row first, each padded with zero bytes to a multiple of 4.
//   TGA   type 2, 32 bits, descriptor 0x28 (alpha bits, top row first); host BGRA rows top row
//         first, unchanged.
//   JPEG  quality 85 with baseline tables; host BGR rows reversed into RGB, top row first.
//   HDR   Radiance header (#?RGBE, GAMMA=1, EXPOSURE=1), flat RGBE pixels, top row first; host
//         float RGB rows.
// Alpha is asked for only where the rows hold it. The host's rows go straight into the encoder's
// row buffer (RGB rows: through one of their own, reversed from the host's BGR). The
// row buffers are allocated before the file is created (the sink makes it when the encoder
// begins), so an image whose rows cannot be held leaves no file behind. Every write and the close
// are checked: a file that did not reach the disk is never reported as written. The encoders'
// causes and the close become each writer's own results here, and nowhere else.

#include "plugin/host_writers.h"

#include <cstring>
#include <iterator>
#include <limits>

#include "formats/radiance.h"
#include "image/encode.h"
#include "image/image.h"
#include "image/util.h"

namespace tvx::plugin {

namespace {

// Checks that the host's size can be written and gives the bytes of one row, which travel to
// the host as a 32-bit stride.
bool rowBytesFor(int width, int height, int bytesPerPixel, size_t* rowBytes) {
    size_t bytes;
    if (height < 0 || !imageBytes(width, 1, bytesPerPixel, &bytes)) return false;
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
    uint8_t* hostRow;  // RGB rows: the host's row before it is reversed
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

// The host's pixel format for an encoder's rows, and its bytes per pixel (0: the host has no pixel
// format for such rows). Every layout is named, so that a new one cannot pass for another.
struct HostPixels {
    int32_t format;
    int bytesPerPixel;
    bool alpha;  // the rows hold alpha: the caller's alpha channel is passed on
};
HostPixels hostPixelsFor(RowLayout layout) {
    switch (layout) {
        case RowLayout::Bgra8:
            return {PIXELS_BGRA8, 4, true};
        case RowLayout::Bgr8:
        case RowLayout::Rgb8:
            return {PIXELS_BGR8, 3, false};
        case RowLayout::RgbFloat:
            return {PIXELS_RGB_FLOAT, 3 * int(sizeof(float)), false};
        case RowLayout::RgbaFloat:
        case RowLayout::Rgba16:
            break;
    }
    return {0, 0, false};
}

// Feeds the host's rows of one channel to an encoder that takes rows laid out as `layout`.
Status encodeFromHost(ByteSink& sink, HostImageSource* host, int colorChannel, int alphaChannel,
                      RowLayout layout, RowEncoder encode) {
    const int width = host->getWidth();
    const int height = host->getHeight();
    const HostPixels pixels = hostPixelsFor(layout);
    if (pixels.bytesPerPixel == 0) return Status::Unsupported;
    HostRows rows{host, colorChannel, pixels.alpha ? alphaChannel : -1, width, pixels.format, 0, nullptr};
    if (!rowBytesFor(width, height, pixels.bytesPerPixel, &rows.rowBytes)) return Status::SizeRefused;
    if (layout != RowLayout::Rgb8) return encode(sink, width, height, {fillFromHost, &rows});
    MallocPtr<uint8_t> hostRow = allocateRow(rows.rowBytes);
    if (!hostRow) return Status::NoMemory;
    rows.hostRow = hostRow.get();
    return encode(sink, width, height, {fillRgbFromHost, &rows});
}

// The host's rows into a new file at path (made when the encoder begins) through the encoder.
FileResult writeFromHost(const char* path, HostImageSource* host, int colorChannel, int alphaChannel,
                         RowLayout layout, RowEncoder encode) {
    return encodeFile(path, [&](ByteSink& sink) {
        return encodeFromHost(sink, host, colorChannel, alphaChannel, layout, encode);
    });
}

// The same through the format table's encoder of that format.
FileResult writeFromHost(const char* path, HostImageSource* host, int colorChannel, int alphaChannel,
                         FormatId id) {
    const FormatRow& format = *formatWithId(int32_t(id));
    return writeFromHost(path, host, colorChannel, alphaChannel, format.encoderRows, format.encode);
}

// The plugin's Radiance file: "#?RGBE", GAMMA=1 and EXPOSURE=1, flat scanlines.
Status encodeHostRadiance(ByteSink& sink, int32_t width, int32_t height, RowSource rows) {
    RadianceHeaderInfo header{};
    header.flags = HAS_PROGRAM_NAME | HAS_GAMMA | HAS_EXPOSURE;
    std::strcpy(header.programName, "RGBE");
    header.gamma = 1.0f;
    header.exposure = 1.0f;
    return encodeRadiance(sink, width, height, &header, RadianceRows::Flat, rows);
}

// The PNG, BMP and JPEG writers' results: 1 written, 0 the host refused a row (and the file was
// closed), -1 anything else.
int hostResult(const FileResult& encoded) {
    if (encoded.written()) return 1;
    if (encoded.status == Status::SourceGaveUp && !encoded.closeFailed) return 0;
    return -1;
}

// The TGA writer's: 0 is "not written in full", -1 also a refused row.
int tgaHostResult(const FileResult& encoded) {
    switch (encoded.status) {
        case Status::Ok:
            return encoded.closeFailed ? 0 : 1;
        case Status::WriteFailed:
            return 0;
        default:
            return -1;
    }
}

// The Radiance writer's: a refused row ends the file early but still counts as written.
int radianceHostResult(const FileResult& encoded) {
    const bool written = encoded.status == Status::Ok || encoded.status == Status::SourceGaveUp;
    return written && !encoded.closeFailed ? 1 : 0;
}

// The writers without alpha, in the table's shape.
int writeBmpAnyAlpha(const char* path, HostImageSource* host, int colorChannel, int) {
    return writeHostImageBmp(path, host, colorChannel);
}
int writeJpegAnyAlpha(const char* path, HostImageSource* host, int colorChannel, int) {
    return writeHostImageJpeg(path, host, colorChannel);
}
int writeHdrAnyAlpha(const char* path, HostImageSource* host, int colorChannel, int) {
    return writeHostImageHdr(path, host, colorChannel);
}

// In the order of the writer types hosts know them by, which the plugin's interface fixes; a format
// added later takes the next type, whatever its FormatId.
constexpr HostFormat kHostFormats[] = {
    {FormatId::Png, writeHostImagePng},     {FormatId::Bmp, writeBmpAnyAlpha},
    {FormatId::Tga, writeHostImageTga},     {FormatId::Jpeg, writeJpegAnyAlpha},
    {FormatId::Radiance, writeHdrAnyAlpha},
};

// The writer type a host names a format by: its place in kHostFormats, -1 for none.
int writerTypeOf(FormatId id) {
    for (size_t i = 0; i < std::size(kHostFormats); ++i)
        if (kHostFormats[i].format == id) return int(i);
    return -1;
}

}  // namespace

std::span<const HostFormat> hostFormats() {
    return kHostFormats;
}

int writeHostImagePng(const char* path, HostImageSource* host, int colorChannel, int alphaChannel) {
    return hostResult(writeFromHost(path, host, colorChannel, alphaChannel, FormatId::Png));
}

int writeHostImageBmp(const char* path, HostImageSource* host, int colorChannel) {
    return hostResult(writeFromHost(path, host, colorChannel, -1, FormatId::Bmp));
}

int writeHostImageTga(const char* path, HostImageSource* host, int colorChannel, int alphaChannel) {
    return tgaHostResult(writeFromHost(path, host, colorChannel, alphaChannel, FormatId::Tga));
}

int writeHostImageJpeg(const char* path, HostImageSource* host, int colorChannel) {
    return hostResult(writeFromHost(path, host, colorChannel, -1, FormatId::Jpeg));
}

int writeHostImageHdr(const char* path, HostImageSource* host, int colorChannel) {
    return radianceHostResult(
        writeFromHost(path, host, colorChannel, -1, RowLayout::RgbFloat, encodeHostRadiance));
}

int writeHostImage(const char* path, HostImageSource* host, int colorChannel, int alphaChannel,
                   int writerType) {
    if (!path || !host) return 0;
    if (writerType == kWriterByName) {
        const FormatRow* format = formatForName(path);
        writerType = format ? writerTypeOf(format->id) : -1;
    }
    if (writerType < 0 || size_t(writerType) >= std::size(kHostFormats)) return 0;
    return kHostFormats[writerType].write(path, host, colorChannel, alphaChannel);
}

}  // namespace tvx::plugin
