// The OpenEXR reader's first step: the headers, judged through the library's core (C) interface
// after this unit's own walk of their layout, the part and layer chosen by the layer rule, and
// every size the decoder allocates by bounded before anything is (formats/exr.cpp describes the
// file and both steps).
#include <openexr.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "formats/exr.h"
#include "formats/exr_internal.h"
#include "image/util.h"
#include "image/weight.h"

namespace tvx::exr {

namespace {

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

// "W x H at X, Y", as a message names a window.
std::string describe(const Window& w) {
    return std::to_string(w.width()) + " x " + std::to_string(w.height()) + " at " + std::to_string(w.minX) +
           ", " + std::to_string(w.minY);
}

Window windowOf(const exr_attr_box2i_t& box) {
    return {box.min.x, box.min.y, box.max.x, box.max.y};
}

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
    if (exr_get_attribute_by_name(context, index, kExrWeightAttribute, &weight) == EXR_ERR_SUCCESS &&
        weight) {
        if (weight->type == EXR_ATTR_DOUBLE && acceptedWeight(weight->d))
            part->weight = weight->d;
        else
            part->weightRefused = true;
    }
    // Taken as recorded: a value that makes no sense is still no linear average.
    float value = 0.0f;
    if (exr_attr_get_float(context, index, kExrGammaAttribute, &value) == EXR_ERR_SUCCESS)
        part->gamma = value;
    if (exr_attr_get_float(context, index, kExrBrightnessAttribute, &value) == EXR_ERR_SUCCESS)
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
bool readName(ByteReader& in, std::string* name) {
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
        ByteReader in(value, size);
        std::string name;
        for (;;) {
            if (!readName(in, &name)) return false;
            if (name.empty()) return in.remaining() == 0;
            if (!in.skip(16)) return false;
        }
    }
    if (type == "floatvector") return size % 4 == 0;
    if (type == "stringvector") {
        ByteReader in(value, size);
        while (in.remaining() > 0) {
            const uint32_t length = in.le32();
            if (in.failed() || length > uint64_t(in.remaining())) return false;
            in.skip(length);
        }
        return true;
    }
    if (type == "preview") return size >= 8 && uint64_t(le32(value)) * le32(value + 4) * 4 + 8 == size;
    if (type == "idmanifest") return false;  // read as 4 bytes longer than declared
    return true;                             // string, and unknown types: read by their declared size
}

// `tablesAt`: where the headers end and the chunk offset tables begin.
Refusal checkLayout(const uint8_t* data, size_t size, uint64_t* tablesAt) {
    const auto bad = [](const std::string& what) {
        return refuse(Status::Truncated, "OpenEXR header: " + what);
    };
    ByteReader in(data, size);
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
        if (!(version & kMultiPart) || attributes == 0) {
            *tablesAt = size - uint64_t(in.remaining());
            return {};
        }
    }
}

}  // namespace

// The chunk tables must fit in the file: the C++ interface reads them all.

Refusal readHeaders(CoreSource* source, CoreFile* file, std::vector<Part>* parts) {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = source;
    init.read_fn = coreRead;
    init.size_fn = coreSize;
    init.error_handler_fn = coreError;
    const bool openexr = source->size >= 4 && source->data[0] == 0x76 && source->data[1] == 0x2f &&
                         source->data[2] == 0x31 && source->data[3] == 0x01;
    if (!openexr) return refuse(Status::NotThisFormat, "not an OpenEXR file");
    uint64_t tableAt = 0;
    const Refusal layout = checkLayout(source->data, source->size, &tableAt);
    if (layout.status != Status::Ok) return layout;
    // The core reports some damage and reads on; none is let through.
    if (exr_start_read(&file->context, "OpenEXR", &init) != EXR_ERR_SUCCESS || source->firstError[0] != '\0')
        return refuse(Status::Truncated, std::string("OpenEXR header: ") + source->firstError);
    int count = 0;
    if (exr_get_count(file->context, &count) != EXR_ERR_SUCCESS || count < 1)
        return refuse(Status::Truncated, "no part");
    uint64_t chunks = 0;
    for (int index = 0; index < count; ++index) {
        Part part;
        const Refusal refused = readPart(file->context, index, &part);
        if (refused.status != Status::Ok) return refused;
        int32_t partChunks = 0;
        if (exr_get_chunk_count(file->context, index, &partChunks) != EXR_ERR_SUCCESS || partChunks < 0)
            return refuse(Status::Truncated, "a part's chunk count cannot be told");
        exr_lineorder_t order;
        if (exr_get_lineorder(file->context, index, &order) != EXR_ERR_SUCCESS)
            return refuse(Status::Truncated, "a part's header cannot be read");
        part.linesDownward = order != EXR_LINEORDER_INCREASING_Y;
        part.multiPart = (le32(source->data + 4) & kMultiPart) != 0;
        part.tableAt = tableAt;
        part.chunkCount = partChunks;
        tableAt = saturatingAdd(tableAt, saturatingMul(uint64_t(partChunks), 8));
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

namespace {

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

}  // namespace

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

namespace {

uint64_t bytesOf(exr_pixel_type_t type) {
    return type == EXR_PIXEL_HALF ? 2 : 4;
}

}  // namespace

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
    if (!imageBytes(display.width(), display.height(), 16, &bytes) ||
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

}  // namespace tvx::exr
