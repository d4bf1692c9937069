// The output: its name judged before any input is read, and the average written once every
// input is in.
#pragma once

#include "dispatch/formats.h"
#include "tool/sum.h"

namespace tvx::tool {

// The format the output name ends in, judged before any input is read so that a long run does
// not end in "Error writing output file." for a name that could never be written: a format the
// tool writes, in a folder that exists. Otherwise prints "Error writing output file." and why,
// and returns null.
const FormatRow* outputFormat(const char* outfile);

// Turns the sum into the average (times brightness, colour channels raised to 1 / gamma) and
// writes it in `format`: the floats themselves, unclamped, where the format keeps them (computed
// in place in the sum; with the sum's weight where the format records one), else 16-bit pixels
// with a depth of 16 (for a format that has them), else 8-bit pixels, a PNG compressed on
// `threads` threads. Returns the exit status: 0 written, 1 not (nothing to average, or the file
// could not be written).
int writeBlendedImage(Sum& sum, const char* outfile, const FormatRow& format, float gamma, float brightness,
                      int threads, int depth = 8);

}  // namespace tvx::tool
