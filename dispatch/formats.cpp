#include "dispatch/formats.h"

#include <strings.h>

#include <cstring>
#include <iterator>

#include "formats/bmp.h"
#include "formats/exr.h"
#include "formats/jpeg.h"
#include "formats/png.h"
#include "formats/radiance.h"
#include "formats/tga.h"
#include "formats/tiff.h"

namespace tvx {

namespace {

// Adapters where a unit's function takes fewer arguments than the table's signature, or its own
// options.

int readBmpFloatAnyReason(const char* path, float** pixelsOut, ImageInfo* info, int*) {
    return readBmpFloat(path, pixelsOut, info);
}
int readBmpPackedAnyReason(const char* path, uint32_t** pixelsOut, ImageInfo* info, int*) {
    return readBmpPacked(path, pixelsOut, info);
}
int readHdrFloatAnyReason(const char* path, float** pixelsOut, ImageInfo* info, int*) {
    return readHdrFloat(path, pixelsOut, info);
}
int readPngCompactAnyLayer(FILE* file, const char*, CompactImage* image, ImageInfo* info, int* reason,
                           PixelPool* pool, MessageSink* sink, const ReadOptions&) {
    return readPngCompact(file, image, info, reason, pool, sink);
}
int readJpegCompactAnyLayer(FILE* file, const char*, CompactImage* image, ImageInfo* info, int* reason,
                            PixelPool* pool, MessageSink* sink, const ReadOptions&) {
    return readJpegCompact(file, image, info, reason, pool, sink);
}
int readHdrCompactAnyReason(FILE* file, const char*, CompactImage* image, ImageInfo* info, int*,
                            PixelPool* pool, MessageSink* sink, const ReadOptions&) {
    return readHdrCompact(file, image, info, pool, sink);
}
int readExrCompactOfLayer(FILE* file, const char* name, CompactImage* image, ImageInfo* info, int* reason,
                          PixelPool* pool, MessageSink* sink, const ReadOptions& options) {
    ExrReadOptions exr;
    exr.layer = options.layer;
    return readExrCompact(file, name, image, info, reason, pool, sink, exr);
}
// BMP and TGA have no compact form: their float image is handed on as it is (from malloc).
int handOnFloats(int result, float* pixels, const ImageInfo* info, CompactImage* image) {
    if (result == IMAGE_OK && pixels)
        *image = CompactImage{CompactLayout::Float, info->width, info->height, pixels};
    return result;
}
int readBmpCompactFloat(FILE* file, const char*, CompactImage* image, ImageInfo* info, int*, PixelPool*,
                        MessageSink* sink, const ReadOptions&) {
    float* pixels = nullptr;
    const int result = readBmpFloat(file, &pixels, info, sink);
    return handOnFloats(result, pixels, info, image);
}
int readTgaCompactFloat(FILE* file, const char*, CompactImage* image, ImageInfo* info, int* reason,
                        PixelPool*, MessageSink* sink, const ReadOptions&) {
    float* pixels = nullptr;
    const int result = readTgaFloat(file, &pixels, info, reason, sink);
    return handOnFloats(result, pixels, info, image);
}
int readTiffCompactAnyLayer(FILE* file, const char* name, CompactImage* image, ImageInfo* info, int* reason,
                            PixelPool* pool, MessageSink* sink, const ReadOptions&) {
    return readTiffCompact(file, name, image, info, reason, pool, sink);
}
Status writeTgaWords(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels) {
    return writeTgaPacked(sink, info, pixels);
}
// The TGA the plugin writes and packed words fill: 32 bits, 4 bytes a pixel.
Status encodeTga32(ByteSink& sink, int32_t width, int32_t height, RowSource rows) {
    return encodeTga(sink, width, height, 32, 4, rows);
}

// In FormatId order. Which extension a name has is decided by its last characters alone, and no
// ending is the end of another, so no two rows can both match and the order decides nothing else.
constexpr FormatRow kFormats[] = {
    {FormatId::Png, ".png", "Portable Network Graphics (*.png)", nullptr, readPngFloat, readPngPacked,
     readPngCompactAnyLayer, writePngPacked, writePngPackedThreaded, writePngRgba16, nullptr, encodePng,
     RowLayout::Bgra8, int32_t(kPngMaxSide)},
    {FormatId::Bmp, ".bmp", "Windows bitmap (*.bmp)", nullptr, readBmpFloatAnyReason, readBmpPackedAnyReason,
     readBmpCompactFloat, writeBmpPacked, nullptr, nullptr, nullptr, encodeBmp, RowLayout::Bgr8, 0},
    {FormatId::Tga, ".tga", "Targa image file (*.tga)", nullptr, ::readTgaFloat, readTgaPacked,
     readTgaCompactFloat, writeTgaWords, nullptr, nullptr, nullptr, encodeTga32, RowLayout::Bgra8,
     kTgaMaxSide},
    {FormatId::Jpeg, ".jpg", "JPEG image file (*.jpg)", ".jpeg", readJpegFloat, readJpegPacked,
     readJpegCompactAnyLayer, writeJpegPacked, nullptr, nullptr, nullptr, encodeJpeg, RowLayout::Rgb8,
     kJpegMaxSide},
    {FormatId::Radiance, ".hdr", "Radiance High-Dynamic Range image (*.hdr)", nullptr, readHdrFloatAnyReason,
     nullptr, readHdrCompactAnyReason, nullptr, nullptr, nullptr, writeHdrFloatWeighted, encodeHdr,
     RowLayout::RgbFloat, 0},
    // No packed reader: a packed load of an .exr name has always been refused (loadPackedImage).
    {FormatId::OpenExr, ".exr", "OpenEXR image (*.exr)", nullptr, readExrFloat, nullptr,
     readExrCompactOfLayer, nullptr, nullptr, nullptr, writeExrFloat, encodeExrUnweighted,
     RowLayout::RgbaFloat, 0},
    // No packed reader, as for OpenEXR: samples of 16 bits and more, floats among them.
    {FormatId::Tiff, ".tif", "Tagged Image File Format (*.tif)", nullptr, readTiffFloat, nullptr,
     readTiffCompactAnyLayer, writeTiffPacked, nullptr, writeTiffRgba16, nullptr, encodeTiff,
     RowLayout::Bgra8, 0, ".tiff"},
};

constexpr bool inIdOrder() {
    for (size_t i = 0; i < std::size(kFormats); ++i)
        if (int32_t(kFormats[i].id) != int32_t(i)) return false;
    return true;
}
static_assert(inIdOrder(), "a row's place in the table is its FormatId");

}  // namespace

std::span<const FormatRow> formatTable() {
    return kFormats;
}

const FormatRow* formatForName(const char* path) {
    for (const FormatRow& row : kFormats)
        if (matchesExtension(path, row.extension) ||
            (row.alsoExtension && matchesExtension(path, row.alsoExtension)))
            return &row;
    return nullptr;
}

const FormatRow* formatWithId(int32_t id) {
    if (id < 0 || size_t(id) >= std::size(kFormats)) return nullptr;
    return &kFormats[id];
}

}  // namespace tvx

bool matchesExtension(const char* path, const char* extension) {
    const size_t length = std::strlen(path), ending = std::strlen(extension);
    if (length < ending) return false;
    return strcasecmp(path + length - ending, extension) == 0;
}
