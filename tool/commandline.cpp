#include "tool/commandline.h"

#include <cstring>

namespace tvx::tool {

namespace {

// "value" or -name="value": a word whose quotes reached us (quoted twice in the shell, or typed
// on a line no shell split). Quoting it again would end the value at its own first quote.
bool carriesOwnQuotes(const std::string& word) {
    const size_t equals = word.size() > 1 && word[0] == '-' ? word.find('=') : std::string::npos;
    const size_t open = equals == std::string::npos ? 0 : equals + 1;
    if (word.size() < open + 2 || word[open] != '"' || word.back() != '"') return false;
    return word.find('"', open + 1) == word.size() - 1;
}

bool needsQuotes(const std::string& word) {
    return word.empty() || word.find_first_of(" \t") != std::string::npos;
}

// -name=value with a name the parser reads as one (no blank or tab before the '=').
size_t optionEquals(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return std::string::npos;
    const size_t equals = word.find('=');
    if (equals == std::string::npos) return std::string::npos;
    if (word.find_first_of(" \t") < equals) return std::string::npos;
    return equals;
}

}  // namespace

std::string buildCommandTail(int argc, const char* const* argv) {
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (i > 1) tail += ' ';
        if (!needsQuotes(word) || carriesOwnQuotes(word)) {
            tail += word;
            continue;
        }
        const size_t equals = optionEquals(word);
        if (equals != std::string::npos) {
            tail.append(word, 0, equals + 1);
            tail += '"';
            tail.append(word, equals + 1, std::string::npos);
            tail += '"';
        } else {
            tail += '"';
            tail += word;
            tail += '"';
        }
    }
    return tail;
}

std::string tailOfRawCommandLine(const char* line) {
    const char* p = line;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

}  // namespace tvx::tool
