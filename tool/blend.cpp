#include "tool/blend.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tool/console.h"
#include "tool/inputs.h"
#include "tool/options.h"
#include "tool/output.h"
#include "tool/platform.h"
#include "tool/run.h"
#include "tool/sum.h"

namespace tvx::tool {

namespace {

// What the run keeps from start to end: the options read and the sum. One record a process,
// touched by runBlend alone; every function below it is handed what it needs.
struct BlendState {
    BlendOptions options;
    std::optional<Sum> sum;  // made once the options say how to add
};
BlendState blendState;

}  // namespace

int runBlend(int argc, const char* const* argv) {
    BlendState& state = blendState;
    state.options = BlendOptions{};
    state.sum.reset();
    if (argc <= 1 || (argc == 2 && isHelpRequest(argv[1]))) {
        printUsage();
        return -2;
    }
    BlendOptions& options = state.options;
    ParseFault fault;
    if (!readOptions(commandLineTail(argc, argv).c_str(), &options, &fault)) {
        std::printf("Error parsing command line.\n");
        if (const std::string hint = refusalHint(fault, argc, argv); !hint.empty()) printErrorLine(hint);
        return -2;
    }
    if (options.threads < 1) options.threads = defaultThreads();
    if (options.filespec.empty()) {
        std::printf("No input files specified.\n");
        return -2;
    }
    if (options.outfile.empty()) {
        std::printf("No output file specified");
        return -2;
    }

    FileMatches matches;
    if (!findInputs(options.filespec.c_str(), &matches)) return -1;
    const FormatRow* format = outputFormat(options.outfile.c_str());
    if (!format) return 1;
    if (options.depth == 16 && !format->writeRgba16) {
        printErrorLine("Warning: -depth=16 is for a PNG or TIFF output; " + options.outfile +
                       " is written as " + (format->writeFloat ? "floats" : "8 bits a sample"));
        options.depth = 8;
    }
    // Made now, so that an output that cannot be written fails before any input is read.
    OutputFile output;
    if (!createOutput(options.outfile.c_str(), &output)) return 1;

    const std::vector<InputFile> inputs = listInputs(matches, options.outfile.c_str());
    Sum& sum =
        state.sum.emplace(SumRule{options.swapRedBlue, options.threads, options.reject, options.weighted});
    Tally tally;
    ReadOptions read;
    if (!options.layer.empty()) read.layer = options.layer.c_str();
    addInputs(inputs, sum, options.threads, &tally, read);
    sum.finish();
    printTally(tally, sum);
    printLeftOut(sum);
    return writeBlendedImage(sum, output, options.outfile.c_str(), *format, options.gamma, options.brightness,
                             options.threads, options.depth);
}

}  // namespace tvx::tool
