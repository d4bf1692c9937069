// Wildcard enumeration of the files a filespec names.
#pragma once

#include <string>
#include <vector>

struct FileMatches {
    std::string directory;           // everything up to and including the last '/', or empty
    std::vector<std::string> names;  // matching entry names, sorted by byte order
};

// Matches the name part of filespec (*, ? and [...], case-sensitive) against the entries of
// its directory. "." and ".." never match; a name beginning with '.' matches only a pattern
// that begins with '.'. A name part without wildcards names one file. Returns 0 with at least
// one match, ENOENT when nothing matches or the directory does not exist, EINVAL when the name
// part is empty, or another errno value when the directory cannot be read.
int findMatchingFiles(const char* filespec, FileMatches* out);
