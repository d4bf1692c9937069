// One zlib stream from runs of bytes compressed apart, each by libdeflate on its own thread.
//
// libdeflate compresses a whole buffer into a complete raw DEFLATE stream: its last block has
// the final-block bit set, and it cannot be primed with the bytes before it. A run that another
// follows is made joinable here: the final bit of its last block is cleared and an empty stored
// block is appended (3 header bits, padding to a byte, then 00 00 ff ff, as zlib's sync flush
// writes), so the next run starts on a byte boundary. The zlib stream is the two-byte header,
// the runs in order, and the Adler-32 of all the bytes combined from the runs' own.
//
// A run starts without the context before it: its matches reach back only inside the run.
#pragma once

#include <cstddef>
#include <cstdint>

struct libdeflate_compressor;

namespace tvx {

// The zlib header of the joined stream: deflate, a 32 KiB window, the default level, no
// dictionary (what libpng writes at its default compression).
constexpr uint8_t kZlibHeader[2] = {0x78, 0x9c};

// Bytes a run that is not the last may grow by when it is made joinable.
constexpr size_t kDeflateRunTail = 5;

// One libdeflate compressor (about 1 MiB of tables at level 6), for one thread at a time.
class DeflateRunCompressor {
public:
    explicit DeflateRunCompressor(int level);
    ~DeflateRunCompressor();
    DeflateRunCompressor(const DeflateRunCompressor&) = delete;
    DeflateRunCompressor& operator=(const DeflateRunCompressor&) = delete;
    // False when the compressor's memory could not be had.
    bool ready() const { return compressor_ != nullptr; }
    // Room compress() may need for a run of n bytes, tail included.
    size_t bound(size_t n) const;
    // Compresses in[0, n) as raw DEFLATE into out (capacity bytes, at least bound(n)); a run
    // that is not the last is made joinable, which inflates it back into in (the same bytes
    // again). Returns the compressed size, 0 on failure.
    size_t compress(uint8_t* in, size_t n, bool last, uint8_t* out, size_t capacity);

private:
    libdeflate_compressor* compressor_;
};

// Makes a complete raw DEFLATE stream of size bytes joinable (see above), in place: stream has
// room for kDeflateRunTail more bytes. To find its last block it is inflated into scratch, which
// must hold exactly what it inflates to (scratchSize bytes). Returns the new size, or 0 when the
// stream is not one complete DEFLATE stream of scratchSize bytes.
size_t makeDeflateRunJoinable(uint8_t* stream, size_t size, uint8_t* scratch, size_t scratchSize);

// The Adler-32 of n bytes.
uint32_t adler32Of(const uint8_t* bytes, size_t n);
// The Adler-32 of two byte strings one after the other, from theirs and the second's length.
uint32_t combineAdler32(uint32_t first, uint32_t second, uint64_t secondLength);

}  // namespace tvx
