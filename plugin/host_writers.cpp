// Host image writers: one channel of a HostImageSource to one file, one row at a time.
//
// Each writer asks the host for width and height once, holds one row buffer (JPEG two), asks
// for whole rows (x 0..width, flag and extra 0, trailing arguments 1, 0, 0) and writes them in
// its format's layout:
//   PNG   libpng, 8-bit RGBA; host BGRA rows top row first, png_set_bgr turns them into RGBA.
//   BMP   14-byte file header + 40-byte info header, 24 bits; host BGR rows bottom row first,
//         each padded with zero bytes to a multiple of 4.
//   TGA   18-byte header (type 2, 32 bits, descriptor 0x28: alpha bits, top row first); host
//         BGRA rows top row first, unchanged.
//   JPEG  libjpeg, quality 85 with baseline tables; host BGR rows reversed into RGB, top first.
//   HDR   Radiance header (#?RGBE, GAMMA=1, EXPOSURE=1), flat RGBE pixels, top row first.
// The row buffers are allocated before the file is created, so an image whose rows cannot be
// held leaves no file behind. Every write and the close are checked: a file that did not reach
// the disk is never reported as written.

#include "plugin/host_writers.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#include "formats/jpeg.h"
#include "formats/radiance.h"
#include "image/image.h"
#include "image/util.h"

namespace {

constexpr size_t kBmpHeaderSize = 54;
constexpr size_t kTgaHeaderSize = 18;
constexpr int kTgaMaxDimension = 0xFFFF;  // width and height are 16-bit fields
constexpr int kJpegQuality = 85;

// Largest float that RGBE holds: its exponent byte is e + 128 with v = m * 2^e, m in [0.5, 1),
// so anything from 2^127 on would wrap to exponent byte 0 (black).
constexpr float kLargestRgbeComponent = 0x1.fffffep126f;

void putLe16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}

// Checks that the host's size can be written and gives the bytes of one row, which travel to
// the host as a 32-bit stride.
bool rowBytesFor(int width, int height, int bytesPerPixel, size_t* rowBytes) {
    size_t bytes;
    if (height < 0 || !tvx::imageBytes(width, 1, bytesPerPixel, &bytes)) return false;
    if (bytes > size_t(std::numeric_limits<int32_t>::max())) return false;
    *rowBytes = bytes;
    return true;
}

// Zeroed, so that padding and rows of width 0 need no special case.
uint8_t* allocateRow(size_t bytes) {
    return static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1));
}

int requestRow(HostImageSource* host, int colorChannel, int alphaChannel, int row, int width, int pixelFormat,
               size_t rowBytes, void* buffer) {
    const PixelRegion region = initPixelRegion(0, row, width, row + 1);
    return host->getPixels(colorChannel, alphaChannel, &region, pixelFormat, int32_t(rowBytes), buffer, 1, 0,
                           0);
}

// Closes the file; false when the close or a buffered write before it failed.
bool closeFile(tvx::FilePtr& file) {
    return std::fclose(file.release()) == 0;
}

// libpng leaves through longjmp on an error, so only trivially destructible locals live here.
int encodePngRows(png_structp png, png_infop info, FILE* file, HostImageSource* host, int colorChannel,
                  int alphaChannel, int width, int height, uint8_t* row, size_t rowBytes) {
    if (setjmp(png_jmpbuf(png))) return -1;
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_bgr(png);
    png_write_info(png, info);
    int result = 1;
    for (int y = 0; y < height; ++y) {
        if (!requestRow(host, colorChannel, alphaChannel, y, width, PIXELS_BGRA8, rowBytes, row)) {
            result = 0;
            break;
        }
        png_write_row(png, row);
    }
    // After a refused row libpng still ends the stream; it reports an error (and we return -1)
    // when no compressed data had been written yet.
    png_write_end(png, info);
    return result;
}

// libjpeg leaves through longjmp on an error, so only trivially destructible locals live here.
int encodeJpegRows(const char* path, HostImageSource* host, int colorChannel, int width, int height,
                   uint8_t* hostRow, uint8_t* rgbRow, size_t rowBytes) {
    JpegErrorTrap trap;
    jpeg_compress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);  // so the error path may destroy a half-created object
    FILE* volatile file = nullptr;
    cinfo.err = initJpegErrorTrap(&trap);
    if (setjmp(trap.jump)) {
        jpeg_destroy_compress(&cinfo);
        if (file) std::fclose(file);
        return -1;
    }
    jpeg_create_compress(&cinfo);
    file = std::fopen(path, "wb");
    if (!file) {
        jpeg_destroy_compress(&cinfo);
        return -1;
    }
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    int result = 1;
    while (cinfo.next_scanline < cinfo.image_height) {
        if (!requestRow(host, colorChannel, -1, int(cinfo.next_scanline), width, PIXELS_BGR8, rowBytes,
                        hostRow)) {
            result = 0;
            break;
        }
        for (size_t i = 0; i < rowBytes; i += 3) {
            rgbRow[i] = hostRow[i + 2];
            rgbRow[i + 1] = hostRow[i + 1];
            rgbRow[i + 2] = hostRow[i];
        }
        JSAMPROW rows[1] = {rgbRow};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    // jpeg_finish_compress on fewer scanlines than the height is an error, so a refused row
    // abandons the stream; the file keeps what libjpeg had flushed so far.
    if (result == 1)
        jpeg_finish_compress(&cinfo);
    else
        jpeg_abort_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    FILE* written = file;
    file = nullptr;
    if (std::fclose(written) != 0) result = -1;
    return result;
}

// Radiance cannot hold negative or not-a-number components (the codec would turn them into a
// wrong bright byte) nor components from 2^127 on (a wrong exponent): those become 0 and the
// largest component RGBE holds.
void clampToRgbeRange(float* rgb, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const float v = rgb[i];
        if (!(v > 0.0f))
            rgb[i] = 0.0f;
        else if (v > kLargestRgbeComponent)
            rgb[i] = kLargestRgbeComponent;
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
    size_t rowBytes;
    if (!rowBytesFor(width, height, 4, &rowBytes)) return -1;
    tvx::MallocPtr<uint8_t> row(allocateRow(rowBytes));
    if (!row) return -1;
    tvx::FilePtr file(std::fopen(path, "wb"));
    if (!file) return -1;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return -1;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return -1;
    }
    int result = encodePngRows(png, info, file.get(), host, colorChannel, alphaChannel, width, height,
                               row.get(), rowBytes);
    png_destroy_write_struct(&png, &info);
    if (!closeFile(file)) result = -1;
    return result;
}

int writeHostImageBmp(const char* path, HostImageSource* host, int colorChannel) {
    const int width = host->getWidth();
    const int height = host->getHeight();
    size_t rowBytes;
    if (!rowBytesFor(width, height, 3, &rowBytes)) return -1;
    const size_t paddedRowBytes = (rowBytes + 3) & ~size_t(3);
    // bfSize is 32 bits; a larger file could not say its own size.
    if (paddedRowBytes != 0 &&
        (uint64_t(std::numeric_limits<uint32_t>::max()) - kBmpHeaderSize) / paddedRowBytes < uint64_t(height))
        return -1;
    tvx::MallocPtr<uint8_t> row(allocateRow(paddedRowBytes));
    if (!row) return -1;
    tvx::FilePtr file(std::fopen(path, "wb"));
    if (!file) return -1;

    uint8_t header[kBmpHeaderSize] = {};
    header[0] = 'B';
    header[1] = 'M';
    putLe32(header + 2, uint32_t(kBmpHeaderSize + paddedRowBytes * size_t(height)));  // bfSize
    putLe32(header + 10, uint32_t(kBmpHeaderSize));                                   // bfOffBits
    putLe32(header + 14, 40);                                                         // biSize
    putLe32(header + 18, uint32_t(width));
    putLe32(header + 22, uint32_t(height));  // positive: bottom row first
    putLe16(header + 26, 1);                 // biPlanes
    putLe16(header + 28, 24);                // biBitCount; compression and the rest stay 0
    int result = std::fwrite(header, 1, sizeof header, file.get()) == sizeof header ? 1 : -1;

    for (int y = height - 1; y >= 0 && result == 1; --y) {
        if (!requestRow(host, colorChannel, -1, y, width, PIXELS_BGR8, rowBytes, row.get())) {
            result = 0;
            break;
        }
        std::memset(row.get() + rowBytes, 0, paddedRowBytes - rowBytes);
        if (std::fwrite(row.get(), 1, paddedRowBytes, file.get()) != paddedRowBytes) result = -1;
    }
    if (!closeFile(file)) result = -1;
    return result;
}

int writeHostImageTga(const char* path, HostImageSource* host, int colorChannel, int alphaChannel) {
    const int width = host->getWidth();
    const int height = host->getHeight();
    size_t rowBytes;
    if (width > kTgaMaxDimension || height > kTgaMaxDimension) return -1;
    if (!rowBytesFor(width, height, 4, &rowBytes)) return -1;
    tvx::MallocPtr<uint8_t> row(allocateRow(rowBytes));
    if (!row) return -1;
    tvx::FilePtr file(std::fopen(path, "wb"));
    if (!file) return -1;

    uint8_t header[kTgaHeaderSize] = {};
    header[2] = 2;  // uncompressed true colour
    putLe16(header + 12, uint32_t(width));
    putLe16(header + 14, uint32_t(height));
    header[16] = 32;    // bits per pixel
    header[17] = 0x28;  // eight alpha bits, top row first
    // 0 is this writer's "not written in full".
    int result = std::fwrite(header, 1, sizeof header, file.get()) == sizeof header ? 1 : 0;

    for (int y = 0; y < height && result == 1; ++y) {
        if (!requestRow(host, colorChannel, alphaChannel, y, width, PIXELS_BGRA8, rowBytes, row.get())) {
            result = -1;
            break;
        }
        if (std::fwrite(row.get(), 4, size_t(width), file.get()) != size_t(width)) result = 0;
    }
    if (!closeFile(file) && result == 1) result = 0;
    return result;
}

int writeHostImageJpeg(const char* path, HostImageSource* host, int colorChannel) {
    const int width = host->getWidth();
    const int height = host->getHeight();
    size_t rowBytes;
    if (!rowBytesFor(width, height, 3, &rowBytes)) return -1;
    tvx::MallocPtr<uint8_t> hostRow(allocateRow(rowBytes));
    tvx::MallocPtr<uint8_t> rgbRow(allocateRow(rowBytes));
    if (!hostRow || !rgbRow) return -1;
    return encodeJpegRows(path, host, colorChannel, width, height, hostRow.get(), rgbRow.get(), rowBytes);
}

int writeHostImageHdr(const char* path, HostImageSource* host, int colorChannel) {
    const int width = host->getWidth();
    const int height = host->getHeight();
    size_t rowBytes;
    if (!rowBytesFor(width, height, 3 * int(sizeof(float)), &rowBytes)) return 0;
    tvx::MallocPtr<float> row(reinterpret_cast<float*>(allocateRow(rowBytes)));
    if (!row) return 0;
    tvx::FilePtr file(std::fopen(path, "wb"));
    if (!file) return 0;

    RadianceHeaderInfo header{};
    header.flags = HAS_PROGRAM_NAME | HAS_GAMMA | HAS_EXPOSURE;
    std::strcpy(header.programName, "RGBE");
    header.gamma = 1.0f;
    header.exposure = 1.0f;
    if (writeRadianceHeader(file.get(), width, height, &header) != 0) return 0;

    // A refused row ends the file early but still counts as written.
    int result = 1;
    for (int y = 0; y < height; ++y) {
        if (!requestRow(host, colorChannel, -1, y, width, PIXELS_RGB_FLOAT, rowBytes, row.get())) break;
        clampToRgbeRange(row.get(), size_t(width) * 3);
        if (writeRadiancePixels(file.get(), row.get(), width) != 0) {
            result = 0;
            break;
        }
    }
    if (!closeFile(file)) result = 0;
    return result;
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
