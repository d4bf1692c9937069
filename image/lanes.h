// Vectors of N floats for kernels written once, as a template over a lanes type: Lanes1 (plain
// scalar code), Lanes4 (SSE2 on x86) and Lanes8 (AVX2, x86-64 only). Each has the types
//   F  N floats    I  N int32s (a comparison of Fs: each lane all ones or zero)
//   D  N doubles   L  N int64s (a comparison of Ds)
// and moves N FloatImage pixels (red, green, blue, alpha) to four vectors of one channel each and
// back. The types are the compiler's generic vectors, so a kernel's every step is an operator on
// them, lane by lane: every width gives the same bits. Nothing here takes or returns a vector by
// value (references only), so a kernel compiled into a function for AVX2
// ([[gnu::target("avx2")]], run only where hasKernel(Kernel::Avx2)) gets eight-lane instructions
// whole, and no vector crosses a call between code built for different instruction sets.
#pragma once

#include <cstdint>
#include <cstring>

#include "image/samples_avx2.h"

namespace tvx {

// A whole vector from memory, and back; no alignment asked.
template <typename V>
[[gnu::always_inline]] inline void loadLanes(V& v, const void* p) {
    std::memcpy(&v, p, sizeof v);
}
template <typename V>
[[gnu::always_inline]] inline void storeLanes(void* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

struct Lanes1 {
    static constexpr int N = 1;
    typedef float F __attribute__((vector_size(4)));
    typedef int32_t I __attribute__((vector_size(4)));
    typedef double D __attribute__((vector_size(8)));
    typedef int64_t L __attribute__((vector_size(8)));

    [[gnu::always_inline]] static void toChannels(const float* rgba, F* c) {
        for (int k = 0; k < 4; ++k) c[k] = F{rgba[k]};
    }
    [[gnu::always_inline]] static void toPixels(const F* c, float* rgba) {
        for (int k = 0; k < 4; ++k) rgba[k] = c[k][0];
    }
    [[gnu::always_inline]] static bool all(const I& m) { return m[0] != 0; }
};

struct Lanes4 {
    static constexpr int N = 4;
    typedef float F __attribute__((vector_size(16)));
    typedef int32_t I __attribute__((vector_size(16)));
    typedef double D __attribute__((vector_size(32)));
    typedef int64_t L __attribute__((vector_size(32)));

    // A 4 x 4 transpose, its own inverse.
    [[gnu::always_inline]] static void transpose(const F* in, F* out) {
        const F t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
        const F t1 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
        const F t2 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
        const F t3 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
        out[0] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
        out[1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
        out[2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
        out[3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
    }
    [[gnu::always_inline]] static void toChannels(const float* rgba, F* c) {
        F p[4];
        for (int i = 0; i < 4; ++i) loadLanes(p[i], rgba + 4 * i);
        transpose(p, c);
    }
    [[gnu::always_inline]] static void toPixels(const F* c, float* rgba) {
        F p[4];
        transpose(c, p);
        for (int i = 0; i < 4; ++i) storeLanes(rgba + 4 * i, p[i]);
    }
    [[gnu::always_inline]] static bool all(const I& m) {
        const I half = m & __builtin_shufflevector(m, m, 2, 3, 0, 1);
        return (half & __builtin_shufflevector(half, half, 1, 0, 3, 2))[0] != 0;
    }
};

#if defined(TARVOLUX_AVX2)
struct Lanes8 {
    static constexpr int N = 8;
    typedef float F __attribute__((vector_size(32)));
    typedef int32_t I __attribute__((vector_size(32)));
    typedef double D __attribute__((vector_size(64)));
    typedef int64_t L __attribute__((vector_size(64)));

    // Pixels 0 and 4, 1 and 5, 2 and 6, 3 and 7 side by side; then a 4 x 4 transpose within each
    // half (AVX2 shuffles stay within 128-bit halves).
    [[gnu::always_inline]] static void toChannels(const float* rgba, F* c) {
        F p0, p1, p2, p3;
        loadLanes(p0, rgba), loadLanes(p1, rgba + 8), loadLanes(p2, rgba + 16), loadLanes(p3, rgba + 24);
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
    // The same steps backwards.
    [[gnu::always_inline]] static void toPixels(const F* c, float* rgba) {
        const F u0 = __builtin_shufflevector(c[0], c[1], 0, 8, 1, 9, 4, 12, 5, 13);
        const F u1 = __builtin_shufflevector(c[2], c[3], 0, 8, 1, 9, 4, 12, 5, 13);
        const F u2 = __builtin_shufflevector(c[0], c[1], 2, 10, 3, 11, 6, 14, 7, 15);
        const F u3 = __builtin_shufflevector(c[2], c[3], 2, 10, 3, 11, 6, 14, 7, 15);
        const F v0 = __builtin_shufflevector(u0, u1, 0, 1, 8, 9, 4, 5, 12, 13);
        const F v1 = __builtin_shufflevector(u0, u1, 2, 3, 10, 11, 6, 7, 14, 15);
        const F v2 = __builtin_shufflevector(u2, u3, 0, 1, 8, 9, 4, 5, 12, 13);
        const F v3 = __builtin_shufflevector(u2, u3, 2, 3, 10, 11, 6, 7, 14, 15);
        storeLanes(rgba, F(__builtin_shufflevector(v0, v1, 0, 1, 2, 3, 8, 9, 10, 11)));
        storeLanes(rgba + 8, F(__builtin_shufflevector(v2, v3, 0, 1, 2, 3, 8, 9, 10, 11)));
        storeLanes(rgba + 16, F(__builtin_shufflevector(v0, v1, 4, 5, 6, 7, 12, 13, 14, 15)));
        storeLanes(rgba + 24, F(__builtin_shufflevector(v2, v3, 4, 5, 6, 7, 12, 13, 14, 15)));
    }
    [[gnu::always_inline]] static bool all(const I& m) {
        const I half = m & __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 1, 2, 3);
        const I quarter = half & __builtin_shufflevector(half, half, 2, 3, 0, 1, 6, 7, 4, 5);
        return (quarter & __builtin_shufflevector(quarter, quarter, 1, 0, 3, 2, 5, 4, 7, 6))[0] != 0;
    }
};
#endif

}  // namespace tvx
