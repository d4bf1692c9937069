/*
 * Runs the programs under test on Windows, gathers their output and exit status, and supplies pipe
 * and peak memory helpers. start() is the blocking path: it sends the child's streams to files,
 * waits, then reads them back. Child is the interactive path: its constructor connects two pipes,
 * read() polls them, and finish() drains them before it collects the exit code. Both start
 * processes through createProcess and close their copies of the child's handles right after.
 */
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/files.h"

namespace testsupport {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Drops a carriage return only when a line feed follows: "a\r\nb" becomes "a\nb", while a lone
// "\r" or one at the very end stays.
std::string withoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// As the Linux tool rebuilds its tail from the words the shell split (buildCommandTail).
std::string quoted(const std::string& word) {
    // A word with no blank needs no quotes, but an empty word must become "" or the argument would
    // vanish from the line.
    if (!word.empty() && word.find_first_of(" \t") == std::string::npos) return word;
    // "value" or -name="value" already: passed on as it is.
    const size_t eq = word.size() > 1 && word[0] == '-' ? word.find('=') : std::string::npos;
    // Where a quoted value would start: 0 for "a b", 6 for -name="a b". The word passes unchanged
    // only if the next quote after that is its last character.
    const size_t open = eq == std::string::npos ? 0 : eq + 1;
    if (word.size() >= open + 2 && word[open] == '"' && word.back() == '"' &&
        word.find('"', open + 1) == word.size() - 1)
        return word;
    // -name=a b becomes -name="a b", with the quotes round the value alone. In -a b=c the blank
    // comes before the equals sign, so the whole word is quoted instead.
    const size_t equals = word.find('=');
    if (word.size() >= 2 && word[0] == '-' && equals != std::string::npos &&
        word.find_first_of(" \t") > equals)
        return word.substr(0, equals + 1) + '"' + word.substr(equals + 1) + '"';
    return '"' + word + '"';
}

HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Under Wine, starting a process now and then fails for no fault of the program (the machine is
// loaded); it is tried again, at most twice, and said on standard error. On Windows a failure
// here is the test's own (a missing program), and waiting a second changes nothing.
BOOL createProcess(const std::string& program, const std::string& commandLine, const std::string& cwd,
                   STARTUPINFOA* startup, PROCESS_INFORMATION* process) {
    for (int attempt = 1;; ++attempt) {
        // A fresh copy for each attempt, so that a retry does not start from a line the failed
        // call changed.
        std::string line = commandLine;  // CreateProcessA may write into it
        if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           cwd.empty() ? nullptr : cwd.c_str(), startup, process))
            return TRUE;
        const DWORD error = GetLastError();
        std::fprintf(stderr, "CreateProcessA failed for %s (error %lu, attempt %d of 3)\n", program.c_str(),
                     static_cast<unsigned long>(error), attempt);
        if (attempt == 3) return FALSE;
        Sleep(500);
    }
}

// Output goes to files and not to pipes, so the wait without a time limit cannot hang on a child
// blocked by a full pipe. With oneStream both outputs share one handle and so one file position,
// which keeps their text in the order written; it all lands in result.out.
ProcessResult start(const std::string& program, const std::string& commandLine, const std::string& cwd,
                    bool oneStream) {
    ProcessResult result;
    TempDir capture;
    const std::string outPath = capture.file("out"), errPath = capture.file("err");
    HANDLE in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = oneStream ? out : inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const BOOL started = createProcess(program, commandLine, cwd, &startup, &process);
    CloseHandle(in);
    CloseHandle(out);
    if (!oneStream) CloseHandle(err);
    if (!started) {
        result.err = "[the test could not start " + program + "]";
        return result;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // exitCode keeps all 32 bits, status the low eight: 3 gives 3, 0xFFFFFFFF (-1) gives 255, and
    // 0xC0000005 gives -1.
    result.exitCode = code;
    // An exception code (0xC0000005 and the like) is no exit status; -1 and -2 are.
    result.status = code >= 0xC0000000u && code < 0xFFFFFF00u ? -1 : int(code & 0xFF);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    if (result.status == -1) {
        // Said for the failure message of the test: a crash and a process never started look alike.
        char note[64];
        std::snprintf(note, sizeof note, "[ended by exception 0x%08lX]", static_cast<unsigned long>(code));
        result.err += note;
    }
    return result;
}

std::string commandLineOf(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program.find_first_of(" \t") == std::string::npos ? program : '"' + program + '"';
    for (const auto& a : args) line += ' ' + quoted(a);
    return line;
}

ProcessResult withLineFeeds(ProcessResult result) {
    result.out = withoutCarriageReturns(result.out);
    result.err = withoutCarriageReturns(result.err);
    return result;
}

}  // namespace

// SearchPathA returns the length without the terminator on success, 0 when nothing is found, and
// the size needed when the buffer is too small; the last two both give an empty string. It adds
// ".exe" only to a name without an extension.
std::string findProgram(const std::string& name) {
    char found[MAX_PATH];
    const DWORD n = SearchPathA(nullptr, name.c_str(), ".exe", sizeof found, found, nullptr);
    return n > 0 && n < sizeof found ? std::string(found, n) : std::string();
}

// Takes the command line as it is, without quoted(), and keeps carriage returns in the output.
ProcessResult runRawCommandLine(const std::string& program, const std::string& commandLine,
                                const std::string& cwd) {
    return start(program, commandLine, cwd, false);
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd) {
    return withLineFeeds(start(program, commandLineOf(program, args), cwd, false));
}

ProcessResult runProcessOneStream(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& cwd) {
    return withLineFeeds(start(program, commandLineOf(program, args), cwd, true));
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
             uint64_t maxFileBytes) {
    if (maxFileBytes > 0) return;  // no file size limit on Windows
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readOut, writeOut, readErr, writeErr;
    if (!CreatePipe(&readOut, &writeOut, &sa, 0)) return;
    if (!CreatePipe(&readErr, &writeErr, &sa, 0)) {
        CloseHandle(readOut);
        CloseHandle(writeOut);
        return;
    }
    // CreatePipe made both ends inheritable. The read ends belong to the parent alone: a copy in
    // the child would keep the pipe open after the parent closed its own.
    SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(readErr, HANDLE_FLAG_INHERIT, 0);
    HANDLE in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = writeOut;
    startup.hStdError = writeErr;
    PROCESS_INFORMATION process{};
    const BOOL created = createProcess(program, commandLineOf(program, args), cwd, &startup, &process);
    CloseHandle(in);
    // Must be closed here: while the parent holds a write end, PeekNamedPipe never reports the end
    // of the stream, and finish() would loop for ever.
    CloseHandle(writeOut);
    CloseHandle(writeErr);
    if (!created) {
        CloseHandle(readOut);
        CloseHandle(readErr);
        return;
    }
    CloseHandle(process.hThread);
    started_ = true;
    process_ = reinterpret_cast<intptr_t>(process.hProcess);
    streams_[0] = reinterpret_cast<intptr_t>(readOut);
    streams_[1] = reinterpret_cast<intptr_t>(readErr);
}

Child::~Child() {
    if (started_ && !finished_) {
        TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
        finish();
    }
}

// Returns false once both streams have ended, true when text arrived or the time ran out, so true
// alone does not mean new text. Each pass looks at both streams before deciding, and 0
// milliseconds gives a single pass.
bool Child::read(int milliseconds) {
    const DWORD until = GetTickCount() + DWORD(milliseconds);
    for (;;) {
        bool open = false, got = false;
        for (int which = 0; which < 2; ++which) {
            if (streams_[which] == -1) continue;
            HANDLE pipe = reinterpret_cast<HANDLE>(streams_[which]);
            DWORD available = 0;
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
                CloseHandle(pipe);  // the writer's end is closed and everything was read
                streams_[which] = -1;
                continue;
            }
            open = true;
            if (available == 0) continue;
            char buffer[4096];
            DWORD n = 0;
            // Asks for no more than is already there, so that ReadFile does not block; anything
            // beyond 4096 bytes waits for the next call.
            if (ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &n, nullptr) &&
                n > 0) {
                std::string& text = which == 0 ? result_.out : result_.err;
                // The whole text is gone through again because a pair can be split between reads:
                // "a\r" and then "\nb" must give "a\nb".
                text = withoutCarriageReturns(text.append(buffer, n));
                got = true;
            }
        }
        if (!open) return false;
        // The signed difference survives the wrap of the 32-bit tick count: until 5 and now
        // 0xFFFFFFFB leave 10 ms.
        if (got || int(until - GetTickCount()) <= 0) return true;
        Sleep(5);
    }
}

bool Child::sendSignal(int) {
    return false;
}

bool Child::running() {
    return started_ && !finished_ &&
           WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT;
}

// A second call returns the stored result, since the process handle is closed by then.
ProcessResult Child::finish() {
    if (!started_ || finished_) return result_;
    // Both streams are emptied before the wait, because a child blocked on a full pipe would never
    // exit. A quiet second returns true, and the loop goes on.
    while (read(1000)) {
    }
    HANDLE process = reinterpret_cast<HANDLE>(process_);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    finished_ = true;
    result_.exitCode = code;
    result_.status = code >= 0xC0000000u && code < 0xFFFFFF00u ? -1 : int(code & 0xFF);
    return result_;
}

bool makeFifo(const std::string&) {
    return false;
}

bool makeSocket(const std::string&) {
    return false;
}

std::string characterDevice() {
    return "";
}

bool isRoot() {
    return false;
}

std::vector<std::string> asOrdinaryUser(std::string* whyNot) {
    *whyNot = "Windows: a folder without write permission needs an access control list of its own";
    return {};
}

std::string fullDevice() {
    return "";
}

// The writer has a thread of its own because ConnectNamedPipe blocks until the path is opened. The
// reader must open the path, or join() would wait for ever. When the pipe cannot be made, noPipe
// is returned and the reader is not called.
int readThroughPipe(const std::vector<uint8_t>& bytes, const std::function<int(const char*)>& reader,
                    int noPipe) {
    static std::atomic<int> counter{0};
    const std::string path = "\\\\.\\pipe\\tarvolux-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter++);
    HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                   65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return noPipe;
    std::thread writer([&] {
        // A reader that opens the path before this call makes it fail with ERROR_PIPE_CONNECTED,
        // which counts as connected.
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            DWORD written = 0;
            for (size_t at = 0; at < bytes.size(); at += written) {
                const DWORD n = DWORD(std::min<size_t>(bytes.size() - at, 65536));
                if (!WriteFile(pipe, bytes.data() + at, n, &written, nullptr) || written == 0) break;
            }
            // Returns once the reader has taken everything, or has closed its end.
            FlushFileBuffers(pipe);
        }
        CloseHandle(pipe);
    });
    const int result = reader(path.c_str());
    // The thread uses bytes and pipe by reference, so it has to end before this function returns.
    writer.join();
    return result;
}

long peakMemoryKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    // Peak committed memory, not the resident peak. Divided before the cast because long has 32
    // bits here: 3 GiB is 3221225472 bytes, too large for it, but 3145728 KiB.
    return long(counters.PeakPagefileUsage / 1024);
}

}  // namespace testsupport
