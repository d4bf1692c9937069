// Targa true-colour files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"

int readTgaFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);
int readTgaPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);
// Writes info->bytesPerPixel bytes of each pixel, depth info->bitsPerPixel; 0 or -1.
int writeTgaPacked(const char* path, const ImageInfo* info, const void* pixels);

// The readers over a file's bytes held in memory: the same results, reasons and out-parameters
// as the path readers give for a file holding those bytes.
int decodeTgaFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info, int* reason);
int decodeTgaPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info, int* reason);

