// The OpenEXR reader, under the default layer rule and with a layer asked for.
#include <cstdlib>
#include <cstring>

#include "formats/exr.h"
#include "fuzz/harness.h"
#include "fuzz/harness_image.h"
#include "image/messages.h"
#include "image/weight.h"

namespace fuzzharness {

namespace {

// Decodes the input as OpenEXR twice, first with no layer named and then with layer "a", stopping
// at the first problem found. Each pass presets the out-parameters with recognisable values, so a
// failed decode can be shown to have left them alone and to have logged a message. A successful
// one must describe a four-channel float image whose whole buffer can be read.
std::string checkOne(const uint8_t* data, size_t size, const char* layer) {
    static uint8_t sentinel;  // only its address is used
    // Starts as Rgb8 so that the Float test after a success shows the reader set the layout
    // itself.
    tvx::CompactImage image{tvx::CompactLayout::Rgb8, -77, -77, &sentinel, -7.0};
    ImageInfo info;
    std::memset(&info, 0x5a, sizeof info);
    const ImageInfo garbage = info;
    int reason = 12345;
    tvx::MessageSink sink;
    tvx::ExrReadOptions options;
    // The reader's own bounds, as the tool reads: the run's memory limit (run_all.sh) finds an
    // input that makes it allocate more than its size justifies.
    options.layer = layer;
    const int result = tvx::decodeExrCompact(data, size, &image, &info, &reason, &sink, options);
    const std::string name = std::string("exr") + (layer ? " layer " + std::string(layer) : "");
    // Tested before the result because the reason must stay as preset on success and failure
    // alike.
    if (reason != 12345) return name + ": the reason changed";
    if (result != 0) {
        if (result != IMAGE_ERR_DATA && result != IMAGE_ERR_MEMORY && result != IMAGE_ERR_VARIANT)
            return name + ": result " + std::to_string(result);
        if (image.pixels != &sentinel || image.width != -77 ||
            std::memcmp(&info, &garbage, sizeof info) != 0 || image.weight != -7.0)
            return name + ": failed but wrote an out-parameter";
        if (sink.lines().empty()) return name + ": failed without saying why";
        return "";
    }
    // Declared after the failure branch, which returns with the sentinel still in place; from here
    // every return frees the decoded buffer.
    struct Release {
        void* p;
        ~Release() { std::free(p); }
    } release{image.pixels};
    if (image.layout != tvx::CompactLayout::Float) return name + ": not a float image";
    if (image.width != info.width || image.height != info.height)
        return name + ": image size differs from ImageInfo";
    // Widened before multiplying: 65536 x 65536 is 4294967296, too large for 32 bits.
    if (info.width <= 0 || info.height <= 0 || int64_t(info.width) * info.height > tvx::kMaxPixels)
        return name + ": succeeded with size " + std::to_string(info.width) + " x " +
               std::to_string(info.height);
    if (info.bitsPerPixel != 128 || info.channels != 4 || info.bytesPerPixel != 16)
        return name + ": float ImageInfo is wrong";
    // Zero passes without asking acceptedWeight.
    if (image.weight != 0.0 && !tvx::acceptedWeight(image.weight))
        return name + ": weight " + std::to_string(image.weight);
    // Four floats a pixel, so a 3 x 2 image reads 96 bytes.
    volatile uint8_t touched = touchBytes(image.pixels, size_t(info.width) * size_t(info.height) * 16);
    (void)touched;
    return "";
}

}  // namespace

std::string checkExr(const uint8_t* data, size_t size) {
    std::string problem = checkOne(data, size, nullptr);
    if (problem.empty()) problem = checkOne(data, size, "a");
    return problem;
}

}  // namespace fuzzharness
