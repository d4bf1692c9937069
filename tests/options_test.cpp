/*
 * Runs option texts through OptionList::parse and readOptions and checks the entries, the reported
 * fault, the lookup by name, and the number and warning that -reject's value gives. The parsing
 * tests start from an empty OptionList and compare parse's result, 0 or -1, with what the list
 * then holds. The -reject test goes through readOptions instead and captures stderr around the
 * call. Table rows run in loops under SCOPED_TRACE, so a failure names its row.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tool/option_list.h"
#include "tool/options.h"

namespace {

using tvx::tool::BlendOptions;
using tvx::tool::OptionEntry;
using tvx::tool::OptionList;
using tvx::tool::ParseFault;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Turns each entry's char arrays into strings, so that EXPECT_EQ can compare and print whole
// lists. A string ends at the array's first zero byte, so whatever lies behind it is not compared
// here. An empty list never reaches getEntries(), which is null after clear().
Entries entriesOf(OptionList& list) {
    Entries out;
    for (int i = 0; i < list.getCount(); ++i)
        out.emplace_back(list.getEntries()[i].name, list.getEntries()[i].value);
    return out;
}

struct ParseCase {
    const char* name;
    std::string text;
    int result;
    Entries entries;  // what the list holds afterwards, also after a failure
};

TEST(OptionListParse, Grammar) {
    // The two sides of the limit: a value of 255 characters is stored whole, one of 256 fails the
    // parse. Names differ: a long one is cut to 31 characters and the parse goes on.
    const std::string value255(255, 'v');
    const std::string value256(256, 'v');
    // A failure ends the parse but keeps the options completed before it: "-filespec=a -BGR"
    // returns -1 and still leaves filespec=a. A word after a bare option is taken as its value
    // even if it begins with a dash, so -BGR fails only when nothing but blanks follows.
    const ParseCase cases[] = {
        {"empty text", "", 0, {}},
        {"quoted value with a blank",
         "-gamma=2.2 -outfile=\"my out.png\"",
         0,
         {{"gamma", "2.2"}, {"outfile", "my out.png"}}},
        {"two dashes", "--gamma=2.2", 0, {{"gamma", "2.2"}}},
        {"three dashes keep one", "---gamma=2.2", 0, {{"-gamma", "2.2"}}},
        {"blanks around =", "-gamma = 2.2", 0, {{"gamma", "2.2"}}},
        {"doubled =", "-gamma==2.2", 0, {{"gamma", "2.2"}}},
        {"blank instead of =", "-gamma 2.2", 0, {{"gamma", "2.2"}}},
        {"last option without value", "-filespec=a -BGR", -1, {{"filespec", "a"}}},
        {"trailing blanks after bare option", "-BGR   ", -1, {}},
        {"next option becomes the value", "-BGR -outfile=x.png", 0, {{"BGR", "-outfile=x.png"}}},
        {"= at the end gives an empty value", "-BGR=", 0, {{"BGR", ""}}},
        {"= then the next option", "-BGR= -outfile=x.png", 0, {{"BGR", "-outfile=x.png"}}},
        {"quote then next option without blank", "-a=\"x\"-b=y", 0, {{"a", "x"}, {"b", "y"}}},
        {"letter after closing quote", "-a=\"x\"z", -1, {{"a", "x"}}},
        {"no dash", "filespec=x.hdr", -1, {}},
        {"unclosed quote", "-a=\"x y", -1, {}},
        {"tab is an ordinary character", "-a=x\ty", 0, {{"a", "x\ty"}}},
        {"unquoted value keeps = and quotes", "-a=b=\"c\"", 0, {{"a", "b=\"c\""}}},
        {"quoted value holds = and blanks", "-a=\"b = c\"", 0, {{"a", "b = c"}}},
        {"empty name", "-=x", 0, {{"", "x"}}},
        {"long name cut to 31", "-" + std::string(40, 'n') + "=1", 0, {{std::string(31, 'n'), "1"}}},
        {"value of 255", "-a=" + value255, 0, {{"a", value255}}},
        {"value of 256", "-a=" + value256, -1, {}},
        {"quoted value of 256", "-a=\"" + value256 + "\"", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new list for each row, so that entries left by a failed parse cannot reach the next
        // one.
        OptionList list;
        EXPECT_EQ(c.result, list.parse(c.text.c_str()));
        EXPECT_EQ(c.entries, entriesOf(list));
    }
}

TEST(OptionListParse, SaysWhichWordAndWhy) {
    using Kind = ParseFault::Kind;
    struct Case {
        const char* name;
        std::string text;
        Kind kind;
        std::string word;
        size_t valueLength;
    };
    // The word is the option as typed, with its dashes and capitals but without = and value; for
    // NotAnOption it is the stray text up to the next blank, as "z" in -a="x"z -b=1. The length is
    // that of the whole value without its quotes, so 300 and not the limit, and stays 0 for the
    // other kinds.
    const Case cases[] = {
        {"no dash", "filespec=x.hdr -gamma=2", Kind::NotAnOption, "filespec=x.hdr", 0},
        {"letter after closing quote", "-a=\"x\"z -b=1", Kind::NotAnOption, "z", 0},
        {"bare option at the end", "-filespec=a -BGR", Kind::NoValue, "-BGR", 0},
        {"with its dashes and blanks after", "--gamma   ", Kind::NoValue, "--gamma", 0},
        {"unclosed quote", "-gamma=1 -outfile = \"x y", Kind::UnclosedQuote, "-outfile", 0},
        {"value of 256", "-a=1 -filespec=" + std::string(256, 'v'), Kind::ValueTooLong, "-filespec", 256},
        {"quoted value of 300", "-Outfile=\"" + std::string(300, 'v') + "\"", Kind::ValueTooLong, "-Outfile",
         300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OptionList list;
        ParseFault fault;
        EXPECT_EQ(-1, list.parse(c.text.c_str(), &fault));
        // As ints, a mismatch is printed as two plain numbers.
        EXPECT_EQ(int(c.kind), int(fault.kind));
        EXPECT_EQ(c.word, fault.word);
        EXPECT_EQ(c.valueLength, fault.valueLength);
    }
    OptionList list;
    ParseFault fault;
    EXPECT_EQ(0, list.parse("-gamma=2", &fault));
    EXPECT_EQ(int(Kind::None), int(fault.kind)) << "untouched by a parse that succeeds";
}

TEST(OptionListParse, EntriesAreZeroFilledAfterTheirText) {
    OptionList list;
    ASSERT_EQ(0, list.parse("-ab=cd"));
    const OptionEntry& e = list.getEntries()[0];
    // Index 2 is the terminator after the two characters of "ab"; from there to the end of the
    // array every byte must be zero. ASSERT stops at the first that is not, instead of reporting
    // each one.
    for (size_t i = 2; i < sizeof e.name; ++i) ASSERT_EQ(0, e.name[i]) << "name byte " << i;
    for (size_t i = 2; i < sizeof e.value; ++i) ASSERT_EQ(0, e.value[i]) << "value byte " << i;
}

TEST(OptionListParse, GrowthKeepsEarlierEntries) {
    OptionList list;
    std::string text;
    Entries expected;
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);  // named: GCC 12 warns wrongly on "o" + temporary
        // Name and value both carry the index, so an entry lost, moved or overwritten during
        // growth shows up in the comparison. The last option is followed by a blank too, which a
        // complete option allows.
        text += "-o" + n + "=v" + n + " ";
        expected.emplace_back("o" + n, "v" + n);
    }
    ASSERT_EQ(0, list.parse(text.c_str()));
    EXPECT_EQ(expected, entriesOf(list));
}

TEST(OptionListFind, IgnoresCaseAndWalksDuplicates) {
    OptionList list;
    ASSERT_EQ(0, list.parse("-filespec=a -gamma=2 -FileSpec=b"));
    // The second argument is the index to search after: -1 starts at entry 0, 0 goes on from entry
    // 1 and finds FileSpec at 2, and 2 leaves nothing to search. Passing each result back in thus
    // visits all duplicates until -1.
    EXPECT_EQ(0, list.find("FILESPEC", -1));
    EXPECT_EQ(2, list.find("filespec", 0));
    EXPECT_EQ(-1, list.find("filespec", 2));
    EXPECT_EQ(-1, list.find("outfile", -1));
    // With three entries, -2 and 3 are outside the range of start positions and give -1, although
    // gamma is in the list.
    EXPECT_EQ(-1, list.find("gamma", -2));
    EXPECT_EQ(-1, list.find("gamma", 3));
    list.clear();
    EXPECT_EQ(0, list.getCount());
    EXPECT_EQ(nullptr, list.getEntries());
    EXPECT_EQ(-1, list.find("gamma", -1));
}

// -reject's value: the K it gives and the warning it prints (none: "").
TEST(Options, RejectValues) {
    const std::string refused =
        " is not a number of standard deviations above 0; no sample is left out (-reject=5 is the usual)\n";
    struct Case {
        std::string value;
        double k;
        std::string warning;
    };
    // "on" in either case and an empty value mean 5. A number with text behind it counts, with a
    // warning, while text that does not begin with a number is refused. So are zero, negatives,
    // nan and infinity, which 1e999 becomes by exceeding a double's range; a refused value leaves
    // K at 0, the same as no -reject at all.
    const Case cases[] = {
        {"on", 5, ""},
        {"ON", 5, ""},
        {"", 5, ""},
        {"3", 3, ""},
        {"2.5", 2.5, ""},
        {"1e1", 10, ""},
        {"0.001", 0.001, ""},
        {"3x", 3, "Warning: -reject=3x is read as 3\n"},
        {"0", 0, "Warning: -reject=0" + refused},
        {"-2", 0, "Warning: -reject=-2" + refused},
        {"inf", 0, "Warning: -reject=inf" + refused},
        {"1e999", 0, "Warning: -reject=1e999" + refused},
        {"nan", 0, "Warning: -reject=nan" + refused},
        {"off", 0, "Warning: -reject=off" + refused},
        {"many", 0, "Warning: -reject=many" + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("-reject=" + c.value);
        BlendOptions options;
        testing::internal::CaptureStderr();
        const bool read = tvx::tool::readOptions(("-reject=" + c.value).c_str(), &options);
        // Taken before the ASSERT, which would otherwise leave the test with the capture still
        // running.
        const std::string warning = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(read);
        // Exact equality: 0.001 has no exact binary form, so a detour through float would fail
        // here.
        EXPECT_EQ(c.k, options.reject);
        EXPECT_EQ(c.warning, warning);
    }
    BlendOptions options;
    ASSERT_TRUE(tvx::tool::readOptions("-gamma=2", &options));
    EXPECT_EQ(0.0, options.reject) << "without -reject every sample is kept";
}

}  // namespace
