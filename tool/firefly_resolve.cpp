#include "tool/firefly_resolve.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "tool/bands.h"

namespace tvx::tool {

namespace {

// ---- The cap ------------------------------------------------------------------------------------

// The regularised incomplete beta function's continued fraction (Lentz's method).
double betaFraction(double a, double b, double x) {
    const double tiny = 1e-300;
    double c = 1.0, d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m < 500; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + aa * d, c = 1.0 + aa / c;
        d = std::fabs(d) < tiny ? 1.0 / tiny : 1.0 / d;
        c = std::fabs(c) < tiny ? tiny : c;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + aa * d, c = 1.0 + aa / c;
        d = std::fabs(d) < tiny ? 1.0 / tiny : 1.0 / d;
        c = std::fabs(c) < tiny ? tiny : c;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-14) break;
    }
    return h;
}

double incompleteBeta(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double front =
        std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    if (x < (a + 1.0) / (a + b + 2.0)) return front * betaFraction(a, b, x) / a;
    return 1.0 - front * betaFraction(b, a, 1.0 - x) / b;
}

// P(T > t) for Student's t with nu degrees of freedom, t > 0.
double tTail(double t, double nu) {
    return 0.5 * incompleteBeta(nu / 2.0, 0.5, nu / (nu + t * t));
}

// ---- Luminance, in double, of colours in the picture's channel order ----------------------------

double luminance(const double* c, int red) {
    return 0.2126 * c[red] + 0.7152 * c[1] + 0.0722 * c[2 - red];
}
double luminance(const float* c, int red) {
    return 0.2126 * double(c[red]) + 0.7152 * double(c[1]) + 0.0722 * double(c[2 - red]);
}

// A pixel whose light was capped: where, and its excess (red, green, blue in the picture's order,
// in units of the average); once its radius is known, the excess over the guide's sum within it.
struct Source {
    int32_t x, y;
    int32_t level;  // index of its radius in FireflyRule::radii
    float light[3];
};

// The tent of radius r: weight r + 1 - |d| at distance d; its weights add up to (r + 1)^2.
inline double tent(int r, int d) {
    return double(r + 1 - std::abs(d));
}

}  // namespace

double capDeviations(double k, int others) {
    const double tail = 0.5 * std::erfc(k / std::sqrt(2.0));
    const double nu = others - 1;
    double lo = 0.0, hi = 1e9;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (tTail(mid, nu) > tail ? lo : hi) = mid;
    }
    return lo * std::sqrt(1.0 + 1.0 / others);
}

Capped capPixel(const FireflyRule& rule, const PixelSamples& samples, const double* average, int red,
                double deviations) {
    Capped capped;
    const int others = samples.count - std::min(samples.count, 2);
    if (others < std::max(rule.minOthers, 2)) return capped;
    const double n = others;
    const double mean = double(samples.shift) + double(samples.s1) / n;
    const double variance =
        std::max(0.0, (double(samples.s2) - double(samples.s1) * double(samples.s1) / n) / (n - 1.0));
    const double cap = mean + deviations * std::sqrt(variance);
    // The light above the cap leaves in the colour of the pixel's average; a pixel without light
    // to give it a colour keeps its samples.
    const double lit = luminance(average, red);
    if (!(lit > 0.0)) return capped;
    double above = 0.0;
    for (int j = 0; j < 2; ++j) {
        const double l = samples.top[j];
        if (!(l > cap) || !(l > 0.0)) break;
        above += (l - cap) * samples.topWeight[j];
        ++capped.samples;
    }
    if (capped.samples == 0) return capped;
    for (int c = 0; c < 3; ++c) capped.excess[c] = above / samples.weight * average[c] / lit;
    return capped;
}

bool FireflyResolve::size(int32_t width, int32_t height) {
    size_t pixels = 0;
    if (!imageBytes(width, height, 1, &pixels)) return false;
    MallocPtr<float> guide(static_cast<float*>(std::calloc(pixels, sizeof(float))));
    MallocPtr<float> rows(guide ? static_cast<float*>(std::calloc(pixels, 3 * sizeof(float))) : nullptr);
    if (!rows) return false;
    guide_ = std::move(guide);
    rows_ = std::move(rows);
    return true;
}

uint64_t FireflyResolve::run(const SampleRows& samples, const FireflyPicture& picture) {
    const int32_t width = picture.width, height = picture.height;
    const size_t w = size_t(width), h = size_t(height);
    const int red = picture.red;
    const double scale = picture.scale;
    float* const pixels = picture.pixels;

    // ---- Each pixel capped; the sources of excess in row order ----
    std::vector<double> rowLuminance(h, 0.0);  // of the capped picture
    std::vector<std::pair<size_t, std::vector<Source>>> bands;
    std::mutex bandsMutex;
    std::atomic<uint64_t> capped{0};
    inBands(h, w, threads_, [&](size_t begin, size_t end) {
        std::vector<PixelSamples> row(w);
        std::vector<double> caps;  // by count of others, filled as they come
        std::vector<Source> found;
        uint64_t bandCapped = 0;
        for (size_t y = begin; y < end; ++y) {
            samples.row(int32_t(y), row.data());
            double lit = 0.0;
            for (size_t x = 0; x < w; ++x) {
                float* p = pixels + 4 * (y * w + x);
                double average[3];
                for (int c = 0; c < 3; ++c) average[c] = double(p[c]) / scale;
                const int others = row[x].count - std::min(row[x].count, 2);
                Capped cut;
                if (others >= std::max(rule_.minOthers, 2)) {
                    if (caps.size() <= size_t(others)) caps.resize(size_t(others) + 1, 0.0);
                    if (caps[size_t(others)] == 0.0) caps[size_t(others)] = capDeviations(rule_.k, others);
                    cut = capPixel(rule_, row[x], average, red, caps[size_t(others)]);
                }
                if (cut.samples > 0) {
                    bandCapped += uint64_t(cut.samples);
                    Source s{int32_t(x), int32_t(y), 0, {}};
                    for (int c = 0; c < 3; ++c) {
                        s.light[c] = float(cut.excess[c]);
                        p[c] = float(double(p[c]) - cut.excess[c] * scale);
                        average[c] -= cut.excess[c];
                    }
                    found.push_back(s);
                }
                lit += luminance(average, red);
            }
            rowLuminance[y] = lit;
        }
        capped += bandCapped;
        std::lock_guard<std::mutex> lock(bandsMutex);
        bands.emplace_back(begin, std::move(found));
    });
    std::sort(bands.begin(), bands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Source> sources;
    for (auto& band : bands) sources.insert(sources.end(), band.second.begin(), band.second.end());
    bands.clear();
    if (sources.empty()) return capped;

    // Where each row's sources begin.
    std::vector<size_t> rowStart(h + 1, 0);
    for (const Source& s : sources) ++rowStart[size_t(s.y) + 1];
    for (size_t y = 0; y < h; ++y) rowStart[y + 1] += rowStart[y];

    // ---- The radius of each source: the first whose box holds enough excess ----
    const int levels = int(sizeof rule_.radii / sizeof rule_.radii[0]);
    // The excess the sources in a box (clipped to the picture) hold, in a fixed order: row by row,
    // left to right.
    auto boxExcess = [&](int32_t x, int32_t y, int r) {
        double total = 0.0;
        const int32_t y0 = std::max(0, y - r), y1 = std::min(height - 1, y + r);
        for (int32_t v = y0; v <= y1; ++v) {
            const Source* first = sources.data() + rowStart[size_t(v)];
            const Source* last = sources.data() + rowStart[size_t(v) + 1];
            const Source* s =
                std::lower_bound(first, last, x - r, [](const Source& a, int32_t at) { return a.x < at; });
            for (; s != last && s->x <= x + r; ++s) total += luminance(s->light, red);
        }
        return total;
    };
    inBands(sources.size(), 64, threads_, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            Source& s = sources[i];
            const double own = luminance(s.light, red);
            int level = levels - 1;
            for (int l = 0; l + 1 < levels; ++l) {
                const double gather =
                    l == 0 && rule_.clusterGather > 0.0 ? rule_.clusterGather : rule_.gather;
                if (boxExcess(s.x, s.y, rule_.radii[l]) >= gather * own) {
                    level = l;
                    break;
                }
            }
            if (level == 0 && rule_.clusterRadius > rule_.radii[0])
                while (level + 1 < levels && rule_.radii[level] < rule_.clusterRadius) ++level;
            s.level = level;
        }
    });

    // ---- The guide: the average's luminance before capping, box-filtered, and a floor ----
    double total = 0.0;
    for (double l : rowLuminance) total += l;
    const double floor = rule_.guideFloor * std::max(0.0, total / double(w * h));
    float* const guide = guide_.get();
    float* const along = rows_.get();  // the guide along rows, until the excess needs it
    const int g = rule_.guideRadius;
    inBands(h, w, threads_, [&](size_t begin, size_t end) {
        for (size_t y = begin; y < end; ++y) {
            float* raw = guide + y * w;
            const Source* s = sources.data() + rowStart[y];
            const Source* last = sources.data() + rowStart[y + 1];
            for (size_t x = 0; x < w; ++x) {
                double v = std::max(0.0, luminance(pixels + 4 * (y * w + x), red) / scale);
                if (s != last && size_t(s->x) == x) v += std::max(0.0, luminance((s++)->light, red));
                raw[x] = float(v + floor);
            }
            for (int32_t x = 0; x < width; ++x) {
                double sum = 0.0;
                for (int32_t u = std::max(0, x - g); u <= std::min(width - 1, x + g); ++u) sum += raw[u];
                along[y * w + size_t(x)] = float(sum / double(2 * g + 1));
            }
        }
    });
    inBands(h, w, threads_, [&](size_t begin, size_t end) {
        for (size_t y = begin; y < end; ++y) {
            const size_t v0 = size_t(std::max<int64_t>(0, int64_t(y) - g));
            const size_t v1 = std::min(h - 1, y + size_t(g));
            for (size_t x = 0; x < w; ++x) {
                double sum = 0.0;
                for (size_t v = v0; v <= v1; ++v) sum += along[v * w + x];
                guide[y * w + x] = float(sum / double(2 * g + 1));
            }
        }
    });

    // ---- Each radius in turn: the excess spread by the tent and the guide ----
    // A pixel j receives G(j) sum_i K(i, j) E(i) / Z(i), K the tent's weights over (r + 1)^4 and
    // Z(i) = sum_j K(i, j) G(j) within the picture, so that each source gives all its excess. The
    // tent is separable: first along each row that has sources (rows_), then down the columns,
    // each pixel gathering in a fixed order.
    float* const spread = rows_.get();
    for (int level = 0; level < levels; ++level) {
        const int r = rule_.radii[level];
        const double norm = 1.0 / double((r + 1) * (r + 1));
        std::vector<size_t> chosen;
        for (size_t i = 0; i < sources.size(); ++i)
            if (sources[i].level == level) chosen.push_back(i);
        if (chosen.empty()) continue;
        // Z of each source, and its light over Z.
        inBands(chosen.size(), size_t(2 * r + 1) * size_t(2 * r + 1), threads_,
                [&](size_t begin, size_t end) {
                    for (size_t k = begin; k < end; ++k) {
                        Source& s = sources[chosen[k]];
                        double z = 0.0;
                        for (int32_t v = std::max(0, s.y - r); v <= std::min(height - 1, s.y + r); ++v) {
                            double across = 0.0;
                            const float* row = guide + size_t(v) * w;
                            for (int32_t u = std::max(0, s.x - r); u <= std::min(width - 1, s.x + r); ++u)
                                across += tent(r, u - s.x) * double(row[u]);
                            z += tent(r, v - s.y) * across;
                        }
                        z *= norm * norm;
                        for (int c = 0; c < 3; ++c)
                            s.light[c] = z > 0.0 ? float(double(s.light[c]) / z) : 0.0f;
                    }
                });
        // The rows that have sources of this radius, each with its spans [x0, x1] of pixels within
        // r of one of them.
        struct Span {
            int32_t x0, x1;
        };
        std::vector<int32_t> lines;
        std::vector<size_t> lineSources{0}, lineSpans{0};
        std::vector<Span> spans;
        for (size_t k = 0; k < chosen.size();) {
            const int32_t y = sources[chosen[k]].y;
            lines.push_back(y);
            for (; k < chosen.size() && sources[chosen[k]].y == y; ++k) {
                const Source& s = sources[chosen[k]];
                const int32_t x0 = std::max(0, s.x - r), x1 = std::min(width - 1, s.x + r);
                if (spans.size() > lineSpans.back() && spans.back().x1 + 1 >= x0)
                    spans.back().x1 = x1;
                else
                    spans.push_back({x0, x1});
            }
            lineSources.push_back(k);
            lineSpans.push_back(spans.size());
        }
        // Along the rows.
        inBands(lines.size(), w, threads_, [&](size_t begin, size_t end) {
            for (size_t line = begin; line < end; ++line) {
                float* out = spread + 3 * size_t(lines[line]) * w;
                size_t first = lineSources[line];
                for (size_t sp = lineSpans[line]; sp < lineSpans[line + 1]; ++sp)
                    for (int32_t x = spans[sp].x0; x <= spans[sp].x1; ++x) {
                        while (first < lineSources[line + 1] && sources[chosen[first]].x < x - r) ++first;
                        double sum[3] = {0.0, 0.0, 0.0};
                        for (size_t k = first; k < lineSources[line + 1] && sources[chosen[k]].x <= x + r;
                             ++k) {
                            const Source& s = sources[chosen[k]];
                            const double weight = tent(r, s.x - x);
                            for (int c = 0; c < 3; ++c) sum[c] += weight * double(s.light[c]);
                        }
                        for (int c = 0; c < 3; ++c) out[3 * size_t(x) + size_t(c)] = float(sum[c] * norm);
                    }
            }
        });
        // Down the columns, into the picture: each row gathers the rows within r that have sources,
        // top to bottom.
        inBands(h, w, threads_, [&](size_t begin, size_t end) {
            std::vector<double> received(3 * w, 0.0);
            std::vector<Span> touched;
            for (size_t y = begin; y < end; ++y) {
                const auto from = std::lower_bound(lines.begin(), lines.end(), int32_t(y) - r);
                touched.clear();
                for (auto line = from; line != lines.end() && *line <= int32_t(y) + r; ++line) {
                    const size_t at = size_t(line - lines.begin());
                    const double weight = tent(r, *line - int32_t(y)) * norm;
                    const float* in = spread + 3 * size_t(*line) * w;
                    for (size_t sp = lineSpans[at]; sp < lineSpans[at + 1]; ++sp) {
                        touched.push_back(spans[sp]);
                        for (size_t i = 3 * size_t(spans[sp].x0); i < 3 * size_t(spans[sp].x1 + 1); ++i)
                            received[i] += weight * double(in[i]);
                    }
                }
                if (touched.empty()) continue;
                std::sort(touched.begin(), touched.end(),
                          [](const Span& a, const Span& b) { return a.x0 < b.x0; });
                int32_t done = -1;  // pixels up to here are written
                for (const Span& span : touched) {
                    for (int32_t x = std::max(span.x0, done + 1); x <= span.x1; ++x) {
                        double* in = received.data() + 3 * size_t(x);
                        float* p = pixels + 4 * (y * w + size_t(x));
                        const double share = double(guide[y * w + size_t(x)]) * scale;
                        for (int c = 0; c < 3; ++c) {
                            if (in[c] != 0.0) p[c] = float(double(p[c]) + share * in[c]);
                            in[c] = 0.0;
                        }
                    }
                    done = std::max(done, span.x1);
                }
            }
        });
    }
    return capped;
}

}  // namespace tvx::tool
