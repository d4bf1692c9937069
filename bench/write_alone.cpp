// Times the output's write alone, for the floor line of bench/run.sh: reads an averaged picture
// (a PNG tarvolux wrote) and writes it again as the tool would, as a PNG on `threads` threads
// (libdeflate), as a PNG on one thread (libpng and zlib, the -threads=1 file) and as a BMP.
// Prints the medians of `runs` writes of each, taken in turn, in seconds:
// "<png> <png one thread> <bmp>".
//
//   write_alone <picture.png> <threads> <runs> <scratch dir>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/bmp.h"
#include "formats/png.h"

namespace {

// Adds the seconds one write takes to times; false when it fails.
template <typename Write>
bool timed(std::vector<double>* times, const Write& write) {
    const auto start = std::chrono::steady_clock::now();
    if (write() != 0) return false;
    times->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return true;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: write_alone <picture.png> <threads> <runs> <scratch dir>\n");
        return 2;
    }
    const int threads = std::atoi(argv[2]), runs = std::max(1, std::atoi(argv[3]));
    uint32_t* pixels = nullptr;
    ImageInfo info{0, 0, 0, 0, 0};
    int reason = 0;
    if (readPngPacked(argv[1], &pixels, &info, &reason) != 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    // The packed reader leaves alpha out; the tool's output is opaque.
    const size_t count = size_t(info.width) * size_t(info.height);
    for (size_t i = 0; i < count; ++i) pixels[i] |= 0xff000000u;
    const ImageInfo packed{info.width, info.height, 32, 4, 4};
    const std::string png = std::string(argv[4]) + "/write_alone.png",
                      bmp = std::string(argv[4]) + "/write_alone.bmp";
    std::vector<double> pngTimes, libpngTimes, bmpTimes;
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        ok =
            timed(&pngTimes, [&] { return writePngPackedThreaded(png.c_str(), &packed, pixels, threads); }) &&
            timed(&libpngTimes, [&] { return writePngPacked(png.c_str(), &packed, pixels); }) &&
            timed(&bmpTimes, [&] { return writeBmpPacked(bmp.c_str(), &packed, pixels); });
    }
    std::free(pixels);
    std::remove(png.c_str());
    std::remove(bmp.c_str());
    if (!ok) {
        std::fprintf(stderr, "cannot write to %s\n", argv[4]);
        return 2;
    }
    std::printf("%.3f %.3f %.3f\n", median(pngTimes), median(libpngTimes), median(bmpTimes));
    return 0;
}
