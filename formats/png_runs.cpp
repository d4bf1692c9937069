// The filtered rows of a picture compressed on several threads.
//
// The rows (the filter byte, then the row's samples R, G, B, A, filtered as libpng filters them)
// are cut into runs of whole rows. Worker i compresses runs i, i + n, i + 2n, ... of n workers,
// each into a buffer of its own, with one libdeflate compressor and one buffer of filtered rows
// that it keeps from run to run; the calling thread is worker 0. Nothing is shared but the
// read-only pixels, and each run's record belongs to the worker that compresses it until the
// threads are joined. A worker that cannot start or get its memory leaves its runs undone, and
// the calling thread compresses them afterwards with its own.

#include "formats/png_runs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "formats/png_deflate_runs.h"
#include "formats/png_internal.h"

namespace tvx {

namespace {

// libdeflate's level that matches zlib's default (libpng's) in speed and size best.
constexpr int kDeflateLevel = 6;

// Packed words to file samples R, G, B, A.
void wordsToRgba(const uint32_t* words, size_t count, uint8_t* out) {
    for (size_t x = 0; x < count; ++x) {
        const uint32_t w = words[x];
        const uint32_t rgba = (w & 0xff00ff00u) | ((w >> 16) & 0xffu) | ((w & 0xffu) << 16);
        std::memcpy(out + 4 * x, &rgba, 4);
    }
}

// Filters rows one after another, keeping the row above in file order.
class RowFilter {
public:
    explicit RowFilter(size_t width) : width_(width), rowBytes_(width * 4) {
        prev_ = static_cast<uint8_t*>(std::calloc(rowBytes_, 1));
        cur_ = static_cast<uint8_t*>(std::malloc(rowBytes_));
    }
    ~RowFilter() {
        std::free(prev_);
        std::free(cur_);
    }
    RowFilter(const RowFilter&) = delete;
    RowFilter& operator=(const RowFilter&) = delete;
    bool ready() const { return prev_ && cur_; }
    // Row y - 1 becomes the row above (zeros above the first row).
    void startAt(const uint32_t* pixels, uint32_t y) {
        if (y == 0)
            std::memset(prev_, 0, rowBytes_);
        else
            wordsToRgba(pixels + size_t(y - 1) * width_, width_, prev_);
    }
    // Writes row y (the row after the previous one) as it goes to the compressor: 1 + rowBytes.
    void next(const uint32_t* pixels, uint32_t y, uint8_t* out) {
        wordsToRgba(pixels + size_t(y) * width_, width_, cur_);
        filterPngRow(choosePngFilter(cur_, prev_, rowBytes_, 4), cur_, prev_, rowBytes_, 4, out);
        std::swap(prev_, cur_);
    }

private:
    size_t width_;
    size_t rowBytes_;
    uint8_t* prev_ = nullptr;
    uint8_t* cur_ = nullptr;
};

struct Job {
    const uint32_t* pixels;
    size_t width;
    size_t lineBytes;  // 1 + 4 x width
    size_t runRows;    // rows of the longest run
    PngRun* runs;
    size_t count;
};

// What one worker keeps from run to run.
class Worker {
public:
    Worker(const Job& job, bool noMemory)
        : job_(job),
          compressor_(kDeflateLevel),
          filter_(job.width),
          rows_(noMemory ? nullptr : static_cast<uint8_t*>(std::malloc(job.runRows * job.lineBytes))) {}
    bool ready() const { return compressor_.ready() && filter_.ready() && rows_; }

    // False when the run's buffer cannot be had or libdeflate fails; the run stays undone.
    bool compress(PngRun* run) {
        const size_t n = size_t(run->end - run->begin) * job_.lineBytes;
        filter_.startAt(job_.pixels, run->begin);
        for (uint32_t y = run->begin; y < run->end; ++y)
            filter_.next(job_.pixels, y, rows_.get() + size_t(y - run->begin) * job_.lineBytes);
        const size_t capacity = compressor_.bound(n);
        MallocPtr<uint8_t> out(static_cast<uint8_t*>(std::malloc(capacity)));
        if (!out) return false;
        const uint32_t adler = adler32Of(rows_.get(), n);
        const bool last = run == job_.runs + job_.count - 1;
        const size_t size = compressor_.compress(rows_.get(), n, last, out.get(), capacity);
        if (size == 0) return false;
        // The bound's slack back to the system: the runs are held until the last is done.
        if (void* smaller = std::realloc(out.get(), size)) {
            (void)out.release();
            out.reset(static_cast<uint8_t*>(smaller));
        }
        run->data = std::move(out);
        run->size = size;
        run->adler = adler;
        run->rawBytes = n;
        run->done = true;
        return true;
    }

private:
    const Job& job_;
    DeflateRunCompressor compressor_;
    RowFilter filter_;
    MallocPtr<uint8_t> rows_;
};

// Worker `first` of `step`: its runs until one fails.
void work(const Job* job, size_t first, size_t step, bool noMemory) {
    Worker worker(*job, noMemory);
    if (!worker.ready()) return;
    for (size_t i = first; i < job->count; i += step)
        if (!worker.compress(&job->runs[i])) return;
}

}  // namespace

size_t pngRunCount(uint32_t width, uint32_t height, int threads) {
    if (threads < 2) return 1;
    const uint64_t total = uint64_t(height) * (uint64_t(width) * 4 + 1);
    const uint64_t most = std::min<uint64_t>(total / kMinPngRunBytes, height);
    if (most < 2) return 1;
    const uint64_t wanted =
        std::max<uint64_t>(uint64_t(threads), (total + kMaxPngRunBytes - 1) / kMaxPngRunBytes);
    return size_t(std::min(wanted, most));
}

bool compressPngRuns(const uint32_t* pixels, uint32_t width, uint32_t height, size_t count, int threads,
                     std::vector<PngRun>* runs, const PngRunFaults& faults) {
    runs->clear();
    if (count == 0 || count > height) return false;
    const size_t workers = std::min<size_t>(count, size_t(std::max(threads, 1)));
    std::vector<std::thread> started;
    try {
        runs->resize(count);
        started.reserve(workers);
    } catch (const std::bad_alloc&) {
        runs->clear();
        return false;
    }
    size_t runRows = 0;
    for (size_t i = 0; i < count; ++i) {
        PngRun& run = (*runs)[i];
        run.begin = uint32_t(uint64_t(height) * i / count);
        run.end = uint32_t(uint64_t(height) * (i + 1) / count);
        runRows = std::max<size_t>(runRows, run.end - run.begin);
    }
    const Job job{pixels, width, size_t(width) * 4 + 1, runRows, runs->data(), count};
    const auto planted = [](uint32_t mask, size_t worker) {
        return worker < 32 && (mask >> worker & 1u) != 0;
    };
    for (size_t w = 1; w < workers; ++w) {
        if (planted(faults.noThread, w)) continue;
        try {
            started.emplace_back(work, &job, w, workers, planted(faults.noMemory, w));
        } catch (const std::exception&) {
            // No thread to be had: its runs are left to this one.
        }
    }
    bool ok = false;
    {
        Worker caller(job, planted(faults.noMemory, 0));
        ok = caller.ready();
        for (size_t i = 0; ok && i < count; i += workers) ok = caller.compress(&(*runs)[i]);
        for (auto& t : started) t.join();
        for (size_t i = 0; ok && i < count; ++i)
            if (!(*runs)[i].done) ok = caller.compress(&(*runs)[i]);
    }
    if (!ok) runs->clear();  // everything handed back before the caller falls back
    return ok;
}

}  // namespace tvx
