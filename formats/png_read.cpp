// PNG files through libpng: the readers.
//
// The 8-byte signature, then libpng decodes the chunks from a bounded byte reader (over a file or
// over memory) with no transformation, so samples arrive as stored: 1, 2, 4, 8 or 16 bits, the
// 16-bit ones most significant byte first. Gray (1 channel), RGB (3) and RGBA (4) are accepted;
// palette and gray with alpha are refused. Non-interlaced images go through one row buffer
// straight into the output; interlaced ones are gathered whole by libpng first.
//
// libpng reports errors by longjmp to png_jmpbuf. The frames it can jump over hold plain data
// only: everything that must be released lives in a state record owned by the caller's frame.

#include <png.h>

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/png.h"
#include "formats/png_internal.h"
#include "image/messages.h"
#include "image/pixels.h"
#include "image/samples.h"
#include "image/status.h"
#include "image/util.h"

namespace {

using tvx::kPngMaxSide;
using tvx::kPngSignatureSize;

// Deflate expands at most 1032:1 (258 bytes from a 2-bit length/distance pair). The sample
// bytes of an image (filter bytes left out) therefore never exceed 1032 times the bytes of its
// file, which also holds signature, chunk headers and CRCs: the bound refuses no valid file.
constexpr uint64_t kMaxInflateRatio = 1032;

using tvx::PixelKind;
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
    PixelKind kind = PixelKind::Float;
    // Of Compact pixels: 8-bit samples as stored (gray of fewer bits expanded to bytes), 16-bit
    // ones as floats.
    tvx::CompactLayout layout = tvx::CompactLayout::Float;
    tvx::PixelPool* pool = nullptr;  // where the output comes from
    int64_t sourceSize = -1;         // bytes of the whole file, or -1 when unknown
    void* pixels = nullptr;          // the result, handed over on success
    uint8_t* rows = nullptr;         // one row, or the whole image when interlaced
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
    if (s.kind == PixelKind::Compact && s.layout != tvx::CompactLayout::Float) {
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
    if (s.kind == PixelKind::Packed) {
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
    if (!tvx::imageBytes(width, height, s->kind == PixelKind::Packed ? 4 : 16, &outputBytes))
        return Status::SizeRefused;
    if (s->kind == PixelKind::Compact) {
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
    const bool inPlace = s->kind == PixelKind::Compact && depth == 8;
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

    if (s->kind != PixelKind::Packed) {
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
Status decodePng(tvx::ByteReader& reader, PixelKind kind, void** pixelsOut, ImageInfo* info,
                 tvx::CompactLayout* layout = nullptr, tvx::PixelPool* pool = nullptr,
                 tvx::MessageSink* sink = nullptr) {
    uint8_t signature[kPngSignatureSize];
    if (!reader.read(signature, kPngSignatureSize)) {
        // A stream that cannot be read at all (a directory, say) is as good as unopened.
        return reader.ioError() ? Status::CannotOpen : Status::NotThisFormat;
    }
    if (png_sig_cmp(signature, 0, kPngSignatureSize) != 0) return Status::NotThisFormat;

    ReadSession session;
    ReadState& s = session.state;
    s.kind = kind;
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
    png_set_sig_bytes(s.png, int(kPngSignatureSize));
    png_set_user_limits(s.png, kPngMaxSide, kPngMaxSide);

    const Status status = decodeWithRecovery(&s);
    if (status != Status::Ok) return status;
    *info = s.result;
    if (layout) *layout = s.layout;
    *pixelsOut = session.releasePixels();
    return Status::Ok;
}

Status readPngStream(FILE* file, PixelKind kind, void** pixelsOut, ImageInfo* info,
                     tvx::CompactLayout* layout = nullptr, tvx::PixelPool* pool = nullptr,
                     tvx::MessageSink* sink = nullptr) {
    tvx::ByteReader reader(file);
    if (reader.failed()) return Status::NoMemory;  // for the read buffer
    return decodePng(reader, kind, pixelsOut, info, layout, pool, sink);
}

Status readPngFile(const char* path, PixelKind kind, void** pixelsOut, ImageInfo* info) {
    tvx::FilePtr file(std::fopen(path, "rb"));
    if (!file) return Status::CannotOpen;
    return readPngStream(file.get(), kind, pixelsOut, info);
}

}  // namespace

int readPngFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason) {
    void* pixels = nullptr;
    const Status status = readPngFile(path, PixelKind::Float, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int readPngPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason) {
    void* pixels = nullptr;
    const Status status = readPngFile(path, PixelKind::Packed, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int decodePngFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason) {
    tvx::ByteReader reader(data, size);
    void* pixels = nullptr;
    const Status status = decodePng(reader, PixelKind::Float, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int decodePngPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason) {
    tvx::ByteReader reader(data, size);
    void* pixels = nullptr;
    const Status status = decodePng(reader, PixelKind::Packed, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

namespace tvx {

int readPngCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                   MessageSink* sink) {
    FilePtr file(std::fopen(path, "rb"));
    if (!file)
        return handOut(Status::CannotOpen, CompactLayout::Float, nullptr, *info, image, kOutcomes, reason);
    return readPngCompact(file.get(), image, info, reason, pool, sink);
}

int readPngCompact(FILE* file, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                   MessageSink* sink) {
    void* pixels = nullptr;
    CompactLayout layout = CompactLayout::Float;
    const Status status = readPngStream(file, PixelKind::Compact, &pixels, info, &layout, pool, sink);
    noteNoMemory(status, sink);
    return handOut(status, layout, pixels, *info, image, kOutcomes, reason);
}

int decodePngCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason) {
    tvx::ByteReader reader(data, size);
    void* pixels = nullptr;
    CompactLayout layout = CompactLayout::Float;
    const Status status = decodePng(reader, PixelKind::Compact, &pixels, info, &layout);
    return handOut(status, layout, pixels, *info, image, kOutcomes, reason);
}

}  // namespace tvx
