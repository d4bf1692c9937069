// The view the average is shown through before it becomes 8- or 16-bit samples: a view of an
// OpenColorIO configuration, or the exact sRGB curve where no configuration is given.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tvx::tool {

// What the command line asks for; the names are empty when not given.
struct ViewRequest {
    std::string view;     // -view
    std::string display;  // -display: the configuration's default display when empty
    std::string look;     // -look: looks as OpenColorIO writes them ("a, +b, -c")
    std::string config;   // -ocio, else the OCIO variable; empty: none
};

// The view made into a transform of scene-linear colour, ready to apply on any thread.
class ViewTransform {
public:
    ~ViewTransform();
    ViewTransform(const ViewTransform&) = delete;
    ViewTransform& operator=(const ViewTransform&) = delete;

    // The transform the request names, or null with *problem saying why: a configuration that
    // cannot be read or has no scene_linear role, a display, view or look it does not have (with
    // the names it has), a view other than sRGB in a build without OpenColorIO (which takes
    // -view=sRGB as the curve whatever configuration is named).
    static std::unique_ptr<ViewTransform> make(const ViewRequest& request, std::string* problem);

    // Applies the view to `count` RGBA pixels in place; alpha is passed over. Each pixel's result
    // depends on that pixel alone. False when OpenColorIO failed.
    bool apply(float* rgba, size_t count) const;

    // Whether this build reads OpenColorIO configurations.
    static bool haveOpenColorIo();
    // The OpenColorIO release this build runs on; null without it.
    static const char* openColorIoVersion();

private:
    struct Processor;
    ViewTransform() = default;
    std::unique_ptr<Processor> processor_;  // null: the exact sRGB curve
};

// The exact sRGB encoding of a linear value: 12.92 v up to 0.0031308, 1.055 v^(1/2.4) - 0.055
// above, in double precision, rounded to float.
float srgbEncode(float v);

}  // namespace tvx::tool
