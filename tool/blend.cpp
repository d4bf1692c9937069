#include "tool/blend.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "image/image.h"
#include "image/util.h"
#include "tool/commandline.h"
#include "tool/filefind.h"
#include "tool/options.h"

BlendState blendState = {"", "", 1.0f, 1.0f, 0, nullptr, 0, 0, 0, 2};

namespace {

struct LoadedImage {
    int result = -1;
    float* pixels = nullptr;
    ImageInfo info{0, 0, 0, 0, 0};
};

LoadedImage loadImage(const std::string& path) {
    LoadedImage image;
    int reason = 0;
    image.result = loadFloatImage(path.c_str(), &image.pixels, &image.info, &reason);
    return image;
}

// Decodes the matches ahead of the caller on background threads. Images are handed out in
// enumeration order; at most `inFlight` decoded images exist at once, counting the one the
// caller is adding, so memory stays bounded by the image size, not the number of inputs.
class Prefetcher {
public:
    Prefetcher(const std::vector<std::string>& paths, int inFlight)
        : paths_(paths), slots_(paths.size()), ready_(paths.size(), false), tokens_(inFlight) {
        const int workers = inFlight > 1 ? inFlight - 1 : 1;
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Prefetcher() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
        for (size_t k = 0; k < slots_.size(); ++k) std::free(slots_[k].pixels);
    }

    // Waits for image k; its pixels become the caller's, who calls release() once freed.
    LoadedImage take(size_t k) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return bool(ready_[k]); });
        LoadedImage image = slots_[k];
        slots_[k].pixels = nullptr;
        return image;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++tokens_;
        }
        changed_.notify_all();
    }

private:
    void work() {
        for (;;) {
            size_t k;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || (tokens_ > 0 && next_ < paths_.size()); });
                if (stop_) return;
                k = next_++;
                --tokens_;
            }
            LoadedImage image = loadImage(paths_[k]);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slots_[k] = image;
                ready_[k] = true;
            }
            changed_.notify_all();
        }
    }

    const std::vector<std::string>& paths_;
    std::vector<LoadedImage> slots_;
    std::vector<char> ready_;
    int tokens_;
    size_t next_ = 0;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
};

// Prints the rest of the progress line for a loaded image and adds it to the sum when it fits.
void addLoadedImage(const LoadedImage& image) {
    if (image.result != 0 || !image.pixels) {
        std::printf("error loading");
        return;
    }
    const int width = image.info.width, height = image.info.height;
    std::printf("%i x %i", width, height);
    if (width <= 0 || height <= 0) {
        std::printf(" (empty image, skipped)");
        return;
    }
    if (blendState.sumBuffer && (width != blendState.width || height != blendState.height)) {
        std::printf(" (size differs from %i x %i, skipped)", blendState.width, blendState.height);
        return;
    }
    if (!blendState.sumBuffer) {
        size_t bytes = 0;
        if (tvx::imageBytes(width, height, 16, &bytes))
            blendState.sumBuffer = static_cast<float*>(std::calloc(bytes / 16, 16));
        if (!blendState.sumBuffer) {
            std::printf(" (out of memory, skipped)");
            return;
        }
    }
    accumulateImage(image.pixels, width, height);
}

void printError(const char* text) { std::fputs(text, stderr); }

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

int readOptions(const char* tail) {
    OptionList options;
    if (options.parse(tail) != 0) return 0;
    const OptionEntry* entries = options.getEntries();
    int i;
    // Values are at most 255 characters, so the 512-byte buffers always take them whole.
    if ((i = options.find("filespec", -1)) >= 0)
        std::snprintf(blendState.filespec, sizeof blendState.filespec, "%s", entries[i].value);
    if ((i = options.find("outfile", -1)) >= 0)
        std::snprintf(blendState.outfile, sizeof blendState.outfile, "%s", entries[i].value);
    if ((i = options.find("gamma", -1)) >= 0) std::sscanf(entries[i].value, "%f", &blendState.gamma);
    if ((i = options.find("brightness", -1)) >= 0) std::sscanf(entries[i].value, "%f", &blendState.brightness);
    if (options.find("bgr", -1) >= 0) blendState.swapRedBlue = 1;
    if ((i = options.find("threads", -1)) >= 0) {
        int threads = 0;
        // Anything but a positive count keeps the default.
        if (std::sscanf(entries[i].value, "%d", &threads) == 1 && threads >= 1)
            blendState.threads = threads > 16 ? 16 : threads;
    }
    return 1;
}

void addImageFile(const char* path) {
    std::printf("%s: ", path);
    LoadedImage image = loadImage(path);
    addLoadedImage(image);
    std::free(image.pixels);
    std::printf("\n");
}

void accumulateImage(const float* pixels, int width, int height) {
    blendState.width = width;
    blendState.height = height;
    float* sum = blendState.sumBuffer;
    const size_t count = size_t(width) * size_t(height);
    if (!blendState.swapRedBlue) {
        for (size_t k = 0; k < 4 * count; ++k) sum[k] += pixels[k];
    } else {
        for (size_t i = 0; i < count; ++i) {
            float* s = sum + 4 * i;
            const float* p = pixels + 4 * i;
            s[0] += p[2];
            s[1] += p[1];
            s[2] += p[0];
            s[3] += p[3];
        }
    }
    ++blendState.imageCount;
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
    float* sum = blendState.sumBuffer;
    const size_t count = size_t(blendState.width) * size_t(blendState.height);
    for (size_t i = 0; i < count; ++i) {
        float* p = sum + 4 * i;
        for (int c = 0; c < 3; ++c) p[c] = float(std::pow(double(p[c] * scale), double(invGamma)));
        p[3] = float(p[3] * alphaScale);
    }

    ImageInfo info{blendState.width, blendState.height, 0, 0, 0};
    ImageInfo packedInfo;
    uint32_t* packed = convertFloatToPacked(info, sum, &packedInfo);
    if (!packed) {
        std::printf("Error writing output file.\n");
        return 1;
    }
    int reason = 0;
    const int result = savePackedImage(outfile, &packedInfo, packed, &reason);
    std::free(packed);
    if (result != 0) {
        std::printf("Error writing output file.\n");
        return 1;
    }
    return 0;
}

int runBlend(int argc, const char* const* argv) {
    if (argc <= 1) {
        printUsage();
        return -2;
    }
    const std::string tail = buildCommandTail(argc, argv);
    size_t start = tail.find_first_not_of(" \t");
    if (!readOptions(start == std::string::npos ? "" : tail.c_str() + start)) {
        std::printf("Error parsing command line.\n");
        return -2;
    }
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
        return -1;
    }

    std::vector<std::string> paths;
    paths.reserve(matches.names.size());
    for (const auto& name : matches.names) paths.push_back(matches.directory + name);

    if (blendState.threads <= 1 || paths.size() < 2) {
        for (const auto& path : paths) addImageFile(path.c_str());
    } else {
        Prefetcher prefetcher(paths, blendState.threads);
        for (size_t k = 0; k < paths.size(); ++k) {
            std::printf("%s: ", paths[k].c_str());
            LoadedImage image = prefetcher.take(k);
            addLoadedImage(image);
            std::free(image.pixels);
            prefetcher.release();
            std::printf("\n");
        }
    }
    return writeBlendedImage(blendState.outfile, blendState.gamma, blendState.brightness);
}
