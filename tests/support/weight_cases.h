// Recorded weights at and around the bounds of the accepted range (image/weight.h), for every
// reader of a recorded weight.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

namespace testsupport {

struct WeightCase {
    const char* name;
    double recorded;
    bool accepted;
};

// Both bounds belong to the range: 1e15 and 1e-250 pass, and nextafter gives the neighbouring
// double just outside, which must fail.
inline std::vector<WeightCase> weightCases() {
    const double inf = std::numeric_limits<double>::infinity();
    // NaN compares false with everything, so a check that refuses only values below or above the
    // bounds would let it in. -0.0 equals 0.0, and 1e-320 and denorm_min lie under the smallest
    // normal double, about 2.2e-308.
    return {
        {"a count", 64, true},
        {"a fraction", 0.1 + 0.2, true},
        {"a merge of 1e9 and 1", 1000000001, true},
        {"2e9", 2e9, true},
        {"the largest", 1e15, true},
        {"just above the largest", std::nextafter(1e15, inf), false},
        {"2e15", 2e15, false},
        {"huge", 1e300, false},
        {"the largest double", std::numeric_limits<double>::max(), false},
        {"tiny", 1e-40, true},
        {"the smallest", 1e-250, true},
        {"just below the smallest", std::nextafter(1e-250, 0.0), false},
        {"1e-300", 1e-300, false},
        {"subnormal", 1e-320, false},
        {"the smallest subnormal", std::numeric_limits<double>::denorm_min(), false},
        {"zero", 0.0, false},
        {"negative zero", -0.0, false},
        {"negative", -16, false},
        {"infinite", inf, false},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), false},
    };
}

}  // namespace testsupport
