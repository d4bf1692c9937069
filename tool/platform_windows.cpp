#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool/commandline.h"
#include "tool/platform.h"

namespace tvx::tool {

std::string commandLineTail(int, const char* const*) {
    return tailOfRawCommandLine(GetCommandLineA());
}

FileIdentity fileIdentity(const char* path) {
    FileIdentity id;
    // Folders open only with backup semantics; nothing is read or written.
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info)) {
        id.known = true;
        id.volume = info.dwVolumeSerialNumber;
        id.index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    }
    CloseHandle(file);
    return id;
}

size_t directoryPartLength(const char* path) {
    size_t length = 0;
    for (size_t i = 0; path[i] != '\0'; ++i)
        if (path[i] == '/' || path[i] == '\\' || (i == 1 && path[i] == ':')) length = i + 1;
    return length;
}

int findMatchingFiles(const char* filespec, FileMatches* out) {
    out->directory.clear();
    out->names.clear();
    // _splitpath's buffers hold the parts of any path Windows can open.
    if (std::strlen(filespec) >= _MAX_PATH) return ENAMETOOLONG;

    _finddata_t entry;
    errno = 0;
    const intptr_t handle = _findfirst(filespec, &entry);
    if (handle == -1) return errno != 0 ? errno : ENOENT;

    char drive[_MAX_DRIVE], directory[_MAX_DIR];
    _splitpath(filespec, drive, directory, nullptr, nullptr);
    out->directory = std::string(drive) + directory;
    do {
        if (std::strcmp(entry.name, ".") != 0 && std::strcmp(entry.name, "..") != 0)
            out->names.emplace_back(entry.name);
    } while (_findnext(handle, &entry) == 0);
    _findclose(handle);
    // A pattern that only the folder's own "." and ".." answer matches nothing to read.
    return out->names.empty() ? ENOENT : 0;
}

}  // namespace tvx::tool
