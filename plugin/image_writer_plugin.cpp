// The writer object a host creates, and the module's only exported functions.

#include <new>

#include "plugin/channel_files.h"
#include "plugin/host_writers.h"
#include "plugin/tarvolux_plugin.h"

namespace {

struct FormatRow {
    const char* extension;
    const char* description;
};

// Indexed by writer type.
constexpr FormatRow kFormats[] = {
    {"png", "Portable Network Graphics (*.png)"},
    {"bmp", "Windows bitmap (*.bmp)"},
    {"tga", "Targa image file (*.tga)"},
    {"jpg", "JPEG image file (*.jpg)"},
    {"hdr", "Radiance High-Dynamic Range image (*.hdr)"},
};
constexpr int kFormatCount = int(sizeof kFormats / sizeof kFormats[0]);

void copyCut(char* out, size_t outSize, const char* text) {
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < outSize; ++i) out[i] = text[i];
    out[i] = '\0';
}

// No data of its own; the host sees it through ImageWriterInterface, and the object is
// destroyed from that pointer as the concrete type (the interfaces have no virtual destructor).
class ImageWriterPlugin final : public PluginBase, public ImageWriterInterface {
public:
    void* queryInterface(uint64_t id) override {
        if (id == IMAGE_WRITER_INTERFACE_ID) return static_cast<ImageWriterInterface*>(this);
        return PluginBase::queryInterface(id);
    }

    uint64_t getInterfaceId() override { return IMAGE_WRITER_INTERFACE_ID; }
    PluginBase* getPlugin() override { return this; }
    const char* getInterfaceName() override { return IMAGE_WRITER_INTERFACE_NAME; }

    int32_t writeImage(const char* path, int32_t formatIndex, HostImageSource* host, int32_t,
                       int32_t) override {
        return writeChannelFiles(path, host, formatIndex);
    }

    int32_t getFormatCount() override { return kFormatCount; }

    int32_t getFormatInfo(int32_t formatIndex, ImageFormatInfo* info) override {
        if (formatIndex < 0 || formatIndex >= kFormatCount || !info) return 0;
        copyCut(info->extension, sizeof info->extension, kFormats[formatIndex].extension);
        copyCut(info->description, sizeof info->description, kFormats[formatIndex].description);
        return 1;
    }
};

}  // namespace

extern "C" {

TARVOLUX_PLUGIN_API ImageWriterInterface* TARVOLUX_PLUGIN_CALL createImageWriterPlugin(void) {
    ImageWriterPlugin* plugin = new (std::nothrow) ImageWriterPlugin;
    return plugin;
}

TARVOLUX_PLUGIN_API void TARVOLUX_PLUGIN_CALL destroyImageWriterPlugin(ImageWriterInterface* iface) {
    delete static_cast<ImageWriterPlugin*>(iface);
}

TARVOLUX_PLUGIN_API int32_t TARVOLUX_PLUGIN_CALL writeHostImageChannels(const char* path,
                                                                        HostImageSource* host, int32_t,
                                                                        int32_t formatIndex) {
    return writeChannelFiles(path, host, formatIndex);
}

}  // extern "C"
