// Runs compressed apart by libdeflate and joined into one zlib stream, checked by zlib's inflate.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "formats/png_deflate_runs.h"

namespace {

// Bytes of several kinds: noise (stored blocks), text-like repeats (matches and literals) and
// long zero stretches (long matches), enough for libdeflate to cut several blocks.
std::vector<uint8_t> mixedBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t part = i / 40000 % 3;
        bytes[i] = part == 0   ? uint8_t(random())
                   : part == 1 ? uint8_t("tarvolux averages"[i % 17] + random() % 2)
                               : 0;
    }
    return bytes;
}

// The zlib stream of data cut at the given run lengths (which add up to its size), each run
// compressed on its own, or empty when a run fails.
std::vector<uint8_t> joinRuns(const std::vector<uint8_t>& data, const std::vector<size_t>& lengths) {
    tvx::DeflateRunCompressor compressor(6);
    if (!compressor.ready()) return {};
    std::vector<uint8_t> stream(tvx::kZlibHeader, tvx::kZlibHeader + 2);
    uint32_t adler = tvx::adler32Of(nullptr, 0);
    size_t at = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::vector<uint8_t> run(data.begin() + long(at), data.begin() + long(at + lengths[i]));
        std::vector<uint8_t> out(compressor.bound(run.size()));
        const size_t size =
            compressor.compress(run.data(), run.size(), i + 1 == lengths.size(), out.data(), out.size());
        if (size == 0) return {};
        // Inflating the run back in place to find its last block must leave it as it was.
        EXPECT_TRUE(std::equal(run.begin(), run.end(), data.begin() + long(at))) << "run " << i;
        stream.insert(stream.end(), out.begin(), out.begin() + long(size));
        adler = tvx::combineAdler32(adler, tvx::adler32Of(run.data(), run.size()), run.size());
        at += lengths[i];
    }
    for (int shift : {24, 16, 8, 0}) stream.push_back(uint8_t(adler >> shift));
    return stream;
}

// What zlib inflates the stream to; Z_OK also checks the Adler-32 at its end.
int inflateAll(const std::vector<uint8_t>& stream, size_t expected, std::vector<uint8_t>* out) {
    out->assign(expected + 1, 0);
    uLongf size = uLongf(out->size());
    const int rc = uncompress(out->data(), &size, stream.data(), uLong(stream.size()));
    out->resize(size);
    return rc;
}

TEST(DeflateRuns, JoinedRunsInflateToTheBytesInOrder) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<size_t> lengths;
    };
    const std::vector<size_t> ones(40, 1);
    std::vector<size_t> uneven;
    for (size_t n = 1, total = 0; total < 700000; total += n, n = n * 7 % 100003 + 1) uneven.push_back(n);
    size_t unevenTotal = 0;
    for (size_t n : uneven) unevenTotal += n;
    const Case cases[] = {
        {"one run", 700000, {700000}},
        {"two runs", 700000, {350001, 349999}},
        {"many runs of several blocks", 2000000, std::vector<size_t>(8, 250000)},
        {"runs of one byte each", 40, ones},
        {"a one-byte run between long ones", 200001, {100000, 1, 100000}},
        {"a one-byte run first and last", 50002, {1, 50000, 1}},
        {"one byte in all", 1, {1}},
        {"runs of uneven lengths", unevenTotal, uneven},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = mixedBytes(c.size, unsigned(c.size));
        const std::vector<uint8_t> stream = joinRuns(data, c.lengths);
        ASSERT_FALSE(stream.empty());
        std::vector<uint8_t> inflated;
        ASSERT_EQ(Z_OK, inflateAll(stream, data.size(), &inflated));
        EXPECT_TRUE(inflated == data) << inflated.size() << " bytes, expected " << data.size();
    }
}

// The stored block that closes a run lands after every bit position a run can end at: its three
// header bits still fit in the run's last byte (the run grows by 4 bytes) or need one of their
// own (5).
TEST(DeflateRuns, RunsEndingAnywhereInTheirLastByteJoin) {
    bool grewBy[6] = {};
    std::mt19937 random(5);
    tvx::DeflateRunCompressor compressor(6);
    ASSERT_TRUE(compressor.ready());
    for (size_t n = 1; n < 300; ++n) {
        std::vector<uint8_t> data(n * 3);
        for (auto& b : data) b = uint8_t(random() % (n % 7 + 1));
        std::vector<uint8_t> run(data.begin(), data.begin() + long(n)), out(compressor.bound(n));
        const size_t plain = compressor.compress(run.data(), n, true, out.data(), out.size());
        const size_t joinable = compressor.compress(run.data(), n, false, out.data(), out.size());
        ASSERT_TRUE(plain != 0 && joinable >= plain + 4 && joinable <= plain + 5) << n;
        grewBy[joinable - plain] = true;
        const std::vector<uint8_t> stream = joinRuns(data, {n, n, n});
        ASSERT_FALSE(stream.empty()) << n;
        std::vector<uint8_t> inflated;
        ASSERT_EQ(Z_OK, inflateAll(stream, data.size(), &inflated)) << n;
        ASSERT_TRUE(inflated == data) << n;
    }
    EXPECT_TRUE(grewBy[4] && grewBy[5]);
}

TEST(DeflateRuns, RefusesWhatIsNotOneCompleteStreamOfTheGivenLength) {
    const std::vector<uint8_t> data = mixedBytes(100000, 9);
    tvx::DeflateRunCompressor compressor(6);
    ASSERT_TRUE(compressor.ready());
    std::vector<uint8_t> input = data, out(compressor.bound(data.size()));
    const size_t size = compressor.compress(input.data(), input.size(), true, out.data(), out.size());
    ASSERT_NE(0u, size);
    struct Case {
        const char* name;
        size_t size;
        size_t scratch;
        bool garbage;
    };
    const Case cases[] = {
        {"cut short", size - 1, data.size(), false},
        {"a byte after its end", size + 1, data.size(), true},
        {"inflates to more than said", size, data.size() - 1, false},
        {"inflates to less than said", size, data.size() + 1, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> stream(out.begin(), out.begin() + long(size));
        if (c.garbage) stream.push_back(0x5a);
        stream.resize(stream.size() + tvx::kDeflateRunTail);
        std::vector<uint8_t> scratch(c.scratch);
        EXPECT_EQ(0u, tvx::makeDeflateRunJoinable(stream.data(), c.size, scratch.data(), scratch.size()))
            << c.name;
    }
    // Room smaller than the bound: a failure, never a write past it.
    std::vector<uint8_t> small(64);
    input = data;
    EXPECT_EQ(0u, compressor.compress(input.data(), input.size(), false, small.data(), small.size()));
}

TEST(DeflateRuns, Adler32CombinesAsOverTheWholeBytes) {
    const std::vector<uint8_t> data = mixedBytes(200000, 3);
    for (size_t cut : {size_t(0), size_t(1), size_t(65520), size_t(65521), size_t(65522), size_t(131042),
                       size_t(199999), size_t(200000)}) {
        const uint32_t first = tvx::adler32Of(data.data(), cut);
        const uint32_t second = tvx::adler32Of(data.data() + cut, data.size() - cut);
        const uLong whole = adler32(adler32(0, nullptr, 0), data.data(), uInt(data.size()));
        EXPECT_EQ(uint32_t(whole), tvx::combineAdler32(first, second, data.size() - cut)) << "cut at " << cut;
    }
    // Lengths past 32 bits, against zlib's own combination where its offsets are that wide.
    if (sizeof(z_off_t) >= 8) {
        for (uint64_t length : {uint64_t(1) << 32, (uint64_t(1) << 33) + 12345}) {
            EXPECT_EQ(uint32_t(adler32_combine(0x12345678u, 0x0badf00du, z_off_t(length))),
                      tvx::combineAdler32(0x12345678u, 0x0badf00du, length));
        }
    }
}

}  // namespace
