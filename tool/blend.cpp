#include "tool/blend.h"

#include <strings.h>
#include <sys/stat.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/formats.h"
#include "dispatch/save.h"
#include "formats/radiance.h"
#include "image/image.h"
#include "image/pixels.h"
#include "image/util.h"
#include "tool/accumulate.h"
#include "tool/bands.h"
#include "tool/decode_ahead.h"
#include "tool/options.h"
#include "tool/platform.h"

BlendState blendState = {"", "", 1.0f, 1.0f, 0, nullptr, 0, 0, 0, 0};

namespace {

void printError(const char* text) {
    std::fputs(text, stderr);
}

// Standard output is buffered apart from standard error; what was printed there comes first.
void printErrorLine(const std::string& line) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// ---- Usage and options ---------------------------------------------------------------------

void printUsage() {
    std::printf(
        "Blends all images matching a given filespec into a single image.\n"
        "tarvolux 1.0: averages renders and exposure series into one displayable image.\n"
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

namespace {

const char* const kOptionNames[] = {"filespec", "outfile", "gamma", "brightness", "bgr", "threads"};

// Warnings about the options go to standard error; the run goes on with what was read.
void warn(const std::string& text) {
    printErrorLine("Warning: " + text);
}

std::string written(const OptionEntry& e) {
    return std::string("-") + e.name + "=" + e.value;
}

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
    if (std::sscanf(e.value, "%f%n", &v, &used) != 1) {
        warn(written(e) + " is not a number; " + what + " stays " + shortest(*value));
        return false;
    }
    *value = v;
    if (e.value[used] != '\0') warn(written(e) + " is read as " + shortest(v));
    return true;
}

}  // namespace

int readOptions(const char* tail) {
    OptionList options;
    if (options.parse(tail) != 0) return 0;
    const OptionEntry* entries = options.getEntries();
    for (int k = 0; k < options.getCount(); ++k) {
        const char* name = entries[k].name;
        const bool known = std::any_of(std::begin(kOptionNames), std::end(kOptionNames),
                                       [&](const char* n) { return strcasecmp(n, name) == 0; });
        if (!known && options.find(name, -1) == k)
            warn(
                std::string("-") + name +
                " is not an option (ignored); the options are -filespec, -outfile, -gamma, -brightness, -BGR "
                "and -threads");
    }
    int i;
    // Values are at most 255 characters, so the 512-byte buffers always take them whole.
    if ((i = options.find("filespec", -1)) >= 0)
        std::snprintf(blendState.filespec, sizeof blendState.filespec, "%s", entries[i].value);
    if ((i = options.find("outfile", -1)) >= 0)
        std::snprintf(blendState.outfile, sizeof blendState.outfile, "%s", entries[i].value);
    if ((i = options.find("gamma", -1)) >= 0 && scanFloat(entries[i], "gamma", &blendState.gamma)) {
        const float g = blendState.gamma;
        if (!(g > 0.0f) || std::isinf(g))
            warn(written(entries[i]) + " makes no sense: gamma is a positive number, 2.2 for most screens");
    }
    if ((i = options.find("brightness", -1)) >= 0 &&
        scanFloat(entries[i], "brightness", &blendState.brightness)) {
        const float b = blendState.brightness;
        if (!(b >= 0.0f) || std::isinf(b))
            warn(written(entries[i]) + " makes no sense: brightness is a factor of 0 or more");
    }
    if (options.find("bgr", -1) >= 0) blendState.swapRedBlue = 1;
    if ((i = options.find("threads", -1)) >= 0) {
        int threads = 0, used = 0;
        // Anything but a positive count keeps the default.
        if (std::sscanf(entries[i].value, "%d%n", &threads, &used) == 1 && threads >= 1) {
            if (entries[i].value[used] != '\0')
                warn(written(entries[i]) + " is read as " + std::to_string(threads));
            if (threads > kMaxThreads)
                warn(written(entries[i]) + ": at most " + std::to_string(kMaxThreads) + " threads are used");
            blendState.threads = threads > kMaxThreads ? kMaxThreads : threads;
        } else {
            warn(written(entries[i]) + " is not a positive count; the default is used");
        }
    }
    return 1;
}

namespace {

// -threads when not given: the hardware threads, within the limit the option has.
int defaultThreads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    if (hardware == 0) return 2;  // not known
    return hardware > unsigned(kMaxThreads) ? kMaxThreads : int(hardware);
}

// The words people try for help.
bool isHelpRequest(const char* word) {
    return std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0 ||
           std::strcmp(word, "-help") == 0 || std::strcmp(word, "/?") == 0;
}

// The first word that is neither an option nor the value after a bare option name, or null:
// usually a file name from a wildcard the shell expanded because it was not quoted.
const char* strayWord(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        const char* before = i > 1 ? argv[i - 1] : "";
        const char* equals = std::strchr(before, '=');
        if (before[0] == '-' && (!equals || equals[1] == '\0')) continue;
        return argv[i];
    }
    return nullptr;
}

// ---- The inputs and the output name ------------------------------------------------------

// A file whatever the name it is reached by (a link, "./" or another spelling of the path).
struct FileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

bool identifyFile(const char* path, FileId* id) {
#if defined(_WIN32)
    // The C runtime's st_ino is always 0 on Windows; the volume serial number and file index
    // tell files apart there.
    const HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL known = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!known) return false;
    *id = FileId{info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
#else
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *id = FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
#endif
    return true;
}

// The matches of the filespec; those that are the existing output file itself are marked.
std::vector<InputFile> listInputs(const FileMatches& matches, const char* outfile) {
    FileId output;
    const bool outputExists = identifyFile(outfile, &output);
    std::vector<InputFile> list;
    list.reserve(matches.names.size());
    for (const auto& name : matches.names) {
        InputFile input{matches.directory + name, false};
        FileId id;
        input.isOutput = outputExists && identifyFile(input.path.c_str(), &id) && id == output;
        list.push_back(std::move(input));
    }
    return list;
}

#if defined(_WIN32)
constexpr const char* kPathSeparators = "/\\";
#else
constexpr const char* kPathSeparators = "/";
#endif

// The output name is judged before any input is read, so that a long run does not end in
// "Error writing output file." for a name that could never be written.
bool outputNameUsable(const char* outfile) {
    const char* const kExtensions[] = {".PNG", ".BMP", ".TGA", ".JPG", ".HDR"};
    const bool known = std::any_of(std::begin(kExtensions), std::end(kExtensions),
                                   [&](const char* e) { return matchesExtension(outfile, e); });
    std::string problem;
    if (!known) {
        const size_t length = std::strlen(outfile);
        const bool jpeg = length >= 5 && strcasecmp(outfile + length - 5, ".jpeg") == 0;
        problem = std::string(outfile) + ": the output name must end in .png, .bmp, .tga, .jpg or .hdr" +
                  (jpeg ? " (.jpeg is not recognised; use .jpg)" : "");
    } else if (const size_t slash = std::string_view(outfile).find_last_of(kPathSeparators);
               slash != std::string_view::npos) {
        const std::string folder(outfile, slash + 1);
        // Without its last separator, which Windows' stat refuses; the root and a drive keep it.
        std::string probe(outfile, slash);
        if (probe.empty() || probe.back() == ':') probe = folder;
        struct stat st;
        if (stat(probe.c_str(), &st) != 0)
            problem = std::string(outfile) + ": cannot write into " + folder + ": " + std::strerror(errno);
        else if (!S_ISDIR(st.st_mode))
            problem = std::string(outfile) + ": cannot write into " + folder + ": " + std::strerror(ENOTDIR);
    }
    if (problem.empty()) return true;
    std::printf("Error writing output file.\n");
    printErrorLine(problem);
    return false;
}

// ---- The sum -------------------------------------------------------------------------------

// The sum for images of width x height, all zero; false when it cannot be allocated.
bool allocateSum(int width, int height) {
    size_t bytes = 0;
    if (!tvx::imageBytes(width, height, 16, &bytes)) return false;
    auto* sum = static_cast<float*>(tvx::mallocPixels(bytes));
    if (!sum) return false;
    std::memset(sum, 0, bytes);
    blendState.sumBuffer = sum;
    blendState.width = width;
    blendState.height = height;
    return true;
}

// Adds images of the sum's size to it in one pass and counts them. Pixels are independent, so
// each thread adds its own band of rows; each float still takes the images in the given order.
void accumulateImages(const tvx::CompactImage* images, int count) {
    if (count == 0) return;
    inBands(size_t(blendState.height), size_t(blendState.width), blendState.threads,
            [&](size_t begin, size_t end) {
                addImagesToSum(blendState.sumBuffer, blendState.width, images, count,
                               blendState.swapRedBlue != 0, int32_t(begin), int32_t(end));
            });
    blendState.imageCount += count;
}

}  // namespace

void accumulateImage(const float* pixels, int width, int height) {
    // Only an image of the sum's size fits in it; the driver never offers another.
    if (!pixels || width <= 0 || height <= 0) return;
    if (!blendState.sumBuffer && !allocateSum(width, height)) return;
    if (width != blendState.width || height != blendState.height) return;
    const tvx::CompactImage image{tvx::CompactLayout::Float, width, height, const_cast<float*>(pixels)};
    accumulateImages(&image, 1);
}

// ---- Each input: admitted to the sum or not, and its progress line -------------------------

namespace {

// What becomes of one input.
enum class Outcome { Added, OutputFile, Failed, Empty, OtherSize, NoMemory };

// Whether a decoded input goes into the sum; the first that does has the sum allocated.
Outcome admit(const DecodedInput& d) {
    if (d.isOutput) return Outcome::OutputFile;
    if (d.result != 0 || !d.image.pixels) return Outcome::Failed;
    const int width = d.info.width, height = d.info.height;
    if (width <= 0 || height <= 0) return Outcome::Empty;
    if (blendState.sumBuffer)
        return width == blendState.width && height == blendState.height ? Outcome::Added : Outcome::OtherSize;
    return allocateSum(width, height) ? Outcome::Added : Outcome::NoMemory;
}

// Prints the progress line of one input, then the readers' messages about it, each prefixed
// with the path.
void printProgress(const InputFile& input, const DecodedInput& d, Outcome outcome) {
    std::printf("%s: ", input.path.c_str());
    switch (outcome) {
        case Outcome::OutputFile:
            std::printf("(the output file, not read)");
            break;
        case Outcome::Failed:
            std::printf("error loading");
            break;
        default:
            std::printf("%i x %i", d.info.width, d.info.height);
            if (outcome == Outcome::Empty) std::printf(" (empty image, skipped)");
            if (outcome == Outcome::OtherSize)
                std::printf(" (size differs from %i x %i, skipped)", blendState.width, blendState.height);
            if (outcome == Outcome::NoMemory) std::printf(" (out of memory, skipped)");
            break;
    }
    std::printf("\n");
    for (const auto& line : d.messages.lines()) printErrorLine(input.path + ": " + line);
}

// What became of the inputs, for the line that tells when not all were averaged.
struct Tally {
    int inputs = 0;  // matches, the output file left out
    int failed = 0;
    int empty = 0;
    int noMemory = 0;
    int otherSize = 0;
    std::vector<std::pair<int, int>> otherSizes;  // each size once, in order of appearance

    void count(Outcome outcome, const ImageInfo& info) {
        if (outcome == Outcome::OutputFile) return;
        ++inputs;
        if (outcome == Outcome::Failed) ++failed;
        if (outcome == Outcome::Empty) ++empty;
        if (outcome == Outcome::NoMemory) ++noMemory;
        if (outcome == Outcome::OtherSize) {
            ++otherSize;
            const std::pair<int, int> size{info.width, info.height};
            if (std::find(otherSizes.begin(), otherSizes.end(), size) == otherSizes.end())
                otherSizes.push_back(size);
        }
    }
};

// One line on standard error when not every input went into the average: how many did, and why
// the others did not.
void printTally(const Tally& tally) {
    if (blendState.imageCount == tally.inputs) return;
    std::vector<std::string> parts;
    auto count = [&](int n, const char* text) {
        if (n > 0) parts.push_back(std::to_string(n) + text);
    };
    count(tally.failed, " could not be loaded");
    count(tally.empty, tally.empty == 1 ? " has no pixels" : " have no pixels");
    count(tally.noMemory, " did not fit in memory");
    if (tally.otherSize > 0) {
        std::string sizes;
        for (size_t i = 0; i < tally.otherSizes.size() && i < 3; ++i)
            sizes += (i > 0 ? ", " : "") + std::to_string(tally.otherSizes[i].first) + " x " +
                     std::to_string(tally.otherSizes[i].second);
        if (tally.otherSizes.size() > 3) sizes += " and others";
        parts.push_back(std::to_string(tally.otherSize) + (tally.otherSize == 1 ? " differs" : " differ") +
                        " in size from the first image, " + std::to_string(blendState.width) + " x " +
                        std::to_string(blendState.height) + " (" + sizes + ")");
    }
    std::string line = "Averaged " + std::to_string(blendState.imageCount) + " of " +
                       std::to_string(tally.inputs) + (tally.inputs == 1 ? " input" : " inputs");
    for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? ": " : "; ") + parts[i];
    printErrorLine(line + ".");
}

}  // namespace

void addImageFile(const char* path) {
    const InputFile input{path, false};
    DecodedInput d = decodeInput(input, nullptr);
    const Outcome outcome = admit(d);
    printProgress(input, d, outcome);
    if (outcome == Outcome::Added) accumulateImages(&d.image, 1);
    std::free(d.image.pixels);
}

// ---- The output ----------------------------------------------------------------------------

namespace {

// The average as 8-bit pixels, converted in one band per thread, saved by the name's extension.
int saveBytes(const char* outfile, float scale, double alphaScale, float invGamma) {
    const ColorToByte color(scale, invGamma);
    const int width = blendState.width, height = blendState.height;
    size_t bytes = 0;
    tvx::MallocPtr<uint32_t> packed;
    // Every word is written below.
    if (tvx::imageBytes(width, height, 4, &bytes))
        packed.reset(static_cast<uint32_t*>(tvx::mallocPixels(bytes)));
    if (!packed) return -1;
    const float* sum = blendState.sumBuffer;
    inBands(bytes / 4, 1, blendState.threads,
            [&](size_t begin, size_t end) { sumToPacked(sum, begin, end, color, alphaScale, packed.get()); });
    const ImageInfo packedInfo{width, height, 32, 4, 4};
    int reason = 0;
    return tvx::savePackedImageThreaded(outfile, &packedInfo, packed.get(), blendState.threads, &reason);
}

// The average's colour channels as they are before they become bytes (linear light unless a
// gamma was given), not clamped, computed in place in the sum and saved as a Radiance file.
int saveFloats(const char* outfile, float scale, float invGamma) {
    float* sum = blendState.sumBuffer;
    inBands(size_t(blendState.width) * size_t(blendState.height), 1, blendState.threads,
            [&](size_t begin, size_t end) {
                for (float* p = sum + 4 * begin; p != sum + 4 * end; p += 4)
                    for (int c = 0; c < 3; ++c) {
                        const float v = p[c] * scale;
                        p[c] = invGamma == 1.0f ? v : float(std::pow(double(v), double(invGamma)));
                    }
            });
    const ImageInfo info{blendState.width, blendState.height, 128, 4, 16};
    return writeHdrFloat(outfile, &info, sum);
}

}  // namespace

int writeBlendedImage(const char* outfile, float gamma, float brightness) {
    if (blendState.imageCount == 0) {
        // Nothing to average: writing an empty image would only hide the failure.
        printError("No input image could be loaded; no output file written.\n");
        return 1;
    }
    const float scale = float(1.0 / blendState.imageCount * brightness);
    const double alphaScale = 1.0 / blendState.imageCount;
    const float invGamma = float(1.0 / gamma);
    const int written = matchesExtension(outfile, ".HDR") ? saveFloats(outfile, scale, invGamma)
                                                          : saveBytes(outfile, scale, alphaScale, invGamma);
    if (written != 0) {
        std::printf("Error writing output file.\n");
        return 1;
    }
    return 0;
}

// ---- The run -------------------------------------------------------------------------------

namespace {

// Reads the inputs in enumeration order, prints their progress lines and adds those that fit to
// the sum. With one thread (or one input) nothing is decoded ahead: one image at a time exists,
// and everything happens on this thread.
void addInputs(const std::vector<InputFile>& inputs, Tally* tally) {
    const int decoders = blendState.threads > 1 && inputs.size() > 1 ? blendState.threads : 0;
    DecodeAhead ahead(inputs, decoders);
    std::vector<tvx::CompactImage> batch;
    for (size_t k = 0; k < inputs.size();) {
        const size_t run = ahead.wait(k);
        batch.clear();
        for (size_t i = k; i < k + run; ++i) {
            const DecodedInput& d = ahead.at(i);
            const Outcome outcome = admit(d);
            printProgress(inputs[i], d, outcome);
            tally->count(outcome, d.info);
            if (outcome == Outcome::Added) batch.push_back(d.image);
        }
        accumulateImages(batch.data(), int(batch.size()));
        for (size_t i = k; i < k + run; ++i) ahead.release(i);
        k += run;
    }
}

}  // namespace

int runBlend(int argc, const char* const* argv) {
    if (argc <= 1 || (argc == 2 && isHelpRequest(argv[1]))) {
        printUsage();
        return -2;
    }
    const std::string tail = commandLineTail(argc, argv);
    size_t start = tail.find_first_not_of(" \t");
    if (!readOptions(start == std::string::npos ? "" : tail.c_str() + start)) {
        std::printf("Error parsing command line.\n");
        if (const char* word = strayWord(argc, argv))
            printErrorLine(
                std::string(word) +
                " is not an option: if the shell expanded a wildcard, quote it: -filespec=\"renders/*.hdr\"");
        return -2;
    }
    if (blendState.threads < 1) blendState.threads = defaultThreads();
    if (blendState.filespec[0] == '\0') {
        std::printf("No input files specified.\n");
        return -2;
    }
    if (blendState.outfile[0] == '\0') {
        std::printf("No output file specified");
        return -2;
    }

    FileMatches matches;
    const int found = findMatchingFiles(blendState.filespec, &matches);
    if (found != 0) {
        if (found == ENOENT)
            std::fprintf(stderr, "No files match %s\n", blendState.filespec);
        else if (found == EINVAL)
            printError("Invalid filename specification.\n");
        else
            printErrorLine(std::string("Cannot list ") + blendState.filespec + ": " + std::strerror(found));
        return -1;
    }

    if (!outputNameUsable(blendState.outfile)) return 1;

    // A run whose output lies among its inputs must not average the previous result in.
    const std::vector<InputFile> inputs = listInputs(matches, blendState.outfile);
    Tally tally;
    addInputs(inputs, &tally);
    printTally(tally);
    return writeBlendedImage(blendState.outfile, blendState.gamma, blendState.brightness);
}
