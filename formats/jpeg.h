// JPEG files through libjpeg.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "image/image.h"

int readJpegFloat(const char* path, float** pixelsOut, ImageInfo* info, int* reason);
int readJpegPacked(const char* path, uint32_t** pixelsOut, ImageInfo* info, int* reason);
int writeJpegPacked(const char* path, const ImageInfo* info, const uint32_t* pixels);

// libjpeg error handling shared with the host JPEG writer: libjpeg's message is printed on
// standard error as the standard manager does, then control returns through `jump` instead of
// ending the process.
struct JpegErrorTrap {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// Sets up the trap; assign the result to cinfo.err before creating the libjpeg object, and
// call setjmp(trap->jump) before any libjpeg call that may fail.
jpeg_error_mgr* initJpegErrorTrap(JpegErrorTrap* trap);
