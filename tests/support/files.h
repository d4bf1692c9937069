// Scratch files, processes and the few system facilities the tests need, with one
// implementation per platform (system_posix.cpp, system_windows.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool writeFile(const std::string& path, const std::string& text);
std::vector<uint8_t> readFile(const std::string& path);
bool fileExists(const std::string& path);
bool makeDirectory(const std::string& path);

struct ProcessResult {
    int status = -1;        // exit status byte (on Windows the low byte of the exit code), or -1 when
                            // the process did not exit normally
    uint32_t exitCode = 0;  // the whole exit code as the system reports it
    std::string out;        // standard output and error; on Windows "\r\n" becomes "\n"
    std::string err;
};

// The full path of a program found on PATH, or empty.
std::string findProgram(const std::string& name);

// Runs program with args (no shell) in directory cwd (empty: the current one). On Windows the
// command line is the program and the words joined as the Linux tool rebuilds its tail: a word
// that is empty or holds a blank or tab is quoted as -name="value" or "word".
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd = "");

// The same with standard output and error in one stream (ProcessResult::out), as a terminal
// shows them.
ProcessResult runProcessOneStream(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& cwd = "");

// Windows only: starts program with exactly this command line (CreateProcessA) and returns its
// output as written, "\r\n" kept.
ProcessResult runRawCommandLine(const std::string& program, const std::string& commandLine,
                                const std::string& cwd = "");

// A device on which every write fails for want of space ("/dev/full"), or "" where the system
// has none (Windows).
std::string fullDevice();

// Calls reader with a path whose bytes arrive through a pipe (a FIFO; a named pipe on Windows),
// so that the reader cannot know their number in advance. Returns the reader's result, or
// `noPipe` when the pipe cannot be made.
int readThroughPipe(const std::vector<uint8_t>& bytes, const std::function<int(const char* path)>& reader,
                    int noPipe = 1000);

// Peak of the memory this process has asked for, touched or not, in KiB (VmPeak; on Windows the
// peak commit); -1 when it cannot be told.
long peakMemoryKiB();

}  // namespace testsupport
