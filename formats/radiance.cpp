// Radiance RGBE pictures as this code reads and writes them.
//
// Header: text lines ending in '\n'. An optional first line "#?<program>", then variable
// lines (GAMMA=, EXPOSURE= and tarvolux's own TARVOLUX_WEIGHT= are taken; FORMAT= and
// everything else is passed over), an empty
// line, and the resolution line "<s>Y <n> <s>X <n>" or "<s>X <n> <s>Y <n>": the first number
// always counts the scanlines, the second the pixels of a scanline. Lines are read whole, however
// long (renderers write their command lines and views into the header), within kMaxHeaderBytes
// for the whole header.
//
// Pixels: 4 bytes each, red, green and blue mantissas and a shared exponent E (biased by 128,
// mantissas in units of 1/256; E = 0 is black). A scanline whose width is 8..32767 may be run-
// length encoded: 2, 2, width high byte (bit 7 clear), width low byte, then the red, green,
// blue and exponent planes, each exactly width bytes of packets. A count byte of 129..255 is a
// run of count - 128 copies of the next byte; 1..128 is a literal of that many bytes. A
// scanline that does not start like that is flat, and so is everything after it.
//
// The writers write the header, and the pixels flat or run-length encoded: in each plane, runs of
// kMinRun or more equal bytes become runs, the bytes between them literals.

#include "formats/radiance.h"
#include "formats/radiance_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/messages.h"
#include "image/samples.h"
#include "image/status.h"
#include "image/weight.h"

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;  // header text up to the resolution line's end
constexpr int kMinEncodedWidth = 8;            // narrower and wider scanlines are always flat
constexpr int kMaxEncodedWidth = 0x7fff;
constexpr size_t kFlatChunk = 1024;         // pixels converted per read or write of flat data
constexpr size_t kReadBuffer = 256 * 1024;  // holds any encoded scanline's packets
// Shorter runs cost as much as literal bytes or more, and would break up the literals around them.
constexpr int kMinRun = 4;
constexpr int kMaxRun = 127;
constexpr int kMaxLiteral = 128;
static_assert(8 * size_t(kMaxEncodedWidth) <= kReadBuffer);

using tvx::Status;

// The low 8 bits of x truncated toward zero; also for values no int holds (0 for NaN).
inline uint8_t lowByte(double x) {
    if (x > -2147483648.0 && x < 2147483648.0) return uint8_t(int32_t(x) & 0xff);
    if (std::isnan(x)) return 0;
    double m = std::fmod(std::trunc(x), 256.0);
    if (m < 0) m += 256.0;
    return uint8_t(m);
}

// The codec's one wording of its messages, without the line end. A read that met the end of the
// data says so when endOfData is set, instead of quoting an errno that no call set.
std::string radianceMessage(int kind, const char* text, int error, bool endOfData) {
    if (!text) text = "";
    switch (kind) {
        case RADIANCE_ERR_READ:
            return std::string("RGBE read error: ") +
                   (endOfData ? "file ends too early" : std::strerror(error));
        case RADIANCE_ERR_WRITE:
            return std::string("RGBE write error: ") + std::strerror(error);
        case RADIANCE_ERR_FORMAT:
            return std::string("RGBE bad file format: ") + text;
        default:
            return std::string("RGBE error: ") + text;
    }
}

// Reports a failure into the sink, or on standard error when there is none (the codec's public
// behaviour, which quotes errno for every read error as perror does); always -1.
int radianceError(tvx::MessageSink* sink, int kind, const char* text, bool endOfData = false) {
    const int error = errno;
    tvx::reportMessage(sink, radianceMessage(kind, text, error, sink && endOfData));
    return -1;
}

// A write the output refused: reported as the codec reports it, with the output's reason, on
// standard error; where the output's messages go to its caller, not at all (the caller says why,
// naming the file). Always -1.
int writeFailed(const tvx::ByteSink& out) {
    if (out.messages()) return -1;
    errno = out.error();
    return radianceError(nullptr, RADIANCE_ERR_WRITE, nullptr);
}

// ---- Header ----------------------------------------------------------------------------------

// Bytes of the header, one at a time (EOF at the end or on an error).
struct StreamBytes {
    FILE* stream;
    int next() { return std::getc(stream); }
    bool ioError() const { return std::ferror(stream) != 0; }
};

struct SpanBytes {
    const uint8_t* p;
    const uint8_t* end;
    int next() { return p == end ? EOF : *p++; }
    bool ioError() const { return false; }
};

// Header lines read whole, so that only the start of a real line is ever taken for a variable,
// the empty line or the resolution line. The buffer grows with what was read, never past the
// header's bound.
template <class Bytes>
class HeaderLines {
public:
    explicit HeaderLines(Bytes bytes, tvx::MessageSink* sink = nullptr) : bytes_(bytes), sink_(sink) {}
    ~HeaderLines() { std::free(line_); }
    HeaderLines(const HeaderLines&) = delete;
    HeaderLines& operator=(const HeaderLines&) = delete;

    // Reads the next line, its '\n' kept (none at the end of the data), NUL-terminated; 0, or
    // -1 after reporting: nothing left to read, a header over the bound, no memory.
    int next() {
        size_t n = 0;
        for (;;) {
            const int c = bytes_.next();
            if (c == EOF) break;
            if (++used_ > kMaxHeaderBytes)
                return radianceError(sink_, RADIANCE_ERR_FORMAT, "header longer than 65536 bytes");
            if (n + 2 > capacity_ && !grow())
                return radianceError(sink_, RADIANCE_ERR_MEMORY, "unable to allocate buffer space");
            line_[n++] = char(c);
            if (c == '\n') break;
        }
        if (n == 0) return radianceError(sink_, RADIANCE_ERR_READ, nullptr, !bytes_.ioError());
        line_[n] = '\0';
        return 0;
    }
    const char* line() const { return line_; }
    const Bytes& bytes() const { return bytes_; }
    tvx::MessageSink* sink() const { return sink_; }

private:
    bool grow() {
        const size_t capacity = capacity_ == 0 ? 128 : std::min(2 * capacity_, kMaxHeaderBytes + 1);
        char* line = static_cast<char*>(std::realloc(line_, capacity));
        if (!line) return false;
        line_ = line;
        capacity_ = capacity;
        return true;
    }

    Bytes bytes_;
    tvx::MessageSink* sink_;
    char* line_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;  // header bytes read so far
};

constexpr char kWeightKey[] = "TARVOLUX_WEIGHT=";

// The number of a TARVOLUX_WEIGHT= line, which the tool writes with "%.17g": digits, a point and
// an exponent, nothing before or after it but the line end, an accepted weight (tvx::acceptedWeight).
// False for anything else.
bool parseWeight(const char* text, double* weight) {
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    size_t n = 0;
    while (text[n] != '\n' && text[n] != '\0') {
        const char c = text[n];
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '+' &&
            c != '-')
            return false;
        if (++n > 32) return false;
    }
    const std::string number(text, n);
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + n || !tvx::acceptedWeight(value)) return false;
    *weight = value;
    return true;
}

// badWeight, when given, is set when a TARVOLUX_WEIGHT= line holds no weight or comes more than
// once: then the header records none.
template <class Lines>
int parseHeader(Lines& lines, int* width, int* height, RadianceHeaderInfo* info, bool* badWeight = nullptr) {
    tvx::MessageSink* const sink = lines.sink();
    if (info) {
        info->flags = 0;
        info->programName[0] = '\0';
        info->gamma = 1.0f;
        info->exposure = 1.0f;
        info->weight = 0.0;
    }
    bool weightRefused = false;
    if (lines.next() != 0) return -1;
    const char* line = lines.line();
    if (line[0] == '#' && line[1] == '?' && info) {
        info->flags |= HAS_PROGRAM_NAME;
        int n = 0;
        for (; n < 15; ++n) {
            const char c = line[2 + n];
            if (c == '\0' || std::isspace(static_cast<unsigned char>(c))) break;
            info->programName[n] = c;
        }
        info->programName[n] = '\0';
        if (lines.next() != 0) return -1;
    }
    for (;;) {
        line = lines.line();
        if (line[0] == '\n') break;
        if (line[0] == '\0') return radianceError(sink, RADIANCE_ERR_FORMAT, "no FORMAT specifier found");
        float value = 0.0f;
        if (info) {
            if (std::sscanf(line, "GAMMA=%g", &value) == 1) {
                info->gamma = value;
                info->flags |= HAS_GAMMA;
            } else if (std::sscanf(line, "EXPOSURE=%g", &value) == 1) {
                info->exposure = value;
                info->flags |= HAS_EXPOSURE;
            } else if (std::strncmp(line, kWeightKey, sizeof kWeightKey - 1) == 0) {
                double weight = 0.0;
                if (weightRefused || (info->flags & HAS_WEIGHT) ||
                    !parseWeight(line + sizeof kWeightKey - 1, &weight)) {
                    weightRefused = true;
                    info->flags &= ~HAS_WEIGHT;
                    info->weight = 0.0;
                } else {
                    info->weight = weight;
                    info->flags |= HAS_WEIGHT;
                }
            }
        }
        if (lines.next() != 0) return -1;
    }
    if (badWeight) *badWeight = weightRefused;
    if (lines.next() != 0) return -1;
    // Whichever letter comes first, the first number counts the scanlines; the signs are not
    // looked at, so no form flips or transposes the pixels.
    char sign1 = 0, sign2 = 0;
    int first = 0, second = 0;
    line = lines.line();
    if (std::sscanf(line, "%cY %d %cX %d", &sign1, &first, &sign2, &second) != 4 &&
        std::sscanf(line, "%cX %d %cY %d", &sign1, &first, &sign2, &second) != 4)
        return radianceError(sink, RADIANCE_ERR_FORMAT, "missing image size specifier");
    *height = first;
    *width = second;
    return 0;
}

// ---- Pixel decoder ---------------------------------------------------------------------------
//
// The pixels are read through a tvx::ByteReader: over bytes in memory, over the .hdr reader's
// file through a large buffer, or straight from a caller's stream (readRadiancePixels), which is
// then left just past the pixels. An encoded scanline's packets are many and small: they are
// read from a Span of the reader's bytes where it has them at hand.

// Bytes in memory, read as a ByteReader reads them, with nothing but a pointer to move, so that
// a packet costs no call. Running out of the span is running out of the data.
struct Span {
    const uint8_t* p;
    const uint8_t* end;
    bool read(void* out, size_t n) {
        if (size_t(end - p) < n) {
            p = end;
            return false;
        }
        std::memcpy(out, p, n);
        p += n;
        return true;
    }
    bool ioError() const { return false; }
};

// Decoded pixels go out as float RGB or RGBA pixels, or as Compact RgbePlanar rows (each row its
// red, green and blue mantissas, then its exponents, `width` bytes each) that convert to the same
// floats. There is no packed Radiance reader.
using tvx::PixelKind;

template <PixelKind Out>
class PixelDecoder {
public:
    PixelDecoder(void* dest, int width, int height, bool withAlpha, tvx::MessageSink* sink = nullptr)
        : sink_(sink),
          dest_(static_cast<float*>(dest)),
          row_(static_cast<uint8_t*>(dest)),
          width_(width),
          height_(height),
          channels_(withAlpha ? 4 : 3) {}

    // Reads height scanlines of width pixels: 0, or -1 after reporting.
    int run(tvx::ByteReader& in) {
        if (width_ <= 0 || height_ <= 0) return 0;
        if (width_ < kMinEncodedWidth || width_ > kMaxEncodedWidth)
            return readFlat(in, nullptr, int64_t(width_) * height_);
        for (int y = 0; y < height_; ++y) {
            uint8_t start[4];
            if (!in.read(start, 4)) return readError(in);
            // Not the start of an encoded scanline: the first pixel of a flat one, and flat data
            // from here to the end of the image.
            if (start[0] != 2 || start[1] != 2 || (start[2] & 0x80) != 0)
                return readFlat(in, start, int64_t(width_) * (height_ - y));
            if (start[2] * 256 + start[3] != width_)
                return radianceError(sink_, RADIANCE_ERR_FORMAT, "wrong scanline width");
            uint8_t* const planes = scanlinePlanes();
            if (!planes) return radianceError(sink_, RADIANCE_ERR_MEMORY, "unable to allocate buffer space");
            if (readPlanes(in, planes) != 0) return -1;
            finishScanline(planes);
        }
        return 0;
    }

private:
    template <class Bytes>
    int readError(const Bytes& in) {
        return radianceError(sink_, RADIANCE_ERR_READ, nullptr, !in.ioError());
    }

    void put(const uint8_t* rgbe) {
        if constexpr (Out == PixelKind::Compact) {
            for (int c = 0; c < 4; ++c) row_[size_t(c) * width_ + column_] = rgbe[c];
            if (++column_ == width_) {
                column_ = 0;
                row_ += 4 * size_t(width_);
            }
        } else {
            tvx::rgbeToFloat(rgbe[0], rgbe[1], rgbe[2], rgbe[3], dest_);
            if (channels_ == 4) dest_[3] = 1.0f;
            dest_ += channels_;
        }
    }

    // count flat pixels, the first of them already read into `first` when given.
    int readFlat(tvx::ByteReader& in, const uint8_t* first, int64_t count) {
        if (first) {
            put(first);
            --count;
        }
        uint8_t chunk[4 * kFlatChunk];
        while (count > 0) {
            const size_t n = size_t(std::min<int64_t>(count, kFlatChunk));
            if (!in.read(chunk, 4 * n)) return readError(in);
            for (size_t i = 0; i < n; ++i) put(chunk + 4 * i);
            count -= int64_t(n);
        }
        return 0;
    }

    // Where an encoded scanline's four planes are decoded: planar output in place, float output
    // into one scanline's planes, made at the first encoded scanline (null: no memory).
    uint8_t* scanlinePlanes() {
        if constexpr (Out == PixelKind::Compact) {
            return row_;
        } else {
            if (!planes_) planes_.reset(static_cast<uint8_t*>(std::malloc(4 * size_t(width_))));
            return planes_.get();
        }
    }

    // The red, green, blue and exponent planes of an encoded scanline. Together they take at
    // most 8 x width bytes (a literal of one for every byte): they are decoded from a Span of
    // that many bytes, or of all that is left of the data, when the reader has them at hand;
    // else (a stream without a buffer, or of unknown size) from the reader itself.
    int readPlanes(tvx::ByteReader& in, uint8_t* planes) {
        const int64_t left = in.remaining();
        const size_t most = left < 0 ? 0 : std::min(8 * size_t(width_), size_t(left));
        if (const uint8_t* at = left < 0 ? nullptr : in.peek(most)) {
            Span span{at, at + most};
            const int rc = decodePlanes(span, planes);
            in.advance(size_t(span.p - at));
            return rc;
        }
        return decodePlanes(in, planes);
    }

    template <class Bytes>
    int decodePlanes(Bytes& in, uint8_t* planes) {
        for (int plane = 0; plane < 4; ++plane) {
            if (decodePlane(in, planes + size_t(plane) * width_) != 0) return -1;
        }
        return 0;
    }

    // One plane: packets up to exactly width bytes. A count byte of 129..255 is a run of
    // count - 128 copies of the byte after it; 1..128 a literal of that many bytes, the byte
    // after the count its first. No packet may reach past the plane.
    template <class Bytes>
    int decodePlane(Bytes& in, uint8_t* p) {
        uint8_t* const end = p + width_;
        while (p < end) {
            uint8_t packet[2];
            if (!in.read(packet, 2)) return readError(in);
            const bool run = packet[0] > 128;
            const int count = run ? packet[0] - 128 : packet[0];
            if (count == 0 || count > end - p)
                return radianceError(sink_, RADIANCE_ERR_FORMAT, "bad scanline data");
            if (run) {
                std::memset(p, packet[1], size_t(count));
            } else {
                p[0] = packet[1];
                if (count > 1 && !in.read(p + 1, size_t(count - 1))) return readError(in);
            }
            p += count;
        }
        return 0;
    }

    // A decoded scanline goes out: planar rows are already in place; float pixels are converted
    // from the planes.
    void finishScanline(const uint8_t* planes) {
        if constexpr (Out == PixelKind::Compact) {
            row_ += 4 * size_t(width_);
        } else {
            float* out = dest_;
            if (channels_ == 4) {
                tvx::rgbePlanarToFloat(planes, width_, 0, width_, out);
                out += 4 * size_t(width_);
            } else {
                const uint8_t* r = planes;
                const uint8_t* g = r + width_;
                const uint8_t* b = g + width_;
                const uint8_t* e = b + width_;
                for (int i = 0; i < width_; ++i, out += 3) tvx::rgbeToFloat(r[i], g[i], b[i], e[i], out);
            }
            dest_ = out;
        }
    }

    tvx::MessageSink* const sink_;
    float* dest_;
    uint8_t* row_;    // the planar row being filled
    int column_ = 0;  // next pixel of row_ for flat data
    const int width_;
    const int height_;
    const int channels_;
    tvx::MallocPtr<uint8_t> planes_;  // one scanline's four planes for float output
};

// ---- Pixel encoder ---------------------------------------------------------------------------

// The most bytes encodePlane writes for `count` bytes: all literals, one count byte per 128.
constexpr size_t maxPlaneBytes(size_t count) {
    return count + (count + kMaxLiteral - 1) / kMaxLiteral;
}

// Packets of one plane into out; returns the bytes written.
size_t encodePlane(const uint8_t* values, size_t count, uint8_t* out) {
    uint8_t* const start = out;
    size_t literalStart = 0;
    auto flushLiteral = [&](size_t end) {
        while (literalStart < end) {
            const size_t n = std::min(end - literalStart, size_t(kMaxLiteral));
            *out++ = uint8_t(n);
            std::memcpy(out, values + literalStart, n);
            out += n;
            literalStart += n;
        }
    };
    size_t i = 0;
    while (i < count) {
        size_t j = i + 1;
        while (j < count && values[j] == values[i] && j - i < size_t(kMaxRun)) ++j;
        if (j - i >= size_t(kMinRun)) {
            flushLiteral(i);
            *out++ = uint8_t(128 + (j - i));
            *out++ = values[i];
            literalStart = j;
        }
        // A shorter stretch of equal bytes holds no run either, so it is passed as a whole.
        i = j;
    }
    flushLiteral(count);
    return size_t(out - start);
}

// Scanlines of float red, green and blue into a sink: flat, 4 bytes a pixel, or run-
// length encoded (only widths of 8..32767 can be; others are flat). With `clamp` every component
// is first brought within what RGBE holds (rgbeRange), as the run-length writer and the encoder
// store them; the flat writer of the codec stores them as they are.
class PixelEncoder {
public:
    PixelEncoder(int width, bool runLength, bool clamp)
        : width_(width),
          encoded_(runLength && width >= kMinEncodedWidth && width <= kMaxEncodedWidth),
          clamp_(clamp) {
        // The planes of one scanline, then its encoded bytes.
        const size_t w = size_t(width);
        if (encoded_) buffer_.reset(static_cast<uint8_t*>(std::malloc(4 * w + 4 + 4 * maxPlaneBytes(w))));
    }
    // False when the scanline buffer of an encoded width cannot be allocated.
    bool ready() const { return !encoded_ || buffer_; }

    // Writes `count` pixels (whole scanlines when encoding): 0, or -1 after reporting.
    int write(tvx::ByteSink& out, const float* rgb, int64_t count) {
        if (!encoded_) return writeFlat(out, rgb, count);
        for (int64_t done = 0; done < count; done += width_, rgb += 3 * size_t(width_))
            if (writeEncoded(out, rgb) != 0) return -1;
        return 0;
    }

private:
    void toRgbe(const float* rgb, uint8_t out[4]) const {
        if (clamp_)
            floatToRgbe(tvx::rgbeRange(rgb[0]), tvx::rgbeRange(rgb[1]), tvx::rgbeRange(rgb[2]), out);
        else
            floatToRgbe(rgb[0], rgb[1], rgb[2], out);
    }

    int writeFlat(tvx::ByteSink& out, const float* rgb, int64_t count) {
        uint8_t chunk[4 * kFlatChunk];
        while (count > 0) {
            const size_t n = size_t(std::min<int64_t>(count, int64_t(kFlatChunk)));
            for (size_t i = 0; i < n; ++i, rgb += 3) toRgbe(rgb, chunk + 4 * i);
            if (!out.write(chunk, 4 * n)) return writeFailed(out);
            count -= int64_t(n);
        }
        return 0;
    }

    int writeEncoded(tvx::ByteSink& out, const float* rgb) {
        const size_t w = size_t(width_);
        uint8_t* const planes = buffer_.get();
        uint8_t* const encoded = planes + 4 * w;
        for (size_t x = 0; x < w; ++x, rgb += 3) {
            uint8_t rgbe[4];
            toRgbe(rgb, rgbe);
            for (size_t c = 0; c < 4; ++c) planes[c * w + x] = rgbe[c];
        }
        const uint8_t lineStart[4] = {2, 2, uint8_t(width_ >> 8), uint8_t(width_ & 0xff)};
        std::memcpy(encoded, lineStart, 4);
        size_t n = 4;
        for (size_t c = 0; c < 4; ++c) n += encodePlane(planes + c * w, w, encoded + n);
        if (!out.write(encoded, n)) return writeFailed(out);
        return 0;
    }

    const int width_;
    const bool encoded_;
    const bool clamp_;
    tvx::MallocPtr<uint8_t> buffer_;
};

// The header as writeRadianceHeader words it, into a sink: 0, or -1 after reporting.
int writeHeader(tvx::ByteSink& out, int width, int height, const RadianceHeaderInfo* info) {
    const char* program = "RGBE";
    int programLength = 4;
    if (info && (info->flags & HAS_PROGRAM_NAME)) {
        // A name that fills all 16 bytes without a NUL is not read past its field.
        program = info->programName;
        programLength = int(strnlen(program, sizeof info->programName));
    }
    char line[64];
    std::string text = "#?" + std::string(program, size_t(programLength)) + "\n";
    if (info && (info->flags & HAS_GAMMA)) {
        std::snprintf(line, sizeof line, "GAMMA=%g\n", double(info->gamma));
        text += line;
    }
    if (info && (info->flags & HAS_EXPOSURE)) {
        std::snprintf(line, sizeof line, "EXPOSURE=%g\n", double(info->exposure));
        text += line;
    }
    // Every digit a double needs to come back the same.
    if (info && (info->flags & HAS_WEIGHT)) {
        std::snprintf(line, sizeof line, "%s%.17g\n", kWeightKey, info->weight);
        text += line;
    }
    std::snprintf(line, sizeof line, "FORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n", height, width);
    text += line;
    return out.write(text.data(), text.size()) ? 0 : writeFailed(out);
}

// Rows of a FloatImage held in memory (MemoryRows of 16 bytes a pixel) as the encoder's rows:
// red, green and blue, alpha dropped.
bool floatRowToRgb(void* context, int32_t y, uint8_t* row) {
    const auto* image = static_cast<const tvx::MemoryRows*>(context);
    const auto* in = static_cast<const uint8_t*>(image->pixels) + size_t(y) * image->rowBytes;
    for (size_t x = 0; x < image->rowBytes / 16; ++x) std::memcpy(row + 12 * x, in + 16 * x, 12);
    return true;
}

// ---- Whole images ----------------------------------------------------------------------------

// The fewest bytes the pixels of a width x height image can take: flat pixels are 4 bytes;
// an encoded scanline is at least its start and one 2-byte run per 127 bytes of each plane,
// which is always less than the same scanline flat.
int64_t minPixelBytes(int width, int height) {
    if (width < kMinEncodedWidth || width > kMaxEncodedWidth) return 4 * int64_t(width) * height;
    return int64_t(height) * (4 + 8 * ((int64_t(width) + 126) / 127));
}

// Refuses a size no real file has, or that the bytes left cannot hold (when that is known),
// before anything is allocated. On success *bytes is the float image's size.
int checkImageSize(int width, int height, int64_t bytesLeft, size_t* bytes, tvx::MessageSink* sink) {
    if (width <= 0 || height <= 0) return radianceError(sink, RADIANCE_ERR_FORMAT, "invalid image size");
    if (!tvx::imageBytes(width, height, 16, bytes))
        return radianceError(sink, RADIANCE_ERR_FORMAT, "image too large");
    if (bytesLeft >= 0 && bytesLeft < minPixelBytes(width, height))
        return radianceError(sink, RADIANCE_ERR_FORMAT, "file too short for image size");
    return 0;
}

// The file reader's buffer: no more than the data when it is small.
size_t readBufferSize(int64_t bytesLeft) {
    if (bytesLeft < 0 || bytesLeft >= int64_t(kReadBuffer)) return kReadBuffer;
    return std::max<size_t>(size_t(bytesLeft), 1);
}

// Everything after the header: fills info, checks the size, allocates width x height x
// pixelBytes, then has decode(pixels, readBufferSize) read the pixels. The size is judged as a
// FloatImage's whatever the output, so every output refuses the same files.
template <class Decode>
Status loadPixels(int width, int height, int64_t bytesLeft, size_t pixelBytes, Decode&& decode,
                  void** pixelsOut, ImageInfo* info, tvx::PixelPool* pool, tvx::MessageSink* sink) {
    if (info) *info = ImageInfo{width, height, 32, 4, 16};
    size_t bytes = 0;
    if (checkImageSize(width, height, bytesLeft, &bytes, sink) != 0) return Status::CodecFailed;
    tvx::PixelsHolder pixels(pool, bytes / 16 * pixelBytes);
    if (!pixels.get()) return Status::NoMemory;
    const Status status = decode(pixels.get(), readBufferSize(bytesLeft));
    if (status != Status::Ok) return status;
    *pixelsOut = pixels.release();
    return Status::Ok;
}

template <PixelKind Out>
Status decodeImage(tvx::ByteReader& reader, void* pixels, int width, int height, tvx::MessageSink* sink) {
    if (reader.failed()) return Status::NoMemory;  // its buffer could not be allocated
    return PixelDecoder<Out>(pixels, width, height, true, sink).run(reader) == 0 ? Status::Ok
                                                                                 : Status::CodecFailed;
}

// recorded, when given, receives the header's optional values.
template <PixelKind Out>
Status readHdrStream(FILE* file, void** pixelsOut, ImageInfo* info, tvx::PixelPool* pool = nullptr,
                     tvx::MessageSink* sink = nullptr, RadianceHeaderInfo* recorded = nullptr) {
    int width = 0, height = 0;
    RadianceHeaderInfo header;  // no gamma or exposure is applied
    HeaderLines<StreamBytes> lines(StreamBytes{file}, sink);
    bool badWeight = false;
    if (parseHeader(lines, &width, &height, &header, &badWeight) != 0) return Status::CodecFailed;
    if (badWeight && sink)
        sink->add("TARVOLUX_WEIGHT line ignored: it must be written once, as a number from 1e-250 to 1e15");
    if (recorded) *recorded = header;
    int64_t bytesLeft = -1;
    const int64_t size = tvx::fileSize(file);
    const long at = std::ftell(file);
    if (size >= 0 && at >= 0 && at <= size) bytesLeft = size - at;
    // The pixels are read through one large buffer, not a stream call per packet or pixel.
    auto decode = [&](void* pixels, size_t bufferSize) {
        tvx::ByteReader reader(file, bufferSize);
        return decodeImage<Out>(reader, pixels, width, height, sink);
    };
    return loadPixels(width, height, bytesLeft, Out == PixelKind::Float ? 16 : 4, decode, pixelsOut, info,
                      pool, sink);
}

template <PixelKind Out>
Status readHdrFile(const char* path, void** pixelsOut, ImageInfo* info) {
    tvx::FilePtr file(std::fopen(path, "rb"));
    if (!file) return Status::CannotOpen;
    return readHdrStream<Out>(file.get(), pixelsOut, info);
}

template <PixelKind Out>
Status decodeHdr(const uint8_t* data, size_t size, void** pixelsOut, ImageInfo* info) {
    int width = 0, height = 0;
    RadianceHeaderInfo header;
    size_t headerSize = 0;
    if (decodeRadianceHeader(data, size, &headerSize, &width, &height, &header) != 0)
        return Status::CodecFailed;
    auto decode = [&](void* pixels, size_t) {
        tvx::ByteReader reader(data + headerSize, size - headerSize);
        return decodeImage<Out>(reader, pixels, width, height, nullptr);
    };
    return loadPixels(width, height, int64_t(size - headerSize), Out == PixelKind::Float ? 16 : 4, decode,
                      pixelsOut, info, nullptr, nullptr);
}

}  // namespace

// ---- Public operations -----------------------------------------------------------------------

int reportRadianceError(int kind, const char* text) {
    return radianceError(nullptr, kind, text);
}

void floatToRgbe(float red, float green, float blue, uint8_t rgbe[4]) {
    double v = red;
    if (green > v) v = green;
    if (blue > v) v = blue;
    // Infinity has no exponent that holds it: written black like not-a-number.
    if (!(v >= 1e-32) || std::isinf(v)) {
        std::memset(rgbe, 0, 4);
        return;
    }
    int e = 0;
    const double f = std::frexp(v, &e) * 256.0 / v;
    rgbe[0] = lowByte(red * f);
    rgbe[1] = lowByte(green * f);
    rgbe[2] = lowByte(blue * f);
    rgbe[3] = uint8_t((e + 128) & 0xff);
}

void rgbeToFloat(const uint8_t rgbe[4], float rgb[3]) {
    tvx::rgbeToFloat(rgbe[0], rgbe[1], rgbe[2], rgbe[3], rgb);
}

int writeRadianceHeader(FILE* stream, int width, int height, const RadianceHeaderInfo* info) {
    tvx::StreamSink out(stream);
    return writeHeader(out, width, height, info);
}

int readRadianceHeader(FILE* stream, int* width, int* height, RadianceHeaderInfo* info) {
    HeaderLines<StreamBytes> lines(StreamBytes{stream});
    return parseHeader(lines, width, height, info);
}

int writeRadiancePixels(FILE* stream, const float* rgb, int pixelCount) {
    tvx::StreamSink out(stream);
    return PixelEncoder(0, false, false).write(out, rgb, pixelCount);
}

int writeRadiancePixelsRle(FILE* stream, const float* rgb, int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    PixelEncoder encoder(width, true, true);
    if (!encoder.ready()) return reportRadianceError(RADIANCE_ERR_MEMORY, "unable to allocate buffer space");
    tvx::StreamSink out(stream);
    return encoder.write(out, rgb, int64_t(width) * height);
}

int readRadiancePixels(FILE* stream, float* dest, int width, int height, int withAlpha) {
    tvx::ByteReader in(stream, 0);  // unbuffered: what follows the pixels stays in the stream
    return PixelDecoder<PixelKind::Float>(dest, width, height, withAlpha != 0).run(in);
}

int decodeRadianceHeader(const uint8_t* data, size_t size, size_t* headerSize, int* width, int* height,
                         RadianceHeaderInfo* info) {
    HeaderLines<SpanBytes> lines(SpanBytes{data, data + size});
    const int rc = parseHeader(lines, width, height, info);
    if (rc == 0 && headerSize) *headerSize = size_t(lines.bytes().p - data);
    return rc;
}

int decodeRadiancePixels(const uint8_t* data, size_t size, float* dest, int width, int height,
                         int withAlpha) {
    tvx::ByteReader in(data, size);
    return PixelDecoder<PixelKind::Float>(dest, width, height, withAlpha != 0).run(in);
}

int readHdrFloat(const char* path, float** pixelsOut, ImageInfo* info) {
    void* pixels = nullptr;
    const Status status = readHdrFile<PixelKind::Float>(path, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, tvx::kLoaderCodes);
}

int decodeHdrFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info) {
    void* pixels = nullptr;
    const Status status = decodeHdr<PixelKind::Float>(data, size, &pixels, info);
    return tvx::handOut(status, pixels, pixelsOut, tvx::kLoaderCodes);
}

int writeHdrFloat(const char* path, const ImageInfo* info, const float* pixels) {
    return tvx::writeHdrFloatWeighted(path, info, pixels, tvx::AverageRecord{});
}

namespace tvx {

int readHdrCompact(const char* path, CompactImage* image, ImageInfo* info, PixelPool* pool,
                   MessageSink* sink) {
    FilePtr file(std::fopen(path, "rb"));
    if (!file)
        return handOut(Status::CannotOpen, CompactLayout::RgbePlanar, nullptr, *info, image, kLoaderCodes);
    return readHdrCompact(file.get(), image, info, pool, sink);
}

int readHdrCompact(FILE* file, CompactImage* image, ImageInfo* info, PixelPool* pool, MessageSink* sink) {
    void* pixels = nullptr;
    RadianceHeaderInfo header{};
    const Status status = readHdrStream<PixelKind::Compact>(file, &pixels, info, pool, sink, &header);
    noteNoMemory(status, sink);
    const int result = handOut(status, CompactLayout::RgbePlanar, pixels, *info, image, tvx::kLoaderCodes);
    if (result == 0) {
        image->weight = header.weight;
        if (header.flags & HAS_GAMMA) image->gamma = header.gamma;
        if (header.flags & HAS_EXPOSURE) image->brightness = header.exposure;
    }
    return result;
}

int decodeHdrCompact(const uint8_t* data, size_t size, CompactImage* image, ImageInfo* info) {
    void* pixels = nullptr;
    const Status status = decodeHdr<PixelKind::Compact>(data, size, &pixels, info);
    return handOut(status, CompactLayout::RgbePlanar, pixels, *info, image, tvx::kLoaderCodes);
}

Status encodeRadiance(ByteSink& out, int32_t width, int32_t height, const RadianceHeaderInfo* header,
                      RadianceRows scanlines, RowSource rows) {
    // The row and the scanline buffer first, so that an image whose rows cannot be held leaves no
    // file behind.
    MallocPtr<uint8_t> row;
    if (const Status status = allocateRowFor(width, height, 12, &row); status != Status::Ok) return status;
    PixelEncoder encoder(width, scanlines == RadianceRows::RunLength, true);
    if (!encoder.ready()) return Status::NoMemory;
    if (!out.begin()) return Status::CannotCreate;
    if (writeHeader(out, width, height, header) != 0) return Status::WriteFailed;
    for (int32_t y = 0; y < height; ++y) {
        if (!rows.fill(rows.context, y, row.get())) return Status::SourceGaveUp;
        if (encoder.write(out, reinterpret_cast<const float*>(row.get()), width) != 0)
            return Status::WriteFailed;
    }
    return Status::Ok;
}

Status encodeHdr(ByteSink& out, int32_t width, int32_t height, RowSource rows) {
    return encodeHdrWeighted(out, width, height, AverageRecord{}, rows);
}

Status encodeHdrWeighted(ByteSink& out, int32_t width, int32_t height, const AverageRecord& record,
                         RowSource rows) {
    // "#?RADIANCE" is the first line other programs look for to tell a Radiance file.
    int32_t flags = HAS_PROGRAM_NAME;
    if (record.weight > 0.0) flags |= HAS_WEIGHT;
    if (record.gamma != 1.0f) flags |= HAS_GAMMA;
    if (record.brightness != 1.0f) flags |= HAS_EXPOSURE;
    const RadianceHeaderInfo header{flags, "RADIANCE", record.gamma, record.brightness, record.weight};
    return encodeRadiance(out, width, height, &header, RadianceRows::RunLength, rows);
}

Status writeHdrFloatWeighted(ByteSink& out, const ImageInfo* info, const float* pixels,
                             const AverageRecord& record) {
    const int width = info->width, height = info->height;
    size_t bytes = 0;
    if (width <= 0 || height <= 0 || !imageBytes(width, height, 16, &bytes)) return Status::SizeRefused;
    MemoryRows image{pixels, size_t(width) * 16};
    return encodeHdrWeighted(out, width, height, record, {floatRowToRgb, &image});
}

int writeHdrFloatWeighted(const char* path, const ImageInfo* info, const float* pixels,
                          const AverageRecord& record) {
    return encodeFile(path, [&](ByteSink& out) { return writeHdrFloatWeighted(out, info, pixels, record); })
                   .written()
               ? 0
               : -1;
}

}  // namespace tvx
