// Radiance RGBE codec (text header, flat or run-length encoded scanlines) and the .hdr reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image/image.h"

// Optional header values.
struct RadianceHeaderInfo {
    int32_t flags;         // HAS_PROGRAM_NAME | HAS_GAMMA | HAS_EXPOSURE
    char programName[16];  // the word after "#?", at most 15 characters
    float gamma;
    float exposure;
};

enum : int32_t { HAS_PROGRAM_NAME = 1, HAS_GAMMA = 2, HAS_EXPOSURE = 4 };

enum : int { RADIANCE_ERR_READ = 0, RADIANCE_ERR_WRITE = 1, RADIANCE_ERR_FORMAT = 2, RADIANCE_ERR_MEMORY = 3 };

// Prints the error on standard error; always returns -1.
int reportRadianceError(int kind, const char* text);

// Header and pixels on a caller's stream; each returns 0 or -1 after reporting the error.
int writeRadianceHeader(FILE* stream, int width, int height, const RadianceHeaderInfo* info);
int readRadianceHeader(FILE* stream, int* width, int* height, RadianceHeaderInfo* info);
int writeRadiancePixels(FILE* stream, const float* rgb, int pixelCount);
int readRadiancePixels(FILE* stream, float* dest, int width, int height, int withAlpha);

// Loads a .hdr file as a FloatImage: 0, -1 (cannot open), -2 (bad file), -4 (no memory).
int readHdrFloat(const char* path, float** pixelsOut, ImageInfo* info);
