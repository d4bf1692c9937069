// rand_s, before anything includes stdlib.h.
#define _CRT_RAND_S

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <strings.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// ---- The output file ----------------------------------------------------------------------

namespace {

// The new output file for the console's control handler, which runs on a thread of its own. The
// lock is held while the file is made and armed, so that the handler, which takes it too, finds
// either no file yet or one it can remove.
char pendingPath[32768];
std::atomic<bool> pendingArmed{false};
SRWLOCK pendingLock = SRWLOCK_INIT;

// Ctrl+C, Ctrl+Break, a closed console, logoff or shutdown: the new file is removed before the
// default handler ends the process. It is open with FILE_SHARE_DELETE, so its deletion is taken at
// once (the name goes when the process's handles close); tried again for at most two seconds should
// anything still hold it (the system ends the process of a closed console after five).
BOOL WINAPI removePendingOnStop(DWORD) {
    AcquireSRWLockExclusive(&pendingLock);
    for (int tries = 0; tries < 100 && pendingArmed.load(); ++tries) {
        if (DeleteFileA(pendingPath) || GetLastError() == ERROR_FILE_NOT_FOUND) break;
        Sleep(20);
    }
    ReleaseSRWLockExclusive(&pendingLock);
    return FALSE;
}

void installStopHandler() {
    static bool installed = false;
    if (!installed) installed = SetConsoleCtrlHandler(removePendingOnStop, TRUE) != 0;
}

// The errno value whose message says what the system's error says.
int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_NETWORK_ACCESS_DENIED:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
            return EINVAL;
        default:
            return EIO;
    }
}

// Six letters and digits no other process can guess.
std::string randomSuffix() {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        unsigned int r = 0;
        if (rand_s(&r) != 0)
            r = unsigned(GetTickCount64() * 2654435761u) ^ unsigned(GetCurrentProcessId()) << i;
        suffix += kDigits[r % (sizeof kDigits - 1)];
    }
    return suffix;
}

// A name that reaches a device rather than a file on a disk: the device namespace (\\.\pipe\...),
// or a reserved name such as NUL or COM1, with any extension.
bool isDeviceName(const char* path) {
    if ((path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') && path[2] == '.' &&
        (path[3] == '\\' || path[3] == '/'))
        return true;
    const std::string name = path + directoryPartLength(path);
    const std::string stem = name.substr(0, name.find('.'));
    static const char* const kDevices[] = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",   "COM8",
        "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
    for (const char* device : kDevices)
        if (strcasecmp(stem.c_str(), device) == 0) return true;
    return false;
}

// The file a symbolic link (or other reparse point) leads to, as a path without the \\?\ prefix;
// the path itself when it cannot be followed.
std::string finalPath(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return path;
    char buffer[32768];
    const DWORD n = GetFinalPathNameByHandleA(file, buffer, sizeof buffer, FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (n == 0 || n >= sizeof buffer) return path;
    std::string resolved(buffer, n);
    if (resolved.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + resolved.substr(8);
    if (resolved.rfind("\\\\?\\", 0) == 0) return resolved.substr(4);
    return resolved;
}

// Why the rename could not replace the old file: one that may not be written (read-only) is
// refused, as writing it was, and so is one that another program holds open without letting it
// be deleted. 0 when it can be replaced.
int replaceFailure(const std::string& target, bool replacing) {
    if (!replacing) return 0;
    const DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) return EACCES;
    HANDLE file = CreateFileA(target.c_str(), GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return errnoOf(GetLastError());
    CloseHandle(file);
    return 0;
}

}  // namespace

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
    discard();
}

OutputFailure OutputFile::create(const char* path) {
    discard();
    if (isDeviceName(path)) {
        direct_ = path;
        return {};
    }
    target_ = path;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {"cannot create", EISDIR};
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) target_ = finalPath(target_);
    }
    const DWORD targetAttributes = GetFileAttributesA(target_.c_str());
    if (targetAttributes != INVALID_FILE_ATTRIBUTES) {
        if (targetAttributes & FILE_ATTRIBUTE_DIRECTORY) return {"cannot create", EISDIR};
        replacing_ = true;
    }

    installStopHandler();
    const size_t folderLength = directoryPartLength(target_.c_str());
    const std::string name = target_.substr(folderLength, 240);
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && !handle_; ++attempt) {
        temp_ = target_.substr(0, folderLength) + "." + name + "." + randomSuffix();
        if (temp_.size() >= sizeof pendingPath) {
            temp_.clear();
            return {"cannot create", ENAMETOOLONG};
        }
        // CREATE_NEW: a new file, never one planted under the name. Held open until the rename,
        // sharing its deletion so that the control handler can remove it meanwhile.
        AcquireSRWLockExclusive(&pendingLock);
        HANDLE file =
            CreateFileA(temp_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) {
            handle_ = file;
            std::memcpy(pendingPath, temp_.c_str(), temp_.size() + 1);
            pendingArmed.store(true);
        }
        ReleaseSRWLockExclusive(&pendingLock);
        if (!handle_ && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            temp_.clear();
            return {"cannot create", errnoOf(error)};
        }
    }
    if (!handle_) {
        temp_.clear();
        return {"cannot create", EEXIST};
    }
    // Asked after the new file was made, so that a folder that cannot be written says so first.
    if (const int replace = replaceFailure(target_, replacing_)) {
        discard();
        return {"cannot replace", replace};
    }
    return {};
}

OutputFailure OutputFile::open() {
    sink_.reset();
    if (!direct_.empty()) {
        errno = 0;
        FILE* stream = std::fopen(direct_.c_str(), "wb");
        const int error = errno != 0 ? errno : EIO;
        sink_ = std::make_unique<FileSink>(stream, error);
        if (!stream) return {"cannot create", error};
        return {};
    }
    // A stream over a copy of the handle: closing it leaves the new file open for the flush.
    HANDLE copy = nullptr;
    int error = EIO;
    FILE* stream = nullptr;
    if (handle_ && DuplicateHandle(GetCurrentProcess(), handle_, GetCurrentProcess(), &copy, 0, FALSE,
                                   DUPLICATE_SAME_ACCESS)) {
        const int descriptor = _open_osfhandle(intptr_t(copy), _O_WRONLY | _O_BINARY);
        if (descriptor < 0) {
            error = errno != 0 ? errno : EIO;
            CloseHandle(copy);
        } else {
            errno = 0;
            stream = _fdopen(descriptor, "wb");
            error = errno != 0 ? errno : EIO;
            if (!stream) _close(descriptor);
        }
    } else if (handle_) {
        error = errnoOf(GetLastError());
    }
    sink_ = std::make_unique<FileSink>(stream, error);
    if (!stream) {
        discard();
        return {"cannot create", error};
    }
    return {};
}

OutputFailure OutputFile::commit() {
    OutputFailure failure;
    // A write the sink refused earlier fails the file too, whatever the close finds.
    if (sink_ && (!sink_->close() || sink_->failed())) failure = {"cannot write", sink_->error()};
    if (failure || temp_.empty()) {
        discard();
        return failure;
    }
    // Without it a crash soon after could leave the renamed file empty and the old one gone.
    if (!FlushFileBuffers(handle_)) failure = {"cannot write", errnoOf(GetLastError())};
    CloseHandle(handle_);
    handle_ = nullptr;
    if (!failure &&
        !MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failure = {"cannot replace", errnoOf(GetLastError())};
    if (failure) {
        discard();
        return failure;
    }
    pendingArmed.store(false);
    temp_.clear();
    discard();
    return {};
}

void OutputFile::discard() {
    sink_.reset();
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
    if (!temp_.empty()) {
        DeleteFileA(temp_.c_str());
        pendingArmed.store(false);
        temp_.clear();
    }
    target_.clear();
    direct_.clear();
    replacing_ = false;
}

}  // namespace tvx::tool
