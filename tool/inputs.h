// The inputs of a run: the matches of the filespec, in the order they are read, with the output
// file marked where it is among them.
#pragma once

#include <string>
#include <vector>

#include "image/util.h"
#include "tool/platform.h"

namespace tvx::tool {

// One match of the filespec, in enumeration order.
struct InputFile {
    std::string path;
    bool isOutput = false;  // the output file itself (the same file, whatever the name): not read
};

// Enumerates the matches of filespec into *matches; when there are none, or the filespec cannot
// be enumerated, prints why on standard error and returns false.
bool findInputs(const char* filespec, FileMatches* matches);

// The matches as inputs, each path the filespec's directory joined to the name; those that are
// the existing output file itself, whatever name reaches it, are marked, so that a run whose
// output lies among its inputs does not average the previous result in.
std::vector<InputFile> listInputs(const FileMatches& matches, const char* outfile);

// True when path is a regular file (symbolic links followed), or cannot be looked at (its open
// then says why); false for a folder, a FIFO, a socket, a device. Found without opening it: a
// FIFO would hold the open until something writes into it.
bool isRegularInput(const char* path);

// Opens an input for reading, once: the stream, or null with *why set to "cannot open: " and the
// system's reason.
FilePtr openInput(const char* path, std::string* why);

}  // namespace tvx::tool
