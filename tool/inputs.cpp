/*
 * Turns a filespec or a file list into the inputs of a run. findInputs with matchedPaths, and
 * readInputList with parseInputList, are two ways to the same vector of paths, which listInputs
 * then pairs with a mark for the output file. findInputs and readInputList print their own errors,
 * while parseInputList and openInput hand the reason back through *why. isRegularInput has to come
 * before openInput to be of use, since opening a FIFO can block.
 */
#include "tool/inputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "image/util.h"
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

std::vector<std::string> matchedPaths(const FileMatches& matches) {
    std::vector<std::string> paths;
    paths.reserve(matches.names.size());
    for (const auto& name : matches.names) paths.push_back(matches.directory + name);
    return paths;
}

bool parseInputList(std::string_view text, std::vector<std::string>* paths, std::string* why) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // substr stops at the end of the text, so a text shorter than the mark compares unequal and is
    // left whole.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    std::vector<std::string> found;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The line is consumed before it is judged, so the continue below cannot loop on it; a
        // last line without a newline takes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.find('\0') != std::string_view::npos) {
            *why = "line " + std::to_string(lineNumber) +
                   " holds a NUL byte: this is no list of paths, one a line";
            return false;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        found.emplace_back(line);
    }
    *paths = std::move(found);
    return true;
}

bool readInputList(const char* list, std::vector<std::string>* paths) {
    const bool standardInput = std::strcmp(list, "-") == 0;
    const std::string name = standardInput ? std::string("on standard input") : std::string(list);
    // Owns only a stream opened here; for standard input it stays null, so stdin is not closed
    // along with it.
    const FilePtr opened(standardInput ? nullptr : std::fopen(list, "rb"));
    FILE* const file = standardInput ? stdin : opened.get();
    if (!file) {
        printErrorLine("Cannot read the file list " + name + ": " + std::strerror(errno));
        return false;
    }
    // Read up to its end, or its first NUL byte: whatever follows that is no list either.
    std::string text;
    errno = 0;
    char chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
        // One NUL byte already settles that parseInputList refuses the text, so an endless source
        // such as /dev/zero ends after one chunk.
        if (std::memchr(chunk, 0, n)) break;
    }
    // fread returns 0 at the end and on an error alike; ferror tells them apart, and EIO serves
    // when errno was not set.
    const int error = !std::ferror(file) ? 0 : errno != 0 ? errno : EIO;
    if (error != 0) {
        printErrorLine("Cannot read the file list " + name + ": " + std::strerror(error));
        return false;
    }
    std::string why;
    if (!parseInputList(text, paths, &why)) {
        printErrorLine("Cannot read the file list " + name + ": " + why);
        return false;
    }
    // A list of nothing but blank lines parses without a fault and ends here.
    if (paths->empty()) {
        printErrorLine(std::string("No files listed ") + (standardInput ? "" : "in ") + name);
        return false;
    }
    return true;
}

std::vector<InputFile> listInputs(const std::vector<std::string>& paths, const char* outfile) {
    const FileIdentity output = fileIdentity(outfile);
    std::vector<InputFile> list;
    list.reserve(paths.size());
    for (const auto& path : paths) {
        InputFile input{path, false};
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
