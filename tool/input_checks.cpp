/*
 * Tests inputs by path: stat tells a regular file without opening it, and a trial open, closed at
 * once, finds why a load failed.
 */
#include "tool/input_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool isRegularInput(const char* path) {
    struct stat st;
    return stat(path, &st) != 0 || S_ISREG(st.st_mode);
}

std::string whyNotOpened(const char* path) {
    errno = 0;
    FILE* file = std::fopen(path, "rb");
    if (file) {
        std::fclose(file);
        return "";
    }
    return std::string("cannot open: ") + std::strerror(errno != 0 ? errno : EIO);
}
