/*
 * Size checks and pixel allocation stand beside a reader that gives memory and streams one
 * interface. It serves bytes from a window between pos_ and end_: the whole span in memory, or a
 * buffer that fill() slides and refills. read() and skip() go through consume(), which makes a
 * shortage a lasting failure; peek() calls fill() directly, so its shortage leaves failed_ alone.
 */
#include "image/util.h"

#include <sys/stat.h>
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>  // huge pages where the system has them
#endif

#include <cstdint>
#include <cstring>
#include <limits>

namespace tvx {

bool imageBytes(int64_t w, int64_t h, int64_t bytesPerPixel, size_t* out) {
    if (w < 0 || h < 0 || bytesPerPixel < 0) return false;
    // Dividing keeps w * h from overflowing before it is checked: with w = 16384, the largest h
    // let through is 268435456 / 16384 = 16384.
    if (w != 0 && h > kMaxPixels / w) return false;
    const int64_t pixels = w * h;
    if (bytesPerPixel != 0 && uint64_t(pixels) > std::numeric_limits<size_t>::max() / uint64_t(bytesPerPixel))
        return false;
    *out = size_t(pixels) * size_t(bytesPerPixel);
    return true;
}

void* mallocPixels(size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr size_t kHugePage = 2 * 1024 * 1024;
    // The upper bound keeps the rounding from wrapping past SIZE_MAX; 3000000 bytes become
    // 4194304, two huge pages.
    if (bytes >= kHugePage && bytes <= SIZE_MAX - kHugePage) {
        // Aligned to and rounded up to whole huge pages, so that every byte can lie in one; the
        // advice is only advice, and free() releases the buffer as any other.
        const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        void* p = nullptr;
        if (posix_memalign(&p, kHugePage, rounded) != 0) return nullptr;
        madvise(p, rounded, MADV_HUGEPAGE);
        return p;
    }
#endif
    return std::malloc(bytes);
}

int64_t fileSize(FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(st.st_size);
}

ByteReader::ByteReader(const uint8_t* data, size_t size) : data_(data), end_(size), total_(int64_t(size)) {}

ByteReader::ByteReader(FILE* file, size_t bufferSize) : file_(file), bufferSize_(bufferSize) {
    if (bufferSize_ > 0) {
        buffer_ = static_cast<uint8_t*>(std::malloc(bufferSize_));
        if (!buffer_) failed_ = true;
    }
    data_ = buffer_;
    const int64_t size = fileSize(file);
    const long at = std::ftell(file);
    // Only what lies ahead counts: a 1000-byte file at offset 200 gives 800.
    if (size >= 0 && at >= 0 && at <= size) total_ = size - at;
}

ByteReader::~ByteReader() {
    std::free(buffer_);
}

// Makes at least `need` bytes available in the window when the stream still has them.
bool ByteReader::fill(size_t need) {
    if (end_ - pos_ >= need) return true;
    if (!file_ || failed_ || need > bufferSize_) return false;
    const size_t kept = end_ - pos_;
    // Unread bytes move to the front so that the bytes asked for are contiguous. With pos_ 90 and
    // end_ 100, ten bytes move and consumedBefore_ grows by 90, leaving consumed() unchanged.
    std::memmove(buffer_, buffer_ + pos_, kept);
    consumedBefore_ += pos_;
    pos_ = 0;
    end_ = kept;
    while (end_ < need) {
        const size_t got = std::fread(buffer_ + end_, 1, bufferSize_ - end_, file_);
        end_ += got;
        // Bytes that did arrive stay in the window for a later, smaller request.
        if (got == 0) {
            if (std::ferror(file_)) ioError_ = true;
            return false;
        }
    }
    return true;
}

bool ByteReader::read(void* out, size_t n) {
    return consume(static_cast<uint8_t*>(out), n);
}

bool ByteReader::skip(size_t n) {
    return consume(nullptr, n);
}

// Takes n bytes, copied to out unless it is null.
bool ByteReader::consume(uint8_t* out, size_t n) {
    if (failed_) return false;
    if (file_ && bufferSize_ == 0) {
        if (out) return readStraight(out, n);
        // Skipping reads and drops the bytes, so the stream need not be seekable; 1200 bytes go as
        // 512, 512 and 176.
        uint8_t scratch[512];
        for (size_t take; n > 0; n -= take) {
            take = n < sizeof scratch ? n : sizeof scratch;
            if (!readStraight(scratch, take)) return false;
        }
        return true;
    }
    while (n > 0) {
        // One byte is enough to ask for, as fill() takes what fits; n may thus exceed the buffer
        // size.
        if (pos_ == end_ && !fill(1)) {
            failed_ = true;
            return false;
        }
        const size_t take = end_ - pos_ < n ? end_ - pos_ : n;
        if (out) {
            std::memcpy(out, data_ + pos_, take);
            out += take;
        }
        pos_ += take;
        n -= take;
    }
    return true;
}

bool ByteReader::readStraight(uint8_t* out, size_t n) {
    const size_t got = std::fread(out, 1, n, file_);
    consumedBefore_ += got;
    if (got == n) return true;
    if (std::ferror(file_)) ioError_ = true;
    failed_ = true;
    return false;
}

int ByteReader::u8() {
    if (failed_) return -1;
    if (pos_ == end_) {
        uint8_t byte = 0;
        return read(&byte, 1) ? byte : -1;
    }
    return data_[pos_++];
}

uint32_t ByteReader::le32() {
    uint8_t b[4] = {0, 0, 0, 0};
    // Bytes that could not be read stay zero, so only failed() tells a short field from a real
    // value.
    read(b, 4);
    return tvx::le32(b);
}

const uint8_t* ByteReader::peek(size_t n) {
    if (failed_ || !fill(n)) return nullptr;
    return data_ + pos_;
}

}  // namespace tvx
