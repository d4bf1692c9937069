// Writing every channel of a host image to a file of its own, and the file names for them.
#pragma once

#include <cstddef>

#include "plugin/tarvolux_plugin.h"

namespace tvx::plugin {

// Size of the file name and suffix buffers: names are cut to 511 characters.
constexpr size_t kFileNameBufferSize = 512;

// Copies name into out, keeping ASCII letters and digits and turning every other byte into '_'.
// A name longer than outSize - 1 bytes keeps its first outSize - 1; out is always terminated
// (unless outSize is 0).
void sanitizeChannelName(const char* name, char* out, size_t outSize);

// Builds path with suffix inserted before the extension: before the last dot that comes after
// the last '/' or '\' (the path's first character is never taken as that dot), or at the end when
// there is none. The result is cut to outSize - 1 characters and always terminated (unless outSize
// is 0).
void insertFileNameSuffix(const char* path, const char* suffix, char* out, size_t outSize);

// Writes every channel of host but alpha to its own file with writer type formatIndex; the first
// alpha channel supplies alpha to all of them. Returns the last writer's result, or 0 when no
// file was written.
int writeChannelFiles(const char* path, HostImageSource* host, int formatIndex);

}  // namespace tvx::plugin
