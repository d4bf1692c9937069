// The stored 8-bit red, green and blue samples of a PNG through libpng, for the benchmark's
// checkers (independent of tarvolux's own reader).
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

// No gamma or colour chunk is applied (tools differ in which they write, and the comparison is of
// the numbers); 16-bit samples keep their high byte.
inline bool readRgb(const char* path, std::vector<uint8_t>* out, unsigned* width, unsigned* height) {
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
