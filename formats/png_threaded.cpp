// PNG files from packed words, compressed on several threads: the same chunks, filters and
// pixels as the libpng encoder writes, put together here.
//
// The filtered rows (the filter byte, then the row's samples R, G, B, A) are cut into one run of
// rows per thread. Each run is deflated on its own as raw deflate with libpng's default settings,
// primed with the 32 KiB of filtered rows before it, so that its matches reach back as far as in
// one stream, and ended with a sync flush (the last run with the end of the stream); the runs
// then follow each other in one zlib stream whose Adler-32 is combined from theirs. A decoder
// gets the rows libpng would have written; only the compressed bytes differ.

#include <png.h>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "formats/png.h"
#include "formats/png_internal.h"
#include "image/status.h"
#include "image/util.h"

namespace {

using tvx::Status;

// libpng's cost of a filtered byte: its distance from zero, bytes of 128 and above counting as
// negative.
inline uint32_t filterCost(uint8_t v) {
    return v < 128 ? v : 256u - v;
}

inline uint8_t paethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

constexpr size_t kDeflateWindow = 32768;
constexpr size_t kBlockBytes = 65536;  // filtered bytes handed to deflate at a time, at least a row
constexpr size_t kIdatBytes = 65536;   // data of every IDAT chunk but the last
constexpr int kDeflateMemLevel = 8;
// libpng's defaults for filtered rows: zlib's default level, the strategy for filtered data.
constexpr int kDeflateLevel = Z_DEFAULT_COMPRESSION;
constexpr int kDeflateStrategy = Z_FILTERED;

// Packed words to file samples R, G, B, A.
void wordsToRgba(const uint32_t* words, size_t count, uint8_t* out) {
    for (size_t x = 0; x < count; ++x) {
        const uint32_t w = words[x];
        const uint32_t rgba = (w & 0xff00ff00u) | ((w >> 16) & 0xffu) | ((w & 0xffu) << 16);
        std::memcpy(out + 4 * x, &rgba, 4);
    }
}

// A growing malloc buffer of compressed bytes.
struct ByteBuffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    ~ByteBuffer() { std::free(data); }
    bool reserve(size_t room) {
        if (capacity - size >= room) return true;
        size_t wanted = capacity < room ? capacity + room : 2 * capacity;
        if (wanted < capacity) return false;
        void* p = std::realloc(data, wanted);
        if (!p) return false;
        data = static_cast<uint8_t*>(p);
        capacity = wanted;
        return true;
    }
};

// One thread's run of rows [begin, end) and what it gives.
struct Segment {
    const uint32_t* pixels = nullptr;
    size_t width = 0;
    png_uint_32 begin = 0;
    png_uint_32 end = 0;
    bool last = false;
    ByteBuffer compressed;
    uLong adler = 1;                   // of the run's filtered bytes
    size_t rawBytes = 0;               // their count
    Status status = Status::NoMemory;  // Ok once the run is compressed
};

// Filters rows one after another, keeping the row above in file order.
class RowFilter {
public:
    explicit RowFilter(size_t width) : width_(width), rowBytes_(width * 4) {
        prev_ = static_cast<uint8_t*>(std::calloc(rowBytes_, 1));
        cur_ = static_cast<uint8_t*>(std::malloc(rowBytes_));
    }
    ~RowFilter() {
        std::free(prev_);
        std::free(cur_);
    }
    RowFilter(const RowFilter&) = delete;
    RowFilter& operator=(const RowFilter&) = delete;
    bool ready() const { return prev_ && cur_; }
    // Row y - 1 becomes the row above (zeros above the first row).
    void startAt(const uint32_t* pixels, png_uint_32 y) {
        if (y == 0)
            std::memset(prev_, 0, rowBytes_);
        else
            wordsToRgba(pixels + size_t(y - 1) * width_, width_, prev_);
    }
    // Writes row y (the row after the previous one) as it goes to the compressor: 1 + rowBytes.
    void next(const uint32_t* pixels, png_uint_32 y, uint8_t* out) {
        wordsToRgba(pixels + size_t(y) * width_, width_, cur_);
        tvx::filterPngRow(tvx::choosePngFilter(cur_, prev_, rowBytes_, 4), cur_, prev_, rowBytes_, 4, out);
        std::swap(prev_, cur_);
    }

private:
    size_t width_;
    size_t rowBytes_;
    uint8_t* prev_ = nullptr;
    uint8_t* cur_ = nullptr;
};

class Deflater {
public:
    Deflater() {
        const int rc = deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -15, kDeflateMemLevel, kDeflateStrategy);
        ok_ = rc == Z_OK;
        initStatus_ = ok_ ? Status::Ok : rc == Z_MEM_ERROR ? Status::NoMemory : Status::CodecFailed;
    }
    ~Deflater() {
        if (ok_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool ok() const { return ok_; }
    // Why the stream could not be set up (Ok when it was).
    Status initStatus() const { return initStatus_; }
    bool setDictionary(const uint8_t* bytes, size_t n) {
        // Only the last window's worth can be referred to.
        if (n > kDeflateWindow) {
            bytes += n - kDeflateWindow;
            n = kDeflateWindow;
        }
        return deflateSetDictionary(&z_, bytes, uInt(n)) == Z_OK;
    }
    // Compresses n bytes into out; with Z_SYNC_FLUSH or Z_FINISH everything given so far is out.
    // Ok, NoMemory (out cannot grow) or CodecFailed.
    Status add(const uint8_t* in, size_t n, int flush, ByteBuffer* out) {
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = uInt(n);
        for (;;) {
            if (!out->reserve(4096)) return Status::NoMemory;
            const size_t room = std::min(out->capacity - out->size, size_t(UINT_MAX));
            z_.next_out = out->data + out->size;
            z_.avail_out = uInt(room);
            const int rc = deflate(&z_, flush);
            out->size += room - z_.avail_out;
            if (rc == Z_STREAM_ERROR) return Status::CodecFailed;
            // Room left over means the input is taken and the flush complete.
            if (z_.avail_out != 0)
                return flush != Z_FINISH || rc == Z_STREAM_END ? Status::Ok : Status::CodecFailed;
        }
    }

private:
    z_stream z_{};
    bool ok_ = false;
    Status initStatus_ = Status::CodecFailed;
};

void compressSegment(Segment* s) {
    const size_t lineBytes = s->width * 4 + 1;
    // The rows before the run that fill the window, filtered again here as the dictionary.
    png_uint_32 first = s->begin;
    size_t before = 0;
    while (first > 0 && before < kDeflateWindow) {
        --first;
        before += lineBytes;
    }
    const size_t blockRows = std::max<size_t>(1, kBlockBytes / lineBytes);
    const size_t blockBytes = std::max(before, blockRows * lineBytes);
    tvx::MallocPtr<uint8_t> block(static_cast<uint8_t*>(std::malloc(blockBytes)));
    RowFilter filter(s->width);
    Deflater deflater;
    if (!block || !filter.ready()) return;  // s->status stays NoMemory
    if (!deflater.ok()) {
        s->status = deflater.initStatus();
        return;
    }
    // About what filtered photographs compress to; grown when it is not enough.
    if (!s->compressed.reserve(size_t(s->end - s->begin) * lineBytes / 2 + 4096)) return;

    filter.startAt(s->pixels, first);
    for (png_uint_32 y = first; y < s->begin; ++y)
        filter.next(s->pixels, y, block.get() + size_t(y - first) * lineBytes);
    if (before > 0 && !deflater.setDictionary(block.get(), before)) {
        s->status = Status::CodecFailed;
        return;
    }

    uLong adler = adler32(0, nullptr, 0);
    for (png_uint_32 y = s->begin; y < s->end;) {
        const png_uint_32 stop = png_uint_32(std::min<size_t>(s->end, y + blockRows));
        size_t n = 0;
        for (; y < stop; ++y, n += lineBytes) filter.next(s->pixels, y, block.get() + n);
        adler = adler32(adler, block.get(), uInt(n));
        const int flush = y < s->end ? Z_NO_FLUSH : s->last ? Z_FINISH : Z_SYNC_FLUSH;
        if (const Status added = deflater.add(block.get(), n, flush, &s->compressed); added != Status::Ok) {
            s->status = added;
            return;
        }
    }
    s->adler = adler;
    s->rawBytes = size_t(s->end - s->begin) * lineBytes;
    s->status = Status::Ok;
}

void putBigEndian32(uint8_t* out, uint32_t v) {
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
}

// Writes chunks to a file, keeping the first failure.
class ChunkWriter {
public:
    explicit ChunkWriter(FILE* file) : file_(file) {}
    bool ok() const { return ok_; }
    void put(const void* bytes, size_t n) {
        if (ok_ && n > 0 && std::fwrite(bytes, 1, n, file_) != n) ok_ = false;
    }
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
    FILE* file_;
    bool ok_ = true;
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
tvx::EncodeResult writeSegments(const char* path, png_uint_32 width, png_uint_32 height,
                                const Segment* segments, size_t count) {
    // The chunk buffer first, so that a failure to get it leaves no file behind.
    tvx::MallocPtr<uint8_t> chunk(static_cast<uint8_t*>(std::malloc(kIdatBytes)));
    if (!chunk) return {Status::NoMemory};
    tvx::FilePtr file(std::fopen(path, "wb"));
    if (!file) return {Status::CannotCreate};
    ChunkWriter out(file.get());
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

    // Deflate with a 32 KiB window, default level, no dictionary.
    static const uint8_t kZlibHeader[2] = {0x78, 0x9c};
    idat.add(kZlibHeader, 2);
    uLong adler = adler32(0, nullptr, 0);
    for (size_t i = 0; i < count; ++i) {
        idat.add(segments[i].compressed.data, segments[i].compressed.size);
        adler = adler32_combine(adler, segments[i].adler, z_off_t(segments[i].rawBytes));
    }
    uint8_t trailer[4];
    putBigEndian32(trailer, uint32_t(adler));
    idat.add(trailer, 4);
    idat.finish();
    out.chunk("IEND", nullptr, 0);
    tvx::EncodeResult result;
    if (!out.ok()) result.status = Status::WriteFailed;
    // Buffered bytes reach the disk only here: a full disk shows up as a failed close.
    result.closeFailed = std::fclose(file.release()) != 0;
    return result;
}

}  // namespace

int writePngPackedThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads) {
    if (threads < 2 || info->width > int32_t(tvx::kPngMaxSide) || info->height > int32_t(tvx::kPngMaxSide))
        return writePngPacked(path, info, pixels);
    if (!tvx::packedPngWritable(info, pixels)) return -1;  // as the plain writer refuses it
    return tvx::encodePngThreaded(path, info->width, info->height, pixels, threads).written() ? 0 : -1;
}

namespace tvx {

EncodeResult encodePngThreaded(const char* path, int32_t width, int32_t height, const uint32_t* pixels,
                               int threads) {
    if (width <= 0 || height <= 0 || uint32_t(width) > kPngMaxSide || uint32_t(height) > kPngMaxSide)
        return {Status::SizeRefused};
    const size_t count = std::min<size_t>(size_t(std::max(threads, 1)), size_t(height));
    std::vector<Segment> segments;
    std::vector<std::thread> workers;
    try {
        segments.resize(count);
        workers.reserve(count);
    } catch (const std::bad_alloc&) {
        return {Status::NoMemory};
    }
    for (size_t i = 0; i < count; ++i) {
        Segment& s = segments[i];
        s.pixels = pixels;
        s.width = size_t(width);
        s.begin = png_uint_32(size_t(height) * i / count);
        s.end = png_uint_32(size_t(height) * (i + 1) / count);
        s.last = i + 1 == count;
    }
    for (size_t i = 1; i < count; ++i) {
        try {
            workers.emplace_back(compressSegment, &segments[i]);
        } catch (const std::exception&) {
            compressSegment(&segments[i]);  // no thread to be had: this one does it
        }
    }
    compressSegment(&segments[0]);
    for (auto& t : workers) t.join();
    // Nothing is created unless every run was compressed.
    for (const Segment& s : segments)
        if (s.status != Status::Ok) return {s.status};
    return writeSegments(path, png_uint_32(width), png_uint_32(height), segments.data(), count);
}

int choosePngFilter(const uint8_t* row, const uint8_t* prev, size_t rowBytes, unsigned bpp) {
    uint32_t none = 0, sub = 0, up = 0, avg = 0, paeth = 0;
    const size_t lead = bpp < rowBytes ? bpp : rowBytes;
    for (size_t i = 0; i < lead; ++i) {
        const uint8_t x = row[i], b = prev[i];
        none += filterCost(x);
        sub += filterCost(x);
        up += filterCost(uint8_t(x - b));
        avg += filterCost(uint8_t(x - (b >> 1)));
        paeth += filterCost(uint8_t(x - b));
    }
    for (size_t i = lead; i < rowBytes; ++i) {
        const uint8_t x = row[i], a = row[i - bpp], b = prev[i], c = prev[i - bpp];
        none += filterCost(x);
        sub += filterCost(uint8_t(x - a));
        up += filterCost(uint8_t(x - b));
        avg += filterCost(uint8_t(x - ((a + b) >> 1)));
        paeth += filterCost(uint8_t(x - paethPredictor(a, b, c)));
    }
    // The first smallest wins, tried in libpng's order.
    int best = 0;
    uint32_t least = none;
    const uint32_t sums[4] = {sub, up, avg, paeth};
    for (int f = 1; f <= 4; ++f) {
        if (sums[f - 1] < least) {
            least = sums[f - 1];
            best = f;
        }
    }
    return best;
}

void filterPngRow(int type, const uint8_t* row, const uint8_t* prev, size_t rowBytes, unsigned bpp,
                  uint8_t* out) {
    *out++ = uint8_t(type);
    const size_t lead = bpp < rowBytes ? bpp : rowBytes;
    switch (type) {
        case 0:
            std::memcpy(out, row, rowBytes);
            break;
        case 1:
            std::memcpy(out, row, lead);
            for (size_t i = lead; i < rowBytes; ++i) out[i] = uint8_t(row[i] - row[i - bpp]);
            break;
        case 2:
            for (size_t i = 0; i < rowBytes; ++i) out[i] = uint8_t(row[i] - prev[i]);
            break;
        case 3:
            for (size_t i = 0; i < lead; ++i) out[i] = uint8_t(row[i] - (prev[i] >> 1));
            for (size_t i = lead; i < rowBytes; ++i)
                out[i] = uint8_t(row[i] - ((row[i - bpp] + prev[i]) >> 1));
            break;
        default:
            for (size_t i = 0; i < lead; ++i) out[i] = uint8_t(row[i] - prev[i]);
            for (size_t i = lead; i < rowBytes; ++i)
                out[i] = uint8_t(row[i] - paethPredictor(row[i - bpp], prev[i], prev[i - bpp]));
            break;
    }
}

}  // namespace tvx
