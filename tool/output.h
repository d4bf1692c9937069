// The output: its name judged before any input is read, and the average written once every
// input is in.
#pragma once

#include "dispatch/formats.h"
#include "tool/platform.h"
#include "tool/sum.h"

namespace tvx::tool {

class ViewTransform;

// The format the output name ends in, judged before any input is read so that a long run does
// not end in "Error writing output file." for a name that could never be written: a format the
// tool writes, in a folder that exists. Otherwise prints "Error writing output file." and why,
// and returns null.
const FormatRow* outputFormat(const char* outfile);

// Creates the new file the output is written into (OutputFile), before any input is read, so that
// an output that cannot be made, or could not replace the old one, fails at once. Otherwise prints
// "Error writing output file." and the system's reason ("avg.png: cannot create: Permission
// denied"; "avg.png: cannot replace: Device or resource busy (it is a mount point)"), and returns
// false.
bool createOutput(const char* outfile, OutputFile* output);

// Turns the sum into the average (times brightness, colour channels raised to 1 / gamma), writes
// it in `format` into `output` and puts that in the place of `outfile`: the floats themselves,
// unclamped, where the format keeps them (computed in place in the sum; with the sum's weight,
// the gamma and the brightness where the format records them), else 16-bit pixels with a depth of 16 (for a
// format that has them), else 8-bit pixels, a PNG compressed on `threads` threads. The writer writes into the
// output's sink; what its library says goes to standard error, each line after the output's name.
// Returns the exit status: 0 written, 1 not (nothing to average; a size the format cannot hold;
// the file could not be written or put in place: "Error writing output file." and why, the
// system's reason where there is one, and the old output is left as it was). With a view (and an 8- or 16-bit
// output) the scaled average is shown through it in place in the sum and the gamma is not applied.
int writeBlendedImage(Sum& sum, OutputFile& output, const char* outfile, const FormatRow& format, float gamma,
                      float brightness, int threads, int depth = 8, const ViewTransform* view = nullptr);

}  // namespace tvx::tool
