// Counts isolated bright pixels in an 8-bit PNG: a pixel counts when its luminance (Rec. 709
// weights of the 8-bit red, green and blue) exceeds the median of its 5 x 5 neighbourhood (the
// pixels of it inside the picture, itself included) by more than 48 levels. Given a second PNG of
// the same size, also the mean and largest difference of their red, green and blue samples.
//
//   fireflies <picture.png> [<other.png>]
//
// Prints "isolated <n> of <pixels>" and, with a second picture, "mean difference <levels> max <d>".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "read_png.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: fireflies <picture.png> [<other.png>]\n");
        return 2;
    }
    std::vector<uint8_t> rgb;
    unsigned width = 0, height = 0;
    if (!readRgb(argv[1], &rgb, &width, &height)) {
        std::printf("unreadable\n");
        return 2;
    }
    std::vector<double> luminance(size_t(width) * height);
    for (size_t i = 0; i < luminance.size(); ++i)
        luminance[i] = 0.2126 * rgb[3 * i] + 0.7152 * rgb[3 * i + 1] + 0.0722 * rgb[3 * i + 2];
    size_t isolated = 0;
    std::vector<double> around;
    for (int y = 0; y < int(height); ++y)
        for (int x = 0; x < int(width); ++x) {
            around.clear();
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int u = x + dx, v = y + dy;
                    if (u >= 0 && v >= 0 && u < int(width) && v < int(height))
                        around.push_back(luminance[size_t(v) * width + size_t(u)]);
                }
            std::nth_element(around.begin(), around.begin() + long(around.size() / 2), around.end());
            if (luminance[size_t(y) * width + size_t(x)] - around[around.size() / 2] > 48.0) ++isolated;
        }
    std::printf("isolated %zu of %zu\n", isolated, luminance.size());
    if (argc == 3) {
        std::vector<uint8_t> other;
        unsigned w = 0, h = 0;
        if (!readRgb(argv[2], &other, &w, &h) || w != width || h != height) {
            std::printf("second picture unreadable or of another size\n");
            return 2;
        }
        double total = 0;
        int most = 0;
        for (size_t i = 0; i < rgb.size(); ++i) {
            const int d = std::abs(int(rgb[i]) - int(other[i]));
            total += d;
            most = std::max(most, d);
        }
        std::printf("mean difference %.4f max %d\n", total / double(rgb.size()), most);
    }
    return 0;
}
