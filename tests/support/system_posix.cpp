#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

std::string fullDevice() {
    return fileExists("/dev/full") ? "/dev/full" : "";
}

int readThroughPipe(const std::vector<uint8_t>& bytes, const std::function<int(const char*)>& reader,
                    int noPipe) {
    TempDir dir;
    const std::string path = dir.file("pipe");
    if (mkfifo(path.c_str(), 0600) != 0) return noPipe;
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
    while (std::getline(status, line))
        if (line.rfind("VmPeak:", 0) == 0) return std::atol(line.c_str() + 7);
    return -1;
}

}  // namespace testsupport
