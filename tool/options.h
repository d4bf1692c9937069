// The tool's options: the usage text, and the command-line tail read once into a BlendOptions.
#pragma once

#include <string>

#include "tool/option_list.h"

namespace tvx::tool {

// The most threads -threads gives; by default the tool takes the hardware threads up to this.
constexpr int kMaxThreads = 16;

// What the command line asks for.
struct BlendOptions {
    std::string filespec;  // the input files: a path whose last part may hold wildcards
    std::string filelist;  // or a file that names them, one a line ("-": standard input)
    std::string outfile;
    float gamma = 1.0f;
    float brightness = 1.0f;
    bool swapRedBlue = false;  // -BGR, whatever its value
    int threads = 0;           // 1 loads one image at a time and does all on one thread; 0: not given
    double reject = 0.0;       // -reject: K, fireflies capped at this many deviations (in t); 0: off
    bool weighted = false;     // -weighted, whatever its value: inputs count as often as they record
    std::string layer;         // the layer of inputs with layers (OpenEXR); empty: their own rule
    int depth = 8;             // bits a sample of an output with a choice (PNG, TIFF): 8 or 16
    bool quiet = false;        // -quiet, whatever its value: no line for an input that goes in
    // The view of the 8- or 16-bit output (tool/view.h), its display and looks, and the
    // OpenColorIO configuration named with -ocio; empty when not given.
    std::string view;
    std::string display;
    std::string look;
    std::string ocio;
};

// The short text a run without arguments prints.
void printUsage();
// Every option with its values and default, for a help request.
void printHelp();
// The version and the libraries the tool is built with.
void printVersion();
// The words people try for help: -h, --help, -help, /?.
bool isHelpRequest(const char* word);
bool isVersionRequest(const char* word);
// Parses the command-line tail into *options; false when it is malformed, and then *fault, when
// given, says where and why. The run goes on with what was read, but standard error gets a
// warning for an option name that is not known, for a value read in part or not at all, and for
// one that makes no sense. Both -filespec and -filelist is malformed (ParseFault::Kind::TwoInputs).
bool readOptions(const char* tail, BlendOptions* options, ParseFault* fault = nullptr);
// The line that follows "Error parsing command line.": the word refused and why, such as
// "-BGR needs a value: -BGR=1". A word that is no option is named as the shell passed it.
std::string refusalHint(const ParseFault& fault, int argc, const char* const* argv);
// -threads when not given: the hardware threads, at most kMaxThreads (2 when that cannot be told).
int defaultThreads();
// The first word of argv that is neither an option nor the value after a bare option name, or
// null: usually a file name from a wildcard the shell expanded because it was not quoted.
const char* strayWord(int argc, const char* const* argv);

}  // namespace tvx::tool
