/*
 * Writes bytes to memory, a stream or a file behind one interface. The public calls of ByteSink
 * open the target on first use, track the position and keep the first error, after which they all
 * return false. The derived classes supply the steps that do the work and report 0 or an errno
 * value. For a file, close comes last and is the way to learn that the final buffered bytes were
 * written.
 */
#include "image/sink.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tvx {

namespace {

// The errno a failed call left, or EIO where it left none.
int systemError() {
    // Callers clear errno before the system call, so an older failure is not reported as this one.
    return errno != 0 ? errno : EIO;
}

}  // namespace

// begun_ is set before open is tried, so a failed open is not repeated; later calls return false
// from the stored error. createFailed_ tells that failure from a later one.
bool ByteSink::begin() {
    if (begun_ || error_ != 0) return error_ == 0;
    begun_ = true;
    bool seekable = false;
    if (const int error = open(&seekable); error != 0) {
        createFailed_ = true;
        return fail(error);
    }
    seekable_ = seekable;
    return true;
}

bool ByteSink::write(const void* bytes, size_t n) {
    if (!begin()) return false;
    // Tested after begin, so an empty write still creates the file.
    if (n == 0) return true;
    if (const int error = put(static_cast<const uint8_t*>(bytes), n); error != 0) return fail(error);
    position_ += n;
    return true;
}

bool ByteSink::flush() {
    if (!begin()) return false;
    if (const int error = push(); error != 0) return fail(error);
    return true;
}

bool ByteSink::seek(uint64_t offset) {
    if (!begin()) return false;
    // Staying in place succeeds even on a pipe. A real move there fails with ESPIPE, and that
    // error ends the sink.
    if (offset == position_) return true;
    if (const int error = seekable_ ? moveTo(offset) : ESPIPE; error != 0) return fail(error);
    position_ = offset;
    return true;
}

int ByteSink::open(bool* seekable) {
    *seekable = false;
    return 0;
}

int ByteSink::moveTo(uint64_t) {
    return ESPIPE;
}

bool ByteSink::fail(int error) {
    // Later errors are usually consequences, so the first is kept. Zero becomes EIO because zero
    // means no error.
    if (error_ == 0) error_ = error != 0 ? error : EIO;
    return false;
}

// ---- Memory ----

MemorySink::~MemorySink() {
    std::free(data_);
}

int MemorySink::open(bool* seekable) {
    *seekable = true;
    return 0;
}

int MemorySink::put(const uint8_t* bytes, size_t n) {
    // Tested by subtraction, since at_ + n itself could wrap around.
    if (n > SIZE_MAX - at_) return ENOMEM;
    const size_t end = at_ + n;
    if (end > capacity_) {
        // Doubling from 65536 keeps reallocations few: an end of 200000 gives 262144. Where
        // doubling would overflow, the capacity becomes exactly end.
        size_t capacity = capacity_ < 65536 ? 65536 : capacity_;
        while (capacity < end) capacity = capacity > SIZE_MAX / 2 ? end : capacity * 2;
        // Kept apart from data_ because a failed realloc leaves the old block allocated.
        auto* grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
        if (!grown) return ENOMEM;
        data_ = grown;
        capacity_ = capacity;
    }
    std::memcpy(data_ + at_, bytes, n);
    at_ = end;
    // After a seek back, overwriting does not shorten the data: with 100 bytes, writing 4 at
    // offset 10 leaves size_ at 100.
    if (end > size_) size_ = end;
    return 0;
}

int MemorySink::moveTo(uint64_t offset) {
    // Only back into what was written: a gap would be bytes nobody wrote.
    if (offset > size_) return EINVAL;
    at_ = size_t(offset);
    return 0;
}

// ---- Streams and files ----

int StreamSink::open(bool* seekable) {
    struct stat st;
    *seekable = fstat(fileno(stream_), &st) == 0 && S_ISREG(st.st_mode);
    return 0;
}

int StreamSink::put(const uint8_t* bytes, size_t n) {
    errno = 0;
    return std::fwrite(bytes, 1, n, stream_) == n ? 0 : systemError();
}

int StreamSink::push() {
    errno = 0;
    return std::fflush(stream_) == 0 ? 0 : systemError();
}

int StreamSink::moveTo(uint64_t offset) {
    // fseek takes a long, which has only 32 bits on some platforms.
    if (offset > uint64_t(LONG_MAX)) return EOVERFLOW;
    errno = 0;
    return std::fseek(stream_, long(offset), SEEK_SET) == 0 ? 0 : systemError();
}

FileSink::FileSink(FILE* stream, int error) : StreamSink(stream) {
    if (!stream) openError_ = error != 0 ? error : EIO;
}

FileSink::~FileSink() {
    // The result is dropped here, so a failed close goes unreported unless close() ran first.
    if (stream_) std::fclose(stream_);
}

int FileSink::open(bool* seekable) {
    // A sink made from a path creates its file only now, not in its constructor.
    if (!stream_ && path_) {
        errno = 0;
        stream_ = std::fopen(path_, "wb");
        if (!stream_) return systemError();
    }
    if (!stream_) return openError_;
    return StreamSink::open(seekable);
}

bool FileSink::close() {
    if (!stream_) return true;
    errno = 0;
    const bool closed = std::fclose(stream_) == 0;
    // Cleared even when fclose failed, since the stream is gone either way and the destructor must
    // not close it again.
    stream_ = nullptr;
    if (!closed) return fail(systemError());
    return true;
}

}  // namespace tvx
