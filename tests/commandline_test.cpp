/*
 * Checks how separate argv words are rebuilt into one command tail, and how a file pattern is
 * turned into a directory and sorted names. The tail tests compare exact text first, then pass
 * rebuilt tails to OptionList::parse, so quoting and parsing are held to the same convention. The
 * file tests use real entries in a temporary directory, and match() checks status and directory
 * before handing back the names.
 */
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>  // symlink
#endif

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "tool/commandline.h"
#include "tool/option_list.h"
#include "tool/platform.h"

namespace {

using testsupport::TempDir;
using namespace tvx::tool;

// The argv pointers refer to the strings in words, which is taken by value and so outlives the
// call. The program name in argv[0] must not show up in the tail: no words give "".
std::string tailOf(std::vector<std::string> words) {
    std::vector<const char*> argv{"tarvolux"};
    for (const auto& w : words) argv.push_back(w.c_str());
    return buildCommandTail(int(argv.size()), argv.data());
}

TEST(CommandTail, QuotesWhatTheShellUnquoted) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string tail;
    };
    // When the blank lies after the =, only the value is quoted; a blank before it puts the quotes
    // around the whole word. A value counts as already quoted only if its first and last
    // characters are its sole quotes: "a "b" has a third one inside, so it gets another pair
    // around it, with nothing escaped.
    const Case cases[] = {
        {"no words", {}, ""},
        {"plain words joined by one blank", {"-filespec=*.hdr", "-gamma=2.2"}, "-filespec=*.hdr -gamma=2.2"},
        {"option value with a blank", {"-outfile=my out.png"}, "-outfile=\"my out.png\""},
        {"option value with a tab", {"-outfile=a\tb"}, "-outfile=\"a\tb\""},
        {"empty option value stays plain", {"-outfile="}, "-outfile="},
        {"separate value with a blank", {"-outfile", "my out.png"}, "-outfile \"my out.png\""},
        {"empty word", {"-outfile", ""}, "-outfile \"\""},
        {"blank before the =", {"-out file=x"}, "\"-out file=x\""},
        {"two dashes", {"--outfile=a b"}, "--outfile=\"a b\""},
        // Quotes that survived the shell ('-outfile="q out.png"') are the value's own.
        {"option value in its own quotes", {"-outfile=\"q out.png\""}, "-outfile=\"q out.png\""},
        {"word in its own quotes", {"-outfile", "\"q out.png\""}, "-outfile \"q out.png\""},
        {"empty value in its own quotes", {"-outfile=\"\"", "-gamma=2"}, "-outfile=\"\" -gamma=2"},
        {"a quote inside is no quoting", {"-outfile=\"a \"b\""}, "-outfile=\"\"a \"b\"\""},
        {"an opening quote alone", {"-outfile=\"a b"}, "-outfile=\"\"a b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.tail, tailOf(c.words));
    }
}

TEST(CommandTail, RebuiltTailParsesBackToTheWords) {
    OptionList list;
    ASSERT_EQ(
        0, list.parse(
               tailOf({"-filespec=renders/my pass *.hdr", "-outfile", "out dir/avg.png", "-BGR="}).c_str()));
    ASSERT_EQ(3, list.getCount());
    EXPECT_STREQ("renders/my pass *.hdr", list.getEntries()[0].value);
    EXPECT_STREQ("out dir/avg.png", list.getEntries()[1].value);
    // An empty value must come back as an empty string: EXPECT_STREQ tells it apart from null.
    EXPECT_STREQ("", list.getEntries()[2].value);

    // Here the words bring their own quotes, which the tail carries once and parse takes off,
    // leaving the bare q out.png.
    OptionList quoted;
    ASSERT_EQ(0,
              quoted.parse(tailOf({"-outfile=\"q out.png\"", "-filespec", "\"my renders/*.hdr\""}).c_str()));
    ASSERT_EQ(2, quoted.getCount());
    EXPECT_STREQ("q out.png", quoted.getEntries()[0].value);
    EXPECT_STREQ("my renders/*.hdr", quoted.getEntries()[1].value);
}

class FileFind : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"b.hdr", "a.hdr", "A.HDR", "c.png", ".hidden.hdr", "a1.hdr", "a2.hdr", "ab.hdr"})
            ASSERT_TRUE(testsupport::writeFile(dir.file(name), std::string("x")));
        ASSERT_TRUE(testsupport::makeDirectory(dir.file("sub.hdr")));
    }
    // The directory is compared only on expected success. An empty pattern leaves a path ending in
    // a slash, with no name to look for.
    std::vector<std::string> match(const std::string& pattern, int expectStatus = 0) {
        FileMatches m;
        EXPECT_EQ(expectStatus, findMatchingFiles((dir.path() + "/" + pattern).c_str(), &m)) << pattern;
        if (expectStatus == 0) {
            EXPECT_EQ(dir.path() + "/", m.directory);
        }
        return m.names;
    }
    TempDir dir;
};

#if !defined(_WIN32)  // _findfirst's matching: windows_test.cpp
TEST_F(FileFind, WildcardsSortedByByteOrder) {
    using V = std::vector<std::string>;
    // The directory sub.hdr matches like a file, while .hidden.hdr needs a pattern with a leading
    // dot. In byte order '.' sorts before '1' and '1' before 'b', hence a.hdr, a1.hdr, ab.hdr.
    EXPECT_EQ((V{"a.hdr", "a1.hdr", "a2.hdr", "ab.hdr", "b.hdr", "sub.hdr"}), match("*.hdr"));
    EXPECT_EQ((V{"a1.hdr", "a2.hdr", "ab.hdr"}), match("a?.hdr"));
    EXPECT_EQ((V{"a1.hdr", "a2.hdr"}), match("a[0-9].hdr"));
    EXPECT_EQ((V{"A.HDR"}), match("*.HDR"));
    EXPECT_EQ((V{".hidden.hdr"}), match(".*.hdr"));
    EXPECT_EQ((V{"c.png"}), match("c.png"));
    EXPECT_EQ((V{"sub.hdr"}), match("sub.hdr"));
    match("*.tga", ENOENT);
    match("missing.png", ENOENT);
    match("nodir/*.hdr", ENOENT);
    // A plain file used as a directory counts as no match, just like a missing directory.
    match("c.png/x.hdr", ENOENT);
    match("", EINVAL);
}

TEST_F(FileFind, OtherFailuresGiveTheSystemsReason) {
    // A symbolic link to itself: neither its entries nor a file inside can be reached.
    ASSERT_EQ(0, symlink("loop", dir.file("loop").c_str()));
    match("loop/*.hdr", ELOOP);
    match("loop/a.hdr", ELOOP);
}
#endif

TEST_F(FileFind, DotEntriesNeverMatch) {
    // As a pattern, .* also fits the entries . and .., which must be left out.
    const auto names = match(".*");
    EXPECT_EQ(std::vector<std::string>{".hidden.hdr"}, names);
}

TEST(FileFindRelative, NoDirectoryPartGivesBareNames) {
    TempDir dir;
    ASSERT_TRUE(testsupport::writeFile(dir.file("x.hdr"), std::string("x")));
    const std::string previous = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path());
    FileMatches m;
    const int status = findMatchingFiles("*.hdr", &m);
    // The working directory belongs to the whole process, so it is restored before the checks.
    std::filesystem::current_path(previous);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", m.directory);
    EXPECT_EQ(std::vector<std::string>{"x.hdr"}, m.names);
}

}  // namespace
