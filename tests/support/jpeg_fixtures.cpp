/*
 * Makes JPEG streams with libjpeg, edits them at marker level and decodes them again with libjpeg.
 * makeJpeg and decodeJpegWithLibjpeg own the state and the results and pass pointers down to
 * encode and decode, which hold the setjmp frames. A libjpeg error jumps back into those frames
 * and comes out as an empty vector or as a recorded message. The functions that cut or patch a
 * stream find their place through findSegment.
 */
#include "support/jpeg_fixtures.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

// An error manager of the fixtures' own (the library's trap is what the tests check).
struct FixtureError {
    // Must stay the first member: libjpeg hands back only cinfo->err, and fixtureErrorExit casts
    // that pointer to the whole FixtureError.
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return, so the text is formatted while cinfo is still
// intact and control then jumps to the setjmp in encode or decode.
[[noreturn]] void fixtureErrorExit(j_common_ptr cinfo) {
    auto* error = reinterpret_cast<FixtureError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, error->message);
    std::longjmp(error->jump, 1);
}

void quietMessage(j_common_ptr) {}

jpeg_error_mgr* initFixtureError(FixtureError* error) {
    jpeg_std_error(&error->manager);
    error->manager.error_exit = fixtureErrorExit;
    error->manager.output_message = quietMessage;
    error->message[0] = '\0';
    return &error->manager;
}

// The setjmp frames below hold only trivially destructible locals; results go through
// pointers to objects of the calling function.
struct EncodeState {
    jpeg_compress_struct cinfo;
    FixtureError error;
    unsigned char* buffer;
    unsigned long size;
};

bool encode(EncodeState* st, const JpegSettings* s, const uint8_t* samples) {
    // With the struct zeroed, the destroy call in the error branch can run even if
    // jpeg_create_compress fails early. The error manager is set before creation because creation
    // can already report errors.
    std::memset(&st->cinfo, 0, sizeof st->cinfo);
    st->cinfo.err = initFixtureError(&st->error);
    if (setjmp(st->error.jump)) {
        jpeg_destroy_compress(&st->cinfo);
        return false;
    }
    jpeg_create_compress(&st->cinfo);
    jpeg_mem_dest(&st->cinfo, &st->buffer, &st->size);
    st->cinfo.image_width = JDIMENSION(s->width);
    st->cinfo.image_height = JDIMENSION(s->height);
    st->cinfo.input_components = s->components;
    st->cinfo.in_color_space = s->inSpace;
    // Uses in_color_space to pick the file's colour space and resets other parameters, so the
    // settings below must come after it.
    jpeg_set_defaults(&st->cinfo);
    jpeg_set_quality(&st->cinfo, s->quality, TRUE);
    st->cinfo.arith_code = s->arithmetic ? TRUE : FALSE;
    st->cinfo.optimize_coding = s->optimize ? TRUE : FALSE;
    if (s->progressive) jpeg_simple_progression(&st->cinfo);
    // Comes after jpeg_simple_progression so that the caller's script replaces the standard one.
    // libjpeg gets only a pointer, so the settings must outlive the compression.
    if (!s->scans.empty()) {
        st->cinfo.scan_info = s->scans.data();
        st->cinfo.num_scans = int(s->scans.size());
    }
    jpeg_start_compress(&st->cinfo, TRUE);
    const size_t stride = size_t(s->width) * size_t(s->components);
    while (st->cinfo.next_scanline < st->cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPLE*>(samples + st->cinfo.next_scanline * stride);
        jpeg_write_scanlines(&st->cinfo, &row, 1);
    }
    jpeg_finish_compress(&st->cinfo);
    jpeg_destroy_compress(&st->cinfo);
    return true;
}

struct DecodeState {
    jpeg_decompress_struct cinfo;
    FixtureError error;
    DecodedJpeg* out;
};

void decode(DecodeState* st, const std::vector<uint8_t>* jpeg) {
    std::memset(&st->cinfo, 0, sizeof st->cinfo);
    st->cinfo.err = initFixtureError(&st->error);
    if (setjmp(st->error.jump)) {
        jpeg_destroy_decompress(&st->cinfo);
        st->out->ok = false;
        st->out->error = st->error.message;
        return;
    }
    jpeg_create_decompress(&st->cinfo);
    jpeg_mem_src(&st->cinfo, jpeg->data(), jpeg->size());
    jpeg_read_header(&st->cinfo, TRUE);
    jpeg_start_decompress(&st->cinfo);
    DecodedJpeg* out = st->out;
    out->width = int(st->cinfo.output_width);
    out->height = int(st->cinfo.output_height);
    out->components = st->cinfo.output_components;
    out->fileSpace = st->cinfo.jpeg_color_space;
    out->outSpace = st->cinfo.out_color_space;
    const size_t stride = size_t(out->width) * size_t(out->components);
    out->samples.assign(stride * size_t(out->height), 0);
    while (st->cinfo.output_scanline < st->cinfo.output_height) {
        JSAMPROW row = out->samples.data() + st->cinfo.output_scanline * stride;
        jpeg_read_scanlines(&st->cinfo, &row, 1);
    }
    jpeg_finish_decompress(&st->cinfo);
    // Read once jpeg_finish_decompress has consumed the input up to the end of the image, so that
    // late scans count too.
    out->scans = st->cinfo.input_scan_number;
    jpeg_destroy_decompress(&st->cinfo);
    out->ok = true;
}

// Offset of the first marker segment after SOI whose code passes `is`, or 0. Segments: FF,
// code, big-endian length counting itself.
size_t findSegment(const std::vector<uint8_t>& jpeg, bool (*is)(uint8_t)) {
    size_t i = 2;
    // Each step is at least 2 bytes, so the walk ends whatever the length fields say. A segment at
    // 2 with length 16 is followed by one at 2 + 2 + 16 = 20.
    while (i + 3 < jpeg.size() && jpeg[i] == 0xFF) {
        if (is(jpeg[i + 1])) return i;
        i += 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    }
    return 0;
}

uint32_t nextRandom(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
}

}  // namespace

std::vector<uint8_t> makeJpeg(const JpegSettings& settings, const std::vector<uint8_t>& samples) {
    const size_t needed = size_t(settings.width) * size_t(settings.height) * size_t(settings.components);
    if (samples.size() < needed) return {};
    EncodeState st{};
    const bool ok = encode(&st, &settings, samples.data());
    std::vector<uint8_t> bytes;
    if (ok && st.buffer) bytes.assign(st.buffer, st.buffer + st.size);
    std::free(st.buffer);
    return bytes;
}

// Even channels rise from left to right, odd ones from top to bottom, at half range and lifted by
// 40 per channel. The last column of channel 2 with noise 24 gives 127 + 80 + at most 23 = 230;
// channel 3 can reach 270 and is capped at 255. A width or height of 1 divides by 1 instead of 0.
// The same seed repeats the same noise.
std::vector<uint8_t> jpegPattern(int width, int height, int components, uint32_t seed, int noise) {
    std::vector<uint8_t> samples(size_t(width) * size_t(height) * size_t(components));
    uint32_t state = seed;
    size_t i = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                const int base = (x * 255 / (width > 1 ? width - 1 : 1)) * (c % 2 == 0) +
                                 (y * 255 / (height > 1 ? height - 1 : 1)) * (c % 2 == 1);
                const int value =
                    base / 2 + 40 * c + (noise > 0 ? int(nextRandom(state) % uint32_t(noise)) : 0);
                samples[i++] = uint8_t(value > 255 ? 255 : value);
            }
    return samples;
}

std::vector<uint8_t> jpegFlat(int width, int height, int components, uint8_t value) {
    return std::vector<uint8_t>(size_t(width) * size_t(height) * size_t(components), value);
}

std::vector<jpeg_scan_info> jpegProgressiveScript(int scans) {
    std::vector<jpeg_scan_info> script;
    auto add = [&](int ss, int se, int ah, int al) {
        jpeg_scan_info scan{};
        scan.comps_in_scan = 1;
        scan.component_index[0] = 0;
        scan.Ss = ss;
        scan.Se = se;
        scan.Ah = ah;
        scan.Al = al;
        script.push_back(scan);
    };
    // One DC scan and 63 AC scans make 64, and each split coefficient adds one: for 66 scans,
    // coefficients 1 and 2 are split, giving 1 + 4 + 61. The first scan of a pair leaves out the
    // lowest bit (Al 1), and the second supplies it (Ah 1, Al 0).
    const int split = scans - 64;
    add(0, 0, 0, 0);
    for (int k = 1; k <= 63; ++k) {
        if (k <= split) {
            add(k, k, 0, 1);
            add(k, k, 1, 0);
        } else {
            add(k, k, 0, 0);
        }
    }
    return script;
}

size_t jpegStartOfScan(const std::vector<uint8_t>& jpeg) {
    return findSegment(jpeg, [](uint8_t m) { return m == 0xDA; });
}

size_t jpegStartOfFrame(const std::vector<uint8_t>& jpeg) {
    // SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    return findSegment(
        jpeg, [](uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; });
}

std::vector<uint8_t> truncateJpeg(const std::vector<uint8_t>& jpeg) {
    const size_t sos = jpegStartOfScan(jpeg);
    if (sos == 0) return {};
    // Half is counted from the SOS marker itself: with SOS at 600 in a stream of 10600 bytes, the
    // first 5600 are kept.
    const size_t cut = sos + (jpeg.size() - sos) / 2;
    return std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + long(cut));
}

bool setJpegSize(std::vector<uint8_t>& jpeg, int width, int height) {
    // SOFn: FF Cn, length, precision, then height and width, big-endian.
    const size_t at = jpegStartOfFrame(jpeg);
    // The last byte written is at + 8, so at + 9 bytes must exist. Only the low 16 bits of each
    // size are stored: a width of 300 becomes 1, 44.
    if (at == 0 || at + 9 > jpeg.size()) return false;
    jpeg[at + 5] = uint8_t(height >> 8);
    jpeg[at + 6] = uint8_t(height);
    jpeg[at + 7] = uint8_t(width >> 8);
    jpeg[at + 8] = uint8_t(width);
    return true;
}

DecodedJpeg decodeJpegWithLibjpeg(const std::vector<uint8_t>& jpeg) {
    DecodedJpeg out;
    DecodeState st{};
    st.out = &out;
    decode(&st, &jpeg);
    return out;
}

}  // namespace testsupport
