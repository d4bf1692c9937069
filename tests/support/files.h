// Scratch files and processes for tests.
#pragma once

#include <cstdint>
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

struct ProcessResult {
    int status = -1;  // exit status byte, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// The full path of a program found on PATH, or empty.
std::string findProgram(const std::string& name);

// Runs program with args (no shell) in directory cwd (empty: the current one).
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd = "");

}  // namespace testsupport
