// Inside the PNG unit: the filtered rows of a picture compressed on several threads, one run of
// rows at a time, each run by libdeflate as raw DEFLATE (formats/png_deflate_runs), ready to be joined
// into the zlib stream of the IDAT chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/encode.h"
#include "image/util.h"

namespace tvx {

// A run holds at least kMinPngRunBytes of filtered rows (a row is a filter byte and 4 bytes a
// pixel), so that what a run loses by starting without the context before it stays small
// against what it holds; and about kMaxPngRunBytes at most, so that the buffers of the runs
// being compressed at one time stay small against the picture.
constexpr uint64_t kMinPngRunBytes = uint64_t(1) << 20;
constexpr uint64_t kMaxPngRunBytes = uint64_t(4) << 20;

// How many runs a picture is cut into for this many threads: at least one per thread and one
// per kMaxPngRunBytes, at most one per kMinPngRunBytes and per row. 1 means the picture is
// written by libpng on one thread.
size_t pngRunCount(uint32_t width, uint32_t height, int threads);

// One run of rows compressed: made joinable unless it is the last.
struct PngRun {
    uint32_t begin = 0;  // rows [begin, end)
    uint32_t end = 0;
    MallocPtr<uint8_t> data;
    size_t size = 0;
    uint32_t adler = 1;     // of the run's filtered bytes
    uint64_t rawBytes = 0;  // their count
    bool done = false;
};

// Faults the tests plant: bit i of noThread makes worker i's thread fail to start, of noMemory
// makes worker i's memory fail to be had (worker 0 is the calling thread).
struct PngRunFaults {
    uint32_t noThread = 0;
    uint32_t noMemory = 0;
};

// Compresses the rows of pixels (packed words, width x height) into `count` runs on up to
// `threads` threads, the calling one among them. A run whose thread could not be started or
// could not get its memory is compressed by the calling thread afterwards. False when the
// calling thread cannot do it either (memory), or a run cannot be compressed: *runs is then
// empty.
bool compressPngRuns(const uint32_t* pixels, uint32_t width, uint32_t height, size_t count, int threads,
                     std::vector<PngRun>* runs, const PngRunFaults& faults = {});

// encodePngThreaded cutting the rows into `count` runs (0: pngRunCount's; at most one a row), with
// faults planted. A picture of fewer than two runs, or whose runs cannot all be compressed, is
// written by encodePng.
Status encodePngThreadedWith(ByteSink& sink, int32_t width, int32_t height, const uint32_t* pixels,
                             int threads, size_t count, const PngRunFaults& faults);

}  // namespace tvx
