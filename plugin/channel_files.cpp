// Per-channel files: the main channel (type 1) under the host's path, every other channel but
// alpha under the path with "_" and its sanitised name inserted before the extension, e.g.
// img.png and img_Z_depth.png.

#include "plugin/channel_files.h"

#include <cstring>

#include "plugin/host_writers.h"

namespace tvx::plugin {

namespace {

bool isAsciiLetterOrDigit(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Appends up to n bytes of s to out[*used], never past capacity bytes.
void appendCut(char* out, size_t capacity, size_t* used, const char* s, size_t n) {
    const size_t room = capacity - *used;
    if (n > room) n = room;
    std::memcpy(out + *used, s, n);
    *used += n;
}

}  // namespace

void sanitizeChannelName(const char* name, char* out, size_t outSize) {
    if (outSize == 0) return;
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < outSize; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        out[i] = isAsciiLetterOrDigit(c) ? char(c) : '_';
    }
    out[i] = '\0';
}

void insertFileNameSuffix(const char* path, const char* suffix, char* out, size_t outSize) {
    if (outSize == 0) return;
    const size_t length = std::strlen(path);
    size_t split = length;
    for (size_t i = length; i-- > 1;) {
        if (path[i] == '.') {
            split = i;
            break;
        }
        if (path[i] == '/' || path[i] == '\\') break;
    }
    size_t used = 0;
    const size_t capacity = outSize - 1;
    appendCut(out, capacity, &used, path, split);
    appendCut(out, capacity, &used, suffix, std::strlen(suffix));
    appendCut(out, capacity, &used, path + split, length - split);
    out[used] = '\0';
}

int writeChannelFiles(const char* path, HostImageSource* host, int formatIndex) {
    if (!path || !host) return 0;
    const int count = host->getChannelCount();
    int alphaChannel = -1;
    for (int i = 0; i < count; ++i) {
        ChannelInfo info{};
        if (host->getChannelInfo(i, &info) && info.type == CHANNEL_TYPE_ALPHA) {
            alphaChannel = i;
            break;
        }
    }
    if (count < 1) return 0;

    int result = 0;
    for (int channel = 0; channel < count; ++channel) {
        ChannelInfo info{};
        if (!host->getChannelInfo(channel, &info) || info.type == CHANNEL_TYPE_ALPHA) continue;
        char fileName[kFileNameBufferSize];
        if (info.type == CHANNEL_TYPE_MAIN) {
            insertFileNameSuffix(path, "", fileName, sizeof fileName);
        } else {
            // "_" and at most 510 bytes of the name: a longer name keeps its beginning.
            char suffix[kFileNameBufferSize];
            suffix[0] = '_';
            sanitizeChannelName(info.name ? info.name : "", suffix + 1, sizeof suffix - 1);
            insertFileNameSuffix(path, suffix, fileName, sizeof fileName);
        }
        result = writeHostImage(fileName, host, channel, alphaChannel, formatIndex);
    }
    return result;
}

}  // namespace tvx::plugin
