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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "formats/png.h"
#include "formats/radiance.h"
#include "image/compact.h"
#include "image/image.h"
#include "image/messages.h"
#include "image/util.h"
#include "tool/accumulate.h"
#include "tool/commandline.h"
#include "tool/filefind.h"
#include "tool/options.h"

BlendState blendState = {"", "", 1.0f, 1.0f, 0, nullptr, 0, 0, 0, 0};

namespace {

// One match of the filespec, in enumeration order.
struct Match {
    std::string path;
    bool isOutput = false;  // the output file itself (the same file, whatever the name): not read
};

struct Decoded {
    int result = -1;
    bool isOutput = false;
    tvx::CompactImage image;
    ImageInfo info{0, 0, 0, 0, 0};
    tvx::MessageSink messages;  // the readers', shown after the file's progress line
};

Decoded decodeFile(const Match& match, tvx::PixelPool* pool) {
    Decoded d;
    if (match.isOutput) {
        d.isOutput = true;
        return d;
    }
    int reason = 0;
    d.result = tvx::loadCompactImage(match.path.c_str(), &d.image, &d.info, &reason, pool, &d.messages);
    return d;
}

// What became of the inputs, for the line that tells when not all were averaged.
struct Tally {
    int inputs = 0;  // matches, the output file left out
    int failed = 0;
    int empty = 0;
    int noMemory = 0;
    int otherSize = 0;
    std::vector<std::pair<int, int>> otherSizes;  // each size once, in order of appearance
};

size_t heldBytes(const Decoded& d) {
    if (d.result != 0 || !d.image.pixels) return 0;
    return size_t(d.image.width) * size_t(d.image.height) * tvx::compactPixelBytes(d.image.layout);
}

// Most images alive at once (decoded or being decoded) beyond one per decoder thread. More
// would make larger batches, but each new image buffer costs its first touch of fresh memory.
constexpr size_t kMaxAhead = 4;

// Decodes the matches ahead of the caller on `workers` threads; the caller takes them in
// enumeration order, several at a time when several are ready, so that one pass over the sum
// adds them all. Memory stays bounded by the image size, not the number of inputs: images held
// (decoded or being decoded) stay within about 1.75 float images and kMaxAhead images, and
// `workers` at the least.
class DecodeAhead {
public:
    DecodeAhead(const std::vector<Match>& paths, int workers)
        : paths_(paths), slots_(paths.size()), ready_(paths.size(), false), workers_(size_t(workers)) {
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~DecodeAhead() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
        for (auto& slot : slots_) pool_.give(slot.image.pixels);
    }

    // Waits for image k and then for as many following ones as one pass should add; returns
    // how many consecutive images from k are ready (at least one).
    size_t wait(size_t k) {
        std::unique_lock<std::mutex> lock(mutex_);
        size_t run = 0;
        changed_.wait(lock, [&] {
            run = 0;
            while (k + run < paths_.size() && ready_[k + run]) ++run;
            // Batches only pay while decoding is ahead; waiting for a decode nobody can start
            // (the budget is held by this batch) would never end.
            return run > 0 && (run >= batch_ || k + run == paths_.size() || decoding_ == 0);
        });
        return run;
    }
    Decoded& at(size_t k) { return slots_[k]; }
    // The caller is done with image k: its pixels are freed.
    void release(size_t k) {
        void* pixels;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ -= heldBytes(slots_[k]);
            --heldCount_;
            pixels = slots_[k].image.pixels;
            slots_[k].image.pixels = nullptr;
        }
        pool_.give(pixels);
        changed_.notify_all();
    }

private:
    bool mayStart() const {
        if (next_ >= paths_.size()) return false;
        const size_t inFlight = decoding_ + heldCount_;
        if (inFlight < workers_) return true;
        if (inFlight >= kMaxAhead || estimate_ == 0) return false;
        return held_ + (decoding_ + 1) * estimate_ <= budget_;
    }

    void work() {
        for (;;) {
            size_t k;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || mayStart(); });
                if (stop_) return;
                k = next_++;
                ++decoding_;
            }
            Decoded d = decodeFile(paths_[k], &pool_);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const size_t bytes = heldBytes(d);
                if (bytes > 0 && budget_ == 0) {
                    budget_ = size_t(d.image.width) * size_t(d.image.height) * 28;  // 1.75 x 16 bytes
                }
                if (bytes > estimate_) {
                    estimate_ = bytes;
                    const size_t fit = budget_ / estimate_;
                    const size_t room = std::min(fit, kMaxAhead);
                    batch_ = room > workers_ + 1 ? room - workers_ : 1;
                }
                held_ += bytes;
                ++heldCount_;
                --decoding_;
                slots_[k] = std::move(d);
                ready_[k] = true;
            }
            changed_.notify_all();
        }
    }

    const std::vector<Match>& paths_;
    tvx::PixelPool pool_;  // image buffers, reused from one input to the next
    std::vector<Decoded> slots_;
    std::vector<char> ready_;
    const size_t workers_;
    size_t next_ = 0;
    size_t decoding_ = 0;
    size_t heldCount_ = 0;  // decoded, not yet released
    size_t held_ = 0;       // their bytes
    size_t estimate_ = 0;   // the largest decoded image so far
    size_t budget_ = 0;     // set by the first image that loads
    size_t batch_ = 1;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
};

// Prints the rest of the progress line for a decoded image and counts it in the tally (when
// given); true when it is to be added to the sum (allocated here at the first such image).
bool acceptImage(const Decoded& d, Tally* tally) {
    Tally ignored;
    if (!tally) tally = &ignored;
    if (d.isOutput) {
        std::printf("(the output file, not read)");
        return false;
    }
    ++tally->inputs;
    if (d.result != 0 || !d.image.pixels) {
        std::printf("error loading");
        ++tally->failed;
        return false;
    }
    const int width = d.info.width, height = d.info.height;
    std::printf("%i x %i", width, height);
    if (width <= 0 || height <= 0) {
        std::printf(" (empty image, skipped)");
        ++tally->empty;
        return false;
    }
    if (blendState.sumBuffer && (width != blendState.width || height != blendState.height)) {
        std::printf(" (size differs from %i x %i, skipped)", blendState.width, blendState.height);
        ++tally->otherSize;
        const std::pair<int, int> size{width, height};
        if (std::find(tally->otherSizes.begin(), tally->otherSizes.end(), size) == tally->otherSizes.end())
            tally->otherSizes.push_back(size);
        return false;
    }
    if (!blendState.sumBuffer) {
        size_t bytes = 0;
        if (tvx::imageBytes(width, height, 16, &bytes))
            blendState.sumBuffer = static_cast<float*>(tvx::mallocPixels(bytes));
        if (blendState.sumBuffer) std::memset(blendState.sumBuffer, 0, bytes);
        if (!blendState.sumBuffer) {
            std::printf(" (out of memory, skipped)");
            ++tally->noMemory;
            return false;
        }
    }
    blendState.width = width;
    blendState.height = height;
    return true;
}

// Pixels a band of work takes at the least: fewer are not worth a thread.
constexpr size_t kMinBandPixels = 65536;

// Runs work(begin, end) over [0, count) cut into bands, one per thread up to blendState.threads
// (fewer when the bands would be small); the calling thread takes the first band.
template <typename Work>
void inBands(size_t count, size_t pixelsPerItem, const Work& work) {
    size_t bands = blendState.threads > 1 ? size_t(blendState.threads) : 1;
    const size_t most = pixelsPerItem == 0 ? 1 : count * pixelsPerItem / kMinBandPixels;
    bands = std::max<size_t>(1, std::min(bands, most));
    std::vector<std::thread> helpers;
    helpers.reserve(bands);
    for (size_t b = 1; b < bands; ++b) {
        const size_t begin = count * b / bands, end = count * (b + 1) / bands;
        try {
            helpers.emplace_back([&work, begin, end] { work(begin, end); });
        } catch (const std::system_error&) {
            work(begin, end);  // no thread to be had: this one does the band
        }
    }
    work(0, count / bands);
    for (auto& t : helpers) t.join();
}

// Adds images of the sum's size in one pass. Pixels are independent, so each thread adds its own
// band of rows; each float still takes the images in the given order.
void addToSum(const std::vector<tvx::CompactImage>& images) {
    if (images.empty()) return;
    inBands(size_t(blendState.height), size_t(blendState.width), [&](size_t begin, size_t end) {
        addImagesToSum(blendState.sumBuffer, blendState.width, images.data(), int(images.size()),
                       blendState.swapRedBlue != 0, int32_t(begin), int32_t(end));
    });
    blendState.imageCount += int(images.size());
}

// -threads when not given: the hardware threads, within the limit the option has.
int defaultThreads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    if (hardware == 0) return 2;  // not known
    return hardware > unsigned(kMaxThreads) ? kMaxThreads : int(hardware);
}

void printError(const char* text) {
    std::fputs(text, stderr);
}

// Standard output is buffered apart from standard error; what was printed there comes first.
void printErrorLine(const std::string& line) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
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

// The average as a Radiance file: the colour channels as the 8-bit output has them before they
// become bytes (linear light unless a gamma was given), not clamped; alpha dropped; scanlines
// run-length encoded. 0 written, -1 not.
int writeAverageHdr(const char* outfile, float scale, float invGamma) {
    const int width = blendState.width, height = blendState.height;
    size_t rowBytes = 0;
    if (!tvx::imageBytes(width, 1, 12, &rowBytes)) return -1;
    tvx::MallocPtr<float> row(static_cast<float*>(std::malloc(rowBytes)));
    if (!row) return -1;
    tvx::FilePtr file(std::fopen(outfile, "wb"));
    if (!file) return -1;
    // "#?RADIANCE" is the first line other programs look for to tell a Radiance file.
    RadianceHeaderInfo header{HAS_PROGRAM_NAME, "RADIANCE", 1.0f, 1.0f};
    if (writeRadianceHeader(file.get(), width, height, &header) != 0) return -1;
    const float* sum = blendState.sumBuffer;
    for (int y = 0; y < height; ++y) {
        float* out = row.get();
        for (int x = 0; x < width; ++x, sum += 4, out += 3) {
            for (int c = 0; c < 3; ++c) {
                const float v = sum[c] * scale;
                out[c] = invGamma == 1.0f ? v : float(std::pow(double(v), double(invGamma)));
            }
        }
        if (writeRadiancePixelsRle(file.get(), row.get(), width, 1) != 0) return -1;
    }
    return std::fclose(file.release()) == 0 ? 0 : -1;
}

}  // namespace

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
            warn(std::string("-") + name +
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
    if ((i = options.find("brightness", -1)) >= 0 && scanFloat(entries[i], "brightness", &blendState.brightness)) {
        const float b = blendState.brightness;
        if (!(b >= 0.0f) || std::isinf(b))
            warn(written(entries[i]) + " makes no sense: brightness is a factor of 0 or more");
    }
    if (options.find("bgr", -1) >= 0) blendState.swapRedBlue = 1;
    if ((i = options.find("threads", -1)) >= 0) {
        int threads = 0, used = 0;
        // Anything but a positive count keeps the default.
        if (std::sscanf(entries[i].value, "%d%n", &threads, &used) == 1 && threads >= 1) {
            if (entries[i].value[used] != '\0') warn(written(entries[i]) + " is read as " + std::to_string(threads));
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

// Prints the progress line of one match, then the readers' messages about it, each prefixed
// with the path; true when its image is to be added to the sum.
bool reportInput(const Match& match, const Decoded& d, Tally* tally) {
    std::printf("%s: ", match.path.c_str());
    const bool accepted = acceptImage(d, tally);
    std::printf("\n");
    for (const auto& line : d.messages.lines()) printErrorLine(match.path + ": " + line);
    return accepted;
}

void addImageFile(const Match& match, tvx::PixelPool* pool, Tally* tally) {
    Decoded d = decodeFile(match, pool);
    if (reportInput(match, d, tally)) addToSum({d.image});
    tvx::releasePixels(pool, d.image.pixels);
}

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
        parts.push_back(std::to_string(tally.otherSize) +
                        (tally.otherSize == 1 ? " differs" : " differ") + " in size from the first image, " +
                        std::to_string(blendState.width) + " x " + std::to_string(blendState.height) + " (" +
                        sizes + ")");
    }
    std::string line = "Averaged " + std::to_string(blendState.imageCount) + " of " +
                       std::to_string(tally.inputs) + (tally.inputs == 1 ? " input" : " inputs");
    for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? ": " : "; ") + parts[i];
    printErrorLine(line + ".");
}

// The words people try for help.
bool isHelpRequest(const char* word) {
    return std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0 || std::strcmp(word, "-help") == 0 ||
           std::strcmp(word, "/?") == 0;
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
std::vector<Match> listMatches(const FileMatches& matches, const char* outfile) {
    FileId output;
    const bool outputExists = identifyFile(outfile, &output);
    std::vector<Match> list;
    list.reserve(matches.names.size());
    for (const auto& name : matches.names) {
        Match m{matches.directory + name, false};
        FileId id;
        m.isOutput = outputExists && identifyFile(m.path.c_str(), &id) && id == output;
        list.push_back(std::move(m));
    }
    return list;
}

}  // namespace

void addImageFile(const char* path) {
    addImageFile(Match{path, false}, nullptr, nullptr);
}

void accumulateImage(const float* pixels, int width, int height) {
    blendState.width = width;
    blendState.height = height;
    const tvx::CompactImage image{tvx::CompactLayout::Float, width, height, const_cast<float*>(pixels)};
    addToSum({image});
}

int writeBlendedImage(const char* outfile, float gamma, float brightness) {
    if (blendState.imageCount == 0) {
        // Nothing to average: writing an empty image would only hide the failure.
        printError("No input image could be loaded; no output file written.\n");
        return 1;
    }
    const float scale = float(1.0 / blendState.imageCount * brightness);
    const double alphaScale = 1.0 / blendState.imageCount;
    const float invGamma = float(1.0 / gamma);
    if (matchesExtension(outfile, ".HDR")) {
        if (writeAverageHdr(outfile, scale, invGamma) == 0) return 0;
        std::printf("Error writing output file.\n");
        return 1;
    }
    const ColorToByte color(scale, invGamma);

    const int width = blendState.width, height = blendState.height;
    size_t bytes = 0;
    tvx::MallocPtr<uint32_t> packed;
    // Every word is written below.
    if (tvx::imageBytes(width, height, 4, &bytes))
        packed.reset(static_cast<uint32_t*>(tvx::mallocPixels(bytes)));
    if (!packed) {
        std::printf("Error writing output file.\n");
        return 1;
    }
    // Pixels are independent: each thread converts its own band.
    const float* sum = blendState.sumBuffer;
    inBands(bytes / 4, 1, [&](size_t begin, size_t end) { sumToPacked(sum, begin, end, color, alphaScale, packed.get()); });

    const ImageInfo packedInfo{width, height, 32, 4, 4};
    int reason = 0;
    // PNG, the usual output, is compressed on every thread: the same pixels in other deflate bytes.
    const int written = blendState.threads > 1 && matchesExtension(outfile, ".PNG")
                            ? writePngPackedThreaded(outfile, &packedInfo, packed.get(), blendState.threads)
                            : savePackedImage(outfile, &packedInfo, packed.get(), &reason);
    if (written != 0) {
        std::printf("Error writing output file.\n");
        return 1;
    }
    return 0;
}

int runBlend(int argc, const char* const* argv) {
    if (argc <= 1 || (argc == 2 && isHelpRequest(argv[1]))) {
        printUsage();
        return -2;
    }
    const std::string tail = buildCommandTail(argc, argv);
    size_t start = tail.find_first_not_of(" \t");
    if (!readOptions(start == std::string::npos ? "" : tail.c_str() + start)) {
        std::printf("Error parsing command line.\n");
        if (const char* word = strayWord(argc, argv))
            printErrorLine(std::string(word) +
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
    const std::vector<Match> paths = listMatches(matches, blendState.outfile);
    Tally tally;
    if (blendState.threads <= 1 || paths.size() < 2) {
        tvx::PixelPool pool;
        for (const auto& match : paths) addImageFile(match, &pool, &tally);
    } else {
        DecodeAhead ahead(paths, blendState.threads);
        std::vector<tvx::CompactImage> batch;
        for (size_t k = 0; k < paths.size();) {
            const size_t run = ahead.wait(k);
            batch.clear();
            for (size_t i = k; i < k + run; ++i)
                if (reportInput(paths[i], ahead.at(i), &tally)) batch.push_back(ahead.at(i).image);
            addToSum(batch);
            for (size_t i = k; i < k + run; ++i) ahead.release(i);
            k += run;
        }
    }
    printTally(tally);
    return writeBlendedImage(blendState.outfile, blendState.gamma, blendState.brightness);
}
