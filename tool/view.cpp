// Views through OpenColorIO: the configuration read once, the display, view and looks checked
// against it, and one CPU processor from the scene_linear role through the view (the looks the
// user names replacing the view's own), optimised at OpenColorIO's default level. OpenColorIO
// reports failures by throwing; nothing it throws leaves this unit. Without OpenColorIO (a build
// that has none) the one view is the exact sRGB curve.
#include "tool/view.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#if defined(TARVOLUX_OPENCOLORIO)
#include <OpenColorIO/OpenColorIO.h>
namespace OCIO = OCIO_NAMESPACE;
#endif

namespace tvx::tool {

namespace {

// Turns a request for a view into a transform that encodes linear RGBA pixels in place.
// ViewTransform::make checks the request step by step and returns a finished object, or null with
// a message in *problem; apply then runs it on the pixels. The two share one piece of state, the
// processor pointer: null means the sRGB curve, set means an OpenColorIO CPU processor. The
// preprocessor picks one of two sets of definitions for the same class, so a change to the
// interface has to be made in both.
constexpr const char* kSrgb = "sRGB";

#if defined(TARVOLUX_OPENCOLORIO)
std::string listed(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text;
}

// The look names of a look string: comma- or colon-separated, each with an optional + or -.
std::vector<std::string> lookNames(const std::string& looks) {
    std::vector<std::string> names;
    std::string name;
    auto flush = [&] {
        // Signs are skipped at the front only, so a hyphen inside or at the end of a name
        // survives: " +b " has first = last = 2 and gives "b". A piece of nothing but blanks and
        // signs finds no first character and is dropped, so an empty look string yields no names.
        const size_t first = name.find_first_not_of(" \t+-");
        const size_t last = name.find_last_not_of(" \t");
        if (first != std::string::npos) names.push_back(name.substr(first, last - first + 1));
        name.clear();
    };
    for (char c : looks) {
        if (c == ',' || c == ':')
            flush();
        else
            name += c;
    }
    // The last name has no separator after it, so it is flushed here.
    flush();
    return names;
}
#endif

}  // namespace

// Nothing is clamped: 1.0 gives 1.0, and 4.0 gives about 1.82. Negative values take the linear
// branch, which keeps them away from pow, where a negative base with this exponent would give NaN.
float srgbEncode(float v) {
    const double x = v;
    if (x <= 0.0031308) return float(12.92 * x);
    return float(1.055 * std::pow(x, 1.0 / 2.4) - 0.055);
}

#if defined(TARVOLUX_OPENCOLORIO)

// Defined here so that the header needs no OpenColorIO types.
struct ViewTransform::Processor {
    OCIO::ConstCPUProcessorRcPtr cpu;
};

bool ViewTransform::haveOpenColorIo() {
    return true;
}

const char* ViewTransform::openColorIoVersion() {
    return OCIO::GetVersion();
}

std::unique_ptr<ViewTransform> ViewTransform::make(const ViewRequest& request, std::string* problem) {
    // The constructor is private, which rules out std::make_unique. The processor is still null,
    // so the object as it stands is already the sRGB curve.
    std::unique_ptr<ViewTransform> transform(new ViewTransform);
    if (request.config.empty()) {
        // Only without a configuration does "sRGB" mean the built-in curve; with one, it is looked
        // up among the configuration's views like any other name.
        if (request.view == kSrgb && request.display.empty() && request.look.empty()) return transform;
        *problem = "-view=" + request.view +
                   " needs an OpenColorIO configuration: set OCIO to its config.ocio or " +
                   "give -ocio=FILE (without one, -view=sRGB is the sRGB curve)";
        if (request.view == kSrgb)
            *problem =
                "-display and -look need an OpenColorIO configuration: set OCIO to its config.ocio or give "
                "-ocio=FILE";
        return nullptr;
    }
    const std::string& path = request.config;
    try {
        OCIO::ConstConfigRcPtr config = OCIO::Config::CreateFromFile(path.c_str());
        if (!config->hasRole(OCIO::ROLE_SCENE_LINEAR)) {
            *problem = path + " has no scene_linear role: the average is scene-linear colour";
            return nullptr;
        }
        std::vector<std::string> displays;
        for (int i = 0; i < config->getNumDisplays(); ++i) displays.push_back(config->getDisplay(i));
        // A std::string copy in either case, so display.c_str() stays valid below. The default
        // display goes through the same check as a named one.
        const std::string display = request.display.empty() ? config->getDefaultDisplay() : request.display;
        if (std::find(displays.begin(), displays.end(), display) == displays.end()) {
            *problem = path + " has no display " + display + "; its displays are " + listed(displays);
            return nullptr;
        }
        std::vector<std::string> views;
        for (int i = 0; i < config->getNumViews(display.c_str()); ++i)
            views.push_back(config->getView(display.c_str(), i));
        if (std::find(views.begin(), views.end(), request.view) == views.end()) {
            *problem = path + " has no view " + request.view + " on display " + display +
                       "; its views there are " + listed(views);
            return nullptr;
        }
        std::vector<std::string> looks;
        for (int i = 0; i < config->getNumLooks(); ++i) looks.push_back(config->getLookNameByIndex(i));
        for (const std::string& name : lookNames(request.look)) {
            if (std::find(looks.begin(), looks.end(), name) == looks.end()) {
                *problem = path + " has no look " + name + "; its looks are " + listed(looks);
                return nullptr;
            }
        }

        OCIO::DisplayViewTransformRcPtr displayView = OCIO::DisplayViewTransform::Create();
        displayView->setSrc(OCIO::ROLE_SCENE_LINEAR);
        displayView->setDisplay(display.c_str());
        displayView->setView(request.view.c_str());
        OCIO::LegacyViewingPipelineRcPtr pipeline = OCIO::LegacyViewingPipeline::Create();
        pipeline->setDisplayViewTransform(displayView);
        // With no look given the override stays off, and the view keeps its own looks.
        if (!request.look.empty()) {
            pipeline->setLooksOverrideEnabled(true);
            pipeline->setLooksOverride(request.look.c_str());
        }
        OCIO::ConstProcessorRcPtr processor = pipeline->getProcessor(config);
        // Set last, once every check has passed; if anything above throws, the unfinished
        // transform is destroyed with its unique_ptr.
        transform->processor_.reset(
            new Processor{processor->getOptimizedCPUProcessor(OCIO::OPTIMIZATION_DEFAULT)});
        return transform;
    } catch (const std::exception& e) {
        *problem = path + ": " + e.what();
        return nullptr;
    }
}

bool ViewTransform::apply(float* rgba, size_t count) const {
    if (!processor_) {
        // Steps four floats a pixel and writes the first three, leaving alpha as it was.
        for (float* p = rgba; p != rgba + 4 * count; p += 4)
            for (int c = 0; c < 3; ++c) p[c] = srgbEncode(p[c]);
        return true;
    }
    // One row of `count` pixels: the processor holds no state between calls, so any thread may
    // apply it to its own pixels.
    try {
        // The description wraps the caller's buffer without copying, so the result lands in place:
        // width count, height 1, four channels.
        OCIO::PackedImageDesc image(rgba, long(count), 1, 4);
        processor_->cpu->apply(image);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

#else

// Empty, but it must be a complete type for the unique_ptr member to be destroyed.
struct ViewTransform::Processor {};

bool ViewTransform::haveOpenColorIo() {
    return false;
}

const char* ViewTransform::openColorIoVersion() {
    return nullptr;
}

// A configuration named is passed over here; the caller says so.
std::unique_ptr<ViewTransform> ViewTransform::make(const ViewRequest& request, std::string* problem) {
    if (request.view == kSrgb && request.display.empty() && request.look.empty())
        return std::unique_ptr<ViewTransform>(new ViewTransform);
    *problem = "this build of tarvolux has no OpenColorIO: -view=sRGB (the sRGB curve) is its one view" +
               std::string(request.view == kSrgb ? "; -display and -look need OpenColorIO" : "");
    return nullptr;
}

// The same loop as the null-processor branch of the other build; keep the two alike so that sRGB
// output matches between builds.
bool ViewTransform::apply(float* rgba, size_t count) const {
    for (float* p = rgba; p != rgba + 4 * count; p += 4)
        for (int c = 0; c < 3; ++c) p[c] = srgbEncode(p[c]);
    return true;
}

#endif

// Defaulted here rather than in the header, because deleting a Processor needs its full
// definition, which either branch above supplies.
ViewTransform::~ViewTransform() = default;

}  // namespace tvx::tool
