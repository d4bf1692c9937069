// The blending tool: reads the options, enumerates the matching files, sums and averages
// their pixels and writes one 8-bit image.
#pragma once

#include <string>

struct BlendState {
    char filespec[512];
    char outfile[512];
    float gamma;
    float brightness;
    int swapRedBlue;
    float* sumBuffer;  // four floats per pixel, the size of the first image added
    int width;
    int height;
    int imageCount;
    int threads;  // 1 loads strictly one at a time and does all on one thread; 0 until the options are read
};

// The most threads -threads gives; by default the tool takes the hardware threads up to this.
constexpr int kMaxThreads = 16;

extern BlendState blendState;

// The whole run; returns the exit status (-2 command line, -1 no files, 0 done, 1 no output).
int runBlend(int argc, const char* const* argv);

void printUsage();
// Parses the command-line tail into blendState; 1 on success, 0 when it is malformed.
int readOptions(const char* tail);
// Loads one file, prints its progress line (and the readers' messages about it) and adds it to
// the sum as the run does each input.
void addImageFile(const char* path);
// Adds one FloatImage into the sum (channels 0 and 2 exchanged with -BGR) and counts it; the
// first call allocates the sum for the image's size. An image without pixels, of another size
// than the sum, or that finds no memory for the sum is left out.
void accumulateImage(const float* pixels, int width, int height);
// Normalises the sum, converts and saves it (a .hdr output is computed in place in the sum).
// Returns the exit status: 0 written, 1 not.
int writeBlendedImage(const char* outfile, float gamma, float brightness);
