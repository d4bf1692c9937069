// The tool under faults, end to end: each case with its exit status, its messages and what is on
// disk afterwards. Nothing lost (the old output stays byte for byte until a new one is complete,
// and no new file is left behind), nothing hangs (special files among the inputs are refused
// unopened), every failure says why.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::ProcessResult;
using testsupport::TempDir;

const std::string kTool = TARVOLUX_TOOL;
const std::string kOld = "the average of an earlier run";
const std::string kCannotWrite = "Error writing output file.\n";

// A flat Radiance file of width x height pixels of grey 0.25.
std::vector<uint8_t> greyHdr(int width, int height) {
    const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                               std::to_string(width) + "\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    for (int i = 0; i < width * height; ++i) bytes.insert(bytes.end(), {128, 128, 128, 127});
    return bytes;
}

// An uncompressed 24-bit TGA of noise, which no output format compresses much.
std::vector<uint8_t> noiseTga(int width, int height) {
    std::vector<uint8_t> bytes(18, 0);
    bytes[2] = 2;
    bytes[12] = uint8_t(width);
    bytes[13] = uint8_t(width >> 8);
    bytes[14] = uint8_t(height);
    bytes[15] = uint8_t(height >> 8);
    bytes[16] = 24;
    std::mt19937 random(7);
    for (size_t i = 0; i < size_t(width) * size_t(height) * 3; ++i) bytes.push_back(uint8_t(random()));
    return bytes;
}

std::string contents(const std::string& path) {
    const std::vector<uint8_t> bytes = testsupport::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The names in a folder, sorted; a new output file left behind shows as ".avg.png.XXXXXX".
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 7 && name[0] == '.' && name[name.size() - 7] == '.')
            name.replace(name.size() - 6, 6, "XXXXXX");
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

// Runs the program (no shell) and gives up after `seconds`: a run that hangs fails its case
// instead of the whole suite.
ProcessResult runWithin(Child& child, int seconds, bool* hung) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (child.read(100))
        if (std::chrono::steady_clock::now() > deadline) {
            *hung = true;
            child.sendSignal(9);  // SIGKILL, which Windows does not name
            break;
        }
    return child.finish();
}

class ToolFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("in")));
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("out")));
    }
    void put(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(testsupport::writeFile(dir.file(name), bytes));
    }
    void putOld(const std::string& name) { ASSERT_TRUE(testsupport::writeFile(dir.file(name), kOld)); }
    // Runs the tool in the test's folder, standard output and error on pipes.
    ProcessResult run(const std::vector<std::string>& args, uint64_t maxFileBytes = 0,
                      const std::vector<std::string>& before = {}, const std::string& tool = kTool) {
        std::vector<std::string> words(before.begin(), before.end());
        words.push_back(tool);
        words.insert(words.end(), args.begin(), args.end());
        Child child(words[0], std::vector<std::string>(words.begin() + 1, words.end()), dir.path(),
                    maxFileBytes);
        EXPECT_TRUE(child.started()) << words[0];
        bool hung = false;
        const ProcessResult r = runWithin(child, 120, &hung);
        EXPECT_FALSE(hung) << "the run did not end";
        return r;
    }
    TempDir dir;
};

// ---- The output refused before any input is read ------------------------------------------

TEST_F(ToolFaults, OutputThatCannotBeMadeFailsBeforeAnyInputIsRead) {
    put("in/a.hdr", greyHdr(1, 1));
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("out/folder.png")));
    const ProcessResult r = run({"-filespec=in/*.hdr", "-outfile=out/folder.png"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kCannotWrite, r.out) << "an input was read";
    EXPECT_EQ("out/folder.png: cannot create: Is a directory\n", r.err);
    EXPECT_EQ(Names{"folder.png"}, namesIn(dir.file("out")));
    EXPECT_TRUE(fs::is_empty(dir.file("out/folder.png")));
}

// As an ordinary user: root may write anywhere. Run as nobody when this is root, with a copy
// of the program that user can reach.
TEST_F(ToolFaults, OutputWithoutWritePermissionFailsBeforeAnyInputIsRead) {
    std::string whyNot;
    const std::vector<std::string> asUser = testsupport::asOrdinaryUser(&whyNot);
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    const std::string tool = dir.file("tarvolux");
    fs::copy_file(kTool, tool);
    put("in/a.hdr", greyHdr(1, 1));
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("locked")));
    putOld("locked/avg.png");
    putOld("out/avg.png");
    // A FIFO is written directly: one this user may not write is refused as soon.
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("pipe")));
    const bool fifo = testsupport::makeFifo(dir.file("pipe/avg.png"));
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir.file("locked"), fs::perms(0555));
    fs::permissions(dir.file("out"), fs::perms(0777));
    fs::permissions(dir.file("out/avg.png"), fs::perms(0444));
    struct Case {
        const char* name;
        std::string outfile;
        std::string err;
    };
    const Case cases[] = {
        {"folder without write permission", "locked/avg.png",
         "locked/avg.png: cannot create: Permission denied\n"},
        {"old output without write permission", "out/avg.png",
         "out/avg.png: cannot replace: Permission denied\n"},
        {"a FIFO without write permission", "pipe/avg.png",
         "pipe/avg.png: cannot create: Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool isFifo = c.outfile.rfind("pipe/", 0) == 0;
        if (isFifo && !fifo) continue;
        const ProcessResult r = run({"-filespec=in/*.hdr", "-outfile=" + c.outfile}, 0, asUser, tool);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(kCannotWrite, r.out) << "an input was read";
        EXPECT_EQ(c.err, r.err);
        const std::string folder = dir.file(c.outfile.substr(0, c.outfile.find('/')));
        EXPECT_EQ(Names{"avg.png"}, namesIn(folder));
        if (!isFifo) {
            EXPECT_EQ(kOld, contents(dir.file(c.outfile)));
        }
    }
    fs::permissions(dir.file("locked"), fs::perms(0755));
}

// Where this user may write the old output but the rename cannot replace it, the run is refused
// before any input is read: a file of another user in a folder with the sticky bit (only the file's
// or the folder's owner may replace it), as the user nobody over files root owns.
#if !defined(_WIN32)
TEST_F(ToolFaults, StickyFolderOfAnotherUsersOutputIsRefusedBeforeAnyInputIsRead) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs files of two users: run as root";
    std::string whyNot;
    const std::vector<std::string> asUser = testsupport::asOrdinaryUser(&whyNot);
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    const std::string tool = dir.file("tarvolux");
    fs::copy_file(kTool, tool);
    put("in/a.hdr", greyHdr(1, 1));
    fs::permissions(dir.path(), fs::perms(0755));
    const uid_t root = 0, nobody = 65534;
    struct Case {
        const char* name;
        uid_t fileOwner, folderOwner;
        bool refused;
    };
    const Case cases[] = {
        {"root's file in root's folder", root, root, true},
        {"nobody's file in root's folder", nobody, root, false},
        {"root's file in nobody's folder", root, nobody, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.file("shared"));
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("shared")));
        putOld("shared/avg.png");
        ASSERT_EQ(0, chown(dir.file("shared").c_str(), c.folderOwner, c.folderOwner));
        ASSERT_EQ(0, chown(dir.file("shared/avg.png").c_str(), c.fileOwner, c.fileOwner));
        fs::permissions(dir.file("shared"), fs::perms(01777));
        fs::permissions(dir.file("shared/avg.png"), fs::perms(0666));
        const ProcessResult r = run({"-filespec=in/*.hdr", "-outfile=shared/avg.png"}, 0, asUser, tool);
        EXPECT_EQ(Names{"avg.png"}, namesIn(dir.file("shared")));
        if (c.refused) {
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(kCannotWrite, r.out) << "an input was read";
            EXPECT_EQ(
                "shared/avg.png: cannot replace: Operation not permitted (it is another user's file in a folder "
                "with the sticky bit)\n",
                r.err);
            EXPECT_EQ(kOld, contents(dir.file("shared/avg.png")));
        } else {
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ("\x89PNG", contents(dir.file("shared/avg.png")).substr(0, 4));
        }
    }
}
#endif

// An output that is a mount point (a file bound over it, as container volumes are) cannot be
// replaced by a rename: refused before any input is read, whether the bound file lies on the
// folder's file system or on another. Run in a mount namespace of its own (unshare; as an ordinary
// user in a user namespace too); what the output shows is copied out before the namespace goes.
TEST_F(ToolFaults, OutputThatIsAMountPointIsRefusedBeforeAnyInputIsRead) {
    const std::string unshare = testsupport::findProgram("unshare");
    if (unshare.empty()) GTEST_SKIP() << "no unshare (util-linux) to bind a file over the output";
    std::vector<std::string> before{unshare, "--mount"};
    if (!testsupport::isRoot()) before.push_back("--map-root-user");
    // $1: "tmpfs" to bind a file of a file system of its own; $2: what the bound file holds.
    const std::string script =
        "set -e; if [ -n \"$1\" ]; then mount -t tmpfs tmpfs volume; fi; printf %s \"$2\" > volume/avg.png; "
        "mount --bind volume/avg.png out/avg.png; shift 2; set +e; \"$@\"; status=$?; cat out/avg.png > seen; "
        "exit $status";
    before.insert(before.end(), {"sh", "-c", script, "sh"});
    put("in/a.hdr", greyHdr(1, 1));
    putOld("out/avg.png");
    struct Case {
        const char* name;
        const char* fileSystem;
    };
    const Case cases[] = {{"a file of the same file system", ""}, {"a file of another file system", "tmpfs"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.file("volume"));
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("volume")));
        std::vector<std::string> words(before.begin() + 1, before.end());
        words.insert(words.end(),
                     {c.fileSystem, "the bound file", kTool, "-filespec=in/*.hdr", "-outfile=out/avg.png"});
        Child child(before[0], words, dir.path());
        bool hung = false;
        const ProcessResult r = runWithin(child, 60, &hung);
        if (r.status != 1 && r.err.find("mount") != std::string::npos)
            GTEST_SKIP() << "cannot bind a file in a namespace of our own here: " << r.err;
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(kCannotWrite, r.out) << "an input was read";
        EXPECT_EQ("out/avg.png: cannot replace: Device or resource busy (it is a mount point)\n", r.err);
        EXPECT_EQ("the bound file", contents(dir.file("seen")));
        EXPECT_EQ(Names{"avg.png"}, namesIn(dir.file("out")));
        EXPECT_EQ(kOld, contents(dir.file("out/avg.png")));
    }
}

// ---- Full disk -----------------------------------------------------------------------------

// The inputs of the full-disk cases: one noise picture in a folder of its own. The large one has
// rows enough for a PNG to be compressed in runs on several threads.
struct Noise {
    const char* folder;
    int width, height;
};
constexpr Noise kSmall{"small", 160, 120}, kLarge{"large", 1024, 520};

// Every output format, and PNG from each of its writers (libpng; runs compressed on several
// threads, written at the end; 16 bits a sample).
struct Format {
    const char* extension;
    const char* option;  // the writer's option
    Noise input;
};
const Format kFormats[] = {
    {".png", "-threads=1", kSmall}, {".png", "-threads=3", kLarge}, {".bmp", "-threads=1", kSmall},
    {".tga", "-threads=1", kSmall}, {".jpg", "-threads=1", kSmall}, {".hdr", "-threads=1", kSmall},
    {".png", "-depth=16", kSmall},  {".exr", "-threads=1", kSmall},
};

// The noise inputs in the test's folder, and a run's arguments and progress line for one.
void putNoise(const std::string& root) {
    for (const Noise& n : {kSmall, kLarge}) {
        ASSERT_TRUE(testsupport::makeDirectory(root + "/" + n.folder));
        ASSERT_TRUE(
            testsupport::writeFile(root + "/" + n.folder + "/noise.tga", noiseTga(n.width, n.height)));
    }
}
std::string filespecOf(const Format& f) {
    return std::string("-filespec=") + f.input.folder + "/*.tga";
}
std::string progressOf(const Format& f) {
    return std::string(f.input.folder) + "/noise.tga: " + std::to_string(f.input.width) + " x " +
           std::to_string(f.input.height) + "\n";
}

// Writes stop at a file size limit (RLIMIT_FSIZE): the write fails with EFBIG as it would with
// ENOSPC on a full disk, at any size chosen, on every machine and for every user. The tool
// ignores SIGXFSZ itself; the limit is set with the signal at its default.
TEST_F(ToolFaults, FullDiskAtSeveralSizesForEveryFormat) {
#if defined(_WIN32)
    GTEST_SKIP()
        << "no file size limit on Windows; tests/windows/full_disk.sh runs the Windows program under one";
#endif
    putNoise(dir.path());
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("reference")));
    for (const Format& f : kFormats) {
        SCOPED_TRACE(std::string(f.extension) + " " + f.option);
        const std::string name = std::string("avg") + f.extension;
        const ProcessResult good = run({filespecOf(f), "-outfile=reference/" + name, f.option});
        ASSERT_EQ(0, good.status) << good.err;
        const uint64_t size = fs::file_size(dir.file("reference/" + name));
        ASSERT_GT(size, 200u);
        for (const uint64_t limit : {uint64_t(1), uint64_t(100), size / 2, size - 1}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(size) + " bytes");
            fs::remove_all(dir.file("out"));
            ASSERT_TRUE(testsupport::makeDirectory(dir.file("out")));
            putOld("out/" + name);
            const ProcessResult r = run({filespecOf(f), "-outfile=out/" + name, f.option}, limit);
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(0, r.signal);
            EXPECT_EQ(progressOf(f) + kCannotWrite, r.out);
            // One line, naming the file, with the system's reason: no library's guess before it.
            EXPECT_EQ("out/" + name + ": cannot write: File too large\n", r.err);
            EXPECT_EQ(Names{name}, namesIn(dir.file("out")));
            EXPECT_EQ(kOld, contents(dir.file("out/" + name)));
        }
    }
}

// An image wider than the format holds is refused before anything is written, with the limit.
TEST_F(ToolFaults, SizeTheFormatCannotHoldSaysWhichLimit) {
    struct Case {
        int width;
        const char* outfile;
        const char* err;
    };
    const Case cases[] = {
        {65501, "out/avg.jpg",
         "out/avg.jpg: cannot write: 65501 x 1 pixels; a .jpg file holds at most 65500 x 65500\n"},
        {65536, "out/avg.tga",
         "out/avg.tga: cannot write: 65536 x 1 pixels; a .tga file holds at most 65535 x 65535\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outfile);
        fs::remove_all(dir.file("in"));
        fs::remove_all(dir.file("out"));
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("in")));
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("out")));
        put("in/wide.hdr", greyHdr(c.width, 1));
        putOld(c.outfile);
        const ProcessResult r = run({"-filespec=in/*.hdr", std::string("-outfile=") + c.outfile});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("in/wide.hdr: " + std::to_string(c.width) + " x 1\n" + kCannotWrite, r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(Names{fs::path(c.outfile).filename().string()}, namesIn(dir.file("out")));
        EXPECT_EQ(kOld, contents(dir.file(c.outfile)));
    }
}

// A real full disk: a small tmpfs mounted over the output's folder in a mount namespace of the
// run's own (unshare; as an ordinary user in a user namespace too), so writes fail with ENOSPC.
// What the folder holds afterwards is copied out before the namespace goes.
TEST_F(ToolFaults, FullDiskOnASmallFileSystem) {
    const std::string unshare = testsupport::findProgram("unshare");
    if (unshare.empty()) GTEST_SKIP() << "no unshare (util-linux) to mount a small file system";
    std::vector<std::string> before{unshare, "--mount"};
    if (!testsupport::isRoot()) before.push_back("--map-root-user");
    const std::string script =
        "set -e; mount -t tmpfs -o size=\"$1\" tmpfs out; printf %s \"$2\" > \"out/$3\"; shift 3; set +e; "
        "\"$@\"; status=$?; cp -a out/. after/; exit $status";
    before.insert(before.end(), {"sh", "-c", script, "sh"});
    {
        std::vector<std::string> probe(before.begin() + 1, before.end());
        probe.insert(probe.end(), {"64k", kOld, "probe", "true"});
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("after")));
        Child child(before[0], probe, dir.path());
        bool hung = false;
        const ProcessResult r = runWithin(child, 60, &hung);
        if (r.status != 0) GTEST_SKIP() << "cannot mount a tmpfs in a namespace of our own here: " << r.err;
        fs::remove_all(dir.file("after"));
    }
    putNoise(dir.path());
    for (const Format& f : kFormats) {
        const std::string name = std::string("avg") + f.extension;
        // One page holds the old output; then none, one or a few more pages are free.
        for (const char* size : {"4k", "8k", "16k"}) {
            SCOPED_TRACE(std::string(f.extension) + " " + f.option + ", a file system of " + size);
            ASSERT_TRUE(testsupport::makeDirectory(dir.file("after")));
            std::vector<std::string> words(before.begin() + 1, before.end());
            words.insert(words.end(),
                         {size, kOld, name, kTool, filespecOf(f), "-outfile=out/" + name, f.option});
            Child child(before[0], words, dir.path());
            bool hung = false;
            const ProcessResult r = runWithin(child, 120, &hung);
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(progressOf(f) + kCannotWrite, r.out);
            EXPECT_EQ("out/" + name + ": cannot write: No space left on device\n", r.err);
            EXPECT_EQ(Names{name}, namesIn(dir.file("after")));
            EXPECT_EQ(kOld, contents(dir.file("after/" + name)));
            fs::remove_all(dir.file("after"));
        }
    }
}

// An output that is a link to a device that is always full is written directly, and says why it
// could not be: the system's reason, for every writer.
TEST_F(ToolFaults, FullDeviceSaysWhy) {
    const std::string full = testsupport::fullDevice();
    if (full.empty()) GTEST_SKIP() << "no device that is always full on this system";
    putNoise(dir.path());
    for (const Format& f : kFormats) {
        SCOPED_TRACE(std::string(f.extension) + " " + f.option);
        const std::string name = std::string("avg") + f.extension;
        fs::remove_all(dir.file("out"));
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("out")));
        std::error_code error;
        fs::create_symlink(full, dir.file("out/" + name), error);
        ASSERT_FALSE(error) << error.message();
        const ProcessResult r = run({filespecOf(f), "-outfile=out/" + name, f.option});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(progressOf(f) + kCannotWrite, r.out);
        EXPECT_EQ("out/" + name + ": cannot write: No space left on device\n", r.err);
        EXPECT_EQ(Names{name}, namesIn(dir.file("out")));
    }
}

// A memory limit the decoding of an input cannot stay within: its progress line says it could not
// be loaded, and the line after it why. The tool's own needs stay well below the limit; the input's
// pixels (a quarter of a gigabyte) do not.
TEST_F(ToolFaults, InputThatDoesNotFitInMemorySaysWhy) {
    const std::string prlimit = testsupport::findProgram("prlimit");
    if (prlimit.empty()) GTEST_SKIP() << "no prlimit (util-linux) to limit the memory of a run";
    const std::vector<std::string> limited{prlimit, "--as=100000000"};
    put("in/small.hdr", greyHdr(1, 1));
    {
        const ProcessResult probe = run({"-filespec=in/small.hdr", "-outfile=probe.png"}, 0, limited);
        if (probe.status != 0)
            GTEST_SKIP() << "the program does not run within 100 MB of address space (a sanitizer build?): "
                         << probe.err;
    }
    // 8192 x 8192 pixels in 4 MB: every scanline one run a plane.
    const int side = 8192;
    std::string scanline = {2, 2, char(side >> 8), char(side & 0xff)};
    for (const char value : {'\x80', '\x80', '\x80', '\x7f'})
        for (int left = side; left > 0; left -= 127) scanline += {char(128 + std::min(left, 127)), value};
    std::string file = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8192 +X 8192\n";
    for (int y = 0; y < side; ++y) file += scanline;
    ASSERT_TRUE(testsupport::writeFile(dir.file("in/big.hdr"), file));
    putOld("out/avg.png");
    for (const char* threads : {"-threads=1", "-threads=4"}) {
        SCOPED_TRACE(threads);
        const ProcessResult r = run({"-filespec=in/big.hdr", "-outfile=out/avg.png", threads}, 0, limited);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("in/big.hdr: error loading\n", r.out);
        EXPECT_EQ(
            "in/big.hdr: out of memory\n"
            "Averaged 0 of 1 input: 1 could not be loaded.\n"
            "No input image could be loaded; no output file written.\n",
            r.err);
        EXPECT_EQ(Names{"avg.png"}, namesIn(dir.file("out")));
        EXPECT_EQ(kOld, contents(dir.file("out/avg.png")));
    }
}

// ---- Interrupted -------------------------------------------------------------------------

// Windows has no signals; its console's Ctrl+C cannot be sent to a program started here without
// a console (and under Wine not at all), so this case is for POSIX only.
#if !defined(_WIN32)
TEST_F(ToolFaults, InterruptedWhileWritingLeavesTheOldOutput) {
    // A PNG of noise compressed on one thread takes a while to write.
    put("in/noise.tga", noiseTga(1600, 1200));
    struct Case {
        const char* name;
        int signal;
        Names after;  // what the output's folder holds
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, {"avg.png"}},
        {"SIGTERM", SIGTERM, {"avg.png"}},
        // Nothing can clean up after SIGKILL: the new file stays beside the old output.
        {"SIGKILL", SIGKILL, {".avg.png.XXXXXX", "avg.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir.file("out"))) fs::remove(entry.path());
        putOld("out/avg.png");
        Child child(kTool, {"-filespec=in/*.tga", "-outfile=out/avg.png", "-threads=1"}, dir.path());
        ASSERT_TRUE(child.started());
        // Signalled once the new file has its first bytes.
        bool writing = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!writing && child.read(1) && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(dir.file("out"))) {
                std::error_code error;
                if (entry.path().filename() != "avg.png" && fs::file_size(entry.path(), error) > 0)
                    writing = true;
            }
        }
        ASSERT_TRUE(writing) << "the run ended before it wrote: " << child.out() << child.err();
        ASSERT_TRUE(child.sendSignal(c.signal));
        bool hung = false;
        const ProcessResult r = runWithin(child, 60, &hung);
        EXPECT_EQ(c.signal, r.signal) << "status " << r.status << ": " << r.err;
        EXPECT_EQ("in/noise.tga: 1600 x 1200\n", r.out);
        EXPECT_EQ(c.after, namesIn(dir.file("out")));
        EXPECT_EQ(kOld, contents(dir.file("out/avg.png")));
    }
}
#endif

// ---- Links, special files, permissions ---------------------------------------------------

TEST_F(ToolFaults, OutputThroughASymbolicLinkReplacesItsTarget) {
    put("in/a.hdr", greyHdr(2, 2));
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("real")));
    putOld("real/target.png");
    std::error_code error;
    fs::create_symlink("../real/target.png", dir.file("out/avg.png"), error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    fs::permissions(dir.file("real/target.png"), fs::perms(0640));
    const ProcessResult r = run({"-filespec=in/*.hdr", "-outfile=out/avg.png"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("in/a.hdr: 2 x 2\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(fs::is_symlink(dir.file("out/avg.png")));
    EXPECT_EQ(Names{"avg.png"}, namesIn(dir.file("out")));
    EXPECT_EQ(Names{"target.png"}, namesIn(dir.file("real")));
    EXPECT_EQ("\x89PNG", contents(dir.file("real/target.png")).substr(0, 4));
    EXPECT_EQ(fs::perms(0640), fs::status(dir.file("real/target.png")).permissions() & fs::perms::all);
}

#if !defined(_WIN32)
// A replaced output keeps every mode bit of the file it replaces, set-user-ID, set-group-ID and
// sticky included, and its owner and group; fchown clears the set-ID bits, so they must be set
// after it. As this user, and as nobody when this is root: each old output belongs to the
// run's user and group, the one group in which an ordinary user may keep a set-group-ID bit. A
// file that user may not write is refused as before and stays as it was; root replaces it.
TEST_F(ToolFaults, ReplacedOutputKeepsEveryModeBit) {
    struct Case {
        const char* name;
        unsigned mode;
        bool refusedToAnOrdinaryUser;
    };
    const Case cases[] = {
        {"plain", 0644, false},
        {"owner only", 0600, false},
        {"executable", 0755, false},
        {"set-group-ID", 02775, false},
        {"sticky", 01644, false},
        {"set-user-ID", 04755, false},
        {"every special bit", 07751, false},
        {"read-only", 0444, true},
    };
    struct User {
        const char* name;
        std::vector<std::string> before;  // the words that run the tool as this user
        bool ordinary;
        uid_t uid;
        gid_t gid;
    };
    std::vector<User> users{{"this user", {}, !testsupport::isRoot(), geteuid(), getegid()}};
    std::string whyNot;
    const std::vector<std::string> asNobody = testsupport::asOrdinaryUser(&whyNot);
    if (!asNobody.empty()) users.push_back({"nobody", asNobody, true, 65534, 65534});
    // nobody runs a copy of the program, in folders it may enter and write.
    const std::string tool = dir.file("tarvolux");
    fs::copy_file(kTool, tool);
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir.file("out"), fs::perms(0777));
    put("in/a.hdr", greyHdr(1, 1));
    const std::string output = dir.file("out/avg.hdr");
    struct stat st;
    for (const User& user : users) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(user.name) + ", " + c.name);
            fs::remove(output);
            putOld("out/avg.hdr");
            // The mode after the owner: chown clears the set-ID bits.
            ASSERT_EQ(0, chown(output.c_str(), user.uid, user.gid));
            ASSERT_EQ(0, chmod(output.c_str(), mode_t(c.mode)));
            ASSERT_EQ(0, stat(output.c_str(), &st));
            ASSERT_EQ(c.mode, unsigned(st.st_mode & 07777)) << "this file system keeps other bits";
            const ProcessResult r = run({"-filespec=in/*.hdr", "-outfile=out/avg.hdr"}, 0, user.before, tool);
            if (user.ordinary && c.refusedToAnOrdinaryUser) {
                EXPECT_EQ(1, r.status);
                EXPECT_EQ("out/avg.hdr: cannot replace: Permission denied\n", r.err);
                EXPECT_EQ(kOld, contents(output));
            } else {
                EXPECT_EQ(0, r.status) << r.err;
                EXPECT_NE(kOld, contents(output));
            }
            EXPECT_EQ(Names{"avg.hdr"}, namesIn(dir.file("out")));
            ASSERT_EQ(0, stat(output.c_str(), &st));
            EXPECT_EQ(c.mode, unsigned(st.st_mode & 07777))
                << std::oct << "mode 0" << (st.st_mode & 07777) << ", was 0" << c.mode;
            EXPECT_EQ(user.uid, st.st_uid);
            EXPECT_EQ(user.gid, st.st_gid);
        }
    }
}
#endif

TEST_F(ToolFaults, SpecialFilesAmongTheInputsAreRefusedUnopened) {
    put("in/a.hdr", greyHdr(1, 1));
    std::error_code error;
    fs::create_symlink("a.hdr", dir.file("in/e.hdr"), error);
    const bool links = !error;
    if (!testsupport::makeFifo(dir.file("in/b.hdr")))
        GTEST_SKIP() << "no FIFOs, sockets or devices on Windows";
    ASSERT_TRUE(testsupport::makeSocket(dir.file("in/c.hdr")));
    fs::create_symlink(testsupport::characterDevice(), dir.file("in/d.hdr"), error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(links);
    ASSERT_TRUE(testsupport::makeDirectory(dir.file("in/f.hdr")));
    for (const char* threads : {"-threads=1", "-threads=3"}) {
        SCOPED_TRACE(threads);
        const ProcessResult r = run({"-filespec=in/*.hdr", "-outfile=out/avg.png", threads});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(
            "in/a.hdr: 1 x 1\n"
            "in/b.hdr: error loading\n"
            "in/c.hdr: error loading\n"
            "in/d.hdr: error loading\n"
            "in/e.hdr: 1 x 1\n"
            "in/f.hdr: error loading\n",
            r.out);
        EXPECT_EQ(
            "in/b.hdr: not a regular file\n"
            "in/c.hdr: not a regular file\n"
            "in/d.hdr: not a regular file\n"
            "in/f.hdr: not a regular file\n"
            "Averaged 2 of 6 inputs: 4 could not be loaded.\n",
            r.err);
        EXPECT_EQ(Names{"avg.png"}, namesIn(dir.file("out")));
    }
}

TEST_F(ToolFaults, InputThatCannotBeOpenedSaysWhy) {
    std::string whyNot;
    const std::vector<std::string> asUser = testsupport::asOrdinaryUser(&whyNot);
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    const std::string tool = dir.file("tarvolux");
    fs::copy_file(kTool, tool);
    put("in/a.hdr", greyHdr(1, 1));
    put("in/b.hdr", greyHdr(1, 1));
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir.file("out"), fs::perms(0777));
    fs::permissions(dir.file("in/b.hdr"), fs::perms::none);
    const ProcessResult r = run({"-filespec=in/*.hdr", "-outfile=out/avg.png"}, 0, asUser, tool);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("in/a.hdr: 1 x 1\nin/b.hdr: error loading\n", r.out);
    EXPECT_EQ(
        "in/b.hdr: cannot open: Permission denied\n"
        "Averaged 1 of 2 inputs: 1 could not be loaded.\n",
        r.err);
    EXPECT_EQ(Names{"avg.png"}, namesIn(dir.file("out")));
}

// ---- Progress through a pipe -------------------------------------------------------------

// The output is a FIFO nobody reads yet: the tool, done with the inputs, waits in opening it, so
// every progress line must already be in the pipe.
TEST_F(ToolFaults, ProgressLinesArriveThroughAPipeBeforeTheRunEnds) {
    put("in/a.hdr", greyHdr(1, 1));
    put("in/b.hdr", greyHdr(1, 1));
    if (!testsupport::makeFifo(dir.file("out/avg.png")))
        GTEST_SKIP() << "no FIFO here; windows_test writes into a named pipe";
    Child child(kTool, {"-filespec=in/*.hdr", "-outfile=out/avg.png"}, dir.path());
    ASSERT_TRUE(child.started());
    const std::string lines = "in/a.hdr: 1 x 1\nin/b.hdr: 1 x 1\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child.out() != lines && child.read(50) && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(lines, child.out()) << "progress held back until the end";
    // Now let the run end: read what it writes into the FIFO.
    std::ifstream fifo(dir.file("out/avg.png"), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(fifo)), std::istreambuf_iterator<char>());
    bool hung = false;
    const ProcessResult r = runWithin(child, 60, &hung);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(lines, r.out);
    EXPECT_EQ("\x89PNG", written.substr(0, 4));
    EXPECT_EQ(Names{"avg.png"}, namesIn(dir.file("out"))) << "written into the FIFO, no new file";
}

// Into a FIFO, a format whose writer must go back to a table before its pixels (OpenEXR) is made
// whole in memory first and then sent: the reader gets the same file a regular output gets.
TEST_F(ToolFaults, FormatThatMustSeekArrivesWholeThroughAPipe) {
    put("in/a.hdr", greyHdr(37, 21));
    put("in/b.hdr", greyHdr(37, 21));
    if (!testsupport::makeFifo(dir.file("out/pipe.exr"))) GTEST_SKIP() << "no FIFO here";
    const ProcessResult reference = run({"-filespec=in/*.hdr", "-outfile=out/file.exr"});
    ASSERT_EQ(0, reference.status) << reference.err;
    Child child(kTool, {"-filespec=in/*.hdr", "-outfile=out/pipe.exr"}, dir.path());
    ASSERT_TRUE(child.started());
    std::ifstream fifo(dir.file("out/pipe.exr"), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(fifo)), std::istreambuf_iterator<char>());
    bool hung = false;
    const ProcessResult r = runWithin(child, 60, &hung);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(written == contents(dir.file("out/file.exr")))
        << written.size() << " bytes through the pipe, " << fs::file_size(dir.file("out/file.exr"))
        << " in the file";
    EXPECT_EQ((Names{"file.exr", "pipe.exr"}), namesIn(dir.file("out")));
}

}  // namespace
