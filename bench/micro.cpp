// Micro-benchmarks of the blending tool's hot paths, in MB/s of the data each one reads:
// Radiance decoding, RGBE and 8-bit rows to float, PNG and JPEG decoding, adding images to the
// sum, and the sum to packed bytes. Inputs are made in memory at 1920 x 1080.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "dispatch/load.h"
#include "formats/jpeg.h"
#include "formats/png.h"
#include "formats/radiance.h"
#include "image/image.h"
#include "image/pixels.h"
#include "image/samples.h"
#include "support/jpeg_fixtures.h"
#include "support/png_fixtures.h"
#include "support/rgbe_encode.h"
#include "tool/accumulate.h"

namespace {

using namespace tvx::tool;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The cast makes this and the products built on it, such as kPixels * 16, size_t arithmetic.
constexpr size_t kPixels = size_t(kWidth) * kHeight;

// A noisy render: smooth light with per-channel noise, a few values far above 1.0.
std::vector<float> renderRgb() {
    // The fixed seed gives the same pixels on every call, so the HDR, PNG and JPEG inputs and the
    // sums all come from one picture.
    std::mt19937 random(1);
    std::uniform_real_distribution<float> noise(0.6f, 1.4f);
    std::vector<float> rgb(kPixels * 3);
    for (size_t i = 0; i < kPixels; ++i) {
        // A ramp from 0.2 to almost 1.2 across each row, with 30 added at every 997th pixel. The
        // channels are then weighted 0.5, 0.75 and 1.0, so the brightest values stay below 31.2 *
        // 1.4, about 43.7.
        const float light = 0.2f + float(i % kWidth) / kWidth + (i % 997 == 0 ? 30.0f : 0.0f);
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = light * noise(random) * (0.5f + 0.25f * c);
    }
    return rgb;
}

// Encoded on the first call and kept until the program ends, so the benchmarks that use it share
// one buffer and may hold a reference to it.
const std::vector<uint8_t>& hdrFile() {
    static const std::vector<uint8_t> bytes = [] {
        const std::vector<float> rgb = renderRgb();
        return testsupport::encodeHdrRle(rgb.data(), kWidth, kHeight);
    }();
    return bytes;
}

std::vector<uint8_t> rgbBytes() {
    const std::vector<float> rgb = renderRgb();
    std::vector<uint8_t> out(rgb.size());
    // Scales linearly, without gamma: 0.5 becomes 100, and anything from 1.275 up is cut to 255.
    // The cut is needed because a float beyond the byte range has no defined conversion.
    for (size_t i = 0; i < rgb.size(); ++i) out[i] = uint8_t(std::fmin(255.0f, rgb[i] * 200.0f));
    return out;
}

// Built once on first use, like hdrFile(), but from the 8-bit samples, so the bright pixels are
// already cut to 255 here.
const std::vector<uint8_t>& pngFile() {
    static const std::vector<uint8_t> bytes = [] {
        testsupport::PngImage image;
        image.layout = {kWidth, kHeight, testsupport::kPngRgb, 8, false};
        const std::vector<uint8_t> samples = rgbBytes();
        image.samples.assign(samples.begin(), samples.end());
        return testsupport::encodePng(image);
    }();
    return bytes;
}

// Built once on first use, from the same 8-bit samples as the PNG.
const std::vector<uint8_t>& jpegFile() {
    static const std::vector<uint8_t> bytes = [] {
        testsupport::JpegSettings settings;
        settings.width = kWidth;
        settings.height = kHeight;
        settings.quality = 90;
        return testsupport::makeJpeg(settings, rgbBytes());
    }();
    return bytes;
}

// The caller owns image.pixels and must release it with std::free; the struct does not do so
// itself.
tvx::CompactImage decodedHdr() {
    tvx::CompactImage image;
    ImageInfo info;
    tvx::decodeHdrCompact(hdrFile().data(), hdrFile().size(), &image, &info);
    return image;
}

// ---- Decoding ----

void BM_HdrDecodeFloat(benchmark::State& state) {
    // Fetched before the loop, so that encoding the file on first use is not timed. The other
    // decoding benchmarks do the same.
    const auto& file = hdrFile();
    for (auto _ : state) {
        float* pixels = nullptr;
        ImageInfo info;
        decodeHdrFloat(file.data(), file.size(), &pixels, &info);
        // Makes the result count as used, so the compiler cannot drop the work that produced it.
        benchmark::DoNotOptimize(pixels);
        // Each iteration gets a new buffer, so it must be freed here or memory would grow by a
        // whole image every time. The timing therefore includes allocation and release.
        std::free(pixels);
    }
    // Counts the encoded file, not the decoded pixels, so the rate can be compared directly with
    // BM_HdrDecodeCompact, which reads the same bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_HdrDecodeFloat)->Unit(benchmark::kMillisecond);

void BM_HdrDecodeCompact(benchmark::State& state) {
    const auto& file = hdrFile();
    for (auto _ : state) {
        // Declared inside the loop so that each decode starts from an empty image, not from the
        // pointer freed in the previous iteration.
        tvx::CompactImage image;
        ImageInfo info;
        tvx::decodeHdrCompact(file.data(), file.size(), &image, &info);
        benchmark::DoNotOptimize(image.pixels);
        std::free(image.pixels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_HdrDecodeCompact)->Unit(benchmark::kMillisecond);

void BM_PngDecodeFloat(benchmark::State& state) {
    const auto& file = pngFile();
    for (auto _ : state) {
        float* pixels = nullptr;
        ImageInfo info;
        int reason = 0;
        decodePngFloat(file.data(), file.size(), &pixels, &info, &reason);
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
    }
    // The rate is per compressed byte. PNG and JPEG files of the same picture differ in size, so
    // compare formats by time, not by MB/s.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_PngDecodeFloat)->Unit(benchmark::kMillisecond);

void BM_PngDecodeCompact(benchmark::State& state) {
    const auto& file = pngFile();
    for (auto _ : state) {
        tvx::CompactImage image;
        ImageInfo info;
        int reason = 0;
        tvx::decodePngCompact(file.data(), file.size(), &image, &info, &reason);
        benchmark::DoNotOptimize(image.pixels);
        std::free(image.pixels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
// Set against BM_PngDecodeFloat, this shows what the float output costs for the same file.
BENCHMARK(BM_PngDecodeCompact)->Unit(benchmark::kMillisecond);

void BM_JpegDecodeFloat(benchmark::State& state) {
    const auto& file = jpegFile();
    for (auto _ : state) {
        float* pixels = nullptr;
        ImageInfo info;
        int reason = 0;
        decodeJpegFloat(file.data(), file.size(), &pixels, &info, &reason);
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_JpegDecodeFloat)->Unit(benchmark::kMillisecond);

void BM_JpegDecodeCompact(benchmark::State& state) {
    const auto& file = jpegFile();
    for (auto _ : state) {
        tvx::CompactImage image;
        ImageInfo info;
        int reason = 0;
        tvx::decodeJpegCompact(file.data(), file.size(), &image, &info, &reason);
        benchmark::DoNotOptimize(image.pixels);
        std::free(image.pixels);
    }
    // The same file size as in BM_JpegDecodeFloat, so the two rates differ just as the times do.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_JpegDecodeCompact)->Unit(benchmark::kMillisecond);

// ---- Rows to float ----

void rowsToFloat(benchmark::State& state, const tvx::CompactImage& image) {
    // One row of four floats per pixel, 30,720 bytes, overwritten by each row in turn, so the test
    // does not also measure writing a full float image.
    std::vector<float> row(size_t(kWidth) * 4);
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y) tvx::compactRowToFloat(image, y, 0, kWidth, row.data());
        benchmark::DoNotOptimize(row.data());
    }
    // The bytes per pixel come from the layout, so the rate covers the compact data read,
    // whichever caller supplied it.
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(kPixels * tvx::compactPixelBytes(image.layout)));
}

// Decoding happens before the timed loop and the free after it, so the time covers the conversion
// alone.
void BM_RgbeRowsToFloat(benchmark::State& state) {
    tvx::CompactImage image = decodedHdr();
    rowsToFloat(state, image);
    std::free(image.pixels);
}
BENCHMARK(BM_RgbeRowsToFloat)->Unit(benchmark::kMillisecond);

void BM_Rgb8RowsToFloat(benchmark::State& state) {
    std::vector<uint8_t> bytes = rgbBytes();
    // The image points into bytes, which must outlive the call. The vector owns that memory, so
    // there is no std::free here.
    rowsToFloat(state, tvx::CompactImage{tvx::CompactLayout::Rgb8, kWidth, kHeight, bytes.data()});
}
BENCHMARK(BM_Rgb8RowsToFloat)->Unit(benchmark::kMillisecond);

// ---- Accumulation ----

// Adds state.range(0) decoded Radiance images to the sum in one pass (bytes: the images read).
void BM_AddRgbeImages(benchmark::State& state) {
    const int count = int(state.range(0));
    tvx::CompactImage image = decodedHdr();
    // Copies of the struct, all pointing to one pixel buffer, which is why a single free at the
    // end is enough. It also means that the images are read from the same memory.
    const std::vector<tvx::CompactImage> images(size_t(count), image);
    // Not cleared between iterations: the values keep growing, but the number of additions stays
    // the same.
    std::vector<float> sum(kPixels * 4, 0.0f);
    for (auto _ : state) {
        addImagesToSum(sum.data(), kWidth, images.data(), count, false, 0, kHeight);
        benchmark::DoNotOptimize(sum.data());
    }
    // An RGBE pixel takes 4 bytes, so with 8 images one iteration counts 8 * 2,073,600 * 4 =
    // 66,355,200 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * count * int64_t(kPixels * 4));
    std::free(image.pixels);
}
// One run per argument; dividing the time by the count shows what is gained by adding several
// images in one pass.
BENCHMARK(BM_AddRgbeImages)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// The same for 8-bit RGB images, as PNG and JPEG inputs are held.
void BM_AddRgb8Images(benchmark::State& state) {
    const int count = int(state.range(0));
    std::vector<uint8_t> bytes = rgbBytes();
    // As above, the entries share one buffer, but here it belongs to bytes, so nothing is freed by
    // hand.
    const std::vector<tvx::CompactImage> images(
        size_t(count), tvx::CompactImage{tvx::CompactLayout::Rgb8, kWidth, kHeight, bytes.data()});
    std::vector<float> sum(kPixels * 4, 0.0f);
    for (auto _ : state) {
        addImagesToSum(sum.data(), kWidth, images.data(), count, false, 0, kHeight);
        benchmark::DoNotOptimize(sum.data());
    }
    // Three bytes per pixel here against four for RGBE, so equal times per image give a lower
    // MB/s.
    state.SetBytesProcessed(int64_t(state.iterations()) * count * int64_t(kPixels * 3));
}
BENCHMARK(BM_AddRgb8Images)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// The plain loop: one float image added per pass.
void BM_AddFloatImage(benchmark::State& state) {
    std::vector<float> image(kPixels * 4, 0.25f), sum(kPixels * 4, 0.0f);
    for (auto _ : state) {
        for (size_t k = 0; k < sum.size(); ++k) sum[k] += image[k];
        benchmark::DoNotOptimize(sum.data());
    }
    // Four floats of 4 bytes per pixel. Just the added image is counted, not the sum that is also
    // read and written.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * 16));
}
BENCHMARK(BM_AddFloatImage)->Unit(benchmark::kMillisecond);

// ---- Sum to packed ----

std::vector<float> averagedSum() {
    std::vector<float> sum(kPixels * 4);
    const std::vector<float> rgb = renderRgb();
    for (size_t i = 0; i < kPixels; ++i) {
        for (int c = 0; c < 3; ++c) sum[4 * i + c] = 64.0f * rgb[3 * i + c];
        sum[4 * i + 3] = 64.0f;
    }
    return sum;
}

// The plain way: scale and pow in place, then convertFloatToPacked.
void BM_SumToPackedPlain(benchmark::State& state) {
    const std::vector<float> start = averagedSum();
    const float scale = float(1.0 / 64), invGamma = float(1.0 / 2.2);
    for (auto _ : state) {
        // The loop below overwrites sum, so each iteration needs a fresh copy; pausing keeps that
        // copy out of the time.
        state.PauseTiming();
        std::vector<float> sum = start;
        state.ResumeTiming();
        for (size_t i = 0; i < kPixels; ++i) {
            float* p = sum.data() + 4 * i;
            for (int c = 0; c < 3; ++c) p[c] = float(std::pow(double(p[c] * scale), double(invGamma)));
            // The fourth channel is scaled but gets no gamma.
            p[3] = float(p[3] * (1.0 / 64));
        }
        ImageInfo info;
        uint32_t* packed = convertFloatToPacked(ImageInfo{kWidth, kHeight, 0, 0, 0}, sum.data(), &info);
        benchmark::DoNotOptimize(packed);
        std::free(packed);
    }
    // Counts the 16 bytes per pixel of the float sum, as BM_SumToPackedThresholds does, so the two
    // rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * 16));
}
BENCHMARK(BM_SumToPackedPlain)->Unit(benchmark::kMillisecond);

void BM_SumToPackedThresholds(benchmark::State& state) {
    const std::vector<float> sum = averagedSum();
    // The sum is const and the output buffer is reused, so this loop needs neither the copy nor
    // the allocation of the plain version.
    std::vector<uint32_t> packed(kPixels);
    for (auto _ : state) {
        // Built inside the loop on purpose: its setup is part of the cost of a conversion and must
        // be in the time.
        const ColorToByte color(float(1.0 / 64), float(1.0 / 2.2));
        sumToPacked(sum.data(), 0, kPixels, color, 1.0 / 64, packed.data());
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * 16));
}
BENCHMARK(BM_SumToPackedThresholds)->Unit(benchmark::kMillisecond);

// ---- Output ----

// libpng's default compression of the output: the fixed cost at the end of every run.
// Argument: threads; 1 is libpng alone, more deflate one run of rows per thread.
void BM_WritePngOutput(benchmark::State& state) {
    const std::vector<float> sum = averagedSum();
    std::vector<uint32_t> packed(kPixels);
    // Prepares the pixels once, outside the timed loop, so that just the PNG writing is measured.
    sumToPacked(sum.data(), 0, kPixels, ColorToByte(float(1.0 / 64), float(1.0 / 2.2)), 1.0 / 64,
                packed.data());
    const ImageInfo info{kWidth, kHeight, 32, 4, 4};
    const char* path = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const std::string out = std::string(path) + "/tarvolux_bench_output.png";
    const int threads = int(state.range(0));
    // Every iteration rewrites the same path, so the time includes file output as well as
    // compression, and one remove afterwards cleans up.
    for (auto _ : state) writePngPackedThreaded(out.c_str(), &info, packed.data(), threads);
    std::remove(out.c_str());
    // Counts the packed pixels going in, 4 bytes each, not the size of the PNG written.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * 4));
}
BENCHMARK(BM_WritePngOutput)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main(), which runs the benchmarks registered by the BENCHMARK lines above.
BENCHMARK_MAIN();
