// Windows bitmap files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image.h"

int readBmpFloat(const char* path, float** pixelsOut, ImageInfo* info);
int readBmpPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info);
int writeBmpPacked(const char* path, const ImageInfo* info, const uint32_t* pixels);
