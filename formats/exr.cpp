// OpenEXR files, as this code reads and writes them; the OpenEXR library does the format's work.
//
// A file is one part or several. A part is a header (attributes: channels, compression,
// dataWindow, displayWindow, lineOrder, tiles in a tiled part, name and type in a multi-part
// file, any others), a table of chunk offsets, and chunks: blocks of 1, 16, 32 or 256 scanlines,
// or tiles (level 0 of a mip- or rip-map is the full picture). A channel's samples are half, float
// or uint. A channel name is LAYER.CHANNEL: the layer is everything before the last dot
// ("ViewLayer.Combined.R"); a name without a dot has no layer.
//
// Reading is two steps.
//  1. The headers are judged through the library's core (C) interface: it parses every attribute
//     with its size checked against the file's and refuses what it cannot accept, and it allocates
//     nothing by a pixel count. Here the part and layer are chosen and every size the decoder will
//     allocate by is bounded before anything is: the data window by what a file of this size can
//     hold at its compression's largest ratio; a chunk by that bound or a floor; the display window
//     by the pixel cap and by what the data window fills of it (a floor, or a multiple of that).
//  2. The pixels are decoded through the library's C++ interface: InputPart for RGB and greyscale
//     Y, RgbaInputFile for luminance/chroma (the library's own reconstruction and conversion).
//     It reads every compression the library knows (the core of this release cannot decode DWA)
//     and converts half, float and uint samples to float itself. It reports damage by throwing;
//     every exception stops at this unit's edge and becomes a result and a message.
//
// The picture is the display window: data-window pixels outside it are cropped, and
// display-window pixels outside the data window are 0 in every channel, alpha included (no
// pixel is there). A display window far larger than what the data window fills of it is refused. Without an A
// channel alpha is 1 wherever the file has pixels. Samples are delivered as the file holds them: NaN and
// infinity included.
//
// Writing: one part, R, G, B and A as 32-bit floats, ZIP compression, the weight as a double
// attribute and a gamma and brightness other than 1 as float attributes, through the C++ interface over the
// writer's own stream so that every failed write, the offset table's included, is seen.
#include "formats/exr.h"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfDoubleAttribute.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>
#include <openexr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "image/messages.h"
#include "image/sink.h"
#include "image/status.h"
#include "image/util.h"
#include "image/weight.h"

namespace {

using tvx::Status;

// The readers' result for each cause; the reason stays as the caller set it.
constexpr tvx::Outcome kOutcomes[] = {
    {Status::Ok, IMAGE_OK},
    {Status::CannotOpen, IMAGE_ERR_OPEN},
    {Status::SizeRefused, IMAGE_ERR_MEMORY},
    {Status::NoMemory, IMAGE_ERR_MEMORY},
    {Status::Unsupported, IMAGE_ERR_VARIANT},
    {tvx::kOtherCauses, IMAGE_ERR_DATA},  // not OpenEXR, damaged, truncated
};

// The most bytes of samples one byte of a file can unpack to, by compression in the library's
// numbering (NONE, RLE, ZIPS, ZIP, PIZ, PXR24, B44, B44A, DWAA, DWAB): a run of 128 from 2 bytes;
// zlib's 1032:1 (PIZ's Huffman runs reach less); zlib over 24-bit floats; a flat 4x4 block of
// halves in 3 bytes; zlib over one DC value and one end-of-block per 8x8 block, or over 64:1 runs.
constexpr uint64_t kMaxUnpackRatio[] = {1, 64, 1032, 1032, 1032, 1376, 11, 11, 66048, 66048};

// Chunk and tile buffers may take this much whatever the file's size: a small file may hold a
// tile larger than its picture.
constexpr uint64_t kChunkFloor = uint64_t(64) << 20;

// The picture is allocated whole, and the tool sums pictures as large, but the file holds only
// what its data window covers of it. A display window may therefore hold at most this many
// pixels (4096 x 4096: a crop or region render of any 4K frame), or this many times the pixels
// the data window covers of it, whichever is more.
constexpr int64_t kDisplayFloor = int64_t(1) << 24;
constexpr int64_t kDisplayPerCovered = 4;

constexpr size_t kMaxListed = 8;  // names listed in a refusal

uint64_t saturatingMul(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

struct Window {
    int64_t minX = 0, minY = 0, maxX = -1, maxY = -1;
    int64_t width() const { return maxX - minX + 1; }
    int64_t height() const { return maxY - minY + 1; }
    bool operator==(const Window&) const = default;
};

// "W x H at X, Y", as a message names a window.
std::string describe(const Window& w) {
    return std::to_string(w.width()) + " x " + std::to_string(w.height()) + " at " + std::to_string(w.minX) +
           ", " + std::to_string(w.minY);
}

Window windowOf(const exr_attr_box2i_t& box) {
    return {box.min.x, box.min.y, box.max.x, box.max.y};
}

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
    bool weightRefused = false;  // the weight attribute is there but holds no weight
    float gamma = 1.0f, brightness = 1.0f;

    const Channel* find(const std::string& channelName) const {
        for (const Channel& c : channels)
            if (c.name == channelName) return &c;
        return nullptr;
    }
};

// ---- Step 1: the headers, through the core interface ----

// What the core reads from: the file's bytes, and the first error it reported (kept without
// allocating: the library calls back from C).
struct CoreSource {
    const uint8_t* data;
    size_t size;
    char firstError[256];
};

int64_t coreRead(exr_const_context_t, void* user, void* buffer, uint64_t size, uint64_t offset,
                 exr_stream_error_func_ptr_t) {
    const auto* source = static_cast<const CoreSource*>(user);
    if (offset >= source->size) return 0;
    const uint64_t n = std::min<uint64_t>(size, source->size - offset);
    std::memcpy(buffer, source->data + offset, size_t(n));
    return int64_t(n);
}

int64_t coreSize(exr_const_context_t, void* user) {
    return int64_t(static_cast<const CoreSource*>(user)->size);
}

void coreError(exr_const_context_t context, exr_result_t code, const char* message) {
    void* user = nullptr;
    if (exr_get_user_data(context, &user) != EXR_ERR_SUCCESS || !user) return;
    auto* source = static_cast<CoreSource*>(user);
    if (source->firstError[0] != '\0') return;
    std::snprintf(source->firstError, sizeof source->firstError, "%s",
                  message ? message : exr_get_default_error_message(code));
}

struct CoreFile {
    exr_context_t context = nullptr;
    ~CoreFile() {
        if (context) exr_finish(&context);
    }
};

// Why a file is refused, as its message says it.
struct Refusal {
    Status status = Status::Ok;
    std::string message;
};

Refusal refuse(Status status, std::string message) {
    return {status, std::move(message)};
}

Refusal readPart(exr_const_context_t context, int index, Part* part) {
    const auto bad = [] { return refuse(Status::Truncated, "a part's header cannot be read"); };
    exr_storage_t storage;
    if (exr_get_storage(context, index, &storage) != EXR_ERR_SUCCESS) return bad();
    part->deep = storage == EXR_STORAGE_DEEP_SCANLINE || storage == EXR_STORAGE_DEEP_TILED;
    part->tiled = storage == EXR_STORAGE_TILED || storage == EXR_STORAGE_DEEP_TILED;
    const char* name = nullptr;
    if (exr_get_name(context, index, &name) == EXR_ERR_SUCCESS && name) part->name = name;
    const exr_attr_chlist_t* channels = nullptr;
    exr_attr_box2i_t data, display;
    exr_compression_t compression;
    if (exr_get_channels(context, index, &channels) != EXR_ERR_SUCCESS || !channels ||
        exr_get_data_window(context, index, &data) != EXR_ERR_SUCCESS ||
        exr_get_display_window(context, index, &display) != EXR_ERR_SUCCESS ||
        exr_get_compression(context, index, &compression) != EXR_ERR_SUCCESS)
        return bad();
    part->data = windowOf(data);
    part->display = windowOf(display);
    part->compression = int(compression);
    for (int c = 0; c < channels->num_channels; ++c) {
        const exr_attr_chlist_entry_t& e = channels->entries[c];
        part->channels.push_back({std::string(e.name.str, size_t(std::max(e.name.length, 0))), e.pixel_type,
                                  e.x_sampling, e.y_sampling});
    }
    if (part->tiled) {
        uint32_t tileWidth = 0, tileHeight = 0;
        exr_tile_level_mode_t levels;
        exr_tile_round_mode_t rounding;
        if (exr_get_tile_descriptor(context, index, &tileWidth, &tileHeight, &levels, &rounding) !=
            EXR_ERR_SUCCESS)
            return bad();
        part->chunkWidth = tileWidth;
        part->chunkLines = tileHeight;
    } else if (!part->deep) {
        int32_t lines = 0;
        if (exr_get_scanlines_per_chunk(context, index, &lines) != EXR_ERR_SUCCESS) return bad();
        part->chunkWidth = part->data.width();
        part->chunkLines = lines;
    }
    const exr_attribute_t* weight = nullptr;
    if (exr_get_attribute_by_name(context, index, tvx::kExrWeightAttribute, &weight) == EXR_ERR_SUCCESS &&
        weight) {
        if (weight->type == EXR_ATTR_DOUBLE && tvx::acceptedWeight(weight->d))
            part->weight = weight->d;
        else
            part->weightRefused = true;
    }
    // Taken as recorded: a value that makes no sense is still no linear average.
    float value = 0.0f;
    if (exr_attr_get_float(context, index, tvx::kExrGammaAttribute, &value) == EXR_ERR_SUCCESS)
        part->gamma = value;
    if (exr_attr_get_float(context, index, tvx::kExrBrightnessAttribute, &value) == EXR_ERR_SUCCESS)
        part->brightness = value;
    return {};
}

// The headers as the C++ interface walks them. Most attribute values it reads by their declared
// size, as the core does, but some by their content (a channel list up to its end mark, a fixed
// number of bytes for each fixed-size type) and an idmanifest by 4 bytes more than declared; and
// it allocates by a declared size before reading. So that both interfaces see the same attributes
// and nothing is allocated past the file's size, a header is read only when every size fits in
// the file and every value's content takes exactly its declared size.
constexpr int kMaxNameBytes = 256;  // a name and its end, as the C++ interface reads one
constexpr uint32_t kMultiPart = 0x1000;

struct FixedSize {
    const char* type;
    uint32_t bytes;
};
constexpr FixedSize kFixedSizes[] = {
    {"box2i", 16},      {"box2f", 16},   {"chromaticities", 32},
    {"compression", 1}, {"double", 8},   {"envmap", 1},
    {"float", 4},       {"int", 4},      {"keycode", 28},
    {"lineOrder", 1},   {"m33f", 36},    {"m33d", 72},
    {"m44f", 64},       {"m44d", 128},   {"rational", 8},
    {"tiledesc", 9},    {"timecode", 8}, {"v2i", 8},
    {"v2f", 8},         {"v2d", 16},     {"v3i", 12},
    {"v3f", 12},        {"v3d", 24},     {"deepImageState", 1},
};

// A NUL-terminated name of at most 255 bytes; false when there is none.
bool readName(tvx::ByteReader& in, std::string* name) {
    name->clear();
    for (int i = 0; i < kMaxNameBytes; ++i) {
        const int c = in.u8();
        if (c < 0) return false;
        if (c == 0) return true;
        name->push_back(char(c));
    }
    return false;
}

// Whether a value's content takes exactly its declared size, as the C++ interface reads it.
bool valueFits(const std::string& type, const uint8_t* value, uint32_t size) {
    for (const FixedSize& f : kFixedSizes)
        if (type == f.type) return size == f.bytes;
    if (type == "chlist") {
        tvx::ByteReader in(value, size);
        std::string name;
        for (;;) {
            if (!readName(in, &name)) return false;
            if (name.empty()) return in.remaining() == 0;
            if (!in.skip(16)) return false;
        }
    }
    if (type == "floatvector") return size % 4 == 0;
    if (type == "stringvector") {
        tvx::ByteReader in(value, size);
        while (in.remaining() > 0) {
            const uint32_t length = in.le32();
            if (in.failed() || length > uint64_t(in.remaining())) return false;
            in.skip(length);
        }
        return true;
    }
    if (type == "preview")
        return size >= 8 && uint64_t(tvx::le32(value)) * tvx::le32(value + 4) * 4 + 8 == size;
    if (type == "idmanifest") return false;  // read as 4 bytes longer than declared
    return true;                             // string, and unknown types: read by their declared size
}

Refusal checkLayout(const uint8_t* data, size_t size) {
    const auto bad = [](const std::string& what) {
        return refuse(Status::Truncated, "OpenEXR header: " + what);
    };
    tvx::ByteReader in(data, size);
    if (!in.skip(4)) return bad("it ends early");
    const uint32_t version = in.le32();
    for (;;) {
        int attributes = 0;
        std::string name, type;
        for (;;) {
            if (!readName(in, &name)) return bad("it ends early, or a name is too long");
            if (name.empty()) break;
            ++attributes;
            if (!readName(in, &type)) return bad("attribute \"" + name + "\" has no type");
            const uint32_t bytes = in.le32();
            const int64_t left = in.remaining();
            if (in.failed() || bytes > uint64_t(left) || bytes > uint32_t(INT32_MAX))
                return bad("attribute \"" + name + "\" is larger than the file");
            const uint8_t* value = in.peek(bytes);
            if (!value && bytes > 0) return bad("attribute \"" + name + "\" is larger than the file");
            if (!valueFits(type, value, bytes))
                return bad("attribute \"" + name + "\" (" + type + ") is not " + std::to_string(bytes) +
                           " bytes long");
            in.advance(bytes);
        }
        // A single-part file has one header; a multi-part file's list ends with an empty one.
        if (!(version & kMultiPart) || attributes == 0) return {};
    }
}

// Every part's header. The chunk tables must fit in the file: the C++ interface reads them all.
Refusal readHeaders(CoreSource* source, std::vector<Part>* parts) {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = source;
    init.read_fn = coreRead;
    init.size_fn = coreSize;
    init.error_handler_fn = coreError;
    const bool openexr = source->size >= 4 && source->data[0] == 0x76 && source->data[1] == 0x2f &&
                         source->data[2] == 0x31 && source->data[3] == 0x01;
    if (!openexr) return refuse(Status::NotThisFormat, "not an OpenEXR file");
    const Refusal layout = checkLayout(source->data, source->size);
    if (layout.status != Status::Ok) return layout;
    CoreFile file;
    // The core reports some damage and reads on; none is let through.
    if (exr_start_read(&file.context, "OpenEXR", &init) != EXR_ERR_SUCCESS || source->firstError[0] != '\0')
        return refuse(Status::Truncated, std::string("OpenEXR header: ") + source->firstError);
    int count = 0;
    if (exr_get_count(file.context, &count) != EXR_ERR_SUCCESS || count < 1)
        return refuse(Status::Truncated, "no part");
    uint64_t chunks = 0;
    for (int index = 0; index < count; ++index) {
        Part part;
        const Refusal refused = readPart(file.context, index, &part);
        if (refused.status != Status::Ok) return refused;
        int32_t partChunks = 0;
        if (exr_get_chunk_count(file.context, index, &partChunks) != EXR_ERR_SUCCESS || partChunks < 0)
            return refuse(Status::Truncated, "a part's chunk count cannot be told");
        chunks += uint64_t(partChunks);
        parts->push_back(std::move(part));
    }
    if (saturatingMul(chunks, 8) > source->size)
        return refuse(Status::Truncated, "its chunk tables (" + std::to_string(chunks) +
                                             " chunks) are larger than the file (" +
                                             std::to_string(source->size) + " bytes)");
    return {};
}

// ---- Choosing what to read ----

enum class Colour { Rgb, Luminance, LuminanceChroma };

// One part's channels of one layer.
struct Pick {
    int part = -1;
    std::string layer;  // the layer's name: the prefix of its channels without the dot
    Colour colour = Colour::Rgb;
    bool byPartName = false;  // unprefixed channels of the part named like the layer asked for

    std::string prefix() const { return layer.empty() ? std::string() : layer + "."; }
};

std::string layerOf(const std::string& channel) {
    const size_t dot = channel.rfind('.');
    return dot == std::string::npos ? std::string() : channel.substr(0, dot);
}

// Whether every channel of a layer is luminance, chroma or alpha: only then is its Y grey. A Y
// beside other channels (X, Y, Z of a normal or position, X, Y, Z, W of motion vectors) is data.
bool holdsLuminanceOnly(const Part& part, const std::string& layer) {
    for (const Channel& c : part.channels) {
        if (layerOf(c.name) != layer) continue;
        const std::string last = c.name.substr(layer.empty() ? 0 : layer.size() + 1);
        if (last != "Y" && last != "RY" && last != "BY" && last != "A") return false;
    }
    return true;
}

// The layers of a flat part that hold colour: R, G and B, or Y with nothing but chroma and alpha.
std::vector<Pick> colourLayers(const Part& part, int index) {
    std::vector<std::string> layers;
    for (const Channel& c : part.channels) {
        const std::string layer = layerOf(c.name);
        if (std::find(layers.begin(), layers.end(), layer) == layers.end()) layers.push_back(layer);
    }
    std::vector<Pick> picks;
    for (const std::string& layer : layers) {
        const std::string p = layer.empty() ? "" : layer + ".";
        const bool rgb = part.find(p + "R") && part.find(p + "G") && part.find(p + "B");
        const bool y = part.find(p + "Y") != nullptr && holdsLuminanceOnly(part, layer);
        if (!rgb && !y) continue;
        Pick pick{index, layer, Colour::Rgb};
        if (!rgb)
            pick.colour =
                part.find(p + "RY") || part.find(p + "BY") ? Colour::LuminanceChroma : Colour::Luminance;
        picks.push_back(pick);
    }
    return picks;
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < kMaxListed; ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    if (names.size() > kMaxListed) text += ", ...";
    return text;
}

// A layer's last name: "Combined" of "ViewLayer.Combined".
std::string lastNameOf(const std::string& layer) {
    return layer.substr(layer.rfind('.') == std::string::npos ? 0 : layer.rfind('.') + 1);
}

bool isCombined(const std::string& layer) {
    return lastNameOf(layer) == "Combined";
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

Refusal choose(const std::vector<Part>& parts, const char* wanted, Pick* pick) {
    std::vector<Pick> picks;
    bool anyFlat = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].deep) continue;
        anyFlat = true;
        for (const Pick& p : colourLayers(parts[i], int(i))) picks.push_back(p);
    }
    if (!anyFlat) return refuse(Status::Unsupported, "deep data only: no flat image to read");
    if (picks.empty()) {
        std::vector<std::string> names;
        bool dataY = false;
        for (const Part& part : parts)
            for (const Channel& c : part.channels) {
                names.push_back(c.name);
                dataY = dataY || c.name == "Y" || (c.name.size() > 2 && c.name.ends_with(".Y"));
            }
        return refuse(Status::Unsupported,
                      std::string(dataY ? "no R, G, B channels, and no Y that is luminance alone"
                                        : "no R, G, B or Y channels") +
                          " (channels: " + quotedList(names) + ")");
    }
    std::vector<std::string> layerNames;  // as a user would ask for them
    for (const Pick& p : picks) {
        const std::string& name = p.layer.empty() ? parts[size_t(p.part)].name : p.layer;
        if (!name.empty() && std::find(layerNames.begin(), layerNames.end(), name) == layerNames.end())
            layerNames.push_back(name);
    }
    const std::string listed =
        layerNames.empty() ? "it has no named layers" : "its layers: " + quotedList(layerNames);

    if (wanted && *wanted) {
        for (const Pick& p : picks)
            if (p.layer == wanted) return *pick = p, Refusal{};
        for (const Pick& p : picks)
            if (p.layer.empty() && parts[size_t(p.part)].name == wanted) {
                *pick = p;
                pick->byPartName = true;
                return {};
            }
        // A last name that only one layer has ("Normal" for "ViewLayer.Normal"), as written, then
        // a full or last name ignoring case where that is still one layer.
        for (const bool ignoreCase : {false, true}) {
            std::vector<const Pick*> found;
            for (const Pick& p : picks) {
                const std::string last = lastNameOf(p.layer);
                const bool match = ignoreCase
                                       ? sameIgnoringCase(p.layer, wanted) || sameIgnoringCase(last, wanted)
                                       : !p.layer.empty() && last == wanted;
                if (match && std::none_of(found.begin(), found.end(),
                                          [&](const Pick* f) { return f->layer == p.layer; }))
                    found.push_back(&p);
            }
            if (found.size() == 1) return *pick = *found[0], Refusal{};
            if (found.size() > 1) {
                std::vector<std::string> names;
                for (const Pick* f : found) names.push_back(f->layer);
                return refuse(Status::Unsupported, std::string("layer \"") + wanted +
                                                       "\" is ambiguous: it may be " + quotedList(names) +
                                                       "; give its full name");
            }
        }
        return refuse(Status::Unsupported,
                      std::string("no layer \"") + wanted + "\" with colour channels; " + listed);
    }
    for (const Pick& p : picks)
        if (p.layer.empty()) return *pick = p, Refusal{};
    std::vector<Pick> combined;
    for (const Pick& p : picks)
        if (isCombined(p.layer)) combined.push_back(p);
    if (combined.size() == 1) return *pick = combined[0], Refusal{};
    return refuse(Status::Unsupported,
                  combined.empty() ? "no unprefixed colour channels and no Combined layer; " + listed
                                   : "several Combined layers and no unprefixed colour channels; " + listed);
}

// ---- Bounds ----

// Rows decoded at a time where the picture's columns are copied from whole data-window rows: a
// chunk's, at least 16.
int64_t bandLinesOf(const Part& part) {
    return std::max<int64_t>(part.chunkLines, 16);
}

uint64_t bytesOf(exr_pixel_type_t type) {
    return type == EXR_PIXEL_HALF ? 2 : 4;
}

// The sizes the decoder allocates by, against the pixel cap and what the file can hold.
Refusal checkSizes(const Part& part, const Pick& pick, size_t fileSize, int64_t maxPixels) {
    // The channels read must be sampled as the decoder reads them: every pixel, and chroma every
    // second pixel of every second row (the library's luminance/chroma layout).
    std::vector<const char*> read = {"A"};
    if (pick.colour == Colour::Rgb) read.insert(read.end(), {"R", "G", "B"});
    if (pick.colour != Colour::Rgb) read.push_back("Y");
    if (pick.colour == Colour::LuminanceChroma) read.insert(read.end(), {"RY", "BY"});
    for (const char* base : read) {
        const Channel* c = part.find(pick.prefix() + base);
        const int32_t want = std::strlen(base) == 2 ? 2 : 1;
        if (c && (c->xSampling != want || c->ySampling != want))
            return refuse(Status::Unsupported, "channel \"" + c->name + "\" is sampled " +
                                                   std::to_string(c->xSampling) + " x " +
                                                   std::to_string(c->ySampling) + ", not " +
                                                   std::to_string(want) + " x " + std::to_string(want));
    }
    if (pick.colour == Colour::LuminanceChroma && pick.part != 0)
        return refuse(Status::Unsupported, "luminance/chroma channels are read from the first part only");

    const Window& display = part.display;
    size_t bytes = 0;
    if (display.width() <= 0 || display.height() <= 0)
        return refuse(Status::Truncated, "its display window is empty");
    if (!tvx::imageBytes(display.width(), display.height(), 16, &bytes) ||
        display.width() * display.height() > maxPixels)
        return refuse(Status::SizeRefused, "its display window (" + std::to_string(display.width()) + " x " +
                                               std::to_string(display.height()) + ") has more pixels than " +
                                               std::to_string(maxPixels));
    const Window& data = part.data;
    if (data.width() <= 0 || data.height() <= 0) return refuse(Status::Truncated, "its data window is empty");

    // Every sample of the data window is in the file; the compression can multiply bytes only
    // so far.
    uint64_t samples = 0, pixelBytes = 0;
    for (const Channel& c : part.channels) {
        const uint64_t xs = uint64_t(std::max(c.xSampling, 1)), ys = uint64_t(std::max(c.ySampling, 1));
        const uint64_t n =
            saturatingMul((uint64_t(data.width()) + xs - 1) / xs, (uint64_t(data.height()) + ys - 1) / ys);
        samples = saturatingAdd(samples, saturatingMul(n, bytesOf(c.type)));
        pixelBytes += bytesOf(c.type);
    }
    const int compression = part.compression;
    if (compression < 0 || size_t(compression) >= std::size(kMaxUnpackRatio))
        return refuse(Status::Unsupported, "unknown compression " + std::to_string(compression));
    const uint64_t holdable = saturatingMul(kMaxUnpackRatio[compression], fileSize);
    if (samples > holdable)
        return refuse(Status::Truncated, "its data window (" + std::to_string(data.width()) + " x " +
                                             std::to_string(data.height()) +
                                             ") holds more samples than a file of " +
                                             std::to_string(fileSize) + " bytes can");
    // A chunk as the library buffers it (every channel), and as the decoder's rows hold it (four
    // floats a pixel, the data window's width).
    const uint64_t limit = std::max(holdable, kChunkFloor);
    const uint64_t lines = uint64_t(bandLinesOf(part));
    if (saturatingMul(saturatingMul(uint64_t(std::max<int64_t>(part.chunkWidth, 1)), lines), pixelBytes) >
            limit ||
        saturatingMul(saturatingMul(uint64_t(data.width()), lines), 16) > limit)
        return refuse(Status::Truncated, "its chunks (" + std::to_string(part.chunkWidth) + " x " +
                                             std::to_string(part.chunkLines) +
                                             ") are larger than a file of " + std::to_string(fileSize) +
                                             " bytes can fill");
    const int64_t coveredWidth = std::min(data.maxX, display.maxX) - std::max(data.minX, display.minX) + 1;
    const int64_t coveredHeight = std::min(data.maxY, display.maxY) - std::max(data.minY, display.minY) + 1;
    const int64_t covered = coveredWidth > 0 && coveredHeight > 0 ? coveredWidth * coveredHeight : 0;
    if (display.width() * display.height() > std::max(kDisplayFloor, kDisplayPerCovered * covered))
        return refuse(Status::SizeRefused, "its display window (" + describe(display) +
                                               ") is far larger than what its data window (" +
                                               describe(data) + ") fills of it: a display window may hold " +
                                               std::to_string(kDisplayFloor) + " pixels, or " +
                                               std::to_string(kDisplayPerCovered) +
                                               " times as many as its data window fills");
    return {};
}

// ---- Step 2: the pixels, through the C++ interface ----

// The file's bytes as the C++ interface reads them; a read past the end throws, as the library's
// own streams do.
class MemoryStream final : public Imf::IStream {
public:
    MemoryStream(const uint8_t* data, size_t size, const char* name)
        : Imf::IStream(name), data_(data), size_(size) {}
    bool read(char c[], int n) override {
        if (n < 0 || pos_ > size_ || uint64_t(n) > size_ - pos_)
            throw Iex::InputExc("Unexpected end of file.");
        std::memcpy(c, data_ + pos_, size_t(n));
        pos_ += uint64_t(n);
        return pos_ < size_;
    }
    uint64_t tellg() override { return pos_; }
    void seekg(uint64_t pos) override { pos_ = pos; }

private:
    const uint8_t* data_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

// Where decoded rows go: row y of the data window (from `firstRow` on) at rows + (y - firstRow) *
// rowFloats, its first pixel the data window's first column, four floats a pixel.
struct RowTarget {
    float* rows;
    size_t rowFloats;
    int64_t firstRow;
};

// The C++ interface works in int coordinates; the core has checked they are ints.
Imath::V2i origin(int64_t x, int64_t y) {
    return Imath::V2i(int(x), int(y));
}

// Decodes rows y0..y1 of a part's R, G, B (or Y) and A as floats. Y goes to red and is copied to
// green and blue; a missing A is 1.
void decodeRows(Imf::InputPart& in, const Part& part, const Pick& pick, int64_t y0, int64_t y1,
                RowTarget to) {
    const std::string p = pick.prefix();
    const int64_t w = part.data.width(), h = y1 - y0 + 1;
    const size_t xStride = 4 * sizeof(float), yStride = to.rowFloats * sizeof(float);
    float* first = to.rows + size_t(y0 - to.firstRow) * to.rowFloats;
    const Imath::V2i at = origin(part.data.minX, y0);
    Imf::FrameBuffer frame;
    const bool grey = pick.colour == Colour::Luminance;
    const char* names[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c) {
        if (grey && (c == 1 || c == 2)) continue;
        const std::string name = p + (grey && c == 0 ? "Y" : names[c]);
        frame.insert(name, Imf::Slice::Make(Imf::FLOAT, first + c, at, w, h, xStride, yStride, 1, 1,
                                            c == 3 ? 1.0 : 0.0));
    }
    in.setFrameBuffer(frame);
    in.readPixels(int(y0), int(y1));
    if (!grey) return;
    for (int64_t y = 0; y < h; ++y) {
        float* px = first + size_t(y) * to.rowFloats;
        for (int64_t x = 0; x < w; ++x, px += 4) px[1] = px[2] = px[0];
    }
}

// The same for luminance/chroma, through the library's conversion to RGB (half samples).
void decodeRowsYca(Imf::RgbaInputFile& in, std::vector<Imf::Rgba>& band, const Part& part, int64_t y0,
                   int64_t y1, RowTarget to) {
    const int64_t w = part.data.width();
    // The library addresses pixel (x, y) as base + x + y * w; only pixels of these rows are written.
    const uintptr_t base = reinterpret_cast<uintptr_t>(band.data()) -
                           uintptr_t((y0 * w + part.data.minX) * int64_t(sizeof(Imf::Rgba)));
    in.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, size_t(w));
    in.readPixels(int(y0), int(y1));
    for (int64_t y = y0; y <= y1; ++y) {
        const Imf::Rgba* from = band.data() + size_t((y - y0) * w);
        float* px = to.rows + size_t(y - to.firstRow) * to.rowFloats;
        for (int64_t x = 0; x < w; ++x, px += 4) {
            px[0] = from[x].r;
            px[1] = from[x].g;
            px[2] = from[x].b;
            px[3] = from[x].a;
        }
    }
}

// The header the C++ interface read must be the one judged in step 1.
bool sameHeader(const Imf::Header& header, const Part& part) {
    const Imath::Box2i data = header.dataWindow(), display = header.displayWindow();
    return Window{data.min.x, data.min.y, data.max.x, data.max.y} == part.data &&
           Window{display.min.x, display.min.y, display.max.x, display.max.y} == part.display &&
           int(header.compression()) == part.compression;
}

// Decodes the picture into `pixels` (the display window, four floats a pixel, already zero
// outside the data window's rows and columns).
Status decodePixels(const uint8_t* data, size_t size, const char* name, const std::vector<Part>& parts,
                    const Pick& pick, float* pixels, std::string* why) {
    const Part& part = parts[size_t(pick.part)];
    const Window& disp = part.display;
    const Window& dw = part.data;
    const int64_t x0 = std::max(dw.minX, disp.minX), x1 = std::min(dw.maxX, disp.maxX);
    const int64_t y0 = std::max(dw.minY, disp.minY), y1 = std::min(dw.maxY, disp.maxY);
    if (x0 > x1 || y0 > y1) return Status::Ok;  // nothing of the data window is in the picture
    const size_t dispFloats = size_t(disp.width()) * 4;
    // Straight into the picture when every column of the data window is in it; else a band of
    // whole data-window rows, of which the picture's columns are copied.
    const bool direct =
        pick.colour != Colour::LuminanceChroma && dw.minX >= disp.minX && dw.maxX <= disp.maxX;
    const int64_t bandLines = bandLinesOf(part);
    std::vector<float> band;
    const auto place = [&](int64_t from, int64_t to) {
        for (int64_t y = from; y <= to; ++y)
            std::memcpy(pixels + size_t(y - disp.minY) * dispFloats + size_t(x0 - disp.minX) * 4,
                        band.data() + size_t(y - from) * size_t(dw.width()) * 4 + size_t(x0 - dw.minX) * 4,
                        size_t(x1 - x0 + 1) * 4 * sizeof(float));
    };
    try {
        if (!direct) band.resize(size_t(dw.width()) * 4 * size_t(bandLines));
        MemoryStream stream(data, size, name);
        if (pick.colour == Colour::LuminanceChroma) {
            Imf::RgbaInputFile in(stream, pick.layer, 0);
            if (!sameHeader(in.header(), part)) {
                *why = "the library reads its header in two ways";
                return Status::CodecFailed;
            }
            std::vector<Imf::Rgba> rgba(size_t(dw.width()) * size_t(bandLines));
            for (int64_t y = y0; y <= y1; y += bandLines) {
                const int64_t last = std::min(y1, y + bandLines - 1);
                decodeRowsYca(in, rgba, part, y, last, RowTarget{band.data(), size_t(dw.width()) * 4, y});
                place(y, last);
            }
            return Status::Ok;
        }
        Imf::MultiPartInputFile file(stream, 0);
        if (file.parts() != int(parts.size()) || !sameHeader(file.header(pick.part), part)) {
            *why = "the library reads its header in two ways";
            return Status::CodecFailed;
        }
        Imf::InputPart in(file, pick.part);
        if (direct) {
            float* first = pixels + size_t(y0 - disp.minY) * dispFloats + size_t(dw.minX - disp.minX) * 4;
            decodeRows(in, part, pick, y0, y1, RowTarget{first, dispFloats, y0});
            return Status::Ok;
        }
        for (int64_t y = y0; y <= y1; y += bandLines) {
            const int64_t last = std::min(y1, y + bandLines - 1);
            decodeRows(in, part, pick, y, last, RowTarget{band.data(), size_t(dw.width()) * 4, y});
            place(y, last);
        }
        return Status::Ok;
    } catch (const std::bad_alloc&) {
        return Status::NoMemory;
    } catch (const std::exception& e) {
        *why = e.what();
        return Status::CodecFailed;
    } catch (...) {
        *why = "an unknown error";
        return Status::CodecFailed;
    }
}

// Zero outside the rows and columns the data window covers, which the decoder fills.
void clearOutsideData(float* pixels, const Window& disp, const Window& dw) {
    const size_t rowFloats = size_t(disp.width()) * 4;
    const int64_t x0 = std::max(dw.minX, disp.minX), x1 = std::min(dw.maxX, disp.maxX);
    const int64_t y0 = std::max(dw.minY, disp.minY), y1 = std::min(dw.maxY, disp.maxY);
    for (int64_t y = disp.minY; y <= disp.maxY; ++y) {
        float* row = pixels + size_t(y - disp.minY) * rowFloats;
        if (y < y0 || y > y1 || x0 > x1) {
            std::memset(row, 0, rowFloats * sizeof(float));
            continue;
        }
        std::memset(row, 0, size_t(x0 - disp.minX) * 4 * sizeof(float));
        std::memset(row + size_t(x1 - disp.minX + 1) * 4, 0, size_t(disp.maxX - x1) * 4 * sizeof(float));
    }
}

struct Decoded {
    tvx::CompactImage image;
    ImageInfo info{};
    bool weightRefused = false;  // the part read has a weight attribute that holds no weight
};

Status decode(const uint8_t* data, size_t size, const char* name, const tvx::ExrReadOptions& options,
              tvx::PixelPool* pool, Decoded* out, std::string* why) {
    CoreSource source{data, size, {}};
    std::vector<Part> parts;
    Pick pick;
    Refusal refused;
    try {
        refused = readHeaders(&source, &parts);
        if (refused.status == Status::Ok) refused = choose(parts, options.layer, &pick);
        if (refused.status == Status::Ok)
            refused = checkSizes(parts[size_t(pick.part)], pick, size,
                                 std::min(options.maxPixels, tvx::kMaxPixels));
    } catch (const std::bad_alloc&) {
        return Status::NoMemory;
    }
    if (refused.status != Status::Ok) {
        *why = std::move(refused.message);
        return refused.status;
    }
    const Part& part = parts[size_t(pick.part)];
    out->weightRefused = part.weightRefused;
    const int64_t width = part.display.width(), height = part.display.height();
    size_t bytes = 0;
    tvx::imageBytes(width, height, 16, &bytes);  // checked above
    tvx::PixelsHolder pixels(pool, bytes);
    if (!pixels.get()) return Status::NoMemory;
    auto* floats = static_cast<float*>(pixels.get());
    clearOutsideData(floats, part.display, part.data);
    const Status status = decodePixels(data, size, name, parts, pick, floats, why);
    if (status != Status::Ok) return status;
    out->info = ImageInfo{int32_t(width), int32_t(height), 128, 4, 16};
    out->image = tvx::CompactImage{tvx::CompactLayout::Float,
                                   int32_t(width),
                                   int32_t(height),
                                   pixels.release(),
                                   part.weight,
                                   part.gamma,
                                   part.brightness};
    // A user's name for what was read: the layer, else the part's name in a file of several.
    out->image.layer = !pick.layer.empty() ? pick.layer : parts.size() > 1 ? part.name : std::string();
    return Status::Ok;
}

// Hands a decoded image out as the caller asked for it; the messages go to the sink, or with the
// file's name to standard error.
int handOutImage(Status status, const Decoded& d, const std::string& why, tvx::CompactImage* image,
                 ImageInfo* info, tvx::MessageSink* sink, const char* path) {
    if (status == Status::Ok) {
        *info = d.info;
        *image = d.image;
        // As the Radiance reader notes a weight line that holds no weight: where a caller shows the
        // messages with the file.
        if (d.weightRefused && sink)
            sink->add(std::string(tvx::kExrWeightAttribute) +
                      " ignored: it must be a double from 1e-250 to 1e15");
    } else if (!why.empty()) {
        tvx::reportMessage(sink, sink || !path ? why : std::string(path) + ": " + why);
    }
    return tvx::resultOf(status, kOutcomes);
}

// The whole file in memory: the library reads it in any order.
Status readWholeFile(FILE* file, tvx::MallocPtr<uint8_t>* bytes, size_t* size) {
    const int64_t known = tvx::fileSize(file);
    if (known >= 0 && uint64_t(known) >= SIZE_MAX) return Status::NoMemory;
    // One byte over a known size, so that the first read meets the end.
    size_t capacity = known >= 0 ? size_t(known) + 1 : size_t(1) << 16;
    tvx::MallocPtr<uint8_t> buffer(static_cast<uint8_t*>(std::malloc(capacity)));
    if (!buffer) return Status::NoMemory;
    size_t used = 0;
    for (;;) {
        used += std::fread(buffer.get() + used, 1, capacity - used, file);
        if (used < capacity) break;
        if (capacity > SIZE_MAX / 2) return Status::NoMemory;
        auto* grown = static_cast<uint8_t*>(std::realloc(buffer.get(), capacity * 2));
        if (!grown) return Status::NoMemory;
        (void)buffer.release();
        buffer.reset(grown);
        capacity *= 2;
    }
    if (std::ferror(file)) return Status::ReadError;
    *bytes = std::move(buffer);
    *size = used;
    return Status::Ok;
}

}  // namespace

int decodeExrFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason) {
    tvx::CompactImage image;
    const int result = tvx::decodeExrCompact(data, size, &image, info, reason);
    if (result == IMAGE_OK) *pixelsOut = static_cast<float*>(image.pixels);
    return result;
}

int readExrFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason) {
    tvx::CompactImage image;
    const int result = tvx::readExrCompact(path, &image, info, reason);
    if (result == IMAGE_OK) *pixelsOut = static_cast<float*>(image.pixels);
    return result;
}

namespace tvx {

int decodeExrCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int*,
                     MessageSink* sink, const ExrReadOptions& options) {
    Decoded d;
    std::string why;
    const Status status = decode(data, size, "(in memory)", options, nullptr, &d, &why);
    return handOutImage(status, d, why, image, info, sink, nullptr);
}

int readExrCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                   MessageSink* sink, const ExrReadOptions& options) {
    FilePtr file(std::fopen(path, "rb"));
    if (!file) return resultOf(Status::CannotOpen, kOutcomes);
    return readExrCompact(file.get(), path, image, info, reason, pool, sink, options);
}

int readExrCompact(FILE* file, const char* name, CompactImage* image, ImageInfo* info, int*, PixelPool* pool,
                   MessageSink* sink, const ExrReadOptions& options) {
    Decoded d;
    std::string why;
    MallocPtr<uint8_t> bytes;
    size_t size = 0;
    Status status = readWholeFile(file, &bytes, &size);
    if (status == Status::Ok) status = decode(bytes.get(), size, name, options, pool, &d, &why);
    noteNoMemory(status, sink);
    return handOutImage(status, d, why, image, info, sink, name);
}

}  // namespace tvx

// ---- Writing ----

namespace {

// The output as the C++ interface writes it. A failed write throws, which ends the write; the
// sink remembers it, since the library swallows what its destructor meets (the offset table is
// written there).
class SinkStream final : public Imf::OStream {
public:
    SinkStream(tvx::ByteSink& sink, const char* name) : Imf::OStream(name), sink_(sink) {}
    void write(const char c[], int n) override {
        if (n < 0 || !sink_.write(c, size_t(n))) throw Iex::IoExc("write failed");
    }
    uint64_t tellp() override { return sink_.position(); }
    // Only ever back to the offset table, just after the header, and then never on.
    void seekp(uint64_t pos) override {
        if (!sink_.seek(pos)) throw Iex::IoExc("write failed");
    }

private:
    tvx::ByteSink& sink_;
};

constexpr int kRowsPerWrite = 16;  // one ZIP chunk

// The file into a sink that can seek back to the offset table.
Status encodeSeekable(tvx::ByteSink& out, int32_t width, int32_t height, tvx::RowSource rows,
                      const tvx::AverageRecord& record, std::vector<float>& band) {
    Status status = Status::Ok;
    SinkStream stream(out, "(output)");
    try {
        Imf::Header header(width, height);
        header.compression() = Imf::ZIP_COMPRESSION;
        for (const char* name : {"R", "G", "B", "A"})
            header.channels().insert(name, Imf::Channel(Imf::FLOAT));
        if (record.weight > 0.0) header.insert(tvx::kExrWeightAttribute, Imf::DoubleAttribute(record.weight));
        if (record.gamma != 1.0f) header.insert(tvx::kExrGammaAttribute, Imf::FloatAttribute(record.gamma));
        if (record.brightness != 1.0f)
            header.insert(tvx::kExrBrightnessAttribute, Imf::FloatAttribute(record.brightness));
        Imf::OutputFile file(stream, header, 0);
        for (int32_t y = 0; y < height && status == Status::Ok; y += kRowsPerWrite) {
            const int32_t n = std::min(kRowsPerWrite, height - y);
            int32_t filled = 0;
            while (filled < n &&
                   rows.fill(rows.context, y + filled,
                             reinterpret_cast<uint8_t*>(band.data() + size_t(filled) * width * 4)))
                ++filled;
            if (filled < n) status = Status::SourceGaveUp;
            if (filled == 0) break;
            Imf::FrameBuffer frame;
            const char* names[4] = {"R", "G", "B", "A"};
            for (int c = 0; c < 4; ++c)
                frame.insert(names[c],
                             Imf::Slice::Make(Imf::FLOAT, band.data() + c, Imath::V2i(0, y), int64_t(width),
                                              int64_t(filled), size_t(16), size_t(width) * 16));
            file.setFrameBuffer(frame);
            file.writePixels(filled);
        }
    } catch (const std::bad_alloc&) {
        if (status == Status::Ok) status = Status::NoMemory;
    } catch (const std::exception&) {
        if (status == Status::Ok) status = out.failed() ? Status::WriteFailed : Status::CodecFailed;
    }
    if (out.failed() && status == Status::Ok) status = Status::WriteFailed;
    return status;
}

}  // namespace

namespace tvx {

Status encodeExr(ByteSink& out, int32_t width, int32_t height, RowSource rows, const AverageRecord& record) {
    size_t rowBytes = 0;
    if (width <= 0 || height <= 0 || !imageBytes(width, height, 16, &rowBytes) ||
        !imageBytes(width, kRowsPerWrite, 16, &rowBytes))
        return Status::SizeRefused;
    std::vector<float> band;
    try {
        band.resize(size_t(width) * 4 * kRowsPerWrite);
    } catch (const std::bad_alloc&) {
        return Status::NoMemory;
    }
    if (!out.begin()) return Status::CannotCreate;
    if (out.seekable()) return encodeSeekable(out, width, height, rows, record, band);
    // A pipe or a device cannot go back to the offset table: the whole file is made in memory
    // first, then written in one pass.
    MemorySink whole;
    const Status status = encodeSeekable(whole, width, height, rows, record, band);
    if (whole.failed()) return Status::NoMemory;
    if (status != Status::Ok && status != Status::SourceGaveUp) return status;
    if (!out.write(whole.data(), whole.size())) return Status::WriteFailed;
    return status;
}

Status encodeExrUnweighted(ByteSink& out, int32_t width, int32_t height, RowSource rows) {
    return encodeExr(out, width, height, rows, AverageRecord{});
}

Status writeExrFloat(ByteSink& out, const ImageInfo* info, const float* pixels, const AverageRecord& record) {
    size_t bytes = 0;
    if (!pixels || !imageBytes(info->width, info->height, 16, &bytes)) return Status::SizeRefused;
    MemoryRows image{pixels, size_t(info->width) * 16};
    return encodeExr(out, info->width, info->height, {copyMemoryRow, &image}, record);
}

int writeExrFloat(const char* path, const ImageInfo* info, const float* pixels, const AverageRecord& record) {
    return encodeFile(path, [&](ByteSink& out) { return writeExrFloat(out, info, pixels, record); }).written()
               ? 0
               : -1;
}

}  // namespace tvx
