// The sample conversions: each definition against the arithmetic the file formats specify, and
// every SIMD kernel this build and processor have against the scalar definition, bit for bit.
#include "image/samples.h"

#include <gtest/gtest.h>
#include <half.h>

#include <cmath>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <random>
#include <string>
#include <vector>

#include "formats/radiance.h"

namespace {

using tvx::Kernel;

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The first float that differs between two runs of RGBA pixels, or "".
std::string firstDifference(const std::vector<float>& expected, const std::vector<float>& actual) {
    if (expected.size() != actual.size()) return "sizes differ";
    for (size_t i = 0; i < expected.size(); ++i)
        if (!sameBits(expected[i], actual[i]))
            return "pixel " + std::to_string(i / 4) + " channel " + std::to_string(i % 4) + ": expected " +
                   std::to_string(expected[i]) + ", got " + std::to_string(actual[i]);
    return "";
}

const char* kernelName(Kernel kernel) {
    switch (kernel) {
        case Kernel::Scalar:
            return "scalar";
        case Kernel::Sse2:
            return "SSE2";
        case Kernel::Avx2:
            return "AVX2";
    }
    return "?";
}

// The SIMD kernels this build has and this processor runs; each test says which it could not try.
std::vector<Kernel> simdKernels() {
    std::vector<Kernel> out;
    for (Kernel k : {Kernel::Sse2, Kernel::Avx2}) {
        if (tvx::hasKernel(k))
            out.push_back(k);
        else
            std::printf("[ NOTE     ] no %s kernel in this build or on this processor\n", kernelName(k));
    }
    return out;
}

// Whether this processor and its operating system run AVX2 code, asked here of CPUID and XGETBV
// without the library: the instruction set, and the upper halves of the registers saved by the
// system on a thread switch.
bool processorRunsAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 6) != 6) return false;  // the XMM and YMM states
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_AVX2) != 0;
#else
    return false;
#endif
}

// A kernel reported where it cannot run ends the process with an illegal instruction on such a
// machine; one not reported where it can run is never used (the conversions fall back to the
// next one silently, and the kernel tests below would compare nothing).
TEST(SampleKernels, ReportedExactlyWhereTheyCanRun) {
#if defined(__SSE2__)
    const bool sse2 = true;  // the compiler targets it for the whole build
#else
    const bool sse2 = false;
#endif
#if defined(__x86_64__) && defined(__GNUC__)
    const bool avx2 = processorRunsAvx2();  // compiled into every x86-64 build
#else
    const bool avx2 = false;
#endif
    EXPECT_TRUE(tvx::hasKernel(Kernel::Scalar));
    EXPECT_EQ(sse2, tvx::hasKernel(Kernel::Sse2));
    EXPECT_EQ(avx2, tvx::hasKernel(Kernel::Avx2)) << "processor runs AVX2: " << processorRunsAvx2();
    const Kernel best = avx2 ? Kernel::Avx2 : sse2 ? Kernel::Sse2 : Kernel::Scalar;
    EXPECT_EQ(kernelName(best), std::string(kernelName(tvx::bestKernel())));
}

// ---- 8-bit and 16-bit samples ------------------------------------------------------------------

TEST(ByteToFloat, IsTheSampleTimesTheFloatOfOneOver255) {
    const float scale = 1.0f / 255.0f;
    for (int v = 0; v < 256; ++v) {
        // The product of an 8-bit integer and a float is exact in double: one rounding to float.
        const float expected = float(double(v) * double(scale));
        EXPECT_TRUE(sameBits(expected, tvx::byteToFloat(uint8_t(v)))) << v;
    }
    EXPECT_EQ(1.0f, tvx::byteToFloat(255));
    EXPECT_EQ(0.0f, tvx::byteToFloat(0));
}

TEST(WordToFloat, IsTheSampleTimesTheFloatOfOneOver65535) {
    const float scale = 1.0f / 65535.0f;
    for (int v = 0; v < 65536; ++v) {
        const float expected = float(double(v) * double(scale));
        if (!sameBits(expected, tvx::wordToFloat(uint16_t(v)))) FAIL() << v;
    }
    EXPECT_EQ(1.0f, tvx::wordToFloat(65535));
}

// Where each layout's samples land: a table of layouts, one pixel each, samples 10, 20, 30, 40.
TEST(RowsToFloat, EachLayoutPutsItsSamplesInPlace) {
    const auto f = [](int v) { return tvx::byteToFloat(uint8_t(v)); };
    const auto w = [](int v) { return tvx::wordToFloat(uint16_t(v)); };
    struct Case {
        const char* name;
        tvx::SampleLayout layout;
        bool wide;
        std::vector<uint8_t> samples;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"gray", tvx::SampleLayout::Gray, false, {10}, {f(10), f(10), f(10), 1.0f}},
        {"rgb", tvx::SampleLayout::Rgb, false, {10, 20, 30}, {f(10), f(20), f(30), 1.0f}},
        {"rgba", tvx::SampleLayout::Rgba, false, {10, 20, 30, 40}, {f(10), f(20), f(30), f(40)}},
        {"bgr", tvx::SampleLayout::Bgr, false, {10, 20, 30}, {f(30), f(20), f(10), 1.0f}},
        {"bgra", tvx::SampleLayout::Bgra, false, {10, 20, 30, 40}, {f(30), f(20), f(10), f(40)}},
        // 16-bit samples, most significant byte first.
        {"gray 16", tvx::SampleLayout::Gray, true, {1, 2}, {w(258), w(258), w(258), 1.0f}},
        {"rgb 16", tvx::SampleLayout::Rgb, true, {1, 2, 3, 4, 255, 255}, {w(258), w(772), 1.0f, 1.0f}},
        {"rgba 16", tvx::SampleLayout::Rgba, true, {1, 2, 3, 4, 5, 6, 0, 7}, {w(258), w(772), w(1286), w(7)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(4, -1.0f);
        if (c.wide)
            tvx::wordsToFloat(c.layout, c.samples.data(), 1, out.data());
        else
            tvx::bytesToFloat(c.layout, c.samples.data(), 1, out.data(), Kernel::Scalar);
        EXPECT_EQ("", firstDifference(c.expected, out));
    }
}

TEST(RowsToFloat, EveryKernelGivesTheScalarFloats) {
    std::mt19937 random(3);
    std::vector<uint8_t> samples(4 * 100);
    for (auto& s : samples) s = uint8_t(random());
    // Every byte value in every channel position, then noise.
    for (int v = 0; v < 256; ++v) samples[v] = uint8_t(v);
    for (Kernel kernel : simdKernels()) {
        for (tvx::SampleLayout layout :
             {tvx::SampleLayout::Gray, tvx::SampleLayout::Rgb, tvx::SampleLayout::Rgba,
              tvx::SampleLayout::Bgr, tvx::SampleLayout::Bgra}) {
            // Counts around the kernels' widths, from every offset into the samples.
            for (size_t count : {0, 1, 7, 8, 9, 15, 16, 17, 33, 64, 85}) {
                for (size_t offset : {0, 1, 5}) {
                    SCOPED_TRACE(std::string(kernelName(kernel)) + ", layout " + std::to_string(int(layout)) +
                                 ", count " + std::to_string(count) + ", offset " + std::to_string(offset));
                    std::vector<float> expected(4 * count, -1.0f), actual(4 * count + 4, -1.0f);
                    tvx::bytesToFloat(layout, samples.data() + offset, count, expected.data(),
                                      Kernel::Scalar);
                    tvx::bytesToFloat(layout, samples.data() + offset, count, actual.data(), kernel);
                    EXPECT_EQ(-1.0f, actual.back()) << "written past the pixels";
                    actual.resize(4 * count);
                    EXPECT_EQ("", firstDifference(expected, actual));
                }
            }
        }
    }
}

// ---- RGBE --------------------------------------------------------------------------------------

// The conversion as defined: mantissa x 2^(E-136) in double, stored as float; black for E = 0.
float referenceComponent(int mantissa, int exponent) {
    if (exponent == 0) return 0.0f;
    return float(mantissa * std::ldexp(1.0, exponent - 136));
}

TEST(RgbeToFloat, TableGivesSameFloatsAsLdexp) {
    for (int e = 0; e < 256; ++e) {
        for (int m = 0; m < 256; ++m) {
            const uint8_t rgbe[4] = {uint8_t(m), uint8_t(255 - m), uint8_t(m / 2), uint8_t(e)};
            float rgb[3], codec[3];
            tvx::rgbeToFloat(rgbe[0], rgbe[1], rgbe[2], rgbe[3], rgb);
            rgbeToFloat(rgbe, codec);  // the Radiance codec's own, the same definition
            for (int c = 0; c < 3; ++c) {
                if (!sameBits(referenceComponent(rgbe[c], e), rgb[c]))
                    FAIL() << "mantissa " << int(rgbe[c]) << " exponent " << e << ": " << rgb[c];
                if (!sameBits(rgb[c], codec[c])) FAIL() << "the codec differs at exponent " << e;
            }
        }
    }
}

// An RgbePlanar row of `width` pixels: every exponent (the tiny ones whose scales are below the
// smallest normal float included) with varied mantissas, then noise.
std::vector<uint8_t> planarRow(int width, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> row(4 * size_t(width));
    for (int x = 0; x < width; ++x) {
        row[size_t(x)] = uint8_t(random());
        row[size_t(width + x)] = uint8_t(255 - x);
        row[size_t(2 * width + x)] = uint8_t(x * 7);
        row[size_t(3 * width + x)] = x < 256 ? uint8_t(x) : uint8_t(random());
    }
    return row;
}

TEST(RgbePlanarToFloat, ScalarIsThePixelDefinition) {
    const int width = 300;
    const std::vector<uint8_t> row = planarRow(width, 1);
    std::vector<float> expected(4 * size_t(width)), actual(4 * size_t(width));
    for (int x = 0; x < width; ++x) {
        tvx::rgbeToFloat(row[x], row[width + x], row[2 * width + x], row[3 * width + x],
                         &expected[4 * size_t(x)]);
        expected[4 * size_t(x) + 3] = 1.0f;
    }
    tvx::rgbePlanarToFloat(row.data(), width, 0, width, actual.data(), Kernel::Scalar);
    EXPECT_EQ("", firstDifference(expected, actual));
}

TEST(RgbePlanarToFloat, EveryKernelGivesTheScalarFloats) {
    const int width = 300;
    const std::vector<uint8_t> row = planarRow(width, 2);
    for (Kernel kernel : simdKernels()) {
        // Every start and length near the kernels' widths, and whole rows.
        for (int x : {0, 1, 3, 4, 7, 8, 9, 250}) {
            for (int count : {0, 1, 3, 4, 5, 8, 12, 16, 17, 31, 50}) {
                if (x + count > width) continue;
                SCOPED_TRACE(std::string(kernelName(kernel)) + ", pixels " + std::to_string(x) + " to " +
                             std::to_string(x + count));
                std::vector<float> expected(4 * size_t(count)), actual(4 * size_t(count) + 4, -1.0f);
                tvx::rgbePlanarToFloat(row.data(), width, x, count, expected.data(), Kernel::Scalar);
                tvx::rgbePlanarToFloat(row.data(), width, x, count, actual.data(), kernel);
                EXPECT_EQ(-1.0f, actual.back()) << "written past the pixels";
                actual.resize(4 * size_t(count));
                EXPECT_EQ("", firstDifference(expected, actual));
            }
        }
        // Each exponent in each lane of a vector: blocks mixing tiny, zero and normal exponents.
        std::vector<uint8_t> mixed(4 * 64);
        for (int lane = 0; lane < 8; ++lane) {
            for (int e = 0; e < 256; ++e) {
                for (int x = 0; x < 64; ++x) {
                    mixed[x] = uint8_t(x * 5 + 1);
                    mixed[64 + x] = uint8_t(255 - x);
                    mixed[128 + x] = uint8_t(x);
                    mixed[192 + x] = x % 8 == lane ? uint8_t(e) : uint8_t(100 + x);
                }
                std::vector<float> expected(4 * 64), actual(4 * 64);
                tvx::rgbePlanarToFloat(mixed.data(), 64, 0, 64, expected.data(), Kernel::Scalar);
                tvx::rgbePlanarToFloat(mixed.data(), 64, 0, 64, actual.data(), kernel);
                const std::string difference = firstDifference(expected, actual);
                if (!difference.empty())
                    FAIL() << kernelName(kernel) << ", exponent " << e << " in lane " << lane << ": "
                           << difference;
            }
        }
    }
}

// ---- Compact rows ------------------------------------------------------------------------------

TEST(CompactRowToFloat, EachLayoutGivesItsRowsConversion) {
    const int width = 21, height = 3;
    std::mt19937 random(9);
    for (tvx::CompactLayout layout :
         {tvx::CompactLayout::Float, tvx::CompactLayout::RgbePlanar, tvx::CompactLayout::Rgb8,
          tvx::CompactLayout::Rgba8, tvx::CompactLayout::Gray8}) {
        SCOPED_TRACE(int(layout));
        std::vector<uint8_t> bytes(size_t(width) * height * tvx::compactPixelBytes(layout));
        for (auto& b : bytes) b = uint8_t(random());
        if (layout == tvx::CompactLayout::Float)
            for (size_t i = 0; i < bytes.size() / 4; ++i) {
                const float v = float(random() % 1000) / 8.0f;
                std::memcpy(&bytes[4 * i], &v, 4);
            }
        const tvx::CompactImage image{layout, width, height, bytes.data()};
        const int y = 2, x = 5, count = 13;
        const size_t pixelBytes = tvx::compactPixelBytes(layout);
        const uint8_t* pixel = bytes.data() + (size_t(y) * width + x) * pixelBytes;
        std::vector<float> expected(4 * count), actual(4 * count);
        switch (layout) {
            case tvx::CompactLayout::Float:
                std::memcpy(expected.data(), pixel, expected.size() * 4);
                break;
            case tvx::CompactLayout::RgbePlanar:
                tvx::rgbePlanarToFloat(bytes.data() + 4 * size_t(y) * width, width, x, count,
                                       expected.data());
                break;
            case tvx::CompactLayout::Rgb8:
                tvx::bytesToFloat(tvx::SampleLayout::Rgb, pixel, count, expected.data());
                break;
            case tvx::CompactLayout::Rgba8:
                tvx::bytesToFloat(tvx::SampleLayout::Rgba, pixel, count, expected.data());
                break;
            case tvx::CompactLayout::Gray8:
                tvx::bytesToFloat(tvx::SampleLayout::Gray, pixel, count, expected.data());
                break;
        }
        tvx::compactRowToFloat(image, y, x, count, actual.data());
        EXPECT_EQ("", firstDifference(expected, actual));
    }
}

// ---- OpenEXR samples ---------------------------------------------------------------------------

// Every half's float, as the OpenEXR library's own type converts it (its C++ interface reads halves
// into floats that way).
TEST(HalfToFloat, EveryHalfAsTheLibraryConvertsIt) {
    for (uint32_t bits = 0; bits < 65536; ++bits) {
        Imath::half h;
        h.setBits(uint16_t(bits));
        ASSERT_TRUE(sameBits(float(h), tvx::halfToFloat(uint16_t(bits)))) << "half 0x" << std::hex << bits;
    }
}

TEST(ExrSamplesToFloat, EveryKernelGivesTheScalarFloats) {
    // Every half, little-endian, then noise; floats and unsigned integers as noise (uints past 2^24
    // round).
    std::vector<uint8_t> samples(2 * 65536 + 64);
    for (uint32_t h = 0; h < 65536; ++h) {
        samples[2 * h] = uint8_t(h);
        samples[2 * h + 1] = uint8_t(h >> 8);
    }
    std::mt19937 random(5);
    for (size_t i = 2 * 65536; i < samples.size(); ++i) samples[i] = uint8_t(random());

    std::vector<float> expected(65536);
    tvx::exrSamplesToFloat(tvx::ExrSample::Half, samples.data(), 65536, expected.data(), Kernel::Scalar);
    for (uint32_t h = 0; h < 65536; ++h)
        ASSERT_TRUE(sameBits(tvx::halfToFloat(uint16_t(h)), expected[h])) << "half 0x" << std::hex << h;
    for (Kernel kernel : simdKernels()) {
        for (tvx::ExrSample type : {tvx::ExrSample::Half, tvx::ExrSample::Float, tvx::ExrSample::Uint}) {
            const size_t sampleBytes = type == tvx::ExrSample::Half ? 2 : 4;
            for (size_t count : {0, 1, 7, 8, 9, 15, 16, 17, 33, 32768})
                for (size_t offset : {0, 1, 6}) {
                    SCOPED_TRACE(std::string(kernelName(kernel)) + ", type " + std::to_string(int(type)) +
                                 ", count " + std::to_string(count) + ", offset " + std::to_string(offset));
                    // The last halves and the noise after them.
                    const uint8_t* from = samples.data() + samples.size() - 64 - count * sampleBytes + offset;
                    std::vector<float> want(count, -1.0f), got(count + 1, -1.0f);
                    tvx::exrSamplesToFloat(type, from, count, want.data(), Kernel::Scalar);
                    tvx::exrSamplesToFloat(type, from, count, got.data(), kernel);
                    EXPECT_EQ(-1.0f, got.back()) << "written past the samples";
                    got.pop_back();
                    for (size_t i = 0; i < count; ++i)
                        ASSERT_TRUE(sameBits(want[i], got[i])) << "sample " << i;
                }
        }
        std::vector<float> all(65536);
        tvx::exrSamplesToFloat(tvx::ExrSample::Half, samples.data(), 65536, all.data(), kernel);
        for (uint32_t h = 0; h < 65536; ++h)
            ASSERT_TRUE(sameBits(expected[h], all[h])) << kernelName(kernel) << ", half 0x" << std::hex << h;
    }
}

TEST(ChannelsToPixels, EveryKernelInterleavesAsTheScalarDefinition) {
    std::vector<float> planes(4 * 40);
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = float(i) + 0.25f;
    const float* r = planes.data();
    for (Kernel kernel : simdKernels())
        for (size_t count : {0, 1, 7, 8, 9, 16, 23, 40}) {
            SCOPED_TRACE(std::string(kernelName(kernel)) + ", count " + std::to_string(count));
            std::vector<float> want(4 * count), got(4 * count + 1, -1.0f);
            for (size_t i = 0; i < count; ++i)
                for (size_t c = 0; c < 4; ++c) want[4 * i + c] = r[40 * c + i];
            tvx::channelsToPixels(r, r + 40, r + 80, r + 120, count, got.data(), kernel);
            EXPECT_EQ(-1.0f, got.back()) << "written past the pixels";
            got.pop_back();
            EXPECT_EQ("", firstDifference(want, got));
        }
}

}  // namespace
