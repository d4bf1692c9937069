#include "tool/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// The folder part of a path, "." when it has none.
std::string folderOf(const std::string& path) {
    const size_t length = directoryPartLength(path.c_str());
    return length == 0 ? std::string(".") : path.substr(0, length);
}

// Whether this process may replace files of other users in a folder with the sticky bit: it holds
// CAP_FOWNER (root does). Asked of /proc where it can be; else root is taken to have it.
bool mayReplaceAnyonesFile() {
    constexpr int kCapFowner = 3;
    std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen("/proc/self/status", "r"), std::fclose);
    if (!status) return geteuid() == 0;
    char line[256];
    while (std::fgets(line, sizeof line, status.get())) {
        unsigned long long effective = 0;
        if (std::sscanf(line, "CapEff: %llx", &effective) == 1) return (effective >> kCapFowner & 1) != 0;
    }
    return geteuid() == 0;
}

// A mount point's name as /proc/self/mountinfo writes it: space, tab, line end and backslash as
// a backslash and three octal digits.
std::string unescapeMountName(const char* text) {
    std::string name;
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\\' && octal(p[1]) && octal(p[2]) && octal(p[3])) {
            name += char((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            name += *p;
        }
    }
    return name;
}

// Whether a file is itself mounted (bound over the file that had its name, as container volumes
// are), which no rename can replace: statx says so on Linux 5.8 and later; before that,
// /proc/self/mountinfo lists it.
bool isMountPoint(const std::string& path) {
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return false;
    std::unique_ptr<FILE, int (*)(FILE*)> mounts(std::fopen("/proc/self/mountinfo", "r"), std::fclose);
    if (!mounts) return false;
    // Each line: mount id, parent id, major:minor, root, mount point, and more.
    char* line = nullptr;
    size_t capacity = 0;
    bool found = false;
    while (!found && getline(&line, &capacity, mounts.get()) > 0) {
        const char* field = line;
        for (int skip = 0; skip < 4 && field; ++skip) {
            field = std::strchr(field, ' ');
            if (field) ++field;
        }
        if (!field) continue;
        const char* end = std::strchr(field, ' ');
        found = unescapeMountName(
                    std::string(field, end ? size_t(end - field) : std::strlen(field)).c_str()) == resolved;
    }
    std::free(line);
    return found;
}

// Why renaming the new file over the old one would fail although this user may write the old one:
// it belongs to another user in a folder with the sticky bit, or it is a mount point. No failure
// when neither is the case.
OutputFailure replaceProblem(const std::string& target, const struct stat& file) {
    struct stat folder;
    if (stat(folderOf(target).c_str(), &folder) != 0) return {};  // the rename will say
    if (file.st_dev != folder.st_dev || isMountPoint(target))
        return {"cannot replace", EBUSY, "it is a mount point"};
    const uid_t me = geteuid();
    if ((folder.st_mode & S_ISVTX) && me != file.st_uid && me != folder.st_uid && !mayReplaceAnyonesFile())
        return {"cannot replace", EPERM, "it is another user's file in a folder with the sticky bit"};
    return {};
}

// Creates the new file beside target under a name nobody has; its descriptor, or -1 with errno.
// The stop signals are held back meanwhile, so that the file is armed for the handlers before
// one of them can run: a signal that comes while it is made is delivered once it is armed, and
// removes it.
int createArmed(const std::string& target, std::string* temp) {
    installStopHandlers();
    sigset_t stops, previous;
    sigemptyset(&stops);
    for (int s : kStopSignals) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    const size_t folderLength = directoryPartLength(target.c_str());
    // The dot and the suffix stay within the 255 bytes most file systems allow a name.
    const std::string name = target.substr(folderLength, 240);
    int descriptor = -1;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && descriptor < 0 && error == EEXIST; ++attempt) {
        *temp = target.substr(0, folderLength) + "." + name + "." + randomSuffix();
        // O_EXCL: a new file, never one planted under the name, nor through a link planted there.
        descriptor = open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0) error = errno;
    }
    if (descriptor >= 0) arm(*temp);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (descriptor < 0) {
        temp->clear();
        errno = error;
    }
    return descriptor;
}

}  // namespace

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
    discard();
}

OutputFailure OutputFile::create(const char* path) {
    discard();
    bool special = false;
    if (const int error = followLinks(path, &target_, &special)) return {"cannot create", error};
    struct stat st;
    if (stat(target_.c_str(), &st) == 0 || (special && stat(path, &st) == 0)) {
        if (S_ISDIR(st.st_mode)) return {"cannot create", EISDIR};
        if (!S_ISREG(st.st_mode) || special) {
            // Written directly, opened only when the writer starts; one this user may not write is
            // refused now.
            if (access(path, W_OK) != 0) return {"cannot create", errno};
            direct_ = path;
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

    descriptor_ = createArmed(target_, &temp_);
    if (descriptor_ < 0) return {"cannot create", errno};
    if (replacing_) {
        // The rename would replace a file this user may not write: refused, as writing it was. Asked
        // after the new file was made, so that a folder without write permission says so first.
        if (access(target_.c_str(), W_OK) != 0) {
            const int error = errno;
            discard();
            return {"cannot replace", error};
        }
        if (const OutputFailure failure = replaceProblem(target_, st)) {
            discard();
            return failure;
        }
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
    // A stream over a copy of the descriptor: closing it leaves the new file open for the sync,
    // the mode and the rename.
    errno = 0;
    const int copy = descriptor_ >= 0 ? fcntl(descriptor_, F_DUPFD_CLOEXEC, 0) : -1;
    FILE* stream = copy >= 0 ? fdopen(copy, "wb") : nullptr;
    const int error = errno != 0 ? errno : EIO;
    if (!stream && copy >= 0) close(copy);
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

void OutputFile::discard() {
    sink_.reset();
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        disarm();  // after the unlink: a signal between the two only repeats it
        temp_.clear();
    }
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
    target_.clear();
    direct_.clear();
    replacing_ = false;
}

}  // namespace tvx::tool
