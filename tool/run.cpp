/*
 * Feeds decoded images into a Sum and tells the user what became of them. In addInputs a stretch
 * of inputs comes from DecodeAhead, admit settles the fate of each in input order, its progress
 * line is printed, the Tally counts it, and the admitted images enter the sum as one batch;
 * addImageFile takes the same steps for a single file, without a Tally. The first image that finds
 * room fixes the size, so input order decides which sizes are refused. printLeftOut belongs after
 * Sum::finish, which sets the capped count.
 */
#include "tool/run.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tool/console.h"
#include "tool/decode_ahead.h"

namespace tvx::tool {

namespace {

// Whether an image's colour channels are as a merge adds them: not raised to a gamma, not scaled.
bool isLinear(const CompactImage& image) {
    return image.gamma == 1.0f && image.brightness == 1.0f;
}

// Whether a decoded input goes into the sum; the first that does sizes the sum.
Fate admit(const DecodedInput& d, Sum& sum) {
    // makeRoom comes last because its first success allocates the sum and fixes its size: an image
    // refused for its gamma must not set the size that later inputs are held to.
    if (d.isOutput) return Fate::OutputFile;
    if (d.result != 0 || !d.image.pixels) return Fate::Failed;
    if (sum.rule().weighted && !isLinear(d.image)) return Fate::NotLinear;
    switch (sum.makeRoom(d.info.width, d.info.height)) {
        case Sum::Room::Ok:
            return Fate::Added;
        case Sum::Room::NoPixels:
            return Fate::Empty;
        case Sum::Room::OtherSize:
            return Fate::OtherSize;
        case Sum::Room::NoMemory:
        default:
            return Fate::NoMemory;
    }
}

// A number as short as it can be written and read back the same: 4, 2.2, 12.25, 1e+09.
template <class Number>
std::string shortest(Number v) {
    // to_chars without a precision writes the fewest digits that read back the same in the
    // argument's own type, hence the template: the float 2.2 gives 2.2, but widened to double it
    // would give 2.200000047683716. The text has no terminating zero; end marks its length.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, v);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

// The gamma and brightness an image records, as its refusal names them: "gamma 2.2".
std::string howMade(const CompactImage& image) {
    std::string text;
    if (image.gamma != 1.0f) text = "gamma " + shortest(image.gamma);
    if (image.brightness != 1.0f)
        text += (text.empty() ? "" : " and ") + ("brightness " + shortest(image.brightness));
    return text;
}

// What a progress line adds about an input that went in: the layer read, and the weight it counts
// with where that is not 1; "" when neither.
std::string notes(const DecodedInput& d, const Sum& sum) {
    std::vector<std::string> parts;
    if (!d.image.layer.empty()) parts.push_back("layer " + d.image.layer);
    if (const double w = sum.weightOf(d.image); w != 1.0) parts.push_back("weight " + shortest(w));
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? " (" : ", ") + parts[i];
    return parts.empty() ? text : text + ")";
}

// Prints the progress line of one input (quiet: only for one that did not go in, the output file
// aside), then the readers' messages about it, each prefixed with the path.
void printProgress(const InputFile& input, const DecodedInput& d, Fate fate, const Sum& sum, bool quiet) {
    if (!quiet || (fate != Fate::Added && fate != Fate::OutputFile)) {
        std::string line = input.path + ": ";
        switch (fate) {
            case Fate::OutputFile:
                line += "(the output file, not read)";
                break;
            case Fate::Failed:
                line += "error loading";
                break;
            default:
                line += std::to_string(d.info.width) + " x " + std::to_string(d.info.height);
                if (fate == Fate::Added) line += notes(d, sum);
                if (fate == Fate::Empty) line += " (empty image, skipped)";
                if (fate == Fate::OtherSize)
                    line += " (size differs from " + std::to_string(sum.width()) + " x " +
                            std::to_string(sum.height()) + ", skipped)";
                if (fate == Fate::NoMemory) line += " (out of memory, skipped)";
                if (fate == Fate::NotLinear)
                    line += " (" + howMade(d.image) + ": not a linear average, skipped)";
                break;
        }
        std::fputs((line + "\n").c_str(), stdout);
        // Logs and pipes show each input as it is done, not all at the end.
        std::fflush(stdout);
    }
    // This stands outside the quiet test, so messages about an input that went in still appear;
    // the flush above puts the progress line out before them.
    for (const auto& line : d.messages.lines()) printErrorLine(input.path + ": " + line);
}

}  // namespace

void Tally::count(Fate fate, const ImageInfo& info) {
    // Returning before ++inputs keeps the output file out of the total, which printTally compares
    // with sum.count(). Added raises nothing but inputs; how many went in is read from the Sum.
    if (fate == Fate::OutputFile) return;
    ++inputs;
    if (fate == Fate::Failed) ++failed;
    if (fate == Fate::Empty) ++empty;
    if (fate == Fate::NoMemory) ++noMemory;
    if (fate == Fate::NotLinear) ++notLinear;
    if (fate == Fate::OtherSize) {
        ++otherSize;
        // Refused inputs of 800 x 600, 640 x 480 and 800 x 600 again raise otherSize to 3 but
        // leave two entries here.
        const std::pair<int, int> size{info.width, info.height};
        if (std::find(otherSizes.begin(), otherSizes.end(), size) == otherSizes.end())
            otherSizes.push_back(size);
    }
}

void addInputs(const std::vector<InputFile>& inputs, Sum& sum, int threads, Tally* tally,
               const ReadOptions& options, bool quiet) {
    // Eight threads and 20 inputs give 8 decoders; one thread or one input gives 0, which means no
    // decoding ahead.
    const int decoders = threads > 1 && inputs.size() > 1 ? threads : 0;
    DecodeAhead ahead(inputs, decoders, options);
    std::vector<CompactImage> batch;
    for (size_t k = 0; k < inputs.size();) {
        // The number of inputs, from k on, that this pass handles; it must be at least 1, or k
        // would not advance.
        const size_t run = ahead.wait(k);
        batch.clear();
        for (size_t i = k; i < k + run; ++i) {
            const DecodedInput& d = ahead.at(i);
            // admit goes before printProgress, which names the sum's size for an input of another
            // size, and it sizes the sum for the rest of the batch.
            const Fate fate = admit(d, sum);
            printProgress(inputs[i], d, fate, sum, quiet);
            tally->count(fate, d.info);
            if (fate == Fate::Added) batch.push_back(d.image);
        }
        sum.add(batch.data(), int(batch.size()));
        // The batch's images point at pixels that ahead still holds, so release waits until add
        // has read them. Refused inputs are released too.
        for (size_t i = k; i < k + run; ++i) ahead.release(i);
        k += run;
    }
}

void printTally(const Tally& tally, const Sum& sum) {
    // Equal counts mean nothing was refused; this holds as long as the sum received just the
    // images that the tally counted.
    if (sum.count() == tally.inputs) return;
    std::vector<std::string> parts;
    auto count = [&](int n, const char* text) {
        if (n > 0) parts.push_back(std::to_string(n) + text);
    };
    count(tally.failed, " could not be loaded");
    count(tally.empty, tally.empty == 1 ? " has no pixels" : " have no pixels");
    count(tally.noMemory, " did not fit in memory");
    count(tally.notLinear, tally.notLinear == 1 ? " is not a linear average" : " are not linear averages");
    if (tally.otherSize > 0) {
        std::string sizes;
        for (size_t i = 0; i < tally.otherSizes.size() && i < 3; ++i)
            sizes += (i > 0 ? ", " : "") + std::to_string(tally.otherSizes[i].first) + " x " +
                     std::to_string(tally.otherSizes[i].second);
        if (tally.otherSizes.size() > 3) sizes += " and others";
        parts.push_back(std::to_string(tally.otherSize) + (tally.otherSize == 1 ? " differs" : " differ") +
                        " in size from the first image, " + std::to_string(sum.width()) + " x " +
                        std::to_string(sum.height()) + " (" + sizes + ")");
    }
    std::string line = "Averaged " + std::to_string(sum.count()) + " of " + std::to_string(tally.inputs) +
                       (tally.inputs == 1 ? " input" : " inputs");
    for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? ": " : "; ") + parts[i];
    printErrorLine(line + ".");
    if (tally.notLinear > 0)
        printErrorLine(
            "-weighted merges linear averages only: make them without -gamma and -brightness, or leave "
            "-weighted out to average every input once as a picture");
}

namespace {

// 4147200 as "4,147,200".
std::string withCommas(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits from it to the end are a multiple of three:
        // in 4147200, at i = 1 (6 left) and i = 4 (3 left).
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// "<what> N of M samples (P %) <why>".
std::string samplesLine(const char* what, uint64_t n, uint64_t samples, const char* why) {
    char percent[32];
    // samples must not be 0 here; printLeftOut returns early in that case. 20736 of 4147200 gives
    // 0.50.
    std::snprintf(percent, sizeof percent, "%.2f", 100.0 * double(n) / double(samples));
    return std::string(what) + " " + withCommas(n) + " of " + withCommas(samples) + " samples (" + percent +
           " %) " + why;
}

}  // namespace

void printLeftOut(const Sum& sum) {
    const uint64_t samples = sum.samples();
    if (samples == 0) return;
    if (sum.rule().reject > 0.0)
        printErrorLine(
            samplesLine("Capped", sum.capped(), samples,
                        "as fireflies and spread their light above the cap over the pixels around them"));
    if (sum.nonFinite() > 0)
        printErrorLine(samplesLine("Left out", sum.nonFinite(), samples,
                                   "that are not finite numbers (NaN or infinite)"));
}

void addImageFile(Sum& sum, const char* path) {
    const InputFile input{path, false};
    DecodedInput d = decodeInput(input, nullptr);
    const Fate fate = admit(d, sum);
    printProgress(input, d, fate, sum, false);
    if (fate == Fate::Added) sum.add(&d.image, 1);
    // The pixels belong to this function and are freed whatever the fate, after add has read them;
    // free accepts the null a failed decode may leave.
    std::free(d.image.pixels);
}

}  // namespace tvx::tool
