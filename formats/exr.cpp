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
// attribute and a gamma and brightness other than 1 as float attributes, through the C++
// interface over the writer's own stream into a sink, so that every failed write, the offset
// table's included, is seen.
#include "formats/exr.h"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfDoubleAttribute.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <vector>

#include "image/sink.h"
#include "image/status.h"
#include "image/util.h"

// ---- Writing ----

namespace {

using tvx::Status;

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
