// Decoding the inputs ahead of the sum: worker threads decode the matches while the caller adds
// them, and the caller takes them in enumeration order, several at a time when several are
// ready, so that one pass over the sum adds them all. Without workers each input is decoded
// when the caller asks for it, on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "image/image.h"
#include "image/messages.h"
#include "image/pixels.h"
#include "tool/inputs.h"

namespace tvx::tool {

// One input as the loader left it.
struct DecodedInput {
    int result = -1;
    bool isOutput = false;  // not read
    CompactImage image;
    ImageInfo info{0, 0, 0, 0, 0};
    MessageSink messages;  // the readers', shown after the file's progress line
};

// Loads one input in compact form, its pixels from the pool when one is given; the output file
// is not read. Anything but a regular file is refused unopened; the others are opened once, here,
// and the reader is handed the stream. An input that would not open, or could not get the memory
// its pixels need, says so: as a message after the file's progress line.
DecodedInput decodeInput(const InputFile& input, PixelPool* pool, const ReadOptions& options = {});

// Memory stays bounded by the image size, not the number of inputs: the images held (decoded
// or being decoded) stay within about 1.75 float images and kMaxAhead images, and `workers`
// at the least. Image buffers are reused from one input to the next.
class DecodeAhead {
public:
    // Starts `workers` decoding threads; with 0 (or when no thread can be had) nothing is decoded
    // ahead: wait() decodes on the calling thread, one image at a time.
    DecodeAhead(const std::vector<InputFile>& inputs, int workers, const ReadOptions& options = {});
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // Waits for input k and then for as many following ones as one pass should add; returns how
    // many consecutive inputs from k are ready (at least one). Inputs are asked for in order.
    size_t wait(size_t k);
    DecodedInput& at(size_t k) { return slots_[k]; }
    // The caller is done with input k: its pixels go back for reuse.
    void release(size_t k);

private:
    bool mayStart() const;
    void work();
    // Keeps a decoded input in its slot and counts what it holds; called with the mutex held.
    void keep(size_t k, DecodedInput&& d);

    const std::vector<InputFile>& inputs_;
    ReadOptions options_;
    PixelPool pool_;
    std::vector<DecodedInput> slots_;
    std::vector<char> ready_;
    size_t workers_ = 0;  // threads running
    size_t next_ = 0;     // the next input to start
    size_t decoding_ = 0;
    size_t heldCount_ = 0;  // decoded, not yet released
    size_t held_ = 0;       // their bytes
    size_t estimate_ = 0;   // the largest decoded image so far
    size_t budget_ = 0;     // set by the first image that loads
    size_t batch_ = 1;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
};

}  // namespace tvx::tool
