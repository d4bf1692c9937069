// What the format encoders share: the rows they are fed, what a writer that takes a file name
// reports, rows taken from an image held in memory, and the writer of uncompressed files (a
// header, then the rows). Every encoder writes to a ByteSink (image/sink.h) and reports a Status;
// the sink keeps the system's reason for a failed write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/sink.h"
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

// What a writer that takes a file name did: the encoder's cause, and whether closing the file
// failed (it was made, but bytes may be missing); the system's reason for the file's failure is
// in error (0: none, as for a refusal or a source that gave up).
struct FileResult {
    Status status = Status::Ok;
    bool closeFailed = false;
    int error = 0;
    // Every row is in the file and the file is closed.
    bool written() const { return status == Status::Ok && !closeFailed; }
};

// Runs encode(ByteSink&), an encoder with its arguments bound, into a new file at path, then
// closes the file: what every writer that takes a name is, after its own refusals. The file is
// made when the encoder begins to write, so one refused before that leaves no file.
template <class Encode>
FileResult encodeFile(const char* path, Encode&& encode) {
    FileSink file(path);
    FileResult result;
    result.status = encode(static_cast<ByteSink&>(file));
    result.closeFailed = !file.close();
    result.error = file.error();
    return result;
}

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
// row, begins the sink, writes the header and the rows. A failed write ends the rows: Ok,
// NoMemory (before the sink began), CannotCreate, WriteFailed or SourceGaveUp.
Status writeRawImage(ByteSink& sink, const RawLayout& layout, RowSource rows);

// The cause an encoder gives when its sink failed: CannotCreate when the destination could not
// be made, else WriteFailed.
inline Status sinkFailure(const ByteSink& sink) {
    return sink.createFailed() ? Status::CannotCreate : Status::WriteFailed;
}

}  // namespace tvx
