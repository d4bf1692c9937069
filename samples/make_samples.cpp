// Makes the sample renders: six passes of one small scene, each with its own noise, written as
// run-length encoded Radiance files. Averaging them cleans the noise.
//
//   make_samples <dir>           writes <dir>/pass_01.hdr .. pass_06.hdr
//   make_samples --check <dir>   exits 1 unless the files in <dir> are what it would write
//
// Only +, -, *, / and sqrt are used, which IEEE arithmetic rounds the same everywhere, and the
// noise comes from a fixed seed, so every machine makes the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/rgbe_encode.h"

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kPasses = 6;
constexpr int kHorizon = 72;

struct Rgb {
    double r, g, b;
};
Rgb operator*(Rgb c, double k) {
    return {c.r * k, c.g * k, c.b * k};
}
Rgb operator+(Rgb a, Rgb b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
Rgb mix(Rgb a, Rgb b, double t) {
    return a * (1.0 - t) + b * t;
}

// splitmix64: small, fast and the same on every platform.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    double uniform() {  // [0, 1) in steps of 2^-24
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        return double(z >> 40) / double(1 << 24);
    }

private:
    uint64_t state_;
};

// What a pixel shows: its noiseless radiance, and whether a renderer would sample it noisily
// (lit surfaces are; the sky, the sun and the lamp, seen directly, are not).
struct Sample {
    Rgb radiance;
    bool noisy;
};

const Rgb kSun = {40.0, 36.0, 28.0};
const double kSunX = 124, kSunY = 24, kSunRadius = 6;
// Towards the sun, for the shading of the sphere (unit length).
const double kLightX = 0.62, kLightY = -0.52, kLightZ = 0.587;

double squared(double v) {
    return v * v;
}

Sample sky(int x, int y) {
    const double t = double(y) / kHorizon;
    Rgb c = mix({0.10, 0.22, 0.65}, {0.75, 0.82, 0.95}, t);
    const double d = std::sqrt(squared(x - kSunX) + squared(y - kSunY));
    if (d <= kSunRadius) return {kSun, false};
    if (d < 30) c = c + Rgb{0.9, 0.7, 0.4} * (2.0 * squared(1.0 - d / 30));
    return {c, false};
}

Sample ground(int x, int y) {
    // A checkered floor in perspective.
    const double depth = 40.0 / (y - kHorizon + 4);
    const double u = (x - 80) * depth / 40.0, v = depth;
    const bool dark = (int(std::floor(u * 2)) + int(std::floor(v * 2))) % 2 != 0;
    Rgb c = Rgb{0.42, 0.36, 0.26} * (dark ? 0.45 : 1.0);
    // Shadows of the sphere and the box, thrown to the left of the sun.
    if (squared((x - 38) / 22.0) + squared((y - 97) / 5.0) <= 1.0) c = c * 0.3;
    if (x >= 80 && x < 97 && y >= 86 && y < 93) c = c * 0.3;
    return {c, true};
}

bool sphere(int x, int y, Sample* out) {
    const double cx = 58, cy = 80, r = 18;
    const double nx = (x - cx) / r, ny = (y - cy) / r;
    const double n2 = nx * nx + ny * ny;
    if (n2 > 1.0) return false;
    const double nz = std::sqrt(1.0 - n2);
    const double diffuse = std::fmax(0.0, nx * kLightX + ny * kLightY + nz * kLightZ);
    // Half vector between the light and the viewer (0, 0, 1), for a highlight above 1.0.
    const double hx = kLightX, hy = kLightY, hz = kLightZ + 1.0;
    const double hl = std::sqrt(hx * hx + hy * hy + hz * hz);
    double s = std::fmax(0.0, (nx * hx + ny * hy + nz * hz) / hl);
    for (int i = 0; i < 6; ++i) s *= s;  // s^64
    const Rgb albedo = {0.80, 0.12, 0.08};
    *out = {albedo * (0.15 + 2.2 * diffuse) + Rgb{1, 1, 1} * (12.0 * s), true};
    return true;
}

bool box(int x, int y, Sample* out) {
    const Rgb albedo = {0.15, 0.25, 0.70};
    if (x >= 96 && x < 128 && y >= 60 && y < 93) {  // front face
        *out = {albedo * 0.9, true};
        return true;
    }
    if (y >= 54 && y < 60 && x >= 96 + (60 - y) && x < 128 + (60 - y)) {  // top face, lit
        *out = {albedo * 2.4, true};
        return true;
    }
    if (x >= 128 && x < 134 && y >= 60 - (x - 128) && y < 93 - (x - 128)) {  // right face, facing the sun
        *out = {albedo * 1.8, true};
        return true;
    }
    return false;
}

bool lamp(int x, int y, Sample* out) {
    if (x >= 14 && x < 26 && y >= 34 && y < 41) {
        *out = {{12.0, 11.0, 9.0}, false};
        return true;
    }
    if (x >= 18 && x < 22 && y >= 41 && y < 90) {
        *out = {{0.06, 0.06, 0.07}, true};
        return true;
    }
    return false;
}

Sample scene(int x, int y) {
    Sample s;
    if (lamp(x, y, &s) || sphere(x, y, &s) || box(x, y, &s)) return s;
    return y < kHorizon ? sky(x, y) : ground(x, y);
}

std::vector<uint8_t> renderPass(int pass) {
    Random random(0x7a7e0000ull + uint64_t(pass));
    std::vector<float> rgb;
    rgb.reserve(size_t(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Sample s = scene(x, y);
            Rgb c = s.radiance;
            if (s.noisy) {
                // Each channel an estimate with mean 1 and spread like a few Monte Carlo samples.
                c.r *= random.uniform() + random.uniform();
                c.g *= random.uniform() + random.uniform();
                c.b *= random.uniform() + random.uniform();
            }
            rgb.insert(rgb.end(), {float(c.r), float(c.g), float(c.b)});
        }
    }
    testsupport::HdrHeader header;
    header.lines = {"SOFTWARE=tarvolux samples/make_samples pass " + std::to_string(pass)};
    return testsupport::encodeHdrRle(rgb.data(), kWidth, kHeight, 3, header);
}

std::string passName(int pass) {
    char name[32];
    std::snprintf(name, sizeof name, "pass_%02d.hdr", pass);
    return name;
}

bool readFile(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: make_samples <dir> | make_samples --check <dir>\n");
        return 2;
    }
    const std::string dir = argv[argc - 1];
    int status = 0;
    for (int pass = 1; pass <= kPasses; ++pass) {
        const std::string path = dir + "/" + passName(pass);
        const std::vector<uint8_t> bytes = renderPass(pass);
        if (check) {
            std::vector<uint8_t> existing;
            if (!readFile(path, &existing) || existing != bytes) {
                std::fprintf(stderr, "%s differs from what make_samples writes\n", path.c_str());
                status = 1;
            }
        } else if (!writeFile(path, bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            status = 1;
        } else {
            std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
        }
    }
    return status;
}
