// What only the Windows build has: the raw command line (GetCommandLineA), the enumeration by
// _findfirst/_findnext, exit codes as the system reports them and the console's CRLF line ends.
// The program is started with CreateProcessA, so the command line arrives byte for byte.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "tool/commandline.h"
#include "tool/platform.h"

namespace {

using namespace tvx::tool;
using testsupport::ProcessResult;
using testsupport::TempDir;

// The path comes from a macro the build defines. One case below puts it in quotes on the command
// line and expects the options after it to be read, which holds only while the path has no blank.
const std::string kTool = TARVOLUX_TOOL;

// A 1 x 1 flat Radiance file of grey 0.25.
std::vector<uint8_t> greyHdr() {
    // With shared exponent byte 0x7f (127) and mantissas of 0x80 (128), each channel is 128/256 *
    // 2^(127-128) = 0.25. None of the bytes is zero, so building the string from a literal keeps
    // them all.
    const std::string text = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x80\x80\x7f";
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string crlfToLf(std::string text) {
    // Erasing one character at the match drops the CR and keeps the LF. The search starts again
    // from the front, so "\r\r\n" shrinks to "\n" in two rounds, while a CR with no LF after it
    // stays.
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

// main's negative results as the system reports them, in an unsigned 32-bit exit code: -2 reads
// 4294967294 and -1 reads 4294967295.
constexpr uint32_t kExitBadCommandLine = uint32_t(-2);
constexpr uint32_t kExitNoFiles = uint32_t(-1);

// Runs the tool in a fresh folder with one image at the top and one in a subfolder whose name has
// a blank. From there "*.hdr" finds b.hdr alone, and reaching a.hdr takes a value with a blank in
// it.
class RawCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("my renders")));
        ASSERT_TRUE(testsupport::writeFile(dir.file("my renders/a.hdr"), greyHdr()));
        ASSERT_TRUE(testsupport::writeFile(dir.file("b.hdr"), greyHdr()));
    }
    // The executable to start and the line it receives are separate, so the line may begin with a
    // bare "tarvolux.exe" that is not a path to anything.
    ProcessResult run(const std::string& line, const std::string& program = kTool) {
        return testsupport::runRawCommandLine(program, line, dir.path());
    }
    TempDir dir;
};

// Quotes do not protect the program name: the cut comes at the first blank or tab even inside
// them, so "C:\my tools\..." leaves a tail starting at "tools\". Blanks and tabs after the cut are
// skipped, while those at the end of the line are kept.
TEST(CommandLineTail, ProgramNameEndsAtTheFirstBlankOrTab) {
    struct Case {
        const char* line;
        const char* tail;
    };
    const Case cases[] = {
        {"tarvolux.exe -filespec=*.hdr -outfile=o.png", "-filespec=*.hdr -outfile=o.png"},
        {"tarvolux.exe \t  -gamma=2 ", "-gamma=2 "},
        {"tarvolux.exe\t-gamma=2", "-gamma=2"},
        {"\"C:\\my tools\\tarvolux.exe\" -gamma=2", "tools\\tarvolux.exe\" -gamma=2"},
        {"\"C:\\tools\\tarvolux.exe\" -gamma=2", "-gamma=2"},
        {"tarvolux.exe", ""},
        {"tarvolux.exe   ", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.tail, tailOfRawCommandLine(c.line));
    }
}

TEST_F(RawCommandLine, LinesAsTheProcessReceivesThem) {
    const std::string usageStart = "Blends all images matching a given filespec into a single image.\n";
    struct Case {
        const char* name;
        std::string line;
        uint32_t exitCode;
        std::string out;  // the start of standard output
    };
    // The slash or backslash typed in the filespec comes back unchanged in the printed name. In
    // the last row the pattern matches the folder itself, so there is an input but none that
    // loads: exit code 1, not the -1 of a pattern that matches nothing.
    const Case cases[] = {
        {"quoted values with blanks", "tarvolux.exe -filespec=\"my renders/*.hdr\" -outfile=\"my out.png\"",
         0, "my renders/a.hdr: 1 x 1\n"},
        {"a blank before the value", "tarvolux.exe -filespec \"my renders\\*.hdr\" -outfile o.png", 0,
         "my renders\\a.hdr: 1 x 1\n"},
        {"tab after the program name", "tarvolux.exe\t-filespec=*.hdr -outfile=o.png", 0, "b.hdr: 1 x 1\n"},
        {"several blanks and tabs", "tarvolux.exe \t \t-filespec=*.hdr   -outfile=o.png", 0,
         "b.hdr: 1 x 1\n"},
        // The option parser splits at blanks only: the tab stays in the value.
        {"tab between options", "tarvolux.exe -outfile=o.png\t-filespec=*.hdr", kExitBadCommandLine,
         "No input files specified.\n"},
        {"quoted program path without a blank", "\"" + kTool + "\" -filespec=*.hdr -outfile=o.png", 0,
         "b.hdr: 1 x 1\n"},
        {"program name only", "tarvolux.exe", kExitBadCommandLine, usageStart},
        {"program name and blanks", "tarvolux.exe   ", kExitBadCommandLine, usageStart},
        {"an empty quoted argument", "tarvolux.exe \"\"", kExitBadCommandLine,
         "Error parsing command line.\n"},
        {"nothing matches", "tarvolux.exe -filespec=*.tga -outfile=o.png", kExitNoFiles, ""},
        {"nothing loads", "tarvolux.exe -filespec=\"my renders\" -outfile=o.png", 1,
         "my renders: error loading\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run(c.line);
        EXPECT_EQ(c.exitCode, r.exitCode);
        // Only the start is compared, so a row with an empty expectation checks just its exit
        // code. Output shorter than expected fails, since substr then returns all of it.
        EXPECT_EQ(c.out, crlfToLf(r.out).substr(0, c.out.size())) << r.out << r.err;
    }
    // The first row wrote this file: the quotes were taken off the value and its blank was kept.
    EXPECT_TRUE(testsupport::fileExists(dir.file("my out.png")));
}

TEST_F(RawCommandLine, RefusalsSayWhichWordAndWhy) {
    struct Case {
        const char* name;
        std::string line;
        std::string err;
    };
    // The 309 characters are 3 for "C:\", 300 for the folder name and 6 for "\*.hdr"; the quotes
    // around the value are not counted.
    const Case cases[] = {
        {"quote never closed", "tarvolux.exe -filespec=\"*.hdr -outfile=o.png",
         "-filespec: the quote before the value is never closed\r\n"},
        {"bare option at the end", "tarvolux.exe -filespec=*.hdr -outfile=o.png -BGR",
         "-BGR needs a value: -BGR=1\r\n"},
        {"a deep path", "tarvolux.exe -outfile=o.png -filespec=\"C:\\" + std::string(300, 'd') + "\\*.hdr\"",
         "-filespec: the value has 309 characters; the limit is 255\r\n"},
        {"a word that is no option", "tarvolux.exe -filespec=*.hdr b.hdr -outfile=o.png",
         "b.hdr is not an option: if the shell expanded a wildcard, quote it: -filespec=\"renders/*.hdr\"\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run(c.line);
        EXPECT_EQ(kExitBadCommandLine, r.exitCode);
        EXPECT_EQ("Error parsing command line.\r\n", r.out);
        EXPECT_EQ(c.err, r.err);
    }
    // One check after the loop covers all rows, as they share the folder. In two of them -outfile
    // was already parsed when the bad word came, and still nothing was written.
    EXPECT_FALSE(testsupport::fileExists(dir.file("o.png")));
}

TEST_F(RawCommandLine, QuotedProgramPathWithABlankLeaksIntoTheTail) {
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("my tools")));
    const std::string copy = dir.file("my tools/tarvolux.exe");
    std::filesystem::copy_file(kTool, copy);
    // The copy is both the program started and the path on the line. The blank in "my tools" ends
    // the program name early, so the rest of the path is parsed as if it were an option.
    const ProcessResult r = run("\"" + copy + "\" -filespec=*.hdr -outfile=o.png", copy);
    EXPECT_EQ(kExitBadCommandLine, r.exitCode);
    EXPECT_EQ("Error parsing command line.\r\n", r.out);
    EXPECT_FALSE(testsupport::fileExists(dir.file("o.png")));
}

TEST_F(RawCommandLine, ConsoleLinesEndInCrLf) {
    const ProcessResult r = run("tarvolux.exe -filespec=*.hdr -outfile=o.png");
    EXPECT_EQ(0u, r.exitCode);
    // Compared without crlfToLf, so the CR itself is under test.
    EXPECT_EQ("b.hdr: 1 x 1\r\n", r.out);
    const ProcessResult missing = run("tarvolux.exe -filespec=none/*.hdr -outfile=o.png");
    EXPECT_EQ(kExitNoFiles, missing.exitCode);
    EXPECT_EQ("No files match none/*.hdr\r\n", missing.err);
    const ProcessResult noOutput = run("tarvolux.exe -filespec=*.hdr");
    EXPECT_EQ("No output file specified", noOutput.out) << "no line end";
}

// _findfirst and _findnext as the tool uses them.
class FindFirst : public ::testing::Test {
protected:
    void SetUp() override {
        // The names are created out of order and in mixed case, so a listing in creation order or
        // in plain byte order would not pass for the expected one.
        for (const char* name : {"b.hdr", "A.hdr", "c.HDR", "d.png"})
            ASSERT_TRUE(testsupport::writeFile(dir.file(name), greyHdr()));
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("Folder.hdr")));
    }
    int match(const std::string& pattern, FileMatches* m) {
        return findMatchingFiles((dir.path() + "\\" + pattern).c_str(), m);
    }
    TempDir dir;
};

TEST_F(FindFirst, MatchingIgnoresCaseAndPassesFoldersOn) {
    using V = std::vector<std::string>;
    struct Case {
        const char* pattern;
        // The order is the file system's own: NTFS keeps names sorted this way, while a volume
        // such as FAT may list them differently and fail these rows.
        V names;  // in the order _findfirst gives them: by name, ignoring case, here
    };
    const Case cases[] = {
        {"*.hdr", {"A.hdr", "b.hdr", "c.HDR", "Folder.hdr"}},
        {"*.HDR", {"A.hdr", "b.hdr", "c.HDR", "Folder.hdr"}},
        {"?.Hdr", {"A.hdr", "b.hdr", "c.HDR"}},
        {"a.HDR", {"A.hdr"}},
        {"*", {"A.hdr", "b.hdr", "c.HDR", "d.png", "Folder.hdr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        FileMatches m;
        ASSERT_EQ(0, match(c.pattern, &m));
        EXPECT_EQ(dir.path() + "\\", m.directory);
        EXPECT_EQ(c.names, m.names);
    }
}

TEST_F(FindFirst, NothingToPassOn) {
    FileMatches m;
    EXPECT_EQ(ENOENT, match("*.tga", &m));
    // A missing folder gives the same status as a folder without a match.
    EXPECT_EQ(ENOENT, match("none\\*.hdr", &m));
    EXPECT_EQ(ENOENT, match("", &m)) << "an empty name part";
    // Only "." and ".." match, and they are never passed on: nothing is left.
    EXPECT_EQ(ENOENT, match(".*", &m));
    EXPECT_TRUE(m.names.empty());
}

TEST_F(FindFirst, DriveAndDirectoryAreJoinedAsGiven) {
    const std::string drive = dir.path().substr(0, 2);  // "C:"
    // Stops here if the temporary folder has no drive letter, as with a network path.
    ASSERT_EQ(':', drive[1]);
    const std::string rest = dir.path().substr(2);
    FileMatches m;
    ASSERT_EQ(0, findMatchingFiles((drive + rest + "/a.hdr").c_str(), &m));
    EXPECT_EQ(drive + rest + "/", m.directory);
    // The name comes back as it is stored on disk, not as it was asked for.
    EXPECT_EQ(std::vector<std::string>{"A.hdr"}, m.names);

    // No directory part: bare names, relative to the current folder.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The same m is passed again, so the checks below also show that the first call's directory
    // and names are replaced, not added to.
    const int status = findMatchingFiles("B.HDR", &m);
    // Restored before anything is checked: the current folder belongs to the whole process, and
    // Windows will not remove a folder while it is some process's current one.
    std::filesystem::current_path(previous);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", m.directory);
    EXPECT_EQ(std::vector<std::string>{"b.hdr"}, m.names);
}

TEST_F(FindFirst, ToolReadsInTheOrderFound) {
    // Unlike the raw runs, runProcess gives text with plain LF line ends. The folder matches the
    // pattern and counts as an input, hence 3 of 4, and its failure leaves the exit status 0.
    const ProcessResult r =
        testsupport::runProcess(kTool, {"-filespec=*.HDR", "-outfile=out.png"}, dir.path());
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(
        "A.hdr: 1 x 1\n"
        "b.hdr: 1 x 1\n"
        "c.HDR: 1 x 1\n"
        "Folder.hdr: error loading\n",
        r.out);
    EXPECT_EQ("Folder.hdr: not a regular file\nAveraged 3 of 4 inputs: 1 could not be loaded.\n", r.err);
}

// The Windows forms of the fault cases (tool_faults_test has the rest): a read-only output and
// one another program holds open are refused before any input is read; an input another program
// holds open says why; progress lines arrive through a pipe while the run goes on.
class WindowsFaults : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a.hdr", "b.hdr"})
            ASSERT_TRUE(testsupport::writeFile(dir.file(name), greyHdr()));
        ASSERT_TRUE(testsupport::writeFile(dir.file("o.png"), std::string("old")));
    }
    ProcessResult run(const std::vector<std::string>& args) {
        return testsupport::runProcess(kTool, args, dir.path());
    }
    // Opens path as another program would, sharing nothing but what is given.
    HANDLE hold(const std::string& path, DWORD share) {
        // A share of 0 makes every other open fail until the handle is closed. Failure is
        // INVALID_HANDLE_VALUE, not null, and the caller closes the handle.
        return CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
    std::vector<std::string> names() {
        std::vector<std::string> list;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            list.push_back(entry.path().filename().string());
        // directory_iterator promises no order, so lists are comparable only once sorted.
        std::sort(list.begin(), list.end());
        return list;
    }
    TempDir dir;
};

TEST_F(WindowsFaults, OutputThatCannotBeReplacedFailsBeforeAnyInputIsRead) {
    const std::vector<std::string> before = names();
    {
        SCOPED_TRACE("read-only");
        SetFileAttributesA(dir.file("o.png").c_str(), FILE_ATTRIBUTE_READONLY);
        const ProcessResult r = run({"-filespec=*.hdr", "-outfile=o.png"});
        // Cleared straight after the run; otherwise the second block would be refused for this
        // reason and not for the open handle.
        SetFileAttributesA(dir.file("o.png").c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(1, r.status);
        // The whole output is this one line: a progress line before it would mean that an input
        // had been read.
        EXPECT_EQ("Error writing output file.\n", r.out);
        EXPECT_EQ("o.png: cannot replace: Permission denied\n", r.err);
    }
    {
        SCOPED_TRACE("held open without sharing its deletion");
        // Reading and writing are shared but deletion is not, and replacing a file by renaming
        // over it needs that.
        HANDLE held = hold(dir.file("o.png"), FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
        const ProcessResult r = run({"-filespec=*.hdr", "-outfile=o.png"});
        CloseHandle(held);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Error writing output file.\n", r.out);
        EXPECT_EQ("o.png: cannot replace: Permission denied\n", r.err);
    }
    EXPECT_EQ(before, names()) << "no new file left";
    const std::vector<uint8_t> old = testsupport::readFile(dir.file("o.png"));
    EXPECT_EQ("old", std::string(old.begin(), old.end()));
}

TEST_F(WindowsFaults, InputHeldOpenByAnotherProgramSaysWhy) {
    HANDLE held = hold(dir.file("b.hdr"), 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    const ProcessResult r = run({"-filespec=*.hdr", "-outfile=o.png"});
    CloseHandle(held);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("a.hdr: 1 x 1\nb.hdr: error loading\n", r.out);
    EXPECT_EQ("b.hdr: cannot open: Permission denied\nAveraged 1 of 2 inputs: 1 could not be loaded.\n",
              r.err);
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<std::string>{"a.hdr", "b.hdr", "o.png"}), names());
}

// Standard output is a pipe: the first progress line is there while the run still reads its
// other inputs (held back, it would come out only at the end, with all the others).
TEST_F(WindowsFaults, ProgressLinesArriveThroughAPipeAsTheRunGoes) {
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("many")));
    // 1 MiB of flat pixels per file. A row starting with 0x80 is not taken for run-length data,
    // whose rows start with 2, 2.
    const std::string big =
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 512 +X 512\n" + std::string(512 * 512 * 4, '\x80');
    // Numbering from 100 keeps every name at three digits, so many/100.hdr is first in name order.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(testsupport::writeFile(dir.file("many/" + std::to_string(100 + i) + ".hdr"), big));
    testsupport::Child child(kTool, {"-filespec=many/*.hdr", "-outfile=o.png", "-threads=1"}, dir.path());
    ASSERT_TRUE(child.started());
    while (child.out().find('\n') == std::string::npos && child.read(5)) {
    }
    // Must be asked before finish(), which returns the result of the ended run.
    const bool stillRunning = child.running();
    const ProcessResult r = child.finish();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(stillRunning) << "the first line came only as the run ended";
    // If no line end arrived, npos + 1 wraps to 0 and the empty string fails the comparison.
    EXPECT_EQ("many/100.hdr: 512 x 512\n", r.out.substr(0, r.out.find('\n') + 1));
}

}  // namespace
