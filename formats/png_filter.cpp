// The row filters of the PNG writer compressed on several threads, chosen as libpng 1.6 chooses
// them. For 4 bytes a pixel the sums and the filtered bytes come from SSE2 kernels 16 bytes at a
// time; the scalar loops below them are the definition (and do the rest of a row).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/png_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvx {

namespace {

// libpng's cost of a filtered byte: its distance from zero, bytes of 128 and above counting as
// negative.
inline uint32_t filterCost(uint8_t v) {
    return v < 128 ? v : 256u - v;
}

inline uint8_t paethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

#if defined(__SSE2__)
constexpr size_t kLanes = 16;

// The predictors of 16 bytes: a to the left (4 bytes back), b above, c above to the left.
struct Neighbours {
    __m128i x, a, b, c;
};

inline Neighbours neighboursAt(const uint8_t* row, const uint8_t* prev, size_t i) {
    const auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    return {load(row + i), load(row + i - 4), load(prev + i), load(prev + i - 4)};
}

// floor((a + b) / 2): pavgb rounds up.
inline __m128i averageDown(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i abs16(__m128i v) {
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// paethPredictor of 8 lanes of 16 bits.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i notB = _mm_cmpgt_epi16(pb, pc);
    // a where not notA; else b where not notB; else c.
    const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
    return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
}

inline __m128i paeth8(const Neighbours& n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo =
        paeth16(_mm_unpacklo_epi8(n.a, zero), _mm_unpacklo_epi8(n.b, zero), _mm_unpacklo_epi8(n.c, zero));
    const __m128i hi =
        paeth16(_mm_unpackhi_epi8(n.a, zero), _mm_unpackhi_epi8(n.b, zero), _mm_unpackhi_epi8(n.c, zero));
    return _mm_packus_epi16(lo, hi);
}

// The 16 filtered bytes of one filter type.
inline __m128i filtered(int type, const Neighbours& n) {
    switch (type) {
        case 0:
            return n.x;
        case 1:
            return _mm_sub_epi8(n.x, n.a);
        case 2:
            return _mm_sub_epi8(n.x, n.b);
        case 3:
            return _mm_sub_epi8(n.x, averageDown(n.a, n.b));
        default:
            return _mm_sub_epi8(n.x, paeth8(n));
    }
}

// The costs of 16 filtered bytes added to two 64-bit lanes: min(v, -v) is v's distance from zero.
inline __m128i addCosts(__m128i sum, __m128i v) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi64(sum, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
}

inline uint32_t lanesSum(__m128i v) {
    return uint32_t(_mm_cvtsi128_si32(v)) + uint32_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(v, v)));
}
#endif

}  // namespace

int choosePngFilter(const uint8_t* row, const uint8_t* prev, size_t rowBytes, unsigned bpp) {
    uint32_t none = 0, sub = 0, up = 0, avg = 0, paeth = 0;
    const size_t lead = bpp < rowBytes ? bpp : rowBytes;
    for (size_t i = 0; i < lead; ++i) {
        const uint8_t x = row[i], b = prev[i];
        none += filterCost(x);
        sub += filterCost(x);
        up += filterCost(uint8_t(x - b));
        avg += filterCost(uint8_t(x - (b >> 1)));
        paeth += filterCost(uint8_t(x - b));
    }
    size_t i = lead;
#if defined(__SSE2__)
    if (bpp == 4) {
        __m128i sums[5] = {};
        for (; i + kLanes <= rowBytes; i += kLanes) {
            const Neighbours n = neighboursAt(row, prev, i);
            for (int type = 0; type < 5; ++type) sums[type] = addCosts(sums[type], filtered(type, n));
        }
        none += lanesSum(sums[0]);
        sub += lanesSum(sums[1]);
        up += lanesSum(sums[2]);
        avg += lanesSum(sums[3]);
        paeth += lanesSum(sums[4]);
    }
#endif
    for (; i < rowBytes; ++i) {
        const uint8_t x = row[i], a = row[i - bpp], b = prev[i], c = prev[i - bpp];
        none += filterCost(x);
        sub += filterCost(uint8_t(x - a));
        up += filterCost(uint8_t(x - b));
        avg += filterCost(uint8_t(x - ((a + b) >> 1)));
        paeth += filterCost(uint8_t(x - paethPredictor(a, b, c)));
    }
    // libpng filters a picture one pixel wide with none or up alone. (One a row high it filters
    // with none or sub alone; the threaded writer leaves such a picture to libpng.)
    if (rowBytes <= bpp) sub = avg = paeth = UINT32_MAX;
    // The first smallest wins, tried in libpng's order.
    int best = 0;
    uint32_t least = none;
    const uint32_t sums[4] = {sub, up, avg, paeth};
    for (int f = 1; f <= 4; ++f) {
        if (sums[f - 1] < least) {
            least = sums[f - 1];
            best = f;
        }
    }
    return best;
}

void filterPngRow(int type, const uint8_t* row, const uint8_t* prev, size_t rowBytes, unsigned bpp,
                  uint8_t* out) {
    *out++ = uint8_t(type);
    const size_t lead = bpp < rowBytes ? bpp : rowBytes;
    switch (type) {
        case 0:
            std::memcpy(out, row, rowBytes);
            return;
        case 1:
        case 4:
            // Nothing to the left: sub keeps the byte, Paeth predicts from above.
            for (size_t i = 0; i < lead; ++i) out[i] = uint8_t(type == 1 ? row[i] : row[i] - prev[i]);
            break;
        case 2:
            for (size_t i = 0; i < lead; ++i) out[i] = uint8_t(row[i] - prev[i]);
            break;
        default:
            for (size_t i = 0; i < lead; ++i) out[i] = uint8_t(row[i] - (prev[i] >> 1));
            break;
    }
    size_t i = lead;
#if defined(__SSE2__)
    if (bpp == 4) {
        for (; i + kLanes <= rowBytes; i += kLanes)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), filtered(type, neighboursAt(row, prev, i)));
    }
#endif
    for (; i < rowBytes; ++i) {
        const uint8_t x = row[i], a = row[i - bpp], b = prev[i], c = prev[i - bpp];
        switch (type) {
            case 1:
                out[i] = uint8_t(x - a);
                break;
            case 2:
                out[i] = uint8_t(x - b);
                break;
            case 3:
                out[i] = uint8_t(x - ((a + b) >> 1));
                break;
            default:
                out[i] = uint8_t(x - paethPredictor(a, b, c));
                break;
        }
    }
}

}  // namespace tvx
