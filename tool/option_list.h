// The command-line option list: -name=value tokens parsed into entries, looked up by name.
#pragma once

namespace tvx::tool {

struct OptionEntry {
    char name[32];    // without the leading dashes, at most 31 characters, zero-filled
    char value[256];  // without surrounding quotes, at most 255 characters, zero-filled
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
    // malformed (entries appended before the fault stay).
    int parse(const char* text);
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
