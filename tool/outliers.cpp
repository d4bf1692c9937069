#include "tool/outliers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "image/samples.h"
#include "image/samples_avx2.h"
#include "tool/bands.h"

namespace tvx::tool {

namespace {

constexpr int kKept = kMaxHigh + kMaxLow;
// The vector steps below are written for one kept sample below and three above.
static_assert(kMaxLow == 1 && kMaxHigh == 3 && kKept <= kMinSamples,
              "a pixel judged has every kept place filled");

// Pixels of a block: the state is stored a field after another for eight pixels of a row, so that
// one vector operation takes a field of eight pixels (AVX2) or four (SSE2).
constexpr int kLanes = 8;

// Pixels converted at a time (a multiple of kLanes): the batch's converted pixels and the chunk's
// state stay in the cache while every image of the batch is added.
constexpr int32_t kChunk = 128;

// The alignment of the state and of the planes a chunk is converted into: a cache line.
constexpr size_t kAlign = 64;

// The luminance a sample is judged by, as sampleLuminance gives it.
inline float luminanceOf(const float* c) {
    return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

// The same, made not-a-number when a channel is not finite (0 x a channel is 0, or not a number).
inline float judgedLuminance(const float* c) {
    return luminanceOf(c) + (c[0] * 0.0f + c[1] * 0.0f + c[2] * 0.0f + c[3] * 0.0f);
}

inline bool finite(float luminance) {
    return std::fabs(luminance) <= std::numeric_limits<float>::max();
}

}  // namespace

float sampleLuminance(const float* rgba) {
    return luminanceOf(rgba);
}

// The state of a pixel, in two parts: what every sample touches (Block), and the kept samples,
// touched only by a sample that is among the most extreme so far (Kept). Once kKept samples have
// come, the kept ones are, in ascending luminance, the darkest (place 0) and the three brightest
// (places 1 to 3); of equal luminance the earlier input counts as the more extreme (it lies
// outward). The others, the middle, are only summed: their luminances less `shift` (the first of
// them), so that their spread is not lost in the rounding of large sums. Float sums suffice: the
// shift is one of the middle samples, so the spread is never much smaller than what the shift
// takes away.
//
// Both parts are stored for eight pixels of a row at a time, a field after another, so that a
// vector operation takes a field of every pixel of a block. The luminances of places 0 and 1 are
// the bounds a sample of the middle lies within; they live in the Block, the others in Kept.
struct OutlierSum::Block {
    float sum[4][kLanes];  // the middle's colours (times their weights)
    float s1[kLanes];      // the middle's luminances less shift
    float s2[kLanes];      // their squares
    float shift[kLanes];
    float low[kLanes];      // place 0's luminance: a darker sample takes its place
    float high[kLanes];     // place 1's: a brighter sample takes its place or one above it
    int32_t count[kLanes];  // samples in all; the first kKept are kept, the rest reach the middle
};

struct OutlierSum::Kept {
    float colour[kKept][4][kLanes];
    float luminance[kKept - 2][kLanes];  // places 2 and 3
};

// The same while every sample has come from a Radiance image: each kept colour as its Radiance
// pixel, the red, green and blue mantissas and the exponent in four bytes (alpha is 1). Its floats
// are the ones the pixel converts to, so the sums and the judgement are the same; the first sample
// of another layout turns every block into a Kept.
struct OutlierSum::KeptWords {
    uint32_t word[kKept][kLanes];
    float luminance[kKept - 2][kLanes];
};

// With -weighted, one pixel's, in double precision so that no weight of the accepted range is lost:
// the middle's colours times their weights (the Block's float sums are not used then), what the
// middle weighs, and what each kept sample weighs.
struct OutlierSum::Weights {
    double sum[4];
    double middle;
    double kept[kKept];
};

namespace {

using Block = OutlierSum::Block;
using Kept = OutlierSum::Kept;
using KeptWords = OutlierSum::KeptWords;
using Weights = OutlierSum::Weights;

// ---- One pixel at a time: -weighted, and the judgement --------------------------------------

// One pixel's state taken out of its blocks.
struct Pixel {
    float sum[4];
    float s1, s2, shift;
    uint32_t count;
    float colour[kKept][4];
    float luminance[kKept];
};

Pixel pixelOf(const Block& block, const Kept& kept, int lane) {
    Pixel p;
    for (int c = 0; c < 4; ++c) p.sum[c] = block.sum[c][lane];
    p.s1 = block.s1[lane];
    p.s2 = block.s2[lane];
    p.shift = block.shift[lane];
    p.count = uint32_t(block.count[lane]);
    for (int s = 0; s < kKept; ++s)
        for (int c = 0; c < 4; ++c) p.colour[s][c] = kept.colour[s][c][lane];
    p.luminance[0] = block.low[lane];
    p.luminance[1] = block.high[lane];
    for (int s = 2; s < kKept; ++s) p.luminance[s] = kept.luminance[s - 2][lane];
    return p;
}

void storePixel(const Pixel& p, Block& block, Kept& kept, int lane) {
    for (int c = 0; c < 4; ++c) block.sum[c][lane] = p.sum[c];
    block.s1[lane] = p.s1;
    block.s2[lane] = p.s2;
    block.shift[lane] = p.shift;
    block.count[lane] = int32_t(p.count);
    for (int s = 0; s < kKept; ++s)
        for (int c = 0; c < 4; ++c) kept.colour[s][c][lane] = p.colour[s][c];
    block.low[lane] = p.luminance[0];
    block.high[lane] = p.luminance[1];
    for (int s = 2; s < kKept; ++s) kept.luminance[s - 2][lane] = p.luminance[s];
}

void toMiddle(Pixel& p, Weights& pw, const float* c, float luminance, double w) {
    if (p.count == uint32_t(kKept)) p.shift = luminance;
    const float d = luminance - p.shift;
    p.s1 += d;
    p.s2 += d * d;
    ++p.count;
    for (int k = 0; k < 4; ++k) pw.sum[k] += double(c[k]) * w;
    pw.middle += w;
}

void place(Pixel& p, Weights& pw, int i, const float* c, float luminance, double w) {
    std::memcpy(p.colour[i], c, 4 * sizeof(float));
    p.luminance[i] = luminance;
    pw.kept[i] = w;
}

void move(Pixel& p, Weights& pw, int from, int to) {
    place(p, pw, to, p.colour[from], p.luminance[from], pw.kept[from]);
}

// One weighted sample; false when it is not finite. The vector steps below take the same steps
// with a weight of 1, the middle's colours summed in the Block's floats.
bool addWeighted(Pixel& p, Weights& pw, const float* c, double w) {
    const float l = judgedLuminance(c);
    if (p.count >= uint32_t(kKept) && l >= p.luminance[0] && l <= p.luminance[1]) {
        toMiddle(p, pw, c, l, w);
        return true;
    }
    if (!finite(l)) return false;
    if (p.count < uint32_t(kKept)) {
        // Still filling: an insertion sort, after the samples of equal luminance.
        int i = int(p.count);
        for (; i > 0 && p.luminance[i - 1] > l; --i) move(p, pw, i - 1, i);
        place(p, pw, i, c, l, w);
        if (++p.count < uint32_t(kKept)) return true;
        // The high side has its extreme last, so its runs of equals turn round.
        for (int begin = kMaxLow; begin < kKept;) {
            int end = begin + 1;
            while (end < kKept && p.luminance[end] == p.luminance[begin]) ++end;
            for (int a = begin, b = end - 1; a < b; ++a, --b) {
                std::swap(p.colour[a], p.colour[b]);
                std::swap(pw.kept[a], pw.kept[b]);
            }
            begin = end;
        }
        return true;
    }
    // A new extreme takes the place of the least extreme kept sample on its side, which joins the
    // middle.
    const bool high = l > p.luminance[1];
    const int out = high ? 1 : 0;
    float evicted[4];
    std::memcpy(evicted, p.colour[out], sizeof evicted);
    const float evictedLuminance = p.luminance[out];
    const double evictedWeight = pw.kept[out];
    int i = out;
    if (high)
        for (; i + 1 < kKept && p.luminance[i + 1] < l; ++i) move(p, pw, i + 1, i);
    place(p, pw, i, c, l, w);
    toMiddle(p, pw, evicted, evictedLuminance, evictedWeight);
    return true;
}

// How far kept sample `c` lies from the mean of the other samples still in, in their standard
// deviations (infinite when they do not spread and it differs).
double deviations(const Pixel& p, const bool* out, uint32_t remaining, int c) {
    const bool middle = p.count > uint32_t(kKept);
    const double shift = middle ? p.shift : 0.0;
    double s1 = middle ? p.s1 : 0.0, s2 = middle ? p.s2 : 0.0;
    for (int i = 0; i < kKept; ++i) {
        if (i == c || out[i]) continue;
        const double d = double(p.luminance[i]) - shift;
        s1 += d;
        s2 += d * d;
    }
    const double n = double(remaining - 1);
    const double mean = shift + s1 / n;
    const double variance = std::fmax(0.0, (s2 - s1 * s1 / n) / (n - 1.0));
    const double distance = std::fabs(double(p.luminance[c]) - mean);
    if (distance == 0.0) return 0.0;
    const double sd = std::sqrt(variance);
    return sd > 0.0 ? distance / sd : std::numeric_limits<double>::infinity();
}

// Leaves out the pixel's outliers, most extreme first; returns how many.
int judge(const Pixel& p, double k, bool* out) {
    uint32_t remaining = p.count;
    int high = kKept - 1, low = 0;  // the next candidates
    int leftOut = 0;
    while (remaining >= uint32_t(kMinSamples)) {
        const double zHigh = high >= kMaxLow ? deviations(p, out, remaining, high) : -1.0;
        const double zLow = low < kMaxLow ? deviations(p, out, remaining, low) : -1.0;
        const bool takeHigh = zHigh >= zLow;
        if (!((takeHigh ? zHigh : zLow) > k)) break;
        out[takeHigh ? high-- : low++] = true;
        --remaining;
        ++leftOut;
    }
    return leftOut;
}

// ---- A field of every pixel of a block at a time ---------------------------------------------

// Every vector lies at a multiple of its size (the state and the planes are aligned to 64 bytes),
// so that it moves in one instruction.
template <typename V>
[[gnu::always_inline]] inline void load(V& v, const void* p) {
    v = *static_cast<const V*>(__builtin_assume_aligned(p, sizeof(V)));
}
template <typename V>
[[gnu::always_inline]] inline void store(void* p, const V& v) {
    *static_cast<V*>(__builtin_assume_aligned(p, sizeof(V))) = v;
}

// The batch's samples of a chunk of a row as planes, image after image: red, green, blue, alpha,
// the judged luminance and, while the kept samples are words, each Radiance pixel's word; kChunk
// values each.
constexpr size_t kLuminancePlane = 4, kWordPlane = 5, kPlanes = 6;
constexpr size_t kPlaneStride = size_t(kChunk);
constexpr size_t kImageStride = kPlanes * kPlaneStride;

inline uint32_t rgbeWord(uint8_t r, uint8_t g, uint8_t b, uint8_t e) {
    return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(e) << 24;
}

// Where the vector steps find a kept sample's colour: place i's vector v, of four channel vectors
// or one of words, and the sample's vector v among the planes.
template <typename K>
struct Colours;
template <>
struct Colours<Kept> {
    static constexpr int kVectors = 4;
    static constexpr size_t kPlane = 0;
    static float* at(Kept& kept, int i, int v) { return kept.colour[i][v]; }
};
template <>
struct Colours<KeptWords> {
    static constexpr int kVectors = 1;
    static constexpr size_t kPlane = kWordPlane;
    static float* at(KeptWords& kept, int i, int) { return reinterpret_cast<float*>(kept.word[i]); }
};

// What one band's pass needs to know.
struct Pass {
    const CompactImage* images;
    int count;
    int32_t width;
    size_t blocksPerRow;
    Block* blocks;
};

alignas(32) constexpr int32_t kIota[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// Four lanes: SSE2 on x86, plain vector operations elsewhere.
namespace lanes4 {

constexpr int N = 4;
typedef float F __attribute__((vector_size(16), __may_alias__));
typedef int32_t I __attribute__((vector_size(16), __may_alias__));

inline I lanesBelow(int valid) {
    I iota;
    load(iota, kIota);
    return iota < valid;
}
inline F blend(I m, F a, F b) {
    return F((I(a) & m) | (I(b) & ~m));
}
inline int bitsOf(I m) {
#if defined(__SSE2__)
    return _mm_movemask_ps(__m128(m));
#else
    return (m[0] & 1) | (m[1] & 2) | (m[2] & 4) | (m[3] & 8);
#endif
}
inline bool allOf(I m) {
    return bitsOf(m) == 0xf;
}
inline bool anyOf(I m) {
    return bitsOf(m) != 0;
}
inline int countOf(I m) {
    return __builtin_popcount(unsigned(bitsOf(m)));
}

inline void channelsOf(const float* rgba, F* c) {
    F p0, p1, p2, p3;
    load(p0, rgba), load(p1, rgba + 4), load(p2, rgba + 8), load(p3, rgba + 12);
    const F t0 = __builtin_shufflevector(p0, p1, 0, 4, 1, 5),
            t1 = __builtin_shufflevector(p2, p3, 0, 4, 1, 5);
    const F t2 = __builtin_shufflevector(p0, p1, 2, 6, 3, 7),
            t3 = __builtin_shufflevector(p2, p3, 2, 6, 3, 7);
    c[0] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
    c[1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
    c[2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
    c[3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}

// One lane at a time, through the table of Radiance scales.
inline void channelsOfWords(I words, F* c) {
    for (int i = 0; i < N; ++i) {
        const uint32_t w = uint32_t(words[i]);
        float rgb[3];
        rgbeToFloat(uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24), rgb);
        for (int k = 0; k < 3; ++k) c[k][i] = rgb[k];
        c[3][i] = 1.0f;
    }
}

inline int32_t planesStraight(const CompactImage&, int32_t, int32_t, int32_t, float*, bool) {
    return 0;
}

constexpr int M = 2;
typedef double D __attribute__((vector_size(16), __may_alias__));
typedef int64_t L __attribute__((vector_size(16), __may_alias__));
typedef float F2 __attribute__((vector_size(8), __may_alias__));
typedef int32_t I2 __attribute__((vector_size(8), __may_alias__));

inline D widen(const float* p) {
    F2 v;
    load(v, p);
    return __builtin_convertvector(v, D);
}
inline D widen(const int32_t* p) {
    I2 v;
    load(v, p);
    return __builtin_convertvector(v, D);
}
inline void narrow(float* out, D v) {
    store(out, __builtin_convertvector(v, F2));
}
inline D blendD(L m, D a, D b) {
    return D((L(a) & m) | (L(b) & ~m));
}
inline D sqrtD(D v) {
    return D{std::sqrt(v[0]), std::sqrt(v[1])};
}
inline L lanesBelowD(int valid) {
    return L{0, 1} < valid;
}
inline int bitsOfD(L m) {
    return int(m[0] & 1) | int(m[1] & 2);
}
inline bool anyOfD(L m) {
    return bitsOfD(m) != 0;
}
inline int countOfD(L m) {
    return __builtin_popcount(unsigned(bitsOfD(m)));
}

#include "tool/outliers_lanes.h"

}  // namespace lanes4

#if defined(TARVOLUX_AVX2)
// Eight lanes, every function compiled for AVX2 (run only where the processor has it).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace lanes8 {

constexpr int N = 8;
typedef float F __attribute__((vector_size(32), __may_alias__));
typedef int32_t I __attribute__((vector_size(32), __may_alias__));

inline I lanesBelow(int valid) {
    I iota;
    load(iota, kIota);
    return iota < valid;
}
inline F blend(I m, F a, F b) {
    return F(_mm256_blendv_ps(__m256(b), __m256(a), __m256(m)));
}
inline bool allOf(I m) {
    return _mm256_movemask_ps(__m256(m)) == 0xff;
}
inline bool anyOf(I m) {
    return _mm256_movemask_ps(__m256(m)) != 0;
}
inline int countOf(I m) {
    return __builtin_popcount(unsigned(_mm256_movemask_ps(__m256(m))));
}

inline void channelsOf(const float* rgba, F* c) {
    F p0, p1, p2, p3;
    load(p0, rgba), load(p1, rgba + 8), load(p2, rgba + 16), load(p3, rgba + 24);
    // Pixels 0 and 4, 1 and 5, 2 and 6, 3 and 7; then four at a time in each half.
    const F q0 = __builtin_shufflevector(p0, p2, 0, 1, 2, 3, 8, 9, 10, 11);
    const F q1 = __builtin_shufflevector(p0, p2, 4, 5, 6, 7, 12, 13, 14, 15);
    const F q2 = __builtin_shufflevector(p1, p3, 0, 1, 2, 3, 8, 9, 10, 11);
    const F q3 = __builtin_shufflevector(p1, p3, 4, 5, 6, 7, 12, 13, 14, 15);
    const F t0 = __builtin_shufflevector(q0, q1, 0, 8, 1, 9, 4, 12, 5, 13);
    const F t1 = __builtin_shufflevector(q2, q3, 0, 8, 1, 9, 4, 12, 5, 13);
    const F t2 = __builtin_shufflevector(q0, q1, 2, 10, 3, 11, 6, 14, 7, 15);
    const F t3 = __builtin_shufflevector(q2, q3, 2, 10, 3, 11, 6, 14, 7, 15);
    c[0] = __builtin_shufflevector(t0, t1, 0, 1, 8, 9, 4, 5, 12, 13);
    c[1] = __builtin_shufflevector(t0, t1, 2, 3, 10, 11, 6, 7, 14, 15);
    c[2] = __builtin_shufflevector(t2, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    c[3] = __builtin_shufflevector(t2, t3, 2, 3, 10, 11, 6, 7, 14, 15);
}

inline void channelsOfWords(I words, F* c) {
    const avx2::Channels8 rgb = avx2::rgbeWordChannels8(__m256i(words));
    c[0] = F(rgb.red), c[1] = F(rgb.green), c[2] = F(rgb.blue), c[3] = F{} + 1.0f;
}

// Radiance pixels straight from their mantissa and exponent planes, as the row conversion's AVX2
// kernel takes them.
inline int32_t planesStraight(const CompactImage& image, int32_t y, int32_t x0, int32_t n, float* planes,
                              bool words) {
    if (image.layout != CompactLayout::RgbePlanar) return 0;
    const size_t width = size_t(image.width);
    const uint8_t* r = static_cast<const uint8_t*>(image.pixels) + 4 * size_t(y) * width + size_t(x0);
    const F one = F{} + 1.0f;
    int32_t i = 0;
    for (; i + N <= n; i += N) {
        const uint8_t *g = r + width + i, *b = r + 2 * width + i, *e = r + 3 * width + i;
        const avx2::Channels8 c = avx2::rgbeChannels8(r + i, g, b, e);
        const F red = F(c.red), green = F(c.green), blue = F(c.blue);
        store(planes + size_t(i), red);
        store(planes + kPlaneStride + size_t(i), green);
        store(planes + 2 * kPlaneStride + size_t(i), blue);
        store(planes + 3 * kPlaneStride + size_t(i), one);
        store(planes + kLuminancePlane * kPlaneStride + size_t(i),
              F(0.2126f * red + 0.7152f * green + 0.0722f * blue));
        if (!words) continue;
        const I word = I(avx2::widen8(r + i)) | I(avx2::widen8(g)) << 8 | I(avx2::widen8(b)) << 16 |
                       I(avx2::widen8(e)) << 24;
        store(planes + kWordPlane * kPlaneStride + size_t(i), word);
    }
    return i;
}

constexpr int M = 4;
typedef double D __attribute__((vector_size(32), __may_alias__));
typedef int64_t L __attribute__((vector_size(32), __may_alias__));

inline D widen(const float* p) {
    return D(_mm256_cvtps_pd(_mm_load_ps(p)));
}
inline D widen(const int32_t* p) {
    return D(_mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(p))));
}
inline void narrow(float* out, D v) {
    _mm_store_ps(out, _mm256_cvtpd_ps(__m256d(v)));
}
inline D blendD(L m, D a, D b) {
    return D(_mm256_blendv_pd(__m256d(b), __m256d(a), __m256d(m)));
}
inline D sqrtD(D v) {
    return D(_mm256_sqrt_pd(__m256d(v)));
}
inline L lanesBelowD(int valid) {
    return L{0, 1, 2, 3} < valid;
}
inline bool anyOfD(L m) {
    return _mm256_movemask_pd(__m256d(m)) != 0;
}
inline int countOfD(L m) {
    return __builtin_popcount(unsigned(_mm256_movemask_pd(__m256d(m))));
}

#include "tool/outliers_lanes.h"

}  // namespace lanes8
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

}  // namespace

OutlierSum::OutlierSum(double k, bool weighted, int threads, Kernel kernel)
    : k_(k), weighted_(weighted), threads_(threads), kernel_(kernel) {}

size_t OutlierSum::bytesPerPixel(bool weighted, bool radiance) {
    const size_t kept = radiance && !weighted ? sizeof(KeptWords) : sizeof(Kept);
    return (sizeof(Block) + kept) / kLanes + (weighted ? sizeof(Weights) : 0);
}

namespace {

// Zeroed memory for `count` records, or null. calloc's fresh pages come zeroed from the system,
// without a pass of our own over them.
template <typename T>
MallocPtr<T> zeroed(size_t count) {
    return MallocPtr<T>(static_cast<T*>(std::calloc(count, sizeof(T))));
}

template <typename T>
T* alignUp(T* p) {
    return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + kAlign - 1) & ~uintptr_t(kAlign - 1));
}

// Memory for `count` records at a multiple of kAlign bytes, in huge pages where the system has
// them (a page fault per 4 KiB costs more than the pass that zeroes it), zeroed when asked: left
// untouched, it takes no memory until written. *memory owns it.
template <typename T>
T* aligned(size_t count, bool zero, MallocPtr<char>* memory) {
    if (count > (SIZE_MAX - kAlign) / sizeof(T)) return nullptr;
    const size_t bytes = count * sizeof(T) + kAlign;
    MallocPtr<char> raw(static_cast<char*>(mallocPixels(bytes)));
    if (!raw) return nullptr;
    if (zero) std::memset(raw.get(), 0, bytes);
    T* records = reinterpret_cast<T*>(alignUp(raw.get()));
    *memory = std::move(raw);
    return records;
}

}  // namespace

bool OutlierSum::size(int width, int height) {
    const size_t blocksPerRow = (size_t(std::max(width, 0)) + kLanes - 1) / kLanes;
    size_t bytes = 0;
    const size_t perPixel = bytesPerPixel(weighted_, false) + bytesPerPixel(weighted_, true);
    if (!imageBytes(int64_t(blocksPerRow) * kLanes, height, int64_t(perPixel), &bytes)) return false;
    const size_t blocks = blocksPerRow * size_t(height), pixels = size_t(width) * size_t(height);
    // The kept samples begin as words unless weighted; the floats they may turn into are had now,
    // so that turning them cannot fail for want of memory. Neither is written before the first
    // add() says which one the run uses: the other then never takes memory.
    MallocPtr<char> blockMemory, keptMemory, wordsMemory;
    Block* blockState = aligned<Block>(blocks, true, &blockMemory);
    Kept* kept = blockState ? aligned<Kept>(blocks, weighted_, &keptMemory) : nullptr;
    KeptWords* words = kept && !weighted_ ? aligned<KeptWords>(blocks, false, &wordsMemory) : nullptr;
    MallocPtr<Weights> weightState = kept && weighted_ ? zeroed<Weights>(pixels) : nullptr;
    if (!kept || (weighted_ ? !weightState : !words)) return false;
    blockMemory_ = std::move(blockMemory);
    keptMemory_ = std::move(keptMemory);
    wordsMemory_ = std::move(wordsMemory);
    blocks_ = blockState;
    kept_ = kept;
    words_ = words;
    weights_ = std::move(weightState);
    width_ = width;
    height_ = height;
    blocksPerRow_ = blocksPerRow;
    return true;
}

void OutlierSum::useFloats() {
    if (!words_) return;
    const bool started = begun_;
#if defined(TARVOLUX_AVX2)
    const bool avx2 = kernel_ == Kernel::Avx2 && hasKernel(Kernel::Avx2);
#endif
    inBands(size_t(height_), size_t(width_), threads_, [&](size_t begin, size_t end) {
        for (size_t b = begin * blocksPerRow_; b < end * blocksPerRow_; ++b) {
            if (!started) {
                std::memset(static_cast<void*>(kept_ + b), 0, sizeof(Kept));
                continue;
            }
#if defined(TARVOLUX_AVX2)
            if (avx2) {
                lanes8::widenBlock(words_[b], kept_[b]);
                continue;
            }
#endif
            lanes4::widenBlock(words_[b], kept_[b]);
        }
    });
    words_ = nullptr;
    wordsMemory_.reset();
}

void OutlierSum::add(const CompactImage* images, const double* weights, int count) {
    if (count <= 0) return;
    bool radiance = true;
    for (int j = 0; j < count; ++j) radiance = radiance && images[j].layout == CompactLayout::RgbePlanar;
    if (!radiance) {
        useFloats();
    } else if (!begun_ && words_) {
        inBands(size_t(height_), size_t(width_), threads_, [&](size_t begin, size_t end) {
            std::memset(static_cast<void*>(words_ + begin * blocksPerRow_), 0,
                        (end - begin) * blocksPerRow_ * sizeof(KeptWords));
        });
    }
    begun_ = true;
    std::vector<double> imageWeights(size_t(count), 1.0);
    if (weights) imageWeights.assign(weights, weights + count);
    const Pass pass{images, count, width_, blocksPerRow_, blocks_};
#if defined(TARVOLUX_AVX2)
    const bool avx2 = kernel_ == Kernel::Avx2 && hasKernel(Kernel::Avx2);
#endif
    std::atomic<uint64_t> samples{0}, nonFinite{0};
    inBands(size_t(height_), size_t(width_), threads_, [&](size_t begin, size_t end) {
        std::vector<float> storage((4 + kPlanes * size_t(count)) * size_t(kChunk) + kAlign / sizeof(float));
        float* converted = alignUp(storage.data());
        uint64_t bandNonFinite = 0;
        if (!weights_) {
#if defined(TARVOLUX_AVX2)
            if (avx2)
                bandNonFinite = words_ ? lanes8::addRows(pass, words_, begin, end, converted)
                                       : lanes8::addRows(pass, kept_, begin, end, converted);
            else
#endif
                bandNonFinite = words_ ? lanes4::addRows(pass, words_, begin, end, converted)
                                       : lanes4::addRows(pass, kept_, begin, end, converted);
        } else {
            for (size_t y = begin; y < end; ++y)
                for (int32_t x0 = 0; x0 < width_; x0 += kChunk) {
                    const int32_t n = width_ - x0 < kChunk ? width_ - x0 : kChunk;
                    const size_t stride = 4 * size_t(kChunk);
                    for (int j = 0; j < count; ++j)
                        compactRowToFloat(images[j], int32_t(y), x0, n, converted + stride * size_t(j));
                    for (int32_t i = 0; i < n; ++i) {
                        const size_t x = size_t(x0 + i), b = y * blocksPerRow_ + x / kLanes;
                        const int lane = int(x % kLanes);
                        Pixel p = pixelOf(blocks_[b], kept_[b], lane);
                        Weights& pw = weights_.get()[y * size_t(width_) + x];
                        for (int j = 0; j < count; ++j)
                            if (!addWeighted(p, pw, converted + stride * size_t(j) + 4 * size_t(i),
                                             imageWeights[size_t(j)]))
                                ++bandNonFinite;
                        storePixel(p, blocks_[b], kept_[b], lane);
                    }
                }
        }
        samples += uint64_t(end - begin) * uint64_t(width_) * uint64_t(count) - bandNonFinite;
        nonFinite += bandNonFinite;
    });
    samples_ += samples;
    nonFinite_ += nonFinite;
}

void OutlierSum::resolve(float* out, double totalWeight, bool swapRedBlue) {
    if (!begun_) useFloats();  // no input: the words were never zeroed
    std::atomic<uint64_t> leftOut{0};
#if defined(TARVOLUX_AVX2)
    const bool avx2 = kernel_ == Kernel::Avx2 && hasKernel(Kernel::Avx2);
#endif
    inBands(size_t(height_), size_t(width_), threads_, [&](size_t begin, size_t end) {
        uint64_t bandLeftOut = 0;
        if (!weights_) {
            for (size_t y = begin; y < end; ++y)
                for (size_t x = 0; x < size_t(width_); x += kLanes) {
                    const size_t b = y * blocksPerRow_ + x / kLanes;
                    float* pixels = out + 4 * (y * size_t(width_) + x);
                    const int valid = int(std::min(size_t(kLanes), size_t(width_) - x));
#if defined(TARVOLUX_AVX2)
                    if (avx2) {
                        bandLeftOut += words_ ? lanes8::resolveBlock(blocks_[b], words_[b], valid, k_,
                                                                     totalWeight, swapRedBlue, pixels)
                                              : lanes8::resolveBlock(blocks_[b], kept_[b], valid, k_,
                                                                     totalWeight, swapRedBlue, pixels);
                        continue;
                    }
#endif
                    bandLeftOut += words_ ? lanes4::resolveBlock(blocks_[b], words_[b], valid, k_,
                                                                 totalWeight, swapRedBlue, pixels)
                                          : lanes4::resolveBlock(blocks_[b], kept_[b], valid, k_, totalWeight,
                                                                 swapRedBlue, pixels);
                }
            leftOut += bandLeftOut;
            return;
        }
        for (size_t y = begin; y < end; ++y)
            for (size_t x = 0; x < size_t(width_); ++x) {
                const size_t i = y * size_t(width_) + x, b = y * blocksPerRow_ + x / kLanes;
                const Pixel p = pixelOf(blocks_[b], kept_[b], int(x % kLanes));
                const Weights& pw = weights_.get()[i];
                bool rejected[kKept] = {};
                bandLeftOut += uint64_t(judge(p, k_, rejected));
                const uint32_t keptCount = p.count < uint32_t(kKept) ? p.count : uint32_t(kKept);
                double sum[4], weight = pw.middle;
                for (int c = 0; c < 4; ++c) sum[c] = pw.sum[c];
                for (uint32_t s = 0; s < keptCount; ++s) {
                    if (rejected[s]) continue;
                    for (int c = 0; c < 4; ++c) sum[c] += double(p.colour[s][c]) * pw.kept[s];
                    weight += pw.kept[s];
                }
                float* o = out + 4 * i;
                for (int c = 0; c < 4; ++c) o[c] = weight > 0.0 ? float(sum[c] / weight * totalWeight) : 0.0f;
                if (swapRedBlue) std::swap(o[0], o[2]);
            }
        leftOut += bandLeftOut;
    });
    leftOut_ = leftOut;
}

}  // namespace tvx::tool
