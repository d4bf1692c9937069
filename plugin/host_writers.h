// Writers that save one channel of a host image to a file, pulling its pixels row by row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dispatch/formats.h"
#include "plugin/tarvolux_plugin.h"

namespace tvx::plugin {

// The writer type that chooses the format by the path's last four characters.
constexpr int32_t kWriterByName = -1;

// A format a host can write, and its writer: the channel `colorChannel` of the host's image to
// path, alpha from alphaChannel (-1: opaque) where the format holds alpha.
struct HostFormat {
    FormatId format;
    int (*write)(const char* path, HostImageSource* host, int colorChannel, int alphaChannel);
};

// The formats a host can write, in the order of the writer types and format indexes it knows
// them by; their extensions, descriptions and encoders are the format table's.
std::span<const HostFormat> hostFormats();

// Writes colorChannel of host with the writer of writerType (kWriterByName: the format the path
// ends in). Returns that writer's result, or 0 when nothing was written (a type or name without
// a writer).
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

}  // namespace tvx::plugin
