// Makes benchmark inputs: noisy passes of one rendered scene, as a Monte Carlo renderer writes
// them, at any size and count.
//
//   make_workload <hdr|png|jpg> <count> <width> <height> <dir>
//
// hdr: run-length encoded Radiance files with values well above 1.0 (a sun, a lamp, a
// highlight). png: 8-bit RGB files at libpng's default compression. jpg: quality 90. The 8-bit
// files hold the same passes, clamped and gamma-encoded as a renderer's preview would be.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/jpeg_fixtures.h"
#include "support/png_fixtures.h"
#include "support/rgbe_encode.h"

namespace {

// Linear light in doubles, with no upper limit at 1.0; renderPass narrows it to float.
struct Rgb {
    double r, g, b;
};
Rgb operator*(Rgb c, double k) {
    return {c.r * k, c.g * k, c.b * k};
}
Rgb operator+(Rgb a, Rgb b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}

// splitmix64: small, fast and the same everywhere.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // Takes the top 24 bits of the mixed state over 2^24, so the result lies in [0, 1) and is
    // exact in a double.
    double uniform() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        return double(z >> 40) / double(1 << 24);
    }

private:
    uint64_t state_;
};

double sq(double v) {
    return v * v;
}

// The scene in coordinates u, v of 0..1 across and down. Returns whether the point is a lit
// surface (noisy) or a light or the sky seen directly (exact).
bool scene(double u, double v, Rgb* out) {
    // The first shape that matches wins. The lamp lies inside the sky, and the sphere and box
    // cross the horizon, so all three must be tested before sky and floor.
    const double horizon = 0.6;
    // Lamp.
    if (u >= 0.09 && u < 0.16 && v >= 0.28 && v < 0.34) {
        *out = {12.0, 11.0, 9.0};
        return false;
    }
    // Sphere with a highlight above 1.0.
    const double nx = (u - 0.36) / 0.11, ny = (v - 0.67) / 0.15;
    if (nx * nx + ny * ny <= 1.0) {
        const double nz = std::sqrt(1.0 - nx * nx - ny * ny);
        // Direction to the light, close to unit length. ly is negative because v grows downwards,
        // so the light comes from above.
        const double lx = 0.62, ly = -0.52, lz = 0.587;
        const double diffuse = std::fmax(0.0, nx * lx + ny * ly + nz * lz);
        // Length of the half vector between the light and a viewer at (0, 0, 1); dividing by it
        // makes s below a cosine.
        const double hl = std::sqrt(lx * lx + ly * ly + sq(lz + 1.0));
        double s = std::fmax(0.0, (nx * lx + ny * ly + nz * (lz + 1.0)) / hl);
        // Six squarings give s to the 64th power, so 0.99 falls to about 0.53 and the highlight
        // stays small.
        for (int i = 0; i < 6; ++i) s *= s;
        *out = Rgb{0.80, 0.12, 0.08} * (0.15 + 2.2 * diffuse) + Rgb{1, 1, 1} * (12.0 * s);
        return true;
    }
    // Box.
    if (u >= 0.6 && u < 0.8 && v >= 0.5 && v < 0.78) {
        *out = Rgb{0.15, 0.25, 0.70} * (u > 0.76 ? 1.8 : 0.9);
        return true;
    }
    if (v < horizon) {
        const double t = v / horizon;
        Rgb c = Rgb{0.10, 0.22, 0.65} * (1.0 - t) + Rgb{0.75, 0.82, 0.95} * t;
        const double d = std::sqrt(sq((u - 0.78) * 1.6) + sq(v - 0.2));
        if (d <= 0.05) {
            *out = {40.0, 36.0, 28.0};
            return false;
        }
        // The glow reaches zero at d = 0.25, so it has no visible rim; beside the sun, at d =
        // 0.05, the factor is 2 * 0.8^2 = 1.28.
        if (d < 0.25) c = c + Rgb{0.9, 0.7, 0.4} * (2.0 * sq(1.0 - d / 0.25));
        *out = c;
        return false;
    }
    // The 0.03 keeps the divisor above zero at the horizon, where depth peaks at about 13.3.
    const double depth = 0.4 / (v - horizon + 0.03);
    const double fu = (u - 0.5) * depth, fv = depth;
    // Left of centre fu is negative. floor keeps the tiles there equally wide, and != 0 also
    // accepts a remainder of -1.
    const bool dark = (int(std::floor(fu * 4)) + int(std::floor(fv * 4))) % 2 != 0;
    *out = Rgb{0.42, 0.36, 0.26} * (dark ? 0.45 : 1.0);
    return true;
}

// The pass number is the seed, so passes of one size differ just in their noise and a rerun
// repeats them.
std::vector<float> renderPass(int width, int height, int pass) {
    Random random(0x7a7e0000ull + uint64_t(pass));
    std::vector<float> rgb(size_t(width) * height * 3);
    float* o = rgb.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, o += 3) {
            Rgb c;
            if (scene((x + 0.5) / width, (y + 0.5) / height, &c)) {
                // Two uniforms add up to 0..2 with a mean of about 1, so averaging many passes
                // approaches the clean scene. Separate draws per channel make the noise coloured.
                c.r *= random.uniform() + random.uniform();
                c.g *= random.uniform() + random.uniform();
                c.b *= random.uniform() + random.uniform();
            }
            o[0] = float(c.r);
            o[1] = float(c.g);
            o[2] = float(c.b);
        }
    }
    return rgb;
}

std::vector<uint8_t> toBytes(const std::vector<float>& rgb) {
    std::vector<uint8_t> out(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
        // Clamping comes first: pow of a negative base would give NaN, and a value above 1.0 would
        // not fit a byte. 0.5 becomes 186, 12.0 becomes 255.
        const double v = std::pow(std::fmin(1.0, std::fmax(0.0, double(rgb[i]))), 1.0 / 2.2);
        out[i] = uint8_t(v * 255.0 + 0.5);
    }
    return out;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so the file is closed even after a short write; its own result catches
    // data that failed to flush.
    return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: make_workload <hdr|png|jpg> <count> <width> <height> <dir>\n");
        return 2;
    }
    const std::string kind = argv[1];
    // atoi gives 0 for text that is not a number, which the check for values below 1 then rejects.
    const int count = std::atoi(argv[2]), width = std::atoi(argv[3]), height = std::atoi(argv[4]);
    const std::string dir = argv[5];
    if ((kind != "hdr" && kind != "png" && kind != "jpg") || count < 1 || width < 1 || height < 1) {
        std::fprintf(stderr, "make_workload: bad arguments\n");
        return 2;
    }
    for (int pass = 1; pass <= count; ++pass) {
        const std::vector<float> rgb = renderPass(width, height, pass);
        std::vector<uint8_t> bytes;
        if (kind == "hdr") {
            bytes = testsupport::encodeHdrRle(rgb.data(), width, height, 3);
        } else if (kind == "png") {
            testsupport::PngImage image;
            image.layout.width = uint32_t(width);
            image.layout.height = uint32_t(height);
            image.layout.colorType = testsupport::kPngRgb;
            image.layout.bitDepth = 8;
            const std::vector<uint8_t> samples = toBytes(rgb);
            image.samples.assign(samples.begin(), samples.end());
            bytes = testsupport::encodePng(image);
        } else {
            testsupport::JpegSettings settings;
            settings.width = width;
            settings.height = height;
            settings.quality = 90;
            bytes = testsupport::makeJpeg(settings, toBytes(rgb));
        }
        char name[64];
        // The name brings its own slash, so dir needs none at its end. Numbers above 999 simply
        // get wider.
        std::snprintf(name, sizeof name, "/pass_%03d.%s", pass, kind.c_str());
        // An empty result counts as a failed encode. The run stops at the first failure and leaves
        // earlier passes on disk; dir must already exist, as fopen creates no directories.
        if (bytes.empty() || !writeFile(dir + name, bytes)) {
            std::fprintf(stderr, "make_workload: cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
    }
    return 0;
}
