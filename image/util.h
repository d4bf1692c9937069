// Helpers shared inside the image library: ownership holders, checked size arithmetic, the
// little-endian fields of file headers, and the one bounded byte reader every decoder reads
// through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tvx {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// No image may claim more pixels than this, whatever its file holds: large enough for big
// panoramas (16384 x 16384 and more), small enough that a forged header cannot ask for
// absurd amounts of memory.
constexpr int64_t kMaxPixels = int64_t(1) << 28;  // 268,435,456 pixels = 16384 x 16384

// Returns false when w * h * bytesPerPixel does not fit in size_t, when w or h is negative, or
// when w * h exceeds kMaxPixels. On success *out holds the product.
bool imageBytes(int64_t w, int64_t h, int64_t bytesPerPixel, size_t* out);

// malloc for a large pixel buffer, which asks the system for huge pages where it has them:
// a buffer of tens of megabytes otherwise costs a page fault per 4 KiB when first written.
void* mallocPixels(size_t bytes);

// Little-endian 16- and 32-bit fields of a file header.
inline uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The low 16 or 32 bits of v.
inline void putLe16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}

// Size of an open regular file in bytes, or -1 when it cannot be told (a pipe, say). The
// stream's position is not changed.
int64_t fileSize(FILE* f);

// Reads bytes from a memory span, or from a FILE* through an internal buffer that is refilled
// as needed. Failure is sticky: once a read comes up short, failed() stays true and every later
// read fails, so a truncated file is an error, never silent zeros.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size);
    // Reads from the stream's current position. totalSize() is what is left of the file when
    // the stream is a regular file, else -1. A bufferSize of 0 reads straight from the stream,
    // never past the bytes asked for, for a caller's stream that holds more after them (peek
    // then has no bytes to show).
    explicit ByteReader(FILE* file, size_t bufferSize = 256 * 1024);
    ~ByteReader();
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    // Copies exactly n bytes, or copies what there is, marks failure and returns false.
    bool read(void* out, size_t n);
    // Next byte, or -1 (and failure) at the end.
    int u8();
    uint32_t le32();
    // Skips n bytes; false (and failure) when fewer remain.
    bool skip(size_t n);
    // Pointer to the next n contiguous bytes without consuming them, or null when fewer than
    // n remain (no failure is marked). n must not exceed the buffer size in stream mode.
    const uint8_t* peek(size_t n);
    // Consumes n bytes previously made available by peek.
    void advance(size_t n) { pos_ += n; }

    bool failed() const { return failed_; }
    // True when the stream reported a read error (not merely its end).
    bool ioError() const { return ioError_; }
    // Bytes consumed so far.
    uint64_t consumed() const { return consumedBefore_ + pos_; }
    // Bytes the source held from where reading started, or -1 when unknown.
    int64_t totalSize() const { return total_; }
    // Bytes still to come when totalSize() is known, else -1.
    int64_t remaining() const { return total_ < 0 ? -1 : total_ - int64_t(consumed()); }

private:
    bool consume(uint8_t* out, size_t n);
    bool readStraight(uint8_t* out, size_t n);
    bool fill(size_t need);

    const uint8_t* data_ = nullptr;  // window [data_ + pos_, data_ + end_)
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t consumedBefore_ = 0;  // bytes of the stream before data_[0]
    FILE* file_ = nullptr;
    uint8_t* buffer_ = nullptr;
    size_t bufferSize_ = 0;
    int64_t total_ = -1;
    bool failed_ = false;
    bool ioError_ = false;
};

}  // namespace tvx
