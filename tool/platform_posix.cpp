#include "tool/platform.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tool/commandline.h"

namespace tvx::tool {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::string commandLineTail(int argc, const char* const* argv) {
    // The shell has split the words and removed the quotes: the tail is rebuilt from them.
    const std::string tail = buildCommandTail(argc, argv);
    const size_t start = tail.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : tail.substr(start);
}

FileIdentity fileIdentity(const char* path) {
    struct stat st;
    FileIdentity id;
    if (stat(path, &st) != 0) return id;
    id.known = true;
    id.volume = uint64_t(st.st_dev);
    id.index = uint64_t(st.st_ino);
    return id;
}

size_t directoryPartLength(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? size_t(slash - path) + 1 : 0;
}

int findMatchingFiles(const char* filespec, FileMatches* out) {
    const std::string path = filespec;
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string pattern = path.substr(directory.size());
    if (pattern.empty()) return EINVAL;

    out->directory = directory;
    out->names.clear();

    if (pattern.find_first_of("*?[") == std::string::npos) {
        struct stat st;
        if (pattern == "." || pattern == "..") return ENOENT;
        if (stat(path.c_str(), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? ENOENT : errno;
        out->names.push_back(pattern);
        return 0;
    }

    errno = 0;
    std::unique_ptr<DIR, DirCloser> dir(opendir(directory.empty() ? "." : directory.c_str()));
    if (!dir) return (errno == ENOENT || errno == ENOTDIR) ? ENOENT : errno;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (!entry) {
            if (errno != 0) return errno;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (name[0] == '.' && pattern[0] != '.') continue;
        if (fnmatch(pattern.c_str(), name, 0) == 0) out->names.emplace_back(name);
    }
    if (out->names.empty()) return ENOENT;
    // Sorted so that every run sums in the same order and writes the same bytes.
    std::sort(out->names.begin(), out->names.end());
    return 0;
}

}  // namespace tvx::tool
