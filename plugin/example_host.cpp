// A minimal host application for the tarvolux writer plugin. It loads the module by path,
// offers it a synthetic image of three channels (colour, alpha, depth) and has it write the
// image once in every format the module lists.
//
//   tarvolux_example_host <path/to/tarvolux_plugin.so> <output directory>
//   tarvolux_example_host.exe <path\to\tarvolux_plugin.dll> <output directory>
//
// Each format gives two files, e.g. example.png (colour, with alpha) and example_Z_depth.png.
// Exit status 0 when every file was written, 1 otherwise, 2 on a usage or loading error.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "module_loader.h"
#include "tarvolux_plugin.h"

namespace {

// The host's image: computed on demand, one row at a time as the writer asks for it.
class SyntheticImage final : public HostImageSource {
public:
    static constexpr int kWidth = 96;
    static constexpr int kHeight = 64;

    int32_t getWidth() override { return kWidth; }
    int32_t getHeight() override { return kHeight; }
    int32_t getChannelCount() override { return 3; }

    int32_t getChannelInfo(int32_t index, ChannelInfo* info) override {
        static const char* const names[] = {"RGB", "Alpha", "Z depth"};
        static const int32_t types[] = {CHANNEL_TYPE_MAIN, CHANNEL_TYPE_ALPHA, 7};
        if (index < 0 || index > 2) return 0;
        info->reserved = 0;
        info->name = names[index];
        info->type = types[index];
        return 1;
    }

    int32_t getPixels(int32_t colorChannel, int32_t alphaChannel, const PixelRegion* region,
                      int32_t pixelFormat, int32_t rowStride, void* buffer, int32_t, int32_t,
                      int32_t) override {
        if (region->x0 < 0 || region->y0 < 0 || region->x1 > kWidth || region->y1 > kHeight) return 0;
        auto* row = static_cast<unsigned char*>(buffer);
        for (int y = region->y0; y < region->y1; ++y, row += rowStride) {
            for (int x = region->x0; x < region->x1; ++x) {
                float rgb[3];
                sample(colorChannel, x, y, rgb);
                float alpha = 1.0f;
                if (alphaChannel >= 0) {
                    float a[3];
                    sample(alphaChannel, x, y, a);
                    alpha = a[0];
                }
                const int i = x - region->x0;
                switch (pixelFormat) {
                    case PIXELS_RGB_FLOAT:
                        std::memcpy(row + i * 12, rgb, sizeof rgb);
                        break;
                    case PIXELS_BGR8:
                        for (int k = 0; k < 3; ++k) row[i * 3 + k] = toByte(rgb[2 - k]);
                        break;
                    case PIXELS_BGRA8:
                        for (int k = 0; k < 3; ++k) row[i * 4 + k] = toByte(rgb[2 - k]);
                        row[i * 4 + 3] = toByte(alpha);
                        break;
                    default:
                        return 0;
                }
            }
        }
        return 1;
    }

private:
    static unsigned char toByte(float v) {
        return (unsigned char)(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
    }

    // Colour: a gradient with a bright spot (above 1.0, which only the HDR file keeps); alpha: a
    // soft disc; depth: a tilted plane, shown as grey.
    static void sample(int channel, int x, int y, float rgb[3]) {
        const float u = float(x) / (kWidth - 1), v = float(y) / (kHeight - 1);
        const float du = u - 0.5f, dv = v - 0.5f, r = std::sqrt(du * du + dv * dv);
        switch (channel) {
            case 0: {
                const float spot = 4.0f * std::exp(-r * r * 80.0f);
                rgb[0] = u + spot;
                rgb[1] = v + spot;
                rgb[2] = 1.0f - u + spot;
                break;
            }
            case 1:
                rgb[0] = rgb[1] = rgb[2] = std::clamp((0.45f - r) * 10.0f, 0.0f, 1.0f);
                break;
            default:
                rgb[0] = rgb[1] = rgb[2] = 0.2f + 0.6f * v;
                break;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <path to the plugin module> <output directory>\n", argv[0]);
        return 2;
    }
    // The plugin's results say only whether a file was written, so a folder that is not there is
    // named here rather than leaving every format to fail without a reason.
    std::error_code folderError;
    if (!std::filesystem::is_directory(argv[2], folderError)) {
        std::fprintf(stderr, "cannot write into %s: %s\n", argv[2],
                     folderError ? folderError.message().c_str() : "not a folder");
        return 2;
    }
    std::string error;
    void* module = openModule(argv[1], &error);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], error.c_str());
        return 2;
    }
    auto create =
        reinterpret_cast<CreateImageWriterPluginFn>(moduleFunction(module, "createImageWriterPlugin"));
    auto destroy =
        reinterpret_cast<DestroyImageWriterPluginFn>(moduleFunction(module, "destroyImageWriterPlugin"));
    if (!create || !destroy) {
        std::fprintf(stderr, "%s is not a tarvolux writer plugin\n", argv[1]);
        closeModule(module);
        return 2;
    }
    ImageWriterInterface* writer = create();
    if (!writer) {
        std::fprintf(stderr, "cannot create the writer\n");
        closeModule(module);
        return 2;
    }
    // A host that knows only PluginBase asks for the interface by its identifier.
    auto* asked =
        static_cast<ImageWriterInterface*>(writer->getPlugin()->queryInterface(IMAGE_WRITER_INTERFACE_ID));
    std::printf("%s (id %llu)\n", asked->getInterfaceName(), (unsigned long long)asked->getInterfaceId());

    SyntheticImage image;
    int failures = 0;
    for (int32_t format = 0; format < asked->getFormatCount(); ++format) {
        ImageFormatInfo info;
        if (!asked->getFormatInfo(format, &info)) continue;
        const std::string path = std::string(argv[2]) + "/example." + info.extension;
        const int32_t result = asked->writeImage(path.c_str(), format, &image, 0, 0);
        std::printf("%-45s -> %s: %s\n", info.description, path.c_str(), result == 1 ? "written" : "FAILED");
        if (result != 1) ++failures;
    }
    destroy(writer);
    closeModule(module);
    return failures == 0 ? 0 : 1;
}
