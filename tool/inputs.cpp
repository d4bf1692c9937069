#include "tool/inputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tool/console.h"

namespace tvx::tool {

bool findInputs(const char* filespec, FileMatches* matches) {
    const int found = findMatchingFiles(filespec, matches);
    if (found == 0) return true;
    if (found == ENOENT)
        std::fprintf(stderr, "No files match %s\n", filespec);
    else if (found == EINVAL)
        printError("Invalid filename specification.\n");
    else
        printErrorLine(std::string("Cannot list ") + filespec + ": " + std::strerror(found));
    return false;
}

std::vector<InputFile> listInputs(const FileMatches& matches, const char* outfile) {
    const FileIdentity output = fileIdentity(outfile);
    std::vector<InputFile> list;
    list.reserve(matches.names.size());
    for (const auto& name : matches.names) {
        InputFile input{matches.directory + name, false};
        input.isOutput = output.known && fileIdentity(input.path.c_str()) == output;
        list.push_back(std::move(input));
    }
    return list;
}

bool isRegularInput(const char* path) {
    struct stat st;
    return stat(path, &st) != 0 || S_ISREG(st.st_mode);
}

FilePtr openInput(const char* path, std::string* why) {
    errno = 0;
    FilePtr file(std::fopen(path, "rb"));
    if (!file) *why = std::string("cannot open: ") + std::strerror(errno != 0 ? errno : EIO);
    return file;
}

}  // namespace tvx::tool
