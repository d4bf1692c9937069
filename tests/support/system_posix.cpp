/*
 * Runs other programs for tests and supplies the special files, user switch and memory figure they
 * need on a POSIX system. There are two ways to run a program: spawn sends its output to temporary
 * files and waits for the end, while Child keeps it behind two pipes so the caller can poll,
 * signal and then collect it. In Child, read fills result_, running may reap the process early and
 * leave its status in status_, and finish drains the pipes, reaps if still needed and completes
 * the result.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace testsupport {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // An empty entry means the current directory. The test is <= so that a trailing colon counts
    // as one: "/bin:" tries /bin/name and then ./name.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

namespace {

ProcessResult spawn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                    bool oneStream) {
    ProcessResult result;
    TempDir capture;
    const std::string outPath = capture.file("out"), errPath = capture.file("err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added: stream 1 must be open before it is duplicated
    // onto 2, and both then share one file offset, so the output stays in the order it was
    // written.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (oneStream)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
        result.exitCode = uint32_t(result.status);
    }
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd) {
    return spawn(program, args, cwd, false);
}

ProcessResult runProcessOneStream(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& cwd) {
    return spawn(program, args, cwd, true);
}

ProcessResult runRawCommandLine(const std::string&, const std::string&, const std::string&) {
    // There is no raw command line here: a program receives its words already split.
    std::abort();
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
             uint64_t maxFileBytes) {
    int out[2], err[2];
    // Close-on-exec keeps the extra pipe ends out of the new program; the copies dup2 makes on 1
    // and 2 do not inherit the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int in = open("/dev/null", O_RDONLY);
        // A failure in the child before the program runs shows up as exit code 127, which a
        // program could also return itself.
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        if (maxFileBytes > 0) {
            const rlimit limit{rlim_t(maxFileBytes), rlim_t(maxFileBytes)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its write ends, or its reads would never reach end of file.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return;
    }
    started_ = true;
    process_ = pid;
    streams_[0] = out[0];
    streams_[1] = err[0];
}

// A child not yet reaped is killed first, since finish waits for its end; once ended_ is set its
// process number may belong to another process.
Child::~Child() {
    if (started_ && !finished_) {
        if (!ended_) kill(pid_t(process_), SIGKILL);
        finish();
    }
}

// True means a stream is still open, even after a timeout or an interrupted poll, not that bytes
// arrived; false means both are closed.
bool Child::read(int milliseconds) {
    pollfd fds[2];
    nfds_t n = 0;
    for (intptr_t s : streams_)
        if (s >= 0) fds[n++] = pollfd{int(s), POLLIN, 0};
    if (n == 0) return false;
    if (poll(fds, n, milliseconds) <= 0) return true;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        const int which = fds[i].fd == streams_[0] ? 0 : 1;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            (which == 0 ? result_.out : result_.err).append(buffer, size_t(got));
        } else if (got == 0 || errno != EINTR) {
            close(fds[i].fd);
            streams_[which] = -1;
        }
    }
    return streams_[0] >= 0 || streams_[1] >= 0;
}

bool Child::sendSignal(int number) {
    return started_ && !finished_ && !ended_ && kill(pid_t(process_), number) == 0;
}

// WNOHANG makes this a check without waiting, but one that reaps an ended child, so the status is
// kept for finish: it cannot be fetched twice.
bool Child::running() {
    if (!started_ || finished_ || ended_) return false;
    ended_ = waitpid(pid_t(process_), &status_, WNOHANG) == pid_t(process_);
    return !ended_;
}

ProcessResult Child::finish() {
    if (!started_ || finished_) return result_;
    // Drain before waiting: a child blocked on a full pipe would never exit.
    while (read(1000)) {
    }
    int status = status_;
    while (!ended_ && waitpid(pid_t(process_), &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
    if (WIFEXITED(status)) {
        result_.status = WEXITSTATUS(status);
        result_.exitCode = uint32_t(result_.status);
    }
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return result_;
}

bool makeFifo(const std::string& path) {
    return mkfifo(path.c_str(), 0644) == 0;
}

bool makeSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return false;
    const bool bound = bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return bound;
}

std::string characterDevice() {
    return "/dev/zero";
}

bool isRoot() {
    return geteuid() == 0;
}

// An empty list has two meanings: not root, with *whyNot untouched, or root without a way to
// switch, with the reason in *whyNot. Otherwise the words go in front of a program and its
// arguments, and the final "--" keeps setpriv from reading the program's options as its own.
std::vector<std::string> asOrdinaryUser(std::string* whyNot) {
    if (!isRoot()) return {};
    const std::string setpriv = findProgram("setpriv");
    if (setpriv.empty()) {
        *whyNot = "running as root, and setpriv (util-linux) is not installed to run as another user";
        return {};
    }
    const std::vector<std::string> words{setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // Some containers refuse to change the user even to root.
    const ProcessResult probe = runProcess(words[0], {words[1], words[2], words[3], words[4], "/bin/true"});
    if (probe.status != 0) {
        *whyNot = "running as root, and setpriv cannot change to the user nobody here: " + probe.err;
        return {};
    }
    return words;
}

std::string fullDevice() {
    return fileExists("/dev/full") ? "/dev/full" : "";
}

int readThroughPipe(const std::vector<uint8_t>& bytes, const std::function<int(const char*)>& reader,
                    int noPipe) {
    TempDir dir;
    const std::string path = dir.file("pipe");
    if (mkfifo(path.c_str(), 0600) != 0) return noPipe;
    // Opening a FIFO normally blocks until the other end is opened, so the writer needs its own
    // thread. The reader must open the path, or join would never return.
    std::thread writer([&] {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    });
    const int result = reader(path.c_str());
    writer.join();
    return result;
}

long peakMemoryKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // VmPeak is the peak of the virtual address space, not of resident memory; atol skips the
    // blanks after the 7-character label and stops at the unit.
    while (std::getline(status, line))
        if (line.rfind("VmPeak:", 0) == 0) return std::atol(line.c_str() + 7);
    return -1;
}

}  // namespace testsupport
