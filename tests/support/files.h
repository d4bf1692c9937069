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
    int signal = 0;         // POSIX: the signal that ended the process, or 0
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

// A program running with standard output and error on pipes of their own, read as they arrive,
// and standard input empty.
class Child {
public:
    // Starts program with args in cwd. maxFileBytes above 0 limits the size of the files it writes
    // (POSIX: RLIMIT_FSIZE, with SIGXFSZ at its default; Windows: not started).
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
          uint64_t maxFileBytes = 0);
    ~Child();  // kills the program if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return started_; }
    // Waits up to `milliseconds` for output and keeps what came; false once both streams ended.
    bool read(int milliseconds);
    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }
    // Sends a signal to the program; false where there are none (Windows) or it has ended.
    bool sendSignal(int number);
    // Whether the program has not yet ended.
    bool running();
    // Reads to the end, waits for the program and gives its outcome (on Windows "\r\n" becomes
    // "\n", as in runProcess).
    ProcessResult finish();

private:
    bool started_ = false;
    bool finished_ = false;
    bool ended_ = false;  // POSIX: reaped by running(), its status kept in status_
    int status_ = 0;
    intptr_t process_ = -1;           // the process id, or its handle on Windows
    intptr_t streams_[2] = {-1, -1};  // the read ends of its standard output and error
    ProcessResult result_;
};

// Makes a FIFO, or a socket bound to a name (its file stays after the socket is closed), at path;
// false where the system has none (Windows).
bool makeFifo(const std::string& path);
bool makeSocket(const std::string& path);
// A character device any user may open ("/dev/zero"), or "" (Windows).
std::string characterDevice();

// The words that run a program as an ordinary user: none when this process is not root's;
// setpriv to the user nobody (uid and gid 65534, no groups) when it is. Empty with *whyNot set
// where that cannot be done. The program and the folders it uses must then be reachable by
// that user.
std::vector<std::string> asOrdinaryUser(std::string* whyNot);
bool isRoot();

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
