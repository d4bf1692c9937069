// The tool's output file (tool/platform.h): written under a new name beside the file it replaces
// and put in that file's place by one rename, or removed; links followed, modes kept, devices
// written directly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "tool/platform.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using tvx::tool::OutputFailure;
using tvx::tool::OutputFile;

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string contents(const std::string& path) {
    const std::vector<uint8_t> bytes = testsupport::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// As the tool's writer does: the output's sink opened, the bytes written into it.
bool writeAsTheWriterDoes(OutputFile& out, const std::string& text) {
    return !out.open() && out.sink().write(text.data(), text.size());
}

// The one new file beside the output, while it is being written: ".avg.png." and six letters or
// digits.
bool isNewFileOf(const std::string& name, const std::string& output) {
    const std::string prefix = "." + output + ".";
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + long(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(c); });
}

TEST(OutputFile, NewOutputAppearsWholeAtTheCommit) {
    TempDir dir;
    OutputFile out;
    ASSERT_FALSE(out.create(dir.file("avg.png").c_str()));
    const std::vector<std::string> during = namesIn(dir.path());
    ASSERT_EQ(1u, during.size());
    EXPECT_TRUE(isNewFileOf(during[0], "avg.png")) << during[0];
    ASSERT_TRUE(writeAsTheWriterDoes(out, "new"));
    EXPECT_FALSE(testsupport::fileExists(dir.file("avg.png"))) << "in place before the commit";
    ASSERT_FALSE(out.commit());
    EXPECT_EQ(std::vector<std::string>{"avg.png"}, namesIn(dir.path()));
    EXPECT_EQ("new", contents(dir.file("avg.png")));
}

TEST(OutputFile, OldOutputStaysUntilTheCommit) {
    struct Case {
        const char* name;
        bool commit;  // else discarded, or left to the destructor
        bool discard;
        const char* after;
    };
    const Case cases[] = {
        {"committed", true, false, "new"},
        {"discarded", false, true, "old"},
        {"gone out of scope", false, false, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(testsupport::writeFile(dir.file("avg.tga"), std::string("old")));
        {
            OutputFile out;
            ASSERT_FALSE(out.create(dir.file("avg.tga").c_str()));
            ASSERT_TRUE(writeAsTheWriterDoes(out, "new"));
            EXPECT_EQ("old", contents(dir.file("avg.tga")));
            if (c.commit) {
                EXPECT_FALSE(out.commit());
            }
            if (c.discard) out.discard();
        }
        EXPECT_EQ(std::vector<std::string>{"avg.tga"}, namesIn(dir.path()));
        EXPECT_EQ(c.after, contents(dir.file("avg.tga")));
    }
}

TEST(OutputFile, TwoRunsNeverShareANewFile) {
    TempDir dir;
    OutputFile a, b;
    ASSERT_FALSE(a.create(dir.file("avg.png").c_str()));
    ASSERT_FALSE(b.create(dir.file("avg.png").c_str()));
    EXPECT_EQ(2u, namesIn(dir.path()).size());
    ASSERT_TRUE(writeAsTheWriterDoes(a, "a"));
    ASSERT_TRUE(writeAsTheWriterDoes(b, "b"));
    ASSERT_FALSE(a.commit());
    ASSERT_FALSE(b.commit());
    EXPECT_EQ("b", contents(dir.file("avg.png"))) << "the last rename wins";
    EXPECT_EQ(std::vector<std::string>{"avg.png"}, namesIn(dir.path()));
}

TEST(OutputFile, RefusesWhatCannotBecomeAFile) {
    TempDir dir;
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("folder.png")));
    ASSERT_TRUE(testsupport::writeFile(dir.file("file"), std::string("x")));
    struct Case {
        const char* name;
        std::string path;
        const char* step;
        int error;
    };
    const Case cases[] = {
        {"a folder", dir.file("folder.png"), "cannot create", EISDIR},
        {"a missing folder", dir.file("missing/out.png"), "cannot create", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFile out;
        const OutputFailure failure = out.create(c.path.c_str());
        EXPECT_STREQ(c.step, failure.step);
        EXPECT_EQ(c.error, failure.error) << std::strerror(failure.error);
    }
    EXPECT_EQ((std::vector<std::string>{"file", "folder.png"}), namesIn(dir.path())) << "nothing left";
}

TEST(OutputFile, ReadOnlyOldOutputIsNotReplaced) {
    if (testsupport::isRoot())
        GTEST_SKIP() << "root may write any file; tool_faults_test runs this as nobody";
    TempDir dir;
    ASSERT_TRUE(testsupport::writeFile(dir.file("avg.bmp"), std::string("old")));
    fs::permissions(dir.file("avg.bmp"),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    OutputFile out;
    const OutputFailure failure = out.create(dir.file("avg.bmp").c_str());
    EXPECT_STREQ("cannot replace", failure.step);
    EXPECT_EQ(EACCES, failure.error) << std::strerror(failure.error);
    EXPECT_EQ(std::vector<std::string>{"avg.bmp"}, namesIn(dir.path()));
    fs::permissions(dir.file("avg.bmp"), fs::perms::owner_write, fs::perm_options::add);
}

TEST(OutputFile, WritesThroughASymbolicLinkBesideItsTarget) {
    TempDir dir;
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("real")));
    ASSERT_TRUE(testsupport::writeFile(dir.file("real/target.png"), std::string("old")));
    std::error_code error;
    fs::create_symlink("real/target.png", dir.file("avg.png"), error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    fs::create_symlink("real/none.png", dir.file("dangling.png"), error);
    ASSERT_FALSE(error);

    OutputFile out;
    ASSERT_FALSE(out.create(dir.file("avg.png").c_str()));
    const std::vector<std::string> beside = namesIn(dir.file("real"));
    ASSERT_EQ(2u, beside.size());
    EXPECT_TRUE(isNewFileOf(beside[0], "target.png")) << beside[0];
    ASSERT_TRUE(writeAsTheWriterDoes(out, "new"));
    ASSERT_FALSE(out.commit());
    EXPECT_TRUE(fs::is_symlink(dir.file("avg.png"))) << "the link stays a link";
    EXPECT_EQ("new", contents(dir.file("real/target.png")));

    // A link to nothing yet: the file it names is made.
    ASSERT_FALSE(out.create(dir.file("dangling.png").c_str()));
    ASSERT_TRUE(writeAsTheWriterDoes(out, "made"));
    ASSERT_FALSE(out.commit());
    EXPECT_TRUE(fs::is_symlink(dir.file("dangling.png")));
    EXPECT_EQ("made", contents(dir.file("real/none.png")));
    EXPECT_EQ((std::vector<std::string>{"none.png", "target.png"}), namesIn(dir.file("real")));
}

TEST(OutputFile, KeepsTheOldFilesPermissionBits) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows files have no permission bits but read-only, which refuses the output";
#endif
    TempDir dir;
    ASSERT_TRUE(testsupport::writeFile(dir.file("avg.jpg"), std::string("old")));
    struct stat st;
    const auto modeOf = [&](const std::string& path) {
        return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
    };
    fs::permissions(dir.file("avg.jpg"), fs::perms(0604));
    const unsigned old = modeOf(dir.file("avg.jpg"));
    OutputFile out;
    ASSERT_FALSE(out.create(dir.file("avg.jpg").c_str()));
    ASSERT_TRUE(writeAsTheWriterDoes(out, "new"));
    ASSERT_FALSE(out.commit());
    EXPECT_EQ("new", contents(dir.file("avg.jpg")));
    EXPECT_EQ(old, modeOf(dir.file("avg.jpg")));

    // A new file has what fopen would have given it.
    {
        FILE* plain = std::fopen(dir.file("plain").c_str(), "wb");  // as fopen makes a new file
        ASSERT_NE(nullptr, plain);
        std::fclose(plain);
    }
    ASSERT_FALSE(out.create(dir.file("fresh.jpg").c_str()));
    ASSERT_TRUE(writeAsTheWriterDoes(out, "new"));
    ASSERT_FALSE(out.commit());
    EXPECT_EQ(modeOf(dir.file("plain")), modeOf(dir.file("fresh.jpg")));
}

TEST(OutputFile, DeviceIsWrittenDirectly) {
    const std::string device = testsupport::characterDevice();
    if (device.empty()) GTEST_SKIP() << "no character device to name here";
    OutputFile out;
    ASSERT_FALSE(out.create(device.c_str()));
    ASSERT_TRUE(writeAsTheWriterDoes(out, "into the device"));
    EXPECT_FALSE(out.commit());
    EXPECT_TRUE(testsupport::fileExists(device));
}

// A link to /dev/stdout (or another open file by its /proc name) is written into what that
// names, as always, even where it is a regular file: no new file, no rename over it.
TEST(OutputFile, LinkToAnOpenFileIsWrittenDirectly) {
    if (testsupport::characterDevice().empty() || !testsupport::fileExists("/proc/self/fd"))
        GTEST_SKIP() << "no /proc here";
    TempDir dir;
    FILE* open = std::fopen(dir.file("stdout.txt").c_str(), "wb");
    ASSERT_NE(nullptr, open);
    std::error_code error;
    fs::create_symlink("/proc/self/fd/" + std::to_string(fileno(open)), dir.file("avg.png"), error);
    ASSERT_FALSE(error) << error.message();
    OutputFile out;
    ASSERT_FALSE(out.create(dir.file("avg.png").c_str()));
    EXPECT_EQ((std::vector<std::string>{"avg.png", "stdout.txt"}), namesIn(dir.path()));
    ASSERT_TRUE(writeAsTheWriterDoes(out, "picture"));
    EXPECT_FALSE(out.commit());
    std::fclose(open);
    EXPECT_EQ("picture", contents(dir.file("stdout.txt")));
    EXPECT_TRUE(fs::is_symlink(dir.file("avg.png")));
}

// The writer writes into the file the output made, through its own descriptor: whatever is done to
// the new file's name meanwhile, the bytes go where the rename takes them from.
TEST(OutputFile, WriterWritesIntoTheFileItMade) {
#if defined(_WIN32)
    GTEST_SKIP() << "a file held open cannot be renamed under Windows' sharing rules";
#endif
    TempDir dir;
    OutputFile out;
    ASSERT_FALSE(out.create(dir.file("avg.png").c_str()));
    const std::vector<std::string> names = namesIn(dir.path());
    ASSERT_EQ(1u, names.size());
    // Another name for it, then its own name taken by a planted file.
    fs::rename(dir.file(names[0]), dir.file("moved"));
    ASSERT_TRUE(testsupport::writeFile(dir.file(names[0]), std::string("planted")));
    ASSERT_TRUE(writeAsTheWriterDoes(out, "new"));
    out.discard();
    EXPECT_EQ("new", contents(dir.file("moved")));
    EXPECT_FALSE(testsupport::fileExists(dir.file(names[0]))) << "the planted file is what discard removes";
}

// Why a write failed is the system's, kept by the sink: a full device says so at the write, or at
// the close where the bytes were only buffered.
TEST(OutputFile, FailedWriteKeepsTheSystemsReason) {
    const std::string full = testsupport::fullDevice();
    if (full.empty()) GTEST_SKIP() << "no device that is always full on this system";
    TempDir dir;
    std::error_code error;
    fs::create_symlink(full, dir.file("avg.png"), error);
    ASSERT_FALSE(error) << error.message();
    for (const size_t bytes : {size_t(10), size_t(1) << 20}) {
        SCOPED_TRACE(bytes);
        OutputFile out;
        ASSERT_FALSE(out.create(dir.file("avg.png").c_str()));
        ASSERT_FALSE(out.open());
        const std::string data(bytes, 'x');
        out.sink().write(data.data(), data.size());
        const OutputFailure failure = out.commit();
        EXPECT_STREQ("cannot write", failure.step);
        EXPECT_EQ(ENOSPC, failure.error) << std::strerror(failure.error);
    }
    EXPECT_EQ(std::vector<std::string>{"avg.png"}, namesIn(dir.path()));
}

}  // namespace
