// The blending tool's entry point: reads the options, enumerates the matching files (or reads the
// list that names them), sums and averages their pixels and writes one image.
#pragma once

namespace tvx::tool {

// The whole run; returns the exit status (-2 command line, -1 no files or no usable file list,
// 0 done or a help or version request answered, 1 no output).
int runBlend(int argc, const char* const* argv);

}  // namespace tvx::tool
