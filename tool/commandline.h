// Linux has no raw command line: the shell has already split the words and removed the quotes.
// The tail the option parser reads is rebuilt from the words, quoting again what was unquoted.
#pragma once

#include <string>

namespace tvx::tool {

// Joins argv[1..argc-1] with one blank. A word that is empty or holds a blank or tab becomes
// -name="value" when it has the form -name=value, else "word"; a word already in one of those
// quoted forms is passed on as it is.
std::string buildCommandTail(int argc, const char* const* argv);

// The tail of a raw command line (Windows): the program name is every character up to the first
// blank or tab, quotes or not, and the blanks and tabs after it are skipped. A quoted program
// path with a blank in it therefore leaks its rest into the tail.
std::string tailOfRawCommandLine(const char* line);

}  // namespace tvx::tool
