// Windows bitmap files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"

int readBmpFloat(const char* path, float** pixelsOut, ImageInfo* info);
int readBmpPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info);
int writeBmpPacked(const char* path, const ImageInfo* info, const uint32_t* pixels);

// The readers over a file's bytes held in memory: the same results, codes and out-parameters
// as the path readers give for a file holding those bytes (but never -1).
int decodeBmpFloat(const uint8_t* data, size_t size, float** pixelsOut, ImageInfo* info);
int decodeBmpPacked(const uint8_t* data, size_t size, uint32_t** pixelsOut, ImageInfo* info);
