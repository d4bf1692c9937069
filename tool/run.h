// The run loop: each input read in enumeration order, its progress line printed, added to the sum
// when it fits; then the line that tells when not every input went into the average.
#pragma once

#include <utility>
#include <vector>

#include "image/image.h"
#include "tool/inputs.h"
#include "tool/sum.h"

namespace tvx::tool {

// What became of one input. NotLinear: with -weighted, an input that records a gamma or
// brightness other than 1, which a merge cannot add as it is.
enum class Fate { Added, OutputFile, Failed, Empty, OtherSize, NoMemory, NotLinear };

// What became of the inputs, for the summary line.
struct Tally {
    int inputs = 0;  // matches, the output file left out
    int failed = 0;
    int empty = 0;
    int noMemory = 0;
    int otherSize = 0;
    int notLinear = 0;
    std::vector<std::pair<int, int>> otherSizes;  // each size once, in order of appearance

    void count(Fate fate, const ImageInfo& info);
};

// Reads the inputs in order, prints their progress lines (each followed by the readers' messages
// about it) and adds those that fit to the sum. With one thread (or one input) nothing is decoded
// ahead: one image at a time exists, and everything happens on this thread. The options go to
// every reader (the layer of a file with layers). Quiet: no line for an input that goes in, nor
// for the output file among them; the others keep theirs, and the readers' messages are printed
// as always.
void addInputs(const std::vector<InputFile>& inputs, Sum& sum, int threads, Tally* tally,
               const ReadOptions& options = {}, bool quiet = false);

// One line on standard error when not every input went into the average: how many did, and why
// the others did not; and when -weighted refused inputs that are no linear averages, what to do.
void printTally(const Tally& tally, const Sum& sum);

// The lines on standard error that say how many samples -reject capped (always with -reject), and
// how many were left out for a channel that is not finite (when there were any).
void printLeftOut(const Sum& sum);

// Loads one file, prints its progress line (and the readers' messages about it) and adds it to
// the sum as the run does each input.
void addImageFile(Sum& sum, const char* path);

}  // namespace tvx::tool
