// The OpenEXR reader's second step: the pixels of the part and layer chosen (formats/exr.cpp
// describes the file), and the reader's public functions.
//
// Every file is opened through the C++ interface first, as it always was, so that what that
// interface refuses is refused as before. The chunks of a ZIP, ZIPS or uncompressed part whose
// channels are all sampled at every pixel are then read through the core interface's chunk table
// (the library finds each chunk and checks its leader) and decoded here: inflated by libdeflate,
// the format's predictor and byte order undone, each channel converted to floats (halves by a
// vector kernel) and set into the picture's pixels. Wherever the C++ interface could read other
// bytes or fail (a chunk of another size, a stream libdeflate refuses, a chunk table entry
// outside the file, which it replaces by walking the chunks, chunks it would read one after
// another that do not follow one another) that stops, and the C++ interface decodes the part
// as before and says why it fails, if it does. Every other part (the other compressions,
// subsampled channels, luminance/chroma) is decoded by the C++ interface alone.
#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfRgbaFile.h>
#include <libdeflate.h>
#include <openexr.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "formats/exr.h"
#include "formats/exr_internal.h"
#include "image/messages.h"
#include "image/samples.h"
#include "image/status.h"
#include "image/util.h"

namespace {

using tvx::Status;
using tvx::exr::bandLinesOf;
using tvx::exr::checkSizes;
using tvx::exr::choose;
using tvx::exr::Colour;
using tvx::exr::CoreFile;
using tvx::exr::CoreSource;
using tvx::exr::Part;
using tvx::exr::Pick;
using tvx::exr::readHeaders;
using tvx::exr::Refusal;
using tvx::exr::Window;

// The readers' result for each cause; the reason stays as the caller set it.
constexpr tvx::Outcome kOutcomes[] = {
    {Status::Ok, IMAGE_OK},
    {Status::CannotOpen, IMAGE_ERR_OPEN},
    {Status::SizeRefused, IMAGE_ERR_MEMORY},
    {Status::NoMemory, IMAGE_ERR_MEMORY},
    {Status::Unsupported, IMAGE_ERR_VARIANT},
    {tvx::kOtherCauses, IMAGE_ERR_DATA},  // not OpenEXR, damaged, truncated
};

// ---- ZIP, ZIPS and uncompressed chunks, decoded here ----

constexpr int kNoCompression = 0, kZips = 2, kZip = 3;  // the library's numbering

// Whether ChunkDecoder may read the part: the compressions it decodes, every channel sampled at
// every pixel (a chunk's lines then all hold every channel), R, G, B or Y read.
bool chunksDecodedHere(const Part& part, const Pick& pick) {
    if (pick.colour == Colour::LuminanceChroma) return false;
    if (part.compression != kNoCompression && part.compression != kZips && part.compression != kZip)
        return false;
    for (const tvx::exr::Channel& c : part.channels)
        if (c.xSampling != 1 || c.ySampling != 1 ||
            (c.type != EXR_PIXEL_UINT && c.type != EXR_PIXEL_HALF && c.type != EXR_PIXEL_FLOAT))
            return false;
    return true;
}

// Whether every chunk offset of every part lies in the file after the tables. Where one does not,
// the C++ interface finds the chunks by walking them from the first, and may find others than the
// tables name.
bool tablesHoldTheChunks(const CoreSource& source, const std::vector<Part>& parts) {
    const uint64_t end = parts.back().tableAt + 8 * uint64_t(parts.back().chunkCount);
    if (end > source.size) return false;
    for (const Part& part : parts)
        for (int32_t i = 0; i < part.chunkCount; ++i) {
            const uint8_t* at = source.data + part.tableAt + 8 * uint64_t(i);
            const uint64_t offset = uint64_t(tvx::le32(at)) | uint64_t(tvx::le32(at + 4)) << 32;
            if (offset < end || offset >= source.size) return false;
        }
    return true;
}

// ZIP's last two steps undone: each byte was stored as its difference from the one before plus
// 128, after the bytes at even offsets were moved to the first half and the odd ones to the
// second.
void undoZipReorder(uint8_t* t, size_t n, uint8_t* out) {
    size_t i = 1;
#if defined(__SSE2__)
    // The running sum 16 bytes at a time: sums within the block by shifted adds, plus the last
    // byte before it in every lane.
    if (n > 0) {
        const __m128i bias = _mm_set1_epi8(char(0x80));
        __m128i carry = _mm_set1_epi8(char(t[0]));
        for (; i + 16 <= n; i += 16) {
            __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i)), bias);
            d = _mm_add_epi8(d, _mm_slli_si128(d, 1));
            d = _mm_add_epi8(d, _mm_slli_si128(d, 2));
            d = _mm_add_epi8(d, _mm_slli_si128(d, 4));
            d = _mm_add_epi8(d, _mm_slli_si128(d, 8));
            d = _mm_add_epi8(d, carry);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i), d);
            const __m128i high = _mm_unpackhi_epi16(_mm_unpackhi_epi8(d, d), _mm_unpackhi_epi8(d, d));
            carry = _mm_shuffle_epi32(high, 0xff);
        }
    }
#endif
    for (; i < n; ++i) t[i] = uint8_t(t[i - 1] + t[i] - 128);
    const uint8_t* even = t;
    const uint8_t* odd = t + (n + 1) / 2;
    for (size_t k = 0; k < n / 2; ++k) {
        out[2 * k] = even[k];
        out[2 * k + 1] = odd[k];
    }
    if (n % 2) out[n - 1] = even[n / 2];
}

struct InflaterDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Decodes the chunks that hold rows y0..y1 of a part into the picture. A chunk's bytes are its
// lines one after another; a line holds each channel in the header's order, `width` samples each.
class ChunkDecoder {
public:
    ChunkDecoder(const CoreSource& source, const Part& part, const Pick& pick, float* pixels)
        : source_(source), part_(part), pixels_(pixels) {
        const Window& dw = part.data;
        const Window& disp = part.display;
        x0_ = std::max(dw.minX, disp.minX);
        x1_ = std::min(dw.maxX, disp.maxX);
        y0_ = std::max(dw.minY, disp.minY);
        y1_ = std::min(dw.maxY, disp.maxY);
        const std::string p = pick.prefix();
        const bool grey = pick.colour == Colour::Luminance;
        const char* names[4] = {grey ? "Y" : "R", "G", "B", "A"};
        for (size_t c = 0; c < part.channels.size(); ++c) {
            const tvx::exr::Channel& channel = part.channels[c];
            for (int k = 0; k < 4; ++k)
                if (!(grey && (k == 1 || k == 2)) && channel.name == p + names[k]) {
                    planes_[k].bytesBefore = pixelBytes_;
                    planes_[k].bytes = channel.type == EXR_PIXEL_HALF ? 2 : 4;
                    planes_[k].type = tvx::ExrSample(channel.type);
                    planes_[k].read = true;
                }
            pixelBytes_ += channel.type == EXR_PIXEL_HALF ? 2 : 4;
        }
        grey_ = grey;
    }

    // False where a chunk is not as the library writes one, or there is no memory for it; the
    // picture's pixels are then partly written.
    bool run(exr_const_context_t context, int partIndex) {
        if (x0_ > x1_ || y0_ > y1_) return true;
        std::unique_ptr<libdeflate_decompressor, InflaterDeleter> inflater(libdeflate_alloc_decompressor());
        if (!inflater) return false;
        inflater_ = inflater.get();
        const Window& dw = part_.data;
        const int64_t tileWidth = part_.tiled ? part_.chunkWidth : dw.width(), lines = part_.chunkLines;
        if (tileWidth <= 0 || lines <= 0) return false;
        const int64_t across = part_.tiled ? (dw.width() + tileWidth - 1) / tileWidth : 1;
        try {
            rows_.assign(4 * size_t(x1_ - x0_ + 1), 1.0f);  // the fourth row stays 1: no A
            exr_chunk_info_t above{};
            bool first = true;
            for (int64_t row = (y0_ - dw.minY) / lines; dw.minY + row * lines <= y1_; ++row)
                for (int64_t column = 0; column < across; ++column) {
                    Chunk c{{}, dw.minX + column * tileWidth, dw.minY + row * lines, 0, 0};
                    c.width = std::min(tileWidth, dw.maxX - c.x + 1);
                    c.height = std::min(lines, dw.maxY - c.y + 1);
                    if (!find(context, partIndex, row, column, &c)) return false;
                    if ((!first && !readInSequence(above, c.info)) || !decode(c)) return false;
                    above = c.info;
                    first = false;
                }
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

private:
    struct Plane {
        bool read = false;
        size_t bytesBefore = 0;  // a pixel's bytes of the channels before this one
        size_t bytes = 4;
        tvx::ExrSample type = tvx::ExrSample::Float;
    };

    struct Chunk {
        exr_chunk_info_t info;
        int64_t x, y, width, height;  // in the data window
    };

    // The chunk as the core finds it; it must unpack to its pixels' bytes exactly and lie in the
    // file.
    bool find(exr_const_context_t context, int partIndex, int64_t row, int64_t column, Chunk* c) const {
        const exr_result_t found =
            part_.tiled ? exr_read_tile_chunk_info(context, partIndex, int(column), int(row), 0, 0, &c->info)
                        : exr_read_scanline_chunk_info(context, partIndex, int(c->y), &c->info);
        const uint64_t unpacked = uint64_t(c->width) * uint64_t(c->height) * pixelBytes_;
        return found == EXR_ERR_SUCCESS && c->info.width == c->width && c->info.height == c->height &&
               c->info.unpacked_size == unpacked && c->info.packed_size <= unpacked &&
               c->info.data_offset <= source_.size &&
               c->info.packed_size <= source_.size - c->info.data_offset;
    }

    // Whether the C++ interface would read a chunk where the chunk table puts it. In a single-part
    // scanline file it reads on from the end of the chunk it read last instead of seeking to the
    // next one's offset, so each chunk must start where the one above it ends, or, where it reads
    // from the last lines to the first, end where the one above it starts.
    bool readInSequence(const exr_chunk_info_t& above, const exr_chunk_info_t& chunk) const {
        if (part_.tiled || part_.multiPart) return true;
        constexpr uint64_t kLeader = 8;  // y, size
        const exr_chunk_info_t& first = part_.linesDownward ? chunk : above;
        const exr_chunk_info_t& next = part_.linesDownward ? above : chunk;
        return next.data_offset - kLeader == first.data_offset + first.packed_size;
    }

    bool decode(const Chunk& c) {
        const size_t unpacked = size_t(c.info.unpacked_size);
        const uint8_t* packed = source_.data + c.info.data_offset;
        const uint8_t* raw = packed;
        // Kept as it is where compressing would not have made it smaller, as the library does.
        if (c.info.packed_size < c.info.unpacked_size) {
            if (part_.compression == kNoCompression) return false;
            if (inflated_.size() < unpacked) {
                inflated_.resize(unpacked);
                reordered_.resize(unpacked);
            }
            if (libdeflate_zlib_decompress(inflater_, packed, size_t(c.info.packed_size), inflated_.data(),
                                           unpacked, nullptr) != LIBDEFLATE_SUCCESS)
                return false;
            undoZipReorder(inflated_.data(), unpacked, reordered_.data());
            raw = reordered_.data();
        }
        setRows(raw, c.x, c.y, c.width, c.height);
        return true;
    }

    // The chunk's pixels in the picture: rows y0..y1, columns x0..x1.
    void setRows(const uint8_t* raw, int64_t x, int64_t y, int64_t width, int64_t height) {
        const int64_t from = std::max(x, x0_), to = std::min(x + width - 1, x1_);
        if (from > to) return;
        const size_t n = size_t(to - from + 1), lineBytes = size_t(width) * pixelBytes_;
        const size_t dispFloats = size_t(part_.display.width()) * 4;
        float* row[4];
        for (int k = 0; k < 4; ++k) row[k] = rows_.data() + size_t(k) * (rows_.size() / 4);
        for (int64_t line = std::max(y, y0_); line <= std::min(y + height - 1, y1_); ++line) {
            const uint8_t* samples = raw + size_t(line - y) * lineBytes;
            for (int k = 0; k < 4; ++k)
                if (planes_[k].read)
                    tvx::exrSamplesToFloat(planes_[k].type,
                                           samples + size_t(width) * planes_[k].bytesBefore +
                                               size_t(from - x) * planes_[k].bytes,
                                           n, row[k]);
            float* out = pixels_ + size_t(line - part_.display.minY) * dispFloats +
                         size_t(from - part_.display.minX) * 4;
            tvx::channelsToPixels(row[0], grey_ ? row[0] : row[1], grey_ ? row[0] : row[2], row[3], n, out);
        }
    }

    const CoreSource& source_;
    const Part& part_;
    float* pixels_;
    int64_t x0_, x1_, y0_, y1_;
    Plane planes_[4];
    size_t pixelBytes_ = 0;
    bool grey_ = false;
    libdeflate_decompressor* inflater_ = nullptr;
    std::vector<uint8_t> inflated_, reordered_;
    std::vector<float> rows_;
};

// ---- Everything else, and what the core path gives up on: the C++ interface ----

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
Status decodePixels(const CoreSource& source, const CoreFile& core, const char* name,
                    const std::vector<Part>& parts, const Pick& pick, float* pixels, std::string* why) {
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
        MemoryStream stream(source.data, source.size, name);
        if (pick.colour == Colour::LuminanceChroma) {
            Imf::RgbaInputFile in(stream, pick.layer, 0);
            if (!sameHeader(in.header(), part)) {
                *why = "the library reads its header in two ways";
                return Status::CodecFailed;
            }
            band.resize(size_t(dw.width()) * 4 * size_t(bandLines));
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
        if (chunksDecodedHere(part, pick) && tablesHoldTheChunks(source, parts) &&
            ChunkDecoder(source, part, pick, pixels).run(core.context, pick.part))
            return Status::Ok;
        if (direct) {
            float* first = pixels + size_t(y0 - disp.minY) * dispFloats + size_t(dw.minX - disp.minX) * 4;
            decodeRows(in, part, pick, y0, y1, RowTarget{first, dispFloats, y0});
            return Status::Ok;
        }
        band.resize(size_t(dw.width()) * 4 * size_t(bandLines));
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
    CoreFile core;
    std::vector<Part> parts;
    Pick pick;
    Refusal refused;
    try {
        refused = readHeaders(&source, &core, &parts);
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
    const Status status = decodePixels(source, core, name, parts, pick, floats, why);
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

bool exrLayerChoosable(FILE* file, const char* layer, std::string* why) {
    MallocPtr<uint8_t> bytes;
    size_t size = 0;
    if (readWholeFile(file, &bytes, &size) != Status::Ok) return true;
    CoreSource source{bytes.get(), size, {}};
    CoreFile core;
    std::vector<Part> parts;
    Pick pick;
    try {
        if (readHeaders(&source, &core, &parts).status != Status::Ok) return true;
        Refusal refused = choose(parts, layer, &pick);
        if (refused.status == Status::Ok) return true;
        *why = std::move(refused.message);
        return false;
    } catch (const std::exception&) {
        return true;
    }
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
