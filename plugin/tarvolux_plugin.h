// tarvolux image writer plugin: what a host application compiles against.
//
// The module (tarvolux_plugin.so; tarvolux_plugin.dll on Windows) exports three C functions and
// nothing else. A host loads it with dlopen (LoadLibrary), looks up createImageWriterPlugin with
// dlsym (GetProcAddress), and talks to the returned ImageWriterInterface through its virtual
// operations. To have its images written, the host
// implements HostImageSource; the module pulls the pixels from it one row at a time.
//
// Everything here is binary interface: the order of the virtual operations is their slot order
// in the vtable, the classes carry no virtual destructor (objects are destroyed through the
// exported functions or by their owner), and all integers are fixed-width. On 32-bit Windows
// the virtual operations use the compilers' default for member functions there (thiscall: the
// object in ECX, arguments on the stack, popped by the callee) and the three C functions are
// cdecl, whatever default calling convention the host is compiled with.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#if defined(TARVOLUX_PLUGIN_BUILD)
#define TARVOLUX_PLUGIN_API __declspec(dllexport)
#else
#define TARVOLUX_PLUGIN_API
#endif
#define TARVOLUX_PLUGIN_CALL __cdecl
#else
#if defined(TARVOLUX_PLUGIN_BUILD)
#define TARVOLUX_PLUGIN_API __attribute__((visibility("default")))
#else
#define TARVOLUX_PLUGIN_API
#endif
#define TARVOLUX_PLUGIN_CALL
#endif

// Pixel format codes for HostImageSource::getPixels. Rows are unpadded.
enum : int32_t {
    PIXELS_BGR8 = 200,       // 3 bytes per pixel: blue, green, red
    PIXELS_RGB_FLOAT = 203,  // 3 floats per pixel: red, green, blue
    PIXELS_BGRA8 = 300,      // 4 bytes per pixel: blue, green, red, alpha
};

// Channel kinds the writer tells apart; a host may use other values for its own channels.
enum : int32_t {
    CHANNEL_TYPE_MAIN = 1,   // written under the plain file name
    CHANNEL_TYPE_ALPHA = 2,  // supplies alpha to the others, never gets a file of its own
};

// The identifier of ImageWriterInterface, all 64 bits significant (hexadecimal 7783B786).
constexpr uint64_t IMAGE_WRITER_INTERFACE_ID = 2005120902u;
constexpr const char IMAGE_WRITER_INTERFACE_NAME[] = "EXT_IMAGE_WRITER_INTERFACE";

// A rectangle of the host image: columns x0..x1-1, rows y0..y1-1. The writer always asks for one
// whole row, with flag and extra 0.
struct PixelRegion {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
    int32_t width;   // x1 - x0
    int32_t height;  // y1 - y0
    uint8_t flag;
    int32_t extra;
};

inline PixelRegion initPixelRegion(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return PixelRegion{x0, y0, x1, y1, x1 - x0, y1 - y0, 0, 0};
}

// Filled by HostImageSource::getChannelInfo.
struct ChannelInfo {
    int32_t reserved;  // not read by the writer
    const char* name;  // NUL-terminated; null is taken as an empty name
    int32_t type;      // CHANNEL_TYPE_MAIN, CHANNEL_TYPE_ALPHA or a kind of the host's own
};

// Filled by ImageWriterInterface::getFormatInfo.
struct ImageFormatInfo {
    char extension[64];     // lower case, no dot, NUL-terminated
    char description[128];  // for the user, NUL-terminated
};

// The host's image, implemented by the host. The writer calls only the last five operations.
class HostImageSource {
public:
    // Slots 1 to 3 belong to the host's own object model; the writer never calls them.
    virtual void hostReserved1() {}
    virtual void hostReserved2() {}
    virtual void hostReserved3() {}
    virtual int32_t getWidth() = 0;
    virtual int32_t getHeight() = 0;
    // Fills buffer with the region's pixels of colorChannel in pixelFormat, rows rowStride bytes
    // apart; alphaChannel is the channel that supplies alpha, or -1. The last three arguments
    // are always 1, 0, 0. Returns nonzero when the pixels were supplied, 0 to refuse.
    virtual int32_t getPixels(int32_t colorChannel, int32_t alphaChannel, const PixelRegion* region,
                              int32_t pixelFormat, int32_t rowStride, void* buffer, int32_t arg1,
                              int32_t arg2, int32_t arg3) = 0;
    virtual int32_t getChannelCount() = 0;
    // Returns nonzero when it filled info; 0 makes the writer skip the channel.
    virtual int32_t getChannelInfo(int32_t index, ChannelInfo* info) = 0;

protected:
    ~HostImageSource() = default;
};

class PluginBase {
public:
    // The interface of this object named by id, or null when it has none by that id.
    virtual void* queryInterface(uint64_t id) {
        (void)id;
        return nullptr;
    }
    virtual void noOperation(int32_t) {}

protected:
    ~PluginBase() = default;
};

class ImageWriterInterface {
public:
    virtual uint64_t getInterfaceId() = 0;
    virtual PluginBase* getPlugin() = 0;
    // "EXT_IMAGE_WRITER_INTERFACE"; constant, not to be freed.
    virtual const char* getInterfaceName() = 0;
    // Writes every channel of host to a file of its own (see writeHostImageChannels). The last
    // two arguments are ignored.
    virtual int32_t writeImage(const char* path, int32_t formatIndex, HostImageSource* host, int32_t arg1,
                               int32_t arg2) = 0;
    virtual int32_t getFormatCount() = 0;
    // Fills info for formats 0 to getFormatCount() - 1 and returns 1; otherwise returns 0 and
    // leaves info untouched.
    virtual int32_t getFormatInfo(int32_t formatIndex, ImageFormatInfo* info) = 0;

protected:
    ~ImageWriterInterface() = default;
};

extern "C" {

// A new writer object, or null when memory is exhausted. Release it with
// destroyImageWriterPlugin.
TARVOLUX_PLUGIN_API ImageWriterInterface* TARVOLUX_PLUGIN_CALL createImageWriterPlugin(void);

// Destroys the object that owns iface; null does nothing.
TARVOLUX_PLUGIN_API void TARVOLUX_PLUGIN_CALL destroyImageWriterPlugin(ImageWriterInterface* iface);

// Writes every channel of host to a file in format formatIndex: 0 PNG, 1 BMP, 2 TGA, 3 JPEG,
// 4 Radiance HDR, -1 by the path's extension. The main channel (type 1) goes to path itself,
// any other channel but alpha (type 2) to path with "_" and its name inserted before the
// extension. Returns the last file's writer result (1 written), or 0 when no file was written.
// The third argument is ignored.
TARVOLUX_PLUGIN_API int32_t TARVOLUX_PLUGIN_CALL writeHostImageChannels(const char* path,
                                                                        HostImageSource* host, int32_t arg,
                                                                        int32_t formatIndex);

}  // extern "C"

// Types of the exported functions, for dlsym or GetProcAddress.
using CreateImageWriterPluginFn = ImageWriterInterface*(TARVOLUX_PLUGIN_CALL*)(void);
using DestroyImageWriterPluginFn = void(TARVOLUX_PLUGIN_CALL*)(ImageWriterInterface*);
using WriteHostImageChannelsFn = int32_t(TARVOLUX_PLUGIN_CALL*)(const char*, HostImageSource*, int32_t,
                                                                int32_t);
