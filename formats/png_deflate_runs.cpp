#include "formats/png_deflate_runs.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tvx {

DeflateRunCompressor::DeflateRunCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {}

DeflateRunCompressor::~DeflateRunCompressor() {
    libdeflate_free_compressor(compressor_);
}

size_t DeflateRunCompressor::bound(size_t n) const {
    return libdeflate_deflate_compress_bound(compressor_, n) + kDeflateRunTail;
}

size_t DeflateRunCompressor::compress(uint8_t* in, size_t n, bool last, uint8_t* out, size_t capacity) {
    if (capacity < kDeflateRunTail) return 0;
    const size_t size = libdeflate_deflate_compress(compressor_, in, n, out, capacity - kDeflateRunTail);
    if (size == 0 || last) return size;
    return makeDeflateRunJoinable(out, size, in, n);
}

size_t makeDeflateRunJoinable(uint8_t* stream, size_t size, uint8_t* scratch, size_t scratchSize) {
    // Inflated a block at a time (Z_BLOCK, as zlib's gzappend example does): after each block
    // inflate stops with bit 128 of data_type set and the count of bits it has taken in but not
    // used in its low bits; bit 64 tells that the block just ended was the last. Where the
    // previous block ended, the last one's header begins.
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return 0;
    z.next_in = stream;
    z.next_out = scratch;
    uint64_t lastHeader = 0;  // bit offset of the last block's header seen so far
    uint64_t end = 0;         // bit offset just past the stream's last block
    bool done = false;
    size_t inLeft = size, outLeft = scratchSize;
    for (;;) {
        // zlib counts in uInt: large streams go through in slices.
        const uInt inSlice = uInt(std::min<size_t>(inLeft, UINT_MAX));
        const uInt outSlice = uInt(std::min<size_t>(outLeft, UINT_MAX));
        z.avail_in = inSlice;
        z.avail_out = outSlice;
        const int rc = inflate(&z, Z_BLOCK);
        inLeft -= inSlice - z.avail_in;
        outLeft -= outSlice - z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
        if (z.data_type & 128) {
            const uint64_t at = uint64_t(size - inLeft) * 8 - uint64_t(z.data_type & 63);
            if (z.data_type & 64) {
                end = at;
                done = true;
                break;
            }
            lastHeader = at;
        } else if (rc == Z_BUF_ERROR && inSlice == z.avail_in && outSlice == z.avail_out) {
            break;  // no progress: the stream or the room ran out before its end
        }
    }
    inflateEnd(&z);
    // Bytes past the end or a different length: not the stream it was said to be.
    if (!done || inLeft != 0 || outLeft != 0 || (end + 7) / 8 != size) return 0;

    stream[lastHeader / 8] &= uint8_t(~(1u << (lastHeader % 8)));  // BFINAL, the header's first bit
    // The stored block's header: BFINAL 0 and BTYPE 00, three zero bits where the stream ends,
    // then zeros to the next byte; then its length 0 and the length's complement.
    const unsigned used = unsigned(end % 8);
    if (used != 0) stream[size - 1] &= uint8_t((1u << used) - 1);  // the pad bits, zero
    if (used == 0 || used > 5) stream[size++] = 0;
    const uint8_t lengths[4] = {0x00, 0x00, 0xff, 0xff};
    std::copy(lengths, lengths + 4, stream + size);
    return size + 4;
}

uint32_t adler32Of(const uint8_t* bytes, size_t n) {
    return libdeflate_adler32(1, bytes, n);
}

uint32_t combineAdler32(uint32_t first, uint32_t second, uint64_t secondLength) {
    // With s1 = 1 + the bytes' sum and s2 = the sum of every s1 on the way: the second string's
    // s1 goes on from the first's, and each of its bytes adds the first's s1 - 1 once more to s2.
    constexpr uint64_t kBase = 65521;
    const uint64_t rem = secondLength % kBase;
    const uint64_t s1a = first & 0xffff, s2a = first >> 16, s1b = second & 0xffff, s2b = second >> 16;
    const uint64_t s1 = (s1a + s1b + kBase - 1) % kBase;
    const uint64_t s2 = (s2a + s2b + rem * s1a + kBase - rem) % kBase;
    return uint32_t(s2 << 16 | s1);
}

}  // namespace tvx
