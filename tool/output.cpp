#include "tool/output.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "dispatch/save.h"
#include "image/messages.h"
#include "image/sink.h"
#include "image/status.h"
#include "image/util.h"
#include "image/weight.h"
#include "tool/accumulate.h"
#include "tool/bands.h"
#include "tool/console.h"
#include "tool/platform.h"
#include "tool/view.h"

namespace tvx::tool {

namespace {

// Why no file can be written under this name, or "" when one can.
std::string nameProblem(const char* outfile, const FormatRow* format) {
    if (!format || !format->writable()) {
        // The endings the tool writes, in the table's order, and a hint for one that is meant as one.
        std::string endings, hint;
        const size_t length = std::strlen(outfile);
        for (const FormatRow& row : formatTable()) {
            if (!row.writable()) continue;
            endings += std::string(endings.empty() ? "" : ", ") + row.extension;
            const size_t n = row.misnomer ? std::strlen(row.misnomer) : 0;
            if (n > 0 && length >= n && strcasecmp(outfile + length - n, row.misnomer) == 0)
                hint = std::string(" (") + row.misnomer + " is not recognised; use " + row.extension + ")";
        }
        const size_t last = endings.rfind(", ");
        if (last != std::string::npos) endings.replace(last, 2, " or ");
        return std::string(outfile) + ": the output name must end in " + endings + hint;
    }
    // A drive alone ("C:name") stands for that drive's current folder, which is there.
    const size_t folderLength = directoryPartLength(outfile);
    if (folderLength == 0 || outfile[folderLength - 1] == ':') return "";
    const std::string folder(outfile, folderLength);
    // Without its last separator, which Windows' stat refuses; the root and a drive keep it.
    std::string probe(outfile, folderLength - 1);
    if (probe.empty() || probe.back() == ':') probe = folder;
    struct stat st;
    if (stat(probe.c_str(), &st) != 0)
        return std::string(outfile) + ": cannot write into " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return std::string(outfile) + ": cannot write into " + folder + ": " + std::strerror(ENOTDIR);
    return "";
}

// The average as 8-bit pixels, converted in one band per thread.
Status saveBytes(const Sum& sum, ByteSink& sink, const FormatRow& format, float scale, float invGamma,
                 int threads) {
    const ColorToByte color(scale, invGamma);
    const double alphaScale = sum.alphaScale();
    const int width = sum.width(), height = sum.height();
    size_t bytes = 0;
    MallocPtr<uint32_t> packed;
    // Every word is written below.
    if (imageBytes(width, height, 4, &bytes)) packed.reset(static_cast<uint32_t*>(mallocPixels(bytes)));
    if (!packed) return Status::NoMemory;
    const float* pixels = sum.pixels();
    inBands(bytes / 4, 1, threads, [&](size_t begin, size_t end) {
        sumToPacked(pixels, begin, end, color, alphaScale, packed.get());
    });
    const ImageInfo packedInfo{width, height, 32, 4, 4};
    return savePackedImageAs(format, sink, &packedInfo, packed.get(), threads);
}

// The average's channels as they are before they become bytes (colour in linear light unless a
// gamma was given), not clamped, computed in place in the sum; the file records `weight` where
// the format has a place for it, and the gamma and brightness.
Status saveFloats(Sum& sum, ByteSink& sink, const FormatRow& format, float brightness, float gamma,
                  float invGamma, int threads, double weight) {
    const float scale = sum.colorScale(brightness);
    const double alphaScale = sum.alphaScale();
    float* pixels = sum.pixels();
    inBands(size_t(sum.width()) * size_t(sum.height()), 1, threads, [&](size_t begin, size_t end) {
        for (float* p = pixels + 4 * begin; p != pixels + 4 * end; p += 4) {
            for (int c = 0; c < 3; ++c) {
                const float v = p[c] * scale;
                p[c] = invGamma == 1.0f ? v : float(std::pow(double(v), double(invGamma)));
            }
            p[3] = float(p[3] * alphaScale);
        }
    });
    const ImageInfo info{sum.width(), sum.height(), 128, 4, 16};
    return format.writeFloat(sink, &info, pixels, AverageRecord{weight, gamma, brightness});
}

// The sum's weight as an output records it: none when it lies outside what a reader takes back
// (a merge of weights that add up to more than kMaxWeight), with a warning.
double recordedWeight(const Sum& sum, const char* outfile) {
    const double weight = sum.weight();
    if (acceptedWeight(weight)) return weight;
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", weight);
    printErrorLine(std::string("Warning: ") + outfile + " records no weight: its inputs weigh " + text +
                   ", more than the 1e15 a file may record");
    return 0.0;
}

// "Error writing output file." and, on standard error, why: the output's name, the step that
// failed and the reason.
void printOutputFailure(const char* outfile, const char* step, const std::string& reason) {
    std::printf("Error writing output file.\n");
    printErrorLine(std::string(outfile) + ": " + step + ": " + reason);
}

void printOutputFailure(const char* outfile, const OutputFailure& failure) {
    std::string reason = std::strerror(failure.error);
    if (failure.why) reason += std::string(" (") + failure.why + ")";
    printOutputFailure(outfile, failure.step, reason);
}

// Why the format cannot hold an image of this size, or "" when it can.
std::string sizeProblem(const FormatRow& format, int width, int height) {
    if (format.maxSide == 0 || (width <= format.maxSide && height <= format.maxSide)) return "";
    const std::string most = std::to_string(format.maxSide);
    return std::to_string(width) + " x " + std::to_string(height) + " pixels; a " + format.extension +
           " file holds at most " + most + " x " + most;
}

// The average as 16-bit samples, converted in one band per thread.
Status saveWords(const Sum& sum, ByteSink& sink, const FormatRow& format, float scale, float invGamma,
                 int threads) {
    const double alphaScale = sum.alphaScale();
    const int width = sum.width(), height = sum.height();
    size_t bytes = 0;
    MallocPtr<uint16_t> words;
    // Every sample is written below.
    if (imageBytes(width, height, 8, &bytes)) words.reset(static_cast<uint16_t*>(mallocPixels(bytes)));
    if (!words) return Status::NoMemory;
    const float* pixels = sum.pixels();
    inBands(bytes / 8, 1, threads, [&](size_t begin, size_t end) {
        sumToRgba16(pixels, begin, end, scale, invGamma, alphaScale, words.get());
    });
    const ImageInfo info{width, height, 64, 4, 8};
    return format.writeRgba16(sink, &info, words.get());
}

// Why the writer did not write the file: the system's reason the sink kept (a full disk, a quota,
// a file size limit, a device error), else want of memory, else that the format's writer failed
// (its library has said why, above).
std::string whyNotWritten(Status status, const ByteSink& sink, const FormatRow& format) {
    if (sink.failed()) return std::strerror(sink.error());
    if (status == Status::NoMemory) return std::strerror(ENOMEM);
    return std::string("the ") + format.extension + " writer failed";
}

// Pixels the view is applied to at a time: chunks of one size whatever the threads, so that the
// result does not depend on how the picture is cut between them.
constexpr size_t kViewChunk = 4096;

// The colour channels scaled (as the byte conversion would scale them) and shown through the view,
// in place in the sum, a chunk at a time on every thread. False when the view failed.
bool applyView(Sum& sum, float scale, const ViewTransform& view, int threads) {
    float* pixels = sum.pixels();
    const size_t count = size_t(sum.width()) * size_t(sum.height());
    const size_t chunks = (count + kViewChunk - 1) / kViewChunk;
    std::atomic<bool> failed{false};
    inBands(chunks, kViewChunk, threads, [&](size_t begin, size_t end) {
        for (size_t chunk = begin; chunk < end; ++chunk) {
            const size_t first = chunk * kViewChunk, last = std::min(count, first + kViewChunk);
            for (float* p = pixels + 4 * first; p != pixels + 4 * last; p += 4)
                for (int c = 0; c < 3; ++c) p[c] = p[c] * scale;
            if (!view.apply(pixels + 4 * first, last - first)) failed = true;
        }
    });
    return !failed;
}

}  // namespace

const FormatRow* outputFormat(const char* outfile) {
    const FormatRow* format = formatForName(outfile);
    const std::string problem = nameProblem(outfile, format);
    if (problem.empty()) return format;
    std::printf("Error writing output file.\n");
    printErrorLine(problem);
    return nullptr;
}

bool createOutput(const char* outfile, OutputFile* output) {
    const OutputFailure failure = output->create(outfile);
    if (!failure) return true;
    printOutputFailure(outfile, failure);
    return false;
}

int writeBlendedImage(Sum& sum, OutputFile& output, const char* outfile, const FormatRow& format, float gamma,
                      float brightness, int threads, int depth, const ViewTransform* view) {
    sum.finish();
    if (sum.count() == 0) {
        // Nothing to average: writing an empty image would only hide the failure.
        output.discard();
        printError("No input image could be loaded; no output file written.\n");
        return 1;
    }
    if (const std::string problem = sizeProblem(format, sum.width(), sum.height()); !problem.empty()) {
        output.discard();
        printOutputFailure(outfile, "cannot write", problem);
        return 1;
    }
    float invGamma = float(1.0 / gamma);
    float scale = sum.colorScale(brightness);
    // The view takes the scaled average; the samples are then made with gamma 1.
    if (view && !format.writeFloat) {
        if (!applyView(sum, scale, *view, threads)) {
            output.discard();
            printOutputFailure(outfile, "cannot write", "OpenColorIO failed to apply the view");
            return 1;
        }
        scale = 1.0f;
        invGamma = 1.0f;
    }
    if (const OutputFailure failure = output.open()) {
        printOutputFailure(outfile, failure);
        return 1;
    }
    ByteSink& sink = output.sink();
    // The writer's library words what went wrong; each line goes out naming the file.
    MessageSink messages;
    sink.setMessages(&messages);
    const Status written = format.writeFloat ? saveFloats(sum, sink, format, brightness, gamma, invGamma,
                                                          threads, recordedWeight(sum, outfile))
                           : depth == 16 && format.writeRgba16
                               ? saveWords(sum, sink, format, scale, invGamma, threads)
                               : saveBytes(sum, sink, format, scale, invGamma, threads);
    for (const std::string& line : messages.lines()) printErrorLine(std::string(outfile) + ": " + line);
    if (written != Status::Ok) {
        const std::string why = whyNotWritten(written, sink, format);
        output.discard();
        printOutputFailure(outfile, "cannot write", why);
        return 1;
    }
    if (const OutputFailure failure = output.commit()) {
        printOutputFailure(outfile, failure);
        return 1;
    }
    return 0;
}

}  // namespace tvx::tool
