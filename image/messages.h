// Messages of the readers (the Radiance codec's, libpng's and libjpeg's): printed on standard
// error as they come, which is what the public entry points do, or kept for a caller that shows
// them next to the file they concern. One sink belongs to one load; nothing is shared.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

class MessageSink {
public:
    void add(std::string line) { lines_.push_back(std::move(line)); }
    // Each message as one line, without its line end, in the order they came.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

// Keeps the line in the sink, or prints it with a line end on standard error when there is none.
inline void reportMessage(MessageSink* sink, std::string line) {
    if (sink)
        sink->add(std::move(line));
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace tvx
