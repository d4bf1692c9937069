// Compares the red, green and blue samples of two 8-bit PNGs (alpha is left out: not every tool
// writes it). Prints "max <d> differing <n> of <total>" and exits 0, or exits 2 when a file
// cannot be read or the sizes differ.
//
//   compare_png <a.png> <b.png>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "read_png.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: compare_png <a.png> <b.png>\n");
        return 2;
    }
    std::vector<uint8_t> a, b;
    unsigned wa = 0, ha = 0, wb = 0, hb = 0;
    if (!readRgb(argv[1], &a, &wa, &ha) || !readRgb(argv[2], &b, &wb, &hb)) {
        std::printf("unreadable\n");
        return 2;
    }
    if (wa != wb || ha != hb) {
        std::printf("sizes differ: %u x %u and %u x %u\n", wa, ha, wb, hb);
        return 2;
    }
    int maxDiff = 0;
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        if (d > maxDiff) maxDiff = d;
        if (d != 0) ++differing;
    }
    std::printf("max %d differing %zu of %zu\n", maxDiff, differing, a.size());
    return 0;
}
