/*
 * Prints the tool's texts and turns the command-line tail into a BlendOptions. readOptions lets
 * OptionList split the tail, refuses what is malformed, then looks up each option by name and
 * passes values that need checking to the scan helpers, which warn and fall back rather than fail.
 * A refusal travels as a ParseFault, which refusalHint turns into a line for the user, with
 * strayWord going back to argv for the exact word. Nothing is kept between calls: results live in
 * the caller's BlendOptions and ParseFault.
 */
#include "tool/options.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "formats/libraries.h"
#include "tool/console.h"
#include "tool/firefly_resolve.h"
#include "tool/option_list.h"
#include "tool/view.h"

namespace tvx::tool {

// The text is itself the printf format, so a percent sign added to it would have to be doubled.
void printUsage() {
    std::printf(
        "Blends all images matching a given filespec into a single image.\n"
        "tarvolux " TARVOLUX_VERSION
        ": averages renders and exposure series into one displayable image.\n"
        "\n"
        "Usage:\n"
        "  tarvolux <option> <option> ...\n"
        "\n"
        "Options:\n"
        "  -filespec=\"<filespec>\" The filespec of the input files.\n"
        "  -outfile=\"<outfile>\" The output image file.\n"
        "  -gamma=<gamma> Correct the output image for this gamma (e.g. 2.2)\n"
        "  -brightness=<brightness> Adjust the brightness of the output image\n"
        "  -BGR Swap the red and blue components of the output image.\n"
        "\n"
        "Examples:\n"
        "  tarvolux -filespec=\"*.hdr\" -outfile=\"out.png\" -gamma=1.8 -brightness=0.5\n"
        "\n");
}

// Written with fputs, so the text is no format string. Its limits and defaults are typed out by
// hand, such as the 16 of kMaxThreads, and have to be changed together with the constants and the
// BlendOptions initialisers.
void printHelp() {
    std::fputs("tarvolux " TARVOLUX_VERSION
               ": averages renders and exposure series into one displayable image.\n"
               "\n"
               "Usage:\n"
               "  tarvolux -filespec=\"<files>\" -outfile=<output> [<option> ...]\n"
               "  tarvolux -filelist=<list> -outfile=<output> [<option> ...]\n"
               "  tarvolux --help | --version\n"
               "\n"
               "Every option takes a value: -name=value, -name value or --name=value. Names ignore\n"
               "case; of an option given twice the first counts. Quote wildcards and values with blanks.\n"
               "\n"
               "Inputs, one of:\n"
               "  -filespec=\"<files>\"   a path whose last part may hold the wildcards *, ? and [...];\n"
               "                        the matches are read in byte order of their names\n"
               "  -filelist=<list>      a file naming the inputs, one path a line, read in that order\n"
               "                        (paths relative to the current folder); - reads standard input\n"
               "Output:\n"
               "  -outfile=<output>     the output image; its ending chooses the format: .png, .bmp,\n"
               "                        .tga, .jpg, .tif (8 bits a sample), .hdr, .exr (the average itself)\n"
               "  -gamma=<gamma>        colour channels raised to 1/gamma, 2.2 for most screens; default 1\n"
               "  -brightness=<factor>  colour channels multiplied by factor; default 1\n"
               "  -depth=<8|16>         bits a sample of a PNG or TIFF output; default 8\n"
               "  -BGR=1                red and blue exchanged (any value switches it on); default off\n"
               "  -view=<name>          show the average through a view of an OpenColorIO configuration\n"
               "                        (the file OCIO names) in place of -gamma; sRGB without one: the\n"
               "                        sRGB curve; default none\n"
               "  -display=<name>       the view's display; default: the configuration's default\n"
               "  -look=<looks>         looks applied in place of the view's own; default none\n"
               "  -ocio=<config.ocio>   the configuration, in place of the one OCIO names\n"
               "Averaging:\n"
               "  -layer=<name>         the layer read from inputs that hold several (OpenEXR); default:\n"
               "                        the unprefixed channels, else the one Combined layer\n"
               "  -reject=<K|on>        cap samples far brighter than the others at their pixel (K\n"
               "                        deviations, read for how many others) and spread the light above\n"
               "                        the cap over the pixels around; on: K = 5; default: no cap\n"
               "  -weighted=1           an input that records how many images it averages counts that\n"
               "                        many times; averages made with a gamma or brightness are refused\n"
               "                        (any value switches it on); default: each counts once\n"
               "Running:\n"
               "  -threads=<n>          threads, 1 to 16; default: the hardware threads, at most 16\n"
               "  -quiet=1              no line for each input averaged (any value switches it on);\n"
               "                        warnings and errors as always; default off\n"
               "\n"
               "Examples:\n"
               "  tarvolux -filespec=\"renders/*.hdr\" -outfile=avg.png -gamma=2.2\n"
               "  tarvolux -filespec=\"renders/*.exr\" -outfile=avg.exr -reject=on\n"
               "  ls renders/*.exr | head -n 8 | tarvolux -filelist=- -outfile=partial/1.exr -quiet=1\n"
               "  tarvolux -filespec=\"partial/*.exr\" -outfile=avg.png -gamma=2.2 -weighted=1\n"
               "\n"
               "Exit status: 0 written; 1 nothing written (no input loaded, or the output refused or\n"
               "not written); 254 command line refused; 255 no inputs found.\n",
               stdout);
}

void printVersion() {
    std::string libraries = libraryVersions();
    // A null version adds nothing, and the line then names only what libraryVersions gave.
    if (const char* ocio = ViewTransform::openColorIoVersion())
        libraries += std::string(", OpenColorIO ") + ocio;
    std::printf("tarvolux %s\nBuilt with %s.\n", TARVOLUX_VERSION, libraries.c_str());
}

bool isHelpRequest(const char* word) {
    // Compared exactly, case included, unlike option names, which OptionList::find matches
    // ignoring case.
    return std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0 ||
           std::strcmp(word, "-help") == 0 || std::strcmp(word, "/?") == 0;
}

bool isVersionRequest(const char* word) {
    return std::strcmp(word, "--version") == 0;
}

namespace {

// Used only to tell unknown names; the lookups in readOptions are separate. A new option needs an
// entry here as well as a lookup there, or it would be read and still be reported as ignored. The
// list in the warning's text is a third place to extend.
const char* const kOptionNames[] = {"filespec", "filelist", "outfile",  "gamma", "brightness", "bgr",
                                    "threads",  "reject",   "weighted", "layer", "depth",      "quiet",
                                    "view",     "display",  "look",     "ocio"};

// Warnings about the options go to standard error; the run goes on with what was read.
void warn(const std::string& text) {
    printErrorLine("Warning: " + text);
}

// Rebuilt from the parsed entry, not copied from the command line: "--gamma=\"abc\"" is shown as
// "-gamma=abc", and a name longer than 31 characters appears cut.
std::string written(const OptionEntry& e) {
    return std::string("-") + e.name + "=" + e.value;
}

// %g gives at most six significant digits, which hides the float's rounding: 2.2f widened to
// double is about 2.20000005 and still prints as "2.2".
std::string shortest(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Scans a -gamma or -brightness value with "%f" into *value, which keeps its value when the text
// does not begin with a number. Warns when the number is not read whole or not at all; true
// when a number was read.
bool scanFloat(const OptionEntry& e, const char* what, float* value) {
    float v = 0.0f;
    int used = 0;
    // %n stores how many characters were read and does not count in sscanf's result, so 1 means
    // the number was found. An empty value gives EOF and is refused here too.
    if (std::sscanf(e.value, "%f%n", &v, &used) != 1) {
        warn(written(e) + " is not a number; " + what + " stays " + shortest(*value));
        return false;
    }
    *value = v;
    // For "2.2x" used is 3 and value[3] is 'x', so 2.2 is kept with a warning. A trailing blank
    // inside quotes warns as well.
    if (e.value[used] != '\0') warn(written(e) + " is read as " + shortest(v));
    return true;
}

// Anything but a positive count keeps the default (0).
int scanThreads(const OptionEntry& e) {
    int threads = 0, used = 0;
    // Zero and negative counts are refused together with text that is no number; "2.5" passes as
    // 2, with the warning below for the rest.
    if (std::sscanf(e.value, "%d%n", &threads, &used) != 1 || threads < 1) {
        warn(written(e) + " is not a positive count; the default is used");
        return 0;
    }
    if (e.value[used] != '\0') warn(written(e) + " is read as " + std::to_string(threads));
    if (threads > kMaxThreads)
        warn(written(e) + ": at most " + std::to_string(kMaxThreads) + " threads are used");
    // A count above the limit is lowered, not refused: 40 gives a warning and 16 threads.
    return threads > kMaxThreads ? kMaxThreads : threads;
}

// -reject: a number of standard deviations above 0, or the default for an empty value or "on".
// Anything else leaves every sample in.
double scanReject(const OptionEntry& e) {
    // This has to come before the scan, which would find no number in an empty value or in "on"
    // and turn the option off.
    if (e.value[0] == '\0' || strcasecmp(e.value, "on") == 0) return kDefaultReject;
    double k = 0.0;
    int used = 0;
    // sscanf also accepts "nan" and "inf". Written as !(k > 0.0), the test catches NaN, for which
    // every comparison is false; infinity is above 0 and needs its own check.
    if (std::sscanf(e.value, "%lf%n", &k, &used) != 1 || !(k > 0.0) || std::isinf(k)) {
        warn(written(e) + " is not a number of standard deviations above 0; no sample is left out (-reject=" +
             shortest(kDefaultReject) + " is the usual)");
        return 0.0;
    }
    if (e.value[used] != '\0') warn(written(e) + " is read as " + shortest(k));
    return k;
}

// Like -BGR, any value switches the option on; one that reads as "off" is most likely meant so,
// and gets a warning. Always true.
bool switchesOn(const OptionEntry& e, const char* what, const char* instead) {
    const char* v = e.value;
    // Only these four spellings, in any case, draw the warning; an empty value switches the option
    // on silently.
    if (strcasecmp(v, "0") == 0 || strcasecmp(v, "off") == 0 || strcasecmp(v, "no") == 0 ||
        strcasecmp(v, "false") == 0)
        warn(written(e) + " switches " + what + " on, as any value does; " + instead);
    return true;
}

// 8 or 16; anything else keeps 8.
int scanDepth(const OptionEntry& e) {
    // The whole text is compared, so atoi sees only "8" or "16"; "16bit" and "08" both keep 8 with
    // a warning.
    if (std::strcmp(e.value, "8") == 0 || std::strcmp(e.value, "16") == 0) return std::atoi(e.value);
    warn(written(e) + " is not 8 or 16; 8 bits a sample are written");
    return 8;
}

}  // namespace

// *options is first written after both refusals below, so when false is returned it still holds
// what the caller put there. The strings are copied out of the list, whose array is freed on
// return.
bool readOptions(const char* tail, BlendOptions* options, ParseFault* fault) {
    OptionList list;
    if (list.parse(tail, fault) != 0) return false;
    // Being present is what counts, not the value: an empty -filelist beside a -filespec is
    // refused as well.
    if (list.find("filespec", -1) >= 0 && list.find("filelist", -1) >= 0) {
        if (fault) *fault = ParseFault{ParseFault::Kind::TwoInputs, "-filelist", 0};
        return false;
    }
    const OptionEntry* entries = list.getEntries();
    for (int k = 0; k < list.getCount(); ++k) {
        const char* name = entries[k].name;
        const bool known = std::any_of(std::begin(kOptionNames), std::end(kOptionNames),
                                       [&](const char* n) { return strcasecmp(n, name) == 0; });
        // find gives the first entry of the name, so an unknown option repeated, as in "-foo=1
        // -FOO=2", is reported only at its first place.
        if (!known && list.find(name, -1) == k)
            warn(std::string("-") + name +
                 " is not an option (ignored); the options are -filespec, -filelist, -outfile, -gamma, "
                 "-brightness, -BGR, -threads, -reject, -weighted, -layer, -depth, -quiet, -view, -display, "
                 "-look and -ocio");
    }
    // The first entry of a name counts.
    int i;
    // An input or output option that is missing is no fault here: its string keeps the caller's
    // value and the function still returns true.
    if ((i = list.find("filespec", -1)) >= 0) options->filespec = entries[i].value;
    if ((i = list.find("filelist", -1)) >= 0) options->filelist = entries[i].value;
    if ((i = list.find("outfile", -1)) >= 0) options->outfile = entries[i].value;
    // When no number was read, scanFloat has already warned and the value is the one from before,
    // so the range check is skipped.
    if ((i = list.find("gamma", -1)) >= 0 && scanFloat(entries[i], "gamma", &options->gamma)) {
        const float g = options->gamma;
        // The value is only warned about and stays in options->gamma. The negated comparison also
        // catches NaN.
        if (!(g > 0.0f) || std::isinf(g))
            warn(written(entries[i]) + " makes no sense: gamma is a positive number, 2.2 for most screens");
    }
    if ((i = list.find("brightness", -1)) >= 0 && scanFloat(entries[i], "brightness", &options->brightness)) {
        const float b = options->brightness;
        // Unlike gamma, 0 is accepted without a warning.
        if (!(b >= 0.0f) || std::isinf(b))
            warn(written(entries[i]) + " makes no sense: brightness is a factor of 0 or more");
    }
    // The value is not looked at, so "-BGR=0" exchanges the channels without the warning that
    // -weighted and -quiet give.
    if (list.find("bgr", -1) >= 0) options->swapRedBlue = true;
    if ((i = list.find("threads", -1)) >= 0) options->threads = scanThreads(entries[i]);
    if ((i = list.find("reject", -1)) >= 0) options->reject = scanReject(entries[i]);
    if ((i = list.find("weighted", -1)) >= 0)
        options->weighted =
            switchesOn(entries[i], "weighting", "leave the option out to count every input once");
    if ((i = list.find("quiet", -1)) >= 0)
        options->quiet = switchesOn(entries[i], "quiet", "leave the option out for a line about every input");
    if ((i = list.find("layer", -1)) >= 0) {
        options->layer = entries[i].value;
        // Only an empty value warns. The empty string is also what BlendOptions starts with, so
        // the result is the same as without the option.
        if (options->layer.empty()) warn("-layer= names no layer; each input's own rule chooses one");
    }
    if ((i = list.find("depth", -1)) >= 0) options->depth = scanDepth(entries[i]);
    if ((i = list.find("view", -1)) >= 0) options->view = entries[i].value;
    if ((i = list.find("display", -1)) >= 0) options->display = entries[i].value;
    if ((i = list.find("look", -1)) >= 0) options->look = entries[i].value;
    if ((i = list.find("ocio", -1)) >= 0) options->ocio = entries[i].value;
    // Checked after all the lookups, so the order of the options on the command line does not
    // matter. It looks at values, not presence: an empty -view counts as none.
    if (options->view.empty() && (!options->display.empty() || !options->look.empty()))
        warn("-display and -look choose the display and looks of a -view; without one they do nothing");
    return true;
}

namespace {

// A value to show with an option that was given none.
const char* exampleValue(const std::string& option) {
    // The word comes as it was typed, so "--gamma" is cut to "gamma" for the lookup. A word of
    // dashes alone gives an empty name, which matches no example.
    const size_t dashes = option.find_first_not_of('-');
    const std::string name = dashes == std::string::npos ? "" : option.substr(dashes);
    static const char* const kExamples[][2] = {{"filespec", "\"renders/*.hdr\""},
                                               {"outfile", "avg.png"},
                                               {"gamma", "2.2"},
                                               {"brightness", "0.5"},
                                               {"bgr", "1"},
                                               {"threads", "4"},
                                               {"reject", "on"},
                                               {"weighted", "1"},
                                               {"quiet", "1"},
                                               {"filelist", "passes.txt"}};
    for (const auto& example : kExamples)
        if (strcasecmp(name.c_str(), example[0]) == 0) return example[1];
    // Reached for options without an example in the table, such as -depth or -view, and for
    // unknown names.
    return "<value>";
}

}  // namespace

std::string refusalHint(const ParseFault& fault, int argc, const char* const* argv) {
    using Kind = ParseFault::Kind;
    switch (fault.kind) {
        case Kind::NotAnOption: {
            // fault.word ends at the first blank, while the argv word is whole: a file "my
            // render.hdr" would otherwise be named as "my". The parsed word serves when strayWord
            // finds none.
            const char* stray = strayWord(argc, argv);
            return std::string(stray ? stray : fault.word.c_str()) +
                   " is not an option: if the shell expanded a wildcard, quote it: -filespec=\"renders/*.hdr\"";
        }
        case Kind::NoValue:
            // To parse, a help or version word at the end of the text is an option without a
            // value, so it arrives as NoValue. Suggesting "--help=<value>" would mislead.
            if (isHelpRequest(fault.word.c_str()) || isVersionRequest(fault.word.c_str()))
                return fault.word + " stands alone: tarvolux " + fault.word;
            // The word is repeated with its own dashes: "--gamma" gives "--gamma needs a value:
            // --gamma=2.2".
            return fault.word + " needs a value: " + fault.word + "=" + exampleValue(fault.word);
        case Kind::TwoInputs:
            return "-filespec and -filelist both name the inputs: give one, a wildcard or a file that lists them";
        case Kind::UnclosedQuote:
            return fault.word + ": the quote before the value is never closed";
        case Kind::ValueTooLong:
            // The 255 is the size of OptionEntry::value less its terminating zero, and has to
            // change with that array.
            return fault.word + ": the value has " + std::to_string(fault.valueLength) +
                   " characters; the limit is 255";
        case Kind::NoMemory:
            return "not enough memory to read the command line";
        case Kind::None:
            break;
    }
    return "";
}

int defaultThreads() {
    // The standard lets hardware_concurrency return 0 when the number cannot be found.
    const unsigned hardware = std::thread::hardware_concurrency();
    if (hardware == 0) return 2;  // not known
    // The comparison is made unsigned, before the conversion to int: 8 hardware threads give 8,
    // and 32 give 16.
    return hardware > unsigned(kMaxThreads) ? kMaxThreads : int(hardware);
}

const char* strayWord(int argc, const char* const* argv) {
    // Starts at 1 to pass over the program's name.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        // The first word has no option before it, so the empty string makes the test below fail
        // and the word counts as stray.
        const char* before = i > 1 ? argv[i - 1] : "";
        const char* equals = std::strchr(before, '=');
        // An option still waiting for its value has no "=" or ends in its first one. In "-gamma
        // 2.2" and "-outfile= avg.png" the second word is therefore a value, while in
        // "-filespec=a.hdr b.hdr" the "=" is followed by 'a' and b.hdr is stray. In "-filespec
        // a.hdr b.hdr" a.hdr is the value, and b.hdr is stray because the word before it has no
        // dash.
        if (before[0] == '-' && (!equals || equals[1] == '\0')) continue;
        return argv[i];
    }
    return nullptr;
}

}  // namespace tvx::tool
