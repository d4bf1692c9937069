// Targa true-colour files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"

int readTgaFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);
int readTgaPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);
// Writes info->bytesPerPixel bytes of each pixel, depth info->bitsPerPixel; 0 or -1.
int writeTgaPacked(const char* path, const ImageInfo* info, const void* pixels);
