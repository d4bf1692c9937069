/*
 * Binds the readers, writers and row encoder of each image format to one constexpr table, whose
 * rows callers fetch by file name, by id or as a whole span. The adapters ahead of the table fit
 * functions to its signatures by dropping arguments, fixing options or wrapping a plain float
 * buffer as a CompactImage. A null function pointer in a row means the format lacks that
 * operation, so a caller has to test the pointer before calling through it. The table is the only
 * state here and never changes, so row pointers stay valid while the program runs.
 */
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
    // The reason is dropped unset, so after a failure the caller finds what it stored there
    // beforehand: REASON_PRESET when the call came through loadFloatImage.
    return readBmpFloat(path, pixelsOut, info);
}
int readBmpPackedAnyReason(const char* path, uint32_t** pixelsOut, ImageInfo* info, int*) {
    // A failed packed read can still leave a buffer in *pixelsOut, since the BMP decoder hands it
    // out before reading the rows; the caller must free it whatever the result.
    return readBmpPacked(path, pixelsOut, info);
}
int readHdrFloatAnyReason(const char* path, float** pixelsOut, ImageInfo* info, int*) {
    return readHdrFloat(path, pixelsOut, info);
}
int readPngCompactAnyLayer(FILE* file, const char*, CompactImage* image, ImageInfo* info, int* reason,
                           PixelPool* pool, MessageSink* sink, const ReadOptions&) {
    // The options stop here, so a layer named in them has no effect on a PNG and raises no error
    // in this adapter.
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
    // Only the layer is carried over and the other EXR options keep their defaults, so a new
    // ReadOptions field reaches the EXR reader only if it is copied here.
    exr.layer = options.layer;
    return readExrCompact(file, name, image, info, reason, pool, sink, exr);
}
// BMP and TGA have no compact form: their float image is handed on as it is (from malloc).
int handOnFloats(int result, float* pixels, const ImageInfo* info, CompactImage* image) {
    // A failed read must leave *image untouched, as loadCompactImage promises. On success the
    // image takes over the buffer, and its size comes from info, which the reader must have filled
    // by now.
    if (result == IMAGE_OK && pixels)
        *image = CompactImage{CompactLayout::Float, info->width, info->height, pixels};
    return result;
}
int readBmpCompactFloat(FILE* file, const char*, CompactImage* image, ImageInfo* info, int*, PixelPool*,
                        MessageSink* sink, const ReadOptions&) {
    // The BMP decoder sets this pointer only on success, so it must start as null for the test in
    // handOnFloats to mean anything after a failure.
    float* pixels = nullptr;
    const int result = readBmpFloat(file, &pixels, info, sink);
    return handOnFloats(result, pixels, info, image);
}
int readTgaCompactFloat(FILE* file, const char*, CompactImage* image, ImageInfo* info, int* reason,
                        PixelPool*, MessageSink* sink, const ReadOptions&) {
    float* pixels = nullptr;
    // Unlike the BMP adapter, this one passes the reason on, so the TGA reader can report its own
    // cause.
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
    // The fixed 32 bits and 4 bytes must stay in step with encoderRows in the TGA row: Bgra8 tells
    // callers to supply four bytes a pixel.
    return encodeTga(sink, width, height, 32, 4, rows);
}

// In FormatId order. Which extension a name has is decided by its last characters alone, and no
// ending is the end of another, so no two rows can both match and the order decides nothing else.
constexpr FormatRow kFormats[] = {
    {.id = FormatId::Png,
     .extension = ".png",
     .description = "Portable Network Graphics (*.png)",
     .readFloat = readPngFloat,
     .readPacked = readPngPacked,
     .readCompact = readPngCompactAnyLayer,
     .writePacked = writePngPacked,
     .writePackedThreaded = writePngPackedThreaded,
     .writeRgba16 = writePngRgba16,
     .encode = encodePng,
     .encoderRows = RowLayout::Bgra8,
     .maxSide = int32_t(kPngMaxSide)},
    {.id = FormatId::Bmp,
     .extension = ".bmp",
     .description = "Windows bitmap (*.bmp)",
     .readFloat = readBmpFloatAnyReason,
     .readPacked = readBmpPackedAnyReason,
     .readCompact = readBmpCompactFloat,
     .writePacked = writeBmpPacked,
     .encode = encodeBmp,
     .encoderRows = RowLayout::Bgr8},
    {.id = FormatId::Tga,
     .extension = ".tga",
     .description = "Targa image file (*.tga)",
     .readFloat = ::readTgaFloat,
     .readPacked = readTgaPacked,
     .readCompact = readTgaCompactFloat,
     .writePacked = writeTgaWords,
     .encode = encodeTga32,
     .encoderRows = RowLayout::Bgra8,
     .maxSide = kTgaMaxSide},
    {.id = FormatId::Jpeg,
     .extension = ".jpg",
     .description = "JPEG image file (*.jpg)",
     .misnomer = ".jpeg",
     .readFloat = readJpegFloat,
     .readPacked = readJpegPacked,
     .readCompact = readJpegCompactAnyLayer,
     .writePacked = writeJpegPacked,
     .encode = encodeJpeg,
     .encoderRows = RowLayout::Rgb8,
     .maxSide = kJpegMaxSide},
    {.id = FormatId::Radiance,
     .extension = ".hdr",
     .description = "Radiance High-Dynamic Range image (*.hdr)",
     .readFloat = readHdrFloatAnyReason,
     .readCompact = readHdrCompactAnyReason,
     .writeFloat = writeHdrFloatWeighted,
     .encode = encodeHdr,
     .encoderRows = RowLayout::RgbFloat},
    // No packed reader: a packed load of an .exr name has always been refused (loadPackedImage).
    {.id = FormatId::OpenExr,
     .extension = ".exr",
     .description = "OpenEXR image (*.exr)",
     .readFloat = readExrFloat,
     .readCompact = readExrCompactOfLayer,
     .writeFloat = writeExrFloat,
     .encode = encodeExrUnweighted,
     .encoderRows = RowLayout::RgbaFloat},
    // No packed reader, as for OpenEXR: samples of 16 bits and more, floats among them.
    {.id = FormatId::Tiff,
     .extension = ".tif",
     .description = "Tagged Image File Format (*.tif)",
     .readFloat = readTiffFloat,
     .readCompact = readTiffCompactAnyLayer,
     .writePacked = writeTiffPacked,
     .writeRgba16 = writeTiffRgba16,
     .encode = encodeTiff,
     .encoderRows = RowLayout::Bgra8,
     .alsoExtension = ".tiff"},
};

// Evaluated while compiling, because formatWithId uses an id directly as an index. With the Tga
// and Jpeg rows swapped, for example, place 2 would hold id 3 and the build would stop. A format
// missing from the end of the table is not noticed here; formatWithId then gives null for it.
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

// Tries both endings of each row: "scan.tiff" fails against ".tif", because its last four
// characters are "tiff", and then matches ".tiff". The misnomer is not consulted, so "photo.jpeg"
// gives null. The path must not be null.
const FormatRow* formatForName(const char* path) {
    for (const FormatRow& row : kFormats)
        if (matchesExtension(path, row.extension) ||
            (row.alsoExtension && matchesExtension(path, row.alsoExtension)))
            return &row;
    return nullptr;
}

const FormatRow* formatWithId(int32_t id) {
    // The table's length sets the range: with seven rows, ids 0 to 6 give a row, while -1 and 7
    // give null.
    if (id < 0 || size_t(id) >= std::size(kFormats)) return nullptr;
    return &kFormats[id];
}

}  // namespace tvx

bool matchesExtension(const char* path, const char* extension) {
    const size_t length = std::strlen(path), ending = std::strlen(extension);
    // Without this test a short path would make the comparison below start before the beginning of
    // the string.
    if (length < ending) return false;
    // Compares the tail only: for "scan.TIFF" and ".tiff" the lengths are 9 and 5, so it starts at
    // offset 4 and finds a match. Dots earlier in the path play no part.
    return strcasecmp(path + length - ending, extension) == 0;
}
