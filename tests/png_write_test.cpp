// The PNG writers against libpng's own: the filter chosen for every row must be the one libpng
// picks, and the file written on several threads must hold libpng's pixels in about libpng's size.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "formats/png.h"
#include "formats/png_internal.h"
#include "formats/png_runs.h"
#include "image/image.h"
#include "image/util.h"
#include "support/files.h"
#include "support/png_fixtures.h"

namespace {

using testsupport::TempDir;

struct Picture {
    const char* name;
    int width;
    int height;
    // The packed word of pixel (x, y), 0xAARRGGBB.
    std::function<uint32_t(int x, int y, std::mt19937& random)> pixel;
};

void PrintTo(const Picture& p, std::ostream* os) {
    *os << p.name;
}

uint32_t word(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// Few distinct levels make equal sums, so the order in which ties are broken shows.
const Picture kPictures[] = {
    {"noisy gradient", 300, 120,
     [](int x, int y, std::mt19937& r) {
         const uint32_t n = r() % 9;
         return word(255, (x + n) & 255, (y * 2 + n) & 255, (x + y + n) & 255);
     }},
    {"random", 97, 61, [](int, int, std::mt19937& r) { return uint32_t(r()); }},
    {"two levels", 64, 64,
     [](int, int, std::mt19937& r) { return r() % 2 ? word(255, 1, 1, 1) : word(255, 0, 0, 0); }},
    {"three levels with alpha", 33, 40,
     [](int, int, std::mt19937& r) {
         const uint32_t v = r() % 3;
         return word(v * 127, v, 2 - v, v);
     }},
    {"constant", 50, 50, [](int, int, std::mt19937&) { return word(255, 200, 100, 50); }},
    {"vertical stripes", 128, 30,
     [](int x, int, std::mt19937&) { return x % 2 ? word(255, 255, 255, 255) : 0u; }},
    {"horizontal stripes", 30, 128,
     [](int, int y, std::mt19937&) { return y % 3 ? word(255, 10, 20, 30) : 0u; }},
    {"large values wrap", 40, 40,
     [](int x, int y, std::mt19937& r) { return word(255, 250 + r() % 6, (x * 37) & 255, (y * 91) & 255); }},
    {"two pixels wide", 2, 70, [](int, int, std::mt19937& r) { return uint32_t(r()) | 0xff000000u; }},
    {"two rows", 90, 2, [](int, int, std::mt19937& r) { return uint32_t(r()) | 0xff000000u; }},
    // Average would win every other row here, but libpng allows a picture one pixel wide none
    // and up alone.
    {"one pixel wide", 1, 30,
     [](int, int y, std::mt19937& r) {
         const uint32_t v = (y % 2 ? 100 : 200) + r() % 4;
         return word(255, v, v, v);
     }},
    {"one row", 30, 1, [](int x, int, std::mt19937&) { return word(255, x, x, x); }},
    {"one pixel", 1, 1, [](int, int, std::mt19937&) { return word(77, 1, 2, 3); }},
};

std::vector<uint32_t> paint(const Picture& p) {
    std::mt19937 random(7);
    std::vector<uint32_t> pixels(size_t(p.width) * size_t(p.height));
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            pixels[size_t(y) * size_t(p.width) + size_t(x)] = p.pixel(x, y, random);
    return pixels;
}

// The inflated IDAT stream of a PNG file.
std::vector<uint8_t> inflateIdat(const std::vector<uint8_t>& file, size_t expected) {
    std::vector<testsupport::PngChunk> chunks;
    if (!testsupport::splitPngChunks(file, &chunks)) return {};
    std::vector<uint8_t> stream;
    for (const auto& c : chunks)
        if (c.type == "IDAT") stream.insert(stream.end(), c.data.begin(), c.data.end());
    std::vector<uint8_t> raw(expected);
    uLongf size = uLongf(raw.size());
    if (uncompress(raw.data(), &size, stream.data(), uLong(stream.size())) != Z_OK || size != expected)
        return {};
    return raw;
}

// The packed words' rows in file order (R, G, B, A), after one row of zeros (the row above the
// first, as the filters see it).
std::vector<uint8_t> fileOrderRows(const std::vector<uint32_t>& pixels, size_t rowBytes) {
    std::vector<uint8_t> rgba(rowBytes, 0);
    for (uint32_t w : pixels)
        rgba.insert(rgba.end(), {uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(w >> 24)});
    return rgba;
}

// libpng's plain write of RGBA rows with one filter forced; false when libpng fails.
bool writeWithFilter(const std::string& path, const uint8_t* rows, int width, int height, int filter) {
    tvx::FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, rows + size_t(y) * size_t(width) * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

class PngWriteTest : public ::testing::TestWithParam<Picture> {};

// The pictures the threaded writer filters itself: a picture one row high is one run, which
// libpng writes alone (ThreadedFileHoldsLibpngsPixels).
class PngFilterChoiceTest : public ::testing::TestWithParam<Picture> {};

std::vector<Picture> picturesOfSeveralRows() {
    std::vector<Picture> pictures;
    for (const Picture& p : kPictures)
        if (p.height > 1) pictures.push_back(p);
    return pictures;
}

TEST_P(PngFilterChoiceTest, ChoosesLibpngsFilterForEveryRow) {
    const Picture& p = GetParam();
    const std::vector<uint32_t> pixels = paint(p);
    TempDir dir;
    const std::string path = dir.file("plain.png");
    const ImageInfo info{p.width, p.height, 32, 4, 4};
    ASSERT_EQ(writePngPacked(path.c_str(), &info, pixels.data()), 0);
    const size_t rowBytes = size_t(p.width) * 4;
    const std::vector<uint8_t> raw =
        inflateIdat(testsupport::readFile(path), size_t(p.height) * (rowBytes + 1));
    ASSERT_FALSE(raw.empty());
    const std::vector<uint8_t> rgba = fileOrderRows(pixels, rowBytes);
    std::vector<uint8_t> filtered(rowBytes + 1);
    for (int y = 0; y < p.height; ++y) {
        const uint8_t* row = rgba.data() + size_t(y + 1) * rowBytes;
        const uint8_t* expected = raw.data() + size_t(y) * (rowBytes + 1);
        const int type = tvx::choosePngFilter(row, row - rowBytes, rowBytes, 4);
        ASSERT_EQ(type, expected[0]) << "row " << y;
        tvx::filterPngRow(type, row, row - rowBytes, rowBytes, 4, filtered.data());
        ASSERT_TRUE(std::equal(filtered.begin(), filtered.end(), expected))
            << "row " << y << " filter " << type;
    }
}

// Each filter type, forced in libpng for a whole picture, against filterPngRow on the same rows;
// the picture mixes wrapping differences and all three Paeth predictors.
TEST(PngWriteFilters, EachTypeFiltersAsLibpngDoes) {
    const int width = 37, height = 9;
    std::mt19937 random(3);
    std::vector<uint32_t> pixels(size_t(width) * height);
    for (auto& p : pixels) p = uint32_t(random()) & (random() % 2 ? 0xffffffffu : 0xf0f0f0f0u);
    const size_t rowBytes = size_t(width) * 4;
    const std::vector<uint8_t> rgba = fileOrderRows(pixels, rowBytes);
    const int flags[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH};
    TempDir dir;
    for (int type = 0; type < 5; ++type) {
        const std::string path = dir.file("forced.png");
        ASSERT_TRUE(writeWithFilter(path, rgba.data() + rowBytes, width, height, flags[type]));
        const std::vector<uint8_t> raw =
            inflateIdat(testsupport::readFile(path), size_t(height) * (rowBytes + 1));
        ASSERT_FALSE(raw.empty());
        std::vector<uint8_t> filtered(rowBytes + 1);
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = rgba.data() + size_t(y + 1) * rowBytes;
            tvx::filterPngRow(type, row, row - rowBytes, rowBytes, 4, filtered.data());
            const uint8_t* expected = raw.data() + size_t(y) * (rowBytes + 1);
            ASSERT_TRUE(std::equal(filtered.begin(), filtered.end(), expected))
                << "row " << y << " filter " << type;
        }
    }
}

// Samples of a file as the Python decoder gives them (R, G, B, A rows), or "" and its complaint.
[[maybe_unused]] std::vector<uint8_t> decodeIndependently(const std::string& png, const TempDir& dir,
                                                          std::string* error) {
#ifdef TARVOLUX_PYTHON3
    const std::string out = dir.file("independent.rgba");
    const testsupport::ProcessResult r = testsupport::runProcess(
        TARVOLUX_PYTHON3, {std::string(TARVOLUX_SOURCE_DIR) + "/tests/support/decode_png.py", png, out});
    if (r.status != 0) {
        *error = "decode_png.py: status " + std::to_string(r.status) + ": " + r.err;
        return {};
    }
    return testsupport::readFile(out);
#else
    (void)png;
    (void)dir;
    *error = "python3 was not found when the tests were configured";
    return {};
#endif
}

[[maybe_unused]] std::string firstDifferentSample(const std::vector<uint8_t>& expected,
                                                  const std::vector<uint8_t>& actual, int width) {
    if (expected.size() != actual.size())
        return std::to_string(actual.size()) + " samples, expected " + std::to_string(expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i] != actual[i])
            return "pixel (" + std::to_string(i / 4 % size_t(width)) + ", " +
                   std::to_string(i / 4 / size_t(width)) + ") sample " + std::to_string(i % 4) + ": " +
                   std::to_string(actual[i]) + ", expected " + std::to_string(expected[i]);
    return "";
}

// The threaded writer cutting the rows into `runs` runs (0: the rule's), faults planted: 0 when
// the file was written.
int writeInRuns(const std::string& path, const ImageInfo& info, const uint32_t* pixels, int threads,
                size_t runs, const tvx::PngRunFaults& faults) {
    return tvx::encodeFile(
               path.c_str(),
               [&](tvx::ByteSink& sink) {
                   return tvx::encodePngThreadedWith(sink, info.width, info.height, pixels, threads, runs,
                                                     faults);
               }).written()
               ? 0
               : -1;
}

// The checks every file of joined runs must pass: libpng's IHDR, IDAT chunks, IEND, and the
// pixels as libpng and (on Linux) a decoder of its own read them.
void expectLibpngsPixels(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& plainBytes,
                         const std::vector<uint8_t>& expected, int width, const std::string& path,
                         const TempDir& dir) {
    std::vector<testsupport::PngChunk> chunks, plainChunks;
    ASSERT_TRUE(testsupport::splitPngChunks(plainBytes, &plainChunks));
    ASSERT_TRUE(testsupport::splitPngChunks(bytes, &chunks));
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(plainChunks[0].type, chunks[0].type);
    EXPECT_EQ(plainChunks[0].data, chunks[0].data);
    EXPECT_EQ(plainChunks[0].crc, chunks[0].crc);
    for (size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ("IDAT", chunks[i].type) << "chunk " << i;
    EXPECT_EQ("IEND", chunks.back().type);
    testsupport::DecodedPng plainPixels, decoded;
    ASSERT_TRUE(testsupport::decodePngWithLibpng(plainBytes, &plainPixels));
    std::string error;
    ASSERT_TRUE(testsupport::decodePngWithLibpng(bytes, &decoded, &error)) << error;
    EXPECT_TRUE(decoded.samples == plainPixels.samples) << "libpng reads other pixels";
#if !defined(_WIN32)  // the independent decoder is a program of the Linux side
    const std::vector<uint8_t> independent = decodeIndependently(path, dir, &error);
    ASSERT_FALSE(independent.empty()) << error;
    const std::string difference = firstDifferentSample(expected, independent, width);
    EXPECT_TRUE(difference.empty()) << difference;
#else
    (void)expected, (void)width, (void)path, (void)dir;
#endif
}

// One thread, and a picture too small for two runs of at least kMinPngRunBytes: libpng's own
// file. Runs forced on the same pictures (two, more than threads, one per row, more than rows):
// the same IHDR and the same pixels, read by libpng and by a decoder of its own.
TEST_P(PngWriteTest, ThreadedFileHoldsLibpngsPixels) {
    const Picture& p = GetParam();
    const std::vector<uint32_t> pixels = paint(p);
    const size_t rowBytes = size_t(p.width) * 4;
    std::vector<uint8_t> expected = fileOrderRows(pixels, rowBytes);
    expected.erase(expected.begin(), expected.begin() + long(rowBytes));
    TempDir dir;
    const ImageInfo info{p.width, p.height, 32, 4, 4};
    const std::string plain = dir.file("plain.png"), threaded = dir.file("threaded.png");
    ASSERT_EQ(writePngPacked(plain.c_str(), &info, pixels.data()), 0);
    const std::vector<uint8_t> plainBytes = testsupport::readFile(plain);

    for (int threads : {1, 2, 16}) {
        ASSERT_EQ(writePngPackedThreaded(threaded.c_str(), &info, pixels.data(), threads), 0);
        EXPECT_TRUE(plainBytes == testsupport::readFile(threaded))
            << threads << " threads: not libpng's file";
    }
    struct Forced {
        size_t runs;
        int threads;
    };
    const size_t rows = size_t(p.height);
    for (const Forced f :
         {Forced{2, 2}, Forced{3, 2}, Forced{16, 16}, Forced{rows, 3}, Forced{rows + 5, 4}}) {
        SCOPED_TRACE(std::to_string(f.runs) + " runs on " + std::to_string(f.threads) + " threads");
        ASSERT_EQ(writeInRuns(threaded, info, pixels.data(), f.threads, f.runs, {}), 0);
        const std::vector<uint8_t> bytes = testsupport::readFile(threaded);
        if (rows < 2) {
            EXPECT_TRUE(plainBytes == bytes) << "one row is one run: libpng's file";
            continue;
        }
        expectLibpngsPixels(bytes, plainBytes, expected, p.width, threaded, dir);
    }
}

// A picture like the tool's output (smooth light with a little noise left by averaging).
std::vector<uint32_t> smoothLight(int width, int height) {
    std::mt19937 random(11);
    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double light = 0.5 + 0.4 * std::sin(x * 0.013) * std::cos(y * 0.021);
            auto channel = [&](double v) {
                return uint32_t(std::clamp(v * 255.0 + double(random() % 5) - 2.0, 0.0, 255.0));
            };
            pixels[size_t(y) * size_t(width) + size_t(x)] =
                word(255, channel(light), channel(light * 0.8 + 0.1 * (x > width / 2)), channel(1.0 - light));
        }
    return pixels;
}

// Four rows of noise in turn: each repeats within deflate's 32 KiB window, so a stream that
// loses its context has to spell the rows out again.
std::vector<uint32_t> repeatedRows(int width, int height) {
    std::mt19937 random(12);
    std::vector<std::vector<uint32_t>> rows(4, std::vector<uint32_t>(size_t(width)));
    for (auto& row : rows)
        for (uint32_t& p : row) p = uint32_t(random()) | 0xff000000u;
    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        std::copy(rows[size_t(y) % 4].begin(), rows[size_t(y) % 4].end(), pixels.begin() + long(y) * width);
    return pixels;
}

// The README's size rule. A picture of fewer than 2 x kMinPngRunBytes of filtered rows is
// libpng's own file. A larger one is at most 5 % larger than libpng's (libdeflate's level 6
// against zlib's) plus 32 KiB for each run after the first (a run starts without the window
// before it); within a run the context is kept, which the repeated rows show: a writer that
// dropped it inside a run would spell the four rows out again every time.
TEST(PngWriteThreaded, FileSizeKeepsTheReadmesRule) {
    struct Sized {
        const char* name;
        int width;
        int height;
        std::vector<uint32_t> pixels;
    };
    const std::vector<uint32_t> flat(size_t(3000), word(255, 90, 120, 200));
    const Sized small[] = {
        {"1 x 57", 1, 57, smoothLight(1, 57)},
        {"1 x 3000 flat", 1, 3000, flat},
        {"720 x 720, just under two runs", 720, 720, smoothLight(720, 720)},
        {"a few rows repeated, 720 x 720", 720, 720, repeatedRows(720, 720)},
    };
    const Sized large[] = {
        {"smooth light with noise, 1024 x 600", 1024, 600, smoothLight(1024, 600)},
        {"a few rows repeated, 1024 x 600", 1024, 600, repeatedRows(1024, 600)},
        {"a few rows repeated, 1920 x 1080", 1920, 1080, repeatedRows(1920, 1080)},
    };
    TempDir dir;
    const std::string plain = dir.file("plain.png"), threaded = dir.file("threaded.png");
    for (const Sized& picture : small) {
        SCOPED_TRACE(picture.name);
        ASSERT_LT(uint64_t(picture.height) * (uint64_t(picture.width) * 4 + 1), 2 * tvx::kMinPngRunBytes);
        const ImageInfo info{picture.width, picture.height, 32, 4, 4};
        ASSERT_EQ(writePngPacked(plain.c_str(), &info, picture.pixels.data()), 0);
        ASSERT_EQ(writePngPackedThreaded(threaded.c_str(), &info, picture.pixels.data(), 16), 0);
        EXPECT_TRUE(testsupport::readFile(plain) == testsupport::readFile(threaded)) << "not libpng's file";
    }
    for (const Sized& picture : large) {
        SCOPED_TRACE(picture.name);
        const ImageInfo info{picture.width, picture.height, 32, 4, 4};
        ASSERT_EQ(writePngPacked(plain.c_str(), &info, picture.pixels.data()), 0);
        const std::vector<uint8_t> plainBytes = testsupport::readFile(plain);
        testsupport::DecodedPng plainPixels;
        ASSERT_TRUE(testsupport::decodePngWithLibpng(plainBytes, &plainPixels));
        for (int threads : {2, 4, 16}) {
            const size_t runs = tvx::pngRunCount(uint32_t(picture.width), uint32_t(picture.height), threads);
            ASSERT_GE(runs, 2u) << threads << " threads";
            ASSERT_EQ(writePngPackedThreaded(threaded.c_str(), &info, picture.pixels.data(), threads), 0);
            const std::vector<uint8_t> bytes = testsupport::readFile(threaded);
            const double bound = double(plainBytes.size()) * 1.05 + double(runs - 1) * 32768.0;
            EXPECT_LE(double(bytes.size()), bound)
                << threads << " threads, " << runs << " runs: " << bytes.size() << " bytes against libpng's "
                << plainBytes.size();
            testsupport::DecodedPng decoded;
            ASSERT_TRUE(testsupport::decodePngWithLibpng(bytes, &decoded));
            EXPECT_TRUE(decoded.samples == plainPixels.samples) << threads << " threads";
        }
    }
}

TEST(PngWriteThreaded, RunsHoldOneToFourMiBOfRows) {
    struct Case {
        const char* name;
        uint32_t width, height;
        int threads;
        size_t runs;
    };
    const Case cases[] = {
        {"one thread", 3840, 2160, 1, 1},
        {"just under two runs of 1 MiB", 512, 1023, 16, 1},  // 1023 rows of 2049 bytes
        {"two runs of 1 MiB", 512, 1024, 16, 2},
        {"1080p, two threads", 1920, 1080, 2, 2},
        {"1080p, sixteen threads: a run per MiB", 1920, 1080, 16, 7},
        {"4K, two threads: a run per 4 MiB", 3840, 2160, 2, 8},
        {"4K, sixteen threads", 3840, 2160, 16, 16},
        {"rows wider than a run: one row each", 1000000, 3, 16, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(c.runs, tvx::pngRunCount(c.width, c.height, c.threads)) << c.name;
}

// A run whose thread cannot be started or cannot get its memory is compressed by the calling
// thread: the same file. When the calling thread cannot either, libpng writes the file alone.
TEST(PngWriteThreaded, RunsLeftUndoneFallBackToTheCallingThreadThenToLibpng) {
    const int width = 300, height = 64;
    const std::vector<uint32_t> pixels = smoothLight(width, height);
    const ImageInfo info{width, height, 32, 4, 4};
    TempDir dir;
    const std::string plain = dir.file("plain.png"), threaded = dir.file("threaded.png");
    ASSERT_EQ(writePngPacked(plain.c_str(), &info, pixels.data()), 0);
    const std::vector<uint8_t> plainBytes = testsupport::readFile(plain);
    ASSERT_EQ(writeInRuns(threaded, info, pixels.data(), 4, 6, {}), 0);
    const std::vector<uint8_t> fine = testsupport::readFile(threaded);
    ASSERT_FALSE(fine == plainBytes);
    struct Case {
        const char* name;
        tvx::PngRunFaults faults;
        bool libpngs;
    };
    const Case cases[] = {
        {"no thread starts", {0xeu, 0}, false},
        {"one thread does not start", {0x4u, 0}, false},
        {"one worker gets no memory", {0, 0x2u}, false},
        {"no worker gets memory", {0, 0xeu}, false},
        {"the calling thread gets no memory", {0, 0x1u}, true},
        {"nothing can be had", {0xeu, 0xfu}, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(writeInRuns(threaded, info, pixels.data(), 4, 6, c.faults), 0) << c.name;
        EXPECT_TRUE(testsupport::readFile(threaded) == (c.libpngs ? plainBytes : fine)) << c.name;
    }
}

#if !defined(_WIN32)
// In a child process limited to what it uses plus `spare` bytes of address space: the threads'
// stacks and buffers may not all be had.
[[maybe_unused]] int writeUnderAddressLimit(const std::string& path, const ImageInfo& info,
                                            const uint32_t* pixels, size_t spare) {
    const pid_t child = fork();
    if (child == 0) {
        std::ifstream status("/proc/self/status");
        std::string line;
        long sizeKiB = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) sizeKiB = std::atol(line.c_str() + 7);
        const rlim_t limit = rlim_t(sizeKiB) * 1024 + spare;
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
        _exit(writePngPackedThreaded(path.c_str(), &info, pixels, 16) == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#endif

// What one thread can write is written on sixteen whatever memory the others cannot have.
TEST(PngWriteThreaded, WritesUnderAnAddressSpaceLimitWhatOneThreadCould) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not mix with AddressSanitizer";
#elif defined(_WIN32)
    GTEST_SKIP() << "Windows has no per-process address-space limit (setrlimit)";
#else
    const int width = 1280, height = 720;  // three runs on sixteen threads
    const std::vector<uint32_t> pixels = smoothLight(width, height);
    const ImageInfo info{width, height, 32, 4, 4};
    TempDir dir;
    const std::string plain = dir.file("plain.png"), threaded = dir.file("threaded.png");
    ASSERT_EQ(writePngPacked(plain.c_str(), &info, pixels.data()), 0);
    testsupport::DecodedPng plainPixels;
    ASSERT_TRUE(testsupport::decodePngWithLibpng(testsupport::readFile(plain), &plainPixels));
    for (size_t spareMiB : {2, 24, 160}) {
        SCOPED_TRACE(std::to_string(spareMiB) + " MiB spare");
        std::remove(threaded.c_str());
        ASSERT_EQ(0, writeUnderAddressLimit(threaded, info, pixels.data(), spareMiB << 20));
        testsupport::DecodedPng decoded;
        ASSERT_TRUE(testsupport::decodePngWithLibpng(testsupport::readFile(threaded), &decoded));
        EXPECT_TRUE(decoded.samples == plainPixels.samples);
    }
#endif
}

// Decoders other than libpng's read a file of many joined runs: vips, and pngcheck (its own
// chunk and zlib stream checks).
TEST(PngWriteThreaded, OtherDecodersAcceptJoinedRuns) {
#if defined(_WIN32)
    GTEST_SKIP() << "vips and pngcheck are programs of the Linux side";
#else
    const std::string vips = testsupport::findProgram("vips"),
                      pngcheck = testsupport::findProgram("pngcheck");
    ASSERT_FALSE(vips.empty()) << "vips is needed: scripts/setup.sh installs libvips-tools";
    ASSERT_FALSE(pngcheck.empty()) << "pngcheck is needed: scripts/setup.sh installs it";
    const int width = 1024, height = 600;
    const std::vector<uint32_t> pixels = smoothLight(width, height);
    const ImageInfo info{width, height, 32, 4, 4};
    std::vector<uint8_t> expected = fileOrderRows(pixels, size_t(width) * 4);
    expected.erase(expected.begin(), expected.begin() + width * 4);
    TempDir dir;
    const std::string path = dir.file("runs.png"), raw = dir.file("vips.raw");
    for (size_t runs : {size_t(0), size_t(2), size_t(37), size_t(height)}) {
        SCOPED_TRACE(std::to_string(runs) + " runs (0: the rule's)");
        ASSERT_EQ(writeInRuns(path, info, pixels.data(), 4, runs, {}), 0);
        const testsupport::ProcessResult check = testsupport::runProcess(pngcheck, {"-q", path});
        EXPECT_EQ(0, check.status) << check.out << check.err;
        const testsupport::ProcessResult read = testsupport::runProcess(vips, {"rawsave", path, raw});
        ASSERT_EQ(0, read.status) << read.err;
        const std::string difference = firstDifferentSample(expected, testsupport::readFile(raw), width);
        EXPECT_TRUE(difference.empty()) << difference;
    }
#endif
}

std::string pictureName(const ::testing::TestParamInfo<Picture>& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Pictures, PngWriteTest, ::testing::ValuesIn(kPictures), pictureName);
INSTANTIATE_TEST_SUITE_P(Pictures, PngFilterChoiceTest, ::testing::ValuesIn(picturesOfSeveralRows()),
                         pictureName);

TEST(PngWriteThreaded, RefusesWhatThePlainWriterRefuses) {
    TempDir dir;
    const uint32_t pixels[4] = {};
    struct Case {
        const char* what;
        ImageInfo info;
        const uint32_t* pixels;
    };
    const Case cases[] = {
        {"no channels", {2, 2, 32, 0, 4}, pixels},
        {"16-bit samples", {2, 2, 64, 4, 8}, pixels},
        {"zero width", {0, 2, 32, 4, 4}, pixels},
        {"no pixels", {2, 2, 32, 4, 4}, nullptr},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("refused.png");
        EXPECT_EQ(writePngPackedThreaded(path.c_str(), &c.info, c.pixels, 2), -1) << c.what;
        EXPECT_FALSE(testsupport::fileExists(path)) << c.what;
    }
    const ImageInfo info{2, 2, 32, 4, 4};
    for (int threads : {1, 2}) {
        EXPECT_EQ(writePngPackedThreaded((dir.path() + "/missing/x.png").c_str(), &info, pixels, threads),
                  -1);
        // Every write is checked, the last (at the close) too.
        const std::string full = testsupport::fullDevice();  // none on Windows
        if (!full.empty()) {
            EXPECT_EQ(writePngPackedThreaded(full.c_str(), &info, pixels, threads), -1)
                << threads << " threads";
        }
    }
}

// The threaded writer's causes, as encodePng reports its own: from libpng's file (a picture of
// one run) and from joined runs.
TEST(PngWriteThreaded, ReportsItsCauses) {
    TempDir dir;
    const uint32_t pixels[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        int32_t width, height;
        std::string path;
        tvx::Status status;
        bool fileMade;
    };
    const Case cases[] = {
        {"written", 3, 2, dir.file("ok.png"), tvx::Status::Ok, true},
        {"no width", 0, 2, dir.file("empty.png"), tvx::Status::SizeRefused, false},
        {"wider than libpng takes", 1000001, 1, dir.file("wide.png"), tvx::Status::SizeRefused, false},
        {"a folder that is not there", 3, 2, dir.file("missing/x.png"), tvx::Status::CannotCreate, false},
    };
    for (size_t runs : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(runs == 0 ? "libpng's file" : "two runs");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::remove(c.path.c_str());
            const tvx::FileResult encoded = tvx::encodeFile(c.path.c_str(), [&](tvx::ByteSink& sink) {
                return tvx::encodePngThreadedWith(sink, c.width, c.height, pixels, 2, runs, {});
            });
            EXPECT_EQ(c.status, encoded.status);
            EXPECT_FALSE(encoded.closeFailed);
            EXPECT_EQ(c.fileMade, testsupport::fileExists(c.path));
        }
        const std::string full = testsupport::fullDevice();  // none on Windows
        if (!full.empty()) {
            const tvx::FileResult encoded = tvx::encodeFile(full.c_str(), [&](tvx::ByteSink& sink) {
                return tvx::encodePngThreadedWith(sink, 3, 2, pixels, 2, runs, {});
            });
            EXPECT_TRUE(encoded.status == tvx::Status::WriteFailed || encoded.closeFailed);
            EXPECT_EQ(ENOSPC, encoded.error);
        }
    }
    EXPECT_TRUE(tvx::encodeFile(dir.file("plain.png").c_str(), [&](tvx::ByteSink& sink) {
                    return tvx::encodePngThreaded(sink, 3, 2, pixels, 2);
                }).written());
}

}  // namespace
