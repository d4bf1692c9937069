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
//  2. The pixels: the chunks of a ZIP, ZIPS or uncompressed part whose channels are sampled at
//     every pixel are found through the core interface's chunk table and decoded by the reader
//     itself (libdeflate, the format's predictor and byte order, halves to floats by a vector
//     kernel). Every other part, and any file whose chunks the reader finds are not exactly as
//     the library writes them, is decoded through the library's C++ interface: InputPart for RGB
//     and greyscale Y, RgbaInputFile for luminance/chroma (the library's own reconstruction and
//     conversion). It reads every compression the library knows (the core of this release cannot
//     decode DWA) and converts half, float and uint samples to float itself. Either way the
//     floats are the same, bit for bit. The C++ interface opens every file first, so that what it
//     refuses is refused; it reports damage by throwing, and every exception stops at the
//     reader's edge and becomes a result and a message.
//  The headers are exr_headers.cpp, the pixels and the public readers exr_read.cpp; this unit
//  writes.
//
// The picture is the display window: data-window pixels outside it are cropped, and
// display-window pixels outside the data window are 0 in every channel, alpha included (no
// pixel is there). A display window far larger than what the data window fills of it is refused. Without an A
// channel alpha is 1 wherever the file has pixels. Samples are delivered as the file holds them: NaN and
// infinity included.
//
// Writing: one part, R, G, B and A as 32-bit floats, ZIP compression, the weight as a double
// attribute, through the C++ interface over the writer's own stream so that every failed write,
// the offset table's included, is seen.
#include "formats/exr.h"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfDoubleAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <new>
#include <vector>

#include "image/status.h"
#include "image/util.h"

// ---- Writing ----

namespace {

// The output file as the C++ interface writes it. A failed write throws, which ends the write;
// the stream remembers it, since the library swallows what its destructor meets (the offset
// table is written there).
class FileStream final : public Imf::OStream {
public:
    FileStream(FILE* file, const char* name) : Imf::OStream(name), file_(file) {}
    void write(const char c[], int n) override {
        if (n < 0 || std::fwrite(c, 1, size_t(n), file_) != size_t(n)) fail();
        pos_ += uint64_t(n);
    }
    uint64_t tellp() override { return pos_; }
    // Only ever back to the offset table, just after the header, and then never on.
    void seekp(uint64_t pos) override {
        if (pos == pos_) return;
        if (pos > uint64_t(LONG_MAX) || std::fseek(file_, long(pos), SEEK_SET) != 0) fail();
        pos_ = pos;
    }
    bool failed() const { return failed_; }

private:
    [[noreturn]] void fail() {
        failed_ = true;
        throw Iex::IoExc("write failed");
    }
    FILE* file_;
    uint64_t pos_ = 0;
    bool failed_ = false;
};

constexpr int kRowsPerWrite = 16;  // one ZIP chunk

}  // namespace

namespace tvx {

EncodeResult encodeExr(const char* path, int32_t width, int32_t height, RowSource rows, double weight) {
    size_t rowBytes = 0;
    if (width <= 0 || height <= 0 || !imageBytes(width, height, 16, &rowBytes) ||
        !imageBytes(width, kRowsPerWrite, 16, &rowBytes))
        return {Status::SizeRefused};
    std::vector<float> band;
    try {
        band.resize(size_t(width) * 4 * kRowsPerWrite);
    } catch (const std::bad_alloc&) {
        return {Status::NoMemory};
    }
    FILE* file = std::fopen(path, "wb");
    if (!file) return {Status::CannotCreate};
    EncodeResult result;
    FileStream stream(file, path);
    try {
        Imf::Header header(width, height);
        header.compression() = Imf::ZIP_COMPRESSION;
        for (const char* name : {"R", "G", "B", "A"})
            header.channels().insert(name, Imf::Channel(Imf::FLOAT));
        if (weight > 0.0) header.insert(kExrWeightAttribute, Imf::DoubleAttribute(weight));
        Imf::OutputFile out(stream, header, 0);
        for (int32_t y = 0; y < height && result.status == Status::Ok; y += kRowsPerWrite) {
            const int32_t n = std::min(kRowsPerWrite, height - y);
            int32_t filled = 0;
            while (filled < n &&
                   rows.fill(rows.context, y + filled,
                             reinterpret_cast<uint8_t*>(band.data() + size_t(filled) * width * 4)))
                ++filled;
            if (filled < n) result.status = Status::SourceGaveUp;
            if (filled == 0) break;
            Imf::FrameBuffer frame;
            const char* names[4] = {"R", "G", "B", "A"};
            for (int c = 0; c < 4; ++c)
                frame.insert(names[c],
                             Imf::Slice::Make(Imf::FLOAT, band.data() + c, Imath::V2i(0, y), int64_t(width),
                                              int64_t(filled), size_t(16), size_t(width) * 16));
            out.setFrameBuffer(frame);
            out.writePixels(filled);
        }
    } catch (const std::bad_alloc&) {
        if (result.status == Status::Ok) result.status = Status::NoMemory;
    } catch (const std::exception&) {
        if (result.status == Status::Ok)
            result.status = stream.failed() ? Status::WriteFailed : Status::CodecFailed;
    }
    if (stream.failed() && result.status == Status::Ok) result.status = Status::WriteFailed;
    if (std::fclose(file) != 0) result.closeFailed = true;
    return result;
}

EncodeResult encodeExrUnweighted(const char* path, int32_t width, int32_t height, RowSource rows) {
    return encodeExr(path, width, height, rows, 0.0);
}

int writeExrFloat(const char* path, const ImageInfo* info, const float* pixels, double weight) {
    size_t bytes = 0;
    if (!pixels || !imageBytes(info->width, info->height, 16, &bytes)) return -1;
    MemoryRows image{pixels, size_t(info->width) * 16};
    return encodeExr(path, info->width, info->height, {copyMemoryRow, &image}, weight).written() ? 0 : -1;
}

}  // namespace tvx
