// What the tool prints on standard error. Standard output (the progress lines) is buffered apart
// from it, so what was printed there goes out first.
#pragma once

#include <cstdio>
#include <string>

namespace tvx::tool {

inline void printError(const char* text) {
    std::fputs(text, stderr);
}

// The line with a line end, after everything printed on standard output so far.
inline void printErrorLine(const std::string& line) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace tvx::tool
