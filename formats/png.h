// PNG files through libpng.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"

// Both readers: 0 on success, -1 on any failure; reason as the loader codes say.
int readPngFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);
int readPngPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);
// Writes an 8-bit RGBA PNG from packed words; 0 or -1.
int writePngPacked(const char* path, const ImageInfo* info, const uint32_t* pixels);
