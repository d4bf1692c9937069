// OpenEXR files through the OpenEXR library: read as float images (one layer of one part, the
// display window as the picture), written as 32-bit float RGBA with ZIP compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "image/encode.h"
#include "image/image.h"
#include "image/pixels.h"
#include "image/util.h"

namespace tvx {
class MessageSink;
}

// Loads an OpenEXR file as a FloatImage of its display window, by the layer rule (see
// ExrReadOptions): 0; -1 (cannot open), -2 (not OpenEXR, damaged or truncated), -4 (a size over
// the pixel cap, a display window of more than 4096 x 4096 pixels and more than four times those
// its data window fills, or no memory), -5 (nothing to read as colour: deep data only, no R, G, B
// or Y channels, no layer to choose, subsampled colour channels). ImageInfo {width, height, 128,
// 4, 16}, filled on success only. The reason is left as the caller set it. Why a file is refused
// is printed on standard error, after its name.
int readExrFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);

// readExrFloat over a file's bytes in memory (for fuzzing and benchmarks): the same results and
// ImageInfo; never -1.
int decodeExrFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason);

namespace tvx {

// The header attribute (a double) that holds the total weight of an average the tool wrote.
inline constexpr const char* kExrWeightAttribute = "tarvolux:weight";
// The header attributes (floats) that hold the gamma and brightness its colour channels were made
// with (AverageRecord), written only when not 1.
inline constexpr const char* kExrGammaAttribute = "tarvolux:gamma";
inline constexpr const char* kExrBrightnessAttribute = "tarvolux:brightness";

struct ExrReadOptions {
    // The layer to read: its channels are NAME.R, NAME.G, NAME.B and NAME.A (or NAME.Y, with
    // NAME.RY and NAME.BY for luminance/chroma), or, in a multi-part file, the unprefixed
    // channels of the part named NAME. Null or empty: the unprefixed channels of the first part
    // that has them, else the one layer whose last name is Combined, else the file is refused
    // with the layers it has.
    const char* layer = nullptr;
    // No display window may hold more pixels than this (kMaxPixels or less).
    int64_t maxPixels = kMaxPixels;
};

// readExrFloat with the options, the pixels from the pool when one is given (CompactLayout::Float)
// and the messages in the sink when one is given (without the file's name: the caller names it).
// The image's weight is what the part read records in kExrWeightAttribute when that is a double
// in the accepted range (image/weight.h), else 0, and an attribute of that name that holds no
// weight is noted in the messages; its gamma and brightness what the part records in
// kExrGammaAttribute and kExrBrightnessAttribute (1 without); its layer the name
// ExrReadOptions::layer would give for what was read, for a file with named layers or parts.
int readExrCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason,
                   PixelPool* pool = nullptr, MessageSink* sink = nullptr,
                   const ExrReadOptions& options = {});
// The same over a stream open for reading at the file's start (it is read, not closed), `name`
// standing for the file in messages; a want of memory is noted in the sink.
int readExrCompact(FILE* file, const char* name, CompactImage* image, ImageInfo* info, int* reason,
                   PixelPool* pool, MessageSink* sink, const ExrReadOptions& options);
// The same over bytes in memory.
int decodeExrCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason,
                     MessageSink* sink = nullptr, const ExrReadOptions& options = {});

// Whether the reader could choose the layer `layer` names (as ExrReadOptions::layer) in the file
// open for reading at its start, judged by its headers alone: false with *why saying what the
// reader would say (a layer it lacks, with the layers it has; a name several layers fit). A file
// whose headers cannot be read gives true: its load says why.
bool exrLayerChoosable(FILE* file, const char* layer, std::string* why);

// The one OpenEXR encoder: one part, channels R, G, B and A as 32-bit floats, ZIP compression,
// data and display window 0,0 to width-1,height-1, the record's weight in kExrWeightAttribute when
// it is above 0, its gamma and brightness in kExrGammaAttribute and kExrBrightnessAttribute when
// they are not 1. The rows are asked for top row first, each width x 4 floats red,
// green, blue, alpha, written as they are (no clamp). A size that is not positive, or over the
// pixel cap, is refused (SizeRefused) before the sink begins. The offset table is written after
// the pixels it points to: into a sink that cannot seek (a pipe, a device) the whole file is made
// in memory first and then written in one pass, so a failure leaves nothing half-written there.
// Ok, SizeRefused, NoMemory, CannotCreate, WriteFailed, CodecFailed or SourceGaveUp.
Status encodeExr(ByteSink& out, int32_t width, int32_t height, RowSource rows, const AverageRecord& record);
// encodeExr recording no weight: the format table's encoder.
Status encodeExrUnweighted(ByteSink& out, int32_t width, int32_t height, RowSource rows);

// Writes a FloatImage (info's width and height) through encodeExr into a sink (what it refuses is
// SizeRefused) or a new file (0 or -1).
Status writeExrFloat(ByteSink& out, const ImageInfo* info, const float* pixels, const AverageRecord& record);
int writeExrFloat(const char* path, const ImageInfo* info, const float* pixels, const AverageRecord& record);

}  // namespace tvx
