// Views: -view=sRGB without a configuration against the sRGB curve computed here; the views and
// looks of a small OpenColorIO configuration the test writes against a model of them and against
// OpenColorIO's own ocioconvert; what is refused and warned about; and, where Blender is
// installed, Blender's Filmic and Standard views against the PNG Blender itself writes.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "formats/exr.h"
#include "image/samples.h"
#include "support/files.h"
#include "tool/view.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

const char* const kBlenderConfig = "/usr/share/blender/datafiles/colormanagement/config.ocio";

// The tool's children see no OCIO variable unless a case sets one.
void setOcioVariable(const std::string& value) {
#if defined(_WIN32)
    _putenv(("OCIO=" + value).c_str());
#else
    if (value.empty())
        unsetenv("OCIO");
    else
        setenv("OCIO", value.c_str(), 1);
#endif
}

ProcessResult run(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& ocio = "") {
    setOcioVariable(ocio);
    ProcessResult r = testsupport::runProcess(TARVOLUX_TOOL, args, cwd);
    setOcioVariable("");
    return r;
}

// A picture of width x height scene-linear values from 2^-12 to 2^5 in every hue, a negative one
// among them, alpha 1; written as a float OpenEXR file.
std::vector<float> scene(int width, int height) {
    std::vector<float> rgba(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float* p = &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
            const double t = double(x + y * width) / double(width * height);
            const double level = std::exp2(-12.0 + 17.0 * t);
            p[0] = float(level * (0.6 + 0.4 * std::sin(7.0 * t)));
            p[1] = float(level * (0.6 + 0.4 * std::sin(11.0 * t + 1.0)));
            p[2] = float(level * (0.6 + 0.4 * std::sin(13.0 * t + 2.0)));
            p[3] = 1.0f;
        }
    rgba[0] = -0.25f;
    return rgba;
}

bool writeScene(const std::string& path, const std::vector<float>& rgba, int width, int height) {
    const ImageInfo info{width, height, 128, 4, 16};
    return tvx::writeExrFloat(path.c_str(), &info, rgba.data(), tvx::AverageRecord{}) == 0;
}

// Decodes an RGBA PNG into samples (16-bit ones as numbers); false when libpng fails. libpng
// jumps back here on an error: this frame holds nothing to release.
bool decodePng(FILE* file, std::vector<uint16_t>* samples, int* channels) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    const int depth = png_get_bit_depth(png, info);
    *channels = png_get_channels(png, info);
    png_bytepp rows = png_get_rows(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    for (png_uint_32 y = 0; y < height; ++y)
        for (png_uint_32 i = 0; i < width * png_uint_32(*channels); ++i)
            samples->push_back(depth == 16 ? uint16_t(rows[y][2 * i] << 8 | rows[y][2 * i + 1]) : rows[y][i]);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// The red, green and blue samples of a PNG, alpha left out.
std::vector<uint16_t> colourSamples(const std::string& path) {
    std::vector<uint16_t> samples, colour;
    int channels = 0;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return colour;
    const bool ok = decodePng(file, &samples, &channels);
    std::fclose(file);
    if (!ok || channels < 3) return colour;
    for (size_t i = 0; i < samples.size(); ++i)
        if (int(i % size_t(channels)) < 3) colour.push_back(samples[i]);
    return colour;
}

// The samples a model gives each colour value of the picture: floatToByte, or floatToWord at 16
// bits, of model(v).
std::vector<uint16_t> modelled(const std::vector<float>& rgba, const std::function<double(double)>& model,
                               bool wide) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i < rgba.size(); ++i) {
        if (i % 4 == 3) continue;
        const float v = float(model(double(rgba[i])));
        out.push_back(uint16_t(wide ? tvx::floatToWord(v) : tvx::floatToByte(v)));
    }
    return out;
}

struct Agreement {
    double mean = 0.0;
    int most = 0;
    std::string first;  // the first sample that differs by more than `allowed`
};

Agreement compare(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want, int width,
                  int allowed) {
    Agreement a;
    if (got.size() != want.size() || got.empty()) {
        a.first = "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
        a.most = 1 << 16;
        return a;
    }
    double total = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        const int d = std::abs(int(got[i]) - int(want[i]));
        total += d;
        a.most = std::max(a.most, d);
        if (d > allowed && a.first.empty()) {
            std::ostringstream text;
            text << "pixel (" << (i / 3) % size_t(width) << ", " << (i / 3) / size_t(width) << ") channel "
                 << i % 3 << ": " << got[i] << " instead of " << want[i];
            a.first = text.str();
        }
    }
    a.mean = total / double(got.size());
    return a;
}

// The standard's sRGB encoding, written out here on its own.
double srgb(double v) {
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

TEST(View, SrgbWithoutAConfigurationIsTheExactCurve) {
    TempDir dir;
    const int width = 600, height = 300;  // more than one band of the conversion on several threads
    const std::vector<float> rgba = scene(width, height);
    ASSERT_TRUE(writeScene(dir.file("pass.exr"), rgba, width, height));
    for (const char* depth : {"8", "16"}) {
        SCOPED_TRACE(std::string(depth) + " bits");
        const bool wide = std::string(depth) == "16";
        std::vector<std::vector<uint16_t>> outputs;
        for (const char* threads : {"1", "4"}) {
            const ProcessResult r = run({"-filespec=pass.exr", "-outfile=avg.png", "-view=sRGB",
                                         std::string("-depth=") + depth, std::string("-threads=") + threads},
                                        dir.path());
            ASSERT_EQ(0, r.status) << r.out << r.err;
            EXPECT_EQ("", r.err);
            outputs.push_back(colourSamples(dir.file("avg.png")));
        }
        const Agreement a = compare(outputs[0], modelled(rgba, srgb, wide), width, 0);
        EXPECT_EQ("", a.first);
        EXPECT_TRUE(outputs[0] == outputs[1]) << "-threads=4 gave other samples than -threads=1";
    }
}

// A configuration with two displays, a view by exponent, one by a 1D LUT file, one by a matrix,
// and a look that doubles the light.
const char* const kConfig = R"(ocio_profile_version: 2
search_path: "."
roles:
  scene_linear: lin
  default: lin
displays:
  screen:
    - !<View> {name: power, colorspace: power}
    - !<View> {name: curve, colorspace: curve}
  dim:
    - !<View> {name: half, colorspace: half}
active_displays: []
active_views: []
looks:
  - !<Look>
    name: bright
    process_space: lin
    transform: !<MatrixTransform> {matrix: [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1]}
colorspaces:
  - !<ColorSpace>
    name: lin
  - !<ColorSpace>
    name: power
    from_scene_reference: !<ExponentTransform> {value: [0.45, 0.45, 0.45, 1]}
  - !<ColorSpace>
    name: curve
    from_scene_reference: !<FileTransform> {src: curve.spi1d, interpolation: linear}
  - !<ColorSpace>
    name: half
    from_scene_reference: !<MatrixTransform> {matrix: [0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1]}
)";

// The LUT: 0 to 1 in 5 steps onto 0, 0.5, 0.7, 0.85, 1 (linear between them, held outside).
const double kCurve[5] = {0.0, 0.5, 0.7, 0.85, 1.0};
const char* const kCurveFile =
    "Version 1\nFrom 0.0 1.0\nLength 5\nComponents 1\n{\n  0.0\n  0.5\n  0.7\n  0.85\n  1.0\n}\n";

double curve(double v) {
    if (!(v > 0.0)) return 0.0;
    if (v >= 1.0) return 1.0;
    const double at = v * 4.0;
    const int i = int(at);
    return kCurve[i] + (kCurve[i + 1] - kCurve[i]) * (at - i);
}

TEST(View, ViewsAndLooksOfAConfigurationAsModelledAndAsOcioconvertMakesThem) {
    if (!tvx::tool::ViewTransform::haveOpenColorIo()) GTEST_SKIP() << "this build has no OpenColorIO";
    TempDir dir;
    ASSERT_TRUE(testsupport::writeFile(dir.file("config.ocio"), std::string(kConfig)));
    ASSERT_TRUE(testsupport::writeFile(dir.file("curve.spi1d"), std::string(kCurveFile)));
    const int width = 64, height = 48;
    const std::vector<float> rgba = scene(width, height);
    ASSERT_TRUE(writeScene(dir.file("pass.exr"), rgba, width, height));
    const std::string config = dir.file("config.ocio");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<double(double)> model;
        const char* display;  // for ocioconvert; null: not compared with it (a look)
        const char* view;
    };
    const Case cases[] = {
        {"power",
         {"-view=power"},
         [](double v) { return std::pow(std::max(v, 0.0), 0.45); },
         "screen",
         "power"},
        {"curve", {"-view=curve", "-display=screen"}, curve, "screen", "curve"},
        {"half on the other display",
         {"-view=half", "-display=dim"},
         [](double v) { return 0.5 * v; },
         "dim",
         "half"},
        {"power with a look",
         {"-view=power", "-look=bright"},
         [](double v) { return std::pow(std::max(2.0 * v, 0.0), 0.45); },
         nullptr,
         nullptr},
        {"the configuration by -ocio",
         {"-view=power", "-ocio=" + config},
         [](double v) { return std::pow(std::max(v, 0.0), 0.45); },
         nullptr,
         nullptr},
    };
    const std::string ocioconvert = testsupport::findProgram("ocioconvert");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-filespec=pass.exr", "-outfile=avg.png"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const bool byVariable = c.options.back().rfind("-ocio=", 0) != 0;
        const ProcessResult r = run(args, dir.path(), byVariable ? config : "");
        ASSERT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ("", r.err);
        const std::vector<uint16_t> got = colourSamples(dir.file("avg.png"));
        // OpenColorIO's default optimisation computes powers to within a few parts in 10^5: a
        // sample may fall on the other side of a level.
        const Agreement a = compare(got, modelled(rgba, c.model, false), width, 1);
        EXPECT_EQ("", a.first);
        EXPECT_LT(a.mean, 0.02);
        if (!c.display || ocioconvert.empty()) continue;
        // OpenColorIO's own tool from the same picture to floats, made samples as the tool makes them.
        setOcioVariable(config);
        const ProcessResult o = testsupport::runProcess(
            ocioconvert, {"--view", "pass.exr", "lin", "ocio.exr", c.display, c.view}, dir.path());
        setOcioVariable("");
        ASSERT_EQ(0, o.status) << o.out << o.err;
        float* converted = nullptr;
        ImageInfo info{};
        int reason = 0;
        ASSERT_EQ(0, readExrFloat(dir.file("ocio.exr").c_str(), &converted, &info, &reason));
        std::vector<float> floats(converted, converted + size_t(width) * size_t(height) * 4);
        std::free(converted);
        EXPECT_EQ("", compare(got,
                              modelled(
                                  floats, [](double v) { return v; }, false),
                              width, 0)
                          .first);
    }
}

TEST(View, RefusalsAndWarnings) {
    TempDir dir;
    const std::vector<float> rgba = scene(4, 4);
    ASSERT_TRUE(writeScene(dir.file("pass.exr"), rgba, 4, 4));
    const bool ocio = tvx::tool::ViewTransform::haveOpenColorIo();
    if (ocio) {
        ASSERT_TRUE(testsupport::writeFile(dir.file("config.ocio"), std::string(kConfig)));
        ASSERT_TRUE(testsupport::writeFile(dir.file("curve.spi1d"), std::string(kCurveFile)));
    }
    const std::string config = dir.file("config.ocio");
    enum class Build { Any, WithOcio, WithoutOcio };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool withConfig;
        int status;
        std::string err;  // what standard error says, or (ending in "...") begins with
        Build build;
    };
    const std::vector<Case> cases = {
        {"an unknown view",
         {"-view=pwr"},
         true,
         254,
         config + " has no view pwr on display screen; its views there are power, curve\n",
         Build::WithOcio},
        {"an unknown display",
         {"-view=power", "-display=tv"},
         true,
         254,
         config + " has no display tv; its displays are screen, dim\n",
         Build::WithOcio},
        {"an unknown look",
         {"-view=power", "-look=bright, dark"},
         true,
         254,
         config + " has no look dark; its looks are bright\n",
         Build::WithOcio},
        {"a view from no configuration",
         {"-view=power"},
         false,
         254,
         "-view=power needs an OpenColorIO configuration: set OCIO to its config.ocio or give -ocio=FILE "
         "(without one, -view=sRGB is the sRGB curve)\n",
         Build::WithOcio},
        {"a configuration that is not there",
         {"-view=power", "-ocio=missing.ocio"},
         false,
         254,
         "missing.ocio: ...",
         Build::WithOcio},
        {"a view in a build without OpenColorIO",
         {"-view=power"},
         true,
         254,
         "this build of tarvolux has no OpenColorIO: -view=sRGB (the sRGB curve) is its one view\n",
         Build::WithoutOcio},
        {"a gamma beside a view",
         {"-view=sRGB", "-gamma=2.2"},
         false,
         0,
         "Warning: -gamma=2.2 is not applied: the view -view=sRGB makes the picture for its display\n",
         Build::Any},
        {"a display without a view",
         {"-display=screen"},
         false,
         0,
         "Warning: -display and -look choose the display and looks of a -view; without one they do nothing\n",
         Build::Any},
    };
    for (const Case& c : cases) {
        if ((c.build == Build::WithOcio && !ocio) || (c.build == Build::WithoutOcio && ocio)) continue;
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-filespec=pass.exr", "-outfile=avg.png"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = run(args, dir.path(), c.withConfig ? config : "");
        EXPECT_EQ(c.status, r.status);
        if (c.err.size() > 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0)
            EXPECT_EQ(0u, r.err.find(c.err.substr(0, c.err.size() - 3))) << r.err;
        else
            EXPECT_EQ(c.err, r.err);
        if (c.status != 0) {
            EXPECT_EQ("Error in the view options.\n", r.out);
            EXPECT_FALSE(testsupport::fileExists(dir.file("avg.png"))) << "nothing is written";
        }
        std::remove(dir.file("avg.png").c_str());
    }
    // A float output keeps the scene-linear average: the same file as without the view.
    ASSERT_EQ(0, run({"-filespec=pass.exr", "-outfile=plain.exr"}, dir.path()).status);
    const ProcessResult r = run({"-filespec=pass.exr", "-outfile=view.exr", "-view=sRGB"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Warning: -view is for 8- and 16-bit outputs; view.exr keeps the scene-linear average\n",
              r.err);
    EXPECT_TRUE(testsupport::readFile(dir.file("plain.exr")) == testsupport::readFile(dir.file("view.exr")));
}

// Blender's own PNG of a pass through its view (Image.save_render, dithering 0) against the
// tool's average of that one pass through the same view of Blender's configuration: Blender rounds
// to the nearest level where the tool truncates, so they differ by up to a level.
TEST(View, BlendersViewsAsBlenderSavesThem) {
    if (!tvx::tool::ViewTransform::haveOpenColorIo()) GTEST_SKIP() << "this build has no OpenColorIO";
    const std::string blender = testsupport::findProgram("blender");
    if (blender.empty() || !testsupport::fileExists(kBlenderConfig))
        GTEST_SKIP() << "Blender is not installed";
    TempDir dir;
    const int width = 96, height = 64;
    std::vector<float> rgba = scene(width, height);
    rgba[0] = 0.0f;  // Blender's views and the tool's conversion take a negative value each its own way
    ASSERT_TRUE(writeScene(dir.file("pass.exr"), rgba, width, height));
    ASSERT_TRUE(testsupport::writeFile(dir.file("save.py"), std::string(R"(import bpy, sys
source, view, out = sys.argv[sys.argv.index("--") + 1:]
scene = bpy.context.scene
scene.display_settings.display_device = "sRGB"
scene.view_settings.view_transform = view
scene.view_settings.look = "None"
scene.view_settings.exposure = 0.0
scene.view_settings.gamma = 1.0
scene.render.dither_intensity = 0.0
scene.render.image_settings.file_format = "PNG"
scene.render.image_settings.color_mode = "RGB"
scene.render.image_settings.color_depth = "8"
bpy.data.images.load(source).save_render(out, scene=scene)
)")));
    for (const char* view : {"Filmic", "Standard"}) {
        SCOPED_TRACE(view);
        const std::string theirs = std::string("blender-") + view + ".png";
        // Blender takes relative names from the folder it was started in, whatever the current one.
        const ProcessResult b =
            testsupport::runProcess(blender,
                                    {"-b", "--factory-startup", "--python-exit-code", "1", "--python",
                                     dir.file("save.py"), "--", dir.file("pass.exr"), view, dir.file(theirs)},
                                    dir.path());
        ASSERT_EQ(0, b.status) << b.out << b.err;
        const ProcessResult r = run({"-filespec=pass.exr", "-outfile=ours.png", std::string("-view=") + view},
                                    dir.path(), kBlenderConfig);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        const Agreement a =
            compare(colourSamples(dir.file("ours.png")), colourSamples(dir.file(theirs)), width, 2);
        EXPECT_EQ("", a.first);
        EXPECT_LE(a.mean, 1.0);
        std::printf("%s: %.3f levels from Blender's on average, %d at most\n", view, a.mean, a.most);
    }
}

}  // namespace
