// Work over the rows or pixels of a picture, cut into one band per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tvx::tool {

// Pixels a band of work takes at the least: fewer are not worth a thread.
constexpr size_t kMinBandPixels = 65536;

// Runs work(begin, end) over [0, count) cut into consecutive bands, one per thread up to
// `threads` (fewer when a band would hold under kMinBandPixels, counting pixelsPerItem pixels per
// item); the calling thread takes the first band, and every band is done when it returns.
template <typename Work>
void inBands(size_t count, size_t pixelsPerItem, int threads, const Work& work) {
    size_t bands = threads > 1 ? size_t(threads) : 1;
    const size_t most = pixelsPerItem == 0 ? 1 : count * pixelsPerItem / kMinBandPixels;
    bands = std::max<size_t>(1, std::min(bands, most));
    std::vector<std::thread> helpers;
    helpers.reserve(bands);
    for (size_t b = 1; b < bands; ++b) {
        const size_t begin = count * b / bands, end = count * (b + 1) / bands;
        try {
            helpers.emplace_back([&work, begin, end] { work(begin, end); });
        } catch (const std::system_error&) {
            work(begin, end);  // no thread to be had: this one does the band
        }
    }
    work(0, count / bands);
    for (auto& t : helpers) t.join();
}

}  // namespace tvx::tool
