// The threaded PNG writer's compression alone, zlib against libdeflate, on the filtered rows of a
// picture (a PNG, as tarvolux wrote it): for each count of runs, the bytes the IDAT stream takes
// and the median wall time of compressing the runs, one thread per run.
//
//   zlib-primed  zlib at libpng's level and strategy, each run primed with the 32 KiB before it
//                (the writer before libdeflate)
//   libdeflate   libdeflate at the given level (the writer's is 6), each run starting without
//                context, joined
//   zlib-one     one zlib stream over every row, as libpng compresses them (the reference size)
//
//   deflate_runs <picture.png> <rounds> <libdeflate level> <runs>...
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "formats/png.h"
#include "formats/png_deflate_runs.h"
#include "formats/png_internal.h"

namespace {

constexpr size_t kWindow = 32768;

// Compressed size of in[begin, end) as zlib deflates it, primed with up to 32 KiB before begin;
// 0 on failure.
size_t zlibRun(const std::vector<uint8_t>& in, size_t begin, size_t end, bool primed, bool last) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return 0;
    if (primed && begin > 0) {
        const size_t from = begin > kWindow ? begin - kWindow : 0;
        deflateSetDictionary(&z, in.data() + from, uInt(begin - from));
    }
    std::vector<uint8_t> out(deflateBound(&z, uLong(end - begin)) + 16);
    z.next_in = const_cast<Bytef*>(in.data() + begin);
    z.avail_in = uInt(end - begin);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const size_t size = out.size() - z.avail_out;
    deflateEnd(&z);
    return (rc == Z_OK || rc == Z_STREAM_END) ? size : 0;
}

size_t libdeflateRun(const std::vector<uint8_t>& in, size_t begin, size_t end, bool last, int level) {
    tvx::DeflateRunCompressor compressor(level);
    std::vector<uint8_t> run(in.begin() + long(begin), in.begin() + long(end));
    std::vector<uint8_t> out(compressor.bound(run.size()));
    return compressor.compress(run.data(), run.size(), last, out.data(), out.size());
}

// Total compressed bytes of the rows cut into `runs` runs of whole rows, one thread each, and
// the wall time it took.
template <typename Compress>
size_t compressRuns(const std::vector<uint8_t>& filtered, size_t lineBytes, size_t runs,
                    const Compress& compress, double* seconds) {
    const size_t rows = filtered.size() / lineBytes;
    std::vector<size_t> sizes(runs);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs; ++i) {
        const size_t begin = rows * i / runs * lineBytes, end = rows * (i + 1) / runs * lineBytes;
        threads.emplace_back([&, i, begin, end] { sizes[i] = compress(begin, end, i + 1 == runs); });
    }
    for (auto& t : threads) t.join();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t total = 2 + 4;  // the zlib header and the Adler-32
    for (size_t s : sizes) {
        if (s == 0) return 0;
        total += s;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: deflate_runs <picture.png> <rounds> <libdeflate level> <runs>...\n");
        return 2;
    }
    uint32_t* pixels = nullptr;
    ImageInfo info{0, 0, 0, 0, 0};
    int reason = 0;
    if (readPngPacked(argv[1], &pixels, &info, &reason) != 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[2])), level = std::atoi(argv[3]);
    const size_t width = size_t(info.width), height = size_t(info.height), rowBytes = width * 4;
    const size_t lineBytes = rowBytes + 1;
    // The rows in file order (the tool's output is opaque), filtered as the writer filters them.
    std::vector<uint8_t> rgba((height + 1) * rowBytes, 0);
    for (size_t i = 0; i < width * height; ++i) {
        const uint32_t w = pixels[i] | 0xff000000u;
        uint8_t* p = rgba.data() + rowBytes + 4 * i;
        p[0] = uint8_t(w >> 16), p[1] = uint8_t(w >> 8), p[2] = uint8_t(w), p[3] = uint8_t(w >> 24);
    }
    std::free(pixels);
    std::vector<uint8_t> filtered(height * lineBytes);
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = rgba.data() + (y + 1) * rowBytes;
        tvx::filterPngRow(tvx::choosePngFilter(row, row - rowBytes, rowBytes, 4), row, row - rowBytes,
                          rowBytes, 4, filtered.data() + y * lineBytes);
    }
    double ignored = 0;
    const size_t reference = compressRuns(
        filtered, lineBytes, 1,
        [&](size_t b, size_t e, bool last) { return zlibRun(filtered, b, e, false, last); }, &ignored);
    std::printf("%s: %zux%zu, %zu filtered bytes; one zlib stream: %zu bytes\n", argv[1], width, height,
                filtered.size(), reference);
    std::printf("%-12s %5s %12s %9s %9s\n", "method", "runs", "bytes", "vs zlib", "median s");
    for (int a = 4; a < argc; ++a) {
        const size_t runs = std::min<size_t>(std::max(1, std::atoi(argv[a])), height);
        for (const char* method : {"zlib-primed", "libdeflate"}) {
            const bool zlib = method[0] == 'z';
            std::vector<double> times;
            size_t bytes = 0;
            for (int r = 0; r < rounds; ++r) {
                double seconds = 0;
                bytes = compressRuns(
                    filtered, lineBytes, runs,
                    [&](size_t b, size_t e, bool last) {
                        return zlib ? zlibRun(filtered, b, e, true, last)
                                    : libdeflateRun(filtered, b, e, last, level);
                    },
                    &seconds);
                times.push_back(seconds);
            }
            std::sort(times.begin(), times.end());
            std::printf("%-12s %5zu %12zu %+8.3f%% %9.3f\n", method, runs, bytes,
                        100.0 * (double(bytes) / double(reference) - 1.0), times[times.size() / 2]);
        }
    }
    return 0;
}
