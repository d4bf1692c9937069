#include "tool/blend.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/formats.h"
#include "formats/exr.h"
#include "tool/console.h"
#include "tool/inputs.h"
#include "tool/options.h"
#include "tool/output.h"
#include "tool/platform.h"
#include "tool/run.h"
#include "tool/sum.h"
#include "tool/view.h"

namespace tvx::tool {

namespace {

// What the run keeps from start to end: the options read and the sum. One record a process,
// touched by runBlend alone; every function below it is handed what it needs.
struct BlendState {
    BlendOptions options;
    std::optional<Sum> sum;  // made once the options say how to add
};
BlendState blendState;

// The view of -view, from the configuration -ocio or else the OCIO variable (ocioVariable, null
// when not set) names, made before any input is read; null when it cannot be had, which is said.
std::unique_ptr<ViewTransform> makeView(const BlendOptions& options, const char* ocioVariable) {
    ViewRequest request{options.view, options.display, options.look, options.ocio};
    if (request.config.empty() && ocioVariable) request.config = ocioVariable;
    std::string problem;
    std::unique_ptr<ViewTransform> view = ViewTransform::make(request, &problem);
    if (!view) {
        std::printf("Error in the view options.\n");
        printErrorLine(problem);
        return nullptr;
    }
    if (!ViewTransform::haveOpenColorIo() && !request.config.empty())
        printErrorLine(
            "Warning: this build has no OpenColorIO; -view=sRGB is the sRGB curve, not a view of " +
            request.config);
    if (options.gamma != 1.0f) {
        char gamma[32];
        std::snprintf(gamma, sizeof gamma, "%g", double(options.gamma));
        printErrorLine(std::string("Warning: -gamma=") + gamma + " is not applied: the view -view=" +
                       options.view + " makes the picture for its display");
    }
    return view;
}

// A layer the first OpenEXR input cannot give fails the run once, before anything is read, instead
// of once for every input. A first input that cannot be opened or read is left to its load.
bool firstExrHasLayer(const std::vector<InputFile>& inputs, const std::string& layer) {
    for (const InputFile& input : inputs) {
        const FormatRow* format = input.isOutput ? nullptr : formatForName(input.path.c_str());
        if (!format || format->id != FormatId::OpenExr) continue;
        if (!isRegularInput(input.path.c_str())) return true;
        std::string why;
        const FilePtr file = openInput(input.path.c_str(), &why);
        if (!file || exrLayerChoosable(file.get(), layer.c_str(), &why)) return true;
        printErrorLine(input.path + ": " + why);
        printErrorLine("No input is averaged: -layer=" + layer + " is no layer of the first OpenEXR input.");
        return false;
    }
    return true;
}

}  // namespace

int runBlend(int argc, const char* const* argv) {
    BlendState& state = blendState;
    state.options = BlendOptions{};
    state.sum.reset();
    if (argc <= 1) {
        printUsage();
        return -2;
    }
    if (argc == 2 && isHelpRequest(argv[1])) {
        printHelp();
        return 0;
    }
    if (argc == 2 && isVersionRequest(argv[1])) {
        printVersion();
        return 0;
    }
    BlendOptions& options = state.options;
    ParseFault fault;
    if (!readOptions(commandLineTail(argc, argv).c_str(), &options, &fault)) {
        std::printf("Error parsing command line.\n");
        if (const std::string hint = refusalHint(fault, argc, argv); !hint.empty()) printErrorLine(hint);
        return -2;
    }
    if (options.threads < 1) options.threads = defaultThreads();
    if (options.filespec.empty() && options.filelist.empty()) {
        std::printf("No input files specified.\n");
        return -2;
    }
    if (options.outfile.empty()) {
        std::printf("No output file specified");
        return -2;
    }

    std::vector<std::string> paths;
    if (!options.filelist.empty()) {
        if (!readInputList(options.filelist.c_str(), &paths)) return -1;
    } else {
        FileMatches matches;
        if (!findInputs(options.filespec.c_str(), &matches)) return -1;
        paths = matchedPaths(matches);
    }
    const FormatRow* format = outputFormat(options.outfile.c_str());
    if (!format) return 1;
    if (options.depth == 16 && !format->writeRgba16) {
        printErrorLine("Warning: -depth=16 is for a PNG or TIFF output; " + options.outfile +
                       " is written as " + (format->writeFloat ? "floats" : "8 bits a sample"));
        options.depth = 8;
    }
    std::unique_ptr<ViewTransform> view;
    if (!options.view.empty() && format->writeFloat)
        // A float file keeps the scene-linear average: what a compositor reads it for.
        printErrorLine("Warning: -view is for 8- and 16-bit outputs; " + options.outfile +
                       " keeps the scene-linear average");
    else if (!options.view.empty() && !(view = makeView(options, std::getenv("OCIO"))))
        return -2;
    // Made now, so that an output that cannot be written fails before any input is read.
    OutputFile output;
    if (!createOutput(options.outfile.c_str(), &output)) return 1;

    const std::vector<InputFile> inputs = listInputs(paths, options.outfile.c_str());
    if (!options.layer.empty() && !firstExrHasLayer(inputs, options.layer)) {
        output.discard();
        return 1;
    }
    Sum& sum =
        state.sum.emplace(SumRule{options.swapRedBlue, options.threads, options.reject, options.weighted});
    Tally tally;
    ReadOptions read;
    if (!options.layer.empty()) read.layer = options.layer.c_str();
    addInputs(inputs, sum, options.threads, &tally, read, options.quiet);
    sum.finish();
    printTally(tally, sum);
    printLeftOut(sum);
    return writeBlendedImage(sum, output, options.outfile.c_str(), *format, options.gamma, options.brightness,
                             options.threads, options.depth, view.get());
}

}  // namespace tvx::tool
