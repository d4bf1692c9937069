// Weighs rules for -reject on render passes against a truth, and on inputs where a rule should
// change nothing: the plain mean, the tool's own -reject=on (its output, read back) and candidate
// rules, each run here as the tool would run it: the inputs added one at a time into a state of a
// few floats a pixel, then one resolve step over the whole picture.
//
//   firefly_rules scene <passes dir> <truth> <sets> <per set> <box x0,y0,x1,y1> <tool dir|-> [rule...]
//       The passes (sorted by name) are cut into <sets> sets of <per set>; set s's truth is the
//       mean of the other sets' passes and <truth> (a long render), each weighted by its samples:
//       <per set> passes of --pass-samples (4) against --truth-samples (2048). <tool dir> holds
//       the tool's output for each set as set_<s>.exr. Prints, averaged over the sets:
//         energy   mean linear luminance / the truth's
//         caustic  the same inside the box (a patch of real caustic light; x1, y1 excluded)
//         local    sum |B(v) - B(truth)| / sum |B(truth)|, B the means of whole 8 x 8 blocks, over
//                  linear red, green and blue
//         rel. L1  sum |v - truth| / sum |truth| over linear red, green and blue
//         isolated pixels of the 8-bit picture (floor(255 clip(v, 0, 1)^(1/2.2)) a channel) whose
//                  Rec. 709 luminance is more than 48 above the median of its 5 x 5 neighbourhood
//   firefly_rules steady <passes dir> <tool file|-> [rule...]
//       The 8-bit pictures of each rule against the plain mean's: the mean difference over the
//       red, green and blue samples, and the share of pixels with a channel more than one level
//       off. For renders without fireflies, and for noise.
//   firefly_rules cost <width> <height> <count> <runs>
//       The time the rule's step per sample takes against the plain sum's, in memory.
//   firefly_rules caps <K>
//       The cap in deviations for each count of other samples.
//   firefly_rules make-noise <dir> <count> <seed>
//       <count> pictures of 256 x 256 whose channels are independent Gaussian noise (mean 0.5,
//       deviation 0.1), as Radiance files noise_N.hdr.
//
// Environment: PASS_SAMPLES and TRUTH_SAMPLES weigh the passes and the long render in each truth
// (4, 2048); DUMP=<dir> writes each rule's picture of each set there (<rule>_<set>.hdr); BLOCKS
// and ISOLATED print the worst 8 x 8 blocks and the isolated pixels to standard error.
//
// A rule is name[:key=value,key=value...]; without keys, the rule proposed for -reject:
//   k        -reject's K (5)
//   kept     brightest samples a pixel keeps apart from the sums of the others (2)
//   minbulk  the fewest other samples a kept one is judged against (3)
//   small    t: a kept sample is capped at the others' mean plus c(K, m) of their standard
//            deviations, c the Student t quantile (m - 1 degrees of freedom) of the normal's tail
//            beyond K, times sqrt(1 + 1/m); none: c = K
//   colour   kept: the excess in the kept sample's colour; sum: in the colour of the pixel's sum
//   spread   where the excess above the cap goes: drop (left out), none (stays: the plain mean),
//            gauss (a normalised Gaussian of deviation sigma), adaptive (below)
//   adaptive: each pixel's excess spreads over a kernel (tent, or box) of the smallest radius of
//            `radii` (1/2/4/8/16/32/64, at most maxr 32) whose box holds at least `gather` (8)
//            times the pixel's own excess luminance (at radius 1: `near` (2) times, and a
//            pixel that meets it there spreads at radius `nearr` (4)), or at most `share` (0:
//            unused) of the plain mean's luminance; with guide=plain (or capped) in proportion
//            to the plain mean's (or the capped picture's) luminance there, box-filtered at
//            gradius 3, plus gfloor 0.05 of its mean; guide=none: the kernel alone
//            gatheron=hot: the gather counts, instead of the excess, the kept samples' light above
//            the others' mean (so that an uncapped neighbour of a capped one counts too)
//   The rule first proposed, before the held-out lens scene: first:guide=capped,near=0,nearr=1
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dispatch/load.h"
#include "formats/radiance.h"

namespace {

struct Image {
    int width = 0, height = 0;
    std::vector<float> rgb;  // three floats a pixel
};

bool load(const std::string& path, Image* out) {
    float* pixels = nullptr;
    ImageInfo info{};
    int reason = 0;
    if (loadFloatImage(path.c_str(), &pixels, &info, &reason) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    out->width = info.width;
    out->height = info.height;
    out->rgb.resize(size_t(info.width) * size_t(info.height) * 3);
    for (size_t i = 0; i < out->rgb.size() / 3; ++i)
        for (int c = 0; c < 3; ++c) out->rgb[3 * i + size_t(c)] = pixels[4 * i + size_t(c)];
    std::free(pixels);
    return true;
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".exr" || entry.path().extension() == ".hdr")
            names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline double luminance(const float* c) {
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}

// ---- The rule ----------------------------------------------------------------------------------

// The defaults are the rule proposed for -reject; a rule's text overrides them.
struct Rule {
    std::string name;
    double k = 5.0;
    int kept = 2;        // brightest samples a pixel keeps apart from the others' sums
    int minBulk = 3;     // the fewest other samples a kept one is judged against
    bool smallT = true;  // K read as the normal's tail, the cap as Student's t quantile of it
    std::string spread = "adaptive";
    double sigma = 2.0;  // gauss
    int events = 8;      // adaptive without share or gather: capped samples the box holds
    int maxRadius = 32;
    bool keptColour = false;   // the excess in the kept sample's colour, else in the sum's
    double share = 0.0;        // stop where the excess is at most this share of the box's luminance
    double gather = 8.0;       // stop where the box's excess is this many times the pixel's own
    double gatherNear = 2.0;   // the same at radius 1, where it differs (0: gather)
    int nearRadius = 4;        // the radius a pixel that meets it at radius 1 spreads over
    bool gatherHot = false;    // gather counts the kept samples' light above the others' mean
    bool guide = true;         // spread in proportion to a guide's luminance
    bool guidePlain = true;    // the guide: the plain mean (with the excess), else the capped picture
    double guideFloor = 0.05;  // of the capped picture's mean luminance, added to the guide
    int guideRadius = 3;       // the guide box-filtered at this radius
    bool tent = true;
    std::vector<int> radii = {1, 2, 4, 8, 16, 32, 64};
};

bool parseRule(const std::string& text, Rule* rule) {
    const size_t colon = text.find(':');
    rule->name = text.substr(0, colon);
    if (colon == std::string::npos) return true;
    std::string rest = text.substr(colon + 1);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "k")
            rule->k = std::atof(value.c_str());
        else if (key == "kept")
            rule->kept = std::atoi(value.c_str());
        else if (key == "minbulk")
            rule->minBulk = std::atoi(value.c_str());
        else if (key == "small")
            rule->smallT = value == "t";
        else if (key == "spread")
            rule->spread = value;
        else if (key == "sigma")
            rule->sigma = std::atof(value.c_str());
        else if (key == "events")
            rule->events = std::atoi(value.c_str());
        else if (key == "maxr")
            rule->maxRadius = std::atoi(value.c_str());
        else if (key == "colour")
            rule->keptColour = value == "kept";
        else if (key == "share")
            rule->share = std::atof(value.c_str());
        else if (key == "kernel")
            rule->tent = value == "tent";
        else if (key == "gather")
            rule->gather = std::atof(value.c_str());
        else if (key == "guide") {
            rule->guide = value == "capped" || value == "plain";
            rule->guidePlain = value == "plain";
        } else if (key == "near")
            rule->gatherNear = std::atof(value.c_str());
        else if (key == "nearr")
            rule->nearRadius = std::atoi(value.c_str());
        else if (key == "gatheron")
            rule->gatherHot = value == "hot";
        else if (key == "gfloor")
            rule->guideFloor = std::atof(value.c_str());
        else if (key == "gradius")
            rule->guideRadius = std::atoi(value.c_str());
        else if (key == "radii") {
            rule->radii.clear();
            for (size_t at = 0; at < value.size();) {
                rule->radii.push_back(std::atoi(value.c_str() + at));
                const size_t slash = value.find('/', at);
                at = slash == std::string::npos ? value.size() : slash + 1;
            }
        } else
            return false;
    }
    return rule->kept >= 1 && rule->kept <= 4;
}

// The regularised incomplete beta function, by its continued fraction (Lentz).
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

// The cap in deviations of the `others` samples it is judged against: K itself, or with `small`
// the t quantile of the normal's tail beyond K, scaled as a new sample's distance from the
// others' mean is (its spread is sd * sqrt(1 + 1 / others)).
double capDeviations(double k, int others, bool small) {
    if (!small) return k;
    const double tail = 0.5 * std::erfc(k / std::sqrt(2.0));
    const double nu = others - 1;
    double lo = 0.0, hi = 1e9;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (tTail(mid, nu) > tail ? lo : hi) = mid;
    }
    return lo * std::sqrt(1.0 + 1.0 / others);
}

// One pixel's state while the inputs come: what the tool's plain sum holds (the colour sum), and
// the kept brightest samples whole, with the luminance sum and sum of squares of the others about
// a shift (the first of them), all in float.
struct PixelState {
    float sum[3];
    float s1, s2, shift;
    int32_t count;    // samples in all
    float top[4][4];  // red, green, blue, luminance; brightest first
};

class RuleSum {
public:
    RuleSum(const Rule& rule, int width, int height)
        : rule_(rule), width_(width), height_(height), state_(size_t(width) * size_t(height)) {
        std::memset(static_cast<void*>(state_.data()), 0, state_.size() * sizeof(PixelState));
    }

    void add(const Image& image) {
        const int kept = rule_.kept;
        for (size_t i = 0; i < state_.size(); ++i) {
            PixelState& p = state_[i];
            const float* c = &image.rgb[3 * i];
            const float l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
            for (int k = 0; k < 3; ++k) p.sum[k] += c[k];
            float sample[4] = {c[0], c[1], c[2], l};
            const int filled = std::min(p.count, kept);
            if (filled < kept || l > p.top[kept - 1][3]) {
                // Into the sorted places; the least of them falls to the others once all are full.
                float out[4];
                std::memcpy(out, p.top[kept - 1], sizeof out);
                int j = filled < kept ? filled : kept - 1;
                for (; j > 0 && p.top[j - 1][3] < l; --j) std::memcpy(p.top[j], p.top[j - 1], sizeof out);
                std::memcpy(p.top[j], sample, sizeof sample);
                if (filled == kept) toOthers(p, out[3], p.count == kept);
            } else {
                toOthers(p, l, p.count == kept);
            }
            ++p.count;
        }
    }

    // The average with the excess of every capped sample spread as the rule says.
    Image resolve(uint64_t* capped) const {
        const size_t pixels = state_.size();
        Image out;
        out.width = width_, out.height = height_;
        out.rgb.assign(pixels * 3, 0.0f);
        std::vector<float> excess(pixels * 3, 0.0f);
        std::vector<int32_t> events(pixels, 0);
        std::vector<float> hot(pixels, 0.0f);  // the kept samples' light above the others' mean
        std::map<int, double> caps;
        *capped = 0;
        for (size_t i = 0; i < pixels; ++i) {
            const PixelState& p = state_[i];
            const int kept = std::min(p.count, rule_.kept), others = p.count - kept;
            double e[3] = {0, 0, 0};
            if (others >= std::max(rule_.minBulk, 2)) {
                if (!caps.count(others)) caps[others] = capDeviations(rule_.k, others, rule_.smallT);
                const double n = others;
                const double mean = p.shift + p.s1 / n;
                const double variance = std::max(0.0, (double(p.s2) - double(p.s1) * p.s1 / n) / (n - 1.0));
                const double cap = mean + caps[others] * std::sqrt(variance);
                for (int j = 0; j < kept; ++j) hot[i] += float(std::max(0.0, p.top[j][3] - mean) / p.count);
                const double sumLuminance = 0.2126 * p.sum[0] + 0.7152 * p.sum[1] + 0.0722 * p.sum[2];
                for (int j = 0; j < kept; ++j) {
                    const double l = p.top[j][3];
                    if (!(l > cap) || !(l > 0.0)) break;
                    // Without the kept colours, the excess takes the colour of the whole sum,
                    // which the excess dominates wherever it matters.
                    for (int k = 0; k < 3; ++k)
                        e[k] += rule_.keptColour ? (l - cap) / l * p.top[j][k]
                                                 : (l - cap) * p.sum[k] / sumLuminance;
                    ++events[i];
                }
            }
            *capped += uint64_t(events[i]);
            for (int k = 0; k < 3; ++k) {
                const double mean = double(p.sum[k]) / p.count;
                const double moved = e[k] / p.count;
                out.rgb[3 * i + size_t(k)] = float(mean - moved);
                excess[3 * i + size_t(k)] = float(moved);
            }
        }
        if (rule_.spread == "none") {
            for (size_t i = 0; i < out.rgb.size(); ++i) out.rgb[i] += excess[i];
        } else if (rule_.spread == "gauss") {
            spreadGauss(excess, &out);
        } else if (rule_.spread == "adaptive") {
            spreadAdaptive(excess, events, rule_.gatherHot ? hot : std::vector<float>(), &out);
        }
        return out;
    }

private:
    static void toOthers(PixelState& p, float l, bool first) {
        if (first) p.shift = l;
        const float d = l - p.shift;
        p.s1 += d;
        p.s2 += d * d;
    }

    void spreadGauss(const std::vector<float>& excess, Image* out) const {
        const int r = int(std::ceil(3.0 * rule_.sigma));
        std::vector<double> w(size_t(2 * r + 1));
        for (int d = -r; d <= r; ++d) w[size_t(d + r)] = std::exp(-0.5 * d * d / (rule_.sigma * rule_.sigma));
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                const float* e = &excess[3 * (size_t(y) * size_t(width_) + size_t(x))];
                if (e[0] == 0.0f && e[1] == 0.0f && e[2] == 0.0f) continue;
                double total = 0.0;
                for (int v = std::max(0, y - r); v <= std::min(height_ - 1, y + r); ++v)
                    for (int u = std::max(0, x - r); u <= std::min(width_ - 1, x + r); ++u)
                        total += w[size_t(v - y + r)] * w[size_t(u - x + r)];
                for (int v = std::max(0, y - r); v <= std::min(height_ - 1, y + r); ++v)
                    for (int u = std::max(0, x - r); u <= std::min(width_ - 1, x + r); ++u) {
                        const double f = w[size_t(v - y + r)] * w[size_t(u - x + r)] / total;
                        float* o = &out->rgb[3 * (size_t(v) * size_t(width_) + size_t(u))];
                        for (int k = 0; k < 3; ++k) o[k] += float(f * e[k]);
                    }
            }
    }

    // Each capped pixel's excess goes into the level of the smallest box radius (0, 1, 2, 4, ...)
    // in which it is at most `share` of the luminance of the plain mean over the box (with
    // events: in which the box holds that many capped samples), divided by the share of its box
    // inside the picture; each level is then box-filtered at its radius, rows then columns, a
    // gather that gives the same sums however the picture is cut into bands.
    void spreadAdaptive(const std::vector<float>& excess, const std::vector<int32_t>& events,
                        const std::vector<float>& hot, Image* out) const {
        const size_t w = size_t(width_), h = size_t(height_);
        std::vector<double> table((w + 1) * (h + 1), 0.0);  // summed-area table of what is measured
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const size_t i = y * w + x;
                double v = events[i];
                if (rule_.share > 0.0) {
                    float plain[3];
                    for (int k = 0; k < 3; ++k)
                        plain[k] = out->rgb[3 * i + size_t(k)] + excess[3 * i + size_t(k)];
                    v = luminance(plain);
                }
                table[(y + 1) * (w + 1) + x + 1] =
                    v + table[y * (w + 1) + x + 1] + table[(y + 1) * (w + 1) + x] - table[y * (w + 1) + x];
            }
        std::vector<double> excessTable((w + 1) * (h + 1), 0.0);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                excessTable[(y + 1) * (w + 1) + x + 1] =
                    (hot.empty() ? luminance(&excess[3 * (y * w + x)]) : double(hot[y * w + x])) +
                    excessTable[y * (w + 1) + x + 1] + excessTable[(y + 1) * (w + 1) + x] -
                    excessTable[y * (w + 1) + x];
        auto boxOf = [&](const std::vector<double>& t, int x, int y, int r) {
            const size_t x0 = size_t(std::max(0, x - r)), y0 = size_t(std::max(0, y - r));
            const size_t x1 = size_t(std::min(width_, x + r + 1)), y1 = size_t(std::min(height_, y + r + 1));
            return t[y1 * (w + 1) + x1] - t[y0 * (w + 1) + x1] - t[y1 * (w + 1) + x0] + t[y0 * (w + 1) + x0];
        };
        auto boxSum = [&](int x, int y, int r) { return boxOf(table, x, y, r); };
        auto enough = [&](int x, int y, int r) {
            if (rule_.share <= 0.0 && rule_.gather <= 0.0) return boxSum(x, y, r) >= rule_.events;
            const double own = luminance(&excess[3 * (size_t(y) * w + size_t(x))]);
            const double gather = r == 1 && rule_.gatherNear > 0.0 ? rule_.gatherNear : rule_.gather;
            if (gather > 0.0 && boxOf(excessTable, x, y, r) >= gather * own) return true;
            return rule_.share > 0.0 && own <= rule_.share * boxSum(x, y, r);
        };
        std::vector<int> radii;
        for (int r : rule_.radii)
            if (r <= rule_.maxRadius) radii.push_back(r);
        auto weight = [&](int r, int d) { return rule_.tent ? double(r + 1 - std::abs(d)) : 1.0; };
        auto within = [&](int r, int at, int size) {  // the kernel's weight inside the picture
            double in = 0.0, all = 0.0;
            for (int d = -r; d <= r; ++d) {
                all += weight(r, d);
                if (at + d >= 0 && at + d < size) in += weight(r, d);
            }
            return in / all;
        };
        std::vector<std::vector<float>> levels(radii.size());
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                const size_t i = size_t(y) * w + size_t(x);
                if (!events[i]) continue;
                size_t level = 0;
                while (level + 1 < radii.size() && !enough(x, y, radii[level])) ++level;
                // A cluster found at the first radius spreads at nearr, softening it.
                if (level == 0 && rule_.nearRadius > radii[0])
                    while (level + 1 < radii.size() && radii[level] < rule_.nearRadius) ++level;
                const int r = radii[level];
                const double inside = within(r, x, width_) * within(r, y, height_);
                if (levels[level].empty()) levels[level].assign(w * h * 3, 0.0f);
                for (int k = 0; k < 3; ++k)
                    levels[level][3 * i + size_t(k)] = float(excess[3 * i + size_t(k)] / inside);
            }
        // With a guide, the excess goes to the pixels of its kernel in proportion to the guide
        // there (the capped picture's luminance): out = G * (kernel * (E / (kernel * G))), which
        // keeps every pixel's excess whole.
        std::vector<float> guide;
        if (rule_.guide) {
            guide.resize(w * h);
            double mean = 0.0;
            for (size_t i = 0; i < w * h; ++i) mean += luminance(&out->rgb[3 * i]);
            mean /= double(w * h);
            for (size_t i = 0; i < w * h; ++i) {
                double v = std::max(0.0, luminance(&out->rgb[3 * i]));
                if (rule_.guidePlain) v += std::max(0.0, luminance(&excess[3 * i]));
                guide[i] = float(v + rule_.guideFloor * mean);
            }
            if (rule_.guideRadius > 0) guide = blur(guide, 1, rule_.guideRadius, false);
        }
        for (size_t level = 0; level < radii.size(); ++level) {
            if (levels[level].empty()) continue;
            const int r = radii[level];
            if (!rule_.guide) {
                const std::vector<float> spread = blur(levels[level], 3, r, rule_.tent);
                for (size_t i = 0; i < spread.size(); ++i) out->rgb[i] += spread[i];
                continue;
            }
            const std::vector<float> z = blur(guide, 1, r, rule_.tent);
            std::vector<float> a(w * h * 3, 0.0f);
            for (size_t i = 0; i < w * h; ++i) {
                if (!(levels[level][3 * i] != 0.0f || levels[level][3 * i + 1] != 0.0f ||
                      levels[level][3 * i + 2] != 0.0f))
                    continue;
                // The level holds E / inside; the guided form needs E / Z.
                const int x = int(i % w), y = int(i / w);
                const double inside = within(r, x, width_) * within(r, y, height_);
                for (int k = 0; k < 3; ++k)
                    a[3 * i + size_t(k)] = float(levels[level][3 * i + size_t(k)] * inside / z[i]);
            }
            const std::vector<float> spread = blur(a, 3, r, rule_.tent);
            for (size_t i = 0; i < w * h; ++i)
                for (int k = 0; k < 3; ++k)
                    out->rgb[3 * i + size_t(k)] += guide[i] * spread[3 * i + size_t(k)];
        }
    }

    // A separable box or tent of radius r over a picture of `channels` floats a pixel, each weight
    // divided by the kernel's total (so that the kernel's part outside the picture is lost).
    std::vector<float> blur(const std::vector<float>& in, int channels, int r, bool tent) const {
        const size_t w = size_t(width_), h = size_t(height_), c = size_t(channels);
        auto weight = [&](int d) { return tent ? double(r + 1 - std::abs(d)) : 1.0; };
        double total = 0.0;
        for (int d = -r; d <= r; ++d) total += weight(d);
        std::vector<float> rows(in.size(), 0.0f), out(in.size(), 0.0f);
        for (size_t y = 0; y < h; ++y)
            for (int x = 0; x < width_; ++x)
                for (size_t k = 0; k < c; ++k) {
                    double s = 0.0;
                    for (int u = std::max(0, x - r); u <= std::min(width_ - 1, x + r); ++u)
                        s += weight(u - x) * in[c * (y * w + size_t(u)) + k];
                    rows[c * (y * w + size_t(x)) + k] = float(s / total);
                }
        for (int y = 0; y < height_; ++y)
            for (size_t x = 0; x < w; ++x)
                for (size_t k = 0; k < c; ++k) {
                    double s = 0.0;
                    for (int v = std::max(0, y - r); v <= std::min(height_ - 1, y + r); ++v)
                        s += weight(v - y) * rows[c * (size_t(v) * w + x) + k];
                    out[c * (size_t(y) * w + x) + k] = float(s / total);
                }
        return out;
    }

    Rule rule_;
    int width_, height_;
    std::vector<PixelState> state_;
};

Image runRule(const Rule& rule, const std::vector<const Image*>& inputs, uint64_t* capped) {
    RuleSum sum(rule, inputs[0]->width, inputs[0]->height);
    for (const Image* image : inputs) sum.add(*image);
    return sum.resolve(capped);
}

Image plainMean(const std::vector<const Image*>& inputs) {
    Image out = *inputs[0];
    std::vector<double> sum(out.rgb.size(), 0.0);
    for (const Image* image : inputs)
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += image->rgb[i];
    for (size_t i = 0; i < sum.size(); ++i) out.rgb[i] = float(sum[i] / double(inputs.size()));
    return out;
}

// ---- Measures ----------------------------------------------------------------------------------

std::vector<uint8_t> eightBit(const Image& image) {
    std::vector<uint8_t> out(image.rgb.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const double v = std::clamp(double(image.rgb[i]), 0.0, 1.0);
        out[i] = uint8_t(std::min(255.0, std::floor(255.0 * std::pow(v, 1.0 / 2.2))));
    }
    return out;
}

int isolated(const Image& image) {
    const std::vector<uint8_t> bytes = eightBit(image);
    const int w = image.width, h = image.height;
    std::vector<double> l(size_t(w) * size_t(h));
    for (size_t i = 0; i < l.size(); ++i)
        l[i] = 0.2126 * bytes[3 * i] + 0.7152 * bytes[3 * i + 1] + 0.0722 * bytes[3 * i + 2];
    int count = 0;
    std::vector<double> around;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            around.clear();
            for (int v = std::max(0, y - 2); v <= std::min(h - 1, y + 2); ++v)
                for (int u = std::max(0, x - 2); u <= std::min(w - 1, x + 2); ++u)
                    around.push_back(l[size_t(v) * size_t(w) + size_t(u)]);
            std::nth_element(around.begin(), around.begin() + long(around.size() / 2), around.end());
            if (l[size_t(y) * size_t(w) + size_t(x)] - around[around.size() / 2] > 48.0) {
                ++count;
                if (std::getenv("ISOLATED")) std::fprintf(stderr, "isolated %d,%d\n", x, y);
            }
        }
    return count;
}

struct Box {
    int x0, y0, x1, y1;
};

struct Scores {
    double energy = 0, caustic = 0, local = 0, l1 = 0, isolated = 0, capped = 0;
    void add(const Scores& s) {
        energy += s.energy, caustic += s.caustic, local += s.local, l1 += s.l1, isolated += s.isolated;
        capped += s.capped;
    }
    void scale(double f) { energy *= f, caustic *= f, local *= f, l1 *= f, isolated *= f, capped *= f; }
};

double meanLuminance(const Image& image, const Box& box) {
    double s = 0;
    for (int y = box.y0; y < box.y1; ++y)
        for (int x = box.x0; x < box.x1; ++x)
            s += luminance(&image.rgb[3 * (size_t(y) * size_t(image.width) + size_t(x))]);
    return s / double((box.x1 - box.x0) * (box.y1 - box.y0));
}

Scores measure(const Image& v, const Image& truth, const Box& caustic) {
    Scores s;
    const Box all{0, 0, v.width, v.height};
    s.energy = meanLuminance(v, all) / meanLuminance(truth, all);
    s.caustic = meanLuminance(v, caustic) / meanLuminance(truth, caustic);
    double difference = 0, total = 0;
    for (size_t i = 0; i < v.rgb.size(); ++i) {
        difference += std::fabs(double(v.rgb[i]) - truth.rgb[i]);
        total += std::fabs(double(truth.rgb[i]));
    }
    s.l1 = difference / total;
    difference = total = 0;
    std::vector<std::pair<double, std::string>> worst;
    for (int by = 0; by + 8 <= v.height; by += 8)
        for (int bx = 0; bx + 8 <= v.width; bx += 8)
            for (int k = 0; k < 3; ++k) {
                double a = 0, b = 0;
                for (int y = by; y < by + 8; ++y)
                    for (int x = bx; x < bx + 8; ++x) {
                        const size_t i = 3 * (size_t(y) * size_t(v.width) + size_t(x)) + size_t(k);
                        a += v.rgb[i], b += truth.rgb[i];
                    }
                difference += std::fabs(a - b) / 64.0;
                total += std::fabs(b) / 64.0;
                if (std::getenv("BLOCKS"))
                    worst.push_back({std::fabs(a - b) / 64.0,
                                     std::to_string(bx) + "," + std::to_string(by) + "/" + std::to_string(k) +
                                         " v " + std::to_string(a / 64) + " t " + std::to_string(b / 64)});
            }
    s.local = difference / total;
    if (std::getenv("BLOCKS")) {
        std::sort(worst.rbegin(), worst.rend());
        std::fprintf(stderr, "total %.2f:", total);
        for (size_t i = 0; i < 12 && i < worst.size(); ++i)
            std::fprintf(stderr, " [%.2f %s]", worst[i].first, worst[i].second.c_str());
        std::fprintf(stderr, "\n");
    }
    s.isolated = isolated(v);
    return s;
}

std::vector<Rule> rulesFrom(int argc, char** argv, int first) {
    std::vector<Rule> rules;
    for (int a = first; a < argc; ++a) {
        Rule rule;
        if (!parseRule(argv[a], &rule)) {
            std::fprintf(stderr, "bad rule %s\n", argv[a]);
            std::exit(2);
        }
        rules.push_back(rule);
    }
    if (rules.empty()) rules.push_back(Rule{"new"});
    return rules;
}

double optionValue(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v ? std::atof(v) : fallback;
}

int scene(int argc, char** argv) {
    if (argc < 8) return 2;
    const std::vector<std::string> names = filesIn(argv[2]);
    const int sets = std::atoi(argv[4]), perSet = std::atoi(argv[5]);
    Box box{};
    if (std::sscanf(argv[6], "%d,%d,%d,%d", &box.x0, &box.y0, &box.x1, &box.y1) != 4) return 2;
    const std::string oldDir = argv[7];
    const std::vector<Rule> rules = rulesFrom(argc, argv, 8);
    const double passSamples = optionValue("PASS_SAMPLES", 4),
                 truthSamples = optionValue("TRUTH_SAMPLES", 2048);
    if (int(names.size()) < sets * perSet) {
        std::fprintf(stderr, "%zu passes, %d needed\n", names.size(), sets * perSet);
        return 2;
    }
    std::vector<Image> passes(size_t(sets * perSet));
    for (size_t i = 0; i < passes.size(); ++i)
        if (!load(names[i], &passes[i])) return 2;
    Image longRender;
    if (!load(argv[3], &longRender)) return 2;
    const size_t n = longRender.rgb.size();
    std::vector<double> all(n, 0.0);
    for (const Image& p : passes)
        for (size_t i = 0; i < n; ++i) all[i] += p.rgb[i];

    std::vector<std::string> rows = {"plain mean"};
    if (oldDir != "-") rows.push_back("-reject=on (tool)");
    for (const Rule& r : rules) rows.push_back(r.name);
    std::vector<Scores> scores(rows.size());
    for (int s = 0; s < sets; ++s) {
        std::vector<const Image*> inputs;
        std::vector<double> own(n, 0.0);
        for (int j = 0; j < perSet; ++j) {
            inputs.push_back(&passes[size_t(s * perSet + j)]);
            for (size_t i = 0; i < n; ++i) own[i] += inputs.back()->rgb[i];
        }
        Image truth = longRender;
        const double others = double((sets - 1) * perSet);
        for (size_t i = 0; i < n; ++i)
            truth.rgb[i] =
                float(((all[i] - own[i]) * passSamples + double(longRender.rgb[i]) * truthSamples) /
                      (others * passSamples + truthSamples));
        size_t row = 0;
        if (std::getenv("ISOLATED")) std::fprintf(stderr, "truth %d\n", isolated(truth));
        scores[row++].add(measure(plainMean(inputs), truth, box));
        if (oldDir != "-") {
            Image old;
            if (!load(oldDir + "/set_" + std::to_string(s) + ".exr", &old)) return 2;
            scores[row++].add(measure(old, truth, box));
        }
        for (const Rule& r : rules) {
            uint64_t capped = 0;
            const Image result = runRule(r, inputs, &capped);
            if (const char* dump = std::getenv("DUMP")) {
                const std::string path = std::string(dump) + "/" + r.name + "_" + std::to_string(s) + ".hdr";
                std::vector<float> rgba(result.rgb.size() / 3 * 4, 1.0f);
                for (size_t i = 0; i < result.rgb.size() / 3; ++i)
                    for (int k = 0; k < 3; ++k) rgba[4 * i + size_t(k)] = result.rgb[3 * i + size_t(k)];
                ImageInfo info{result.width, result.height, 128, 4, 16};
                writeHdrFloat(path.c_str(), &info, rgba.data());
            }
            if (std::getenv("ISOLATED")) std::fprintf(stderr, "rule %s\n", r.name.c_str());
            Scores sc = measure(result, truth, box);
            sc.capped = double(capped) / double(n / 3 * size_t(perSet));
            scores[row++].add(sc);
        }
    }
    for (Scores& sc : scores) sc.scale(1.0 / sets);
    const Scores& plain = scores[0];
    std::printf("%-22s %7s %8s %15s %15s %15s %8s\n", "estimator", "energy", "caustic", "local (8x8)",
                "rel. L1", "isolated", "capped");
    for (size_t r = 0; r < rows.size(); ++r) {
        const Scores& sc = scores[r];
        char local[32], l1[32], iso[32];
        std::snprintf(local, sizeof local, "%.4f (%.2fx)", sc.local, sc.local / plain.local);
        std::snprintf(l1, sizeof l1, "%.4f (%.2fx)", sc.l1, sc.l1 / plain.l1);
        std::snprintf(iso, sizeof iso, "%.1f (%.2fx)", sc.isolated, sc.isolated / plain.isolated);
        char capped[32] = "-";
        if (r + rules.size() >= rows.size())
            std::snprintf(capped, sizeof capped, "%.3f%%", 100.0 * sc.capped);
        std::printf("%-22s %7.4f %8.3f %15s %15s %15s %8s\n", rows[r].c_str(), sc.energy, sc.caustic, local,
                    l1, iso, capped);
    }
    std::printf("%-22s %7s %8s %15s %15s %15s\n", "goal", "+-0.01", ">=0.9", "<=0.75x", "<=0.8x", "<=0.3x");
    for (size_t r = 1; r < rows.size(); ++r) {
        const Scores& sc = scores[r];
        const bool met[5] = {std::fabs(sc.energy - 1.0) <= 0.01, sc.caustic >= 0.9,
                             sc.local <= 0.75 * plain.local, sc.l1 <= 0.8 * plain.l1,
                             sc.isolated <= 0.3 * plain.isolated};
        std::printf("%-22s %7s %8s %15s %15s %15s\n", rows[r].c_str(), met[0] ? "met" : "NOT",
                    met[1] ? "met" : "NOT", met[2] ? "met" : "NOT", met[3] ? "met" : "NOT",
                    met[4] ? "met" : "NOT");
    }
    return 0;
}

void compareBytes(const char* name, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double total = 0;
    size_t moved = 0;
    for (size_t i = 0; i < a.size(); i += 3) {
        bool far = false;
        for (size_t k = 0; k < 3; ++k) {
            const int d = std::abs(int(a[i + k]) - int(b[i + k]));
            total += d;
            far = far || d > 1;
        }
        moved += far ? 1 : 0;
    }
    std::printf("%-22s %12.4f %14.2f%%\n", name, total / double(a.size()),
                100.0 * double(moved) / double(a.size() / 3));
}

int steady(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::vector<std::string> names = filesIn(argv[2]);
    std::vector<Image> images(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        if (!load(names[i], &images[i])) return 2;
    std::vector<const Image*> inputs;
    for (const Image& image : images) inputs.push_back(&image);
    const std::vector<Rule> rules = rulesFrom(argc, argv, 4);
    const std::vector<uint8_t> plain = eightBit(plainMean(inputs));
    std::printf("%zu inputs of %dx%d; against the plain mean's 8-bit picture (gamma 2.2)\n", inputs.size(),
                images[0].width, images[0].height);
    std::printf("%-22s %12s %15s\n", "estimator", "mean levels", "pixels moved >1");
    if (std::string(argv[3]) != "-") {
        Image old;
        if (!load(argv[3], &old)) return 2;
        compareBytes("-reject=on (tool)", plain, eightBit(old));
    }
    for (const Rule& r : rules) {
        uint64_t capped = 0;
        compareBytes(r.name.c_str(), plain, eightBit(runRule(r, inputs, &capped)));
    }
    return 0;
}

int makeNoise(int argc, char** argv) {
    if (argc != 5) return 2;
    const int count = std::atoi(argv[3]);
    std::mt19937_64 random(uint64_t(std::atoll(argv[4])));
    std::normal_distribution<float> noise(0.5f, 0.1f);
    const int side = 256;
    ImageInfo info{side, side, 128, 4, 16};
    std::vector<float> pixels(size_t(side) * side * 4);
    std::filesystem::create_directories(argv[2]);
    for (int j = 0; j < count; ++j) {
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = i % 4 == 3 ? 1.0f : std::max(0.0f, noise(random));
        char name[64];
        std::snprintf(name, sizeof name, "/noise_%d.hdr", j);
        if (writeHdrFloat((std::string(argv[2]) + name).c_str(), &info, pixels.data()) != 0) return 1;
    }
    return 0;
}

// What the rule's streaming step costs against the plain sum's: `count` float images of
// width x height added into state laid out a field after another (as the tool's blocks are), the
// fastest of `runs` rounds each.
int cost(int argc, char** argv) {
    if (argc != 6) return 2;
    const size_t width = size_t(std::atoi(argv[2])), height = size_t(std::atoi(argv[3]));
    const int count = std::atoi(argv[4]), runs = std::atoi(argv[5]);
    const size_t n = width * height;
    std::vector<std::vector<float>> planes(size_t(count), std::vector<float>(3 * n));
    std::mt19937 random(1);
    std::exponential_distribution<float> heavy(4.0f);
    for (auto& p : planes)
        for (float& v : p) v = heavy(random);
    std::vector<float> sum(3 * n), s1(n), s2(n), shift(n), top1(n), top2(n);
    auto now = [] { return std::chrono::steady_clock::now(); };
    double plainBest = 1e30, ruleBest = 1e30;
    for (int run = 0; run < runs; ++run) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        auto start = now();
        for (int j = 0; j < count; ++j) {
            const float* c = planes[size_t(j)].data();
            for (size_t i = 0; i < n; ++i) {
                sum[i] += c[i];
                sum[n + i] += c[n + i];
                sum[2 * n + i] += c[2 * n + i];
            }
        }
        plainBest = std::min(plainBest, std::chrono::duration<double>(now() - start).count());
        std::fill(sum.begin(), sum.end(), 0.0f);
        std::fill(s1.begin(), s1.end(), 0.0f);
        std::fill(s2.begin(), s2.end(), 0.0f);
        std::fill(top1.begin(), top1.end(), -1.0f);
        std::fill(top2.begin(), top2.end(), -1.0f);
        std::fill(shift.begin(), shift.end(), 0.0f);
        start = now();
        for (int j = 0; j < count; ++j) {
            const float* c = planes[size_t(j)].data();
            for (size_t i = 0; i < n; ++i) {
                const float r = c[i], g = c[n + i], b = c[2 * n + i];
                sum[i] += r;
                sum[n + i] += g;
                sum[2 * n + i] += b;
                const float l = 0.2126f * r + 0.7152f * g + 0.0722f * b;
                const float t1 = top1[i], t2 = top2[i];
                // The brightest two stay; the one that falls out joins the others' sums.
                const float out = std::min(l, t2);
                top1[i] = std::max(l, t1);
                top2[i] = std::max(t2, std::min(l, t1));
                const float d = out - shift[i];
                s1[i] += d;
                s2[i] += d * d;
            }
        }
        ruleBest = std::min(ruleBest, std::chrono::duration<double>(now() - start).count());
    }
    double check = 0;
    for (size_t i = 0; i < n; i += 97) check += double(s2[i]) + sum[i];
    std::printf("%d images of %zux%zu: plain sum %.1f ms, rule's step %.1f ms (%.2fx) [%g]\n", count, width,
                height, plainBest * 1e3, ruleBest * 1e3, ruleBest / plainBest, check > 0 ? 1.0 : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    int result = 2;
    if (mode == "scene")
        result = scene(argc, argv);
    else if (mode == "steady")
        result = steady(argc, argv);
    else if (mode == "make-noise")
        result = makeNoise(argc, argv);
    else if (mode == "cost")
        result = cost(argc, argv);
    else if (mode == "caps" && argc == 3) {
        // The cap in the others' deviations for each count of others, as the tool would tabulate it.
        for (int others = 2; others <= 256; others += others < 16 ? 1 : others < 64 ? 8 : 64)
            std::printf("%d others: %.4g\n", others, capDeviations(std::atof(argv[2]), others, true));
        result = 0;
    }
    if (result == 2)
        std::fprintf(
            stderr,
            "usage: firefly_rules scene <passes> <truth> <sets> <per set> <x0,y0,x1,y1> <tool dir|-> [rule...]\n"
            "       firefly_rules steady <inputs> <tool file|-> [rule...]\n"
            "       firefly_rules make-noise <dir> <count> <seed>\n");
    return result;
}
