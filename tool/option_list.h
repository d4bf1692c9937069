// The command-line option list: -name=value tokens parsed into entries, looked up by name.
#pragma once

#include <cstddef>
#include <string>

namespace tvx::tool {

struct OptionEntry {
    char name[32];    // without the leading dashes, at most 31 characters, zero-filled
    char value[256];  // without surrounding quotes, at most 255 characters, zero-filled
};

// Where and why parse() stopped.
struct ParseFault {
    enum class Kind {
        None,
        NotAnOption,    // a word that does not begin with '-'
        NoValue,        // an option name at the end of the text
        UnclosedQuote,  // a quote before a value that is never closed
        ValueTooLong,   // a value of 256 characters or more
        NoMemory,       // the entry array could not be grown
        TwoInputs,      // not the grammar's: -filespec and -filelist both given (readOptions)
    };
    Kind kind = Kind::None;
    // NotAnOption: the word, up to the next blank; otherwise the option as written up to its
    // name's end ("-BGR", "--gamma").
    std::string word;
    size_t valueLength = 0;  // ValueTooLong: the value's length
};

class OptionList {
public:
    OptionList() = default;
    virtual ~OptionList();
    virtual OptionEntry* getEntries();
    virtual int getCount();

    OptionList(const OptionList&) = delete;
    OptionList& operator=(const OptionList&) = delete;

    // Appends one entry per option of text. 0 when the whole text was read, -1 when it is
    // malformed (entries appended before the fault stay), and then *fault, when given, says
    // where and why.
    int parse(const char* text, ParseFault* fault = nullptr);
    // Index of the first entry after `after` whose name equals name ignoring case, or -1.
    int find(const char* name, int after);
    // Replaces the array by one of n zeroed entries holding the entries in use. Returns false,
    // leaving the list as it was, when the array cannot be allocated.
    bool setCapacity(int n);
    void clear();

private:
    OptionEntry* entries = nullptr;
    int capacity = 0;
    int count = 0;
    int growBy = 5;
};

}  // namespace tvx::tool
