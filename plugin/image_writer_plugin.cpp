// The writer object a host creates, and the module's only exported functions.

#include <new>

#include "dispatch/formats.h"
#include "plugin/channel_files.h"
#include "plugin/host_writers.h"
#include "plugin/tarvolux_plugin.h"

namespace tvx::plugin {

namespace {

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

    int32_t getFormatCount() override { return int32_t(hostFormats().size()); }

    // The format index is the writer type; the extension is shown without its dot.
    int32_t getFormatInfo(int32_t formatIndex, ImageFormatInfo* info) override {
        if (formatIndex < 0 || size_t(formatIndex) >= hostFormats().size() || !info) return 0;
        const FormatRow* format = formatWithId(int32_t(hostFormats()[size_t(formatIndex)].format));
        copyCut(info->extension, sizeof info->extension, format->extension + 1);
        copyCut(info->description, sizeof info->description, format->description);
        return 1;
    }
};

}  // namespace

}  // namespace tvx::plugin

extern "C" {

TARVOLUX_PLUGIN_API ImageWriterInterface* TARVOLUX_PLUGIN_CALL createImageWriterPlugin(void) {
    auto* plugin = new (std::nothrow) tvx::plugin::ImageWriterPlugin;
    return plugin;
}

TARVOLUX_PLUGIN_API void TARVOLUX_PLUGIN_CALL destroyImageWriterPlugin(ImageWriterInterface* iface) {
    delete static_cast<tvx::plugin::ImageWriterPlugin*>(iface);
}

TARVOLUX_PLUGIN_API int32_t TARVOLUX_PLUGIN_CALL writeHostImageChannels(const char* path,
                                                                        HostImageSource* host, int32_t,
                                                                        int32_t formatIndex) {
    return tvx::plugin::writeChannelFiles(path, host, formatIndex);
}

}  // extern "C"
