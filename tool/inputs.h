// The inputs of a run: the matches of the filespec or the paths of a file list, in the order they
// are read, with the output file marked where it is among them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "image/util.h"
#include "tool/platform.h"

namespace tvx::tool {

// One input, in the order they are read.
struct InputFile {
    std::string path;
    bool isOutput = false;  // the output file itself (the same file, whatever the name): not read
};

// Enumerates the matches of filespec into *matches; when there are none, or the filespec cannot
// be enumerated, prints why on standard error and returns false.
bool findInputs(const char* filespec, FileMatches* matches);

// The matches' paths: the filespec's directory joined to each name.
std::vector<std::string> matchedPaths(const FileMatches& matches);

// The paths of a file list's text, one a line, in order. A line ends in "\n" or "\r\n"; one that
// is empty or holds only blanks and tabs is passed over, any other is a path as it stands, blanks
// included (relative paths are the current folder's, as the tool opens them). A UTF-8 byte order
// mark before the first line is passed over. False, with *why, for text that holds a NUL byte: no
// list of paths (an image named by mistake, a list in UTF-16).
bool parseInputList(std::string_view text, std::vector<std::string>* paths, std::string* why);

// Reads the file list `list` ("-": standard input) into *paths. When it cannot be read, names no
// path or is no list, prints why on standard error and returns false.
bool readInputList(const char* list, std::vector<std::string>* paths);

// The paths as inputs; those that are the existing output file itself, whatever name reaches it,
// are marked, so that a run whose output lies among its inputs does not average the previous
// result in.
std::vector<InputFile> listInputs(const std::vector<std::string>& paths, const char* outfile);

// True when path is a regular file (symbolic links followed), or cannot be looked at (its open
// then says why); false for a folder, a FIFO, a socket, a device. Found without opening it: a
// FIFO would hold the open until something writes into it.
bool isRegularInput(const char* path);

// Opens an input for reading, once: the stream, or null with *why set to "cannot open: " and the
// system's reason.
FilePtr openInput(const char* path, std::string* why);

}  // namespace tvx::tool
