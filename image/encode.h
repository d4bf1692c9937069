// What the format encoders share: the rows they are fed, what they report, rows taken from an
// image held in memory, and the writer of uncompressed files (a header, then the rows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/status.h"
#include "image/util.h"

namespace tvx {

// The rows of an image being encoded, handed over one at a time in the order the format stores
// them: fill(context, y, row) writes image row y (0 is the top row) into row in the layout the
// encoder names, and returns false to give the image up.
struct RowSource {
    bool (*fill)(void* context, int32_t y, uint8_t* row);
    void* context;
};

// How the rows an encoder asks for lie: the samples of each pixel, in order.
enum class RowLayout {
    Bgra8,      // 4 bytes a pixel: blue, green, red, alpha (as packed words lie in memory)
    Bgr8,       // 3 bytes: blue, green, red
    Rgb8,       // 3 bytes: red, green, blue
    RgbFloat,   // 3 floats: red, green, blue
    RgbaFloat,  // 4 floats: red, green, blue, alpha
    Rgba16,     // 4 16-bit samples, native byte order: red, green, blue, alpha
};

// What an encoder did. Each writer turns it into its own results.
struct EncodeResult {
    // Ok; or SizeRefused, NoMemory (no file was created), CannotCreate, CodecFailed, WriteFailed,
    // SourceGaveUp.
    Status status = Status::Ok;
    bool closeFailed = false;  // the file was created but its close failed: bytes may be missing
    // Every row is in the file and the file is closed.
    bool written() const { return status == Status::Ok && !closeFailed; }
};

// Rows of an image held whole in memory, top row first, rowBytes apart.
struct MemoryRows {
    const void* pixels;
    size_t rowBytes;
};
// RowSource fills over MemoryRows: the row as it is; or its packed words as three bytes each,
// blue, green, red or red, green, blue, alpha dropped.
bool copyMemoryRow(void* context, int32_t y, uint8_t* row);
bool packedRowToBgr(void* context, int32_t y, uint8_t* row);
bool packedRowToRgb(void* context, int32_t y, uint8_t* row);

// A zeroed row buffer of rowBytes (at least one byte), or null.
MallocPtr<uint8_t> allocateRow(size_t rowBytes);
// The zeroed row buffer of an image whose rows are width x bytesPerPixel bytes: Ok, SizeRefused
// (a negative size, or a row over the pixel cap) or NoMemory.
Status allocateRowFor(int32_t width, int32_t height, int bytesPerPixel, MallocPtr<uint8_t>* row);

// How an uncompressed file lies: the header, then every row, each pixelBytes from the source
// followed by zero bytes up to rowBytes.
struct RawLayout {
    const uint8_t* header;
    size_t headerBytes;
    int32_t height;
    bool bottomRowFirst;
    size_t pixelBytes;
    size_t rowBytes;
};

// The rest of an uncompressed format's encoder once it has settled the layout: allocates the
// row, creates the file, writes the header and the rows, closes the file. A failed write ends
// the rows.
EncodeResult writeRawImage(const char* path, const RawLayout& layout, RowSource rows);

}  // namespace tvx
