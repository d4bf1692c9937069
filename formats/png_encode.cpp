// PNG files through libpng: the one encoder and the packed and 16-bit writers over it.
//
// 8-bit RGBA, no interlace, libpng's default compression and filters, and only the chunks libpng
// writes for a bare image (IHDR, IDAT, IEND); the plugin's PNG writer feeds the same encoder. The
// rows go to libpng as packed words lie in memory (B, G, R, A), as the host gives them too, and
// libpng's BGR transformation puts them in file order. 16-bit RGBA the same way, its rows R, G,
// B, A in the machine's byte order, which libpng's swap transformation makes the file's.
//
// libpng reports errors by longjmp to png_jmpbuf. The frames it can jump over hold plain data
// only: everything that must be released lives in a state record owned by the caller's frame.
// Its bytes go to the caller's sink through libpng's write callback; a write the sink refuses is
// libpng's "Write Error", as libpng's own stdio writer has it.

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <string>

#include "formats/png.h"
#include "formats/png_internal.h"
#include "image/messages.h"
#include "image/sink.h"
#include "image/status.h"
#include "image/util.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "packed words are handed to libpng as B, G, R, A bytes in memory");

// ---- The one libpng encoder -------------------------------------------------------------------

// Everything an encode holds, as plain data so that libpng's longjmp may cross the frames that
// fill it.
struct WriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    tvx::ByteSink* sink = nullptr;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 8;  // bits a sample: 8 or 16
    tvx::RowSource rows = {};
    png_bytep row = nullptr;  // width x 4 samples
    bool gaveUp = false;      // the source gave up a row
};

void writeToSink(png_structp png, png_bytep data, size_t length) {
    auto* s = static_cast<WriteState*>(png_get_io_ptr(png));
    if (!s->sink->write(data, length)) png_error(png, "Write Error");
}

void flushSink(png_structp png) {
    auto* s = static_cast<WriteState*>(png_get_io_ptr(png));
    if (!s->sink->flush()) png_error(png, "Write Error");
}

// libpng's messages as its own handlers word them, into the sink's messages (or on standard
// error); the error after a write the sink refused stays out of them, the sink says why.
void reportPng(png_structp png, const char* kind, png_const_charp message) {
    const auto* s = static_cast<const WriteState*>(png_get_error_ptr(png));
    if (s->sink->messages() && s->sink->failed()) return;
    tvx::reportMessage(s->sink->messages(), std::string("libpng ") + kind + ": " + (message ? message : ""));
}

[[noreturn]] void pngError(png_structp png, png_const_charp message) {
    reportPng(png, "error", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp png, png_const_charp message) {
    reportPng(png, "warning", message);
}

[[gnu::noinline]] void writeRows(WriteState* s) {
    png_set_write_fn(s->png, s, writeToSink, flushSink);
    png_set_IHDR(s->png, s->info, s->width, s->height, s->depth, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s->depth == 8) png_set_bgr(s->png);
    png_write_info(s->png, s->info);
    // libpng takes the swap only once the header has given it the depth.
    if (s->depth == 16) png_set_swap(s->png);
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

}  // namespace

int writePngPacked(const char* path, const ImageInfo* info, const uint32_t* pixels) {
    return tvx::encodeFile(path, [&](tvx::ByteSink& sink) { return tvx::writePngPacked(sink, info, pixels); })
                   .written()
               ? 0
               : -1;
}

int writePngRgba16(const char* path, const ImageInfo* info, const uint16_t* pixels) {
    return tvx::encodeFile(path, [&](tvx::ByteSink& sink) { return tvx::writePngRgba16(sink, info, pixels); })
                   .written()
               ? 0
               : -1;
}

namespace {

tvx::Status encodeRgba(tvx::ByteSink& sink, int32_t width, int32_t height, int depth, tvx::RowSource rows) {
    using tvx::Status;
    // The row first, so that an image whose rows cannot be held leaves no file behind.
    tvx::MallocPtr<uint8_t> row;
    if (const Status status = tvx::allocateRowFor(width, height, depth / 2, &row); status != Status::Ok)
        return status;
    if (!sink.begin()) return Status::CannotCreate;
    WriteState s;
    s.sink = &sink;
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, pngError, pngWarning);
    if (!s.png) return Status::CodecFailed;
    s.info = png_create_info_struct(s.png);
    if (!s.info) {
        png_destroy_write_struct(&s.png, nullptr);
        return Status::CodecFailed;
    }
    s.width = png_uint_32(width);
    s.height = png_uint_32(height);
    s.depth = depth;
    s.rows = rows;
    s.row = row.get();
    const bool encoded = writeWithRecovery(&s);
    png_destroy_write_struct(&s.png, &s.info);
    // What libpng wrote before it failed stays where it went.
    if (sink.failed()) return Status::WriteFailed;
    if (!encoded) return Status::CodecFailed;
    return s.gaveUp ? Status::SourceGaveUp : Status::Ok;
}

}  // namespace

namespace tvx {

Status writePngPacked(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels) {
    if (!packedPngWritable(info, pixels)) return Status::SizeRefused;
    // A packed word's bytes lie in memory as B, G, R, A: the encoder's row layout.
    MemoryRows image{pixels, size_t(info->width) * 4};
    return encodePng(sink, info->width, info->height, {copyMemoryRow, &image});
}

Status writePngRgba16(ByteSink& sink, const ImageInfo* info, const uint16_t* pixels) {
    size_t bytes = 0;
    if (!pixels || !imageBytes(info->width, info->height, 8, &bytes)) return Status::SizeRefused;
    MemoryRows image{pixels, size_t(info->width) * 8};
    return encodePng16(sink, info->width, info->height, {copyMemoryRow, &image});
}

Status encodePng(ByteSink& sink, int32_t width, int32_t height, RowSource rows) {
    return encodeRgba(sink, width, height, 8, rows);
}

Status encodePng16(ByteSink& sink, int32_t width, int32_t height, RowSource rows) {
    return encodeRgba(sink, width, height, 16, rows);
}

}  // namespace tvx
