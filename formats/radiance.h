// Radiance RGBE pictures (.hdr): the codec on a caller's stream (text header, flat or run-length
// encoded scanlines), the .hdr readers, the writer and the row-fed encoder into a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image/encode.h"
#include "image/image.h"
#include "image/pixels.h"
#include "image/util.h"

namespace tvx {
class MessageSink;
}

// Optional header values.
struct RadianceHeaderInfo {
    int32_t flags;         // HAS_PROGRAM_NAME | HAS_GAMMA | HAS_EXPOSURE | HAS_WEIGHT
    char programName[16];  // the word after "#?", at most 15 characters
    float gamma;
    float exposure;
    // How many images the picture averages, from tarvolux's own "TARVOLUX_WEIGHT=" line (other
    // readers pass over it); 0 when the header records none.
    double weight = 0.0;
};

enum : int32_t { HAS_PROGRAM_NAME = 1, HAS_GAMMA = 2, HAS_EXPOSURE = 4, HAS_WEIGHT = 8 };

enum : int {
    RADIANCE_ERR_READ = 0,
    RADIANCE_ERR_WRITE = 1,
    RADIANCE_ERR_FORMAT = 2,
    RADIANCE_ERR_MEMORY = 3
};

// ---- The codec on a caller's stream ----

// Prints the error on standard error; always returns -1.
int reportRadianceError(int kind, const char* text);

// Header and pixels on a caller's stream; each returns 0 or -1 after reporting the error.
int writeRadianceHeader(FILE* stream, int width, int height, const RadianceHeaderInfo* info);
int readRadianceHeader(FILE* stream, int* width, int* height, RadianceHeaderInfo* info);
int writeRadiancePixels(FILE* stream, const float* rgb, int pixelCount);
// Writes height scanlines of width pixels (red, green, blue floats) after the header, each
// run-length encoded when its width is 8..32767, else flat. Components RGBE cannot hold are
// written as 0 (negative, not a number) or as the largest it holds (2^127 and more).
int writeRadiancePixelsRle(FILE* stream, const float* rgb, int width, int height);
int readRadiancePixels(FILE* stream, float* dest, int width, int height, int withAlpha);

// The four RGBE bytes writeRadiancePixels stores for one pixel.
void floatToRgbe(float red, float green, float blue, uint8_t rgbe[4]);
// One RGBE pixel as readRadiancePixels converts it.
void rgbeToFloat(const uint8_t rgbe[4], float rgb[3]);

namespace tvx {

// Largest float RGBE holds: its exponent byte is e + 128 with v = m * 2^e, m in [0.5, 1), so
// anything from 2^127 on would wrap to exponent byte 0 (black).
constexpr float kLargestRgbeComponent = 0x1.fffffep126f;

// A component as RGBE can hold it: negative and not-a-number ones as 0 (floatToRgbe would make
// them a wrong bright byte), the rest at most kLargestRgbeComponent. The run-length writer and
// the encoder store every component through this.
inline float rgbeRange(float v) {
    if (!(v > 0.0f)) return 0.0f;
    return v > kLargestRgbeComponent ? kLargestRgbeComponent : v;
}

}  // namespace tvx

// ---- Readers ----

// Loads a .hdr file as a FloatImage: 0, -1 (cannot open), -2 (bad file, message on stderr),
// -4 (no memory). info, when given, is filled as soon as the header is read, also when a later
// step fails. A size that is not positive, over tvx::kMaxPixels, or more than the file can hold
// is refused with -2 before anything is allocated.
int readHdrFloat(const char* path, float** pixelsOut, ImageInfo* info);
namespace tvx {
// readHdrFloat with the pixels as RgbePlanar rows, taken from the pool when one is given, the
// weight the header records (0: none), and its GAMMA= and EXPOSURE= lines as the image's gamma and
// brightness (1 without). The codec's messages go into the sink when one is given; so does a note
// on a TARVOLUX_WEIGHT line that holds no weight.
int readHdrCompact(const char* path, CompactImage* image, ImageInfo* info, PixelPool* pool = nullptr,
                   MessageSink* sink = nullptr);
// The same over a stream open for reading at the file's start (it is read, not closed); a want of
// memory is noted in the sink.
int readHdrCompact(FILE* file, CompactImage* image, ImageInfo* info, PixelPool* pool, MessageSink* sink);
}  // namespace tvx

// The same decoding over bytes in memory, for fuzzing and benchmarks.

// readRadianceHeader over data[0, size); *headerSize receives the bytes the header took.
int decodeRadianceHeader(const uint8_t* data, size_t size, size_t* headerSize, int* width, int* height,
                         RadianceHeaderInfo* info);
// readHdrFloat on a file holding these bytes: 0, -2 or -4 (never -1).
int decodeHdrFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info);
namespace tvx {
int decodeHdrCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info);
}

// ---- Writer and encoder ----

// Writes the red, green and blue of a FloatImage (alpha dropped) as encodeHdr does: a .hdr file
// that keeps the floats. Only info's width and height are read. 0, or -1 when the size is not
// positive or the file cannot be created or written.
int writeHdrFloat(const char* path, const ImageInfo* info, const float* pixels);

namespace tvx {

// How encodeRadiance writes scanlines: all flat, or run-length encoded where the width allows
// (8 to 32767 pixels; other widths are flat).
enum class RadianceRows { Flat, RunLength };

// The one Radiance encoder, behind writeHdrFloat and the plugin's Radiance writer: the header as
// writeRadianceHeader writes it from `header` (null: "#?RGBE" alone), then the rows, asked for
// top row first, each width x 3 floats red, green, blue; every component is stored as rgbeRange
// brings it within what RGBE holds. A failed write is reported as the codec reports it, on
// standard error, unless the sink's messages go to its caller. A negative size is refused
// (SizeRefused) before the sink begins. Ok, SizeRefused, NoMemory, CannotCreate, WriteFailed or
// SourceGaveUp.
Status encodeRadiance(ByteSink& out, int32_t width, int32_t height, const RadianceHeaderInfo* header,
                      RadianceRows scanlines, RowSource rows);
// encodeRadiance as the library writes a .hdr file: "#?RADIANCE" (the first line other programs
// look for) with no GAMMA or EXPOSURE line, run-length encoded scanlines.
Status encodeHdr(ByteSink& out, int32_t width, int32_t height, RowSource rows);
// The same with what the record holds: a "TARVOLUX_WEIGHT=" line with how many images the picture
// averages, when that is above 0; Radiance's own "GAMMA=" line for a gamma other than 1 and
// "EXPOSURE=" line (the factor the values were multiplied by) for a brightness other than 1.
Status encodeHdrWeighted(ByteSink& out, int32_t width, int32_t height, const AverageRecord& record,
                         RowSource rows);
// writeHdrFloat through encodeHdrWeighted, into a sink (a size writeHdrFloat refuses is
// SizeRefused) or a new file (0 or -1).
Status writeHdrFloatWeighted(ByteSink& out, const ImageInfo* info, const float* pixels,
                             const AverageRecord& record);
int writeHdrFloatWeighted(const char* path, const ImageInfo* info, const float* pixels,
                          const AverageRecord& record);

}  // namespace tvx
