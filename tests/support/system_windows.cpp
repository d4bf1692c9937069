#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>

#include <atomic>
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

std::string withoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// As the Linux tool rebuilds its tail from the words the shell split (buildCommandTail).
std::string quoted(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t") == std::string::npos) return word;
    // "value" or -name="value" already: passed on as it is.
    const size_t eq = word.size() > 1 && word[0] == '-' ? word.find('=') : std::string::npos;
    const size_t open = eq == std::string::npos ? 0 : eq + 1;
    if (word.size() >= open + 2 && word[open] == '"' && word.back() == '"' &&
        word.find('"', open + 1) == word.size() - 1)
        return word;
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
    std::string line = commandLine;  // CreateProcessA may write into it
    const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
    CloseHandle(in);
    CloseHandle(out);
    if (!oneStream) CloseHandle(err);
    if (!started) return result;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.exitCode = code;
    // An exception code (0xC0000005 and the like) is no exit status; -1 and -2 are.
    result.status = code >= 0xC0000000u && code < 0xFFFFFF00u ? -1 : int(code & 0xFF);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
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

std::string findProgram(const std::string& name) {
    char found[MAX_PATH];
    const DWORD n = SearchPathA(nullptr, name.c_str(), ".exe", sizeof found, found, nullptr);
    return n > 0 && n < sizeof found ? std::string(found, n) : std::string();
}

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

std::string fullDevice() {
    return "";
}

int readThroughPipe(const std::vector<uint8_t>& bytes, const std::function<int(const char*)>& reader,
                    int noPipe) {
    static std::atomic<int> counter{0};
    const std::string path = "\\\\.\\pipe\\tarvolux-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter++);
    HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                   65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return noPipe;
    std::thread writer([&] {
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
    writer.join();
    return result;
}

long peakMemoryKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return long(counters.PeakPagefileUsage / 1024);
}

}  // namespace testsupport
