// Replays every input that once made a fuzz target fail (fuzz/regressions/<target>/) and the
// committed seeds (fuzz/seeds/<target>/) through the same checks the fuzz targets run: each
// must end in a clean success or a clean failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/harness_image.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// Both corpora live under this one directory; replay appends the kind ("seeds" or "regressions")
// and expects one subdirectory per fuzz target below it.
const fs::path kFuzzDir = fs::path(TARVOLUX_SOURCE_DIR) / "fuzz";

// Returns the regular files directly inside dir in path order. A missing directory gives an empty
// list, because directory_iterator would throw on it, and README.md is left out so that a note
// about the inputs is not fed to a decoder.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path());
    // directory_iterator promises no order, so sorting keeps the order of checks and failure
    // messages the same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

// Compares by content, as name is a std::string. The result points into what targets() hands out,
// so that storage has to outlive this call; null means no target has the name.
const fuzzharness::Target* findTarget(const std::string& name) {
    for (const auto& t : fuzzharness::targets())
        if (name == t.name) return &t;
    return nullptr;
}

// Runs each file of one corpus through the target its directory is named after and returns how
// many files were checked: two target directories with 3 and 2 files give 5, and a missing corpus
// gives 0. Failures are recorded without stopping, so one bad input does not hide the next.
int replay(const std::string& kind) {
    int count = 0;
    const fs::path root = kFuzzDir / kind;
    if (!fs::is_directory(root)) return 0;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (!entry.is_directory()) continue;
        const std::string name = entry.path().filename().string();
        const fuzzharness::Target* target = findTarget(name);
        // Without this a directory left behind by a renamed target would be skipped in silence. It
        // is an EXPECT because ASSERT macros return without a value and cannot be used in a
        // function returning int.
        EXPECT_NE(nullptr, target) << kind << "/" << name << " names no fuzz target";
        if (!target) continue;
        for (const auto& file : filesIn(entry.path())) {
            SCOPED_TRACE(file.string());
            const std::vector<uint8_t> bytes = testsupport::readFile(file.string());
            // A check answers with an empty string when its rules hold and with a description of
            // the problem otherwise, so comparing with "" prints that description on failure.
            EXPECT_EQ("", target->check(bytes.data(), bytes.size()));
            ++count;
        }
    }
    return count;
}

TEST(FuzzReplay, RegressionInputsFailCleanly) {
    // The count is dropped on purpose of the rule: having no regression inputs is a valid state,
    // unlike having no seeds.
    replay("regressions");
}

TEST(FuzzReplay, SeedsDecodeCleanly) {
    // Requires at least one file, since a missing or empty seed directory would otherwise pass
    // without checking anything.
    EXPECT_GT(replay("seeds"), 0);
}

// The checks themselves: empty input and a few bytes of each kind never trip them.
TEST(FuzzReplay, ChecksAcceptTrivialInputs) {
    // The empty vector may hand over a null data pointer with size 0. The later entries are the
    // opening bytes of JPEG, PNG and BMP files, enough to be recognised but not to decode.
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, {0}, {'-'}, {0xff, 0xd8}, {0x89, 'P', 'N', 'G'}, {'B', 'M'}};
    for (const auto& t : fuzzharness::targets()) {
        for (const auto& in : inputs) {
            SCOPED_TRACE(std::string(t.name) + " with " + std::to_string(in.size()) + " bytes");
            EXPECT_EQ("", t.check(in.data(), in.size()));
        }
    }
}

// The image checks must notice a reader that breaks its contract, not only a crash.
TEST(FuzzReplay, ImageChecksCatchBrokenContracts) {
    struct Case {
        const char* name;
        // A plain function pointer, which the table can fill with lambdas because none of them
        // captures anything.
        int (*decode)(const uint8_t*, size_t, uint32_t**, ImageInfo*);
        bool flagged;
    };
    // The rows fix the contract from both sides. An image with width 0 still needs a buffer, here
    // malloc(1) as malloc(0) may return null. On failure the output pointer must not be written at
    // all, not even with null, and a result above 0 is neither success nor failure.
    const Case cases[] = {
        {"clean failure", [](const uint8_t*, size_t, uint32_t**, ImageInfo*) { return -2; }, false},
        {"clean empty success",
         [](const uint8_t*, size_t, uint32_t** out, ImageInfo* info) {
             *out = static_cast<uint32_t*>(std::malloc(1));
             *info = ImageInfo{0, 3, 32, 4, 4};
             return 0;
         },
         false},
        {"pointer written on failure",
         [](const uint8_t*, size_t, uint32_t** out, ImageInfo*) {
             *out = nullptr;
             return -2;
         },
         true},
        {"success without a buffer",
         [](const uint8_t*, size_t, uint32_t**, ImageInfo* info) {
             *info = ImageInfo{1, 1, 32, 4, 4};
             return 0;
         },
         true},
        {"negative size",
         [](const uint8_t*, size_t, uint32_t** out, ImageInfo* info) {
             *out = static_cast<uint32_t*>(std::malloc(4));
             *info = ImageInfo{-1, 1, 32, 4, 4};
             return 0;
         },
         true},
        {"positive result", [](const uint8_t*, size_t, uint32_t**, ImageInfo*) { return 1; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fuzzharness::Decoded<uint32_t> d;
        fuzzharness::runDecoder(d, c.decode, nullptr, 0);
        volatile uint8_t sink = 0;
        // An empty report means the reader was accepted, so the flagged rows need a non-empty one.
        EXPECT_EQ(c.flagged, !fuzzharness::checkDecoded("reader", d, 1, &sink).empty());
    }
}

// A packed reader whose words do not hold the compact reader's 8-bit samples is named with the
// first pixel that differs.
TEST(FuzzReplay, PackedCheckCatchesDisagreeingPixels) {
    uint8_t rgb[] = {1, 2, 3, 0xfa, 0xfb, 0xfc};
    uint8_t gray[] = {0x10, 0xff};
    struct Case {
        const char* name;
        // Borrows the rgb or gray array above, which outlives the table; nothing here is freed.
        tvx::CompactImage image;
        std::vector<uint32_t> packed;
        const char* flagged;  // null: passes
    };
    const auto image = [](tvx::CompactLayout layout, int32_t width, int32_t height, void* pixels) {
        tvx::CompactImage i;
        i.layout = layout;
        i.width = width;
        i.height = height;
        i.pixels = pixels;
        return i;
    };
    // A packed word is red << 16 | green << 8 | blue, so the bytes 1, 2, 3 must match 0x010203,
    // and gray 0x10 must be repeated as 0x101010. The top byte has to be zero. The Float row
    // passes although its word matches nothing.
    const Case cases[] = {
        {"rgb alike", image(tvx::CompactLayout::Rgb8, 2, 1, rgb), {0x010203, 0xfafbfc}, nullptr},
        {"rgb channels swapped",
         image(tvx::CompactLayout::Rgb8, 2, 1, rgb),
         {0x010203, 0xfcfbfa},
         "pixel (1, 0)"},
        {"gray alike", image(tvx::CompactLayout::Gray8, 1, 2, gray), {0x101010, 0xffffff}, nullptr},
        {"gray in one byte only",
         image(tvx::CompactLayout::Gray8, 1, 2, gray),
         {0x101010, 0x0000ff},
         "pixel (0, 1)"},
        {"a top byte set",
         image(tvx::CompactLayout::Gray8, 1, 2, gray),
         {0xff101010, 0xffffff},
         "pixel (0, 0)"},
        {"floats are not compared", image(tvx::CompactLayout::Float, 1, 1, rgb), {0}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = fuzzharness::checkPackedBytes("jpeg", c.image, c.packed.data());
        // Only the coordinates are searched for, so the rest of the message can change freely.
        if (c.flagged)
            EXPECT_NE(std::string::npos, problem.find(c.flagged)) << problem;
        else
            EXPECT_EQ("", problem);
    }
}

}  // namespace
