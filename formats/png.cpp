// PNG files through libpng.
//
// Reading: the 8-byte signature, then libpng decodes the chunks from a bounded byte reader (over
// a file or over memory) with no transformation, so samples arrive as stored: 1, 2, 4, 8 or 16
// bits, the 16-bit ones most significant byte first. Gray (1 channel), RGB (3) and RGBA (4) are
// accepted; palette and gray with alpha are refused. Non-interlaced images go through one row
// buffer straight into the output; interlaced ones are gathered whole by libpng first.
//
// Writing: 8-bit RGBA, no interlace, libpng's default compression and filters, and only the
// chunks libpng writes for a bare image (IHDR, IDAT, IEND), by one encoder that the plugin's PNG
// writer shares. The rows go to libpng as packed words lie in memory (B, G, R, A), as the host
// gives them too, and libpng's BGR transformation puts them in file order.
// Written on several threads, the file is put together here instead: the same chunks and
// filters, the deflate stream made of one piece per thread (see below).
//
// libpng reports errors by longjmp to png_jmpbuf. The frames it can jump over hold plain data
// only: everything that must be released lives in a state record owned by the caller's frame.

#include "formats/png.h"
#include "formats/png_internal.h"

#include <png.h>

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "image/messages.h"
#include "image/pixels.h"
#include "image/samples.h"
#include "image/status.h"
#include "image/util.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "packed words are handed to libpng as B, G, R, A bytes in memory");

constexpr size_t kSignatureSize = 8;

// Widest and tallest image libpng is told to accept; the total is capped by tvx::kMaxPixels.
constexpr png_uint_32 kMaxSide = 1000000;

// Deflate expands at most 1032:1 (258 bytes from a 2-bit length/distance pair). The sample
// bytes of an image (filter bytes left out) therefore never exceed 1032 times the bytes of its
// file, which also holds signature, chunk headers and CRCs: the bound refuses no valid file.
constexpr uint64_t kMaxInflateRatio = 1032;

// Compact keeps 8-bit samples as they are stored (gray of fewer bits expanded to bytes) and
// gives 16-bit images as floats.
enum class Output { Float, Packed, Compact };

using tvx::Status;

// The readers' result and reason for each cause: every failure is -1. A libpng error, a refused
// size and a buffer that cannot be allocated leave the reason as the caller set it: no reason
// code names them.
constexpr tvx::Outcome kOutcomes[] = {
    {Status::Ok, 0, REASON_OK},
    {Status::CannotOpen, -1, REASON_PRESET},
    {Status::NotThisFormat, -1, REASON_NOT_PNG},
    {Status::Unsupported, -1, REASON_PNG_COLOR_TYPE},  // a colour type other than gray, RGB or RGBA
    {tvx::kOtherCauses, -1},
};

// Everything a decode holds, as plain data so that libpng's longjmp may cross the frames that
// fill it. The owner releases what is left.
struct ReadState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop endInfo = nullptr;
    Output output = Output::Float;
    tvx::CompactLayout layout = tvx::CompactLayout::Float;  // of a Compact output
    tvx::PixelPool* pool = nullptr;                         // where the output comes from
    int64_t sourceSize = -1;                                // bytes of the whole file, or -1 when unknown
    void* pixels = nullptr;                                 // the result, handed over on success
    uint8_t* rows = nullptr;                                // one row, or the whole image when interlaced
    png_bytep* rowPointers = nullptr;
    uint8_t* grayRow = nullptr;  // 1, 2 or 4-bit gray expanded to bytes
    ImageInfo result = {0, 0, 0, 0, 0};
};

class ReadSession {
public:
    ReadSession() = default;
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;
    ~ReadSession() {
        if (state.png) png_destroy_read_struct(&state.png, &state.info, &state.endInfo);
        tvx::releasePixels(state.pool, state.pixels);
        std::free(state.rows);
        std::free(state.rowPointers);
        std::free(state.grayRow);
    }
    void* releasePixels() {
        void* p = state.pixels;
        state.pixels = nullptr;
        return p;
    }
    ReadState state;
};

void readFromByteReader(png_structp png, png_bytep out, size_t length) {
    auto* reader = static_cast<tvx::ByteReader*>(png_get_io_ptr(png));
    if (!reader->read(out, length)) png_error(png, reader->ioError() ? "read error" : "file ends too early");
}

int channelsOf(int colorType) {
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY:
            return 1;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 0;
    }
}

// Sample c of a pixel: one byte, or two bytes most significant first.
template <bool Wide>
inline uint32_t sampleAt(const uint8_t* pixel, int c) {
    if constexpr (Wide)
        return uint32_t(pixel[2 * c]) << 8 | pixel[2 * c + 1];
    else
        return pixel[c];
}

// One row to PackedImage words: R, G, B from the (most significant byte of the) samples, top
// byte zero; the file's alpha is not carried over.
template <int C, bool Wide>
void rowToPacked(const uint8_t* src, size_t count, uint32_t* dst) {
    constexpr size_t step = size_t(C) * (Wide ? 2 : 1);
    constexpr int g = C == 1 ? 0 : 1;
    constexpr int b = C == 1 ? 0 : 2;
    for (size_t x = 0; x < count; ++x) {
        const uint8_t* p = src + x * step;
        const uint32_t r8 = sampleAt<Wide>(p, 0) >> (Wide ? 8 : 0);
        const uint32_t g8 = sampleAt<Wide>(p, g) >> (Wide ? 8 : 0);
        const uint32_t b8 = sampleAt<Wide>(p, b) >> (Wide ? 8 : 0);
        dst[x] = r8 << 16 | g8 << 8 | b8;
    }
}

// Unpacks gray samples of 1, 2 or 4 bits (leftmost pixel in the high bits) and scales them to
// 0..255 as libpng's own expansion does: 1 bit x 255, 2 bits x 85, 4 bits x 17.
void expandLowGray(const uint8_t* src, size_t count, int depth, uint8_t* dst) {
    const unsigned mask = (1u << depth) - 1;
    const unsigned scale = 255 / mask;
    for (size_t x = 0; x < count; ++x) {
        const size_t bit = x * size_t(depth);
        const unsigned v = (src[bit >> 3] >> (8 - depth - int(bit & 7))) & mask;
        dst[x] = uint8_t(v * scale);
    }
}

// Rows of PackedImage words, for 8-bit samples or the high bytes of 16-bit ones.
template <bool Wide>
void rowToPackedOf(int channels, const uint8_t* src, size_t count, uint32_t* dst) {
    switch (channels) {
        case 1:
            rowToPacked<1, Wide>(src, count, dst);
            break;
        case 3:
            rowToPacked<3, Wide>(src, count, dst);
            break;
        default:
            rowToPacked<4, Wide>(src, count, dst);
            break;
    }
}

void convertRow(ReadState& s, int depth, int channels, const uint8_t* src, size_t width, size_t y) {
    if (s.output == Output::Compact && s.layout != tvx::CompactLayout::Float) {
        const size_t rowBytes = width * size_t(channels);
        uint8_t* dst = static_cast<uint8_t*>(s.pixels) + y * rowBytes;
        if (depth < 8)
            expandLowGray(src, width, depth, dst);
        else if (src != dst)
            std::memcpy(dst, src, rowBytes);
        return;
    }
    if (depth < 8) {
        expandLowGray(src, width, depth, s.grayRow);
        src = s.grayRow;
        depth = 8;
    }
    if (s.output == Output::Packed) {
        uint32_t* dst = static_cast<uint32_t*>(s.pixels) + y * width;
        if (depth == 16)
            rowToPackedOf<true>(channels, src, width, dst);
        else
            rowToPackedOf<false>(channels, src, width, dst);
        return;
    }
    float* dst = static_cast<float*>(s.pixels) + y * width * 4;
    const tvx::SampleLayout layout = channels == 1   ? tvx::SampleLayout::Gray
                                     : channels == 3 ? tvx::SampleLayout::Rgb
                                                     : tvx::SampleLayout::Rgba;
    if (depth == 16)
        tvx::wordsToFloat(layout, src, width, dst);
    else
        tvx::bytesToFloat(layout, src, width, dst);
}

// The decode proper: png_read_png's own sequence (header, interlace handling, rows, end) opened
// up so that the header is judged before anything is decoded or allocated. libpng may longjmp
// out of any call here, so this frame holds plain values only and every allocation goes into
// the state.
[[gnu::noinline]] Status decodeAfterSignature(ReadState* s) {
    png_read_info(s->png, s->info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(s->png, s->info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
    const int channels = channelsOf(colorType);
    if (channels == 0) return Status::Unsupported;

    // Sizes are settled before anything large is allocated: the pixel cap, and the samples a
    // file of this size can hold at all.
    size_t outputBytes = 0;
    if (!tvx::imageBytes(width, height, s->output == Output::Packed ? 4 : 16, &outputBytes))
        return Status::SizeRefused;
    if (s->output == Output::Compact) {
        // Judged as a FloatImage above, so that both outputs refuse the same files.
        if (depth <= 8)
            s->layout = channels == 1   ? tvx::CompactLayout::Gray8
                        : channels == 3 ? tvx::CompactLayout::Rgb8
                                        : tvx::CompactLayout::Rgba8;
        outputBytes = outputBytes / 16 * tvx::compactPixelBytes(s->layout);
    }
    const uint64_t sampleBytes = uint64_t(width) * height * uint64_t(depth * channels) / 8;
    if (s->sourceSize >= 0 && sampleBytes / kMaxInflateRatio > uint64_t(s->sourceSize))
        return Status::Truncated;

    const int passes = png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    const size_t rowBytes = png_get_rowbytes(s->png, s->info);
    const size_t rowsHeld = passes > 1 ? height : 1;
    if (rowBytes == 0 || rowBytes > SIZE_MAX / rowsHeld) return Status::SizeRefused;

    s->pixels = tvx::allocatePixels(s->pool, outputBytes);
    s->rows = static_cast<uint8_t*>(std::malloc(rowBytes * rowsHeld));
    if (depth < 8) s->grayRow = static_cast<uint8_t*>(std::malloc(width));
    if (!s->pixels || !s->rows || (depth < 8 && !s->grayRow)) return Status::NoMemory;

    // 8-bit samples kept as stored are decoded straight into the output.
    const bool inPlace = s->output == Output::Compact && depth == 8;
    if (passes == 1) {
        for (png_uint_32 y = 0; y < height; ++y) {
            uint8_t* row = inPlace ? static_cast<uint8_t*>(s->pixels) + y * rowBytes : s->rows;
            png_read_row(s->png, row, nullptr);
            convertRow(*s, depth, channels, row, width, y);
        }
    } else {
        s->rowPointers = static_cast<png_bytep*>(std::malloc(height * sizeof(png_bytep)));
        if (!s->rowPointers) return Status::NoMemory;
        for (png_uint_32 y = 0; y < height; ++y) s->rowPointers[y] = s->rows + y * rowBytes;
        png_read_image(s->png, s->rowPointers);
        for (png_uint_32 y = 0; y < height; ++y) convertRow(*s, depth, channels, s->rowPointers[y], width, y);
    }
    png_read_end(s->png, s->endInfo);

    if (s->output != Output::Packed) {
        s->result = ImageInfo{int32_t(width), int32_t(height), 128, 4, 16};
    } else {
        // The file's pixels; the byte count is 0 for gray of fewer than 8 bits.
        const int bits = depth * channels;
        s->result = ImageInfo{int32_t(width), int32_t(height), bits, channels, bits / 8};
    }
    return Status::Ok;
}

// libpng's messages kept in a sink (its error pointer), worded as its default handlers print them.
[[noreturn]] void keepPngError(png_structp png, png_const_charp message) {
    static_cast<tvx::MessageSink*>(png_get_error_ptr(png))->add(std::string("libpng error: ") + message);
    png_longjmp(png, 1);
}

void keepPngWarning(png_structp png, png_const_charp message) {
    static_cast<tvx::MessageSink*>(png_get_error_ptr(png))->add(std::string("libpng warning: ") + message);
}

Status decodeWithRecovery(ReadState* s) {
    if (setjmp(png_jmpbuf(s->png))) return Status::CodecFailed;
    return decodeAfterSignature(s);
}

// Shared by the readers and the byte-level entry points; the pixels, the layout and the record
// are handed out on success only.
Status decodePng(tvx::ByteReader& reader, Output output, void** pixelsOut, ImageInfo* info,
                 tvx::CompactLayout* layout = nullptr, tvx::PixelPool* pool = nullptr,
                 tvx::MessageSink* sink = nullptr) {
    uint8_t signature[kSignatureSize];
    if (!reader.read(signature, kSignatureSize)) {
        // A stream that cannot be read at all (a directory, say) is as good as unopened.
        return reader.ioError() ? Status::CannotOpen : Status::NotThisFormat;
    }
    if (png_sig_cmp(signature, 0, kSignatureSize) != 0) return Status::NotThisFormat;

    ReadSession session;
    ReadState& s = session.state;
    s.output = output;
    s.pool = pool;
    s.sourceSize = reader.totalSize();
    // Without a sink libpng's default handlers print on standard error.
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, sink, sink ? keepPngError : nullptr,
                                   sink ? keepPngWarning : nullptr);
    if (!s.png) return Status::NoMemory;
    s.info = png_create_info_struct(s.png);
    s.endInfo = png_create_info_struct(s.png);
    if (!s.info || !s.endInfo) return Status::NoMemory;
    png_set_read_fn(s.png, &reader, readFromByteReader);
    png_set_sig_bytes(s.png, int(kSignatureSize));
    png_set_user_limits(s.png, kMaxSide, kMaxSide);

    const Status status = decodeWithRecovery(&s);
    if (status != Status::Ok) return status;
    *info = s.result;
    if (layout) *layout = s.layout;
    *pixelsOut = session.releasePixels();
    return Status::Ok;
}

Status readPngFile(const char* path, Output output, void** pixelsOut, ImageInfo* info,
                   tvx::CompactLayout* layout = nullptr, tvx::PixelPool* pool = nullptr,
                   tvx::MessageSink* sink = nullptr) {
    tvx::FilePtr file(std::fopen(path, "rb"));
    if (!file) return Status::CannotOpen;
    tvx::ByteReader reader(file.get());
    if (reader.failed()) return Status::NoMemory;  // for the read buffer
    return decodePng(reader, output, pixelsOut, info, layout, pool, sink);
}

// libpng's cost of a filtered byte: its distance from zero, bytes of 128 and above counting as
// negative.
inline uint32_t filterCost(uint8_t v) {
    return v < 128 ? v : 256u - v;
}

inline uint8_t paethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

}  // namespace

int readPngFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason) {
    void* pixels = nullptr;
    const Status status = readPngFile(path, Output::Float, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int readPngPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason) {
    void* pixels = nullptr;
    const Status status = readPngFile(path, Output::Packed, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int decodePngFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason) {
    tvx::ByteReader reader(data, size);
    void* pixels = nullptr;
    const Status status = decodePng(reader, Output::Float, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int decodePngPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason) {
    tvx::ByteReader reader(data, size);
    void* pixels = nullptr;
    const Status status = decodePng(reader, Output::Packed, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

namespace {

// True when the ImageInfo describes 8-bit samples four bytes a pixel and there are pixels; what
// it refuses is refused before a file is created.
bool packedPngWritable(const ImageInfo* info, const uint32_t* pixels) {
    if (info->channels == 0 || uint32_t(info->bitsPerPixel) / uint32_t(info->channels) != 8) return false;
    return info->width > 0 && info->height > 0 && pixels;
}

// ---- The one libpng encoder -------------------------------------------------------------------

// Everything an encode holds, as plain data for the same reason as ReadState.
struct WriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    FILE* file = nullptr;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    tvx::RowSource rows = {};
    png_bytep row = nullptr;  // width x 4 bytes
    bool gaveUp = false;      // the source gave up a row
};

[[gnu::noinline]] void writeRows(WriteState* s) {
    png_init_io(s->png, s->file);
    png_set_IHDR(s->png, s->info, s->width, s->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_bgr(s->png);
    png_write_info(s->png, s->info);
    for (png_uint_32 y = 0; y < s->height; ++y) {
        if (!s->rows.fill(s->rows.context, int32_t(y), s->row)) {
            s->gaveUp = true;
            break;
        }
        png_write_row(s->png, s->row);
    }
    // After a row given up libpng still ends the stream; it reports an error when no compressed
    // data had been written yet.
    png_write_end(s->png, s->info);
}

// False when libpng reported an error.
bool writeWithRecovery(WriteState* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    writeRows(s);
    return true;
}

// ---- The output compressed on several threads -----------------------------------------------
//
// The filtered rows (the filter byte, then the row's samples R, G, B, A) are cut into one run of
// rows per thread. Each run is deflated on its own as raw deflate with libpng's default settings,
// primed with the 32 KiB of filtered rows before it, so that its matches reach back as far as in
// one stream, and ended with a sync flush (the last run with the end of the stream); the runs
// then follow each other in one zlib stream whose Adler-32 is combined from theirs. A decoder
// gets the rows libpng would have written; only the compressed bytes differ.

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
    uLong adler = 1;      // of the run's filtered bytes
    size_t rawBytes = 0;  // their count
    bool ok = false;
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
        ok_ = deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -15, kDeflateMemLevel, kDeflateStrategy) == Z_OK;
    }
    ~Deflater() {
        if (ok_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool ok() const { return ok_; }
    bool setDictionary(const uint8_t* bytes, size_t n) {
        // Only the last window's worth can be referred to.
        if (n > kDeflateWindow) {
            bytes += n - kDeflateWindow;
            n = kDeflateWindow;
        }
        return deflateSetDictionary(&z_, bytes, uInt(n)) == Z_OK;
    }
    // Compresses n bytes into out; with Z_SYNC_FLUSH or Z_FINISH everything given so far is out.
    bool add(const uint8_t* in, size_t n, int flush, ByteBuffer* out) {
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = uInt(n);
        for (;;) {
            if (!out->reserve(4096)) return false;
            const size_t room = std::min(out->capacity - out->size, size_t(UINT_MAX));
            z_.next_out = out->data + out->size;
            z_.avail_out = uInt(room);
            const int rc = deflate(&z_, flush);
            out->size += room - z_.avail_out;
            if (rc == Z_STREAM_ERROR) return false;
            // Room left over means the input is taken and the flush complete.
            if (z_.avail_out != 0) return flush != Z_FINISH || rc == Z_STREAM_END;
        }
    }

private:
    z_stream z_{};
    bool ok_ = false;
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
    if (!block || !filter.ready() || !deflater.ok()) return;
    // About what filtered photographs compress to; grown when it is not enough.
    if (!s->compressed.reserve(size_t(s->end - s->begin) * lineBytes / 2 + 4096)) return;

    filter.startAt(s->pixels, first);
    for (png_uint_32 y = first; y < s->begin; ++y)
        filter.next(s->pixels, y, block.get() + size_t(y - first) * lineBytes);
    if (before > 0 && !deflater.setDictionary(block.get(), before)) return;

    uLong adler = adler32(0, nullptr, 0);
    for (png_uint_32 y = s->begin; y < s->end;) {
        const png_uint_32 stop = png_uint_32(std::min<size_t>(s->end, y + blockRows));
        size_t n = 0;
        for (; y < stop; ++y, n += lineBytes) filter.next(s->pixels, y, block.get() + n);
        adler = adler32(adler, block.get(), uInt(n));
        const int flush = y < s->end ? Z_NO_FLUSH : s->last ? Z_FINISH : Z_SYNC_FLUSH;
        if (!deflater.add(block.get(), n, flush, &s->compressed)) return;
    }
    s->adler = adler;
    s->rawBytes = size_t(s->end - s->begin) * lineBytes;
    s->ok = true;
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
    explicit IdatWriter(ChunkWriter* out)
        : out_(out), buffer_(static_cast<uint8_t*>(std::malloc(kIdatBytes))) {}
    bool ready() const { return buffer_ != nullptr; }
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
int writeSegments(const char* path, png_uint_32 width, png_uint_32 height, const Segment* segments,
                  size_t count) {
    tvx::FilePtr file(std::fopen(path, "wb"));
    if (!file) return -1;
    ChunkWriter out(file.get());
    IdatWriter idat(&out);
    if (!idat.ready()) return -1;
    static const uint8_t kSignature[kSignatureSize] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.put(kSignature, kSignatureSize);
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
    if (!out.ok()) return -1;
    // Buffered bytes reach the disk only here: a full disk shows up as a failed close.
    return std::fclose(file.release()) == 0 ? 0 : -1;
}

}  // namespace

int writePngPacked(const char* path, const ImageInfo* info, const uint32_t* pixels) {
    if (!packedPngWritable(info, pixels)) return -1;
    // A packed word's bytes lie in memory as B, G, R, A: the encoder's row layout.
    tvx::MemoryRows image{pixels, size_t(info->width) * 4};
    return tvx::encodePng(path, info->width, info->height, {tvx::copyMemoryRow, &image}).written() ? 0 : -1;
}

int writePngPackedThreaded(const char* path, const ImageInfo* info, const uint32_t* pixels, int threads) {
    if (threads < 2 || info->width > int32_t(kMaxSide) || info->height > int32_t(kMaxSide))
        return writePngPacked(path, info, pixels);
    if (!packedPngWritable(info, pixels)) return -1;  // as the plain writer refuses it
    const png_uint_32 width = png_uint_32(info->width), height = png_uint_32(info->height);
    const size_t count = std::min<size_t>(size_t(threads), height);
    std::vector<Segment> segments;
    std::vector<std::thread> workers;
    try {
        segments.resize(count);
        workers.reserve(count);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        Segment& s = segments[i];
        s.pixels = pixels;
        s.width = width;
        s.begin = png_uint_32(height * i / count);
        s.end = png_uint_32(height * (i + 1) / count);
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
    for (const Segment& s : segments)
        if (!s.ok) return -1;
    return writeSegments(path, width, height, segments.data(), count);
}

namespace tvx {

EncodeResult encodePng(const char* path, int32_t width, int32_t height, RowSource rows) {
    // The row first, so that an image whose rows cannot be held leaves no file behind.
    MallocPtr<uint8_t> row;
    if (const Status status = allocateRowFor(width, height, 4, &row); status != Status::Ok) return {status};
    FilePtr file(std::fopen(path, "wb"));
    if (!file) return {Status::CannotCreate};
    WriteState s;
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!s.png) return {Status::CodecFailed};
    s.info = png_create_info_struct(s.png);
    if (!s.info) {
        png_destroy_write_struct(&s.png, nullptr);
        return {Status::CodecFailed};
    }
    s.file = file.get();
    s.width = png_uint_32(width);
    s.height = png_uint_32(height);
    s.rows = rows;
    s.row = row.get();
    const bool encoded = writeWithRecovery(&s);
    png_destroy_write_struct(&s.png, &s.info);
    // A file that libpng fails on part way stays as far as it was written.
    if (!encoded) return {Status::CodecFailed};
    EncodeResult result;
    if (s.gaveUp) result.status = Status::SourceGaveUp;
    // Buffered bytes reach the disk only here: a full disk shows up as a failed close.
    result.closeFailed = std::fclose(file.release()) != 0;
    return result;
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

int readPngCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                   MessageSink* sink) {
    void* pixels = nullptr;
    CompactLayout layout = CompactLayout::Float;
    const Status status = readPngFile(path, Output::Compact, &pixels, info, &layout, pool, sink);
    return handOut(status, layout, pixels, *info, image, kOutcomes, reason);
}

int decodePngCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason) {
    tvx::ByteReader reader(data, size);
    void* pixels = nullptr;
    CompactLayout layout = CompactLayout::Float;
    const Status status = decodePng(reader, Output::Compact, &pixels, info, &layout);
    return handOut(status, layout, pixels, *info, image, kOutcomes, reason);
}

}  // namespace tvx
