// What the tool needs from the operating system: the command-line tail, the wildcard enumeration
// of the files a filespec names, what makes two names one file, and where a path's folder ends.
// One source file per platform implements it (platform_posix.cpp, platform_windows.cpp); the
// build picks one. Nothing else in the tool asks which system it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvx::tool {

// The command line after the program name and the blanks and tabs that follow it, so it never
// begins with either. Windows
// gives the raw line (GetCommandLineA): the program name ends at the first blank or tab, quotes
// or not. Elsewhere the words of argv are joined again by buildCommandTail.
std::string commandLineTail(int argc, const char* const* argv);

struct FileMatches {
    std::string directory;           // prefix joined to every name: the filespec's drive and directory
    std::vector<std::string> names;  // matching entry names, in the order they are to be read
};

// Enumerates the entries of filespec's directory that its name part matches; "." and ".." are
// never passed on, other directories are. Returns 0 with at least one match, ENOENT when nothing
// matches or the directory does not exist, EINVAL when the filespec is refused as a pattern, or
// another errno value when the directory cannot be read.
//
// POSIX: *, ? and [...], case-sensitive; a name beginning with '.' matches only a pattern that
// begins with '.'; the directory is everything up to and including the last '/'; a name part
// without wildcards names one file; an empty name part is EINVAL; names are sorted by byte
// order, so every run sums in the same order.
// Windows: _findfirst/_findnext, which match * and ? ignoring case (and short names too);
// names in the order they deliver them; the directory is _splitpath's drive and directory.
int findMatchingFiles(const char* filespec, FileMatches* out);

// What makes two names one file: the device and inode on POSIX, the volume serial number and
// file index on Windows (whose stat has no inode). `known` is false when the file cannot be
// reached.
struct FileIdentity {
    bool known = false;
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity fileIdentity(const char* path);

// Length of the directory part of path, up to and including its last separator: '/' on POSIX;
// '/', '\\' or a drive's ':' on Windows. 0 when there is none.
size_t directoryPartLength(const char* path);

}  // namespace tvx::tool
