// JPEG files, coded and decoded by libjpeg (release 6b interface).
//
// libjpeg parses the datastream; this unit decides what to accept and how samples become
// pixels. What it reads from the header before any pixel is decoded:
//
//   SOF marker   image_width x image_height, num_components, arithmetic or Huffman coding
//   APP markers  the colour space libjpeg infers (JFIF: YCbCr; Adobe: RGB, CMYK or YCCK)
//
// and the refusals made there, before the pixel buffer is allocated: more pixels than
// kMaxPixels, a Huffman-coded file too small for its pixel count, more pixels than the caller's
// smaller cap, two components (libjpeg knows no colour space for them). While decoding, a
// progress monitor stops a file after kJpegMaxScans scans.
//
// Output is libjpeg's default colour space: RGB for YCbCr and RGB files, grayscale, and raw
// CMYK for CMYK and YCCK files. Every libjpeg error comes back here through JpegErrorTrap, so
// a bad file is a failed load, never the end of the process.
//
// Writing: one encoder, shared with the plugin's JPEG writer, compresses R, G, B rows at
// quality 85 with baseline tables and libjpeg's other defaults.
#include "formats/jpeg.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
// After jpeglib.h: the codes of libjpeg's messages.
#include <jerror.h>

#include "image/messages.h"
#include "image/pixels.h"
#include "image/samples.h"
#include "image/sink.h"
#include "image/status.h"
#include "image/util.h"

namespace {

using tvx::Status;

// Scanlines per jpeg_read_scanlines call: libjpeg hands out up to one row group per call.
constexpr JDIMENSION kRowsPerRead = 16;
constexpr JDIMENSION kMaxDimension = tvx::kJpegMaxSide;
constexpr int kQuality = 85;  // with baseline quantisation tables
// Largest file read into memory whole before decoding; larger ones stream through stdio.
constexpr int64_t kWholeFileLimit = 64 * 1024 * 1024;

// The readers' result and reason for each cause. The reason is left alone on success and when
// the pixel buffer cannot be allocated.
constexpr tvx::Outcome kOutcomes[] = {
    {Status::Ok, 0},
    {Status::NoMemory, IMAGE_ERR_MEMORY},
    {Status::CannotOpen, IMAGE_ERR_OPEN, REASON_PRESET},
    // libjpeg's error, or a refusal printed through it
    {tvx::kOtherCauses, IMAGE_ERR_OPEN, REASON_JPEG_DECODE},
};

// The messages of this unit's refusals, added to libjpeg's message table: a refusal is raised
// through libjpeg's error manager, so that it prints and fails the decode (CodecFailed) like
// libjpeg's own errors.
enum AddonMessage : int {
    kTooManyPixels = 1000,
    kFileTooSmall,
    kTooManyScans,
    kTwoComponents,
};
const char* const kMessages[] = {
    "Image too large: %d x %d pixels",
    "JPEG file too small for an image of %d x %d pixels",
    "JPEG file has more than %d scans",
    "JPEG files with 2 components are not supported",
};

// libjpeg's error handling for every decode and encode: libjpeg's message is printed on
// standard error as the standard manager does (or kept in `sink` when one is set), then control
// returns through `jump` instead of ending the process.
struct JpegErrorTrap {
    jpeg_error_mgr manager;
    jmp_buf jump;
    tvx::MessageSink* sink;
    // An encoder's output: once it has refused a write, the message about it stays out of the
    // sink (the output says why).
    const tvx::ByteSink* output = nullptr;
};

static_assert(std::is_standard_layout_v<JpegErrorTrap> && offsetof(JpegErrorTrap, manager) == 0,
              "the error exit finds the trap from the manager's address");

[[noreturn]] void trapErrorExit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<JpegErrorTrap*>(cinfo->err)->jump, 1);
}

// A message (an error's, or a warning such as "Premature end of JPEG file") into the trap's sink.
void keepMessage(j_common_ptr cinfo) {
    const auto* trap = reinterpret_cast<JpegErrorTrap*>(cinfo->err);
    if (trap->output && trap->output->failed()) return;
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    trap->sink->add(text);
}

// Sets up the trap; assign the result to cinfo.err before creating the libjpeg object, and
// call setjmp(trap->jump) before any libjpeg call that may fail. Messages, warnings included,
// go into the sink when one is given, else to standard error.
jpeg_error_mgr* initJpegErrorTrap(JpegErrorTrap* trap, tvx::MessageSink* sink = nullptr) {
    jpeg_error_mgr* manager = jpeg_std_error(&trap->manager);
    manager->error_exit = trapErrorExit;
    trap->sink = sink;
    if (sink) manager->output_message = keepMessage;
    manager->addon_message_table = kMessages;
    manager->first_addon_message = kTooManyPixels;
    manager->last_addon_message = kTooManyPixels + int(std::size(kMessages)) - 1;
    return manager;
}

void refuse(j_common_ptr cinfo, int code, int a = 0, int b = 0) {
    cinfo->err->msg_code = code;
    cinfo->err->msg_parm.i[0] = a;
    cinfo->err->msg_parm.i[1] = b;
    (*cinfo->err->error_exit)(cinfo);
}

void limitScans(j_common_ptr common) {
    const auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    if (cinfo->input_scan_number > tvx::kJpegMaxScans) refuse(common, kTooManyScans, tvx::kJpegMaxScans);
}

// ---- Decoding ----

// Compact pixels keep RGB and grayscale samples as libjpeg delivers them; other colour spaces
// give the float reader's zeros.
using tvx::PixelKind;

// How a decoded scanline becomes pixels.
enum class Conversion { Rgb, Gray, Zero, FirstThree };

// Everything that changes while libjpeg may jump back lives here, outside the frame that
// calls setjmp, so nothing is left indeterminate by longjmp and no destructor is skipped.
struct DecodeJob {
    FILE* file;
    const uint8_t* data;
    size_t size;
    int64_t sourceBytes;  // -1 when unknown
    PixelKind kind;
    int64_t maxPixels;

    jpeg_decompress_struct cinfo;
    JpegErrorTrap trap;
    jpeg_progress_mgr progress;
    void* pixels;
    ImageInfo info;
    tvx::CompactLayout compactLayout;
    tvx::PixelPool* pool;    // where the output comes from
    tvx::MessageSink* sink;  // where libjpeg's messages go; null: standard error
};

void convertFloatRow(const JSAMPLE* s, float* out, JDIMENSION width, Conversion conversion) {
    switch (conversion) {
        case Conversion::Rgb:
            tvx::bytesToFloat(tvx::SampleLayout::Rgb, s, width, out);
            break;
        case Conversion::Gray:
            tvx::bytesToFloat(tvx::SampleLayout::Gray, s, width, out);
            break;
        default:  // colour spaces without a conversion to RGB: black, alpha 0
            std::memset(out, 0, size_t(width) * 4 * sizeof(float));
            break;
    }
}

void convertPackedRow(const JSAMPLE* s, uint32_t* out, JDIMENSION width, Conversion conversion,
                      int components) {
    if (conversion == Conversion::Gray) {
        for (JDIMENSION x = 0; x < width; ++x) out[x] = uint32_t(s[x]) * 0x010101u;
        return;
    }
    for (JDIMENSION x = 0; x < width; ++x, s += components)
        out[x] = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | uint32_t(s[2]);
}

// Runs libjpeg over the job's source: Ok (job->pixels and job->info filled), CodecFailed
// (libjpeg's message or a refusal printed) or NoMemory.
Status runDecode(DecodeJob* job) {
    j_decompress_ptr cinfo = &job->cinfo;
    std::memset(cinfo, 0, sizeof *cinfo);
    cinfo->err = initJpegErrorTrap(&job->trap, job->sink);
    if (setjmp(job->trap.jump)) {
        jpeg_destroy_decompress(&job->cinfo);
        tvx::releasePixels(job->pool, job->pixels);
        job->pixels = nullptr;
        return Status::CodecFailed;
    }
    jpeg_create_decompress(cinfo);
    job->progress = jpeg_progress_mgr{};
    job->progress.progress_monitor = limitScans;
    cinfo->progress = &job->progress;
    if (job->file)
        jpeg_stdio_src(cinfo, job->file);
    else
        jpeg_mem_src(cinfo, job->data, static_cast<unsigned long>(job->size));

    jpeg_read_header(cinfo, TRUE);
    const j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
    const int64_t width = cinfo->image_width, height = cinfo->image_height;
    // A compact image is judged as a FloatImage, so that both refuse the same files.
    const int bytesPerPixel = job->kind == PixelKind::Packed ? 4 : 16;
    size_t bytes = 0;
    if (!tvx::imageBytes(width, height, bytesPerPixel, &bytes))
        refuse(common, kTooManyPixels, int(width), int(height));
    if (job->sourceBytes >= 0 && width * height > job->sourceBytes * tvx::kJpegMaxPixelsPerByte)
        refuse(common, kFileTooSmall, int(width), int(height));
    if (width * height > job->maxPixels) refuse(common, kTooManyPixels, int(width), int(height));
    if (cinfo->num_components == 2) refuse(common, kTwoComponents);

    jpeg_start_decompress(cinfo);
    const JDIMENSION outWidth = cinfo->output_width, outHeight = cinfo->output_height;
    const int components = cinfo->output_components;
    if (!tvx::imageBytes(outWidth, outHeight, bytesPerPixel, &bytes))
        refuse(common, kTooManyPixels, int(outWidth), int(outHeight));
    Conversion conversion;
    if (job->kind != PixelKind::Packed)
        conversion = cinfo->out_color_space == JCS_RGB          ? Conversion::Rgb
                     : cinfo->jpeg_color_space == JCS_GRAYSCALE ? Conversion::Gray
                                                                : Conversion::Zero;
    else
        conversion = components >= 3 ? Conversion::FirstThree : Conversion::Gray;
    job->compactLayout = tvx::CompactLayout::Float;
    if (job->kind == PixelKind::Compact && conversion == Conversion::Rgb && components == 3)
        job->compactLayout = tvx::CompactLayout::Rgb8;
    else if (job->kind == PixelKind::Compact && conversion == Conversion::Gray && components == 1)
        job->compactLayout = tvx::CompactLayout::Gray8;
    // Samples kept as libjpeg delivers them are decoded straight into the output.
    const bool inPlace = job->compactLayout != tvx::CompactLayout::Float;
    if (inPlace) bytes = bytes / 16 * size_t(components);

    job->pixels = tvx::allocatePixels(job->pool, bytes ? bytes : 1);
    if (!job->pixels) {
        jpeg_destroy_decompress(cinfo);
        return Status::NoMemory;
    }

    const JDIMENSION rowCount = outHeight < kRowsPerRead ? outHeight : kRowsPerRead;
    JSAMPARRAY rows =
        (*cinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, outWidth * JDIMENSION(components), rowCount);
    const size_t rowBytes = size_t(outWidth) * size_t(components);
    while (cinfo->output_scanline < outHeight) {
        const JDIMENSION first = cinfo->output_scanline;
        JDIMENSION want = rowCount;
        JSAMPROW direct[kRowsPerRead];
        if (inPlace) {
            want = outHeight - first < rowCount ? outHeight - first : rowCount;
            for (JDIMENSION i = 0; i < want; ++i)
                direct[i] = static_cast<JSAMPLE*>(job->pixels) + size_t(first + i) * rowBytes;
        }
        const JDIMENSION got = jpeg_read_scanlines(cinfo, inPlace ? direct : rows, want);
        if (got == 0) {  // cannot happen with a source that never suspends; never spin
            jpeg_destroy_decompress(cinfo);
            tvx::releasePixels(job->pool, job->pixels);
            job->pixels = nullptr;
            return Status::CodecFailed;
        }
        for (JDIMENSION i = 0; i < got && !inPlace; ++i) {
            const size_t offset = size_t(first + i) * outWidth;
            if (job->kind != PixelKind::Packed)
                convertFloatRow(rows[i], static_cast<float*>(job->pixels) + offset * 4, outWidth, conversion);
            else
                convertPackedRow(rows[i], static_cast<uint32_t*>(job->pixels) + offset, outWidth, conversion,
                                 components);
        }
    }
    jpeg_finish_decompress(cinfo);
    jpeg_destroy_decompress(cinfo);

    if (job->kind != PixelKind::Packed)
        job->info = ImageInfo{int32_t(outWidth), int32_t(outHeight), 128, 4, 16};
    else
        job->info = ImageInfo{int32_t(outWidth), int32_t(outHeight), 8 * components, components, components};
    return Status::Ok;
}

// Decodes from a file (data null) or from memory, and hands out the results on success only.
Status decode(FILE* file, const uint8_t* data, size_t size, int64_t sourceBytes, PixelKind kind,
              void** pixelsOut, ImageInfo* info, tvx::CompactLayout* compactLayout = nullptr,
              tvx::PixelPool* pool = nullptr, tvx::MessageSink* sink = nullptr,
              int64_t maxPixels = tvx::kMaxPixels) {
    DecodeJob job{};
    job.sink = sink;
    job.file = file;
    job.data = data;
    job.size = size;
    job.sourceBytes = sourceBytes;
    job.kind = kind;
    job.maxPixels = maxPixels;
    job.pool = pool;
    const Status status = runDecode(&job);
    if (status != Status::Ok) return status;
    *pixelsOut = job.pixels;
    *info = job.info;
    if (compactLayout) *compactLayout = job.compactLayout;
    return Status::Ok;
}

Status readJpegStream(FILE* file, PixelKind kind, void** pixelsOut, ImageInfo* info,
                      tvx::CompactLayout* compactLayout = nullptr, tvx::PixelPool* pool = nullptr,
                      tvx::MessageSink* sink = nullptr) {
    const int64_t size = tvx::fileSize(file);
    // A file of ordinary size is read whole and decoded from memory: libjpeg's Huffman decoder
    // takes its fast path only while enough bytes are buffered, which the stdio source's small
    // buffer often has not. The bytes, results and messages are those of the stdio source (a
    // read that comes up short is an early end of data to both).
    if (size > 0 && size <= kWholeFileLimit) {
        tvx::MallocPtr<uint8_t> bytes(static_cast<uint8_t*>(std::malloc(size_t(size))));
        if (bytes) {
            const size_t got = std::fread(bytes.get(), 1, size_t(size), file);
            return decode(nullptr, bytes.get(), got, size, kind, pixelsOut, info, compactLayout, pool, sink);
        }
    }
    return decode(file, nullptr, 0, size, kind, pixelsOut, info, compactLayout, pool, sink);
}

Status readJpeg(const char* path, PixelKind kind, void** pixelsOut, ImageInfo* info) {
    tvx::FilePtr file(std::fopen(path, "rb"));
    if (!file) return Status::CannotOpen;
    return readJpegStream(file.get(), kind, pixelsOut, info);
}

// ---- Encoding ----

// libjpeg's stdio destination's buffer: the bytes reach the sink in the same pieces, so a full disk
// is met at the same point.
constexpr size_t kOutputBufferBytes = 4096;

// libjpeg's destination over a sink: a write the sink refuses is libjpeg's JERR_FILE_WRITE, as
// libjpeg's stdio destination has it, and so is a failed flush at the end.
struct SinkDestination {
    jpeg_destination_mgr manager;
    tvx::ByteSink* sink;
    JOCTET buffer[kOutputBufferBytes];
};

static_assert(std::is_standard_layout_v<SinkDestination> && offsetof(SinkDestination, manager) == 0,
              "the callbacks find the destination from the manager's address");

SinkDestination* destinationOf(j_compress_ptr cinfo) {
    return reinterpret_cast<SinkDestination*>(cinfo->dest);
}

void startDestination(j_compress_ptr cinfo) {
    SinkDestination* d = destinationOf(cinfo);
    d->manager.next_output_byte = d->buffer;
    d->manager.free_in_buffer = kOutputBufferBytes;
}

boolean emptyDestination(j_compress_ptr cinfo) {
    SinkDestination* d = destinationOf(cinfo);
    if (!d->sink->write(d->buffer, kOutputBufferBytes))
        refuse(reinterpret_cast<j_common_ptr>(cinfo), JERR_FILE_WRITE);
    startDestination(cinfo);
    return TRUE;
}

void endDestination(j_compress_ptr cinfo) {
    SinkDestination* d = destinationOf(cinfo);
    const size_t held = kOutputBufferBytes - d->manager.free_in_buffer;
    if (!d->sink->write(d->buffer, held) || !d->sink->flush())
        refuse(reinterpret_cast<j_common_ptr>(cinfo), JERR_FILE_WRITE);
}

// As DecodeJob: what changes while libjpeg may jump back lives outside the frame that calls
// setjmp.
struct EncodeJob {
    tvx::RowSource rows;
    JDIMENSION width, height;
    JSAMPLE* row;  // one scanline of R, G, B bytes

    jpeg_compress_struct cinfo;
    JpegErrorTrap trap;
    SinkDestination destination;
};

// Compresses the rows into the sink; libjpeg's error gives CodecFailed, a write the sink refused
// WriteFailed.
tvx::Status runEncode(EncodeJob* job) {
    j_compress_ptr cinfo = &job->cinfo;
    std::memset(cinfo, 0, sizeof *cinfo);  // so the error path may destroy a half-created object
    cinfo->err = initJpegErrorTrap(&job->trap, job->destination.sink->messages());
    job->trap.output = job->destination.sink;
    if (setjmp(job->trap.jump)) {
        jpeg_destroy_compress(&job->cinfo);
        return job->destination.sink->failed() ? tvx::Status::WriteFailed : tvx::Status::CodecFailed;
    }
    jpeg_create_compress(cinfo);
    if (!job->destination.sink->begin()) {
        jpeg_destroy_compress(cinfo);
        return tvx::Status::CannotCreate;
    }
    job->destination.manager.init_destination = startDestination;
    job->destination.manager.empty_output_buffer = emptyDestination;
    job->destination.manager.term_destination = endDestination;
    cinfo->dest = &job->destination.manager;
    cinfo->image_width = job->width;
    cinfo->image_height = job->height;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, kQuality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    tvx::Status status = tvx::Status::Ok;
    while (cinfo->next_scanline < cinfo->image_height) {
        if (!job->rows.fill(job->rows.context, int32_t(cinfo->next_scanline), job->row)) {
            status = tvx::Status::SourceGaveUp;
            break;
        }
        JSAMPROW row = job->row;
        if (jpeg_write_scanlines(cinfo, &row, 1) != 1) {  // only a suspending destination does this
            jpeg_destroy_compress(cinfo);
            return tvx::Status::CodecFailed;
        }
    }
    // jpeg_finish_compress on fewer scanlines than the height is an error, so a row given up
    // abandons the stream; the output keeps what had been handed to it so far.
    if (status == tvx::Status::Ok)
        jpeg_finish_compress(cinfo);
    else
        jpeg_abort_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return status;
}

}  // namespace

int readJpegFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason) {
    void* pixels = nullptr;
    const Status status = readJpeg(path, PixelKind::Float, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int readJpegPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason) {
    void* pixels = nullptr;
    const Status status = readJpeg(path, PixelKind::Packed, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int decodeJpegFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason) {
    return tvx::decodeJpegFloat(data, size, pixelsOut, info, reason, {});
}

int decodeJpegPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason) {
    return tvx::decodeJpegPacked(data, size, pixelsOut, info, reason, {});
}

int writeJpegPacked(const char* path, const ImageInfo* info, const uint32_t* pixels) {
    return tvx::encodeFile(
               path,
               [&](tvx::ByteSink& sink) {
                   return tvx::writeJpegPacked(sink, info, pixels);
               }).written()
               ? 0
               : -1;
}

namespace tvx {

Status writeJpegPacked(ByteSink& sink, const ImageInfo* info, const uint32_t* pixels) {
    // Sizes JPEG cannot hold are refused before the sink begins, so no file is left behind.
    if (info->width < 1 || info->height < 1 || JDIMENSION(info->width) > kMaxDimension ||
        JDIMENSION(info->height) > kMaxDimension || !pixels)
        return Status::SizeRefused;
    MemoryRows image{pixels, size_t(info->width) * 4};
    return encodeJpeg(sink, info->width, info->height, {packedRowToRgb, &image});
}

Status encodeJpeg(ByteSink& sink, int32_t width, int32_t height, RowSource rows) {
    // One row at a time: the file is the same as from a whole-image buffer.
    MallocPtr<uint8_t> row;
    if (const Status status = allocateRowFor(width, height, 3, &row); status != Status::Ok) return status;
    EncodeJob job{};
    job.rows = rows;
    job.width = JDIMENSION(width);
    job.height = JDIMENSION(height);
    job.row = row.get();
    job.destination.sink = &sink;
    return runEncode(&job);
}

int readJpegCompact(const char* path, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                    MessageSink* sink) {
    FilePtr file(std::fopen(path, "rb"));
    if (!file)
        return handOut(Status::CannotOpen, CompactLayout::Float, nullptr, *info, image, kOutcomes, reason);
    return readJpegCompact(file.get(), image, info, reason, pool, sink);
}

int readJpegCompact(FILE* file, CompactImage* image, ImageInfo* info, int* reason, PixelPool* pool,
                    MessageSink* sink) {
    void* pixels = nullptr;
    CompactLayout layout = CompactLayout::Float;
    const Status status = readJpegStream(file, PixelKind::Compact, &pixels, info, &layout, pool, sink);
    noteNoMemory(status, sink);
    return handOut(status, layout, pixels, *info, image, kOutcomes, reason);
}

int decodeJpegCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info, int* reason,
                      const JpegReadOptions& options) {
    void* pixels = nullptr;
    CompactLayout layout = CompactLayout::Float;
    const Status status = decode(nullptr, data, size, int64_t(size), PixelKind::Compact, &pixels, info,
                                 &layout, nullptr, nullptr, options.maxPixels);
    return handOut(status, layout, pixels, *info, image, kOutcomes, reason);
}

int decodeJpegFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason,
                    const JpegReadOptions& options) {
    void* pixels = nullptr;
    const Status status = decode(nullptr, data, size, int64_t(size), PixelKind::Float, &pixels, info, nullptr,
                                 nullptr, nullptr, options.maxPixels);
    return handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

int decodeJpegPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason,
                     const JpegReadOptions& options) {
    void* pixels = nullptr;
    const Status status = decode(nullptr, data, size, int64_t(size), PixelKind::Packed, &pixels, info,
                                 nullptr, nullptr, nullptr, options.maxPixels);
    return handOut(status, pixels, pixelsOut, kOutcomes, reason);
}

}  // namespace tvx
