// The OpenEXR reader's two steps, shared by its units: exr_headers judges the headers through the
// library's core interface and chooses what to read; exr_read decodes it. Internal to the format.
#pragma once

#include <openexr.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/status.h"

namespace tvx::exr {

struct Window {
    int64_t minX = 0, minY = 0, maxX = -1, maxY = -1;
    int64_t width() const { return maxX - minX + 1; }
    int64_t height() const { return maxY - minY + 1; }
    bool operator==(const Window&) const = default;
};

struct Channel {
    std::string name;
    exr_pixel_type_t type;
    int32_t xSampling, ySampling;
};

struct Part {
    std::string name;  // empty when the file names no part
    bool deep = false;
    bool tiled = false;
    int compression = 0;
    Window data, display;
    std::vector<Channel> channels;
    int64_t chunkWidth = 0, chunkLines = 0;  // a tile, or a scanline block's width and lines
    double weight = 0.0;
    bool weightRefused = false;             // the weight attribute is there but holds no weight
    float gamma = 1.0f, brightness = 1.0f;  // as recorded (AverageRecord)
    bool linesDownward = false;             // the C++ interface reads its scanline chunks last lines first
    bool multiPart = false;                 // the file's: its chunks name their part
    uint64_t tableAt = 0;                   // where its chunk offset table lies in the file (not checked)
    int32_t chunkCount = 0;

    const Channel* find(const std::string& channelName) const {
        for (const Channel& c : channels)
            if (c.name == channelName) return &c;
        return nullptr;
    }
};

// What the core reads from: the file's bytes, and the first error it reported (kept without
// allocating: the library calls back from C).
struct CoreSource {
    const uint8_t* data;
    size_t size;
    char firstError[256];
};

// The core's view of a file, open for as long as the reader needs it.
struct CoreFile {
    exr_context_t context = nullptr;
    CoreFile() = default;
    CoreFile(const CoreFile&) = delete;
    CoreFile& operator=(const CoreFile&) = delete;
    ~CoreFile() {
        if (context) exr_finish(&context);
    }
};

// Why a file is refused, as its message says it.
struct Refusal {
    Status status = Status::Ok;
    std::string message;
};

enum class Colour { Rgb, Luminance, LuminanceChroma };

// One part's channels of one layer.
struct Pick {
    int part = -1;
    std::string layer;  // the layer's name: the prefix of its channels without the dot
    Colour colour = Colour::Rgb;
    bool byPartName = false;  // unprefixed channels of the part named like the layer asked for

    std::string prefix() const { return layer.empty() ? std::string() : layer + "."; }
};

// Every part's header, through the core opened on `source` (which must outlive `file`).
Refusal readHeaders(CoreSource* source, CoreFile* file, std::vector<Part>* parts);

// The part and layer to read, by the layer rule (ExrReadOptions::layer).
Refusal choose(const std::vector<Part>& parts, const char* wanted, Pick* pick);

// The sizes the decoder allocates by, against the pixel cap and what the file can hold.
Refusal checkSizes(const Part& part, const Pick& pick, size_t fileSize, int64_t maxPixels);

// Rows decoded at a time where the picture's columns are copied from whole data-window rows: a
// chunk's, at least 16.
int64_t bandLinesOf(const Part& part);

}  // namespace tvx::exr
