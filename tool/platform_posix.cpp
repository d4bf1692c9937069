#include "tool/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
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

// ---- The output file ----------------------------------------------------------------------

namespace {

// The new output file for the signal handlers, which may only make async-signal-safe calls: its
// path in a fixed buffer, and whether that names a file to remove. Process-wide by nature: a
// signal is.
char pendingPath[PATH_MAX];
std::atomic<bool> pendingArmed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

// The signals by which a user or the system stops a process (and SIGPIPE: the reader of the
// progress lines went away); each ends the process by default.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

extern "C" void removePendingAndStop(int signal) {
    if (pendingArmed.load()) unlink(pendingPath);
    // SA_RESETHAND has put the default action back; the signal stays blocked until this handler
    // returns and then ends the process as it would have without the handler.
    raise(signal);
}

void installStopHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = removePendingAndStop;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
    for (int s : kStopSignals) {
        struct sigaction previous;
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    // A file size limit (ulimit -f) makes the write fail with EFBIG, which is reported and
    // cleaned up, instead of ending the process with the new file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
}

void arm(const std::string& path) {
    std::memcpy(pendingPath, path.c_str(), path.size() + 1);
    pendingArmed.store(true);
}

void disarm() {
    pendingArmed.store(false);
}

// Six letters and digits no other process can guess.
std::string randomSuffix() {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        // No entropy yet (early boot): the clock and the process id, still not a fixed name.
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t mix =
            uint64_t(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ uint64_t(getpid()) << 32 ^ uint64_t(now.tv_sec);
        for (auto& b : bytes) {
            b = uint8_t(mix);
            mix = mix >> 8 | mix << 56;
        }
    }
    std::string suffix;
    for (unsigned char b : bytes) suffix += kDigits[b % (sizeof kDigits - 1)];
    return suffix;
}

// Under /dev and /proc a name stands for a device or an open file (/dev/stdout, /proc/self/fd/1),
// not for a file in a folder that a new one could replace.
bool isSpecialName(const std::string& path) {
    return path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0;
}

// The file that path ends at: its symbolic links followed (a relative one from its own folder),
// as far as they lead; a link to nothing gives the name it points to. *special tells whether
// the way passed under /dev or /proc.
int followLinks(const std::string& path, std::string* target, bool* special) {
    std::string p = path;
    *special = false;
    for (int hops = 0; hops < 40; ++hops) {
        *special = *special || isSpecialName(p);
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = p;
            return 0;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(p.c_str(), link, sizeof link);
        if (n < 0) return errno;
        if (size_t(n) == sizeof link) return ENAMETOOLONG;
        const std::string next(link, size_t(n));
        p = next[0] == '/' ? next : p.substr(0, directoryPartLength(p.c_str())) + next;
    }
    return ELOOP;
}

// The old file's owner and group, as far as this user may give them (root may; others only a
// group they are in), then its permission bits (after fchown, which clears the set-id bits).
// Best effort: a file system without owners or modes still gets the file.
bool keepOwnerAndMode(int descriptor, bool replacing, unsigned mode, unsigned owner, unsigned group) {
    bool kept = true;
    if (replacing) kept = fchown(descriptor, owner, group) == 0 || fchown(descriptor, uid_t(-1), group) == 0;
    return fchmod(descriptor, mode_t(mode)) == 0 && kept;
}

}  // namespace

OutputFailure OutputFile::create(const char* path) {
    discard();
    bool special = false;
    if (const int error = followLinks(path, &target_, &special)) return {"cannot create", error};
    struct stat st;
    if (stat(target_.c_str(), &st) == 0 || (special && stat(path, &st) == 0)) {
        if (S_ISDIR(st.st_mode)) return {"cannot create", EISDIR};
        if (!S_ISREG(st.st_mode) || special) {
            writePath_ = path;
            return {};
        }
        replacing_ = true;
        mode_ = st.st_mode & 07777;
        owner_ = st.st_uid;
        group_ = st.st_gid;
    } else if (errno != ENOENT) {
        return {"cannot create", errno};
    } else {
        // What a new file has always had: fopen's 0666 less the umask.
        const mode_t mask = umask(0);
        umask(mask);
        mode_ = 0666 & ~mask;
    }

    const size_t folderLength = directoryPartLength(target_.c_str());
    // The dot and the suffix stay within the 255 bytes most file systems allow a name.
    const std::string name = target_.substr(folderLength, 240);
    int descriptor = -1;
    for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
        temp_ = target_.substr(0, folderLength) + "." + name + "." + randomSuffix();
        // O_EXCL: a new file, never one planted under the name, nor through a link planted there.
        descriptor = open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0 && errno != EEXIST) {
            const int error = errno;
            temp_.clear();
            return {"cannot create", error};
        }
    }
    if (descriptor < 0) {
        temp_.clear();
        return {"cannot create", EEXIST};
    }
    descriptor_ = descriptor;
    arm(temp_);
    installStopHandlers();
    // The rename would replace a file this user may not write: refused, as writing it was. Asked
    // after the new file was made, so that a folder without write permission says so first.
    if (replacing_ && access(target_.c_str(), W_OK) != 0) {
        const int error = errno;
        discard();
        return {"cannot replace", error};
    }

    // The writer opens the file by name. Through /proc it reaches this very file whatever is
    // done to the name in the folder meanwhile; without /proc, the name.
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    struct stat mine, reached;
    const bool sameFile = fstat(descriptor, &mine) == 0 && stat(self.c_str(), &reached) == 0 &&
                          mine.st_dev == reached.st_dev && mine.st_ino == reached.st_ino;
    writePath_ = sameFile ? self : temp_;
    return {};
}

OutputFailure OutputFile::commit() {
    if (temp_.empty()) return {};
    OutputFailure failure;
    // Without it a crash soon after could leave the renamed file empty and the old one gone.
    if (fsync(descriptor_) != 0) failure = {"cannot write", errno};
    if (!failure) {
        keepOwnerAndMode(descriptor_, replacing_, mode_, owner_, group_);
        if (rename(temp_.c_str(), target_.c_str()) != 0) failure = {"cannot replace", errno};
    }
    if (failure) {
        discard();
        return failure;
    }
    disarm();
    temp_.clear();
    discard();
    return {};
}

int OutputFile::writeFailure() {
    if (descriptor_ < 0) return 0;
    struct stat st;
    if (fstat(descriptor_, &st) != 0) return errno;
    // A full disk, a quota or a file size limit refuses more bytes at the end, also where the
    // writer's last bytes went in.
    static const char kZeros[65536] = {};
    const off_t end = st.st_size + off_t(sizeof kZeros);
    for (off_t at = st.st_size; at < end;) {
        const ssize_t n = pwrite(descriptor_, kZeros, size_t(end - at), at);
        if (n < 0) return errno;
        at += n;
    }
    return 0;
}

void OutputFile::discard() {
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        disarm();  // after the unlink: a signal between the two only repeats it
        temp_.clear();
    }
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
    target_.clear();
    writePath_.clear();
    replacing_ = false;
}

}  // namespace tvx::tool
