#include "tool/decode_ahead.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "dispatch/load.h"

namespace tvx::tool {

namespace {

// Most images alive at once (decoded or being decoded) beyond one per decoder thread. More
// would make larger batches, but each new image buffer costs its first touch of fresh memory.
constexpr size_t kMaxAhead = 4;

size_t heldBytes(const DecodedInput& d) {
    if (d.result != 0 || !d.image.pixels) return 0;
    return size_t(d.image.width) * size_t(d.image.height) * compactPixelBytes(d.image.layout);
}

}  // namespace

DecodedInput decodeInput(const InputFile& input, PixelPool* pool, const ReadOptions& options) {
    DecodedInput d;
    if (input.isOutput) {
        d.isOutput = true;
        return d;
    }
    if (!isRegularInput(input.path.c_str())) {
        d.messages.add("not a regular file");
        return d;
    }
    // Opened here, once: the readers are handed the stream, and a file that will not open says why.
    std::string why;
    const FilePtr file = openInput(input.path.c_str(), &why);
    if (!file) {
        d.messages.add(why);
        return d;
    }
    int reason = 0;
    d.result = loadCompactImage(file.get(), input.path.c_str(), &d.image, &d.info, &reason, pool, &d.messages,
                                options);
    return d;
}

DecodeAhead::DecodeAhead(const std::vector<InputFile>& inputs, int workers, const ReadOptions& options)
    : inputs_(inputs), options_(options), slots_(inputs.size()), ready_(inputs.size(), false) {
    // The threads wait for the lock until they know how many of them there are.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads, or none: then the caller decodes
        }
    }
    workers_ = threads_.size();
}

DecodeAhead::~DecodeAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
    for (auto& slot : slots_) pool_.give(slot.image.pixels);
}

size_t DecodeAhead::wait(size_t k) {
    if (workers_ == 0) {
        DecodedInput d = decodeInput(inputs_[k], &pool_, options_);
        std::lock_guard<std::mutex> lock(mutex_);
        keep(k, std::move(d));
        return 1;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    size_t run = 0;
    changed_.wait(lock, [&] {
        run = 0;
        while (k + run < inputs_.size() && ready_[k + run]) ++run;
        // Batches only pay while decoding is ahead; waiting for a decode nobody can start (the
        // budget is held by this batch) would never end.
        return run > 0 && (run >= batch_ || k + run == inputs_.size() || decoding_ == 0);
    });
    return run;
}

void DecodeAhead::release(size_t k) {
    void* pixels;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= heldBytes(slots_[k]);
        --heldCount_;
        pixels = slots_[k].image.pixels;
        slots_[k].image.pixels = nullptr;
    }
    pool_.give(pixels);
    changed_.notify_all();
}

bool DecodeAhead::mayStart() const {
    if (next_ >= inputs_.size()) return false;
    const size_t inFlight = decoding_ + heldCount_;
    if (inFlight < workers_) return true;
    if (inFlight >= kMaxAhead || estimate_ == 0) return false;
    return held_ + (decoding_ + 1) * estimate_ <= budget_;
}

void DecodeAhead::work() {
    for (;;) {
        size_t k;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || mayStart(); });
            if (stop_) return;
            k = next_++;
            ++decoding_;
        }
        DecodedInput d = decodeInput(inputs_[k], &pool_, options_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --decoding_;
            keep(k, std::move(d));
        }
        changed_.notify_all();
    }
}

void DecodeAhead::keep(size_t k, DecodedInput&& d) {
    const size_t bytes = heldBytes(d);
    if (bytes > 0 && budget_ == 0) {
        budget_ = size_t(d.image.width) * size_t(d.image.height) * 28;  // 1.75 x 16 bytes
    }
    if (bytes > estimate_) {
        estimate_ = bytes;
        const size_t fit = budget_ / estimate_;
        const size_t room = std::min(fit, kMaxAhead);
        batch_ = room > workers_ + 1 ? room - workers_ : 1;
    }
    held_ += bytes;
    ++heldCount_;
    slots_[k] = std::move(d);
    ready_[k] = true;
}

}  // namespace tvx::tool
