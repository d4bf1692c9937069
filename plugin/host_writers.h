// Writers that save one channel of a host image to a file, pulling its pixels row by row.
#pragma once

#include <cstdint>

#include "plugin/tarvolux_plugin.h"

// Writer type codes, shared with the plugin's format table.
enum : int32_t {
    HOST_WRITER_BY_EXTENSION = -1,
    HOST_WRITER_PNG = 0,
    HOST_WRITER_BMP = 1,
    HOST_WRITER_TGA = 2,
    HOST_WRITER_JPEG = 3,
    HOST_WRITER_HDR = 4,
};

// Writes colorChannel of host with the writer chosen by writerType (-1: by the last four
// characters of path). Returns that writer's result, or 0 when nothing was written (unknown
// type or extension).
int writeHostImage(const char* path, HostImageSource* host, int colorChannel, int alphaChannel,
                   int writerType);

// 1 written; 0 a row was refused and the end of the stream could still be written; -1 the file
// cannot be created or written, libpng reports an error, or the row buffer cannot be allocated.
int writeHostImagePng(const char* path, HostImageSource* host, int colorChannel, int alphaChannel);
// 1 written; 0 a row was refused (the rows before it stay); -1 the image cannot be stored as a
// BMP, the file cannot be created or written, or the row buffer cannot be allocated.
int writeHostImageBmp(const char* path, HostImageSource* host, int colorChannel);
// 1 written; 0 a write failed; -1 the image cannot be stored as a TGA, the file cannot be
// created, a row was refused, or the row buffer cannot be allocated.
int writeHostImageTga(const char* path, HostImageSource* host, int colorChannel, int alphaChannel);
// 1 written; 0 a row was refused (the compression is abandoned); -1 the file cannot be created,
// the row buffers cannot be allocated, or libjpeg reports an error.
int writeHostImageJpeg(const char* path, HostImageSource* host, int colorChannel);
// 1 the file was written (also when a row was refused: the rows before it stay); 0 the file
// cannot be created or written, or the row buffer cannot be allocated.
int writeHostImageHdr(const char* path, HostImageSource* host, int colorChannel);
