// The one table of formats: which format a file name means, and what the library can read and
// write in it. Loading, saving, the tool's output name and the plugin's writers all ask here;
// nothing else compares extensions. A name's format is decided once, then the row is passed on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "image/encode.h"
#include "image/image.h"
#include "image/pixels.h"

namespace tvx {

class ByteSink;
class MessageSink;

// The formats, numbered as the writer plugin's writer types and format indexes (0 PNG to 4
// Radiance): hosts keep these numbers, so a new format takes the next one.
enum class FormatId : int32_t { Png = 0, Bmp = 1, Tga = 2, Jpeg = 3, Radiance = 4, OpenExr = 5, Tiff = 6 };

// The readers and writers as the table holds them: the format units' own functions, or a small
// adapter where a unit's function takes fewer arguments (the readers without a reason). Readers
// that take a path open the file themselves; the compact reader is handed a stream open for
// reading at the file's start (and the file's name, for its messages). Writers write into a sink
// and report the encoder's cause (image/encode.h); what they refuse before the sink begins is
// SizeRefused.
using FloatReader = int (*)(const char* path, float** pixelsOut, ImageInfo* info, int* reason);
using PackedReader = int (*)(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);
using CompactReader = int (*)(FILE* file, const char* name, CompactImage* image, ImageInfo* info, int* reason,
                              PixelPool* pool, MessageSink* sink, const ReadOptions& options);
using PackedWriter = Status (*)(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels);
using ThreadedPackedWriter = Status (*)(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels,
                                        int threads);
using Rgba16Writer = Status (*)(ByteSink& sink, const ImageInfo* info, const uint16_t* pixels);
// record: how many images the picture averages and how its colour channels were made, recorded
// where the format has a place for it.
using FloatWriter = Status (*)(ByteSink& sink, const ImageInfo* info, const float* pixels,
                               const AverageRecord& record);
using RowEncoder = Status (*)(ByteSink& sink, int32_t width, int32_t height, RowSource rows);

struct FormatRow {
    FormatId id;
    // The ending that names the format, as messages and hosts show it; a name has it when its
    // last characters equal it, ignoring case.
    const char* extension = nullptr;
    const char* description = nullptr;  // what a host shows its user
    const char* misnomer = nullptr;     // an ending people write for it that names nothing, or null
    // Readers, null where there is none. Every readable format has a compact reader, over a
    // stream (a format without a compact form hands its float image on as it is); only it is asked
    // for a layer.
    FloatReader readFloat = nullptr;
    PackedReader readPacked = nullptr;
    CompactReader readCompact = nullptr;
    // 8-bit writers: from packed words; compressed on several threads where that pays (null:
    // writePacked on one).
    PackedWriter writePacked = nullptr;
    ThreadedPackedWriter writePackedThreaded = nullptr;
    // 16 bits a sample, RGBA (null: the format is written with 8 bits only).
    Rgba16Writer writeRgba16 = nullptr;
    // Keeps the float average as it is, unclamped (null: the format holds bytes only).
    FloatWriter writeFloat = nullptr;
    // The row-fed encoder at the format's defaults, and the rows it asks for.
    RowEncoder encode = nullptr;
    RowLayout encoderRows = RowLayout::Bgra8;
    // The widest and tallest image the writers take; 0: any the pixel cap allows.
    int32_t maxSide = 0;
    // Another ending that names the format as well (".tiff"), or null.
    const char* alsoExtension = nullptr;

    bool writable() const { return writePacked || writeFloat; }
};

// Every format, in FormatId order.
std::span<const FormatRow> formatTable();
// The row of the format a name ends in, or null.
const FormatRow* formatForName(const char* path);
// The row with that id, or null.
const FormatRow* formatWithId(int32_t id);

}  // namespace tvx

// True when path ends in extension (".PNG", ".tiff" and the like), ignoring case. A path shorter
// than the extension matches nothing.
bool matchesExtension(const char* path, const char* extension);
