// Compares the red, green and blue samples of two 8-bit PNGs (alpha is left out: not every tool
// writes it). Prints "max <d> differing <n> of <total>" and exits 0, or exits 2 when a file
// cannot be read or the sizes differ.
//
//   compare_png <a.png> <b.png>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The stored samples as they are: no gamma or colour chunk is applied (tools differ in which
// they write, and the comparison is of the numbers).
bool readRgb(const char* path, std::vector<uint8_t>* out, unsigned* width, unsigned* height) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    if (info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_read_png(png, info, PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_PACKING,
                     nullptr);
        *width = png_get_image_width(png, info);
        *height = png_get_image_height(png, info);
        const int channels = png_get_channels(png, info);
        png_bytepp rows = png_get_rows(png, info);
        out->assign(size_t(*width) * *height * 3, 0);
        for (unsigned y = 0; y < *height; ++y)
            for (unsigned x = 0; x < *width; ++x)
                for (int c = 0; c < 3; ++c)
                    (*out)[(size_t(y) * *width + x) * 3 + c] = rows[y][x * channels + (channels < 3 ? 0 : c)];
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return ok;
}

}  // namespace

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
