// What the tool needs from the operating system: the command-line tail, the wildcard enumeration
// of the files a filespec names, what makes two names one file, and where a path's folder ends.
// One source file per platform implements it (platform_posix.cpp, platform_windows.cpp); the
// build picks one. Nothing else in the tool asks which system it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/sink.h"

namespace tvx::tool {

// The command line after the program name and the blanks and tabs that follow it, so it never
// begins with either. Windows
// gives the raw line (GetCommandLineA): the program name ends at the first blank or tab, quotes
// or not. Elsewhere the words of argv are joined again by buildCommandTail.
std::string commandLineTail(int argc, const char* const* argv);

struct FileMatches {
    std::string directory;           // prefix joined to every name: the filespec's drive and directory
    std::vector<std::string> names;  // matching entry names, in the order they are to be read
};

// Enumerates the entries of filespec's directory that its name part matches; "." and ".." are
// never passed on, other directories are. Returns 0 with at least one match, ENOENT when nothing
// matches or the directory does not exist, EINVAL when the filespec is refused as a pattern, or
// another errno value when the directory cannot be read.
//
// POSIX: *, ? and [...], case-sensitive; a name beginning with '.' matches only a pattern that
// begins with '.'; the directory is everything up to and including the last '/'; a name part
// without wildcards names one file; an empty name part is EINVAL; names are sorted by byte
// order, so every run sums in the same order.
// Windows: _findfirst/_findnext, which match * and ? ignoring case (and short names too);
// names in the order they deliver them; the directory is _splitpath's drive and directory.
int findMatchingFiles(const char* filespec, FileMatches* out);

// What makes two names one file: the device and inode on POSIX, the volume serial number and
// file index on Windows (whose stat has no inode). `known` is false when the file cannot be
// reached.
struct FileIdentity {
    bool known = false;
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity fileIdentity(const char* path);

// Length of the directory part of path, up to and including its last separator: '/' on POSIX;
// '/', '\\' or a drive's ':' on Windows. 0 when there is none.
size_t directoryPartLength(const char* path);

// ---- The output file ----------------------------------------------------------------------

// A step of writing the output that failed, and the system's reason (an errno value; on Windows
// the system's error mapped to the nearest one), with what made it certain where that was found
// before the step was tried. No failure when error is 0.
struct OutputFailure {
    const char* step = "";  // "cannot create", "cannot replace" or "cannot write"
    int error = 0;
    const char* why = nullptr;  // e.g. "it is a mount point"; null when the reason says it all
    explicit operator bool() const { return error != 0; }
};

// The tool's output while it is written: a new file in the folder of the file it replaces, put
// in that file's place by one rename once it is complete and closed, and removed on every other
// path, also when a signal that stops the process arrives (POSIX: SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGPIPE; Windows: the console's Ctrl+C, Ctrl+Break and close). The new file's name is
// the output's, hidden: "." + name + "." + six random letters and digits; it is created only
// where no file of that name exists and never through a symbolic link, and held open from then on:
// the writer writes into a sink on that very file, never reopened by name.
//
// An output that is a symbolic link is written through to its target: the new file goes beside
// the target and replaces it, the link stays. The old file's permission bits are kept (POSIX;
// also its owner and group where this user may set them). An output that exists and is not a
// regular file (a device, a pipe), or that a link leads to through /dev or /proc (/dev/stdout),
// is written directly, as it has always been: opened when the writer starts.
class OutputFile {
public:
    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the new file for the output `path`, before anything is read. Fails for a folder
    // ("cannot create"), where no file can be created beside it ("cannot create"), for an output
    // written directly that this user may not write ("cannot create"), and where the rename could
    // not replace the old file ("cannot replace"): one this user may not write, one of another
    // user in a folder with the sticky bit (POSIX), one that is a mount point (a file bound over
    // another, as container volumes are: POSIX), one another program holds open (Windows).
    OutputFailure create(const char* path);
    // Makes the sink the writer writes into: on the new file, or on the output itself when it is
    // written directly (opened only now: opening a FIFO waits for its reader). "cannot create" when
    // that cannot be opened; the new file is then removed.
    OutputFailure open();
    ByteSink& sink() { return *sink_; }
    // Once the writer has written everything without error: the sink closed ("cannot write": bytes
    // that did not reach the system, the reason kept), the file's data to the disk, the old file's
    // permission bits, then the rename over the output ("cannot replace"). On failure the new file
    // is removed.
    OutputFailure commit();
    // Removes the new file unless it has taken the output's place.
    void discard();

private:
    std::string target_;  // the file replaced: the output, or the end of its symbolic links
    std::string temp_;    // the new file; empty when the output is written directly
    std::string direct_;  // the output written directly, or empty
    std::unique_ptr<FileSink> sink_;
    [[maybe_unused]] int descriptor_ = -1;  // POSIX: the new file, held open from its creation to the rename
    [[maybe_unused]] void* handle_ = nullptr;  // Windows: the same
    bool replacing_ = false;                   // an old file exists whose mode and owner the new one takes
    unsigned mode_ = 0, owner_ = 0, group_ = 0;
};

}  // namespace tvx::tool
