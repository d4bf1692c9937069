#include "fuzz/harness.h"

#include <strings.h>

#include <cstring>

#include "tool/commandline.h"
#include "tool/option_list.h"

namespace fuzzharness {

using tvx::tool::buildCommandTail;
using tvx::tool::OptionEntry;
using tvx::tool::OptionList;

const std::vector<Target>& targets() {
    static const std::vector<Target> list = {
        {"options", checkOptions},   {"commandline", checkCommandLine},
        {"radiance", checkRadiance}, {"hdr", checkHdr},
        {"png", checkPng},           {"bmp", checkBmp},
        {"tga", checkTga},           {"jpeg", checkJpeg},
        {"exr", checkExr},           {"tiff", checkTiff},
    };
    return list;
}

namespace {

struct Entry {
    std::string name;
    std::string value;
    bool operator==(const Entry&) const = default;
};

struct Parsed {
    int result = 0;
    std::vector<Entry> entries;
};

std::string show(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

std::string show(const Parsed& p) {
    std::string out = "result " + std::to_string(p.result) + " [";
    for (const auto& e : p.entries) {
        out += ' ';  // appended piece by piece: GCC 12 (32-bit) warns wrongly on " " + a temporary
        out += show(e.name) + "=" + show(e.value);
    }
    return out + " ]";
}

// The option grammar written out once more, independently of OptionList: a dash or two, a name
// up to a blank or '=' (31 characters kept), blanks, any mix of '=' and blanks, then a value in
// double quotes or up to the next blank, shorter than 256 characters.
Parsed grammarParse(const std::string& t) {
    Parsed out;
    const size_t n = t.size();
    size_t p = 0;
    while (p < n) {
        if (t[p] != '-') return out.result = -1, out;
        size_t nameStart = p + 1;
        if (nameStart < n && t[nameStart] == '-') ++nameStart;
        size_t nameEnd = t.find_first_of(" =", nameStart);
        if (nameEnd == std::string::npos) nameEnd = n;
        Entry e;
        e.name = t.substr(nameStart, std::min<size_t>(nameEnd - nameStart, 31));
        p = t.find_first_not_of(' ', nameEnd);
        if (p == std::string::npos) return out.result = -1, out;
        p = t.find_first_not_of(" =", p);
        if (p == std::string::npos) p = n;
        if (p < n && t[p] == '"') {
            const size_t close = t.find('"', p + 1);
            if (close == std::string::npos) return out.result = -1, out;
            e.value = t.substr(p + 1, close - p - 1);
            p = close + 1;
        } else {
            size_t end = t.find(' ', p);
            if (end == std::string::npos) end = n;
            e.value = t.substr(p, end - p);
            p = end < n ? end + 1 : n;
        }
        if (e.value.size() >= 256) return out.result = -1, out;
        p = t.find_first_not_of(' ', p);
        if (p == std::string::npos) p = n;
        out.entries.push_back(e);
    }
    return out;
}

// Reads a list back, checking that each fixed-size field is terminated and zero after the text.
std::string listEntries(OptionList& list, std::vector<Entry>* out) {
    const int count = list.getCount();
    if (count < 0) return "negative count";
    if (count > 0 && !list.getEntries()) return "entries missing";
    for (int i = 0; i < count; ++i) {
        const OptionEntry& e = list.getEntries()[i];
        const size_t nameLength = strnlen(e.name, sizeof e.name);
        const size_t valueLength = strnlen(e.value, sizeof e.value);
        if (nameLength == sizeof e.name || valueLength == sizeof e.value)
            return "entry " + std::to_string(i) + " not terminated";
        for (size_t k = nameLength; k < sizeof e.name; ++k)
            if (e.name[k]) return "entry " + std::to_string(i) + " name not zero-filled";
        for (size_t k = valueLength; k < sizeof e.value; ++k)
            if (e.value[k]) return "entry " + std::to_string(i) + " value not zero-filled";
        out->push_back({std::string(e.name, nameLength), std::string(e.value, valueLength)});
    }
    return "";
}

std::string parseWithList(OptionList& list, const std::string& text, Parsed* out) {
    out->result = list.parse(text.c_str());
    out->entries.clear();
    return listEntries(list, &out->entries);
}

// find(name, after) against a plain scan, for the first few names in the list: from the start,
// from each match on, and from the edges.
std::string checkFind(OptionList& list, const std::vector<Entry>& entries) {
    const int count = int(entries.size());
    std::vector<std::string> names{"filespec"};
    for (size_t i = 0; i < entries.size() && i < 8; ++i) names.push_back(entries[i].name);
    for (const auto& name : names) {
        std::vector<int> matches;
        for (int i = 0; i < count; ++i)
            if (strcasecmp(entries[size_t(i)].name.c_str(), name.c_str()) == 0) matches.push_back(i);
        std::vector<int> afters{-3, -2, -1, count - 1, count};
        afters.insert(afters.end(), matches.begin(), matches.end());
        for (const int after : afters) {
            int expected = -1;
            if (after >= -1)
                for (const int m : matches)
                    if (m > after) {
                        expected = m;
                        break;
                    }
            const int got = list.find(name.c_str(), after);
            if (got != expected)
                return "find(" + show(name) + ", " + std::to_string(after) + ") gives " +
                       std::to_string(got) + ", expected " + std::to_string(expected);
        }
    }
    return "";
}

}  // namespace

// The text is the input up to its first NUL. It is parsed into a fresh list and compared with
// the grammar; then parsed a second time into the same list, which must append (growing the
// array) and keep the first entries.
std::string checkOptions(const uint8_t* data, size_t size) {
    const char* chars = reinterpret_cast<const char*>(data);
    const std::string text = size ? std::string(chars, strnlen(chars, size)) : std::string();
    const Parsed expected = grammarParse(text);

    OptionList list;
    Parsed got;
    std::string problem = parseWithList(list, text, &got);
    if (!problem.empty()) return "parse " + show(text) + ": " + problem;
    if (got.result != expected.result || got.entries != expected.entries)
        return "parse " + show(text) + " gives " + show(got) + ", the grammar " + show(expected);
    problem = checkFind(list, got.entries);
    if (!problem.empty()) return "after parse " + show(text) + ": " + problem;

    Parsed again;
    problem = parseWithList(list, text, &again);
    if (!problem.empty()) return "second parse " + show(text) + ": " + problem;
    std::vector<Entry> twice = expected.entries;
    twice.insert(twice.end(), expected.entries.begin(), expected.entries.end());
    if (again.result != expected.result || again.entries != twice)
        return "second parse of " + show(text) + " into the same list gives " + show(again);
    return checkFind(list, again.entries);
}

namespace {

// What a user who typed these words meant, as entries, when the rebuilt tail can carry it:
// -name=value in one word, or -name followed by the value as the next word. Returns false for
// words the tail cannot carry by design:
//  - a name holding a blank or tab (the rebuild quotes the whole word, which then is no option);
//  - "-name=" with an empty value before further words: the tail keeps it plain, so the next
//    word becomes its value, as the same line typed on Windows would;
//  - a value beginning with '=': the shell has dropped any quotes, and the parser skips every
//    '=' before a value;
//  - a separate value word that looks like -name=value and holds a blank or tab: it is quoted
//    after its '=' as an option would be, so the quotes become part of the value.
bool intendedEntries(const std::vector<std::string>& words, Parsed* out) {
    size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        if (word.empty() || word[0] != '-') return out->result = -1, true;
        const size_t start = word.size() > 1 && word[1] == '-' ? 2 : 1;
        const size_t equals = word.find('=', start);
        Entry e;
        e.name = word.substr(start, equals == std::string::npos ? std::string::npos : equals - start);
        if (e.name.find_first_of(" \t") != std::string::npos) return false;
        if (e.name.size() > 31) e.name.resize(31);
        if (equals != std::string::npos) {
            e.value = word.substr(equals + 1);
            if (e.value.empty() && i + 1 < words.size()) return false;
            i += 1;
        } else {
            if (i + 1 == words.size()) return out->result = -1, true;
            e.value = words[i + 1];
            if (e.value[0] == '-' && e.value.find('=') != std::string::npos &&
                e.value.find_first_of(" \t") != std::string::npos)
                return false;
            i += 2;
        }
        if (!e.value.empty() && e.value[0] == '=') return false;
        if (e.value.size() >= 256) return out->result = -1, true;
        out->entries.push_back(e);
    }
    return true;
}

}  // namespace

// The input is split at NUL bytes into the words of argv[1..]. The rebuilt tail must parse
// back into the entries the words meant (for words without double quotes, which the shell
// would have removed and the rebuild cannot restore).
std::string checkCommandLine(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    const char* text = reinterpret_cast<const char*>(data);
    if (size > 0) {
        size_t start = 0;
        for (size_t i = 0; i <= size; ++i) {
            if (i == size || text[i] == '\0') {
                words.emplace_back(text + start, i - start);
                start = i + 1;
            }
        }
    }
    std::vector<const char*> argv{"tarvolux"};
    for (const auto& w : words) argv.push_back(w.c_str());
    const std::string tail = buildCommandTail(int(argv.size()), argv.data());
    if (tail.find('\0') != std::string::npos) return "tail holds a NUL";

    OptionList list;
    Parsed got;
    const std::string problem = parseWithList(list, tail, &got);
    if (!problem.empty()) return "parse of tail " + show(tail) + ": " + problem;

    for (const auto& w : words)
        if (w.find('"') != std::string::npos) return "";
    Parsed meant;
    if (!intendedEntries(words, &meant)) return "";
    if (got.result != meant.result || got.entries != meant.entries) {
        std::string all;
        for (const auto& w : words) {
            all += ' ';
            all += show(w);
        }
        return "words" + all + " rebuilt as " + show(tail) + " parse to " + show(got) + ", meant " +
               show(meant);
    }
    return "";
}

}  // namespace fuzzharness
