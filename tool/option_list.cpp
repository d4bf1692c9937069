/*
 * Splits one line of text into name and value pairs, kept in a calloc'd array in the order they
 * were written, and finds them by name. parse walks the text once, builds each entry in a local
 * variable and appends it only when it is complete, calling setCapacity when count reaches
 * capacity. A pointer from getEntries is good only until the array is next replaced or cleared.
 */
#include "tool/option_list.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace tvx::tool {

OptionList::~OptionList() {
    clear();
}

OptionEntry* OptionList::getEntries() {
    return entries;
}

int OptionList::getCount() {
    return count;
}

bool OptionList::setCapacity(int n) {
    auto* grown = static_cast<OptionEntry*>(std::calloc(size_t(n), sizeof(OptionEntry)));
    if (!grown) return false;
    // Before the first growth entries is null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (count > 0) std::memcpy(grown, entries, size_t(count) * sizeof(OptionEntry));
    std::free(entries);
    entries = grown;
    capacity = n;
    return true;
}

void OptionList::clear() {
    std::free(entries);
    entries = nullptr;
    count = 0;
    capacity = 0;
}

int OptionList::parse(const char* text, ParseFault* fault) {
    const size_t length = std::strlen(text);
    const auto refuse = [&](ParseFault::Kind kind, size_t from, size_t to, size_t valueLength = 0) {
        if (fault) *fault = ParseFault{kind, std::string(text + from, to - from), valueLength};
        return -1;
    };
    size_t p = 0;
    while (p < length) {
        const size_t start = p;
        if (text[p] != '-') return refuse(ParseFault::Kind::NotAnOption, p, std::strcspn(text + p, " ") + p);
        ++p;
        if (p < length && text[p] == '-') ++p;

        OptionEntry entry;
        // The zero fill also terminates both strings: the memcpy calls below copy no terminator,
        // and the length limits leave at least one zero.
        std::memset(&entry, 0, sizeof entry);
        const size_t nameStart = p;
        while (p < length && text[p] != ' ' && text[p] != '=') ++p;
        size_t nameLength = p - nameStart;
        if (nameLength > sizeof entry.name - 1) nameLength = sizeof entry.name - 1;  // cut, not an error
        std::memcpy(entry.name, text + nameStart, nameLength);

        const size_t nameEnd = p;
        while (p < length && text[p] == ' ') ++p;
        // "-BGR" at the end of the text stops here, while "-layer=" passes with p still on the "="
        // and gets an empty value.
        if (p >= length) return refuse(ParseFault::Kind::NoValue, start, nameEnd);  // an option needs a value
        while (p < length && (text[p] == '=' || text[p] == ' ')) ++p;

        size_t valueStart = p;
        size_t valueEnd;
        if (p < length && text[p] == '"') {
            valueStart = p + 1;
            const char* close = std::strchr(text + valueStart, '"');
            if (!close) return refuse(ParseFault::Kind::UnclosedQuote, start, nameEnd);
            valueEnd = size_t(close - text);
        } else {
            valueEnd = valueStart;
            while (valueEnd < length && text[valueEnd] != ' ') ++valueEnd;
        }
        if (valueEnd - valueStart >= sizeof entry.value)
            return refuse(ParseFault::Kind::ValueTooLong, start, nameEnd, valueEnd - valueStart);
        std::memcpy(entry.value, text + valueStart, valueEnd - valueStart);

        p = valueEnd;
        if (p < length) ++p;  // the closing quote or the blank that ended the value
        while (p < length && text[p] == ' ') ++p;

        if (count == capacity && !setCapacity(count + growBy))
            return refuse(ParseFault::Kind::NoMemory, start, nameEnd);
        entries[count++] = entry;
    }
    return 0;
}

int OptionList::find(const char* name, int after) {
    const int n = getCount();
    // An after of -1 starts at entry 0; passing back an index that was found gives the next entry
    // of that name.
    const int start = after + 1;
    if (start < 0 || start >= n) return -1;
    for (int i = start; i < n; ++i) {
        if (strcasecmp(entries[i].name, name) == 0) return i;
    }
    return -1;
}

}  // namespace tvx::tool
