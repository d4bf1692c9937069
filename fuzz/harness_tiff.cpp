// The TIFF reader: the compact reader under a small pixel cap, and the float reader of the same
// bytes wherever the compact one succeeds.
#include <cstdlib>
#include <cstring>

#include "formats/tiff.h"
#include "fuzz/harness.h"
#include "fuzz/harness_image.h"
#include "image/messages.h"

namespace fuzzharness {

namespace {

// Sizes are bounded by what the input can hold at its compression's largest ratio, which lets a
// small input claim a large picture; the harness uses a smaller cap so that each input runs
// quickly.
constexpr int64_t kHarnessPixels = int64_t(1) << 20;

}  // namespace

std::string checkTiff(const uint8_t* data, size_t size) {
    static uint8_t sentinel;  // only its address is used
    tvx::CompactImage image{tvx::CompactLayout::RgbePlanar, -77, -77, &sentinel, -7.0};
    ImageInfo info;
    std::memset(&info, 0x5a, sizeof info);
    const ImageInfo garbage = info;
    int reason = 12345;
    tvx::MessageSink sink;
    const int result = tvx::decodeTiffCompact(data, size, &image, &info, &reason, &sink, kHarnessPixels);
    if (reason != 12345) return "tiff: the reason changed";
    if (result != 0) {
        if (result != IMAGE_ERR_DATA && result != IMAGE_ERR_MEMORY && result != IMAGE_ERR_VARIANT)
            return "tiff: result " + std::to_string(result);
        if (image.pixels != &sentinel || image.width != -77 ||
            std::memcmp(&info, &garbage, sizeof info) != 0 || image.weight != -7.0)
            return "tiff: failed but wrote an out-parameter";
        if (sink.lines().empty()) return "tiff: failed without saying why";
        return "";
    }
    struct Release {
        void* p;
        ~Release() { std::free(p); }
    } release{image.pixels};
    if (image.width != info.width || image.height != info.height)
        return "tiff: image size differs from ImageInfo";
    if (info.width <= 0 || info.height <= 0 || int64_t(info.width) * info.height > kHarnessPixels)
        return "tiff: succeeded with size " + std::to_string(info.width) + " x " +
               std::to_string(info.height);
    if (info.bitsPerPixel != 128 || info.channels != 4 || info.bytesPerPixel != 16)
        return "tiff: float ImageInfo is wrong";
    const tvx::CompactLayout layout = image.layout;
    if (layout != tvx::CompactLayout::Float && layout != tvx::CompactLayout::Gray8 &&
        layout != tvx::CompactLayout::Rgb8 && layout != tvx::CompactLayout::Rgba8)
        return "tiff: layout " + std::to_string(int(layout));
    // The float reader of the same bytes: the same result, and pixels the compact rows convert to.
    Decoded<float> f;
    f.reason = -1;
    runDecoder(f, decodeTiffFloat, data, size, &f.reason);
    return checkCompact("tiff", f, [&](tvx::CompactImage* out, ImageInfo* outInfo, int* outReason) {
        *outReason = f.reason;
        return tvx::decodeTiffCompact(data, size, out, outInfo, outReason, nullptr, kHarnessPixels);
    });
}

}  // namespace fuzzharness
