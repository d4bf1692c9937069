// PNG files from packed words, compressed on several threads: the same chunks, filters and
// pixels as the libpng encoder writes, put together here.
//
// The filtered rows are compressed in runs on several threads (png_runs: libdeflate, one run
// after another on each thread) and follow each other in one zlib stream whose Adler-32 is
// combined from the runs'. A decoder gets the rows libpng would have written; only the compressed
// bytes differ. A picture too small for two runs, or whose runs cannot all be compressed for want
// of memory, is written by the libpng encoder on the calling thread.

#include <png.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/png.h"
#include "formats/png_deflate_runs.h"
#include "formats/png_internal.h"
#include "formats/png_runs.h"
#include "image/encode.h"
#include "image/status.h"
#include "image/util.h"

namespace {

using tvx::Status;

constexpr size_t kIdatBytes = 65536;  // data of every IDAT chunk but the last

void putBigEndian32(uint8_t* out, uint32_t v) {
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
}

// Writes chunks to a sink, which keeps the first failure.
class ChunkWriter {
public:
    explicit ChunkWriter(tvx::ByteSink& sink) : sink_(sink) {}
    void put(const void* bytes, size_t n) { sink_.write(bytes, n); }
    void chunk(const char* type, const uint8_t* data, size_t n) {
        uint8_t head[8];
        putBigEndian32(head, uint32_t(n));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0, head + 4, 4);
        if (n > 0) crc = crc32(crc, data, uInt(n));
        uint8_t tail[4];
        putBigEndian32(tail, uint32_t(crc));
        put(head, 8);
        put(data, n);
        put(tail, 4);
    }

private:
    tvx::ByteSink& sink_;
};

// Gathers the zlib stream into IDAT chunks of kIdatBytes.
class IdatWriter {
public:
    // buffer: kIdatBytes.
    IdatWriter(ChunkWriter* out, tvx::MallocPtr<uint8_t> buffer) : out_(out), buffer_(std::move(buffer)) {}
    void add(const uint8_t* bytes, size_t n) {
        while (n > 0) {
            const size_t take = std::min(n, kIdatBytes - used_);
            std::memcpy(buffer_.get() + used_, bytes, take);
            used_ += take;
            bytes += take;
            n -= take;
            if (used_ == kIdatBytes) finish();
        }
    }
    void finish() {
        if (used_ > 0) out_->chunk("IDAT", buffer_.get(), used_);
        used_ = 0;
    }

private:
    ChunkWriter* out_;
    tvx::MallocPtr<uint8_t> buffer_;
    size_t used_ = 0;
};

// The file from compressed runs: signature, the IHDR libpng writes, IDAT, IEND.
Status writeRuns(tvx::ByteSink& sink, png_uint_32 width, png_uint_32 height,
                 const std::vector<tvx::PngRun>& runs) {
    // The chunk buffer first, so that a failure to get it leaves no file behind.
    tvx::MallocPtr<uint8_t> chunk(static_cast<uint8_t*>(std::malloc(kIdatBytes)));
    if (!chunk) return Status::NoMemory;
    if (!sink.begin()) return Status::CannotCreate;
    ChunkWriter out(sink);
    IdatWriter idat(&out, std::move(chunk));
    static const uint8_t kSignature[tvx::kPngSignatureSize] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.put(kSignature, sizeof kSignature);
    uint8_t header[13];
    putBigEndian32(header, width);
    putBigEndian32(header + 4, height);
    header[8] = 8;                         // bit depth
    header[9] = PNG_COLOR_TYPE_RGB_ALPHA;  // colour type
    header[10] = PNG_COMPRESSION_TYPE_DEFAULT;
    header[11] = PNG_FILTER_TYPE_DEFAULT;
    header[12] = PNG_INTERLACE_NONE;
    out.chunk("IHDR", header, sizeof header);

    idat.add(tvx::kZlibHeader, sizeof tvx::kZlibHeader);
    uint32_t adler = tvx::adler32Of(nullptr, 0);
    for (const tvx::PngRun& run : runs) {
        idat.add(run.data.get(), run.size);
        adler = tvx::combineAdler32(adler, run.adler, run.rawBytes);
    }
    uint8_t trailer[4];
    putBigEndian32(trailer, adler);
    idat.add(trailer, 4);
    idat.finish();
    out.chunk("IEND", nullptr, 0);
    return sink.failed() ? Status::WriteFailed : Status::Ok;
}

}  // namespace

int writePngPackedThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads) {
    return tvx::encodeFile(
               path,
               [&](tvx::ByteSink& sink) {
                   return tvx::writePngPackedThreaded(sink, info, pixels, threads);
               }).written()
               ? 0
               : -1;
}

namespace tvx {

Status writePngPackedThreaded(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels, int threads) {
    if (threads < 2 || info->width > int32_t(kPngMaxSide) || info->height > int32_t(kPngMaxSide))
        return writePngPacked(sink, info, pixels);
    if (!packedPngWritable(info, pixels)) return Status::SizeRefused;  // as the plain writer refuses it
    return encodePngThreaded(sink, info->width, info->height, pixels, threads);
}

Status encodePngThreaded(ByteSink& sink, int32_t width, int32_t height, const uint32_t* pixels, int threads) {
    return encodePngThreadedWith(sink, width, height, pixels, threads, 0, {});
}

Status encodePngThreadedWith(ByteSink& sink, int32_t width, int32_t height, const uint32_t* pixels,
                             int threads, size_t count, const PngRunFaults& faults) {
    if (width <= 0 || height <= 0 || uint32_t(width) > kPngMaxSide || uint32_t(height) > kPngMaxSide)
        return Status::SizeRefused;
    count = count == 0 ? pngRunCount(uint32_t(width), uint32_t(height), threads)
                       : std::min<size_t>(count, size_t(height));  // a row at least
    std::vector<PngRun> runs;
    // One thread needs only libpng's row and zlib's state: it writes what the runs could not.
    if (count < 2 ||
        !compressPngRuns(pixels, uint32_t(width), uint32_t(height), count, threads, &runs, faults)) {
        // A packed word's bytes lie in memory as B, G, R, A: the encoder's row layout.
        MemoryRows image{pixels, size_t(width) * 4};
        return encodePng(sink, width, height, {copyMemoryRow, &image});
    }
    return writeRuns(sink, uint32_t(width), uint32_t(height), runs);
}

}  // namespace tvx
