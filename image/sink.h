// Where an encoder's bytes go. An encoder writes to a ByteSink and never learns whether that is
// a file it was named, a file the caller holds open, a pipe or memory; the caller owns the
// destination, its errors and its replacement. A sink keeps the system's reason for its first
// failure (an errno value), and every call after that fails without trying, so an encoder checks
// where it likes and the caller still says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tvx {

class MessageSink;

class ByteSink {
public:
    virtual ~ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    // Called by an encoder once it holds everything it needs and is about to write, so that a sink
    // that makes its destination on demand (a file by name) makes it only now: an image refused
    // before this leaves no file behind. False when the destination cannot be made.
    bool begin();
    // All n bytes, or false.
    bool write(const void* bytes, size_t n);
    // Hands what the sink holds on to the system (a stream's buffer); false when that fails.
    bool flush();
    // Back (or on) to an offset, for a format that fills in a table after the data it describes.
    // Only where seekable(); known once begin() has succeeded.
    bool seek(uint64_t offset);
    bool seekable() const { return seekable_; }
    // The offset of the next byte.
    uint64_t position() const { return position_; }

    bool failed() const { return error_ != 0; }
    // The system's reason for the first failure (EIO where the system gave none), or 0.
    int error() const { return error_; }
    // The first failure was in making the destination (begin()).
    bool createFailed() const { return createFailed_; }

    // Where the codec says what went wrong (null: standard error, as the library's writers always
    // have). A message about a failed write of this sink is not put there: the sink's error says
    // it, and the caller reports it with the destination's name.
    MessageSink* messages() const { return messages_; }
    void setMessages(MessageSink* messages) { messages_ = messages; }

protected:
    ByteSink() = default;
    // Each returns 0 or an errno value.
    virtual int open(bool* seekable);
    virtual int put(const uint8_t* bytes, size_t n) = 0;
    virtual int push() { return 0; }
    virtual int moveTo(uint64_t offset);
    // Records a failure found outside the calls above (a close); false.
    bool fail(int error);

private:
    bool begun_ = false;
    bool seekable_ = false;
    bool createFailed_ = false;
    int error_ = 0;
    uint64_t position_ = 0;
    MessageSink* messages_ = nullptr;
};

// Bytes held in memory (malloc'd), for a destination that cannot seek and a format that must:
// the whole file is made here first, then written out in one pass. Out of memory is ENOMEM.
class MemorySink final : public ByteSink {
public:
    MemorySink() = default;
    ~MemorySink() override;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

protected:
    int open(bool* seekable) override;
    int put(const uint8_t* bytes, size_t n) override;
    int moveTo(uint64_t offset) override;

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;      // bytes written
    size_t capacity_ = 0;  // bytes allocated
    size_t at_ = 0;        // where the next byte goes
};

// Bytes into a stream open for writing, through its buffer. A stream the sink is handed stays
// the caller's: it is neither flushed nor closed here.
class StreamSink : public ByteSink {
public:
    explicit StreamSink(FILE* stream) : stream_(stream) {}

protected:
    int open(bool* seekable) override;
    int put(const uint8_t* bytes, size_t n) override;
    int push() override;
    int moveTo(uint64_t offset) override;

    FILE* stream_ = nullptr;
};

// A file the sink owns: created at begin() under a name ("wb": made, or emptied), or a stream
// handed over (a descriptor the caller made, opened as a stream). close() flushes and closes it.
class FileSink final : public StreamSink {
public:
    explicit FileSink(const char* path) : StreamSink(nullptr), path_(path) {}
    // Takes the stream over; null is a sink that fails at begin() with `error`.
    FileSink(FILE* stream, int error);
    ~FileSink() override;

    // Closes the file: false when the close fails (bytes held in the stream's buffer did not reach
    // the system: a full disk is often seen only here), error() then says why unless an earlier
    // failure does. True when there is nothing to close.
    bool close();

protected:
    int open(bool* seekable) override;

private:
    const char* path_ = nullptr;
    int openError_ = 0;
};

}  // namespace tvx
