/*
 * Builds PNG files in two ways and takes them apart again. encodePng lets libpng write the whole
 * file, while pngFromRaw assembles one from separately made chunks, so that a test can alter the
 * layout, the scanlines or a chunk on the way. Both kinds of pixel data go through packRow, which
 * turns one uint16_t per sample into stored bytes; decodePngWithLibpng does the reverse. libpng
 * errors are caught by setjmp in two small functions, apart from the callers that own the vectors
 * and the libpng structs.
 */
#include "support/png_fixtures.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

namespace testsupport {

namespace {

const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void putBe32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Packs the samples of row y into stored bytes: 16-bit samples most significant byte first,
// samples below 8 bits from the high bits of each byte on.
void packRow(const PngImage& image, uint32_t y, uint8_t* out) {
    const PngLayout& l = image.layout;
    const size_t perRow = size_t(l.width) * size_t(pngChannels(l.colorType));
    const uint16_t* s = image.samples.data() + size_t(y) * perRow;
    // Samples below 8 bits are ORed in, so the row must start at zero; unused bits at its end stay
    // 0.
    std::memset(out, 0, pngRowBytes(l));
    for (size_t i = 0; i < perRow; ++i) {
        if (l.bitDepth == 16) {
            out[2 * i] = uint8_t(s[i] >> 8);
            out[2 * i + 1] = uint8_t(s[i]);
        } else if (l.bitDepth == 8) {
            out[i] = uint8_t(s[i]);
        } else {
            // At depth 2, sample 5 starts at bit 10: byte 1, shifted left by 8 - 2 - 2 = 4. A
            // sample must fit the depth, or its upper bits can spill into the one before it.
            const size_t bit = i * size_t(l.bitDepth);
            out[bit / 8] |= uint8_t(s[i] << (8 - l.bitDepth - int(bit % 8)));
        }
    }
}

void appendToVector(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void noFlush(png_structp) {}

// libpng leaves through longjmp: only plain pointers and values in this frame.
bool encodeWithRecovery(png_structp png, png_infop info, const PngImage* image, png_bytep* rows,
                        int compressionLevel) {
    // An error in any libpng call below comes back here with a nonzero value; the structs are left
    // for encodePng to destroy.
    if (setjmp(png_jmpbuf(png))) return false;
    const PngLayout& l = image->layout;
    png_set_IHDR(png, info, l.width, l.height, l.bitDepth, l.colorType,
                 l.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (l.colorType == kPngPalette) {
        png_color entries[256];
        const int count = int(image->palette.size() / 3);
        for (int i = 0; i < count && i < 256; ++i)
            entries[i] =
                png_color{image->palette[3 * i], image->palette[3 * i + 1], image->palette[3 * i + 2]};
        png_set_PLTE(png, info, entries, count < 256 ? count : 256);
    }
    // A negative level keeps libpng's default.
    if (compressionLevel >= 0) png_set_compression_level(png, compressionLevel);
    png_write_info(png, info);
    if (l.interlaced) png_set_interlace_handling(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

struct ReadSource {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};

void readFromVector(png_structp png, png_bytep out, size_t length) {
    auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
    // pos never passes the size, so the subtraction cannot wrap. png_error does not return, so the
    // copy runs only with enough bytes left.
    if (src->bytes->size() - src->pos < length) png_error(png, "file ends too early");
    std::memcpy(out, src->bytes->data() + src->pos, length);
    src->pos += length;
}

// An error handler of libpng must not return. The message is copied first, into a string that
// belongs to the caller and so outlives the jump; a null error pointer just drops it.
void keepError(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    if (error) *error = message;
    png_longjmp(png, 1);
}

void quietWarning(png_structp, png_const_charp) {}

bool decodeWithRecovery(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    // The identity transform leaves samples as stored: packed below 8 bits, high byte first at 16,
    // palette indices not turned into colours.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

}  // namespace

int pngChannels(int colorType) {
    switch (colorType) {
        case kPngGray:
            return 1;
        case kPngRgb:
            return 3;
        case kPngPalette:
            return 1;
        case kPngGrayAlpha:
            return 2;
        case kPngRgba:
            return 4;
        default:
            return 0;
    }
}

// Rounds up to whole bytes: 10 one-bit gray pixels take (10 + 7) / 8 = 2. A colour type
// pngChannels does not know gives 0.
size_t pngRowBytes(const PngLayout& layout) {
    return (size_t(layout.width) * size_t(pngChannels(layout.colorType)) * size_t(layout.bitDepth) + 7) / 8;
}

// Mixes extremes with pseudo-random values, pixel by pixel: all channels of pixels 0, 7, 14 and so
// on get the maximum, those of pixels 1, 6, 11 get 0, and the rest vary. The maximum wins where
// both rules match, as at pixel 21. An unknown colour type has 0 channels, hence no samples and no
// division by 0.
std::vector<uint16_t> pngPattern(const PngLayout& layout, uint32_t seed) {
    const size_t channels = size_t(pngChannels(layout.colorType));
    const size_t count = size_t(layout.width) * layout.height * channels;
    const uint32_t maxValue = (1u << layout.bitDepth) - 1;
    std::vector<uint16_t> samples(count);
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t pixel = i / channels;
        if (pixel % 7 == 0)
            samples[i] = uint16_t(maxValue);
        else if (pixel % 5 == 1)
            samples[i] = 0;
        else
            samples[i] = uint16_t(state % (maxValue + 1));
    }
    return samples;
}

std::vector<uint8_t> encodePng(const PngImage& image, int compressionLevel) {
    const PngLayout& l = image.layout;
    const size_t rowBytes = pngRowBytes(l);
    std::vector<uint8_t> pixels(rowBytes * l.height);
    std::vector<png_bytep> rows(l.height);
    for (uint32_t y = 0; y < l.height; ++y) {
        // libpng gets pointers into pixels, which must therefore keep its size and stay alive
        // until the write ends.
        rows[y] = pixels.data() + size_t(y) * rowBytes;
        packRow(image, y, rows[y]);
    }
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return {};
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return {};
    }
    png_set_write_fn(png, &out, appendToVector, noFlush);
    const bool ok = encodeWithRecovery(png, info, &image, rows.data(), compressionLevel);
    png_destroy_write_struct(&png, &info);
    // An error can come after some chunks were appended, so the partial stream is dropped.
    if (!ok) out.clear();
    return out;
}

// Writes *out only on success. The rows belong to info, so the samples are copied out before the
// structs are destroyed. Chunk types come from a separate pass over the bytes; if that fails, the
// list stays empty and the decode still counts as successful.
bool decodePngWithLibpng(const std::vector<uint8_t>& bytes, DecodedPng* out, std::string* error) {
    ReadSource source{&bytes, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, keepError, quietWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, readFromVector);
    bool ok = decodeWithRecovery(png, info);
    if (ok) {
        DecodedPng d;
        int interlace = 0;
        png_uint_32 width = 0, height = 0;
        png_get_IHDR(png, info, &width, &height, &d.layout.bitDepth, &d.layout.colorType, &interlace,
                     &d.compressionMethod, &d.filterMethod);
        d.layout.width = width;
        d.layout.height = height;
        d.layout.interlaced = interlace != PNG_INTERLACE_NONE;
        const size_t perRow = size_t(width) * size_t(pngChannels(d.layout.colorType));
        png_bytepp rows = png_get_rows(png, info);
        d.samples.reserve(perRow * height);
        for (png_uint_32 y = 0; y < height; ++y) {
            for (size_t i = 0; i < perRow; ++i) {
                const uint8_t* r = rows[y];
                if (d.layout.bitDepth == 16) {
                    d.samples.push_back(uint16_t(r[2 * i] << 8 | r[2 * i + 1]));
                } else if (d.layout.bitDepth == 8) {
                    d.samples.push_back(r[i]);
                } else {
                    // Undoes packRow: sample 5 at depth 2 is byte 1 shifted right by 4, and the
                    // mask removes its neighbours.
                    const size_t bit = i * size_t(d.layout.bitDepth);
                    const unsigned mask = (1u << d.layout.bitDepth) - 1;
                    d.samples.push_back(
                        uint16_t((r[bit / 8] >> (8 - d.layout.bitDepth - int(bit % 8))) & mask));
                }
            }
        }
        std::vector<PngChunk> chunks;
        if (splitPngChunks(bytes, &chunks))
            for (const auto& c : chunks) d.chunkTypes.push_back(c.type);
        *out = std::move(d);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

// The CRC covers the type and the data but not the length field. The check for empty data matters
// because an empty vector may have a null pointer, and crc32 would then return 0 and lose the
// type's part.
uint32_t pngChunkCrc(const std::string& type, const std::vector<uint8_t>& data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), uInt(type.size()));
    // crc32 with a null buffer returns the initial value, so an empty chunk adds nothing.
    if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));
    return uint32_t(crc);
}

PngChunk makePngChunk(const std::string& type, std::vector<uint8_t> data) {
    PngChunk c;
    c.type = type;
    // Must come before the move below, which empties data.
    c.crc = pngChunkCrc(type, data);
    c.data = std::move(data);
    return c;
}

// Keeps each CRC as found without checking it, and writes *chunks only when the bytes divide
// exactly into chunks. The signature alone gives true and an empty list.
bool splitPngChunks(const std::vector<uint8_t>& file, std::vector<PngChunk>* chunks) {
    if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return false;
    std::vector<PngChunk> result;
    size_t pos = 8;
    while (pos < file.size()) {
        if (file.size() - pos < 12) return false;
        const uint32_t length = be32(&file[pos]);
        // At least 12 bytes (length, type and CRC) are known to remain, so the subtraction cannot
        // wrap, and a huge length is never added to pos. An IHDR at 8 with length 13 puts the next
        // chunk at 8 + 12 + 13 = 33.
        if (file.size() - pos - 12 < length) return false;
        PngChunk c;
        c.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
        c.data.assign(file.begin() + long(pos + 8), file.begin() + long(pos + 8 + length));
        c.crc = be32(&file[pos + 8 + length]);
        result.push_back(std::move(c));
        pos += 12 + size_t(length);
    }
    *chunks = std::move(result);
    return true;
}

// Lengths are taken from the data, but each crc is written as it stands: a chunk whose data
// changed after makePngChunk goes out with its old CRC unless the caller computes it anew.
std::vector<uint8_t> joinPngChunks(const std::vector<PngChunk>& chunks) {
    std::vector<uint8_t> out(kSignature, kSignature + 8);
    for (const auto& c : chunks) {
        putBe32(out, uint32_t(c.data.size()));
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        putBe32(out, c.crc);
    }
    return out;
}

std::vector<uint8_t> pngIhdrData(const PngLayout& layout) {
    std::vector<uint8_t> d;
    putBe32(d, layout.width);
    putBe32(d, layout.height);
    d.push_back(uint8_t(layout.bitDepth));
    d.push_back(uint8_t(layout.colorType));
    d.push_back(0);  // compression
    d.push_back(0);  // filter
    d.push_back(layout.interlaced ? 1 : 0);
    return d;
}

// Puts a filter byte of 0 (no filter) before each packed row: 10 RGB pixels at depth 8 make 30
// bytes, so row y starts at 31 * y. Rows are laid out whole, from top to bottom, whatever
// layout.interlaced says.
std::vector<uint8_t> pngRawScanlines(const PngImage& image) {
    const size_t rowBytes = pngRowBytes(image.layout);
    std::vector<uint8_t> raw(image.layout.height * (rowBytes + 1));
    for (uint32_t y = 0; y < image.layout.height; ++y) {
        uint8_t* row = raw.data() + size_t(y) * (rowBytes + 1);
        row[0] = 0;
        packRow(image, y, row + 1);
    }
    return raw;
}

std::vector<uint8_t> pngDeflate(const std::vector<uint8_t>& raw, int level) {
    // size goes in as the room available, enough for the worst case, and comes back as the bytes
    // used, to which out is then cut.
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, raw.data(), uLong(raw.size()), level) != Z_OK) return {};
    out.resize(size);
    return out;
}

// Neither checks raw against the layout nor adds a PLTE chunk. If compression fails, pngDeflate
// gives no bytes and the file gets an empty IDAT.
std::vector<uint8_t> pngFromRaw(const PngLayout& layout, const std::vector<uint8_t>& raw, int level) {
    return joinPngChunks({makePngChunk("IHDR", pngIhdrData(layout)),
                          makePngChunk("IDAT", pngDeflate(raw, level)), makePngChunk("IEND", {})});
}

}  // namespace testsupport
