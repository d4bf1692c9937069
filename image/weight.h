// The weight a file records: how many images tarvolux's output averages (with -weighted, what
// its inputs weighed together). Both formats that record one (Radiance, OpenEXR) read and write it
// in the same range.
#pragma once

namespace tvx {

// More images than anyone averages, and a count that stays a whole number in a double; a merge
// whose total exceeds it records none.
inline constexpr double kMaxWeight = 1e15;
// The smallest weight whose products with every float sample, the smallest subnormal 2^-149
// included, are normal doubles (2^-149 x 2^-873 = 2^-1022), so that the weighted sums lose no
// precision; every total of accepted weights is at least this.
inline constexpr double kMinWeight = 1e-250;

// Whether a recorded number is a weight: finite, from kMinWeight to kMaxWeight.
inline bool acceptedWeight(double weight) {
    return weight >= kMinWeight && weight <= kMaxWeight;
}

}  // namespace tvx
